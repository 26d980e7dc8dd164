/*
 * Draws a port as SVG text: a group moved and turned to the port holds its symbol, and the label
 * follows once that group is closed. Stored integer coordinates are divided by 100000 to reach
 * picture units. Both drawing functions share the group opener, whose tag they must close
 * themselves, and the label writer, which picks its anchor by quadrant.
 */
#include "core/ports/port_svg.h"

#include <cmath>

#include "core/base/config.h"
#include "core/base/text.h"
#include "core/geometry/svg.h"

namespace zolt {

namespace {

// Indexed by port_label_quadrant, so the entries must stay in quadrant order.
const char* const anchors[4] = {
    "text-anchor=\"start\" dominant-baseline=\"text-after-edge\"",
    "text-anchor=\"end\" dominant-baseline=\"text-after-edge\"",
    "text-anchor=\"end\" dominant-baseline=\"text-before-edge\"",
    "text-anchor=\"start\" dominant-baseline=\"text-before-edge\"",
};

void append_group_start(std::string& out, double x, double y, double angle) {
    out += "<g transform=\"translate(";
    svg_append_number(out, x);
    out += ' ';
    svg_append_number(out, y);
    out += ") rotate(";
    svg_append_number(out, angle);
    out += ")\">";
}

// The label stays anchored at (x, y) while a label scaling other than 1 changes its size.
void append_label(std::string& out, const std::string& name, double x, double y, double angle) {
    const double s = std::fabs(global_config.svg_label_scaling);
    const bool scaled = s != 1.0;
    // Dividing the position first lets the scale bring it back: with s = 2, x = 10 is written as 5
    // and drawn at 10.
    if (scaled) {
        out += "<g transform=\"scale(";
        svg_append_number(out, s);
        out += ")\">";
        x /= s;
        y /= s;
    }
    out += "<text class=\"label\" ";
    out += anchors[port_label_quadrant(angle)];
    out += " x=\"";
    svg_append_number(out, x);
    out += "\" y=\"";
    svg_append_number(out, -y);
    out += "\">";
    xml_escape(name, out);
    out += "</text>";
    if (scaled) out += "</g>";
}

}  // namespace

int port_label_quadrant(double degrees) {
    // Closed form on doubles: trunc and fmod are exact for any magnitude, and an integer
    // conversion of a huge angle would be undefined.
    const double k = std::trunc(degrees / 90.0);
    const double r = std::fmod(k, 4.0);
    // An infinite or NaN angle arrives here as NaN and takes quadrant 0, before a cast that could
    // not represent it.
    if (std::isnan(r)) return 0;
    // Truncation goes toward zero, so negative angles are shifted by 3: -100 gives k = -1 and
    // quadrant 2, the same as 260.
    const int q = static_cast<int>(r) + (degrees < 0 ? 3 : 0);
    return q < 0 ? 0 : q > 3 ? 3 : q;
}

std::string port_svg(const Port& port, const std::string& name, bool own) {
    if (own ? !global_config.svg_ports : !global_config.svg_reference_ports) return {};
    const double x = static_cast<double>(port.center.x) / 100000.0;
    const double y = static_cast<double>(port.center.y) / 100000.0;
    const double d = port.input_direction;
    std::string out;
    append_group_start(out, x, y, d);
    if (own) {
        // Half the width in picture units: a width of 50000 gives a line from -0.25 to 0.25.
        // Without a spec the line has no length.
        const double h = port.spec ? static_cast<double>(port.spec->width) / 200000.0 : 0.0;
        out += "<path class=\"port\" d=\"M 0,";
        svg_append_number(out, -h);
        out += " V ";
        svg_append_number(out, h);
        out += "\" /><use href=\"#port-symbol\" />";
        if (port.bend_radius != 0) {
            out += "<g transform=\"translate(0 ";
            // The sign of the bend radius picks which end of the line carries the bend symbol.
            svg_append_number(out, port.bend_radius > 0 ? h : -h);
            out += ")\"><use href=\"#port-bend-symbol\" /></g>";
        }
        out += "</g>";
    } else {
        out += "<use href=\"#ref-port-symbol\" /></g>";
    }
    // Written after the group is closed, so the text does not turn with the port; the angle only
    // selects its anchor.
    if (!name.empty() && (own ? global_config.svg_port_names : global_config.svg_reference_port_names))
        append_label(out, name, x, y, d);
    return out;
}

std::string port3d_svg(const Port3D& port, const std::string& name, bool own) {
    const double x = static_cast<double>(port.center[0]) / 100000.0;
    const double y = static_cast<double>(port.center[1]) / 100000.0;
    // The third component is ignored; a vector along that axis gives atan2(0, 0), which is 0.
    const double a = std::atan2(port.input_vector[1], port.input_vector[0]) * (180.0 / M_PI);
    std::string out;
    append_group_start(out, x, y, a);
    if (!own) {
        out += "<use href=\"#ref-port-symbol\" /></g>";
        return out;
    }
    out += "<use href=\"#port-symbol\" /></g>";
    if (!name.empty()) append_label(out, name, x, y, a);
    return out;
}

}  // namespace zolt

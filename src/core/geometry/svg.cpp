/*
 * Writes a complete SVG document into one string, along with the number and rotation fragments
 * that elements are made of. The view box fitted to the bounds yields one stroke unit, and the
 * style sheet and symbols use multiples of it, so they keep their proportion to the picture. The
 * body sits in a group that flips y, which the view box and the label style both allow for.
 */
#include "core/geometry/svg.h"

#include <algorithm>
#include <cstdio>

namespace zolt {

void svg_append_number(std::string& out, double value) {
    char buffer[400];  // %f of the largest double has 309 integer digits
    int n = std::snprintf(buffer, sizeof(buffer), "%.6f", value);
    // snprintf returns the length it wanted to write, so the count is held to what the buffer
    // contains without its terminator.
    if (n > 0) out.append(buffer, static_cast<std::size_t>(std::min<int>(n, sizeof(buffer) - 1)));
}

SvgViewBox svg_view_box(const RealBox& bounds) {
    const double w = bounds.max.x - bounds.min.x;
    const double h = bounds.max.y - bounds.min.y;
    const double m = 0.05 * std::max(w, h);
    // The top edge is the negated max.y because the body is drawn flipped. Bounds (0, 0) to (10,
    // 4) give a margin of 0.5 and the box -0.5, -4.5, 11, 5.
    return {bounds.min.x - m, -bounds.max.y - m, w + 2 * m, h + 2 * m};
}

std::string svg_document(const std::string& body, const RealBox& bounds, const std::string& style,
                         const std::string& defs, double scale) {
    const SvgViewBox vb = svg_view_box(bounds);
    // Dividing by scale cancels the taller image: strokes come out 0.1rem wide at scale 1 and at
    // scale 2.
    const double sw = 0.01 * vb.height / scale;
    std::string out;
    out.reserve(2048 + body.size() + style.size() + defs.size());
    auto num = [&out](double v) { svg_append_number(out, v); };
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    out += "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" height=\"";
    num(10 * scale);
    out += "rem\" viewBox=\"";
    num(vb.x);
    out += ' ';
    num(vb.y);
    out += ' ';
    num(vb.width);
    out += ' ';
    num(vb.height);
    out += "\">";
    out += "<style>";
    for (const char* element : {"path", "rect", "circle", "ellipse"}) {
        out += element;
        out += "{fill:#535e59;fill-opacity:0.094;stroke:#535e59;stroke-width:";
        num(sw);
        out += ";}";
    }
    out += ".reference{fill:none;stroke:#221f20;stroke-width:";
    num(0.7 * sw);
    // Labels flip y once more, or the group's flip would show them upside down.
    out += ";}.label{transform:scale(1,-1);fill:#221f20;font-weight:bold;font-size:";
    num(8 * sw);
    out += "px;}.terminal{fill:none;stroke:#805080;stroke-width:";
    num(sw);
    out += ";}.dashed{stroke-dasharray:";
    num(5 * sw);
    out += ',';
    num(3 * sw);
    out += ";}.port{fill:none;stroke:#805080;stroke-width:";
    num(2 * sw);
    out += ";}.virtual-connection{fill:none;stroke:#907090;stroke-width:";
    num(1.5 * sw);
    out += ";}";
    // Placed after the built-in rules so that a caller's rule of equal specificity wins.
    out += style;
    out += "</style><defs><path id=\"port-symbol\" class=\"port\" d=\"M 0,";
    num(-4 * sw);
    out += " L ";
    num(6 * sw);
    out += ",0 0,";
    num(4 * sw);
    out += "\" /><path id=\"ref-port-symbol\" class=\"port\" style=\"stroke-opacity:0.33;\" d=\"M 0,";
    num(-3 * sw);
    out += " C ";
    num(4 * sw);
    out += ',';
    num(-3 * sw);
    out += ' ';
    num(4 * sw);
    out += ',';
    num(3 * sw);
    out += " 0,";
    num(3 * sw);
    out += "\" /><circle id=\"port-bend-symbol\" style=\"stroke-width:0;stroke:none;fill:#805080;\" cx=\"0\" cy=\"0\" r=\"";
    num(1.8 * sw);
    out += "\" /><circle id=\"connection-symbol\" style=\"stroke-width:0;stroke:none;fill:#907090;\" cx=\"0\" cy=\"0\" r=\"";
    num(2.1 * sw);
    out += "\" />";
    out += defs;
    out += "</defs><g transform=\"scale(1 -1)\">";
    out += body;
    out += "</g></svg>";
    return out;
}

void svg_append_rotation(std::string& out, double cx, double cy, double rotation) {
    if (rotation == 0.0) return;
    // SVG applies the list from right to left: the center moves to the origin, the turn happens,
    // and the center moves back.
    out += " transform=\"translate(";
    svg_append_number(out, cx);
    out += ' ';
    svg_append_number(out, cy);
    out += ") rotate(";
    svg_append_number(out, rotation);
    out += ") translate(";
    svg_append_number(out, -cx);
    out += ' ';
    svg_append_number(out, -cy);
    out += ")\"";
}

}  // namespace zolt

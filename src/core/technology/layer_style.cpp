/*
 * Writes the SVG text that displays layers: CSS rules for shapes and labels, and the tiled pattern
 * elements that hatched fills refer to. Both generators walk the same layer table and build names
 * with svg_layer_key, which is how a rule's fill finds its pattern. Output from the two must
 * therefore come from the same table. Numbers are formatted without the process locale, so the
 * decimal separator is a point.
 */
#include "core/technology/layer_style.h"

#include <charconv>
#include <cmath>

#include "core/geometry/svg.h"

namespace zolt {

namespace {

// The buffer fits any finite double at the precisions used here: up to 309 integer digits, a sign,
// the point and six decimals.
void append_fixed(std::string& out, double value, int digits) {
    char buffer[400];
    auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, digits);
    out.append(buffer, result.ptr);
}

// Zero as "0", negatives as "-" and the magnitude, others with six decimals.
void append_coordinate(std::string& out, double value) {
    // Negative zero compares equal to 0.0, so it is also written as "0".
    if (value == 0.0) {
        out += '0';
    } else if (value < 0.0) {
        out += '-';
        append_fixed(out, -value, 6);
    } else {
        append_fixed(out, value, 6);
    }
}

// End points of one stroke, in the coordinates of a pattern tile.
struct Line {
    double x1, y1, x2, y2;
};

void append_line(std::string& out, const Line& line, const std::string& color, double width) {
    out += "<line x1=\"";
    append_coordinate(out, line.x1);
    out += "\" y1=\"";
    append_coordinate(out, line.y1);
    out += "\" x2=\"";
    append_coordinate(out, line.x2);
    out += "\" y2=\"";
    append_coordinate(out, line.y2);
    out += "\" style=\"stroke:";
    out += color;
    out += ";stroke-width:";
    append_fixed(out, width, 6);
    out += "\" />";
}

}  // namespace

// Each byte becomes two digits, high half first: 255, 25, 25 gives "#ff1919".
std::string svg_color_hex(const Color& color) {
    static const char digits[] = "0123456789abcdef";
    std::string out = "#";
    for (int i = 0; i < 3; ++i) {
        out += digits[color[i] >> 4];
        out += digits[color[i] & 15];
    }
    return out;
}

std::string svg_layer_key(const Layer& layer) {
    return "layer_" + std::to_string(layer.layer) + "_" + std::to_string(layer.datatype);
}

std::string svg_layer_styles(const LayerSpecMap& layers) {
    std::string out;
    for (const auto& [name, spec] : layers) {
        if (!spec) continue;
        std::string color = svg_color_hex(spec->color);
        // The key comes from the layer pair, not from the map name, so two names with the same
        // pair produce rules for the same selector.
        std::string key = svg_layer_key(spec->layer);
        double alpha = spec->color[3] / 255.0;
        out += '.';
        out += key;
        out += "{stroke:";
        out += color;
        out += ';';
        if (spec->pattern == HollowPattern) {
            out += "fill:none;";
        } else if (spec->pattern == SolidPattern) {
            out += "fill:";
            out += color;
            out += ";fill-opacity:";
            append_fixed(out, alpha, 3);
            out += ';';
        } else {
            // Must equal the id that svg_layer_patterns writes for this layer.
            out += "fill:url(#pat-";
            out += key;
            out += ");fill-opacity:";
            // The power raises low opacities so that thin hatching stays visible: alpha 24 is
            // 0.094 as a solid fill but 0.492 here.
            append_fixed(out, std::pow(alpha, 0.3), 3);
            out += ';';
        }
        out += "}.label_";
        out += std::to_string(spec->layer.layer) + "_" + std::to_string(spec->layer.datatype);
        out += "{fill:";
        out += color;
        out += ";}";
    }
    return out;
}

std::string svg_layer_patterns(const LayerSpecMap& layers, const Box<double, 2>& bounds, double scale) {
    std::string out;
    // The base length is one hundredth of the view box height, divided by the scale. A height of
    // 100 at scale 2 gives u = 0.5, hence tiles of 2.5 or, when dense, 1.5, and strokes 0.25 wide.
    double u = 0.01 * svg_view_box(bounds).height / scale;
    for (const auto& [name, spec] : layers) {
        // Solid and hollow rules never refer to a pattern, so none is written for them.
        if (!spec || spec->pattern == SolidPattern || spec->pattern == HollowPattern) continue;
        std::uint32_t code = spec->pattern;
        // The odd codes are the doubled variants. They draw the same shapes as the even code
        // before them, in a smaller tile.
        bool dense = code <= DoubleDotPattern && (code & 1) == 1;
        double s = (dense ? 3.0 : 5.0) * u;
        double w = u / 2.0;
        double h = s / 2.0;
        std::uint32_t l = spec->layer.layer, d = spec->layer.datatype;
        // Shifts the tile by a fraction that depends on the layer pair, so overlapping layers tend
        // not to hatch in the same place. Layer (1, 0) moves by 7/17 of a tile in x and 11/19 in
        // y; the shift stays below one tile.
        double tx = static_cast<double>((7u * l + 13u * d) % 17u) / 17.0 * s;
        double ty = static_cast<double>((11u * l + 3u * d) % 19u) / 19.0 * s;
        std::string color = svg_color_hex(spec->color);
        std::string key = svg_layer_key(spec->layer);
        out += "<pattern id=\"pat-";
        out += key;
        out += "\" patternUnits=\"userSpaceOnUse\" width=\"";
        append_fixed(out, s, 6);
        out += "\" height=\"";
        append_fixed(out, s, 6);
        out += "\" patternTransform=\"translate(";
        append_fixed(out, tx, 6);
        out += ',';
        append_fixed(out, ty, 6);
        out += ")\">";
        // The first line is the tile's diagonal. The other two run parallel to it through the
        // remaining corners, filling in the parts of the stroke that spill over from neighbouring
        // tiles; without them the hatching would show notches at the corners.
        const Line backslash[3] = {{s, 0, 0, s}, {s + h, h, h, s + h}, {h, -h, -h, h}};
        const Line slash[3] = {{0, 0, s, s}, {-h, h, h, s + h}, {h, -h, s + h, h}};
        const Line vertical = {h, 0, h, s};
        const Line horizontal = {0, h, s, h};
        switch (code) {
            case BackslashPattern:
            case DoubleBackslashPattern:
                for (const auto& line : backslash) append_line(out, line, color, w);
                break;
            case SlashPattern:
            case DoubleSlashPattern:
                for (const auto& line : slash) append_line(out, line, color, w);
                break;
            case VerticalPattern:
            case DoubleVerticalPattern: append_line(out, vertical, color, w); break;
            case HorizontalPattern:
            case DoubleHorizontalPattern: append_line(out, horizontal, color, w); break;
            case CrossPattern:
            case DoubleCrossPattern:
                for (const auto& line : slash) append_line(out, line, color, w);
                for (const auto& line : backslash) append_line(out, line, color, w);
                break;
            case PlusPattern:
            case DoublePlusPattern:
                append_line(out, vertical, color, w);
                append_line(out, horizontal, color, w);
                break;
            case DotPattern:
            case DoubleDotPattern:
                out += "<circle cx=\"";
                append_fixed(out, h, 6);
                out += "\" cy=\"";
                append_fixed(out, h, 6);
                out += "\" r=\"";
                append_fixed(out, w, 6);
                out += "\" style=\"stroke:none;fill:";
                out += color;
                out += ";fill-opacity:1.0\" />";
                break;
            // A code above 15 leaves the pattern element empty, but its id still exists for the
            // rule that refers to it.
            default: break;
        }
        out += "</pattern>";
    }
    return out;
}

}  // namespace zolt

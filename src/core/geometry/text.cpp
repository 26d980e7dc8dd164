#include "core/geometry/text.h"

#include <algorithm>
#include <cmath>

#include "core/geometry/transform.h"

namespace zolt {

namespace {

constexpr const char* unprintable_message =
    "Text must be ASCII encoded and contain only printable characters in ranges 9-13 and 33-126.";

// Glyph boxes reach at most this far from the pen, in glyph units: the corner of the
// 65000 by 95000 design box.
constexpr double glyph_reach = 115110.0;

// The distance from the origin that the placed outline of the text reaches at most, in
// database units: the pen moves along one direction within a line and by whole line
// heights between lines, so the sum of the advances of the longest line and the line
// count bound it. Each advance is rounded on its own: two units of slack per step.
double text_reach(const Typeface& typeface, const std::string& text, double size) {
    const double magnitude = std::fabs(size);
    const double space = magnitude * 4.0 * static_cast<double>(typeface.spacing);
    double along = 0.0, lines = 0.0, reach = 0.0, steps = 0.0;
    for (unsigned char byte : text) {
        steps += 1.0;
        switch (byte) {
            case 9: along += 4.0 * space; break;
            case 10: along = 0.0; lines += 1.0; break;
            case 11:
            case 12: along = 0.0; lines += 4.0; break;
            case 13: along = 0.0; break;
            case 32: along += space; break;
            default:
                if (byte < 33 || byte > 126 || static_cast<std::size_t>(byte - 33u) >= typeface.glyphs.size()) break;
                const std::size_t index = byte - 33u;
                const double width =
                    typeface.glyphs[index].empty() ? 0.0 : static_cast<double>(typeface.widths[index]);
                const double pen = along + lines * magnitude * static_cast<double>(typeface.line_height);
                reach = std::max(reach, pen + magnitude * glyph_reach);
                along += magnitude * (width + static_cast<double>(typeface.spacing));
        }
        reach = std::max(reach, along + lines * magnitude * static_cast<double>(typeface.line_height));
    }
    return reach + 2.0 * steps + 2.0;
}

}  // namespace

std::vector<std::shared_ptr<Polygon>> text_polygons(const Typeface& typeface, const std::string& text, long origin_x,
                                                    long origin_y, bool x_reflection, double rotation, double size,
                                                    ErrorHandler& error) {
    std::vector<std::shared_ptr<Polygon>> result;
    if (!std::isfinite(size) || !std::isfinite(rotation)) {
        error.error("Text size and rotation must be finite.");
        return result;
    }
    const double reach = text_reach(typeface, text, size) + std::fabs(static_cast<double>(origin_x)) +
                         std::fabs(static_cast<double>(origin_y));
    if (!(reach < static_cast<double>(max_database_coordinate))) {
        error.error("Text is too large for the database range.");
        return result;
    }
    // The work is bounded before anything is made, as for the generators: a long text would
    // otherwise build gigabytes of polygons.
    std::uint64_t points = 0;
    for (unsigned char byte : text) {
        if (byte < 33 || byte > 126 || byte - 33u >= typeface.glyphs.size()) continue;
        for (const Polygon& glyph : typeface.glyphs[byte - 33u]) {
            points += glyph.vertices.size();
            for (const auto& hole : glyph.holes) points += hole.size();
        }
    }
    if (points > static_cast<std::uint64_t>(max_text_points)) {
        error.error("Text would make more than " + std::to_string(max_text_points) + " polygon vertices.");
        return result;
    }
    auto T = [&](long x, long y) { return transform_point({x, y}, {0, 0}, x_reflection, rotation, size); };
    const IntVector space = T(4 * typeface.spacing, 0);
    const IntVector newline = T(0, typeface.line_height);
    const IntVector tab{4 * space.x, 4 * space.y};
    const IntVector origin{origin_x, origin_y};
    IntVector pen = origin;
    long line = 0;
    auto line_start = [&] { return IntVector{origin.x - line * newline.x, origin.y - line * newline.y}; };
    for (unsigned char byte : text) {
        switch (byte) {
            case 9:
                pen += tab;
                continue;
            case 10:
                line += 1;
                pen = line_start();
                continue;
            case 11:
            case 12:
                line += 4;
                pen = line_start();
                continue;
            case 13:
                pen = line_start();
                continue;
            case 32:
                pen += space;
                continue;
            default:
                break;
        }
        if (byte < 33 || byte > 126) {
            error.warning(unprintable_message);
            continue;
        }
        const std::size_t index = byte - 33u;
        if (index >= typeface.glyphs.size()) continue;
        for (const Polygon& glyph : typeface.glyphs[index]) {
            // A copy of the points as they are (a new identifier all the same), placed like any
            // polygon, so the points land on the configured grid once.
            auto polygon = std::make_shared<Polygon>(glyph);
            polygon->transform(pen, rotation, size, x_reflection, error);
            result.push_back(std::move(polygon));
        }
        const std::int64_t width = typeface.glyphs[index].empty() ? 0 : typeface.widths[index];
        pen += T(width + typeface.spacing, 0);
    }
    return result;
}

}  // namespace zolt

#include "core/geometry/text.h"

#include <algorithm>
#include <cmath>

#include "core/geometry/transform.h"

namespace zolt {

namespace {

constexpr const char* unprintable_message =
    "Text must be ASCII encoded and contain only printable characters in ranges 9-13 and 33-126.";

// The farthest a single byte moves the pen, in glyph units: a vertical tab or form feed
// (four lines).
constexpr double largest_step = 4 * 110000.0;

// Moves the glyph's points without snapping them again, so text looks the same whatever grid
// is configured. The x reflection reverses the rings to keep their orientation; a negative
// size turns the glyph by half a turn, which keeps it.
void place_glyph(Polygon& polygon, const IntVector& pen, bool x_reflection, double rotation, double size) {
    const bool flip = x_reflection;
    auto move = [&](std::vector<IntVector>& ring) {
        transform_points_in_place(ring, pen, x_reflection, rotation, size);
        if (flip) std::reverse(ring.begin(), ring.end());
        remove_repeated_points(ring);
    };
    move(polygon.vertices);
    for (auto& hole : polygon.holes) move(hole);
    polygon.clear_caches();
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
    const double reach = std::fabs(size) * largest_step * (static_cast<double>(text.size()) + 2) +
                         std::fabs(static_cast<double>(origin_x)) + std::fabs(static_cast<double>(origin_y));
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
            // The copy constructor keeps the points as they are (a new identifier all the same).
            auto polygon = std::make_shared<Polygon>(glyph);
            place_glyph(*polygon, pen, x_reflection, rotation, size);
            result.push_back(std::move(polygon));
        }
        const std::int64_t width = typeface.glyphs[index].empty() ? 0 : typeface.widths[index];
        pen += T(width + typeface.spacing, 0);
    }
    return result;
}

}  // namespace zolt

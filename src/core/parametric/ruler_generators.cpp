// Rulers and Vernier scales: rows of rectangular or triangular markers along the x axis.
#include <cmath>

#include "core/geometry/plane.h"
#include "core/geometry/rectangle.h"
#include "core/parametric/generators.h"

namespace zolt {

namespace {

// Marker of length `length` whose near end lies `offset` from the axis, above it (side 1) or
// below it (side -1); h is half the marker width.
std::shared_ptr<Structure> make_marker(std::int64_t length, std::int64_t h, std::int64_t offset, int side,
                                       bool triangular) {
    // With length 10 and offset 2 the centre lies at y = 7, so the marker spans 2 to 12.
    if (!triangular) {
        const std::int64_t y = length / 2 + offset;
        return Rectangle::from_center({0, side > 0 ? y : -y}, {2 * h, length}, 0.0);
    }
    // The triangle has its tip at the near end and its base at the far end. The lower form swaps h
    // and -h, so both forms list their vertices counterclockwise.
    if (side > 0) return make_snapped_polygon({{0, offset}, {h, offset + length}, {-h, offset + length}});
    return make_snapped_polygon({{0, -offset}, {-h, -offset - length}, {h, -offset - length}});
}

// Positions come from user counts times user lengths: computed in 128 bits, and a marker
// that would leave the coordinate range is not placed.
void place_copy(const Structure& prototype, __int128 x, StructureList& out) {
    // The range test must come before the narrowing to long below, which could otherwise change
    // the value.
    if (x > max_database_coordinate || x < -static_cast<__int128>(max_database_coordinate)) return;
    auto marker = prototype.copy();
    // The list and the local pointer share the copy, so the translation also moves the listed
    // marker. The prototype itself stays at x = 0.
    out.push_back(marker);
    ErrorHandler ignored;
    marker->translate({static_cast<long>(x), 0}, ignored);
}

}  // namespace

// With major_steps 10 and medium_steps 5, markers 0, 10 and 20 are major, 5 and 15 are medium, and
// the others are minor.
void make_ruler(std::int64_t unit, std::int32_t num_markers, std::int32_t major_steps, std::int32_t medium_steps,
                std::int64_t major_length, std::int64_t medium_length, std::int64_t minor_length,
                std::int64_t marker_width, bool triangular, StructureList& out) {
    // A width of 1 would give a half width of 0, hence a marker with no area.
    if (num_markers <= 0 || marker_width <= 1) return;
    const std::int64_t h = marker_width / 2;
    std::shared_ptr<Structure> minor, medium, major;
    if (minor_length >= 1) minor = make_marker(minor_length, h, 0, 1, triangular);
    if (medium_steps >= 1 && medium_length >= 1) medium = make_marker(medium_length, h, 0, 1, triangular);
    if (major_steps >= 1 && major_length >= 1) major = make_marker(major_length, h, 0, 1, triangular);
    out.reserve(static_cast<std::size_t>(num_markers));
    for (std::int32_t i = 0; i < num_markers; i++) {
        const __int128 x = static_cast<__int128>(i) * unit;
        const Structure* chosen;
        // The zero test protects the remainder. A major position whose prototype was not made
        // stays empty, whereas a missing medium prototype lets the position fall through to minor.
        if (major_steps != 0 && i % major_steps == 0)
            chosen = major.get();
        else if (medium && i % medium_steps == 0)
            chosen = medium.get();
        else
            chosen = minor.get();
        if (chosen) place_copy(*chosen, x, out);
    }
}

// With unit 10 and divider 10 the main marks stand at 0, 10, up to 100 and the secondary ones at
// 0, 9, up to 90, so mark j of the second scale trails its partner by j.
void make_vernier_scale(std::int64_t unit, std::int32_t divider, std::int64_t marker_length,
                        std::int64_t marker_width, std::int64_t gap, bool triangular,
                        std::pair<StructureList, StructureList>& out) {
    if (unit <= 0 || divider <= 1 || marker_length <= 0 || marker_width <= 1) return;
    const std::int64_t h = marker_width / 2;
    // Each scale is moved half the gap away from the axis, one up and one down.
    const std::int64_t c = gap / 2;
    auto main_prototype = make_marker(marker_length, h, c, 1, triangular);
    auto secondary_prototype = make_marker(marker_length, h, c, -1, triangular);
    out.first.reserve(static_cast<std::size_t>(divider) + 1);
    out.second.reserve(static_cast<std::size_t>(divider) + 1);
    // The prototypes serve as the marks at x = 0, and the loops add the other marks as translated
    // copies.
    out.first.push_back(main_prototype);
    out.second.push_back(secondary_prototype);
    for (std::int32_t i = 1; i <= divider; i++) place_copy(*main_prototype, static_cast<__int128>(i) * unit, out.first);
    // The product is formed in 128 bits because it may exceed 64 before the division.
    const double sigma = static_cast<double>(static_cast<__int128>(unit) * (divider - 1)) / static_cast<double>(divider);
    // Each position is rounded from j times the exact step, so rounding errors do not add up along
    // the scale.
    for (std::int32_t j = 1; j <= divider; j++)
        place_copy(*secondary_prototype, static_cast<__int128>(round_to_long(static_cast<double>(j) * sigma)), out.second);
}

}  // namespace zolt

/*
 * Turns the constant glyph table into ready polygons for both built-in typefaces, along with the
 * width of each glyph. init_builtin_font runs build_typeface once per typeface; that follows each
 * table entry to its polygon records and their rings, and hands the rings to the contour
 * functions, which snap and tidy them before constructing a polygon. The result sits in one global
 * array, empty until init has run and emptied again by release.
 */
#include "core/geometry/typefaces.h"

#include <algorithm>
#include <mutex>

#include "core/geometry/typeface_glyphs.h"

namespace zolt {

Typeface builtin_typefaces[builtin_typeface_count];

namespace {

// The configuration's default grid, the one in force while the module loads: later grid
// changes leave the glyphs as they are.
constexpr long load_grid = 100;

// Rounds to the nearest multiple of 100, halves going up on both sides of zero: 149 gives 100, 150
// gives 200, -150 gives -100 and -151 gives -200. The branches differ because % truncates toward
// zero.
long snap_glyph_coordinate(long v) {
    const long g = load_grid;
    if (v > 0) {
        const long u = v + g / 2;
        return u - u % g;
    }
    const long t = v - g / 2 + 1;
    return t - t % g;
}

void prepare_ring(std::vector<IntVector>& ring) {
    for (IntVector& p : ring) p = {snap_glyph_coordinate(p.x), snap_glyph_coordinate(p.y)};
    // Has to follow the snapping, which can make neighbouring points coincide.
    remove_repeated_points(ring);
}

std::vector<IntVector> table_ring(std::uint16_t index) {
    const glyph_table::GlyphRing& r = glyph_table::rings[index];
    std::vector<IntVector> ring;
    ring.reserve(r.count);
    for (std::uint16_t i = 0; i < r.count; i++) {
        const glyph_table::GlyphPoint& p = glyph_table::points[r.first + i];
        ring.emplace_back(p.x, p.y);
    }
    return ring;
}

void build_typeface(Typeface& face, int index) {
    face.spacing = 14000;
    face.line_height = 110000;
    // assign replaces what is there, so if an exception makes call_once run the build again, no
    // glyph is added twice.
    face.glyphs.assign(94, {});
    face.widths.assign(94, 0);
    for (int code = 0; code < 94; code++) {
        const glyph_table::GlyphEntry& entry = glyph_table::glyphs[index][code];
        auto& glyph = face.glyphs[code];
        for (std::uint16_t k = 0; k < entry.count; k++) {
            const glyph_table::GlyphPolygon& record = glyph_table::polygons[entry.first + k];
            if (record.hole_count == 0) {
                glyph.push_back(glyph_contour(table_ring(record.outline)));
            } else {
                std::vector<std::vector<IntVector>> holes;
                for (std::uint8_t h = 0; h < record.hole_count; h++) holes.push_back(table_ring(record.holes[h]));
                glyph.push_back(glyph_contour_with_holes(table_ring(record.outline), std::move(holes)));
            }
            ErrorHandler ignored;
            face.widths[code] = std::max<std::int64_t>(face.widths[code], glyph.back().bounds(ignored).max.x);
        }
    }
}

}  // namespace

void remove_repeated_points(std::vector<IntVector>& ring) {
    if (ring.empty()) return;
    std::size_t kept = 1;
    for (std::size_t i = 1; i < ring.size(); i++)
        if (ring[i] != ring[kept - 1]) ring[kept++] = ring[i];
    ring.resize(kept);
    // Neighbours already differ here, so one removal is enough; the size test keeps a ring reduced
    // to a single point from becoming empty.
    if (ring.size() > 1 && ring.back() == ring.front()) ring.pop_back();
}

Polygon glyph_contour(std::vector<IntVector> outline) {
    prepare_ring(outline);
    return Polygon(std::move(outline), {}, normalized_rings);
}

Polygon glyph_contour_with_holes(std::vector<IntVector> outline, std::vector<std::vector<IntVector>> holes) {
    prepare_ring(outline);
    for (auto& hole : holes) prepare_ring(hole);
    return Polygon(std::move(outline), std::move(holes), normalized_rings);
}

void init_builtin_font() {
    static std::once_flag once;
    std::call_once(once, [] {
        // No exit handler of our own: the array is destroyed with the other statics at exit,
        // and an exit handler registered before its destructor would run after it.
        for (int i = 0; i < builtin_typeface_count; i++) build_typeface(builtin_typefaces[i], i);
    });
}

// The once flag stays set, so init_builtin_font does not refill the typefaces after this.
void release_builtin_typefaces() {
    for (int i = builtin_typeface_count - 1; i >= 0; i--) {
        builtin_typefaces[i].glyphs.clear();
        builtin_typefaces[i].glyphs.shrink_to_fit();
        builtin_typefaces[i].widths.clear();
    }
}

}  // namespace zolt

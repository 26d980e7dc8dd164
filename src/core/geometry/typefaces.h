#pragma once
// The two built-in typefaces of text rendering, drawn on one design: typeface 0 without
// holes (its counters open through a gap), typeface 1 with them. Built once when the module
// loads, read-only afterwards.
#include <cstdint>
#include <vector>

#include "core/geometry/polygon.h"

namespace zolt {

struct Typeface {
    // Entry i draws character code 33 + i.
    std::vector<std::vector<Polygon>> glyphs;
    // Glyph units (100000 per text size): the gap after every glyph, and the unit of the
    // space (4 spacings) and the tab (4 spaces).
    std::int64_t spacing = 0;
    std::int64_t line_height = 0;
    // Largest x of each entry, so that advances need no bounds at render time.
    std::vector<std::int64_t> widths;
};

inline constexpr int builtin_typeface_count = 2;
extern Typeface builtin_typefaces[builtin_typeface_count];

// Fills both typefaces (once; later calls do nothing). They live until the process exits,
// when the array is destroyed; release empties them earlier.
void init_builtin_font();
void release_builtin_typefaces();

// A glyph polygon from its rings (taken over): snapped to the default grid and cleaned of
// repeated points, independent of the grid configured later.
Polygon glyph_contour(std::vector<IntVector> outline);
Polygon glyph_contour_with_holes(std::vector<IntVector> outline, std::vector<std::vector<IntVector>> holes);
// Drops each point equal to the last one kept, then a last point equal to the first.
void remove_repeated_points(std::vector<IntVector>& ring);

}  // namespace zolt

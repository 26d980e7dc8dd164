#pragma once
// The constant glyph table of the built-in typefaces: points, rings that index them, polygon
// records of one outline and up to two holes, and per typeface 94 entries (codes 33 to 126)
// of consecutive polygon records. Rings and records are stored once and shared.
#include <cstdint>

namespace zolt::glyph_table {

struct GlyphPoint {
    std::int32_t x, y;
};
struct GlyphRing {
    std::uint16_t first, count;
};
struct GlyphPolygon {
    std::uint16_t outline;
    std::uint8_t hole_count;
    std::uint16_t holes[2];
};
struct GlyphEntry {
    std::uint16_t first, count;
};

extern const GlyphPoint points[];
extern const GlyphRing rings[];
extern const GlyphPolygon polygons[];
extern const GlyphEntry glyphs[2][94];

}  // namespace zolt::glyph_table

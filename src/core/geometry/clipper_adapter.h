#pragma once
// The one door to the polygon clipping library used for offsets, healing and even-odd
// unions. Nothing of the library shows here; rings go in as polygons and come back as
// polygons read from the library's polygon tree.
#include <cstddef>
#include <vector>

#include "core/base/error_handler.h"
#include "core/geometry/polygon.h"

namespace zolt {

enum class OffsetJoin { miter, round };

// Largest magnitude of a coordinate (distances included) the offsetter works on exactly:
// it moves points in doubles.
inline constexpr long offset_coordinate_limit = 1L << 52;

struct OffsetSettings {
    OffsetJoin join = OffsetJoin::miter;
    double miter_limit = 5.0;
    // Largest distance of a round join's chords from the true arc, database units; at most 0
    // means the library's default.
    double arc_tolerance = 0.0;
    // A pass over a cluster of rings with more vertices than this runs tile by tile, which
    // keeps the library's sweep and output joins small; the result is the same region within a
    // database unit or two along the tile cuts. Each pass of a chain (healing) is tiled on its
    // own, on the rings the pass before left.
    std::size_t tiled_above_vertices = 4096;
    // A single growing pass offsets the polygons of a cluster one by one first and runs together
    // only those whose results meet: the same polygons, clusters' polygons in another order.
    // false runs each cluster whole (for comparison).
    bool growth_apart = true;
    // One convex outline alone is offset with mitres as the library would, without it, where
    // that is certain to give its points (convex_offset.h). false always runs the library (for
    // comparison).
    bool convex_direct = true;
};

// Offsets the rings of the polygons (every outer ring and every hole as closed paths, outer
// rings taken counter-clockwise and holes clockwise whatever their stored orientation) by
// each delta in turn: every pass but the last feeds its result to the next, the last is
// read out of the polygon tree, islands inside holes before the polygon that holds them.
// An empty pass list gives an empty result. Coordinates or distances beyond
// offset_coordinate_limit are refused through the handler; the library's failures too.
std::vector<Polygon> clipper_offset(const std::vector<const Polygon*>& polygons,
                                    const std::vector<double>& deltas, const OffsetSettings& settings,
                                    ErrorHandler& error);

// Union of all rings with the even-odd rule: an area covered an even number of times by the
// rings is outside. Read out as clipper_offset does.
std::vector<Polygon> clipper_union_even_odd(const std::vector<Polygon>& polygons, ErrorHandler& error);

}  // namespace zolt

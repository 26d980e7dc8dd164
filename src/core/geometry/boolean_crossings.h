#pragma once
// Booleans of two simple rings computed without the engine's sweep, read out as the sweep gives
// them, and the tests that decide when that is safe. Coordinates are the engine's (database
// units moved by the boolean's offset).
#include <vector>

#include "core/geometry/vector.h"

namespace zolt {

// Rings longer than this are left to the sweep: the checks compare edges pairwise.
inline constexpr std::size_t simple_ring_checked_up_to = 128;

// Whether point v lies within two units of segment pq: the sweep cuts an edge passing that
// close to a point (it rounds to the unit grid), so such rings are left to it.
bool near_segment(const IntVector& v, const IntVector& p, const IntVector& q);
// Whether the ring is simple (no edge meets another but at the corners they share, no three
// points in line, no point near an edge it does not end), has 3 to `simple_ring_checked_up_to`
// points and lies on the configured grid.
bool simple_on_grid(const std::vector<IntVector>& ring);

// A polygon as the engine's read-out gives it, each ring without the point the read-out repeats:
// from the point after the ring's greatest (by x, then y) round to that point, which the
// read-out starts the ring at.
struct ReadOutPolygon {
    std::vector<IntVector> outer;
    std::vector<std::vector<IntVector>> holes;
    IntVector first{0, 0};  // the point the outer ring is read out from
    // The rings' points are already rounded to the configured grid as the read-out rounds them,
    // and none of them repeats the one before.
    bool normalized = false;
};

// A op B (union, intersection, difference, symmetric difference) of two rings, false unless
// `simple_on_grid` accepts both, already moved into the engine's coordinates, as the engine's
// read-out gives it: polygons in the sweep's order (by their read-out points), outer rings
// counter-clockwise and holes clockwise. Where the
// rings cross, the crossings are rounded as the sweep rounds them. False, with `out` untouched,
// where the sweep would cut an edge anywhere else (a point of one ring near the other, a
// rounded crossing near a third edge, pieces of edges meeting after the rounding): those are
// left to the sweep. `settled`, where given, tells whether the result's rings, once rounded to
// the configured grid, still neither touch nor cross one another nor themselves (so that the
// read-out's separation of touching rings and its repair of crossings would find nothing).
bool boolean_of_simple_rings(const std::vector<IntVector>& a, const std::vector<IntVector>& b, int operation,
                             std::vector<ReadOutPolygon>& out, bool* settled = nullptr);

}  // namespace zolt

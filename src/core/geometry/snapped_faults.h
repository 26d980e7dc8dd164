#pragma once
// Results of booleans rounded to the grid, checked for what the rounding can break, and the rings
// of a broken part bent through the grid so that a union mends it without making new points.
#include <cstddef>
#include <vector>

#include "core/geometry/polygon.h"
#include "core/geometry/vector.h"

namespace zolt {

// Groups of polygons (each ascending, the groups by their first) whose rings do not bound a
// valid region as they lie: a ring that is not simple; edges of two rings crossing; rings of
// one polygon along one stretch, or rings of two polygons along one stretch the same way; rings
// that pass through each other where they touch (at a shared point or a point inside an edge); a
// hole outside its outer ring or inside another hole; a polygon in the solid part of another.
// Outer rings run counter-clockwise and holes clockwise. Only polygons marked `suspect` (those
// the rounding moved or a repair made) are checked, against themselves and every polygon whose
// box meets theirs; polygons of two touching pieces that run along each other opposite ways
// (pieces of a symmetric difference whose crossings the grid drew together) are no fault.
std::vector<std::vector<std::size_t>> snapped_fault_groups(const std::vector<Polygon>& polygons,
                                                           const std::vector<char>& suspect);

// Snap rounding: every edge passing through the cell of one grid step centred on a point of any
// ring, or on a crossing of two edges rounded to the grid, is bent through that centre. Then no
// two edges cross (they may run along each other) and no edge passes within half a step of a
// point that is not its own, so that a union of the rings makes no new point. The points must
// lie on the grid, and the rings span less than 2^40 units.
void snap_round_rings(const std::vector<std::vector<IntVector>*>& rings, long grid);

}  // namespace zolt

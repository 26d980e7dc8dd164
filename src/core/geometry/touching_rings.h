#pragma once
// Rings of one polygon as the polygon engines read them out, made the region's own: rings that
// pass a point twice, meet each other at points or along stretches of line, or touch inside an
// edge come apart into the polygons the region is.
#include <cstddef>
#include <vector>

#include "core/geometry/vector.h"

namespace zolt {

class TaskPool;

// A ring that passes through a point more than once, cut there into loops that each pass
// through every point once, in the ring's direction; loops without area go. A ring without
// repeated points comes back whole.
std::vector<std::vector<IntVector>> split_at_touching_points(const std::vector<IntVector>& ring);

// One polygon's rings as a clipping library reads them out (holes turning against the outer
// ring), made the region's own rings: rings that touch themselves at a vertex are taken apart
// (loops turning as the outer ring are outer rings of their own, the others holes, each hole
// given to the smallest outer ring that holds it); where edges run both ways along a stretch
// of line (a bridge or slit of no width, a hole lying along its ring) the stretch goes, and
// where rings touch round a part of the polygon (a hole meeting its ring at two points) the
// rings are relinked so that each part is a polygon of its own. Outer rings come out
// counter-clockwise and holes clockwise; outer rings split off holes (islands touching their
// hole) come first. Rings that touch nothing, or touch only at single points in a tree (a hole
// meeting its ring at one point), come back as they were. Rings without area (a hole the grid
// shrank to a point or a line) go, and an outer ring without area leaves nothing.
struct RingSet {
    std::vector<IntVector> outer;
    std::vector<std::vector<IntVector>> holes;
};
std::vector<RingSet> separate_touching_rings(std::vector<IntVector> outer, std::vector<std::vector<IntVector>> holes);
// The same for rings that may also touch inside an edge, at a vertex of a ring that the edge
// passes without a point of its own there (as the clipping library's union leaves them).
std::vector<RingSet> separate_rings_touching_edges(std::vector<IntVector> outer,
                                                   std::vector<std::vector<IntVector>> holes);

// Rounding a region's points to the grid moves each by up to half a step, so edges that ran
// closer than that may come to cross: a ring through itself, or rings of one polygon or of two
// polygons of the same result through each other. `rings[k]` belongs to polygon `polygon_of[k]`.
// Where edges cross, the crossing rounded to the grid is made a point of both (rounds repeat
// until no two edges cross inside; at most a few are needed); where a point of one ring lies
// inside another's edge with its ring passing from one side to the other, or inside an edge of
// its own ring, it is made a point of that edge; edges of two rings running along one stretch
// the same way mark their polygons too. The rings touched are edited in place. Returned: the
// groups of polygons whose rings met so (each group the polygons joined through them,
// ascending), to be united again by the caller, whose engine then makes no new point. Nothing
// met: an empty list, rings untouched. Rings whose edges all run along the axes never cross
// after rounding and are not searched, nor is a lone polygon of one convex ring; polygons whose
// boxes do not meet are searched apart.
std::vector<std::vector<std::size_t>> round_snapped_crossings(const std::vector<std::vector<IntVector>*>& rings,
                                                              const std::vector<std::size_t>& polygon_of, long grid,
                                                              TaskPool* pool = nullptr);

}  // namespace zolt

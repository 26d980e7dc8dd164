#pragma once
// Rings of one polygon as the polygon engines read them out, made the region's own: rings that
// pass a point twice, meet each other at points or along stretches of line, or touch inside an
// edge come apart into the polygons the region is.
#include <vector>

#include "core/geometry/vector.h"

namespace zolt {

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
// meeting its ring at one point), come back as they were.
struct RingSet {
    std::vector<IntVector> outer;
    std::vector<std::vector<IntVector>> holes;
};
std::vector<RingSet> separate_touching_rings(std::vector<IntVector> outer, std::vector<std::vector<IntVector>> holes);
// The same for rings that may also touch inside an edge, at a vertex of a ring that the edge
// passes without a point of its own there (as the clipping library's union leaves them).
std::vector<RingSet> separate_rings_touching_edges(std::vector<IntVector> outer,
                                                   std::vector<std::vector<IntVector>> holes);

}  // namespace zolt

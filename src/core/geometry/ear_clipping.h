#pragma once
// Exact meshing of one simple ring by ear clipping. Most polygons a layout viewer meets are
// simple rings of a few dozen points, and for them this is an order of magnitude cheaper than
// the constrained Delaunay triangulation; everything else is left to that triangulator.
#include <vector>

#include "core/geometry/triangulation.h"
#include "core/geometry/vector.h"

namespace zolt {

enum class SimpleRingMesh {
    // `out` holds a mesh of the ring's region: the ring's own points as vertices (in ring
    // order), counter-clockwise triangles with positive area, and the ring as its one boundary,
    // counter-clockwise.
    meshed,
    // Two edges cross at a point inside both: no mesh can keep every edge of the ring, and the
    // constrained triangulator refuses such a ring as well. `out` is empty.
    crossing,
    // Not a case for the ear clipper (repeated points, touching or overlapping edges, no area,
    // coordinates beyond +-2^50, too many points): `out` is empty.
    unsupported,
};

// Integer arithmetic throughout, so the triangle areas add up to the ring's area exactly.
// `out.scale` is set as triangulate_polygon sets it.
SimpleRingMesh mesh_simple_ring(Triangulation& out, const std::vector<IntVector>& ring);

}  // namespace zolt

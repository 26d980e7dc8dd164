#pragma once
// The rings of a path's outline: whether one is simple, and the union of an outline ring that
// crosses itself with the bodies of the path's pieces, read out as one simple ring where the
// union is one polygon without holes. Exact on integer points; crossings are rounded to the
// configured grid.
#include <vector>

#include "core/geometry/vector.h"

namespace zolt {

// Whether the ring is simple: no edge meets another anywhere but at the point it shares with
// its neighbour, and no edge runs straight back along the one before it. Touching counts, so
// a ring that folds through a point twice is not simple. Edges lying along one another by the
// thousand would take quadratic time: past a budget linear in the ring's size the answer is
// false and `decided`, when given, false.
bool ring_is_simple(const std::vector<IntVector>& ring, bool* decided = nullptr);

// A quicker proof that a ring of many points is simple (by ring_is_simple's test), over a grid
// of cells about an edge's size: true only where no two edges sharing a cell meet. False
// settles nothing (few points, edges spanning many cells, many edges in a cell, or a meeting).
bool ring_proven_simple(const std::vector<IntVector>& ring);

enum class RingUnion {
    simple,      // `out` holds the union's ring, counter-clockwise, without points in line
    not_simple,  // the union has holes, several parts or a pinched point
    undecided,   // too many edges, coordinates too far apart, or crossings rounded out of place
};

// The region one ring winds around positively (its main part counted positively), read out
// as one ring from the ring's own crossings. Rings touching themselves, running along
// themselves or crossing three edges at a point are left undecided.
RingUnion unite_ring(const std::vector<IntVector>& ring, std::vector<IntVector>& out);

// The region the rings wind around positively (each ring counted with the orientation of its
// signed area, so that a ring's main part counts positively), read out as one ring. The
// crossings are snap-rounded: rounded to the grid, with every edge bent through each grid
// square holding a point that it passes, so that parts narrower than a grid step may close.
RingUnion unite_rings(const std::vector<std::vector<IntVector>>& rings, std::vector<IntVector>& out);

}  // namespace zolt

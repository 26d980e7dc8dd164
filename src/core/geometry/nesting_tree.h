#pragma once
// How the polygons of one layer nest: outlines hold holes, holes hold further outlines, at
// alternating depths below an empty root. Each node carries a signature of its subtree's
// shape, so two outline sets (the bottom and top of a sloped extrusion) can be matched
// outline by outline and ring by ring when their root signatures agree.
#include <cstdint>
#include <forward_list>
#include <vector>

#include "core/geometry/polygon.h"
#include "core/geometry/vector.h"

namespace zolt {

struct NestingNode {
    // Database units, no repeated closing vertex; empty for the root. Outlines run
    // counter-clockwise; holes keep the orientation of their polygon.
    std::vector<IntVector> ring;
    std::forward_list<NestingNode> children;
    // Pre-order listing of the subtree: each value's magnitude is the depth below this
    // node plus one, its sign whether that ring is convex (0 for a ring of at most 2 points).
    std::vector<std::int32_t> signature;

    NestingNode() = default;
    NestingNode(NestingNode&&) noexcept = default;
    NestingNode& operator=(NestingNode&&) noexcept = default;
    NestingNode(const NestingNode&) = delete;
    NestingNode& operator=(const NestingNode&) = delete;
    // Tears the subtree down level by level, so deeply nested layouts cannot exhaust the
    // stack.
    ~NestingNode();
};

// Fills `root` from the polygons, in their order. Polygons whose outer ring is clockwise or
// degenerate are left out, as are holes of zero area. The polygons' solid areas must not
// overlap (offset and boolean results qualify).
void polygon_nesting_tree(NestingNode& root, const std::vector<Polygon>& polygons);
// Moves `outline` (with its holes as children) into the tree below `parent`, the root or a
// hole, descending into the holes that contain it and adopting the outlines it contains.
void insert_nesting_node(NestingNode& parent, NestingNode&& outline);
// Orders the children of every node of the subtree by the vertex average of their rings.
void sort_nesting_children(NestingNode& node);
// Computes the signature of every node of the subtree.
void nesting_signature(NestingNode& node);
// All nonzero turns of the closed ring have one sign (either orientation); false for n <= 2.
bool ring_is_convex(const std::vector<IntVector>& ring);

}  // namespace zolt

/*
 * Builds a tree of outlines and holes from a flat polygon list, then orders and signs it. Each
 * outline enters as a node with its holes as children, sinks from the root through the holes that
 * contain it, and pulls in earlier outlines that belong in its own holes, so an inner outline may
 * come before or after the outer one. Sorting has to precede signing, because a signature joins
 * the children's signatures in list order. The tree walks use explicit stacks instead of
 * recursion.
 */
#include "core/geometry/nesting_tree.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/geometry/ring.h"

namespace zolt {

NestingNode::~NestingNode() {
    if (children.empty()) return;
    std::vector<std::forward_list<NestingNode>> pending;
    pending.push_back(std::move(children));
    while (!pending.empty()) {
        std::forward_list<NestingNode> list = std::move(pending.back());
        pending.pop_back();
        // The nodes give up their children before `list` goes out of scope, so each nested
        // destructor finds an empty list and returns at once.
        for (NestingNode& node : list)
            if (!node.children.empty()) pending.push_back(std::move(node.children));
    }
}

namespace {

bool all_inside(const std::vector<IntVector>& points, const std::vector<IntVector>& ring) {
    for (const IntVector& p : points)
        if (!point_in_polygon(p, ring)) return false;
    return true;
}

bool any_inside(const std::vector<IntVector>& points, const std::vector<IntVector>& ring) {
    for (const IntVector& p : points)
        if (point_in_polygon(p, ring)) return true;
    return false;
}

struct CentroidKey {
    long x, y;
    friend bool operator<(const CentroidKey& a, const CentroidKey& b) {
        return a.x < b.x || (a.x == b.x && a.y < b.y);
    }
};

// The 128-bit sums keep large coordinates from overflowing, and the division truncates toward
// zero: x values 0, 0 and 5 give 1. An empty ring gets the smallest key and sorts first.
CentroidKey centroid_key(const std::vector<IntVector>& ring) {
    if (ring.empty()) return {std::numeric_limits<long>::min(), std::numeric_limits<long>::min()};
    Int128 sx = 0, sy = 0;
    for (const IntVector& p : ring) {
        sx += p.x;
        sy += p.y;
    }
    const Int128 n = static_cast<Int128>(ring.size());
    return {static_cast<long>(sx / n), static_cast<long>(sy / n)};
}

}  // namespace

bool ring_is_convex(const std::vector<IntVector>& ring) {
    const std::size_t n = ring.size();
    if (n <= 2) return false;
    bool left = false, right = false;
    // Starting from the last two vertices brings the turns at the closing edge into the loop. Zero
    // turns set neither flag, so collinear vertices are ignored and a ring without any turn counts
    // as convex.
    const IntVector* a = &ring[n - 2];
    const IntVector* b = &ring[n - 1];
    for (const IntVector& c : ring) {
        // (b - a) x (c - b), differences in 128 bits.
        const Int128 turn = (static_cast<Int128>(b->x) - a->x) * (static_cast<Int128>(c.y) - b->y) -
                            (static_cast<Int128>(b->y) - a->y) * (static_cast<Int128>(c.x) - b->x);
        if (turn > 0) left = true;
        if (turn < 0) right = true;
        if (left && right) return false;
        a = b;
        b = &c;
    }
    return true;
}

void insert_nesting_node(NestingNode& parent, NestingNode&& outline) {
    // Each pending insertion is handled to the end before the next; adoption pushes the
    // adopted outlines, so no recursion is needed however deep the layout nests.
    struct Pending {
        NestingNode* parent;
        NestingNode node;
    };
    std::vector<Pending> work;
    work.push_back({&parent, std::move(outline)});
    while (!work.empty()) {
        NestingNode* target = work.back().parent;
        NestingNode node = std::move(work.back().node);
        work.pop_back();
        // Descend through the first hole that holds every vertex.
        for (bool descended = true; descended;) {
            descended = false;
            for (NestingNode& child : target->children) {
                for (NestingNode& hole : child.children) {
                    if (all_inside(node.ring, hole.ring)) {
                        target = &hole;
                        descended = true;
                        break;
                    }
                }
                if (descended) break;
            }
        }
        // Adopt the outlines of the target that lie wholly inside the new one. A child inside
        // the outline but inside none of its holes (overlapping input) stays where it is.
        std::vector<Pending> adopted;
        // A forward_list erases only the cell after a given one, so `before` trails `it` and stays
        // put on removal.
        auto before = target->children.before_begin();
        for (auto it = target->children.begin(); it != target->children.end();) {
            // Adoption needs every vertex inside the outline, but one vertex inside a hole is
            // enough to pick that hole; the first match wins.
            NestingNode* hole = nullptr;
            if (all_inside(it->ring, node.ring)) {
                for (NestingNode& h : node.children)
                    if (any_inside(it->ring, h.ring)) {
                        hole = &h;
                        break;
                    }
            }
            if (!hole) {
                before = it++;
                continue;
            }
            adopted.push_back({hole, std::move(*it)});
            it = target->children.erase_after(before);
        }
        // The holes live in list cells that keep their place when the node moves.
        target->children.push_front(std::move(node));
        // The work list is last in, first out, so pushing in reverse handles the adopted outlines
        // in list order, each descending from the hole that took it.
        for (auto it = adopted.rbegin(); it != adopted.rend(); ++it) work.push_back(std::move(*it));
    }
}

void sort_nesting_children(NestingNode& node) {
    std::vector<NestingNode*> stack{&node};
    while (!stack.empty()) {
        NestingNode* n = stack.back();
        stack.pop_back();
        // This sort is stable: children whose averages truncate to the same key keep their
        // relative order.
        n->children.sort([](const NestingNode& a, const NestingNode& b) {
            return centroid_key(a.ring) < centroid_key(b.ring);
        });
        for (NestingNode& child : n->children) stack.push_back(&child);
    }
}

void nesting_signature(NestingNode& node) {
    // Post-order without recursion: a node is signed once all its children are.
    struct Frame {
        NestingNode* node;
        bool expanded;
    };
    std::vector<Frame> stack{{&node, false}};
    while (!stack.empty()) {
        Frame& frame = stack.back();
        // `frame` refers into the stack, which the pushes below may reallocate, so the node
        // pointer is copied and the flag set beforehand.
        NestingNode* n = frame.node;
        if (!frame.expanded) {
            frame.expanded = true;
            for (NestingNode& child : n->children) stack.push_back({&child, false});
            continue;
        }
        stack.pop_back();
        n->signature.clear();
        // For a convex outline with one convex hole, the hole gets {1}, the outline {1, 2} and a
        // root above them {0, 2, 3}. Magnitudes grow by one per level, signs are kept and 0 stays
        // 0.
        n->signature.push_back(n->ring.size() <= 2 ? 0 : (ring_is_convex(n->ring) ? 1 : -1));
        for (const NestingNode& child : n->children)
            for (std::int32_t v : child.signature)
                n->signature.push_back(v > 0 ? v + 1 : (v < 0 ? v - 1 : 0));
    }
}

void polygon_nesting_tree(NestingNode& root, const std::vector<Polygon>& polygons) {
    root = NestingNode();
    for (const Polygon& polygon : polygons) {
        if (ring_area_exact(polygon.vertices) <= 0) continue;
        NestingNode outline;
        outline.ring = polygon.vertices;
        for (const auto& hole : polygon.holes) {
            // Only zero area is refused, so holes of either orientation are kept.
            if (ring_area_exact(hole) == 0) continue;
            NestingNode h;
            h.ring = hole;
            outline.children.push_front(std::move(h));
        }
        insert_nesting_node(root, std::move(outline));
    }
    sort_nesting_children(root);
    nesting_signature(root);
}

}  // namespace zolt

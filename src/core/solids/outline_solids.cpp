/*
 * Builds solids between two heights from nested outlines. For leaning walls,
 * solid_mesh_from_outlines walks the bottom and top trees together, and outline_solid turns each
 * pair of triangulations into caps plus walls, with build_wall triangulating the band between two
 * matching rings in plan view. A pair that cannot be joined makes the full result empty, so
 * callers get either a complete set of meshes or none. For vertical walls,
 * extruded_from_nesting_tree makes prisms with grid-snapped faces instead.
 */
#include "core/solids/outline_solids.h"

#include <algorithm>
#include <unordered_set>

#include "core/base/config.h"
#include "core/geometry/cdt_adapter.h"
#include "core/geometry/ring.h"

namespace zolt {

namespace {

using Ring = std::vector<std::uint64_t>;

IntVector xy(const Vertex3& v) { return {static_cast<long>(v[0]), static_cast<long>(v[1])}; }

std::vector<IntVector> ring_points(const Ring& ring, const std::vector<Vertex3>& vertices) {
    std::vector<IntVector> points;
    points.reserve(ring.size());
    for (std::uint64_t i : ring) points.push_back(xy(vertices[i]));
    return points;
}

// The wall between one bottom ring and its top ring, appended to the polyhedron.
bool build_wall(const Ring& bottom, const Ring& top, bool inner_ring, std::int64_t offset, Polyhedron& solid) {
    // This reference stays valid because only triangles are appended here; vertices must not be
    // added while a wall is built.
    const auto& vertices = solid.vertices;
    std::vector<IntVector> bottom_points = ring_points(bottom, vertices);
    std::vector<IntVector> top_points = ring_points(top, vertices);
    if (bottom_points.size() < 3 || top_points.size() < 3) return false;
    // An outer ring that grows upward has its top outside, while a hole in the same solid narrows,
    // so its top lies inside; a negative offset reverses both. The ring expected inside must have
    // its points within the other, or there is no clean band to triangulate.
    bool top_inside = inner_ring == (offset > 0);
    const auto& probe = top_inside ? top_points : bottom_points;
    const auto& container = top_inside ? bottom_points : top_points;
    for (const IntVector& p : probe)
        if (!point_in_polygon(p, container)) return false;

    double s = 0.001 / static_cast<double>(global_config.grid);
    // Mirroring y for a positive offset reverses the winding of the triangles. Such walls face
    // downward, so their winding must be the opposite of what a view from above gives.
    double s2 = offset > 0 ? -s : s;
    std::uint32_t mb = static_cast<std::uint32_t>(bottom_points.size());
    std::uint32_t mt = static_cast<std::uint32_t>(top_points.size());
    std::vector<RealVector> points;
    points.reserve(mb + mt);
    for (const auto& p : bottom_points) points.push_back({static_cast<double>(p.x) * s, static_cast<double>(p.y) * s2});
    for (const auto& p : top_points) points.push_back({static_cast<double>(p.x) * s, static_cast<double>(p.y) * s2});
    // The triangulator takes distinct points only: rings that touch leave no wall to build.
    {
        // Sorting puts repeated points side by side and allows the binary search below, which must
        // use the same ordering. A repeat within either ring or a point common to both ends the
        // attempt.
        std::vector<IntVector> sorted(bottom_points);
        std::sort(sorted.begin(), sorted.end(), [](const IntVector& a, const IntVector& b) {
            return a.x != b.x ? a.x < b.x : a.y < b.y;
        });
        auto present = [&sorted](const IntVector& p) {
            return std::binary_search(sorted.begin(), sorted.end(), p, [](const IntVector& a, const IntVector& b) {
                return a.x != b.x ? a.x < b.x : a.y < b.y;
            });
        };
        if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return false;
        std::vector<IntVector> top_sorted(top_points);
        std::sort(top_sorted.begin(), top_sorted.end(), [](const IntVector& a, const IntVector& b) {
            return a.x != b.x ? a.x < b.x : a.y < b.y;
        });
        if (std::adjacent_find(top_sorted.begin(), top_sorted.end()) != top_sorted.end()) return false;
        for (const auto& p : top_points)
            if (present(p)) return false;
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
    // Closes a ring with one edge per point, the smaller index first. For first = 0 and count = 4
    // the edges are (0,3), (0,1), (1,2) and (2,3).
    auto add_ring = [&edges](std::uint32_t first, std::uint32_t count) {
        for (std::uint32_t k = 0; k < count; ++k) {
            std::uint32_t a = first + (k + count - 1) % count, b = first + k;
            edges.emplace_back(std::min(a, b), std::max(a, b));
        }
    };
    add_ring(0, mb);
    add_ring(mb, mt);
    CdtMesh mesh;
    std::string failure;
    if (!cdt_triangulate(points, edges, mesh, failure)) return false;

    auto on_bottom = [mb](std::uint32_t v) { return v < mb; };
    // A triangle with its three corners on one ring lies level at that ring's height instead of
    // spanning the wall.
    auto flat = [&](const std::array<std::uint32_t, 3>& t) {
        return on_bottom(t[0]) == on_bottom(t[1]) && on_bottom(t[1]) == on_bottom(t[2]);
    };
    // Replaces pockets of flat triangles. A flat triangle and its flat neighbours on the same ring
    // are collected with the triangles bordering them, and the group is rewritten as a fan from a
    // point c on the other ring. With flat (0,1,2) and bordering (0,2,c) on the bottom ring, the
    // fan is (0,1,c) and (1,2,c).
    for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
        if (!flat(mesh.triangles[t])) continue;
        bool ring_bottom = on_bottom(mesh.triangles[t][0]);
        std::vector<std::uint32_t> visited{static_cast<std::uint32_t>(t)};
        std::unordered_set<std::uint32_t> seen{static_cast<std::uint32_t>(t)};
        std::vector<std::uint32_t> stack{static_cast<std::uint32_t>(t)};
        std::uint32_t last_other = cdt_no_neighbour;
        while (!stack.empty()) {
            std::uint32_t u = stack.back();
            stack.pop_back();
            for (std::uint32_t n : mesh.neighbours[u]) {
                if (n == cdt_no_neighbour || !seen.insert(n).second) continue;
                visited.push_back(n);
                if (flat(mesh.triangles[n]) && on_bottom(mesh.triangles[n][0]) == ring_bottom)
                    stack.push_back(n);
                else
                    last_other = n;
            }
        }
        // Without a bordering triangle there is no point on the other ring to fan from.
        if (last_other == cdt_no_neighbour) return false;
        auto corners = mesh.triangles[last_other];
        // Rotates the corners, which keeps the winding, until the last one is on the other ring.
        // The first two must then be the ends of the pocket's open side.
        for (int r = 0; r < 3 && on_bottom(corners[2]) == ring_bottom; ++r)
            corners = {corners[1], corners[2], corners[0]};
        if (on_bottom(corners[0]) != ring_bottom || on_bottom(corners[1]) != ring_bottom) return false;
        std::uint32_t a = corners[0], b = corners[1], c = corners[2];
        std::uint32_t current = a;
        for (std::uint32_t index : visited) {
            // Steps along the ring, forward on the bottom and backward on the top, because the
            // band lies on opposite sides of the two rings. With mb = mt = 4, the bottom goes from
            // 3 to 0 and the top from 4 to 7.
            std::uint32_t next = ring_bottom ? (current + 1) % mb : mb + (current - mb + mt - 1) % mt;
            mesh.triangles[index] = {current, next, c};
            current = next;
        }
        // The fan has to arrive exactly at b. A group with more than one bordering triangle, or
        // one covering another stretch of the ring, fails here.
        if (current != b) return false;
    }
    for (const auto& t : mesh.triangles) {
        Triangle3 out{};
        // Mesh indices below mb are positions in the bottom ring and the rest are positions in the
        // top ring; both map back to vertices of the solid.
        for (std::size_t k = 0; k < 3; ++k) out[k] = t[k] < mb ? bottom[t[k]] : top[t[k] - mb];
        solid.triangles.push_back(out);
    }
    return true;
}

// One closed mesh for one outline with its holes, or null when the two levels do not match. Bottom
// vertices come first, so a top index is its triangulation index plus `nb`.
std::shared_ptr<Polyhedron> outline_solid(const Triangulation& tb, const Triangulation& tt, std::int64_t zb,
                                          std::int64_t zt, std::int64_t d, const std::shared_ptr<Medium>& medium) {
    if (tb.vertices.empty()) return nullptr;
    auto solid = std::make_shared<Polyhedron>(medium, std::vector<Vertex3>{}, std::vector<Triangle3>{});
    // Without an offset the top repeats the bottom, and `tt` is not used.
    const Triangulation& upper = d == 0 ? tb : tt;
    std::uint64_t nb = tb.vertices.size();
    solid->vertices.reserve(nb + upper.vertices.size());
    for (const auto& v : tb.vertices) solid->vertices.push_back({v.x, v.y, zb});
    for (const auto& v : upper.vertices) solid->vertices.push_back({v.x, v.y, zt});
    if (d == 0) {
        for (const auto& t : tb.triangles) {
            // The bottom cap is reversed so that it faces down.
            solid->triangles.push_back({t[2], t[1], t[0]});
            solid->triangles.push_back({t[0] + nb, t[1] + nb, t[2] + nb});
        }
        for (const auto& ring : tb.boundaries)
            for (std::size_t k = 0; k < ring.size(); ++k) {
                std::uint64_t cur = ring[k], prev = ring[(k + ring.size() - 1) % ring.size()];
                // Two triangles make the upright quad over each ring edge; for k = 0 the previous
                // point is the last of the ring.
                solid->triangles.push_back({cur + nb, prev + nb, prev});
                solid->triangles.push_back({prev, cur, cur + nb});
            }
        return solid;
    }
    if (tb.boundaries.size() != tt.boundaries.size()) return nullptr;
    // Caps go in before walls, bottom first: the slab merging in extrude.cpp finds them by
    // position.
    for (const auto& t : tb.triangles) solid->triangles.push_back({t[2], t[1], t[0]});
    for (const auto& t : tt.triangles) solid->triangles.push_back({t[0] + nb, t[1] + nb, t[2] + nb});
    std::vector<Ring> bottom_rings = tb.boundaries, top_rings = tt.boundaries;
    for (auto& ring : top_rings)
        for (auto& i : ring) i += nb;
    if (bottom_rings.size() >= 2) {
        // Rings are paired by index from here on, so both levels need the same order, with the
        // outer ring at 0 as build_wall is told below.
        order_boundary_rings(bottom_rings, solid->vertices);
        order_boundary_rings(top_rings, solid->vertices);
    }
    try {
        // A wall that fails or throws discards the solid, since a mesh lacking one wall would not
        // be closed.
        for (std::size_t i = 0; i < bottom_rings.size(); ++i)
            if (!build_wall(bottom_rings[i], top_rings[i], i != 0, d, *solid)) return nullptr;
    } catch (const std::exception&) {
        return nullptr;
    }
    return solid;
}

}  // namespace

void order_boundary_rings(std::vector<std::vector<std::uint64_t>>& rings, const std::vector<Vertex3>& vertices) {
    if (rings.empty()) return;
    std::size_t best = 0;
    std::int64_t best_extent = -1;
    for (std::size_t i = 0; i < rings.size(); ++i) {
        if (rings[i].empty()) continue;
        std::int64_t x0 = vertices[rings[i][0]][0], x1 = x0, y0 = vertices[rings[i][0]][1], y1 = y0;
        for (std::uint64_t v : rings[i]) {
            x0 = std::min(x0, vertices[v][0]);
            x1 = std::max(x1, vertices[v][0]);
            y0 = std::min(y0, vertices[v][1]);
            y1 = std::max(y1, vertices[v][1]);
        }
        // The extent is the longer side of the ring's bounding box, so 300 by 100 counts as 300.
        // The first ring wins a tie, and empty rings are passed over.
        std::int64_t extent = std::max(x1 - x0, y1 - y0);
        if (extent > best_extent) {
            best_extent = extent;
            best = i;
        }
    }
    std::swap(rings[0], rings[best]);
    // With two rings, placing the outer one has already settled the order.
    if (rings.size() <= 2) return;
    auto key = [&vertices](const std::vector<std::uint64_t>& ring) {
        // Avoids dividing by zero for an empty ring.
        if (ring.empty()) return std::pair<std::int64_t, std::int64_t>{0, 0};
        std::int64_t sx = 0, sy = 0;
        for (std::uint64_t v : ring) {
            sx += vertices[v][0];
            sy += vertices[v][1];
        }
        std::int64_t n = static_cast<std::int64_t>(ring.size());
        return std::pair<std::int64_t, std::int64_t>{sx / n, sy / n};
    };
    // Orders by average x, then average y, leaving the outer ring in place.
    std::sort(rings.begin() + 1, rings.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
}

std::vector<std::shared_ptr<Polyhedron>> solid_mesh_from_outlines(
    const NestingNode& bottom, const NestingNode& top, const std::vector<Triangulation>& bottom_triangulations,
    const std::vector<Triangulation>& top_triangulations, std::int64_t z_bottom, std::int64_t z_top,
    std::int64_t offset, const std::shared_ptr<Medium>& medium) {
    std::vector<std::shared_ptr<Polyhedron>> out;
    if (z_bottom == z_top) return out;
    // Sibling lists of both trees walked in parallel, without recursion: each frame is one
    // pair of sibling lists, outlines or holes.
    using Iterator = std::forward_list<NestingNode>::const_iterator;
    struct Frame {
        Iterator b, b_end, t, t_end;
        bool holes;
    };
    std::vector<Frame> frames{{bottom.children.begin(), bottom.children.end(), top.children.begin(),
                               top.children.end(), false}};
    // Next unused triangulation of each level. They advance once per outline, so the
    // triangulations must be in the same pre-order as this walk.
    std::size_t ib = 0, it = 0;
    while (!frames.empty()) {
        Frame& f = frames.back();
        if (f.b == f.b_end || f.t == f.t_end) {
            // One list ended before the other, so the trees differ in shape.
            if ((f.b == f.b_end) != (f.t == f.t_end)) return {};
            frames.pop_back();
            continue;
        }
        const NestingNode& ob = *f.b;
        const NestingNode& ot = *f.t;
        // Both iterators move on before a frame is pushed, because push_back may reallocate and
        // leave `f` dangling.
        ++f.b;
        ++f.t;
        if (f.holes) {
            // Holes make no solid of their own, only the outlines inside them do.
            if (!ob.children.empty() || !ot.children.empty())
                frames.push_back({ob.children.begin(), ob.children.end(), ot.children.begin(), ot.children.end(),
                                  false});
            continue;
        }
        if (ib >= bottom_triangulations.size() || it >= top_triangulations.size()) return {};
        auto solid = outline_solid(bottom_triangulations[ib++], top_triangulations[it++], z_bottom, z_top, offset,
                                   medium);
        if (!solid) return {};
        out.push_back(std::move(solid));
        // Pushed even when there are no holes; the frame is then popped on the next pass. Its
        // contents are handled before the next sibling, which gives pre-order.
        frames.push_back({ob.children.begin(), ob.children.end(), ot.children.begin(), ot.children.end(), true});
    }
    // Triangulations left over mean they do not belong to these trees.
    if (ib != bottom_triangulations.size() || it != top_triangulations.size()) return {};
    return out;
}

namespace {

// Rounds to a multiple of g, with halves going up. For g = 10, 14 gives 10, 15 gives 20, -15 gives
// -10 and -16 gives -20. Negative values need their own shift because % truncates toward zero.
long snap(long x, long g) {
    long h = g / 2;
    long y = x > 0 ? x + h : x + 1 - h;
    return y - y % g;
}

// Points that fall on the same grid node as the one before are dropped, and so is a last point
// equal to the first, because rings close implicitly.
std::vector<IntVector> snapped_ring(const std::vector<IntVector>& ring, long g) {
    std::vector<IntVector> out;
    out.reserve(ring.size());
    for (const auto& p : ring) {
        IntVector q{snap(p.x, g), snap(p.y, g)};
        if (out.empty() || !(out.back() == q)) out.push_back(q);
    }
    if (out.size() > 1 && out.back() == out.front()) out.pop_back();
    return out;
}

}  // namespace

void extruded_from_nesting_tree(const NestingNode& node, std::int64_t z0, std::int64_t z1, std::int64_t d0,
                                std::int64_t d1, std::int32_t axis, const std::shared_ptr<Medium>& medium,
                                std::vector<std::shared_ptr<Extruded>>& out) {
    long g = static_cast<long>(global_config.grid);
    for (const NestingNode& outline : node.children) {
        // The children of a hole are outlines again, so passing the hole as `node` gives them
        // prisms of their own.
        for (const NestingNode& hole : outline.children)
            extruded_from_nesting_tree(hole, z0, z1, d0, d1, axis, medium, out);
        std::vector<std::vector<IntVector>> holes;
        // Only the hole's own ring cuts the face; what lies inside it has been handled by the
        // recursion above.
        for (const NestingNode& hole : outline.children) holes.push_back(snapped_ring(hole.ring, g));
        auto face = std::make_shared<Polygon>(snapped_ring(outline.ring, g), std::move(holes));
        out.push_back(std::make_shared<Extruded>(medium, face, Vector<long, 2>{z0, z1}, Vector<long, 2>{d0, d1}, axis));
    }
}

}  // namespace zolt

/*
 * Meshes rings by flattening them into one point list and one list of undirected edges, merging
 * equal points and handing both to cdt_triangulate. Integer polygons and nesting nodes share one
 * driver, which also walks the mesh's boundary and converts back to database units; it signals
 * failure by leaving its lists empty. Real rings take a separate path that validates the input,
 * compares the mesh area with the area of the rings and reports through the error handler. Merging
 * renumbers the points, so work that uses the original indices has to come before it.
 */
#include "core/geometry/triangulation.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/base/config.h"
#include "core/geometry/cdt_adapter.h"

namespace zolt {

namespace {

using EdgeList = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

std::pair<std::uint32_t, std::uint32_t> ordered(std::size_t a, std::size_t b) {
    auto x = static_cast<std::uint32_t>(a), y = static_cast<std::uint32_t>(b);
    return x < y ? std::make_pair(x, y) : std::make_pair(y, x);
}

// Merges exactly equal points (the first occurrence keeps its place) and remaps the edges,
// dropping those that collapse.
void remove_duplicates_and_remap(std::vector<RealVector>& points, EdgeList& edges) {
    struct Hash {
        std::size_t operator()(const RealVector& p) const {
            // +0.0 and -0.0 are equal, so both hash as zero.
            const double x = p.x == 0 ? 0.0 : p.x, y = p.y == 0 ? 0.0 : p.y;
            return std::hash<double>()(x) * 1000003u ^ std::hash<double>()(y);
        }
    };
    struct Equal {
        bool operator()(const RealVector& a, const RealVector& b) const { return a.x == b.x && a.y == b.y; }
    };
    std::unordered_map<RealVector, std::uint32_t, Hash, Equal> seen;
    seen.reserve(points.size());
    std::vector<std::uint32_t> remap(points.size());
    std::vector<RealVector> kept;
    kept.reserve(points.size());
    // The map stores the position a new point is about to take in kept. Points A, B, A, C give
    // remap 0, 1, 0, 2 and kept A, B, C.
    for (std::size_t i = 0; i < points.size(); i++) {
        auto [it, inserted] = seen.emplace(points[i], static_cast<std::uint32_t>(kept.size()));
        if (inserted) kept.push_back(points[i]);
        remap[i] = it->second;
    }
    EdgeList mapped;
    mapped.reserve(edges.size());
    // Remapping can reverse a pair, so it is ordered again: with the points above, edge (1, 2)
    // becomes (1, 0) and is stored as (0, 1). Edge (0, 2) would join A to itself and is dropped.
    // Repeated edges stay in the list.
    for (const auto& [a, b] : edges)
        if (remap[a] != remap[b]) mapped.push_back(ordered(remap[a], remap[b]));
    points = std::move(kept);
    edges = std::move(mapped);
}

struct PairHash {
    std::size_t operator()(const std::pair<std::uint32_t, std::uint32_t>& e) const {
        return std::hash<std::uint64_t>()((static_cast<std::uint64_t>(e.first) << 32) | e.second);
    }
};

// Rings of boundary half-edges, each with the mesh on its left. At a vertex where the
// boundary touches itself the walk turns around the vertex through the triangles of the
// incoming edge until it meets the outgoing edge of that fan. False when it cannot.
bool boundary_rings(const CdtMesh& mesh, std::vector<std::vector<std::uint64_t>>& rings) {
    // Maps each directed edge to its triangle until the reverse edge turns up and cancels it.
    // Triangles (0, 1, 2) and (0, 2, 3) cancel 2-0 against 0-2 and leave 0-1, 1-2, 2-3 and 3-0.
    // This needs all triangles to turn the same way.
    std::unordered_map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t, PairHash> half_edges;
    half_edges.reserve(mesh.triangles.size() * 2);
    for (std::uint32_t t = 0; t < mesh.triangles.size(); t++) {
        const auto& c = mesh.triangles[t];
        for (int k = 0; k < 3; k++) {
            const std::uint32_t a = c[k], b = c[(k + 1) % 3];
            auto opposite = half_edges.find({b, a});
            if (opposite != half_edges.end()) {
                half_edges.erase(opposite);
                continue;
            }
            half_edges[{a, b}] = t;
        }
    }
    struct Out {
        std::uint32_t end, triangle;
    };
    std::unordered_map<std::uint32_t, std::vector<Out>> by_start;
    for (const auto& [edge, t] : half_edges) by_start[edge.first].push_back({edge.second, t});
    const std::size_t limit = mesh.triangles.size() + 1;
    while (!by_start.empty()) {
        // No list in by_start is ever left empty, so front() is valid. The first half-edge is only
        // read here; it is removed when the walk reaches it again, which closes the ring. For the
        // square above, starting at 0-1, the ring is listed as 2, 3, 0, 1.
        const std::uint32_t start = by_start.begin()->first;
        const Out first = by_start.begin()->second.front();
        std::uint32_t vertex = first.end, triangle = first.triangle;
        std::vector<std::uint64_t> ring;
        for (;;) {
            auto list = by_start.find(vertex);
            if (list == by_start.end() || list->second.empty()) return false;
            Out taken{};
            if (list->second.size() == 1) {
                taken = list->second.front();
                by_start.erase(list);
            } else {
                // Several half-edges leave this vertex, and taking the wrong one would join
                // separate fans. The search starts in the incoming edge's triangle and steps
                // across the edge that leaves corner k, so it stays within one fan. The step limit
                // ends a walk that circles without a match.
                std::size_t steps = 0;
                for (;;) {
                    auto& outs = list->second;
                    auto match = std::find_if(outs.begin(), outs.end(),
                                              [&](const Out& o) { return o.triangle == triangle; });
                    if (match != outs.end()) {
                        taken = *match;
                        outs.erase(match);
                        break;
                    }
                    const auto& c = mesh.triangles[triangle];
                    int k = 0;
                    while (k < 3 && c[k] != vertex) k++;
                    if (k == 3 || ++steps > limit) return false;
                    triangle = mesh.neighbours[triangle][k];
                    if (triangle == cdt_no_neighbour) return false;
                }
            }
            ring.push_back(taken.end);
            // Closed once the first half-edge comes round again; a vertex where the
            // boundary touches itself is passed through, not taken for the end.
            const bool closed = vertex == start && taken.end == first.end;
            vertex = taken.end;
            triangle = taken.triangle;
            if (closed) break;
        }
        rings.push_back(std::move(ring));
    }
    return true;
}

// A grid of 5 gives 0.0002. A grid of zero or less counts as 1, which avoids a division by zero.
double configured_scale() {
    const double grid = static_cast<double>(global_config.grid > 0 ? global_config.grid : 1);
    return 0.001 / grid;
}

// Edge indices are offset by the points already present: a ring of 3 added after 4 points gives
// (4, 6), (4, 5) and (5, 6). A single point is added without an edge.
void add_ring(const std::vector<IntVector>& ring, double scale, std::vector<RealVector>& points, EdgeList& edges) {
    const std::size_t s = points.size(), n = ring.size();
    for (const IntVector& p : ring) points.push_back({static_cast<double>(p.x) * scale, static_cast<double>(p.y) * scale});
    if (n < 2) return;
    edges.push_back(ordered(s + n - 1, s));
    for (std::size_t i = 0; i + 1 < n; i++) edges.push_back(ordered(s + i, s + i + 1));
}

// More points than the triangulator's 32-bit indices can name.
bool too_many(std::size_t n) { return n >= cdt_no_neighbour; }

}  // namespace

// The lists are cleared first and filled only after meshing and the boundary walk have succeeded,
// so each early return leaves them empty. out.scale is kept and must not be zero.
void triangulate_points_edges(Triangulation& out, std::vector<RealVector>& points, EdgeList& edges) {
    out.vertices.clear();
    out.triangles.clear();
    out.boundaries.clear();
    try {
        // Indices were cut to 32 bits while the edges were built, so the count has to be tested
        // before any edge is used.
        if (too_many(points.size())) return;
        remove_duplicates_and_remap(points, edges);
        if (points.size() <= 2) return;
        CdtMesh mesh;
        std::string failure;
        if (!cdt_triangulate(points, edges, mesh, failure)) return;
        std::vector<std::vector<std::uint64_t>> rings;
        if (!boundary_rings(mesh, rings)) return;
        const double inverse = 1.0 / out.scale;
        out.vertices.reserve(mesh.vertices.size());
        // Vertices keep the mesh's order, because triangles and boundaries refer to them by index.
        for (const RealVector& p : mesh.vertices)
            out.vertices.push_back({std::lround(p.x * inverse), std::lround(p.y * inverse)});
        out.triangles.reserve(mesh.triangles.size());
        for (const auto& t : mesh.triangles) out.triangles.push_back({t[0], t[1], t[2]});
        out.boundaries = std::move(rings);
    } catch (const std::exception&) {
        out.vertices.clear();
        out.triangles.clear();
        out.boundaries.clear();
    }
}

void triangulate_polygon(Triangulation& out, const Polygon& polygon) {
    out = Triangulation();
    out.scale = configured_scale();
    try {
        std::vector<RealVector> points;
        EdgeList edges;
        add_ring(polygon.vertices, out.scale, points, edges);
        for (const auto& hole : polygon.holes) add_ring(hole, out.scale, points, edges);
        triangulate_points_edges(out, points, edges);
    } catch (const std::exception&) {
        out.vertices.clear();
        out.triangles.clear();
        out.boundaries.clear();
    }
}

// Only direct children are read. Outlines inside the holes need a triangulation of their own, as
// nesting_tree_triangulations gives them.
void triangulate_nesting_node(Triangulation& out, const NestingNode& node) {
    out = Triangulation();
    out.scale = configured_scale();
    try {
        std::vector<RealVector> points;
        EdgeList edges;
        add_ring(node.ring, out.scale, points, edges);
        for (const NestingNode& hole : node.children) add_ring(hole.ring, out.scale, points, edges);
        triangulate_points_edges(out, points, edges);
    } catch (const std::exception&) {
        out.vertices.clear();
        out.triangles.clear();
        out.boundaries.clear();
    }
}

std::shared_ptr<std::vector<Triangulation>> nesting_tree_triangulations(const NestingNode& root) {
    auto result = std::make_shared<std::vector<Triangulation>>();
    // Pre-order without recursion: the stack holds the outlines still to visit, the next one
    // on top.
    std::vector<const NestingNode*> stack;
    // Children are pushed in reverse so that the first is popped first. If the root has outlines A
    // and B, and a hole of A holds C, the result is A, C, B. The root's own ring is not read.
    auto push_outlines = [&stack](const NestingNode& parent) {
        std::vector<const NestingNode*> level;
        for (const NestingNode& outline : parent.children) level.push_back(&outline);
        stack.insert(stack.end(), level.rbegin(), level.rend());
    };
    push_outlines(root);
    while (!stack.empty()) {
        const NestingNode* outline = stack.back();
        stack.pop_back();
        result->emplace_back();
        triangulate_nesting_node(result->back(), *outline);
        std::vector<const NestingNode*> inner;
        for (const NestingNode& hole : outline->children)
            for (const NestingNode& o : hole.children) inner.push_back(&o);
        stack.insert(stack.end(), inner.rbegin(), inner.rend());
    }
    return result;
}

void triangulate_rings(const std::vector<RealVector>& vertices, const std::vector<std::uint64_t>& ring_ends,
                       std::vector<RealVector>& out, ErrorHandler& error) {
    out.clear();
    const std::size_t count = vertices.size();
    if (ring_ends.empty() || ring_ends.back() != count) {
        error.error("Ring ends must terminate at the vertex count.");
        return;
    }
    double m = 0;
    for (const RealVector& p : vertices) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) {
            error.error("Triangulation vertices must be finite.");
            return;
        }
        m = std::max({m, std::fabs(p.x), std::fabs(p.y)});
    }
    if (too_many(count)) {
        error.error("Unable to triangulate polygon: too many vertices.");
        return;
    }
    // Area terms multiply two coordinates, which could overflow or vanish in double at extreme
    // sizes. Dividing by the largest magnitude brings coordinates into [-1, 1]. When all are zero,
    // u stays 1 to avoid dividing by zero.
    const double u = (m > 1e100 || (m > 0 && m < 1e-100)) ? m : 1.0;
    try {
        std::vector<RealVector> points;
        points.reserve(count);
        for (const RealVector& p : vertices) points.push_back({p.x / u, p.y / u});
        EdgeList edges;
        edges.reserve(count);
        long double expected = 0;
        std::uint64_t s = 0;
        for (std::uint64_t e : ring_ends) {
            // e <= s is tested first because the unsigned difference would wrap. e > count guards
            // the indexing below, as only the last end has been compared with the count so far.
            if (e <= s || e - s < 3 || e > count) {
                error.error("Each triangulation ring must contain at least 3 vertices.");
                return;
            }
            long double sum = 0;
            for (std::uint64_t i = s; i < e; i++) {
                const std::uint64_t j = i + 1 == e ? s : i + 1;
                // j wraps to the ring's start, so a ring that repeats its first vertex at the end
                // is refused too.
                if (vertices[i].x == vertices[j].x && vertices[i].y == vertices[j].y) {
                    error.error("Triangulation rings cannot contain consecutive duplicate vertices.");
                    return;
                }
                sum += static_cast<long double>(points[i].x) * points[j].y -
                       static_cast<long double>(points[j].x) * points[i].y;
                edges.push_back(ordered(i, j));
            }
            if (sum == 0) {
                error.error("Triangulation rings must have nonzero area.");
                return;
            }
            const long double area = std::fabs(sum) / 2;
            // Only the first ring starts at 0; the others are subtracted whichever way they turn.
            // A 10 by 10 exterior with a 2 by 2 hole gives 100 - 4 = 96.
            expected += s == 0 ? area : -area;
            s = e;
        }
        if (expected <= 0) {
            error.error("Hole area must be smaller than the exterior area.");
            return;
        }
        remove_duplicates_and_remap(points, edges);
        if (points.size() <= 2) {
            error.error("Triangulation requires at least 3 distinct vertices.");
            return;
        }
        CdtMesh mesh;
        std::string failure;
        if (!cdt_triangulate(points, edges, mesh, failure)) {
            error.error(failure.empty() ? std::string("Unable to triangulate polygon.")
                                        : "Unable to triangulate polygon: " + failure);
            return;
        }
        long double total = 0;
        for (const auto& t : mesh.triangles) {
            const RealVector &a = mesh.vertices[t[0]], &b = mesh.vertices[t[1]], &c = mesh.vertices[t[2]];
            const double abx = b.x - a.x, aby = b.y - a.y, acx = c.x - a.x, acy = c.y - a.y;
            total += std::fabs(static_cast<long double>(abx) * acy - static_cast<long double>(aby) * acx) / 2;
        }
        // Holes that overlap are subtracted twice in expected, and one outside the exterior is
        // subtracted from area it does not cover, so the mesh area can reveal them. The tolerance
        // is relative: about 1e-8 for an area of 96.
        if (mesh.triangles.empty() ||
            std::fabs(total - expected) > 1e-10L * std::max(total, expected)) {
            error.error("Hole rings must be disjoint and contained by the exterior ring.");
            return;
        }
        // Corners are written out per triangle, without shared indices, and multiplied by u to
        // return to the caller's units.
        out.reserve(mesh.triangles.size() * 3);
        for (const auto& t : mesh.triangles)
            for (std::uint32_t k : t) out.push_back({mesh.vertices[k].x * u, mesh.vertices[k].y * u});
    } catch (const std::bad_alloc&) {
        // bad_alloc derives from std::exception, so its handler has to stand before the general
        // one. Clearing drops triangles written before the failure.
        out.clear();
        error.error("Unable to triangulate polygon: out of memory");
    } catch (const std::exception& e) {
        out.clear();
        error.error(std::string("Unable to triangulate polygon: ") + e.what());
    }
}

}  // namespace zolt

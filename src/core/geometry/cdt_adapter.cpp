// The only unit that includes the triangulation library: it is heavy to compile, so the
// rest of the geometry sees nothing but the plain vectors of cdt_adapter.h.
#include "core/geometry/cdt_adapter.h"

#include <deque>
#include <exception>
#include <new>
#include <algorithm>
#include <cmath>
#include <numeric>
#include <type_traits>

#include "core/base/interrupt.h"

#include <CGAL/Constrained_Delaunay_triangulation_2.h>
#include <CGAL/Constrained_triangulation_plus_2.h>
#include <CGAL/Exact_predicates_exact_constructions_kernel.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Spatial_sort_traits_adapter_2.h>
#include <CGAL/property_map.h>
#include <CGAL/spatial_sort.h>
#include <CGAL/Triangulation_face_base_with_info_2.h>
#include <CGAL/Triangulation_vertex_base_with_info_2.h>

namespace zolt {

namespace {

using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;
using VertexBase = CGAL::Triangulation_vertex_base_with_info_2<std::uint32_t, Kernel>;
// Face info: nesting depth (-1 until reached), then the output index of a kept face.
struct FaceInfo {
    int depth = -1;
    std::uint32_t index = cdt_no_neighbour;
};
using FaceBase = CGAL::Triangulation_face_base_with_info_2<FaceInfo, Kernel,
                                                            CGAL::Constrained_triangulation_face_base_2<Kernel>>;
using Tds = CGAL::Triangulation_data_structure_2<VertexBase, FaceBase>;
// Constraints that would need a new point (a crossing) throw; touching at existing points does not.
using Cdt = CGAL::Constrained_Delaunay_triangulation_2<Kernel, Tds,
                                                       CGAL::No_constraint_intersection_requiring_constructions_tag>;

// Depth by flood fill: each crossing of a constraint edge adds its weight.
template <class Triangulation, class Weight>
void mark_depths(Triangulation& cdt, Weight weight) {
    using Face = typename Triangulation::Face_handle;
    std::deque<std::pair<Face, int>> seeds;
    seeds.emplace_back(cdt.infinite_face(), 0);
    while (!seeds.empty()) {
        auto [start, depth] = seeds.front();
        seeds.pop_front();
        if (start->info().depth != -1) continue;
        std::deque<Face> queue{start};
        start->info().depth = depth;
        while (!queue.empty()) {
            Face f = queue.front();
            queue.pop_front();
            for (int i = 0; i < 3; i++) {
                Face n = f->neighbor(i);
                if (n->info().depth != -1) continue;
                const typename Triangulation::Edge edge(f, i);
                if (cdt.is_constrained(edge)) {
                    seeds.emplace_back(n, depth + weight(edge));
                } else {
                    n->info().depth = depth;
                    queue.push_back(n);
                }
            }
        }
    }
}

// The crossing mesher's vertices carry their index in the output, or none yet for the points
// the crossings add.
struct CrossingVertexInfo {
    std::uint32_t index = cdt_no_neighbour;
};
template <class K>
using CrossingTds =
    CGAL::Triangulation_data_structure_2<CGAL::Triangulation_vertex_base_with_info_2<CrossingVertexInfo, K>,
                                         CGAL::Triangulation_face_base_with_info_2<
                                             FaceInfo, K, CGAL::Constrained_triangulation_face_base_2<K>>>;
// Floating-point crossings: fast, but a crossing may land off its edges (the library puts one
// it cannot place at an end point of an edge) or two pieces on one another, so the result is
// checked.
using RoundedCrossingCdt = CGAL::Constrained_Delaunay_triangulation_2<Kernel, CrossingTds<Kernel>, CGAL::Exact_predicates_tag>;
// Exact crossings (the kernel's lazy numbers), several times slower. The constraint hierarchy
// computes each crossing from the two input edges, not from pieces that earlier crossings made,
// and counts the input edges along every piece.
using ExactKernel = CGAL::Exact_predicates_exact_constructions_kernel;
using ExactCrossingCdt = CGAL::Constrained_triangulation_plus_2<
    CGAL::Constrained_Delaunay_triangulation_2<ExactKernel, CrossingTds<ExactKernel>, CGAL::Exact_intersections_tag>>;

enum class CrossingRun { meshed, doubtful, interrupted };

// The input points along a space-filling order, each inserted next to the one before; false
// when they span no face.
template <class Triangulation>
bool insert_points(Triangulation& cdt, const std::vector<RealVector>& points,
                   std::vector<typename Triangulation::Vertex_handle>& handles) {
    using Point = typename Triangulation::Point;
    std::vector<Point> input;
    input.reserve(points.size());
    for (const RealVector& p : points) input.emplace_back(p.x, p.y);
    std::vector<std::size_t> order(points.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    using Map = typename CGAL::Pointer_property_map<Point>::type;
    CGAL::spatial_sort(order.begin(), order.end(),
                       CGAL::Spatial_sort_traits_adapter_2<typename Triangulation::Geom_traits, Map>(
                           CGAL::make_property_map(input)));
    handles.assign(points.size(), typename Triangulation::Vertex_handle());
    typename Triangulation::Face_handle hint;
    for (const std::size_t i : order) {
        auto v = cdt.insert(input[i], hint);
        // Coincident points share one vertex, which carries the smallest of their indices.
        const auto index = static_cast<std::uint32_t>(i);
        if (v->info().index == cdt_no_neighbour || index < v->info().index) v->info().index = index;
        handles[i] = v;
        hint = v->face();
    }
    return cdt.dimension() == 2;
}

// The odd faces into `mesh`, the points the crossings added after the input points.
template <class Triangulation>
bool read_crossing_mesh(Triangulation& cdt, const std::vector<RealVector>& points, CdtMesh& mesh, std::string& failure) {
    mesh.vertices = points;
    for (auto v = cdt.finite_vertices_begin(); v != cdt.finite_vertices_end(); ++v) {
        if (v->info().index != cdt_no_neighbour) continue;
        if (mesh.vertices.size() >= cdt_no_neighbour) {
            failure = "too many crossings";
            return false;
        }
        v->info().index = static_cast<std::uint32_t>(mesh.vertices.size());
        mesh.vertices.push_back({CGAL::to_double(v->point().x()), CGAL::to_double(v->point().y())});
    }
    std::uint32_t count = 0;
    for (auto f = cdt.finite_faces_begin(); f != cdt.finite_faces_end(); ++f)
        if (f->info().depth % 2 == 1) f->info().index = count++;
    mesh.triangles.reserve(count);
    mesh.neighbours.reserve(count);
    for (auto f = cdt.finite_faces_begin(); f != cdt.finite_faces_end(); ++f) {
        if (f->info().depth % 2 != 1) continue;
        std::array<std::uint32_t, 3> corners{}, across{};
        for (int k = 0; k < 3; k++) {
            corners[k] = f->vertex(k)->info().index;
            auto n = f->neighbor((k + 2) % 3);
            across[k] = cdt.is_infinite(n) ? cdt_no_neighbour : n->info().index;
        }
        mesh.triangles.push_back(corners);
        mesh.neighbours.push_back(across);
    }
    return true;
}

// Rounded crossings, for edges of which no two overlap along a stretch. The result stands when
// the sides agree across every edge of the mesh (no piece hides another, so the pieces close
// up into rings) and the pieces are as long as the edges (no crossing was moved off its edges
// by more than a rounding).
CrossingRun mesh_rounded(const std::vector<RealVector>& points,
                         const std::vector<std::pair<std::uint32_t, std::uint32_t>>& edges, CdtMesh& mesh,
                         std::string& failure) {
    RoundedCrossingCdt cdt;
    std::vector<RoundedCrossingCdt::Vertex_handle> handles;
    if (!insert_points(cdt, points, handles)) return CrossingRun::doubtful;
    long double input_length = 0;
    for (const auto& [a, b] : edges) {
        if (interrupt_requested()) {
            failure = interrupted_message;
            return CrossingRun::interrupted;
        }
        if (handles[a] == handles[b]) continue;
        input_length += std::hypot(static_cast<long double>(points[a].x) - points[b].x,
                                   static_cast<long double>(points[a].y) - points[b].y);
        cdt.insert_constraint(handles[a], handles[b]);
    }
    mark_depths(cdt, [](const RoundedCrossingCdt::Edge&) { return 1; });
    long double piece_length = 0;
    for (auto e = cdt.finite_edges_begin(); e != cdt.finite_edges_end(); ++e) {
        const auto f = e->first, n = f->neighbor(e->second);
        const bool constrained = cdt.is_constrained(*e);
        if (((f->info().depth + n->info().depth) % 2 == 1) != constrained) return CrossingRun::doubtful;
        if (!constrained) continue;
        const auto& p = f->vertex(RoundedCrossingCdt::cw(e->second))->point();
        const auto& q = f->vertex(RoundedCrossingCdt::ccw(e->second))->point();
        piece_length += std::hypot(static_cast<long double>(p.x()) - q.x(), static_cast<long double>(p.y()) - q.y());
    }
    if (std::fabs(piece_length - input_length) > 1e-9L * input_length) return CrossingRun::doubtful;
    return read_crossing_mesh(cdt, points, mesh, failure) ? CrossingRun::meshed : CrossingRun::doubtful;
}

// Exact crossings. Counted, each piece turns the side as often as edges run along it.
bool mesh_exact(const std::vector<RealVector>& points, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& edges,
                CdtOverlaps overlaps, CdtMesh& mesh, std::string& failure) {
    ExactCrossingCdt cdt;
    std::vector<ExactCrossingCdt::Vertex_handle> handles;
    if (!insert_points(cdt, points, handles)) {
        mesh.vertices = points;
        return true;
    }
    for (const auto& [a, b] : edges) {
        if (interrupt_requested()) {
            failure = interrupted_message;
            return false;
        }
        if (handles[a] != handles[b]) cdt.insert_constraint(handles[a], handles[b]);
    }
    mark_depths(cdt, [&cdt, overlaps](const ExactCrossingCdt::Edge& e) {
        if (overlaps == CdtOverlaps::once) return 1;
        const auto va = e.first->vertex(ExactCrossingCdt::cw(e.second));
        const auto vb = e.first->vertex(ExactCrossingCdt::ccw(e.second));
        return static_cast<int>(cdt.number_of_enclosing_constraints(va, vb) % 2);
    });
    return read_crossing_mesh(cdt, points, mesh, failure);
}

}  // namespace

bool cdt_triangulate(const std::vector<RealVector>& points,
                     const std::vector<std::pair<std::uint32_t, std::uint32_t>>& edges, CdtMesh& mesh,
                     std::string& failure) {
    mesh = CdtMesh();
    try {
        Cdt cdt;
        std::vector<std::pair<Kernel::Point_2, std::uint32_t>> input;
        input.reserve(points.size());
        for (std::size_t i = 0; i < points.size(); i++)
            input.emplace_back(Kernel::Point_2(points[i].x, points[i].y), static_cast<std::uint32_t>(i));
        cdt.insert(input.begin(), input.end());
        // Points that lie on a line span no face, and flood-filling faces that do not exist
        // would read past the library's structures: such a set has an empty mesh.
        if (cdt.dimension() < 2) {
            mesh.vertices = points;
            return true;
        }
        std::vector<Cdt::Vertex_handle> handles(points.size());
        for (auto v = cdt.finite_vertices_begin(); v != cdt.finite_vertices_end(); ++v) handles[v->info()] = v;
        // Coincident input points share one vertex, which carries the first one's index.
        for (std::size_t i = 0; i < points.size(); i++)
            if (handles[i] == Cdt::Vertex_handle()) handles[i] = cdt.insert(input[i].first);
        for (const auto& [a, b] : edges) {
            if (a >= points.size() || b >= points.size()) {
                failure = "constraint edge names a point that does not exist";
                mesh = CdtMesh();
                return false;
            }
            if (a == b || handles[a] == handles[b]) continue;
            cdt.insert_constraint(handles[a], handles[b]);
        }
        mark_depths(cdt, [](const Cdt::Edge&) { return 1; });

        std::uint32_t count = 0;
        for (auto f = cdt.finite_faces_begin(); f != cdt.finite_faces_end(); ++f)
            if (f->info().depth % 2 == 1) f->info().index = count++;
        mesh.vertices = points;
        mesh.triangles.reserve(count);
        mesh.neighbours.reserve(count);
        for (auto f = cdt.finite_faces_begin(); f != cdt.finite_faces_end(); ++f) {
            if (f->info().depth % 2 != 1) continue;
            std::array<std::uint32_t, 3> corners{}, across{};
            for (int k = 0; k < 3; k++) {
                corners[k] = f->vertex(k)->info();
                // The edge from corner k to k + 1 lies opposite corner k + 2.
                Cdt::Face_handle n = f->neighbor((k + 2) % 3);
                across[k] = cdt.is_infinite(n) ? cdt_no_neighbour : n->info().index;
            }
            mesh.triangles.push_back(corners);
            mesh.neighbours.push_back(across);
        }
        return true;
    } catch (const std::bad_alloc&) {
        failure = "out of memory";
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure.clear();
    }
    mesh = CdtMesh();
    return false;
}

bool cdt_triangulate_crossing(const std::vector<RealVector>& points,
                              const std::vector<std::pair<std::uint32_t, std::uint32_t>>& edges,
                              CdtOverlaps overlaps, CdtMesh& mesh, std::string& failure) {
    mesh = CdtMesh();
    if (points.size() >= cdt_no_neighbour) {
        failure = "too many points";
        return false;
    }
    for (const auto& [a, b] : edges) {
        if (a >= points.size() || b >= points.size()) {
            failure = "constraint edge names a point that does not exist";
            return false;
        }
    }
    try {
        // Edges that overlap along a stretch make pieces the rounded road cannot count.
        if (overlaps == CdtOverlaps::counted) {
            const CrossingRun run = mesh_rounded(points, edges, mesh, failure);
            if (run == CrossingRun::meshed) return true;
            if (run == CrossingRun::interrupted) {
                mesh = CdtMesh();
                return false;
            }
            mesh = CdtMesh();
        }
        if (mesh_exact(points, edges, overlaps, mesh, failure)) return true;
    } catch (const std::bad_alloc&) {
        failure = "out of memory";
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure.clear();
    }
    mesh = CdtMesh();
    return false;
}

}  // namespace zolt

// The only unit that includes the triangulation library: it is heavy to compile, so the
// rest of the geometry sees nothing but the plain vectors of cdt_adapter.h.
#include "core/geometry/cdt_adapter.h"

#include <deque>
#include <exception>
#include <new>
#include <numeric>

#include "core/base/interrupt.h"

#include <CGAL/Constrained_Delaunay_triangulation_2.h>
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

// Depth by flood fill: each crossing of a constraint edge adds one.
template <class Triangulation>
void mark_depths(Triangulation& cdt) {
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
                if (cdt.is_constrained(typename Triangulation::Edge(f, i))) {
                    seeds.emplace_back(n, depth + 1);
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
using CrossingVertexBase = CGAL::Triangulation_vertex_base_with_info_2<CrossingVertexInfo, Kernel>;
using CrossingTds = CGAL::Triangulation_data_structure_2<CrossingVertexBase, FaceBase>;
// Crossings are computed in floating point; every predicate stays exact.
using CrossingCdt = CGAL::Constrained_Delaunay_triangulation_2<Kernel, CrossingTds, CGAL::Exact_predicates_tag>;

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
        mark_depths(cdt);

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
                              CdtMesh& mesh, std::string& failure) {
    mesh = CdtMesh();
    if (points.size() >= cdt_no_neighbour) {
        failure = "too many points";
        return false;
    }
    try {
        for (const auto& [a, b] : edges) {
            if (a >= points.size() || b >= points.size()) {
                failure = "constraint edge names a point that does not exist";
                return false;
            }
        }
        CrossingCdt cdt;
        std::vector<Kernel::Point_2> input;
        input.reserve(points.size());
        for (const RealVector& p : points) input.emplace_back(p.x, p.y);
        // Inserted along a space-filling order, each next to the one before.
        std::vector<std::size_t> order(points.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        using Map = CGAL::Pointer_property_map<Kernel::Point_2>::type;
        CGAL::spatial_sort(order.begin(), order.end(),
                           CGAL::Spatial_sort_traits_adapter_2<Kernel, Map>(CGAL::make_property_map(input)));
        std::vector<CrossingCdt::Vertex_handle> handles(points.size());
        CrossingCdt::Face_handle hint;
        for (const std::size_t i : order) {
            CrossingCdt::Vertex_handle v = cdt.insert(input[i], hint);
            // Coincident points share one vertex, which carries the smallest of their indices.
            const auto index = static_cast<std::uint32_t>(i);
            if (v->info().index == cdt_no_neighbour || index < v->info().index) v->info().index = index;
            handles[i] = v;
            hint = v->face();
        }
        if (cdt.dimension() < 2) {
            mesh.vertices = points;
            return true;
        }
        for (const auto& [a, b] : edges) {
            if (interrupt_requested()) {
                failure = interrupted_message;
                return false;
            }
            if (handles[a] == handles[b]) continue;
            cdt.insert_constraint(handles[a], handles[b]);
        }
        mark_depths(cdt);

        mesh.vertices = points;
        for (auto v = cdt.finite_vertices_begin(); v != cdt.finite_vertices_end(); ++v) {
            if (v->info().index != cdt_no_neighbour) continue;
            if (mesh.vertices.size() >= cdt_no_neighbour) {
                failure = "too many crossings";
                mesh = CdtMesh();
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
                CrossingCdt::Face_handle n = f->neighbor((k + 2) % 3);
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

}  // namespace zolt

// The only unit that includes the triangulation library: it is heavy to compile, so the
// rest of the geometry sees nothing but the plain vectors of cdt_adapter.h.
#include "core/geometry/cdt_adapter.h"

#include <deque>
#include <exception>
#include <new>

#include <CGAL/Constrained_Delaunay_triangulation_2.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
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
void mark_depths(Cdt& cdt) {
    std::deque<std::pair<Cdt::Face_handle, int>> seeds;
    seeds.emplace_back(cdt.infinite_face(), 0);
    while (!seeds.empty()) {
        auto [start, depth] = seeds.front();
        seeds.pop_front();
        if (start->info().depth != -1) continue;
        std::deque<Cdt::Face_handle> queue{start};
        start->info().depth = depth;
        while (!queue.empty()) {
            Cdt::Face_handle f = queue.front();
            queue.pop_front();
            for (int i = 0; i < 3; i++) {
                Cdt::Face_handle n = f->neighbor(i);
                if (n->info().depth != -1) continue;
                if (cdt.is_constrained(Cdt::Edge(f, i))) {
                    seeds.emplace_back(n, depth + 1);
                } else {
                    n->info().depth = depth;
                    queue.push_back(n);
                }
            }
        }
    }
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
        std::vector<Cdt::Vertex_handle> handles(points.size());
        for (auto v = cdt.finite_vertices_begin(); v != cdt.finite_vertices_end(); ++v) handles[v->info()] = v;
        for (const auto& [a, b] : edges) {
            if (a == b) continue;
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

}  // namespace zolt

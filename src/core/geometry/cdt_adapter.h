#pragma once
// The one door to the constrained Delaunay triangulator. Nothing of the library shows here:
// points and edges go in as plain vectors and the mesh of the region inside an odd number of
// constraint rings comes back the same way.
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/geometry/vector.h"

namespace zolt {

inline constexpr std::uint32_t cdt_no_neighbour = 0xffffffffu;

struct CdtMesh {
    // The input points, in input order (no point is added but by the crossing mesher).
    std::vector<RealVector> vertices;
    // Counter-clockwise corners of the triangles kept.
    std::vector<std::array<std::uint32_t, 3>> triangles;
    // neighbours[t][k]: the kept triangle across the edge from corner k to corner k + 1, or
    // cdt_no_neighbour.
    std::vector<std::array<std::uint32_t, 3>> neighbours;
};

// Triangulates distinct points with the edges as constraints and keeps the triangles at odd
// depth counted from the outside across constraints: the inside of the outer ring minus the
// holes. Edges may touch only at shared points or where one edge passes through another's
// end point; any crossing fails. Throws nothing: false with the library's text in `failure`.
bool cdt_triangulate(const std::vector<RealVector>& points,
                     const std::vector<std::pair<std::uint32_t, std::uint32_t>>& edges, CdtMesh& mesh,
                     std::string& failure);

// How the crossing mesher reads a stretch where edges lie on one another.
enum class CdtOverlaps {
    // Each edge along it counts, so two cancel: the even-odd rule. Meant for edges of which
    // no two overlap (they go through floating-point crossings first, exact ones where those
    // are in doubt); overlapping ones are counted exactly.
    counted,
    // It counts once however many edges run along it, as `cdt_triangulate` reads its edges
    // (exact crossings).
    once,
};

// The same region where edges may cross: each crossing becomes a new point (appended to
// `mesh.vertices` after the input points, rounded to floating point), and the triangles kept
// are those an odd number of edges separate from the outside. Asks `interrupt_requested()` as
// it inserts the edges: false with `interrupted_message` in `failure` when told to stop.
bool cdt_triangulate_crossing(const std::vector<RealVector>& points,
                              const std::vector<std::pair<std::uint32_t, std::uint32_t>>& edges,
                              CdtOverlaps overlaps, CdtMesh& mesh, std::string& failure);

}  // namespace zolt

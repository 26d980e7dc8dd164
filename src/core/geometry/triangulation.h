#pragma once
// Triangle meshes of polygons with holes (constrained Delaunay), for layout writers that
// fracture polygons, the viewport, extrusion and the solver export.
#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/base/error_handler.h"
#include "core/geometry/nesting_tree.h"
#include "core/geometry/polygon.h"
#include "core/geometry/vector.h"

namespace zolt {

struct Triangulation {
    // Database units.
    std::vector<IntVector> vertices;
    // Counter-clockwise in the triangulator's frame (and so in database units, but for
    // triangles that rounding makes degenerate).
    std::vector<std::array<std::uint64_t, 3>> triangles;
    // Closed boundary rings of the meshed region, as vertex indices: outer boundaries
    // counter-clockwise, holes clockwise. A hole touching the outer boundary at a vertex
    // joins it in one ring that lists the vertex twice.
    std::vector<std::vector<std::uint64_t>> boundaries;
    // Triangulator coordinates per database unit: 0.001 / grid.
    double scale = 0.0;
};

// Empty `triangles` means failure (fewer than 3 distinct points, crossing edges, or a
// boundary that cannot be walked); nothing is reported.
void triangulate_polygon(Triangulation& out, const Polygon& polygon);
// The node's ring is the outer ring and its children's rings are the holes.
void triangulate_nesting_node(Triangulation& out, const NestingNode& node);
// The shared driver: `out.scale` set, points already scaled, edges as (smaller, larger).
// Duplicate points are merged and the edges remapped (both vectors change).
void triangulate_points_edges(Triangulation& out, std::vector<RealVector>& points,
                              std::vector<std::pair<std::uint32_t, std::uint32_t>>& edges);
// One triangulation per outline of the tree, in pre-order (an outline, the outlines inside
// its holes, then its next sibling); an outline that fails gives an empty one in its place.
std::shared_ptr<std::vector<Triangulation>> nesting_tree_triangulations(const NestingNode& root);

// Real rings with cumulative exclusive ends: the first ring is the exterior, the others
// holes. Three corner points per triangle into `out`, or an error (level 2) and nothing.
void triangulate_rings(const std::vector<RealVector>& vertices, const std::vector<std::uint64_t>& ring_ends,
                       std::vector<RealVector>& out, ErrorHandler& error);

}  // namespace zolt

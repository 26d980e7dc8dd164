#pragma once
// Triangle meshes and outline edges of viewport shapes, appended to a scene's mesh vertex,
// triangle and edge tables (absolute indices). Polygons from layout files may cross or touch
// themselves: a direct triangulation is tried first, then a repair through the union for rings
// of a few thousand points, and one triangulation with the crossings added as points for larger
// rings and for what the union cannot mesh; all fill the region of the even-odd rule.
// Edges lying on each other along a stretch fill nothing there under the even-odd rule: such
// rings are meshed without those stretches where that fills otherwise or where it alone meshes.
#include <cstdint>
#include <vector>

#include "core/base/error_handler.h"
#include "core/geometry/polygon.h"
#include "core/geometry/triangulation.h"
#include "viewport/viewport_scene.h"

namespace zolt {

struct ViewportMeshTables {
    std::vector<ViewportRealPoint>& vertices;
    std::vector<ViewportTriangle>& triangles;
    std::vector<ViewportEdge>& edges;
};

// Vertices come back as v * scale + origin.
void append_triangulation(const Triangulation& triangulation, std::int64_t origin_x, std::int64_t origin_y,
                          ViewportMeshTables tables, double scale);
// Cuts a ring that visits a point twice into simple loops; loops of fewer than 3 points vanish.
std::vector<std::vector<IntVector>> split_ring_at_repeated_points(std::vector<IntVector> ring);
// Consecutive duplicates removed, then a closing point equal to the first.
void normalize_ring(std::vector<IntVector>& ring);

// False with "Unable to triangulate viewport polygon." (first error wins), or with the
// interrupted message once the work is asked to stop; rows appended before a failure stay, and
// the caller drops the scene.
bool triangulate_viewport_polygon(const Polygon& polygon, ViewportMeshTables tables, ErrorHandler& error);
// Circles: the ring points are the outline vertices, the triangles own three vertices each.
bool triangulate_viewport_ring_set(const Polygon& polygon, ViewportMeshTables tables, ErrorHandler& error);

}  // namespace zolt

#pragma once
// Record reads of a file-backed scene, behind the scene's accessors (viewport_sidecar_records.cpp).
#include <cstdint>
#include <vector>

#include "viewport/viewport_scene.h"

namespace zolt {

struct ViewportSceneFileAccess {
    // The checked chunk that holds record `index` of (section, kind); null when the chunk (or an
    // earlier one) failed, or nothing holds the record, which marks the scene invalid.
    static const ViewportChunk* chunk(const ViewportScene& scene, std::uint32_t section, std::uint32_t kind,
                                      std::uint64_t index);
    static bool check_records(const ViewportScene& scene, ViewportChunk& chunk);
    // Geometry record `index` with the number of implicit rectangles before it.
    static bool stored_geometry(const ViewportScene& scene, std::uint64_t index, ViewportGeometryRecord& record,
                                std::uint64_t& implicit_before);
    // The same record where its checked chunk keeps it; null on failure.
    static const ViewportGeometryRecord* geometry_at(const ViewportScene& scene, std::uint64_t index,
                                                     std::uint64_t& implicit_before);

    static ViewportGeometryRecord geometry_record(const ViewportScene& scene, std::uint64_t index);
    static ViewportPlacementRecord placement_record(const ViewportScene& scene, std::uint64_t index);
    static ViewportIntPoint coordinate(const ViewportScene& scene, std::uint64_t index);
    static std::uint64_t ring_end(const ViewportScene& scene, std::uint64_t index);
    static ViewportRealPoint mesh_vertex(const ViewportScene& scene, std::uint64_t index);
    static ViewportTriangle triangle(const ViewportScene& scene, std::uint64_t index);
    static ViewportEdge edge(const ViewportScene& scene, std::uint64_t index);
    static ViewportIntPoint repetition_point(const ViewportScene& scene, std::uint64_t index);
    static std::int64_t grid_item(const ViewportScene& scene, std::uint64_t index);
    static ViewportGridNode grid_bin(const ViewportScene& scene, std::uint64_t index);

    // A whole logical table in index order, the values the accessors give (one walk over the
    // geometry records).
    static void fill(const ViewportScene& scene, std::vector<ViewportIntPoint>& out);
    static void fill(const ViewportScene& scene, std::vector<std::uint64_t>& out);
    static void fill(const ViewportScene& scene, std::vector<ViewportRealPoint>& out);
    static void fill(const ViewportScene& scene, std::vector<ViewportTriangle>& out);
    static void fill(const ViewportScene& scene, std::vector<ViewportEdge>& out);
};

}  // namespace zolt

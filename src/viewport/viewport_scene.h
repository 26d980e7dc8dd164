#pragma once
// The immutable table snapshot of one layout hierarchy that the layout viewer reads. Every
// cross reference is a 64-bit table index, so the tables can live in memory or, later, in a
// read-only mapping of a cache file; readers always go through the accessors below, which
// never throw: a bad index gives an empty record (and marks a mapped scene invalid).
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/error_handler.h"
#include "core/geometry/box.h"
#include "viewport/viewport_cache_files.h"

namespace zolt {

// {first, count} of consecutive records.
struct ViewportRecordRange {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    std::uint64_t end() const { return first + count; }
    friend bool operator==(const ViewportRecordRange& a, const ViewportRecordRange& b) {
        return a.first == b.first && a.count == b.count;
    }
};

using ViewportIntPoint = std::array<std::int64_t, 2>;
using ViewportRealPoint = std::array<double, 2>;
using ViewportIntBox = Box<std::int64_t, 2>;
using ViewportRealBox = Box<double, 2>;

// The four numbers of a box in the order every cache file and packet stores them: min x,
// min y, max x, max y.
template <typename T>
constexpr T& box_coordinate(Box<T, 2>& box, int k) {
    return k < 2 ? box.min[static_cast<std::size_t>(k)] : box.max[static_cast<std::size_t>(k - 2)];
}
template <typename T>
constexpr const T& box_coordinate(const Box<T, 2>& box, int k) {
    return k < 2 ? box.min[static_cast<std::size_t>(k)] : box.max[static_cast<std::size_t>(k - 2)];
}
template <typename T>
constexpr std::array<T, 4> box_coordinates(const Box<T, 2>& box) {
    return {box.min.x, box.min.y, box.max.x, box.max.y};
}
using ViewportTriangle = std::array<std::uint64_t, 3>;
using ViewportEdge = std::array<std::uint64_t, 2>;

struct ViewportCellRecord {
    std::string name;
    ViewportIntBox bounds{};
    bool bounds_valid = false;
    std::int64_t geometry_slot = -1;
    ViewportRecordRange geometry_range;
    ViewportRecordRange placement_range;
    ViewportRecordRange label_range;
    ViewportRecordRange port_range;
    ViewportRecordRange connection_range;
    // Whole subtree, each child once per instance; both saturate at 2^64 - 1.
    std::uint64_t effective_geometry_count = 0;
    std::uint64_t effective_instance_count = 0;
};

struct ViewportLayerRecord {
    std::array<std::uint32_t, 2> layer{0, 0};
    std::string name;
    std::string description;
    std::array<std::uint8_t, 4> color{0, 0, 0, 0};
    std::uint32_t pattern = 0;
};

struct ViewportGeometryRecord {
    std::uint64_t cell = 0;
    std::uint64_t layer = 0;
    // 0 rectangle, 1 circle, 2 polygon, 3 path.
    std::uint32_t source_type = 2;
    ViewportIntBox bounds{};
    ViewportRecordRange coordinate_range;
    ViewportRecordRange ring_range;
    ViewportRecordRange mesh_vertex_range;
    ViewportRecordRange triangle_range;
    ViewportRecordRange edge_range;
    std::uint64_t source_tag = 0;
    std::uint64_t corner_code = 0;
    bool implicit_rectangle = false;
};

struct ViewportPlacementRecord {
    std::uint64_t parent_cell = 0;
    std::uint64_t child_cell = 0;
    ViewportIntPoint origin{0, 0};
    double rotation = 0.0;
    double scaling = 1.0;
    bool x_reflection = false;
    std::uint32_t columns = 1;
    std::uint32_t rows = 1;
    ViewportIntPoint spacing{0, 0};
    // 0 regular grid, 1 explicit list of repetition points.
    std::uint32_t repetition_kind = 0;
    ViewportRealPoint displacement{0.0, 0.0};
    ViewportRealPoint column_step{0.0, 0.0};
    ViewportRealPoint row_step{0.0, 0.0};
    ViewportRecordRange point_range;
    std::uint64_t source_tag = 0;

    std::uint64_t instance_count() const {
        return repetition_kind == 1 ? point_range.count : static_cast<std::uint64_t>(columns) * rows;
    }
};

struct ViewportLabelRecord {
    std::uint64_t cell = 0;
    std::uint64_t layer = 0;
    std::string text;
    ViewportIntPoint origin{0, 0};
    double rotation = 0.0;
    double scaling = 1.0;
    // row * 4 + column.
    std::uint32_t anchor = 0;
    bool x_reflection = false;
    std::uint64_t source_tag = 0;
};

struct ViewportPortRecord {
    std::uint64_t cell = 0;
    std::string name;
    // 0 planar, 1 Gaussian beam, 2 fiber.
    std::uint32_t kind = 0;
    std::array<std::int64_t, 3> center{0, 0, 0};
    std::array<double, 3> input_vector{0.0, 0.0, 0.0};
    std::int64_t bend_radius = 0;
    std::int64_t width = 0;
    bool electrical = false;
    bool extended = false;
    bool inverted = false;
};

struct ViewportConnectionRecord {
    std::uint64_t cell = 0;
    std::uint64_t definition_id = 0;
    std::array<std::string, 2> endpoint_names;
    std::array<ViewportRealPoint, 2> centers{};
    std::array<ViewportRealPoint, 2> normals{};
};

struct ViewportCellGrid {
    std::uint32_t columns = 0;
    std::uint32_t rows = 0;
    ViewportRecordRange bin_range;
    ViewportRecordRange node_range;
    std::int64_t unbinned_head = -1;
};

struct ViewportGridNode {
    std::int64_t geometry = 0;
    std::int64_t next = -1;
};

struct ViewportSidecarFile;  // viewport/viewport_sidecar.h

// One chunk of a lazily checked table of a sidecar: a run of whole records of one section (and,
// in section 15, of one kind: 1 bin heads, 2 grid nodes). `state` goes 0 (not checked) -> 1
// (being checked, by the thread that won the compare-and-swap) -> 2 (valid) or 3 (invalid); the
// checking thread copies the chunk's bytes into `bytes` before it publishes 2, and readers use
// `bytes` only after they have seen 2. Geometry and placement chunks are decoded once by that
// check and keep their records (and, for geometry, the implicit rectangles before each record)
// in place of their bytes.
struct ViewportChunk {
    std::uint32_t section = 0;
    std::uint32_t kind = 0;
    std::uint64_t offset = 0;  // inside the section
    std::uint64_t size = 0;    // bytes
    std::uint64_t first = 0;   // first record index inside the section
    std::uint64_t count = 0;
    // Geometry chunks: implicit rectangles, coordinates, ring ends, mesh vertices, triangles and
    // edges before the chunk and after it; placement chunks: the repetition point index in [0].
    std::array<std::uint64_t, 6> start{};
    std::array<std::uint64_t, 6> end{};
    std::uint64_t digest = 0;
    std::uint64_t file_offset = 0;
    std::atomic<std::uint8_t> state{0};
    std::unique_ptr<std::uint8_t[]> bytes;
    std::unique_ptr<ViewportGeometryRecord[]> geometry;
    std::unique_ptr<std::uint32_t[]> implicit_before;
    std::unique_ptr<ViewportPlacementRecord[]> placements;
};

// Lazy-validation state of a file-backed scene; scenes held in memory have none. The failure
// flag goes from clear to set once and never back.
std::uint64_t next_viewport_validation_serial();

struct ViewportSceneValidation {
    std::atomic<std::uint8_t> failed{0};
    // Unique for the life of the process, so that a reader's memo of this scene's records can
    // never be taken for another scene's.
    const std::uint64_t serial = next_viewport_validation_serial();
    std::shared_ptr<ViewportSidecarFile> file;
    // A cache file that a failed chunk check removes (when it is still the file held open), so
    // that the next open builds the scene again instead of reusing the damaged file.
    ViewportCacheEntry discard_entry;
    std::atomic<bool> discarded{false};
    std::unique_ptr<ViewportChunk[]> chunks;
    std::uint64_t chunk_count = 0;
    // Per section (index 1 to 16), its chunks in file order.
    std::array<std::vector<ViewportChunk*>, 17> sections;
};

// Counts of a mapped scene ("stored" are the records present in the file, "expanded" also
// those of implicit rectangles).
struct ViewportSceneCounts {
    std::uint64_t geometries = 0;
    std::uint64_t stored_coordinates = 0, stored_ring_ends = 0, stored_mesh_vertices = 0;
    std::uint64_t stored_triangles = 0, stored_edges = 0;
    std::uint64_t coordinates = 0, ring_ends = 0, mesh_vertices = 0, triangles = 0, edges = 0;
    std::uint64_t grid_items = 0, grid_nodes = 0, placements = 0, repetition_points = 0;
};

struct ViewportSidecarMapping;  // viewport/viewport_mapping.h
struct ViewportDirectField;
struct ViewportQueryIndex;

// Holds what queries derive from the scene alone, published once by the first query that needs
// it (see viewport_query_index). A copied scene starts without it.
struct ViewportQueryIndexSlot {
    ViewportQueryIndexSlot() = default;
    ViewportQueryIndexSlot(const ViewportQueryIndexSlot&) {}
    ViewportQueryIndexSlot& operator=(const ViewportQueryIndexSlot&) {
        std::atomic_store(&index, std::shared_ptr<const ViewportQueryIndex>());
        return *this;
    }
    // Read and written only with std::atomic_load / std::atomic_compare_exchange_strong.
    mutable std::shared_ptr<const ViewportQueryIndex> index;
};

struct ViewportDominantLayer {
    std::uint32_t layer = 0xffffffffu;
    std::uint32_t datatype = 0xffffffffu;
    float coverage = 0.0f;
    bool sampled = false;
};

class ViewportScene {
public:
    std::uint64_t top_cell = 0;
    std::uint64_t instance_count = 0;
    std::uint64_t hierarchy_depth = 0;
    bool file_backed = false;
    bool cache_hit = false;
    std::string sidecar_path;
    // The file digest of a file-backed scene's sidecar header (0 otherwise).
    std::uint64_t sidecar_digest = 0;
    std::shared_ptr<ViewportSidecarMapping> mapping;
    std::shared_ptr<ViewportSceneValidation> validation;
    std::string direct_field_path;
    bool direct_field_cache_hit = false;
    std::shared_ptr<ViewportDirectField> direct_field;
    ViewportQueryIndexSlot query_index;

    std::vector<ViewportCellRecord> cells;
    std::vector<ViewportLayerRecord> layers;
    std::vector<ViewportGeometryRecord> geometries;
    std::vector<ViewportPlacementRecord> placements;
    std::vector<ViewportIntPoint> repetition_points;
    std::vector<ViewportLabelRecord> labels;
    std::vector<ViewportPortRecord> ports;
    std::vector<ViewportConnectionRecord> connections;
    std::vector<ViewportIntPoint> coordinates;
    std::vector<std::uint64_t> ring_ends;
    std::vector<ViewportRealPoint> mesh_vertices;
    std::vector<ViewportTriangle> triangles;
    std::vector<ViewportEdge> edges;
    std::vector<ViewportCellGrid> cell_grids;
    std::vector<std::int64_t> grid_items;
    std::vector<ViewportGridNode> grid_nodes;
    std::vector<std::vector<std::uint64_t>> cell_layer_lists;
    // Kept by mapped scenes only; empty for scenes built in memory.
    std::vector<ViewportIntBox> cell_geometry_box;
    std::vector<std::uint8_t> cell_geometry_box_valid;
    std::vector<std::uint64_t> cell_triangle_count, cell_edge_count, cell_layer_runs;
    std::vector<std::uint64_t> cell_depth;
    // The first cell of the greatest `cell_depth` (what a failed placement read names as child).
    std::uint64_t deepest_cell = 0;
    ViewportSceneCounts counts;

    // Validity: always true for scenes held in memory.
    bool require_valid(ErrorHandler& status) const;
    bool is_valid() const;
    void mark_invalid() const;

    std::uint64_t geometry_count() const { return validation ? counts.geometries : geometries.size(); }
    std::uint64_t placement_count() const { return validation ? counts.placements : placements.size(); }
    std::uint64_t repetition_point_count() const {
        return validation ? counts.repetition_points : repetition_points.size();
    }
    std::uint64_t coordinate_count() const { return validation ? counts.coordinates : coordinates.size(); }
    std::uint64_t ring_end_count() const { return validation ? counts.ring_ends : ring_ends.size(); }
    std::uint64_t mesh_vertex_count() const { return validation ? counts.mesh_vertices : mesh_vertices.size(); }
    std::uint64_t triangle_count() const { return validation ? counts.triangles : triangles.size(); }
    std::uint64_t edge_count() const { return validation ? counts.edges : edges.size(); }
    std::uint64_t grid_item_count() const { return validation ? counts.grid_items : grid_items.size(); }
    std::uint64_t grid_node_count() const { return validation ? counts.grid_nodes : grid_nodes.size(); }

    ViewportGeometryRecord geometry_record(std::uint64_t index) const;
    ViewportPlacementRecord placement_record(std::uint64_t index) const;
    ViewportIntPoint coordinate(std::uint64_t index) const;
    std::uint64_t ring_end(std::uint64_t index) const;
    ViewportRealPoint mesh_vertex(std::uint64_t index) const;
    ViewportTriangle triangle(std::uint64_t index) const;
    ViewportEdge edge(std::uint64_t index) const;
    ViewportIntPoint repetition_point(std::uint64_t index) const;
    ViewportCellGrid cell_grid(std::uint64_t cell) const;
    std::int64_t grid_item(std::uint64_t index) const;
    ViewportGridNode grid_bin(std::uint64_t index) const;

    // True when record `index` of `section` (kind 1 or 2 in section 15, else 0; for kind 2 a
    // node index) may be used: at once for scenes in memory, else after its chunk has passed
    // its digest and structure check (run once, by the first thread that touches the chunk).
    bool validate_chunk(std::uint32_t section, std::uint32_t kind, std::uint64_t index) const;
    // The cell table of a file-backed scene agrees with itself and its top cell is `top_name`;
    // false too once Ctrl-C asks the open to stop.
    bool validate_cell_table(const std::string& top_name) const;

    // Whole tables for the Python record views. A file-backed scene copies the table into its
    // own vector on the first call (under the interpreter lock; its accessors never read these
    // copies); a failed element read leaves its fallback value and marks the scene invalid.
    const std::vector<ViewportIntPoint>& retained_coordinates() const;
    const std::vector<std::uint64_t>& retained_ring_ends() const;
    const std::vector<ViewportRealPoint>& retained_mesh_vertices() const;
    const std::vector<ViewportTriangle>& retained_triangles() const;
    const std::vector<ViewportEdge>& retained_edges() const;
    const std::vector<ViewportPlacementRecord>& retained_placements() const;

    std::uint64_t mapped_geometry_bytes() const;
    std::uint64_t retained_geometry_bytes() const;
    std::uint64_t mapped_placement_bytes() const;
    std::uint64_t retained_placement_bytes() const;

    // Per-cell summaries of a scene held in memory.
    void build_cell_layer_lists();
    void assign_resident_slots();
    void build_cell_grids();
    ViewportDominantLayer dominant_layer(const ViewportCellRecord& cell) const;

    // The exact origin of one instance of `placement` (viewport_repetition.cpp): column and row
    // for a regular array, point_index for an explicit list. False, and a mapped scene marked
    // invalid, when the instance does not exist or its origin leaves signed 64 bits.
    bool instance_origin(const ViewportPlacementRecord& placement, std::uint32_t column, std::uint32_t row,
                         std::uint64_t point_index, ViewportIntPoint& out) const;

    // The direct field of a flat, heavy top cell (viewport_direct_field.cpp): whether the scene
    // gets one, over which box, with which layer planes (appended) and of which pixel size.
    bool plan_direct_field(ViewportIntBox& box, std::vector<std::uint32_t>& planes, std::uint32_t& width,
                           std::uint32_t& height) const;
    // Builds the field in memory (or drops it when the scene does not qualify).
    void build_direct_field();
    // Gives a file-backed scene its field: the valid field file beside the sidecar, else one
    // built here and published there. Never fails: at worst the field stays in memory or absent.
    void attach_direct_field(const std::string& sidecar_path, std::uint64_t sidecar_digest);
    void attach_direct_field(const ViewportCacheEntry& sidecar, std::uint64_t sidecar_digest);

private:
    // Reads of a file-backed scene (viewport_sidecar_records.cpp).
    friend struct ViewportSceneFileAccess;
    ViewportPlacementRecord empty_placement() const;
};

// Post-order walks over placements with one mark per cell (0 new, 1 in progress, 2 done); the
// hierarchy must be free of cycles. `asking`: Ctrl-C is asked on the way, and false means the
// totals were left part-way.
bool accumulate_cell_totals(std::uint64_t cell, std::vector<ViewportCellRecord>& cells,
                            const std::vector<ViewportPlacementRecord>& placements, std::vector<std::uint8_t>& marks,
                            bool asking = false);
void propagate_bounds_valid(std::uint64_t cell, std::vector<ViewportCellRecord>& cells,
                            const std::vector<ViewportPlacementRecord>& placements, std::vector<std::uint8_t>& marks);
std::uint64_t hierarchy_height(std::uint64_t cell, const std::vector<ViewportCellRecord>& cells,
                               const std::vector<ViewportPlacementRecord>& placements,
                               std::vector<std::uint64_t>& heights, std::vector<std::uint8_t>& marks);

// Cell bounds from the scene's own tables, children first: each cell's geometry, label origins
// and port centres, the given extra box of the cell (when its flag is set), and the boxes of its
// placed children over every instance. Sets `bounds_valid` where anything was found.
void compute_viewport_cell_bounds(ViewportScene& scene, const std::vector<ViewportIntBox>& extra_boxes,
                                  const std::vector<std::uint8_t>& extra_valid);

// The derived data of a scene whose tables are complete, in this order: resident slots, grids,
// layer lists, (optionally) bounds validity, effective counts and the hierarchy depth.
void finish_viewport_scene_summaries(ViewportScene& scene, bool propagate_bounds);

}  // namespace zolt

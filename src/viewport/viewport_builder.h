#pragma once
// The layout event sink that turns a GDSII or OASIS file into the tables of a viewport scene.
// Shapes are converted to geometry records with their meshes as they arrive; repeated shapes
// and labels move into internal cells that one repeated placement instantiates, so arrays are
// never expanded.
#include <array>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/technology/layer.h"
#include "layout/event_sink.h"
#include "viewport/viewport_chunked_table.h"
#include "viewport/viewport_scene.h"

namespace zolt {

class TaskPool;
class Technology;

// A path whose outline is still to be made: `points` of its shape hold the spine meanwhile.
struct ViewportStagedPath {
    std::int64_t width = 0;
    std::array<double, 2> caps{0.0, 0.0};
    std::array<bool, 2> round{false, false};
    bool width_scales = false;
};

struct ViewportStagedShape {
    Layer layer;
    std::uint32_t source_type = 2;
    std::vector<IntVector> points;
    std::optional<ViewportStagedPath> path;
    // A polygon still to be told apart as a circle or a rectangle, with its conversion; `box_record`
    // when the file gave it as a box, which is never taken for a circle.
    bool classify = false;
    bool box_record = false;
    bool circle = false;
    IntVector center{0, 0};
    std::int64_t radius = 0;
    std::uint32_t min_evals = 0;
    std::uint64_t source_tag = 0;
};

// A shape waiting for its conversion, and what the conversion gave: the staged record's bytes
// or the reason it failed.
struct ViewportPendingShape {
    std::uint64_t cell = 0;
    std::uint8_t list = 0;
    Layer layer;
    ViewportStagedShape shape;
    // The element the shape came from, for a failure found after later elements arrived.
    layout::ElementOrigin origin;
    bool converted = false;
    // A path whose outline covers no area: nothing is staged for it, and its layer is not used.
    bool empty = false;
    ErrorHandler status;
    std::exception_ptr exception;
    // The converted record (ranges relative to the record) and its staged bytes.
    ViewportGeometryRecord geometry;
    std::vector<std::uint8_t> record;
};

struct ViewportBuilderLabel {
    Layer layer;
    ViewportLabelRecord record;
};

struct ViewportBuilderPlacement {
    std::string target_name;
    // All ones: resolve `target_name` when the scene is finished.
    std::uint64_t child_index = ~std::uint64_t{0};
    ViewportPlacementRecord record;
    std::vector<ViewportIntPoint> points;
};

// An anonymous temporary file (gone when closed) with the bytes written to it.
struct ViewportStagingFile {
    std::FILE* file = nullptr;
    std::uint64_t size = 0;
};

// Consecutive staged records of one cell in one file.
struct ViewportStagingRun {
    std::uint8_t list = 0;
    std::uint64_t file_index = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t count = 0;
    std::uint64_t explicit_count = 0;
};

// What a cell's staged geometry adds up to, kept as it is staged so that a scene finished
// without loading its geometry still knows each cell's counts, box and layers.
struct ViewportStagingSummary {
    std::vector<ViewportStagingRun> runs;
    std::uint64_t geometry_count = 0;
    std::uint64_t implicit_count = 0;
    // In the logical numbering: implicit rectangles count their 4 corners, 4 mesh vertices,
    // 2 triangles and 4 edges.
    std::uint64_t coordinate_count = 0;
    std::uint64_t mesh_vertex_count = 0;
    std::uint64_t triangle_count = 0;
    std::uint64_t edge_count = 0;
    // Changes of layer along the records, plus one.
    std::uint64_t layer_runs = 0;
    ViewportIntBox bounds{};
    bool bounds_valid = false;
    // Keys used, ascending (so their scene layer indices are ascending too).
    std::set<Layer> layer_keys;
    Layer last_layer;
};

struct ViewportBuilderCell {
    std::string source_name;
    std::string name;
    bool internal = false;
    ViewportStagingSummary staged;
    ViewportChunkedTable<ViewportBuilderLabel> labels;
    ViewportChunkedTable<ViewportBuilderPlacement> placements;
};

class ViewportSceneBuilder : public layout::detail::EventSink {
public:
    layout::Rational scale{0, 1};
    double scale_factor = 1.0;
    std::shared_ptr<Technology> technology;
    std::optional<std::string> top_cell;
    ErrorHandler* error_handler;
    ViewportChunkedTable<ViewportBuilderCell> cells;
    std::set<Layer> layers;
    std::unordered_map<std::string, std::uint64_t> first_cell_by_source_name;
    std::unordered_map<std::string, std::uint64_t> cell_by_name;
    std::unordered_map<std::string, std::uint64_t> duplicate_counters;
    std::unordered_set<std::string> used_names;
    std::uint64_t internal_cell_counter = 0;
    // List 0 for the shapes of the file's cells, list 1 for those of internal cells.
    std::vector<ViewportStagingFile> staging[2];
    // Left by finish_scene for whoever streams the staged geometry afterwards: the builder cell
    // behind each scene cell, in scene order, and the scene's layer index of every key.
    std::vector<std::uint64_t> output_order;
    std::unordered_map<Layer, std::uint64_t, LayerHash> layer_key_map;

    ViewportSceneBuilder(std::shared_ptr<Technology> technology, std::optional<std::string> top_cell,
                         ErrorHandler& error);
    ~ViewportSceneBuilder() override;
    ViewportSceneBuilder(const ViewportSceneBuilder&) = delete;
    ViewportSceneBuilder& operator=(const ViewportSceneBuilder&) = delete;

    bool set_scale(const layout::Rational& scale) override;
    std::uint64_t begin_cell(std::string name) override;
    bool add_polygon(std::uint64_t cell, bool is_box, Layer layer, std::vector<IntVector>& points,
                     const layout::Repetition& repetition, const std::shared_ptr<Properties>& properties,
                     std::uint64_t source) override;
    bool add_circle(std::uint64_t cell, Layer layer, std::int64_t x, std::int64_t y, std::int64_t radius,
                    const layout::Repetition& repetition, const std::shared_ptr<Properties>& properties,
                    std::uint64_t source) override;
    bool add_path(std::uint64_t cell, Layer layer, std::vector<IntVector>& points, std::int64_t width,
                  bool width_scales, std::int32_t path_type, std::int64_t begin_extension, std::int64_t end_extension,
                  const layout::Repetition& repetition, const std::shared_ptr<Properties>& properties,
                  std::uint64_t source) override;
    bool add_label(std::uint64_t cell, Layer layer, std::vector<IntVector>& points, std::string text,
                   std::int32_t anchor, double rotation, double magnification, bool x_reflection,
                   const layout::Repetition& repetition, const std::shared_ptr<Properties>& properties,
                   std::uint64_t source) override;
    bool add_placement(layout::Placement& placement) override;
    // Room in the name tables for the cells announced, so that no rehash of them all (tens of
    // milliseconds for a few hundred thousand, with nothing asking Ctrl-C) comes while they arrive.
    void expect_cells(std::uint64_t count) override;
    // Scenes keep no cell properties.
    void set_cell_properties(std::uint64_t, std::shared_ptr<Properties>&&) override {}
    void rename_cells(const std::unordered_map<std::string, std::string>& renames) override;
    bool has_dependency_cycle() const override;

    std::string unique_cell_name(const std::string& base);
    // The finished scene will hold its geometry in memory (no sidecar serves it): room for its
    // tables is taken as the shapes arrive, so that a file whose scene cannot fit fails while it
    // is read, where memory runs out, rather than once every shape has been staged.
    bool scene_in_memory = false;
    // Shapes staged so far.
    std::uint64_t staged_shapes() const { return staged_totals.geometries; }
    // Threads converting shapes: 0 gives one per core (at most 8), 1 converts each shape on the
    // reading thread as it arrives. With more, shapes wait in small batches; the records, their
    // order and the error reported are the same for any number.
    unsigned staging_threads = 0;
    // Converts the shape and writes its record to the end of the list's last staging file, at
    // once or with its batch.
    bool stage_geometry(std::uint64_t cell, ViewportStagedShape&& shape, std::uint8_t list);
    // Converts and writes the shapes still waiting, in arrival order, and hands every staged byte
    // to the files; the staged runs can be read only after it. False with the first
    // failure in the handler.
    bool flush_staging();
    // True (with the interrupted message recorded) once Ctrl-C asks the open to stop.
    bool interrupted();
    // Hands the cells, names and layers read so far to a thread of their own to be freed, so that
    // an open Ctrl-C stopped answers at once (freeing a file's hundreds of thousands of cells
    // takes a good part of a second). The builder keeps what its destructor reports from.
    void release_tables_aside();
    // Frees the same tables here, a cell or a name at a time, asking Ctrl-C in between: once it
    // asks to stop, what is left goes aside.
    void free_tables();
    bool fill_placement(std::int64_t x, std::int64_t y, const layout::Repetition& repetition,
                        ViewportBuilderPlacement& placement);

    // The scene of the top cell and every cell it reaches, numbered breadth-first from the top
    // cell (scene cell 0). With `load_geometry` the staged geometry is read back into the scene
    // with its grids and layer lists; without, the scene only has each cell's geometry range and
    // the geometry stays staged for a sidecar writer. Empty on failure: with the handler at
    // level 2 for a cycle or a missing named top cell, unchanged when there are no cells, no
    // top cell, or the staged geometry cannot be read back.
    std::shared_ptr<ViewportScene> finish_scene(bool load_geometry);
    // The builder index of the top cell, or the cell count when there is none (or when Ctrl-C
    // stopped the choice, which `interrupted()` then tells).
    std::uint64_t select_viewport_top_cell();
    // True on a cycle, and once Ctrl-C asks to stop.
    bool selected_cycle(const std::vector<std::uint64_t>& order, const std::vector<std::uint64_t>& scene_index) const;
    // Final cell bounds (children over all their instances) and hierarchy depth; false on a cycle,
    // and once Ctrl-C asks to stop.
    bool finish_bounds(ViewportScene& scene) const;
    std::optional<std::uint64_t> layer_key_map_find(const Layer& key) const;
    // Whether load_layout keeps the grid placement as one arrayed reference.
    bool grid_stays_array(const layout::Placement& placement) const;
    // References load_layout would expand from the placements so far.
    std::uint64_t expanded_instances = 0;

private:
    // finish_scene's work; false where it returns no scene, with what was made in `scene`.
    bool build_scene(bool load_geometry, std::shared_ptr<ViewportScene>& scene);
    bool add_shape(std::uint64_t cell, ViewportStagedShape&& shape, const layout::Repetition& repetition);
    std::uint64_t make_internal_cell(const char* prefix);
    bool scale_value(std::int64_t value, std::int64_t& out, const char* context);
    bool fail(const char* message);
    // The scale rounded to a whole number (0 when that is 0 or beyond 64 bits), and the largest
    // magnitude that it scales to exactly the rounded value of the exact product.
    std::int64_t integer_scale = 0;
    std::int64_t integer_scale_bound = 0;
    std::uint64_t child_of(const ViewportBuilderPlacement& placement) const;
    // Appends the staged geometry of builder cell `cell` to `scene` as records of `scene_cell`.
    bool read_staged_cell(std::uint64_t cell, std::uint64_t scene_cell, ViewportScene& scene);
    // `deferred`: the shape waited while later elements arrived, so a failure is reported in the
    // context of its own element rather than left to the reader's current one.
    bool commit_staged(ViewportPendingShape& item, bool deferred);
    // Puts the handler's failure in the context of the element `item` came from.
    void describe_failure(const ViewportPendingShape& item);
    bool write_staged_record(const ViewportPendingShape& item);
    bool launch_batch();
    bool settle_in_flight();
    unsigned staging_thread_count();
    unsigned default_staging_threads = 0;
    // Shapes waiting for a batch, and the batch the workers are converting meanwhile.
    std::vector<ViewportPendingShape> pending;
    std::size_t pending_points = 0;
    std::vector<ViewportPendingShape> in_flight;
    std::function<void(std::size_t)> in_flight_task;
    std::unique_ptr<TaskPool> pool;
    bool write_staging_tail(std::uint8_t list);
    // Records of each list's last staging file not yet handed to its stream: they go out in large
    // writes, while the stream keeps its small buffer for the reads of one run after a seek.
    std::vector<std::uint8_t> staging_tail[2];
    // What the staged shapes need in the scene's tables, and the scene whose tables have room
    // for it (with scene_in_memory).
    struct StagedTotals {
        std::uint64_t geometries = 0;
        std::uint64_t coordinates = 0;
        std::uint64_t mesh_vertices = 0;
        std::uint64_t triangles = 0;
        std::uint64_t edges = 0;
    } staged_totals;
    std::shared_ptr<ViewportScene> room;
    void make_room();
};

// The outline of a path whose spine is in `points`, in place of the spine; empty when the outline
// collapses to no area. False with the reason in `error`.
bool make_staged_path_outline(const ViewportStagedPath& spec, std::vector<IntVector>& points, ErrorHandler& error);

// Tells a polygon staged with `classify` apart as a circle (source type 1, checked against the
// coordinate range) or an axis-parallel rectangle (type 0 when its sides are even). False with the
// reason in `error`.
bool classify_staged_polygon(ViewportStagedShape& shape, ErrorHandler& error);

// Converts the item's shape into its staged record or its failure. Touches nothing but the item,
// so any thread may run it.
void convert_staged_shape(ViewportPendingShape& item);

// One shape converted into a geometry record appended to `rows` (ranges absolute in `rows`);
// rectangles get their corner code. False with the reason in `error`.
bool build_staged_geometry(ErrorHandler& error, ViewportScene& rows, std::uint64_t cell, std::uint64_t layer,
                           ViewportStagedShape&& shape);

}  // namespace zolt

#pragma once
// The event sink behind load_layout: it stores every cell as a small record, builds the cells'
// components, and turns what the readers deliver into structures, labels and references. In
// compact mode translated copies of one shape, and single placements of one cell with one
// transform, are kept as one shape group with a list of instance origins; the origins move to
// a spill file once they exceed 1 MiB, so the memory of the import stays bounded.
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/base/error_handler.h"
#include "core/base/properties.h"
#include "core/base/task_pool.h"
#include "core/geometry/structure.h"
#include "core/geometry/vector.h"
#include "core/technology/layer.h"
#include "layout/cell_keys.h"
#include "layout/event_sink.h"
#include "layout/values.h"

namespace zolt {
class Component;
class DeferredRelease;
class TaskPool;
class Technology;
class Reference;
}  // namespace zolt

namespace zolt::layout {

// value * scale rounded to nearest (halves away from zero), refused outside [lo, hi].
bool scale_exact(std::int64_t value, const Rational& scale, std::int64_t lo, std::int64_t hi,
                 std::int64_t& out, ErrorHandler& error, std::string_view context);
// (a / d) * scale rounded the same way; d must be positive.
bool scale_rational_coordinate(const BigInt& a, const BigInt& d, const Rational& scale, std::int64_t& out,
                               ErrorHandler& error, std::string_view context);

// Keys that decide which elements share a shape group (byte strings, big-endian fields).
std::string properties_key(const std::shared_ptr<Properties>& properties);
std::string geometry_group_key(std::uint8_t kind, std::uint8_t circle, Layer layer,
                               const std::vector<IntVector>& data, const std::shared_ptr<Properties>& properties);
std::string placement_group_key(const std::string& target, std::uint8_t x_reflection,
                                const std::shared_ptr<Properties>& properties, double rotation,
                                double magnification);

// Temporary files of the builder: anonymous when the directory is empty, otherwise a fresh name
// "quarvane_<counter>_<random>.tmp" in it, removed again by close_spill_file on this thread.
std::FILE* create_spill_file(const std::string& directory);
void close_spill_file(std::FILE* file);

struct CycleTestGraph;

// Whether a grid's scaled instances lie on one evenly spaced lattice: `at(kx, ky, x, y)` gives
// the instance kx along x and ky along y (false when it cannot be placed), and the instances
// along each axis from the first are tested. `even` leaves the first instance and the steps,
// each step and the lattice's extent within 64 bits; `failed` is a position that could not be
// had. load_layout keeps an even grid as one arrayed reference and expands any other.
enum class GridSpacing { even, uneven, failed };
// Whether a grid's steps run along the axes (the columns along x) or across them (the rows
// along x), either of which an arrayed reference can hold: false for any other grid.
inline bool lattice_axes(const Repetition& r, bool& transposed) {
    transposed = false;
    if (!r.right_angle) return false;
    if (r.column_step.y == 0 && r.row_step.x == 0) return true;
    transposed = r.column_step.x == 0 && r.row_step.y == 0;
    return transposed;
}
template <class At>
GridSpacing grid_spacing(At&& at, std::uint32_t along_x, std::uint32_t along_y, std::int64_t& x0, std::int64_t& y0,
                         std::int64_t& step_x, std::int64_t& step_y) {
    using Int128 = __int128;
    auto fits = [](Int128 v) { return v >= INT64_MIN && v <= INT64_MAX; };
    std::int64_t x = 0;
    std::int64_t y = 0;
    if (!at(0, 0, x0, y0)) return GridSpacing::failed;
    // Differences and multiples of 64-bit values with counts below 2^32 stay below 2^97.
    Int128 sx = 0;
    Int128 sy = 0;
    if (along_x >= 2) {
        if (!at(1, 0, x, y)) return GridSpacing::failed;
        sx = static_cast<Int128>(x) - x0;
    }
    if (along_y >= 2) {
        if (!at(0, 1, x, y)) return GridSpacing::failed;
        sy = static_cast<Int128>(y) - y0;
    }
    if (!fits(sx) || !fits(sy)) return GridSpacing::uneven;
    for (std::uint32_t k = 0; k < along_x; ++k) {
        if (!at(k, 0, x, y)) return GridSpacing::failed;
        if (x != static_cast<Int128>(x0) + static_cast<Int128>(k) * sx) return GridSpacing::uneven;
    }
    for (std::uint32_t k = 0; k < along_y; ++k) {
        if (!at(0, k, x, y)) return GridSpacing::failed;
        if (y != static_cast<Int128>(y0) + static_cast<Int128>(k) * sy) return GridSpacing::uneven;
    }
    if (!fits(static_cast<Int128>(along_x - 1) * sx) || !fits(static_cast<Int128>(along_y - 1) * sy))
        return GridSpacing::uneven;
    step_x = static_cast<std::int64_t>(sx);
    step_y = static_cast<std::int64_t>(sy);
    return GridSpacing::even;
}

bool to_coordinate(ErrorHandler& error, const BigInt& value, std::int64_t& out, std::string_view what);
void remove_repeated_vertices(std::vector<IntVector>& ring);

struct ShapeGroup {
    bool placement = false;
    // Geometry groups.
    std::uint8_t kind = 0;    // 1 for a box
    std::uint8_t circle = 0;  // data holds (radius, ring point count)
    Layer layer;
    std::vector<IntVector> data;
    // Placement groups: the target's name and its number among the builder's target names.
    std::string target;
    std::uint32_t target_id = 0;
    double rotation = 0.0;
    double magnification = 1.0;
    std::uint8_t x_reflection = 0;
    std::shared_ptr<Properties> properties;
    // Instance origins while nothing has spilled.
    std::vector<IntVector> origins;
};

// Structure of one geometry shape placed at (x, y); with copy_properties the structure gets a
// copy of the shape's properties, otherwise it shares them.
bool materialize_shape(const ShapeGroup& shape, std::int64_t x, std::int64_t y, std::shared_ptr<Structure>& out,
                       bool copy_properties, ErrorHandler& error);
// The same at (0, 0), taking the shape's ring.
bool materialize_shape(ShapeGroup&& shape, std::shared_ptr<Structure>& out, bool copy_properties,
                       ErrorHandler& error);

// Placements in fixed chunks, with the free indices of PlacementChunks: an index in a cell's
// placement_indices always holds one.
using PlacementStore = PlacementChunks;

struct CompactCell {
    std::string name;
    std::string unique_name;
    std::shared_ptr<Component> component;
    std::map<std::string, std::uint64_t> group_index;
    std::vector<std::uint64_t> groups;
    std::vector<std::uint64_t> placement_indices;
    std::uint64_t last_group = UINT64_MAX;
};

class CompactZoltBuilder : public detail::EventSink {
public:
    static constexpr std::uint64_t max_buffered_origin_bytes = 1u << 20;
    static constexpr std::uint64_t expansion_bound = 1u << 24;
    // Whole-file budgets of what repetitions may expand into: a hostile file of many small
    // records with huge repetitions must not allocate without bound.
    // An expanded reference holds about 220 bytes resident (object and control block in one
    // allocation, its slot in the parent's list); the budget is 1 GiB of them, so it is reached
    // before a 2 GiB address space is spent.
    static constexpr std::uint64_t expanded_reference_cost = 256;
#ifdef QUARVANE_FUZZ_BUDGETS
    // Under the sanitizers an expanded point costs about 2 us and an expanded reference about
    // 10 us; a fuzz target reads each input up to four times (on one thread and on several, a
    // compact and a full import), and the fuzzer runs an input that ends with more allocations
    // than frees a second time for its leak check: an input that fills these budgets takes about
    // a second in all.
    static constexpr std::uint64_t file_point_budget = std::uint64_t{1} << 16;
    static constexpr std::uint64_t file_instance_budget = (std::uint64_t{1} << 22) / expanded_reference_cost;
#else
    static constexpr std::uint64_t file_point_budget = std::uint64_t{1} << 26;
    static constexpr std::uint64_t file_instance_budget = (std::uint64_t{1} << 30) / expanded_reference_cost;
#endif

    Rational scale;
    std::int64_t scale_factor = 0;
    std::int64_t scale_fast_bound = 0;
    // The values for which value * scale_factor is exact and in range (empty when no fast path).
    std::int64_t scale_fast_min = 1;
    std::int64_t scale_fast_max = 0;
    // The scale as two small machine integers (both in (0, 2^31)), 0 and 0 otherwise.
    std::int64_t scale_numerator = 0;
    std::int64_t scale_denominator = 0;
    // The scale in 128-bit integers when both fit (denominator 0 otherwise).
    __int128 scale_machine_numerator = 0;
    __int128 scale_machine_denominator = 0;
    std::shared_ptr<Technology> technology;
    const std::unordered_set<Layer, LayerHash>& layer_filter;
    const std::vector<std::string>& cell_name_filter;
    bool compact = false;
    bool detect_reference_cycles = true;
    ErrorHandler& error;
    std::string temp_dir;
    std::vector<CompactCell> cells;
    // How far the storage of `cells` (at that address) is resident ahead of the cells.
    const CompactCell* resident_cells = nullptr;
    std::size_t resident_count = 0;
    std::vector<ShapeGroup> shape_groups;
    std::vector<std::uint64_t> group_counts;
    // Cell of each shape group.
    std::vector<std::uint64_t> group_cells;
    // A stored placement's target text is empty: placement_targets holds the number of its name
    // (PlacementBatch::no_number at an index that holds no placement).
    PlacementStore placements;
    std::vector<std::uint32_t> placement_targets;
    // Every distinct target name once, numbered in order of arrival: what follows the parse
    // (dependency walks, cycle tests, the build, renames) works on the numbers.
    std::vector<std::string> target_names;
    // Open addressing over target_names (a name per placement is looked up, so the table is
    // flat): each slot holds a name's hash, its number + 1 (0 when free), its length, its first
    // bytes and where the rest of it is in target_tails, so that a name is found without
    // reading target_names at all.
    struct TargetSlot {
        static constexpr std::size_t head_size = 16;
        // No copy of the tail (a name of 4 GiB or more, or tails past 4 GiB in all): such a
        // name is compared in full.
        static constexpr std::uint32_t no_tail = UINT32_MAX;
        std::uint32_t hash = 0;  // the low half of the name's hash
        std::uint32_t id = 0;
        std::uint32_t size = 0;
        std::uint32_t tail = 0;
        char head[head_size] = {};
    };
    std::vector<TargetSlot> target_slots;
    std::string target_tails;
    std::uint32_t last_target_id = UINT32_MAX;
    std::unordered_map<std::string, std::uint64_t> cell_by_name;
    std::unordered_map<std::string, std::uint64_t> cell_by_unique_name;
    // Keys of the cells whose names are not UTF-8 (cell_keys.h), made by the build.
    CellKeys cell_keys;
    std::unordered_map<std::string, std::uint64_t> duplicate_counts;
    // Names taken by cells the build makes (a cell's own name is taken by its entry in
    // cell_by_unique_name).
    std::unordered_set<std::string> used_cell_names;
    std::unordered_map<std::string, std::shared_ptr<Component>> compact_components;
    std::uint64_t buffered_origin_bytes = 0;
    std::FILE* spill_file = nullptr;
    std::uint64_t spill_record_count = 0;
    std::vector<std::uint64_t> group_remap;
    // The cell of each target name (UINT64_MAX when no cell has it), made by resolve_targets.
    std::vector<std::uint64_t> target_cells;
    // The placements' build runs on the task pool from this many placements on, with
    // build_threads threads (0 for the readers' count); tests lower both.
    std::size_t parallel_build_placements = 4096;
    unsigned build_threads = 0;
    // The pool of the phases after the parse (renames, cycle test, build): a caller's pool
    // when one is handed in here, otherwise one made on first need and kept for the next phase.
    TaskPool* shared_pool = nullptr;
    // Null when the phases run on this thread alone (build_threads, or the readers' count, is 1).
    TaskPool* phase_pool() const;
    mutable std::unique_ptr<TaskPool> own_pool;
    // Where storage the build no longer reads goes to be freed beside it (null: freed here).
    DeferredRelease* deferred_release = nullptr;
    // Whether a build on the pool gives the memory the read and the build itself freed back
    // to the system (on a worker, at a third and at two thirds of the build): a reader that
    // gives back its own as it goes turns it off.
    bool give_back_during_build = true;
    // Points made by element repetitions and references made by expanding placements so far.
    std::uint64_t expanded_points = 0;
    std::uint64_t expanded_instances = 0;

    CompactZoltBuilder(std::shared_ptr<Technology> technology, const std::unordered_set<Layer, LayerHash>& layer_filter,
                       const std::vector<std::string>& cell_name_filter, bool compact, std::string temp_dir,
                       ErrorHandler& error, bool detect_reference_cycles = true);
    ~CompactZoltBuilder() override;
    CompactZoltBuilder(const CompactZoltBuilder&) = delete;
    CompactZoltBuilder& operator=(const CompactZoltBuilder&) = delete;

    bool set_scale(const Rational& scale) override;
    std::uint64_t begin_cell(std::string name) override;
    bool add_polygon(std::uint64_t cell, bool is_box, Layer layer, std::vector<IntVector>& points,
                     const Repetition& repetition, const std::shared_ptr<Properties>& properties,
                     std::uint64_t source) override;
    bool add_circle(std::uint64_t cell, Layer layer, std::int64_t x, std::int64_t y, std::int64_t radius,
                    const Repetition& repetition, const std::shared_ptr<Properties>& properties,
                    std::uint64_t source) override;
    bool add_path(std::uint64_t cell, Layer layer, std::vector<IntVector>& points, std::int64_t width,
                  bool width_scales, std::int32_t path_type, std::int64_t begin_extension, std::int64_t end_extension,
                  const Repetition& repetition, const std::shared_ptr<Properties>& properties,
                  std::uint64_t source) override;
    bool add_label(std::uint64_t cell, Layer layer, std::vector<IntVector>& points, std::string text,
                   std::int32_t anchor, double rotation, double magnification, bool x_reflection,
                   const Repetition& repetition, const std::shared_ptr<Properties>& properties,
                   std::uint64_t source) override;
    bool add_placement(Placement& placement) override;
    void expect_cells(std::uint64_t count) override;
    std::shared_ptr<void> prepare_cell() const override;
    std::uint64_t begin_prepared_cell(std::string name, std::shared_ptr<void>& prepared) override;
    std::shared_ptr<void> prepare_named_cell(const std::string& name) const override;
    std::uint64_t begin_named_cell(std::string name, std::shared_ptr<void>& prepared) override;
    bool add_batch_placement(std::uint64_t cell, PlacementBatch& batch, std::size_t k) override;
    bool add_batch_placements(std::uint64_t cell, PlacementBatch& batch, std::size_t first, std::size_t count,
                              const std::vector<ElementOrigin>& origins) override;
    std::unique_ptr<CellDraft> make_draft() const override;
    std::unique_ptr<CellDraft> make_cell_draft(const std::shared_ptr<void>& prepared_cell) const override;
    bool draft_polygon(CellDraft& draft, std::shared_ptr<void>& prepared) const override;
    bool draft_path(CellDraft& draft, std::shared_ptr<void>& prepared) const override;
    bool draft_circle(CellDraft& draft, Layer layer, std::int64_t x, std::int64_t y, std::int64_t radius,
                      const std::shared_ptr<Properties>& properties) const override;
    bool draft_label(CellDraft& draft, Layer layer, std::vector<IntVector>& points, std::string& text,
                     std::int32_t anchor, double rotation, double magnification, bool x_reflection,
                     const std::shared_ptr<Properties>& properties) const override;
    void add_draft(std::uint64_t cell, CellDraft& draft) override;
    void set_cell_properties(std::uint64_t cell, std::shared_ptr<Properties>&& properties) override;
    void rename_cells(const std::unordered_map<std::string, std::string>& renames) override;
    bool has_dependency_cycle() const override;

    bool scale_coordinate(std::int64_t value, std::int64_t& out, std::string_view context) {
        if (value >= scale_fast_min && value <= scale_fast_max) {
            out = value * scale_factor;
            return true;
        }
        return scale_coordinate_slow(value, out, context);
    }
    bool scale_coordinate_slow(std::int64_t value, std::int64_t& out, std::string_view context);
    // The same into any handler, reading only what set_scale fixed (safe on any thread).
    bool scale_coordinate_into(std::int64_t value, std::int64_t& out, std::string_view context,
                               ErrorHandler& handler) const {
        if (value >= scale_fast_min && value <= scale_fast_max) {
            out = value * scale_factor;
            return true;
        }
        return scale_coordinate_slow_into(value, out, context, handler);
    }
    bool scale_coordinate_slow_into(std::int64_t value, std::int64_t& out, std::string_view context,
                                    ErrorHandler& handler) const;

    bool bounded_memory() const override { return compact; }
    bool prepares_polygons() const override { return true; }
    std::shared_ptr<void> prepare_polygon(bool is_box, Layer layer, std::vector<IntVector>& points,
                                          const std::shared_ptr<Properties>& properties) const override;
    bool commit_polygon(std::uint64_t cell, std::shared_ptr<void>& prepared) override;
    bool prepares_paths() const override { return true; }
    std::shared_ptr<void> prepare_path(Layer layer, std::vector<IntVector>& points, std::int64_t width,
                                       bool width_scales, std::int32_t path_type, std::int64_t begin_extension,
                                       std::int64_t end_extension,
                                       const std::shared_ptr<Properties>& properties) const override;
    bool commit_path(std::uint64_t cell, std::shared_ptr<void>& prepared) override;
    // The path structure of a single path, failures in `error`.
    bool make_path(Layer layer, std::vector<IntVector>& points, std::int64_t width, bool width_scales,
                   std::int32_t path_type, std::int64_t begin_extension, std::int64_t end_extension,
                   const std::shared_ptr<Properties>& properties, std::shared_ptr<Structure>& out,
                   ErrorHandler& error) const;
    bool append_origin(std::uint64_t group, std::int64_t x, std::int64_t y);
    // The number of a target name, adding it (moved from `name`) when new.
    std::uint32_t intern_target(std::string& name);
    // The same without the last-name shortcut; `full_hash` is the name's.
    std::uint32_t intern_target_slot(std::string& name, std::uint64_t full_hash);
    // Room for this many target names in all, without growing the table on the way.
    void reserve_targets(std::size_t names);
    void resize_target_slots(std::size_t size);
    // The numbers of names that read the same after a rename, each mapped to the first.
    std::vector<std::uint32_t> reindex_targets();
    // The cell of every target name, from the cell names as they stand now; on `pool` when
    // one is given.
    void resolve_targets(TaskPool* pool = nullptr);
    // The same into `out`, leaving the builder as it is.
    void resolve_names(std::vector<std::uint64_t>& out, TaskPool* pool = nullptr) const;
    // What the cycle test resolved, kept for resolve_targets while it still holds: cells and
    // target names are only ever added (which changes their counts) or renamed (which drops it).
    mutable std::vector<std::uint64_t> resolved_cache;
    mutable std::size_t resolved_cache_cells = SIZE_MAX;
    mutable std::size_t resolved_cache_targets = SIZE_MAX;
    // Instance (i, j) of a grid or k of an explicit repetition, scaled; failures in `handler`.
    // Reads only what the parse fixed, so builds of different cells may run side by side.
    bool instance_position(const Placement& placement, std::uint32_t i, std::uint32_t j, std::uint64_t k,
                           std::int64_t& x, std::int64_t& y, ErrorHandler& handler) const;
    bool instance_position(const Placement& placement, std::uint32_t i, std::uint32_t j, std::uint64_t k,
                           std::int64_t& x, std::int64_t& y) {
        return instance_position(placement, i, j, k, x, y, error);
    }
    // `selected` holds a flag per cell; resolve_targets must have run.
    void collect_dependencies(std::uint64_t cell, std::vector<char>& selected) const;
    // The selected cell a target name resolves to, UINT64_MAX when it is missing.
    std::uint64_t target_cell(std::uint32_t target, const std::vector<char>& selected) const {
        const std::uint64_t cell = target_cells[target];
        return cell != UINT64_MAX && selected[cell] ? cell : UINT64_MAX;
    }
    static std::string missing_target_warning(const std::string& name) {
        return "cell '" + name + "' missing in layout";
    }
    // The component of a target, or null after the warning of a missing one.
    std::shared_ptr<Component> find_target_component(std::uint32_t target, const std::vector<char>& selected);
    // Adds to the references of `cell` alone: builds of different cells may run side by side.
    void add_reference(std::uint64_t cell, const std::shared_ptr<Component>& target,
                       std::int64_t x, std::int64_t y, double rotation, double magnification, bool x_reflection,
                       const std::shared_ptr<Properties>& properties, std::uint32_t columns, std::uint32_t rows,
                       std::int64_t spacing_x, std::int64_t spacing_y) const;
    // Every stored shape-group instance of the selected cells as a single structure or reference.
    bool expand_shape_groups(const std::vector<char>& selected);

private:
    bool add_single_polygon(std::uint64_t cell, bool is_box, Layer layer, std::vector<IntVector>& points,
                            const std::shared_ptr<Properties>& properties);
    bool add_single_circle(std::uint64_t cell, Layer layer, std::int64_t x, std::int64_t y, std::int64_t radius,
                           const std::shared_ptr<Properties>& properties);
    bool add_single_path(std::uint64_t cell, Layer layer, std::vector<IntVector>& points, std::int64_t width,
                         bool width_scales, std::int32_t path_type, std::int64_t begin_extension,
                         std::int64_t end_extension, const std::shared_ptr<Properties>& properties);
    bool repetition_offset(const Repetition& repetition, std::uint32_t i, std::uint32_t j, IntVector& offset);
    bool repetition_instances(const Repetition& repetition, std::uint64_t point_count, bool circle,
                              const std::function<bool(const IntVector&)>& copy);
    std::uint64_t find_geometry_group(CompactCell& cell, ShapeGroup&& shape);
    std::string register_cell_name(const std::string& name);
    // `named`: the component holds `name` already (from prepare_named_cell).
    std::uint64_t add_cell(std::string name, std::shared_ptr<Component> component, bool named = false);

public:
    // The component of a cell made by prepare_cell (null for null).
    static std::shared_ptr<Component> prepared_component(const std::shared_ptr<void>& prepared);

private:
    void store_placement(CompactCell& cell, Placement&& placement, std::uint32_t target);
    void intern_batch_names(PlacementBatch& batch);

public:
    // Whether a cell or a cell of the build has the name.
    bool cell_name_used(const std::string& name) const;

private:

public:
    // An array placement as one array reference when its scaled instances are evenly spaced.
    bool keep_lattice(const Placement& placement, std::uint64_t cell, const std::shared_ptr<Component>& target,
                      bool& kept, ErrorHandler& handler) const;
};

// Visits every record of the builder's spill file from its start: (group, x, y).
bool read_builder_spill(CompactZoltBuilder& builder,
                        const std::function<bool(std::uint64_t, std::int64_t, std::int64_t)>& visit);

// How many of `cells` a topological walk of the placement graph reaches (`edges[c]` are the
// targets cell c places, `in_degree` is used up): fewer than all of them means a cycle.
std::uint64_t acyclic_cell_count(const std::vector<std::vector<std::uint64_t>>& edges,
                                 std::vector<std::uint64_t>& in_degree, const std::vector<std::uint64_t>& cells);

// The placement graph of the cells packed in two arrays (the targets of cell c are
// targets[offsets[c]] up to targets[offsets[c + 1]]), with each cell's count of placements.
struct CellEdges {
    std::vector<std::uint64_t> offsets;
    std::vector<std::uint64_t> targets;
    std::vector<std::uint64_t> in_degree;
    // The walk's queue.
    std::vector<std::uint64_t> queue;
    explicit CellEdges(std::size_t cells) : offsets(cells + 1, 0), in_degree(cells, 0) {}
    // visit(cell, edge) calls edge(target) for every edge of the cell; `cells` must be in
    // increasing order (each cell's edges follow those of the cells before it).
    // `most` bounds the count of edges (no more memory is taken than that).
    template <class Visit>
    void collect(const std::vector<std::uint64_t>& cells, std::size_t most, const Visit& visit) {
        targets.reserve(most);
        std::size_t next = 0;  // the first cell whose start is not set yet
        for (std::uint64_t cell : cells) {
            while (next <= cell) offsets[next++] = targets.size();
            visit(cell, [&](std::uint64_t target) {
                targets.push_back(target);
                ++in_degree[target];
            });
        }
        while (next < offsets.size()) offsets[next++] = targets.size();
    }
    // The same edges in the same order, each cell's visited on `pool` (when there is one) once
    // to count its edges and once to write them into its own range; visit must read only.
    template <class Visit>
    void collect_in_pieces(const std::vector<std::uint64_t>& cells, TaskPool* pool, const Visit& visit) {
        constexpr std::size_t piece = 512;
        std::vector<std::uint64_t> counts(cells.size());
        run_in_pieces(pool, cells.size(), piece, [&](std::size_t first, std::size_t last) {
            for (std::size_t i = first; i < last; ++i) {
                std::uint64_t count = 0;
                visit(cells[i], [&count](std::uint64_t) { ++count; });
                counts[i] = count;
            }
        });
        std::size_t next = 0;
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            while (next <= cells[i]) offsets[next++] = total;
            total += counts[i];
        }
        while (next < offsets.size()) offsets[next++] = total;
        targets.resize(total);
        run_in_pieces(pool, cells.size(), piece, [&](std::size_t first, std::size_t last) {
            for (std::size_t i = first; i < last; ++i) {
                std::uint64_t* out = targets.data() + offsets[cells[i]];
                visit(cells[i], [&out](std::uint64_t target) { *out++ = target; });
            }
        });
        for (std::uint64_t target : targets) ++in_degree[target];
    }
    // How many of `cells` a topological walk reaches (in_degree is used up): fewer than all of
    // them means a cycle.
    std::uint64_t acyclic_count(const std::vector<std::uint64_t>& cells);
};

// The graph of a cycle test over every cell.
struct CycleTestGraph {
    std::vector<std::uint64_t> all;
    CellEdges edges;
    explicit CycleTestGraph(std::size_t cells) : all(cells), edges(cells) {}
};

// Builds the components from what the builder stored: name -> component, empty on failure.
std::unordered_map<std::string, std::shared_ptr<Component>> build_components(CompactZoltBuilder& builder);

}  // namespace zolt::layout

#pragma once
// Everything one raster request knows and spends: where its tile lies (the view), its budgets
// and counters, the flags that say why it stopped early, the per-layer coverage planes at two by
// two subsamples per pixel, and the stacks and memo of its walks. A context belongs to one
// request on one thread; the scene it reads is shared.
#include <array>
#include <cstdint>
#include <vector>

#include "viewport/viewport_geometry.h"
#include "viewport/viewport_scene.h"
#include "viewport/viewport_visibility.h"

namespace zolt {

// Incomplete flags: once any is set the walk stops and the packet carries no pixels.
enum ViewportRasterFlag : std::uint32_t {
    raster_flag_geometry_visits = 0x04,
    raster_flag_instance_visits = 0x08,
    // Storage, allocation, plane slots and inconsistent scene data.
    raster_flag_storage = 0x10,
    raster_flag_sample_tests = 0x20,
};

enum ViewportRasterMode : std::uint32_t {
    raster_mode_outline = 0,
    raster_mode_filled = 1,
    raster_mode_hatched = 2,
};

constexpr std::uint64_t raster_geometry_visit_limit = 5000000;
constexpr std::uint64_t raster_instance_visit_limit = 2000000;
constexpr std::uint64_t raster_sample_test_limit = 10000000;
constexpr std::uint64_t raster_bit_write_limit = 64000000;
constexpr std::uint64_t raster_storage_limit = 134217728;
// The context's fixed part, charged from the start.
constexpr std::uint64_t raster_storage_start = 11920;
constexpr std::size_t raster_max_planes = 128;
constexpr std::uint64_t raster_item_charge = 456;
constexpr std::uint64_t raster_memo_entry_charge = 40;

// Pixel column i of the viewport covers world x in [x0 + i sx, x0 + (i + 1) sx]; row 0 is at the
// smallest y. The padded tile is the tile with a border of one pixel.
struct ViewportRasterView {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    double padded_min_x = 0, padded_min_y = 0, padded_max_x = 0, padded_max_y = 0;
    // The padded tile widened by the reach of a stroke.
    ViewportRealBox stroke_window{};
    double sx = 0, sy = 0;
    // Subsamples per world unit.
    double inverse_x = 0, inverse_y = 0;
    double effective_dpr = 1;
    std::uint32_t padded_width = 0, padded_height = 0, content_width = 0, content_height = 0;
    std::uint32_t pixel_x = 0, pixel_y = 0;
};

// Subsample (j, i) is bit j mod 32 of word i * words_per_row + j / 32.
struct ViewportRasterPlane {
    std::uint64_t layer = 0;
    std::vector<std::uint32_t> fill;
    std::vector<std::uint32_t> stroke;
};

struct ViewportRasterItem {
    std::uint64_t cell = 0;
    std::uint64_t path_node = 0;
    ViewportAffine transform{1, 0, 0, 1, 0, 0};
    ViewportRealBox window{};  // the stroke window in cell coordinates
    std::uint64_t depth = 0;
    std::uint64_t placement_cursor = 0;
    std::uint64_t placement_end = 0;
    ViewportPlacementRecord placement;
    std::uint64_t child_path_node = 0;
    std::array<double, 4> matrix{1, 0, 0, 1};
    ViewportRealBox child_box{};
    ViewportRealBox child_bounds{};  // the child's own bounds in micrometres
    ViewportIndexRange columns, rows;
    std::int64_t column_cursor = 0, row_cursor = 0;
    std::uint64_t explicit_cursor = 0;
    bool expanded = false;
    bool placement_active = false;
};

struct ViewportRasterMemoEntry {
    std::uint64_t cell = ~std::uint64_t{0};  // all ones: empty
    std::uint64_t path_node = 0;
    std::uint64_t depth_budget = 0;
    std::int64_t highest_layer = -1;
    bool filtered = false;
};

struct ViewportRasterSummaryFrame {
    std::uint64_t cell = 0, path_node = 0, depth_budget = 0;
    std::uint64_t placement_cursor = 0, placement_end = 0;
    std::int64_t highest_layer = -1;
    bool filtered = false;
    bool initialised = false;
};

struct ViewportRasterContext {
    ViewportRasterContext(const ViewportScene& s, const ViewportVisibility& v) : scene(s), visibility(v) {}

    const ViewportScene& scene;
    const ViewportVisibility& visibility;
    ViewportRasterView view;
    std::uint32_t mode = raster_mode_outline;

    std::uint64_t work = 0;  // reported only; saturates
    std::uint64_t geometry_visits = 0;
    std::uint64_t instance_visits = 0;
    std::uint64_t fill_tests = 0;
    std::uint64_t stroke_tests = 0;
    std::uint64_t bit_writes = 0;
    std::uint64_t storage = raster_storage_start;
    std::uint32_t flags = 0;

    // Sorted, without repeats.
    std::vector<std::array<std::uint32_t, 2>> hidden_keys;
    bool any_layer_hidden = false;
    // Per layer record: hidden by a key, and its plane slot (-1 before it is drawn).
    std::vector<std::uint8_t> layer_hidden;
    std::vector<std::int32_t> layer_slot;

    std::vector<ViewportRasterPlane> planes;
    std::uint64_t sub_columns = 0, sub_rows = 0, words_per_row = 0, words_per_plane = 0;

    std::vector<ViewportRasterItem> stack;
    std::vector<ViewportRasterMemoEntry> memo;
    std::uint64_t memo_count = 0;
    std::vector<ViewportRasterSummaryFrame> frames;

    bool stopped() const { return flags != 0; }
    bool fail(std::uint32_t flag) {
        flags |= flag;
        return false;
    }
    void step() {
        if (work != ~std::uint64_t{0}) ++work;
    }
    void add_work(std::uint64_t n) { work = n > ~std::uint64_t{0} - work ? ~std::uint64_t{0} : work + n; }
    // Each counter may reach its limit; the step after that fails with the counter's flag.
    bool count(std::uint64_t& counter, std::uint64_t limit, std::uint32_t flag) {
        if (counter >= limit) return fail(flag);
        ++counter;
        step();
        return true;
    }
    bool count_geometry_visit() {
        return count(geometry_visits, raster_geometry_visit_limit, raster_flag_geometry_visits);
    }
    bool count_instance_visit() {
        return count(instance_visits, raster_instance_visit_limit, raster_flag_instance_visits);
    }
    // `n` instance visits at once; false, with nothing counted, when they do not all fit.
    bool count_instance_visits(std::uint64_t n) {
        if (n > raster_instance_visit_limit - instance_visits) return false;
        instance_visits += n;
        add_work(n);
        return true;
    }
    bool count_fill_test() { return count(fill_tests, raster_sample_test_limit, raster_flag_sample_tests); }
    bool count_stroke_test() { return count(stroke_tests, raster_sample_test_limit, raster_flag_sample_tests); }
    bool count_bit_write() { return count(bit_writes, raster_bit_write_limit, raster_flag_sample_tests); }

    // Storage is charged before it is allocated and returned when it is freed.
    bool charge(std::uint64_t bytes) {
        if (bytes > raster_storage_limit - storage) return fail(raster_flag_storage);
        storage += bytes;
        return true;
    }
    void release(std::uint64_t bytes) { storage -= bytes < storage ? bytes : storage; }

    // Layer keys of the request; false for a layer index outside the scene.
    bool is_layer_hidden(std::uint64_t layer) const { return layer < layer_hidden.size() && layer_hidden[layer] != 0; }
};

// Allocation failures of a raster request replace any earlier message (and leave it empty when
// even that cannot be stored).
void set_error_status(ErrorHandler& status, const char* message);

// The pure-arithmetic half of making a view; the message of the first failed check is returned
// (nullptr when the view is usable).
const char* make_raster_view(ViewportRasterView& view, double x0, double y0, double x1, double y1,
                             std::uint64_t content_width, std::uint64_t content_height, std::uint64_t viewport_width,
                             std::uint64_t viewport_height, std::uint64_t pixel_x, std::uint64_t pixel_y,
                             double effective_dpr);
// Plane sizes, hidden keys (sorted, repeats removed) and the per-layer tables of the context.
void prepare_raster_context(ViewportRasterContext& context, const std::vector<std::array<std::uint32_t, 2>>& hidden);

// Set bits of one plane row among columns from..to (inclusive).
std::uint64_t count_set_bits(const std::uint32_t* row, std::uint64_t from, std::uint64_t to);

// The subsample of one axis that a dot at world coordinate `value` falls into (`sub` is -1
// outside the padded tile); false when the position is not finite. `origin` and `scale` are the
// view's window minimum and pixel size on that axis, `pixel` and `content` the tile's first
// pixel and size.
bool raster_dot_axis(double value, double origin, double scale, std::uint32_t pixel, std::uint32_t content,
                     std::int64_t& sub);
// Sets the subsamples columns x rows (each list ascending, no repeats, all inside the padded
// tile) in the chosen planes of `slot`, counting the bits as single dots would.
bool raster_plot_subsamples(ViewportRasterContext& context, std::size_t slot, bool fill, bool stroke,
                            const std::vector<std::int64_t>& columns, const std::vector<std::int64_t>& rows);
// Plots one world point as one subsample of the chosen planes of `slot`.
bool raster_world_to_pixel(ViewportRasterContext& context, std::size_t slot, bool fill, bool stroke, double x,
                           double y);
// Draws a world segment into the stroke plane of `slot` with the stroke width of the request.
bool raster_draw_segment(ViewportRasterContext& context, std::size_t slot, double x0, double y0, double x1, double y1);
// Looks a subtree summary up in the memo; `entry` is -1 when it is not there. False (flag 0x08)
// when the probes exhaust the instance visits.
bool raster_memo_find(ViewportRasterContext& context, std::uint64_t cell, std::uint64_t path_node,
                      std::uint64_t depth_budget, std::int64_t& entry);
// The probes that raster_memo_find would charge now for a summary that is in the memo; false
// when it is not there (nothing is charged either way).
bool raster_memo_hit_probes(const ViewportRasterContext& context, std::uint64_t cell, std::uint64_t path_node,
                            std::uint64_t depth_budget, std::uint64_t& probes);
// Stores a summary, growing the table first when it would be more than half full.
bool raster_memo_store(ViewportRasterContext& context, const ViewportRasterMemoEntry& value);
// Reserves `wanted` bytes, charging those beyond `allowance` and what the buffer already holds.
bool packet_buffer_reserve(ViewportRasterContext& context, std::vector<std::uint8_t>& buffer, std::uint64_t wanted,
                           std::uint64_t allowance);
bool reserve_raster_frames(ViewportRasterContext& context, std::vector<ViewportRasterSummaryFrame>& frames,
                           std::uint64_t wanted);
// One more work-stack entry, growing by half the capacity at a time.
bool reserve_raster_items(ViewportRasterContext& context, std::uint64_t wanted);

}  // namespace zolt

#pragma once
// The working record of one hierarchical query: what the walk has decided to draw (slot
// instances, atlas records, inline geometry, density pixels, proxy boxes) and the per-query
// memos it keeps on the way. One record per call, never shared between threads.
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "viewport/viewport_atlas.h"
#include "viewport/viewport_geometry.h"
#include "viewport/viewport_scene.h"
#include "viewport/viewport_visibility.h"

namespace zolt {

// Micrometres, x' = m00 x + m01 y + tx, y' = m10 x + m11 y + ty.
using ViewportTransform = ViewportAffine;

constexpr std::uint32_t viewport_overflow_proxy_cell = 0xffffffffu;
constexpr std::uint32_t viewport_no_slot = 0xffffffffu;
constexpr std::size_t viewport_proxy_limit = 65536;
// Instances a query may look at one by one (explicit lists, skewed lattices, partly hidden
// arrays); what is left when it runs out is sent as proxy boxes and the packet says so.
constexpr std::uint64_t viewport_instance_visit_budget = 4194304;

struct ViewportProxy {
    std::uint32_t cell = 0;
    // 0 a cell's own geometry, 1 instances with everything below them.
    std::uint8_t kind = 0;
    ViewportRealBox box{};
    std::array<std::uint8_t, 4> color{0, 0, 0, 0};
};

struct ViewportAtlasInstance {
    std::uint32_t cell = 0;
    std::uint32_t detail_class = 0;
    std::uint32_t geometry_slot = viewport_no_slot;
    std::uint32_t slot_detail = 0;
    ViewportTransform transform{1, 0, 0, 1, 0, 0};
};

struct ViewportAtlasBlock {
    std::uint32_t cell = 0;
    std::uint32_t detail_class = 0;
    std::uint32_t geometry_slot = viewport_no_slot;
    std::uint32_t slot_detail = 0;
    std::uint32_t columns = 0;
    std::uint32_t rows = 0;
    ViewportTransform transform{1, 0, 0, 1, 0, 0};
    std::array<double, 2> column_step{0, 0};
    std::array<double, 2> row_step{0, 0};
};

struct ViewportInlineRun {
    std::uint64_t layer = 0;
    std::uint32_t cell = 0;
    ViewportRealBox bounds{};
    std::uint32_t fill_vertex_count = 0;
    std::uint32_t line_vertex_count = 0;
};

// The visible subtree of one cell occurrence, in the cell's own micrometres.
struct ViewportCellSummary {
    ViewportRealBox content_bounds{};
    ViewportRealBox own_bounds{};
    std::uint64_t occurrence_count = 0;
    std::int64_t subtree_layer = -1;
    std::int64_t own_layer = -1;
    bool valid = false;
    bool own_bounds_valid = false;
    bool partially_hidden = false;
};

// (cell, path node, depth): a cell reached under different reference-path nodes or at different
// depths sees different parts of its subtree.
struct ViewportSummaryKey {
    std::uint64_t cell = 0;
    std::uint64_t path_node = 0;
    std::uint64_t depth = 0;
    friend bool operator==(const ViewportSummaryKey& a, const ViewportSummaryKey& b) {
        return a.cell == b.cell && a.path_node == b.path_node && a.depth == b.depth;
    }
};
struct ViewportSummaryKeyHash {
    std::size_t operator()(const ViewportSummaryKey& k) const {
        std::uint64_t h = k.cell * 0x9e3779b97f4a7c15ull;
        h ^= (k.path_node + 0x632be59bd9b4e019ull) * 0xbf58476d1ce4e5b9ull;
        h ^= (k.depth + 0x85ebca6b) * 0x94d049bb133111ebull;
        return static_cast<std::size_t>(h ^ (h >> 31));
    }
};

struct ViewportQueryState {
    const ViewportScene* scene = nullptr;
    // Null unless cells may go out as atlas records (a minimum cell size, no hidden layers).
    const AtlasRecipePlan* atlas_plan = nullptr;
    std::shared_ptr<const ViewportQueryIndex> index;
    const ViewportVisibility* visibility = nullptr;
    ViewportRealBox window{};
    std::uint64_t max_instances = 0;
    std::uint64_t max_depth = 0;
    double pixels_per_unit_x = 0.0;
    double pixels_per_unit_y = 0.0;
    double min_cell_pixels = 0.0;
    bool layers_hidden = false;
    ViewportLayerMask layer_mask;
    std::vector<std::int64_t> subtree_layer_memo;
    std::vector<std::vector<ViewportTransform>> slot_instances;
    std::vector<std::array<double, 2>> slot_centres;
    std::vector<ViewportProxy> proxies;
    std::vector<ViewportAtlasInstance> atlas_instances;
    std::vector<ViewportAtlasBlock> atlas_blocks;
    std::vector<float> inline_fill_vertices;
    std::vector<float> inline_line_vertices;
    std::vector<ViewportInlineRun> inline_runs;
    std::vector<double> fill_ratio_memo;
    std::unordered_map<ViewportSummaryKey, ViewportCellSummary, ViewportSummaryKeyHash> summary_memo;
    std::uint64_t instances_emitted = 0;
    std::uint64_t occurrences_total = 0;
    std::uint64_t inline_vertices_used = 0;
    std::uint64_t inline_bytes_used = 0;
    std::array<double, 2> origin{0, 0};
    std::array<double, 2> viewport_size{0, 0};
    std::vector<std::uint8_t> density_image;
    std::uint32_t density_width = 0;
    std::uint32_t density_height = 0;
    std::uint64_t density_pixels_used = 0;
    std::shared_ptr<const ViewportDirectField> direct_field;
    bool density_written = false;
    bool direct_path_used = false;
    bool inline_budget_exhausted = false;
    bool filtered = false;
    bool stopped = false;
    std::int64_t overflow_proxy = -1;
    std::uint64_t instance_visits = 0;
    bool visits_exhausted = false;
    // Summaries of occurrences that no filter, hidden layer or depth limit touches depend on
    // the cell alone: one slot per cell instead of the keyed memo.
    std::vector<ViewportCellSummary> plain_summaries;
    std::vector<std::uint8_t> plain_summary_known;
    // Linear parts of recently used placements, direct-mapped by placement index.
    std::vector<std::pair<std::uint64_t, ViewportAffine>> linear_cache;

    const ViewportAffine& linear_part(std::uint64_t index, const ViewportPlacementRecord& placement) {
        if (linear_cache.empty()) linear_cache.assign(4096, {~std::uint64_t{0}, ViewportAffine{}});
        auto& slot = linear_cache[index & 4095];
        if (slot.first != index) {
            if (placement.rotation == 0) {
                // cos 0 and sin(+-0) exactly, as placement_linear_part computes them.
                const double c = 1.0, s = std::copysign(0.0, placement.rotation);
                const double m = placement.scaling, f = placement.x_reflection ? -m : m;
                slot = {index, ViewportAffine{m * c, -f * s, m * s, f * c, 0.0, 0.0}};
            } else {
                slot = {index, placement_linear_part(placement)};
            }
        }
        return slot.second;
    }

    // Charges one instance look-up; false once the visit budget is spent.
    bool visit_instance() {
        if (instance_visits >= viewport_instance_visit_budget) {
            visits_exhausted = true;
            return false;
        }
        ++instance_visits;
        return true;
    }

    std::uint64_t budget_in_use() const { return saturating_add(instances_emitted, atlas_instances.size()); }
    std::uint64_t remaining_budget() const {
        const std::uint64_t used = budget_in_use();
        return used < max_instances ? max_instances - used : 0;
    }
    void count_occurrences(std::uint64_t n) { occurrences_total = saturating_add(occurrences_total, n); }

    static std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
        return a > ~std::uint64_t{0} - b ? ~std::uint64_t{0} : a + b;
    }
    static std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
        if (a == 0 || b == 0) return 0;
        return a > ~std::uint64_t{0} / b ? ~std::uint64_t{0} : a * b;
    }
};

// Which planes of a direct field cover each of its pixels (bit k for plane k), so that drawing
// the field reads only the values that paint something.
struct ViewportDirectCoverage {
    const ViewportDirectField* field = nullptr;
    std::vector<std::uint32_t> planes_at;
};

// What every query derives from the scene alone, built once per scene.
struct ViewportQueryIndex {
    AtlasRecipePlan atlas_plan;
    // Whether a label, port or connection lies anywhere in each cell's subtree; meaningful only
    // when `bounds_hold_overlays` (see ViewportOverlayState).
    std::vector<std::uint8_t> subtree_carries;
    bool bounds_hold_overlays = false;
    // Made by the first query that draws the direct field (see viewport_direct_coverage).
    mutable std::shared_ptr<const ViewportDirectCoverage> direct_coverage;
};

// The coverage of `field` (whose values are loaded), made once per scene and field and shared by
// every later query; none for a field of more than 32 planes.
std::shared_ptr<const ViewportDirectCoverage> viewport_direct_coverage(const ViewportQueryIndex& index,
                                                                       const ViewportDirectField& field);

// The scene's index, made by the first caller and shared by every later one (any thread). When
// the scene cannot be read while it is made, the caller gets an index of its own and nothing is
// kept.
std::shared_ptr<const ViewportQueryIndex> viewport_query_index(const ViewportScene& scene);

// Appends one proxy box clipped to the window, merging into one overflow record when the list
// is full and nothing is filtered; with filters a full list stops the walk instead.
void add_proxy(ViewportQueryState& state, std::uint64_t cell, std::int64_t layer, std::uint8_t kind,
               const ViewportRealBox& box);

}  // namespace zolt

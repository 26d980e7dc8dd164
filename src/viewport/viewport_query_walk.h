#pragma once
// The pieces of the hierarchical query that share its working record: cell summaries, inline
// geometry, the overlay expansion and the traversal itself.
#include <cmath>
#include <cstdint>
#include <vector>

#include "viewport/viewport_query_state.h"

namespace zolt {

// Boxes meet when each one's min is at most the other's max (touching boxes meet, NaN never:
// boxes_overlap would find a box with a NaN coordinate overlapping everything).
inline bool boxes_meet(const ViewportRealBox& a, const ViewportRealBox& b) {
    return a.min.x <= b.max.x && b.min.x <= a.max.x && a.min.y <= b.max.y && b.min.y <= a.max.y;
}
inline ViewportTransform identity_transform() { return {1, 0, 0, 1, 0, 0}; }
inline std::array<double, 4> linear_of(const ViewportAffine& m) { return {m[0], m[1], m[2], m[3]}; }

ViewportCellSummary cell_summary(ViewportQueryState& state, std::uint64_t cell, std::uint64_t path_node,
                                 std::uint64_t depth);

bool gather_inline_geometry(const ViewportScene& scene, std::uint64_t cell, const ViewportRealBox& local_window,
                            ViewportQueryState& state, const ViewportTransform& m, const ViewportRealBox& world_box);
bool gather_direct_top_cell(ViewportQueryState& state, std::uint64_t cell, const ViewportTransform& m,
                            const ViewportRealBox& world_box);
bool emit_inline_mesh(ViewportQueryState& state, const ViewportGeometryRecord& record, const ViewportTransform& m,
                      const ViewportRealBox& world_box);

// Steps along the axes and whole database units throughout.
bool axis_integral_lattice_of(const ViewportPlacementRecord& p);
// The box of every instance of such a lattice around the instance box `b0`, widened by far more
// than the rounding of an index range; false for any other placement.
bool lattice_reach(const ViewportPlacementRecord& p, const ViewportRealBox& b0, ViewportRealBox& out);

void viewport_query_traverse(ViewportQueryState& state, std::uint64_t cell, std::uint64_t path_node,
                             const ViewportTransform& m, std::uint64_t depth);

struct ViewportOverlaySummary {
    ViewportRealBox bounds{};
    bool valid = false;
};

// One child placement of a cell as the overlay expansion sees it.
struct OverlayChild {
    ViewportPlacementRecord placement;
    std::uint64_t child_node = 0;
    std::array<double, 4> linear{};
    // The child's overlay box under the placement's linear part, its content box (cell
    // coordinates) and the box of all its instances (lattices off the axes only).
    ViewportRealBox child_box{};
    ViewportRealBox content{};
    ViewportRealBox all_instances{};
    bool small_rule = false;
    bool axis = false;
    // See lattice_reach; set on the children of a plan only.
    ViewportRealBox reach{};
    bool cullable = false;
};
struct OverlayPlan {
    bool built = false;
    std::vector<OverlayChild> children;
    // The children not too small on screen under the parent linear part `shown_for`. A cell
    // never lies below itself, so one frame at a time uses its plan.
    std::array<double, 4> shown_for{NAN, NAN, NAN, NAN};
    std::vector<std::uint32_t> shown;
};

struct ViewportOverlayState {
    const ViewportScene* scene = nullptr;
    const ViewportVisibility* visibility = nullptr;
    ViewportQueryState* query = nullptr;
    ViewportRealBox window{};
    std::uint64_t max_instances = 0;
    std::uint64_t max_depth = 0;
    double pixels_per_unit_x = 0.0;
    double pixels_per_unit_y = 0.0;
    double min_cell_pixels = 0.0;
    const ViewportLayerMask* layer_mask = nullptr;
    std::vector<std::vector<ViewportTransform>> overlay_instances;
    std::vector<ViewportRealBox> overlay_bounds;
    std::vector<std::uint8_t> has_overlays;
    std::vector<std::uint8_t> overlays_measured;
    std::unordered_map<ViewportSummaryKey, ViewportOverlaySummary, ViewportSummaryKeyHash> overlay_summary_memo;
    // Summaries that depend on the cell alone (see overlay_summary).
    std::vector<ViewportOverlaySummary> plain_summaries;
    std::vector<std::uint8_t> plain_known;
    std::vector<OverlayPlan> plans;
    // Whether a label, port or connection lies anywhere in the cell's subtree, whatever the
    // filters; and whether the cells' own bounds may stand for the overlay boxes of the
    // subtrees that no filter touches (they take in every label origin and port square, but not
    // the reach of connections).
    const std::vector<std::uint8_t>* subtree_carries = nullptr;
    bool bounds_hold_overlays = false;
    std::uint64_t overlay_instance_count = 0;
    // Instances looked at; past the visit budget the expansion ends as truncated.
    std::uint64_t instance_visits = 0;
    bool truncated = false;
};

void make_overlay_state(ViewportOverlayState& overlay, ViewportQueryState& query);
// Fills `carries` (see ViewportOverlayState); false when cell boxes cannot stand for overlay
// boxes (connections, a loop, an unreadable scene).
bool overlay_subtree_carries(const ViewportScene& scene, std::vector<std::uint8_t>& carries);
ViewportOverlaySummary overlay_summary(ViewportOverlayState& state, std::uint64_t cell, std::uint64_t path_node,
                                       std::uint64_t depth);
void expand_overlays(ViewportOverlayState& state, std::uint64_t cell, std::uint64_t path_node,
                     const ViewportTransform& m, std::uint64_t depth);

}  // namespace zolt

// Hidden cells, hidden reference paths and hidden layers of a viewer request.
#include <gtest/gtest.h>

#include <string>

#include "viewport/viewport_visibility.h"

namespace {

using namespace zolt;

// Cells 0 (top) -> 1 -> 2, plus an unreached cell 3 placing 2.
// Placements: 0: 0->1, 1: 0->1, 2: 1->2, 3: 3->2.
ViewportScene chain_scene() {
    ViewportScene scene;
    scene.cells.resize(4);
    // Each range is a first index and a count into scene.placements: {0, 2} gives cell 0
    // placements 0 and 1, {3, 0} gives cell 2 none.
    scene.cells[0].placement_range = {0, 2};
    scene.cells[1].placement_range = {2, 1};
    scene.cells[2].placement_range = {3, 0};
    scene.cells[3].placement_range = {3, 1};
    auto place = [&](std::uint64_t parent, std::uint64_t child, std::uint32_t columns) {
        ViewportPlacementRecord p;
        p.parent_cell = parent;
        p.child_cell = child;
        p.columns = columns;
        scene.placements.push_back(p);
    };
    // The order of these calls fixes the placement indices, so it must match the ranges above: the
    // third call becomes placement 2, which cell 1 claims with {2, 1}.
    place(0, 1, 1);
    place(0, 1, 1);
    place(1, 2, 1);
    place(3, 2, 1);
    return scene;
}

std::string resolve_message(const ViewportScene& scene, const ViewportVisibilityFilters& filters) {
    ViewportVisibility visibility;
    ErrorHandler status;
    const bool ok = resolve_visibility(scene, filters, visibility, status);
    // The return value and the status must agree: success goes with a level below 2, refusal with
    // 2 or more.
    EXPECT_EQ(ok, status.level < 2);
    return ok ? std::string() : status.message;
}

TEST(ViewportVisibility, NoFiltersHideNothing) {
    const ViewportScene scene = chain_scene();
    ViewportVisibility visibility;
    ErrorHandler status;
    ASSERT_TRUE(resolve_visibility(scene, {}, visibility, status));
    EXPECT_FALSE(visibility.filtered);
    EXPECT_EQ(visibility.hidden_cells, std::vector<std::uint8_t>(4, 0));
    EXPECT_EQ(visibility.hidden_subtrees, std::vector<std::uint8_t>(4, 0));
    // The node for the top cell exists even without filters, so node counts in the later tests are
    // one more than the distinct path steps.
    EXPECT_EQ(visibility.path_nodes.size(), 1u);
    EXPECT_FALSE(visibility.affected(1, viewport_no_path_node));
}

TEST(ViewportVisibility, HiddenCellClosesOverAncestors) {
    const ViewportScene scene = chain_scene();
    ViewportVisibility visibility;
    ErrorHandler status;
    ViewportVisibilityFilters filters;
    // The repeated ID is accepted and sets the same flag again.
    filters.hidden_cells = {2, 2};
    ASSERT_TRUE(resolve_visibility(scene, filters, visibility, status));
    EXPECT_TRUE(visibility.filtered);
    EXPECT_EQ(visibility.hidden_cells, (std::vector<std::uint8_t>{0, 0, 1, 0}));
    // The flag climbs from cell 2 to each parent that places it: cell 1 through placement 2, then
    // cell 0 through placements 0 and 1, and cell 3 through placement 3, although the top cell
    // never reaches cell 3.
    EXPECT_EQ(visibility.hidden_subtrees, (std::vector<std::uint8_t>{1, 1, 1, 1}));
    EXPECT_TRUE(visibility.affected(0, viewport_no_path_node));

    // The only route from the top cell to cell 3 has no instance: it carries nothing upward.
    ViewportScene with_empty = chain_scene();
    // Placement 1 now runs 0 -> 3 with zero columns. If it still counted, cell 0 would be flagged
    // along with cell 3.
    with_empty.placements[1].child_cell = 3;
    with_empty.placements[1].columns = 0;
    filters.hidden_cells = {3};
    ViewportVisibility second;
    ASSERT_TRUE(resolve_visibility(with_empty, filters, second, status));
    EXPECT_EQ(second.hidden_subtrees, (std::vector<std::uint8_t>{0, 0, 0, 1}));
}

TEST(ViewportVisibility, ReferencePathsShareNodesAndHideWholePlacements) {
    const ViewportScene scene = chain_scene();
    ViewportVisibility visibility;
    ErrorHandler status;
    ViewportVisibilityFilters filters;
    filters.hidden_references = {{0, 2}, {0}, {0, 2}};
    ASSERT_TRUE(resolve_visibility(scene, filters, visibility, status));
    // The top node, one for placement 0 and one for placement 2 below it. The repeated {0, 2} adds
    // none.
    ASSERT_EQ(visibility.path_nodes.size(), 3u);
    EXPECT_TRUE(visibility.filtered);
    std::uint64_t node = 0;
    EXPECT_FALSE(visibility.descend(0, 0, node));  // placement 0 hidden with everything below
    ASSERT_TRUE(visibility.descend(0, 1, node));   // its sibling leaves the tree
    EXPECT_EQ(node, viewport_no_path_node);
    std::uint64_t below = 0;
    // Placement 2 is hidden only below placement 0. Reached through placement 1 the walk is
    // already off the tree, so the same placement stays visible.
    ASSERT_TRUE(visibility.descend(node, 2, below));
    EXPECT_EQ(below, viewport_no_path_node);
    // No cell is hidden here, so the answer depends on the node alone: on the tree a cell may lose
    // something, off it nothing changes.
    EXPECT_TRUE(visibility.affected(1, 0));
    EXPECT_FALSE(visibility.affected(1, viewport_no_path_node));
}

TEST(ViewportVisibility, RefusedFilters) {
    ViewportScene scene = chain_scene();
    // Placement 2 of cell 1 reaches itself for the long paths: 1 -> 1.
    ViewportScene looped = chain_scene();
    looped.placements[2].child_cell = 1;
    ViewportVisibilityFilters f;
    struct Case {
        // Points at the local scenes, which must outlive the table. The filters are held by value,
        // so f can be refilled after each push.
        const ViewportScene* scene;
        ViewportVisibilityFilters filters;
        std::string message;
    };
    std::vector<Case> cases;
    f = {};
    // The limit counts entries before duplicates merge: 1024 copies of cell 1 pass and one more is
    // refused.
    f.hidden_cells.assign(1024, 1);
    cases.push_back({&scene, f, ""});
    f.hidden_cells.push_back(1);
    cases.push_back({&scene, f, "Viewport visibility contains too many filters."});
    f = {};
    f.hidden_references.assign(1025, {0});
    cases.push_back({&scene, f, "Viewport visibility contains too many filters."});
    f = {};
    // The scene has cells 0 to 3, so 4 is the first ID out of range.
    f.hidden_cells = {4};
    cases.push_back({&scene, f, "Viewport visibility contains an invalid cell ID."});
    f = {};
    f.hidden_references = {{0}, {}};
    cases.push_back({&scene, f, "Viewport visibility contains an empty reference path."});
    f = {};
    f.hidden_references = {{2}};  // a placement of cell 1, not of the top cell
    cases.push_back({&scene, f, "Viewport visibility contains an invalid reference path."});
    f.hidden_references = {{0, 2, 3}};  // cell 2 places nothing
    cases.push_back({&scene, f, "Viewport visibility contains an invalid reference path."});
    f.hidden_references = {{9}};
    cases.push_back({&scene, f, "Viewport visibility contains an invalid reference path."});
    // Long paths through a loop: 1024 ids pass, 1025 fail; 64 x 1024 ids pass, one more fails.
    std::vector<std::uint64_t> path(1, 0);
    // One 0 followed by 1023 twos: placement 0 enters cell 1, and each 2 steps from cell 1 back
    // into it.
    path.resize(1024, 2);
    f = {};
    f.hidden_references = {path};
    cases.push_back({&looped, f, ""});
    f.hidden_references[0].push_back(2);
    cases.push_back({&looped, f, "Viewport visibility contains too many reference path IDs."});
    // Identical paths still count in full: 64 x 1024 = 65536 IDs, and the single ID added next
    // makes 65537.
    f.hidden_references.assign(64, path);
    cases.push_back({&looped, f, ""});
    f.hidden_references.push_back({0});
    cases.push_back({&looped, f, "Viewport visibility contains too many reference path IDs."});
    f = {};
    // Hiding a cell needs the walk up through parents, which the loop at cell 1 defeats. The
    // reference paths above pass on the same scene because they only follow their own steps.
    f.hidden_cells = {0};
    cases.push_back({&looped, f, "Viewport visibility cannot traverse a cyclic hierarchy."});
    for (const Case& c : cases) EXPECT_EQ(resolve_message(*c.scene, c.filters), c.message);
}

TEST(ViewportVisibility, LongPathMakesOneNodePerStep) {
    // Only the end of the path is hidden: the occurrences along the way stay visible.
    ViewportScene looped = chain_scene();
    looped.placements[2].child_cell = 1;
    ViewportVisibilityFilters f;
    std::vector<std::uint64_t> path(1, 0);
    path.resize(1024, 2);
    f.hidden_references.push_back(path);
    ViewportVisibility visibility;
    ErrorHandler status;
    ASSERT_TRUE(resolve_visibility(looped, f, visibility, status));
    // 1024 steps plus the top node. Repeating placement 2 does not merge nodes, since each step
    // lies one level deeper.
    EXPECT_EQ(visibility.path_nodes.size(), 1025u);
    EXPECT_TRUE(visibility.path_nodes.back().hidden);
    EXPECT_FALSE(visibility.path_nodes[1].hidden);
}

TEST(ViewportVisibility, LayerMask) {
    ViewportScene scene;
    scene.layers.resize(3);
    scene.layers[0].layer = {1, 0};
    scene.layers[1].layer = {2, 0};
    scene.layers[2].layer = {1, 1};
    // Both numbers must match: {1, 1} hides the third layer but not {1, 0}. The unknown {7, 7} and
    // the repeat change nothing.
    EXPECT_EQ(hidden_layer_mask(scene, {{1, 1}, {7, 7}, {1, 1}}), (ViewportLayerMask{0, 0, 1}));
    EXPECT_EQ(hidden_layer_mask(ViewportScene(), {{1, 1}}), ViewportLayerMask{});
}

}  // namespace

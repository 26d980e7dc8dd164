// The pieces of the hierarchical query: proxies, density splats, cell summaries and the walk's
// bounds on hostile repetitions.
#include <gtest/gtest.h>

#include <cmath>

#include "viewport/viewport_density.h"
#include "viewport/viewport_query.h"
#include "viewport/viewport_query_walk.h"

namespace {

using namespace zolt;

// A scene of hand-made records: cells with bounds in database units and placements of a
// child with a regular lattice.
struct SceneBuilder {
    // Layer lists and masks refer to a layer by its position in scene.layers, not by the number
    // given to layer(): after layer(1) and layer(2), a list of {1} means the layer numbered 2.
    ViewportScene scene;

    // Returns the new cell's index. The cell starts with an empty placement range placed at the
    // current end of scene.placements, and its layer list is pushed at the same time so that cells
    // and cell_layer_lists stay parallel.
    std::uint64_t cell(ViewportIntBox bounds, std::vector<std::uint64_t> layers = {}) {
        ViewportCellRecord c;
        c.bounds = bounds;
        c.bounds_valid = true;
        c.placement_range.first = scene.placements.size();
        c.effective_instance_count = 1;
        scene.cells.push_back(c);
        scene.cell_layer_lists.push_back(std::move(layers));
        return scene.cells.size() - 1;
    }
    // Placements must be added cell after cell, in cell order.
    std::uint64_t place(std::uint64_t parent, std::uint64_t child, std::uint32_t columns, std::uint32_t rows,
                        ViewportRealPoint column_step, ViewportRealPoint row_step) {
        ViewportPlacementRecord p;
        p.parent_cell = parent;
        p.child_cell = child;
        p.columns = columns;
        p.rows = rows;
        p.column_step = column_step;
        p.row_step = row_step;
        scene.placements.push_back(p);
        scene.cells[parent].placement_range.count += 1;
        // Every later cell's range must start after the new placement, or the ranges would
        // overlap. With cells top, mid and leaf, place(top, mid) gives top the range first 0,
        // count 1 and moves mid and leaf to first 1; place(mid, leaf) then gives mid first 1,
        // count 1 and moves leaf to 2. Going back to an earlier cell would push a later cell's
        // start past placements it already owns.
        for (std::uint64_t c = parent + 1; c < scene.cells.size(); ++c)
            scene.cells[c].placement_range.first = scene.placements.size();
        return scene.placements.size() - 1;
    }
    void layer(std::uint32_t number, std::array<std::uint8_t, 4> color) {
        ViewportLayerRecord l;
        l.layer = {number, 0};
        l.color = color;
        scene.layers.push_back(l);
    }
};

// Builds a query state by hand so that single steps can be called without a whole query. The
// per-cell and per-layer vectors are sized here, so the scene must have all its cells and layers
// first. The state keeps pointers to the scene and to this object's own visibility member: the
// scene must outlive the fixture, and a copy of the fixture would still point at the first one's
// visibility.
struct StateFixture {
    ViewportVisibility visibility;
    ViewportQueryState state;
    StateFixture(const ViewportScene& scene, ViewportRealBox window, bool filtered = false) {
        visibility.filtered = filtered;
        visibility.hidden_cells.assign(scene.cells.size(), 0);
        visibility.hidden_subtrees.assign(scene.cells.size(), 0);
        state.scene = &scene;
        state.visibility = &visibility;
        state.window = window;
        state.origin = {window.min.x, window.min.y};
        state.filtered = filtered;
        state.layer_mask.assign(scene.layers.size(), 0);
        // -2 marks a cell not looked at yet. It has to differ from -1, which is the stored answer
        // for a subtree with no layer left.
        state.subtree_layer_memo.assign(scene.cells.size(), -2);
        // A negative ratio marks a cell not computed yet, since 0.0 is a real answer. Tests write
        // 1.0 into an entry to make a cell count as full without giving it geometry.
        state.fill_ratio_memo.assign(scene.cells.size(), -1.0);
    }
};

TEST(ViewportQueryProxies, OverflowMergesWithoutFiltersAndStopsWithThem) {
    SceneBuilder b;
    b.cell({{0, 0}, {1, 1}});
    b.layer(1, {10, 20, 30, 255});
    b.layer(2, {40, 50, 60, 255});
    StateFixture plain(b.scene, {{0, 0}, {100, 100}});
    // Leaves one free slot below the limit of 65536, so the next proxy takes the last slot and the
    // one after it has to merge.
    for (int i = 0; i < 65535; ++i) add_proxy(plain.state, 0, 0, 1, {{1, 1}, {2, 2}});
    add_proxy(plain.state, 0, 1, 0, {{3, 3}, {4, 4}});
    // Clipped to the window this is (0, 50) to (5, 100). Joined with the last slot's (3, 3) to (4,
    // 4) it gives (0, 3) to (5, 100), the box expected below.
    add_proxy(plain.state, 0, 0, 0, {{-10, 50}, {5, 200}});
    ASSERT_EQ(plain.state.proxies.size(), 65536u);
    const ViewportProxy& merged = plain.state.proxies.back();
    EXPECT_EQ(merged.cell, viewport_overflow_proxy_cell);
    EXPECT_EQ(merged.kind, 1);
    // The colour is that of layer 1, which held the last slot, and not that of layer 0, which was
    // merged into it.
    EXPECT_EQ(merged.color, (std::array<std::uint8_t, 4>{40, 50, 60, 255}));
    EXPECT_EQ(merged.box, (ViewportRealBox{{0, 3}, {5, 100}}));
    EXPECT_FALSE(plain.state.stopped);

    StateFixture filtered(b.scene, {{0, 0}, {100, 100}}, true);
    // Exactly 65536 proxies still fit; only the next one stops the query, and it is dropped
    // without changing those already stored.
    for (int i = 0; i < 65536; ++i) add_proxy(filtered.state, 0, 0, 1, {{1, 1}, {2, 2}});
    EXPECT_FALSE(filtered.state.stopped);
    add_proxy(filtered.state, 0, 0, 1, {{1, 1}, {2, 2}});
    EXPECT_TRUE(filtered.state.stopped);
    EXPECT_EQ(filtered.state.proxies.size(), 65536u);

    // Refused: no area inside the window, an unknown layer, a NaN box.
    StateFixture refused(b.scene, {{0, 0}, {100, 100}});
    // The box starts at x = 100, where the window ends, so the clipped width is zero.
    add_proxy(refused.state, 0, 0, 1, {{100, 0}, {200, 10}});
    add_proxy(refused.state, 0, 2, 1, {{1, 1}, {2, 2}});
    add_proxy(refused.state, 0, -1, 1, {{1, 1}, {2, 2}});
    add_proxy(refused.state, 0, 0, 1, {{NAN, 1}, {2, 2}});
    EXPECT_TRUE(refused.state.proxies.empty());
}

TEST(ViewportDensity, LatticeCoverageMatchesTheSumOfOverlaps) {
    // The interval g to h is measured against n intervals of width d, which start at s and lie
    // step apart.
    struct Case {
        double g, h, s, d, step;
        std::uint64_t n;
    };
    // The cases include a negative step, a zero step, a zero width and a lattice wholly outside
    // the interval. For {3, 7, 10, 1, -2, 4} the starts are 10, 8, 6 and 4, and the last two lie
    // inside, giving 2. Overlapping copies add up rather than merge: the zero step gives 7 * 0.5 =
    // 3.5 within an interval of length 1.
    const Case cases[] = {
        {0, 10, 0, 1, 2, 100},   {0.5, 3.25, 0, 1, 2, 100}, {-5, 5, 0, 1, 2, 3},   {3, 7, 10, 1, -2, 4},
        {0, 1, 0.25, 0.5, 0, 7}, {5, 6, 0, 3, 1, 10},       {100, 101, 0, 1, 2, 5}, {0, 4, 0, 0, 1, 5},
    };
    for (const Case& c : cases) {
        long double brute = 0;
        for (std::uint64_t k = 0; k < c.n; ++k) {
            const long double a = c.s + static_cast<long double>(k) * c.step;
            // The clamp to zero matters because a copy lying clear of the interval would otherwise
            // subtract its distance from the sum.
            brute += std::max<long double>(0, std::min<long double>(c.h, a + c.d) - std::max<long double>(c.g, a));
        }
        EXPECT_NEAR(static_cast<double>(lattice_coverage(c.g, c.h, c.s, c.d, c.step, c.n)),
                    static_cast<double>(brute), 1e-9)
            << c.g << " " << c.h << " " << c.s << " " << c.step;
    }
}

TEST(ViewportDensity, ImageSizeAndBoxSplats) {
    SceneBuilder b;
    b.cell({{0, 0}, {100000, 100000}}, {0});
    b.layer(1, {255, 0, 0, 255});
    StateFixture f(b.scene, {{0, 0}, {1000, 500}});
    f.state.viewport_size = {1000, 500};
    f.state.layers_hidden = true;
    EXPECT_FALSE(ensure_density_image(f.state));
    f.state.layers_hidden = false;
    ASSERT_TRUE(ensure_density_image(f.state));
    EXPECT_EQ(f.state.density_width, 256u);
    EXPECT_EQ(f.state.density_height, 128u);

    // A quarter of a pixel covered by a cell that fills its box: alpha a quarter.
    f.state.fill_ratio_memo[0] = 1.0;
    // One density pixel spans 3.90625 window units in both directions, so half of each side covers
    // a quarter of the first pixel.
    const double pw = 1000.0 / 256;
    const double ph = 500.0 / 128;
    ASSERT_TRUE(splat_density_boxes(f.state, 0, {{{0, 0}, {pw / 2, ph / 2}}}));
    EXPECT_EQ(f.state.density_pixels_used, 1u);
    const std::uint8_t* p = f.state.density_image.data();
    // 255 * 0.25 = 63.75 rounds to 64. Red is 64 as well, not 255, because the colour is stored
    // already multiplied by alpha.
    EXPECT_EQ(p[0], 64);
    EXPECT_EQ(p[3], 64);
    EXPECT_TRUE(f.state.density_written);
    // A box only touching the window adds nothing and costs nothing.
    ASSERT_TRUE(splat_density_boxes(f.state, 0, {{{1000, 0}, {1100, 10}}}));
    EXPECT_EQ(f.state.density_pixels_used, 1u);
    // The per-request pixel budget refuses a splat that would pass it.
    f.state.density_pixels_used = viewport_density_pixel_budget - 1;
    // Only one pixel of the budget is left, while a 100 x 100 box spans about 26 x 26 density
    // pixels.
    EXPECT_FALSE(splat_density_boxes(f.state, 0, {{{0, 0}, {100, 100}}}));
}

TEST(ViewportDensity, SubtreeLayerAndFillRatio) {
    SceneBuilder b;
    const std::uint64_t top = b.cell({{0, 0}, {400000, 200000}}, {0});
    const std::uint64_t child = b.cell({{0, 0}, {100000, 100000}}, {1});
    b.place(top, child, 4, 2, {100000, 0}, {0, 100000});
    b.layer(1, {0, 0, 0, 255});
    b.layer(2, {0, 0, 0, 255});
    StateFixture f(b.scene, {{0, 0}, {10, 10}});
    // A nonzero entry rules its layer out. With layer 0 masked, top has nothing of its own to
    // offer and the answer comes from the child, which has layer 1.
    f.state.layer_mask = {1, 0};
    EXPECT_EQ(subtree_layer(b.scene, top, f.state.layer_mask, f.state.subtree_layer_memo), 1);
    f.state.layer_mask = {1, 1};
    // Memoised answers hold for one mask only, so the changed mask needs a fresh memo; the old one
    // would still answer 1.
    std::vector<std::int64_t> memo(2, -2);
    EXPECT_EQ(subtree_layer(b.scene, top, f.state.layer_mask, memo), -1);
    // Eight filled children of 1 x 1 fill the 4 x 2 parent: exactly 1; empty ones leave it 0.
    EXPECT_EQ(cell_fill_ratio(f.state, top), 0.0);
    // A new fixture is needed because the call above has already memoised a ratio of 0 for top.
    StateFixture filled(b.scene, {{0, 0}, {10, 10}});
    filled.state.fill_ratio_memo[child] = 1.0;
    EXPECT_EQ(cell_fill_ratio(filled.state, top), 1.0);
    b.scene.cells[child].bounds_valid = false;
    StateFixture g(b.scene, {{0, 0}, {10, 10}});
    EXPECT_EQ(cell_fill_ratio(g.state, child), 0.0);
}

TEST(ViewportQuerySummary, PartlyHiddenCellsKeepTheirWholeBounds) {
    SceneBuilder b;
    const std::uint64_t top = b.cell({{0, 0}, {1000000, 1000000}});
    const std::uint64_t mid = b.cell({{0, 0}, {500000, 500000}}, {0});
    const std::uint64_t leaf = b.cell({{0, 0}, {100000, 100000}}, {0});
    const std::uint64_t p0 = b.place(top, mid, 1, 1, {0, 0}, {0, 0});
    const std::uint64_t p1 = b.place(mid, leaf, 1, 1, {0, 0}, {0, 0});
    b.layer(1, {0, 0, 0, 255});
    ViewportVisibilityFilters filters;
    // A hidden reference is a path of placements from the top cell down, so this hides the leaf
    // only where it is reached through p0 and then p1.
    filters.hidden_references = {{p0, p1}};
    StateFixture f(b.scene, {{0, 0}, {10, 10}}, true);
    ErrorHandler status;
    ASSERT_TRUE(resolve_visibility(b.scene, filters, f.visibility, status));
    std::uint64_t node = 0;
    // Node 0 is the root of the path tree; following p0 gives the node that stands for mid on the
    // hidden path.
    ASSERT_TRUE(f.visibility.descend(0, p0, node));
    const ViewportCellSummary s = cell_summary(f.state, mid, node, 1);
    EXPECT_TRUE(s.valid);
    EXPECT_TRUE(s.partially_hidden);
    // 500000 database units are 5 user units. The bounds stay whole although part of the content
    // is hidden.
    EXPECT_EQ(s.content_bounds, (ViewportRealBox{{0, 0}, {5, 5}}));
    EXPECT_EQ(s.occurrence_count, 1u);  // its own geometry; the leaf is hidden
    // The same cell reached outside the path tree is a plain summary.
    const ViewportCellSummary plain = cell_summary(f.state, mid, viewport_no_path_node, 1);
    EXPECT_FALSE(plain.partially_hidden);
}

TEST(ViewportQueryWalk, SkewedArraysUnderFiltersStopAtTheVisitBudget) {
    // A 5000 x 5000 array whose lattice vectors are parallel cannot be ranged, and a filter under
    // its child makes every instance a descent: the walk gives up after its visit budget.
    SceneBuilder b;
    const std::uint64_t top = b.cell({{0, 0}, {2000000000, 2000000000}});
    const std::uint64_t mid = b.cell({{0, 0}, {100000, 100000}}, {0});
    const std::uint64_t leaf = b.cell({{0, 0}, {100000, 100000}}, {0});
    // The row step is twice the column step, so the determinant is zero and a window cannot be
    // turned into index ranges. The furthest instance starts at 4999 * 1 + 4999 * 2 = 14997 units,
    // inside the 20000 unit window, so the window rules out none of the 25 million instances.
    const std::uint64_t p0 = b.place(top, mid, 5000, 5000, {100000, 100000}, {200000, 200000});
    const std::uint64_t p1 = b.place(mid, leaf, 1, 1, {0, 0}, {0, 0});
    b.layer(1, {0, 0, 0, 255});
    ViewportQueryRequest request{.max_instances = 200000, .x1 = 20000, .y1 = 20000};
    request.filters.hidden_references = {{p0, p1}};
    ErrorHandler status;
    const std::vector<std::uint8_t> packet = viewport_query(b.scene, request, status);
    ASSERT_FALSE(packet.empty()) << status.message;
    // The flags are a 16-bit little-endian value at bytes 10 and 11 of the packet.
    const std::uint16_t flags = static_cast<std::uint16_t>(packet[10] | packet[11] << 8);
    EXPECT_TRUE(flags & viewport_query_visits_exhausted);
    EXPECT_TRUE(flags & viewport_query_has_proxies);
}

TEST(ViewportQuery, RefusesBadRequestsWithTheFirstError) {
    SceneBuilder b;
    b.cell({{0, 0}, {1, 1}});
    struct Case {
        double x1, width, min_pixels;
        std::uint64_t budget;
        const char* message;
    };
    // Each row breaks one rule and keeps the other fields valid, so the message can only come from
    // that rule. 4294967296 is 2^32, one more than a 32-bit count can hold.
    const Case cases[] = {
        {INFINITY, 0, 0, 1, "Viewport query bounds must be finite."},
        {1, -1, 0, 1, "Viewport dimensions and minimum cell pixels must be finite and non-negative."},
        {1, 0, NAN, 1, "Viewport dimensions and minimum cell pixels must be finite and non-negative."},
        {1, 0, 0, 4294967296ull, "Viewport query instance budget exceeds the packet limit."},
    };
    for (const Case& c : cases) {
        ErrorHandler status;
        const ViewportQueryRequest request{
            .max_instances = c.budget, .x1 = c.x1, .y1 = 1, .viewport_width = c.width, .min_cell_pixels = c.min_pixels};
        EXPECT_TRUE(viewport_query(b.scene, request, status).empty());
        EXPECT_EQ(status.message, c.message);
    }
    ErrorHandler status;
    status.error("earlier");
    ViewportQueryRequest bad{.max_instances = 1, .x1 = 1, .y1 = 1};
    // The scene has one cell, so index 9 is out of range. The request fails, but the error already
    // recorded must stay in place.
    bad.filters.hidden_cells = {9};
    EXPECT_TRUE(viewport_query(b.scene, bad, status).empty());
    EXPECT_EQ(status.message, "earlier");
}

}  // namespace

namespace {

TEST(ViewportQueryState, CachedLinearPartsMatchThePlacements) {
    ViewportQueryState state;
    std::uint64_t index = 7;
    // 0.0 and -0.0 compare equal yet may give zeros of different sign, so both are tried.
    for (const double rotation : {0.0, -0.0, 90.0, 33.5}) {
        for (const bool reflected : {false, true}) {
            ViewportPlacementRecord p;
            p.rotation = rotation;
            p.scaling = 2.5;
            p.x_reflection = reflected;
            const ViewportAffine expected = placement_linear_part(p);
            // A new index each time, so the cache is filled afresh.
            const ViewportAffine got = state.linear_part(++index, p);
            // The second call with the same index is answered from the cache and must equal the
            // first.
            EXPECT_EQ(state.linear_part(index, p), got);
            for (int k = 0; k < 6; ++k) {
                EXPECT_EQ(got[k], expected[k]);
                // EXPECT_EQ treats 0.0 and -0.0 as the same value, so the sign bit is compared
                // separately.
                EXPECT_EQ(std::signbit(got[k]), std::signbit(expected[k])) << rotation << " " << k;
            }
        }
    }
}

}  // namespace

// The viewport scene: helpers, summaries, grids, meshes and the scene of a component tree.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "core/geometry/polygon.h"
#include "core/geometry/rectangle.h"
#include "core/hierarchy/component.h"
#include "core/hierarchy/label.h"
#include "core/hierarchy/reference.h"
#include "core/technology/technology.h"
#include "viewport/ring_rebase.h"
#include "viewport/viewport_from_component.h"
#include "viewport/viewport_geometry.h"
#include "viewport/viewport_scene.h"
#include "viewport/viewport_triangulation.h"

namespace {

using namespace zolt;

// Packs corner numbers of two bits each: the ring in bits 0 to 7, the mesh in 8 to 15, two
// triangles in 16 to 27 and four edges in 28 to 43. Inputs must be 0 to 3, or they spill into the
// neighbouring field.
std::uint64_t corner_code(const unsigned ring[4], const unsigned mesh[4], const unsigned tri[2][3],
                          const unsigned edge[4][2]) {
    std::uint64_t code = 0;
    // Widening before the shift matters in these loops, since the last edge end is shifted by 42,
    // beyond a 32-bit unsigned. A ring of 0, 1, 2, 3 packs to 4 + 32 + 192 = 228.
    for (unsigned k = 0; k < 4; ++k) code |= std::uint64_t{ring[k]} << (2 * k);
    for (unsigned k = 0; k < 4; ++k) code |= std::uint64_t{mesh[k]} << (8 + 2 * k);
    for (unsigned t = 0; t < 2; ++t)
        for (unsigned j = 0; j < 3; ++j) code |= std::uint64_t{tri[t][j]} << (16 + 6 * t + 2 * j);
    // Each edge takes four bits, start corner low and end corner high, so edge 3 fills bits 40 to
    // 43.
    for (unsigned e = 0; e < 4; ++e) {
        code |= std::uint64_t{edge[e][0]} << (28 + 4 * e);
        code |= std::uint64_t{edge[e][1]} << (30 + 4 * e);
    }
    return code;
}

TEST(ViewportHelpers, CornerCodes) {
    const unsigned identity[4] = {0, 1, 2, 3};
    const unsigned edges[4][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}};
    // The two valid splits share a diagonal, 0-2 here and 1-3 in split_b.
    const unsigned split_a[2][3] = {{0, 1, 2}, {0, 2, 3}};
    const unsigned split_b[2][3] = {{0, 1, 3}, {1, 2, 3}};
    // These triangles share side 1-2 instead of a diagonal, so they overlap and leave part of the
    // rectangle uncovered.
    const unsigned sharing_side[2][3] = {{0, 1, 2}, {1, 2, 3}};
    // Going from corner 0 straight to 2 follows a diagonal, so this outline crosses itself
    // although each corner appears once.
    const unsigned crossing[4] = {0, 2, 1, 3};
    const unsigned repeated[4] = {0, 1, 0, 3};
    // Reversing the winding keeps neighbours adjacent, so this ring is accepted.
    const unsigned reversed[4] = {3, 2, 1, 0};
    EXPECT_TRUE(is_valid_rect_corner_code(corner_code(identity, identity, split_a, edges)));
    EXPECT_TRUE(is_valid_rect_corner_code(corner_code(identity, identity, split_b, edges)));
    EXPECT_TRUE(is_valid_rect_corner_code(corner_code(reversed, identity, split_a, edges)));
    EXPECT_FALSE(is_valid_rect_corner_code(corner_code(identity, identity, sharing_side, edges)));
    EXPECT_FALSE(is_valid_rect_corner_code(corner_code(crossing, identity, split_a, edges)));
    EXPECT_FALSE(is_valid_rect_corner_code(corner_code(repeated, identity, split_a, edges)));
    // The fields end at bit 43, and a set bit above them makes the code invalid.
    EXPECT_FALSE(is_valid_rect_corner_code(corner_code(identity, identity, split_a, edges) | (1ull << 44)));
    EXPECT_EQ(plain_rect_corner_code(), corner_code(identity, identity, split_a, edges));
}

TEST(ViewportHelpers, RepetitionIndexRange) {
    struct Case {
        std::uint32_t n;
        double lo, hi, origin, step;
        std::int64_t first, last;
    };
    // The child spans 0 to 5, so instance i covers origin + i * step to 5 more. In the first case
    // instance 1 covers 10 to 15 and reaches 12, and instance 3 starts at 30, before 31. With step
    // -10 from 90, instances 6 to 8 cover 30 down to 10. Step 0 selects all instances or none, and
    // a wide window is clamped to 0 to 9.
    const Case cases[] = {
        {10, 12, 31, 0, 10, 1, 3},    {10, 12, 31, 90, -10, 6, 8}, {0, 0, 100, 0, 10, 0, -1},
        {1, 0, 4, 5, 0, 0, -1},       {3, 0, 6, 5, 0, 0, 2},       {10, -50, -1, 0, 10, 0, -1},
        {10, 200, 300, 0, 10, 0, -1}, {10, -100, 1000, 0, 10, 0, 9},
    };
    for (const Case& c : cases) {
        const ViewportIndexRange r = repetition_index_range(c.n, c.lo, c.hi, c.origin, 0, 5, c.step);
        // A last below first marks an expected empty range; just its emptiness is checked, not the
        // two values it holds.
        if (c.last < c.first) {
            EXPECT_TRUE(r.empty()) << c.n << " " << c.lo << " " << c.hi;
        } else {
            EXPECT_EQ(r.first, c.first) << c.lo << " " << c.hi;
            EXPECT_EQ(r.last, c.last) << c.lo << " " << c.hi;
        }
    }
}

TEST(ViewportHelpers, BinsPixelsAndBoxes) {
    // The upper border would compute as 100 * 8 / 100 = 8, one past the last bin, and is clamped
    // to 7; values below the range go to bin 0.
    EXPECT_EQ(bin_index(100, 0, 100, 8), 7u);
    EXPECT_EQ(bin_index(-5, 0, 100, 8), 0u);
    EXPECT_EQ(bin_index(50, 0, 100, 8), 4u);
    std::int64_t first = -7, last = -7;
    // A pixel counts when its centre is inside the span: 0.4 to 0.6 holds the centre 0.5 of pixel
    // 0, while 0.6 to 1.4 falls between the centres 0.5 and 1.5 and selects nothing.
    EXPECT_TRUE(pixel_span(10, 0.4, 0.6, first, last));
    EXPECT_EQ(first, 0);
    EXPECT_EQ(last, 0);
    EXPECT_FALSE(pixel_span(10, 0.6, 1.4, first, last));
    EXPECT_FALSE(pixel_span(10, std::nan(""), 1.0, first, last));
    // The linear part is all zero and has no inverse. The unchecked version answers with a huge
    // box whose width, about 9e307, is still finite; the checked version below returns false
    // instead.
    const ViewportRealBox huge = inverse_transform_box({0, 0, 0, 0, 1, 1}, {{0, 0}, {1, 1}});
    EXPECT_EQ(huge.min.x, -4.4942328371557893e307);
    EXPECT_EQ(huge.max.y, 4.4942328371557893e307);
    ViewportRealBox out{};
    EXPECT_FALSE(inverse_transform_box_checked({0, 0, 0, 0, 1, 1}, {{0, 0}, {1, 1}}, out));
    // Rotation by 90 degrees, then translation: the inverse maps the box back.
    const ViewportAffine r90{0, -1, 1, 0, 10, 0};
    const ViewportRealBox moved = transform_box({{0, 0}, {2, 1}}, r90);
    EXPECT_NEAR(moved.min.x, 9, 1e-12);
    EXPECT_NEAR(moved.max.y, 2, 1e-12);
    ASSERT_TRUE(inverse_transform_box_checked(r90, moved, out));
    EXPECT_NEAR(out.max.x, 2, 1e-12);
    EXPECT_NEAR(out.max.y, 1, 1e-12);
    // The centre is exact where a double sum would overflow.
    const std::int64_t big = std::numeric_limits<std::int64_t>::max();
    EXPECT_DOUBLE_EQ(box_center_um({{big, 0}, {big, 0}})[0], static_cast<double>(big) / 100000.0);
    // The interval is scaled to 10 cells, with the start rounded down and the end rounded up: 2.5
    // gives 2 and 7.5 gives 8.
    const auto bits = long_division_bits(25, 75, 0, 100, 10);
    EXPECT_EQ(bits[0], 2u);
    EXPECT_EQ(bits[1], 8u);
    // 50 and 51 of 1000 scale to 0.5 and 0.51. Rounding outwards gives 0 and 1, so this sliver
    // still covers one cell instead of vanishing.
    const auto narrow = long_division_bits(50, 51, 0, 1000, 10);
    EXPECT_EQ(narrow[0], 0u);
    EXPECT_EQ(narrow[1], 1u);
}

TEST(ViewportHelpers, ByteReaderStaysInBounds) {
    // An 8-byte little-endian length of 3, the text, then an 8-byte count of 200: 19 bytes in all.
    // The length and the text bring the reader to offset 11, where the count starts.
    const std::uint8_t bytes[] = {3, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c', 200, 0, 0, 0, 0, 0, 0, 0};
    ViewportByteReader reader{bytes, sizeof bytes, 0};
    std::string text;
    ASSERT_TRUE(reader.read_string(text));
    EXPECT_EQ(text, "abc");
    std::uint64_t count = 0;
    // A count of 200 records of one byte does not fit in the 0 bytes that follow it.
    EXPECT_FALSE(reader.read_count(count, 1));
    // Only 2 of the 3 announced characters lie within 10 bytes, so the length has to be checked
    // against what is left.
    ViewportByteReader too_long{bytes, 10, 0};
    EXPECT_FALSE(too_long.read_string(text));
    // A 64-bit value needs 8 bytes, one more than this reader has.
    ViewportByteReader short_read{bytes, 7, 0};
    EXPECT_FALSE(short_read.read_u64(count));
}

TEST(ViewportRingRebase, Limits) {
    // Coordinates may reach 2^61 - 1 in either direction, well inside int64.
    const std::int64_t limit = (std::int64_t{1} << 61) - 1;
    std::vector<IntVector> out;
    EXPECT_TRUE(rebase_ring_points({{limit, -limit}}, 0, 0, {1, 0, false}, out));
    EXPECT_EQ(out[0].x, limit);
    EXPECT_EQ(out[0].y, -limit);
    out.clear();
    EXPECT_FALSE(rebase_ring_points({{limit + 1, 0}}, 0, 0, {1, 0, false}, out));
    // The division rounds down, so edge * 10000 is still within the limit and (edge + 1) * 10000
    // is not.
    const std::int64_t edge = limit / 10000;
    out.clear();
    // The limit applies after the shift and the scale: edge + 5 - 5 passes, and edge + 6 - 5 in
    // the last check is one step too far.
    EXPECT_TRUE(rebase_ring_points({{edge + 5, 5}}, 5, 0, {10000, 0, false}, out));
    EXPECT_EQ(out[0].x, edge * 10000);
    EXPECT_FALSE(rebase_ring_points({{edge + 6, 5}}, 5, 0, {10000, 0, false}, out));
}

TEST(ViewportTriangulation, SplitRingAtRepeatedPoints) {
    const IntVector a{0, 0}, b{10, 0}, c{10, 10}, d{-10, 0}, e{-10, -10};
    // The second visit to a closes the loop a, b, c. It is cut out as its own piece, and the
    // remainder a, d, e comes first in the result.
    auto pieces = split_ring_at_repeated_points({a, b, c, a, d, e});
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0], (std::vector<IntVector>{a, d, e}));
    EXPECT_EQ(pieces[1], (std::vector<IntVector>{a, b, c}));
    // The loop a, b has only two points and encloses nothing, so it is dropped and one piece
    // remains.
    pieces = split_ring_at_repeated_points({a, b, a, d, e});
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0], (std::vector<IntVector>{a, d, e}));
}

TEST(ViewportTriangulation, RectangleAndBowTie) {
    std::vector<ViewportRealPoint> vertices;
    std::vector<ViewportTriangle> triangles;
    std::vector<ViewportEdge> edges;
    // The tables refer to the three vectors, so successive calls append to the same mesh and the
    // vectors show the result directly.
    ViewportMeshTables tables{vertices, triangles, edges};
    ErrorHandler error;
    ASSERT_TRUE(triangulate_viewport_polygon(Polygon({{0, 0}, {1000, 0}, {1000, 500}, {0, 500}}, {}), tables, error));
    EXPECT_EQ(vertices.size(), 4u);
    EXPECT_EQ(triangles.size(), 2u);
    EXPECT_EQ(edges.size(), 4u);
    // The mesh uses just the four input corners and adds no points of its own.
    for (const auto& v : vertices) {
        EXPECT_TRUE(v[0] == 0 || v[0] == 1000);
        EXPECT_TRUE(v[1] == 0 || v[1] == 500);
    }
    // A second polygon's indices are absolute.
    ASSERT_TRUE(triangulate_viewport_polygon(Polygon({{2000, 0}, {3000, 0}, {3000, 500}}, {}), tables, error));
    // The first polygon left 4 vertices and 2 triangles, so triangles from number 2 on must index
    // vertex 4 or later.
    for (std::size_t t = 2; t < triangles.size(); ++t)
        for (std::uint64_t i : triangles[t]) EXPECT_GE(i, 4u);
    // A degenerate polygon fails with the message, first error kept.
    ErrorHandler degenerate;
    // The three points are collinear, so there is no area to mesh.
    EXPECT_FALSE(triangulate_viewport_polygon(Polygon({{0, 0}, {1000, 0}, {2000, 0}}, {}), tables, degenerate));
    EXPECT_EQ(degenerate.message, "Unable to triangulate viewport polygon.");
}

// Adds half the absolute cross product of each triangle, so winding does not matter. Overlapping
// triangles count twice, which makes a wrong mesh show up as too large an area.
double mesh_area(const std::vector<ViewportRealPoint>& v, const std::vector<ViewportTriangle>& t) {
    double total = 0;
    for (const auto& tri : t) {
        const auto &a = v[tri[0]], &b = v[tri[1]], &c = v[tri[2]];
        total += 0.5 * std::fabs((b[0] - a[0]) * (c[1] - a[1]) - (c[0] - a[0]) * (b[1] - a[1]));
    }
    return total;
}

TEST(ViewportTriangulation, RepairPathMeshesSelfCrossingOutlines) {
    // A bow tie: two triangles of 25 square units each (in units of 1000 database units).
    {
        std::vector<ViewportRealPoint> v;
        std::vector<ViewportTriangle> t;
        std::vector<ViewportEdge> e;
        ErrorHandler error;
        // The diagonals meet at (5000, 5000), which is not an input vertex. Each wing has area 0.5
        // * 10000 * 5000 = 25e6. The wings wind in opposite directions, so the signed area of this
        // ring is 0 and could not serve as the expected value.
        ASSERT_TRUE(triangulate_viewport_polygon(Polygon({{0, 0}, {10000, 10000}, {10000, 0}, {0, 10000}}, {}),
                                                 {v, t, e}, error))
            << error.message;
        EXPECT_NEAR(mesh_area(v, t), 50e6, 1.0);
    }
    // The outline of a self-crossing path from a layout file: the union has a hole that
    // touches the vertex where two outer pieces meet, and goes to the smaller piece.
    {
        const std::vector<IntVector> ring = {{171380300,244149100},{171538700,244307500},{166943500,248902700},{170081500,252040700},{170114600,252040700},{170657700,251497600},{170657700,251165500},{171425700,251165500},{171425700,249924300},{171790200,249559800},{171790200,249358900},{171980000,249358900},{174568200,246770700},{170246800,242449300},{169331100,243365000},{172008800,246042700},{173988200,244063300},{174281000,244063300},{174400400,244063300},{174400400,244302100},{174281000,244302100},{174087000,244302100},{172008800,246380300},{168993500,243365000},{170246800,242111700},{174905800,246770700},{172078800,249597700},{172029000,249597700},{172029000,249658600},{171664500,250023100},{171664500,251404300},{170896500,251404300},{170896500,251596400},{170213400,252279500},{169982700,252279500},{166605900,248902700},{171201100,244307500},{171211500,244317900},{171127000,244233500},{171295900,244064600}};
        std::vector<ViewportRealPoint> v;
        std::vector<ViewportTriangle> t;
        std::vector<ViewportEdge> e;
        ErrorHandler error;
        ASSERT_TRUE(triangulate_viewport_polygon(Polygon(ring, {}), {v, t, e}, error)) << error.message;
        // A simple ring of these 40 points would give 38 triangles; more than 40 shows that the
        // mesh includes the crossing points.
        EXPECT_GT(t.size(), 40u);
        for (const auto& tri : t)
            for (std::uint64_t i : tri) EXPECT_LT(i, v.size());
    }
}

// A tiny scene built by hand: cell 0 places cell 1 in a 3 x 2 array; cell 1 has 5 shapes.
ViewportScene array_scene() {
    ViewportScene scene;
    scene.cells.resize(2);
    scene.cells[0].name = "TOP";
    // Ranges are {first, count} into the scene's shared tables. Cell 0 owns placement 0 and no
    // geometry of its own.
    scene.cells[0].placement_range = {0, 1};
    scene.cells[0].geometry_range = {0, 0};
    scene.cells[1].name = "LEAF";
    scene.cells[1].geometry_range = {0, 5};
    // An empty range that starts where the previous cell's placements end.
    scene.cells[1].placement_range = {1, 0};
    scene.cells[1].bounds = {{0, 0}, {100, 100}};
    scene.cells[1].bounds_valid = true;
    // Layers 7 and 3 repeat, so a layer list has to drop duplicates and keep the order of first
    // use: 7, 3, 5.
    const std::uint64_t layers[5] = {7, 3, 7, 5, 3};
    for (std::uint64_t g = 0; g < 5; ++g) {
        ViewportGeometryRecord record;
        record.cell = 1;
        record.layer = layers[g];
        record.bounds = {{static_cast<std::int64_t>(g) * 10, 0}, {static_cast<std::int64_t>(g) * 10 + 5, 5}};
        // Just the ranges are filled in, at 2 triangles and 4 edges per shape; this scene has no
        // mesh tables behind them.
        record.triangle_range = {2 * g, 2};
        record.edge_range = {4 * g, 4};
        scene.geometries.push_back(record);
    }
    ViewportPlacementRecord p;
    p.parent_cell = 0;
    p.child_cell = 1;
    p.columns = 3;
    p.rows = 2;
    scene.placements.push_back(p);
    return scene;
}

TEST(ViewportSummaries, CountsLayersAndDepth) {
    ViewportScene scene = array_scene();
    finish_viewport_scene_summaries(scene, true);
    // 3 * 2 instances of a leaf with 5 shapes make 30.
    EXPECT_EQ(scene.cells[0].effective_geometry_count, 30u);
    EXPECT_EQ(scene.cells[0].effective_instance_count, 6u);
    EXPECT_TRUE(scene.cells[0].bounds_valid);
    EXPECT_EQ(scene.hierarchy_depth, 1u);
    EXPECT_EQ(scene.cell_layer_lists[1], (std::vector<std::uint64_t>{7, 3, 5}));
    // The list covers a cell's own geometry, not that of its children, so TOP has none even though
    // 30 shapes are reachable from it.
    EXPECT_TRUE(scene.cell_layer_lists[0].empty());
    // -1 means no slot; TOP has no geometry, so the leaf gets the first slot, 0.
    EXPECT_EQ(scene.cells[0].geometry_slot, -1);
    EXPECT_EQ(scene.cells[1].geometry_slot, 0);

    // Zero columns: no counts, no validity, one level all the same.
    ViewportScene empty = array_scene();
    empty.placements[0].columns = 0;
    finish_viewport_scene_summaries(empty, true);
    EXPECT_EQ(empty.cells[0].effective_geometry_count, 0u);
    EXPECT_FALSE(empty.cells[0].bounds_valid);
    // Depth follows the placement itself, whether or not it yields an instance.
    EXPECT_EQ(empty.hierarchy_depth, 1u);
}

TEST(ViewportSummaries, SaturatingCountsOnDeepArrays) {
    // A chain of 40 cells, each placing the next in a 65535 x 65535 array, without recursion.
    ViewportScene scene;
    const std::uint64_t depth = 40;
    scene.cells.resize(depth);
    for (std::uint64_t c = 0; c < depth; ++c) {
        // Every cell but the last owns one placement, and the last cell alone owns the single
        // geometry.
        scene.cells[c].placement_range = {c, c + 1 < depth ? 1u : 0u};
        scene.cells[c].geometry_range = {0, c + 1 < depth ? 0u : 1u};
        if (c + 1 < depth) {
            ViewportPlacementRecord p;
            p.parent_cell = c;
            p.child_cell = c + 1;
            p.columns = 65535;
            p.rows = 65535;
            scene.placements.push_back(p);
        }
    }
    scene.geometries.resize(1);
    scene.geometries[0].cell = depth - 1;
    finish_viewport_scene_summaries(scene, false);
    // One level multiplies by 65535 * 65535 = 4294836225. Two levels still fit in 64 bits, the
    // third does not, and the count must then stay at the maximum instead of wrapping to a
    // plausible smaller number.
    EXPECT_EQ(scene.cells[0].effective_geometry_count, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(scene.hierarchy_depth, depth - 1);
}

TEST(ViewportSummaries, ResidentSlotsAndDominantLayer) {
    ViewportScene scene;
    scene.cells.resize(3);
    // 4097 records are too many for a resident slot, and cell 1 has none, so cell 2 receives slot
    // 0.
    scene.cells[0].geometry_range = {0, 4097};
    scene.cells[1].geometry_range = {4097, 0};
    scene.cells[2].geometry_range = {4097, 3};
    scene.layers.resize(3);
    scene.layers[1].layer = {9, 1};
    scene.layers[2].layer = {4, 0};
    scene.geometries.resize(4100);
    // Equal weight on layers 1 and 2: the smaller id wins; a line counts 1.
    scene.geometries[4097] = {2, 2, 2, {{0, 0}, {10, 10}}};
    scene.geometries[4098] = {2, 1, 2, {{0, 0}, {10, 10}}};
    scene.geometries[4099] = {2, 0, 3, {{0, 0}, {10, 0}}};
    scene.assign_resident_slots();
    EXPECT_EQ(scene.cells[0].geometry_slot, -1);
    EXPECT_EQ(scene.cells[1].geometry_slot, -1);
    EXPECT_EQ(scene.cells[2].geometry_slot, 0);
    const ViewportDominantLayer dominant = scene.dominant_layer(scene.cells[2]);
    // The tie is settled by the index into the layer table: index 1 wins over 2, although its
    // layer number 9 is larger than 4.
    EXPECT_EQ(dominant.layer, 9u);
    EXPECT_EQ(dominant.datatype, 1u);
    EXPECT_FALSE(dominant.sampled);
    // A cell without geometry reports this value in place of a layer number.
    EXPECT_EQ(scene.dominant_layer(scene.cells[1]).layer, 0xffffffffu);
}

TEST(ViewportGrids, BinsAndUnbinnedList) {
    struct Case {
        std::uint64_t count;
        std::int64_t width, height;
        std::uint32_t columns, rows;
    };
    // The figures fit 64 records per bin: 65 records need 2 bins, and columns is the square root
    // of bins * width / height, rounded up. For 1000 by 10 that is sqrt(200), so 15 columns and
    // one row. A zero width still gets one column.
    const Case cases[] = {{64, 100, 100, 1, 1}, {65, 100, 100, 2, 1}, {65, 1000, 10, 15, 1}, {65, 10, 1000, 1, 2}, {65, 0, 1000, 1, 2}};
    for (const Case& c : cases) {
        ViewportScene scene;
        scene.cells.resize(1);
        scene.cells[0].geometry_range = {0, c.count};
        scene.cells[0].bounds = {{0, 0}, {c.width, c.height}};
        scene.geometries.resize(c.count);
        scene.build_cell_grids();
        EXPECT_EQ(scene.cell_grids[0].columns, c.columns) << c.count << " " << c.width;
        EXPECT_EQ(scene.cell_grids[0].rows, c.rows) << c.count << " " << c.width;
    }
    // One record spanning 3 x 2 bins goes only to the unbinned list; one on the right border
    // lands in the last column; a cell without geometry has the empty grid.
    ViewportScene scene;
    scene.cells.resize(2);
    // 6400 records give 100 bins, 10 by 10, each 100 units wide and high.
    scene.cells[0].geometry_range = {0, 6400};
    scene.cells[0].bounds = {{0, 0}, {1000, 1000}};
    scene.cells[1].geometry_range = {6400, 0};
    scene.geometries.resize(6400);
    // The box covers columns 0 to 2 and rows 0 to 1, six bins in all.
    scene.geometries[0].bounds = {{0, 0}, {250, 150}};
    // x = 1000 would compute as column 10, so it must be clamped to 9 or the record would fall
    // outside the grid.
    scene.geometries[1].bounds = {{1000, 0}, {1000, 0}};
    scene.build_cell_grids();
    const ViewportCellGrid grid = scene.cell_grid(0);
    ASSERT_EQ(grid.columns * grid.rows, 100u);
    // Heads and next fields index the grid_bin table, and -1 ends a chain. A next of -1 below
    // means record 0 is alone in the unbinned list.
    ASSERT_GE(grid.unbinned_head, 0);
    EXPECT_EQ(scene.grid_bin(static_cast<std::uint64_t>(grid.unbinned_head)).geometry, 0);
    EXPECT_EQ(scene.grid_bin(static_cast<std::uint64_t>(grid.unbinned_head)).next, -1);
    // The grid_item table holds one chain head per bin, row by row, so first + columns - 1 is the
    // last bin of the first row.
    const std::int64_t corner_head = scene.grid_item(grid.bin_range.first + grid.columns - 1);
    ASSERT_GE(corner_head, 0);
    EXPECT_EQ(scene.grid_bin(static_cast<std::uint64_t>(corner_head)).geometry, 1);
    const ViewportCellGrid none = scene.cell_grid(1);
    EXPECT_EQ(none.bin_range.count, 0u);
    EXPECT_EQ(none.bin_range.first, scene.grid_items.size());
    EXPECT_EQ(none.unbinned_head, -1);
}

TEST(ViewportScene, OutOfRangeReadsAreEmptyAndMarkMappedScenes) {
    ViewportScene scene = array_scene();
    // The scene has 5 records, so index 5 is the first outside and returns a default record.
    EXPECT_EQ(scene.geometry_record(5).source_type, 2u);
    EXPECT_EQ(scene.geometry_record(5).bounds, (ViewportIntBox{}));
    EXPECT_TRUE(scene.is_valid());
    EXPECT_EQ(scene.placement_record(9).scaling, 1.0);
    // Failures are recorded in this object. Without one the reads above left no trace, so the
    // scene still counts as valid until the next bad read.
    scene.validation = std::make_shared<ViewportSceneValidation>();
    EXPECT_TRUE(scene.is_valid());
    // The coordinate table is empty, so index 0 is already out of range.
    scene.coordinate(0);
    ErrorHandler status;
    EXPECT_FALSE(scene.require_valid(status));
    EXPECT_EQ(status.message, "Viewport scene sidecar validation failed.");
}

std::shared_ptr<Component> make(const std::string& name) {
    auto c = std::make_shared<Component>();
    c->name = name;
    return c;
}

TEST(ViewportFromComponent, CellsBreadthFirstWithSharedChild) {
    auto top = make("TOP");
    auto mid = make("MID");
    auto leaf = make("LEAF");
    leaf->structures[{1, 0}].push_back(Rectangle::from_center({0, 0}, {1000, 600}, 0.0));
    leaf->labels[{5, 20}].push_back(std::make_shared<Label>("x", IntVector{10, 20}, 0, 0.0, 1.0, false));
    auto direct = std::make_shared<Reference>(leaf);
    direct->origin = {5000, 0};
    auto through = std::make_shared<Reference>(mid);
    through->repetition.columns = 3;
    through->repetition.rows = 2;
    through->repetition.spacing = {2000, 1000};
    // The order decides the cell numbers: MID is met first and becomes cell 1, and LEAF becomes
    // cell 2.
    top->references = {through, direct};
    mid->references = {std::make_shared<Reference>(leaf)};

    ErrorHandler status;
    auto scene = build_viewport_scene_from_component(top, nullptr, status);
    ASSERT_TRUE(scene) << status.message;
    ASSERT_EQ(scene->cells.size(), 3u);
    EXPECT_EQ(scene->cells[0].name, "TOP");
    EXPECT_EQ(scene->cells[1].name, "MID");
    EXPECT_EQ(scene->cells[2].name, "LEAF");
    EXPECT_EQ(scene->placements.size(), 3u);
    EXPECT_EQ(scene->placements[0].child_cell, 1u);
    EXPECT_EQ(scene->placements[1].child_cell, 2u);
    // MID's reference leads to the same cell 2 as TOP's; the shared leaf is stored once.
    EXPECT_EQ(scene->placements[2].child_cell, 2u);
    // Each stored placement counts once with its own array size, 6 + 1 + 1 = 8, without
    // multiplying down the tree.
    EXPECT_EQ(scene->instance_count, 8u);
    EXPECT_EQ(scene->hierarchy_depth, 2u);
    // Here the tree is multiplied out: 6 leaves through MID and 1 direct. The label is not
    // geometry and is not counted.
    EXPECT_EQ(scene->cells[0].effective_geometry_count, 7u);
    // Layers in key order with default patterns: (1, 0) gets 3, (5, 20) gets 2 + 15 mod 14.
    ASSERT_EQ(scene->layers.size(), 2u);
    EXPECT_EQ(scene->layers[0].pattern, 3u);
    EXPECT_EQ(scene->layers[1].pattern, 3u);
    EXPECT_EQ(scene->layers[1].layer, (std::array<std::uint32_t, 2>{5, 20}));
    // The leaf rectangle: 4 coordinates, one ring, 2 triangles, 4 edges.
    const ViewportGeometryRecord g = scene->geometry_record(0);
    EXPECT_EQ(g.cell, 2u);
    EXPECT_EQ(g.source_type, 0u);
    EXPECT_EQ(g.bounds, (ViewportIntBox{{-500, -300}, {500, 300}}));
    EXPECT_EQ(g.coordinate_range.count, 4u);
    EXPECT_EQ(g.ring_range.count, 1u);
    EXPECT_EQ(g.triangle_range.count, 2u);
    EXPECT_EQ(g.edge_range.count, 4u);
    // The end is exclusive: ring 0 uses coordinates 0 to 3.
    EXPECT_EQ(scene->ring_end(0), 4u);
    // Top bounds cover the array's far corner and the direct placement.
    EXPECT_TRUE(scene->cells[0].bounds_valid);
    EXPECT_EQ(scene->cells[0].bounds.min.x, -500);
    // The direct leaf reaches 5000 + 500, farther than the array's 2 * 2000 + 500 = 4500. In y the
    // second array row decides, with 1000 + 300.
    EXPECT_EQ(scene->cells[0].bounds.max.x, 5500);
    EXPECT_EQ(scene->cells[0].bounds.max.y, 1300);
    // The ranges of consecutive cells follow each other.
    EXPECT_EQ(scene->cells[0].geometry_range, (ViewportRecordRange{0, 0}));
    EXPECT_EQ(scene->cells[2].geometry_range, (ViewportRecordRange{0, 1}));
    // LEAF places nothing; its empty range starts after the three placements of TOP and MID.
    EXPECT_EQ(scene->cells[2].placement_range.first, 3u);
    EXPECT_EQ(scene->labels.size(), 1u);
}

TEST(ViewportFromComponent, Errors) {
    ErrorHandler status;
    EXPECT_FALSE(build_viewport_scene_from_component(nullptr, nullptr, status));
    EXPECT_EQ(status.message, "Viewport scene requires a component.");

    auto top = make("TOP");
    top->references.push_back(nullptr);
    // The handler keeps its first error, so it is reset before each case; otherwise the old
    // message would be compared.
    status = {};
    EXPECT_FALSE(build_viewport_scene_from_component(top, nullptr, status));
    EXPECT_EQ(status.message, "Viewport scene found a null reference.");

    top->references = {std::make_shared<Reference>(nullptr)};
    status = {};
    EXPECT_FALSE(build_viewport_scene_from_component(top, nullptr, status));
    EXPECT_EQ(status.message, "Viewport scene reference is missing a component.");

    auto child = make("CHILD");
    child->structures[{1, 0}].push_back(Rectangle::from_center({0, 0}, {10, 10}, 0.0));
    auto huge = std::make_shared<Reference>(child);
    // (2^32 - 1)^2 still fits in 64 bits, so one such array is accepted by the count. The second
    // one pushes the sum over the limit.
    huge->repetition.columns = 4294967295u;
    huge->repetition.rows = 4294967295u;
    auto huge2 = std::make_shared<Reference>(child);
    huge2->repetition = huge->repetition;
    top->references = {huge, huge2};
    status = {};
    EXPECT_FALSE(build_viewport_scene_from_component(top, nullptr, status));
    EXPECT_EQ(status.message, "Viewport scene instance count overflow.");

    // Dropping the huge references leaves the null structure as the one fault that can be
    // reported.
    top->references.clear();
    top->structures[{1, 0}].push_back(nullptr);
    status = {};
    EXPECT_FALSE(build_viewport_scene_from_component(top, nullptr, status));
    EXPECT_EQ(status.message, "Viewport scene found a null structure.");
}

}  // namespace

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include "viewport/viewport_mapping.h"

namespace {

TEST(ViewportMapping, MapsWholeFilesAndRefusesEmptyOnes) {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char directory[] = "/tmp/viewport_mapping_XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string full = std::string(directory) + "/full.bin", empty = std::string(directory) + "/empty.bin";
    // The temporary stream is destroyed at the end of the statement, which writes and closes the
    // file before it is mapped.
    std::ofstream(full, std::ios::binary) << "sidecar bytes";
    std::ofstream(empty, std::ios::binary).flush();
    {
        auto mapping = zolt::map_sidecar_file(full);
        ASSERT_TRUE(mapping);
        EXPECT_EQ(mapping->length, 13u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(mapping->data), 13), "sidecar bytes");
        // The bytes stay readable after the file is gone.
        std::remove(full.c_str());
        // On POSIX, removing a file takes away its name; the contents live on while a mapping
        // still uses them.
        EXPECT_EQ(mapping->data[0], 's');
    }
    // POSIX mmap refuses a length of 0, so an empty file yields no mapping, just like the missing
    // file below.
    EXPECT_FALSE(zolt::map_sidecar_file(empty));
    EXPECT_FALSE(zolt::map_sidecar_file(std::string(directory) + "/missing.bin"));
    std::remove(empty.c_str());
    // rmdir works on empty directories only, so both files have to be removed before it.
    rmdir(directory);
}

}  // namespace

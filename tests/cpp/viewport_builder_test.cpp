// The viewport scene builder driven directly through its layout events.
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "core/base/config.h"
#include "layout/builder/compact_builder.h"
#include "viewport/viewport_builder.h"
#include "viewport/viewport_geometry.h"

namespace {

using namespace zolt;

// The fraction is passed on as given, neither reduced nor checked, so a scale of 0/1 can reach
// set_scale and be refused there.
layout::Rational ratio(long n, long d) {
    layout::Rational r;
    r.numerator = n;
    r.denominator = d;
    return r;
}

// The error handler must stay above the builder: members are constructed in declaration order and
// the builder takes the handler in its constructor. The tests read failures from this handler
// after a builder call returns false.
struct Fixture {
    ErrorHandler error;
    ViewportSceneBuilder builder{nullptr, std::nullopt, error};
    // With a scale of 100/1, a file coordinate of 10 becomes 1000 in the scene. Tests that need
    // another scale, or a named top cell, construct their own builder instead.
    Fixture() { EXPECT_TRUE(builder.set_scale(ratio(100, 1))); }
};

TEST(ViewportBuilder, SetScale) {
    ErrorHandler error;
    ViewportSceneBuilder builder(nullptr, std::nullopt, error);
    EXPECT_FALSE(builder.set_scale(ratio(0, 1)));
    EXPECT_TRUE(builder.set_scale(ratio(1, 1)));
    // 1/1 must give exactly 1.0, while 1/3 has no exact double, so that one is compared with a
    // tolerance of a few units in the last place.
    EXPECT_EQ(builder.scale_factor, 1.0);
    EXPECT_TRUE(builder.set_scale(ratio(1, 3)));
    EXPECT_DOUBLE_EQ(builder.scale_factor, 1.0 / 3.0);
}

TEST(ViewportBuilder, UniqueNames) {
    struct Case {
        std::vector<std::string> given, expected;
    };
    // A suffix is tried against the names already handed out. In the second case A_DUPLICATE_1
    // came from the input, so the third cell moves on to 2. In the third case the generated name
    // came first, so the cell that really carries it in the input is the one that gets a further
    // suffix. An empty name follows the same rule.
    const Case cases[] = {
        {{"A", "A", "A"}, {"A", "A_DUPLICATE_1", "A_DUPLICATE_2"}},
        {{"A", "A_DUPLICATE_1", "A"}, {"A", "A_DUPLICATE_1", "A_DUPLICATE_2"}},
        {{"A", "A", "A_DUPLICATE_1"}, {"A", "A_DUPLICATE_1", "A_DUPLICATE_1_DUPLICATE_1"}},
        {{"", ""}, {"", "_DUPLICATE_1"}},
    };
    for (const Case& c : cases) {
        Fixture f;
        for (const std::string& name : c.given) f.builder.begin_cell(name);
        for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_EQ(f.builder.cells[i].name, c.expected[i]);
        // The map is keyed by the name as read, not by the unique one, and the first cell to use a
        // name keeps the entry. Later duplicates do not replace index 0.
        EXPECT_EQ(f.builder.first_cell_by_source_name.at(c.given[0]), 0u);
    }
}

TEST(ViewportBuilder, RenameCellsRenumbersDuplicates) {
    Fixture f;
    f.builder.begin_cell("x");
    f.builder.begin_cell("y");
    // Two different names map to the same new one, so uniqueness has to be worked out again after
    // the renaming. The lookup by source name must follow too, otherwise placements that target A
    // would not find cell 0.
    f.builder.rename_cells({{"x", "A"}, {"y", "A"}});
    EXPECT_EQ(f.builder.cells[0].name, "A");
    EXPECT_EQ(f.builder.cells[1].name, "A_DUPLICATE_1");
    EXPECT_EQ(f.builder.first_cell_by_source_name.at("A"), 0u);
}

TEST(ViewportBuilder, DependencyCycles) {
    // The parent is a cell index but the target is a name. The target can therefore be a cell that
    // does not exist, which the second block relies on.
    auto placement = [](std::uint64_t parent, const std::string& target) {
        layout::Placement p;
        p.cell = parent;
        p.target = target;
        return p;
    };
    {
        Fixture f;
        f.builder.begin_cell("A");
        auto p = placement(0, "A");
        // A cell that places itself is the shortest possible cycle.
        ASSERT_TRUE(f.builder.add_placement(p));
        EXPECT_TRUE(f.builder.has_dependency_cycle());
    }
    {
        Fixture f;
        f.builder.begin_cell("A");
        f.builder.begin_cell("B");
        auto a = placement(0, "B"), b = placement(1, "A"), missing = placement(1, "NONE");
        // A target that no cell carries is accepted here and adds no edge to the cycle check. The
        // check can be asked between additions and answers for the placements added so far: first
        // none, then A to B and B to A.
        ASSERT_TRUE(f.builder.add_placement(missing));
        EXPECT_FALSE(f.builder.has_dependency_cycle());
        ASSERT_TRUE(f.builder.add_placement(a));
        ASSERT_TRUE(f.builder.add_placement(b));
        EXPECT_TRUE(f.builder.has_dependency_cycle());
    }
    {
        // A deep chain without a cycle, iteratively.
        Fixture f;
        // A walk that recursed once per level could exhaust the call stack at this depth.
        const int depth = 100000;
        for (int i = 0; i < depth; ++i) f.builder.begin_cell("C" + std::to_string(i));
        // The last cell gets no child, so the chain stays open and C0 is the one cell nobody
        // places, which makes it the top cell.
        for (int i = 0; i + 1 < depth; ++i) {
            auto p = placement(i, "C" + std::to_string(i + 1));
            ASSERT_TRUE(f.builder.add_placement(p));
        }
        EXPECT_FALSE(f.builder.has_dependency_cycle());
        auto scene = f.builder.finish_scene(true);
        ASSERT_TRUE(scene) << f.error.message;
        // Depth counts the steps between cells, not the cells: 100000 cells in a chain give 99999.
        EXPECT_EQ(scene->hierarchy_depth, static_cast<std::uint64_t>(depth - 1));
    }
}

TEST(ViewportBuilder, Placements) {
    Fixture f;
    f.builder.begin_cell("TOP");
    ViewportBuilderPlacement plain;
    // The origin is scaled like any other coordinate: 10 and 20 times 100 give 1000 and 2000. A
    // single repetition counts as one instance.
    ASSERT_TRUE(f.builder.fill_placement(10, 20, layout::single_repetition(), plain));
    EXPECT_EQ(plain.record.origin, (ViewportIntPoint{1000, 2000}));
    EXPECT_EQ(plain.record.displacement, (ViewportRealPoint{1000.0, 2000.0}));
    EXPECT_EQ(plain.record.instance_count(), 1u);

    layout::Repetition array;
    array.kind = layout::Repetition::Grid;
    array.columns = 3;
    array.rows = 2;
    array.column_step = {300, 0};
    array.row_step = {0, 50};
    // A grid step is the stored vector divided by its divisor. Columns step by 300 / 3 = 100 file
    // units, or 10000 after scaling, and rows by 50 / 2 = 25, or 2500.
    array.step_divisors[0] = 3;
    array.step_divisors[1] = 2;
    ViewportBuilderPlacement grid;
    ASSERT_TRUE(f.builder.fill_placement(0, 0, array, grid));
    EXPECT_EQ(grid.record.column_step, (ViewportRealPoint{10000.0, 0.0}));
    EXPECT_EQ(grid.record.row_step, (ViewportRealPoint{0.0, 2500.0}));
    // Spacing is the whole-number pitch along x and y, available here because both steps lie on an
    // axis and every position falls on whole units.
    EXPECT_EQ(grid.record.spacing, (ViewportIntPoint{10000, 2500}));

    // The row step now has both an x and a y part, so no pitch along the axes describes the grid.
    // The placement is still accepted, and a spacing of zero marks the case.
    array.row_step = {5, 50};
    ViewportBuilderPlacement skew;
    ASSERT_TRUE(f.builder.fill_placement(0, 0, array, skew));
    EXPECT_EQ(skew.record.spacing, (ViewportIntPoint{0, 0}));

    // The copy keeps the skewed rows but steps its columns by about 2.1e18, which still fits 64
    // bits. Scaling by 100 takes it to about 2.1e20, past the limit of about 9.2e18, so the far
    // end must be refused rather than wrap round.
    layout::Repetition far = array;
    far.columns = 60000;
    far.column_step = {std::numeric_limits<std::int32_t>::max() * 1000000000L, 0};
    far.step_divisors[0] = 1;
    ViewportBuilderPlacement overflow;
    EXPECT_FALSE(f.builder.fill_placement(0, 0, far, overflow));
    EXPECT_EQ(f.error.message, "layout repetition endpoint exceeds the coordinate range");
}

// Instance (i, j) of a grid placed one by one, as load_layout's own test places every instance.
bool placed_instance(const layout::Placement& p, const layout::Rational& scale, std::uint32_t i, std::uint32_t j,
                     std::int64_t& x, std::int64_t& y) {
    using layout::BigInt;
    // The position is (origin + i * column step / d1 + j * row step / d2) * scale, kept as one
    // exact fraction over d and rounded once at the end. Rounding the steps first would add up
    // errors along the grid.
    const layout::Repetition& r = p.repetition;
    // The divisors are widened before they are multiplied, so that neither the common denominator
    // nor the numerators built from it can overflow.
    const BigInt d1 = r.step_divisors[0], d2 = r.step_divisors[1];
    const BigInt d = d1 * d2 * scale.denominator;
    auto one = [&](std::int64_t o, std::int64_t c, std::int64_t w, std::int64_t& out) {
        const BigInt n = (BigInt(o) * d1 * d2 + BigInt(i) * c * d2 + BigInt(j) * w * d1) * scale.numerator;
        // The division works on the absolute value and the sign is put back afterwards, which
        // sends halves away from zero on both sides. For n = -5 and d = 2, the quotient is 2 with
        // remainder 1; twice 1 reaches 2, so q becomes 3 and the result is -3.
        BigInt a = n < 0 ? BigInt(-n) : n;
        BigInt q = a / d;
        if (2 * (a - q * d) >= d) ++q;
        if (n < 0) q = -q;
        // A result outside 64 bits leaves the output unwritten and reports false, so callers may
        // use the coordinates only after a true return.
        if (!layout::fits_int64(q)) return false;
        out = static_cast<std::int64_t>(q);
        return true;
    };
    // The y coordinate is not computed when x already failed.
    return one(p.origin.x, r.column_step.x, r.row_step.x, x) && one(p.origin.y, r.column_step.y, r.row_step.y, y);
}

bool every_instance_on_lattice(const layout::Placement& p, const layout::Rational& scale) {
    bool transposed = false;
    // A grid whose steps do not follow the axes has no lattice to test, so the answer is no before
    // any instance is placed.
    if (!layout::lattice_axes(p.repetition, transposed)) return false;
    const layout::Repetition& r = p.repetition;
    // The lattice check counts along x first and y second. In a transposed grid the columns run
    // along y, so the two indices are swapped on the way in. The counts passed to grid_spacing are
    // swapped in the same way; changing only one of them would test instances that do not exist.
    auto at = [&](std::uint32_t kx, std::uint32_t ky, std::int64_t& x, std::int64_t& y) {
        return transposed ? placed_instance(p, scale, ky, kx, x, y) : placed_instance(p, scale, kx, ky, x, y);
    };
    std::int64_t x0 = 0, y0 = 0, sx = 0, sy = 0;
    // The start and spacing found are not used, only the verdict. Anything other than even counts
    // as not staying a lattice.
    return layout::grid_spacing(at, transposed ? r.rows : r.columns, transposed ? r.columns : r.rows, x0, y0, sx, sy) ==
           layout::GridSpacing::even;
}

// The verdict on a grid, from a few of its instances, is the one placing all of them gives:
// fractional steps that drift off the lattice, positions that cross zero (where rounding halves
// away from zero turns), grids across the axes and scales that are fractions.
TEST(ViewportBuilder, GridVerdictFromItsEndsMatchesPlacingEveryInstance) {
    const layout::Rational scales[] = {ratio(1, 1), ratio(2, 3), ratio(100, 1), ratio(1, 7), ratio(5, 2)};
    // The fixed seed makes a failing trial repeatable with the same standard library. The
    // distribution's mapping may differ between libraries, so the counts at the end are lower
    // limits rather than exact numbers.
    std::mt19937_64 random(20261228);
    auto pick = [&](long lo, long hi) { return std::uniform_int_distribution<long>(lo, hi)(random); };
    int even = 0, uneven = 0;
    for (int trial = 0; trial < 6000; ++trial) {
        // Scale follows the trial number modulo 5 and orientation follows it modulo 3. As these
        // share no factor, the 15 combinations come round in turn, 400 trials each.
        const layout::Rational& scale = scales[trial % 5];
        ErrorHandler error;
        ViewportSceneBuilder builder(nullptr, std::nullopt, error);
        ASSERT_TRUE(builder.set_scale(scale));
        layout::Placement p;
        p.origin = {pick(-40, 40), pick(-40, 40)};
        layout::Repetition& r = p.repetition;
        r.kind = layout::Repetition::Grid;
        r.columns = static_cast<std::uint32_t>(pick(1, 40));
        r.rows = static_cast<std::uint32_t>(pick(1, 40));
        // Divisors above 1 make the uneven cases. A step of 5/2 at scale 1 from origin 0 lands on
        // 0, 2.5, 5, 7.5, which rounds to 0, 3, 5, 8, with gaps of 3, 2, 3.
        r.step_divisors[0] = static_cast<std::uint32_t>(pick(1, 9));
        r.step_divisors[1] = static_cast<std::uint32_t>(pick(1, 9));
        const bool across = trial % 3 == 0;
        const long a = pick(-30, 30), b = pick(-30, 30);
        // Across means that columns step along y and rows along x. Either step may also be drawn
        // as zero, so instances that coincide are part of the comparison.
        r.column_step = across ? IntVector{0, a} : IntVector{a, 0};
        r.row_step = across ? IntVector{b, 0} : IntVector{0, b};
        const bool expected = every_instance_on_lattice(p, scale);
        (expected ? even : uneven)++;
        // The expected verdict comes from exact arithmetic in this file, independent of the
        // builder. The assertion stops at the first mismatch and prints the inputs needed to
        // rebuild that grid by hand.
        ASSERT_EQ(builder.grid_stays_array(p), expected)
            << "trial " << trial << " origin " << p.origin.x << "," << p.origin.y << " steps " << a << "/"
            << r.step_divisors[0] << ", " << b << "/" << r.step_divisors[1] << " counts " << r.columns << "x" << r.rows;
    }
    // Both verdicts are well represented.
    EXPECT_GT(even, 600);
    // Without these two limits the loop could pass while nearly all its grids gave the same
    // verdict, and a function that returned a constant would go unnoticed.
    EXPECT_GT(uneven, 600);

    // A step of 20 + 1/32767 units leaves the lattice only half way along 32767 columns; whole
    // steps stay on it.
    ErrorHandler error;
    ViewportSceneBuilder builder(nullptr, std::nullopt, error);
    ASSERT_TRUE(builder.set_scale(ratio(1, 1)));
    layout::Placement p;
    p.repetition.kind = layout::Repetition::Grid;
    p.repetition.columns = p.repetition.rows = 32767;
    p.repetition.step_divisors[0] = p.repetition.step_divisors[1] = 32767;
    p.repetition.row_step = {0, 20 * 32767};
    // At column i the drift is i / 32767 of a unit. Column 1 still rounds to 20, but column 16384
    // is the first with a drift above one half and lands on 327681 instead of 327680. With -1 it
    // lands on 327679. A check of the first columns alone would miss both.
    for (const long extra : {0, 1, -1}) {
        p.repetition.column_step = {20 * 32767 + extra, 0};
        EXPECT_EQ(builder.grid_stays_array(p), extra == 0);
        EXPECT_EQ(every_instance_on_lattice(p, ratio(1, 1)), extra == 0);
    }
}

TEST(ViewportBuilder, ExplicitOffsetsAreRoundedAsAbsolutePositions) {
    ErrorHandler error;
    ViewportSceneBuilder builder(nullptr, std::nullopt, error);
    ASSERT_TRUE(builder.set_scale(ratio(2, 3)));
    builder.begin_cell("TOP");
    layout::Repetition list;
    list.kind = layout::Repetition::Explicit;
    list.displacements = {{0, 0}, {5, 0}};
    ViewportBuilderPlacement p;
    ASSERT_TRUE(builder.fill_placement(1, 0, list, p));
    // round(6 * 2/3) - round(1 * 2/3) = 4 - 1, not round(5 * 2/3) = 3.
    ASSERT_EQ(p.points.size(), 2u);
    EXPECT_EQ(p.points[0], (ViewportIntPoint{0, 0}));
    EXPECT_EQ(p.points[1], (ViewportIntPoint{3, 0}));
    // An explicit list is recorded as a single run of columns, one per listed offset, and the
    // repetition kind tells it apart from a grid.
    EXPECT_EQ(p.record.columns, 2u);
    EXPECT_EQ(p.record.repetition_kind, 1u);
}

TEST(ViewportBuilder, ShapesSnapClassifyAndEncodeRectangles) {
    Fixture f;
    const std::uint64_t top = f.builder.begin_cell("TOP");
    const Layer layer{1, 0};
    // The closing point repeats the first.
    std::vector<IntVector> square = {{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}};
    ASSERT_TRUE(f.builder.add_polygon(top, false, layer, square, layout::single_repetition(), nullptr, 7));
    // The same kind of rectangle traversed in the other direction must still be recognised, and
    // only its corner code may differ.
    std::vector<IntVector> clockwise = {{20, 0}, {20, 10}, {30, 10}, {30, 0}};
    ASSERT_TRUE(f.builder.add_polygon(top, false, layer, clockwise, layout::single_repetition(), nullptr, 8));
    // These are the four corners of a box, but the ring jumps along the diagonals and crosses
    // itself. Looking at the points without their order would wrongly take it for a rectangle.
    std::vector<IntVector> crossing = {{40, 0}, {50, 10}, {50, 0}, {40, 10}};
    ASSERT_TRUE(f.builder.add_polygon(top, false, layer, crossing, layout::single_repetition(), nullptr, 9));
    // Through the staging files and back.
    const auto scene = f.builder.finish_scene(true);
    ASSERT_TRUE(scene) << f.error.message;
    const ViewportScene& rows = *scene;
    ASSERT_EQ(rows.geometries.size(), 3u);
    EXPECT_TRUE(rows.geometries[0].implicit_rectangle);
    EXPECT_EQ(rows.geometries[0].source_type, 0u);
    EXPECT_EQ(rows.geometries[0].source_tag, 7u);
    // Five points went in and four are stored, since the repeated closing point is dropped.
    EXPECT_EQ(rows.geometries[0].coordinate_range.count, 4u);
    EXPECT_TRUE(rows.geometries[1].implicit_rectangle);
    // The low eight bits hold four corner numbers of two bits each in ring order, so rings that
    // run in opposite directions must differ there.
    EXPECT_NE(rows.geometries[0].corner_code & 0xff, rows.geometries[1].corner_code & 0xff);
    EXPECT_FALSE(rows.geometries[2].implicit_rectangle);
    EXPECT_EQ(rows.geometries[2].source_type, 2u);
    // The code reproduces the stored corners.
    const ViewportGeometryRecord& r = rows.geometries[0];
    for (unsigned k = 0; k < 4; ++k) {
        // Corner k sits at bits 2k and 2k + 1; for k = 2 the code is shifted by 4 and masked with
        // 3. A rectangle can thus be rebuilt from its bounds and this code, in the order in which
        // its points are stored.
        const ViewportIntPoint corner = rect_corner(r.bounds, (r.corner_code >> (2 * k)) & 3u);
        EXPECT_EQ(corner, rows.coordinates[r.coordinate_range.first + k]);
    }

    // Dropping the repeated point leaves two distinct points, which enclose no area. Such a
    // polygon is an error, unlike a path without area, which is accepted and left out.
    std::vector<IntVector> collapsing = {{0, 0}, {0, 0}, {10, 0}};
    EXPECT_FALSE(f.builder.add_polygon(top, false, layer, collapsing, layout::single_repetition(), nullptr, 0));
    EXPECT_EQ(f.error.message, "layout area is degenerate after snapping to config.grid");
}

TEST(ViewportBuilder, AreaSnappingHalvesUp) {
    ErrorHandler error;
    ViewportSceneBuilder builder(nullptr, std::nullopt, error);
    ASSERT_TRUE(builder.set_scale(ratio(1, 1)));
    builder.begin_cell("TOP");
    // At scale 1 the numbers reach the snapping unchanged and end on multiples of 100. Halves go
    // towards plus infinity: 150 becomes 200 but -150 becomes -100, while -151 is past the half
    // and becomes -200. Placement origins round differently, with halves away from zero, so the
    // two rules must not be merged.
    std::vector<IntVector> ring = {{150, -150}, {1000, -151}, {149, 1000}};
    ASSERT_TRUE(builder.add_polygon(0, false, {1, 0}, ring, layout::single_repetition(), nullptr, 0)) << error.message;
    const auto scene = builder.finish_scene(true);
    ASSERT_TRUE(scene) << error.message;
    const auto& c = scene->coordinates;
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0], (ViewportIntPoint{200, -100}));
    EXPECT_EQ(c[1], (ViewportIntPoint{1000, -200}));
    EXPECT_EQ(c[2], (ViewportIntPoint{100, 1000}));
}

TEST(ViewportBuilder, CircleAndPathErrors) {
    struct Case {
        std::int64_t radius;
        const char* message;
    };
    // Zero and negative radii are refused for different reasons and must keep separate messages.
    for (const Case& c : {Case{0, "OASIS circle is degenerate after coordinate conversion"},
                          Case{-1, "OASIS circle radius exceeds the supported range"}}) {
        // A new fixture for each radius keeps the first message from being mistaken for the
        // second.
        Fixture f;
        const std::uint64_t top = f.builder.begin_cell("TOP");
        EXPECT_FALSE(f.builder.add_circle(top, {1, 0}, 0, 0, c.radius, layout::single_repetition(), nullptr, 0));
        EXPECT_EQ(f.error.message, c.message);
    }
    {
        Fixture f;
        const std::uint64_t top = f.builder.begin_cell("TOP");
        ASSERT_TRUE(f.builder.add_circle(top, {1, 0}, 0, 0, 100, layout::single_repetition(), nullptr, 0));
        const auto scene = f.builder.finish_scene(true);
        ASSERT_TRUE(scene) << f.error.message;
        const auto& g = scene->geometries.at(0);
        EXPECT_EQ(g.source_type, 1u);
        // The radius scales to 10000, and the outline has to touch the circle's extreme points on
        // all four sides for the box to come out exact.
        EXPECT_EQ(g.bounds, (ViewportIntBox{{-10000, -10000}, {10000, 10000}}));
        // The mesh holds the outline's points plus three vertices for each triangle, so triangles
        // do not share the outline's rows. Code that sizes buffers from the coordinate count alone
        // would fall short.
        EXPECT_EQ(g.mesh_vertex_range.count, g.coordinate_range.count + 3 * g.triangle_range.count);
    }
    ErrorHandler error;
    ViewportSceneBuilder builder(nullptr, std::nullopt, error);
    ASSERT_TRUE(builder.set_scale(ratio(1, 1)));
    const std::uint64_t top = builder.begin_cell("TOP");
    std::vector<IntVector> points = {{0, 0}, {1000, 0}};
    // Paths are not snapped as areas are: a value off the grid is refused. A width of 150 fails
    // here, while 200 is accepted further down.
    EXPECT_FALSE(builder.add_path(top, {1, 0}, points, 150, true, 0, 0, 0, layout::single_repetition(), nullptr, 0));
    EXPECT_EQ(error.message, "layout path width or extension is not representable on the configured Path grid");
    ErrorHandler error2;
    ViewportSceneBuilder builder2(nullptr, std::nullopt, error2);
    ASSERT_TRUE(builder2.set_scale(ratio(1, 1)));
    builder2.begin_cell("TOP");
    // With the valid width of 200, only the x of 25 can be at fault, which separates this message
    // from the width one.
    std::vector<IntVector> off_grid = {{25, 0}, {1000, 0}};
    EXPECT_FALSE(builder2.add_path(0, {1, 0}, off_grid, 200, true, 0, 0, 0, layout::single_repetition(), nullptr, 0));
    EXPECT_EQ(error2.message, "layout path coordinate is not representable on the configured Path grid");
    // A spine point at 50 is accepted, so paths may use positions that an area would have rounded
    // to a multiple of 100.
    std::vector<IntVector> half_grid = {{50, 0}, {1000, 0}};
    ErrorHandler error3;
    ViewportSceneBuilder builder3(nullptr, std::nullopt, error3);
    ASSERT_TRUE(builder3.set_scale(ratio(1, 1)));
    builder3.begin_cell("TOP");
    EXPECT_TRUE(builder3.add_path(0, {1, 0}, half_grid, 200, true, 2, 0, 0, layout::single_repetition(), nullptr, 0))
        << error3.message;
}

// A path without area stages nothing, adds no layer and, when repeated, no internal cell, however
// many threads make the outlines; paths with area keep their arrival order.
TEST(ViewportBuilder, PathsWithoutAreaLeaveNoTrace) {
    // One thread and several must give the same scene, since the order of the output may not
    // depend on which outline is finished first.
    for (unsigned threads : {1u, 8u}) {
        SCOPED_TRACE(threads);
        Fixture f;
        f.builder.staging_threads = threads;
        const std::uint64_t top = f.builder.begin_cell("TOP");
        layout::Repetition array;
        array.kind = layout::Repetition::Grid;
        array.columns = 3;
        array.rows = 2;
        array.column_step = {500, 0};
        array.row_step = {0, 500};
        for (long k = 0; k < 1200; ++k) {
            // Each spine has a bend and its own height, so no two paths are alike.
            std::vector<IntVector> spine = {{0, 10 * k}, {100, 10 * k}, {100, 10 * k + 50}};
            // Every third path has width 0 on a layer of its own.
            const bool flat = k % 3 == 0;
            const Layer layer = flat ? Layer{7, 0} : Layer{1, 0};
            ASSERT_TRUE(f.builder.add_path(top, layer, spine, flat ? 0 : 4, false, 0, 0, 0,
                                           layout::single_repetition(), nullptr, static_cast<std::uint64_t>(k)))
                << f.error.message;
        }
        std::vector<IntVector> spine = {{0, 0}, {100, 0}};
        // A repeated shape normally gets an internal cell. This one has no area, so the cell count
        // checked next must still be 1, and layer 8 must not appear either.
        ASSERT_TRUE(f.builder.add_path(top, {8, 0}, spine, 0, false, 0, 0, 0, array, nullptr, 5000));
        EXPECT_EQ(f.builder.cells.size(), 1u);
        const auto scene = f.builder.finish_scene(true);
        ASSERT_TRUE(scene) << f.error.message;
        ASSERT_EQ(scene->layers.size(), 1u);
        EXPECT_EQ(scene->layers[0].layer, (std::array<std::uint32_t, 2>{1, 0}));
        ASSERT_EQ(scene->geometry_count(), 800u);
        EXPECT_EQ(scene->placement_count(), 0u);
        for (std::uint64_t g = 0; g < 800; ++g) {
            const ViewportGeometryRecord r = scene->geometry_record(g);
            EXPECT_EQ(r.source_type, 3u);
            // Tags that are multiples of 3 were dropped, so the survivors run 1, 2, 4, 5, 7, 8.
            // Record 3 gives 3 * 1 + 1 + 1 = 5, and the last, 799, gives 1199.
            EXPECT_EQ(r.source_tag, 3 * (g / 2) + 1 + g % 2);
        }
    }
}

TEST(ViewportBuilder, RepeatedShapesAndLabelsGoToInternalCells) {
    Fixture f;
    const std::uint64_t top = f.builder.begin_cell("TOP");
    layout::Repetition array;
    array.kind = layout::Repetition::Grid;
    array.columns = 1000;
    array.rows = 1000;
    array.column_step = {20, 0};
    array.row_step = {0, 20};
    std::vector<IntVector> square = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
    // The square is stored once in a cell of its own, and a single placement in TOP carries the
    // million repeats.
    ASSERT_TRUE(f.builder.add_polygon(top, false, {1, 0}, square, array, nullptr, 0));
    std::vector<IntVector> positions = {{0, 0}, {5, 5}, {9, 9}};
    // The label text is also stored once, but each of the three positions needs its own placement,
    // and each of those carries the whole array.
    ASSERT_TRUE(f.builder.add_label(top, {2, 0}, positions, "L", 0, 0.0, 1.0, false, array, nullptr, 0));
    ASSERT_EQ(f.builder.cells.size(), 3u);
    EXPECT_EQ(f.builder.cells[1].name, "_QUARVANE_VIEWPORT_0");
    // Shapes and labels draw from one running number, so the label cell has 1 although it is the
    // first of its kind.
    EXPECT_EQ(f.builder.cells[2].name, "_QUARVANE_VIEWPORT_LABEL_1");
    EXPECT_EQ(f.builder.cells[2].labels.size(), 1u);
    // One placement for the square and three for the label positions.
    EXPECT_EQ(f.builder.cells[top].placements.size(), 4u);
    auto scene = f.builder.finish_scene(true);
    ASSERT_TRUE(scene) << f.error.message;
    EXPECT_EQ(scene->top_cell, 0u);
    EXPECT_EQ(scene->geometry_count(), 1u);
    // Four placements of 1000 x 1000 instances each.
    EXPECT_EQ(scene->instance_count, 4000000u);
    // Labels add to the instances but not to the geometry count, so only the repeats of the square
    // are counted.
    EXPECT_EQ(scene->cells[0].effective_geometry_count, 1000000u);
    EXPECT_TRUE(scene->cells[0].bounds_valid);
    // The last square starts at 999 * 20 * 100 = 1998000 and is 1000 wide. The last label origin,
    // 1998900, lies inside it and does not widen the box.
    EXPECT_EQ(scene->cells[0].bounds, (ViewportIntBox{{0, 0}, {1998000 + 1000, 1998000 + 1000}}));
}

}  // namespace

namespace {

TEST(ViewportBuilderStaging, InterleavedCellsComeBackConsecutive) {
    Fixture f;
    const std::uint64_t a = f.builder.begin_cell("A");
    const std::uint64_t b = f.builder.begin_cell("B");
    // Switching cells after each polygon is the hardest case for staging: A receives tags 0, 2, 4
    // and B receives 1, 3.
    const std::uint64_t order[] = {a, b, a, b, a};
    for (std::size_t i = 0; i < 5; ++i) {
        const long x = static_cast<long>(i) * 100;
        std::vector<IntVector> triangle = {{x, 0}, {x + 10, 0}, {x, 10}};
        ASSERT_TRUE(f.builder.add_polygon(order[i], false, {1, 0}, triangle, layout::single_repetition(), nullptr, i));
    }
    // The run counts below are read after a flush, once the staged rows have been written out.
    ASSERT_TRUE(f.builder.flush_staging());
    // Each return to a cell opens a new run, so A's three polygons lie in three separate pieces.
    EXPECT_EQ(f.builder.cells[a].staged.runs.size(), 3u);
    EXPECT_EQ(f.builder.cells[a].staged.geometry_count, 3u);
    // B must be reachable from the top cell to be written at all. Placing it under A also keeps
    // scene order equal to reading order, which is why a and b can index the scene's cells below.
    layout::Placement place_b;
    place_b.cell = a;
    place_b.target = "B";
    ASSERT_TRUE(f.builder.add_placement(place_b));
    auto scene = f.builder.finish_scene(true);
    ASSERT_TRUE(scene) << f.error.message;
    EXPECT_EQ(scene->cells[a].geometry_range, (ViewportRecordRange{0, 3}));
    // A range is a first index and a count, so B's two records start right after A's three.
    EXPECT_EQ(scene->cells[b].geometry_range, (ViewportRecordRange{3, 2}));
    const std::uint64_t tags[] = {0, 2, 4, 1, 3};
    for (std::uint64_t g = 0; g < 5; ++g) {
        const ViewportGeometryRecord r = scene->geometry_record(g);
        EXPECT_EQ(r.source_tag, tags[g]);
        // Each record's rows follow the previous record's without gaps.
        if (g > 0) {
            const ViewportGeometryRecord p = scene->geometry_record(g - 1);
            EXPECT_EQ(r.coordinate_range.first, p.coordinate_range.end());
            EXPECT_EQ(r.mesh_vertex_range.first, p.mesh_vertex_range.end());
            EXPECT_EQ(r.triangle_range.first, p.triangle_range.end());
        }
        // The triangle with tag n starts at x = n * 100, or n * 10000 once scaled. This ties the
        // coordinates to their own record and would expose rows gathered from the wrong run.
        EXPECT_EQ(scene->coordinate(r.coordinate_range.first)[0], static_cast<std::int64_t>(tags[g]) * 10000);
        for (std::uint64_t t = r.triangle_range.first; t < r.triangle_range.end(); ++t)
            for (std::uint64_t i : scene->triangle(t)) {
                // Triangle indices count from the start of the scene, not from the record, so they
                // must fall inside the record's own vertex range.
                EXPECT_GE(i, r.mesh_vertex_range.first);
                EXPECT_LT(i, r.mesh_vertex_range.end());
            }
    }
}

}  // namespace

namespace {

TEST(ViewportBuilderStaging, ScaledCoordinatesOutsideTheRangeFail) {
    Fixture f;
    const std::uint64_t top = f.builder.begin_cell("TOP");
    // The value itself fits in a long; only the scaling by 100 takes it out of range, so the check
    // has to cover the scaled result.
    const long big = std::numeric_limits<long>::max() / 10;
    std::vector<IntVector> ring = {{0, 0}, {big, 0}, {0, 10}};
    EXPECT_FALSE(f.builder.add_polygon(top, false, {1, 0}, ring, layout::single_repetition(), nullptr, 0));
    // The message is matched in two pieces, leaving the text between them free.
    EXPECT_NE(f.error.message.find("layout area coordinate"), std::string::npos) << f.error.message;
    EXPECT_NE(f.error.message.find("outside the output range"), std::string::npos) << f.error.message;
}

}  // namespace

namespace {

layout::Placement place(std::uint64_t parent, const std::string& target, std::int64_t x = 0, std::int64_t y = 0) {
    layout::Placement p;
    p.cell = parent;
    p.target = target;
    p.origin = {x, y};
    return p;
}

// The helper must return void because ASSERT_TRUE leaves the function with a plain return. A
// failure ends only this helper; the calling test goes on, though it is marked as failed.
void add_square(ViewportSceneBuilder& builder, std::uint64_t cell, Layer layer, long x, long y, long size) {
    std::vector<IntVector> ring = {{x, y}, {x + size, y}, {x + size, y + size}, {x, y + size}};
    ASSERT_TRUE(builder.add_polygon(cell, false, layer, ring, layout::single_repetition(), nullptr, 0));
}

TEST(ViewportFinish, TopCellChoiceAndRefusals) {
    {
        // Smallest unplaced name, whatever the reading order.
        Fixture f;
        f.builder.begin_cell("b");
        f.builder.begin_cell("a");
        const auto scene = f.builder.finish_scene(true);
        ASSERT_TRUE(scene);
        EXPECT_EQ(scene->cells.size(), 1u);
        EXPECT_EQ(scene->cells[0].name, "a");
        // The order lists builder indices, so it holds 1 for the cell read second. The other
        // unplaced cell, b, is not reachable from the top and is left out.
        EXPECT_EQ(f.builder.output_order, (std::vector<std::uint64_t>{1}));
    }
    {
        // Every cell placed: a top cell is still chosen, then the cycle is refused.
        Fixture f;
        f.builder.begin_cell("B");
        f.builder.begin_cell("A");
        auto ab = place(1, "B"), ba = place(0, "A");
        ASSERT_TRUE(f.builder.add_placement(ab));
        ASSERT_TRUE(f.builder.add_placement(ba));
        // With no unplaced cell to choose from, the smallest name among all cells is taken: A, at
        // index 1.
        EXPECT_EQ(f.builder.select_viewport_top_cell(), 1u);
        EXPECT_FALSE(f.builder.finish_scene(true));
        EXPECT_EQ(f.error.message, "Viewport scene component hierarchy contains a cycle.");
    }
    {
        // Cells the builder made for repeated shapes cannot be asked for by name.
        ErrorHandler error;
        ViewportSceneBuilder builder(nullptr, std::string("_QUARVANE_VIEWPORT_0"), error);
        ASSERT_TRUE(builder.set_scale(ratio(100, 1)));
        const std::uint64_t top = builder.begin_cell("TOP");
        // Two instances are enough to make the builder create an internal cell, which takes the
        // very name that was asked for. The cell exists at that point and must still be reported
        // as not found.
        layout::Repetition pair;
        pair.kind = layout::Repetition::Explicit;
        pair.displacements = {{0, 0}, {100, 0}};
        std::vector<IntVector> ring = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
        ASSERT_TRUE(builder.add_polygon(top, false, {1, 0}, ring, pair, nullptr, 0)) << error.message;
        EXPECT_FALSE(builder.finish_scene(true));
        EXPECT_EQ(error.message, "Viewport top cell '_QUARVANE_VIEWPORT_0' was not found in the layout.");
    }
    {
        // No cells, or a failed read of the staged geometry: empty, nothing reported.
        Fixture f;
        EXPECT_FALSE(f.builder.finish_scene(true));
        // An empty result does not imply a message, so a caller has to test the returned scene and
        // not only the error handler.
        EXPECT_FALSE(f.error.failed());
        const std::uint64_t top = f.builder.begin_cell("TOP");
        add_square(f.builder, top, {1, 0}, 0, 0, 10);
        // The record must be in the staging file before the test can overwrite part of it.
        ASSERT_TRUE(f.builder.flush_staging());
        std::FILE* file = f.builder.staging[0].at(0).file;
        ASSERT_EQ(std::fseek(file, 8, SEEK_SET), 0);
        // The tests in this file see source types 0 to 3, so 9 is a value the reader has to
        // reject.
        const std::uint32_t bad_type = 9;
        std::fseek(file, 8 + 8, SEEK_SET);  // the source type of the first record
        ASSERT_EQ(std::fwrite(&bad_type, 4, 1, file), 1u);
        EXPECT_FALSE(f.builder.finish_scene(true));
        EXPECT_FALSE(f.error.failed());
    }
}

TEST(ViewportFinish, BreadthFirstCellsLayersLabelsAndBounds) {
    Fixture f;  // 100 database units per file unit
    const std::uint64_t leaf = f.builder.begin_cell("LEAF");
    const std::uint64_t mid = f.builder.begin_cell("MID");
    const std::uint64_t orphan = f.builder.begin_cell("ZORPHAN");
    // TOP is read last and ZORPHAN is unplaced as well. TOP wins because its name sorts first, and
    // the output then starts from it rather than from reading order.
    const std::uint64_t top = f.builder.begin_cell("TOP");
    add_square(f.builder, leaf, {1, 0}, 0, 0, 10);
    add_square(f.builder, orphan, {9, 9}, 0, 0, 10);
    std::vector<IntVector> at = {{-50, 70}};
    ASSERT_TRUE(f.builder.add_label(mid, {2, 0}, at, "only", 0, 0.0, 1.0, false, layout::single_repetition(),
                                    nullptr, 0));
    // TOP: MID, then LEAF rotated by 90 degrees and mirrored in a 3 x 2 array.
    auto to_mid = place(top, "MID");
    ASSERT_TRUE(f.builder.add_placement(to_mid));
    auto array = place(top, "LEAF", 1000, 0);
    array.rotation = 90;
    array.x_reflection = 1;
    array.repetition.kind = layout::Repetition::Grid;
    array.repetition.columns = 3;
    array.repetition.rows = 2;
    array.repetition.column_step = {100, 0};
    array.repetition.row_step = {0, 200};
    ASSERT_TRUE(f.builder.add_placement(array));
    auto mid_leaf = place(mid, "LEAF");
    mid_leaf.repetition.kind = layout::Repetition::Explicit;
    // The five copies reach 20 file units to the right, which sets the right edge of MID's box.
    mid_leaf.repetition.displacements = {{0, 0}, {5, 0}, {10, 0}, {15, 0}, {20, 0}};
    ASSERT_TRUE(f.builder.add_placement(mid_leaf));
    // A missing target costs a warning but not the scene, and no placement record is kept for it.
    auto missing = place(mid, "GONE");
    ASSERT_TRUE(f.builder.add_placement(missing));

    const auto scene = f.builder.finish_scene(true);
    ASSERT_TRUE(scene) << f.error.message;
    // Cells come out level by level from the top, so the scene numbers them 0, 1, 2 while the
    // builder had them at 3, 1, 0. Indices in the finished scene are the new ones.
    EXPECT_EQ(f.builder.output_order, (std::vector<std::uint64_t>{top, mid, leaf}));
    ASSERT_EQ(scene->cells.size(), 3u);
    EXPECT_EQ(scene->cells[0].name, "TOP");
    EXPECT_EQ(scene->cells[1].name, "MID");
    EXPECT_EQ(scene->cells[2].name, "LEAF");
    EXPECT_EQ(scene->top_cell, 0u);
    EXPECT_EQ(scene->hierarchy_depth, 2u);
    // The array counts 3 x 2 and the explicit list 5, added to the single MID.
    EXPECT_EQ(scene->instance_count, 1u + 6u + 5u);
    EXPECT_EQ(f.builder.warnings, (std::vector<std::string>{"cell 'GONE' missing in layout"}));
    // Every key read gets a layer, ORPHAN's too.
    ASSERT_EQ(scene->layers.size(), 3u);
    // The label on layer 2 was read after the orphan's square on layer 9, yet 9 comes last, so
    // layers follow their keys and not reading order.
    EXPECT_EQ(scene->layers[2].layer, (std::array<std::uint32_t, 2>{9, 9}));
    EXPECT_EQ(f.builder.layer_key_map_find({9, 9}), std::optional<std::uint64_t>(2));
    EXPECT_FALSE(f.builder.layer_key_map_find({3, 3}));
    // The orphan keeps its layer but not its geometry: only LEAF's square is written.
    EXPECT_EQ(scene->geometries.size(), 1u);
    EXPECT_EQ(scene->geometries[0].cell, 2u);

    // A label-only cell spans its label origins; MID also holds the five LEAF instances.
    EXPECT_EQ(scene->labels.at(0).cell, 1u);
    EXPECT_EQ(scene->labels.at(0).layer, 1u);
    EXPECT_TRUE(scene->cells[1].bounds_valid);
    // The label at (-50, 70) scales to (-5000, 7000) and sets the left and upper edges. The last
    // LEAF starts at 2000 and ends at 3000, and the instances set the lower edge at 0.
    EXPECT_EQ(scene->cells[1].bounds, (ViewportIntBox{{-5000, 0}, {3000, 7000}}));
    // LEAF [0, 1000]^2 mirrored in y then turned by 90 degrees is [0, 1000]^2 again; its
    // instances start at (100000, 0) and step (10000, 0) and (0, 20000).
    // (The rotation's rounding noise may push the floor of the lower edge one unit out.)
    const ViewportIntBox top_box = scene->cells[0].bounds;
    // The left edge comes from the label inside MID, so child bounds have to be complete before
    // those of the parent.
    EXPECT_EQ(top_box.min.x, -5000);
    EXPECT_GE(top_box.min.y, -1);
    EXPECT_LE(top_box.min.y, 0);
    EXPECT_EQ(top_box.max.x, 100000 + 20000 + 1000);
    EXPECT_EQ(top_box.max.y, 20000 + 1000);
    // Six squares from TOP's own array and five through MID.
    EXPECT_EQ(scene->cells[0].effective_geometry_count, 6u + 5u);
    ASSERT_EQ(scene->placements.size(), 3u);
    EXPECT_EQ(scene->placements[0].child_cell, 1u);
    EXPECT_EQ(scene->placements[1].child_cell, 2u);
    // Placements are grouped by parent in scene order: the two of TOP first, then MID's.
    EXPECT_EQ(scene->placements[2].parent_cell, 1u);
    EXPECT_EQ(scene->placements[2].point_range, (ViewportRecordRange{0, 5}));
    EXPECT_EQ(scene->repetition_points.size(), 5u);
}

TEST(ViewportFinish, WithoutGeometryTheSceneKeepsRangesAndTheSameSlots) {
    // 4096 records may get a resident slot, 4097 never.
    auto build = [](bool load, ErrorHandler& error) {
        // The fixture lives on the heap so that returning it moves only the pointer. The builder
        // was given the address of the error handler beside it, which must not change.
        auto f = std::make_unique<Fixture>();
        const std::uint64_t big = f->builder.begin_cell("BIG");
        const std::uint64_t fits = f->builder.begin_cell("FITS");
        const std::uint64_t top = f->builder.begin_cell("TOP");
        for (long i = 0; i < 4097; ++i) add_square(f->builder, big, {1, 0}, 20 * i, 0, 10);
        // The layer changes with each square, so no two neighbouring records share one. This gives
        // the largest possible number of layer runs from only three keys.
        for (long i = 0; i < 4096; ++i) add_square(f->builder, fits, {static_cast<std::uint32_t>(i % 3), 0}, 20 * i, 0, 10);
        std::vector<IntVector> triangle = {{0, 0}, {10, 0}, {0, 10}};
        // The lambda returns a value, which rules out the ASSERT macros here.
        EXPECT_TRUE(f->builder.add_polygon(top, false, {5, 0}, triangle, layout::single_repetition(), nullptr, 0));
        auto a = place(top, "BIG"), b = place(top, "FITS");
        EXPECT_TRUE(f->builder.add_placement(a));
        EXPECT_TRUE(f->builder.add_placement(b));
        auto scene = f->builder.finish_scene(load);
        error = f->error;
        return std::make_pair(std::move(f), scene);
    };
    ErrorHandler e1, e2;
    const auto [loaded_builder, loaded] = build(true, e1);
    const auto [staged_builder, staged] = build(false, e2);
    ASSERT_TRUE(loaded) << e1.message;
    ASSERT_TRUE(staged) << e2.message;
    // Without loading, the scene has no records of its own, yet the loop below expects the same
    // ranges, slots, bounds and counts, which must therefore come from the staging summaries.
    EXPECT_EQ(staged->geometries.size(), 0u);
    EXPECT_EQ(loaded->geometries.size(), 1u + 4097u + 4096u);
    ASSERT_EQ(staged->cells.size(), 3u);
    for (std::uint64_t c = 0; c < 3; ++c) {
        EXPECT_EQ(staged->cells[c].geometry_range, loaded->cells[c].geometry_range) << c;
        EXPECT_EQ(staged->cells[c].geometry_slot, loaded->cells[c].geometry_slot) << c;
        EXPECT_EQ(staged->cells[c].bounds, loaded->cells[c].bounds) << c;
        EXPECT_EQ(staged->cells[c].effective_geometry_count, loaded->cells[c].effective_geometry_count) << c;
    }
    EXPECT_EQ(loaded->cells[0].geometry_slot, 0);   // TOP
    // A cell over the limit gets -1 and uses up no number, so FITS takes slot 1 directly after
    // TOP.
    EXPECT_EQ(loaded->cells[1].geometry_slot, -1);  // BIG
    EXPECT_EQ(loaded->cells[2].geometry_slot, 1);   // FITS
    // The builder keeps reading order, where FITS is cell 1, although the scene lists it as cell
    // 2.
    const ViewportStagingSummary& fits = staged_builder->builder.cells[1].staged;
    EXPECT_EQ(fits.layer_runs, 4096u);
    EXPECT_EQ(fits.layer_keys.size(), 3u);
    // A square has four corners and splits into two triangles.
    EXPECT_EQ(fits.coordinate_count, 4u * 4096u);
    EXPECT_EQ(fits.triangle_count, 2u * 4096u);
    EXPECT_EQ(staged->cell_grids.size(), 0u);  // left to the sidecar writer
}

}  // namespace

/*
 * The tests drive the layout builder directly, without a file to read. Each starts a builder of
 * its own, begins cells, adds shapes, labels, paths or placements by the index begin_cell
 * returned, and then looks either at what the cell holds already or at what build_components
 * gives. Scale, layer filter and cell selection are set before the records they act on. Shapes
 * outside compact mode are in their cell at once, while targets of placements are resolved only by
 * the build, so errors and warnings about them appear there. A refused call returns false and
 * leaves its text in the fixture's error, which many tests compare word for word.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "builder_fixture.h"
#include "config_guard.h"
#include "scratch_folder.h"
#include "core/geometry/circle.h"
#include "core/geometry/plane.h"
#include "core/geometry/polygon.h"
#include "core/geometry/rectangle.h"
#include "core/hierarchy/component.h"
#include "core/hierarchy/label.h"
#include "core/hierarchy/reference.h"
#include "core/paths/path.h"
#include "layout/builder/compact_builder.h"

namespace {

using namespace zolt;
using namespace zolt::layout;
using namespace zolt::test;
using zolt::layout::Repetition;

// Without arguments it gives a builder that puts shapes straight into the cells. With compact set,
// equal shapes are gathered into groups, which can move to a spill file in the given folder.
struct Fixture : BuilderFixture {
    explicit Fixture(bool compact = false, std::string temp_dir = {})
        : BuilderFixture(nullptr, compact, std::move(temp_dir)) {}
    // Adds a ring on layer (1, 0), once and without properties unless told otherwise. The
    // builder's answer is passed on and not asserted here, since several tests expect a refusal.
    bool polygon(std::uint64_t cell, std::vector<IntVector> points, bool box = false, Layer layer = {1, 0},
                 const Repetition& repetition = single_repetition(), std::shared_ptr<Properties> properties = {}) {
        return builder.add_polygon(cell, box, layer, points, repetition, properties, 0);
    }
    // Gives the list itself and not a copy, so a reference taken early also shows shapes added
    // later. Looking up a layer this way creates an empty entry for it, so a test that a layer is
    // absent has to ask count instead.
    std::vector<std::shared_ptr<Structure>>& structures(std::uint64_t cell, Layer layer = {1, 0}) {
        return builder.cells[cell].component->structures[layer];
    }
};

// A single placement; tests that need an array fill in the repetition afterwards.
Placement placement(std::uint64_t cell, std::string target, IntVector origin) {
    Placement p;
    p.cell = cell;
    p.target = std::move(target);
    p.origin = origin;
    return p;
}

// A second cell of the same name gets the first free number. Here number 1 is held by a real cell
// of that name, so the two later cells called A get 2 and 3.
TEST(LayoutBuilder, CellNamesAndDuplicates) {
    Fixture f;
    EXPECT_EQ(f.builder.begin_cell("A"), 0u);
    f.builder.begin_cell("A_DUPLICATE_1");
    f.builder.begin_cell("A");
    f.builder.begin_cell("A");
    std::vector<std::string> unique;
    for (const auto& c : f.builder.cells) unique.push_back(c.unique_name);
    EXPECT_EQ(unique, (std::vector<std::string>{"A", "A_DUPLICATE_1", "A_DUPLICATE_2", "A_DUPLICATE_3"}));
    EXPECT_EQ(f.builder.cells[2].component->name, "A_DUPLICATE_2");
    // The plain name leads to the first cell that had it, and later cells of the name do not take
    // it over.
    EXPECT_EQ(f.builder.cell_by_name.at("A"), 0u);
    // Each unique name leads back to its own cell, and counts as taken.
    for (std::uint64_t c = 0; c < unique.size(); ++c) {
        EXPECT_EQ(f.builder.cell_by_unique_name.at(unique[c]), c) << unique[c];
        EXPECT_TRUE(f.builder.cell_name_used(unique[c]));
    }
    EXPECT_FALSE(f.builder.cell_name_used("A_DUPLICATE_4"));
    // A name a cell of the build took is taken for the cells that follow too.
    f.builder.used_cell_names.insert("B");
    EXPECT_EQ(f.builder.cells[f.builder.begin_cell("B")].unique_name, "B_DUPLICATE_1");

    // The same names in another order: the second A takes number 1 first, and the cell really
    // called A_DUPLICATE_1 then needs a suffix of its own.
    Fixture g;
    g.builder.begin_cell("A");
    g.builder.begin_cell("A");
    g.builder.begin_cell("A_DUPLICATE_1");
    EXPECT_EQ(g.builder.cells[2].unique_name, "A_DUPLICATE_1_DUPLICATE_1");
}

TEST(LayoutBuilder, ScaleFastPathBounds) {
    // The factor is the scale as a whole number, and the bound goes with how far multiplying by it
    // is exact. For 1000/3 the factor is 333: one times 333 equals 333.33 rounded, but two would
    // give 666 where 667 is right, so the bound is 1. A whole scale has no such limit.
    struct Case {
        BigInt n, d;
        std::int64_t factor, bound;
    } cases[] = {
        {100000, 1, 100000, INT64_MAX}, {1, 1000000, 0, 0}, {1, 2, 1, 0}, {1000, 3, 333, 1}, {0, 1, 0, 0}, {-5, 1, 0, 0},
    };
    for (const Case& c : cases) {
        Fixture f;
        Rational r;
        r.numerator = c.n;
        r.denominator = c.d;
        EXPECT_TRUE(f.builder.set_scale(r));
        EXPECT_EQ(f.builder.scale_factor, c.factor);
        EXPECT_EQ(f.builder.scale_fast_bound, c.bound);
    }
    Fixture f;
    f.builder.set_scale(Rational{100000, 1});
    std::int64_t out = 0;
    // The largest coordinate that fits at this scale: times 100000 it gives 9223372036854700000,
    // just under the 64-bit limit of 9223372036854775807, while one more would pass it. The text
    // handed in becomes the start of the error message.
    ASSERT_TRUE(f.builder.scale_coordinate(92233720368547, out, "GDSII area coordinate"));
    EXPECT_EQ(out, 9223372036854700000);
    EXPECT_FALSE(f.builder.scale_coordinate(92233720368548, out, "GDSII area coordinate"));
    EXPECT_EQ(f.error.message, "GDSII area coordinate: scaled value is outside the coordinate range");
}

TEST(LayoutBuilder, DirectPolygonsAreSnappedCleanedAndTyped) {
    Fixture f;
    const auto cell = f.builder.begin_cell("C");
    // Snapping at grid 100: 150 -> 200, -150 -> -100, -151 -> -200, 249 -> 200.
    ASSERT_TRUE(f.polygon(cell, {{150, -150}, {1000, -151}, {1000, 249}, {-151, 249}, {150, -150}}));
    // A point given twice in a row counts once, which leaves a triangle.
    ASSERT_TRUE(f.polygon(cell, {{0, 0}, {0, 0}, {3000, 0}, {1000, 2000}}));
    auto& s = f.structures(cell);
    ASSERT_EQ(s.size(), 2u);
    const auto* polygon = dynamic_cast<const Polygon*>(s[0].get());
    ASSERT_NE(polygon, nullptr);
    // The points are looked up one by one, so the test does not settle at which vertex the stored
    // ring starts or which way it turns.
    std::vector<IntVector> expected{{200, -100}, {1000, -200}, {1000, 200}, {-200, 200}};
    EXPECT_EQ(polygon->vertices.size(), 4u);
    for (const IntVector& p : expected)
        EXPECT_NE(std::find(polygon->vertices.begin(), polygon->vertices.end(), p), polygon->vertices.end());
    EXPECT_EQ(dynamic_cast<const Polygon*>(s[1].get())->vertices.size(), 3u);
    // An axis-aligned rectangle with even spans is a Rectangle.
    ASSERT_TRUE(f.polygon(cell, {{0, 0}, {400, 0}, {400, 200}, {0, 200}}, true));
    const auto* rect = dynamic_cast<const Rectangle*>(s[2].get());
    ASSERT_NE(rect, nullptr);
    // The centre is half the sum of opposite corners, here (400 / 2, 200 / 2). With even spans it
    // falls on whole coordinates.
    EXPECT_EQ(rect->center, (IntVector{200, 100}));
    EXPECT_EQ(rect->size, (IntVector{400, 200}));
    // Three points that snap onto two.
    EXPECT_FALSE(f.polygon(cell, {{0, 0}, {10, 0}, {0, 10}}));
    EXPECT_EQ(f.error.message, "GDSII area is degenerate after snapping to config.grid");
}

// The same ring goes in twice, and only the box flag of the second call keeps it a polygon.
TEST(LayoutBuilder, CirclesAreRecognisedUnlessBoxes) {
    std::vector<IntVector> ring;
    for (int i = 0; i < 64; ++i) {
        const double a = 2 * M_PI * i / 64;
        // Rounded to whole units only; the grid is left to the builder. Point 8 lies at 70711 in x
        // and y and snaps to 70700, so the ring is no longer an exact circle when it is
        // recognised.
        ring.emplace_back(std::lround(100000 * std::cos(a)), std::lround(100000 * std::sin(a)));
    }
    Fixture f;
    const auto cell = f.builder.begin_cell("C");
    ASSERT_TRUE(f.polygon(cell, ring));
    ASSERT_TRUE(f.polygon(cell, ring, true));
    auto& s = f.structures(cell);
    const auto* circle = dynamic_cast<const Circle*>(s[0].get());
    ASSERT_NE(circle, nullptr);
    // The circle keeps the number of vertices of its ring, while its radius may be off by one grid
    // step because the points were snapped.
    EXPECT_EQ(circle->min_evals, 64u);
    EXPECT_NEAR(circle->radius.x, 100000, 100);
    EXPECT_EQ(circle->center, (IntVector{0, 0}));
    EXPECT_NE(dynamic_cast<const Polygon*>(s[1].get()), nullptr);
}

TEST(LayoutBuilder, CircleRecognitionAgreesWithTheFitNearItsLimits) {
    // Rings on the grid near what the fit accepts: nearly round ellipses, vertex counts about
    // the least a circle of the radius needs, turned and moved off the origin. The builder
    // keeps a ring as a circle exactly when the fit takes it.
    ConfigGuard guard;
    // Counts both outcomes, so that the comparison cannot pass on rings that all fall on one side.
    int circles = 0;
    int polygons = 0;
    for (const double radius : {3000.0, 20000.0, 100000.0, 1.5e6}) {
        const auto least = static_cast<int>(arc_num_points(2 * M_PI, radius));
        // One vertex fewer than a circle of this radius needs, just enough, a few more, and twice
        // as many.
        for (const int n : {least - 1, least, least + 3, 2 * least}) {
            for (const double aspect : {1.0, 1.0004, 1.002, 1.01, 1.05}) {
                for (const double turn : {0.0, 0.3, 1.1}) {
                    std::vector<IntVector> ring;
                    for (int i = 0; i < n; ++i) {
                        const double a = 2 * M_PI * i / n;
                        const double x = radius * aspect * std::cos(a), y = radius * std::sin(a);
                        // The ellipse is turned about the origin first and then moved, by amounts
                        // that are no multiples of the grid, so rounding affects its points
                        // unevenly.
                        const double u = x * std::cos(turn) - y * std::sin(turn) + 123456;
                        const double v = x * std::sin(turn) + y * std::cos(turn) - 65432;
                        // The fit is called on this ring directly, so the points are put on the
                        // grid of 100 here. Otherwise it would judge other points than the builder
                        // does after snapping.
                        const IntVector p{std::lround(u / 100) * 100, std::lround(v / 100) * 100};
                        // Rounding can make neighbours fall together, and the last points can meet
                        // the first. The builder drops such repeats, so they are left out before
                        // the fit as well.
                        if (ring.empty() || (p != ring.back() && p != ring.front())) ring.push_back(p);
                    }
                    long fitted_radius = 0;
                    IntVector center;
                    // The answer of the fit is the expectation itself; the test holds the builder
                    // to it and does not say which rings ought to be circles.
                    const bool expected = fit_circle(ring, fitted_radius, center);
                    Fixture f;
                    const auto cell = f.builder.begin_cell("C");
                    ASSERT_TRUE(f.polygon(cell, ring)) << f.error.message;
                    const bool recognised = dynamic_cast<const Circle*>(f.structures(cell)[0].get()) != nullptr;
                    EXPECT_EQ(recognised, expected) << "radius " << radius << " n " << n << " aspect " << aspect
                                                    << " turn " << turn;
                    (expected ? circles : polygons) += 1;
                }
            }
        }
    }
    // With 240 rings in all, more than 20 have to fall on each side.
    EXPECT_GT(circles, 20);
    EXPECT_GT(polygons, 20);
}

// A shape or label on a layer outside the filter is dropped and the call still returns true, so a
// filtered record does not stop the reading.
TEST(LayoutBuilder, LayerFilterDropsOtherLayers) {
    Fixture f;
    f.layers.insert({1, 0});
    const auto cell = f.builder.begin_cell("C");
    ASSERT_TRUE(f.polygon(cell, {{0, 0}, {400, 0}, {400, 200}}, false, {2, 0}));
    ASSERT_TRUE(f.polygon(cell, {{0, 0}, {400, 0}, {400, 200}}, false, {1, 0}));
    std::vector<IntVector> at{{0, 0}};
    ASSERT_TRUE(f.builder.add_label(cell, {2, 0}, at, "x", 0, 0, 1, false, single_repetition(), nullptr, 0));
    // Asks count because the fixture's accessor would create the very entry that must be absent.
    EXPECT_EQ(f.builder.cells[cell].component->structures.count({2, 0}), 0u);
    EXPECT_EQ(f.structures(cell).size(), 1u);
    EXPECT_TRUE(f.builder.cells[cell].component->labels.empty());
}

// In the table a null message means the path is accepted. The numbers fit a step of 50 for points
// and extensions: 1050 and 50 pass, 1025 and 25 do not. Width 150 is refused as its half, 75, is
// off that step. In the last row the range message wins, although that coordinate is no multiple
// of 50 either.
TEST(LayoutBuilder, PathGridCapsAndMessages) {
    struct Case {
        std::int64_t width;
        std::vector<IntVector> points;
        std::int32_t type;
        std::int64_t begin, end;
        const char* message;
    } cases[] = {
        {200, {{0, 0}, {1050, 0}}, 0, 0, 0, nullptr},
        {150, {{0, 0}, {1050, 0}}, 0, 0, 0, "GDSII path width or extension is not representable on the configured Path grid"},
        {200, {{0, 0}, {1025, 0}}, 0, 0, 0, "GDSII path coordinate is not representable on the configured Path grid"},
        {200, {{0, 0}, {1000, 0}}, 4, 100, 50, nullptr},
        {200, {{0, 0}, {1000, 0}}, 4, 100, 25, "GDSII path width or extension is not representable on the configured Path grid"},
        {200, {{INT64_MAX - 100, 0}, {INT64_MAX - 100, 500}}, 0, 0, 0, "GDSII path geometry exceeds the coordinate range"},
    };
    for (const Case& c : cases) {
        Fixture f;
        const auto cell = f.builder.begin_cell("P");
        std::vector<IntVector> points = c.points;
        const bool ok = f.builder.add_path(cell, {1, 0}, points, c.width, true, c.type, c.begin, c.end,
                                           single_repetition(), nullptr, 0);
        EXPECT_EQ(ok, c.message == nullptr) << f.error.message;
        if (c.message) {
            EXPECT_EQ(f.error.message, c.message);
            // A refused path leaves no shape to look at.
            continue;
        }
        const auto* path = dynamic_cast<const Path*>(f.structures(cell)[0].get());
        ASSERT_NE(path, nullptr);
        EXPECT_EQ(path->end_width, c.width);
        if (c.type == 4) {
            // Extensions are kept as fractions of the width: 100 / 200 is 0.5 and 50 / 200 is
            // 0.25.
            EXPECT_EQ(path->cap_extensions[0], 0.5);
            EXPECT_EQ(path->cap_extensions[1], 0.25);
        }
    }
    Fixture f;
    const auto cell = f.builder.begin_cell("P");
    // The three types differ only in their ends: 1 gives round caps, 2 extends both ends by half
    // the width, and 3 ends flush with the points.
    for (std::int32_t type : {1, 2, 3}) {
        std::vector<IntVector> points{{0, 0}, {1000, 0}};
        ASSERT_TRUE(f.builder.add_path(cell, {1, 0}, points, 200, false, type, 0, 0, single_repetition(), nullptr, 0));
    }
    const auto& s = f.structures(cell);
    const auto& round = static_cast<const Path&>(*s[0]);
    const auto& half = static_cast<const Path&>(*s[1]);
    const auto& flush = static_cast<const Path&>(*s[2]);
    EXPECT_TRUE(round.round_caps[0] && round.round_caps[1]);
    EXPECT_EQ(half.cap_extensions, (std::array<double, 2>{0.5, 0.5}));
    EXPECT_EQ(flush.cap_extensions, (std::array<double, 2>{0.0, 0.0}));
    EXPECT_FALSE(flush.round_caps[0]);
    EXPECT_FALSE(flush.scale_profile);
}

TEST(LayoutBuilder, RepetitionsExpandInOrderAndFailWhereTheOffsetIsNotIntegral) {
    Fixture f;
    const auto cell = f.builder.begin_cell("C");
    Repetition grid;
    grid.kind = Repetition::Grid;
    grid.columns = 3;
    grid.rows = 2;
    grid.column_step = {1000, 0};
    grid.row_step = {0, 2000};
    ASSERT_TRUE(f.polygon(cell, {{0, 0}, {400, 0}, {400, 200}}, false, {1, 0}, grid));
    std::vector<IntVector> firsts;
    for (const auto& s : f.structures(cell)) firsts.push_back(static_cast<const Polygon&>(*s).bounds(f.error).min);
    // Columns are the outer loop and rows the inner one, so both rows of a column come before the
    // next column. Each copy is told by the lower corner of its bounds.
    EXPECT_EQ(firsts, (std::vector<IntVector>{{0, 0}, {0, 2000}, {1000, 0}, {1000, 2000}, {2000, 0}, {2000, 2000}}));

    Repetition quarter;
    quarter.kind = Repetition::Grid;
    quarter.columns = 3;
    quarter.column_step = {10, 0};
    // The step is 10 / 4 = 2.5, so the copy at offset 0 works and the next one fails. Copies made
    // before the failure stay in the cell, which is why one structure is expected afterwards.
    quarter.step_divisors[0] = 4;
    Fixture g;
    const auto c2 = g.builder.begin_cell("C");
    EXPECT_FALSE(g.polygon(c2, {{0, 0}, {400, 0}, {400, 200}}, false, {1, 0}, quarter));
    EXPECT_EQ(g.error.message, "layout repetition offset exceeds the supported coordinate range");
    EXPECT_EQ(g.structures(c2).size(), 1u);

    Repetition none_left;
    // An explicit repetition with no displacements names no position at all, not even the original
    // one, and is refused.
    none_left.kind = Repetition::Explicit;
    Fixture h;
    const auto c3 = h.builder.begin_cell("C");
    EXPECT_FALSE(h.polygon(c3, {{0, 0}, {400, 0}, {400, 200}}, false, {1, 0}, none_left));
    EXPECT_EQ(h.error.message, "layout repetition has no origin");

    Repetition many;
    many.kind = Repetition::Grid;
    // 4097 * 4096 copies of four points make 67,125,248 points, which is past the bound. The bound
    // counts points and not copies, so the ring's size matters as well.
    many.columns = 4097;
    many.rows = 4096;
    Fixture k;
    const auto c4 = k.builder.begin_cell("C");
    std::vector<IntVector> ring(1);
    EXPECT_FALSE(k.polygon(c4, {{0, 0}, {400, 0}, {400, 200}, {0, 200}}, false, {1, 0}, many));
    EXPECT_EQ(k.error.message, "layout expanded point count exceeds the configured bound");
}

TEST(LayoutBuilder, CompactGroupsShareCanonicalShapesAndSpill) {
    ScratchFolder scratch;  // outlives the builder, whose spill file it holds
    Fixture f(true, scratch.path());
    const auto cell = f.builder.begin_cell("C");
    // The same square twice: other start vertex, other orientation.
    ASSERT_TRUE(f.polygon(cell, {{1000, 1000}, {1400, 1000}, {1400, 1400}, {1000, 1400}}));
    // Turned round and started elsewhere, this is the square above moved to (5000, 0). Both fall
    // into one group, which keeps the shape once and the lower corner of each copy as its origin.
    ASSERT_TRUE(f.polygon(cell, {{5400, 0}, {5000, 0}, {5000, 400}, {5400, 400}}));
    ASSERT_EQ(f.builder.shape_groups.size(), 1u);
    EXPECT_EQ(f.builder.shape_groups[0].origins, (std::vector<IntVector>{{1000, 1000}, {5000, 0}}));
    // Past 1 MiB of origins everything moves to the spill file.
    for (int i = 0; i < 65534; ++i) ASSERT_TRUE(f.polygon(cell, {{0, 100 * i}, {400, 100 * i}, {400, 100 * i + 400}, {0, 100 * i + 400}}));
    EXPECT_EQ(f.builder.spill_file, nullptr);
    ASSERT_TRUE(f.polygon(cell, {{0, -1000}, {400, -1000}, {400, -600}, {0, -600}}));
    ASSERT_NE(f.builder.spill_file, nullptr);
    // The spill takes the origins already held as well as the new one: the file has all 65537, the
    // group's list is empty, and only the count stays with the group.
    EXPECT_EQ(f.builder.spill_record_count, 65537u);
    EXPECT_EQ(f.builder.group_counts[0], 65537u);
    EXPECT_TRUE(f.builder.shape_groups[0].origins.empty());
    const auto components = build_components(f.builder);
    ASSERT_TRUE(f.error.ok()) << f.error.message;
    // The spilled copies come back as one array of a synthetic cell plus the copies off it.
    const auto& c = components.at("C");
    ASSERT_EQ(c->references.size(), 1u);
    // Only the sum is settled here: no copy may be lost or doubled, however they divide between
    // the array and the loose shapes.
    EXPECT_EQ(c->structures.at({1, 0}).size() + c->references[0]->repetition.count(), 65537u);
}

TEST(LayoutBuilder, RenamesMergeGroupsAndCyclesAreFound) {
    Fixture f(true);
    const auto a = f.builder.begin_cell("A");
    const auto b = f.builder.begin_cell("B");
    const auto top = f.builder.begin_cell("T");
    auto p1 = placement(top, "A", {0, 0});
    auto p2 = placement(top, "B", {10, 0});
    ASSERT_TRUE(f.builder.add_placement(p1));
    ASSERT_TRUE(f.builder.add_placement(p2));
    // Two targets make two groups. Once both names become C the placements mean the same cell, so
    // the groups have to merge and their counts add up to 2.
    EXPECT_EQ(f.builder.cells[top].groups.size(), 2u);
    EXPECT_FALSE(f.builder.has_dependency_cycle());
    f.builder.rename_cells({{"A", "C"}, {"B", "C"}});
    EXPECT_EQ(f.builder.cells[a].unique_name, "C");
    EXPECT_EQ(f.builder.cells[b].unique_name, "C_DUPLICATE_1");
    EXPECT_EQ(f.builder.cells[top].groups.size(), 1u);
    EXPECT_EQ(f.builder.group_counts[f.builder.cells[top].groups[0]], 2u);
    // Cell A is now the first cell called C, so a placement of C inside it places the cell in
    // itself. The earlier answer of no cycle must not be given again.
    auto self = placement(a, "C", {0, 0});
    ASSERT_TRUE(f.builder.add_placement(self));
    EXPECT_TRUE(f.builder.has_dependency_cycle());
}

TEST(LayoutBuilder, ArraysStayArraysWhenExactlySpaced) {
    // The steps in this table span the whole array and are divided by the counts: 30 over 3
    // columns is 10, and 40 over 2 rows is 20. When the column step runs along y, counts and
    // spacing change places. A diagonal step, or a scale of 1/3 that makes the spacing 10/3,
    // cannot be kept as an array and gives 3 * 2 single references.
    struct Case {
        IntVector column, row;
        std::uint32_t columns, rows;
        Rational scale;
        std::size_t references;
        std::uint32_t ref_columns, ref_rows;
        IntVector spacing;
    } cases[] = {
        {{30, 0}, {0, 40}, 3, 2, {1, 1}, 1, 3, 2, {10, 20}},
        {{0, 30}, {40, 0}, 3, 2, {1, 1}, 1, 2, 3, {20, 10}},
        {{30, 30}, {0, 40}, 3, 2, {1, 1}, 6, 1, 1, {0, 0}},
        {{30, 0}, {0, 40}, 3, 2, {1, 3}, 6, 1, 1, {0, 0}},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.builder.set_scale(c.scale);
        const auto child = f.builder.begin_cell("C");
        const auto top = f.builder.begin_cell("T");
        (void)child;
        auto p = placement(top, "C", {0, 0});
        p.record_kind = Placement::GdsAref;
        p.repetition.kind = Repetition::Grid;
        p.repetition.columns = c.columns;
        p.repetition.rows = c.rows;
        p.repetition.column_step = c.column;
        p.repetition.row_step = c.row;
        // Tells the builder that the step covers all columns together. With a divisor of 1 it
        // would be the distance between neighbours.
        p.repetition.step_divisors[0] = c.columns;
        p.repetition.step_divisors[1] = c.rows;
        ASSERT_TRUE(f.builder.add_placement(p));
        const auto components = build_components(f.builder);
        ASSERT_TRUE(f.error.ok()) << f.error.message;
        const auto& refs = components.at("T")->references;
        ASSERT_EQ(refs.size(), c.references);
        EXPECT_EQ(refs[0]->repetition.columns, c.ref_columns);
        EXPECT_EQ(refs[0]->repetition.rows, c.ref_rows);
        EXPECT_EQ(refs[0]->repetition.spacing, c.spacing);
    }
    Fixture f;
    f.builder.begin_cell("C");
    const auto top = f.builder.begin_cell("T");
    auto p = placement(top, "C", {0, 0});
    p.repetition.kind = Repetition::Grid;
    p.repetition.columns = 4097;
    p.repetition.rows = 4096;
    // Over 4097 columns this is a step of (1, 1), which is off the axes, so the array would have
    // to be expanded into 16,781,312 references. Adding it succeeds; the bound is met in the
    // build, which then returns nothing.
    p.repetition.column_step = {4097, 4097};
    p.repetition.row_step = {0, 4096};
    p.repetition.step_divisors[0] = 4097;
    p.repetition.step_divisors[1] = 4096;
    ASSERT_TRUE(f.builder.add_placement(p));
    EXPECT_TRUE(build_components(f.builder).empty());
    EXPECT_EQ(f.error.message, "layout expanded instance count exceeds configured bound");
}

TEST(LayoutBuilder, SelectionMissingCellsAndCycles) {
    Fixture f;
    // Selecting B also brings in A, which B places, but not Z. The target without a cell only
    // causes a warning and the build goes on.
    f.names = {"B"};
    const auto a = f.builder.begin_cell("A");
    const auto b = f.builder.begin_cell("B");
    f.builder.begin_cell("Z");
    auto to_a = placement(b, "A", {0, 0});
    auto to_missing = placement(b, "NOPE", {0, 0});
    ASSERT_TRUE(f.builder.add_placement(to_a));
    ASSERT_TRUE(f.builder.add_placement(to_missing));
    (void)a;
    auto components = build_components(f.builder);
    EXPECT_EQ(components.size(), 2u);
    EXPECT_TRUE(components.count("A") && components.count("B"));
    EXPECT_EQ(f.builder.warnings, (std::vector<std::string>{"cell 'NOPE' missing in layout"}));

    // X and Y place each other. The build still returns both cells, with one of the two references
    // removed; the sum leaves open which one.
    Fixture g;
    const auto x = g.builder.begin_cell("X");
    const auto y = g.builder.begin_cell("Y");
    auto xy = placement(x, "Y", {0, 0});
    auto yx = placement(y, "X", {0, 0});
    ASSERT_TRUE(g.builder.add_placement(xy));
    ASSERT_TRUE(g.builder.add_placement(yx));
    components = build_components(g.builder);
    ASSERT_EQ(components.size(), 2u);
    ASSERT_GE(g.builder.warnings.size(), 2u);
    EXPECT_EQ(g.builder.warnings[0], "reference cycle detected");
    // Null means that no cycle was found in the built components, so the result can be walked
    // without end checks.
    EXPECT_EQ(components.at("X")->detect_dependency_cycle(), nullptr);
    EXPECT_EQ(components.at("X")->references.size() + components.at("Y")->references.size(), 1u);
}

}  // namespace

namespace {

// These limits add up over all records of a file, so a small record can fail because of what came
// before it. The counters are set by hand to stand for those earlier records.
TEST(LayoutBuilder, WholeFileExpansionBudgets) {
    Fixture f;
    const auto cell = f.builder.begin_cell("C");
    Repetition grid;
    grid.kind = Repetition::Grid;
    grid.columns = 2;
    grid.column_step = {1000, 0};
    // Earlier records of the file have used up nearly all of the point budget.
    f.builder.expanded_points = CompactZoltBuilder::file_point_budget - 7;
    // Two copies of four points need 8 where 7 are left. The whole record is refused before its
    // first copy is made, so the cell stays empty.
    EXPECT_FALSE(f.polygon(cell, {{0, 0}, {400, 0}, {400, 200}, {0, 200}}, false, {1, 0}, grid));
    EXPECT_EQ(f.error.message, "layout expanded point count exceeds the configured bound");
    EXPECT_TRUE(f.structures(cell).empty());

    Fixture g;
    g.builder.begin_cell("A");
    const auto top = g.builder.begin_cell("T");
    auto p = placement(top, "A", {0, 0});
    p.repetition.kind = Repetition::Explicit;
    p.repetition.displacements = {{0, 0}, {10, 0}, {20, 0}};
    ASSERT_TRUE(g.builder.add_placement(p));
    // Leaves room for two instances where the explicit list has three. Placements are counted when
    // they are expanded, so adding this one succeeds and the build fails.
    g.builder.expanded_instances = CompactZoltBuilder::file_instance_budget - 2;
    EXPECT_TRUE(build_components(g.builder).empty());
    EXPECT_EQ(g.error.message, "layout expanded instance count exceeds configured bound");
}

}  // namespace

// Offsets, healing, even-odd unions, convex hulls and point-list transforms.
#include <gtest/gtest.h>

#include <cmath>

#include "config_guard.h"

#include "core/geometry/boolean.h"
#include "core/geometry/clipper_adapter.h"
#include "core/geometry/convex_hull.h"
#include "core/geometry/envelope.h"
#include "core/geometry/offset.h"
#include "core/geometry/ring.h"

using namespace zolt;

namespace {

std::vector<IntVector> square(long x0, long y0, long x1, long y1, bool clockwise = false) {
    std::vector<IntVector> r{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
    if (clockwise) std::reverse(r.begin(), r.end());
    return r;
}

Int128 total_area(const std::vector<Polygon>& polygons) {
    ErrorHandler error;
    Int128 sum = 0;
    for (const auto& p : polygons) sum += p.area(error);
    return sum;
}

}  // namespace

TEST(OffsetPolygons, OrientationOfRingsDoesNotMatter) {
    ConfigGuard guard;
    // A frame stored with a clockwise outline and a counter-clockwise hole grows like the
    // conventional one: the outline outward, the hole inward.
    for (bool flipped : {false, true}) {
        Polygon frame(square(0, 0, 10000, 10000, flipped), {square(3000, 3000, 7000, 7000, !flipped)});
        ErrorHandler error;
        auto grown = offset_polygons({frame}, 1000, false, error);
        ASSERT_TRUE(error.ok()) << error.message;
        ASSERT_EQ(grown.size(), 1u) << flipped;
        ASSERT_EQ(grown[0].holes.size(), 1u);
        EXPECT_TRUE(total_area(grown) == Int128(12000) * 12000 - Int128(2000) * 2000) << flipped;
        EXPECT_GT(ring_area_exact(grown[0].vertices), 0);
    }
}

TEST(OffsetPolygons, IslandsComeBeforeTheirHolder) {
    ConfigGuard guard;
    Polygon frame(square(0, 0, 10000, 10000), {square(2000, 2000, 8000, 8000, true)});
    Polygon island(square(4000, 4000, 6000, 6000), {});
    ErrorHandler error;
    auto grown = offset_polygons({frame, island}, 100, false, error);
    ASSERT_EQ(grown.size(), 2u);
    EXPECT_TRUE(grown[0].holes.empty());
    EXPECT_EQ(grown[1].holes.size(), 1u);
}

TEST(OffsetPolygons, RangeLimitsAndHugeShrinks) {
    ConfigGuard guard;
    Polygon p(square(0, 0, 1000, 1000), {});
    ErrorHandler error;
    EXPECT_TRUE(offset_polygons({p}, -(1L << 60), false, error).empty());
    EXPECT_TRUE(error.ok());
    EXPECT_TRUE(offset_polygons({p}, 1L << 60, true, error).empty());
    EXPECT_TRUE(error.failed());
    // Degenerate rings give nothing, quietly.
    ErrorHandler quiet;
    Polygon line({{0, 0}, {1000, 0}}, {});
    EXPECT_TRUE(offset_polygons({line}, -100, false, quiet).empty());
    EXPECT_TRUE(quiet.ok());
}

TEST(HealPolygons, OddSizeAndRemovedSliver) {
    ConfigGuard guard;
    // A sliver of 300 narrower than the feature size 501 vanishes; the body stays whole.
    Polygon body(square(0, 0, 10000, 10000), {});
    Polygon sliver(square(10000, 4000, 20000, 4300), {});
    ErrorHandler error;
    auto healed = heal_polygons({body, sliver}, 501, error);
    ASSERT_TRUE(error.ok());
    ASSERT_EQ(healed.size(), 1u);
    EXPECT_TRUE(total_area(healed) == Int128(10000) * 10000);
}

TEST(HealPolygons, HugeSizes) {
    ConfigGuard guard;
    Polygon body(square(0, 0, 10000, 10000), {});
    ErrorHandler error;
    EXPECT_TRUE(heal_polygons({body}, 1L << 61, error).empty());
    EXPECT_TRUE(error.ok());
    // Closing first by a distance beyond the offsetter's range is refused, not wrapped.
    EXPECT_TRUE(heal_polygons({body}, -(1L << 61), error).empty());
    EXPECT_TRUE(error.failed());
}

TEST(UnionPolytree, EvenOddCoverage) {
    ConfigGuard guard;
    // Two overlapping squares: the overlap, covered twice, is outside.
    ErrorHandler error;
    auto result = union_polytree({Polygon(square(0, 0, 2000, 2000), {}), Polygon(square(1000, 1000, 3000, 3000), {})},
                                 error);
    EXPECT_TRUE(total_area(result) == Int128(6000000));
    // A square inside another square becomes a hole.
    result = union_polytree({Polygon(square(0, 0, 3000, 3000), {}), Polygon(square(1000, 1000, 2000, 2000), {})}, error);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].holes.size(), 1u);
}

TEST(ConvexHull, ExtremePointsCounterClockwise) {
    auto square_and_centre = convex_hull({{0, 0}, {1000, 0}, {500, 500}, {1000, 1000}, {0, 1000}, {500, 0}});
    ASSERT_EQ(square_and_centre.size(), 4u);
    EXPECT_GT(ring_area_exact(square_and_centre), 0);
    EXPECT_TRUE(ring_area_exact(square_and_centre) == 1000000);

    EXPECT_EQ(convex_hull({{0, 0}, {5, 5}, {1, 1}}), (std::vector<IntVector>{{0, 0}, {5, 5}, {1, 1}}));
    EXPECT_EQ(convex_hull({{0, 0}, {1, 1}, {2, 2}, {3, 3}}), (std::vector<IntVector>{{0, 0}, {3, 3}}));
    EXPECT_EQ(convex_hull({{0, 3}, {1, 2}, {2, 1}, {3, 0}}), (std::vector<IntVector>{{0, 3}, {3, 0}}));
    // Points beyond the exact range of doubles come back as given.
    const long big = (1L << 60) + 1;
    auto hull = convex_hull({{big, big}, {-big, big}, {-big, -big}, {big, -big}, {0, 0}});
    ASSERT_EQ(hull.size(), 4u);
    for (const auto& p : hull) EXPECT_EQ(std::labs(p.x), big);
}

TEST(ConvexHull, PointsOnOneLineGiveTheirTwoEnds) {
    struct Case {
        std::vector<IntVector> points, ends;
    };
    const long big = (1L << 61) + 3;
    const std::vector<Case> cases{
        // Vertical lines are the ones qhull takes for an input error.
        {{{0, 0}, {0, 1000}, {0, 2000}, {0, 3000}}, {{0, 0}, {0, 3000}}},
        {{{0, 2000}, {0, 3000}, {0, 0}, {0, 0}, {0, 1000}}, {{0, 0}, {0, 3000}}},
        {{{7, 0}, {0, 0}, {30, 0}, {20, 0}}, {{0, 0}, {30, 0}}},
        {{{4, 4}, {4, 4}, {4, 4}, {4, 4}}, {{4, 4}, {4, 4}}},
        {{{0, 3}, {3, 0}, {2, 1}, {1, 2}, {0, 3}}, {{0, 3}, {3, 0}}},
        {{{0, 0}, {big, 0}, {-big, 0}, {1, 0}}, {{-big, 0}, {big, 0}}},
    };
    for (const Case& c : cases) EXPECT_EQ(convex_hull(c.points), c.ends);
    // Off the line by one unit is a triangle.
    EXPECT_EQ(convex_hull({{0, 0}, {0, 1000}, {1, 500}, {0, 2000}}).size(), 3u);
}

TEST(TransformDoublePoints, ExactQuarterTurnsAndGeneralCase) {
    const std::vector<RealVector> pts{{1, 2}};
    struct Case {
        bool reflect;
        double rotation, magnification;
        RealVector expected;
    } cases[] = {
        {false, 0, 1, {11, 22}}, {true, 0, 1, {11, 18}},  {false, 90, 1, {8, 21}},
        {true, 90, 1, {12, 21}}, {false, -90, 1, {12, 19}}, {false, 180, 1, {9, 18}},
        {false, 0, 2, {12, 24}},
    };
    for (const auto& c : cases) {
        auto out = transform_double_points(pts, c.reflect, {10, 20}, c.rotation, c.magnification);
        EXPECT_DOUBLE_EQ(out[0].x, c.expected.x) << c.rotation;
        EXPECT_DOUBLE_EQ(out[0].y, c.expected.y) << c.rotation;
    }
    auto out = transform_double_points(pts, false, {0, 0}, 45, 1);
    EXPECT_NEAR(out[0].x, -std::sqrt(0.5), 1e-15);
    EXPECT_NEAR(out[0].y, 3 * std::sqrt(0.5), 1e-15);
}

TEST(OffsetPolygons, SeparateGroupsGiveTheSameAsOneRun) {
    ConfigGuard guard;
    // Far-apart squares are offset group by group; squares whose growth meets still merge.
    std::vector<Polygon> input;
    for (int i = 0; i < 50; i++) input.emplace_back(square(i * 5000L, 0, i * 5000L + 1000, 1000), std::vector<std::vector<IntVector>>{});
    input.emplace_back(square(1500, 0, 2500, 1000), std::vector<std::vector<IntVector>>{});
    ErrorHandler error;
    auto grown = offset_polygons(input, 300, false, error);
    ASSERT_EQ(grown.size(), 50u);
    // The first square and its neighbour 500 away merged into one polygon.
    EXPECT_TRUE(grown[0].area(error) == Int128(2500 + 600) * 1600);
    EXPECT_TRUE(total_area(grown) == Int128(49) * 1600 * 1600 + Int128(3100) * 1600);
}

namespace {

// Shapes whose offsets the tiled road must reproduce: Manhattan teeth (many horizontal joins),
// a jagged star (self-overlapping raw offsets), a plate with many holes and overlapping
// rings of one operand.
std::vector<Polygon> comb(int teeth) {
    std::vector<IntVector> ring{{0, -5000}};
    for (int i = 0; i < teeth; i++) {
        const long x = i * 2000L;
        ring.insert(ring.end(), {{x, 10000}, {x + 1000, 10000}, {x + 1000, 0}, {x + 2000, 0}});
    }
    ring.back() = {teeth * 2000L, -5000};
    return {Polygon(ring, {})};
}

std::vector<Polygon> jagged_star(int n) {
    std::vector<IntVector> ring;
    for (int i = 0; i < n; i++) {
        const double a = 2 * M_PI * i / n, r = 1e6 + ((i * 7919) % 13) * 2000.0;
        ring.push_back({std::lround(r * std::cos(a)), std::lround(r * std::sin(a))});
    }
    return {Polygon(ring, {})};
}

std::vector<Polygon> plate_with_holes(int side) {
    std::vector<std::vector<IntVector>> holes;
    for (int i = 0; i < side; i++)
        for (int j = 0; j < side; j++) holes.push_back(square(i * 3000L + 1000, j * 3000L + 1000, i * 3000L + 2500, j * 3000L + 2000, true));
    return {Polygon(square(0, 0, side * 3000L, side * 3000L), holes)};
}

std::vector<Polygon> overlapping_bars(int n) {
    std::vector<Polygon> out;
    for (int i = 0; i < n; i++) out.emplace_back(square(i * 700L, (i % 5) * 300L, i * 700L + 1500, (i % 5) * 300L + 900), std::vector<std::vector<IntVector>>{});
    return out;
}

// A ring of fine edges shorter than the distances it is grown by, wider than the boolean
// engine's span unless it is moved to the origin.
std::vector<Polygon> wavy_ring(int n, double radius) {
    std::vector<IntVector> ring;
    for (int i = 0; i < n; i++) {
        const double a = 2 * M_PI * i / n, r = radius * (1 + 0.1 * std::sin(50 * a));
        ring.push_back({std::lround(r * std::cos(a) / 100) * 100, std::lround(r * std::sin(a) / 100) * 100});
    }
    return {Polygon(ring, {})};
}

// Rectangles scattered over a square, corners on the grid: large clusters with many enclosed
// holes once grown, which the tiles cut through.
// Whole numbers below a range, the same on every machine.
struct Draw {
    unsigned state;
    long operator()(long range) {
        state = state * 1664525u + 1013904223u;
        return static_cast<long>((state >> 8) % static_cast<unsigned>(range));
    }
};

std::vector<Polygon> scattered_rectangles(int n, unsigned seed, long span) {
    std::vector<Polygon> out;
    Draw next{seed};
    for (int i = 0; i < n; i++) {
        const long x = next(span / 100) * 100, y = next(span / 100) * 100;
        const long w = 100000 + next(14000) * 100, h = 100000 + next(14000) * 100;
        out.emplace_back(square(x, y, x + w, y + h), std::vector<std::vector<IntVector>>{});
    }
    return out;
}

Int128 perimeter(const std::vector<Polygon>& polygons) {
    double sum = 0;
    for (const auto& p : polygons)
        for (const auto* ring : [&] {
                 std::vector<const std::vector<IntVector>*> rings{&p.vertices};
                 for (const auto& h : p.holes) rings.push_back(&h);
                 return rings;
             }())
            for (std::size_t i = 0; i < ring->size(); i++) {
                const IntVector& a = (*ring)[i];
                const IntVector& b = (*ring)[(i + 1) % ring->size()];
                sum += std::hypot(static_cast<double>(b.x - a.x), static_cast<double>(b.y - a.y));
            }
    return static_cast<Int128>(sum);
}

}  // namespace

TEST(OffsetPolygons, TiledOffsetsMatchTheWholeRun) {
    ConfigGuard guard;
    struct Case {
        const char* name;
        std::vector<Polygon> shape;
        std::vector<double> passes;
        OffsetJoin join;
    };
    // Healing chains three offsets; each is tiled on its own, on what the one before left.
    auto heal = [](double f) { return std::vector<double>{-f / 2, f, -f / 2}; };
    const std::vector<Case> cases{
        {"comb grown", comb(600), {300}, OffsetJoin::miter},
        {"comb shrunk", comb(600), {-300}, OffsetJoin::miter},
        {"star grown round", jagged_star(3000), {5000}, OffsetJoin::round},
        {"star shrunk", jagged_star(3000), {-5000}, OffsetJoin::miter},
        {"plate grown", plate_with_holes(30), {200}, OffsetJoin::miter},
        {"plate shrunk", plate_with_holes(30), {-200}, OffsetJoin::round},
        {"bars grown", overlapping_bars(800), {150}, OffsetJoin::miter},
        // The pieces' union moved to the origin, then block by block and stitched.
        {"wavy ring grown", wavy_ring(20000, 1.1e9), {100000}, OffsetJoin::miter},
        {"wavy ring grown round", wavy_ring(20000, 1.1e9), {100000}, OffsetJoin::round},
        {"wider wavy ring grown", wavy_ring(6000, 2.5e9), {300000}, OffsetJoin::miter},
        {"wavy ring opened", wavy_ring(20000, 1.1e7), heal(50000), OffsetJoin::miter},
        {"wavy ring closed", wavy_ring(20000, 1.1e7), heal(-50000), OffsetJoin::miter},
        {"rectangles opened", scattered_rectangles(3000, 5, 40000000), heal(150000), OffsetJoin::miter},
        {"rectangles closed", scattered_rectangles(3000, 6, 40000000), heal(-150000), OffsetJoin::miter},
        {"plate closed", plate_with_holes(40), heal(-1200), OffsetJoin::miter},
        {"comb opened", comb(3000), heal(1500), OffsetJoin::miter},
    };
    for (const Case& c : cases) {
        std::vector<const Polygon*> input;
        for (const Polygon& p : c.shape) input.push_back(&p);
        OffsetSettings settings;
        settings.join = c.join;
        settings.arc_tolerance = 500;
        settings.tiled_above_vertices = static_cast<std::size_t>(-1);
        ErrorHandler error;
        const std::vector<Polygon> whole = clipper_offset(input, c.passes, settings, error);
        settings.tiled_above_vertices = 0;
        const std::vector<Polygon> tiled = clipper_offset(input, c.passes, settings, error);
        ASSERT_FALSE(error.failed()) << c.name << ": " << error.message;
        ASSERT_FALSE(whole.empty()) << c.name;
        // The same region: what lies in one and not the other is a band along the boundary a
        // hundredth of the tolerance wide on average (rounding where the tiles were cut).
        const Int128 band = perimeter(whole) * global_config.tolerance / 100;
        // Rings wider than the boolean engine takes are compared through the even-odd union
        // of both results, which is their symmetric difference as well.
        std::vector<Polygon> both = whole;
        both.insert(both.end(), tiled.begin(), tiled.end());
        ErrorHandler span;
        Int128 difference = total_area(merge_polygons(whole, tiled, BooleanXor, span));
        if (span.failed()) difference = total_area(union_polytree(both, error));
        ASSERT_FALSE(error.failed()) << c.name << ": " << error.message;
        EXPECT_TRUE(difference <= band) << c.name << ": " << static_cast<double>(difference);
        const Int128 change = total_area(whole) - total_area(tiled);
        EXPECT_TRUE(change <= band && -change <= band) << c.name;
        EXPECT_EQ(whole.size(), tiled.size()) << c.name;
    }
}

namespace {

// A ring rotated to start at its smallest point, so equal rings compare equal.
std::vector<IntVector> from_smallest(std::vector<IntVector> ring) {
    auto smaller = [](const IntVector& a, const IntVector& b) { return a.x != b.x ? a.x < b.x : a.y < b.y; };
    std::rotate(ring.begin(), std::min_element(ring.begin(), ring.end(), smaller), ring.end());
    return ring;
}

using Canonical = std::vector<std::vector<IntVector>>;

std::vector<Canonical> canonical(const std::vector<Polygon>& polygons) {
    auto ring_less = [](const std::vector<IntVector>& a, const std::vector<IntVector>& b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](const IntVector& p, const IntVector& q) {
            return p.x != q.x ? p.x < q.x : p.y < q.y;
        });
    };
    std::vector<Canonical> out;
    for (const Polygon& p : polygons) {
        Canonical c{from_smallest(p.vertices)};
        std::vector<std::vector<IntVector>> holes;
        for (const auto& h : p.holes) holes.push_back(from_smallest(h));
        std::sort(holes.begin(), holes.end(), ring_less);
        c.insert(c.end(), holes.begin(), holes.end());
        out.push_back(std::move(c));
    }
    std::sort(out.begin(), out.end(), [&](const Canonical& a, const Canonical& b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), ring_less);
    });
    return out;
}

std::size_t hole_count(const std::vector<Polygon>& polygons) {
    std::size_t n = 0;
    for (const Polygon& p : polygons) n += p.holes.size();
    return n;
}

}  // namespace

// Tiles and the grouping of the pieces' union must not change a single vertex: sets large
// enough to be tiled, with many holes that lie inside one tile or across its cuts.
TEST(OffsetPolygons, TiledOffsetsOfManyRectanglesKeepEveryHoleAndVertex) {
    ConfigGuard guard;
    struct Case {
        const char* name;
        std::vector<Polygon> shape;
        double delta;
        OffsetJoin join;
    };
    ErrorHandler error;
    const std::vector<Case> cases{
        {"10^4 grown", scattered_rectangles(10000, 1, 100000000), 50000, OffsetJoin::miter},
        {"6000 grown", scattered_rectangles(6000, 2, 60000000), 50000, OffsetJoin::miter},
        {"3000 round", scattered_rectangles(3000, 3, 50000000), 80000, OffsetJoin::round},
        // Shrinks run on the union, as the offset of a set does.
        {"10^4 shrunk", merge_polygons(scattered_rectangles(10000, 4, 100000000), {}, BooleanUnion, error), -20000,
         OffsetJoin::miter},
        // No holes: the pieces are stitched along the seams rather than united.
        {"comb grown", comb(3000), 300, OffsetJoin::miter},
        {"comb shrunk", comb(3000), -300, OffsetJoin::miter},
        {"bars grown", overlapping_bars(3000), 150, OffsetJoin::miter},
    };
    for (const Case& c : cases) {
        std::vector<const Polygon*> input;
        for (const Polygon& p : c.shape) input.push_back(&p);
        OffsetSettings settings;
        settings.join = c.join;
        settings.arc_tolerance = 500;
        settings.tiled_above_vertices = static_cast<std::size_t>(-1);
        const std::vector<Polygon> whole = clipper_offset(input, {c.delta}, settings, error);
        settings.tiled_above_vertices = 0;
        const std::vector<Polygon> tiled = clipper_offset(input, {c.delta}, settings, error);
        ASSERT_FALSE(error.failed()) << c.name << ": " << error.message;
        ASSERT_FALSE(whole.empty());
        EXPECT_TRUE(total_area(whole) == total_area(tiled)) << c.name;
        EXPECT_EQ(hole_count(whole), hole_count(tiled)) << c.name;
        EXPECT_EQ(whole.size(), tiled.size()) << c.name;
        EXPECT_TRUE(canonical(whole) == canonical(tiled)) << c.name;
    }
}

// Polygons are offset apart when their grown boxes do not meet: sharp spikes reach as far as
// the miter limit lets them, right angles only sqrt 2 times the distance. Rows of spikes
// pointing at squares, and squares corner to corner, whose growths just meet or just miss,
// must come out as the union of their separate offsets: as many polygons, the same region.
TEST(OffsetPolygons, GroupsOfSpikesAndCornersMergeWhereTheirGrowthsMeet) {
    ConfigGuard guard;
    auto spike = [](long x, long y, long length, long half_width) {
        return Polygon({{x, y - half_width}, {x + length, y}, {x, y + half_width}, {x - 1000, y}}, {});
    };
    for (const long gap : {1000L, 2000L, 2800L, 3000L, 4000L, 4800L, 5200L, 6000L, 9000L}) {
        for (const bool round : {false, true}) {
            std::vector<Polygon> row;
            for (int i = 0; i < 40; i++) {
                const long x = i * 40000L;
                row.push_back(spike(x, 0, 8000, 300 + 40 * i));
                row.emplace_back(square(x + 8000 + gap, -3000, x + 14000 + gap, 3000),
                                 std::vector<std::vector<IntVector>>{});
                row.emplace_back(square(x, 20000, x + 5000, 25000), std::vector<std::vector<IntVector>>{});
                row.emplace_back(square(x + 5000 + gap / 2, 25000 + gap / 2, x + 10000 + gap, 30000 + gap),
                                 std::vector<std::vector<IntVector>>{});
            }
            ErrorHandler error;
            std::vector<Polygon> grown;
            for (const Polygon& p : row) {
                std::vector<Polygon> one = offset_polygons({p}, 1000, round, error);
                grown.insert(grown.end(), one.begin(), one.end());
            }
            const std::vector<Polygon> united = merge_polygons(grown, {}, BooleanUnion, error);
            const std::vector<Polygon> together = offset_polygons(row, 1000, round, error);
            ASSERT_FALSE(error.failed()) << error.message;
            EXPECT_EQ(together.size(), united.size()) << gap << " " << round;
            // The same region, up to snapping each result to the grid on its own.
            const Int128 band = perimeter(together) * global_config.grid;
            const Int128 difference = total_area(merge_polygons(together, united, BooleanXor, error));
            EXPECT_TRUE(difference <= band) << gap << " " << round;
        }
    }
}


// A growth offsets each polygon of a cluster on its own and runs together again only those whose
// results' boxes touch: the polygons of one whole run of each cluster, ring for ring. Pentagons
// and L-shapes on a jittered lattice whose growths meet here and there, long bars across them,
// frames with holes, mitred and round joins.
TEST(OffsetPolygons, GrowthOfClustersPolygonByPolygonGivesTheWholeRunsPolygons) {
    ConfigGuard guard;
    Draw next{3};
    std::vector<Polygon> input;
    for (int i = 0; i < 30; i++)
        for (int j = 0; j < 30; j++) {
            const long x = i * 10000L + next(1000) * 10 - 5000, y = j * 10000L + next(1000) * 10 - 5000;
            switch ((i + 3 * j) % 4) {
                case 0:
                    input.emplace_back(std::vector<IntVector>{{x, y}, {x + 3000, y}, {x + 4000, y + 2000},
                                                              {x + 1000, y + 3000}, {x - 1000, y + 1000}},
                                       std::vector<std::vector<IntVector>>{});
                    break;
                case 1:
                    input.emplace_back(std::vector<IntVector>{{x, y}, {x + 4000, y}, {x + 4000, y + 1000},
                                                              {x + 1000, y + 1000}, {x + 1000, y + 4000}, {x, y + 4000}},
                                       std::vector<std::vector<IntVector>>{});
                    break;
                case 2:
                    input.emplace_back(square(x, y, x + 5000, y + 5000),
                                       std::vector<std::vector<IntVector>>{square(x + 1000, y + 1000, x + 4000, y + 4000, true)});
                    break;
                default:
                    if (next(10) == 0) input.emplace_back(square(x, y, x + 30000, y + 500), std::vector<std::vector<IntVector>>{});
                    break;
            }
        }
    auto rings_of = [](const std::vector<Polygon>& polygons) {
        std::vector<std::vector<std::vector<IntVector>>> out;
        for (const Polygon& p : polygons) {
            std::vector<std::vector<IntVector>> rings{p.vertices};
            rings.insert(rings.end(), p.holes.begin(), p.holes.end());
            out.push_back(std::move(rings));
        }
        auto before = [](const IntVector& a, const IntVector& b) { return a.x != b.x ? a.x < b.x : a.y < b.y; };
        std::sort(out.begin(), out.end(), [&](const auto& a, const auto& b) {
            return std::lexicographical_compare(a[0].begin(), a[0].end(), b[0].begin(), b[0].end(), before);
        });
        return out;
    };
    std::vector<const Polygon*> pointers;
    for (const Polygon& p : input) pointers.push_back(&p);
    std::size_t merged = 0;
    for (double distance : {1500.0, 2500.0, 4000.0})
        for (OffsetJoin join : {OffsetJoin::miter, OffsetJoin::round}) {
            OffsetSettings apart, whole;
            apart.join = whole.join = join;
            apart.arc_tolerance = whole.arc_tolerance = 500;
            // Whole clusters untiled, the reference the tiles themselves are held to.
            whole.tiled_above_vertices = apart.tiled_above_vertices = 1u << 30;
            whole.growth_apart = false;
            ErrorHandler error;
            const auto fast = clipper_offset(pointers, {distance}, apart, error);
            const auto reference = clipper_offset(pointers, {distance}, whole, error);
            ASSERT_FALSE(error.failed()) << error.message;
            EXPECT_EQ(rings_of(fast), rings_of(reference)) << distance;
            EXPECT_TRUE(total_area(fast) == total_area(reference)) << distance;
            merged += input.size() - fast.size();
        }
    // Some growths met, or the case shows nothing.
    EXPECT_GT(merged, 100u);
}

namespace {

std::vector<Polygon> unit_squares(const std::vector<std::pair<long, long>>& cells, long unit) {
    std::vector<Polygon> out;
    for (const auto& [x, y] : cells) out.emplace_back(square(x * unit, y * unit, (x + 1) * unit, (y + 1) * unit), std::vector<std::vector<IntVector>>{});
    return out;
}

std::vector<Polygon> checkerboard(int n, long unit) {
    std::vector<std::pair<long, long>> cells;
    for (int x = 0; x < n; x++)
        for (int y = 0; y < n; y++)
            if ((x + y) % 2 == 0) cells.emplace_back(x, y);
    return unit_squares(cells, unit);
}

std::size_t holes_of(const std::vector<Polygon>& polygons) {
    std::size_t n = 0;
    for (const auto& p : polygons) n += p.holes.size();
    return n;
}

}  // namespace

// Every pass of a heal, and an offset, reads its result out as the region is: squares meeting
// at corners stay apart, a shrink to a line leaves nothing of the line, and the tiled road gives
// what the single run gives.
TEST(HealPolygons, PartsMeetingAtPointsOrNarrowedToLinesComeApart) {
    ConfigGuard guard;
    const long unit = 100000;
    struct Case {
        const char* name;
        std::vector<Polygon> (*run)(long unit, ErrorHandler& error);
        std::size_t polygons, holes;
        Int128 area;
    };
    const Int128 cell = Int128(unit) * unit;
    const std::vector<Case> cases{
        {"bridge",
         [](long u, ErrorHandler& e) {
             Polygon notch({{0, 0}, {5 * u, 0}, {5 * u, 2 * u}, {3 * u, 2 * u}, {3 * u, u}, {2 * u, u}, {2 * u, 2 * u}, {0, 2 * u}}, {});
             return offset_polygons({notch}, -u / 2, false, e);
         },
         2, 0, cell * 2},
        {"six squares",
         [](long u, ErrorHandler& e) {
             return heal_polygons(unit_squares({{0, 1}, {0, 2}, {1, 0}, {1, 3}, {2, 1}, {2, 2}}, u), u / 2, e);
         },
         4, 0, cell * 6},
        {"checkerboard", [](long u, ErrorHandler& e) { return heal_polygons(checkerboard(20, u), u / 2, e); }, 200, 0, cell * 200},
        // 1,250 squares: each pass runs tile by tile.
        {"tiled checkerboard", [](long u, ErrorHandler& e) { return heal_polygons(checkerboard(50, u), u / 2, e); }, 1250, 0,
         cell * 1250},
        {"low bar",
         [](long u, ErrorHandler& e) {
             Polygon bars({{0, 0}, {3 * u, 0}, {3 * u, u}, {2 * u, u}, {2 * u, u / 2}, {u, u / 2}, {u, u}, {0, u}}, {});
             return heal_polygons({bars}, u / 2, e);
         },
         2, 0, cell * 2},
    };
    for (const Case& c : cases) {
        ErrorHandler error;
        const std::vector<Polygon> result = c.run(unit, error);
        ASSERT_TRUE(error.ok()) << c.name << ": " << error.message;
        EXPECT_EQ(result.size(), c.polygons) << c.name;
        EXPECT_EQ(holes_of(result), c.holes) << c.name;
        EXPECT_TRUE(total_area(result) == c.area) << c.name;
    }
}

namespace {

// Half-unit cells of a window of unit cells (the window padded by 2 units), and a square of
// (2k + 1) half cells grown (k > 0) or shrunk (k < 0) over them: the mitred offset of unit
// cells by k / 2 units, exactly.
using HalfCells = std::vector<std::vector<char>>;

HalfCells half_cells(const std::vector<std::pair<long, long>>& cells, long x0, long y0, int n) {
    HalfCells grid(2 * n, std::vector<char>(2 * n, 0));
    for (const auto& [x, y] : cells)
        for (int i = 0; i < 2; i++)
            for (int j = 0; j < 2; j++) grid[2 * (x - x0) + i][2 * (y - y0) + j] = 1;
    return grid;
}

HalfCells by_square(const HalfCells& grid, int k) {
    const int n = static_cast<int>(grid.size());
    const int r = std::abs(k);
    HalfCells out(n, std::vector<char>(n, 0));
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) {
            bool any = false, all = true;
            for (int a = i - r; a <= i + r; a++)
                for (int b = j - r; b <= j + r; b++) {
                    const bool in = a >= 0 && b >= 0 && a < n && b < n && grid[a][b];
                    any |= in;
                    all &= in;
                }
            out[i][j] = k > 0 ? any : all;
        }
    return out;
}

Int128 covered(const HalfCells& grid, long unit) {
    Int128 count = 0;
    for (const auto& column : grid)
        for (char c : column) count += c;
    return count * (unit / 2) * (unit / 2);
}

}  // namespace

// Shrunk by half their width, unit cells leave bridges of no width between the parts that keep
// area, and the clipping library splits its rings along them; one set had a part read out as a
// hole of another part (area() negative). Each result is checked exactly: outlines positive,
// holes negative with every point in or on their outline, pieces disjoint (their union has the
// area they add up to), and the area that of the cells shrunk (and grown back, for the heal).
TEST(OffsetPolygons, PartsOfAShrinkSplitAlongBridgesAreTheirOwnPolygons) {
    ConfigGuard guard;
    const long unit = 100000;
    const std::vector<std::pair<long, long>> split{
        {52, 53}, {52, 54}, {52, 59}, {53, 54}, {53, 55}, {53, 56}, {53, 57}, {53, 58}, {53, 59}, {54, 52}, {54, 54},
        {54, 57}, {54, 58}, {54, 59}, {55, 54}, {55, 55}, {55, 57}, {55, 59}, {56, 55}, {56, 56}, {56, 57}, {56, 59},
        {57, 56}, {57, 57}, {57, 59}, {58, 57}, {58, 58}, {58, 59}, {59, 56}, {59, 57}, {59, 58}, {59, 59}};
    std::size_t checked = 0;
    for (int toggle = -1; toggle < 64; toggle++) {
        std::vector<std::pair<long, long>> cells = split;
        if (toggle >= 0) {
            const std::pair<long, long> cell{52 + toggle / 8, 52 + toggle % 8};
            auto it = std::find(cells.begin(), cells.end(), cell);
            if (it == cells.end())
                cells.push_back(cell);
            else
                cells.erase(it);
        }
        const HalfCells given = half_cells(cells, 50, 50, 12);
        for (bool heal : {false, true}) {
            ErrorHandler error;
            const std::vector<Polygon> result = heal ? heal_polygons(unit_squares(cells, unit), unit, error)
                                                     : offset_polygons(unit_squares(cells, unit), -unit / 2, false, error);
            ASSERT_TRUE(error.ok()) << error.message;
            const HalfCells exact = heal ? by_square(by_square(by_square(given, -1), 2), -1) : by_square(given, -1);
            const std::string name = "toggle " + std::to_string(toggle) + (heal ? " heal" : " offset");
            for (const Polygon& p : result) {
                EXPECT_GT(ring_area_exact(p.vertices), 0) << name;
                for (const auto& hole : p.holes) {
                    EXPECT_LT(ring_area_exact(hole), 0) << name;
                    for (const IntVector& v : hole) EXPECT_TRUE(point_in_polygon(v, p.vertices)) << name;
                }
            }
            ErrorHandler merged_error;
            const std::vector<Polygon> merged = merge_polygons(result, {}, BooleanUnion, merged_error);
            EXPECT_TRUE(total_area(merged) == total_area(result)) << name;
            EXPECT_TRUE(total_area(result) == covered(exact, unit)) << name;
            checked++;
        }
    }
    EXPECT_EQ(checked, 130u);
    // The set itself: three parts of areas 1, 2 and 2, none with a hole.
    ErrorHandler error;
    std::vector<Polygon> result = offset_polygons(unit_squares(split, unit), -unit / 2, false, error);
    ASSERT_EQ(result.size(), 3u);
    std::vector<Int128> areas;
    for (const Polygon& p : result) {
        EXPECT_TRUE(p.holes.empty());
        areas.push_back(p.area(error) / (Int128(unit) * unit));
    }
    std::sort(areas.begin(), areas.end());
    EXPECT_TRUE(areas == (std::vector<Int128>{1, 2, 2}));
}

// Polygon-set booleans: operations, operand joining, orientation independence, grid
// snapping of results and the orientation of result rings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "config_guard.h"

#include "core/geometry/boolean.h"
#include "core/geometry/circle.h"
#include "core/base/config.h"
#include "core/geometry/rectangle.h"
#include "core/geometry/ring.h"

using namespace zolt;

namespace {

Polygon box(long x0, long y0, long x1, long y1) {
    return Polygon({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}, {});
}

Int128 total_area(const std::vector<Polygon>& polygons) {
    ErrorHandler error;
    Int128 sum = 0;
    for (const auto& p : polygons) sum += p.area(error);
    return sum;
}

}  // namespace

TEST(BooleanOperation, FourOperationsOnOverlappingSquares) {
    ConfigGuard guard;
    Polygon a = box(0, 0, 1000, 1000), b = box(500, 500, 1500, 1500);
    struct Case {
        int op;
        std::size_t count;
        Int128 area;
    } cases[] = {
        {BooleanUnion, 1, 1750000},
        {BooleanIntersection, 1, 250000},
        {BooleanDifference, 1, 750000},
        {BooleanXor, 2, 1500000},
        {4, 0, 0},
        {-1, 0, 0},
    };
    for (const auto& c : cases) {
        ErrorHandler error;
        auto result = boolean_operation(a, b, c.op, error);
        EXPECT_TRUE(error.ok());
        EXPECT_EQ(result.size(), c.count) << c.op;
        EXPECT_TRUE(total_area(result) == c.area) << c.op;
        for (const auto& p : result) {
            EXPECT_EQ(p.kind, PolygonKind);
            EXPECT_EQ(p.type_code, PolygonType);
            EXPECT_FALSE(p.properties);
            EXPECT_GT(ring_area_exact(p.vertices), 0);  // counter-clockwise outer rings
        }
    }
}

TEST(BooleanOperation, OrientationOfInputsDoesNotMatter) {
    ConfigGuard guard;
    Polygon ccw = box(0, 0, 1000, 1000);
    Polygon cw({{0, 0}, {0, 1000}, {1000, 1000}, {1000, 0}}, {});
    Polygon other = box(500, 0, 1500, 1000);
    ErrorHandler error;
    auto r1 = boolean_operation(ccw, other, BooleanUnion, error);
    auto r2 = boolean_operation(cw, other, BooleanUnion, error);
    ASSERT_EQ(r1.size(), 1u);
    ASSERT_EQ(r2.size(), 1u);
    EXPECT_EQ(r1[0].vertices, r2[0].vertices);
    EXPECT_TRUE(r1[0].area(error) == 1500000);
}

TEST(MergePolygons, JoinsOperandsAndHandlesEmptyOperands) {
    ConfigGuard guard;
    std::vector<Polygon> a{box(0, 0, 1000, 1000), box(500, 0, 1500, 1000)};
    std::vector<Polygon> none;
    ErrorHandler error;
    auto merged = merge_polygons(a, none, BooleanDifference, error);
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_TRUE(merged[0].area(error) == 1500000);
    EXPECT_TRUE(merge_polygons(a, none, BooleanIntersection, error).empty());
    EXPECT_EQ(merge_polygons(a, none, BooleanUnion, error).size(), 1u);
    EXPECT_TRUE(merge_polygons(none, none, BooleanUnion, error).empty());
    EXPECT_TRUE(error.ok());
}

TEST(MergePolygons, HolesComeOutClockwiseInsideOneOuterRing) {
    ConfigGuard guard;
    std::vector<Polygon> outer{box(0, 0, 10000, 10000)};
    std::vector<Polygon> holes{box(1000, 1000, 3000, 3000), box(2000, 2000, 4000, 4000),
                               box(6000, 6000, 7000, 7000)};
    ErrorHandler error;
    auto result = merge_polygons(outer, holes, BooleanDifference, error);
    ASSERT_EQ(result.size(), 1u);
    ASSERT_EQ(result[0].holes.size(), 2u);  // the first two merge
    EXPECT_GT(ring_area_exact(result[0].vertices), 0);
    for (const auto& h : result[0].holes) EXPECT_LT(ring_area_exact(h), 0);
    EXPECT_TRUE(result[0].area(error) == 100000000 - 7000000 - 1000000);
    // Rings are open: no closing point repeated.
    EXPECT_NE(result[0].vertices.front(), result[0].vertices.back());
}

TEST(MergePolygons, AnnulusAndCross) {
    ConfigGuard guard;
    Circle ring({500000, 500000}, {300000, 300000}, {0, 0}, {0, 0}, 0, 0);
    ErrorHandler error;
    std::vector<Polygon> a{ring.to_polygon(error)};
    std::vector<Polygon> cross{box(-550000, -100000, 550000, 100000),
                               box(-100000, -550000, 100000, 550000)};
    EXPECT_EQ(merge_polygons(a, cross, BooleanUnion, error).size(), 1u);
    EXPECT_EQ(merge_polygons(a, cross, BooleanDifference, error).size(), 4u);
}

TEST(MergePolygons, ResultsAreSnappedToTheGrid) {
    ConfigGuard guard;
    // Two triangles crossing at an intersection point off the grid.
    Polygon t1({{0, 0}, {1000, 0}, {0, 700}}, {});
    Polygon t2({{0, 300}, {1000, 0}, {1000, 900}}, {});
    ErrorHandler error;
    for (int op = 0; op < 4; ++op)
        for (const auto& p : boolean_operation(t1, t2, op, error)) {
            for (const auto& v : p.vertices) {
                EXPECT_EQ(v.x % 100, 0);
                EXPECT_EQ(v.y % 100, 0);
            }
        }
}

TEST(MergeStructures, ConvertsShapesAndSkipsEmptyPointers) {
    ConfigGuard guard;
    std::vector<std::shared_ptr<Structure>> a{
        std::make_shared<Polygon>(box(0, 0, 1000, 1000)),
        std::make_shared<Rectangle>(IntVector{500, 0}, IntVector{1500, 1000}, 0.0), nullptr};
    std::vector<std::shared_ptr<Structure>> b{
        std::make_shared<Rectangle>(IntVector{0, 0}, IntVector{500, 500}, 0.0)};
    ErrorHandler error;
    auto result = merge_structures(a, b, BooleanDifference, error);
    EXPECT_TRUE(total_area(result) == 1500000 - 250000);
    EXPECT_TRUE(error.ok());
}

TEST(BooleanOperation, SameInputsSameOrderAndFreshIdentifiers) {
    ConfigGuard guard;
    Polygon a = box(0, 0, 1000, 1000), b = box(500, 500, 1500, 1500);
    ErrorHandler error;
    auto r1 = boolean_operation(a, b, BooleanXor, error);
    auto r2 = boolean_operation(a, b, BooleanXor, error);
    ASSERT_EQ(r1.size(), r2.size());
    for (std::size_t i = 0; i < r1.size(); ++i) {
        EXPECT_EQ(r1[i].vertices, r2[i].vertices);
        EXPECT_NE(r1[i].uuid, r2[i].uuid);
    }
}

TEST(BooleanOperation, OperandsFarFromTheOriginAreMovedForTheEngine) {
    ConfigGuard guard;
    const long far = 4000000000000000000L;  // far beyond the engine's own range
    Polygon a = box(far, -far, far + 1000, -far + 1000), b = box(far + 500, -far + 500, far + 1500, -far + 1500);
    Polygon a0 = box(0, 0, 1000, 1000), b0 = box(500, 500, 1500, 1500);
    for (int op = 0; op < 4; ++op) {
        ErrorHandler error;
        auto moved = boolean_operation(a, b, op, error);
        auto near = boolean_operation(a0, b0, op, error);
        EXPECT_TRUE(error.ok());
        ASSERT_EQ(moved.size(), near.size()) << op;
        for (std::size_t i = 0; i < near.size(); ++i) {
            ASSERT_EQ(moved[i].vertices.size(), near[i].vertices.size());
            for (std::size_t k = 0; k < near[i].vertices.size(); ++k)
                EXPECT_EQ(moved[i].vertices[k], near[i].vertices[k] + IntVector(far, -far));
        }
    }
    // Validation of holes goes through the engine as well.
    Polygon holed({{far, 0}, {far + 100000, 0}, {far + 100000, 100000}, {far, 100000}},
                  {{{far + 1000, 1000}, {far + 2000, 1000}, {far + 2000, 2000}}});
    EXPECT_TRUE(holed.validate());
    EXPECT_EQ(holed.holes.size(), 1u);
}

TEST(BooleanOperation, OperandsSpanningBeyondTheEngineRangeAreRefused) {
    ConfigGuard guard;
    const long far = boolean_coordinate_limit + 100;
    Polygon right({{far, 0}, {far + 1000, 0}, {far + 1000, 1000}}, {});
    Polygon left = box(-1000, 0, 0, 1000);
    for (int op = 0; op < 4; ++op) {
        ErrorHandler error;
        EXPECT_TRUE(boolean_operation(right, left, op, error).empty());
        EXPECT_TRUE(error.failed());
        EXPECT_NE(error.message.find("2147483648"), std::string::npos);
    }
    Polygon wide({{-far, 0}, {far, 0}, {far, far}, {-far, far}},
                 {{{1000, 1000}, {2000, 1000}, {2000, 2000}}});
    EXPECT_FALSE(wide.validate());
}

TEST(BooleanOperation, SelfIntersectingOperandsAtTheRangeLimit) {
    ConfigGuard guard;
    // Crossed hexagons spanning the whole supported range: the engine must finish, and
    // union = intersection + symmetric difference in area.
    const long s = boolean_coordinate_limit;
    const std::vector<std::vector<IntVector>> shapes{
        {{-s, -s}, {s, s}, {s, -s}, {-s, s}, {0, -s}, {s / 3, s}},
        {{s, 0}, {-s, s / 2}, {-s / 2, -s}, {s / 2, s}, {-s, -s / 3}, {s, -s}},
        {{-s / 7, s}, {s, -s / 5}, {-s, -s / 9}, {s / 11, -s}, {s, s}, {-s, s / 13}},
    };
    for (std::size_t i = 0; i < shapes.size(); ++i)
        for (std::size_t j = 0; j < shapes.size(); ++j) {
            Polygon a(shapes[i], {}), b(shapes[j], {});
            ErrorHandler error;
            auto u = boolean_operation(a, b, BooleanUnion, error);
            auto n = boolean_operation(a, b, BooleanIntersection, error);
            auto x = boolean_operation(a, b, BooleanXor, error);
            EXPECT_TRUE(error.ok());
            double du = static_cast<double>(total_area(u)), dn = static_cast<double>(total_area(n)),
                   dx = static_cast<double>(total_area(x));
            EXPECT_NEAR(du, dn + dx, 1e-6 * du) << i << " " << j;
        }
}

namespace {

// Random rectangles, random stars and rings with holes, sparse enough that many groups do
// not meet, dense enough that many do; some touch exactly along an edge or at a corner.
std::vector<Polygon> scattered(std::uint64_t seed, int count, long field) {
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
    auto next = [&state](long n) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<long>((state >> 33) % static_cast<std::uint64_t>(n));
    };
    std::vector<Polygon> out;
    for (int i = 0; i < count; i++) {
        const long x = next(field) * 100, y = next(field) * 100;
        const long w = (1 + next(40)) * 100, h = (1 + next(40)) * 100;
        switch (i % 4) {
            case 0:
            case 1:
                out.emplace_back(std::vector<IntVector>{{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}},
                                 std::vector<std::vector<IntVector>>{});
                break;
            case 2: {
                std::vector<IntVector> ring;
                const int k = 5 + static_cast<int>(next(12));
                for (int j = 0; j < k; j++) {
                    const double a = 2 * M_PI * j / k, r = (j % 2 ? 0.5 : 1.0) * static_cast<double>(w + h);
                    ring.push_back({x + std::lround(r * std::cos(a)) + next(7), y + std::lround(r * std::sin(a))});
                }
                out.emplace_back(ring, std::vector<std::vector<IntVector>>{});
                break;
            }
            default:
                out.emplace_back(std::vector<IntVector>{{x, y}, {x + 3 * w, y}, {x + 3 * w, y + 3 * h}, {x, y + 3 * h}},
                                 std::vector<std::vector<IntVector>>{
                                     {{x + w, y + h}, {x + w, y + 2 * h}, {x + 2 * w, y + 2 * h}, {x + 2 * w, y + h}}});
        }
    }
    // Exact neighbours: one sharing an edge, one sharing a corner.
    out.emplace_back(std::vector<IntVector>{{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}}, std::vector<std::vector<IntVector>>{});
    out.emplace_back(std::vector<IntVector>{{1000, 0}, {2000, 0}, {2000, 1000}, {1000, 1000}}, std::vector<std::vector<IntVector>>{});
    out.emplace_back(std::vector<IntVector>{{2000, 1000}, {3000, 1000}, {3000, 2000}, {2000, 2000}}, std::vector<std::vector<IntVector>>{});
    return out;
}

}  // namespace

TEST(MergePolygons, GroupedRunsGiveTheResultOfOneRun) {
    ConfigGuard guard;
    for (std::uint64_t seed = 1; seed <= 6; seed++) {
        const long field = seed % 2 ? 20000 : 3000;
        const std::vector<Polygon> a = scattered(seed, 900, field), b = scattered(seed + 100, 700, field);
        for (int operation = 0; operation < 4; operation++) {
            ErrorHandler error;
            const auto grouped = merge_polygons(a, b, operation, error);
            const auto single = merge_polygons(a, b, operation, error, Grouping::single_run);
            ASSERT_FALSE(error.failed()) << error.message;
            ASSERT_EQ(grouped.size(), single.size()) << "seed " << seed << " operation " << operation;
            for (std::size_t i = 0; i < single.size(); i++) {
                // Same polygons, same order, same starting points.
                ASSERT_EQ(grouped[i].vertices, single[i].vertices) << "seed " << seed << " op " << operation << " #" << i;
                ASSERT_EQ(grouped[i].holes, single[i].holes) << "seed " << seed << " op " << operation << " #" << i;
            }
        }
    }
}

namespace {

Polygon ring_polygon(std::vector<IntVector> ring) { return Polygon(std::move(ring), {}); }

// Every ring passes through each point once, outer rings turn counter-clockwise and holes
// clockwise, and every hole lies within its polygon's outer ring.
void expect_simple_rings(const std::vector<Polygon>& polygons, const char* name) {
    auto once = [](std::vector<IntVector> ring) {
        std::sort(ring.begin(), ring.end(), [](const IntVector& a, const IntVector& b) {
            return a.x != b.x ? a.x < b.x : a.y < b.y;
        });
        return std::adjacent_find(ring.begin(), ring.end()) == ring.end();
    };
    for (const Polygon& p : polygons) {
        EXPECT_TRUE(once(p.vertices)) << name;
        EXPECT_GT(ring_area_exact(p.vertices), 0) << name;
        for (const auto& h : p.holes) {
            EXPECT_TRUE(once(h)) << name;
            EXPECT_LT(ring_area_exact(h), 0) << name;
            for (const IntVector& v : h) EXPECT_TRUE(point_in_polygon(v, p.vertices)) << name;
        }
    }
}

}  // namespace

// Rings that meet at a vertex are rings of their own, as Shapely gives them (its counts are
// the expected ones): holes meeting at corners are separate holes, a hole touching the outer
// ring is a hole, outer rings meeting at a corner are separate polygons.
TEST(MergePolygons, RingsTouchingAtAVertexComeApart) {
    ConfigGuard guard;
    struct Case {
        const char* name;
        std::vector<Polygon> a, b;
        int operation;
        std::size_t polygons, holes;
        Int128 area;
    };
    const long u = 1000;  // database units of one step
    const std::vector<Case> cases{
        {"two holes at a corner", {box(0, 0, 6 * u, 6 * u)}, {box(2 * u, 2 * u, 3 * u, 3 * u), box(3 * u, 3 * u, 4 * u, 4 * u)},
         BooleanDifference, 1, 2, Int128(34) * u * u},
        {"chain of three holes", {box(0, 0, 8 * u, 8 * u)},
         {box(2 * u, 2 * u, 3 * u, 3 * u), box(3 * u, 3 * u, 4 * u, 4 * u), box(4 * u, 4 * u, 5 * u, 5 * u)},
         BooleanDifference, 1, 3, Int128(61) * u * u},
        // Opposite corners at one point join into two holes of three squares' worth.
        {"four holes at one point", {box(0, 0, 8 * u, 8 * u)},
         {box(2 * u, 2 * u, 4 * u, 4 * u), box(4 * u, 4 * u, 6 * u, 6 * u), box(2 * u, 4 * u, 3 * u, 6 * u),
          box(5 * u, 2 * u, 6 * u, 4 * u)},
         BooleanDifference, 1, 2, Int128(52) * u * u},
        {"hole at an outer corner", {box(0, 0, 6 * u, 6 * u)}, {ring_polygon({{0, 0}, {2 * u, u}, {u, 2 * u}})},
         BooleanDifference, 1, 1, Int128(36) * u * u - Int128(3) * u * u / 2},
        {"hole at an outer edge", {box(0, 0, 6 * u, 6 * u)}, {ring_polygon({{2 * u, 0}, {4 * u, 2 * u}, {2 * u, 3 * u}})},
         BooleanDifference, 1, 1, Int128(33) * u * u},
        {"two squares at a corner", {box(0, 0, u, u), box(u, u, 2 * u, 2 * u)}, {}, BooleanUnion, 2, 0, Int128(2) * u * u},
        {"three squares in a chain", {box(0, 0, u, u), box(u, u, 2 * u, 2 * u), box(2 * u, 0, 3 * u, u)}, {}, BooleanUnion,
         3, 0, Int128(3) * u * u},
        {"diamond holes", {box(0, 0, 8 * u, 8 * u)},
         {ring_polygon({{2 * u, 4 * u}, {3 * u, 3 * u}, {4 * u, 4 * u}, {3 * u, 5 * u}}),
          ring_polygon({{4 * u, 4 * u}, {5 * u, 3 * u}, {6 * u, 4 * u}, {5 * u, 5 * u}})},
         BooleanDifference, 1, 2, Int128(60) * u * u},
        // Four squares round a fifth, the corners of each on the middle one's.
        {"xor of corner squares", {box(0, 0, 2 * u, 2 * u), box(2 * u, 2 * u, 4 * u, 4 * u)}, {box(u, u, 3 * u, 3 * u)},
         BooleanXor, 4, 0, Int128(8) * u * u},
    };
    for (const Case& c : cases) {
        ErrorHandler error;
        const std::vector<Polygon> result = merge_polygons(c.a, c.b, c.operation, error);
        ASSERT_FALSE(error.failed()) << c.name << ": " << error.message;
        std::size_t holes = 0;
        for (const Polygon& p : result) holes += p.holes.size();
        EXPECT_EQ(result.size(), c.polygons) << c.name;
        EXPECT_EQ(holes, c.holes) << c.name;
        EXPECT_TRUE(total_area(result) == c.area) << c.name;
        expect_simple_rings(result, c.name);
    }
}

// A checkerboard-like xor of two random cell sets: many rings meet at corners. Every ring comes
// out simple, the area is that of the cells covered once, and the grouped runs still give the
// single run's result.
TEST(MergePolygons, XorOfCellSetsGivesSimpleRings) {
    ConfigGuard guard;
    for (std::uint32_t seed = 1; seed <= 4; seed++) {
        std::uint32_t state = seed;
        auto coin = [&state] {
            state = state * 1664525u + 1013904223u;
            return (state >> 16) & 1u;
        };
        std::vector<Polygon> a, b;
        long once = 0;
        const long side = 1000;
        for (long i = 0; i < 24; i++)
            for (long j = 0; j < 24; j++) {
                const bool in_a = coin(), in_b = coin();
                if (in_a) a.push_back(box(i * side, j * side, (i + 1) * side, (j + 1) * side));
                if (in_b) b.push_back(box(i * side, j * side, (i + 1) * side, (j + 1) * side));
                once += in_a != in_b;
            }
        ErrorHandler error;
        const auto grouped = merge_polygons(a, b, BooleanXor, error);
        const auto single = merge_polygons(a, b, BooleanXor, error, Grouping::single_run);
        ASSERT_FALSE(error.failed()) << error.message;
        EXPECT_TRUE(total_area(grouped) == Int128(once) * side * side) << seed;
        expect_simple_rings(grouped, "cells");
        ASSERT_EQ(grouped.size(), single.size());
        for (std::size_t i = 0; i < single.size(); i++) {
            EXPECT_EQ(grouped[i].vertices, single[i].vertices);
            EXPECT_EQ(grouped[i].holes, single[i].holes);
        }
    }
}

namespace {

// Whole numbers below a range, the same on every machine.
struct Draw {
    std::uint32_t state;
    long operator()(long range) {
        state = state * 1664525u + 1013904223u;
        return static_cast<long>((state >> 8) % static_cast<std::uint32_t>(range));
    }
};

// A ring without the points in line with both neighbours, as the rectilinear sets read it out.
std::vector<IntVector> corners_only(std::vector<IntVector> ring) {
    for (bool changed = true; changed && ring.size() > 3;) {
        changed = false;
        for (std::size_t i = 0; i < ring.size(); i++) {
            const IntVector& a = ring[(i + ring.size() - 1) % ring.size()];
            const IntVector& b = ring[i];
            const IntVector& c = ring[(i + 1) % ring.size()];
            if ((a.x == b.x && b.x == c.x) || (a.y == b.y && b.y == c.y)) {
                ring.erase(ring.begin() + static_cast<std::ptrdiff_t>(i));
                changed = true;
                break;
            }
        }
    }
    // From its least point, as the rectilinear read-out may start a ring elsewhere along it.
    std::rotate(ring.begin(), std::min_element(ring.begin(), ring.end(), [](const IntVector& p, const IntVector& q) {
                    return p.x != q.x ? p.x < q.x : p.y < q.y;
                }),
                ring.end());
    return ring;
}

}  // namespace

// Axis-parallel operands take the rectilinear sets: the same polygons as the general sweep, in
// the same order, less the points that only cut straight edges (rings may start at another of
// their points, and holes come in an order of their own). Random boxes, frames with holes, clockwise rings,
// rings with straight runs and repeated points, and operands far from the origin.
TEST(MergePolygons, AxisParallelOperandsGiveTheGeneralSweepsPolygons) {
    ConfigGuard guard;
    Draw next{7};
    const long g = 100;
    auto frame = [&](long x, long y, long w, long h) {
        Polygon p = box(x, y, x + w, y + h);
        if (w > 4 * g && h > 4 * g)
            p.holes.push_back({{x + g, y + g}, {x + g, y + h - g}, {x + w - g, y + h - g}, {x + w - g, y + g}});
        return p;
    };
    auto odd_ring = [&](long x, long y, long w, long h) {
        // Clockwise, with a point halfway along one edge, a repeated corner and a spike.
        std::vector<IntVector> ring{{x, y},          {x, y + h},         {x + w, y + h}, {x + w, y + h},
                                    {x + w, y + h / 2 / g * g}, {x + w + 2 * g, y + h / 2 / g * g},
                                    {x + w, y + h / 2 / g * g}, {x + w, y}};
        return Polygon(ring, {});
    };
    std::size_t compared = 0;
    for (int trial = 0; trial < 300; trial++) {
        const int n = 1 + static_cast<int>(next(12));
        const long side = (20 + next(80)) * g;
        const long far = trial % 5 == 4 ? (3L << 31) : 0;
        std::vector<Polygon> a, b;
        for (int i = 0; i < 2 * n; i++) {
            const long x = far + next(side / g) * g, y = next(side / g) * g;
            const long w = (1 + next(40)) * g, h = (1 + next(40)) * g;
            const int kind = static_cast<int>(next(4));
            Polygon p = kind == 0 ? frame(x, y, w, h) : kind == 1 ? odd_ring(x, y, w, h) : box(x, y, x + w, y + h);
            (i < n ? a : b).push_back(std::move(p));
        }
        for (int op = 0; op < 4; op++) {
            ErrorHandler error;
            const auto fast = merge_polygons(a, b, op, error);
            const auto general = merge_polygons(a, b, op, error, Grouping::automatic, Engine::general);
            ASSERT_FALSE(error.failed()) << error.message;
            EXPECT_TRUE(total_area(fast) == total_area(general)) << trial << " " << op;
            ASSERT_EQ(fast.size(), general.size()) << trial << " " << op;
            for (std::size_t i = 0; i < fast.size(); i++) {
                EXPECT_EQ(corners_only(fast[i].vertices), corners_only(general[i].vertices))
                    << trial << " " << op << " " << i;
                std::vector<std::vector<IntVector>> holes, fast_holes;
                for (const auto& h : general[i].holes) holes.push_back(corners_only(h));
                for (const auto& h : fast[i].holes) fast_holes.push_back(corners_only(h));
                auto before = [](const std::vector<IntVector>& x, const std::vector<IntVector>& y) {
                    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(),
                                                        [](const IntVector& p, const IntVector& q) {
                                                            return p.x != q.x ? p.x < q.x : p.y < q.y;
                                                        });
                };
                std::sort(holes.begin(), holes.end(), before);
                std::sort(fast_holes.begin(), fast_holes.end(), before);
                EXPECT_EQ(fast_holes, holes) << trial << " " << op << " " << i;
            }
            compared += fast.size();
        }
    }
    EXPECT_GT(compared, 1000u);
}

// One simple ring needs no sweep: its union, alone or as one group among many, is the ring the
// general sweep reads out, point for point. Random star-shaped rings, rings that cross or touch
// themselves, rings with a corner all but on an edge, off-grid rings and rectangles.
TEST(MergePolygons, SimpleRingsGiveTheGeneralSweepsRingPointForPoint) {
    ConfigGuard guard;
    Draw next{11};
    const long g = 100;
    auto star = [&](long cx, long cy, int n) {
        std::vector<IntVector> ring;
        for (int k = 0; k < n; k++) {
            const double angle = 6.283185307179586 * (k + 0.1 * static_cast<double>(next(9))) / n;
            const double radius = static_cast<double>((20 + next(200)) * g);
            ring.push_back({cx + std::lround(radius * std::cos(angle) / g) * g,
                            cy + std::lround(radius * std::sin(angle) / g) * g});
        }
        return ring;
    };
    std::vector<Polygon> rings;
    for (int trial = 0; trial < 400; trial++) {
        const int n = 3 + static_cast<int>(next(trial % 3 == 0 ? 150 : 20));
        std::vector<IntVector> ring = star(0, 0, n);
        switch (trial % 7) {
            case 1:  // clockwise
                std::reverse(ring.begin(), ring.end());
                break;
            case 2:  // crossing itself
                if (ring.size() >= 4) std::swap(ring[1], ring[2]);
                break;
            case 3:  // a corner 0.7 units off the edge before it (the sweep rounds to units)
                ring = {{0, 0}, {100 * g, 99 * g}, {(40 + next(20)) * g, 100 * g}, {g, g}};
                break;
            case 4:  // off the grid
                ring[0].x += 1;
                break;
            case 5:
                ring = {{0, 0}, {(1 + next(50)) * g, 0}, {(1 + next(50)) * g, (1 + next(50)) * g}, {0, 3 * g}};
                break;
            default:
                break;
        }
        rings.push_back(Polygon(ring, {}));
    }
    for (const Polygon& p : rings) {
        for (int op : {BooleanUnion, BooleanXor, BooleanDifference}) {
            ErrorHandler error;
            const auto fast = merge_polygons({p}, {}, op, error);
            const auto general = merge_polygons({p}, {}, op, error, Grouping::automatic, Engine::general);
            ASSERT_FALSE(error.failed()) << error.message;
            ASSERT_EQ(fast.size(), general.size());
            for (std::size_t i = 0; i < fast.size(); i++) {
                EXPECT_EQ(fast[i].vertices, general[i].vertices);
                EXPECT_EQ(fast[i].holes, general[i].holes);
            }
        }
    }
    // Laid apart in a row, so that each ring is a group of its own.
    std::vector<Polygon> row, others;
    for (std::size_t i = 0; i < rings.size(); i++) {
        Polygon p = rings[i];
        for (auto& v : p.vertices) v.x += static_cast<long>(i) * 50000;
        (i % 2 ? others : row).push_back(std::move(p));
    }
    for (int op = 0; op < 4; op++) {
        ErrorHandler error;
        const auto fast = merge_polygons(row, others, op, error);
        const auto general = merge_polygons(row, others, op, error, Grouping::automatic, Engine::general);
        ASSERT_FALSE(error.failed()) << error.message;
        ASSERT_EQ(fast.size(), general.size()) << op;
        for (std::size_t i = 0; i < fast.size(); i++) {
            EXPECT_EQ(fast[i].vertices, general[i].vertices) << op << " " << i;
            EXPECT_EQ(fast[i].holes, general[i].holes) << op << " " << i;
        }
    }
}

namespace {

// The same region as the operand in more polygons than the shortcuts for small operands take
// (each polygon seventeen times over), so that the operation runs as one sweep.
std::vector<Polygon> repeated(const std::vector<Polygon>& operand) {
    std::vector<Polygon> out;
    for (int k = 0; k < 17; k++) out.insert(out.end(), operand.begin(), operand.end());
    return out;
}

void expect_same_polygons(const std::vector<Polygon>& x, const std::vector<Polygon>& y, const std::string& what) {
    ASSERT_EQ(x.size(), y.size()) << what;
    for (std::size_t i = 0; i < x.size(); i++) {
        EXPECT_EQ(x[i].vertices, y[i].vertices) << what << " #" << i;
        EXPECT_EQ(x[i].holes, y[i].holes) << what << " #" << i;
    }
}

}  // namespace

// Operands whose boxes lie apart are computed each alone: the result is the one sweep's, point
// for point and in its order, whichever side B lies on, with general and axis-parallel operands
// mixed, holes and off-grid points, and with boxes closer than the sweep's reach (one sweep).
TEST(MergePolygons, OperandsLyingApartGiveTheResultOfOneSweep) {
    ConfigGuard guard;
    Draw next{23};
    const long g = 100;
    auto star = [&](long cx, long cy) {
        std::vector<IntVector> ring;
        const int n = 3 + static_cast<int>(next(12));
        for (int k = 0; k < n; k++) {
            const double angle = 6.283185307179586 * k / n, radius = static_cast<double>((5 + next(30)) * g);
            ring.push_back({cx + std::lround(radius * std::cos(angle)) + static_cast<long>(next(3)),
                            cy + std::lround(radius * std::sin(angle))});
        }
        return Polygon(ring, {});
    };
    auto shape = [&](long x, long y, bool axis_parallel) {
        if (!axis_parallel) return star(x, y);
        const long w = (2 + next(30)) * g, h = (2 + next(30)) * g;
        Polygon p = box(x, y, x + w, y + h);
        if (next(3) == 0) p.holes.push_back({{x + g, y + g}, {x + g, y + h - g}, {x + w - g, y + h - g}, {x + w - g, y + g}});
        return p;
    };
    const IntVector directions[] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}};
    std::size_t compared = 0;
    for (int trial = 0; trial < 200; trial++) {
        const bool a_parallel = trial % 3 != 0, b_parallel = trial % 4 != 0;
        std::vector<Polygon> a, b;
        for (int i = 1 + static_cast<int>(next(3)); i > 0; i--)
            a.push_back(shape(static_cast<long>(next(40)) * g, static_cast<long>(next(40)) * g, a_parallel));
        for (int i = 1 + static_cast<int>(next(3)); i > 0; i--)
            b.push_back(shape(static_cast<long>(next(40)) * g, static_cast<long>(next(40)) * g, b_parallel));
        // B moved clear of A's box by a gap of 1 to 12 units or of many grid steps.
        ErrorHandler error;
        IntBox box_a = a.front().bounds(error), box_b = b.front().bounds(error);
        for (const auto& p : a) box_a = box_union(box_a, p.bounds(error));
        for (const auto& p : b) box_b = box_union(box_b, p.bounds(error));
        const IntVector d = directions[trial % 5];
        const long gap = trial % 2 ? 1 + static_cast<long>(next(12)) : static_cast<long>(next(50)) * g;
        const IntVector shift{d.x > 0 ? box_a.max.x - box_b.min.x + gap : d.x < 0 ? box_a.min.x - box_b.max.x - gap : 0,
                              d.y > 0 ? box_a.max.y - box_b.min.y + gap : d.y < 0 ? box_a.min.y - box_b.max.y - gap : 0};
        for (auto& p : b) p.translate(shift, error);
        for (int op = 0; op < 4; op++) {
            const auto parted = merge_polygons(a, b, op, error);
            const auto whole = merge_polygons(repeated(a), b, op, error);
            ASSERT_FALSE(error.failed()) << error.message;
            expect_same_polygons(parted, whole, "trial " + std::to_string(trial) + " op " + std::to_string(op));
            compared += parted.size();
        }
    }
    EXPECT_GT(compared, 500u);
}

// The intersection of two rectangles is the one the rectilinear sets give: overlapping, one
// inside the other, equal, sharing an edge or a corner only, apart, clockwise, with a point
// halfway along an edge.
TEST(MergePolygons, IntersectionOfTwoRectanglesIsTheRectangleTheyShare) {
    ConfigGuard guard;
    auto clockwise = [](Polygon p) {
        std::reverse(p.vertices.begin(), p.vertices.end());
        return p;
    };
    // Moved off the grid after it was built (the constructor snaps).
    auto off_grid = [](Polygon p, long dx, long dy) {
        for (auto& v : p.vertices) v += IntVector{dx, dy};
        return p;
    };
    const Polygon with_midpoint({{0, 0}, {500, 0}, {1000, 0}, {1000, 1000}, {0, 1000}}, {});
    struct Case {
        const char* name;
        Polygon a, b;
        std::size_t count;
    } cases[] = {
        {"overlapping", box(0, 0, 1000, 1000), box(500, 300, 1500, 1500), 1},
        {"inside", box(0, 0, 1000, 1000), box(200, 300, 400, 500), 1},
        {"equal", box(0, 0, 1000, 1000), box(0, 0, 1000, 1000), 1},
        {"shared edge", box(0, 0, 1000, 1000), box(1000, 200, 2000, 700), 0},
        {"shared corner", box(0, 0, 1000, 1000), box(1000, 1000, 2000, 2000), 0},
        {"apart", box(0, 0, 1000, 1000), box(3000, 0, 4000, 1000), 0},
        {"crossing", box(0, 400, 3000, 600), box(1000, 0, 1200, 2000), 1},
        {"clockwise", clockwise(box(0, 0, 1000, 1000)), clockwise(box(-500, 500, 500, 700)), 1},
        {"point in line", with_midpoint, box(700, -300, 1300, 300), 1},
        {"off the grid", off_grid(box(0, 0, 1000, 1000), 1, 3), off_grid(box(500, 0, 1500, 100), 1, -49), 1},
    };
    for (const auto& c : cases) {
        ErrorHandler error;
        const auto direct = merge_polygons({c.a}, {c.b}, BooleanIntersection, error);
        const auto swept = merge_polygons({c.a}, repeated({c.b}), BooleanIntersection, error);
        ASSERT_FALSE(error.failed()) << error.message;
        EXPECT_EQ(direct.size(), c.count) << c.name;
        expect_same_polygons(direct, swept, c.name);
    }
}

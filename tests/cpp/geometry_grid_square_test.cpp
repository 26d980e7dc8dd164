// `meets_grid_square` answers what the engine's own grid-square test answers: on every segment
// of a small lattice against every square around it, around the rounded crossings of random
// segment pairs (small, large and full-range coordinates, ends on coarse grids, slopes near 1
// and near the axes), and at random points of long segments. The cases come from fixed seeds
// over integer coordinates, so every machine sees the same ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/geometry/grid_square.h"

using namespace zolt;

namespace {

using Point = boost::polygon::point_data<long long>;
using Edge = std::pair<Point, Point>;
using Scanline = boost::polygon::scanline_base<long long>;

constexpr long long limit = 1LL << 31;

Edge held(const Point& p, const Point& q) { return q < p ? Edge(q, p) : Edge(p, q); }

std::string describe(const Point& pt, const Edge& e) {
    return "pt (" + std::to_string(pt.x()) + ", " + std::to_string(pt.y()) + "), edge (" +
           std::to_string(e.first.x()) + ", " + std::to_string(e.first.y()) + ") - (" +
           std::to_string(e.second.x()) + ", " + std::to_string(e.second.y()) + ")";
}

// Counts of the comparisons made, so a generator that stopped producing cases shows.
struct Tally {
    long cases = 0, met = 0, mismatches = 0;
    void compare(const Point& pt, const Edge& e) {
        const bool engine = Scanline::intersects_grid(pt, e);
        const bool ours = meets_grid_square(pt, e);
        cases++;
        met += engine;
        if (engine != ours && ++mismatches <= 10)
            ADD_FAILURE() << describe(pt, e) << ": engine " << engine << ", meets_grid_square " << ours;
    }
};

TEST(GridSquare, EdgeCasesOfTheEngine) {
    struct Case {
        const char* what;
        Point pt;
        Edge edge;
        bool met;
    };
    const Case cases[] = {
        {"square at an end", {0, 0}, {{0, 0}, {2, 2}}, true},
        {"lower corner inside the segment", {1, 1}, {{0, 0}, {2, 2}}, true},
        {"line through the upper-left corner only", {1, 0}, {{0, 0}, {2, 2}}, false},
        {"square beyond the box, touching the end", {2, 1}, {{0, 0}, {2, 2}}, false},
        {"square above the box's top, touching the end", {0, 2}, {{0, 0}, {1, 2}}, false},
        {"line through the square", {1, 0}, {{0, 0}, {3, 1}}, true},
        {"line below the square", {0, 1}, {{0, 0}, {3, 1}}, false},
        {"line through the other diagonal's corners", {1, 1}, {{0, 3}, {3, 0}}, true},
        {"line through the upper-right corner", {1, 1}, {{0, -2}, {3, 4}}, true},
        {"vertical, square on it", {2, 1}, {{2, 0}, {2, 5}}, true},
        {"vertical, square left of it", {1, 1}, {{2, 0}, {2, 5}}, false},
        {"horizontal, square below it", {1, 1}, {{0, 2}, {5, 2}}, false},
        {"full range, through the middle", {0, 0}, {{-limit, -limit}, {limit, limit - 1}}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Scanline::intersects_grid(c.pt, c.edge), c.met) << c.what;
        EXPECT_EQ(meets_grid_square(c.pt, c.edge), c.met) << c.what;
    }
}

// Every segment with ends on the lattice 0..5 (in both orders) against every square with its
// corner in -1..6: ends, corners, slopes 1 and -1, verticals and horizontals.
TEST(GridSquare, SmallLatticeExhaustively) {
    Tally tally;
    for (int i = 0; i < 36 * 36; i++) {
        const Point a(i % 6, i / 6 % 6), b(i / 36 % 6, i / 216);
        if (a == b) continue;
        for (int x = -1; x <= 6; x++)
            for (int y = -1; y <= 6; y++) tally.compare(Point(x, y), Edge(a, b));
    }
    EXPECT_EQ(tally.cases, 36 * 35 * 64);
    EXPECT_EQ(tally.mismatches, 0);
}

// Segment pairs drawn by one family; the squares within 3 of their rounded crossing are
// compared for both segments.
enum class Family { small, large, full_range, coarse_grid, near_diagonal, near_axis };

struct Draw {
    std::mt19937_64 engine;
    explicit Draw(std::uint64_t seed) : engine(seed) {}
    long long integer(long long lo, long long hi) {
        return lo + static_cast<long long>(engine() % static_cast<std::uint64_t>(hi - lo + 1));
    }
    // (Draws are sequenced one statement each: the order of a call's arguments is open.)
    Point point(long long r) {
        const long long x = integer(-r, r);
        return Point(x, integer(-r, r));
    }
    Edge segment(long long r) {
        const Point p = point(r);
        return held(p, point(r));
    }
    Point clamped(long long x, long long y) {
        return Point(std::clamp(x, -limit, limit), std::clamp(y, -limit, limit));
    }
    // A step along (1, +-1) or an axis, of any length up to 2^30 (its order of magnitude drawn
    // first), bent by at most 3 units.
    Point step(const Point& from, bool diagonal) {
        const long long most = 1LL << integer(0, 30);
        const long long run = integer(-most, most);
        const long long bend = integer(-3, 3);
        const bool flip = engine() % 2;
        if (diagonal) return clamped(from.x() + run, from.y() + (flip ? run : -run) + bend);
        return flip ? clamped(from.x() + run, from.y() + bend) : clamped(from.x() + bend, from.y() + run);
    }
    Edge edge(Family family) {
        switch (family) {
            case Family::small: return segment(1000);
            case Family::large: return segment(1 << 28);
            case Family::full_range: {
                auto end = [&] {
                    const long long v = integer(0, 2);
                    return v == 0 ? -limit : v == 1 ? limit : integer(-limit, limit);
                };
                const long long x = end(), y = end(), u = end();
                return held(Point(x, y), Point(u, end()));
            }
            case Family::coarse_grid: {
                const long long g = integer(1, 200), r = integer(1, 50);
                const Edge e = segment(r);
                return held(Point(g * e.first.x(), g * e.first.y()), Point(g * e.second.x(), g * e.second.y()));
            }
            case Family::near_diagonal:
            case Family::near_axis: {
                const Point from = point(1 << 30);
                return held(from, step(from, family == Family::near_diagonal));
            }
        }
        return {};
    }
    // Two segments of the family; those near a direction are drawn through a common point,
    // as they would rarely cross otherwise.
    std::pair<Edge, Edge> pair(Family family) {
        const Edge e1 = edge(family);
        if (family != Family::near_diagonal && family != Family::near_axis) return {e1, edge(family)};
        const Point mid(e1.first.x() / 2 + e1.second.x() / 2, e1.first.y() / 2 + e1.second.y() / 2);
        const Point c = step(mid, family == Family::near_diagonal);
        const long long bend = integer(-3, 3);
        return {e1, held(c, clamped(2 * mid.x() - c.x() + bend, 2 * mid.y() - c.y() + integer(-3, 3)))};
    }
};

struct FamilyCase {
    Family family;
    const char* name;
};

class GridSquareAroundCrossings : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(GridSquareAroundCrossings, MatchesTheEngine) {
    Draw draw(0x9e3779b97f4a7c15ULL + static_cast<std::uint64_t>(GetParam().family));
    Tally tally;
    long crossings = 0;
    constexpr int pairs = 40000;
    for (int i = 0; i < pairs; i++) {
        const auto [e1, e2] = draw.pair(GetParam().family);
        if (e1.first == e1.second || e2.first == e2.second) continue;
        Point x;
        if (!Scanline::compute_intersection_pack::compute_lazy_intersection(x, e1, e2)) continue;
        crossings++;
        for (int u = -3; u <= 3; u++)
            for (int v = -3; v <= 3; v++) {
                const Point pt(x.x() + u, x.y() + v);
                tally.compare(pt, e1);
                tally.compare(pt, e2);
            }
    }
    EXPECT_EQ(tally.mismatches, 0);
    // Enough crossings, and squares on both sides of the answer, for the comparison to tell.
    EXPECT_GT(crossings, pairs / 10);
    EXPECT_GT(tally.met, tally.cases / 20);
    EXPECT_LT(tally.met, tally.cases - tally.cases / 20);
}

INSTANTIATE_TEST_SUITE_P(Families, GridSquareAroundCrossings,
                         ::testing::Values(FamilyCase{Family::small, "small"}, FamilyCase{Family::large, "large"},
                                           FamilyCase{Family::full_range, "full_range"},
                                           FamilyCase{Family::coarse_grid, "coarse_grid"},
                                           FamilyCase{Family::near_diagonal, "near_diagonal"},
                                           FamilyCase{Family::near_axis, "near_axis"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Long segments (up to the full coordinate range), in the sweep's order of ends and reversed,
// at the squares within 2 of a point rounded down onto them, and at random points of their
// box, of its upper and right sides and just outside it.
TEST(GridSquare, LongSegments) {
    Draw draw(77);
    Tally tally;
    for (int i = 0; i < 20000; i++) {
        const Edge e = draw.segment(limit);
        const Point &a = e.first, &b = e.second;
        if (a.x() == b.x()) continue;
        const long long y0 = std::min(a.y(), b.y()), y1 = std::max(a.y(), b.y());
        const long long x = draw.integer(a.x(), b.x());
        const Int128 rise = static_cast<Int128>(b.y() - a.y()) * (x - a.x()), run = b.x() - a.x();
        const long long y = a.y() + static_cast<long long>(rise / run - (rise % run < 0 ? 1 : 0));
        const long long inside_x = draw.integer(a.x(), b.x()), inside_y = draw.integer(y0, y1);
        std::vector<Point> probes = {Point(inside_x, inside_y),
                                     Point(b.x(), draw.integer(y0, y1)), Point(draw.integer(a.x(), b.x()), y1),
                                     Point(a.x() - 1, draw.integer(y0, y1)), Point(draw.integer(a.x(), b.x()), y0 - 1)};
        for (int u = -2; u <= 2; u++)
            for (int v = -2; v <= 2; v++) probes.push_back(Point(x + u, y + v));
        for (const Point& pt : probes) {
            tally.compare(pt, e);
            tally.compare(pt, Edge(b, a));
        }
    }
    EXPECT_EQ(tally.mismatches, 0);
    EXPECT_GT(tally.met, tally.cases / 20);
}

}  // namespace

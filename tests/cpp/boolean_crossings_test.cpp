// Booleans of two simple rings traced along their crossings give what the engine's sweep gives,
// polygon for polygon and point for point, on random rings in general position and next to it
// (shared points, touching edges, near misses, one inside the other). The cases come from a
// fixed seed over integer coordinates, so every machine sees the same ones.
// QUARVANE_CROSSING_CASES=<n> runs n pairs per seed instead of the default, and
// QUARVANE_CROSSING_SEED=<s> the one seed s instead of the default two.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

#include "config_guard.h"

#include "core/geometry/boolean.h"
#include "core/geometry/boolean_crossings.h"

using namespace zolt;

namespace {

constexpr double pi = 3.14159265358979323846;

// Uniform draws from the generator's raw output (the standard distributions differ between
// libraries).
struct Draw {
    std::mt19937_64 engine;
    explicit Draw(std::uint64_t seed) : engine(seed) {}
    double real(double lo, double hi) {
        return lo + (hi - lo) * static_cast<double>(engine() >> 11) * (1.0 / 9007199254740992.0);
    }
    long integer(long lo, long hi) { return lo + static_cast<long>(engine() % static_cast<std::uint64_t>(hi - lo + 1)); }
};

using Ring = std::vector<IntVector>;

long on_grid(double v, long grid) { return static_cast<long>(std::llround(v / grid)) * grid; }

Ring ngon(std::size_t n, double cx, double cy, double radius, double phase, long grid) {
    Ring ring;
    for (std::size_t i = 0; i < n; i++) {
        const double t = phase + 2 * pi * static_cast<double>(i) / static_cast<double>(n);
        ring.push_back({on_grid(cx + radius * std::cos(t), grid), on_grid(cy + radius * std::sin(t), grid)});
    }
    return ring;
}

// Star-shaped about (cx, cy): angles in order, radii between 30 % and all of `radius`.
Ring star(Draw& draw, std::size_t n, double cx, double cy, double radius, long grid) {
    std::vector<double> angles(n);
    for (double& a : angles) a = draw.real(0, 2 * pi);
    std::sort(angles.begin(), angles.end());
    Ring ring;
    for (double a : angles) {
        const double r = radius * draw.real(0.3, 1.0);
        ring.push_back({on_grid(cx + r * std::cos(a), grid), on_grid(cy + r * std::sin(a), grid)});
    }
    return ring;
}

Ring transformed(const Ring& ring, double angle, double scale, double dx, double dy, long grid) {
    Ring out;
    const double c = std::cos(angle) * scale, s = std::sin(angle) * scale;
    for (const IntVector& p : ring)
        out.push_back({on_grid(c * static_cast<double>(p.x) - s * static_cast<double>(p.y) + dx, grid),
                       on_grid(s * static_cast<double>(p.x) + c * static_cast<double>(p.y) + dy, grid)});
    return out;
}

struct Pair {
    Ring a, b;
};

// One pair of rings; the kinds of B run from the general to the nearly degenerate.
Pair random_pair(Draw& draw, long grid) {
    const std::size_t n = static_cast<std::size_t>(draw.integer(3, 80));
    // Radii from a few grid steps (rounding everywhere) to millimetres.
    const double radius = grid * std::pow(10.0, draw.real(0.4, 5.0));
    Pair pair;
    pair.a = draw.integer(0, 1) ? ngon(n, 0, 0, radius, draw.real(0, 1), grid) : star(draw, n, 0, 0, radius, grid);
    const std::size_t m = static_cast<std::size_t>(draw.integer(3, 80));
    switch (draw.integer(0, 6)) {
        case 0:  // another ring nearby
            pair.b = draw.integer(0, 1) ? ngon(m, draw.real(-radius, radius), draw.real(-radius, radius),
                                               radius * draw.real(0.2, 1.5), draw.real(0, 1), grid)
                                        : star(draw, m, draw.real(-radius, radius), draw.real(-radius, radius),
                                               radius * draw.real(0.2, 1.5), grid);
            break;
        case 1:  // A moved, turned and scaled
            pair.b = transformed(pair.a, draw.real(-pi, pi), draw.real(0.5, 1.5), draw.real(-radius, radius),
                                 draw.real(-radius, radius), grid);
            break;
        case 2:  // A moved by a step or a few
            pair.b = transformed(pair.a, 0, 1, grid * draw.integer(-3, 3), grid * draw.integer(-3, 3), grid);
            break;
        case 3:  // inside A, or around it
            pair.b = transformed(pair.a, draw.real(-0.05, 0.05), draw.integer(0, 1) ? 0.4 : 2.0,
                                 draw.real(-0.05, 0.05) * radius, draw.real(-0.05, 0.05) * radius, grid);
            break;
        case 4:  // sharing some of A's points
            pair.b = star(draw, m, draw.real(-radius, radius) / 2, draw.real(-radius, radius) / 2, radius, grid);
            for (int k = 0; k < 3; k++)
                pair.b[static_cast<std::size_t>(draw.integer(0, static_cast<long>(m) - 1))] =
                    pair.a[static_cast<std::size_t>(draw.integer(0, static_cast<long>(n) - 1))];
            break;
        case 5:  // A moved along one of its edges
        {
            const IntVector& p = pair.a[0];
            const IntVector& q = pair.a[1];
            const double t = draw.real(-1, 2);
            pair.b = transformed(pair.a, 0, 1, t * static_cast<double>(q.x - p.x), t * static_cast<double>(q.y - p.y),
                                 grid);
            break;
        }
        default:  // a tiny ring near A's boundary
        {
            const IntVector& p = pair.a[static_cast<std::size_t>(draw.integer(0, static_cast<long>(n) - 1))];
            pair.b = ngon(m, static_cast<double>(p.x) + draw.real(-3, 3) * grid,
                          static_cast<double>(p.y) + draw.real(-3, 3) * grid, grid * draw.real(1, 12), draw.real(0, 1),
                          grid);
            break;
        }
    }
    if (draw.integer(0, 1)) std::reverse(pair.b.begin(), pair.b.end());
    // Now and then far from the origin, where the boolean moves the operands back.
    if (draw.integer(0, 15) == 0) {
        const long far = 3000000000L / grid * grid;
        for (Ring* r : {&pair.a, &pair.b})
            for (IntVector& p : *r) p.x += far;
    }
    return pair;
}

bool same(const std::vector<Polygon>& x, const std::vector<Polygon>& y) {
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); i++)
        if (x[i].vertices != y[i].vertices || x[i].holes != y[i].holes) return false;
    return true;
}

std::string describe(const Ring& r) {
    std::string s;
    for (const IntVector& p : r) s += "(" + std::to_string(p.x) + "," + std::to_string(p.y) + ")";
    return s;
}

std::string describe(const std::vector<Polygon>& polygons) {
    std::string s;
    for (const Polygon& p : polygons) {
        s += "\n  polygon " + describe(p.vertices);
        for (const Ring& h : p.holes) s += "\n    hole " + describe(h);
    }
    return s;
}

bool axis_parallel(const Ring& r) {
    for (std::size_t i = 0; i < r.size(); i++) {
        const IntVector& p = r[i];
        const IntVector& q = r[(i + 1) % r.size()];
        if (p.x != q.x && p.y != q.y) return false;
    }
    return true;
}

struct Tally {
    std::size_t cases = 0, traced = 0, crossing = 0, settled = 0;
};

// Whether a result has a point neither ring has: a crossing.
bool has_crossing(const Pair& pair, const std::vector<ReadOutPolygon>& out) {
    auto known = [&](long x, long y) {
        for (const Ring* r : {&pair.a, &pair.b})
            for (const IntVector& p : *r)
                if (p.x == x && p.y == y) return true;
        return false;
    };
    for (const auto& polygon : out)
        for (const IntVector& p : polygon.outer)
            if (!known(p.x, p.y)) return true;
    return false;
}

// Compares the two roads on one pair for every operation; counts the pairs the tracing takes.
void compare(const Pair& pair, Tally tally[4]) {
    // Axis-parallel pairs go through the rectilinear sets, which leave out the points the sweep
    // keeps on straight edges.
    if (axis_parallel(pair.a) && axis_parallel(pair.b)) return;
    const std::vector<Polygon> a{Polygon(pair.a, {})}, b{Polygon(pair.b, {})};
    for (int op = 0; op < 4; op++) {
        ErrorHandler e1, e2;
        const auto fast = merge_polygons(a, b, op, e1, Grouping::single_run, Engine::automatic);
        const auto swept = merge_polygons(a, b, op, e2, Grouping::single_run, Engine::general);
        ASSERT_TRUE(same(fast, swept)) << "operation " << op << "\nA " << describe(pair.a) << "\nB "
                                       << describe(pair.b) << "\ntraced" << describe(fast) << "\nswept" << describe(swept);
        tally[op].cases++;
        std::vector<ReadOutPolygon> out;
        bool settled = false;
        if (pair.a[0].x < 2000000000L && simple_on_grid(pair.a) && simple_on_grid(pair.b) &&
            boolean_of_simple_rings(pair.a, pair.b, op, out, &settled)) {
            tally[op].traced++;
            tally[op].crossing += has_crossing(pair, out);
            tally[op].settled += settled;
        }
    }
}

std::size_t cases_per_seed(std::size_t fallback) {
    if (const char* v = std::getenv("QUARVANE_CROSSING_CASES")) return std::strtoull(v, nullptr, 10);
    return fallback;
}

std::vector<std::uint64_t> seeds() {
    if (const char* v = std::getenv("QUARVANE_CROSSING_SEED")) return {std::strtoull(v, nullptr, 10)};
    return {1, 2};
}

}  // namespace

TEST(BooleanCrossings, RandomRingsMatchTheSweep) {
    ConfigGuard guard;
    const std::size_t count = cases_per_seed(400);
    Tally tally[4];
    for (std::uint64_t seed : seeds()) {
        Draw draw(seed);
        for (std::size_t i = 0; i < count; i++) {
            compare(random_pair(draw, global_config.grid), tally);
            if (HasFatalFailure()) return;
        }
    }
    for (int op = 0; op < 4; op++) {
        std::printf("operation %d: %zu cases, %zu traced, %zu of them crossing, %zu settled\n", op, tally[op].cases,
                    tally[op].traced, tally[op].crossing, tally[op].settled);
        // Many pairs are in general position.
        EXPECT_GT(tally[op].traced * 4, tally[op].cases) << op;
    }
}

// On other grids the corners lie on other multiples, and the rounding of the crossings moves
// them by other amounts (the configuration keeps the grid at four units or more).
TEST(BooleanCrossings, RandomRingsMatchTheSweepOnOtherGrids) {
    ConfigGuard guard;
    const std::size_t count = cases_per_seed(150);
    const std::uint64_t seed = seeds().front();
    for (long grid : {4L, 5L, 7L, 64L, 1000L, 12345L}) {
        global_config.grid = grid;
        Tally tally[4];
        Draw draw(seed * 1000 + static_cast<std::uint64_t>(grid));
        for (std::size_t i = 0; i < count; i++) {
            compare(random_pair(draw, grid), tally);
            if (HasFatalFailure()) return;
        }
        // On the finest grids more corners come within two units of an edge, which the sweep keeps.
        for (int op = 0; op < 4; op++)
            EXPECT_GT(tally[op].traced * 5, tally[op].cases) << "grid " << grid << " op " << op;
    }
}

// Rings placed exactly as the benchmarks place them, and near-degenerate pairs the tracing
// must leave to the sweep, each compared with the sweep.
TEST(BooleanCrossings, FixedPairsMatchTheSweep) {
    ConfigGuard guard;
    const long g = global_config.grid;
    struct Case {
        const char* name;
        Pair pair;
        bool traced;
    };
    const Ring square{{0, 0}, {1000 * g, 0}, {1000 * g, 1000 * g}, {0, 1000 * g}};
    const long two = g & -g;
    const Ring diamond{{500 * g, -200 * g}, {1200 * g, 500 * g}, {500 * g, 1200 * g}, {-200 * g, 500 * g}};
    const Case cases[] = {
        {"16-gons", {ngon(16, 0, 0, 1000 * g, 0, g), ngon(16, 500 * g, 300 * g, 1000 * g, 0.1, g)}, true},
        {"64-gons", {ngon(64, 0, 0, 1000 * g, 0, g), ngon(64, 500 * g, 300 * g, 1000 * g, 0.1, g)}, true},
        {"square and diamond: eight crossings, four pieces", {square, diamond}, true},
        {"diamond inside", {square, transformed(diamond, 0, 0.5, 200 * g, 200 * g, g)}, true},
        {"apart with overlapping boxes", {square, transformed(diamond, 0, 0.2, 1500 * g, 900 * g, g)}, true},
        {"shared corner", {square, Ring{{1000 * g, 1000 * g}, {2000 * g, 1500 * g}, {1500 * g, 2000 * g}}}, false},
        {"corner on an edge", {square, Ring{{500 * g, 1000 * g}, {900 * g, 1600 * g}, {100 * g, 1600 * g}}}, false},
        {"corner a unit off an edge", {square, Ring{{500 * g, 1000 * g + 1}, {900 * g, 1600 * g}, {100 * g, 1600 * g}}},
         false},
        {"edges in line", {square, Ring{{500 * g, 0}, {1500 * g, 0}, {1000 * g, -700 * g}}}, false},
        // Off the grid by the grid's power of two (a multiple of that factor, not of the odd
        // one), and by a unit (a multiple of neither, the part above the power of two a multiple
        // of the odd factor), on either side of the origin.
        {"corner off the grid by its power of two",
         {square, Ring{{500 * g + two, 1500 * g}, {900 * g, 1600 * g}, {100 * g, 1600 * g}}}, false},
        {"corner a unit off the grid",
         {square, Ring{{500 * g, -1500 * g - 1}, {-100 * g, -1600 * g}, {-900 * g, -1600 * g}}}, false},
    };
    for (const Case& c : cases) {
        const std::vector<Polygon> a{Polygon(c.pair.a, {})}, b{Polygon(c.pair.b, {})};
        for (int op = 0; op < 4; op++) {
            ErrorHandler e1, e2;
            EXPECT_TRUE(same(merge_polygons(a, b, op, e1, Grouping::single_run, Engine::automatic),
                             merge_polygons(a, b, op, e2, Grouping::single_run, Engine::general)))
                << c.name << " operation " << op;
        }
        std::vector<ReadOutPolygon> out;
        EXPECT_EQ(boolean_of_simple_rings(c.pair.a, c.pair.b, BooleanUnion, out), c.traced) << c.name;
    }
}

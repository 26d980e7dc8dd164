// Booleans of two rectangles built directly give what the engine's rectilinear sets give,
// polygon for polygon and point for point, and in the engine's order: on every kind of placement
// on a small lattice (shared sides, shared corners, one inside the other, equal, apart) and on
// random larger ones, rings given either way round, from any corner, with points in line.
// The cases come from fixed seeds over integer coordinates, so every machine sees the same ones.
// QUARVANE_RECTANGLE_CASES=<n> runs n pairs per kind of placement instead of the default.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

#include <boost/polygon/polygon.hpp>

#include "config_guard.h"

#include "core/geometry/boolean.h"
#include "core/geometry/boolean_rectangles.h"

using namespace zolt;

namespace {

struct Draw {
    std::mt19937_64 engine;
    explicit Draw(std::uint64_t seed) : engine(seed) {}
    long integer(long lo, long hi) { return lo + static_cast<long>(engine() % static_cast<std::uint64_t>(hi - lo + 1)); }
    bool chance(int percent) { return integer(0, 99) < percent; }
};

using Ring = std::vector<IntVector>;

// The rectangle's ring as a caller may give it: either way round, from any corner, with points
// repeated or in line on its sides.
Ring rectangle_ring(Draw& draw, const IntBox& box) {
    Ring ring{{box.min.x, box.min.y}, {box.max.x, box.min.y}, {box.max.x, box.max.y}, {box.min.x, box.max.y}};
    if (draw.chance(50)) std::reverse(ring.begin(), ring.end());
    std::rotate(ring.begin(), ring.begin() + draw.integer(0, 3), ring.end());
    if (draw.chance(30)) {
        Ring extended;
        for (std::size_t i = 0; i < ring.size(); i++) {
            const IntVector p = ring[i], q = ring[(i + 1) % ring.size()];
            extended.push_back(p);
            if (draw.chance(30)) extended.push_back(p);
            if (draw.chance(30)) {
                const long t = draw.integer(0, 8);
                extended.push_back({p.x + (q.x - p.x) / 8 * t, p.y + (q.y - p.y) / 8 * t});
            }
        }
        ring = extended;
    }
    return ring;
}

IntBox box(long x0, long y0, long x1, long y1) { return {{std::min(x0, x1), std::min(y0, y1)}, {std::max(x0, x1), std::max(y0, y1)}}; }

// Two different values of the lattice 0..8, scaled.
std::pair<long, long> lattice_side(Draw& draw, long step) {
    const long u = draw.integer(0, 8);
    long v = draw.integer(0, 7);
    if (v >= u) v++;
    return {u * step, v * step};
}

IntBox lattice_box(Draw& draw, long step) {
    const auto [x0, x1] = lattice_side(draw, step);
    const auto [y0, y1] = lattice_side(draw, step);
    return box(x0, y0, x1, y1);
}

// Larger rectangles whose sides now and then reuse the other's (shared sides and corners, one
// inside the other), some off the grid, some far from the origin.
std::pair<IntBox, IntBox> random_boxes(Draw& draw, long grid) {
    const long span = grid * (draw.chance(50) ? 40 : 1000000);
    auto coordinate = [&] { return draw.integer(-span, span) / grid * grid; };
    IntBox a = box(coordinate(), coordinate(), coordinate(), coordinate());
    if (a.min.x == a.max.x) a.max.x += grid;
    if (a.min.y == a.max.y) a.max.y += grid;
    long side[4];
    const long own[4] = {a.min.x, a.max.x, a.min.y, a.max.y};
    for (int k = 0; k < 4; k++) side[k] = draw.chance(35) ? own[draw.integer(0, 1) + (k < 2 ? 0 : 2)] : coordinate();
    IntBox b = box(side[0], side[2], side[1], side[3]);
    if (b.min.x == b.max.x) b.max.x += grid;
    if (b.min.y == b.max.y) b.max.y += grid;
    if (grid > 1 && draw.chance(5)) b.max.x += draw.integer(1, grid - 1);
    if (draw.chance(10)) {
        const long far = 3000000000L / grid * grid;
        for (IntBox* r : {&a, &b}) r->min = {r->min.x + far, r->min.y - far}, r->max = {r->max.x + far, r->max.y - far};
    }
    return {a, b};
}

// Every point of every ring, in order: equal texts are equal results.
std::string text(const std::vector<Polygon>& polygons) {
    std::string s;
    auto add = [&s](const char* head, const Ring& ring) {
        s += head;
        for (const IntVector& p : ring) s += "(" + std::to_string(p.x) + "," + std::to_string(p.y) + ")";
    };
    for (const Polygon& p : polygons) {
        add("\n  ", p.vertices);
        for (const Ring& h : p.holes) add(" hole ", h);
    }
    return s;
}

// The greatest corner (by x, then y) of each polygon the engine's rectilinear sets read out,
// ascending: the points by which the engine orders its polygons.
std::vector<IntVector> engine_firsts(const IntBox& a, const IntBox& b, int operation) {
    namespace bp = boost::polygon;
    using namespace bp::operators;
    using Set = bp::polygon_90_set_data<long long>;
    Set sa, sb, result;
    sa.insert(bp::rectangle_data<long long>(a.min.x, a.min.y, a.max.x, a.max.y));
    sb.insert(bp::rectangle_data<long long>(b.min.x, b.min.y, b.max.x, b.max.y));
    switch (operation) {
        case BooleanUnion: result = sa | sb; break;
        case BooleanIntersection: result = sa & sb; break;
        case BooleanDifference: result = sa - sb; break;
        default: result = sa ^ sb; break;
    }
    std::vector<bp::polygon_with_holes_data<long long>> polygons;
    result.get(polygons);
    std::vector<IntVector> firsts;
    for (const auto& p : polygons) {
        IntVector top{static_cast<long>(p.begin()->x()), static_cast<long>(p.begin()->y())};
        for (const auto& q : p)
            if (q.x() > top.x || (q.x() == top.x && q.y() > top.y)) top = {static_cast<long>(q.x()), static_cast<long>(q.y())};
        firsts.push_back(top);
    }
    std::sort(firsts.begin(), firsts.end(), [](const IntVector& p, const IntVector& q) { return p.x != q.x ? p.x < q.x : p.y < q.y; });
    return firsts;
}

struct Tally {
    std::size_t cases = 0, direct = 0;
};

// The rectangles' boolean through the call (which takes the direct form where it holds) against
// the rectilinear sets: a second, empty polygon in A keeps the call off the forms for single
// rectangles while giving the engine the same rings.
void compare(Draw& draw, const IntBox& box_a, const IntBox& box_b, Tally tally[4]) {
    const Ring ra = rectangle_ring(draw, box_a), rb = rectangle_ring(draw, box_b);
    const std::vector<Polygon> a{Polygon(ra, {})}, b{Polygon(rb, {})};
    const std::vector<Polygon> a_swept{Polygon(ra, {}), Polygon({}, {})};
    for (int op = 0; op < 4; op++) {
        ErrorHandler e1, e2;
        const auto direct = merge_polygons(a, b, op, e1, Grouping::single_run);
        const auto swept = merge_polygons(a_swept, b, op, e2, Grouping::single_run);
        const std::string context = "operation " + std::to_string(op) + "\nA, B" + text({Polygon(ra, {}), Polygon(rb, {})});
        ASSERT_FALSE(e1.failed() || e2.failed()) << context;
        ASSERT_EQ(text(direct), text(swept)) << context;
        tally[op].cases++;
        // The form itself, near the origin, where the engine can be asked for its polygons.
        if (box_a.max.x > 2000000000L) continue;
        std::vector<RectanglePiece> pieces;
        if (!boolean_of_rectangles(box_a, box_b, op, {0, 0}, global_config.grid, pieces)) continue;
        tally[op].direct++;
        std::vector<Polygon> built;
        std::vector<IntVector> firsts;
        for (RectanglePiece& piece : pieces) {
            firsts.push_back(piece.first);
            built.push_back(std::move(piece.polygon));
        }
        ASSERT_EQ(text(built), text(swept)) << context;
        ASSERT_EQ(firsts, engine_firsts(box_a, box_b, op)) << context;
    }
}

std::size_t cases(std::size_t fallback) {
    if (const char* v = std::getenv("QUARVANE_RECTANGLE_CASES")) return std::strtoull(v, nullptr, 10);
    return fallback;
}

const char* const names[] = {"'+'", "'*'", "'-'", "'^'"};

}  // namespace

// Sides on the lattice 0..4 take every order along each axis, ties included, which is all the
// sets and the direct form look at: every pair of such rectangles, each operation.
TEST(BooleanRectangles, EveryPlacementMatchesTheRectilinearSets) {
    ConfigGuard guard;
    const long g = global_config.grid;
    std::vector<IntBox> boxes;
    for (long x0 = 0; x0 <= 4; x0++)
        for (long x1 = x0 + 1; x1 <= 4; x1++)
            for (long y0 = 0; y0 <= 4; y0++)
                for (long y1 = y0 + 1; y1 <= 4; y1++) boxes.push_back(box(x0 * g, y0 * g, x1 * g, y1 * g));
    Draw draw(10);
    Tally tally[4];
    for (const IntBox& a : boxes)
        for (const IntBox& b : boxes) {
            compare(draw, a, b, tally);
            if (HasFatalFailure()) return;
        }
    // Two rectangles never make a piece that touches itself: every placement has its direct form.
    for (int op = 0; op < 4; op++) {
        EXPECT_EQ(tally[op].cases, boxes.size() * boxes.size());
        EXPECT_EQ(tally[op].direct, tally[op].cases) << names[op];
    }
}

TEST(BooleanRectangles, LatticePairsMatchTheRectilinearSets) {
    ConfigGuard guard;
    Draw draw(11);
    Tally tally[4];
    const std::size_t count = cases(10000);
    for (std::size_t i = 0; i < count; i++) {
        const IntBox a = lattice_box(draw, global_config.grid), b = lattice_box(draw, global_config.grid);
        compare(draw, a, b, tally);
        if (HasFatalFailure()) return;
    }
    for (int op = 0; op < 4; op++) {
        EXPECT_EQ(tally[op].direct, count) << names[op];
        std::printf("%s: %zu pairs, %zu direct\n", names[op], tally[op].cases, tally[op].direct);
    }
}

// Grids of other steps too (the smallest a caller may set among them): the direct form asks
// whether snapping leaves every side where it is.
TEST(BooleanRectangles, RandomPairsMatchTheRectilinearSets) {
    ConfigGuard guard;
    Draw draw(12);
    const std::size_t count = cases(10000);
    for (const long grid : {100L, 7L, 4L}) {
        global_config.grid = grid;
        Tally tally[4];
        for (std::size_t i = 0; i < count; i++) {
            const auto [a, b] = random_boxes(draw, grid);
            compare(draw, a, b, tally);
            if (HasFatalFailure()) return;
        }
        for (int op = 0; op < 4; op++) {
            EXPECT_GT(tally[op].direct, count / 2) << names[op] << " grid " << grid;
            std::printf("%s grid %ld: %zu pairs, %zu direct\n", names[op], grid, tally[op].cases, tally[op].direct);
        }
    }
}

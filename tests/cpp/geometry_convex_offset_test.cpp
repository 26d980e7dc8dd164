// The direct mitred offset of one convex ring against the clipping library it stands in for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include <polyclipping/clipper.hpp>

#include "config_guard.h"

#include "core/geometry/clipper_adapter.h"
#include "core/geometry/convex_offset.h"

using namespace zolt;

namespace {

namespace cl = ClipperLib;

// What the library's offsetter gives for the ring, read from its list of rings.
cl::Paths library_offset(const std::vector<IntVector>& ring, double delta, double miter_limit) {
    cl::Path path;
    for (const IntVector& p : ring) path.emplace_back(p.x, p.y);
    cl::ClipperOffset offsetter(miter_limit, 0.25);
    offsetter.AddPath(path, cl::jtMiter, cl::etClosedPolygon);
    cl::Paths out;
    offsetter.Execute(out, delta);
    return out;
}

bool same_ring(const cl::Paths& library, const std::vector<IntVector>& ring) {
    if (library.size() != 1 || library[0].size() != ring.size()) return false;
    for (std::size_t i = 0; i < ring.size(); i++)
        if (library[0][i].X != ring[i].x || library[0][i].Y != ring[i].y) return false;
    return true;
}

Int128 turn(const IntVector& o, const IntVector& a, const IntVector& b) {
    return static_cast<Int128>(a.x - o.x) * (b.y - o.y) - static_cast<Int128>(a.y - o.y) * (b.x - o.x);
}

// The strictly convex hull, counter-clockwise, of the points.
std::vector<IntVector> hull(std::vector<IntVector> points) {
    auto before = [](const IntVector& a, const IntVector& b) { return a.x != b.x ? a.x < b.x : a.y < b.y; };
    std::sort(points.begin(), points.end(), before);
    points.erase(std::unique(points.begin(), points.end()), points.end());
    if (points.size() < 3) return {};
    std::vector<IntVector> h(2 * points.size());
    std::size_t k = 0;
    for (std::size_t i = 0; i < points.size(); i++) {
        while (k >= 2 && turn(h[k - 2], h[k - 1], points[i]) <= 0) k--;
        h[k++] = points[i];
    }
    for (std::size_t i = points.size() - 1, t = k + 1; i > 0; i--) {
        while (k >= t && turn(h[k - 2], h[k - 1], points[i - 1]) <= 0) k--;
        h[k++] = points[i - 1];
    }
    h.resize(k - 1);
    return h.size() >= 3 ? h : std::vector<IntVector>{};
}

// Reproducible draws (the standard distributions differ between libraries).
struct Draws {
    std::mt19937_64 engine;
    double unit() { return static_cast<double>(engine() >> 11) * (1.0 / 9007199254740992.0); }
    long below(long n) { return static_cast<long>(engine() % static_cast<std::uint64_t>(n)); }
    double log_uniform(double lo, double hi) { return std::exp(std::log(lo) + unit() * (std::log(hi) - std::log(lo))); }
};

// Convex rings of 3 to 100 points of radius 0.05 to 50 um (ellipses, turned, some regular
// and so with ties along y, some rectangles), on a grid of 1 or 100 units.
std::vector<IntVector> random_convex_ring(Draws& draw) {
    const long grid = draw.below(2) ? 100 : 1;
    auto on_grid = [grid](double v) { return std::llround(v / static_cast<double>(grid)) * grid; };
    std::vector<IntVector> points;
    if (draw.below(10) == 0) {
        const long w = (1 + draw.below(100000)) * grid, h = (1 + draw.below(100000)) * grid;
        const long x = draw.below(1000000) * grid, y = draw.below(1000000) * grid;
        points = {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}};
    } else {
        const long n = 3 + draw.below(98);
        const double radius = draw.log_uniform(5e3, 5e6);
        const double squash = draw.below(3) == 0 ? 1.0 : 0.05 + 0.95 * draw.unit();
        const double turned = draw.below(3) == 0 ? 0.0 : 6.283 * draw.unit();
        const double cx = (draw.unit() - 0.5) * 1e8, cy = (draw.unit() - 0.5) * 1e8;
        const long mode = draw.below(3);
        for (long i = 0; i < n; i++) {
            const double t = mode == 0 ? 6.283185307179586 * draw.unit() : i * 6.283185307179586 / n;
            const double x = radius * std::cos(t), y = radius * squash * std::sin(t);
            points.emplace_back(on_grid(cx + x * std::cos(turned) - y * std::sin(turned)),
                                on_grid(cy + x * std::sin(turned) + y * std::cos(turned)));
        }
    }
    std::vector<IntVector> ring = hull(points);
    if (!ring.empty()) std::rotate(ring.begin(), ring.begin() + draw.below(static_cast<long>(ring.size())), ring.end());
    return ring;
}

std::vector<std::vector<IntVector>> rings_of(const std::vector<Polygon>& polygons) {
    std::vector<std::vector<IntVector>> out;
    for (const Polygon& p : polygons) {
        out.push_back(p.vertices);
        out.insert(out.end(), p.holes.begin(), p.holes.end());
    }
    return out;
}

std::vector<IntVector> regular(int n, double radius) {
    std::vector<IntVector> ring;
    for (int i = 0; i < n; i++) {
        const double t = i * (2 * M_PI / n);
        ring.emplace_back(std::lround(radius * std::cos(t) / 100) * 100, std::lround(radius * std::sin(t) / 100) * 100);
    }
    return ring;
}

}  // namespace

// Grown and shrunk by 100 units to 5 um (shrinks that leave nothing or drop edges included),
// under several miter limits: wherever the direct road answers, it is the library's ring.
TEST(ConvexMitreOffset, AnswersWithTheLibrarysRing) {
    Draws draw{std::mt19937_64{20261229}};
    int answered_growths = 0, answered_shrinks = 0, shrinks = 0;
    for (int c = 0; c < 12000; c++) {
        const std::vector<IntVector> ring = random_convex_ring(draw);
        if (ring.empty()) continue;
        const double size = std::max(1.0, std::round(draw.log_uniform(100, 5e5)));
        const double delta = draw.below(2) ? size : -size;
        const double miter_limit = draw.below(4) == 0 ? 1.0 + 0.1 * static_cast<double>(draw.below(100)) : 5.0;
        shrinks += delta < 0;
        std::vector<IntVector> out;
        if (!convex_mitre_offset(ring, delta, miter_limit, out)) continue;
        (delta > 0 ? answered_growths : answered_shrinks)++;
        ASSERT_TRUE(same_ring(library_offset(ring, delta, miter_limit), out))
            << "case " << c << ": " << ring.size() << " points by " << delta << ", limit " << miter_limit;
    }
    // Most growths and a good part of the shrinks (many of them drop edges) take the direct road.
    EXPECT_GT(answered_growths, 5000);
    EXPECT_GT(answered_shrinks, shrinks / 4);
}

// Cases the library settles otherwise: nothing left, an edge that vanishes, a corner so flat
// that the library moves it by one point, distances it cannot be given, coordinates out of range.
TEST(ConvexMitreOffset, LeavesToTheLibraryWhatItCannotTell) {
    struct Case {
        const char* name;
        std::vector<IntVector> ring;
        double delta;
    };
    const std::vector<Case> cases{
        {"shrunk to nothing", {{0, 0}, {10000, 0}, {10000, 300}, {0, 300}}, -200},
        {"short edge between sharp corners", {{0, 0}, {100000, 0}, {50100, 90000}, {49900, 90000}}, -1000},
        {"nearly straight corner", {{0, 0}, {500000, -1}, {1000000, 0}, {1000000, 100000}, {0, 100000}}, -1000},
        {"no distance", {{0, 0}, {1000, 0}, {0, 1000}}, 0},
        {"distance not finite", {{0, 0}, {1000, 0}, {0, 1000}}, std::numeric_limits<double>::infinity()},
        {"beyond the range", {{0, 0}, {convex_offset_coordinate_limit, 0}, {0, 1000}}, 100},
    };
    for (const Case& c : cases) {
        std::vector<IntVector> out;
        EXPECT_FALSE(convex_mitre_offset(c.ring, c.delta, 5.0, out)) << c.name;
    }
    // The vanishing edge is why: the library's ring has fewer points than the polygon.
    EXPECT_EQ(library_offset(cases[1].ring, cases[1].delta, 5.0).at(0).size(), 3u);
}

// The whole offset (snapping, reading out) is the same by either road, for the small polygons
// of the benchmarks, rings given clockwise, a ring large enough to be offset tile by tile and a
// set of random ones.
TEST(OffsetPolygons, ConvexOutlinesGiveTheSamePolygonsByEitherRoad) {
    ConfigGuard guard;
    std::vector<Polygon> inputs;
    inputs.emplace_back(std::vector<IntVector>{{0, 0}, {200000, 0}, {200000, 100000}, {0, 100000}},
                        std::vector<std::vector<IntVector>>{});
    inputs.emplace_back(std::vector<IntVector>{{0, 100000}, {200000, 100000}, {200000, 0}, {0, 0}},
                        std::vector<std::vector<IntVector>>{});
    for (int n : {16, 64}) inputs.emplace_back(regular(n, 100000), std::vector<std::vector<IntVector>>{});
    inputs.emplace_back(hull(regular(6000, 1e8)), std::vector<std::vector<IntVector>>{});
    ASSERT_GT(inputs.back().vertices.size(), OffsetSettings().tiled_above_vertices);
    Draws draw{std::mt19937_64{7}};
    while (inputs.size() < 200) {
        std::vector<IntVector> ring = random_convex_ring(draw);
        if (ring.empty()) continue;
        for (IntVector& p : ring) p = {p.x / 100 * 100, p.y / 100 * 100};
        inputs.emplace_back(std::move(ring), std::vector<std::vector<IntVector>>{});
    }
    for (const Polygon& polygon : inputs)
        for (double delta : {-10000.0, -300.0, 300.0, 10000.0}) {
            OffsetSettings direct, library;
            library.convex_direct = false;
            ErrorHandler e1, e2;
            const auto a = clipper_offset({&polygon}, {delta}, direct, e1);
            const auto b = clipper_offset({&polygon}, {delta}, library, e2);
            ASSERT_FALSE(e1.failed() || e2.failed());
            EXPECT_EQ(rings_of(a), rings_of(b)) << polygon.vertices.size() << " points by " << delta;
        }
}

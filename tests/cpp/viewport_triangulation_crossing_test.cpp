// Viewport meshes of rings that cross themselves: the even-odd region, through the union for
// small rings and the crossing mesher for large ones and for what the union cannot mesh.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "config_guard.h"

#include "core/base/interrupt.h"
#include "core/base/task_pool.h"
#include "core/geometry/cdt_adapter.h"
#include "viewport/viewport_triangulation.h"

using namespace zolt;

namespace {

// The even-odd area of a ring whose edges all run along the axes through integer points, row
// by row of unit cells: a row is inside between the first and second vertical edge that span
// it, the third and fourth, and so on. Exact, and independent of any mesher.
std::int64_t cell_parity_area(const std::vector<IntVector>& ring) {
    std::map<std::int64_t, std::vector<std::int64_t>> rows;
    for (std::size_t i = 0; i < ring.size(); ++i) {
        const IntVector &a = ring[i], &b = ring[(i + 1) % ring.size()];
        if (a.x != b.x) continue;
        for (std::int64_t y = std::min(a.y, b.y); y < std::max(a.y, b.y); ++y) rows[y].push_back(a.x);
    }
    std::int64_t cells = 0;
    for (auto& [y, xs] : rows) {
        std::sort(xs.begin(), xs.end());
        for (std::size_t k = 0; k + 1 < xs.size(); k += 2) cells += xs[k + 1] - xs[k];
    }
    return cells;
}

// A closed walk along the axes with steps of 1 to `reach` cells: it crosses and runs along
// itself all over. Points are multiples of `unit`.
std::vector<IntVector> axis_walk(std::mt19937& random, std::size_t steps, int reach, long unit) {
    std::uniform_int_distribution<int> length(1, reach), sign(0, 1);
    std::vector<IntVector> ring{{0, 0}};
    long x = 0, y = 0;
    for (std::size_t i = 0; i < steps; ++i) {
        const long d = length(random) * (sign(random) ? 1 : -1);
        if (i % 2 == 0)
            x += d;
        else
            y += d;
        ring.push_back({x * unit, y * unit});
    }
    // Back to the start along both axes.
    ring.push_back({0, y * unit});
    return ring;
}

double twice_area(const std::vector<ViewportRealPoint>& v, const std::vector<ViewportTriangle>& t, double& least) {
    double total = 0;
    least = std::numeric_limits<double>::infinity();
    for (const auto& tri : t) {
        const auto &a = v[tri[0]], &b = v[tri[1]], &c = v[tri[2]];
        const double cross = (b[0] - a[0]) * (c[1] - a[1]) - (c[0] - a[0]) * (b[1] - a[1]);
        least = std::min(least, cross);
        total += std::fabs(cross);
    }
    return total;
}

struct Meshed {
    bool ok = false;
    std::string message;
    double area = 0;
    double least_turn = 0;
    std::size_t triangles = 0, edges = 0;
};

Meshed mesh_viewport(const std::vector<IntVector>& ring) {
    std::vector<ViewportRealPoint> vertices;
    std::vector<ViewportTriangle> triangles;
    std::vector<ViewportEdge> edges;
    ErrorHandler error;
    Meshed m;
    m.ok = triangulate_viewport_polygon(Polygon(ring, {}, normalized_rings), {vertices, triangles, edges}, error);
    m.message = error.message;
    m.area = twice_area(vertices, triangles, m.least_turn) / 2;
    m.triangles = triangles.size();
    m.edges = edges.size();
    for (const auto& e : edges) {
        EXPECT_LT(e[0], vertices.size());
        EXPECT_LT(e[1], vertices.size());
    }
    return m;
}

Meshed mesh_crossing(const std::vector<IntVector>& ring, CdtOverlaps overlaps) {
    std::vector<RealVector> points;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
    for (std::size_t i = 0; i < ring.size(); ++i) {
        points.push_back({static_cast<double>(ring[i].x), static_cast<double>(ring[i].y)});
        edges.emplace_back(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>((i + 1) % ring.size()));
    }
    CdtMesh mesh;
    Meshed m;
    m.ok = cdt_triangulate_crossing(points, edges, overlaps, mesh, m.message);
    std::vector<ViewportRealPoint> v;
    for (const RealVector& p : mesh.vertices) v.push_back({p.x, p.y});
    std::vector<ViewportTriangle> t;
    for (const auto& tri : mesh.triangles) t.push_back({tri[0], tri[1], tri[2]});
    m.area = twice_area(v, t, m.least_turn) / 2;
    m.triangles = t.size();
    return m;
}

}  // namespace

TEST(CrossingMesher, FillsTheEvenOddRegionOfWalksThatCrossThemselves) {
    // The walks also run back along themselves: where edges overlap the mesher takes its exact
    // road, elsewhere the rounded one, and both are compared with the cell count.
    std::mt19937 random(20261229);
    int compared = 0;
    for (int trial = 0; trial < 60; ++trial) {
        std::vector<IntVector> ring = axis_walk(random, 4 + trial % 40, 6, 1);
        normalize_ring(ring);
        if (ring.size() < 3) continue;
        const std::int64_t expected = cell_parity_area(ring);
        const Meshed counted = mesh_crossing(ring, CdtOverlaps::counted);
        ASSERT_TRUE(counted.ok) << trial << ": " << counted.message;
        EXPECT_NEAR(counted.area, static_cast<double>(expected), 1e-9 * (1 + expected)) << trial;
        if (counted.triangles) EXPECT_GT(counted.least_turn, 0) << trial;
        ++compared;
    }
    EXPECT_GT(compared, 50);
    // Crossing diagonals, where crossings fall between the integer points: the bow tie and the
    // pentagram, whose centre is wound twice.
    const Meshed bow_tie = mesh_crossing({{0, 0}, {2, 2}, {2, 0}, {0, 2}}, CdtOverlaps::counted);
    ASSERT_TRUE(bow_tie.ok);
    EXPECT_NEAR(bow_tie.area, 2.0, 1e-12);
    std::vector<IntVector> star;
    const double r = 1e6;
    for (int k = 0; k < 5; ++k) {
        const double a = M_PI / 2 + 4 * M_PI * k / 5;
        star.push_back({std::lround(r * std::cos(a)), std::lround(r * std::sin(a))});
    }
    // The five tips: the star's area less its inner pentagon (the star is the pentagon of the
    // points with a tip on every side; tip and inner areas in closed form).
    const double inner_radius = r * std::cos(2 * M_PI / 5) / std::cos(M_PI / 5);
    const double inner_area = 2.5 * inner_radius * inner_radius * std::sin(2 * M_PI / 5);
    const double tip_base = 2 * inner_radius * std::sin(M_PI / 5);
    const double tip_height = r - inner_radius * std::cos(M_PI / 5);
    const Meshed pentagram = mesh_crossing(star, CdtOverlaps::counted);
    ASSERT_TRUE(pentagram.ok);
    EXPECT_NEAR(pentagram.area, 5 * tip_base * tip_height / 2, 1e-5 * inner_area);
}

TEST(CrossingMesher, ReadsOverlapsAsAskedAndStopsWhenTold) {
    // A square traced twice: counted, every edge cancels; once, the square.
    const std::vector<IntVector> twice{{0, 0}, {4, 0}, {4, 4}, {0, 4}, {0, 0}, {4, 0}, {4, 4}, {0, 4}};
    const Meshed counted = mesh_crossing(twice, CdtOverlaps::counted);
    ASSERT_TRUE(counted.ok);
    EXPECT_EQ(counted.triangles, 0u);
    const Meshed once = mesh_crossing(twice, CdtOverlaps::once);
    ASSERT_TRUE(once.ok);
    EXPECT_NEAR(once.area, 16.0, 1e-12);

    std::mt19937 random(7);
    std::vector<IntVector> ring = axis_walk(random, 2000, 50, 100);
    normalize_ring(ring);
    auto stop = [](void*) { return true; };
    InterruptCheckScope scope(stop, nullptr);
    const Meshed stopped = mesh_crossing(ring, CdtOverlaps::counted);
    EXPECT_FALSE(stopped.ok);
    EXPECT_EQ(stopped.message, interrupted_message);
}

TEST(ViewportTriangulation, SelfCrossingRingsOfEverySizeMeshTheirEvenOddRegion) {
    ConfigGuard guard;
    std::mt19937 random(99);
    // Small walks go through the union, walks of many points through the crossing mesher
    // (which the union needed minutes for); both give the region the cells count.
    for (const std::size_t steps : {12u, 60u, 300u, 5000u}) {
        std::vector<IntVector> ring = axis_walk(random, steps, 40, 100);
        normalize_ring(ring);
        std::vector<IntVector> cells;
        for (const IntVector& p : ring) cells.push_back({p.x / 100, p.y / 100});
        normalize_ring(cells);
        const double expected = 1e4 * static_cast<double>(cell_parity_area(cells));
        const Meshed m = mesh_viewport(ring);
        ASSERT_TRUE(m.ok) << steps << ": " << m.message;
        EXPECT_NEAR(m.area, expected, 1e-6 * expected) << steps;
        EXPECT_GT(m.edges, 0u);
    }
}

TEST(ViewportTriangulation, ALoopTracedTwiceFillsWhatItFillsOnce) {
    ConfigGuard guard;
    // A bow tie traced twice: no point of it is inside under the even-odd rule; as a simple
    // ring traced twice, it fills what the ring traced once fills (two triangles of area 1/4
    // each of the 2 x 2 box, in units of 100).
    const std::vector<IntVector> loop{{0, 100}, {200, 200}, {0, 0}, {300, 200}};
    std::vector<IntVector> twice = loop;
    twice.insert(twice.end(), loop.begin(), loop.end());
    const Meshed once = mesh_viewport(loop);
    ASSERT_TRUE(once.ok) << once.message;
    const Meshed doubled = mesh_viewport(twice);
    ASSERT_TRUE(doubled.ok) << doubled.message;
    EXPECT_NEAR(doubled.area, once.area, 1e-9 * once.area);
    // Crossing at (150, 150): triangles (0,100) (200,200) (150,150) and (0,0) (300,200) (150,150).
    EXPECT_NEAR(once.area, 2500.0 + 7500.0, 1e-6);
    const std::vector<IntVector> square{{0, 0}, {400, 0}, {400, 400}, {0, 400}};
    std::vector<IntVector> square_twice = square;
    square_twice.insert(square_twice.end(), square.begin(), square.end());
    const Meshed s = mesh_viewport(square_twice);
    ASSERT_TRUE(s.ok);
    EXPECT_NEAR(s.area, 160000.0, 1e-9);
}

TEST(TaskPoolInterrupt, WorkersStopWhenTheCallerIsToldTo) {
    // The caller's question says stop after a while; tasks that would run for a minute on the
    // workers end once the caller passes the answer on.
    TaskPool pool(3);
    if (pool.threads() < 2) GTEST_SKIP() << "no worker threads";
    struct Clock {
        std::chrono::steady_clock::time_point stop_at;
        static bool check(void* self) {
            return std::chrono::steady_clock::now() >= static_cast<Clock*>(self)->stop_at;
        }
    } clock{std::chrono::steady_clock::now() + std::chrono::milliseconds(50)};
    std::atomic<int> stopped{0};
    const auto began = std::chrono::steady_clock::now();
    {
        InterruptCheckScope scope(&Clock::check, &clock);
        pool.run(3, [&](std::size_t) {
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (std::chrono::steady_clock::now() < limit) {
                if (interrupt_requested()) {
                    ++stopped;
                    return;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
    }
    EXPECT_EQ(stopped.load(), 3);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
    // Without a scope on the caller nothing stops, and a later batch starts afresh.
    std::atomic<int> asked_yes{0};
    pool.run(4, [&](std::size_t) {
        for (int i = 0; i < 1000; ++i)
            if (interrupt_requested()) ++asked_yes;
    });
    EXPECT_EQ(asked_yes.load(), 0);
}

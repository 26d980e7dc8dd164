// Shortcuts of the scene builder give what the exact arithmetic gives.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "config_guard.h"

#include "core/base/config.h"
#include "core/geometry/vector.h"
#include "layout/builder/compact_builder.h"
#include "viewport/viewport_builder.h"

namespace {

using namespace zolt;

layout::Rational whole(long n) {
    layout::Rational r;
    r.numerator = n;
    r.denominator = 1;
    return r;
}

// Small rings that are hard on a mesher, in file units.
const std::vector<std::vector<IntVector>>& awkward_rings() {
    static const std::vector<std::vector<IntVector>> rings = {
        // A square with a square hole joined to it by a slit: the ring touches itself along it.
        {{0, 0}, {30, 0}, {30, 30}, {10, 30}, {10, 20}, {20, 20}, {20, 10}, {10, 10}, {10, 30}, {0, 30}},
        // Two squares meeting at one corner.
        {{0, 0}, {10, 0}, {10, 10}, {20, 10}, {20, 20}, {10, 20}, {10, 10}, {0, 10}},
        // A bow tie: two edges cross.
        {{0, 0}, {20, 20}, {20, 0}, {0, 20}},
        // A point lying on another edge.
        {{0, 0}, {40, 0}, {40, 20}, {20, 0}, {0, 20}},
        // A star whose points cross each other (a pentagram).
        {{0, 20}, {12, -16}, {-19, 6}, {19, 6}, {-12, -16}},
        // A spike that runs back along its own edge.
        {{0, 0}, {20, 0}, {20, 20}, {20, 10}, {0, 20}},
        // A comb with straight points along its spine.
        {{0, 0}, {10, 0}, {20, 0}, {30, 0}, {30, 10}, {25, 10}, {25, 3}, {20, 3}, {20, 10}, {15, 10}, {15, 3},
         {10, 3}, {10, 10}, {0, 10}},
    };
    return rings;
}

// Drives a builder with a reproducible mix of what the reader delivers for flat, array and
// path heavy files, plus the rings above. `failing_at` inserts a ring without area (it cannot
// be meshed) as event number `failing_at`, and `later_error` a polygon that is refused at once
// some events after it. Like a reader, it names each event, and puts a failure in the context of
// the event that failed ("event N: ") unless the builder did so for a shape it converted late.
std::shared_ptr<ViewportScene> build(unsigned threads, ErrorHandler& error, std::size_t events = 1800,
                                     std::size_t failing_at = 0, std::size_t later_error = 0) {
    ViewportSceneBuilder builder(nullptr, std::nullopt, error);
    builder.staging_threads = threads;
    builder.describe_element_failure = [](ErrorHandler& handler, const layout::ElementOrigin& origin) {
        handler.message = "event " + std::to_string(origin.position) + ": " + handler.message;
    };
    EXPECT_TRUE(builder.set_scale(whole(100)));
    const std::uint64_t cells[] = {builder.begin_cell("TOP"), builder.begin_cell("A"), builder.begin_cell("B")};
    std::mt19937_64 random(20240601);
    auto uniform = [&](long lo, long hi) { return lo + static_cast<long>(random() % static_cast<std::uint64_t>(hi - lo + 1)); };
    for (std::size_t k = 1; k <= events; ++k) {
        const std::uint64_t cell = cells[random() % 3];
        const Layer layer{static_cast<std::uint32_t>(uniform(1, 4)), static_cast<std::uint32_t>(uniform(0, 1))};
        const long cx = uniform(-100000, 100000), cy = uniform(-100000, 100000);
        builder.element_origin.position = k;
        bool ok = true;
        if (k == failing_at) {
            std::vector<IntVector> line = {{cx, cy}, {cx + 10, cy + 10}, {cx + 30, cy + 30}};
            ok = builder.add_polygon(cell, false, layer, line, layout::single_repetition(), nullptr, k);
        } else if (k == later_error) {
            std::vector<IntVector> point = {{cx, cy}};
            ok = builder.add_polygon(cell, false, layer, point, layout::single_repetition(), nullptr, k);
        } else {
            const unsigned kind = static_cast<unsigned>(random() % 20);
            if (kind < 8) {
                // Star-shaped polygons, about half of their points reflex.
                const long n = uniform(5, 60), radius = uniform(20, 2000);
                std::vector<IntVector> ring;
                for (long i = 0; i < n; ++i) {
                    const double a = 2 * M_PI * static_cast<double>(i) / static_cast<double>(n);
                    const double r = static_cast<double>(radius) * static_cast<double>(uniform(20, 100)) / 100.0;
                    ring.push_back({cx + std::lround(r * std::cos(a)), cy + std::lround(r * std::sin(a))});
                }
                ok = builder.add_polygon(cell, false, layer, ring, layout::single_repetition(), nullptr, k);
            } else if (kind < 11) {
                const long w = uniform(1, 500), h = uniform(1, 500);
                std::vector<IntVector> box = {{cx, cy}, {cx + w, cy}, {cx + w, cy + h}, {cx, cy + h}};
                layout::Repetition array;
                if (kind == 10) {
                    array.kind = layout::Repetition::Grid;
                    array.columns = static_cast<std::uint32_t>(uniform(1, 50));
                    array.rows = static_cast<std::uint32_t>(uniform(1, 50));
                    array.column_step = {w + uniform(0, 100), 0};
                    array.row_step = {0, h + uniform(0, 100)};
                }
                ok = builder.add_polygon(cell, true, layer, box, array, nullptr, k);
            } else if (kind < 15) {
                // Paths with sharp turns, whose outlines overlap themselves.
                std::vector<IntVector> points = {{cx, cy}};
                for (long i = uniform(1, 8); i > 0; --i)
                    points.push_back({points.back().x + uniform(-300, 300), points.back().y + uniform(-300, 300)});
                const std::int32_t type = static_cast<std::int32_t>(random() % 3);
                // Thinner paths may have no outline left on the grid.
                const long width = uniform(4, 60);
                ok = builder.add_path(cell, layer, points, width, false, type, 0, 0, layout::single_repetition(),
                                      nullptr, k);
            } else if (kind < 17) {
                std::vector<IntVector> ring = awkward_rings()[random() % awkward_rings().size()];
                const long m = uniform(1, 20);
                for (IntVector& p : ring) p = {cx + m * p.x, cy + m * p.y};
                ok = builder.add_polygon(cell, false, layer, ring, layout::single_repetition(), nullptr, k);
            } else if (kind < 18) {
                ok = builder.add_circle(cell, layer, cx, cy, uniform(1, 400), layout::single_repetition(), nullptr, k);
            } else {
                std::vector<IntVector> at = {{cx, cy}};
                ok = builder.add_label(cell, layer, at, "L" + std::to_string(k), 0, 0.0, 1.0, false,
                                       layout::single_repetition(), nullptr, k);
            }
        }
        if (!ok) {
            if (!builder.failure_described) builder.describe_element_failure(error, builder.element_origin);
            return nullptr;
        }
    }
    for (const char* child : {"A", "B"}) {
        layout::Placement p;
        p.cell = cells[0];
        p.target = child;
        EXPECT_TRUE(builder.add_placement(p));
    }
    return builder.finish_scene(true);
}

void expect_same_scene(const ViewportScene& a, const ViewportScene& b) {
    ASSERT_EQ(a.geometry_count(), b.geometry_count());
    for (std::uint64_t g = 0; g < a.geometry_count(); ++g) {
        const ViewportGeometryRecord x = a.geometry_record(g), y = b.geometry_record(g);
        ASSERT_TRUE(x.cell == y.cell && x.layer == y.layer && x.source_type == y.source_type && x.bounds == y.bounds &&
                    x.coordinate_range == y.coordinate_range && x.ring_range == y.ring_range &&
                    x.mesh_vertex_range == y.mesh_vertex_range && x.triangle_range == y.triangle_range &&
                    x.edge_range == y.edge_range && x.source_tag == y.source_tag && x.corner_code == y.corner_code &&
                    x.implicit_rectangle == y.implicit_rectangle)
            << "geometry " << g;
    }
    EXPECT_TRUE(a.retained_coordinates() == b.retained_coordinates());
    EXPECT_TRUE(a.retained_ring_ends() == b.retained_ring_ends());
    EXPECT_TRUE(a.retained_mesh_vertices() == b.retained_mesh_vertices());
    EXPECT_TRUE(a.retained_triangles() == b.retained_triangles());
    EXPECT_TRUE(a.retained_edges() == b.retained_edges());
    ASSERT_EQ(a.cells.size(), b.cells.size());
    for (std::size_t c = 0; c < a.cells.size(); ++c) {
        EXPECT_EQ(a.cells[c].name, b.cells[c].name);
        EXPECT_EQ(a.cells[c].geometry_range, b.cells[c].geometry_range);
        EXPECT_EQ(a.cells[c].placement_range, b.cells[c].placement_range);
        EXPECT_EQ(a.cells[c].bounds, b.cells[c].bounds);
    }
    ASSERT_EQ(a.placement_count(), b.placement_count());
    for (std::uint64_t p = 0; p < a.placement_count(); ++p) {
        const ViewportPlacementRecord x = a.placement_record(p), y = b.placement_record(p);
        EXPECT_TRUE(x.parent_cell == y.parent_cell && x.child_cell == y.child_cell && x.origin == y.origin &&
                    x.columns == y.columns && x.rows == y.rows && x.spacing == y.spacing);
    }
    EXPECT_EQ(a.labels.size(), b.labels.size());
    ASSERT_EQ(a.layers.size(), b.layers.size());
    for (std::size_t l = 0; l < a.layers.size(); ++l) EXPECT_EQ(a.layers[l].layer, b.layers[l].layer);
}

// Twice the area of the record's triangles, of the region its edge loops enclose and of its ring,
// exactly when every mesh vertex is a whole number; `whole` tells which.
struct RecordAreas {
    bool whole = true;
    // Every mesh vertex is a point of the record's ring: the ring was meshed directly.
    bool own_points = true;
    long double triangles = 0, loops = 0, ring = 0;
    Int128 exact_triangles = 0, exact_loops = 0, exact_ring = 0;
};

RecordAreas record_areas(const ViewportScene& scene, const ViewportGeometryRecord& r) {
    RecordAreas out;
    auto vertex = [&](std::uint64_t i) { return scene.mesh_vertex(i); };
    for (std::uint64_t v = r.mesh_vertex_range.first; v < r.mesh_vertex_range.end(); ++v) {
        const ViewportRealPoint p = vertex(v);
        if (p[0] != std::floor(p[0]) || p[1] != std::floor(p[1])) out.whole = false;
        bool found = false;
        for (std::uint64_t c = r.coordinate_range.first; c < r.coordinate_range.end() && !found; ++c) {
            const ViewportIntPoint q = scene.coordinate(c);
            found = static_cast<double>(q[0]) == p[0] && static_cast<double>(q[1]) == p[1];
        }
        if (!found) out.own_points = false;
    }
    auto cross = [](ViewportRealPoint o, ViewportRealPoint a, ViewportRealPoint b) {
        return (static_cast<long double>(a[0]) - o[0]) * (static_cast<long double>(b[1]) - o[1]) -
               (static_cast<long double>(a[1]) - o[1]) * (static_cast<long double>(b[0]) - o[0]);
    };
    auto exact = [](ViewportRealPoint o, ViewportRealPoint a, ViewportRealPoint b) {
        const IntVector io{static_cast<long>(o[0]), static_cast<long>(o[1])};
        const IntVector ia{static_cast<long>(a[0]), static_cast<long>(a[1])};
        const IntVector ib{static_cast<long>(b[0]), static_cast<long>(b[1])};
        return (static_cast<Int128>(ia.x) - io.x) * (static_cast<Int128>(ib.y) - io.y) -
               (static_cast<Int128>(ia.y) - io.y) * (static_cast<Int128>(ib.x) - io.x);
    };
    const ViewportRealPoint origin = vertex(r.mesh_vertex_range.first);
    for (std::uint64_t t = r.triangle_range.first; t < r.triangle_range.end(); ++t) {
        const ViewportTriangle tri = scene.triangle(t);
        const long double c = cross(vertex(tri[0]), vertex(tri[1]), vertex(tri[2]));
        EXPECT_GT(c, 0) << "triangle " << t;
        out.triangles += c;
        if (out.whole) out.exact_triangles += exact(vertex(tri[0]), vertex(tri[1]), vertex(tri[2]));
    }
    for (std::uint64_t e = r.edge_range.first; e < r.edge_range.end(); ++e) {
        const ViewportEdge edge = scene.edge(e);
        out.loops += cross(origin, vertex(edge[0]), vertex(edge[1]));
        if (out.whole) out.exact_loops += exact(origin, vertex(edge[0]), vertex(edge[1]));
    }
    const ViewportIntPoint first = scene.coordinate(r.coordinate_range.first);
    for (std::uint64_t c = r.coordinate_range.first; c + 1 < r.coordinate_range.end(); ++c) {
        const ViewportIntPoint a = scene.coordinate(c), b = scene.coordinate(c + 1);
        const Int128 twice = (static_cast<Int128>(a[0]) - first[0]) * (static_cast<Int128>(b[1]) - first[1]) -
                             (static_cast<Int128>(a[1]) - first[1]) * (static_cast<Int128>(b[0]) - first[0]);
        out.exact_ring += twice;
    }
    if (out.exact_ring < 0) out.exact_ring = -out.exact_ring;
    out.ring = static_cast<long double>(out.exact_ring);
    return out;
}

TEST(ViewportBuildEquivalence, ThreadsBuildTheSameTablesAndMeshesCoverEveryShape) {
    ConfigGuard guard;
    ErrorHandler error1;
    const auto one = build(1, error1);
    ASSERT_TRUE(one) << error1.message;
    ASSERT_GT(one->geometry_count(), 1500u);
    for (unsigned threads : {2u, 8u}) {
        SCOPED_TRACE(threads);
        ErrorHandler error;
        const auto many = build(threads, error);
        ASSERT_TRUE(many) << error.message;
        expect_same_scene(*one, *many);
    }
    std::size_t exact = 0, direct = 0, repaired = 0;
    for (std::uint64_t g = 0; g < one->geometry_count(); ++g) {
        SCOPED_TRACE(g);
        const ViewportGeometryRecord r = one->geometry_record(g);
        const RecordAreas areas = record_areas(*one, r);
        if (areas.whole) {
            ++exact;
            // The triangles tile exactly the region their boundary loops enclose, which for a
            // shape meshed directly is the region its own ring encloses (circles are meshed from
            // their own fresh outline).
            EXPECT_TRUE(areas.exact_triangles == areas.exact_loops);
            if (r.source_type != 1 && areas.own_points) {
                ++direct;
                EXPECT_TRUE(areas.exact_triangles == areas.exact_ring);
            }
        } else {
            ++repaired;
            EXPECT_NEAR(static_cast<double>(areas.triangles), static_cast<double>(areas.loops),
                        1e-9 * static_cast<double>(areas.loops));
            // Repair only removes the parts of a self-crossing ring counted twice or cancelled.
            EXPECT_GT(areas.triangles, 0);
        }
    }
    EXPECT_GT(exact, 1000u);
    EXPECT_GT(direct, 1000u);
    EXPECT_GT(repaired, 20u);
}

TEST(ViewportBuildEquivalence, FirstFailingShapeWinsOverLaterErrorsWithAnyThreads) {
    ConfigGuard guard;
    // Alone, in a batch still waiting at the end, and followed by an error the reader meets first.
    const std::vector<std::pair<std::size_t, std::size_t>> cases = {{700, 0}, {1795, 0}, {700, 705}, {1030, 1500}};
    for (const auto& [failing, later] : cases) {
        for (unsigned threads : {1u, 8u}) {
            SCOPED_TRACE(std::to_string(failing) + " " + std::to_string(later) + " threads " + std::to_string(threads));
            ErrorHandler error;
            EXPECT_FALSE(build(threads, error, 1800, failing, later));
            EXPECT_EQ(error.level, ErrorHandler::error_level);
            // The shape's own event, however late its failure was found.
            EXPECT_EQ(error.message, "event " + std::to_string(failing) + ": Unable to triangulate viewport polygon.");
        }
    }
    ErrorHandler error;
    EXPECT_FALSE(build(8, error, 1800, 0, 900));
    EXPECT_EQ(error.message, "event 900: layout area is degenerate after snapping to config.grid");
}

// A polygon taken for a circle whose circle leaves the coordinate range fails at its own event,
// though it is told apart as a circle only with its mesh, after later events arrived.
TEST(ViewportBuildEquivalence, CircleOutOfRangeFailsAtItsOwnEventWithAnyThreads) {
    ConfigGuard guard;
    // A ring of 105 points on a circle of radius 10^6, turned by half a step, so that its points
    // stay about 450 units inside the circle (within the tolerance of 500): its points fit in the
    // range while the circle overshoots it by about 300.
    const std::int64_t cx = 9223372036853776100;
    const double radius = 1000000.0;
    std::vector<IntVector> circle_ring;
    for (int k = 0; k < 105; ++k) {
        const double a = (k + 0.5) * 2 * M_PI / 105;
        circle_ring.push_back({cx + std::lround(radius * std::cos(a)), std::lround(radius * std::sin(a))});
    }
    for (unsigned threads : {1u, 8u}) {
        SCOPED_TRACE(threads);
        ErrorHandler error;
        bool ok = true;
        {
            // The builder settles the shapes still waiting when it goes, as after a reader stops.
            ViewportSceneBuilder builder(nullptr, std::nullopt, error);
            builder.staging_threads = threads;
            builder.describe_element_failure = [](ErrorHandler& handler, const layout::ElementOrigin& origin) {
                handler.message = "event " + std::to_string(origin.position) + ": " + handler.message;
            };
            ASSERT_TRUE(builder.set_scale(whole(1)));
            const std::uint64_t top = builder.begin_cell("TOP");
            std::size_t k = 1;
            for (; ok && k <= 40; ++k) {
                builder.element_origin.position = k;
                const long x = static_cast<long>(k) * 1000;
                std::vector<IntVector> ring = k == 20 ? circle_ring
                                                      : std::vector<IntVector>{{x, 0}, {x + 500, 0}, {x + 200, 300}};
                // A later polygon the reader refuses at once, after the circle arrived.
                if (k == 30) ring = {{x, 0}};
                ok = builder.add_polygon(top, false, {1, 0}, ring, layout::single_repetition(), nullptr, k);
            }
            if (ok) ok = builder.finish_scene(true) != nullptr;
            if (!ok && !builder.failure_described) builder.describe_element_failure(error, builder.element_origin);
        }
        EXPECT_FALSE(ok);
        EXPECT_EQ(error.message, "event 20: layout circle bounds exceed the coordinate range");
    }
}

TEST(ViewportBuildEquivalence, NearlyWholeUnitScalesAsExactRationalArithmetic) {
    // GDSII units are base-16 reals, so a 1 nm unit arrives as a ratio just off 100.
    const layout::BigInt d = layout::BigInt(1) << 40;
    const std::vector<layout::BigInt> numerators = {100 * d + 3, 100 * d - 5, 100 * d, 7 * d + 1};
    for (const layout::BigInt& n : numerators) {
        layout::Rational scale;
        scale.numerator = n;
        scale.denominator = d;
        const layout::BigInt q = (2 * n + d) / (2 * d);
        const layout::BigInt r = abs(layout::BigInt(n - q * d));
        const std::int64_t bound = r == 0 ? 1000000000000000L : static_cast<std::int64_t>((d - 1) / (2 * r));
        std::vector<IntVector> points;
        for (std::int64_t v : {std::int64_t{0}, std::int64_t{1}, bound - 1, bound, bound + 1, bound + 12345,
                               3 * bound + 1, 50 * bound})
            points.push_back({v, -v});
        ErrorHandler error;
        ViewportSceneBuilder builder(nullptr, std::nullopt, error);
        ASSERT_TRUE(builder.set_scale(scale));
        const std::uint64_t cell = builder.begin_cell("A");
        std::vector<IntVector> given = points;
        ASSERT_TRUE(builder.add_label(cell, Layer{1, 0}, given, "t", 0, 0.0, 1.0, false, layout::Repetition{},
                                      nullptr, 0));
        ASSERT_EQ(builder.cells[cell].labels.size(), points.size());
        for (std::size_t k = 0; k < points.size(); ++k) {
            std::int64_t x = 0, y = 0;
            ErrorHandler exact;
            ASSERT_TRUE(layout::scale_exact(points[k].x, scale, layout::int64_min, layout::int64_max, x, exact, ""));
            ASSERT_TRUE(layout::scale_exact(points[k].y, scale, layout::int64_min, layout::int64_max, y, exact, ""));
            EXPECT_EQ(builder.cells[cell].labels[k].record.origin[0], x) << points[k].x;
            EXPECT_EQ(builder.cells[cell].labels[k].record.origin[1], y) << points[k].y;
        }
    }
}

}  // namespace

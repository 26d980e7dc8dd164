// Circle: sampling under the tolerance, rings and sectors, the polygon cache, closed-form
// measures, transforms, cross sections, text and SVG, and the refusal of absurd counts.
#include <gtest/gtest.h>

#include "config_guard.h"

#include <cmath>

#include "core/geometry/circle.h"
#include "core/base/config.h"
#include "core/base/properties.h"
#include "core/geometry/ring.h"

using namespace zolt;

namespace {

// Full disc of semi-axes r: a (0, 0) sector means the whole turn, and min_evals 0 leaves the point
// count to the tolerance.
std::shared_ptr<Circle> disc(long r, IntVector center = {0, 0}, std::uint32_t min_evals = 0) {
    return std::make_shared<Circle>(IntVector{r, r}, IntVector{0, 0}, center,
                                    std::array<double, 2>{0, 0}, 0.0, min_evals);
}

}  // namespace

TEST(CirclePolygon, PointCountsFollowToleranceAndMinimum) {
    ConfigGuard guard;
    ErrorHandler error;
    struct Case {
        long radius;
        std::uint32_t min_evals;
        std::int64_t tolerance;
        std::size_t points;
    } cases[] = {
        {100000, 0, 500, 31}, {100000, 64, 500, 64}, {100, 0, 500, 3},
        {1000000, 0, 500, 99}, {100000, 0, 50, 99},
    };
    // The count follows the ratio of tolerance to radius: 500 / 1000000 and 50 / 100000 both give
    // 99. For 500 / 100000 a chord may span 2 * acos(0.995), about 0.2 radians, and 31.4 such
    // steps fill a turn. A min_evals of 64 raises 31 to 64, and a tolerance above the radius still
    // leaves 3 points.
    for (const auto& c : cases) {
        global_config.tolerance = c.tolerance;
        Polygon p = disc(c.radius, {0, 0}, c.min_evals)->to_polygon(error);
        EXPECT_EQ(p.vertices.size(), c.points) << c.radius << " " << c.min_evals;
        EXPECT_TRUE(p.holes.empty());
        EXPECT_GT(ring_area_exact(p.vertices), 0);
    }
    EXPECT_TRUE(error.ok());
}

TEST(CirclePolygon, RingHasClockwiseHoleWithOwnCount) {
    ConfigGuard guard;
    Circle ring({100000, 100000}, {50000, 50000}, {0, 0}, {0, 0}, 0, 0);
    ErrorHandler error;
    Polygon p = ring.to_polygon(error);
    ASSERT_EQ(p.holes.size(), 1u);
    EXPECT_EQ(p.vertices.size(), 31u);
    // The hole is sampled for its own radius, not with the outer ring's 31 points; the signs of
    // the areas below show the opposite windings.
    EXPECT_EQ(p.holes[0].size(), arc_num_points(2 * M_PI, 50000));
    EXPECT_GT(ring_area_exact(p.vertices), 0);
    EXPECT_LT(ring_area_exact(p.holes[0]), 0);
}

TEST(CirclePolygon, QuarterDiscSector) {
    ConfigGuard guard;
    const long r = 100000;
    Circle q({r, r}, {0, 0}, {0, 0}, {90, 0}, 0, 0);  // stored sorted
    EXPECT_EQ(q.sector[0], 0);
    EXPECT_EQ(q.sector[1], 90);
    ErrorHandler error;
    Polygon p = q.to_polygon(error);
    // The arc comes first, from (r, 0) to (0, r), and the center is the last vertex, closing the
    // sector through its two straight sides.
    EXPECT_EQ(p.vertices.front(), (IntVector{r, 0}));
    EXPECT_EQ(p.vertices.back(), (IntVector{0, 0}));
    EXPECT_EQ(p.vertices[p.vertices.size() - 2], (IntVector{0, r}));
    EXPECT_TRUE(q.area(error) == static_cast<Int128>(M_PI * r * r / 4));
    // Only the arc is rounded: 157079.6 becomes 157080, then the two radii add 200000, for 357080.
    EXPECT_EQ(q.perimeter(error), static_cast<std::int64_t>(M_PI * r / 2 + 0.5) + 2 * r);
}

TEST(CirclePolygon, CacheIsReusedUntilTheCircleChanges) {
    ConfigGuard guard;
    auto c = disc(100000);
    ErrorHandler error;
    Polygon a = c->to_polygon(error);
    Polygon b = c->to_polygon(error);
    EXPECT_NE(a.uuid, b.uuid);
    EXPECT_EQ(a.vertices, b.vertices);
    // The configuration alone does not empty the cache...
    global_config.tolerance = 50;
    EXPECT_EQ(c->to_polygon(error).vertices.size(), 31u);
    // ...but any change does.
    c->translate({0, 0}, error);
    // Even a move by zero empties the cache, so the tolerance of 50 takes effect only now.
    EXPECT_EQ(c->to_polygon(error).vertices.size(), 99u);
    c->ensure_properties().add_gds_property(1, "p");
    // The conversion above filled the cache before the property was added, yet the next polygon
    // must carry an equal set.
    Polygon withp = c->to_polygon(error);
    ASSERT_TRUE(withp.properties);
    EXPECT_TRUE(*withp.properties == *c->properties);
}

TEST(CirclePolygon, EveryChangeConvertsAsACircleThatNeverCached) {
    ConfigGuard guard;
    using Change = void (*)(Circle&, ErrorHandler&);
    const std::vector<std::pair<const char*, Change>> changes{
        {"translate", [](Circle& c, ErrorHandler& e) { c.translate({3000, -1000}, e); }},
        {"transform", [](Circle& c, ErrorHandler& e) { c.transform({0, 5000}, 30, 1.5, true, e); }},
        {"rotate", [](Circle& c, ErrorHandler& e) { c.rotate(45, {1000, 0}, e); }},
        {"field edited, then the cache cleared",
         [](Circle& c, ErrorHandler&) {
             // Writing a field runs no Circle code, so nothing drops the cached polygon until
             // clear_cache is called.
             c.inner_radius = {20000, 10000};
             c.clear_cache();
         }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        ErrorHandler error;
        Circle fresh({100000, 60000}, {0, 0}, {500, 0}, {10, 200}, 15, 0);
        change(fresh, error);
        const Polygon expected = fresh.to_polygon(error);
        Circle cached({100000, 60000}, {0, 0}, {500, 0}, {10, 200}, 15, 0);
        const Polygon before = cached.to_polygon(error);
        change(cached, error);
        ASSERT_TRUE(error.ok()) << error.message;
        // Guards the test itself: if the change left the vertices alike, a stale cache would pass
        // the next checks.
        EXPECT_NE(before.vertices, expected.vertices);
        EXPECT_EQ(cached.to_polygon(error).vertices, expected.vertices);
        EXPECT_EQ(cached.to_polygon(error).holes, expected.holes);
    }
    // A refused conversion keeps nothing: once the circle is sound again it converts.
    ErrorHandler refused;
    Circle n({100000, 100000}, {0, 0}, {0, 0}, {0, 0}, NAN, 0);
    EXPECT_TRUE(n.to_polygon(refused).vertices.empty());
    // No clear_cache is needed after this write, since the refused conversion stored nothing.
    n.rotation = 0;
    ErrorHandler error;
    EXPECT_EQ(n.to_polygon(error).vertices, disc(100000)->to_polygon(error).vertices);
}

TEST(CirclePolygon, RefusesAbsurdVertexCounts) {
    ConfigGuard guard;
    ErrorHandler error;
    global_config.tolerance = 1;
    // At tolerance 1 this radius calls for well over 100 million points, far above the 4194304
    // named in the message.
    Polygon p = disc(4000000000000000L)->to_polygon(error);
    EXPECT_TRUE(error.failed());
    EXPECT_NE(error.message.find("4194304"), std::string::npos);
    EXPECT_TRUE(p.vertices.empty());
    // Back to 500 so that the remaining refusals come from min_evals, the sector and the rotation,
    // each with a handler of its own.
    global_config.tolerance = 500;
    ErrorHandler min_error;
    EXPECT_TRUE(disc(100000, {0, 0}, 0xffffffffu)->to_polygon(min_error).vertices.empty());
    EXPECT_TRUE(min_error.failed());
    ErrorHandler sector_error;
    Circle s({100000, 100000}, {0, 0}, {0, 0}, {0, 1e12}, 0, 0);
    EXPECT_TRUE(s.to_polygon(sector_error).vertices.empty());
    EXPECT_TRUE(sector_error.failed());
    ErrorHandler nan_error;
    // Ordered comparisons with NaN are false, so a bare test for exceeding the limit would not
    // stop it.
    Circle n({100000, 100000}, {0, 0}, {0, 0}, {0, 0}, NAN, 0);
    EXPECT_TRUE(n.to_polygon(nan_error).vertices.empty());
    EXPECT_TRUE(nan_error.failed());
}

TEST(CircleMeasures, ClosedForms) {
    ConfigGuard guard;
    ErrorHandler error;
    const long r = 100000;
    // Areas are truncated to an integer, while perimeters are rounded to nearest by adding 0.5.
    EXPECT_TRUE(disc(r)->area(error) == static_cast<Int128>(M_PI * r * r));
    EXPECT_EQ(disc(r)->perimeter(error), static_cast<std::int64_t>(2 * M_PI * r + 0.5));
    Circle ring({r, r}, {r / 2, r / 2}, {0, 0}, {0, 0}, 0, 0);
    EXPECT_TRUE(ring.area(error) == static_cast<Int128>((1.0 * r * r - 0.25 * r * r) * M_PI));
    EXPECT_EQ(ring.perimeter(error), static_cast<std::int64_t>((r + r / 2) * 2 * M_PI + 0.5));
    // An ellipse measures its polygon.
    Circle e({2 * r, r}, {0, 0}, {0, 0}, {0, 0}, 0, 0);
    // The area of a full ellipse is still a closed form, pi times both semi-axes; its perimeter is
    // the polygon's. With a sector, as in es below, the area is the polygon's too.
    EXPECT_TRUE(e.area(error) == static_cast<Int128>(2.0 * r * r * M_PI));
    EXPECT_EQ(e.perimeter(error), e.to_polygon(error).perimeter(error));
    Circle es({2 * r, r}, {0, 0}, {0, 0}, {0, 90}, 0, 0);
    EXPECT_TRUE(es.area(error) == es.to_polygon(error).area(error));
    EXPECT_TRUE(Circle({0, 5}, {0, 0}, {0, 0}, {0, 0}, 0, 0).is_empty());
}

TEST(CircleBounds, ClosedFormAndPolygonPath) {
    ConfigGuard guard;
    ErrorHandler error;
    Circle e({200000, 100000}, {0, 0}, {1000, 2000}, {0, 0}, 0, 0);
    EXPECT_EQ(e.bounds(error), (IntBox{{-199000, -98000}, {201000, 102000}}));
    // A quarter turn swaps the semi-axes, so x now spans 1000 - 100000 to 1000 + 100000.
    e.rotation = 90;
    EXPECT_EQ(e.bounds(error), (IntBox{{-99000, -198000}, {101000, 202000}}));
    e.rotation = 30;
    // At 30 degrees the bounds equal those of the sampled polygon; the cache is cleared because
    // rotation was written directly.
    e.clear_cache();
    EXPECT_EQ(e.bounds(error), e.to_polygon(error).bounds(error));
}

TEST(CircleTransform, MirrorAndScaleFlipSectorAndRotation) {
    ConfigGuard guard;
    ErrorHandler error;
    Circle c({100000, 50000}, {0, 0}, {1000, 2000}, {10, 30}, 20, 0);
    // Mirroring across the x axis negates the angles, and the sector is sorted again: 10 and 30
    // become -30 and -10.
    c.mirror({1, 0}, {0, 0}, error);
    EXPECT_EQ(c.sector[0], -30);
    EXPECT_EQ(c.sector[1], -10);
    EXPECT_DOUBLE_EQ(c.rotation, -20);
    EXPECT_EQ(c.center, (IntVector{1000, -2000}));
    Circle d({100000, 50000}, {0, 0}, {1000, 2000}, {10, 30}, 20, 0);
    d.scale(-1, {0, 0}, error);
    EXPECT_EQ(d.sector[0], -30);
    EXPECT_DOUBLE_EQ(d.rotation, -20);
    EXPECT_EQ(d.center, (IntVector{-1000, -2000}));
    Circle s({100000, 50000}, {30000, 20000}, {0, 0}, {0, 0}, 0, 0);
    s.transform({0, 0}, 0, 2.5, false, error);
    EXPECT_EQ(s.radius, (IntVector{250000, 125000}));
    EXPECT_EQ(s.inner_radius, (IntVector{75000, 50000}));
    EXPECT_TRUE(error.ok());
    // 250000 * 1e14 is 2.5e19, beyond 64 bits; a refused transform must leave the radii as they
    // were.
    ErrorHandler range;
    s.transform({0, 0}, 0, 1e14, false, range);
    EXPECT_TRUE(range.failed());
    EXPECT_EQ(s.radius, (IntVector{250000, 125000}));
}

// A stored circle may hold inner semi-axes above the outer ones; scaling them past the
// database range is refused like scaling the outer ones.
TEST(CircleTransform, RefusesInnerRadiiLeavingTheRange) {
    ConfigGuard guard;
    const long big = 1L << 61;
    // Only the inner axes can trip the check: 4 * 2^61 is 2^63, while the outer ones would reach
    // just 400000. Both pairs must stay unchanged after the refusal.
    Circle c({100000, 100000}, {big, big}, {0, 0}, {0, 0}, 0, 0);
    ErrorHandler error;
    c.transform({0, 0}, 0, 4.0, false, error);
    EXPECT_TRUE(error.failed());
    EXPECT_EQ(c.inner_radius, (IntVector{big, big}));
    EXPECT_EQ(c.radius, (IntVector{100000, 100000}));
    ErrorHandler scaled;
    c.scale(4.0, {0, 0}, scaled);
    EXPECT_TRUE(scaled.failed());
    EXPECT_EQ(c.inner_radius, (IntVector{big, big}));
}

TEST(CircleCrossSection, DiscAndRing) {
    ConfigGuard guard;
    const long r = 100000;
    Circle ring({r, r}, {r / 2, r / 2}, {0, 1000}, {0, 0}, 0, 0);
    ErrorHandler error;
    // Axis 0 cuts along a line of constant x and returns y intervals, so the center's y of 1000
    // shifts both; the hole splits the cut in two.
    EXPECT_EQ(ring.cross_section(0, 0, error),
              (std::vector<Interval>{{1000 - r, 1000 - r / 2}, {1000 + r / 2, 1000 + r}}));
    EXPECT_TRUE(ring.cross_section(0, r, error).empty());  // tangent
    // Half chord at distance 60000: the square root of 100000^2 - 60000^2 is 80000.
    EXPECT_EQ(disc(r)->cross_section(1, 60000, error), (std::vector<Interval>{{-80000, 80000}}));
    EXPECT_TRUE(disc(r)->cross_section(2, 0, error).empty());
    Circle e({2 * r, r}, {0, 0}, {0, 0}, {0, 0}, 0, 0);
    auto cut = e.cross_section(0, 0, error);
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0], (Interval{-r, r}));
}

// Stored circles keep what they read, up to the ends of the 64-bit range.
TEST(CircleCrossSection, StoredExtremesSaturate) {
    ConfigGuard guard;
    const long top = 0x7fffffffffffffffL;
    Circle c({top, top}, {0, 0}, {0, top}, {0, 0}, 0, 0);
    ErrorHandler error;
    auto cut = c.cross_section(0, 0, error);
    ASSERT_EQ(cut.size(), 1u);
    // The radius as a double is 2^63, one unit above the center.
    EXPECT_EQ(cut[0].low, -1);
    // The upper end would be 2^64 - 1 and is held at the largest 64-bit value. In the mirrored
    // case below the lower end stops at -2^63 and the upper one is -(2^63 - 1) + 2^63 = 1.
    EXPECT_EQ(cut[0].high, top);
    Circle low({top, top}, {0, 0}, {0, -top}, {0, 0}, 0, 0);
    cut = low.cross_section(0, 0, error);
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].low, -top - 1);
    EXPECT_EQ(cut[0].high, 1);
}

TEST(CircleText, FormsAndSvg) {
    ConfigGuard guard;
    Circle c({100000, 100000}, {0, 0}, {50000, 0}, {0, 0}, 0, 7);
    EXPECT_EQ(c.to_string(true),
              "Circle(radius=(1, 1), inner_radius=(0, 0), center=(0.5, 0), sector=(0, 0), "
              "rotation=0, min_evals=7)");
    EXPECT_EQ(c.to_string(false), "Circle at (0.5, 0)");
    ErrorHandler error;
    EXPECT_EQ(c.to_svg("k", true, error),
              "<circle class=\"k\" cx=\"0.500000\" cy=\"0.000000\" r=\"1.000000\" />");
    Circle e({200000, 100000}, {0, 0}, {0, 0}, {0, 0}, 45, 0);
    // Unequal semi-axes give an ellipse element, turned about its center by moving there, rotating
    // and moving back.
    EXPECT_EQ(e.to_svg("", true, error),
              "<ellipse class=\"\" cx=\"0.000000\" cy=\"0.000000\" rx=\"2.000000\" ry=\"1.000000\" "
              "transform=\"translate(0.000000 0.000000) rotate(45.000000) translate(-0.000000 "
              "-0.000000)\" />");
    Circle ring({100000, 100000}, {50000, 50000}, {0, 0}, {0, 0}, 0, 0);
    // rfind from position 0 tests for a prefix only: a ring is written as a path whose data is not
    // pinned here.
    EXPECT_EQ(ring.to_svg("", true, error).rfind("<path", 0), 0u);
}

TEST(CircleCopy, FieldsWithoutCache) {
    ConfigGuard guard;
    Circle c({100000, 90000}, {1000, 2000}, {3, 4}, {5, 6}, 7, 8);
    ErrorHandler error;
    // Converting first fills the cache of c; the copy takes the fields but starts with no cache
    // and a new uuid.
    c.to_polygon(error);
    auto d = std::static_pointer_cast<Circle>(c.copy());
    EXPECT_EQ(d->polygon_cache, nullptr);
    EXPECT_EQ(d->radius, c.radius);
    EXPECT_EQ(d->inner_radius, c.inner_radius);
    EXPECT_EQ(d->center, c.center);
    EXPECT_EQ(d->sector, c.sector);
    EXPECT_EQ(d->rotation, 7);
    EXPECT_EQ(d->min_evals, 8u);
    EXPECT_NE(d->uuid, c.uuid);
}

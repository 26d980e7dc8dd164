/*
 * Exercises the path geometry from its parts up to whole paths, mostly against numbers worked out
 * by hand. Single sections and their width profiles are evaluated at chosen parameters first. Then
 * paths built by segment, turn, s_bend and euler_arc are sampled, outlined, measured, copied and
 * transformed. The last two arguments of sample_vertices pick the line that is followed: 0 and 0
 * for the spine, 0 and 1 for the centre line, 0.5 or -0.5 with 1 for the left or right edge. The
 * closing tests compare paths whose caches were filled before a change with paths that never had
 * any.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "config_guard.h"
#include "core/paths/path.h"

namespace zolt {
namespace {

// Serves as width and as offset profile alike in the section tests, so a section can be built
// without a path around it.
std::shared_ptr<PathInterpolator> constant(double v) { return make_constant_interpolator(v); }

// A bare polyline section with join limit -1, no round joins, between 0 and 10000 evaluations, the
// given constant width and no offset.
SegmentPathSection straight(std::vector<IntVector> vertices, double width) {
    return SegmentPathSection(std::move(vertices), -1, false, 0, 10000, constant(width), constant(0));
}

// The second argument of evaluate is a multiple of the width: 0.5 * 200 puts the point 100 to the
// left of the spine. The gradient is taken by the section's parameter and isn't normalised, so it
// is the full segment vector, 1000 long. Parameter 1.5 lies past the end and carries on along the
// last segment to x = 1500.
TEST(PathSection, SegmentEvaluatesEdgesAndExtrapolates) {
    ConfigGuard guard;
    const SegmentPathSection s = straight({{0, 0}, {1000, 0}}, 200);
    ErrorHandler error;
    SectionPoint p;
    ASSERT_TRUE(s.evaluate(0.5, 0.5, 1, true, p, error));
    EXPECT_DOUBLE_EQ(p.position.x, 500);
    EXPECT_DOUBLE_EQ(p.position.y, 100);
    EXPECT_DOUBLE_EQ(p.gradient.x, 1000);
    EXPECT_DOUBLE_EQ(p.curvature, 0);
    ASSERT_TRUE(s.evaluate(1.5, 0.5, 1, false, p, error));
    EXPECT_DOUBLE_EQ(p.position.x, 1500);
    EXPECT_DOUBLE_EQ(p.position.y, 100);
}

TEST(PathSection, SnappingUsesHalfTheGridOnTheSpineAndTheGridOnEdges) {
    ConfigGuard guard;
    // On the spine the step is 50: 74 / 50 = 1.48 gives 50 and 75 / 50 = 1.5 gives 100. Halves go
    // up rather than away from zero, so -75 / 50 = -1.5 gives -50, not -100. On an edge the step
    // is the whole 100: 149 gives 100 and 150 gives 200.
    const struct {
        double x, a;
        long expected;
    } cases[] = {{74, 0, 50}, {75, 0, 100}, {-75, 0, -50}, {149, 0.5, 100}, {150, 0.5, 200}};
    for (const auto& c : cases) {
        // With width 0 the edge lies on the spine, so the factor c.a changes nothing but the
        // snapping step. The parameter c.x / 1000 undoes the segment's length of 1000; the
        // negative case lies before the start.
        const SegmentPathSection s = straight({{0, 0}, {1000, 0}}, 0);
        SnappedSectionPoint p;
        ErrorHandler error;
        ASSERT_TRUE(s.evaluate_snapped(c.x / 1000, c.a, 1, false, p, error));
        EXPECT_EQ(p.position.x, c.expected) << c.x << " " << c.a;
    }
}

// Angles are in degrees while the parameter runs from 0 to 1 over the whole sweep, so the
// gradient's length is the radius times the sweep in radians, here 1000 * pi / 2.
TEST(PathSection, ArcsStartAndEndWhereTheirAnglesSay) {
    ConfigGuard guard;
    ArcPathSection circle({0, 0}, {1000, 1000}, {0, 0}, 0, 90, 0, 0, 10000, constant(0), constant(0));
    ErrorHandler error;
    RealVector p, g;
    circle.position_and_gradient(0, p, g, error);
    EXPECT_NEAR(p.x, 1000, 1e-9);
    EXPECT_NEAR(p.y, 0, 1e-9);
    EXPECT_NEAR(g.y, 1000 * M_PI / 2, 1e-9);
    circle.position_and_gradient(1, p, g, error);
    EXPECT_NEAR(p.x, 0, 1e-9);
    EXPECT_NEAR(p.y, 1000, 1e-9);

    // Unequal radii tell the axes apart: the start takes the x radius, 2000, and the end the y
    // radius, 1000.
    ArcPathSection ellipse({0, 0}, {2000, 1000}, {0, 0}, 0, 90, 0, 0, 10000, constant(0), constant(0));
    ellipse.position_and_gradient(0, p, g, error);
    EXPECT_NEAR(p.x, 2000, 1e-9);
    ellipse.position_and_gradient(1, p, g, error);
    EXPECT_NEAR(p.x, 0, 1e-9);
    EXPECT_NEAR(p.y, 1000, 1e-9);

    // A quarter turn and back restores the arc.
    ArcPathSection moved({0, 0}, {1000, 1000}, {300, 700}, 10, 80, 0, 0, 10000, constant(0), constant(0));
    // The rotation is about the origin, not about the arc's own centre: (300, 700) goes to (-700,
    // 300) and then back. Swapped signs or a rotation about the centre would not show in a single
    // circle's shape, but they do in its centre.
    moved.transform({0, 0}, false, 90, 1, error);
    moved.transform({0, 0}, false, -90, 1, error);
    EXPECT_NEAR(moved.center.x, 300, 1e-9);
    EXPECT_NEAR(moved.center.y, 700, 1e-9);
}

TEST(PathSection, FresnelIntegralsMeetAtTheBranchPoint) {
    double c, s, sine, cosine;
    fresnel_integrals(0, c, s, sine, cosine);
    EXPECT_EQ(c, 0);
    EXPECT_EQ(s, 0);
    double c1, s1, c2, s2;
    // The implementation changes its approximation at 1.6. nextafter gives the very next double,
    // so the two calls fall on either side of the switch and any jump beyond 1e-6 between the two
    // formulas is caught.
    fresnel_integrals(1.6, c1, s1, sine, cosine);
    fresnel_integrals(std::nextafter(1.6, 2.0), c2, s2, sine, cosine);
    EXPECT_NEAR(c1, c2, 1e-6);
    EXPECT_NEAR(s1, s2, 1e-6);
    fresnel_integrals(2, c, s, sine, cosine);
    EXPECT_NEAR(c, 0.4882534, 1e-6);
    EXPECT_NEAR(s, 0.3434157, 1e-6);
    // Both integrals are odd and tend to a half, here to -0.5. They still swing around the limit
    // by about 1 / (pi * 50) = 0.0064 at this distance, which is why the tolerance is 1e-2 and not
    // 1e-6.
    fresnel_integrals(-50, c, s, sine, cosine);
    EXPECT_NEAR(c, -0.5, 1e-2);
    EXPECT_NEAR(s, -0.5, 1e-2);
    // Known values C(1) and S(1).
    fresnel_integrals(1, c, s, sine, cosine);
    EXPECT_NEAR(c, 0.7798934, 1e-6);
    EXPECT_NEAR(s, 0.4382591, 1e-6);
}

TEST(PathSection, EulerBendsFallBackOnceToCircularArcs) {
    ConfigGuard guard;
    ErrorHandler error;
    // Euler fraction 0 makes the bend a plain arc: no scaling, and the circle keeps the requested
    // radius. From heading +x, a quarter turn of radius 1000 ends at (1000, 1000).
    EulerPathSection circular({0, 0}, {0, 0}, 1000, -90, 0, 0, 0, 10000, constant(0), constant(0), error);
    EXPECT_TRUE(error.ok());
    EXPECT_EQ(circular.scale, 1);
    EXPECT_EQ(circular.circle_radius, 1000);
    RealVector p, g;
    circular.position_and_gradient(1, p, g, error);
    EXPECT_NEAR(p.x, 1000, 1e-6);
    EXPECT_NEAR(p.y, 1000, 1e-6);

    // At fraction 1 no circular part is left, so the length is that of two equal spirals. The bend
    // must still end at (1000, 1000) like the arc of the same radius, so a spiral bend can stand
    // in for a circular one without moving what follows.
    EulerPathSection full({0, 0}, {0, 0}, 1000, -90, 0, 1, 0, 10000, constant(0), constant(0), error);
    EXPECT_DOUBLE_EQ(full.total_length, 2 * full.spiral_length);
    full.position_and_gradient(1, p, g, error);
    EXPECT_NEAR(p.x, 1000, 1e-6);
    EXPECT_NEAR(p.y, 1000, 1e-6);

    // A sweep of 300 degrees is too wide for either fraction. The section reports an error of
    // level 2 and sets its own fraction to 0, so the object left behind is still a usable circular
    // bend. Path::euler_arc, tested further down, drops such a section instead.
    for (double fraction : {1.0, 0.5}) {
        ErrorHandler refused;
        EulerPathSection wide({0, 0}, {0, 0}, 1000, 0, 300, fraction, 0, 10000, constant(0), constant(0), refused);
        EXPECT_EQ(refused.level, 2);
        EXPECT_EQ(refused.message,
                  "Arc angle too large for required Euler fraction. Please decrease the 'euler_fraction' value.");
        EXPECT_EQ(wide.euler_fraction, 0);
    }
    // A zero radius can never be set up; the setup still ends.
    ErrorHandler degenerate;
    // Falling back to fraction 0 doesn't help when the radius itself is 0. The check is that the
    // constructor returns at all, so the fallback must be tried once and not repeated until it
    // succeeds.
    EulerPathSection zero({0, 0}, {0, 0}, 0, 0, 300, 1, 0, 10000, constant(0), constant(0), degenerate);
    EXPECT_EQ(zero.euler_fraction, 0);

    EulerPathSection twice({0, 0}, {100, 200}, 1000, 0, 90, 0.5, 0, 10000, constant(0), constant(0), error);
    // A reflection reverses the sense of turning, so the flag has to be flipped by each one and
    // two of them must cancel. Setting it to a fixed value on reflection would fail here.
    const bool before = twice.clockwise;
    twice.transform({0, 0}, true, 0, 1, error);
    twice.transform({0, 0}, true, 0, 1, error);
    EXPECT_EQ(twice.clockwise, before);
}

TEST(PathSection, BezierMatchesDeCasteljau) {
    BezierPathSection quadratic({{0, 0}, {10, 0}, {10, 10}}, 0, 10000, constant(0), constant(0));
    // The derivative of a curve of degree n has the controls n * (next - current): 2 * (10, 0) =
    // (20, 0) and 2 * (0, 10) = (0, 20).
    EXPECT_EQ(quadratic.derivative_controls, (std::vector<IntVector>{{20, 0}, {0, 20}}));
    BezierPathSection cubic({{0, 0}, {10, 0}, {10, 5}, {0, 10}}, 0, 10000, constant(0), constant(0));
    BezierPathSection quintic({{0, 0}, {10, 0}, {10, 5}, {0, 10}, {3, 3}}, 0, 10000, constant(0), constant(0));
    ErrorHandler error;
    for (double t : {0.0, 0.3, 0.5, 1.0}) {
        RealVector p, g;
        quadratic.position_and_gradient(t, p, g, error);
        // The expected values are the Bernstein sums written out, with the terms of zero
        // coordinates left out. For t = 0.5 the x of the quadratic is 5 + 2.5 = 7.5.
        EXPECT_NEAR(p.x, 2 * (1 - t) * t * 10 + t * t * 10, 1e-12);
        EXPECT_NEAR(p.y, t * t * 10, 1e-12);
        cubic.position_and_gradient(t, p, g, error);
        const double s = 1 - t;
        EXPECT_NEAR(p.x, 3 * s * s * t * 10 + 3 * s * t * t * 10, 1e-12);
        EXPECT_NEAR(p.y, 3 * s * t * t * 5 + t * t * t * 10, 1e-12);
        // The x differences of the cubic's controls are 10, 0 and -10; times the degree 3 they
        // weigh the quadratic terms with 30, 0 and -30.
        EXPECT_NEAR(g.x, s * s * 30 + 2 * s * t * 0 + t * t * -30, 1e-12);
    }
    RealVector end, g;
    // Five control points. At parameter 1 only the last of them counts, so the curve must end on
    // (3, 3).
    quintic.position_and_gradient(1, end, g, error);
    EXPECT_NEAR(end.x, 3, 1e-12);
}

// A parametric section takes x, y, dx and dy from the expression, in that order; with fewer it
// can't be evaluated. The constructor accepts the short expression and the error comes only with
// the first evaluation.
TEST(PathSection, ParametricSectionsNeedFourExpressions) {
    Expression e({"u"});
    e.add_variable("x", "u", 0);
    e.add_variable("y", "u^2", 0);
    e.add_variable("dx", "", 1);
    e.add_variable("dy", "2*u", 0);
    ErrorHandler error;
    e.compile(error);
    ParametricPathSection curve(e, false, 0, 10000, constant(0), {100, 0}, 90, 2, constant(0));
    RealVector p, g;
    ASSERT_TRUE(curve.position_and_gradient(1, p, g, error));
    // At u = 1 the expression gives (1, 1), which is (100000, 100000) in grid units. Scaling by 2
    // and turning by 90 degrees make it (-200000, 200000), and the translation (100, 0) is added
    // last. Translating before the scaling or the rotation would give another point.
    EXPECT_NEAR(p.x, 100 - 200000, 1e-6);
    EXPECT_NEAR(p.y, 200000, 1e-6);
    Expression short_one({"u"});
    short_one.add_variable("x", "u", 0);
    ParametricPathSection invalid(short_one, false, 0, 10000, constant(0), {0, 0}, 0, 1, constant(0));
    EXPECT_FALSE(invalid.position_and_gradient(0, p, g, error));
    EXPECT_EQ(error.message, "Invalid parametric expression.");
}

TEST(PathInterpolators, ValuesClampingAndSlices) {
    ErrorHandler error;
    double v, d;
    LinearPathInterpolator linear(1, 3);
    linear.value_and_derivative(0.25, v, d, error);
    EXPECT_DOUBLE_EQ(v, 1.5);
    EXPECT_DOUBLE_EQ(d, 2);
    // The smooth profile eases in and out: halfway it has reached half the change, with slope 1.5,
    // as 3u² - 2u³ has, where a linear one would have slope 1.
    SmoothPathInterpolator smooth(0, 1);
    smooth.value_and_derivative(0.5, v, d, error);
    EXPECT_DOUBLE_EQ(v, 0.5);
    EXPECT_DOUBLE_EQ(d, 1.5);

    // Clamping keeps a value from crossing zero: 5 - 7 stops at 0 instead of going to -2. A value
    // that starts at zero has no side to keep to, so 0 - 3 gives -3 even with the clamp on.
    const struct {
        double value, delta;
        bool clamp;
        double expected;
    } shifts[] = {{5, -7, true, 0}, {5, -7, false, -2}, {0, -3, true, -3}};
    for (const auto& c : shifts) {
        ConstantPathInterpolator k(c.value);
        k.add(c.delta, c.clamp);
        EXPECT_EQ(k.value, c.expected);
    }
    // Each end is clamped by its own sign: 2 + 2 = 4 is left alone, while -1 + 2 would change sign
    // and stops at 0.
    LinearPathInterpolator ends(2, -1);
    ends.add(2, true);
    EXPECT_EQ(ends.from, 4);
    EXPECT_EQ(ends.to, 0);

    // The slice maps its own 0 to 1 onto 0.5 to 1 of the profile inside it. The value at 0 is thus
    // 10 * 0.5 = 5, and by the chain rule the slope shrinks with the slice's length, 10 * 0.5 = 5.
    SlicePathInterpolator slice(std::make_shared<LinearPathInterpolator>(0, 10), 0.5, 1);
    slice.value_and_derivative(0, v, d, error);
    EXPECT_DOUBLE_EQ(v, 5);
    EXPECT_DOUBLE_EQ(d, 5);
    slice.value_and_derivative(1, v, d, error);
    EXPECT_DOUBLE_EQ(v, 10);
    // The text includes the wrapped profile in full. Widths are printed in grid units here,
    // whereas Path::to_string further down divides them by 100000.
    EXPECT_EQ(slice.repr(), "SlicePathInterpolator(LinearPathInterpolator(0, 10, min_evals=2), 0.5, 1, min_evals=2)");
    EXPECT_EQ(ConstantPathInterpolator(50000).repr(), "ConstantPathInterpolator(50000, min_evals=1)");

    ParametricPathInterpolator invalid(Expression({"u"}));
    // A marker value: a failed evaluation must leave the caller's output as it was, which the 7
    // shows afterwards.
    v = 7;
    EXPECT_FALSE(invalid.value_and_derivative(0.5, v, d, error));
    EXPECT_EQ(v, 7);
    EXPECT_EQ(error.message, "Invalid parametric interpolator expression.");
}

std::shared_ptr<Path> line_path(long width) {
    auto path = std::make_shared<Path>(IntVector{0, 0}, width, 0);
    ErrorHandler error;
    path->segment({{1000000, 0}}, false, false, 0, 10000, -1, nullptr, nullptr, error);
    return path;
}

// The ring runs along the right edge from start to end and back along the left one,
// counterclockwise, without repeating its first point. The exact comparison fixes the starting
// corner as well as the shape.
TEST(Path, StraightOutlineStartsAtTheRightStartCorner) {
    ConfigGuard guard;
    Path path({0, 0}, 100000, 0);
    ErrorHandler error;
    path.segment({{1000000, 0}}, false, false, 0, 10000, -1, nullptr, nullptr, error);
    const Polygon outline = path.to_polygon(error);
    EXPECT_TRUE(error.ok());
    EXPECT_EQ(outline.vertices,
              (std::vector<IntVector>{{0, -50000}, {1000000, -50000}, {1000000, 50000}, {0, 50000}}));
    EXPECT_EQ(path.length(false, error), 1000000);
    EXPECT_TRUE(path.has_uniform_constant_width());
    EXPECT_FALSE(path.has_offset());

    // With no sections there is nothing to draw, and the outline is empty without being an error.
    // Cap extensions alone do make an outline: they are multiples of the width, so 0.5 and 1.0 of
    // 1000 reach from x = -500 to 1000 along the initial direction +x.
    Path empty({0, 0}, 1000, 0);
    EXPECT_TRUE(empty.to_polygon(error).vertices.empty());
    EXPECT_TRUE(empty.is_empty());
    EXPECT_EQ(empty.length(true, error), 0);
    Path capped({0, 0}, 1000, 0, {0.5, 1.0});
    EXPECT_EQ(capped.to_polygon(error).bounds(error).min.x, -500);
    EXPECT_EQ(capped.to_polygon(error).bounds(error).max.x, 1000);

    // Rounded caps reach half a width, 50000, beyond each end of the spine, without any cap
    // extension being set.
    Path rounded({0, 0}, 100000, 0, {0, 0}, {true, true});
    rounded.segment({{1000000, 0}}, false, false, 0, 10000, -1, nullptr, nullptr, error);
    const IntBox box = rounded.to_polygon(error).bounds(error);
    EXPECT_EQ(box.min.x, -50000);
    EXPECT_EQ(box.max.x, 1050000);
}

// A new segment extends the last section only if that section is a polyline with the same join
// settings and profiles. Merging matters beyond tidiness: size grows with each vertex, and joins
// inside one section are made from its own settings.
TEST(Path, SegmentsMergeOnlyWithCompatibleProfiles) {
    ConfigGuard guard;
    Path path({0, 0}, 100, 0);
    ErrorHandler error;
    path.segment({{1000, 0}}, false, false, 0, 10000, -1, nullptr, nullptr, error);
    path.segment({{1000, 1000}}, false, false, 0, 10000, -1, nullptr, nullptr, error);
    ASSERT_EQ(path.path_sections.size(), 1u);
    EXPECT_EQ(path.path_sections[0]->size, 2);
    // A constant profile equal to the path's current width counts as no change, so it merges just
    // like a missing one.
    path.segment({{2000, 1000}}, false, false, 0, 10000, -1, constant(100), nullptr, error);
    EXPECT_EQ(path.path_sections.size(), 1u);
    // The join limit belongs to the whole section, so 0.5 after -1 can't be merged and opens a
    // second section.
    path.segment({{3000, 1000}}, false, false, 0, 10000, 0.5, nullptr, nullptr, error);
    EXPECT_EQ(path.path_sections.size(), 2u);
    // The limit is the same this time and the taper alone forces a new section. The path's end
    // width then follows the profile's end, 200.
    path.segment({{4000, 1000}}, false, false, 0, 10000, 0.5, std::make_shared<LinearPathInterpolator>(100, 200),
                 nullptr, error);
    EXPECT_EQ(path.path_sections.size(), 3u);
    EXPECT_EQ(path.end_width, 200);

    Path relative({500, 500}, 100, 0);
    // Relative points are all measured from the path's end before the call, not from one another:
    // (100, 100) becomes (600, 600). Chaining them would give (700, 600).
    relative.segment({{100, 0}, {100, 100}}, true, false, 0, 10000, -1, nullptr, nullptr, error);
    EXPECT_EQ(static_cast<SegmentPathSection&>(*relative.path_sections[0]).vertices,
              (std::vector<IntVector>{{500, 500}, {600, 500}, {600, 600}}));

    // A spine that returns to its start keeps its closing segment.
    Path closing({0, 0}, 100, 0);
    closing.segment({{1000, 0}, {1000, 1000}, {0, 0}}, false, false, 0, 10000, -1, nullptr, nullptr, error);
    EXPECT_EQ(static_cast<SegmentPathSection&>(*closing.path_sections[0]).vertices,
              (std::vector<IntVector>{{0, 0}, {1000, 0}, {1000, 1000}, {0, 0}}));
    EXPECT_EQ(closing.end_position, (IntVector{0, 0}));
}

TEST(Path, TurnsAndSBendsFollowTheEndDirection) {
    ConfigGuard guard;
    ErrorHandler error;
    Path left({0, 0}, 100, 0);
    left.turn(1000000, 0, 10000, nullptr, nullptr, 90, 0, error);
    auto& arc = static_cast<ArcPathSection&>(*left.path_sections[0]);
    // The turn has to leave along the current direction, +x. For a left turn the centre is thus
    // straight above the start, at (0, 1000000), and the start lies at -90 degrees as seen from
    // it. A right turn is the mirror image, below the spine.
    EXPECT_EQ(arc.initial_angle, -90);
    EXPECT_NEAR(arc.center.y, 1000000, 1e-6);
    EXPECT_EQ(left.end_position, (IntVector{1000000, 1000000}));
    Path right({0, 0}, 100, 0);
    right.turn(1000000, 0, 10000, nullptr, nullptr, -90, 0, error);
    EXPECT_EQ(right.end_position, (IntVector{1000000, -1000000}));

    Path bend({0, 0}, 100, 0);
    bend.s_bend({1000000, 200000}, false, nullptr, 5, 0, 10000, nullptr, nullptr, error);
    // The bend is stored as two sections, which share the evaluation limits: 10000 becomes 5000
    // for each, and the minimum of 5 is rounded up to at least 3 so that the halves together never
    // fall short of it.
    ASSERT_EQ(bend.path_sections.size(), 2u);
    EXPECT_EQ(bend.path_sections[0]->min_evals >= 3, true);
    EXPECT_EQ(bend.path_sections[0]->max_evals, 5000u);
    EXPECT_EQ(bend.end_position, (IntVector{1000000, 200000}));
    EXPECT_EQ(bend.total_size(), 2u);

    Path ahead({0, 0}, 100, 0);
    // With no sideways shift there is nothing to bend, and a plain segment is stored.
    ahead.s_bend({1000, 0}, false, nullptr, 0, 0, 10000, nullptr, nullptr, error);
    EXPECT_EQ(ahead.path_sections[0]->kind, SegmentSectionKind);
    Path behind({0, 0}, 100, 0);
    ErrorHandler refused;
    // An endpoint with no forward distance along the current direction can't be reached by an S
    // bend. The path must be left without a half-built section.
    behind.s_bend({0, 1000}, false, nullptr, 0, 0, 10000, nullptr, nullptr, refused);
    EXPECT_EQ(refused.message, "Invalid S bend endpoint.");
    EXPECT_TRUE(behind.path_sections.empty());

    Path euler({0, 0}, 100, 0);
    ErrorHandler too_wide;
    // The section would fall back to a circular arc on this sweep, but the path refuses it: no
    // section is added and the end position stays, so that a failed call leaves the path ready for
    // further use.
    euler.euler_arc(100000, 0, 10000, nullptr, nullptr, 0, 300, 1, too_wide);
    EXPECT_EQ(too_wide.level, 2);
    EXPECT_TRUE(euler.path_sections.empty());
    EXPECT_EQ(euler.end_position, (IntVector{0, 0}));
}

TEST(Path, AtWalksSectionsAndRefusesOutsideTheRange) {
    ConfigGuard guard;
    Path path({0, 0}, 100, 0);
    ErrorHandler error;
    path.segment({{1000, 0}, {1000, 1000}}, false, false, 0, 10000, -1, nullptr, nullptr, error);
    path.turn(1000, 0, 10000, nullptr, nullptr, 90, 0, error);
    PathPoint p;
    // Every section takes up as much of the parameter as its size: the polyline of two segments
    // covers 0 to 2 and the turn 2 to 3. Parameter 2 is where they meet.
    ASSERT_TRUE(path.at(2, p, error));
    EXPECT_EQ(p.position, (IntVector{1000, 1000}));
    ASSERT_TRUE(path.at(3, p, error));
    EXPECT_EQ(p.position, path.end_position);
    ErrorHandler outside;
    // The range is checked strictly; an overshoot of 1e-7 is an error rather than being moved to
    // the end. An empty path has the range of a single point, so 0 works and 0.5 doesn't.
    EXPECT_FALSE(path.at(3 + 1e-7, p, outside));
    EXPECT_EQ(outside.message, "Invalid path position: outside range [0, 3].");
    Path empty({0, 0}, 100, 0);
    EXPECT_FALSE(empty.at(0.5, p, outside));
    EXPECT_TRUE(empty.at(0, p, error));
    EXPECT_EQ(empty.to_string(true), "Path(origin=(0, 0), width=0.001, offset=0, scale_profile=True)");
}

TEST(Path, CurvedOutlinesStayWithinTheTolerance) {
    ConfigGuard guard;
    Path path({0, 0}, 50000, 0);
    ErrorHandler error;
    path.turn(1000000, 0, 10000, nullptr, nullptr, 90, 0, error);
    std::vector<IntVector> spine;
    path.sample_vertices(spine, true, error, 0, 0);
    ASSERT_TRUE(error.ok());
    ASSERT_GT(spine.size(), 5u);
    // Every chord's midpoint lies within tolerance (plus snapping) of the circle.
    for (std::size_t i = 0; i + 1 < spine.size(); ++i) {
        // The midpoint of a chord is where it strays furthest from the arc. The circle's centre is
        // (0, 1000000), and the bound is the tolerance of 500 plus a grid step of 100 for the
        // snapped ends.
        const double mx = (spine[i].x + spine[i + 1].x) / 2.0, my = (spine[i].y + spine[i + 1].y) / 2.0;
        const double r = std::hypot(mx, my - 1000000);
        EXPECT_LT(std::fabs(r - 1000000), 500 + 100) << i;
    }
    EXPECT_NEAR(path.length(false, error), M_PI / 2 * 1000000, 1000);
    const Polygon outline = path.to_polygon(error);
    EXPECT_FALSE(outline.vertices.empty());
    // A quarter of the ring between the radii 975000 and 1025000, about 7.85e10. The margin of 2e8
    // is near 0.25 percent and covers the chords and the snapping of both edges.
    EXPECT_NEAR(static_cast<double>(outline.area(error)), M_PI / 4 * (1025000.0 * 1025000 - 975000.0 * 975000), 2e8);
}

TEST(Path, ShortAndTinyArcsSampleWithinTheBudget) {
    ConfigGuard guard;
    // A 1-degree turn and a turn tighter than the tolerance ask for no evaluations by their
    // sweep; they still sample in a few steps instead of exhausting the budget.
    for (long radius : {1000000L, 1L}) {
        Path path({0, 0}, 100, 0);
        ErrorHandler error;
        // The radius also selects the sweep: a wide radius turns by 1 degree, and radius 1 by 90.
        path.turn(radius, 0, 10000, nullptr, nullptr, radius == 1 ? 90 : 1, 0, error);
        std::vector<IntVector> spine;
        path.sample_vertices(spine, true, error, 0, 0);
        EXPECT_TRUE(error.ok()) << radius << ": " << error.message;
        EXPECT_LT(spine.size(), 10u);
        EXPECT_EQ(spine.back(), path.end_position);
    }
    // An exhausted budget is an error naming where sampling stopped.
    Path starved({0, 0}, 100, 0);
    ErrorHandler error;
    // A maximum of 0 evaluations is accepted when the turn is added and fails only when the path
    // is sampled. After such a failure length returns -1, which no real path can have.
    starved.turn(1000000, 0, 0, nullptr, nullptr, 90, 0, error);
    std::vector<IntVector> spine;
    starved.sample_vertices(spine, true, error, 0, 0);
    EXPECT_EQ(error.message,
              "Maximal number of path evaluations performed around (0, 0) before reaching desired tolerance.");
    EXPECT_EQ(starved.length(false, error), -1);
}

TEST(Path, DegenerateFirstStepLeavesAlongTheStartGradient) {
    ConfigGuard guard;
    // The first step is so short that its end snaps back onto the start point.
    Path path({0, 0}, 100, 0);
    ErrorHandler error;
    // The minimum of 20000 evaluations forces the short step: the arc is about 157080 long, so
    // each step covers some 8 units, far less than the 50 of the spine's snapping. Without special
    // care the direction out of the start point would come from two equal points; the second
    // vertex must keep y = 0, along the start gradient.
    path.turn(100000, 20000, 30000, nullptr, nullptr, 90, 0, error);
    std::vector<IntVector> spine;
    path.sample_vertices(spine, true, error, 0, 0);
    ASSERT_TRUE(error.ok()) << error.message;
    ASSERT_GT(spine.size(), 2u);
    EXPECT_EQ(spine[0], (IntVector{0, 0}));
    EXPECT_EQ(spine[1], (IntVector{707, 0}));
}

TEST(Path, JoinsOfPolylines) {
    ConfigGuard guard;
    ErrorHandler error;
    const std::vector<IntVector> corner{{1000000, 0}, {1000000, 1000000}};
    // Builds the same corner afresh for each style, so that nothing but the join limit and the
    // rounding differs between the outlines.
    auto outline = [&](double limit, bool round) {
        Path path({0, 0}, 100000, 0);
        path.segment(corner, false, round, 0, 10000, limit, nullptr, nullptr, error);
        return path.to_polygon(error).vertices;
    };
    // A miter keeps the single outer corner; a bevel cuts it with two points; a round join
    // adds an arc on the outer side only.
    const auto miter = outline(-1, false);
    const auto bevel = outline(0.1, false);
    const auto round = outline(-1, true);
    ASSERT_TRUE(error.ok()) << error.message;
    // Four end corners, the outer tip and the inner crossing make 6. The bevel replaces the tip
    // with two points, hence 7.
    EXPECT_EQ(miter.size(), 6u);
    EXPECT_EQ(std::count(miter.begin(), miter.end(), IntVector{1050000, -50000}), 1);
    EXPECT_EQ(bevel.size(), 7u);
    EXPECT_EQ(std::count(bevel.begin(), bevel.end(), IntVector{1050000, -50000}), 0);
    EXPECT_GT(round.size(), 10u);
    for (const IntVector& p : round) {
        // Every outline point lies within the square of the two strips around the corner.
        EXPECT_LE(p.x, 1050000);
        EXPECT_GE(p.y, -50000);
        // The quadrant outside the corner, where the join itself is drawn. Its points must lie
        // within half a width, 50000, of the vertex, give or take a grid step; the tip of a miter
        // would be about 70700 away.
        if (p.x > 1000000 && p.y < 0) {
            EXPECT_LE(std::hypot(p.x - 1000000.0, p.y), 50000 + 100);
        }
    }
    // The inner side is trimmed at the crossing of the inner edges.
    EXPECT_EQ(std::count(round.begin(), round.end(), IntVector{950000, 50000}), 1);
}

TEST(Path, BoundaryLinesFoldWhereTheirCrossingLiesBehindThePieces) {
    ConfigGuard guard;
    ErrorHandler error;
    // Width 1, a turn of 143 degrees onto (-0.8, 0.6): the inner edges would cross 1.5 behind
    // the vertex, beyond the start of the first piece. The inner edge folds at the vertex: to
    // the end of the first piece, to the vertex, out along the start of the second.
    const std::vector<IntVector> folded{{0, 50000}, {100000, 50000}, {100000, 0}, {70000, -40000}, {-10000, 20000}};
    Path one({0, 0}, 100000, 0);
    one.segment({{100000, 0}, {20000, 60000}}, false, false, 0, 10000, -1, nullptr, nullptr, error);
    std::vector<IntVector> left;
    one.sample_vertices(left, true, error, 0.5, 1);
    ASSERT_TRUE(error.ok()) << error.message;
    EXPECT_EQ(left, folded);
    // The same turn between two sections (the second with a width profile of its own) folds
    // through the same points; its straight edge gains only sample points along the way.
    Path two({0, 0}, 100000, 0);
    two.segment({{100000, 0}}, false, false, 0, 10000, -1, nullptr, nullptr, error);
    // The profile is linear from 100000 to 100000: the same width everywhere, but not a constant
    // profile, so the segment doesn't merge and the turn falls between two sections.
    two.segment({{20000, 60000}}, false, false, 0, 10000, -1, std::make_shared<LinearPathInterpolator>(100000, 100000), nullptr,
                error);
    ASSERT_EQ(two.path_sections.size(), 2u);
    left.clear();
    two.sample_vertices(left, true, error, 0.5, 1);
    ASSERT_TRUE(error.ok()) << error.message;
    for (const IntVector& p : folded) EXPECT_EQ(std::count(left.begin(), left.end(), p), 1) << p.x << " " << p.y;
    // The edges' extensions cross at (-50000, 50000), so any point left of -10000 would mean that
    // the crossing was used after all.
    for (const IntVector& p : left) EXPECT_GE(p.x, -10000);

    // A path that turns straight back has no crossing: as one section and as two, both edges
    // fold and the lines run out and back around the piece, which is the outline.
    Path back({0, 0}, 100000, 0);
    back.segment({{200000, 0}, {0, 0}}, false, false, 0, 10000, -1, nullptr, nullptr, error);
    Path back_two({0, 0}, 100000, 0);
    back_two.segment({{200000, 0}}, false, false, 0, 10000, -1, nullptr, nullptr, error);
    back_two.segment({{0, 0}}, false, false, 0, 10000, -1, std::make_shared<LinearPathInterpolator>(100000, 100000), nullptr,
                     error);
    for (Path* path : {&back, &back_two}) {
        const Polygon outline = path->to_polygon(error);
        ASSERT_TRUE(error.ok()) << error.message;
        ASSERT_FALSE(outline.vertices.empty());
        // Sharp miters at a turn of 180 degrees would run off without end; the box shows that no
        // join reaches beyond the piece.
        for (const IntVector& p : outline.vertices) {
            EXPECT_GE(p.x, 0);
            EXPECT_LE(p.x, 200000);
            EXPECT_LE(std::abs(p.y), 50000);
        }
        // The ring the lines draw runs round the piece twice; the outline is the piece, once.
        EXPECT_EQ(outline.area(error), Int128(200000) * 100000);
        // The vertex count adds to the area check: no leftover points of the fold may remain on
        // the sides.
        EXPECT_EQ(outline.vertices.size(), 4u);
    }
}

TEST(Path, TaperedOuterJoinsKeepToTheVertexWidth) {
    ConfigGuard guard;
    // Width 1 to 3 over (0, 0)-(10, 0)-(10, 10): 2 at the vertex, and the right lines slant. The
    // outer join at the right-angle turn is that of lines of width 2: the miter's tip (11, -1), a
    // bevel from the pieces' ends (10, -1) and (11, 0), or for 0.75 one through the points 0.5
    // beyond the vertex along each line (2 * 0.75 - tan 45° half widths), never on the slanted
    // extensions.
    struct Case {
        double limit;
        std::vector<IntVector> join;
    };
    const Case cases[] = {
        {-1, {{1000000, -100000}, {1100000, -100000}, {1100000, 0}}},
        {0, {{1000000, -100000}, {1100000, 0}}},
        {0.75, {{1000000, -100000}, {1050000, -100000}, {1100000, -50000}, {1100000, 0}}},
    };
    for (const Case& c : cases) {
        ErrorHandler error;
        Path path({0, 0}, 100000, 0);
        // The profile runs over both segments by their share of the section, so the width is
        // 200000 at the vertex and the half width used by the joins is 100000. For the limit 0.75
        // the points lie 0.5 * 100000 = 50000 beyond the pieces' ends: (1050000, -100000) and
        // (1100000, -50000).
        path.segment({{1000000, 0}, {1000000, 1000000}}, false, false, 0, 10000, c.limit,
                     std::make_shared<LinearPathInterpolator>(100000, 300000), nullptr, error);
        std::vector<IntVector> right;
        path.sample_vertices(right, true, error, -0.5, 1);
        ASSERT_TRUE(error.ok()) << error.message;
        // The join must appear as an unbroken run, so an additional point between its vertices
        // fails the test too.
        const auto at = std::search(right.begin(), right.end(), c.join.begin(), c.join.end());
        EXPECT_NE(at, right.end()) << c.limit;
        for (const IntVector& p : right) {
            // 1150000 is the right edge at the far end, where half the width is 150000. The other
            // bound is the edge's lowest point at the vertex; following the slanted line beyond it
            // would go below -100000.
            EXPECT_LE(p.x, 1150000) << c.limit;
            EXPECT_GE(p.y, -100000) << c.limit;
        }
    }
}

TEST(Path, IntegrationPointsRefineWhereCurvatureChanges) {
    ConfigGuard guard;
    Path path({0, 0}, 50000, 0);
    ErrorHandler error;
    path.euler_arc(1000000, 0, 10000, nullptr, nullptr, -90, 0, 1.0, error);
    // Only the last setting differs between the two calls, so whatever points are gained come from
    // limiting the change of curvature.
    const auto coarse = path.integration_points(false, error, 0, 0, 0);
    const auto fine = path.integration_points(false, error, 0, 0, 0.05);
    ASSERT_TRUE(error.ok()) << error.message;
    EXPECT_GT(fine.size(), coarse.size());
    for (std::size_t i = 1; i < fine.size(); ++i) {
        // Equal neighbours are allowed, but the arc length must never fall, and directions are
        // unit vectors whatever the section's own parameter speed is.
        EXPECT_GE(fine[i].arc_length, fine[i - 1].arc_length);
        EXPECT_NEAR(std::hypot(fine[i].direction.x, fine[i].direction.y), 1, 1e-12);
    }
    // A pure spiral starts straight and curves most at its middle, 1 / radius_eff times pi / 2
    // for a quarter turn of the full fraction.
    EXPECT_NEAR(fine.front().curvature, 0, 1e-9);
    double peak = 0;
    for (const auto& p : fine) peak = std::max(peak, p.curvature);
    EXPECT_GT(peak, 1.0 / 1000000);
}

TEST(Path, InterpolationAndIntegrationPoints) {
    ConfigGuard guard;
    auto holder = line_path(1000);
    Path& path = *holder;
    ErrorHandler error;
    std::vector<IntVector> positions;
    std::vector<RealVector> gradients;
    std::vector<long> widths, offsets;
    // The inputs are distances along the path, not parameters as in at. Those out of range are
    // moved to the nearest end instead of being refused: -5 gives the start and 5e9 the end.
    // Gradients come back with unit length.
    path.interpolate({-5, 250000, 5e9}, true, error, positions, gradients, widths, offsets);
    ASSERT_TRUE(error.ok());
    EXPECT_EQ(positions, (std::vector<IntVector>{{0, 0}, {250000, 0}, {1000000, 0}}));
    EXPECT_EQ(widths[1], 1000);
    EXPECT_DOUBLE_EQ(gradients[1].x, 1);
    // A straight line of constant width needs nothing but its two ends. A path without sections
    // still gives one point, its origin.
    const auto points = path.integration_points(true, error, 0, 0, 0);
    EXPECT_EQ(points.size(), 2u);
    Path zero({0, 0}, 100, 0);
    EXPECT_EQ(zero.integration_points(true, error, 0, 0, 0).size(), 1u);
}

TEST(Path, CopiesAndTransforms) {
    ConfigGuard guard;
    ErrorHandler error;
    Path path({0, 0}, 100, 20);
    path.turn(100000, 0, 10000, nullptr, nullptr, 90, 0, error);
    path.ensure_properties();
    auto copy = path.copy_path();
    // Equality compares the geometry and not the identifier, so a copy is equal although its uuid
    // is new. The properties must be a separate object, or editing the copy's would change the
    // original's.
    EXPECT_TRUE(*copy == path);
    EXPECT_NE(copy->uuid, path.uuid);
    ASSERT_TRUE(copy->properties);
    EXPECT_NE(copy->properties.get(), path.properties.get());
    // A reflection without any movement still changes the path: left and right swap, so the offset
    // 20 becomes -20. The mirrored path below shows the same with 30.
    copy->transform({0, 0}, 0, 1, true, error);
    EXPECT_FALSE(*copy == path);
    EXPECT_EQ(copy->end_offset, -20);

    Path moved({10, 20}, 100, 0);
    // The path has no sections, so its end position is just its origin; transforms must update
    // this stored state too, not only sections. (10, 20) turned by 90 degrees is (-20, 10).
    moved.rotate(90, {0, 0}, error);
    EXPECT_EQ(moved.end_position, (IntVector{-20, 10}));
    Path mirrored({10, 20}, 100, 30);
    mirrored.mirror({1, 0}, {0, 0}, error);
    EXPECT_EQ(mirrored.end_position, (IntVector{10, -20}));
    EXPECT_EQ(mirrored.end_offset, -30);

    Path scaled({0, 0}, 100, 10);
    scaled.segment({{1000, 0}}, false, false, 0, 10000, -1, nullptr, nullptr, error);
    scaled.scale(2, {0, 0}, error);
    EXPECT_EQ(scaled.end_width, 200);
    EXPECT_EQ(scaled.end_position, (IntVector{2000, 0}));

    Path linear({0, 0}, 50000, 0);
    linear.segment({{1000000, 0}}, false, false, 0, 10000, -1, std::make_shared<LinearPathInterpolator>(50000, 100000),
                   nullptr, error);
    // The width change is added to both ends of the taper: 100000 - 100000 = 0, while 50000 -
    // 100000 would be negative and is held at 0. The copy is expected to have no properties, as
    // the source never created any.
    auto shifted = linear.updated_copy(-100000, 0, false, false, true, error);
    ASSERT_TRUE(shifted);
    auto& profile = static_cast<LinearPathInterpolator&>(*shifted->path_sections[0]->width);
    EXPECT_EQ(profile.from, 0);
    EXPECT_EQ(profile.to, 0);
    EXPECT_FALSE(shifted->properties);
}

TEST(Path, EqualityToleratesTinyCapDifferences) {
    Path a({0, 0}, 100, 0, {0.5, 0});
    Path b({0, 0}, 100, 0, {0.5 + 1e-17, 0});
    // A difference of 1e-15 is about nine steps of a double near 0.5, and it already makes the
    // paths unequal.
    Path c({0, 0}, 100, 0, {0.5 + 1e-15, 0});
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == c);
    // Rotations count as angles, so 10 and 370 degrees describe the same arc.
    ArcPathSection r1({0, 0}, {1, 1}, {0, 0}, 0, 90, 10, 0, 100, constant(0), constant(0));
    ArcPathSection r2({0, 0}, {1, 1}, {0, 0}, 0, 90, 370, 0, 100, constant(0), constant(0));
    EXPECT_TRUE(r1 == r2);
}

TEST(Path, PlainPolylineQuery) {
    Path path({0, 0}, 100, 0);
    ErrorHandler error;
    path.segment({{1000, 0}, {1000, 1000}}, false, false, 0, 10000, -1, nullptr, nullptr, error);
    EXPECT_TRUE(path.is_plain_polyline());
    Path beveled({0, 0}, 100, 0);
    // A join limit of 0 bevels the corner, so spine and width alone no longer describe the outline
    // and the path isn't plain.
    beveled.segment({{1000, 0}, {1000, 1000}}, false, false, 0, 10000, 0, nullptr, nullptr, error);
    EXPECT_FALSE(beveled.is_plain_polyline());
}

TEST(Path, StraightCenterLineIsWhatSamplingGives) {
    ConfigGuard guard;
    // A fixed seed gives the same routes in every run, so the trial number in a failure message is
    // enough to find the case again.
    std::mt19937_64 random(20261227);
    // Routes of Manhattan, 45-degree and any-angle steps, steps shorter than the tolerance,
    // vertices off the half grid and coordinates far from the origin.
    auto route = [&random](int style, long origin, long reach) {
        std::vector<IntVector> points;
        // The path itself starts at (origin, origin), so unless the origin is 0 the first segment
        // crosses from there to the neighbourhood of (origin, -origin).
        IntVector p{origin, -origin};
        const int count = 2 + static_cast<int>(random() % 12);
        for (int i = 0; i < count; ++i) {
            // Steps run from -reach / 3 to about two thirds of reach: for 40 that is -13 to 26.
            // Routes thus drift forward but also double back, and steps of zero length repeat a
            // point.
            const long d = static_cast<long>(random() % static_cast<unsigned long>(reach)) - reach / 3;
            const long e = static_cast<long>(random() % static_cast<unsigned long>(reach)) - reach / 3;
            if (style == 0) p += (i % 2 ? IntVector{0, d} : IntVector{d, 0});
            else if (style == 1) p += (i % 2 ? IntVector{d, d} : IntVector{d, 0});
            else p += IntVector{d, e};
            points.push_back(p);
        }
        return points;
    };
    // The last two numbers of each entry shape the route, the first two the snapping and the
    // sampling. Reaches of 900, 40 and 5 give steps near or below the tolerance and the grid,
    // where vertices merge after snapping. At 2^50 neighbouring doubles are 0.25 apart, so half
    // grid steps can still be told apart.
    const struct {
        long grid, tolerance, origin, reach;
    } configs[] = {{100, 500, 0, 100000}, {100, 500, 0, 900}, {10, 7, 12345, 40},
                   {2, 1, 0, 5}, {100, 500, 1L << 50, 3000}, {1, 500, -77, 2000}};
    for (const auto& c : configs) {
        // Sampling reads these global settings, so they must be set before the path is built and
        // queried; the ConfigGuard is held for the whole loop.
        global_config.grid = c.grid;
        global_config.tolerance = c.tolerance;
        for (int trial = 0; trial < 60; ++trial) {
            ErrorHandler error;
            Path path({c.origin, c.origin}, 200, 0, {0.5, 0.5});
            path.segment(route(trial % 3, c.origin, c.reach), false, false, 0, 10000, -1.0, nullptr, nullptr, error);
            ASSERT_FALSE(error.failed()) << error.message;
            std::vector<IntVector> sampled, direct;
            path.sample_vertices(sampled, true, error, 0.0, 1.0);
            ASSERT_FALSE(error.failed()) << error.message;
            ASSERT_TRUE(path.straight_center_line(direct));
            // The shortcut has to give the same vertices in the same order as sampling, with no
            // tolerance, since callers may get either. Stopping at the first difference keeps the
            // message to one trial.
            ASSERT_EQ(direct, sampled) << "grid " << c.grid << " tolerance " << c.tolerance << " trial " << trial;
        }
    }
}

TEST(Path, StraightCenterLineLeavesOtherPathsToSampling) {
    ConfigGuard guard;
    ErrorHandler error;
    Path offset({0, 0}, 100, 50);
    offset.segment({{1000, 0}, {1000, 1000}}, false, false, 0, 10000, -1, nullptr, nullptr, error);
    Path tapered({0, 0}, 100, 0);
    tapered.segment({{1000, 0}, {1000, 1000}}, false, false, 0, 10000, -1, std::make_shared<LinearPathInterpolator>(100, 300),
                    nullptr, error);
    Path two_sections({0, 0}, 100, 0);
    two_sections.segment({{1000, 0}}, false, false, 0, 10000, -1, nullptr, nullptr, error);
    two_sections.segment({{1000, 1000}}, false, false, 0, 10000, -1, std::make_shared<LinearPathInterpolator>(100, 300), nullptr,
                         error);
    Path empty({0, 0}, 100, 0);
    ASSERT_FALSE(error.failed()) << error.message;
    for (const Path* path : {&offset, &tapered, &two_sections, &empty}) {
        // A marker point: when the shortcut declines it must leave the list untouched, so that the
        // caller can go on to fill it by sampling.
        std::vector<IntVector> points{{1, 2}};
        EXPECT_FALSE(path->straight_center_line(points));
        EXPECT_EQ(points, (std::vector<IntVector>{{1, 2}}));
    }
}

// Everything a path answers from its caches, gathered so that two paths can be compared.
struct PathAnswers {
    std::vector<IntVector> outline;
    double spine_length = 0;
    double center_length = 0;
    std::vector<IntVector> positions;
    std::vector<long> widths;
    // Only the number of points is kept; it changes when the samples it is built from do.
    std::size_t integration_points = 0;
    // Sampling warns (end gradients it cannot guarantee); a cache must not hide or add one.
    std::string message;
    // Compares doubles exactly. That is intended: an answer taken from a cache must be the same to
    // the last bit as one computed anew.
    bool operator==(const PathAnswers&) const = default;
};

// Asks for everything in one fixed order, and by doing so also fills the caches; the tests below
// use it for both purposes.
PathAnswers answers_of(const Path& path) {
    ErrorHandler error;
    PathAnswers out;
    out.outline = path.to_polygon(error).vertices;
    out.spine_length = path.length(false, error);
    out.center_length = path.length(true, error);
    std::vector<RealVector> gradients;
    std::vector<long> offsets;
    // The unchanged bend is about 614159 long, so 700000 lies past its end and is moved to it.
    // Once a change lengthens the path, the same distance falls inside it and the answer moves,
    // which a stale record would miss.
    path.interpolate({0, 120000, 700000, 5e9}, true, error, out.positions, gradients, out.widths, offsets);
    out.integration_points = path.integration_points(false, error, 0.01, 0.01, 0.01).size();
    // Warnings are let through, as sampling may give them; they are kept in the message and
    // compared instead.
    EXPECT_FALSE(error.failed()) << error.message;
    out.message = error.message;
    return out;
}

// A bend with an offset: its outline, spine and centre line all differ, so a stale cache of
// any of them shows.
std::shared_ptr<Path> offset_bend() {
    // A straight run of 300000 and a quarter turn of radius 200000: two sections, ending at
    // (500000, 200000) and heading along +y.
    auto path = std::make_shared<Path>(IntVector{0, 0}, 50000, 0);
    ErrorHandler error;
    path->segment({{300000, 0}}, false, false, 0, 10000, -1, nullptr, nullptr, error);
    path->turn(200000, 0, 10000, nullptr, nullptr, 90, 0, error);
    EXPECT_TRUE(error.ok()) << error.message;
    return path;
}

// Applies each change to a path without caches and to one whose caches are full; both must then
// answer alike. A method that alters the path without dropping its caches fails here, so a new one
// that changes geometry belongs in the table.
TEST(PathCaches, EveryChangeAnswersAsAPathThatNeverFilledThem) {
    ConfigGuard guard;
    using Change = void (*)(Path&, ErrorHandler&);
    const std::vector<std::pair<const char*, Change>> changes{
        {"merged segment point",
         [](Path& p, ErrorHandler& e) { p.segment({{0, 200000}}, true, false, 0, 10000, -1, nullptr, nullptr, e); }},
        {"tapered segment",
         [](Path& p, ErrorHandler& e) {
             p.segment({{0, 200000}}, true, false, 0, 10000, -1, std::make_shared<LinearPathInterpolator>(50000, 80000),
                       nullptr, e);
         }},
        {"arc",
         [](Path& p, ErrorHandler& e) { p.arc(150000, 150000, 0, 10000, nullptr, nullptr, 0, 120, 0, e); }},
        {"s bend",
         [](Path& p, ErrorHandler& e) {
             p.s_bend({400000, 100000}, true, nullptr, 0, 0, 10000, nullptr, nullptr, e);
         }},
        {"caps as the Python setter makes them",
         [](Path& p, ErrorHandler&) {
             // These fields are written directly and nothing notices, so the caches have to be
             // cleared by hand afterwards. The other changes go through methods which do that
             // themselves.
             p.cap_extensions = {0.5, 1.0};
             p.round_caps = {false, true};
             p.clear_caches();
         }},
        {"translate", [](Path& p, ErrorHandler& e) { p.translate({30000, -20000}, e); }},
        {"rotate", [](Path& p, ErrorHandler& e) { p.rotate(30, {1000, 0}, e); }},
        {"scale", [](Path& p, ErrorHandler& e) { p.scale(1.5, {0, 0}, e); }},
        {"mirror", [](Path& p, ErrorHandler& e) { p.mirror({0, 1}, {0, 0}, e); }},
        {"reflecting transform", [](Path& p, ErrorHandler& e) { p.transform({5000, 0}, 90, 2, true, e); }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        ErrorHandler error;
        auto fresh = offset_bend();
        change(*fresh, error);
        ASSERT_TRUE(error.ok()) << error.message;
        const PathAnswers expected = answers_of(*fresh);

        auto filled = offset_bend();
        const PathAnswers before = answers_of(*filled);
        change(*filled, error);
        ASSERT_TRUE(error.ok()) << error.message;
        // Shows that the change is visible in the answers at all; otherwise a stale cache would
        // pass the comparison below.
        EXPECT_FALSE(before == expected);
        // Must be checked before answers_of runs again, since that call fills the caches anew.
        EXPECT_EQ(filled->caches, nullptr);
        EXPECT_TRUE(answers_of(*filled) == expected);
    }
}

TEST(PathCaches, CopiesStartEmptyAndOwnTheirCaches) {
    ConfigGuard guard;
    ErrorHandler error;
    using Copier = std::shared_ptr<Path> (*)(const Path&, ErrorHandler&);
    // The lambdas capture nothing, so they convert to plain function pointers and can share a
    // table. copy returns a pointer to a base type and is cast back to compare paths.
    const std::vector<std::pair<const char*, Copier>> copiers{
        {"copy_path", [](const Path& p, ErrorHandler&) { return p.copy_path(); }},
        {"copy", [](const Path& p, ErrorHandler&) { return std::static_pointer_cast<Path>(p.copy()); }},
        {"updated_copy keeping the profile",
         [](const Path& p, ErrorHandler& e) { return p.updated_copy(0, 0, false, false, true, e); }},
    };
    for (const auto& [name, copier] : copiers) {
        for (const bool filled_first : {false, true}) {
            SCOPED_TRACE(std::string(name) + (filled_first ? ", source filled first" : ", source never filled"));
            auto source = offset_bend();
            // The reference comes from a separate bend, because asking the source itself would
            // fill its caches and spoil the unfilled case.
            const PathAnswers original = answers_of(*offset_bend());
            if (filled_first) answers_of(*source);
            auto copy = copier(*source, error);
            ASSERT_TRUE(copy);
            EXPECT_EQ(copy->caches, nullptr);
            EXPECT_TRUE(answers_of(*copy) == original);
            // Moving the copy must leave the source answering for itself, and the reverse.
            copy->translate({100000, 0}, error);
            EXPECT_TRUE(answers_of(*source) == original);
            EXPECT_FALSE(answers_of(*copy) == original);
            source->rotate(90, {0, 0}, error);
            EXPECT_FALSE(answers_of(*source) == original);
            // The source has been rotated by now, so the expected answers for the moved copy come
            // from a fresh bend given the same translation.
            auto moved_back = offset_bend();
            moved_back->translate({100000, 0}, error);
            EXPECT_TRUE(answers_of(*copy) == answers_of(*moved_back));
        }
    }
}

TEST(PathCaches, QueriesThatNeedNoCacheMakeNone) {
    ConfigGuard guard;
    ErrorHandler error;
    auto path = offset_bend();
    PathPoint point;
    ASSERT_TRUE(path->at(1, point, error));
    std::vector<IntVector> edge;
    path->sample_vertices(edge, true, error, 0.5, 1);
    EXPECT_FALSE(edge.empty());
    // Single points and edges are computed on the spot. Creating the caches for them would cost
    // memory on paths that are never outlined or measured.
    EXPECT_EQ(path->caches, nullptr);
    // An outline alone fills the outline, and the samplers fill only their own records.
    path->to_polygon(error);
    ASSERT_NE(path->caches, nullptr);
    EXPECT_FALSE(path->caches->polygon_cache.vertices.empty());
    EXPECT_TRUE(path->caches->spine_samples.empty());
    EXPECT_TRUE(path->caches->center_samples.empty());
    path->length(false, error);
    // One record for each section, the straight run and the turn. The centre line has records of
    // its own and must stay empty until it is asked for.
    EXPECT_EQ(path->caches->spine_samples.size(), 2u);
    EXPECT_TRUE(path->caches->center_samples.empty());
}

}  // namespace
}  // namespace zolt

// 3D ports: construction, copies, transforms, reflection, matching, text forms and the beam
// geometry of Gaussian and fiber modes.
#include <gtest/gtest.h>

#include <cmath>

#include "config_guard.h"
#include "core/base/properties.h"
#include "core/geometry/polygon.h"
#include "core/geometry/rectangle.h"
#include "core/ports/gaussian_fields.h"
#include "core/ports/port3d.h"

namespace {

using zolt::FiberMode;
using zolt::GaussianMode;
using zolt::IntVector3;
using zolt::Port3D;
using zolt::RealVector3;

IntVector3 iv(long x, long y, long z) { return IntVector3{{{x, y, z}}}; }
RealVector3 rv(double x, double y, double z) { return RealVector3{{{x, y, z}}}; }

// The four arguments are waist radius, waist position, polarization angle in degrees and field
// tolerance, the first two in database units. The nonzero position and angle matter to the
// reflection test, where a sign change of either must show.
std::shared_ptr<GaussianMode> gaussian(double tolerance = 1e-3) {
    return std::make_shared<GaussianMode>(500000.0, 100000.0, 30.0, tolerance);
}

// The limits are deliberately uneven around zero and the two sizes differ, so swapped or mirrored
// values show up in the tests. Either structure may be null; passing the same pointer twice gives
// two cross-section entries that share one structure.
std::shared_ptr<FiberMode> fiber(std::shared_ptr<zolt::Structure> a, std::shared_ptr<zolt::Structure> b) {
    auto mode = std::make_shared<FiberMode>();
    mode->size = {200000, 100000};
    mode->extrusion_limits[0] = -100000;
    mode->extrusion_limits[1] = 300000;
    mode->cross_section = {{std::move(a), nullptr}, {std::move(b), nullptr}};
    return mode;
}

TEST(Port3D, ConstructionSnapsNormalisesAndTakesTheCodeFromTheMode) {
    zolt::ConfigGuard guard;
    // The expected center follows a grid of 50: 24 rounds down to 0, the tie at 25 goes up to 50,
    // and -26 goes to -50. The vector of length 2 is scaled to length 1.
    Port3D port(iv(24, 25, -26), rv(0, 0, 2), gaussian());
    EXPECT_EQ(port.center, iv(0, 50, -50));
    EXPECT_EQ(port.input_vector, rv(0, 0, 1));
    EXPECT_EQ(port.type_code, zolt::GaussianPortType);
    EXPECT_STREQ(port.type_name(), "GaussianPort");
    // A zero vector has no direction to normalise, so it stays zero instead of turning into NaN by
    // a division by its length.
    Port3D zero(iv(0, 0, 0), rv(0, 0, 0), fiber(nullptr, nullptr));
    EXPECT_EQ(zero.input_vector, rv(0, 0, 0));
    EXPECT_EQ(zero.type_code, zolt::FiberPortType);

    // A copy keeps an off-grid center; a deep copy snaps it again.
    port.center = iv(24, 0, 0);
    // The properties must exist before copying, otherwise the two checks that the copies carry
    // them would have nothing to find.
    port.ensure_properties();
    Port3D copy(port);
    EXPECT_EQ(copy.center, iv(24, 0, 0));
    EXPECT_NE(copy.mode, port.mode);
    EXPECT_TRUE(copy.properties);
    zolt::CopyMemo memo;
    auto deep = port.deep_copy(memo);
    EXPECT_EQ(deep->center, iv(0, 0, 0));
    // The memo maps a source to the copy already made of it, so a second call with the same memo
    // returns the same object rather than another copy.
    EXPECT_EQ(port.deep_copy(memo), deep);
    EXPECT_TRUE(deep->properties);
}

TEST(Port3D, TransformsMoveCenterAndVectorButNeverTheMode) {
    zolt::ConfigGuard guard;
    Port3D port(iv(100, 0, 50), rv(1, 0, 0), gaussian());
    // A quarter turn about the z axis takes (100, 0) to (0, 100) and leaves z at 50. The center
    // can be compared exactly because it is integral, while the vector carries the rounding of the
    // sine and cosine.
    port.transform({0, 0}, false, 90, 1);
    EXPECT_EQ(port.center, iv(0, 100, 50));
    EXPECT_NEAR(port.input_vector[0], 0, 1e-15);
    EXPECT_NEAR(port.input_vector[1], 1, 1e-15);

    Port3D mirrored(iv(0, 0, 0), rv(0, 1, 0.5), gaussian());
    // The constructor has already normalised (0, 1, 0.5), so the components to compare with are
    // read back from the port and not taken from the literals.
    const RealVector3 before = mirrored.input_vector;
    auto moved = zolt::make_transformed_port3d(mirrored, {1000, 0}, true, 0, 1);
    EXPECT_EQ(moved->center, iv(1000, 0, 0));
    EXPECT_DOUBLE_EQ(moved->input_vector[1], -before[1]);
    EXPECT_DOUBLE_EQ(moved->input_vector[2], before[2]);
    // The reflection flips the y component of the vector, yet the angle stays 30 because the mode
    // is left as it was.
    EXPECT_DOUBLE_EQ(static_cast<GaussianMode&>(*moved->mode).polarization_angle, 30.0);

    zolt::ErrorHandler error;
    // An infinite angle is reported both by the return value and through the error handler.
    EXPECT_FALSE(port.transform({0, 0}, false, INFINITY, 1, error));
    EXPECT_TRUE(error.failed());
}

TEST(Port3D, ReflectionAndMatching) {
    zolt::ConfigGuard guard;
    Port3D port(iv(0, 0, 0), rv(1, 0, 0), gaussian());
    zolt::ErrorHandler error;
    auto reflected = port.reflected(error);
    EXPECT_EQ(reflected->input_vector, rv(-1, 0, 0));
    const auto& mode = static_cast<const GaussianMode&>(*reflected->mode);
    // The waist position is a signed distance along the beam, so it changes sign when the beam is
    // reversed, and so does the polarization angle. Both are plain negations, which is why
    // reflecting twice gives exact equality.
    EXPECT_DOUBLE_EQ(mode.waist_position, -100000.0);
    EXPECT_DOUBLE_EQ(mode.polarization_angle, -30.0);
    auto twice = reflected->reflected(error);
    EXPECT_TRUE(*twice == port);
    EXPECT_FALSE(port.matches(*reflected));

    // Tolerance counts for equality, not for matching; angles compare modulo 360.
    Port3D other_tolerance(iv(0, 0, 0), rv(1, 0, 0), gaussian(0.5));
    EXPECT_TRUE(port.matches(other_tolerance));
    EXPECT_FALSE(port == other_tolerance);
    auto turned = gaussian();
    // 390 is 30 + 360, the same polarization as the helper's.
    turned->polarization_angle = 390.0;
    EXPECT_TRUE(port == Port3D(iv(0, 0, 0), rv(1, 0, 0), turned));
    auto wider = gaussian();
    // This adds 1e-6 to a radius of 500000, a relative change of 2e-12. That is still well above
    // the spacing of doubles there, so the two radii really differ and matching has to notice it.
    wider->waist_radius += 1e-12 * 1e6;
    EXPECT_FALSE(port.matches(Port3D(iv(0, 0, 0), rv(1, 0, 0), wider)));
}

TEST(Port3D, FiberReflectionMirrorsEachSharedStructureOnce) {
    zolt::ConfigGuard guard;
    auto shape = std::make_shared<zolt::Rectangle>(zolt::IntVector{1000, 0}, zolt::IntVector{3000, 1000}, 0.0);
    // One structure fills both entries, so mirroring per entry instead of per structure would
    // yield two separate objects and break the sharing checked below.
    auto mode = fiber(shape, shape);
    zolt::ErrorHandler error;
    auto reflected = std::static_pointer_cast<FiberMode>(mode->reflected(error));
    ASSERT_EQ(reflected->cross_section.size(), 2u);
    EXPECT_EQ(reflected->cross_section[0].structure, reflected->cross_section[1].structure);
    EXPECT_NE(reflected->cross_section[0].structure, shape);
    const auto box = reflected->cross_section[0].structure->bounds(error);
    // Mirroring in x swaps the roles of the edges: the old maximum 3000 becomes the minimum -3000,
    // and the old minimum 1000 the maximum -1000. The source must keep its own bounds.
    EXPECT_EQ(box.min.x, -3000);
    EXPECT_EQ(box.max.x, -1000);
    EXPECT_EQ(shape->bounds(error).min.x, 1000);

    // Extrusion limits count for equality only.
    auto other = fiber(shape, shape);
    other->extrusion_limits[1] = 1;
    EXPECT_TRUE(zolt::fiber_modes_compatible(*mode, *other));
    EXPECT_FALSE(zolt::fiber_modes_equal(*mode, *other));

    zolt::CopyMemo memo;
    auto clone = std::static_pointer_cast<FiberMode>(mode->clone(memo));
    // Cloning goes through the memo, which keeps the two entries on one structure while detaching
    // them from the source.
    EXPECT_EQ(clone->cross_section[0].structure, clone->cross_section[1].structure);
    EXPECT_NE(clone->cross_section[0].structure, shape);
}

TEST(Port3D, TextForms) {
    zolt::ConfigGuard guard;
    // Lengths print in units of 100000 database units: a z of 100000 appears as 1 and a radius of
    // 500000 as 5.
    Port3D port(iv(0, 0, 100000), rv(0, 0, -1), std::make_shared<GaussianMode>(500000.0, 0.0, 0.0, 0.001));
    EXPECT_EQ(port.to_string(false), "GaussianPort at (0, 0, 1)");
    EXPECT_EQ(port.to_string(true),
              "GaussianPort((0, 0, 1), (0, 0, -1), waist_radius=5, waist_position=0, polarization_angle=0, "
              "field_tolerance=0.001)");
    auto mode = fiber(nullptr, nullptr);
    // The helper adds two entries even for null structures; clearing them makes the list print as
    // empty. The mode count and target index in the text are the defaults, as the helper leaves
    // them alone.
    mode->cross_section.clear();
    mode->polarization = 7;
    EXPECT_EQ(Port3D(iv(0, 0, 0), rv(1, 0, 0), mode).to_string(true),
              "FiberPort((0, 0, 0), (1, 0, 0), size=(2, 1), extrusion_limits=(-1, 3), cross_section=[], num_modes=1, "
              "added_solver_modes=0, target_neff=1, polarization=\"\")");
}

struct AxisCase {
    RealVector3 v;
    unsigned axis;
    char direction;
    double theta, phi;
};

TEST(Port3DGeometry, AxisAlignedPlanes) {
    zolt::ConfigGuard guard;
    const double r2 = 1.0 / std::sqrt(2.0);
    // The axis is the component of largest magnitude, and the equal x and y of the first case
    // resolve to x. The direction is that component's sign, and theta is the unsigned tilt from
    // the axis in degrees, so -z gives 0. For (-0.6, 0, -0.8) theta is acos(0.8), about 36.87, and
    // phi is expected as 360, not 0.
    const AxisCase cases[] = {
        {rv(r2, r2, 0), 0, '+', 45.0, 0.0},
        {rv(0, 0, -1), 2, '-', 0.0, 0.0},
        {rv(-0.6, 0, -0.8), 2, '-', std::acos(0.8) * 180 / M_PI, 360.0},
        {rv(0, 1, 0), 1, '+', 0.0, 0.0},
    };
    for (const auto& c : cases) {
        Port3D port(iv(0, 0, 0), c.v, gaussian());
        const auto plane = zolt::port3d_axis_aligned_properties(port, {}, {});
        EXPECT_EQ(plane.axis, c.axis);
        EXPECT_EQ(plane.direction, c.direction);
        EXPECT_NEAR(plane.theta, c.theta, 1e-12);
        EXPECT_NEAR(plane.phi, c.phi, 1e-12);
        EXPECT_EQ(plane.size, rv(0, 0, 0));  // no frequencies
    }
}

TEST(Port3DGeometry, UntiltedGaussianExtentAndTiltedGrowth) {
    zolt::ConfigGuard guard;
    const double f = 2e14;
    auto mode = std::make_shared<GaussianMode>(250000.0, 300000.0, 0.0, 1e-3);
    Port3D port(iv(0, 0, 0), rv(0, 0, 1), mode);
    const auto plane = zolt::port3d_axis_aligned_properties(port, {f}, {2.25});
    // The wave number in the medium uses the refractive index 1.5, the square root of the relative
    // permittivity 2.25 passed in. The speed of light is in database units, so k, the Rayleigh
    // range and the radii share one length unit.
    const double k = 2 * M_PI * f * 1.5 / zolt::speed_of_light_database;
    const double zr = 0.5 * 250000.0 * 250000.0 * k;
    const double w = 250000.0 * std::sqrt((300000.0 / zr) * (300000.0 / zr) + 1);
    // The field falls off as exp(-r² / w²), so it reaches the tolerance 1e-3 at r = w sqrt(ln
    // 1000), about 2.63 w. The plane spans both sides, hence 2 r.
    const double r = w * std::sqrt(-std::log(1e-3));
    EXPECT_NEAR(plane.size[0], 2 * r, 1e-6 * r);
    EXPECT_NEAR(plane.size[1], 2 * r, 1e-6 * r);
    EXPECT_EQ(plane.size[2], 0.0);

    // A tilted beam needs a wider plane along the tilt than across it.
    Port3D tilted(iv(0, 0, 0), rv(0.5, 0, 1), mode);
    const auto wide = zolt::port3d_axis_aligned_properties(tilted, {f}, {2.25});
    EXPECT_GT(wide.size[0], wide.size[1]);
    EXPECT_TRUE(std::isfinite(wide.size[0]));
}

TEST(Port3DGeometry, FiberProjectionAlongAnAxis) {
    zolt::ConfigGuard guard;
    // For a beam along x the mode's width of 200000 lands on y and its height of 100000 on z.
    // Unlike a Gaussian beam, the extent needs no frequencies, since it comes from the mode's own
    // size.
    Port3D port(iv(0, 0, 0), rv(1, 0, 0), fiber(nullptr, nullptr));
    const auto plane = zolt::port3d_axis_aligned_properties(port, {}, {});
    EXPECT_EQ(plane.axis, 0u);
    EXPECT_NEAR(plane.size[0], 0, 1e-9);
    EXPECT_NEAR(plane.size[1], 200000, 1e-9);
    EXPECT_NEAR(plane.size[2], 100000, 1e-9);
    EXPECT_EQ(plane.extrusion_length, 0);
}

TEST(Port3DGeometry, EnvelopeAmplitudesAndBeamCoordinates) {
    zolt::ConfigGuard guard;
    auto mode = std::make_shared<GaussianMode>(250000.0, 0.0, 0.0, 1e-3);
    Port3D port(iv(100, 200, 300), rv(0, 1, 0), mode);
    const auto [rho0, z0] = port.beam_coordinates(100, 200, 300);
    EXPECT_EQ(rho0, 0.0);
    EXPECT_EQ(z0, 0.0);
    // One unit along the input vector from the center changes only the axial coordinate; the
    // distance from the axis stays 0.
    const auto [rho1, z1] = port.beam_coordinates(100, 201, 300);
    EXPECT_EQ(rho1, 0.0);
    EXPECT_EQ(z1, 1.0);
    EXPECT_EQ(mode->field_envelope(0, 0, 2e14, 1.0), std::complex<double>(1.0, 0.0));
    // With the waist elsewhere the center amplitude is w0 / w(0), with phase 0.
    auto shifted = std::make_shared<GaussianMode>(250000.0, 400000.0, 0.0, 1e-3);
    const auto e = shifted->field_envelope(0, 0, 2e14, 1.0);
    const double k = 2 * M_PI * 2e14 / zolt::speed_of_light_database;
    const double zr = 0.5 * 250000.0 * 250000.0 * k;
    EXPECT_NEAR(e.real(), 1.0 / std::sqrt((400000.0 / zr) * (400000.0 / zr) + 1), 1e-15);
    EXPECT_NEAR(e.imag(), 0.0, 1e-15);
    const auto [e0, h0] = mode->field_amplitudes(4.0);
    // A Gaussian beam carries the power E0² π w0² / (4 η), and this must be 1. Here η is the
    // vacuum impedance divided by 2, the square root of the permittivity 4, and h0 is e0 / η.
    EXPECT_NEAR(e0 * e0 / (376.73031366685353 / 2) * M_PI * 250000.0 * 250000.0 / 4, 1.0, 1e-12);
    EXPECT_NEAR(h0, e0 / (376.73031366685353 / 2), 1e-18);
}

TEST(Port3DGeometry, BatchedEnvelopesAgreeWithTheFormula) {
    // Seven points: a block of four lanes and three left for the scalar loop; two frequencies.
    GaussianMode mode(250000.0, -150000.0, 0.0, 1e-3);
    const std::vector<zolt::GaussianBeamFrequency> beams = {mode.beam_frequency(1.9e14, 2.25),
                                                            mode.beam_frequency(2.1e14, 1.0)};
    const double rho[7] = {0, 1e5, 3e5, 7e4, 0, 2e6, 5e5};
    const double z[7] = {0, -2e6, 4e5, 1e3, 3e6, 0, -7e5};
    std::complex<double> out[14];
    // The output is ordered by point, with the frequency running fastest: point j at frequency i
    // is out[2 j + i], 14 values in all. The arrays f and eps below must list the same pairs in
    // the same order as beams.
    zolt::gaussian_envelopes(mode, beams, rho, z, 7, out);
    const double f[2] = {1.9e14, 2.1e14}, eps[2] = {2.25, 1.0};
    for (std::size_t j = 0; j < 7; ++j) {
        for (std::size_t i = 0; i < 2; ++i) {
            const auto expected = mode.field_envelope(rho[j], z[j], f[i], eps[i]);
            // The tolerance scales with the envelope, so points far off the axis, where it is
            // tiny, are checked as strictly as the center. The 1e-300 keeps the scale from being
            // zero.
            EXPECT_NEAR(out[j * 2 + i].real(), expected.real(), 1e-12 * (std::abs(expected) + 1e-300)) << j << i;
            EXPECT_NEAR(out[j * 2 + i].imag(), expected.imag(), 1e-12 * (std::abs(expected) + 1e-300)) << j << i;
        }
    }
}

TEST(Port3DGeometry, PolarizationReference) {
    zolt::ConfigGuard guard;
    EXPECT_EQ(Port3D(iv(0, 0, 0), rv(1, 0, 0), gaussian()).polarization_reference(), rv(0, 1, 0));
    EXPECT_EQ(Port3D(iv(0, 0, 0), rv(0, 0, -1), gaussian()).polarization_reference(), rv(1, 0, 0));
    // For a beam in the xz plane the reference lies in that plane too: (-0.8, 0, 0.6) · (0.6, 0,
    // 0.8) = -0.48 + 0.48 = 0. The separate checks of both components also fix its sign.
    const auto tilted = Port3D(iv(0, 0, 0), rv(0.6, 0, 0.8), gaussian()).polarization_reference();
    EXPECT_NEAR(tilted[0] * 0.6 + tilted[2] * 0.8, 0.0, 1e-15);  // perpendicular to the beam
    EXPECT_NEAR(tilted[0], -0.8, 1e-15);
    EXPECT_NEAR(tilted[2], 0.6, 1e-15);
}

}  // namespace

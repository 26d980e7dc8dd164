// Planar ports: the center rule, copies and transforms, equality and the connection tests.
#include <gtest/gtest.h>

#include "config_guard.h"
#include "core/base/properties.h"
#include "core/paths/path.h"
#include "core/ports/port.h"

namespace {

using zolt::IntVector;
using zolt::Port;
using zolt::PortSpec;

// Exercises ports from construction, where the centre is snapped, through copying and transforming
// to comparison, connection and the guides drawn from their profiles. The small builders here
// supply the specs, and what matters about each is whether it equals its own mirror image, because
// that decides if a port's inverted flag has any effect. Expected coordinates depend on the grid
// in the global configuration, so a guard is created before the ports in each test. Profiles
// passed as a list get generated keys, and the path test relies on how those sort.
std::shared_ptr<PortSpec> spec_with(std::vector<zolt::PathProfile> profiles, std::int64_t width = 200000) {
    auto spec = std::make_shared<PortSpec>();
    spec->description = "guide";
    spec->width = width;
    for (std::size_t i = 0; i < profiles.size(); ++i) spec->path_profiles[zolt::unnamed_profile_key(i)] = profiles[i];
    return spec;
}

// One strip off centre: not its own mirror image.
std::shared_ptr<PortSpec> asymmetric() { return spec_with({{50000, 30000, {1, 0}}}); }
// With a zero offset, negating it changes nothing, so inverted and plain ports with this spec are
// interchangeable.
std::shared_ptr<PortSpec> symmetric() { return spec_with({{50000, 0, {1, 0}}}); }
// Having electrical_spec set is what makes a port classify as electrical. The builder returns a
// new spec on each call, so changing it here leaves other specs alone.
std::shared_ptr<PortSpec> electrical() {
    auto spec = symmetric();
    spec->electrical_spec = std::make_shared<zolt::ElectricalSpec>();
    return spec;
}

struct SnapCase {
    IntVector in;
    double direction;
    IntVector out;
};

TEST(PortCenterRule, SnapsAlongAndAcrossTheInputAxis) {
    zolt::ConfigGuard guard;  // grid 100
    // Along the direction the centre goes to a multiple of the grid, across it to a multiple of
    // half the grid: at 0 degrees (149, 149) becomes (100, 150). Oblique directions use the half
    // grid on both axes. Ties go up, so 150 becomes 200 but -50 becomes 0. Directions are reduced
    // modulo 360 first, which makes 450 act like 90.
    const SnapCase cases[] = {
        {{149, 149}, 0, {100, 150}},   {{149, 149}, 90, {150, 100}},  {{149, 149}, 45, {150, 150}},
        {{150, 0}, 0, {200, 0}},       {{-50, 0}, 0, {0, 0}},         {{-51, 0}, 0, {-100, 0}},
        {{0, 25}, 0, {0, 50}},         {{0, -25}, 0, {0, 0}},         {{0, -26}, 0, {0, -50}},
        {{149, 149}, 180, {100, 150}}, {{149, 149}, -180, {100, 150}}, {{149, 149}, 360, {100, 150}},
        {{149, 149}, 270, {150, 100}}, {{149, 149}, -90, {150, 100}}, {{149, 149}, 450, {150, 100}},
        {{149, 149}, 90.5, {150, 150}},
    };
    for (const auto& c : cases) {
        Port port(c.in, c.direction, symmetric());
        EXPECT_EQ(port.center, c.out) << c.in.x << "," << c.in.y << " at " << c.direction;
    }
}

TEST(PortCenterRule, UsesTheGridInForceAndSurvivesTheRangeEnds) {
    zolt::ConfigGuard guard;
    global_config.grid = 1000;
    Port port({1499, 1251}, 0, symmetric());
    // The grid is read when the port is built: 1499 goes to the nearest 1000, while 1251 goes to
    // the nearest 500, which is 1500.
    EXPECT_EQ(port.center, (IntVector{1000, 1500}));
    port.set_center_snapped(INT64_MAX, INT64_MIN);  // saturates, never wraps
    // Wrapping past the end of the range would flip the sign, so checking signs is enough.
    EXPECT_GT(port.center.x, 0);
    EXPECT_LT(port.center.y, 0);
    // Non-finite directions are oblique, and reduce without any loop.
    global_config.grid = 100;
    Port infinite({149, 149}, INFINITY, symmetric());
    EXPECT_EQ(infinite.center, (IntVector{150, 150}));
    Port huge({149, 149}, 1e300, symmetric());
    // Which axis rule applies to such a huge angle is left open; both rules give multiples of 50,
    // so only that is checked.
    EXPECT_EQ(huge.center.x % 50, 0);
    EXPECT_EQ(huge.center.y % 50, 0);
}

TEST(PortCopies, ReflectedCopyAndTransforms) {
    zolt::ConfigGuard guard;
    auto spec = asymmetric();
    Port port({1000, 2000}, 350, spec, 300);
    port.ensure_properties();
    auto once = port.reflected();
    // The half turn is added without reducing the angle: 350 + 180 = 530, then 710. Code that
    // reads input_direction must therefore accept values beyond 360.
    EXPECT_DOUBLE_EQ(once->input_direction, 530);
    EXPECT_TRUE(once->inverted);
    EXPECT_EQ(once->spec, spec);
    EXPECT_NE(once->uuid, port.uuid);
    EXPECT_TRUE(once->properties);  // the copy constructor copies properties
    auto twice = once->reflected();
    EXPECT_FALSE(twice->inverted);
    EXPECT_DOUBLE_EQ(twice->input_direction, 710);

    Port p30({0, 0}, 30, spec, 300);
    auto t = zolt::make_transformed_port(p30, {0, 0}, true, 0, 2);
    // Reflection negates the angle, toggles inverted and flips the sign of the bend radius, which
    // is also scaled: 300 * 2 becomes -600.
    EXPECT_DOUBLE_EQ(t->input_direction, -30);
    EXPECT_EQ(t->bend_radius, -600);
    EXPECT_TRUE(t->inverted);
    EXPECT_FALSE(t->properties);
    EXPECT_EQ(t->spec, spec);

    Port q({0, 0}, 30, spec, 300);
    const auto id = q.uuid;
    q.transform({0, 0}, true, 0, 2);
    EXPECT_DOUBLE_EQ(q.input_direction, -30);
    EXPECT_EQ(q.bend_radius, -600);
    EXPECT_TRUE(q.inverted);
    // Transforming in place keeps the port's identity, whereas reflected() above returns a port
    // with a new uuid.
    EXPECT_EQ(q.uuid, id);

    // A quarter turn and a move: exact, then snapped for the new direction.
    Port r({1000, 50}, 0, spec);
    // The turn takes (1000, 50) to (-50, 1000) and the move gives (-40, 1000). At 90 degrees x is
    // the across axis, so -40 snaps to -50 on the half grid.
    r.transform({10, 0}, false, 90, 1);
    EXPECT_DOUBLE_EQ(r.input_direction, 90);
    EXPECT_EQ(r.center, (IntVector{-50, 1000}));
}

TEST(PortCopies, RefusedPlacementsChangeNothing) {
    zolt::ConfigGuard guard;
    Port port({1000, 0}, 0, symmetric(), 100);
    zolt::ErrorHandler error;
    // A NaN rotation must be refused before any member is written, otherwise the port would be
    // left half transformed.
    EXPECT_FALSE(port.transform({0, 0}, false, NAN, 1, error));
    EXPECT_TRUE(error.failed());
    EXPECT_EQ(port.center, (IntVector{1000, 0}));
    // A fresh handler is needed because the first one already holds a failure and would make the
    // next check pass by itself.
    zolt::ErrorHandler error2;
    EXPECT_FALSE(zolt::make_transformed_port(port, {0, 0}, false, 0, 1e300, error2));
    EXPECT_TRUE(error2.failed());
}

TEST(PortCopies, DeepCopySharesSpecCopiesThroughTheMemo) {
    zolt::ConfigGuard guard;
    auto spec = symmetric();
    auto a = std::make_shared<Port>(IntVector{0, 0}, 0, spec);
    auto b = std::make_shared<Port>(IntVector{1000, 0}, 0, spec);
    a->ensure_properties();
    zolt::CopyMemo memo;
    auto ca = a->deep_copy(memo);
    auto cb = b->deep_copy(memo);
    EXPECT_NE(ca->spec, spec);
    EXPECT_EQ(*ca->spec, *spec);
    EXPECT_EQ(ca->spec, cb->spec);
    // The memo covers the ports too, so asking again for the same port returns the earlier copy.
    // Terminals differ here: they share only their structures.
    EXPECT_EQ(a->deep_copy(memo), ca);
    EXPECT_TRUE(ca->properties);
    EXPECT_NE(ca->properties, a->properties);
    EXPECT_EQ(*ca, *a);
    zolt::copy_memo_destroy(memo);
}

TEST(PortEquality, DirectionModulo360AndEveryFlag) {
    zolt::ConfigGuard guard;
    auto spec = asymmetric();
    Port a({0, 0}, 10, spec);
    Port b({0, 0}, 370, spec_with({{50000, 30000, {1, 0}}}));  // equal spec, other object
    EXPECT_TRUE(a == b);
    // The trailing arguments are bend radius, extended and inverted. Each port from here on
    // differs from a in one respect, so a comparison that skipped that member would fail one
    // check.
    Port c({0, 0}, 10, spec, 0, true, true);
    EXPECT_FALSE(a == c);
    Port d({0, 0}, 10, spec, 0, false);
    EXPECT_FALSE(a == d);
    Port e({0, 0}, 10, spec, 100);
    EXPECT_FALSE(a == e);
    Port f({0, 0}, 10, symmetric());
    EXPECT_FALSE(a == f);
}

TEST(PortText, LongAndShortForms) {
    zolt::ConfigGuard guard;
    Port port({150000, -50000}, 90, symmetric(), 2000000);
    const std::string full = port.to_string(true);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // Lengths print at 100000 units to one, so 150000 reads 1.5.
    EXPECT_EQ(full.rfind("Port(center=(1.5, -0.5), input_direction=90, spec=PortSpec(", 0), 0u) << full;
    EXPECT_NE(full.find("), extended=True, inverted=False, bend_radius=20)"), std::string::npos) << full;
    EXPECT_EQ(port.to_string(false), "Port at (1.5, -0.5) at 90 deg with spec \"guide\"");
}

TEST(PortConnection, MatchesConnectsAndCanConnect) {
    zolt::ConfigGuard guard;
    auto spec = asymmetric();
    Port a({0, 0}, 0, spec);
    EXPECT_TRUE(a.matches(a));
    // A connection needs directions 180 degrees apart, so a port matches itself but is not
    // connected to itself.
    EXPECT_FALSE(a.is_connected_to(a));

    Port facing({0, 0}, 180, spec);
    EXPECT_FALSE(a.is_connected_to(facing));  // the inverted copy of an asymmetric PortSpec differs
    // Facing the other way swaps left and right. The offset 30000 lies at y = 30000 for direction
    // 0 but at y = -30000 for 180, and inverting brings it back to 30000 so the strips meet.
    Port facing_inverted({0, 0}, 180, spec, 0, true, true);
    EXPECT_TRUE(a.is_connected_to(facing_inverted));
    EXPECT_TRUE(facing_inverted.is_connected_to(a));

    Port same_inverted({0, 0}, 360, spec, 0, true, true);
    EXPECT_FALSE(a.matches(same_inverted));
    Port same({0, 0}, 360, spec);
    EXPECT_TRUE(a.matches(same));

    // Symmetric specs do not care about the flags.
    Port s({0, 0}, 90, symmetric());
    Port s_opposite({0, 0}, -90, symmetric());
    // 630 reduces to 270, the same direction as -90 and opposite to 90.
    Port s_opposite_630({0, 0}, 630, symmetric(), 0, true, true);
    EXPECT_TRUE(s.is_connected_to(s_opposite));
    EXPECT_TRUE(s.is_connected_to(s_opposite_630));

    // Half a grid step apart: no match, no connection, but the guides still fit.
    Port off({0, 50}, 180, spec, 0, true, true);
    EXPECT_FALSE(a.is_connected_to(off));
    // can_connect_to ignores position and asks whether the guides would fit. The next check fails
    // on the mirrored offset, although the centres coincide.
    EXPECT_TRUE(a.can_connect_to(off));
    EXPECT_FALSE(a.can_connect_to(facing));

    // Optical and electrical never meet.
    Port e({0, 0}, 180, electrical());
    Port o({0, 0}, 0, symmetric());
    EXPECT_FALSE(o.is_connected_to(e));
    EXPECT_FALSE(o.matches(e));
    EXPECT_FALSE(o.can_connect_to(e));
    EXPECT_STREQ(e.classification(), "electrical");
    EXPECT_STREQ(o.classification(), "optical");
}

TEST(PortSpecPaths, OneStraightGuidePerProfile) {
    zolt::ConfigGuard guard;
    auto spec = spec_with({{50000, 30000, {1, 0}}, {20000, 0, {2, 0}}});
    spec->path_profiles["named"] = {10000, -5000, {3, 0}};
    zolt::ErrorHandler error;

    Port port({100000, 0}, 180, spec, 0, true, true);
    // A positive length runs along the input direction: from x 100000 at 180 degrees, 200000 units
    // end at -100000.
    auto outward = port.spec_paths(200000, error);
    ASSERT_EQ(outward.size(), 3u);
    // Inverted port, asymmetric spec, positive length: offsets negated.
    EXPECT_EQ(outward[0].first, (zolt::Layer{3, 0}));  // the named key sorts first
    EXPECT_EQ(outward[0].second->end_offset, 5000);
    EXPECT_EQ(outward[1].second->end_offset, -30000);
    EXPECT_EQ(outward[1].second->end_position, (IntVector{-100000, 0}));
    EXPECT_EQ(outward[1].second->cap_extensions[0], 0.0);
    auto inward = port.spec_paths(-200000, error);
    // A negative length runs the opposite way, which swaps left and right once more. That cancels
    // the negation from the inverted flag, so the offset is 30000 again.
    EXPECT_EQ(inward[1].second->end_offset, 30000);
    EXPECT_EQ(inward[1].second->end_position, (IntVector{300000, 0}));

    Port oblique({0, 0}, 45, spec);
    auto tilted = oblique.spec_paths(100000, error);
    // Off the axes the caps are lengthened by one grid step, expressed as a fraction of the
    // profile's width: 100 / 50000 = 0.002. The axis-aligned port above gets 0.
    EXPECT_DOUBLE_EQ(tilted[1].second->cap_extensions[0], 100.0 / 50000.0);
    // 100000 * cos(45) is about 70710.68, rounded to the nearest unit without snapping to the
    // grid.
    EXPECT_EQ(tilted[1].second->end_position, (IntVector{70711, 70711}));
    EXPECT_TRUE(error.ok()) << error.message;
    // A port may have no spec; it then yields an empty list.
    EXPECT_TRUE(Port({0, 0}, 0, nullptr).spec_paths(100, error).empty());
}

}  // namespace

// Port detection on drawn outlines, and the edge direction and center snapping it rests on.
#include <gtest/gtest.h>

#include <cmath>

#include "config_guard.h"
#include "core/geometry/polygon.h"
#include "core/hierarchy/component.h"
#include "core/hierarchy/port_detection.h"
#include "core/ports/connectivity.h"
#include "core/ports/port.h"
#include "core/technology/technology.h"

namespace {

using zolt::Component;
using zolt::IntBox;
using zolt::IntVector;
using zolt::Port;
using zolt::PortSpec;

const zolt::Layer core_layer{1, 0}, side_layer{2, 0};
// Spans the full range of long on both axes, so with the default region no center is excluded by
// position.
const IntBox everywhere{{std::numeric_limits<long>::min(), std::numeric_limits<long>::min()},
                        {std::numeric_limits<long>::max(), std::numeric_limits<long>::max()}};

// Profiles go in under unnamed keys in the order given. Lengths are integers with 100000 to the
// micrometre, so the default port width is 2 µm.
std::shared_ptr<PortSpec> spec_with(std::vector<zolt::PathProfile> profiles, std::int64_t width = 200000) {
    auto spec = std::make_shared<PortSpec>();
    spec->width = width;
    for (std::size_t i = 0; i < profiles.size(); ++i) spec->path_profiles[zolt::unnamed_profile_key(i)] = profiles[i];
    return spec;
}

// Builds one hole-free polygon per ring. Rings on the same layer are appended as separate polygons
// and not merged, which the test of two abutting strips depends on.
std::shared_ptr<Component> drawing(std::vector<std::pair<zolt::Layer, std::vector<IntVector>>> rings) {
    auto c = std::make_shared<Component>();
    c->name = "drawn";
    c->technology = std::make_shared<zolt::Technology>();
    for (auto& ring : rings)
        c->structures[ring.first].push_back(std::make_shared<zolt::Polygon>(std::move(ring.second),
                                                                           std::vector<std::vector<IntVector>>{}));
    return c;
}

std::vector<IntVector> box_ring(long x0, long y0, long x1, long y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}; }

// Runs detection with a single spec and a fresh error handler, and fails the calling test if an
// error is reported, even where an empty result is expected. The defaults drop internal
// connections and ask for a turn of 10 degrees.
std::vector<std::shared_ptr<Port>> detect(const Component& c, const std::shared_ptr<PortSpec>& spec,
                                          bool skip = true, double angle = 10.0, const IntBox& region = everywhere) {
    std::vector<std::shared_ptr<Port>> out;
    zolt::ErrorHandler error;
    zolt::detect_ports(c, {spec}, region, skip, out, error, angle);
    EXPECT_TRUE(error.ok()) << error.message;
    return out;
}

struct Expected {
    IntVector center;
    double direction;
    bool inverted;
};

// Compares by position, so the order of detection is part of what is checked. Directions count as
// equal when they differ by a multiple of 360. The size check comes first because a shorter list
// would be indexed past its end.
void expect_ports(const std::vector<std::shared_ptr<Port>>& ports, const std::vector<Expected>& expected) {
    ASSERT_EQ(ports.size(), expected.size());
    for (std::size_t i = 0; i < ports.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ports[i]->center, expected[i].center);
        EXPECT_TRUE(zolt::angle_is_multiple(ports[i]->input_direction, expected[i].direction, 360.0))
            << ports[i]->input_direction;
        EXPECT_EQ(ports[i]->inverted, expected[i].inverted);
        EXPECT_EQ(ports[i]->bend_radius, 0);
        EXPECT_TRUE(ports[i]->extended);
    }
}

TEST(EdgeDirection, InputDirectionOfTheEdge) {
    // The direction is the edge's heading plus 90 degrees, brought into one turn: an edge going
    // down heads 270 and gives 0. On a counterclockwise ring this points into the shape. A
    // zero-length edge has no heading and is fixed at 180.
    struct Case {
        zolt::EdgeRecord edge;
        double direction;
    } cases[] = {
        {{0, 0, 0, 10}, 180}, {{0, 10, 0, 0}, 0}, {{0, 0, 10, 0}, 90},
        {{10, 0, 0, 0}, 270}, {{0, 0, 10, 10}, 135}, {{5, 5, 5, 5}, 180},
    };
    for (auto& c : cases) {
        EXPECT_DOUBLE_EQ(zolt::edge_direction_degrees(c.edge), c.direction);
        EXPECT_DOUBLE_EQ(c.edge.direction, c.direction);  // cached
    }
}

TEST(PortCoincides, FacingPortsOfOneClassification) {
    zolt::ConfigGuard guard;
    auto strip = spec_with({{50000, 0, core_layer}});
    auto wire = spec_with({{50000, 0, core_layer}});
    wire->electrical_spec = std::make_shared<zolt::ElectricalSpec>();
    // a and b face each other with the same spec and coincide. c shares a's direction, and e faces
    // a but has an electrical spec, so both fail. A port does not coincide with itself, for the
    // same reason as c.
    Port a({0, 0}, 0, strip), b({0, 0}, 180, strip), c({0, 0}, 0, strip), e({0, 0}, 180, wire);
    EXPECT_TRUE(zolt::port_coincides_with(a, b));
    EXPECT_FALSE(zolt::port_coincides_with(a, c));
    EXPECT_FALSE(zolt::port_coincides_with(a, e));
    EXPECT_FALSE(zolt::port_coincides_with(a, a));
}

TEST(PortDetection, EndsOfAStripInCenterOrder) {
    zolt::ConfigGuard guard;
    auto spec = spec_with({{50000, 0, core_layer}});
    auto c = drawing({{core_layer, box_ring(0, 0, 1000000, 50000)}});
    expect_ports(detect(*c, spec), {{{0, 25000}, 0, false}, {{1000000, 25000}, 180, false}});
}

TEST(PortDetection, InternalConnectionsAreDroppedInPairs) {
    zolt::ConfigGuard guard;
    auto spec = spec_with({{50000, 0, core_layer}});
    // The strips meet at x = 1000000, where the first ends with direction 180 and the second
    // starts with 0. Such a facing pair is removed whole when skip is true, leaving the outer
    // ends; with false, four ports remain.
    auto c = drawing({{core_layer, box_ring(0, 0, 1000000, 50000)}, {core_layer, box_ring(1000000, 0, 2000000, 50000)}});
    expect_ports(detect(*c, spec, true), {{{0, 25000}, 0, false}, {{2000000, 25000}, 180, false}});
    auto all = detect(*c, spec, false);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0]->center, (IntVector{0, 25000}));
    EXPECT_EQ(all[1]->center, (IntVector{1000000, 25000}));
    EXPECT_EQ(all[2]->center, (IntVector{1000000, 25000}));
    EXPECT_EQ(all[3]->center, (IntVector{2000000, 25000}));
    // Stable order at one center: the first strip's end before the second strip's start.
    EXPECT_DOUBLE_EQ(all[1]->input_direction, 180);
    EXPECT_DOUBLE_EQ(all[2]->input_direction, 0);
}

TEST(PortDetection, NothingForProfilesThatDoNotFitOrEdgesOfOtherWidths) {
    zolt::ConfigGuard guard;
    auto c = drawing({{core_layer, box_ring(0, 0, 1000000, 50000)}});
    EXPECT_TRUE(detect(*c, spec_with({{200000, 0, core_layer}})).empty());  // w = W
    auto other = drawing({{core_layer, box_ring(0, 0, 1000000, 50200)}});  // 2 grid steps wider
    EXPECT_TRUE(detect(*other, spec_with({{50000, 0, core_layer}})).empty());
    EXPECT_TRUE(detect(*drawing({}), spec_with({{50000, 0, core_layer}})).empty());
}

TEST(PortDetection, RegionLimitsRawCentersAndKnownPortsAreLeftOut) {
    zolt::ConfigGuard guard;
    auto spec = spec_with({{50000, 0, core_layer}});
    auto c = drawing({{core_layer, box_ring(0, 0, 1000000, 50000)}});
    // The region includes its upper bound: the right center at x = 1000000 passes a box ending
    // there and fails one ending at 999999. The left center at x = 0 lies below the lower bound in
    // both.
    expect_ports(detect(*c, spec, true, 10.0, IntBox{{900000, -100}, {1000000, 100000}}),
                 {{{1000000, 25000}, 180, false}});
    EXPECT_TRUE(detect(*c, spec, true, 10.0, IntBox{{900000, -100}, {999999, 100000}}).empty());

    // The direction 360 equals the detected 0, so the known port is recognized modulo a full turn.
    // Detection fills its output list and leaves the component's own port map as it was.
    c->ports["known"] = std::make_shared<Port>(IntVector{0, 25000}, 360.0, spec);
    expect_ports(detect(*c, spec), {{{1000000, 25000}, 180, false}});
    EXPECT_EQ(c->ports.size(), 1u);
}

TEST(PortDetection, AsymmetricSpecKeepsTheSideWhoseProfilesAreDrawn) {
    zolt::ConfigGuard guard;
    // A core and a side strip above it: from the left end the side strip lies on the port's
    // left (plain), from the right end on its right (inverted).
    auto spec = spec_with({{50000, 0, core_layer}, {20000, 50000, side_layer}});
    // The side strip's middle is y = 75000, which is 50000 above the core's middle at 25000.
    // Facing 180 from the right end turns left into down, so the offset there reads -50000 and the
    // mirrored spec is the one that fits.
    auto c = drawing({{core_layer, box_ring(0, 0, 1000000, 50000)}, {side_layer, box_ring(0, 65000, 1000000, 85000)}});
    expect_ports(detect(*c, spec), {{{0, 25000}, 0, false}, {{1000000, 25000}, 180, true}});
    // Without the side strip neither orientation survives.
    EXPECT_TRUE(detect(*drawing({{core_layer, box_ring(0, 0, 1000000, 50000)}}), spec).empty());
}

TEST(PortDetection, MinimalTurnAngleSelectsEndEdges) {
    zolt::ConfigGuard guard;
    auto spec = spec_with({{50000, 0, core_layer}});
    // The bottom edge leaves the left end at 84 degrees.
    auto c = drawing({{core_layer, {{0, 0}, {1000000, -100000}, {1000000, 50000}, {0, 50000}}}});
    auto loose = detect(*c, spec, true, 10.0);
    ASSERT_FALSE(loose.empty());
    EXPECT_EQ(loose.front()->center, (IntVector{0, 25000}));
    // The turn at (0, 0) is about 84.3 degrees: more than 10, so the left edge counts as an end
    // above, but less than 90. The loop also passes on an empty list, as it needs just the absence
    // of a port at x = 0.
    for (const auto& port : detect(*c, spec, true, 90.0)) EXPECT_NE(port->center.x, 0);
}

TEST(PortDetection, CrossingAndCoveringProfiles) {
    zolt::ConfigGuard guard;
    // A slab wider than the port (covering) around a core (inside): both must be found.
    auto spec = spec_with({{50000, 0, core_layer}, {400000, 0, side_layer}});
    // Both rings are centered on y = 25000. The slab runs 200000 to either side, beyond the port's
    // half width of 100000, and its end edges lie on the same x as the core's.
    auto slab = drawing({{core_layer, box_ring(0, 0, 1000000, 50000)}, {side_layer, box_ring(0, -175000, 1000000, 225000)}});
    expect_ports(detect(*slab, spec), {{{0, 25000}, 0, false}, {{1000000, 25000}, 180, false}});
    // The slab shifted off the port's cross-section line: not found.
    auto shifted = drawing({{core_layer, box_ring(0, 0, 1000000, 50000)}, {side_layer, box_ring(5000, -175000, 995000, 225000)}});
    EXPECT_TRUE(detect(*shifted, spec).empty());
}

TEST(PortDetection, ManyEdgesInOnePolygon) {
    zolt::ConfigGuard guard;
    // A comb of 2000 teeth with gaps twice their width: each tooth gives one port at its tip.
    auto spec = spec_with({{50000, 0, core_layer}});
    std::vector<IntVector> ring{{0, 0}};
    const int teeth = 2000;
    for (int i = 0; i < teeth; ++i) {
        // Tooth i hangs from x + 100000 to x + 150000, so its tip is 50000 wide with its center at
        // x + 125000. The gap edge at y = 0 is 100000 long and matches nothing. The tip edge runs
        // in +x, which gives the input direction 90.
        const long x = 150000L * i;
        ring.push_back({x + 100000, 0});
        ring.push_back({x + 100000, -1000000});
        ring.push_back({x + 150000, -1000000});
        ring.push_back({x + 150000, 0});
    }
    ring.push_back({150000L * teeth, 500000});
    ring.push_back({0, 500000});
    auto c = drawing({{core_layer, std::move(ring)}});
    auto ports = detect(*c, spec);
    ASSERT_EQ(ports.size(), static_cast<std::size_t>(teeth));
    for (int i = 0; i < teeth; ++i) {
        EXPECT_EQ(ports[i]->center, (IntVector{150000L * i + 125000, -1000000}));
        EXPECT_TRUE(zolt::angle_is_multiple(ports[i]->input_direction, 90.0, 360.0));
    }
}

}  // namespace

// The route builder: crossings put into the nets they cross, and the collision judgement of
// route end refinement (only new overlaps count against a change).
#include <gtest/gtest.h>

#include <cmath>

#include "core/geometry/polygon.h"
#include "core/hierarchy/component.h"
#include "core/ports/port.h"
#include "routing/end_refinement.h"
#include "routing/routed_nets.h"

namespace zolt {
namespace {

constexpr long um = 100000;
const Layer waveguide{1, 0};

Polygon box(long x0, long y0, long x1, long y1) {
    return Polygon({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}, {});
}

std::shared_ptr<PortSpec> spec() {
    static auto s = std::make_shared<PortSpec>();
    return s;
}

const RoutePortNames names{"B0", "B1", "D0", "D1", "S0", "S1", "W", "E", "S", "N"};

std::shared_ptr<Component> crossing_component() {
    auto c = std::make_shared<Component>();
    c->name = "crossing";
    c->ports["W"] = std::make_shared<Port>(IntVector{-2 * um, 0}, 0, spec());
    c->ports["E"] = std::make_shared<Port>(IntVector{2 * um, 0}, 180, spec());
    c->ports["S"] = std::make_shared<Port>(IntVector{0, -2 * um}, 90, spec());
    c->ports["N"] = std::make_shared<Port>(IntVector{0, 2 * um}, 270, spec());
    c->structures[waveguide].push_back(std::make_shared<Polygon>(box(-2 * um, -um / 4, 2 * um, um / 4)));
    c->structures[waveguide].push_back(std::make_shared<Polygon>(box(-um / 4, -2 * um, um / 4, 2 * um)));
    return c;
}

std::shared_ptr<Reference> marker(long x, long y, double rotation) {
    auto r = std::make_shared<Reference>();
    r->origin = {x, y};
    r->rotation = rotation;
    return r;
}

std::shared_ptr<Reference> crossing_at(long x, long y) {
    static auto component = crossing_component();
    auto r = std::make_shared<Reference>(component);
    r->origin = {x, y};
    return r;
}

// A straight net from (x0, y0) to (x1, y1) along an axis: its ports sit on the end points, the
// source port facing back along the travel direction.
OpticalRouterResult straight_net(std::uint64_t key, long x0, long y0, long x1, long y1) {
    const double travel = x1 > x0 ? 0 : x1 < x0 ? 180 : y1 > y0 ? 90 : 270;
    OpticalRouterResult r;
    r.success = true;
    r.net_key = key;
    r.source_port = std::make_shared<Port>(IntVector{x0, y0}, travel + 180, spec());
    r.target_port = std::make_shared<Port>(IntVector{x1, y1}, travel, spec());
    r.items.push_back({marker(x0, y0, travel), 0, 0});
    r.items.push_back({marker(x1, y1, travel), 0, 0});
    return r;
}

void add_crossing(OpticalRouterResult& net, const std::shared_ptr<Reference>& crossing, std::int64_t crossed) {
    net.items.insert(net.items.end() - 1, RouteItem{crossing, 3, crossed});
    net.num_crossings += 1;
}

TEST(RouteCrossingInsert, CrossedNetsGetTheSameReferenceInTravelOrder) {
    // Net 0 runs along y = 0 and is crossed by nets 1 and 2 (listed after it), net 2 first along
    // net 0's travel direction although its crossing is collected last.
    std::vector<OpticalRouterResult> results;
    results.push_back(straight_net(0, 0, 0, 40 * um, 0));
    results.push_back(straight_net(1, 30 * um, -10 * um, 30 * um, 10 * um));
    results.push_back(straight_net(2, 10 * um, 10 * um, 10 * um, -10 * um));
    auto c1 = crossing_at(30 * um, 0);
    auto c2 = crossing_at(10 * um, 0);
    add_crossing(results[1], c1, 0);
    add_crossing(results[2], c2, 0);

    ErrorHandler error;
    ASSERT_TRUE(route_crossing_insert(results, names, error)) << error.message;
    const auto& items = results[0].items;
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[1].reference, c2);
    EXPECT_EQ(items[2].reference, c1);
    EXPECT_EQ(items[1].kind, 3);
    EXPECT_EQ(items[1].crossed_net, 0);
    EXPECT_EQ(results[0].num_crossings, 2);
    // The crossing nets keep their own lists.
    EXPECT_EQ(results[1].items.size(), 3u);
    EXPECT_EQ(results[1].num_crossings, 1);
    EXPECT_TRUE(route_is_straight_connected(results[0], names));
}

TEST(RouteCrossingInsert, NothingForCrossedNetsWithoutSuccess) {
    std::vector<OpticalRouterResult> results;
    results.push_back(straight_net(0, 0, 0, 40 * um, 0));
    results.push_back(straight_net(1, 30 * um, -10 * um, 30 * um, 10 * um));
    add_crossing(results[1], crossing_at(30 * um, 0), 0);
    results[0].success = false;
    ErrorHandler error;
    EXPECT_TRUE(route_crossing_insert(results, names, error));
    EXPECT_TRUE(error.ok());
    EXPECT_EQ(results[0].items.size(), 2u);
    // A crossing over a key that names no result is ignored as well.
    results[0].success = true;
    results[1].items[1].crossed_net = 9;
    EXPECT_TRUE(route_crossing_insert(results, names, error));
    EXPECT_EQ(results[0].items.size(), 2u);
}

TEST(RouteCrossingInsert, Failures) {
    struct Case {
        long cx, cy;
        bool broken_item;
        const char* message;
    } cases[] = {
        // A centre on the end point is not strictly inside the straight.
        {40 * um, 0, false, "Could not find successful route crossing (40, 0)."},
        {20 * um, 5 * um, false, "Could not find successful route crossing (20, 5)."},
        {20 * um, 0, true, "Invalid route crossing insertion path."},
    };
    for (const Case& c : cases) {
        std::vector<OpticalRouterResult> results;
        results.push_back(straight_net(0, 0, 0, 40 * um, 0));
        results.push_back(straight_net(1, c.cx, -10 * um, c.cx, 10 * um));
        add_crossing(results[1], crossing_at(c.cx, c.cy), 0);
        if (c.broken_item) results[0].items.insert(results[0].items.begin() + 1, RouteItem{marker(0, 0, 0), 7, -1});
        ErrorHandler error;
        EXPECT_FALSE(route_crossing_insert(results, names, error));
        EXPECT_EQ(error.message, c.message);
    }
}

// Sections drawn as boxes half a micrometre wide from their first port to their second, which
// lies `length` ahead and `offset` to the left.
std::shared_ptr<Component> section_between(long length, long offset) {
    auto c = std::make_shared<Component>();
    c->name = offset ? "s_bend" : "straight";
    const long half = um / 4;
    c->ports["P0"] = std::make_shared<Port>(IntVector{0, 0}, 0, spec());
    c->ports["P1"] = std::make_shared<Port>(IntVector{length, offset}, 180, spec());
    c->structures[waveguide].push_back(
        std::make_shared<Polygon>(box(0, std::min(0L, offset) - half, length, std::max(0L, offset) + half)));
    return c;
}

RouteBuildContext context(std::vector<Polygon> obstacles) {
    RouteBuildContext ctx;
    // Straights only along an axis in these fixtures: the length is the endpoint's extent.
    ctx.straight_factory = [](const Vector<long, 2>& end, const std::shared_ptr<PortSpec>&, ErrorHandler&) {
        return section_between(std::labs(end.x) + std::labs(end.y), 0);
    };
    ctx.section_factory = [](std::int64_t length, std::int64_t offset, const std::shared_ptr<PortSpec>&,
                             ErrorHandler&) { return section_between(length, offset); };
    ctx.obstacle_polygons = std::move(obstacles);
    ctx.collision_layers = {waveguide};
    return ctx;
}

TEST(NewCollisions, OnlyOverlapsTheOldGeometryLacksCount) {
    const std::vector<Polygon> obstacles{box(0, 0, 10 * um, 10 * um)};
    const std::vector<Polygon> none;
    const std::vector<Polygon> inside{box(um, um, 2 * um, 2 * um)};
    const std::vector<Polygon> inside_too{box(3 * um, 3 * um, 4 * um, 4 * um)};
    const std::vector<Polygon> outside{box(20 * um, 0, 21 * um, um)};
    const std::vector<Polygon> near{box(11 * um, 0, 12 * um, um)};
    // An overlap where the old geometry had one already is no new collision.
    EXPECT_FALSE(new_collisions(inside, inside, obstacles, 0));
    EXPECT_TRUE(new_collisions(inside, inside_too, obstacles, 0));
    EXPECT_TRUE(new_collisions(none, inside, obstacles, 0));
    EXPECT_FALSE(new_collisions(inside, outside, obstacles, 0));
    EXPECT_FALSE(new_collisions(inside, none, obstacles, 0));
    EXPECT_FALSE(new_collisions(none, inside, none, 0));
    // The clearance grows both sides.
    EXPECT_FALSE(new_collisions(none, near, obstacles, um / 2));
    EXPECT_TRUE(new_collisions(none, near, obstacles, 2 * um));
}

TEST(CandidateCollides, ChangedNetAgainstObstaclesAndOtherNets) {
    // Net 0 runs along y = 0 from x = 0 to 20; net 1 far away along y = 50. An obstacle sits at
    // y = 2..4 over the middle of net 0.
    std::vector<OpticalRouterResult> results;
    results.push_back(straight_net(0, 0, 0, 20 * um, 0));
    results.push_back(straight_net(1, 0, 50 * um, 20 * um, 50 * um));
    RouteBuildContext ctx = context({box(5 * um, 2 * um, 15 * um, 4 * um)});
    ErrorHandler error;
    RouteGeometryCache cache(results.size());
    for (std::size_t i = 0; i < results.size(); ++i) cache[i] = route_geometry(ctx, results[i], names, error);
    ASSERT_TRUE(error.ok()) << error.message;
    ASSERT_FALSE(cache[0].empty());

    auto moved = [&](long dy, std::uint64_t net) {
        std::vector<OpticalRouterResult> candidate = copy_routes_with_new_references(results);
        for (RouteItem& item : candidate[net].items) item.reference->origin.y += dy;
        candidate[net].source_port = std::make_shared<Port>(IntVector{0, (net ? 50 * um : 0) + dy}, 180, spec());
        candidate[net].target_port =
            std::make_shared<Port>(IntVector{20 * um, (net ? 50 * um : 0) + dy}, 0, spec());
        return candidate;
    };
    struct Case {
        long dy;
        std::uint64_t net;
        bool collides;
    } cases[] = {
        {-3 * um, 0, false},  // away from the obstacle
        {3 * um, 0, true},    // into it
        {50 * um, 0, true},   // onto the other net
        {-20 * um, 1, false}, // the other net into free space
    };
    for (const Case& c : cases) {
        std::vector<OpticalRouterResult> candidate = moved(c.dy, c.net);
        ComputedRouteGeometry computed;
        EXPECT_EQ(candidate_collides(ctx, results, candidate, {c.net}, {}, {}, names, cache, error, computed),
                  c.collides)
            << c.dy;
        ASSERT_EQ(computed.size(), 1u);
        EXPECT_EQ(computed[0].first, c.net);
        EXPECT_FALSE(computed[0].second.empty());
    }
    EXPECT_TRUE(error.ok()) << error.message;
}

TEST(CandidateCollides, MovedCrossingIsTestedAtItsNewPlace) {
    // Net 1 crosses net 0 at (10, 0). Moving the crossing onto an obstacle collides; the crossing's
    // own old place takes no part in the test.
    std::vector<OpticalRouterResult> results;
    results.push_back(straight_net(0, 0, 0, 20 * um, 0));
    results.push_back(straight_net(1, 10 * um, -10 * um, 10 * um, 10 * um));
    add_crossing(results[1], crossing_at(10 * um, 0), 0);
    RouteBuildContext ctx = context({box(25 * um, -um, 27 * um, um)});
    ErrorHandler error;
    RouteGeometryCache cache(results.size());
    ComputedRouteGeometry computed;
    for (double dx : {0.0, 15.0}) {
        std::vector<OpticalRouterResult> candidate = copy_routes_with_new_references(results);
        std::shared_ptr<Reference> moved = candidate[1].items[1].reference;
        moved->origin.x += static_cast<long>(dx * um);
        EXPECT_EQ(candidate_collides(ctx, results, candidate, {}, {results[1].items[1].reference}, {moved}, names,
                                     cache, error, computed),
                  dx != 0.0);
    }
    EXPECT_TRUE(error.ok());
}

TEST(RouteReconstruct, DirectNetBuildsOnePartWithItsPorts) {
    std::vector<OpticalRouterResult> results;
    results.push_back(straight_net(7, 0, 0, 20 * um, 0));
    // The end point sits 2 short of the target port: the end gap becomes a second straight.
    results[0].items.back().reference->origin.x = 18 * um;
    RouteBuildContext ctx = context({});
    Component top;
    ErrorHandler error;
    route_auto_build(ctx, top, results, names, error);
    ASSERT_TRUE(error.ok()) << error.message;
    ASSERT_EQ(top.references.size(), 1u);
    const Component& part = *top.references[0]->component;
    EXPECT_EQ(part.name, "route_auto_7");
    EXPECT_EQ(part.ports.size(), 2u);
    EXPECT_EQ(part.references.size(), 2u);
    EXPECT_EQ(top.ports.size(), 2u);

    // Without factories nothing is built, the straight factory named first.
    RouteBuildContext empty;
    Component other;
    ErrorHandler missing;
    route_auto_build(empty, other, results, names, missing);
    EXPECT_EQ(missing.message, "Straight route section requires a straight factory.");
    EXPECT_TRUE(other.references.empty());
}

TEST(ConnectRoutePorts, GapRules) {
    RouteBuildContext ctx = context({});
    int calls = 0;
    ctx.section_factory = [&calls](std::int64_t length, std::int64_t offset, const std::shared_ptr<PortSpec>&,
                                   ErrorHandler&) {
        ++calls;
        return section_between(length, offset);
    };
    const Port p(IntVector{0, 0}, 180, spec());
    struct Case {
        Port q;
        bool ok;
        const char* message;
    } cases[] = {
        {Port(IntVector{0, 0}, 0, spec()), true, ""},
        {Port(IntVector{0, 0}, 90, spec()), false,
         "Ports at (0, 0)(180\xc2\xb0) and (0, 0)(90\xc2\xb0) have non-supported input directions for direct "
         "connection."},
        {Port(IntVector{0, um}, 0, spec()), false, "Ports at (0, 0) and (0, 1) are not connected."},
        {Port(IntVector{-5 * um, um}, 0, spec()), false, "Ports at (0, 0)(180\xc2\xb0) and (-5, 1)(0\xc2\xb0) cannot be connected."},
        {Port(IntVector{5 * um, um}, 0, spec()), true, ""},
    };
    for (const Case& c : cases) {
        Component part;
        ErrorHandler error;
        EXPECT_EQ(connect_route_ports(ctx, part, p, c.q, error), c.ok) << c.message;
        EXPECT_EQ(error.message, c.message);
        EXPECT_EQ(part.references.size(), c.ok && c.q.center.x != 0 ? 1u : 0u);
    }
    // The S bend behind the current port never reached the factory.
    EXPECT_EQ(calls, 1);
}

TEST(ConnectRoutePorts, SectionPortsByName) {
    const Port p(IntVector{0, 0}, 180, spec());
    const Port q(IntVector{5 * um, 0}, 0, spec());
    // Ports named "out" and "in": the section joins the open end by "in", the smaller name.
    RouteBuildContext ctx = context({});
    ctx.straight_factory = [](const Vector<long, 2>& end, const std::shared_ptr<PortSpec>&, ErrorHandler&) {
        auto c = std::make_shared<Component>();
        c->name = "reversed";
        c->ports["out"] = std::make_shared<Port>(IntVector{0, 0}, 0, spec());
        c->ports["in"] = std::make_shared<Port>(IntVector{end.x, 0}, 180, spec());
        return c;
    };
    Component part;
    ErrorHandler error;
    ASSERT_TRUE(connect_route_ports(ctx, part, p, q, error)) << error.message;
    ASSERT_EQ(part.references.size(), 1u);
    EXPECT_EQ(reference_port(*part.references[0], "in")->center, (IntVector{0, 0}));
    EXPECT_EQ(reference_port(*part.references[0], "out")->center, (IntVector{5 * um, 0}));

    ctx.straight_factory = [](const Vector<long, 2>& end, const std::shared_ptr<PortSpec>&, ErrorHandler&) {
        auto c = section_between(end.x, 0);
        c->name = "three";
        c->ports["P2"] = std::make_shared<Port>(IntVector{0, um}, 0, spec());
        return c;
    };
    Component other;
    ErrorHandler three;
    EXPECT_FALSE(connect_route_ports(ctx, other, p, q, three));
    EXPECT_EQ(three.message, "Straight and S bends must have 2 ports for routing. Component 'three' has 3.");
    EXPECT_TRUE(other.references.empty());
}

// A net that runs down from (0, 30), turns left at the origin with a bend of radius 5 and ends
// at (20, 0); its target port lies 10 further on, `offset` above the route.
std::vector<OpticalRouterResult> bend_net(long offset) {
    static auto bend = [] {
        auto c = std::make_shared<Component>();
        c->name = "bend";
        c->ports["B0"] = std::make_shared<Port>(IntVector{-5 * um, 0}, 0, spec());
        c->ports["B1"] = std::make_shared<Port>(IntVector{0, 5 * um}, 270, spec());
        c->structures[waveguide].push_back(std::make_shared<Polygon>(box(-5 * um, -um / 4, um / 4, 5 * um)));
        return c;
    }();
    OpticalRouterResult r;
    r.success = true;
    r.source_port = std::make_shared<Port>(IntVector{0, 30 * um}, 90, spec());
    r.target_port = std::make_shared<Port>(IntVector{30 * um, offset}, 0, spec());
    auto placed = std::make_shared<Reference>(bend);
    placed->rotation = 270;
    r.items = {{marker(0, 30 * um, 270), 0, 0}, {placed, 1, -1}, {marker(20 * um, 0, 0), 0, 0}};
    std::vector<OpticalRouterResult> results;
    results.push_back(std::move(r));
    return results;
}

TEST(RouteRefine, TargetEndShiftsWithTheBendUnlessThatCollides) {
    const long o = 3 * um / 10;
    {
        std::vector<OpticalRouterResult> results = bend_net(o);
        ASSERT_TRUE(route_is_straight_connected(results[0], names));
        ErrorHandler error;
        route_refine(context({}), results, names, error);
        ASSERT_TRUE(error.ok()) << error.message;
        EXPECT_EQ(results[0].items[1].reference->origin, (IntVector{0, o}));
        EXPECT_EQ(results[0].items[2].reference->origin, (IntVector{20 * um, o}));
        const std::optional<SectionGeometry> gap = route_end_gap(results[0], RouteEnd::target);
        ASSERT_TRUE(gap);
        EXPECT_EQ(gap->offset, 0);
        EXPECT_EQ(gap->length, 10 * um);
        EXPECT_TRUE(route_is_straight_connected(results[0], names));
    }
    {
        // An obstacle just above the horizontal run: the shifted run would touch it.
        std::vector<OpticalRouterResult> results = bend_net(o);
        ErrorHandler error;
        route_refine(context({box(8 * um, 4 * um / 10, 12 * um, um)}), results, names, error);
        ASSERT_TRUE(error.ok()) << error.message;
        EXPECT_EQ(results[0].items[1].reference->origin, (IntVector{0, 0}));
        EXPECT_EQ(results[0].items[2].reference->origin, (IntVector{20 * um, 0}));
    }
}

}  // namespace
}  // namespace zolt

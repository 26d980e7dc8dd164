// Construction of the grid router: component stamps, move footprints, spans, S-bend stamps
// made on demand and direct sections between ports.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "core/geometry/rectangle.h"
#include "core/hierarchy/component.h"
#include "core/hierarchy/reference.h"
#include "core/ports/port.h"
#include "routing/optical_router.h"

namespace zolt {
namespace {

// The component carries two ports and no polygons, so stamps made from it hold port cells alone.
// Angles are input directions: they point into the component, so a port at 270 is left heading 90.
std::shared_ptr<Component> two_port(IntVector a, double da, IntVector b, double db) {
    auto c = std::make_shared<Component>();
    auto spec = std::make_shared<PortSpec>();
    c->ports["P0"] = std::make_shared<Port>(a, da, spec);
    c->ports["P1"] = std::make_shared<Port>(b, db, spec);
    return c;
}

// Ports sit half a side length from the centre and point inward, and two bars 2000 wide join the
// opposite pairs.
std::shared_ptr<Component> crossing(long half) {
    auto c = std::make_shared<Component>();
    auto spec = std::make_shared<PortSpec>();
    c->ports["W"] = std::make_shared<Port>(IntVector{-half, 0}, 0, spec);
    c->ports["E"] = std::make_shared<Port>(IntVector{half, 0}, 180, spec);
    c->ports["S"] = std::make_shared<Port>(IntVector{0, -half}, 90, spec);
    c->ports["N"] = std::make_shared<Port>(IntVector{0, half}, 270, spec);
    c->structures[{1, 0}].push_back(Rectangle::from_center({0, 0}, {2 * half, 2000}, 0));
    c->structures[{1, 0}].push_back(Rectangle::from_center({0, 0}, {2000, 2 * half}, 0));
    return c;
}

// The defaults give a router that builds without error. The bend enters along +x at (-1500, 0) and
// leaves upward at (0, 1500), which is 15 cells a side on the grid of 100. A null bend45 or cross
// leaves that component out, and an empty s_bends means no S bends can be made.
struct Settings {
    std::shared_ptr<Component> bend90 = two_port({-1500, 0}, 0, {0, 1500}, 270);
    std::shared_ptr<Component> bend45;
    std::shared_ptr<Component> cross;
    SBendFactory s_bends;
    std::int32_t span = 3;
    double proximity_cost = 1.0;
    double axis_proximity_cost = 1.0;
    std::int64_t grid = 100;
    std::int64_t offset = 0;
};

// The router is returned even when its constructor reports an error, so callers must look at the
// handler. Of the fixed costs, tests read 2.0 back from the 90° bend stamp and 4.0 from the
// crossing stamp.
std::unique_ptr<OpticalRouter> build(const Settings& s, ErrorHandler& error) {
    return std::make_unique<OpticalRouter>(s.bend90, s.bend45, s.cross, s.s_bends, s.span, 1.0, 2.0, 3.0, 4.0,
                                           s.proximity_cost, s.axis_proximity_cost, s.grid, 1000,
                                           std::vector<Layer>{}, s.offset, 0, true, error);
}

// Keeps the order of the cells, so comparisons on the result also pin the order in which a
// footprint lists them.
std::vector<std::pair<int, int>> pairs(const std::vector<GridCell>& cells) {
    std::vector<std::pair<int, int>> v;
    for (const GridCell& c : cells) v.push_back({c.x, c.y});
    return v;
}

// Each entry breaks one setting and expects the message for it. The entry with opposite bend ports
// also sets a crossing, and the bend's message is the one expected.
TEST(RouterSetup, ConstructorFailuresInOrder) {
    const struct {
        Settings settings;
        const char* message;
    } cases[] = {
        {[] { Settings s; s.bend90 = nullptr; return s; }(), "90° bend must be provided."},
        {[] { Settings s; s.grid = 1; return s; }(), "Routing grid step must be larger than one database unit."},
        {[] { Settings s; s.grid = 0; return s; }(), "Routing grid step must be larger than one database unit."},
        {[] { Settings s; s.bend90 = two_port({0, 0}, 0, {1000, 0}, 180); s.cross = crossing(100); return s; }(),
         "Ports in 90° bend must have orthogonal directions."},
        {[] { Settings s; s.bend45 = two_port({0, 0}, 0, {1000, 0}, 270); return s; }(),
         "Ports in 45° bend must have relative input directions of 135°."},
        {[] { Settings s; s.cross = two_port({0, 0}, 0, {1000, 0}, 180); return s; }(),
         "Crossing is expected to have 4 waveguide ports."},
    };
    for (const auto& c : cases) {
        // A handler keeps its first error, so sharing one between cases would hide later messages.
        ErrorHandler error;
        auto router = build(c.settings, error);
        EXPECT_TRUE(error.failed());
        EXPECT_EQ(error.message, c.message);
        // A failed bend leaves the spans off.
        EXPECT_EQ(router->occupancy.proximity_span(), 0);
    }
}

TEST(RouterSetup, SizesSpansAndFlags) {
    Settings s;
    // A negative collision offset is clamped to zero, as the check on collision_offset shows.
    s.offset = -5;
    ErrorHandler error;
    auto router = build(s, error);
    ASSERT_TRUE(error.ok()) << error.message;
    // The size is in database units, not cells: it is the distance from the corner to either port.
    EXPECT_EQ(router->bend90_size, 1500);
    EXPECT_EQ(router->collision_offset, 0);
    EXPECT_FALSE(router->diagonal_routing);
    EXPECT_EQ(router->occupancy.proximity_span(), 3);
    // No crossing: no axis span whatever its cost says.
    EXPECT_EQ(router->occupancy.axis_proximity_span(), 0);
    // Both ports fall exactly on the grid (1500 / 100 = 15), so no straight piece to the grid is
    // added to the cost passed by build.
    EXPECT_DOUBLE_EQ(router->bend90_stamp.cost, 2.0);
    // Without a 45° bend the stamp's reference stays empty and diagonal routing stays off.
    EXPECT_FALSE(router->bend45_stamp.reference.component);

    // A zero cost turns the proximity counters off whatever the span setting. NaN does not count
    // as zero and keeps the span of 4, and a negative span becomes 0.
    const struct {
        double cost;
        std::int32_t setting;
        std::int32_t span;
    } spans[] = {{0.0, 4, 0}, {NAN, 4, 4}, {1.0, -2, 0}};
    for (const auto& c : spans) {
        Settings t;
        t.proximity_cost = c.cost;
        t.span = c.setting;
        ErrorHandler e;
        EXPECT_EQ(build(t, e)->occupancy.proximity_span(), c.span) << c.cost << " " << c.setting;
    }
}

// The clearance reaches sideways by the offset rounded up to whole steps: 150 / 100 gives 2 cells
// on each side. A diagonal step is about 141.4 long, so 141 still gives 1 cell while 150 gives 2.
// Cells run from the right of the heading to its left, and diagonal moves then add the four direct
// neighbours of the cell they enter.
TEST(RouterSetup, StraightFootprints) {
    const struct {
        std::int64_t offset;
        int angle;
        std::vector<std::pair<int, int>> cells;
    } cases[] = {
        {0, 0, {{1, 0}}},
        {0, 90, {{0, 1}}},
        {0, 45, {{1, 1}, {0, 1}, {1, 2}, {2, 1}, {1, 0}}},
        {100, 0, {{1, -1}, {1, 0}, {1, 1}}},
        {150, 0, {{1, -2}, {1, -1}, {1, 0}, {1, 1}, {1, 2}}},
        {150, 180, {{-1, 2}, {-1, 1}, {-1, 0}, {-1, -1}, {-1, -2}}},
        {150, 45, {{3, -1}, {2, 0}, {1, 1}, {0, 2}, {-1, 3}, {0, 1}, {1, 2}, {2, 1}, {1, 0}}},
        {141, 45, {{2, 0}, {1, 1}, {0, 2}, {0, 1}, {1, 2}, {2, 1}, {1, 0}}},
    };
    for (const auto& c : cases) {
        Settings s;
        s.offset = c.offset;
        ErrorHandler error;
        auto router = build(s, error);
        ASSERT_TRUE(error.ok());
        // Footprints are indexed by heading in steps of 45°, so 180° is entry 4.
        const StampFootprint& fp = router->straight_clearance_footprints[c.angle / 45];
        EXPECT_EQ(pairs(fp.cells), c.cells) << c.offset << " " << c.angle;
        // Clearance widens the cells that are checked but leaves the move itself one step long.
        EXPECT_EQ(fp.exit_offset, (GridCell{direction_step(c.angle).x, direction_step(c.angle).y}));
        // The plain footprint is the entered cell alone, for every offset in the table, diagonal
        // headings included.
        EXPECT_EQ(pairs(router->straight_footprints[c.angle / 45].cells), (std::vector<std::pair<int, int>>{
                                                                              {direction_step(c.angle).x,
                                                                               direction_step(c.angle).y}}));
    }
}

// Arms of 30000 on a grid of 10000 put the ports 3 cells from the centre, so a move from port to
// port covers 6 cells and passes the centre after 3. The bend is enlarged to 5 cells a side to
// suit the coarser grid.
TEST(RouterSetup, CrossingMoves) {
    Settings s;
    s.grid = 10000;
    s.bend90 = two_port({-50000, 0}, 0, {0, 50000}, 270);
    s.cross = crossing(30000);
    ErrorHandler error;
    auto router = build(s, error);
    ASSERT_TRUE(error.ok()) << error.message;
    // Stamp ports are ordered left, right, bottom, top, so entry 0 is W and entry 3 is N.
    EXPECT_EQ(router->crossing_stamp.ports[0], (GridCell{-3, 0}));
    EXPECT_EQ(router->crossing_stamp.ports[3], (GridCell{0, 3}));
    const CrossingMove& east = router->crossing_moves[0];
    EXPECT_EQ(east.exit_offset, (GridCell{6, 0}));
    EXPECT_EQ(east.centre_offset, (GridCell{3, 0}));
    // The line leaves out the cell the move starts from and includes the one it ends on.
    EXPECT_EQ(pairs(east.line.cells),
              (std::vector<std::pair<int, int>>{{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}}));
    // The loop below indexes both lists together, so it relies on their having equal length and
    // order.
    ASSERT_EQ(east.cells.size(), router->crossing_stamp.clearance_cells.size());
    for (std::size_t i = 0; i < east.cells.size(); ++i) {
        // In the stamp's own frame x == 0 is the vertical centre line, the one an eastward move
        // crosses. Cells there carry the axis bit and the centre line flag; the others carry
        // neither, even those along the direction of travel.
        bool centre = router->crossing_stamp.clearance_cells[i].x == 0;
        EXPECT_EQ(east.cell_axis_bits[i], centre ? 4 : 0);
        EXPECT_EQ(east.cell_on_centre_line[i], centre ? 1 : 0);
    }
    // Moves are indexed by heading in steps of 90°, so entry 3 runs down. It crosses the
    // horizontal axis, which has index 0 and bit 1.
    const CrossingMove& south = router->crossing_moves[3];
    EXPECT_EQ(south.exit_offset, (GridCell{0, -6}));
    EXPECT_EQ(south.crossed_axis, 0);
    EXPECT_EQ(south.crossed_axis_bit, 1);
    // Axis counters span the crossing stamp.
    EXPECT_EQ(router->occupancy.axis_proximity_span(), 7);
    EXPECT_DOUBLE_EQ(router->crossing_stamp.cost, 4.0);
}

Port port(IntVector c, double d) { return Port(c, d, std::make_shared<PortSpec>()); }

// A section leaves the first port against its input direction, so 180 travels along +x. Length is
// measured along that travel, and offset is positive to its left: going along -x, a target 200
// higher lies to the right and gives -200. Diagonal sections take no offset, so (500, 400) has
// none, while (500, 500) has length 500 * sqrt(2), given as 707. The last two cases fail because
// the port directions are not opposite.
TEST(RouterSections, Geometry) {
    const struct {
        IntVector q;
        double dp, dq;
        bool exists;
        std::int64_t length, offset;
    } cases[] = {
        {{1000, 200}, 180, 0, true, 1000, 200},
        {{-1000, 200}, 0, 180, true, 1000, -200},
        {{300, 1000}, 270, 90, true, 1000, -300},
        {{500, 500}, 225, 45, true, 707, 0},
        {{500, 400}, 225, 45, false, 0, 0},
        {{500, -500}, 135, 315, true, 707, 0},
        {{1000, 0}, 0, 0, false, 0, 0},
        {{1000, 0}, 170, 0, false, 0, 0},
    };
    for (const auto& c : cases) {
        auto g = section_geometry(port({0, 0}, c.dp), port(c.q, c.dq));
        ASSERT_EQ(g.has_value(), c.exists) << c.dp << " " << c.dq;
        // The optional is empty for these cases and must not be dereferenced.
        if (!g) continue;
        EXPECT_EQ(g->length, c.length);
        EXPECT_EQ(g->offset, c.offset);
        // The stored angle is the first port's input direction, not the heading of travel, which
        // is 180° away.
        EXPECT_EQ(g->angle, static_cast<std::int32_t>(c.dp));
    }
}

TEST(RouterSections, CellsAndClaims) {
    Settings s;
    ErrorHandler error;
    auto router = build(s, error);
    std::vector<GridCell> out;
    // Both end cells count: 400 / 100 is 4 steps and therefore 5 cells.
    EXPECT_EQ(router->section_cells(port({0, 0}, 180), port({400, 0}, 0), nullptr, out), 5u);
    EXPECT_EQ(out.back(), (GridCell{4, 0}));
    EXPECT_EQ(router->section_cells(port({0, 0}, 225), port({300, 300}, 45), nullptr, out), 4u);
    // A sideways offset needs a factory, and with none there is no section.
    EXPECT_EQ(router->section_cells(port({0, 0}, 180), port({400, 200}, 0), nullptr, out), 0u);
    // The second port lies behind the first, so a straight section cannot reach it although the
    // directions are opposite.
    EXPECT_EQ(router->section_cells(port({0, 0}, 180), port({-400, 0}, 0), nullptr, out), 0u);

    // An S-bend section from the factory, placed on the first port and checked against the second.
    int calls = 0;
    // The section is drawn from the origin along +x, with its far port at (length, offset). The
    // router has to move it onto the real ports.
    SectionFactory factory = [&](std::int64_t length, std::int64_t offset, const std::shared_ptr<PortSpec>& spec,
                                 ErrorHandler&) {
        ++calls;
        auto c = std::make_shared<Component>();
        c->ports["A"] = std::make_shared<Port>(IntVector{0, 0}, 0, spec);
        c->ports["B"] = std::make_shared<Port>(IntVector{length, offset}, 180, spec);
        return c;
    };
    EXPECT_EQ(router->section_cells(port({0, 0}, 180), port({400, 200}, 0), factory, out), 2u);
    // Port cells only (the section has no polygons), in no fixed name order.
    std::set<std::pair<int, int>> cells;
    for (const auto& c : pairs(out)) cells.insert(c);
    EXPECT_EQ(cells, (std::set<std::pair<int, int>>{{0, 0}, {4, 2}}));
    // A factory section that does not reach the second port gives no cells.
    SectionFactory short_of = [&](std::int64_t length, std::int64_t offset, const std::shared_ptr<PortSpec>& spec,
                                  ErrorHandler& e) { return factory(length / 2, offset, spec, e); };
    EXPECT_EQ(router->section_cells(port({0, 0}, 180), port({400, 200}, 0), short_of, out), 0u);
    // Cells from the previous call are cleared on failure too, so a caller never reads stale ones.
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(calls, 2);

    // Straight along +y claims with kind 2; claiming twice and releasing once keeps one claim.
    Port a = port({0, 0}, 270), b = port({0, 300}, 90);
    // The return value is the number of cells: 0 to 300 in steps of 100 makes 4.
    EXPECT_EQ(router->claim_section(a, b, true, 7, factory), 4);
    router->claim_section(a, b, true, 7, factory);
    router->claim_section(a, b, false, 7, factory);
    // Claims are counted per net, but an owner is listed once however many claims it holds.
    EXPECT_EQ(router->occupancy.claim_owners({0, 2}, 2), (std::vector<std::uint64_t>{7}));
    EXPECT_EQ(router->occupancy.cell_claim_count({0, 2}, 7, 2), 1u);
    // Releasing must mirror claiming with the same ports and net. The second release brings the
    // count to zero and frees the cell.
    router->claim_section(a, b, false, 7, factory);
    EXPECT_FALSE(router->occupancy.is_occupied({0, 2}));
}

TEST(RouterSections, SBendStampsAreCachedByAbsoluteOffset) {
    int calls = 0;
    bool downward = false;
    Settings s;
    s.grid = 10000;
    s.bend90 = two_port({-50000, 0}, 0, {0, 50000}, 270);
    // The lambda refers to the local counter and flag, so both must outlive the router that may
    // call it. The key is an offset in database units.
    s.s_bends = [&](std::int64_t key) {
        ++calls;
        auto c = std::make_shared<Component>();
        auto spec = std::make_shared<PortSpec>();
        // With downward set, the bend ends on the opposite side from the requested offset, which
        // the router must refuse.
        long end_y = downward ? -key : key;
        c->ports["P0"] = std::make_shared<Port>(IntVector{100000, end_y}, 180, spec);
        c->ports["P1"] = std::make_shared<Port>(IntVector{0, 0}, 0, spec);
        c->structures[{1, 0}].push_back(Rectangle::from_center({50000, end_y / 2}, {100000, std::labs(end_y) + 2000}, 0));
        return c;
    };
    ErrorHandler error;
    auto router = build(s, error);
    ASSERT_TRUE(error.ok());
    // An offset of zero returns null without asking the factory, as the call count of 1 below
    // confirms.
    EXPECT_EQ(router->s_bend_stamp(0), nullptr);
    const ComponentStamp<2>* up = router->s_bend_stamp(30000);
    ASSERT_NE(up, nullptr);
    // Both signs return the same pointer, so the stamp alone does not tell which side was asked
    // for.
    EXPECT_EQ(router->s_bend_stamp(-30000), up);
    EXPECT_EQ(calls, 1);
    // The left port (smaller x) comes first, whatever the names.
    EXPECT_EQ(router->port_names[4], "P1");
    EXPECT_EQ(up->ports[0], (GridCell{0, 0}));
    EXPECT_EQ(up->ports[1], (GridCell{10, 3}));
    // Polygon S bends cost their horizontal span plus the offset, in grid steps.
    EXPECT_DOUBLE_EQ(up->cost, 13.0);

    downward = true;
    EXPECT_EQ(router->s_bend_stamp(20000), nullptr);
    // The failure is remembered under the same absolute offset, so the factory is not called again
    // and the count stays at 2.
    EXPECT_EQ(router->s_bend_stamp(-20000), nullptr);
    EXPECT_EQ(calls, 2);
    Settings none;
    ErrorHandler e;
    EXPECT_EQ(build(none, e)->s_bend_stamp(100), nullptr);
}

// On a grid of 100 the access pieces cover cells 0 to 10 and 40 to 50, so cells 5 and 45 probe the
// pieces and cell 25 the gap between them.
TEST(RouterSetup, AccessSectionsOfARoutedNetClaimAndRelease) {
    ErrorHandler error;
    Settings settings;
    auto router = build(settings, error);
    ASSERT_TRUE(error.ok()) << error.message;
    auto spec = std::make_shared<PortSpec>();
    OpticalRouterResult result;
    result.net_key = 7;
    result.source_port = std::make_shared<Port>(IntVector{0, 0}, 180, spec);
    result.target_port = std::make_shared<Port>(IntVector{5000, 0}, 0, spec);
    // Position and rotation are enough for a plain end item here; the reference has no component.
    auto marker = [](IntVector at, double rotation) {
        auto r = std::make_shared<Reference>();
        r->origin = at;
        r->rotation = rotation;
        return r;
    };
    // Grid route from x = 1000 to x = 4000; the access pieces join it to the ports.
    result.items.push_back({marker({1000, 0}, 0), 0, 0});
    result.items.push_back({marker({4000, 0}, 0), 0, 0});

    // Both pieces are straight, so an empty factory is enough.
    const std::int64_t claimed = router->claim_access_sections(result, true, SectionFactory());
    EXPECT_GT(claimed, 0);
    EXPECT_TRUE(router->occupancy.is_occupied({5, 0}));
    EXPECT_TRUE(router->occupancy.is_occupied({45, 0}));
    EXPECT_FALSE(router->occupancy.is_occupied({25, 0}));  // the grid route itself is not claimed here
    // Releasing reports the same count as claiming, which lets a caller check that the two match.
    EXPECT_EQ(router->claim_access_sections(result, false, SectionFactory()), claimed);
    EXPECT_FALSE(router->occupancy.is_occupied({5, 0}));
    EXPECT_FALSE(router->occupancy.is_occupied({45, 0}));

    // Results without both ports or both plain end items claim nothing.
    OpticalRouterResult one = result;
    one.items.pop_back();
    OpticalRouterResult no_target = result;
    no_target.target_port.reset();
    OpticalRouterResult crossing_end = result;
    crossing_end.items.back().kind = 1;
    for (const OpticalRouterResult* r : {&one, &no_target, &crossing_end}) {
        EXPECT_EQ(router->claim_access_sections(*r, true, SectionFactory()), 0);
        // The earlier claims are gone by now, so a free cell shows that the piece at the source
        // was not claimed before the result was rejected.
        EXPECT_FALSE(router->occupancy.is_occupied({5, 0}));
    }
}

}  // namespace
}  // namespace zolt

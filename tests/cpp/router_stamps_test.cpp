// Route component checks, canonical placement and stamps of the grid router.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/geometry/polygon.h"
#include "core/geometry/rectangle.h"
#include "core/hierarchy/component.h"
#include "core/ports/port.h"
#include "routing/route_stamps.h"

namespace zolt {
namespace {

struct PortDef {
    std::string name;
    IntVector center;
    double direction;
};

// All ports share one spec, and the component has no polygons until add_box supplies them.
std::shared_ptr<Component> make_component(const std::vector<PortDef>& ports) {
    auto c = std::make_shared<Component>();
    c->name = "part";
    auto spec = std::make_shared<PortSpec>();
    for (const PortDef& p : ports) c->ports[p.name] = std::make_shared<Port>(p.center, p.direction, spec);
    return c;
}

// The centre is found by integer division, so opposite corners must have even sums or the box
// shifts. For -70000 and 2000 the centre is -34000 and the width 72000.
void add_box(Component& c, Layer layer, IntVector lo, IntVector hi) {
    c.structures[layer].push_back(Rectangle::from_center({(lo.x + hi.x) / 2, (lo.y + hi.y) / 2},
                                                         {hi.x - lo.x, hi.y - lo.y}, 0));
}

// The failing rows also fix the order of the checks: port count, then alignment to 45°, then the
// relation between the ports. Directions 30 and 165 differ by 135° yet fail on alignment. Among
// the passing rows, input directions 0 and 90 mean leaving at 270, a right turn, so the reference
// is mirrored; 0 and 270 leave at 90, a left turn, and stay as drawn.
TEST(RouterComponentChecks, BendMessagesAndMirroring) {
    const struct {
        std::vector<double> directions;
        bool is_90;
        const char* message;  // null: passes
        bool reflected;
    } cases[] = {
        {{0}, true, "90° bend is expected to have 2 waveguide ports.", false},
        {{0, 90, 180}, false, "45° bend is expected to have 2 waveguide ports.", false},
        {{30, 90}, true, "Bend ports bend must be axis- or 45° aligned.", false},
        {{30, 165}, false, "Bend ports bend must be axis- or 45° aligned.", false},
        {{45, 135}, true, "Ports in 90° bend must be axis-aligned.", false},
        {{0, 180}, true, "Ports in 90° bend must have orthogonal directions.", false},
        {{0, 270}, false, "Ports in 45° bend must have relative input directions of 135°.", false},
        {{0, 90}, true, nullptr, true},
        {{0, 270}, true, nullptr, false},
        {{0, 225}, false, nullptr, false},
        {{0, 135}, false, nullptr, true},
    };
    for (const auto& c : cases) {
        std::vector<PortDef> ports;
        for (std::size_t i = 0; i < c.directions.size(); ++i)
            ports.push_back({"P" + std::to_string(i), {static_cast<long>(i) * 1000, 0}, c.directions[i]});
        Reference r(make_component(ports));
        std::string names[2];
        ErrorHandler error;
        bool ok = check_route_component(r, names, c.is_90, error);
        EXPECT_EQ(ok, c.message == nullptr) << c.directions[0] << " " << c.directions.size();
        if (c.message) {
            EXPECT_EQ(error.message, c.message);
            // A rejected component is not moved.
            EXPECT_EQ(r.origin, (IntVector{0, 0}));
        } else {
            EXPECT_EQ(r.x_reflection, c.reflected);
            EXPECT_EQ(names[0], "P0");
        }
    }
    // A stored error is never replaced.
    Reference r(make_component({{"A", {0, 0}, 0}}));
    std::string names[2];
    ErrorHandler error;
    // This component has one port and would fail the count check, so the message shows which of
    // the two errors was kept.
    error.error("first");
    EXPECT_FALSE(check_route_component(r, names, true, error));
    EXPECT_EQ(error.message, "first");
}

// The corner is where the lines through the two ports meet: y = 0 from the first and x = 500 from
// the second. Moving (500, 0) to the origin gives the shift of -500, and both arms end up 1500
// long.
TEST(RouterComponentChecks, CanonicalPlacementPutsTheCornerAtTheOrigin) {
    Reference r(make_component({{"a", {-1000, 0}, 0}, {"b", {500, 1500}, 270}}));
    std::string names[2];
    ErrorHandler error;
    ASSERT_TRUE(check_route_component(r, names, true, error));
    EXPECT_EQ(r.origin, (IntVector{-500, 0}));
    EXPECT_EQ(r.get_port("a").front()->center, (IntVector{-1500, 0}));
    EXPECT_EQ(r.get_port("b").front()->center, (IntVector{0, 1500}));

    // Drawn clockwise (entering +x, leaving -y): mirrored into the counter-clockwise form.
    Reference m(make_component({{"a", {-1000, 0}, 0}, {"b", {0, -1000}, 90}}));
    ASSERT_TRUE(check_route_component(m, names, true, error));
    EXPECT_EQ(m.get_port("a").front()->center, (IntVector{-1000, 0}));
    EXPECT_EQ(m.get_port("b").front()->center, (IntVector{0, 1000}));
    // Mirroring can leave an angle such as -90, so it is brought into the range 0 to 360 before
    // the comparison.
    EXPECT_NEAR(std::fmod(m.get_port("b").front()->input_direction + 360.0, 360.0), 270.0, 1e-9);
}

// The rows follow the order of the checks: count, alignment, two ports on each axis, then a common
// centre. With ports at -500 and 600 the horizontal pair is centred on x = 50 while the vertical
// pair is centred on 0.
TEST(RouterComponentChecks, Crossings) {
    const struct {
        std::vector<PortDef> ports;
        const char* message;
    } cases[] = {
        {{{"a", {0, 0}, 0}}, "Crossing is expected to have 4 waveguide ports."},
        {{{"a", {-500, 0}, 0}, {"b", {500, 0}, 180}, {"c", {0, -500}, 45}, {"d", {0, 500}, 270}},
         "Crossing ports must be axis-aligned."},
        {{{"a", {-500, 0}, 0}, {"b", {500, 0}, 180}, {"c", {0, -500}, 0}, {"d", {0, 500}, 270}},
         "Crossing must have 2 horizontal and 2 vertical ports."},
        {{{"a", {-500, 0}, 0}, {"b", {600, 0}, 180}, {"c", {0, -500}, 90}, {"d", {0, 500}, 270}},
         "Crossing must have symmetrically placed ports around the center."},
        {{{"a", {500, 1000}, 180}, {"b", {-500, 1000}, 0}, {"c", {0, 1500}, 270}, {"d", {0, 500}, 90}}, nullptr},
        // The groups need not face each other.
        {{{"a", {-500, 0}, 0}, {"b", {500, 0}, 0}, {"c", {0, -500}, 90}, {"d", {0, 500}, 90}}, nullptr},
    };
    for (const auto& c : cases) {
        Reference r(make_component(c.ports));
        std::string names[4];
        ErrorHandler error;
        bool ok = check_crossing_component(r, names, error);
        EXPECT_EQ(ok, c.message == nullptr);
        if (c.message) {
            EXPECT_EQ(error.message, c.message);
        }
    }
    // This crossing is centred on (0, 1000) and its names are out of order. The names must come
    // back as left, right, bottom, top, and the origin must cancel the centre.
    Reference r(make_component(cases[4].ports));
    std::string names[4];
    ErrorHandler error;
    ASSERT_TRUE(check_crossing_component(r, names, error));
    EXPECT_EQ((std::vector<std::string>{names, names + 4}), (std::vector<std::string>{"b", "a", "d", "c"}));
    EXPECT_EQ(r.origin, (IntVector{0, -1000}));
}

// Drops order and repeats, because a port cell may appear both among the polygon cells and at the
// end of the list.
std::set<std::pair<int, int>> as_set(const std::vector<GridCell>& cells) {
    std::set<std::pair<int, int>> s;
    for (const GridCell& c : cells) s.insert({c.x, c.y});
    return s;
}

TEST(RouterStamps, BendStampCellsWindowAndFootprints) {
    // An L of waveguide around a 90° corner of radius 5 cells (grid 10000), with a stub
    // beyond port 0 that the window drops.
    auto c = make_component({{"P0", {-50000, 0}, 0}, {"P1", {0, 50000}, 270}});
    // The box runs to -70000, which is 2 cells past port 0 at -50000. Its half width of 2000 is
    // under half a step, so it covers a single row of cells.
    add_box(*c, {1, 0}, {-70000, -2000}, {2000, 2000});
    add_box(*c, {1, 0}, {-2000, -2000}, {2000, 50000});
    // The values are grid step, collision layers, clearance and length cost. With the layer list
    // empty, polygons on any layer count, so the boxes on {1, 0} are used.
    RouterGeometry geometry{10000, {}, 0, 1.0};
    ComponentStamp<2> stamp;
    stamp.reference.component = c;
    std::string names[2];
    ErrorHandler error;
    // The check must come before create_stamp: it places the reference with the corner at the
    // origin and fills the names that the stamp reads.
    ASSERT_TRUE(check_route_component(stamp.reference, names, true, error));
    stamp.cost = 3.0;
    ASSERT_TRUE(create_stamp<2>(geometry, stamp, names, PathEventKind::bend90, error)) << error.message;
    EXPECT_TRUE(error.ok());
    // Both ports are exactly on the grid, so nothing is added to the preset cost.
    EXPECT_DOUBLE_EQ(stamp.cost, 3.0);
    EXPECT_EQ(stamp.ports[0], (GridCell{-5, 0}));
    EXPECT_EQ(stamp.ports[1], (GridCell{0, 5}));
    std::set<std::pair<int, int>> expected;
    for (int x = -5; x <= 0; ++x) expected.insert({x, 0});
    for (int y = 0; y <= 5; ++y) expected.insert({0, y});
    EXPECT_EQ(as_set(stamp.cells), expected);
    // The lists end with the port cells.
    ASSERT_GE(stamp.cells.size(), 2u);
    EXPECT_EQ(stamp.cells[stamp.cells.size() - 2], stamp.ports[0]);
    EXPECT_EQ(stamp.cells.back(), stamp.ports[1]);

    // The first index is the heading in steps of 45° and the second the side of the turn, with 1
    // for left and 0 for right.
    const StampFootprint& left = stamp.footprints[0][1];
    const StampFootprint& right = stamp.footprints[0][0];
    ASSERT_EQ(left.cells.size(), stamp.cells.size());
    for (std::size_t i = 0; i < left.cells.size(); ++i) {
        // Footprints are relative to the entry port, so port 0 at (-5, 0) moves to the origin and
        // every cell shifts by 5. The right turn is the same list mirrored in y, cell for cell.
        EXPECT_EQ(left.cells[i], (GridCell{stamp.cells[i].x + 5, stamp.cells[i].y}));
        EXPECT_EQ(right.cells[i], (GridCell{left.cells[i].x, -left.cells[i].y}));
    }
    // The exit is port 1 minus port 0: (0, 5) - (-5, 0).
    EXPECT_EQ(left.exit_offset, (GridCell{5, 5}));
    // Index 2 is the same left turn entered heading up, which rotates (5, 5) by 90° into (-5, 5).
    EXPECT_EQ(stamp.footprints[2][1].exit_offset, (GridCell{-5, 5}));
    EXPECT_EQ((std::vector<int>{left.box, left.box + 4}), (std::vector<int>{0, 0, 5, 5}));
    std::vector<GridCell> placed;
    left.place({100, 200}, placed);
    // Placing adds the given cell to each entry. The last one is the exit port, (100, 200) + (5,
    // 5).
    EXPECT_EQ(placed.back(), (GridCell{105, 205}));
}

// An arm of 125000 ends halfway between two grid cells. The stamp must reach outward to a grid
// cell, never into the bend, and the extra straight is charged by its length.
TEST(RouterStamps, SnapWalksChargeTheStraightToTheGrid) {
    auto c = make_component({{"P0", {-125000, 0}, 0}, {"P1", {0, 125000}, 270}});
    RouterGeometry geometry{10000, {}, 0, 2.0};
    ComponentStamp<2> stamp;
    stamp.reference.component = c;
    std::string names[2];
    ErrorHandler error;
    ASSERT_TRUE(check_route_component(stamp.reference, names, true, error));
    ASSERT_TRUE(create_stamp<2>(geometry, stamp, names, PathEventKind::bend90, error));
    // Port 0 at -12.5 cells: its cell -12 lies inside the bend and moves out to -13 (half a
    // step); port 1 at 12.5 rounds up to 13 already (half a step). Both at length cost 2.
    EXPECT_EQ(stamp.ports[0], (GridCell{-13, 0}));
    EXPECT_EQ(stamp.ports[1], (GridCell{0, 13}));
    // Each half step costs 0.5 * 2 = 1, and the two ports together give 2.
    EXPECT_DOUBLE_EQ(stamp.cost, 2.0);
    EXPECT_EQ(stamp.origin, (GridCell{-13, 0}));
    // Cells -13 to 0 inclusive make 14.
    EXPECT_EQ(stamp.size[0], 14);
    // Without polygons the stamp holds only the port cells.
    EXPECT_EQ(stamp.cells, (std::vector<GridCell>{{-13, 0}, {0, 13}}));
}

// Polygons outside the collision layers are a warning, not an error: the stamp is still made, but
// it holds the port cells alone and cannot detect collisions along the bend.
TEST(RouterStamps, MissingCollisionLayersWarn) {
    auto c = make_component({{"P0", {-50000, 0}, 0}, {"P1", {0, 50000}, 270}});
    add_box(*c, {1, 0}, {-50000, -2000}, {2000, 50000});
    RouterGeometry geometry{10000, {Layer{9, 0}}, 0, 1.0};
    ComponentStamp<2> stamp;
    stamp.reference.component = c;
    std::string names[2];
    ErrorHandler error;
    ASSERT_TRUE(check_route_component(stamp.reference, names, true, error));
    EXPECT_TRUE(create_stamp<2>(geometry, stamp, names, PathEventKind::bend90, error));
    EXPECT_EQ(error.level, ErrorHandler::warning_level);
    EXPECT_EQ(error.message, "90° bend contains no polygons in the provided 'collision_layers'. Collisions cannot be "
                             "calculated for this route section.");
    EXPECT_EQ(stamp.cells.size(), 2u);

    // On the right layer, with clearance the grown polygons cover more cells.
    RouterGeometry on_layer{10000, {Layer{1, 0}}, 10000, 1.0};
    ComponentStamp<2> grown;
    grown.reference.component = c;
    ErrorHandler ok;
    // The new stamp has its own reference, which needs its own check and placement although the
    // component is shared.
    ASSERT_TRUE(check_route_component(grown.reference, names, true, ok));
    ASSERT_TRUE(create_stamp<2>(on_layer, grown, names, PathEventKind::bend90, ok));
    EXPECT_TRUE(ok.ok());
    EXPECT_GT(as_set(grown.clearance_cells).size(), as_set(grown.cells).size());
    // Clearance may add cells but must not lose any of the plain ones.
    for (const auto& cell : as_set(grown.cells)) EXPECT_TRUE(as_set(grown.clearance_cells).count(cell));
}

TEST(RouterStamps, ReferenceCellsArePolygonsThenPorts) {
    auto c = make_component({{"P0", {0, 0}, 0}, {"P1", {40000, 0}, 180}});
    RouterGeometry geometry{10000, {}, 0, 1.0};
    Reference bare(c);
    // Two rows 100000 apart put the second copy 10 cells higher, so the two ports give four cells.
    bare.repetition.rows = 2;
    bare.repetition.spacing = {0, 100000};
    // The list starts with a stray cell to show that reference_cells replaces the contents instead
    // of appending.
    std::vector<GridCell> out{{7, 7}};
    EXPECT_EQ(reference_cells(geometry, bare, out), 4u);
    EXPECT_EQ(as_set(out), (std::set<std::pair<int, int>>{{0, 0}, {4, 0}, {0, 10}, {4, 10}}));

    add_box(*c, {1, 0}, {0, -2000}, {40000, 2000});
    Reference solid(c);
    // The bar covers cells 0 to 4, and the two ports are listed again after them: 5 + 2 = 7
    // entries but 5 distinct cells.
    EXPECT_EQ(reference_cells(geometry, solid, out), 7u);
    EXPECT_EQ(as_set(out).size(), 5u);
}

}  // namespace
}  // namespace zolt

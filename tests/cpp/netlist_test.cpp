// Instances, virtual connections, netlist extraction, reference ports and queries.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "config_guard.h"
#include "core/circuit/netlist.h"
#include "core/circuit/reference_ports.h"
#include "core/geometry/rectangle.h"
#include "core/hierarchy/component.h"
#include "core/hierarchy/connectivity_query.h"
#include "core/hierarchy/virtual_connections.h"
#include "core/ports/port.h"
#include "core/ports/port3d.h"
#include "core/ports/terminal.h"
#include "core/technology/technology.h"

namespace {

using zolt::Component;
using zolt::InstancePort;
using zolt::IntVector;
using zolt::Port;
using zolt::PortSpec;
using zolt::Reference;

// Builds a port spec whose profiles are stored under generated keys for unnamed profiles, numbered
// by position. Two specs made from the same arguments are separate objects with equal content.
std::shared_ptr<PortSpec> spec_with(std::vector<zolt::PathProfile> profiles, std::uint32_t modes = 1) {
    auto spec = std::make_shared<PortSpec>();
    spec->width = 200000;
    spec->num_modes = modes;
    for (std::size_t i = 0; i < profiles.size(); ++i) spec->path_profiles[zolt::unnamed_profile_key(i)] = profiles[i];
    return spec;
}

// Shared by the tests below. strip and wide differ just in the profile's 50000 against 80000,
// which yields a butt coupling where the two meet; two_mode differs from strip in the number of
// modes, which makes a connection invalid.
const auto strip = spec_with({{50000, 0, {1, 0}}});
const auto wide = spec_with({{80000, 0, {1, 0}}});
const auto two_mode = spec_with({{50000, 0, {1, 0}}}, 2);

// Each component gets a Technology of its own, so no test depends on components sharing one.
std::shared_ptr<Component> make(const std::string& name) {
    auto c = std::make_shared<Component>();
    c->name = name;
    c->technology = std::make_shared<zolt::Technology>();
    return c;
}

// A straight guide from (0, 0) facing 0 to (10, 0) facing 180.
std::shared_ptr<Component> guide(const std::string& name, const std::shared_ptr<PortSpec>& spec = strip) {
    auto c = make(name);
    c->ports["a"] = std::make_shared<Port>(IntVector{0, 0}, 0.0, spec);
    c->ports["b"] = std::make_shared<Port>(IntVector{1000000, 0}, 180.0, spec);
    return c;
}

// Appends a reference and returns it, so that tests can name it later by identity. The order of
// calls sets the instance numbers. Repetitions are 2000000 apart, twice the length of a guide, so
// copies within one grid do not touch.
std::shared_ptr<Reference> place(Component& parent, const std::shared_ptr<Component>& child, IntVector origin = {},
                                 std::uint32_t columns = 1, std::uint32_t rows = 1) {
    auto r = std::make_shared<Reference>(child);
    r->origin = origin;
    r->repetition.columns = columns;
    r->repetition.rows = rows;
    r->repetition.spacing = {2000000, 2000000};
    parent.references.push_back(r);
    return r;
}

// Puts the smaller end first in each pair and then sorts the pairs, so that expectations do not
// depend on the order in which connections were found.
std::vector<zolt::InstancePortPair> sorted(std::vector<zolt::InstancePortPair> pairs) {
    for (auto& p : pairs)
        if (p.second < p.first) std::swap(p.first, p.second);
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}

// References A (2 x 1), B (no component) and C.
struct ThreeReferences {
    std::shared_ptr<Component> cell = guide("cell");
    std::shared_ptr<Component> top = make("top");
    std::shared_ptr<Reference> a, b, c;
    ThreeReferences() {
        a = place(*top, cell, {}, 2, 1);
        b = std::make_shared<Reference>();
        top->references.push_back(b);
        c = place(*top, cell, {0, 5000000});
    }
};

TEST(Instances, NumberingSkipsReferencesWithoutComponent) {
    ThreeReferences f;
    zolt::InstanceMap map;
    std::vector<zolt::InstanceRef> list;
    zolt::get_instance_maps(*f.top, map, list);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].reference, f.a);
    EXPECT_EQ(list[1].reference, f.a);
    EXPECT_EQ(list[1].repetition_index, 1u);
    EXPECT_EQ(list[2].reference, f.c);
    std::uint64_t index = 0;
    EXPECT_TRUE(map.find(f.c.get(), 0, index));
    EXPECT_EQ(index, 2u);
    // Reference a has repetitions 0 and 1, so 2 is out of range and must not run on into the
    // instance of c.
    EXPECT_FALSE(map.find(f.a.get(), 2, index));
    EXPECT_FALSE(map.find(f.b.get(), 0, index));

    // A reference standing twice keeps the numbers of its first occurrence.
    f.top->references.push_back(f.a);
    // The same map and list are passed again and must be refilled from scratch: 3 + 2 = 5 entries,
    // not 8.
    zolt::get_instance_maps(*f.top, map, list);
    EXPECT_EQ(list.size(), 5u);
    EXPECT_TRUE(map.find(f.a.get(), 1, index));
    EXPECT_EQ(index, 1u);

    // Each instance is a single reference of its own: the repetition is reduced to one and its
    // offset goes into the origin, here one column of spacing.
    auto instances = zolt::build_instances(*f.top, map);
    ASSERT_EQ(instances.size(), 5u);
    EXPECT_EQ(instances[1]->origin, (IntVector{2000000, 0}));
    EXPECT_EQ(instances[1]->repetition.count(), 1u);
}

TEST(VirtualConnections, AddAndRemoveByInstance) {
    ThreeReferences f;
    zolt::ErrorHandler error;
    // With three instances the valid indices are 0 to 2, so 3 is refused with a warning and
    // nothing is stored.
    EXPECT_FALSE(zolt::add_virtual_connection_by_instance(*f.top, {0, "a"}, {3, "b"}, error));
    EXPECT_EQ(error.level, 1);
    EXPECT_EQ(error.message, "Virtual connection between instances 0 and 3 is invalid for component with 3 valid instances.");
    EXPECT_TRUE(f.top->virtual_connections.empty());

    zolt::ErrorHandler quiet;
    // Indices are checked when a connection is added, port names are not, and duplicates are kept.
    // An unknown port shows up later, when the connection is resolved.
    EXPECT_TRUE(zolt::add_virtual_connection_by_instance(*f.top, {0, "missing"}, {2, "a"}, quiet));
    EXPECT_TRUE(zolt::add_virtual_connection_by_instance(*f.top, {0, "missing"}, {2, "a"}, quiet));
    EXPECT_TRUE(zolt::add_virtual_connection_by_instance(*f.top, {1, "b"}, {0, "missing"}, quiet));
    EXPECT_TRUE(zolt::add_virtual_connection_by_instance(*f.top, {1, "b"}, {2, "b"}, quiet));
    EXPECT_TRUE(quiet.ok());
    ASSERT_EQ(f.top->virtual_connections.size(), 4u);
    EXPECT_EQ(f.top->virtual_connections[0].first.reference, f.a);
    EXPECT_EQ(f.top->virtual_connections[0].second.reference, f.c);

    auto listed = zolt::virtual_connections_by_instance(*f.top);
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed[2].first.index, 1u);
    EXPECT_EQ(listed[2].second.name, "missing");

    EXPECT_FALSE(zolt::remove_virtual_connection_by_instance(*f.top, {3, "a"}));
    // Removes every connection that has this end on either side: the two duplicates and the third
    // one, where it comes second. Just the link between 'b' of instance 1 and 'b' of instance 2 is
    // left.
    EXPECT_TRUE(zolt::remove_virtual_connection_by_instance(*f.top, {0, "missing"}));
    ASSERT_EQ(f.top->virtual_connections.size(), 1u);
    EXPECT_EQ(f.top->virtual_connections[0].first.port_name, "b");
    // By reference: an equal but different reference object removes nothing.
    auto twin = std::make_shared<Reference>(*f.c);
    EXPECT_FALSE(zolt::remove_virtual_connection(*f.top, {twin, "b", 0}));
    EXPECT_TRUE(zolt::remove_virtual_connection(*f.top, {f.c, "b", 0}));
    EXPECT_TRUE(f.top->virtual_connections.empty());
}

TEST(VirtualConnections, ResolutionWarnings) {
    ThreeReferences f;
    // Points to a known component but is not placed in top, so it has no instance.
    auto outsider = std::make_shared<Reference>(f.cell);
    auto grid = std::make_shared<Reference>(f.cell);
    // Four repetitions, 0 to 3, which puts the index 5 used below out of range.
    grid->repetition = {2, 2, {2000000, 2000000}};
    f.top->references.push_back(grid);
    auto odd = guide("odd", two_mode);
    auto odd_ref = place(*f.top, odd, {0, 9000000});
    zolt::InstanceMap map;
    zolt::instance_map(*f.top, map);

    // Each row has one connection and its warning. In the third row both ends are bad and the
    // first one is reported. Repetition 0 is described without a '#' number.
    struct Case {
        zolt::VirtualConnection connection;
        const char* message;
    } cases[] = {
        {{{outsider, "a", 0}, {f.c, "a", 0}}, "Virtual connection to reference to 'cell' ignored (invalid reference)."},
        {{{grid, "a", 5}, {f.c, "a", 0}}, "Virtual connection to reference #5 to 'cell' ignored (invalid reference)."},
        {{{f.a, "zz", 1}, {outsider, "a", 0}},
         "Virtual connection to reference #1 to 'cell' at port 'zz' ignored (port not found)."},
        {{{nullptr, "a", 0}, {f.c, "a", 0}}, "Virtual connection to reference to '' ignored (invalid reference)."},
        {{{f.a, "a", 1}, {odd_ref, "b", 0}},
         "Virtual connection between reference #1 to 'cell' at port 'a' and reference to 'odd' at port 'b' ignored "
         "(ports with different numbers of modes)."},
    };
    for (const auto& c : cases) {
        InstancePort x, y;
        zolt::ErrorHandler error;
        EXPECT_FALSE(zolt::resolve_connection(c.connection, map, x, y, true, error));
        EXPECT_EQ(error.message, c.message);
        zolt::ErrorHandler silent;
        // Without the warn flag the connection is still refused, but no message is set.
        EXPECT_FALSE(zolt::resolve_connection(c.connection, map, x, y, false, silent));
        EXPECT_TRUE(silent.ok());
        f.top->virtual_connections.push_back(c.connection);
    }
    f.top->virtual_connections.push_back({{f.a, "b", 0}, {f.c, "a", 0}});
    // The result follows the stored order and leaves out the valid connection added last, so the
    // fifth entry is the one with unequal mode counts.
    auto invalid = zolt::invalid_virtual_connections(*f.top);
    ASSERT_EQ(invalid.size(), 5u);
    EXPECT_EQ(invalid[4].second.reference, odd_ref);
    // Listed by instance: only the mode mismatch and the valid one have both ends as instances.
    EXPECT_EQ(zolt::virtual_connections_by_instance(*f.top).size(), 2u);
}

TEST(VirtualConnections, PlanarPortHidesBeamPortAndDescriptions) {
    auto cell = guide("cell");
    auto mode = std::make_shared<zolt::GaussianMode>(100000.0, 0.0, 0.0, 1e-3);
    // The name 'a' now exists among the planar ports and the beam ports; resolving it must pick
    // the planar one.
    cell->ports3d["a"] = std::make_shared<zolt::Port3D>(zolt::IntVector3{{{0, 0, 0}}}, zolt::RealVector3{{{1, 0, 0}}}, mode);
    cell->ports3d["beam"] =
        std::make_shared<zolt::Port3D>(zolt::IntVector3{{{150000, 0, 250000}}}, zolt::RealVector3{{{1, 0, 0}}}, mode);
    auto top = make("top");
    auto r = place(*top, cell, {100000, 0});
    zolt::InstanceMap map;
    auto instances = zolt::build_instances(*top, map);
    InstancePort port;
    zolt::ErrorHandler error;
    ASSERT_TRUE(zolt::resolve_end({r, "a", 0}, map, port, true, error));
    EXPECT_EQ(port.num_modes, strip->num_modes);

    // Positions are those of the placed instance. The beam port at x = 150000 moved by 100000
    // prints as 2.5, and 'b' at 1000000 prints as 11. An unknown name is described without a
    // position.
    auto describe = [&](const std::string& name) {
        std::ostringstream out;
        zolt::describe_instance_port(out, instances, {0, name});
        return out.str();
    };
    EXPECT_EQ(describe("b"), "'b' at (11, 0) from reference to 'cell'");
    EXPECT_EQ(describe("beam"), "'beam' at (2.5, 0, 2.5) from reference to 'cell'");
    EXPECT_EQ(describe("none"), "'none' from reference to 'cell'");
}

TEST(Netlist, ConnectionsButtCouplingsAndUnconnectedPorts) {
    zolt::ConfigGuard guard;
    auto top = make("top");
    auto cell = guide("cell");
    place(*top, cell);                      // 0: b at x = 10
    place(*top, cell, {1000000, 0});        // 1: a at 10 (connected), b at 20
    place(*top, guide("fat", wide), {2000000, 0});  // 2: a at 20 (butt coupled), b at 30
    place(*top, cell, {3000000, 0});        // 3: a at 30: the port of "fat" is wider: butt coupling
    zolt::ErrorHandler error;
    // The two flags turn on warnings about unmatched ports and the use of virtual connections, in
    // that order.
    auto netlist = zolt::get_netlist(*top, error, true, true);
    EXPECT_EQ(netlist.instances.size(), 4u);
    // The third value of each end is its number of modes.
    EXPECT_EQ(sorted(netlist.connections), (std::vector<zolt::InstancePortPair>{{{0, "b", 1}, {1, "a", 1}}}));
    EXPECT_EQ(sorted(netlist.butt_couplings),
              (std::vector<zolt::InstancePortPair>{{{1, "b", 1}, {2, "a", 1}}, {{2, "b", 1}, {3, "a", 1}}}));
    // Two ends remain: instance 0's a at (0, 0) and instance 3's b at (40, 0).
    EXPECT_EQ(error.level, 1);
    // rfind with position 0 tests whether the message starts with the text. The two ports are then
    // searched for separately, so their order in the message is left open.
    EXPECT_EQ(error.message.rfind("These ports are not connected and will be ignored: ", 0), 0u) << error.message;
    EXPECT_NE(error.message.find("'a' at (0, 0) from reference to 'cell'"), std::string::npos);
    EXPECT_NE(error.message.find("'b' at (40, 0) from reference to 'cell'"), std::string::npos);

    zolt::ErrorHandler quiet;
    zolt::get_netlist(*top, quiet, false, true);
    EXPECT_TRUE(quiet.ok());
}

TEST(Netlist, SameDirectionAndCrowdedCenters) {
    zolt::ConfigGuard guard;
    auto top = make("top");
    auto cell = guide("cell");
    auto single = make("single");
    single->ports["p"] = std::make_shared<Port>(IntVector{0, 0}, 0.0, strip);
    // Both copies put their port at the same point facing the same way. Equal specs and centers
    // are not enough: the ports have to face each other, so they neither connect nor couple.
    place(*top, single);
    place(*top, single);
    zolt::ErrorHandler error;
    auto netlist = zolt::get_netlist(*top, error, true, true);
    EXPECT_TRUE(netlist.connections.empty());
    EXPECT_TRUE(netlist.butt_couplings.empty());
    EXPECT_EQ(error.message.rfind("These ports are not connected", 0), 0u);

    // Three compatible ports at one center: the first two in candidate order connect.
    auto crowd = make("crowd");
    place(*crowd, cell);
    place(*crowd, cell, {1000000, 0});
    place(*crowd, cell, {1000000, 0});
    zolt::ErrorHandler warnings;
    // 'b' of instance 0 could pair with 'a' of instance 1 or of instance 2. The earlier one wins,
    // a port is used once, and the 'a' of instance 2 ends up in the warning.
    auto crowded = zolt::get_netlist(*crowd, warnings, true, false);
    EXPECT_EQ(sorted(crowded.connections), (std::vector<zolt::InstancePortPair>{{{0, "b", 1}, {1, "a", 1}}}));
    EXPECT_NE(warnings.message.find("'a' at (10, 0) from reference to 'cell'"), std::string::npos);
}

TEST(Netlist, ComponentPortsExposeInstancePorts) {
    zolt::ConfigGuard guard;
    auto top = make("top");
    auto cell = guide("cell");
    auto r0 = place(*top, cell);
    auto r1 = place(*top, cell, {0, 3000000});
    top->ports["in"] = std::make_shared<Port>(IntVector{0, 0}, 0.0, strip);
    // Sits on 'a' of r1 but faces 180 instead of 0. A component port must agree with the instance
    // port in direction as well as center, so it exposes nothing.
    top->ports["wrong"] = std::make_shared<Port>(IntVector{0, 3000000}, 180.0, strip);
    // A virtual connection to a port the component exposes is dropped silently; one between
    // two free ports is accepted.
    top->virtual_connections.push_back({{r0, "a", 0}, {r1, "b", 0}});
    top->virtual_connections.push_back({{r0, "b", 0}, {r1, "b", 0}});
    // Its first end is already taken by the connection before it, so this one is dropped; the
    // order of the list decides which of the two survives.
    top->virtual_connections.push_back({{r0, "b", 0}, {r1, "a", 0}});
    zolt::ErrorHandler error;
    auto netlist = zolt::get_netlist(*top, error, true, true);
    ASSERT_EQ(netlist.ports.size(), 1u);
    EXPECT_EQ(netlist.ports.at({0, "a", 1}), "in");
    // 'a' of r1 is free as well, but the message holds just the warning about the component port.
    // That port has to be removed before the other warning can be seen.
    EXPECT_EQ(error.message,
              "Port 'wrong' at (0, 30) from component 'top' does not match any reference ports and will be ignored.");
    EXPECT_EQ(netlist.virtual_connections, (std::vector<zolt::InstancePortPair>{{{0, "b", 1}, {1, "b", 1}}}));

    // Only the one port left free is reported.
    top->ports.erase("wrong");
    zolt::ErrorHandler second;
    zolt::get_netlist(*top, second, true, true);
    EXPECT_EQ(second.message, "Port 'a' at (0, 30) from reference to 'cell' is not connected and will be ignored.");
    // With virtual connections off, 'b' of both references is free again next to 'a' of r1. Three
    // ports are left, so the plural wording is used.
    zolt::ErrorHandler without;
    auto plain = zolt::get_netlist(*top, without, true, false);
    EXPECT_TRUE(plain.virtual_connections.empty());
    EXPECT_EQ(without.message.rfind("These ports are not connected", 0), 0u);
}

TEST(Netlist, VirtualConnectionWarningsIgnoreTheWarnFlag) {
    auto top = make("top");
    auto r = place(*top, guide("cell"));
    top->virtual_connections.push_back({{r, "nope", 0}, {r, "a", 0}});
    zolt::ErrorHandler error;
    // Warnings about unmatched ports are off here, yet the broken connection must still be
    // reported.
    zolt::get_netlist(*top, error, false, true);
    EXPECT_EQ(error.message, "Virtual connection to reference to 'cell' at port 'nope' ignored (port not found).");
}

TEST(Netlist, TerminalsOfInstancesAndOfTheirPorts) {
    zolt::ConfigGuard guard;
    auto cell = make("cell");
    auto pad = zolt::Rectangle::from_center({0, 0}, {100000, 100000}, 0.0);
    cell->terminals["pad"] = std::make_shared<zolt::Terminal>(zolt::Layer{5, 0}, pad);
    auto named = std::make_shared<PortSpec>();
    // The named profile together with an electrical spec lets the port supply a terminal called
    // 'sig', which is how port_terminals finds one below.
    named->width = 200000;
    named->path_profiles["sig"] = {50000, 0, {4, 0}};
    named->electrical_spec = std::make_shared<zolt::ElectricalSpec>();
    cell->ports["e"] = std::make_shared<Port>(IntVector{500000, 0}, 180.0, named);
    auto top = make("top");
    place(*top, cell, {1000000, 0});

    zolt::ErrorHandler scratch;
    // Moved by the origin of the instance, so it coincides with the pad as placed and can be
    // matched to it.
    auto placed_pad = zolt::make_transformed_terminal(*cell->terminals["pad"], {1000000, 0}, false, scratch, 0, 1);
    top->terminals["T"] = placed_pad;
    // The port lies at 500000 in the cell and the instance at 1000000, which puts it at 1500000 in
    // top.
    Port placed_port({1500000, 0}, 180.0, named);
    auto port_terms = zolt::port_terminals(placed_port, scratch);
    // Checked before the lookup, because operator[] would otherwise insert an empty entry.
    ASSERT_EQ(port_terms.count("sig"), 1u);
    top->terminals["S"] = port_terms["sig"];
    auto off = std::make_shared<zolt::Terminal>(zolt::Layer{5, 0}, zolt::Rectangle::from_center({0, 0}, {100000, 100000}, 0.0));
    top->terminals["U"] = off;  // same shape, wrong place

    zolt::ErrorHandler error;
    auto netlist = zolt::get_netlist(*top, error, true, true);
    ASSERT_EQ(netlist.terminals.size(), 2u);
    // The key tells two sources apart: a terminal of the instance itself has an empty port name
    // and false, one belonging to a port carries the port's name and true.
    EXPECT_EQ(netlist.terminals.at({0, "pad", "", false}), "T");
    EXPECT_EQ(netlist.terminals.at({0, "sig", "e", true}), "S");
    // The port of the instance is left alone (warned first).
    EXPECT_EQ(error.message.rfind("Port 'e' at (15, 0) from reference to 'cell' is not connected", 0), 0u)
        << error.message;
    // Exposing the port removes the warning about it, so the one about terminal 'U' can be seen.
    top->ports["e"] = std::make_shared<Port>(placed_port);
    zolt::ErrorHandler second;
    zolt::get_netlist(*top, second, true, true);
    EXPECT_EQ(second.message,
              "Terminal 'U' at (0, 0) from component 'top' does not match any reference terminals and will be ignored.");
}

TEST(Netlist, RepeatedReferenceNumbersRowByRow) {
    zolt::ConfigGuard guard;
    auto top = make("top");
    // Two columns and three rows. Columns advance first, so index 1 is the next column and index 2
    // starts the second row.
    place(*top, guide("cell"), {}, 2, 3);
    zolt::ErrorHandler error;
    auto netlist = zolt::get_netlist(*top, error, false, true);
    ASSERT_EQ(netlist.instances.size(), 6u);
    EXPECT_EQ(netlist.instances[1]->origin, (IntVector{2000000, 0}));
    EXPECT_EQ(netlist.instances[2]->origin, (IntVector{0, 2000000}));
}

TEST(ReferencePorts, DisconnectedPortsAndGeneratedNames) {
    zolt::ConfigGuard guard;
    auto top = make("top");
    auto cell = guide("cell");
    place(*top, cell);
    place(*top, cell, {1000000, 0});
    place(*top, cell, {0, 2000000}, 2, 1);
    std::vector<std::shared_ptr<Port>> ports;
    std::vector<std::shared_ptr<zolt::Port3D>> beams;
    zolt::ErrorHandler error;
    zolt::disconnected_reference_ports(*top, ports, beams, error);
    // 'b' of the first guide and 'a' of the second meet at (10, 0) and count as connected, so that
    // center must not occur in the list.
    EXPECT_EQ(ports.size(), 6u);  // 2 ends of the pair, 4 of the repeated reference
    for (const auto& p : ports) EXPECT_NE(p->center, (IntVector{1000000, 0}));

    // P0 matches the free port at the origin and exposes it, which leaves five. P1 matches
    // nothing, but its name is taken, so new names start at P2.
    top->ports["P0"] = std::make_shared<Port>(IntVector{0, 0}, 0.0, strip);
    top->ports["P1"] = std::make_shared<Port>(IntVector{-5000000, 0}, 0.0, strip);
    zolt::IdentitySet<Component> visited;
    auto names = zolt::add_reference_ports(*top, false, nullptr, visited, error);
    // By x and then y the five centers are (0, 20), (10, 20), (20, 0), (20, 20) and (30, 20),
    // named P2 to P6 in that order.
    EXPECT_EQ(names, (std::vector<std::string>{"P2", "P3", "P4", "P5", "P6"}));
    // Ordered by center: x, then y.
    EXPECT_EQ(top->ports["P2"]->center, (IntVector{0, 2000000}));
    EXPECT_EQ(top->ports["P3"]->center, (IntVector{1000000, 2000000}));
    EXPECT_EQ(top->ports["P6"]->center, (IntVector{3000000, 2000000}));
    // A second call finds every port exposed.
    EXPECT_TRUE(zolt::add_reference_ports(*top, false, nullptr, visited, error).empty());
    EXPECT_TRUE(error.ok()) << error.message;
}

TEST(ReferencePorts, DependenciesOnceAndDeepHierarchies) {
    zolt::ConfigGuard guard;
    auto leaf = guide("leaf");
    auto middle = make("middle");
    place(*middle, leaf);
    auto top = make("top");
    place(*top, middle);
    place(*top, leaf, {0, 5000000});
    zolt::IdentitySet<Component> visited;
    zolt::ErrorHandler error;
    // Dependencies have to be handled before their parent: middle starts without ports, and top
    // can expose two through it only once middle has received them from leaf. Together with the
    // two of the directly placed leaf that makes four names.
    auto names = zolt::add_reference_ports(*top, true, nullptr, visited, error);
    EXPECT_EQ(middle->ports.size(), 2u);
    EXPECT_EQ(leaf->ports.size(), 2u);  // its own ports; it places nothing
    EXPECT_EQ(names.size(), 4u);

    // A chain far deeper than any call stack would allow.
    auto chain = guide("chain");
    // Each parent takes over the two ports of the component below it, so the pair has to travel up
    // through 20000 levels to reach the top.
    for (int i = 0; i < 20000; ++i) {
        auto parent = make("chain");
        place(*parent, chain);
        chain = parent;
    }
    zolt::IdentitySet<Component> seen;
    EXPECT_EQ(zolt::add_reference_ports(*chain, true, nullptr, seen, error).size(), 2u);
}

// Compiles a name pattern and sets which match to take, counting from 0. The default of -1 takes
// all matches.
zolt::QueryElement element(const char* pattern, std::int64_t index = -1) {
    auto e = zolt::compile_query_pattern(pattern);
    e.index = index;
    return e;
}
// Has no pattern and stands for any number of levels between its neighbours in a query.
const zolt::QueryElement any{nullptr, zolt::QueryElement::any_depth};

TEST(Query, PatternsIndicesAndDepth) {
    zolt::ConfigGuard guard;
    auto array = guide("ARRAY");
    array->ports["P1"] = std::make_shared<Port>(IntVector{0, 100000}, 0.0, strip);
    array->terminals["a"] = std::make_shared<zolt::Terminal>(zolt::Layer{5, 0},
                                                             zolt::Rectangle::from_center({0, 0}, {1000, 1000}, 0.0));
    auto mid = make("MID");
    place(*mid, array, {0, 0}, 2, 1);
    place(*mid, array, {0, 5000000});
    auto top = make("TOP");
    place(*top, mid, {100000000, 0});

    // Runs a query on top and requires that it raises no error, even when nothing is found.
    auto run = [&](std::vector<zolt::QueryElement> q) {
        zolt::QueryResults r;
        zolt::ErrorHandler error;
        zolt::query_component(*top, q, r, error);
        EXPECT_TRUE(error.ok());
        return r;
    };
    EXPECT_EQ(run({}).size(), 0u);
    EXPECT_EQ(run({element("a")}).size(), 0u);  // only TOP's own
    auto all_a = run({element("MID"), element("ARRAY"), element("a")});
    ASSERT_EQ(all_a.ports.size(), 3u);
    ASSERT_EQ(all_a.terminals.size(), 3u);
    // Offsets add up along the path: 100000000 from MID plus 2000000 from the second column of the
    // array.
    EXPECT_EQ(all_a.ports[1]->center, (IntVector{102000000, 0}));
    // Matches are counted across references, repetitions included: the 2 x 1 reference gives ARRAY
    // 0 and 1, the next reference gives 2.
    auto third = run({any, element("ARRAY", 2), element("a")});
    ASSERT_EQ(third.ports.size(), 1u);
    EXPECT_EQ(third.ports[0]->center, (IntVector{100000000, 5000000}));
    auto second = run({any, element("ARRAY", 1), element("a")});
    ASSERT_EQ(second.ports.size(), 1u);
    EXPECT_EQ(second.ports[0]->center, (IntVector{102000000, 0}));
    // Whole names; each name numbered on its own; ports before terminals.
    EXPECT_EQ(run({any, element("P")}).size(), 0u);
    // The index applies to each distinct name separately, not to the matches of the pattern as a
    // whole. Ports come before terminals, so the terminal 'a' is the second 'a' and is reached
    // with index 1 below.
    auto firsts = run({element("MID"), element("ARRAY", 0), element("P.*|a", 0)});
    EXPECT_EQ(firsts.ports.size(), 2u);  // the first "a" and the first "P1"
    EXPECT_EQ(firsts.terminals.size(), 0u);  // the second "a"
    EXPECT_EQ(run({element("MID"), element("ARRAY", 0), element("a", 1)}).terminals.size(), 1u);
    // Three arrays with three ports and one terminal each.
    EXPECT_EQ(run({element("MID"), any, element(".*")}).size(), 3u * 4u);
    // Results are new objects.
    EXPECT_NE(run({any, element("b")}).ports[0].get(), run({any, element("b")}).ports[0].get());

    // Reference query: every repetition in order.
    zolt::QueryResults r;
    zolt::ErrorHandler error;
    zolt::query_reference(mid->references[0], {element("b")}, r, error);
    ASSERT_EQ(r.ports.size(), 2u);
    // Centers are relative to MID, which holds the reference; the placement of MID in TOP plays no
    // part here.
    EXPECT_EQ(r.ports[0]->center, (IntVector{1000000, 0}));
    EXPECT_EQ(r.ports[1]->center, (IntVector{3000000, 0}));
}

TEST(Query, LongNamesAndBackReferences) {
    auto c = make("c");
    // A matcher that recurses for each character would run out of stack on a name this long.
    const std::string long_name(300000, 'a');
    c->ports[long_name] = std::make_shared<Port>(IntVector{0, 0}, 0.0, strip);
    c->ports["abab"] = std::make_shared<Port>(IntVector{0, 0}, 0.0, strip);
    zolt::QueryResults r;
    zolt::ErrorHandler error;
    zolt::query_component(*c, {element(".*")}, r, error);
    EXPECT_EQ(r.ports.size(), 2u);
    // A back reference is legal but marks the pattern as not bounded. It must still match whole
    // names: 'abab' fits, the long run of 'a' does not.
    auto backref = element("(ab)\\1");
    EXPECT_FALSE(backref.bounded);
    zolt::QueryResults b;
    zolt::query_component(*c, {backref}, b, error);
    EXPECT_EQ(b.ports.size(), 1u);
    // The unbalanced parenthesis is rejected when the pattern is compiled, by an exception and not
    // through an ErrorHandler.
    EXPECT_THROW(zolt::compile_query_pattern("(a"), std::regex_error);
}

TEST(Query, DeepTreesUseNoCallStack) {
    zolt::ConfigGuard guard;
    auto chain = guide("leaf");
    for (int i = 0; i < 50000; ++i) {
        auto parent = make("node");
        // The small shift per level makes the final center show that each placement was applied:
        // 50000 x 100 = 5000000.
        place(*parent, chain, {100, 0});
        chain = parent;
    }
    zolt::QueryResults r;
    zolt::ErrorHandler error;
    zolt::query_component(*chain, {any, element("a")}, r, error);
    ASSERT_EQ(r.ports.size(), 1u);
    EXPECT_EQ(r.ports[0]->center.x, 50000 * 100);  // placed once per level
}

}  // namespace

namespace {

TEST(Netlist, HugeGridsAreRefusedNotExpanded) {
    auto top = make("top");
    // 65535 x 65535 is 4294836225 instances, far above the limit of 10000000, so extraction must
    // stop with an error before building the list.
    auto r = place(*top, guide("cell"), {}, 65535, 65535);
    zolt::ErrorHandler error;
    auto netlist = zolt::get_netlist(*top, error, true, true);
    EXPECT_EQ(error.level, 2);
    EXPECT_EQ(error.message, "Component 'top' has more than 10000000 instances, too many to expand.");
    EXPECT_TRUE(netlist.instances.empty());
    // Resolution and numbering stay per reference and cost nothing.
    zolt::InstanceMap map;
    // The map just counts repetitions for each reference. The ull suffix matters, since the
    // product does not fit a 32-bit int.
    EXPECT_EQ(zolt::instance_map(*top, map), 65535ull * 65535ull);
    InstancePort port;
    // The last repetition of the grid: the index is compared with the count, without expanding
    // anything.
    EXPECT_TRUE(zolt::resolve_end({r, "b", 65535ull * 65535ull - 1}, map, port, true, error));
    zolt::QueryResults results;
    zolt::ErrorHandler query_error;
    // A query has to visit each placement, so it is refused as well and leaves the results empty.
    zolt::query_component(*top, {element("cell"), element("a")}, results, query_error);
    EXPECT_EQ(query_error.level, 2);
    EXPECT_EQ(results.size(), 0u);
}

}  // namespace

namespace {

TEST(Netlist, BeamPortsFacingEachOtherConnect) {
    zolt::ConfigGuard guard;
    auto mode = std::make_shared<zolt::GaussianMode>(100000.0, 0.0, 0.0, 1e-3);
    auto fiber = make("fiber");
    fiber->ports3d["f"] =
        std::make_shared<zolt::Port3D>(zolt::IntVector3{{{0, 0, 100000}}}, zolt::RealVector3{{{1, 0, 0}}}, mode);
    auto top = make("top");
    place(*top, fiber);
    auto turned = place(*top, fiber);
    // The rotation turns the beam direction round, while the port stays where it is because it
    // lies on the axis. It then faces the first one.
    turned->rotation = 180;
    place(*top, fiber);  // a third, pointing the same way as the first: left over
    // Placed at z = 2 while the fibers have their ports at z = 1, so it matches none of them.
    top->ports3d["out"] =
        std::make_shared<zolt::Port3D>(zolt::IntVector3{{{0, 0, 200000}}}, zolt::RealVector3{{{1, 0, 0}}}, mode);
    zolt::ErrorHandler error;
    auto netlist = zolt::get_netlist(*top, error, true, true);
    EXPECT_EQ(sorted(netlist.connections), (std::vector<zolt::InstancePortPair>{{{0, "f", 1}, {1, "f", 1}}}));
    EXPECT_EQ(error.message,
              "Port3D 'out' at (0, 0, 2) from component 'top' does not match any reference ports and will be ignored.");
    // With the unmatched component port gone, the warning about the third fiber becomes visible.
    top->ports3d.erase("out");
    zolt::ErrorHandler second;
    zolt::get_netlist(*top, second, true, true);
    EXPECT_EQ(second.message, "Port 'f' at (0, 0, 1) from reference to 'fiber' is not connected and will be ignored.");
}

}  // namespace

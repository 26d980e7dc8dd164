// Electrical terminals: copies, transforms, equality, text forms and the terminals of a port.
#include <gtest/gtest.h>

#include "config_guard.h"
#include "core/base/properties.h"
#include "core/geometry/polygon.h"
#include "core/geometry/rectangle.h"
#include "core/ports/port.h"
#include "core/ports/terminal.h"

namespace {

using zolt::IntVector;
using zolt::Layer;
using zolt::Terminal;

// Checks a terminal as a routing layer plus a shared pointer to a structure, mostly against bounds
// worked out by hand. The copy test carries one box through all its steps, so a move made early
// shifts the numbers expected later. The last test derives terminals from a port, where the
// profile's offset, the port's direction and its inverted flag together decide where the strip
// lies.
std::shared_ptr<zolt::Rectangle> box(IntVector a, IntVector b) { return std::make_shared<zolt::Rectangle>(a, b, 0.0); }

TEST(Terminal, CenterTruncatesTowardZeroInTheShortForm) {
    // Vertices set directly: the constructor would snap them to the grid.
    auto right = std::make_shared<zolt::Polygon>();
    // The bounds run from 0 to 3, so the midpoint 1.5 becomes 1. The shape on the negative side
    // has -1.5 and must give -1, where flooring would give -2.
    right->vertices = {{0, 0}, {3, 0}, {3, 3}};
    auto left = std::make_shared<zolt::Polygon>();
    left->vertices = {{-3, 0}, {0, 0}, {0, 3}};
    zolt::ErrorHandler error;
    EXPECT_EQ(Terminal({1, 0}, right).center(error).x, 1);
    EXPECT_EQ(Terminal({1, 0}, left).center(error).x, -1);
    EXPECT_EQ(Terminal({1, 0}, right).to_string(false), "Terminal at (1e-05, 1e-05)");
}

TEST(Terminal, FullFormHoldsTheStructuresOwn) {
    auto r = box({0, 0}, {200000, 100000});
    Terminal t({2, 0}, r);
    EXPECT_EQ(t.to_string(true), "Terminal(routing_layer=(2, 0), structure=" + r->to_string(true) + ")");
    EXPECT_EQ(r->to_string(true).rfind("Rectangle(center=", 0), 0u);
}

TEST(Terminal, CopiesShareOrCopyTheStructure) {
    auto r = box({0, 0}, {2, 1});
    auto source = std::make_shared<Terminal>(Layer{1, 0}, r);
    source->ensure_properties();
    Terminal shallow(*source);
    EXPECT_EQ(shallow.structure, r);
    EXPECT_TRUE(shallow.properties && shallow.properties != source->properties);
    zolt::ErrorHandler error;
    // Both terminals point at r, so moving it through one moves the other. The box stays moved for
    // the transform check below.
    shallow.structure->translate({10, 0}, error);
    EXPECT_EQ(source->bounds(error).min.x, 10);

    auto other = std::make_shared<Terminal>(Layer{1, 1}, r);
    // The context remembers which structures were copied, so both terminals must use the same one
    // to end up with a common copy.
    zolt::CopyContext context;
    auto d1 = source->deep_copy(context);
    auto d2 = other->deep_copy(context);
    EXPECT_NE(d1->structure, r);
    EXPECT_EQ(d1->structure, d2->structure);  // one copy per source structure
    EXPECT_NE(d1, source->deep_copy(context));  // terminals themselves are never shared
    EXPECT_TRUE(d1->properties);
    EXPECT_NE(d1->uuid, source->uuid);

    auto moved = zolt::make_transformed_terminal(*source, {0, 100}, true, error, 90, 2);
    EXPECT_FALSE(moved->properties);
    EXPECT_NE(moved->structure, r);
    EXPECT_EQ(moved->routing_layer, source->routing_layer);
    const auto b = moved->bounds(error);
    // By now r spans x 10 to 12. Doubling gives 20 to 24, the quarter turn lays that along y, and
    // the offset of 100, added last and unscaled, gives 120 to 124.
    EXPECT_EQ(b.min, (IntVector{-1, 120}));
    EXPECT_EQ(b.max, (IntVector{1, 124}));
}

TEST(Terminal, EqualityByLayerAndStructure) {
    Terminal a({1, 0}, box({0, 0}, {4, 2}));
    Terminal b({1, 0}, box({0, 0}, {4, 2}));
    Terminal c({1, 1}, box({0, 0}, {4, 2}));
    Terminal d({1, 0}, box({0, 0}, {4, 4}));
    // The two boxes are separate objects, so this holds only if structures are compared by value
    // and not by pointer.
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == c);
    EXPECT_FALSE(a == d);
}

TEST(PortTerminals, OnePerNamedProfileAcrossTheGuide) {
    zolt::ConfigGuard guard;
    auto spec = std::make_shared<zolt::PortSpec>();
    spec->width = 1000000;
    spec->path_profiles["gnd"] = {100000, -200000, {2, 0}};
    spec->path_profiles["sig"] = {50000, 0, {1, 0}};
    zolt::Port port({1000000, 0}, 90, spec);
    zolt::ErrorHandler error;
    auto terminals = zolt::port_terminals(port, error);
    ASSERT_EQ(terminals.size(), 2u);
    auto gnd = std::static_pointer_cast<zolt::Rectangle>(terminals["gnd"]->structure);
    EXPECT_EQ(terminals["gnd"]->routing_layer, (Layer{2, 0}));
    // Across a guide entering along +y: the strip lies along x, on the offset's side.
    const auto b = gnd->bounds(error);
    // A positive offset lies to the left of the direction, which is -x at 90 degrees. So -200000
    // puts the centre at x 1200000, and half the width of 100000 on either side gives 1150000 to
    // 1250000.
    EXPECT_EQ(b.min, (IntVector{1150000, 0}));
    EXPECT_EQ(b.max, (IntVector{1250000, 0}));

    port.inverted = true;
    const auto inverted = zolt::port_terminal(port, "gnd", error)->bounds(error);
    // Inverting negates the offset: the centre moves to 800000, and 800000 - 50000 = 750000.
    EXPECT_EQ(inverted.min, (IntVector{750000, 0}));
    // An unknown name gives a null pointer and leaves the error handler ok, so a caller has to
    // test the pointer itself.
    EXPECT_FALSE(zolt::port_terminal(port, "missing", error));
    EXPECT_TRUE(error.ok());

    auto unnamed = std::make_shared<zolt::PortSpec>();
    // A profile stored under a generated key counts as unnamed and yields no terminal.
    unnamed->path_profiles[zolt::unnamed_profile_key(0)] = {100, 0, {1, 0}};
    EXPECT_TRUE(zolt::port_terminals(zolt::Port({0, 0}, 0, unnamed), error).empty());
}

}  // namespace

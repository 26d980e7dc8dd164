// Components, references and labels: placement arithmetic, repetitions, equality, content
// removal, naming rules, walks over the reference tree and copies through the memo.
#include <gtest/gtest.h>

#include "core/base/copy_memo.h"
#include "core/base/properties.h"
#include "core/geometry/rectangle.h"
#include "core/hierarchy/component.h"
#include "core/hierarchy/placement.h"
#include "core/ports/port.h"
#include "core/ports/port3d.h"
#include "core/technology/technology.h"

namespace {

using zolt::Component;
using zolt::IntVector;
using zolt::Label;
using zolt::Layer;
using zolt::Reference;

const Layer L10{1, 0}, L20{2, 0}, L30{3, 0};

// Each call creates its own Technology object. The equality tests still expect two such components
// to be equal, so technologies must not be compared by address.
std::shared_ptr<Component> make(const std::string& name) {
    auto c = std::make_shared<Component>();
    c->name = name;
    c->technology = std::make_shared<zolt::Technology>();
    return c;
}

// The reference is appended directly to the list, without any cycle check, which is how the walk
// tests can build loops. It is returned so that a test can move it, repeat it or use it in a
// connection.
std::shared_ptr<Reference> place(Component& parent, const std::shared_ptr<Component>& child) {
    auto reference = std::make_shared<Reference>(child);
    parent.references.push_back(reference);
    return reference;
}

std::shared_ptr<zolt::Structure> square(long x) {
    return zolt::Rectangle::from_center({x, 0}, {10, 10}, 0.0);
}

struct PlacementCase {
    IntVector origin;
    double rotation;
    bool reflect;
    double angle;
    double magnification;
    IntVector expected_origin;
    double expected_rotation;
    double expected_scaling;
};

TEST(Placement, ExactAndRealPaths) {
    // Reflection comes first, then rotation and scaling. In the sixth row (3, 4) reflects to (3,
    // -4), and turning by 10 degrees gives about (3.65, -3.42), rounded to (4, -3). The rotation
    // goes from 30 to -30 to -20. Rotating first would give (2, -4). Angles are summed without
    // wrapping, so 90 + 270 stays 360.
    const PlacementCase cases[] = {
        {{3, 1}, 0, false, 90, 1, {-1, 3}, 90, 1},
        {{3, 1}, 90, false, 270, 1, {1, -3}, 360, 1},
        {{3, 1}, 0, false, -90, 1, {1, -3}, -90, 1},
        {{3, 1}, 0, false, 90, 2, {-2, 6}, 90, 2},
        {{3, 4}, 30, true, 0, 1, {3, -4}, -30, 1},
        {{3, 4}, 30, true, 10, 1, {4, -3}, -20, 1},
        // Half-way values round away from zero on the real path.
        {{1, 0}, 0, false, 0, 2.5, {3, 0}, 0, 2.5},
        {{-1, 0}, 0, false, 0, 2.5, {-3, 0}, 0, 2.5},
    };
    for (const auto& c : cases) {
        // The transform updates its first four arguments in place, so each row works on copies of
        // its inputs.
        IntVector origin = c.origin;
        double rotation = c.rotation, scaling = 1;
        bool reflection = false;
        zolt::placement_transform(origin, rotation, scaling, reflection, {0, 0}, c.reflect, c.angle, c.magnification);
        EXPECT_EQ(origin, c.expected_origin) << c.angle << " " << c.magnification;
        EXPECT_EQ(rotation, c.expected_rotation);
        EXPECT_EQ(scaling, c.expected_scaling);
        // The reflection starts as false, so afterwards it equals the reflection that was applied.
        EXPECT_EQ(reflection, c.reflect);
    }
    // A non-finite magnification never produces an undefined integer.
    IntVector origin{5, 5};
    double rotation = 0, scaling = 1;
    bool reflection = false;
    zolt::placement_transform(origin, rotation, scaling, reflection, {0, 0}, false, 0, std::nan(""));
    EXPECT_EQ(origin, (IntVector{0, 0}));
}

TEST(Placement, MirrorAndRightNormal) {
    Label label("a", {1, 2}, zolt::AnchorNW, 30, 1, false);
    // The two points span the x axis, so y changes sign, the rotation is negated and the
    // reflection flag flips.
    label.mirror({1, 0}, {0, 0});
    EXPECT_EQ(label.origin, (IntVector{1, -2}));
    EXPECT_EQ(label.rotation, -30);
    EXPECT_TRUE(label.x_reflection);
    // Two equal points define no axis, and the label must stay as it is.
    label.mirror({4, 4}, {4, 4});
    EXPECT_EQ(label.origin, (IntVector{1, -2}));
    // A vertical axis stays on the exact path.
    Label vertical("a", {3, 7}, zolt::AnchorNW, 0, 1, false);
    vertical.mirror({10, 5}, {10, 0});
    // Across x = 10 the new x is 2 * 10 - 3 = 17.
    EXPECT_EQ(vertical.origin, (IntVector{17, 7}));
    // Facing along +x, the right-hand side is -y; facing down at 270 degrees it is -x. Directions
    // that are not multiples of 90 give a zero offset.
    EXPECT_EQ(zolt::right_normal_offset(0, 10), (IntVector{0, -10}));
    EXPECT_EQ(zolt::right_normal_offset(270, 10), (IntVector{-10, 0}));
    EXPECT_EQ(zolt::right_normal_offset(45, 10), (IntVector{0, 0}));
}

TEST(Repetition, OffsetsCornersAndErrors) {
    zolt::Repetition grid{2, 3, {10, 20}};
    zolt::ErrorHandler error;
    // Columns vary fastest: index 5 in a grid of 2 columns is column 5 % 2 = 1 and row 5 / 2 = 2,
    // hence (10, 40). Index 3 is column 1, row 1.
    EXPECT_EQ(grid.offset(5, error), (IntVector{10, 40}));
    EXPECT_TRUE(error.ok());
    // An index past the end returns a zero offset, which is also the valid answer for index 0, so
    // only the handler tells the two apart.
    EXPECT_EQ(grid.offset(6, error), (IntVector{0, 0}));
    EXPECT_EQ(error.message, "Index larger than the maximum repetition index");
    EXPECT_EQ(grid.offsets().size(), 6u);
    EXPECT_EQ(grid.offsets()[3], (IntVector{10, 20}));
    EXPECT_EQ(grid.corners(), (std::vector<IntVector>{{0, 0}, {0, 40}, {10, 0}, {10, 40}}));
    zolt::Repetition column{1, 3, {10, 20}}, empty{0, 5, {1, 1}};
    // A single column has no second side, so its corners are listed once instead of being
    // repeated.
    EXPECT_EQ(column.corners(), (std::vector<IntVector>{{0, 0}, {0, 40}}));
    EXPECT_TRUE(empty.offsets().empty() && empty.corners().empty());
    zolt::ErrorHandler other;
    // With zero columns there is no valid index, so even 0 is refused.
    empty.offset(0, other);
    EXPECT_TRUE(other.failed());
    EXPECT_EQ(empty.to_string(false), "0x5 repetition");
}

TEST(ComponentEquality, VirtualConnectionsAreMultisets) {
    auto sub = make("sub");
    auto a = make("a");
    auto r1 = place(*a, sub), r2 = place(*a, sub);
    zolt::VirtualConnection x{{r1, "p", 0}, {r2, "q", 0}}, swapped{{r2, "q", 0}, {r1, "p", 0}};
    zolt::VirtualConnection y{{r1, "p", 1}, {r2, "q", 0}};
    auto b = make("a");
    // The connections name references, so both components need the same ones for their connections
    // to be comparable.
    b->references = a->references;
    a->virtual_connections = {x, y};
    b->virtual_connections = {y, swapped};
    // Neither the order of the list nor the order of the two ends of a connection matters.
    EXPECT_TRUE(*a == *b);
    b->virtual_connections = {x, x};
    // Each connection of b occurs in a, but y is left without a partner, so a plain membership
    // test in one direction would wrongly accept this. The next pair swaps the sides to cover the
    // other direction.
    EXPECT_FALSE(*a == *b);
    a->virtual_connections = {x, x};
    b->virtual_connections = {x, y};
    EXPECT_FALSE(*a == *b);
}

TEST(ComponentEquality, EmptyLayerEntriesCount) {
    auto a = make("a"), b = make("a");
    // Indexing the map creates an empty entry, and that alone makes the components differ.
    a->structures[L10];
    EXPECT_FALSE(*a == *b);
    b->structures[L10];
    EXPECT_TRUE(*a == *b);
}

TEST(ComponentEquality, SharedSubHierarchiesAreComparedOnce) {
    // 60 diamonds: without a record of compared pairs this takes 2^60 comparisons.
    auto build = [] {
        auto node = make("base");
        node->structures[L10].push_back(square(0));
        for (int i = 0; i < 60; ++i) {
            auto left = make("l"), right = make("r"), top = make("t");
            place(*left, node);
            place(*right, node);
            place(*top, left);
            place(*top, right);
            node = top;
        }
        return node;
    };
    auto a = build(), b = build();
    EXPECT_TRUE(*a == *b);
    // Each diamond adds three components, left, right and top. With the base that makes 181, and
    // the top component does not count itself.
    EXPECT_EQ(a->dependencies().size(), 180u);
    // The only structure lies in the base, so the walk has to go down through all the levels to
    // find it.
    EXPECT_FALSE(a->is_empty(false));
}

TEST(ComponentContent, RemovalDropsEmptiedLayers) {
    auto c = make("c");
    auto s = square(0), t = square(20);
    c->structures[L10] = {s, t, s};
    c->structures[L20] = {};
    c->structures[L30] = {s};
    // Removal from one layer leaves the same structure on L10 alone. L30 is dropped because it
    // became empty, while L20, which this call does not touch, keeps its empty entry.
    c->remove_structure_on_layer({s.get()}, L30);
    EXPECT_EQ(c->structures.count(L30), 0u);
    EXPECT_EQ(c->structures.count(L20), 1u);
    // Both occurrences of s leave L10. The count of 1 that follows shows that this call, which
    // covers the whole map, also drops the empty L20.
    c->remove_structure({s.get()});
    EXPECT_EQ(c->structures.size(), 1u);
    EXPECT_EQ(c->structures[L10], (std::vector<std::shared_ptr<zolt::Structure>>{t}));
    auto sub = make("sub");
    auto r1 = place(*c, sub), r2 = place(*c, sub);
    c->references.push_back(r1);
    c->virtual_connections = {{{r1, "a", 0}, {r2, "b", 0}}, {{r2, "a", 0}, {r2, "b", 0}}};
    // Both occurrences of r1 are removed, together with the connection that has r1 at one end. The
    // connection with r2 at both ends stays.
    c->remove_reference({r1.get()});
    EXPECT_EQ(c->references, (std::vector<std::shared_ptr<Reference>>{r2}));
    ASSERT_EQ(c->virtual_connections.size(), 1u);
    EXPECT_EQ(c->virtual_connections[0].first.port_name, "a");
}

TEST(ComponentPorts, GeneratedNamesAndRenames) {
    auto c = make("c");
    auto spec = std::make_shared<zolt::PortSpec>();
    auto port = [&] { return std::make_shared<zolt::Port>(IntVector{0, 0}, 0.0, spec); };
    c->insert_port(port(), "P1");
    c->insert_port(port(), "P2");
    // P1 and P2 are taken, so the first free generated name is P3.
    EXPECT_EQ(c->unique_port_name(port()), "P3");
    auto beam = std::make_shared<zolt::Port3D>(zolt::IntVector3{}, zolt::RealVector3{}, nullptr);
    // 2D and 3D ports share one set of names: inserting the beam as P1 displaces the 2D port of
    // that name.
    c->insert_port3d(beam, "P1");
    EXPECT_EQ(c->ports.count("P1"), 0u);
    // Cross exchange keeps one map per name.
    c->rename_port("P1", "P2");
    // Renaming onto a used name swaps the two ports, and each stays in the map of its own kind:
    // the beam takes P2 and the 2D port that was P2 becomes P1.
    EXPECT_EQ(c->ports3d.at("P2"), beam);
    EXPECT_EQ(c->ports.count("P1"), 1u);
    EXPECT_EQ(c->ports3d.count("P1"), 0u);
    // The first flag makes the model the active optical one. The stored active name has to follow
    // a rename and be cleared on removal, or it would name a model that is gone.
    c->insert_model(nullptr, "m", true, false);
    c->rename_model("m", "n");
    EXPECT_EQ(c->active_optical_model_name, "n");
    c->remove_model("n");
    EXPECT_TRUE(c->active_optical_model_name.empty());
}

TEST(Walks, ExportOrderAndTopLevel) {
    auto a = make("A"), b = make("B"), c = make("C"), d = make("D");
    place(*a, b);
    place(*a, c);
    place(*b, d);
    place(*c, d);
    place(*c, b);
    std::vector<std::shared_ptr<Component>> list;
    zolt::ComponentPtrMap map;
    zolt::collect_export_components(a, list, map);
    std::vector<std::string> names;
    for (const auto& x : list) names.push_back(x->name);
    // The walk goes depth first and lists a component when it is first met, so D comes before C.
    // C's later references to D and B add nothing.
    EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "D", "C"}));
    // c and d are both reachable from a, so only a is at the top.
    auto top = zolt::find_top_level({a, c, d});
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0], a);
}

TEST(Walks, CyclesMadeOutsideTheChecksAreFoundAndEnd) {
    auto a = make("a"), b = make("b"), c = make("c");
    place(*a, b);
    place(*b, c);
    EXPECT_EQ(a->detect_dependency_cycle(), nullptr);
    // The question is whether c may place the argument: a already leads to c, so that would close
    // a loop. The other way round, a placing c only adds a second path.
    EXPECT_TRUE(c->would_create_cycle(a.get()));
    EXPECT_FALSE(a->would_create_cycle(c.get()));
    auto back = place(*c, b);
    // The component returned lies on the loop itself, not at the start of the walk, since a only
    // leads into it.
    EXPECT_EQ(a->detect_dependency_cycle(), b);
    EXPECT_EQ(b->detect_dependency_cycle(), b);
    // b and c are counted once each, although the loop reaches b again.
    EXPECT_EQ(a->dependencies().size(), 2u);
    EXPECT_TRUE(back->placing_closes_cycle(*b));
    // Emptiness ends on the loop too.
    EXPECT_TRUE(a->is_empty(true));
    // Break the loop so the components can go.
    c->references.clear();
}

// With 100000 levels, one nested call per level could exhaust the call stack, so walking, copying,
// comparing and destroying all have to work iteratively.
TEST(Walks, DeepChainsUseNoCallStack) {
    auto leaf = make("leaf");
    leaf->labels[L10].push_back(std::make_shared<Label>());
    std::shared_ptr<Component> node = leaf;
    for (int i = 0; i < 100000; ++i) {
        auto parent = make("");
        place(*parent, node);
        node = parent;
    }
    EXPECT_EQ(node->dependencies().size(), 100000u);
    // The only content is the label in the leaf, so the answer is right only if the walk reaches
    // the very bottom.
    EXPECT_FALSE(node->is_empty(false));
    zolt::CopyMemo memo;
    auto twin = Component::copy(node, true, false, memo);
    // The copy must remain valid once the memo is gone, since the comparison below still uses it.
    zolt::copy_memo_destroy(memo);
    ASSERT_TRUE(twin);
    EXPECT_TRUE(*twin == *node);
    // Both chains are torn down here without recursion.
}

TEST(Walks, TeardownReleasesOnlyWhatNobodyElseOwns) {
    auto kept = make("kept");
    auto kept_child = make("kept child");
    place(*kept, kept_child);
    std::shared_ptr<Reference> held;
    // Weak pointers watch the components without owning them, so they do not affect what teardown
    // may release.
    std::weak_ptr<Component> gone[5];
    std::weak_ptr<Component> c_child;
    {
        auto root = make("root");
        auto a = make("a");
        auto b = make("b");
        place(*root, a);
        // b placed twice: the first release only lowers its count, the second walks into it.
        place(*a, b);
        place(*a, b);
        place(*b, kept);
        auto c = make("c");
        auto cc = make("c child");
        place(*c, cc);
        // held outlives the block and owns this reference, so c and its child have to survive when
        // root goes.
        held = place(*root, c);
        // A null entry in the list must not disturb the teardown.
        root->references.push_back(nullptr);
        // A component reached only through a virtual connection goes too.
        auto d = make("d");
        auto e = make("e");
        place(*d, e);
        // d is owned by nothing but this connection once the block ends. The other end has no
        // reference, so teardown meets a null there as well.
        root->virtual_connections.push_back({{std::make_shared<Reference>(d), "p", 0}, {nullptr, "q", 0}});
        gone[0] = root;
        gone[1] = a;
        gone[2] = b;
        gone[3] = d;
        gone[4] = e;
        c_child = cc;
    }
    for (const auto& component : gone) EXPECT_TRUE(component.expired());
    // kept still has an owner outside the tree, so teardown must neither release it nor strip its
    // references.
    ASSERT_EQ(kept->references.size(), 1u);
    EXPECT_EQ(kept->references[0]->component, kept_child);
    ASSERT_TRUE(held->component);
    ASSERT_EQ(held->component->references.size(), 1u);
    EXPECT_EQ(held->component->references[0]->component, c_child.lock());
}

TEST(Copies, ReferenceCopiesShareOnlyTheirComponent) {
    auto child = make("child");
    auto source = std::make_shared<Reference>(child);
    source->origin = {300, -200};
    source->rotation = 90;
    source->scaling = 2;
    source->x_reflection = true;
    source->ensure_properties().add_gds_property(3, "r");
    using Copier = std::shared_ptr<Reference> (*)(const std::shared_ptr<Reference>&);
    // Lambdas without captures convert to plain function pointers, so one table can hold the three
    // ways of copying a reference.
    const std::vector<std::pair<const char*, Copier>> copiers{
        {"copy constructor", [](const std::shared_ptr<Reference>& r) { return std::make_shared<Reference>(*r); }},
        {"shallow memo copy",
         [](const std::shared_ptr<Reference>& r) {
             zolt::CopyMemo memo;
             auto copy = Reference::copy(r, false, false, memo);
             zolt::copy_memo_destroy(memo);
             return copy;
         }},
        {"single repetition",
         [](const std::shared_ptr<Reference>& r) {
             zolt::ErrorHandler error;
             return r->single_repetition(0, error);
         }},
    };
    for (const auto& [name, copier] : copiers) {
        SCOPED_TRACE(name);
        // The owner count is taken first. A copy has to add exactly one owner of the child and
        // give it back when it goes, which shows that the component is shared and that no hidden
        // owner remains.
        const long holders = child.use_count();
        {
            auto copy = copier(source);
            ASSERT_TRUE(copy);
            EXPECT_EQ(copy->component, child);
            EXPECT_EQ(child.use_count(), holders + 1);
            EXPECT_NE(copy->uuid, source->uuid);
            EXPECT_TRUE(copy->placement_equal(*source));
            EXPECT_TRUE(*copy == *source);
            // The copy may have no properties, but if it has them they must be its own object, or
            // editing the copy would change the source.
            if (copy->properties) {
                EXPECT_NE(copy->properties.get(), source->properties.get());
            }
            // Moving the copy leaves the source where it was.
            copy->transform({1000, 0}, false, 0, 1);
            EXPECT_EQ(source->origin, (IntVector{300, -200}));
        }
        EXPECT_EQ(child.use_count(), holders);
    }
}

TEST(Copies, MemoKeepsSharing) {
    auto sub = make("sub");
    auto parent = make("parent");
    auto label = std::make_shared<Label>("x", IntVector{1, 1}, zolt::AnchorO, 0, 1, false);
    auto shared = square(0);
    // The structure is used on two layers, and the label and the reference are each listed twice.
    // The copy must repeat this sharing and not split the objects into separate ones.
    parent->structures[L10] = {shared};
    parent->structures[L20] = {shared};
    parent->labels[L10] = {label, label};
    auto r = place(*parent, sub);
    parent->references.push_back(r);
    parent->virtual_connections = {{{r, "a", 0}, {r, "b", 1}}};
    zolt::CopyMemo memo;
    auto deep = Component::copy(parent, true, false, memo);
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->structures[L10][0], deep->structures[L20][0]);
    EXPECT_NE(deep->structures[L10][0], shared);
    EXPECT_EQ(deep->labels[L10][0], deep->labels[L10][1]);
    EXPECT_EQ(deep->references[0], deep->references[1]);
    EXPECT_NE(deep->references[0]->component, sub);
    // A connection has to lead to the copied reference. If it still named the original, the copy
    // would stay tied to the source hierarchy.
    EXPECT_EQ(deep->virtual_connections[0].first.reference, deep->references[0]);
    // The connections name the copied references at the same places: the copy is equal.
    EXPECT_TRUE(*deep == *parent);
    // Port names are part of the comparison, so changing one end of one connection is enough to
    // make the components differ.
    deep->virtual_connections[0].second.port_name = "c";
    EXPECT_FALSE(*deep == *parent);
    deep->virtual_connections[0].second.port_name = "b";
    // The same memo returns the label copy made during the component copy, so this has to run
    // before the memo is destroyed. A new memo knows nothing of it and produces another copy.
    EXPECT_EQ(Label::copy(label, memo), deep->labels[L10][0]);
    zolt::copy_memo_destroy(memo);
    zolt::CopyMemo other;
    EXPECT_NE(Label::copy(label, other), deep->labels[L10][0]);
    zolt::copy_memo_destroy(other);
}

}  // namespace

namespace {

TEST(LayerPolygons, OrderRepetitionsDepthAndSkip) {
    auto leaf = make("leaf");
    leaf->structures[L10] = {square(0)};
    leaf->structures[L20] = {square(2000)};
    auto top = make("top");
    top->structures[L10] = {square(9000)};
    auto r = place(*top, leaf);
    r->origin = {0, 500};
    r->repetition = {2, 1, {1000, 0}};
    std::vector<zolt::Polygon> all;
    zolt::ErrorHandler error;
    Component::get_layer_polygons(all, *top, false, Layer{}, -1, {}, error);
    // One polygon belongs to top, and the two in leaf appear twice each because of the 2 by 1
    // repetition: 1 + 2 * 2 = 5.
    ASSERT_EQ(all.size(), 5u);
    // Own polygons first, then the reference's list with the repetitions of each polygon
    // next to each other.
    auto min_x = [](const zolt::Polygon& p) {
        long m = p.vertices[0].x;
        for (const auto& v : p.vertices) m = std::min(m, v.x);
        return m;
    };
    // Positions are measured from the first leaf polygon, so the size of the squares cancels out
    // and only the offsets remain: 1000 for the repetition and 2000 for the square on L20.
    long base = min_x(all[1]);
    EXPECT_EQ(min_x(all[0]) - base, 9000);
    EXPECT_EQ(min_x(all[2]) - base, 1000);
    EXPECT_EQ(min_x(all[3]) - base, 2000);
    EXPECT_EQ(min_x(all[4]) - base, 3000);
    std::vector<zolt::Polygon> one_layer, shallow, skipped;
    // The flag turns the layer filter on. Only leaf has a polygon on L20, and the repetition
    // doubles it.
    Component::get_layer_polygons(one_layer, *top, true, L20, -1, {}, error);
    EXPECT_EQ(one_layer.size(), 2u);
    // Depth 0 stops at the component's own polygons, while -1 sets no limit.
    Component::get_layer_polygons(shallow, *top, false, Layer{}, 0, {}, error);
    EXPECT_EQ(shallow.size(), 1u);
    // Skipping a component by name leaves out only its own polygon; its references are still
    // followed, so leaf's four remain.
    Component::get_layer_polygons(skipped, *top, false, Layer{}, -1, {"top"}, error);
    EXPECT_EQ(skipped.size(), 4u);
    EXPECT_TRUE(error.ok());
}

}  // namespace

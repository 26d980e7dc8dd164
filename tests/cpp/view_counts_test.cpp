// Counting what a content view would create before it is made: the count matches what the
// views return, costs the hierarchy (not the expansion), and a view past the bound is refused
// without being made.
#include <gtest/gtest.h>

#include "core/geometry/rectangle.h"
#include "core/hierarchy/component.h"
#include "core/hierarchy/component_edits.h"
#include "core/hierarchy/connectivity_query.h"
#include "core/hierarchy/content_views.h"
#include "core/hierarchy/label.h"
#include "core/ports/port.h"
#include "core/technology/technology.h"

namespace {

using zolt::Component;
using zolt::Layer;
using zolt::Reference;

// Two layers that differ in their first number only. They are named constants at file scope
// because the cases below keep pointers to them.
const Layer L10{1, 0}, L20{2, 0};
// Compared for equality with the message left by the views, by flatten and by the query, so all of
// them must report a refusal in exactly these words.
const char* const refusal = "Too many objects to create from the reference tree.";

// Squares alternate between the layers, starting with L10, while labels go to L10 only.
// make("leaf", 3, 1) therefore has squares 0 and 2 on L10, square 1 on L20 and its label on L10,
// so a count that mixed up layers or kinds would show.
std::shared_ptr<Component> make(const std::string& name, int squares, int labels) {
    auto c = std::make_shared<Component>();
    c->name = name;
    c->technology = std::make_shared<zolt::Technology>();
    for (int i = 0; i < squares; ++i)
        c->structures[i % 2 ? L20 : L10].push_back(zolt::Rectangle::from_center({100L * i, 0}, {10, 10}, 0.0));
    for (int i = 0; i < labels; ++i) c->labels[L10].push_back(std::make_shared<zolt::Label>());
    return c;
}

// The returned handle is the same object the parent holds, so a test can change the repetition
// after placing it, as the query test does with its outer array.
std::shared_ptr<Reference> place(Component& parent, const std::shared_ptr<Component>& child, std::uint32_t columns,
                                 std::uint32_t rows) {
    auto reference = std::make_shared<Reference>(child);
    reference->repetition = {columns, rows, {1000, 2000}};
    parent.references.push_back(reference);
    return reference;
}

// A shared sub-hierarchy reached along several paths, an empty grid, a reference without a
// component and labels on one layer only.
std::shared_ptr<Component> diamond() {
    // Per copy, leaf has 3 structures, left has 1 + 6 * 3 = 19 and right has 3, since its 0 x 4
    // grid places nothing. Without limits top holds 2 + 3 * 19 + 4 * 3 + 3 = 74 structures and 1 +
    // 3 * 6 + 4 * 3 + 1 = 32 labels.
    auto leaf = make("leaf", 3, 1);
    auto left = make("left", 1, 0);
    auto right = make("right", 0, 2);
    place(*left, leaf, 2, 3);
    place(*right, leaf, 1, 1);
    place(*right, left, 0, 4);
    // Added directly because place() gives every reference a component; this one has none, and
    // both the count and the views have to get past it.
    right->references.push_back(std::make_shared<Reference>());
    auto top = make("top", 2, 1);
    place(*top, left, 3, 1);
    place(*top, right, 2, 2);
    place(*top, leaf, 1, 1);
    // Only top is handed back, so the references are what keep the lower components alive.
    return top;
}

// The two overloads add up the list sizes over all layers, so that a map by layer can be compared
// with a single count; an empty map gives 0.
std::size_t total(const zolt::LayerMap<zolt::Structure>& map) {
    std::size_t n = 0;
    for (const auto& entry : map) n += entry.second.size();
    return n;
}

std::size_t total(const zolt::LayerMap<zolt::Label>& map) {
    std::size_t n = 0;
    for (const auto& entry : map) n += entry.second.size();
    return n;
}

// One set of view arguments. A depth of -1 sets no limit and 0 stays with the component's own
// objects. A null layer means all layers and also selects the views that fill a map instead of a
// flat list.
struct CountCase {
    std::int32_t depth;
    const Layer* layer;
    zolt::SkipNames skip;
};

TEST(ViewCounts, MatchWhatTheViewsMake) {
    auto top = diamond();
    const CountCase cases[] = {
        {-1, nullptr, {}}, {0, nullptr, {}}, {1, nullptr, {}},  {2, nullptr, {}},      {-1, &L10, {}},
        {-1, &L20, {}},    {1, &L20, {}},    {-1, nullptr, {"leaf"}}, {-1, &L10, {"top", "left"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.depth);
        zolt::ErrorHandler error;
        // The same layer filter with one kind switched on in each, so that an error in one count
        // cannot be hidden by the other.
        const zolt::ViewContent structures{c.layer, true, false}, labels{c.layer, false, true};
        std::size_t made_structures = 0, made_labels = 0;
        if (c.layer) {
            std::vector<std::shared_ptr<zolt::Structure>> s;
            std::vector<std::shared_ptr<zolt::Label>> l;
            zolt::component_get_structures(s, *top, *c.layer, c.depth, c.skip, error);
            zolt::component_get_labels(l, *top, *c.layer, c.depth, c.skip, error);
            made_structures = s.size();
            made_labels = l.size();
        } else {
            zolt::LayerMap<zolt::Structure> s;
            zolt::LayerMap<zolt::Label> l;
            zolt::component_get_structures_deep(s, *top, c.depth, c.skip, error);
            zolt::component_get_labels_deep(l, *top, c.depth, c.skip, error);
            made_structures = total(s);
            made_labels = total(l);
        }
        EXPECT_TRUE(error.ok()) << error.message;
        // The limit of 1000 lies well above the 74 structures of the full tree, so these counts
        // are exact and never saturated.
        EXPECT_EQ(zolt::count_view_objects(*top, c.depth, c.skip, structures, 1000), made_structures);
        EXPECT_EQ(zolt::count_view_objects(*top, c.depth, c.skip, labels, 1000), made_labels);
        // Polygons come from a separate call but must number the same as the structures, one for
        // each.
        std::vector<zolt::Polygon> polygons;
        Component::get_layer_polygons(polygons, *top, c.layer != nullptr, c.layer ? *c.layer : Layer{}, c.depth,
                                      c.skip, error);
        EXPECT_EQ(polygons.size(), made_structures);
        // Counting from a single reference must include its own array: with no limits the three
        // references of top give 57, 12 and 3 structures, and the 2 squares of top itself are left
        // out.
        for (const auto& reference : top->references) {
            std::size_t placed = 0;
            if (c.layer) {
                std::vector<std::shared_ptr<zolt::Structure>> list;
                zolt::reference_collect_structures(*reference, list, *c.layer, c.depth, c.skip, error);
                placed = list.size();
            } else {
                zolt::LayerMap<zolt::Structure> map;
                zolt::reference_get_structures(*reference, map, c.depth, c.skip, error);
                placed = total(map);
            }
            EXPECT_EQ(zolt::count_reference_view_objects(*reference, c.depth, c.skip, structures, 1000), placed);
        }
    }
}

// Five levels of 100 x 100 arrays place 10^10 copies: the count saturates at once and every view
// refuses without making a single object.
TEST(ViewCounts, NestedArraysAreRefusedBeforeAnythingIsMade) {
    auto node = make("leaf", 12, 3);
    // Each pass wraps the previous node in a 100 x 100 array, so node ends as the outermost level.
    // The 15 objects of the leaf are multiplied by 10^4 five times, which is more than 64 bits
    // hold, so the count has to stop at the limit instead of multiplying out.
    for (int level = 0; level < 5; ++level) {
        auto parent = make("level" + std::to_string(level), 0, 0);
        place(*parent, node, 100, 100);
        node = parent;
    }
    const zolt::ViewContent everything{nullptr, true, true};
    // One more than the limit is the answer for "too many", which keeps it distinct from a count
    // that exactly reaches the limit.
    EXPECT_EQ(zolt::count_view_objects(*node, -1, {}, everything, zolt::max_view_objects),
              zolt::max_view_objects + 1);
    // The five wrapping levels have no objects of their own and the leaf lies at depth 5. Depth 2
    // therefore finds nothing despite the huge arrays, while depth 5 just reaches the leaf and
    // saturates.
    EXPECT_EQ(zolt::count_view_objects(*node, 2, {}, everything, zolt::max_view_objects), 0u);
    EXPECT_EQ(zolt::count_view_objects(*node, 5, {}, everything, zolt::max_view_objects),
              zolt::max_view_objects + 1);

    // Each call gets its own handler, so a refusal by one cannot pass for a refusal by another.
    zolt::ErrorHandler structures_error, labels_error, polygons_error, flatten_error;
    zolt::LayerMap<zolt::Structure> structures;
    zolt::LayerMap<zolt::Label> labels;
    std::vector<zolt::Polygon> polygons;
    zolt::component_get_structures_deep(structures, *node, -1, {}, structures_error);
    zolt::component_get_labels_deep(labels, *node, -1, {}, labels_error);
    Component::get_layer_polygons(polygons, *node, false, Layer{}, -1, {}, polygons_error);
    for (const auto* error : {&structures_error, &labels_error, &polygons_error}) {
        EXPECT_TRUE(error->failed());
        EXPECT_EQ(error->message, refusal);
    }
    EXPECT_EQ(total(structures) + total(labels) + polygons.size(), 0u);

    // A refused flatten keeps the references.
    zolt::component_flatten(*node, flatten_error);
    EXPECT_EQ(flatten_error.message, refusal);
    EXPECT_EQ(node->references.size(), 1u);
    EXPECT_TRUE(node->structures.empty());
}

// The bound holds for the whole flatten, not reference by reference: two placements of 6 * 10^6
// objects each are refused together, while one of them alone is flattened.
TEST(ViewCounts, FlattenCountsAllItsReferences) {
    auto leaf = make("leaf", 2, 1);
    auto middle = make("middle", 0, 0);
    // 2000 * 1000 copies of 3 objects make 6 * 10^6 for each placement of middle and 12 * 10^6 for
    // both. The test relies on max_view_objects lying between these two totals.
    place(*middle, leaf, 2000, 1000);
    auto top = make("top", 0, 0);
    place(*top, middle, 1, 1);
    place(*top, middle, 1, 1);
    const zolt::ViewContent everything{nullptr, true, true};
    EXPECT_EQ(zolt::count_reference_view_objects(*top->references[0], -1, {}, everything, zolt::max_view_objects),
              6000000u);
    zolt::ErrorHandler error;
    zolt::component_flatten(*top, error);
    EXPECT_EQ(error.message, refusal);
    EXPECT_EQ(top->references.size(), 2u);
    EXPECT_TRUE(top->structures.empty() && top->labels.empty());
}

// A loop made outside the adding checks would make copies for ever: the count says so and the
// views refuse; a depth limit still gives a finite view.
TEST(ViewCounts, LoopsWithoutDepthLimitAreRefused) {
    auto a = make("a", 1, 0);
    auto b = make("b", 1, 0);
    place(*a, b, 1, 1);
    place(*b, a, 1, 1);
    const zolt::ViewContent structures{nullptr, true, false};
    EXPECT_EQ(zolt::count_view_objects(*a, -1, {}, structures, 100), 101u);
    // Depths 0 to 3 visit a, b, a, b with one square each, hence 4.
    EXPECT_EQ(zolt::count_view_objects(*a, 3, {}, structures, 100), 4u);
    zolt::ErrorHandler error;
    zolt::LayerMap<zolt::Structure> out;
    zolt::component_get_structures_deep(out, *a, -1, {}, error);
    EXPECT_EQ(error.message, refusal);
    zolt::ErrorHandler limited;
    // The map from the refused call is used again, so anything that call had left in it could
    // upset the total of 4.
    zolt::component_get_structures_deep(out, *a, 3, {}, limited);
    EXPECT_TRUE(limited.ok());
    EXPECT_EQ(total(out), 4u);
    // The references keep their components alive, so a and b would hold each other for ever unless
    // the loop is cut here.
    b->references.clear();
}

// A query through nested arrays places one copy of each port per placement: past the bound it is
// refused, below it every copy is there.
TEST(ViewCounts, QueriesThroughNestedArraysAreBounded) {
    auto leaf = make("leaf", 0, 0);
    leaf->ports["p"] = std::make_shared<zolt::Port>(zolt::IntVector{0, 0}, 0.0, nullptr);
    auto middle = make("middle", 0, 0);
    place(*middle, leaf, 1000, 100);
    auto top = make("top", 0, 0);
    // 20 * 10 placements of middle with 1000 * 100 leaves each would give 2 * 10^7 copies of the
    // port.
    auto wide = place(*top, middle, 20, 10);
    const std::vector<zolt::QueryElement> query{zolt::QueryElement{nullptr, zolt::QueryElement::any_depth},
                                                zolt::compile_query_pattern("p")};
    zolt::QueryResults results;
    zolt::ErrorHandler error;
    zolt::query_component(*top, query, results, error);
    EXPECT_EQ(error.message, refusal);
    // A refused query may leave some results behind, but never more than the bound.
    EXPECT_LE(results.size(), zolt::max_view_objects);
    // Shrinks the array already inside top, leaving 2 * 100000 = 200000 ports, which the same
    // query must return in full.
    wide->repetition = {2, 1, {1000, 0}};
    zolt::QueryResults fewer;
    zolt::ErrorHandler fine;
    zolt::query_component(*top, query, fewer, fine);
    EXPECT_TRUE(fine.ok()) << fine.message;
    EXPECT_EQ(fewer.ports.size(), 200000u);
}

}  // namespace

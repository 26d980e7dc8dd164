// Walks over component trees: measurement caches and exactness, content views (order,
// sharing, deep chains, bounded output), flattening, clipping and the SVG id map.
#include <gtest/gtest.h>

#include "core/geometry/circle.h"
#include "core/geometry/rectangle.h"
#include "core/hierarchy/bounds.h"
#include "core/hierarchy/component_edits.h"
#include "core/hierarchy/component_svg.h"
#include "core/hierarchy/content_views.h"
#include "core/ports/port.h"
#include "core/technology/port_spec.h"

namespace {

using zolt::Component;
using zolt::ErrorHandler;
using zolt::IntBox;
using zolt::IntVector;
using zolt::Layer;
using zolt::Reference;

const Layer L1{1, 0}, L2{2, 0};

// Builds a cell holding one square of side `size` on L1, centred at (x, 0). With the defaults it
// spans -5 to 5 on both axes, and the expected numbers in the tests rest on that.
std::shared_ptr<Component> cell(const std::string& name, long x = 0, long size = 10) {
    auto c = std::make_shared<Component>();
    c->name = name;
    c->structures[L1].push_back(zolt::Rectangle::from_center({x, 0}, {size, size}, 0.0));
    return c;
}

// The returned reference is the same object the parent holds, so a test can set its repetition
// afterwards and the parent sees the change.
std::shared_ptr<Reference> place(Component& parent, const std::shared_ptr<Component>& child, IntVector origin = {},
                                 double rotation = 0.0) {
    auto r = std::make_shared<Reference>(child);
    r->origin = origin;
    r->rotation = rotation;
    parent.references.push_back(r);
    return r;
}

// The cast is unchecked, so the list must hold nothing but rectangles. The order of the list is
// kept, which the order checks rely on.
std::vector<IntVector> centers(const std::vector<std::shared_ptr<zolt::Structure>>& list) {
    std::vector<IntVector> out;
    for (const auto& s : list) out.push_back(static_cast<const zolt::Rectangle&>(*s).center);
    return out;
}

TEST(WalksBounds, CachesServeSharedComponentsAndStayExact) {
    // 4^10 placements of one leaf; the caches hold one entry per distinct object.
    auto level = cell("leaf");
    std::size_t references = 0;
    for (int i = 0; i < 10; ++i) {
        auto up = std::make_shared<Component>();
        // The spacing doubles per level, from 100 at the first to 51200 at the last. The farthest
        // copy is thus shifted by 300 * (1 + 2 + ... + 512) = 300 * 1023, and half the leaf's side
        // adds the final 5.
        for (int k = 0; k < 4; ++k) place(*up, level, {(k * 100L) << i, 0});
        references += 4;
        level = up;
    }
    ErrorHandler error;
    zolt::BoundsCache bounds;
    zolt::HullCache hulls;
    IntBox box = zolt::component_bounds(*level, true, true, nullptr, bounds, hulls, error);
    EXPECT_TRUE(error.ok());
    // 40 references plus 11 components, the leaf and the ten levels above it. A cache keyed by
    // path instead of by object would grow towards 4^10 entries.
    EXPECT_EQ(bounds.size(), references + 11);
    EXPECT_TRUE(hulls.empty());  // quarter turns never need a hull
    EXPECT_EQ(box.min, (IntVector{-5, -5}));
    EXPECT_EQ(box.max, (IntVector{300 * 1023 + 5, 5}));
}

TEST(WalksBounds, GridIndexAndMirroredHull) {
    // Database units: shapes well above the 100-unit grid, which polygon forms snap to.
    auto child = cell("c", 5000, 10000);
    Reference r(child);
    r.origin = {100000, 0};
    r.repetition.columns = 3;
    r.repetition.spacing = {50000, 0};
    ErrorHandler error;
    zolt::BoundsCache bounds;
    zolt::HullCache hulls;
    // Copy 2 is shifted by 2 * 50000 on top of the origin at 100000, and the child spans 0 to
    // 10000, hence 200000 to 210000.
    IntBox one = zolt::reference_bounds(r, true, nullptr, 2, bounds, hulls, error);
    EXPECT_EQ(one.min.x, 200000);
    EXPECT_EQ(one.max.x, 210000);
    // With three columns and one row the valid indices are 0 to 2, so 7 must record an error and
    // still return a usable box.
    IntBox past = zolt::reference_bounds(r, true, nullptr, 7, bounds, hulls, error);
    EXPECT_TRUE(error.failed());
    EXPECT_EQ(past.min.x, 100000);  // an invalid copy uses offset (0, 0)

    r.x_reflection = true;
    // Starting from an empty cache means no hull stored before r was mirrored can be served. The
    // earlier handler has already failed, so this part also takes its own.
    zolt::HullCache fresh;
    ErrorHandler ok;
    auto hull = zolt::reference_convex_hull(r, true, nullptr, 0, fresh, ok);
    ASSERT_EQ(hull.size(), 4u);
    // Shoelace sum, twice the signed area. A negative sum means the vertices run clockwise, the
    // sense a mirror gives to a counterclockwise outline.
    long twice_area = 0;
    for (std::size_t i = 0; i < hull.size(); ++i) {
        const auto& a = hull[i];
        const auto& b = hull[(i + 1) % hull.size()];
        twice_area += a.x * b.y - b.x * a.y;
    }
    EXPECT_LT(twice_area, 0);
}

TEST(WalksBounds, PortWithoutSpecificationCountsAsItsCenter) {
    Component c;
    // Without a specification the port has no width to measure, so the box collapses to one point.
    // The SVG call below must then cope with a box of zero size.
    c.ports["p"] = std::make_shared<zolt::Port>(IntVector{300, 400}, 0.0, nullptr);
    ErrorHandler error;
    IntBox box = zolt::component_bounds(c, true, true, error);
    EXPECT_EQ(box.min, (IntVector{300, 400}));
    EXPECT_EQ(box.max, (IntVector{300, 400}));
    zolt::SvgIdMap ids;
    std::string svg = zolt::component_to_svg(c, ids, false, false, true, true, -1, error);
    EXPECT_NE(svg.find("<svg"), std::string::npos);
}

TEST(WalksViews, OrderKeepsRepetitionsOfOneObjectTogether) {
    auto c = std::make_shared<Component>();
    c->structures[L1].push_back(zolt::Rectangle::from_center({0, 0}, {2, 2}, 0.0));
    c->structures[L1].push_back(zolt::Rectangle::from_center({1000, 0}, {2, 2}, 0.0));
    Component parent;
    auto r = place(parent, c);
    r->repetition.columns = 2;
    r->repetition.spacing = {10, 0};
    ErrorHandler error;
    std::vector<std::shared_ptr<zolt::Structure>> out;
    zolt::component_get_structures(out, parent, L1, -1, {}, error);
    // Each structure is repeated before the next one is taken: 0 and 0 + 10, then 1000 and 1000 +
    // 10. Repeating the whole cell instead would give 0, 1000, 10, 1010.
    EXPECT_EQ(centers(out), (std::vector<IntVector>{{0, 0}, {10, 0}, {1000, 0}, {1010, 0}}));
}

TEST(WalksViews, DeepChainNeedsNoCallStack) {
    // Each level places the one below; a recursive walk would overflow the stack.
    auto level = cell("leaf", 0, 2);
    for (int i = 0; i < 200000; ++i) {
        auto up = std::make_shared<Component>();
        place(*up, level, {1, 0});
        level = up;
    }
    ErrorHandler error;
    std::vector<std::shared_ptr<zolt::Structure>> out;
    zolt::component_get_structures(out, *level, L1, -1, {}, error);
    ASSERT_EQ(out.size(), 1u);
    // Every level shifts by 1 in x, so the one rectangle ends at the number of levels.
    EXPECT_EQ(centers(out)[0], (IntVector{200000, 0}));
    std::vector<std::shared_ptr<zolt::Structure>> limited;
    // A depth of 5 stops far above the leaf, the only cell with a structure, while -1 above sets
    // no limit.
    zolt::component_get_structures(limited, *level, L1, 5, {}, error);
    EXPECT_TRUE(limited.empty());
}

TEST(WalksViews, NestedGridsAreRefusedBeyondTheBudget) {
    auto leaf = cell("leaf");
    auto mid = std::make_shared<Component>();
    auto a = place(*mid, leaf);
    a->repetition.columns = 1000;
    a->repetition.rows = 1000;
    auto top = std::make_shared<Component>();
    auto b = place(*top, mid);
    // 100 copies of a cell that itself holds 1000 * 1000 make 10^8 leaf placements, a total that
    // shows only when the nested grids are multiplied.
    b->repetition.columns = 100;
    ErrorHandler error;
    zolt::component_flatten(*top, error);
    EXPECT_TRUE(error.failed());
    // Nothing half done: the reference and its grid stay.
    EXPECT_EQ(top->references.size(), 1u);
    EXPECT_TRUE(top->structures.empty());

    // A grid beyond what one reference may expand is refused before anything is made.
    auto huge = std::make_shared<Component>();
    auto h = place(*huge, leaf);
    // 10^10 copies on a single reference, a count that does not fit in 32 bits.
    h->repetition.columns = 100000;
    h->repetition.rows = 100000;
    ErrorHandler refused;
    zolt::component_set_bounds(*huge, IntBox{{0, 0}, {1000, 1000}}, refused);
    EXPECT_TRUE(refused.failed());
    EXPECT_EQ(huge->references.size(), 1u);
}

TEST(WalksFlatten, RemovesReferencesAndVirtualConnections) {
    auto leaf = cell("leaf");
    Component top;
    auto r1 = place(top, leaf, {100, 0});
    auto r2 = place(top, leaf, {0, 0}, 90.0);
    // The connection names r1 and r2, so keeping it after flattening would leave it pointing at
    // references the component no longer holds.
    top.virtual_connections.push_back({{r1, "a", 0}, {r2, "b", 0}});
    ErrorHandler error;
    zolt::component_flatten(top, error);
    EXPECT_TRUE(error.ok());
    EXPECT_TRUE(top.references.empty());
    EXPECT_TRUE(top.virtual_connections.empty());
    EXPECT_EQ(centers(top.structures[L1]), (std::vector<IntVector>{{100, 0}, {0, 0}}));
    // Both placements share the leaf, so flattening must put moved copies into top and leave the
    // leaf's own list as it was.
    EXPECT_EQ(leaf->structures[L1].size(), 1u);
}

TEST(WalksClip, CrossingShapesAreCut) {
    Component c;
    // Spans -5000 to 5000 in x and 0 to 10000 in y. The clip keeps x from 0 to 5000, hence the
    // centre at 2500 and the width of 5000.
    c.structures[L1].push_back(zolt::Rectangle::from_center({0, 5000}, {10000, 10000}, 0.0));
    c.structures[L2].push_back(std::make_shared<zolt::Circle>(IntVector{2000, 2000}, IntVector{0, 0}, IntVector{10000, 5000}, std::array<double, 2>{0.0, 360.0}, 0.0, 0u));
    ErrorHandler error;
    zolt::component_set_bounds(c, IntBox{{0, 0}, {10000, 10000}}, error);
    const auto& r = static_cast<const zolt::Rectangle&>(*c.structures[L1][0]);
    EXPECT_EQ(r.center, (IntVector{2500, 5000}));
    EXPECT_EQ(r.size, (IntVector{5000, 10000}));
    ASSERT_FALSE(c.structures[L2].empty());
    for (const auto& piece : c.structures[L2]) {
        EXPECT_EQ(piece->kind, zolt::PolygonKind);
        EXPECT_LE(piece->bounds(error).max.x, 10000);
    }
}

TEST(WalksSvg, IdsFollowRegistrationAndVkdIds) {
    Component a, b;
    b._vkd_id = "B";
    zolt::SvgIdMap ids;
    EXPECT_EQ(ids.id(a, -1), "C0");
    EXPECT_EQ(ids.id(b, -1), "B");
    // Numbers count every registered pair of component and index, including those with an id of
    // their own: b took slot 1 as "B", so this new pair becomes "C2".
    EXPECT_EQ(ids.id(a, 0), "C2");
    EXPECT_EQ(ids.id(a, -1), "C0");
    EXPECT_EQ(ids.id(b, 3), "B");
    EXPECT_EQ(ids.size(), 4u);
}

}  // namespace

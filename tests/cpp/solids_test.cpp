#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/geometry/rectangle.h"
#include "core/solids/component_extrude.h"
#include "core/solids/constructive_solid.h"
#include "core/solids/extruded.h"
#include "core/solids/polyhedron.h"

namespace {

using zolt::Box3;
using zolt::ConstructiveSolid;
using zolt::Extruded;
using zolt::OperandSet;
using zolt::Polyhedron;

// A minimal medium that is equal to another when the labels match, so two separately made media
// can still compare equal. The byte forms just report failure or return null.
class LabelMedium : public zolt::Medium {
public:
    std::string label;
    explicit LabelMedium(std::string text) : label(std::move(text)) {}
    std::string to_string(bool) const override { return "M(" + label + ")"; }
    std::shared_ptr<zolt::Medium> clone(bool) const override { return std::make_shared<LabelMedium>(label); }
    bool equals(const std::shared_ptr<zolt::Medium>& other) const override {
        // The cast gives null both for a null pointer and for another kind of medium, so either
        // one compares unequal.
        auto* that = dynamic_cast<const LabelMedium*>(other.get());
        return that && that->label == label;
    }
    // Equal media must have equal hashes, and a constant satisfies that for any label.
    std::uint64_t hash() const override { return 0; }
    bool to_json(nlohmann::json& out) const override {
        out = label;
        return true;
    }
    std::shared_ptr<zolt::Medium> from_json(const nlohmann::json& v) const override {
        return std::make_shared<LabelMedium>(v.get<std::string>());
    }
    bool to_bytes(std::vector<std::uint8_t>&) const override { return false; }
    std::shared_ptr<zolt::Medium> from_bytes(const std::vector<std::uint8_t>&) const override { return nullptr; }
    std::shared_ptr<zolt::Medium> from_binary(const std::vector<std::uint8_t>&) const override { return nullptr; }
};

std::shared_ptr<zolt::Medium> medium(const char* label = "si") { return std::make_shared<LabelMedium>(label); }

// 10 x 4 rectangle centred at (1, 2) µm.
std::shared_ptr<zolt::Rectangle> rectangle() {
    return std::make_shared<zolt::Rectangle>(zolt::IntVector{-400000, 0}, zolt::IntVector{600000, 400000}, 0.0);
}

std::shared_ptr<Extruded> prism(std::shared_ptr<zolt::Medium> m, long lower, long upper) {
    // Axis 2 is z, and zero dilation at both ends keeps the walls vertical.
    return std::make_shared<Extruded>(std::move(m), rectangle(), zolt::Vector<long, 2>{lower, upper},
                                      zolt::Vector<long, 2>{0, 0}, 2);
}

const std::vector<zolt::Vertex3> tetra_vertices{{0, 0, 0}, {100000, 0, 0}, {0, 100000, 0}, {0, 0, 100000}};
// Each edge is used by two faces in opposite directions: 0-1 runs from 1 to 0 in the first face
// and from 0 to 1 in the second. The mesh cases below break or keep this property.
const std::vector<zolt::Triangle3> tetra{{0, 2, 1}, {0, 1, 3}, {1, 2, 3}, {0, 3, 2}};

TEST(SolidExtruded, BoundsPlaceTheFaceOnTheOtherAxes) {
    zolt::ErrorHandler error;
    Extruded e(medium(), rectangle(), {0, 500000}, {0, 0}, 0);
    Box3 box = e.bounds(error);
    // With axis 0 the limits lie along x, and the face's own x and y move to y and z. The face
    // spans -400000 to 600000 by 0 to 400000, which gives these corners.
    EXPECT_EQ(box.min, (zolt::Vector<long, 3>{{0, -400000, 0}}));
    EXPECT_EQ(box.max, (zolt::Vector<long, 3>{{500000, 600000, 400000}}));
    e.dilations = {50000, -20000};
    box = e.bounds(error);
    // The larger of the two dilations decides the extent: 50000 is added on each side of the face,
    // and the -20000 at the other end has no effect.
    EXPECT_EQ(box.min, (zolt::Vector<long, 3>{{0, -450000, -50000}}));
    EXPECT_EQ(box.max, (zolt::Vector<long, 3>{{500000, 650000, 450000}}));
    // A face eroded away leaves only the limits.
    e.dilations = {-300000, -300000};
    box = e.bounds(error);
    EXPECT_EQ(box.min[0], 0);
    EXPECT_EQ(box.max[0], 500000);
    // The face is 400000 high, so an erosion of 300000 per side leaves nothing. The empty extent
    // shows as min above max, and it is not an error.
    EXPECT_GT(box.min[1], box.max[1]);
    EXPECT_FALSE(error.failed());
}

TEST(SolidExtruded, TextFormsEqualityAndCopies) {
    auto m = medium();
    auto e = prism(m, 0, 200000);
    const std::string short_text = e->to_string(false);
    // The ending has 24 characters, and the upper limit of 200000 units is printed as 2.
    EXPECT_EQ(short_text.substr(short_text.size() - 24), ", with z between 0 and 2");
    EXPECT_NE(e->to_string(true).find(", limits=(0, 2), dilations=(0, 0), axis=z, medium=M(si))"), std::string::npos);
    auto other = prism(medium(), 0, 200000);
    // The two media are different objects with the same label, so this holds only because media
    // are compared by content.
    EXPECT_TRUE(*e == *other);
    other->axis = 1;
    EXPECT_FALSE(*e == *other);

    zolt::CopyMemo memo;
    auto shallow = std::static_pointer_cast<Extruded>(e->deep_copy(false, memo));
    EXPECT_EQ(shallow->face, e->face);
    EXPECT_EQ(e->deep_copy(false, memo), shallow);  // the memo answers a second request
    // A fresh memo is needed, because the first one already maps e to its shallow copy and would
    // return that again.
    zolt::CopyMemo deep_memo;
    auto deep = std::static_pointer_cast<Extruded>(e->deep_copy(true, deep_memo));
    EXPECT_NE(deep->face, e->face);
    // Even a deep copy shares the medium; only the face is duplicated.
    EXPECT_EQ(deep->medium, e->medium);
    EXPECT_TRUE(*deep == *e);
    EXPECT_NE(deep->uuid, e->uuid);
}

TEST(SolidPolyhedron, MeshCheck) {
    struct Case {
        const char* name;
        std::vector<zolt::Triangle3> triangles;
        bool valid;
    };
    std::vector<zolt::Triangle3> reversed;
    // Swapping two corners turns every face inward. The directions still pair up along each edge,
    // so the inside-out mesh counts as valid.
    for (auto t : tetra) reversed.push_back({t[0], t[2], t[1]});
    std::vector<zolt::Triangle3> two = tetra;
    // Indices 4 to 7 have no entry among the four vertices. That does not matter here, since the
    // check looks at the triangles' indices and not at the vertex list.
    for (auto t : tetra) two.push_back({t[0] + 4, t[1] + 4, t[2] + 4});
    // The failing cases differ in how edges are shared. In "unbalanced" the last face is flipped,
    // so the edge from 0 to 2 runs the same way twice. In "four on one edge" the directions
    // balance, but edge 0-1 belongs to four triangles instead of two.
    const Case cases[] = {
        {"empty", {}, true},
        {"tetrahedron", tetra, true},
        {"reversed", reversed, true},
        {"two disjoint", two, true},
        {"odd count", {tetra[0], tetra[1], tetra[2]}, false},
        {"unbalanced", {tetra[0], tetra[1], tetra[2], {0, 2, 3}}, false},
        {"two-sided triangle", {{0, 1, 2}, {0, 2, 1}}, true},
        {"repeated triangle", {{0, 1, 2}, {0, 1, 2}}, false},
        {"four on one edge", {{0, 1, 2}, {0, 2, 1}, {0, 1, 3}, {0, 3, 1}}, false},
        {"indices beyond vertices", {{100, 101, 102}, {100, 102, 101}}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Polyhedron(medium(), tetra_vertices, c.triangles).is_valid(), c.valid) << c.name;
}

TEST(SolidPolyhedron, PlyTextAndFileReplacement) {
    Polyhedron p(medium(), {{100000, 250000, -1}}, {{0, 0, 0}, {1, 2, 3}});
    std::ostringstream out;
    ASSERT_TRUE(p.to_ply(out));
    EXPECT_EQ(out.str(),
              "ply\nformat ascii 1.0\nelement vertex 1\nproperty double x\nproperty double y\nproperty double z\n"
              "element face 2\nproperty list uchar int vertex_indices\nend_header\n1 2.5 -1e-05\n3 0 0 0\n3 1 2 3\n");

    std::string path = ::testing::TempDir() + "solids_test.ply";
    { std::ofstream(path) << "old"; }
    ASSERT_TRUE(zolt::polyhedron_write_ply(p, path));
    std::stringstream written;
    written << std::ifstream(path).rdbuf();
    // The file held "old" before, so equality with the streamed text shows that it was replaced
    // and not appended to.
    EXPECT_EQ(written.str(), out.str());
    // A write that cannot land leaves nothing behind.
    EXPECT_FALSE(zolt::polyhedron_write_ply(p, ::testing::TempDir() + "no/such/dir/x.ply"));
    std::remove(path.c_str());

    Polyhedron empty(medium(), {}, {});
    EXPECT_EQ(empty.bounds(), Box3{});
    EXPECT_EQ(empty.to_string(false), "Polyhedron with 0 vertices and 0 triangles");
    // 12345670000 units are 123456.7, printed with six significant digits as 123457. Searching
    // backwards from position 0 makes rfind a test for the start of the string.
    EXPECT_EQ(Polyhedron(medium(), {{12345670000, 0, 0}}, {}).to_string(true).rfind("Polyhedron(vertices=[(123457, 0, 0)]", 0), 0u);
}

TEST(SolidConstructive, BoundsByOperation) {
    auto m = medium();
    // Along z these span 0 to 1, 1 to 3 and 0.5 to 2 micrometres, so low and high touch without
    // overlapping while low and wide share 0.5 to 1.
    auto low = prism(m, 0, 100000), high = prism(m, 100000, 300000), wide = prism(m, 50000, 200000);
    auto box_of = [](std::int32_t op, OperandSet a, OperandSet b) {
        zolt::ErrorHandler error;
        return ConstructiveSolid(std::move(a), std::move(b), op, nullptr).bounds(error);
    };
    // Touching boxes intersect to the all-zero box.
    EXPECT_EQ(box_of(zolt::SolidIntersection, {low}, {high}), Box3{});
    Box3 both = box_of(zolt::SolidIntersection, {low}, {wide});
    EXPECT_EQ(both.min[2], 50000);
    EXPECT_EQ(both.max[2], 100000);
    // A difference keeps the box of its first operand, whatever is taken away, while union and
    // symmetric difference span both operands.
    EXPECT_EQ(box_of(zolt::SolidDifference, {low}, {high}).max[2], 100000);
    EXPECT_EQ(box_of(zolt::SolidUnion, {low}, {high}).max[2], 300000);
    EXPECT_EQ(box_of(zolt::SolidSymmetricDifference, {low}, {high}).min[2], 0);
    EXPECT_EQ(box_of(zolt::SolidIntersection, {}, {high}), Box3{});
}

TEST(SolidConstructive, OperandSetsCountsAndCopies) {
    auto m = medium();
    std::shared_ptr<zolt::Structure3D> a = prism(m, 0, 1), b = prism(m, 1, 2), c = prism(m, 2, 3);
    auto inner = std::make_shared<ConstructiveSolid>(OperandSet{a, b}, OperandSet{c}, zolt::SolidUnion, m);
    auto outer = std::make_shared<ConstructiveSolid>(OperandSet{a, inner}, OperandSet{}, zolt::SolidDifference, m);
    EXPECT_EQ(outer->count_operands(false), 2u);
    // The nested count goes down to the leaves and counts a twice: once directly and once through
    // inner, which adds a, b and c.
    EXPECT_EQ(outer->count_operands(true), 4u);

    // A union dissolves into its members, but a difference has to stay whole because its operands
    // play different roles. A symmetric difference with one empty side is just the other side.
    EXPECT_EQ(zolt::union_operand_set(inner), (OperandSet{a, b, c}));
    auto diff = std::make_shared<ConstructiveSolid>(OperandSet{a}, OperandSet{b}, zolt::SolidDifference, m);
    EXPECT_EQ(zolt::union_operand_set(diff), (OperandSet{diff}));
    auto xor_empty = std::make_shared<ConstructiveSolid>(OperandSet{}, OperandSet{b}, zolt::SolidSymmetricDifference, m);
    EXPECT_EQ(zolt::union_operand_set(xor_empty), (OperandSet{b}));
    EXPECT_EQ(diff->to_string(false), "ConstructiveSolid from 1 - 1 operands");

    // One shared member is copied once.
    auto shared = std::make_shared<ConstructiveSolid>(OperandSet{a}, OperandSet{a}, zolt::SolidIntersection, m);
    zolt::CopyMemo memo;
    auto copy = std::static_pointer_cast<ConstructiveSolid>(shared->deep_copy(true, memo));
    ASSERT_EQ(copy->operand1.size(), 1u);
    // Both operand sets hold the same prism, and the memo makes the two copies one object too.
    EXPECT_EQ(*copy->operand1.begin(), *copy->operand2.begin());
    EXPECT_NE(copy->operand1.begin()->get(), a.get());
    EXPECT_EQ(copy->medium, m);
    // Members compare by identity.
    EXPECT_FALSE(*copy == *shared);
    EXPECT_TRUE(*shared == ConstructiveSolid(OperandSet{a}, OperandSet{a}, zolt::SolidIntersection, medium()));

    // Outer already holds inner, so putting outer into inner would close a cycle. The opposite
    // direction is harmless, as inner does not reach outer.
    EXPECT_TRUE(inner->would_contain_itself(OperandSet{outer}));
    EXPECT_FALSE(outer->would_contain_itself(OperandSet{inner}));
}

TEST(SolidConstructive, DeepNestReleasesWithoutRecursion) {
    auto m = medium();
    std::shared_ptr<zolt::Structure3D> solid = prism(m, 0, 1);
    // Each step wraps the previous solid as the only operand, giving a chain 200000 levels deep.
    // Counting it, and releasing it when the last pointer goes, would risk overflowing the stack
    // if done by recursion.
    for (int i = 0; i < 200000; ++i)
        solid = std::make_shared<ConstructiveSolid>(OperandSet{solid}, OperandSet{}, zolt::SolidIntersection, m);
    EXPECT_EQ(static_cast<ConstructiveSolid&>(*solid).count_operands(true), 1u);
    solid.reset();
}

TEST(SolidComponentExtrusion, DilationsOfOperationNodesChooseThePolygonRoad) {
    using zolt::MaskSpec;
    MaskSpec grown_leaf(zolt::Layer{1, 0});
    grown_leaf.dilation = 5;
    MaskSpec plain_union({MaskSpec(zolt::Layer{1, 0}), grown_leaf}, {}, zolt::Union, 0, 0, 0);
    MaskSpec grown_union = plain_union;
    grown_union.dilation = 5;
    MaskSpec nested({MaskSpec(zolt::Layer{2, 0})}, {grown_union}, zolt::Difference, 0, 0, 0);
    struct Case {
        const MaskSpec* mask;
        bool expected;
    } cases[] = {{&grown_leaf, false}, {&plain_union, false}, {&grown_union, true}, {&nested, true}};
    for (const auto& c : cases) EXPECT_EQ(zolt::mask_has_dilation(*c.mask), c.expected) << c.mask->to_string(false);
}

}  // namespace

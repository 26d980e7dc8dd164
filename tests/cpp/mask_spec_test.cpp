/*
 * Checks how MaskSpec trees are normalised, compared, printed, combined, copied and stored. A mask
 * is either a layer or an operation over two operand lists, and both kinds carry a dilation and a
 * translation. The constructor normalises what it is given, while writing the fields directly does
 * not, and several tests rely on that difference. The second half sends masks through the binary
 * body, a QlfStream object and JSON, and feeds damaged input to the readers.
 */
#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "core/technology/mask_spec.h"
#include "core/base/properties.h"

namespace {

using zolt::Layer;
using zolt::MaskSpec;

// Builds a layer of datatype 0 and sets the fields directly, so even extreme values arrive
// unchanged. Lengths are in steps of 1e-5: 10000 prints as 0.1.
MaskSpec layer(std::uint32_t l, std::int64_t dilation = 0, std::int64_t tx = 0, std::int64_t ty = 0) {
    MaskSpec m(Layer{l, 0});
    m.dilation = dilation;
    m.translation[0] = tx;
    m.translation[1] = ty;
    return m;
}

std::vector<MaskSpec> list(std::initializer_list<MaskSpec> items) { return std::vector<MaskSpec>(items); }

TEST(MaskSpec, FoldsSingleOperandIntoLayer) {
    // The outer node adds its own values to the single operand: dilation 10000 + 5000 = 15000,
    // translation (100000, 0) + (0, 200000).
    MaskSpec m(list({layer(1, 10000, 100000, 0)}), {}, zolt::Union, 5000, 0, 200000);
    EXPECT_TRUE(m.is_layer());
    EXPECT_EQ(m.layer, (Layer{1, 0}));
    EXPECT_EQ(m.dilation, 15000);
    EXPECT_EQ(m.translation[0], 100000);
    EXPECT_EQ(m.translation[1], 200000);
    EXPECT_TRUE(m.operand1.empty());
}

TEST(MaskSpec, OppositeDilationsDoNotFold) {
    // Growing by 0.1 and then shrinking by 0.05 is not the same as growing by 0.05, because gaps
    // closed by the first step stay closed. The two dilations must therefore remain on separate
    // nodes.
    MaskSpec m(list({layer(1, 10000)}), {}, zolt::Union, -5000, 0, 0);
    EXPECT_FALSE(m.is_layer());
    ASSERT_EQ(m.operand1.size(), 1u);
    EXPECT_EQ(m.to_string(false), "((1, 0)**0.1)**(-0.05)");
}

TEST(MaskSpec, NormalisationCases) {
    // Bounds mask: dilation dropped, translation kept.
    MaskSpec bounds({}, {}, zolt::Intersection, 100000, 100000, 200000);
    EXPECT_EQ(bounds.operation, zolt::Union);
    EXPECT_EQ(bounds.dilation, 0);
    EXPECT_EQ(bounds.to_string(false), "()");
    EXPECT_EQ(bounds.to_string(true), "MaskSpec(operand1=[], operand2=[], operation='+', translation=(1, 2))");
    // Only operand2: becomes a union (here folded into the layer).
    MaskSpec second({}, list({layer(1), layer(2)}), zolt::Difference, 0, 0, 0);
    EXPECT_EQ(second.operation, zolt::Union);
    EXPECT_EQ(second.operand1.size(), 2u);
    EXPECT_TRUE(second.operand2.empty());
    // Union merges both lists and drops repeats.
    MaskSpec merged(list({layer(1), layer(2)}), list({layer(1), layer(3)}), zolt::Union, 0, 0, 0);
    EXPECT_EQ(merged.operand1.size(), 3u);
    EXPECT_TRUE(merged.operand2.empty());
    // Other operations deduplicate each list; a single operand with a second list stays.
    MaskSpec diff(list({layer(1), layer(1)}), list({layer(2), layer(2)}), zolt::Difference, 0, 0, 0);
    EXPECT_EQ(diff.operand1.size(), 1u);
    EXPECT_EQ(diff.operand2.size(), 1u);
    EXPECT_EQ(diff.operation, zolt::Difference);
    // A one-operand intersection folds into a nested operation node.
    MaskSpec inner(list({layer(1)}), list({layer(2)}), zolt::Intersection, 0, 0, 0);
    // The outer node adds neither dilation nor translation, so folding must return the inner mask
    // itself, its own operation included.
    MaskSpec outer(list({inner}), {}, zolt::Intersection, 0, 0, 0);
    EXPECT_EQ(outer, inner);
    EXPECT_EQ(outer.operation, zolt::Intersection);
}

TEST(MaskSpec, SumsOfDilationsAndTranslationsSaturate) {
    constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t bottom = std::numeric_limits<std::int64_t>::min();
    // Folding a node into its one operand adds their dilations and translations.
    struct Case {
        std::int64_t outer, inner, sum;
    };
    // In each row the two values have equal signs, since opposite dilations would not fold and the
    // mask would not be a layer. The last row stays in range: (top - 5) + 3 = top - 2.
    for (const Case& c : {Case{top, top, top}, Case{top, 1, top}, Case{bottom, bottom, bottom}, Case{bottom, -1, bottom},
                          Case{top - 5, 3, top - 2}}) {
        MaskSpec m(list({layer(1, c.inner, c.inner, c.inner)}), {}, zolt::Union, c.outer, c.outer, c.outer);
        ASSERT_TRUE(m.is_layer()) << c.outer << " " << c.inner;
        EXPECT_EQ(m.dilation, c.sum);
        EXPECT_EQ(m.translation[0], c.sum);
        EXPECT_EQ(m.translation[1], c.sum);
    }
    // Repeated dilation keeps its sign.
    constexpr std::int64_t big = std::int64_t{1} << 62;
    MaskSpec grown = zolt::mask_dilate(zolt::mask_dilate(zolt::mask_dilate(layer(1), big), big), big);
    EXPECT_EQ(grown.dilation, top);
    MaskSpec shrunk = zolt::mask_dilate(zolt::mask_dilate(layer(1, bottom), -big), -1);
    EXPECT_EQ(shrunk.dilation, bottom);
    // Inverting the complement of a mask negates the complement's dilation.
    MaskSpec complement(list({MaskSpec()}), list({layer(2)}), zolt::Difference, bottom, 0, 0);
    ASSERT_EQ(complement.dilation, bottom);
    MaskSpec inverted = zolt::invert_mask_spec(complement);
    EXPECT_TRUE(inverted.is_layer());
    EXPECT_EQ(inverted.dilation, top);
}

TEST(MaskSpec, EqualityAndHashIgnoreOrderIdentityAndProperties) {
    MaskSpec a(list({layer(1), layer(2)}), {}, zolt::Union, 0, 0, 0);
    MaskSpec b(list({layer(2), layer(1)}), {}, zolt::Union, 0, 0, 0);
    // Only b gets properties, and each mask is a separate object; neither may affect equality or
    // the hash.
    b.ensure_properties().add_gds_property(1, "x");
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.hash(), b.hash());
    MaskSpec c(list({layer(2), layer(3)}), {}, zolt::Union, 0, 0, 0);
    EXPECT_NE(a, c);
    // Repeats inside a list do not matter.
    MaskSpec d = zolt::mask_subtract(zolt::mask_subtract(layer(1), layer(2)), layer(2));
    MaskSpec e = zolt::mask_subtract(layer(1), layer(2));
    EXPECT_EQ(d.operand2.size(), 2u);
    EXPECT_EQ(d, e);
    EXPECT_EQ(d.hash(), e.hash());
    EXPECT_NE(layer(1), layer(1, 1));
    EXPECT_NE(layer(1), MaskSpec());
}

TEST(MaskSpec, TextForms) {
    std::map<Layer, std::string> none;
    // Pairs a mask with its expression and its repr. A null repr means that form is not checked
    // for the row.
    struct Case {
        MaskSpec mask;
        const char* expression;
        const char* repr;
    };
    MaskSpec u12(list({layer(1), layer(2)}), {}, zolt::Union, 0, 0, 0);
    MaskSpec u23(list({layer(2), layer(3)}), {}, zolt::Union, 0, 0, 0);
    MaskSpec i23(list({layer(2)}), list({layer(3)}), zolt::Intersection, 0, 0, 0);
    Case cases[] = {
        {layer(1), "(1, 0)", "MaskSpec((1, 0))"},
        {layer(1, -5000, 200000, 0), "(1, 0)**(-0.05)@(2, 0)", "MaskSpec((1, 0), dilation=-0.05, translation=(2, 0))"},
        {u12, "(1, 0) + (2, 0)", "MaskSpec(operand1=[MaskSpec((1, 0)), MaskSpec((2, 0))], operand2=[], operation='+')"},
        {MaskSpec(), "()", "MaskSpec(operand1=[], operand2=[], operation='+')"},
        {MaskSpec(list({layer(1)}), list({u23}), zolt::Difference, 0, 0, 0), "(1, 0) - ((2, 0) + (3, 0))", nullptr},
        {MaskSpec(list({u12}), list({layer(3)}), zolt::Intersection, 0, 0, 0), "((1, 0) + (2, 0)) * (3, 0)", nullptr},
        {zolt::mask_combine(zolt::invert_mask_spec(MaskSpec(Layer{0, 0})), MaskSpec(Layer{10, 0}), zolt::Intersection),
         "(() - (0, 0)) * (10, 0)", nullptr},
        {layer(1, 10000, 200000, -100000), "(1, 0)**0.1@(2, -1)", nullptr},
        {MaskSpec(list({layer(1), layer(2)}), {}, zolt::Union, 10000, 0, 0), "((1, 0) + (2, 0))**0.1", nullptr},
        {MaskSpec(list({layer(1), i23}), {}, zolt::Union, 0, 0, 0), "(1, 0) + ((2, 0) * (3, 0))", nullptr},
        {layer(1, 1), "(1, 0)**1e-05", nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.mask.to_string(false), c.expression);
        if (c.repr) {
            EXPECT_EQ(c.mask.to_string(true), c.repr);
        }
    }
    // A layer found in the map prints as the given text; layer 2 is not in it and falls back to
    // its numbers.
    std::map<Layer, std::string> names{{Layer{1, 0}, "'A'"}};
    EXPECT_EQ(u12.print(names, false, false), "'A' + (2, 0)");
}

TEST(MaskSpec, AppendFlattened) {
    std::vector<MaskSpec> out;
    MaskSpec u12(list({layer(1), layer(2)}), {}, zolt::Union, 0, 0, 0);
    // A plain union is replaced by its members, which adds two entries. Once it has a translation
    // it must be appended whole, because splicing in the members would lose the shift. A
    // difference is appended whole too.
    u12.append_flattened(out);
    EXPECT_EQ(out.size(), 2u);
    MaskSpec shifted = u12;
    shifted.translation[0] = 1;
    shifted.append_flattened(out);
    EXPECT_EQ(out.size(), 3u);
    EXPECT_EQ(out.back(), shifted);
    MaskSpec diff(list({layer(1)}), list({layer(2)}), zolt::Difference, 0, 0, 0);
    diff.append_flattened(out);
    EXPECT_EQ(out.size(), 4u);
    EXPECT_EQ(out.back(), diff);
}

TEST(MaskSpec, NumberProtocolOperations) {
    // (A - B) - C joins one difference.
    MaskSpec abc = zolt::mask_subtract(zolt::mask_subtract(layer(1), layer(2)), layer(3));
    EXPECT_EQ(abc.operand1.size(), 1u);
    EXPECT_EQ(abc.operand2.size(), 2u);
    // Dilations merge unless their signs are opposite.
    MaskSpec d = zolt::mask_dilate(zolt::mask_dilate(layer(1), 10000), 20000);
    EXPECT_EQ(d.dilation, 30000);
    EXPECT_TRUE(d.is_layer());
    // The signs differ, so the result is an operation node with -20000 around the layer that keeps
    // 10000.
    MaskSpec w = zolt::mask_dilate(zolt::mask_dilate(layer(1), 10000), -20000);
    EXPECT_FALSE(w.is_layer());
    EXPECT_EQ(w.dilation, -20000);
    // Double inversion gives back the layer, with its dilation and translation.
    for (const MaskSpec& m : {layer(1), layer(1, 500, 7, -3)}) {
        EXPECT_EQ(zolt::invert_mask_spec(zolt::invert_mask_spec(m)), m);
    }
    MaskSpec u12(list({layer(1), layer(2)}), {}, zolt::Union, 0, 0, 0);
    EXPECT_EQ(zolt::invert_mask_spec(zolt::invert_mask_spec(u12)), u12);
}

TEST(MaskSpec, UsesTranslationAndLayers) {
    // The shift sits two levels down, in y alone, so the search has to visit nested operands and
    // both coordinates. The layers likewise come from both operand lists at every level.
    MaskSpec deep(list({MaskSpec(list({layer(1, 0, 0, 100), layer(2)}), list({layer(3)}), zolt::Intersection, 0, 0, 0),
                        layer(4)}),
                  {}, zolt::Union, 0, 0, 0);
    EXPECT_TRUE(deep.uses_translation());
    EXPECT_FALSE(MaskSpec().uses_translation());
    std::set<Layer> layers;
    zolt::collect_mask_layers(deep, layers);
    EXPECT_EQ(layers, (std::set<Layer>{{1, 0}, {2, 0}, {3, 0}, {4, 0}}));
    // A layer node ignores stored operands.
    MaskSpec l = layer(1);
    // Pushing into operand1 does not turn the mask into an operation: mask_type decides, and the
    // shifted operand must not be seen.
    l.operand1.push_back(layer(2, 0, 5, 5));
    EXPECT_FALSE(l.uses_translation());
}

TEST(MaskSpec, DeepCopyThroughMemo) {
    MaskSpec source(list({layer(1), layer(2)}), {}, zolt::Union, 0, 0, 0);
    source.ensure_properties().add_gds_property(1, "x");
    // The memo remembers which copy belongs to which source. The second call with it returns the
    // same pointer, which keeps sharing intact within one copy job; a fresh memo yields a new
    // object.
    zolt::CopyMemo memo;
    auto a = MaskSpec::deep_copy(source, memo);
    auto b = MaskSpec::deep_copy(source, memo);
    EXPECT_EQ(a, b);
    EXPECT_EQ(*a, source);
    // Copies get identifiers of their own, nested operands included, although they compare equal
    // to the source.
    EXPECT_NE(a->uuid, source.uuid);
    EXPECT_NE(a->operand1[0].uuid, source.operand1[0].uuid);
    ASSERT_TRUE(a->properties);
    EXPECT_NE(a->properties, source.properties);
    zolt::CopyMemo other;
    EXPECT_NE(MaskSpec::deep_copy(source, other), a);
}

TEST(MaskSpec, Depth) {
    MaskSpec m = layer(1);
    // Every intersection takes the previous mask as an operand: ten of them above one layer make
    // depth 11. The second argument of mask_depth caps the count, so a limit of 5 returns 5.
    for (int i = 0; i < 10; ++i) m = zolt::mask_combine(m, layer(2 + i), zolt::Intersection);
    EXPECT_EQ(zolt::mask_depth(m), 11u);
    EXPECT_EQ(zolt::mask_depth(m, 5), 5u);
}

}  // namespace

// ---- Stored forms -------------------------------------------------------------------------

#include <sstream>

#include "store/mask_spec_forms.h"
#include "store/qlf_stream.h"
#include "store/store.h"

namespace {

std::string body_of(const MaskSpec& mask) {
    std::string out;
    zolt::write_mask_spec_body(out, mask);
    return out;
}

MaskSpec read_body(const std::string& bytes, zolt::ErrorHandler& error) {
    zolt::QlfReader reader(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return zolt::read_mask_spec_body(reader, error);
}

TEST(MaskSpecForms, NativeBodies) {
    MaskSpec u12(list({layer(1), layer(2)}), {}, zolt::Union, 0, 0, 0);
    MaskSpec low = layer(1);
    low.translation[0] = std::numeric_limits<std::int64_t>::min();
    // The byte strings need explicit lengths, because they contain zero bytes at which a plain
    // literal would end.
    const std::pair<MaskSpec, std::string> cases[] = {
        {layer(1), std::string("\x00\x01\x01\x00", 4)},
        {layer(1, -5000, 0, 100), std::string("\x03\x01\x91\x9a\x00\x88\x01\x01\x00", 9)},
        {MaskSpec(), std::string("\x00\x00\x00\x00\x00", 5)},
        {u12, std::string("\x00\x00\x00\x02\x00\x01\x01\x00\x00\x01\x02\x00\x00", 13)},
        {low, std::string("\x02\x01\xff\xff\xff\xff\xff\xff\xff\xff\xff\x00\x01\x00", 14)},
    };
    // Bound by reference on purpose: the address test below recognises the last row, which a copy
    // would defeat.
    for (const auto& [mask, bytes] : cases) {
        EXPECT_EQ(body_of(mask), bytes) << mask.to_string(true);
        zolt::ErrorHandler error;
        MaskSpec back = read_body(bytes, error);
        EXPECT_FALSE(error.failed()) << error.message;
        // The smallest 64-bit value does not survive a round trip. It comes back as the negated
        // maximum, one step higher, so this row is checked separately after the loop.
        if (&mask != &cases[4].first) {
            EXPECT_EQ(back, mask);
        }
    }
    zolt::ErrorHandler error;
    EXPECT_EQ(read_body(cases[4].second, error).translation[0], -std::numeric_limits<std::int64_t>::max());
}

TEST(MaskSpecForms, DamagedNativeBodies) {
    struct Case {
        std::string bytes;
        const char* message;
    };
    const Case cases[] = {
        {std::string("\x00\x02\x00\x00\x00", 5), "Unexpected MaskSpec type: invalid or corrupted file."},
        {std::string("\x00\x00\x07\x00\x00", 5), "Unexpected MaskSpec operation: invalid or corrupted file."},
    };
    for (const auto& c : cases) {
        zolt::ErrorHandler error;
        // A refused body yields a bounds mask together with the message, so callers have to look
        // at the error and not at the mask.
        MaskSpec back = read_body(c.bytes, error);
        EXPECT_EQ(error.message, c.message);
        EXPECT_TRUE(back.is_bounds());
    }
    // A huge count is refused before anything is allocated.
    {
        std::string bytes("\x00\x00\x00\xfe\xff\xff\xff\xff\xff\xff\xff", 11);
        zolt::QlfReader reader(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        zolt::ErrorHandler error;
        zolt::read_mask_spec_body(reader, error);
        EXPECT_TRUE(reader.failed());
    }
    // Nesting deeper than the limit is refused without exhausting the stack.
    {
        std::string bytes;
        // 100000 levels of four bytes each; a reader recursing without a limit would overflow the
        // call stack here.
        for (int i = 0; i < 100000; ++i) bytes += std::string("\x00\x00\x01\x01", 4);
        zolt::QlfReader reader(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        zolt::ErrorHandler error;
        zolt::read_mask_spec_body(reader, error);
        EXPECT_TRUE(reader.failed());
        EXPECT_EQ(error.message, "MaskSpec nesting too deep: invalid or corrupted file.");
    }
}

TEST(MaskSpecForms, NativeObjectKeepsProperties) {
    zolt::ErrorHandler error;
    zolt::QlfStream file(error);
    auto mask = std::make_shared<MaskSpec>(zolt::mask_subtract(layer(1), layer(2, 5, 6, 7)));
    mask->ensure_properties().add_gds_property(3, "p");
    auto location = file.write_object(mask, true, error);
    // The stream is closed before its bytes are taken and opened again by the second stream.
    file.close(error);
    zolt::QlfStream reader(std::make_shared<const std::string>(file.bytes()), error);
    auto back = reader.read_object<MaskSpec>(location, true, "MaskSpec", error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_EQ(*back, *mask);
    ASSERT_TRUE(back->properties);
    // Mask equality ignores properties, so they need a comparison of their own.
    EXPECT_EQ(*back->properties, *mask->properties);
}

TEST(MaskSpecForms, Json) {
    zolt::ErrorHandler error;
    zolt::Store store(std::make_shared<std::stringstream>(), zolt::store_write_mode, true, error);
    auto mask = std::make_shared<MaskSpec>(layer(1, 10000));
    // The exact text can be compared because nlohmann's default object type keeps its keys sorted.
    EXPECT_EQ(zolt::mask_spec_to_json(store, mask, error).dump(),
              "{\"dilation\":10000,\"layer\":[1,0],\"mask_type\":\"layer\",\"operands0\":[],\"operands1\":[],"
              "\"operation\":\"+\",\"properties\":null,\"translation\":[0,0],\"type\":8,\"type_version\":\"0.0\"}");
    // A one-operand union reads back unnormalised.
    auto single = std::make_shared<MaskSpec>();
    single->operand1.push_back(layer(1));
    single->operation = zolt::Difference;
    nlohmann::json value = zolt::mask_spec_to_json(store, single, error);
    auto back = zolt::mask_spec_from_json(store, value, error);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->operand1.size(), 1u);
    EXPECT_EQ(back->operation, zolt::Difference);
    // Lenient kinds and operations; numbers truncated.
    value["mask_type"] = 1;
    value["operation"] = "/";
    value["dilation"] = 1.9;
    value["type"] = 264;
    back = zolt::mask_spec_from_json(store, value, error);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->mask_type, zolt::OperationMask);
    EXPECT_EQ(back->operation, zolt::Union);
    EXPECT_EQ(back->dilation, 1);
    // Faults.
    auto throws = [&](const char* key, nlohmann::json bad) {
        nlohmann::json copy = value;
        if (bad.is_discarded()) copy.erase(key);
        else copy[key] = bad;
        EXPECT_ANY_THROW(zolt::mask_spec_from_json(store, copy, error)) << key;
    };
    throws("dilation", true);
    throws("layer", {1});
    throws("operands0", nlohmann::json::object());
    throws("translation", nlohmann::json(nlohmann::json::value_t::discarded));
    throws("properties", nlohmann::json(nlohmann::json::value_t::discarded));
    // A wrong type does not throw like the faults above: it returns null and sets the message.
    value["type"] = 200;
    EXPECT_FALSE(zolt::mask_spec_from_json(store, value, error));
    EXPECT_EQ(error.message, "Expected type 'MaskSpec', found ''.");
}

}  // namespace

namespace {

// Every level holds a compound member beside a layer: hashing and comparing must stay
// linear in the size of the tree, not double with each level.
TEST(MaskSpec, DeepTreesWithWideLevelsHashAndCompareQuickly) {
    // Both trees hold the same members, but b lists them in the opposite order at each level, so
    // comparison has to match members across positions.
    MaskSpec a = layer(0), b = layer(0);
    for (std::uint32_t i = 1; i < 150; ++i) {
        a = MaskSpec(list({zolt::mask_combine(a, layer(i), zolt::Intersection), layer(1000 + i)}), {}, zolt::Union, 0, 0,
                     0);
        b = MaskSpec(list({layer(1000 + i), zolt::mask_combine(b, layer(i), zolt::Intersection)}), {}, zolt::Union, 0, 0,
                     0);
    }
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.hash(), b.hash());
    // Alters one layer near the root after the hashes were taken; equality has to notice the
    // current value.
    b.operand1[0].layer.datatype = 1;
    EXPECT_NE(a, b);
}

}  // namespace

/*
 * Pins exact results for layer specs: their default colours and patterns, text forms, equality and
 * copying, then the SVG styles drawn from them and their binary and JSON forms. Most tests build a
 * spec by hand and compare whole output strings or bytes, so a change in number formatting or
 * field order fails them as surely as a wrong value. The style tests go through one_layer, which
 * wraps a single spec in the map the SVG functions take. The last test passes a whole Technology
 * instead and uses that single-layer output as its yardstick. Tests share no state, but several
 * change one spec or JSON value step by step, so the order of lines inside them matters.
 */
#include <gtest/gtest.h>

#include "core/technology/layer_spec.h"
#include "core/base/properties.h"

namespace {

using zolt::Color;
using zolt::Layer;
using zolt::LayerSpec;

TEST(LayerSpec, DefaultColors) {
    struct Case {
        Layer layer;
        int index;
        Color color;
    };
    // In these rows the index moves hue and saturation but leaves lightness to the layer. Layer
    // (1, 0) has its lightness midway between 255 and 25, which is 140, and index 8 gives exactly
    // the grey 140.
    const Case cases[] = {
        {{1, 0}, -1, {255, 25, 25, 24}},  {{0, 0}, -1, {46, 76, 107, 24}},  {{2, 0}, -1, {225, 221, 184, 24}},
        {{3, 0}, -1, {76, 0, 153, 24}},   {{1, 0}, 8, {140, 140, 140, 24}}, {{2, 0}, 8, {204, 204, 204, 24}},
        {{3, 0}, 8, {76, 76, 76, 24}},    {{1, 0}, 1, {255, 25, 25, 24}},   {{2, 0}, 1, {225, 184, 184, 24}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zolt::default_layer_color(c.layer, c.index), c.color)
            << c.layer.layer << "/" << c.layer.datatype << " index " << c.index;
    }
}

TEST(LayerSpec, DefaultColorSumWrapsBeforeRemainders) {
    // 0xFFFFFFFF + 2 wraps to the sum 1: lightness 0.55, saturation 1 (as for (1, 0)).
    Color wrapped = zolt::default_layer_color({0xFFFFFFFFu, 2}, 1);
    EXPECT_EQ(wrapped, (Color{255, 25, 25, 24}));
}

// The results fit the distance between layer and datatype, modulo 14, plus 2. Layer (16, 0) gives
// 16 % 14 + 2 = 4. The result stays within 2 to 15, so a default is never 0 (solid) or 1 (no
// fill).
TEST(LayerSpec, DefaultPatterns) {
    EXPECT_EQ(zolt::default_layer_pattern({0, 0}), 2u);
    EXPECT_EQ(zolt::default_layer_pattern({1, 0}), 3u);
    EXPECT_EQ(zolt::default_layer_pattern({16, 0}), 4u);
    // Both orders are 14 apart, and 14 % 14 + 2 = 2. A plain unsigned 5 - 19 would wrap to
    // 4294967282 and give 6, so the smaller number has to be taken from the larger.
    EXPECT_EQ(zolt::default_layer_pattern({5, 19}), 2u);
    EXPECT_EQ(zolt::default_layer_pattern({19, 5}), 2u);
    EXPECT_EQ(zolt::default_layer_pattern({0, 0xFFFFFFFFu}), 0xFFFFFFFFu % 14 + 2);
}

TEST(LayerSpec, TextForms) {
    LayerSpec spec({1, 0}, "Core", {255, 25, 25, 24}, 3);
    // The colour is written with its alpha last: 25 is 0x19 and 24 is 0x18. After C++ escaping,
    // the expected pattern text holds two backslashes.
    EXPECT_EQ(spec.to_string(true),
              "LayerSpec(layer=(1, 0), description=\"Core\", color=\"#ff191918\", pattern=\"\\\\\")");
    EXPECT_EQ(spec.to_string(false), "LayerSpec (1, 0)");
    spec.pattern = 16;
    EXPECT_EQ(spec.to_string(true),
              "LayerSpec(layer=(1, 0), description=\"Core\", color=\"#ff191918\", pattern=\"\")");
}

TEST(LayerSpec, PatternNamesRoundTrip) {
    for (std::uint32_t code = 0; code < zolt::layer_pattern_count; ++code) {
        // Starts at a value that is no pattern code, so a lookup that returns true without writing
        // its result still fails.
        std::uint32_t back = 99;
        ASSERT_TRUE(zolt::layer_pattern_from_name(zolt::layer_pattern_name(code), back));
        EXPECT_EQ(back, code);
    }
    std::uint32_t code = 0;
    EXPECT_FALSE(zolt::layer_pattern_from_name("XX", code));
    EXPECT_FALSE(zolt::layer_pattern_from_name("", code));
    // A code without a name gives empty text, and the empty name is refused above, so such a code
    // can't be read back from its name.
    EXPECT_EQ(zolt::layer_pattern_name(16), "");
}

TEST(LayerSpec, EqualityIgnoresIdentityAndProperties) {
    LayerSpec a({1, 2}, "x", {1, 2, 3, 4}, 5);
    LayerSpec b({1, 2}, "x", {1, 2, 3, 4}, 5);
    b.ensure_properties().add_gds_property(1, "p");
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, a);
    b.description = "y";
    EXPECT_NE(a, b);
    // Assigning brings the description back in line, so the alpha changed next is the only
    // difference the last check can see.
    b = a;
    b.color[3] = 5;
    EXPECT_NE(a, b);
}

// One memo gives one copy per source: asking again returns the same pointer, which keeps shared
// specs shared in a copied structure. A fresh memo makes a fresh copy. The copy has its own uuid
// and its own properties object with equal contents.
TEST(LayerSpec, CopyThroughMemo) {
    LayerSpec source({1, 0}, "x", {1, 2, 3, 4}, 5);
    source.ensure_properties().add_gds_property(1, "p");
    zolt::CopyMemo memo;
    auto first = source.copy(memo);
    auto second = source.copy(memo);
    EXPECT_EQ(first, second);
    EXPECT_EQ(*first, source);
    EXPECT_NE(first->uuid, source.uuid);
    ASSERT_TRUE(first->properties);
    EXPECT_NE(first->properties.get(), source.properties.get());
    EXPECT_EQ(*first->properties, *source.properties);
    zolt::CopyMemo other;
    EXPECT_NE(source.copy(other), first);
}

}  // namespace

// ---- Display styles and stored forms ------------------------------------------------------

#include <sstream>

#include "core/technology/layer_style.h"
#include "store/layer_spec_forms.h"
#include "store/qlf_stream.h"
#include "store/store.h"

namespace {

// The CSS class comes from the layer and datatype, as in layer_1_0; the map key "A" appears
// nowhere in the output.
zolt::LayerSpecMap one_layer(std::uint32_t pattern, Color color = {255, 25, 25, 24}, Layer layer = {1, 0}) {
    return {{"A", std::make_shared<LayerSpec>(layer, "x", color, pattern)}};
}

TEST(LayerStyle, CssRules) {
    EXPECT_EQ(zolt::svg_color_hex({255, 25, 25, 24}), "#ff1919");
    // Solid fill uses the alpha directly: 24 / 255 = 0.094. The hatched rule for pattern 3 turns
    // the same alpha into 0.492.
    EXPECT_EQ(zolt::svg_layer_styles(one_layer(0)),
              ".layer_1_0{stroke:#ff1919;fill:#ff1919;fill-opacity:0.094;}.label_1_0{fill:#ff1919;}");
    EXPECT_EQ(zolt::svg_layer_styles(one_layer(1)), ".layer_1_0{stroke:#ff1919;fill:none;}.label_1_0{fill:#ff1919;}");
    EXPECT_EQ(zolt::svg_layer_styles(one_layer(3)),
              ".layer_1_0{stroke:#ff1919;fill:url(#pat-layer_1_0);fill-opacity:0.492;}.label_1_0{fill:#ff1919;}");
    EXPECT_EQ(zolt::svg_layer_styles(zolt::LayerSpecMap{}), "");
    EXPECT_EQ(zolt::svg_layer_patterns(zolt::LayerSpecMap{}, {{0, 0}, {10, 10}}, 2), "");
}

TEST(LayerStyle, SlashPatternElement) {
    // Bounds (0, 0)-(10, 10) at scale 2: H = 11, u = 0.055, s = 0.275, h = 0.1375.
    std::string text = zolt::svg_layer_patterns(one_layer(4), {{0, 0}, {10, 10}}, 2);
    // The tile side is s and the stroke is u / 2 = 0.0275. The first line is the tile's diagonal;
    // the other two run through the corners (0, s) and (s, 0), where neighbouring tiles would
    // otherwise clip the stroke. The shift equals 7/17 and 11/19 of the tile: 0.275 * 7 / 17 =
    // 0.113235.
    EXPECT_EQ(text,
              "<pattern id=\"pat-layer_1_0\" patternUnits=\"userSpaceOnUse\" width=\"0.275000\" height=\"0.275000\" "
              "patternTransform=\"translate(0.113235,0.159211)\">"
              "<line x1=\"0\" y1=\"0\" x2=\"0.275000\" y2=\"0.275000\" style=\"stroke:#ff1919;stroke-width:0.027500\" />"
              "<line x1=\"-0.137500\" y1=\"0.137500\" x2=\"0.137500\" y2=\"0.412500\" "
              "style=\"stroke:#ff1919;stroke-width:0.027500\" />"
              "<line x1=\"0.137500\" y1=\"-0.137500\" x2=\"0.412500\" y2=\"0.137500\" "
              "style=\"stroke:#ff1919;stroke-width:0.027500\" />"
              "</pattern>");
}

TEST(LayerStyle, PatternFamiliesAndEdgeCases) {
    auto count = [](const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
        return n;
    };
    zolt::RealBox box{{0, 0}, {10, 10}};
    // Pairs of pattern code and expected number of line elements. Code 14 draws none, and code 15
    // is checked by its circle instead.
    const std::pair<std::uint32_t, std::size_t> lines[] = {{2, 3}, {3, 3}, {5, 3}, {6, 1}, {9, 1},
                                                           {10, 6}, {13, 2}, {14, 0}, {16, 0}};
    for (auto [code, n] : lines) EXPECT_EQ(count(zolt::svg_layer_patterns(one_layer(code), box, 1), "<line"), n) << code;
    EXPECT_EQ(count(zolt::svg_layer_patterns(one_layer(15), box, 1), "<circle"), 1u);
    // Solid and unfilled layers have CSS rules that refer to no pattern, so no element is written
    // for them.
    EXPECT_EQ(zolt::svg_layer_patterns(one_layer(0), box, 1), "");
    EXPECT_EQ(zolt::svg_layer_patterns(one_layer(1), box, 1), "");
    // Codes above 15: an empty element with the wide tile, and the hatched CSS rule.
    std::string unknown = zolt::svg_layer_patterns(one_layer(16), box, 2);
    EXPECT_NE(unknown.find("width=\"0.275000\""), std::string::npos);
    EXPECT_NE(unknown.find(")\"></pattern>"), std::string::npos);
    // Layer (0, 0) has no shift; empty bounds give a zero unit everywhere.
    std::string origin = zolt::svg_layer_patterns(one_layer(2, {1, 2, 3, 4}, {0, 0}), {{0, 0}, {0, 0}}, 1);
    EXPECT_NE(origin.find("width=\"0.000000\" height=\"0.000000\" patternTransform=\"translate(0.000000,0.000000)\""),
              std::string::npos);
    // Alpha 255 gives opacity 1 for hatched and solid layers alike.
    EXPECT_NE(zolt::svg_layer_styles(one_layer(3, {1, 2, 3, 255})).find("fill-opacity:1.000;"), std::string::npos);
    EXPECT_NE(zolt::svg_layer_styles(one_layer(0, {1, 2, 3, 255})).find("fill-opacity:1.000;"), std::string::npos);
}

TEST(LayerSpecForms, NativeBody) {
    zolt::ErrorHandler error;
    zolt::QlfStream file(error);
    auto spec = std::make_shared<LayerSpec>(Layer{300, 2}, "", Color{1, 2, 3, 4}, 11);
    std::string body;
    // The length 11 is given because the text holds zero bytes. Layer 300 takes two bytes, low
    // seven bits first: 300 = 2 * 128 + 44, so 44 with the continuation bit is 0xac, followed by
    // 0x02.
    ASSERT_TRUE(zolt::write_layer_spec_qlf(body, file, spec, error));
    // Type byte, properties location 0, layer 300 (two bytes), datatype, empty text, colour, pattern.
    EXPECT_EQ(body, std::string("\x07\x00\xac\x02\x02\x00\x01\x02\x03\x04\x0b", 11));
    auto location = file.write_object(spec, true, error);
    // The file is closed before its bytes are taken; the location returned by write_object then
    // finds the spec in the new reader.
    file.close(error);
    ASSERT_FALSE(error.failed()) << error.message;
    auto bytes = std::make_shared<const std::string>(file.bytes());
    zolt::QlfStream reader(bytes, error);
    auto back = reader.read_object<LayerSpec>(location, true, "LayerSpec", error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_EQ(*back, *spec);
}

TEST(LayerSpecForms, JsonObject) {
    zolt::ErrorHandler error;
    zolt::Store store(std::make_shared<std::stringstream>(), zolt::store_write_mode, true, error);
    auto spec = std::make_shared<LayerSpec>(Layer{7, 3}, "d", Color{255, 0, 0, 128}, 11);
    nlohmann::json value = zolt::layer_spec_to_json(store, spec, error);
    // Keys come out in alphabetical order, as nlohmann::json sorts them by default. There is no
    // uuid among them, so the spec read back gets a new one.
    EXPECT_EQ(value.dump(),
              "{\"color\":[255,0,0,128],\"description\":\"d\",\"layer\":[7,3],\"pattern\":\"xx\",\"properties\":null,"
              "\"type\":7,\"type_version\":\"0.0\"}");
    auto back = zolt::layer_spec_from_json(store, value, error);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *spec);
    EXPECT_NE(back->uuid, spec->uuid);
    // Lenient fields: low bits of numbers, unknown patterns read as solid, codes above 15 written as solid.
    value["type"] = 263;
    value["color"] = {300, true, 2.9, 0};
    value["pattern"] = "XX";
    back = zolt::layer_spec_from_json(store, value, error);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->color, (Color{44, 1, 2, 0}));
    EXPECT_EQ(back->pattern, 0u);
    spec->pattern = 20;
    EXPECT_EQ(zolt::layer_spec_to_json(store, spec, error)["pattern"], "solid");
    // Wrong type code, wrong shapes.
    value["type"] = 8;
    // A wrong type gives a null result and a message in the error handler, while the malformed
    // colours below throw. Callers have to handle both.
    EXPECT_FALSE(zolt::layer_spec_from_json(store, value, error));
    EXPECT_EQ(error.message, "Expected type 'LayerSpec', found 'MaskSpec'.");
    // The valid type is put back so that the colour alone causes the failures that follow.
    value["type"] = 7;
    value["color"] = {1, 2, 3};
    EXPECT_ANY_THROW(zolt::layer_spec_from_json(store, value, error));
    value["color"] = {1, 2, 3, "x"};
    EXPECT_ANY_THROW(zolt::layer_spec_from_json(store, value, error));
    value.erase("color");
    EXPECT_ANY_THROW(zolt::layer_spec_from_json(store, value, error));
}

}  // namespace

#include "core/technology/technology.h"

namespace {

TEST(LayerStyle, TechnologyWritesOneBlockPerKeyInKeyOrder) {
    zolt::Technology technology;
    auto shared = std::make_shared<LayerSpec>(Layer{1, 0}, "x", Color{255, 25, 25, 24}, 4);
    // Two keys hold the same spec, and each still gets its own block: output goes by key and does
    // not merge equal layers. Layer (0, 0) under "C" comes last, so the layer number does not set
    // the order.
    technology.layers["B"] = shared;
    technology.layers["A"] = shared;
    technology.layers["C"] = std::make_shared<LayerSpec>(Layer{0, 0}, "y", Color{0, 0, 0, 255}, 0);
    std::string styles = zolt::svg_layer_styles(technology);
    std::string block = zolt::svg_layer_styles(one_layer(4));
    EXPECT_EQ(styles.substr(0, 2 * block.size()), block + block);
    EXPECT_NE(styles.find(".layer_0_0{stroke:#000000;fill:#000000;fill-opacity:1.000;}", 2 * block.size()),
              std::string::npos);
    std::string patterns = zolt::svg_layer_patterns(technology, {{0, 0}, {10, 10}}, 2);
    std::string element = zolt::svg_layer_patterns(one_layer(4), {{0, 0}, {10, 10}}, 2);
    // Only two elements are expected for three keys, because the solid spec under "C" needs no
    // pattern.
    EXPECT_EQ(patterns, element + element);
}

}  // namespace

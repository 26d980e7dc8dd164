#include <gtest/gtest.h>

#include "core/layer_spec.h"
#include "core/properties.h"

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

TEST(LayerSpec, DefaultPatterns) {
    EXPECT_EQ(zolt::default_layer_pattern({0, 0}), 2u);
    EXPECT_EQ(zolt::default_layer_pattern({1, 0}), 3u);
    EXPECT_EQ(zolt::default_layer_pattern({16, 0}), 4u);
    EXPECT_EQ(zolt::default_layer_pattern({5, 19}), 2u);
    EXPECT_EQ(zolt::default_layer_pattern({19, 5}), 2u);
    EXPECT_EQ(zolt::default_layer_pattern({0, 0xFFFFFFFFu}), 0xFFFFFFFFu % 14 + 2);
}

TEST(LayerSpec, TextForms) {
    LayerSpec spec({1, 0}, "Core", {255, 25, 25, 24}, 3);
    EXPECT_EQ(spec.to_string(true),
              "LayerSpec(layer=(1, 0), description=\"Core\", color=\"#ff191918\", pattern=\"\\\\\")");
    EXPECT_EQ(spec.to_string(false), "LayerSpec (1, 0)");
    spec.pattern = 16;
    EXPECT_EQ(spec.to_string(true),
              "LayerSpec(layer=(1, 0), description=\"Core\", color=\"#ff191918\", pattern=\"\")");
}

TEST(LayerSpec, PatternNamesRoundTrip) {
    for (std::uint32_t code = 0; code < zolt::layer_pattern_count; ++code) {
        std::uint32_t back = 99;
        ASSERT_TRUE(zolt::layer_pattern_from_name(zolt::layer_pattern_name(code), back));
        EXPECT_EQ(back, code);
    }
    std::uint32_t code = 0;
    EXPECT_FALSE(zolt::layer_pattern_from_name("XX", code));
    EXPECT_FALSE(zolt::layer_pattern_from_name("", code));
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
    b = a;
    b.color[3] = 5;
    EXPECT_NE(a, b);
}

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

#pragma once
// Layer specification: the layer pair, a description and the display colour and pattern.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/base_type.h"
#include "core/base/copy_memo.h"
#include "core/technology/layer.h"

namespace zolt {

// Fill patterns by code; a code read from a native file may lie outside 0 to 15.
enum LayerPattern : std::uint32_t {
    SolidPattern = 0,
    HollowPattern = 1,
    BackslashPattern = 2,
    DoubleBackslashPattern = 3,
    SlashPattern = 4,
    DoubleSlashPattern = 5,
    VerticalPattern = 6,
    DoubleVerticalPattern = 7,
    HorizontalPattern = 8,
    DoubleHorizontalPattern = 9,
    CrossPattern = 10,
    DoubleCrossPattern = 11,
    PlusPattern = 12,
    DoublePlusPattern = 13,
    DotPattern = 14,
    DoubleDotPattern = 15,
};
constexpr unsigned layer_pattern_count = 16;

// Name of a pattern code ("solid" … ":"), empty above 15.
std::string_view layer_pattern_name(std::uint32_t code);
// Code of a pattern name; false when the text names no pattern.
bool layer_pattern_from_name(std::string_view name, std::uint32_t& code);

// Red, green, blue, alpha.
using Color = std::array<std::uint8_t, 4>;

// HSL default colour: hue from the index (0-8) or, for a negative index, the layer number;
// lightness and saturation from the layer pair; alpha 24.
Color default_layer_color(const Layer& layer, std::int32_t index);
// (|layer - datatype| mod 14) + 2: never solid or hollow.
std::uint32_t default_layer_pattern(const Layer& layer);

class LayerSpec : public BaseType {
public:
    Layer layer;
    std::string description;
    Color color{};
    std::uint32_t pattern = SolidPattern;

    LayerSpec(const Layer& layer, std::string description, const Color& color, std::uint32_t pattern);
    LayerSpec(const LayerSpec& other) = default;

    // Full: LayerSpec(layer=(1, 0), description="…", color="#rrggbbaa", pattern="…");
    // short: LayerSpec (1, 0).
    std::string to_string(bool full) const override;
    bool operator==(const LayerSpec& other) const;
    bool operator!=(const LayerSpec& other) const { return !(*this == other); }
    // One copy per source within one memo.
    std::shared_ptr<LayerSpec> copy(CopyMemo& memo) const;
};

}  // namespace zolt

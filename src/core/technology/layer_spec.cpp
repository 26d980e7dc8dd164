/*
 * Converts fill pattern codes to names and back, derives a default colour and pattern from a layer
 * pair, and prints, compares and copies layer specifications. Both name conversions read one
 * table, so they stay inverse to each other. The default colour runs from a hue table through an
 * HSL to RGB conversion into bytes. LayerSpec does not apply these defaults itself; its
 * constructor stores the colour and pattern it is given.
 */
#include "core/technology/layer_spec.h"

#include <cmath>
#include <cstdio>

#include "core/base/properties.h"

namespace zolt {

namespace {

// Indexed by LayerPattern code, so the order must follow the enum: entry 3 is the name of
// DoubleBackslashPattern.
constexpr std::string_view pattern_names[layer_pattern_count] = {
    "solid", "hollow", "\\", "\\\\", "/", "//", "|", "||", "-", "=", "x", "xx", "+", "++", ".", ":",
};

// Hue in sixths of the colour circle; negative for grey.
constexpr float hue_table[9] = {3.5f, 0.0f, 11.0f / 12.0f, 4.5f, 1.5f, 0.5f, 35.0f / 12.0f, 16.0f / 3.0f, -1.0f};

// Maps a channel of 0 to 1 onto a byte: 0.1 scales to 25.6 and gives 25, while 1.0 scales to 256
// and is capped at 255. The negated test also sends NaN to 0, because casting NaN to an integer is
// undefined.
std::uint8_t color_byte(float value, float m) {
    float scaled = (value + m) * 256.0f;
    if (!(scaled > 0.0f)) return 0;
    if (scaled >= 256.0f) return 255;
    return static_cast<std::uint8_t>(scaled);
}

}  // namespace

std::string_view layer_pattern_name(std::uint32_t code) {
    return code < layer_pattern_count ? pattern_names[code] : std::string_view();
}

// Leaves `code` untouched when no name matches.
bool layer_pattern_from_name(std::string_view name, std::uint32_t& code) {
    for (std::uint32_t i = 0; i < layer_pattern_count; ++i) {
        if (pattern_names[i] == name) {
            code = i;
            return true;
        }
    }
    return false;
}

Color default_layer_color(const Layer& layer, std::int32_t index) {
    // Layer (1, 0) with index -1 takes hue entry 1, which is 0, with lightness 0.55 and saturation
    // 1. Chroma is then 0.9, x is 0 and m is 0.1, so the result is red 255, green 25, blue 25.
    std::uint32_t hue_index = (index >= 0 ? static_cast<std::uint32_t>(index) : layer.layer) % 9;
    float hue = hue_table[hue_index];
    std::int32_t sum = static_cast<std::int32_t>(layer.layer + layer.datatype);
    float lightness = static_cast<float>(0.3 + 0.25 * (sum % 3));
    float saturation = hue < 0.0f ? 0.0f : static_cast<float>(0.4 + 0.6 * (sum % 2));
    float chroma = saturation * (1.0f - std::fabs(2.0f * lightness - 1.0f));
    float hue_mod = std::fmod(hue, 2.0f);
    float x = chroma * (1.0f - std::fabs(hue_mod - 1.0f));
    float m = lightness - chroma / 2.0f;
    float r, g, b;
    if (hue < 1.0f) {
        if (hue < 0.0f) chroma = x = 0.0f;
        r = chroma, g = x, b = 0.0f;
    } else if (hue < 2.0f) {
        r = x, g = chroma, b = 0.0f;
    } else if (hue < 3.0f) {
        r = 0.0f, g = chroma, b = x;
    } else if (hue < 4.0f) {
        r = 0.0f, g = x, b = chroma;
    } else if (hue < 5.0f) {
        r = x, g = 0.0f, b = chroma;
    } else {
        r = chroma, g = 0.0f, b = x;
    }
    return Color{color_byte(r, m), color_byte(g, m), color_byte(b, m), 24};
}

std::uint32_t default_layer_pattern(const Layer& layer) {
    // The smaller number is taken from the larger because an unsigned difference would wrap. (1,
    // 0) gives 1 % 14 + 2 = 3.
    std::uint32_t d = layer.layer > layer.datatype ? layer.layer - layer.datatype : layer.datatype - layer.layer;
    return d % 14 + 2;
}

LayerSpec::LayerSpec(const Layer& layer, std::string description, const Color& color, std::uint32_t pattern)
    : BaseType(LayerSpecType), layer(layer), description(std::move(description)), color(color), pattern(pattern) {}

std::string LayerSpec::to_string(bool full) const {
    std::string out = full ? "LayerSpec(layer=(" : "LayerSpec (";
    out += std::to_string(layer.layer);
    out += ", ";
    out += std::to_string(layer.datatype);
    out += ")";
    if (!full) return out;
    out += ", description=\"";
    out += description;
    // Holds '#', eight hex digits and the terminator.
    char hex[10];
    std::snprintf(hex, sizeof(hex), "#%02x%02x%02x%02x", color[0], color[1], color[2], color[3]);
    out += "\", color=\"";
    out += hex;
    out += "\", pattern=\"";
    out += layer_pattern_name(pattern);
    out += "\")";
    return out;
}

bool LayerSpec::operator==(const LayerSpec& other) const {
    return this == &other || (layer == other.layer && color == other.color && pattern == other.pattern &&
                              description == other.description);
}

std::shared_ptr<LayerSpec> LayerSpec::copy(CopyMemo& memo) const {
    auto found = memo.layer_specs.find(this);
    if (found != memo.layer_specs.end()) return found->second;
    auto result = std::make_shared<LayerSpec>(*this);
    // Recorded in the memo so that a later call for the same source returns this object.
    memo.layer_specs.emplace(this, result);
    result->copy_properties(*this);
    return result;
}

}  // namespace zolt

#pragma once
// A drawing layer: layer number and datatype, ordered in that order.
#include <cstddef>
#include <cstdint>
#include <functional>

namespace zolt {

struct Layer {
    std::uint32_t layer = 0;
    std::uint32_t datatype = 0;

    friend bool operator==(const Layer& a, const Layer& b) {
        return a.layer == b.layer && a.datatype == b.datatype;
    }
    friend bool operator!=(const Layer& a, const Layer& b) { return !(a == b); }
    friend bool operator<(const Layer& a, const Layer& b) {
        return a.layer != b.layer ? a.layer < b.layer : a.datatype < b.datatype;
    }
};

// The hash combination of layer tables and mask hashes: s ^ (v + k + (s << 6) + (s >> 2)).
inline std::uint64_t hash_combine(std::uint64_t seed, std::uint64_t value) {
    return seed ^ (value + 0x517cc1b727220a95ULL + (seed << 6) + (seed >> 2));
}

struct LayerHash {
    std::size_t operator()(const Layer& layer) const {
        return static_cast<std::size_t>(hash_combine(layer.layer, layer.datatype));
    }
};

}  // namespace zolt

#pragma once
// Axis-aligned boxes {min, max}, inclusive on both ends.
#include <algorithm>
#include <cstddef>

#include "core/geometry/vector.h"

namespace zolt {

template <typename T, std::size_t N>
struct Box {
    Vector<T, N> min{};
    Vector<T, N> max{};

    friend constexpr bool operator==(const Box& a, const Box& b) {
        return a.min == b.min && a.max == b.max;
    }
    friend constexpr bool operator!=(const Box& a, const Box& b) { return !(a == b); }
};

// The smallest box holding both.
template <typename T, std::size_t N>
constexpr Box<T, N> box_union(const Box<T, N>& a, const Box<T, N>& b) {
    Box<T, N> out;
    for (std::size_t i = 0; i < N; ++i) {
        out.min[i] = std::min(a.min[i], b.min[i]);
        out.max[i] = std::max(a.max[i], b.max[i]);
    }
    return out;
}

// Whether the boxes share a point; both ends are inclusive, so boxes that only touch overlap.
template <typename T, std::size_t N>
constexpr bool boxes_overlap(const Box<T, N>& a, const Box<T, N>& b) {
    for (std::size_t i = 0; i < N; ++i)
        if (a.max[i] < b.min[i] || b.max[i] < a.min[i]) return false;
    return true;
}

using IntBox = Box<long, 2>;
using RealBox = Box<double, 2>;

inline RealBox scale_box(const IntBox& box, double factor) {
    return {scale_point(box.min, factor), scale_point(box.max, factor)};
}

}  // namespace zolt

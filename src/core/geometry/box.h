#pragma once
// Axis-aligned boxes {min, max}, inclusive on both ends.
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

using IntBox = Box<long, 2>;
using RealBox = Box<double, 2>;

inline RealBox scale_box(const IntBox& box, double factor) {
    return {scale_point(box.min, factor), scale_point(box.max, factor)};
}

}  // namespace zolt

#pragma once
// Small fixed-size vectors of the plane (and, for solids, of space). Points of the layout
// are Vector<long, 2> in database units (100000 per micrometre); real points are used for
// text, SVG and user-unit output.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zolt {

template <typename T, std::size_t N>
struct Vector {
    std::array<T, N> data{};

    constexpr T& operator[](std::size_t i) { return data[i]; }
    constexpr const T& operator[](std::size_t i) const { return data[i]; }
    friend constexpr bool operator==(const Vector& a, const Vector& b) { return a.data == b.data; }
};

// The plane: named components, so geometry code reads p.x and p.y.
template <typename T>
struct Vector<T, 2> {
    T x{};
    T y{};

    constexpr Vector() = default;
    constexpr Vector(T x_, T y_) : x(x_), y(y_) {}

    constexpr T& operator[](std::size_t i) { return i == 0 ? x : y; }
    constexpr const T& operator[](std::size_t i) const { return i == 0 ? x : y; }

    constexpr Vector operator+(const Vector& o) const { return {x + o.x, y + o.y}; }
    constexpr Vector operator-(const Vector& o) const { return {x - o.x, y - o.y}; }
    constexpr Vector operator-() const { return {-x, -y}; }
    constexpr Vector& operator+=(const Vector& o) {
        x += o.x;
        y += o.y;
        return *this;
    }
    constexpr Vector& operator-=(const Vector& o) {
        x -= o.x;
        y -= o.y;
        return *this;
    }
    friend constexpr bool operator==(const Vector& a, const Vector& b) {
        return a.x == b.x && a.y == b.y;
    }
    friend constexpr bool operator!=(const Vector& a, const Vector& b) { return !(a == b); }
};

using IntVector = Vector<long, 2>;
using RealVector = Vector<double, 2>;
// An implicitly closed ring of points: the first point is not repeated at the end.
using Ring = std::vector<IntVector>;

// Exact areas and cross products of 64-bit coordinates.
using Int128 = __int128;

// A 128-bit intermediate brought back into 64 bits, saturating at the ends of the range
// (sizes read from stored files are not bounded, and signed overflow must not happen).
inline long saturate_long(Int128 v) {
    constexpr long hi = 0x7fffffffffffffffL;
    if (v > hi) return hi;
    if (v < -hi - 1) return -hi - 1;
    return static_cast<long>(v);
}

// Closed interval {low, high} along one axis (cross sections).
struct Interval {
    long low = 0;
    long high = 0;
    friend constexpr bool operator==(const Interval& a, const Interval& b) {
        return a.low == b.low && a.high == b.high;
    }
};

// Directed edge of a ring.
struct Edge {
    IntVector start;
    IntVector end;
    friend constexpr bool operator==(const Edge& a, const Edge& b) {
        return a.start == b.start && a.end == b.end;
    }
};

// Euclidean length of (dx, dy), written out (not hypot) so results match the plain formula
// bit for bit.
template <typename T>
inline T euclidean_length(T dx, T dy) {
    return std::sqrt(dx * dx + dy * dy);
}

// Each coordinate times the factor (1e-5 turns database units into micrometres).
std::vector<RealVector> scale_points(const std::vector<IntVector>& points, double factor);
inline RealVector scale_point(const IntVector& p, double factor) {
    return {static_cast<double>(p.x) * factor, static_cast<double>(p.y) * factor};
}

}  // namespace zolt

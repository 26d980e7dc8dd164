#pragma once
// Exact values shared by the layout formats: unit factors travel as reduced rationals of
// arbitrary-precision integers and are never rounded through doubles.
#include <cstdint>
#include <string_view>

#include <boost/multiprecision/cpp_int.hpp>

#include "core/base/error_handler.h"

namespace zolt::layout {

using BigInt = boost::multiprecision::cpp_int;

// Canonical once built by reduce_rational: denominator positive, no common factor, zero as 0/1.
struct Rational {
    BigInt numerator = 0;
    BigInt denominator = 1;

    bool positive() const { return numerator > 0; }
    double to_double() const { return static_cast<double>(numerator) / static_cast<double>(denominator); }
    friend bool operator==(const Rational& a, const Rational& b) {
        return a.numerator == b.numerator && a.denominator == b.denominator;
    }
};

// The only way a rational is made from two integers; "zero denominator" leaves `out` as it was.
bool reduce_rational(const BigInt& numerator, const BigInt& denominator, Rational& out,
                     ErrorHandler& error, std::string_view what);

// Whether the grid (internal units) holds every multiple of the file's database unit, `scale`
// internal units: q = scale / grid rounded, halves up, serves when scale is within 2^-52 of
// q * grid. Readers warn with `grid_unit_warning` once per file when it does not.
bool grid_serves_scale(const Rational& scale, std::int64_t grid);

inline constexpr const char* grid_unit_warning =
    "current config.grid does not exactly support the GDSII database unit; polygon vertices are "
    "snapped to config.grid";

// Whether the box of the circle fits the signed 64-bit coordinate range.
bool check_circle_bounds(std::int64_t x, std::int64_t y, std::int64_t radius, ErrorHandler& error);

inline constexpr std::int64_t int64_max = INT64_MAX;
inline constexpr std::int64_t int64_min = INT64_MIN;

inline bool fits_int64(const BigInt& v) { return v >= int64_min && v <= int64_max; }

}  // namespace zolt::layout

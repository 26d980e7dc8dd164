#include "layout/values.h"

#include "layout/streams.h"

namespace zolt::layout {

bool grid_serves_scale(const Rational& scale, std::int64_t grid) {
    const BigInt qg_den = BigInt(grid) * scale.denominator;
    const BigInt q = (2 * scale.numerator + qg_den) / (2 * qg_den);
    const BigInt deviation = abs(scale.numerator - q * qg_den);
    return q != 0 && (deviation << 52) <= q * qg_den;
}

bool reduce_rational(const BigInt& numerator, const BigInt& denominator, Rational& out,
                     ErrorHandler& error, std::string_view what) {
    if (denominator == 0) {
        set_layout_error_at_byte(error, 0, what, "zero denominator");
        return false;
    }
    BigInt n = numerator;
    BigInt d = denominator;
    if (d < 0) {
        n = -n;
        d = -d;
    }
    if (n == 0) {
        out.numerator = 0;
        out.denominator = 1;
        return true;
    }
    const BigInt g = boost::multiprecision::gcd(abs(n), d);
    out.numerator = n / g;
    out.denominator = d / g;
    return true;
}

bool check_circle_bounds(std::int64_t x, std::int64_t y, std::int64_t radius, ErrorHandler& error) {
    const __int128 r = radius;
    const __int128 lo = int64_min;
    const __int128 hi = int64_max;
    if (x - r >= lo && x + r <= hi && y - r >= lo && y + r <= hi) return true;
    error.error("layout circle bounds exceed the coordinate range");
    return false;
}

}  // namespace zolt::layout

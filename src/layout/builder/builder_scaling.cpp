/*
 * Converts integer coordinates by a rational scale with a single rounding, halves away from zero,
 * and reports results that leave the output range. Three ways give the same answer at different
 * cost: multiplying by an integer factor where the rounding is known to land there, 128-bit
 * arithmetic, and big integers. set_scale prepares the first two and has to run for every change
 * of the scale, because scale_coordinate_slow_into reads the derived fields as well as the scale
 * itself.
 */
#include "layout/builder/compact_builder.h"
#include "layout/streams.h"

#include <algorithm>

namespace zolt::layout {

namespace {

using Int128 = __int128;

bool fits_int128(const BigInt& v) {
    // The range is symmetric and leaves out -2^127, so that an accepted value can be negated in
    // 128 bits.
    static const BigInt limit = (BigInt(1) << 127) - 1;
    return v <= limit && v >= -limit;
}

// Expects a value that passed fits_int128. The magnitude is carried over in two 64-bit halves and
// the sign is put back last.
Int128 to_int128(const BigInt& v) {
    const bool negative = v < 0;
    BigInt magnitude = abs(v);
    const auto low = static_cast<unsigned __int128>(static_cast<std::uint64_t>(magnitude & UINT64_MAX));
    const auto high = static_cast<unsigned __int128>(static_cast<std::uint64_t>(magnitude >> 64));
    const auto value = static_cast<Int128>((high << 64) | low);
    return negative ? -value : value;
}

// |a| * |b| fits below 2^127 when the bit lengths add up to at most 126.
int bit_length(unsigned __int128 v) {
    int n = 0;
    while (v) {
        ++n;
        v >>= 1;
    }
    return n;
}

// value * n / d rounded, halves away from zero, in machine integers: 1 done (out set, or the
// range error recorded and `ok` false), 0 when the product may not fit and big integers must do it.
int scale_machine(std::int64_t value, Int128 n, Int128 d, std::int64_t lo, std::int64_t hi, std::int64_t& out,
                  ErrorHandler& error, std::string_view context, bool& ok) {
    // The value is widened before it is negated, because INT64_MIN has no positive counterpart in
    // 64 bits.
    const unsigned __int128 av = value < 0 ? static_cast<unsigned __int128>(-static_cast<Int128>(value))
                                           : static_cast<unsigned __int128>(value);
    const unsigned __int128 an = n < 0 ? static_cast<unsigned __int128>(-n) : static_cast<unsigned __int128>(n);
    if (bit_length(av) + bit_length(an) > 126) return 0;
    Int128 p = static_cast<Int128>(value) * n;
    if (d < 0) {
        p = -p;
        d = -d;
    }
    const unsigned __int128 ap = p < 0 ? static_cast<unsigned __int128>(-p) : static_cast<unsigned __int128>(p);
    const auto ud = static_cast<unsigned __int128>(d);
    unsigned __int128 q = ap / ud;
    // A remainder of at least half the divisor rounds the magnitude up: 7 * 1 / 2 gives q = 3 with
    // remainder 1 and becomes 4, and -7 becomes -4 once the sign is applied. The divisor must not
    // be zero, which both callers check.
    if (2 * (ap - q * ud) >= ud) ++q;
    // A negative result may have the magnitude 2^63, one more than a positive one.
    const bool too_big = q > static_cast<unsigned __int128>(INT64_MAX) + (p < 0 ? 1 : 0);
    const Int128 signed_q = too_big ? 0 : (p < 0 ? -static_cast<Int128>(q) : static_cast<Int128>(q));
    if (too_big || signed_q < lo || signed_q > hi) {
        set_layout_error_at_byte(error, 0, context, "scaled value is outside the output range");
        ok = false;
        // The range error is final, so 1 is returned here as well; 0 would send the caller on to
        // repeat the work in big integers and record the error again.
        return 1;
    }
    out = static_cast<std::int64_t>(signed_q);
    ok = true;
    return 1;
}

}  // namespace

bool scale_exact(std::int64_t value, const Rational& scale, std::int64_t lo, std::int64_t hi, std::int64_t& out,
                 ErrorHandler& error, std::string_view context) {
    if (lo > hi) {
        set_layout_error_at_byte(error, 0, context, "invalid output range");
        return false;
    }
    if (scale.denominator == 0) {
        set_layout_error_at_byte(error, 0, context, "zero denominator");
        return false;
    }
    if (fits_int128(scale.numerator) && fits_int128(scale.denominator)) {
        bool ok = false;
        if (scale_machine(value, to_int128(scale.numerator), to_int128(scale.denominator), lo, hi, out, error,
                          context, ok))
            return ok;
    }
    // This repeats the rounding of scale_machine step by step, so a result does not depend on
    // which of the two produced it.
    BigInt p = BigInt(value) * scale.numerator;
    BigInt d = scale.denominator;
    if (d < 0) {
        p = -p;
        d = -d;
    }
    BigInt q = abs(p) / d;
    if (2 * (abs(p) - q * d) >= d) ++q;
    if (p < 0) q = -q;
    if (q < lo || q > hi) {
        set_layout_error_at_byte(error, 0, context, "scaled value is outside the output range");
        return false;
    }
    out = static_cast<std::int64_t>(q);
    return true;
}

bool scale_rational_coordinate(const BigInt& a, const BigInt& d, const Rational& scale, std::int64_t& out,
                               ErrorHandler& error, std::string_view context) {
    if (d <= 0 || scale.denominator <= 0) {
        error.error(std::string(context) + ": invalid denominator");
        return false;
    }
    // The coordinate a / d and the scale are multiplied before the one rounding. For 1/2 at scale
    // 3 this gives 3/2 and then 2, where rounding 1/2 first would give 3.
    const BigInt n = a * scale.numerator;
    const BigInt m = d * scale.denominator;
    BigInt q = abs(n) / m;
    if (2 * (abs(n) - q * m) >= m) ++q;
    if (n < 0) q = -q;
    if (!fits_int64(q)) {
        error.error(std::string(context) + ": scaled value is outside the coordinate range");
        return false;
    }
    out = static_cast<std::int64_t>(q);
    return true;
}

bool CompactZoltBuilder::set_scale(const Rational& value) {
    scale = value;
    // The derived fields are cleared first, so an early return below leaves the fast ways switched
    // off: a factor of 0 and the empty range from 1 to 0.
    scale_factor = 0;
    scale_fast_bound = 0;
    scale_numerator = 0;
    scale_denominator = 0;
    scale_fast_min = 1;
    scale_fast_max = 0;
    scale_machine_numerator = 0;
    scale_machine_denominator = 0;
    // The machine form is kept for negative scales too, so this comes before the test for a
    // positive scale.
    if (scale.denominator != 0 && fits_int128(scale.numerator) && fits_int128(scale.denominator)) {
        scale_machine_numerator = to_int128(scale.numerator);
        scale_machine_denominator = to_int128(scale.denominator);
    }
    if (scale.numerator <= 0 || scale.denominator <= 0) return true;
    static const BigInt small = BigInt(1) << 31;
    if (scale.numerator < small && scale.denominator < small) {
        scale_numerator = static_cast<std::int64_t>(scale.numerator);
        scale_denominator = static_cast<std::int64_t>(scale.denominator);
    }
    // The nearest integer to the scale. It is 0 for a scale below one half, such as 1/10, and then
    // there is no usable factor.
    const BigInt q = (2 * scale.numerator + scale.denominator) / (2 * scale.denominator);
    if (q == 0 || q > INT64_MAX) return true;
    const BigInt r = scale.numerator - q * scale.denominator;
    BigInt bound = INT64_MAX;
    if (r != 0) {
        // value * scale equals value * q + value * r / denominator, and the second part rounds
        // away while it is below one half. For 1001/1000, q and r are 1 and the bound is 999 / 2 =
        // 499: 499.499 rounds to 499, but 500 gives 500.5 and rounds to 501.
        bound = (scale.denominator - 1) / (2 * abs(r));
        if (bound > INT64_MAX) bound = INT64_MAX;
    }
    scale_factor = static_cast<std::int64_t>(q);
    scale_fast_bound = static_cast<std::int64_t>(bound);
    // Within scale_fast_min to scale_fast_max the product with the factor is the correctly rounded
    // result and also fits in 64 bits.
    scale_fast_max = std::min(scale_fast_bound, INT64_MAX / scale_factor);
    scale_fast_min = std::max(-scale_fast_bound, INT64_MIN / scale_factor);
    return true;
}

bool CompactZoltBuilder::scale_coordinate_slow(std::int64_t value, std::int64_t& out, std::string_view context) {
    return scale_coordinate_slow_into(value, out, context, error);
}

bool CompactZoltBuilder::scale_coordinate_slow_into(std::int64_t value, std::int64_t& out,
                                                    std::string_view context, ErrorHandler& handler) const {
    // Inside the bound the product is the exact answer, so an overflow here is a real range error
    // and the slower ways are not tried.
    if (scale_factor != 0 && value >= -scale_fast_bound && value <= scale_fast_bound) {
        if (value > INT64_MAX / scale_factor || value < INT64_MIN / scale_factor) {
            handler.error(std::string(context) + ": scaled value is outside the coordinate range");
            return false;
        }
        out = value * scale_factor;
        return true;
    }
    // The scale's machine form, made once by set_scale: big integers per coordinate are costly
    // when a repetition multiplies the coordinates of an odd unit.
    if (scale_machine_denominator != 0) {
        bool ok = false;
        if (scale_machine(value, scale_machine_numerator, scale_machine_denominator, INT64_MIN, INT64_MAX, out,
                          handler, context, ok))
            return ok;
    }
    // Reached when the product may be too long for 128 bits or when there is no machine form. The
    // latter includes a zero denominator, which scale_exact reports.
    return scale_exact(value, scale, INT64_MIN, INT64_MAX, out, handler, context);
}

}  // namespace zolt::layout

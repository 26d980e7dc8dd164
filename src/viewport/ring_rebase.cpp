/*
 * Moves each point of a ring to a new origin and multiplies it by a signed integer factor, using
 * 128-bit intermediates so that no step rounds or wraps. Both coordinates go through one helper
 * that works on magnitudes and puts the sign back last.
 */
#include "viewport/ring_rebase.h"

namespace zolt {

namespace {

constexpr unsigned __int128 limit = (static_cast<unsigned __int128>(1) << 61) - 1;

// |d| * |factor| within the limit, with its sign; false beyond it.
bool scaled(std::int64_t v, std::int64_t origin, const RingScale& scale, std::int64_t& out) {
    // Widening comes before the subtraction because two 64-bit values can lie up to 2^64 - 1
    // apart.
    const __int128 d = static_cast<__int128>(v) - origin;
    const bool negative_d = d < 0;
    const unsigned __int128 magnitude = negative_d ? static_cast<unsigned __int128>(-d) : static_cast<unsigned __int128>(d);
    // Leaving early on zero also keeps the divisor below from being zero: past this point a factor
    // without a high word has a nonzero low word.
    if (magnitude == 0 || (scale.low == 0 && scale.high == 0)) {
        out = 0;
        return true;
    }
    // magnitude < 2^65, so any high word makes the product exceed the limit.
    if (scale.high != 0) return false;
    if (magnitude > limit) return false;
    const unsigned __int128 product = magnitude * scale.low;  // < 2^61 * 2^64, fits
    if (product / scale.low != magnitude || product > limit) return false;
    // The result is negative when exactly one of the two signs is. For v = 7, origin 10 and a
    // factor of 4, the distance is -3 and the result -12.
    const bool negative = negative_d != scale.negative;
    out = negative ? -static_cast<std::int64_t>(product) : static_cast<std::int64_t>(product);
    return true;
}

}  // namespace

bool rebase_ring_points(const std::vector<IntVector>& ring, std::int64_t origin_x, std::int64_t origin_y,
                        const RingScale& scale, std::vector<IntVector>& out) {
    out.reserve(out.size() + ring.size());
    for (const IntVector& p : ring) {
        std::int64_t x = 0, y = 0;
        // Both coordinates are computed before the point is appended, so `out` never receives half
        // a point.
        if (!scaled(p.x, origin_x, scale, x) || !scaled(p.y, origin_y, scale, y)) return false;
        out.push_back({x, y});
    }
    return true;
}

}  // namespace zolt

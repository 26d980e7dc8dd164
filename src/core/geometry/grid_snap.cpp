#include "core/geometry/grid_snap.h"

#include <cmath>

#include "core/geometry/plane.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define ZOLT_GRID_SNAP_AVX2 1
#endif

namespace zolt {

namespace {

// A value on the grid, written in decimal, reaches the quotient of grid_floor and grid_ceil
// through three roundings (the decimal itself, the scaling and the division), so the quotient
// lies within 1.5 units in the last place of its integer; a quotient within twice that of an
// integer is taken as that integer, and only the others are rounded down or up.
constexpr double step_quotient_tolerance = 4.0 * 2.220446049250313e-16;

inline bool scalar_in_range(double x) { return std::fabs(x) < exact_array_limit; }

// llround for |scaled| < 2^62: truncation and fraction are exact, halves go away from zero.
inline long scalar_round(double scaled) {
    const auto i = static_cast<long>(scaled);
    const double f = scaled - static_cast<double>(i);
    return i + static_cast<long>(f >= 0.5) - static_cast<long>(f <= -0.5);
}

#if ZOLT_GRID_SNAP_AVX2

// Four lanes at a time on processors with AVX2, chosen at run time; the build itself targets
// the baseline. Only exact operations are used (no fused multiply-add), so each lane computes
// what the scalar rules compute.
#define ZOLT_AVX2 __attribute__((target("avx2")))

// 2^52 + 2^51: adding it to an integer of magnitude below 2^51 leaves the integer, in two's
// complement, in the low bits of the sum's representation.
constexpr double integer_magic = 6755399441055744.0;

bool have_avx2() {
    static const bool available = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return available;
}

ZOLT_AVX2 inline __m256d abs_pd(__m256d x) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), x); }

ZOLT_AVX2 inline __m256d in_exact_range(__m256d x) {
    return _mm256_cmp_pd(abs_pd(x), _mm256_set1_pd(exact_array_limit), _CMP_LT_OQ);  // false for NaN
}

// llround of |x| < 2^51 as an integer-valued double; + 0.0 makes the zero of small negative
// values +0, as the integer zero converts.
ZOLT_AVX2 inline __m256d round_half_away_pd(__m256d x) {
    const __m256d t = _mm256_round_pd(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __m256d f = _mm256_sub_pd(x, t);
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d up = _mm256_and_pd(_mm256_cmp_pd(f, _mm256_set1_pd(0.5), _CMP_GE_OQ), one);
    const __m256d down = _mm256_and_pd(_mm256_cmp_pd(f, _mm256_set1_pd(-0.5), _CMP_LE_OQ), one);
    return _mm256_add_pd(_mm256_sub_pd(_mm256_add_pd(t, up), down), _mm256_setzero_pd());
}

struct SnapConstants {
    double grid, low_offset, high_offset;
    explicit SnapConstants(long g)
        : grid(static_cast<double>(g)), low_offset(static_cast<double>(g - g / 2)), high_offset(static_cast<double>(g / 2)) {}
};

// snap_coordinate of integer-valued doubles c with |c| < 2^51 and g <= 2^50. With h = g / 2,
// w - (w rem g) equals g * floor((c + h) / g) for c > 0 and g * floor((c + g - h) / g) for
// c <= 0 (the truncation of a non-positive w is a ceiling). The sum y is an integer below 2^52;
// a quotient y / g that is not an integer lies at least 1 / g from the integers, more than half
// an ulp of it, so the rounded quotient has the same floor, and the product is exact.
ZOLT_AVX2 inline __m256d snap_pd(__m256d c, const SnapConstants& k) {
    const __m256d grid = _mm256_set1_pd(k.grid);
    const __m256d positive = _mm256_cmp_pd(c, _mm256_setzero_pd(), _CMP_GT_OQ);
    const __m256d offset = _mm256_blendv_pd(_mm256_set1_pd(k.low_offset), _mm256_set1_pd(k.high_offset), positive);
    const __m256d y = _mm256_add_pd(c, offset);
    const __m256d q = _mm256_round_pd(_mm256_div_pd(y, grid), _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    return _mm256_add_pd(_mm256_mul_pd(q, grid), _mm256_setzero_pd());
}

ZOLT_AVX2 inline __m256i to_epi64(__m256d x) {
    const __m256d magic = _mm256_set1_pd(integer_magic);
    return _mm256_sub_epi64(_mm256_castpd_si256(_mm256_add_pd(x, magic)), _mm256_castpd_si256(magic));
}

ZOLT_AVX2 inline __m256d from_epi64(__m256i v) {
    const __m256d magic = _mm256_set1_pd(integer_magic);
    return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_add_epi64(v, _mm256_castpd_si256(magic))), magic);
}

ZOLT_AVX2 std::size_t round_reals_avx2(const double* in, long* out, std::size_t count, double scale, bool& ok) {
    const __m256d s = _mm256_set1_pd(scale);
    __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m256d x = _mm256_mul_pd(_mm256_loadu_pd(in + i), s);
        const __m256d lane_ok = in_exact_range(x);
        all = _mm256_and_pd(all, lane_ok);
        const __m256d c = round_half_away_pd(_mm256_and_pd(x, lane_ok));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), to_epi64(c));
    }
    ok = _mm256_movemask_pd(all) == 15;
    return i;
}

ZOLT_AVX2 std::size_t round_snap_reals_avx2(const double* in, long* out, std::size_t count, double scale, long g,
                                            bool& ok) {
    const SnapConstants k(g);
    const __m256d s = _mm256_set1_pd(scale);
    __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m256d x = _mm256_mul_pd(_mm256_loadu_pd(in + i), s);
        const __m256d lane_ok = in_exact_range(x);
        all = _mm256_and_pd(all, lane_ok);
        const __m256d c = snap_pd(round_half_away_pd(_mm256_and_pd(x, lane_ok)), k);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), to_epi64(c));
    }
    ok = _mm256_movemask_pd(all) == 15;
    return i;
}

ZOLT_AVX2 std::size_t snap_longs_avx2(long* values, std::size_t count, long g) {
    const SnapConstants k(g);
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        auto* p = reinterpret_cast<__m256i*>(values + i);
        _mm256_storeu_si256(p, to_epi64(snap_pd(from_epi64(_mm256_loadu_si256(p)), k)));
    }
    return i;
}

ZOLT_AVX2 bool longs_in_range_avx2(const long* values, std::size_t count) {
    // |v| < 2^51 exactly when v + 2^51, taken as unsigned, is below 2^52.
    const __m256i bias = _mm256_set1_epi64x(1L << 51);
    const __m256i top = _mm256_set1_epi64x(~((1L << 52) - 1));
    __m256i outside = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + i));
        outside = _mm256_or_si256(outside, _mm256_and_si256(_mm256_add_epi64(v, bias), top));
    }
    bool ok = _mm256_testz_si256(outside, outside);
    for (; i < count; ++i) ok &= values[i] > -(1L << 51) && values[i] < (1L << 51);
    return ok;
}

ZOLT_AVX2 std::size_t snap_reals_avx2(const double* in, double* out, std::size_t count, long step, bool multiply,
                                      bool& ok) {
    const SnapConstants k(step);
    const __m256d scale = _mm256_set1_pd(100000.0);
    const __m256d factor = _mm256_set1_pd(1e-5);
    __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m256d x = _mm256_mul_pd(_mm256_loadu_pd(in + i), scale);
        const __m256d lane_ok = in_exact_range(x);
        all = _mm256_and_pd(all, lane_ok);
        __m256d c = round_half_away_pd(_mm256_and_pd(x, lane_ok));
        if (step != 1) c = snap_pd(c, k);
        _mm256_storeu_pd(out + i, multiply ? _mm256_mul_pd(c, factor) : _mm256_div_pd(c, scale));
    }
    ok = _mm256_movemask_pd(all) == 15;
    return i;
}

ZOLT_AVX2 std::size_t round_to_step_avx2(const double* in, double* out, std::size_t count, double step, bool up) {
    const __m256d scale = _mm256_set1_pd(100000.0);
    const __m256d s = _mm256_set1_pd(step);
    const __m256d limit = _mm256_set1_pd(4503599627370496.0);  // 2^52
    const __m256d tolerance = _mm256_set1_pd(step_quotient_tolerance);
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m256d t = _mm256_div_pd(_mm256_mul_pd(_mm256_loadu_pd(in + i), scale), s);
        const __m256d directed = up ? _mm256_round_pd(t, _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC)
                                    : _mm256_round_pd(t, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
        const __m256d nearest = _mm256_round_pd(t, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        const __m256d on_grid = _mm256_cmp_pd(abs_pd(_mm256_sub_pd(t, nearest)),
                                              _mm256_mul_pd(abs_pd(nearest), tolerance), _CMP_LE_OQ);
        const __m256d rounded = _mm256_blendv_pd(directed, nearest, on_grid);
        const __m256d small = _mm256_cmp_pd(abs_pd(t), limit, _CMP_LT_OQ);
        const __m256d chosen = _mm256_blendv_pd(t, rounded, small);
        _mm256_storeu_pd(out + i, _mm256_div_pd(_mm256_mul_pd(chosen, s), scale));
    }
    return i;
}

#endif

}  // namespace

void round_reals_to_step(const double* in, double* out, std::size_t count, double step, bool up) {
    std::size_t i = 0;
#if ZOLT_GRID_SNAP_AVX2
    if (have_avx2()) i = round_to_step_avx2(in, out, count, step, up);
#endif
    for (; i < count; ++i) {
        double t = (in[i] * 100000.0) / step;
        if (std::fabs(t) < 4503599627370496.0) {
            const double nearest = std::nearbyint(t);
            t = std::fabs(t - nearest) <= std::fabs(nearest) * step_quotient_tolerance ? nearest
                : up                                                                   ? std::ceil(t)
                                                                                       : std::floor(t);
        }
        out[i] = (t * step) / 100000.0;
    }
}

bool round_reals_exact(const double* in, long* out, std::size_t count, double scale) {
    std::size_t i = 0;
#if ZOLT_GRID_SNAP_AVX2
    if (have_avx2()) {
        bool ok = true;
        i = round_reals_avx2(in, out, count, scale, ok);
        if (!ok) return false;
    }
#endif
    for (; i < count; ++i) {
        const double x = in[i] * scale;
        if (!scalar_in_range(x)) return false;
        out[i] = scalar_round(x);
    }
    return true;
}

bool round_snap_reals_exact(const double* in, long* out, std::size_t count, double scale, long g) {
    if (g <= 0 || g > exact_array_grid_limit) return false;
    std::size_t i = 0;
#if ZOLT_GRID_SNAP_AVX2
    if (have_avx2()) {
        bool ok = true;
        i = round_snap_reals_avx2(in, out, count, scale, g, ok);
        if (!ok) return false;
    }
#endif
    const GridSnapper snap(g);
    for (; i < count; ++i) {
        const double x = in[i] * scale;
        if (!scalar_in_range(x)) return false;
        out[i] = snap(scalar_round(x));
    }
    return true;
}

bool snap_longs_exact(long* values, std::size_t count, long g) {
    if (g <= 0 || g > exact_array_grid_limit) return false;
    std::size_t i = 0;
#if ZOLT_GRID_SNAP_AVX2
    if (have_avx2()) {
        // The range is checked first so that a refusal leaves every value in place.
        if (!longs_in_range_avx2(values, count)) return false;
        i = snap_longs_avx2(values, count, g);
    }
#endif
    const GridSnapper snap(g);
    for (; i < count; ++i) values[i] = snap(values[i]);
    return true;
}

bool snap_reals_exact(const double* in, double* out, std::size_t count, long step, bool multiply) {
    if (step <= 0 || step > exact_array_grid_limit) return false;
    std::size_t i = 0;
#if ZOLT_GRID_SNAP_AVX2
    if (have_avx2()) {
        bool ok = true;
        i = snap_reals_avx2(in, out, count, step, multiply, ok);
        if (!ok) return false;
    }
#endif
    const GridSnapper snap(step);
    for (; i < count; ++i) {
        const double x = in[i] * 100000.0;
        if (!scalar_in_range(x)) return false;
        long c = scalar_round(x);
        if (step != 1) c = snap(c);
        out[i] = multiply ? static_cast<double>(c) * 1e-5 : static_cast<double>(c) / 100000.0;
    }
    return true;
}

}  // namespace zolt

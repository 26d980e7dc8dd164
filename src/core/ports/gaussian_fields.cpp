#include "core/ports/gaussian_fields.h"

#include <cmath>

#if defined(__x86_64__) && defined(__GNUC__) && defined(ZOLT_HAVE_MVEC)
#include <immintrin.h>
#define ZOLT_FIELDS_AVX2 1
// The four-lane functions of the C library's vector math library.
extern "C" {
__m256d _ZGVdN4v_exp(__m256d x);
__m256d _ZGVdN4v_sin(__m256d x);
__m256d _ZGVdN4v_cos(__m256d x);
}
#endif

namespace zolt {

namespace {

// Per frequency: the terms every point shares.
struct BeamTerms {
    double k, zr, zr2, c0, s0;
};

BeamTerms terms_of(const GaussianBeamFrequency& beam) {
    return {beam.k, beam.zr, beam.zr * beam.zr, std::cos(beam.atan_zw), std::sin(beam.atan_zw)};
}

// The envelope (w0 / w) exp(-(rho / w)^2) exp(i phase) with w = w0 s, s^2 = 1 + q^2:
// amplitude exp(-r^2) / s^2 times exp(i k (z + rho^2 d / 2 (d^2 + zr^2))) (1 - i q) and the
// constant rotation exp(-i atan(zw / zr)) = c0 - i s0.
inline std::complex<double> envelope_at(double rho, double z, double w02, double zw, const BeamTerms& t) {
    const double d = z - zw;
    const double q = d / t.zr;
    const double s2 = q * q + 1.0;
    const double rho2 = rho * rho;
    const double r2 = rho2 / (w02 * s2);
    const double amplitude = std::exp(-r2) / s2;
    const double phase = (z + 0.5 * rho2 * d / (d * d + t.zr2)) * t.k;
    const double c = std::cos(phase), s = std::sin(phase);
    const double re1 = c + s * q, im1 = s - c * q;
    return {amplitude * (re1 * t.c0 + im1 * t.s0), amplitude * (im1 * t.c0 - re1 * t.s0)};
}

#if ZOLT_FIELDS_AVX2

#define ZOLT_AVX2 __attribute__((target("avx2")))

bool have_avx2() {
    static const bool available = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return available;
}

// Four points of one frequency; the same operations as envelope_at, lane by lane.
ZOLT_AVX2 void envelopes4(const double* rho_in, const double* z_in, double zw, double w02, const BeamTerms& t,
                          std::size_t stride, std::complex<double>* out) {
    const __m256d rho = _mm256_loadu_pd(rho_in), z = _mm256_loadu_pd(z_in);
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d d = _mm256_sub_pd(z, _mm256_set1_pd(zw));
    const __m256d q = _mm256_div_pd(d, _mm256_set1_pd(t.zr));
    const __m256d s2 = _mm256_add_pd(_mm256_mul_pd(q, q), one);
    const __m256d rho2 = _mm256_mul_pd(rho, rho);
    const __m256d r2 = _mm256_div_pd(rho2, _mm256_mul_pd(_mm256_set1_pd(w02), s2));
    const __m256d amplitude = _mm256_div_pd(_ZGVdN4v_exp(_mm256_sub_pd(_mm256_setzero_pd(), r2)), s2);
    const __m256d curvature = _mm256_div_pd(_mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(0.5), rho2), d),
                                            _mm256_add_pd(_mm256_mul_pd(d, d), _mm256_set1_pd(t.zr2)));
    const __m256d phase = _mm256_mul_pd(_mm256_add_pd(z, curvature), _mm256_set1_pd(t.k));
    const __m256d c = _ZGVdN4v_cos(phase), s = _ZGVdN4v_sin(phase);
    const __m256d re1 = _mm256_add_pd(c, _mm256_mul_pd(s, q));
    const __m256d im1 = _mm256_sub_pd(s, _mm256_mul_pd(c, q));
    const __m256d c0 = _mm256_set1_pd(t.c0), s0 = _mm256_set1_pd(t.s0);
    const __m256d re = _mm256_mul_pd(amplitude, _mm256_add_pd(_mm256_mul_pd(re1, c0), _mm256_mul_pd(im1, s0)));
    const __m256d im = _mm256_mul_pd(amplitude, _mm256_sub_pd(_mm256_mul_pd(im1, c0), _mm256_mul_pd(re1, s0)));
    alignas(32) double re_out[4], im_out[4];
    _mm256_store_pd(re_out, re);
    _mm256_store_pd(im_out, im);
    for (std::size_t l = 0; l < 4; ++l) out[l * stride] = {re_out[l], im_out[l]};
}

#endif

}  // namespace

void gaussian_envelopes(const GaussianMode& mode, const std::vector<GaussianBeamFrequency>& beams, const double* rho,
                        const double* z, std::size_t count, std::complex<double>* out) {
    const std::size_t f_count = beams.size();
    const double w02 = mode.waist_radius * mode.waist_radius, zw = mode.waist_position;
    std::vector<BeamTerms> terms;
    terms.reserve(f_count);
    for (const auto& beam : beams) terms.push_back(terms_of(beam));
    std::size_t j = 0;
#if ZOLT_FIELDS_AVX2
    if (have_avx2()) {
        for (; j + 4 <= count; j += 4)
            for (std::size_t i = 0; i < f_count; ++i)
                envelopes4(rho + j, z + j, zw, w02, terms[i], f_count, out + j * f_count + i);
        if (j < count) {
            // The last points go through the same lanes, padded with the last point, so a
            // value never depends on how many points share the call.
            const std::size_t rest = count - j;
            double rho4[4], z4[4];
            for (std::size_t l = 0; l < 4; ++l) {
                rho4[l] = rho[j + (l < rest ? l : rest - 1)];
                z4[l] = z[j + (l < rest ? l : rest - 1)];
            }
            std::complex<double> lanes[4];
            for (std::size_t i = 0; i < f_count; ++i) {
                envelopes4(rho4, z4, zw, w02, terms[i], 1, lanes);
                for (std::size_t l = 0; l < rest; ++l) out[(j + l) * f_count + i] = lanes[l];
            }
            j = count;
        }
    }
#endif
    for (; j < count; ++j)
        for (std::size_t i = 0; i < f_count; ++i) out[j * f_count + i] = envelope_at(rho[j], z[j], w02, zw, terms[i]);
}

}  // namespace zolt

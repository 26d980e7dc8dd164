#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <utility>
#include <vector>

#include "core/circuit/passivity.h"
#include "core/circuit/passivity_detail.h"

namespace {

using zolt::Complex;

double largest_of_2x2(const Eigen::Matrix2cd& S) {
    const Eigen::Matrix2cd G = S.adjoint() * S;
    const double a = G(0, 0).real(), c = G(1, 1).real(), half = 0.5 * (a - c);
    return std::sqrt(0.5 * (a + c) + std::sqrt(half * half + std::norm(G(0, 1))));
}

// Two-ports whose response is nearly constant over a band many periods of their delay wide: a
// real pole far out (the response rolls off only past 1 THz) and a narrow resonance at 1 GHz,
// with one element delayed by 100 ps. The delay turns the phase of that element ten thousand
// times before the roll-off, and the largest singular value swings between 0.6 sqrt(2) s and
// 1.2 s with it. The sweep's verdict against a dense scan of the closed form over the whole
// band: passive below 1, not passive above.
TEST(PassivityDelayedSweep, WideBandsOfTurningPhasesAgreeWithADenseScan) {
    const double h = 2.0 * M_PI;
    const Complex far(-2.0 * M_PI * 1e12, 0.0), resonance(-2.0 * M_PI * 1e7, -2.0 * M_PI * 1e9);
    int passive = 0, not_passive = 0;
    for (double s : {0.7, 0.8, 0.82, 0.86, 0.9}) {
        for (double delay : {1e-10, 3.7e-10}) {
            std::vector<Eigen::MatrixXcd> M(3, Eigen::MatrixXcd::Zero(2, 2));
            M[0] << 0.6, 0.6, 0.6, -0.6;
            M[0] *= s * std::fabs(far.real());
            M[1] << 0.01, 0.0, 0.0, 0.01;
            M[1] *= std::fabs(resonance.real());
            Eigen::MatrixXd d = Eigen::MatrixXd::Zero(2, 2);
            d(0, 1) = delay;
            const zolt::DelayedSweep sweep = zolt::delayed_passivity_sweep({far, resonance}, M, d, h, false);
            auto value = [&](double f) {
                Eigen::Matrix2cd S = M[0] / (Complex(0.0, -h * f) - far) + M[1] / (Complex(0.0, -h * f) - resonance);
                S(0, 1) *= std::exp(Complex(0.0, 2.0 * M_PI * f * delay));
                return largest_of_2x2(S);
            };
            // Sixty samples a period of the delay up to 3 THz on both sides, and the resonance
            // closely.
            double peak = 0.0;
            const double step = 1.0 / (60.0 * delay);
            for (double f = -3e12; f <= 3e12; f += step) peak = std::max(peak, value(f));
            for (int k = -2000; k <= 2000; ++k) peak = std::max(peak, value(1e9 + 1e4 * k));
            if (peak > 1.0 + 1e-9) {
                EXPECT_FALSE(sweep.passive) << s << " " << delay;
                ++not_passive;
            } else if (peak < 0.999) {
                EXPECT_TRUE(sweep.passive) << s << " " << delay << " peak " << peak;
                ++passive;
            }
        }
    }
    // The family spans both verdicts.
    EXPECT_GE(passive, 4);
    EXPECT_GE(not_passive, 4);
}

}  // namespace

namespace {

// A response held within a part in a million of 1 at its peak, where no bound without the
// phases closes: S = k g(f) [[1, phi_01], [phi_10, -1]] (further ports reflecting 0.3 k g(f) in
// the three- and six-port cases), g = 1 / (1 - i f / 1 THz) from one real pole, phi = e^(i 2 pi f d) on the
// two off-diagonal elements with delays that no port delays make equal. Its largest singular
// value is k |g| (2 + |conj(phi_01) - phi_10|)^(1/2): the magnitudes alone allow 2 k |g|, which
// the phases reach only where they align, at |f| near 1 / (2 (d_01 + d_10)) where |g| is
// already below 1; k sets the peak a millionth or a hundred-millionth below 1 (where a factor
// at a millionth under the bounds' thresholds never closes the intervals beside the peak), or a
// millionth or a billionth above it.
struct HeldNearOne {
    std::vector<Complex> poles;
    std::vector<Eigen::MatrixXcd> M;
    Eigen::MatrixXd delays;
};

constexpr double held_pole = 2.0 * M_PI * 1e12;

// The peak over f of |g| (2 + |conj(phi_01) - phi_10|)^(1/2), which is even in f: a scan of
// the closed form over three alignments of positive f, refined by golden sections.
double held_peak_per_k(double d01, double d10) {
    auto value = [&](double f) {
        const Complex g = 1.0 / Complex(1.0, -f / 1e12);
        const Complex p01 = std::exp(Complex(0.0, 2.0 * M_PI * f * d01)), p10 = std::exp(Complex(0.0, 2.0 * M_PI * f * d10));
        return std::abs(g) * std::sqrt(2.0 + std::abs(std::conj(p01) - p10));
    };
    const double span = 3.0 / (2.0 * std::fabs(d01 + d10)), step = span / 30000.0;
    double best = 0.0, best_f = 0.0;
    for (int k = 0; k <= 30000; ++k)
        if (value(k * step) > best) best = value(k * step), best_f = k * step;
    double lo = best_f - step, hi = best_f + step;
    const double ratio = 0.5 * (std::sqrt(5.0) - 1.0);
    for (int k = 0; k < 200; ++k) {
        const double x1 = hi - ratio * (hi - lo), x2 = lo + ratio * (hi - lo);
        (value(x1) < value(x2) ? lo : hi) = value(x1) < value(x2) ? x1 : x2;
    }
    return std::max(best, value(0.5 * (lo + hi)));
}

HeldNearOne held_near_one(double peak, int ports, double d01, double d10) {
    HeldNearOne model;
    model.poles = {Complex(-held_pole, 0.0)};
    model.M.assign(2, Eigen::MatrixXcd::Zero(ports, ports));
    model.M[0].topLeftCorner(2, 2) << 1.0, 1.0, 1.0, -1.0;
    for (int p = 2; p < ports; ++p) model.M[0](p, p) = 0.3;
    model.M[0] *= held_pole * peak / held_peak_per_k(d01, d10);
    model.delays = Eigen::MatrixXd::Zero(ports, ports);
    model.delays(0, 1) = d01;
    model.delays(1, 0) = d10;
    return model;
}

TEST(PassivityDelayedSweep, ResponsesHeldWithinAMillionthOfOneGetTheirVerdict) {
    const double h = 2.0 * M_PI;
    struct Delays {
        double d01, d10;
    };
    for (int ports : {2, 3, 6})
        for (const Delays& d : {Delays{1e-10, -0.9e-10}, Delays{1e-10, 1.1e-10}})
            for (double excess : {-1e-6, -1e-8, 1e-6, 1e-9}) {
                const double peak = 1.0 + excess;
                const HeldNearOne model = held_near_one(peak, ports, d.d01, d.d10);
                const auto label = ::testing::Message() << ports << " ports, delays " << d.d01 << " " << d.d10
                                                        << ", peak " << peak;
                // The magnitudes alone would allow more than 1.
                EXPECT_GT(2.0 * model.M[0].cwiseAbs().maxCoeff() / held_pole, 1.0) << label;
                const zolt::DelayedSweep verdict =
                    zolt::delayed_passivity_sweep(model.poles, model.M, model.delays, h, false);
                EXPECT_EQ(verdict.passive, excess < 0.0) << label;
                // Collecting, the sweep reports the values it sampled at or above 1: within the
                // peak, at violations near the alignment.
                const zolt::DelayedSweep collected =
                    zolt::delayed_passivity_sweep(model.poles, model.M, model.delays, h, true);
                EXPECT_EQ(collected.passive, verdict.passive) << label;
                // The same response with outputs or inputs that see nothing added, which leave
                // its singular values as they are: the verdict of the wider or taller matrix.
                for (const auto& [rows, cols] : {std::pair{ports, ports + 2}, std::pair{ports + 2, ports}}) {
                    std::vector<Eigen::MatrixXcd> padded(2, Eigen::MatrixXcd::Zero(rows, cols));
                    padded[0].topLeftCorner(ports, ports) = model.M[0];
                    Eigen::MatrixXd padded_delays = Eigen::MatrixXd::Zero(rows, cols);
                    padded_delays.topLeftCorner(ports, ports) = model.delays;
                    EXPECT_EQ(zolt::delayed_passivity_sweep(model.poles, padded, padded_delays, h, false).passive,
                              verdict.passive)
                        << label << ", as " << rows << " x " << cols;
                }
                if (excess < 0.0) {
                    EXPECT_LT(collected.largest, 1.0) << label;
                } else {
                    EXPECT_GE(collected.largest, 1.0) << label;
                    EXPECT_LE(collected.largest, peak * (1.0 + 1e-12)) << label;
                    // The refinement climbs to the peak on exact values.
                    EXPECT_GE(collected.largest, peak * (1.0 - 1e-11)) << label;
                    ASSERT_FALSE(collected.violations.empty()) << label;
                    const double alignment = 1.0 / (2.0 * std::fabs(d.d01 + d.d10));
                    for (double f : collected.violations)
                        EXPECT_NEAR(std::fabs(f), alignment, 0.05 * alignment) << label << " at " << f;
                }
            }
}

}  // namespace

namespace {

// The delayed responses' phases against the exponential in extended precision: angles near
// every quarter turn (where one part is tiny and the reduction cancels most), tiny and large
// ones, on both sides of the angle past which the library's functions take over, and spread
// over every binade between. Each part within three units of 2^-53 and within three ulps of
// its own magnitude; the angles that are not finite give NaN parts, as the library's do.
TEST(PassivityDelayedSweep, PhasesAreWithinUlpsOfTheExponential) {
    std::vector<double> angles = {0.0, -0.0, 1e-300, -1e-200, 1e-8, 0.5, 0.7853981633974483, 1.0, 2.0, 3.0,
                                  3.141592653589793, 1e5, 999999.9999999999, 1e6, -1e6, 3.3e7, 1e15};
    for (int k = -4000; k <= 4000; k += 37)
        for (double offset : {0.0, 1e-12, -3e-9, 0.25, -0.49})
            angles.push_back((k + offset) * (0.5 * M_PI));
    for (int e = -40; e <= 21; ++e)
        for (double m : {1.0, 1.2345678901234567, 1.7320508075688772, 1.9999999999999998})
            for (double sign : {1.0, -1.0}) angles.push_back(sign * std::ldexp(m, e));
    const long double unit = std::ldexp(1.0L, -53);
    for (double x : angles) {
        const Complex p = zolt::passivity_detail::delay_phase(x);
        const long double c = std::cos(static_cast<long double>(x)), s = std::sin(static_cast<long double>(x));
        for (const auto& [got, want] : {std::pair{p.real(), c}, std::pair{p.imag(), s}}) {
            const long double error = std::fabs(static_cast<long double>(got) - want);
            EXPECT_LE(error, 3.0L * unit) << "angle " << x;
            EXPECT_LE(error, 3.0L * unit * std::max(std::fabs(want), std::ldexp(1.0L, -1021))) << "angle " << x;
        }
    }
    for (double x : {std::nan(""), static_cast<double>(INFINITY), -static_cast<double>(INFINITY)}) {
        const Complex p = zolt::passivity_detail::delay_phase(x);
        EXPECT_TRUE(std::isnan(p.real()) && std::isnan(p.imag())) << x;
    }
}

}  // namespace

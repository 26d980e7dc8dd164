#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "core/circuit/passivity.h"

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

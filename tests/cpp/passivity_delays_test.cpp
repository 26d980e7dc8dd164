#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

#include "core/circuit/passivity.h"
#include "core/circuit/passivity_detail.h"

namespace {

using zolt::Complex;
using zolt::ComplexVector;
using zolt::passivity_detail::StepRow;

// Delays of a 2 x 2 matrix (rows outputs, columns inputs) and whether they keep the singular
// values: a sum of one delay per output and one per input over the nonzero elements.
TEST(PassivityDelays, DelaysThatKeepTheSingularValues) {
    struct Case {
        double d00, d01, d10, d11;
        bool zero_01;
        bool keeps;
    };
    const Case cases[] = {
        {0, 0, 0, 0, false, true},
        {1e-9, 1e-9, 1e-9, 1e-9, false, true},
        {1e-9, 1.5e-9, 2e-9, 2.5e-9, false, true},   // outputs 0 and 1e-9, inputs 1e-9 and 1.5e-9
        {0, 1e-9, 1e-9, 0, false, false},            // a line's reflections and transmissions
        {0, 1e-9, 1e-9, 0, true, true},              // ... with one transmission zero: a tree
        {0, 0, 3e-10, 0, false, false},
    };
    for (const Case& c : cases) {
        Eigen::MatrixXd d(2, 2);
        d << c.d00, c.d01, c.d10, c.d11;
        std::vector<ComplexVector> entries(4, ComplexVector{Complex(1.0, 0.0), Complex(0.0, 0.0)});
        // Entry i + n_in * o holds element (output o, input i).
        if (c.zero_01) entries[1 + 2 * 0] = ComplexVector(2, Complex(0.0, 0.0));
        EXPECT_EQ(zolt::delays_keep_singular_values(d, &entries, 2, 2), c.keeps)
            << c.d00 << " " << c.d01 << " " << c.d10 << " " << c.d11;
        // For an enforcement every element counts.
        if (c.zero_01) EXPECT_FALSE(zolt::delays_keep_singular_values(d, nullptr, 2, 2));
    }
}

// The delayed sweep's verdict against a dense scan of the closed form, on a family of one-pole
// two-ports whose off-diagonal delay turns the residue matrix [[1, 1], [-1, 1]] by up to a
// quarter period at the resonance (largest singular value 0.6 sqrt(2) without, up to 1.2 with).
// Each also with delays of its own per output and per input on top, many periods long: they
// leave the singular values as they are, and the sweep takes them out before it bounds the
// phases, so a fault there (a delay given to the wrong side) shows as a verdict the scan denies.
TEST(PassivityDelays, DelayedSweepAgreesWithADenseScan) {
    const double h = 2.0 * M_PI;
    const Complex pole(-2.0 * M_PI * 1e8, -2.0 * M_PI * 1e9);
    const double output_delays[2][2] = {{0.0, 0.0}, {3e-10, 1.1e-9}};
    const double input_delays[2][2] = {{0.0, 0.0}, {2.7e-9, 0.0}};
    for (int offsets = 0; offsets < 2; ++offsets) {
        for (double scale : {0.5, 0.6, 0.7}) {
            for (double delay : {0.0, 0.5e-10, 1e-10, 2.5e-10, 1e-9}) {
                const double r = scale * std::fabs(pole.real());
                std::vector<Eigen::MatrixXcd> M(2, Eigen::MatrixXcd::Zero(2, 2));
                M[0] << r, r, -r, r;
                Eigen::MatrixXd d = Eigen::MatrixXd::Zero(2, 2);
                d(0, 1) = d(1, 0) = delay;
                for (int o = 0; o < 2; ++o)
                    for (int i = 0; i < 2; ++i) d(o, i) += output_delays[offsets][o] + input_delays[offsets][i];
                const zolt::DelayedSweep sweep = zolt::delayed_passivity_sweep({pole}, M, d, h, false);
                double peak = 0.0;
                for (int k = -20000; k <= 20000; ++k) {
                    const double f = 2e9 * k / 20000.0;
                    Eigen::MatrixXcd S = M[0] / (Complex(0.0, -h * f) - pole);
                    for (int o = 0; o < 2; ++o)
                        for (int i = 0; i < 2; ++i)
                            S(o, i) *= std::exp(Complex(0.0, 2.0 * M_PI * f * d(o, i)));
                    peak = std::max(peak, Eigen::JacobiSVD<Eigen::MatrixXcd>(S).singularValues()[0]);
                }
                if (sweep.passive) {
                    EXPECT_LT(peak, 1.0) << scale << " " << delay << " " << offsets;
                } else {
                    // Not passive where the scan reaches 1, or within a hair of it (the sweep's
                    // bound may not close there).
                    EXPECT_GT(peak, 0.999) << scale << " " << delay << " " << offsets;
                }
                if (peak > 1.0 + 1e-9) EXPECT_FALSE(sweep.passive) << scale << " " << delay << " " << offsets;
            }
        }
    }
}

// The structured dual of one enforcement step against the general method on the same program,
// with the rows written out in full: whether each solves it, and at one minimiser. Rows whose
// index is not a multiple of `active_every` get room enough to stay inactive.
bool structured_step_matches(std::mt19937& random, std::size_t n_in, std::size_t n_out, Eigen::Index B,
                             Eigen::Index m, Eigen::Index active_every, const std::string& label) {
    std::normal_distribution<double> normal;
    const std::size_t nelem = n_in * n_out;
    Eigen::MatrixXd root(B, B);
    for (Eigen::Index i = 0; i < B * B; ++i) root.data()[i] = normal(random);
    const Eigen::MatrixXd G = root * root.transpose() + 0.1 * Eigen::MatrixXd::Identity(B, B);
    std::vector<StepRow> rows;
    Eigen::VectorXd upper(m);
    std::vector<Eigen::Triplet<double, int>> triplets, cost;
    for (Eigen::Index r = 0; r < m; ++r) {
        StepRow row{Eigen::VectorXcd(static_cast<Eigen::Index>(n_out)), Eigen::VectorXcd(static_cast<Eigen::Index>(n_in)),
                    Eigen::VectorXd(B), Eigen::VectorXd(B)};
        for (auto* v : {&row.u, &row.v})
            for (Eigen::Index k = 0; k < v->size(); ++k) (*v)[k] = Complex(normal(random), normal(random));
        for (Eigen::Index b = 0; b < B; ++b) row.re[b] = normal(random), row.im[b] = normal(random);
        upper[r] = -std::fabs(normal(random)) * 0.1 + 0.05 * normal(random);
        if (r % active_every != 0) upper[r] += 100.0;
        for (std::size_t i = 0; i < n_out; ++i)
            for (std::size_t j = 0; j < n_in; ++j) {
                const Complex w = std::conj(row.u[static_cast<Eigen::Index>(i)]) * row.v[static_cast<Eigen::Index>(j)];
                const std::size_t e = i * n_in + j;
                for (Eigen::Index b = 0; b < B; ++b)
                    triplets.emplace_back(static_cast<int>(r), static_cast<int>(nelem * b + e),
                                          w.real() * row.re[b] - w.imag() * row.im[b]);
            }
        rows.push_back(row);
    }
    for (Eigen::Index b1 = 0; b1 < B; ++b1)
        for (Eigen::Index b2 = 0; b2 < B; ++b2)
            for (std::size_t e = 0; e < nelem; ++e)
                cost.emplace_back(static_cast<int>(nelem * b1 + e), static_cast<int>(nelem * b2 + e), G(b1, b2));
    const Eigen::Index n = B * static_cast<Eigen::Index>(nelem);
    zolt::QpSparse A(m, n), P(n, n);
    A.setFromTriplets(triplets.begin(), triplets.end());
    P.setFromTriplets(cost.begin(), cost.end());
    Eigen::VectorXd structured, general;
    const bool s_ok = zolt::passivity_detail::solve_structured_step(G, rows, upper, n_in, n_out, structured);
    const bool g_ok = zolt::qp_solve_upper_bounded(P, A, upper, general) == zolt::qp_no_error;
    EXPECT_EQ(s_ok, g_ok) << label;
    if (!s_ok || !g_ok) return false;
    EXPECT_LE((A * structured - upper).maxCoeff(), 1e-8) << label;
    // One strictly convex program, one minimiser.
    EXPECT_LE((structured - general).norm(), 1e-6 * (1.0 + general.norm())) << label;
    return true;
}

TEST(PassivityDelays, StructuredStepMatchesTheGeneralSolve) {
    std::mt19937 random(7);
    int solved = 0;
    for (int trial = 0; trial < 8; ++trial)
        solved += structured_step_matches(random, 1 + trial % 3, 1 + (trial / 3) % 3, 3 + trial % 2, 2 + trial, 1,
                                          std::to_string(trial));
    EXPECT_GT(solved, 4);
}

// Steps of many rows, whose dual is formed a panel of columns at a time: counts on either side of
// the panels' edges, and one that leaves a single column over.
TEST(PassivityDelays, StructuredStepOfManyRowsMatchesTheGeneralSolve) {
    std::mt19937 random(11);
    for (const Eigen::Index m : {63, 64, 65, 66, 129, 193, 200}) {
        int solved = 0;
        for (int trial = 0; trial < 3; ++trial)
            solved += structured_step_matches(random, 3, 3, 4, m, 16, std::to_string(m) + " " + std::to_string(trial));
        EXPECT_GT(solved, 0) << m;
    }
}

}  // namespace

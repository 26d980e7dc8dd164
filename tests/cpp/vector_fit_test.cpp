#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <type_traits>
#include <vector>

#include "core/circuit/pole_residue_fit.h"
#include "core/circuit/vector_fit.h"

namespace {

using zolt::Complex;
using zolt::ComplexVector;
using zolt::VectorFitResult;
namespace vf = zolt::vector_fit;

constexpr double two_pi = 2.0 * std::numbers::pi;

std::vector<double> linspace(double a, double b, int n) {
    std::vector<double> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = a + (b - a) * i / (n - 1);
    return v;
}

// Samples of sum_n r_n / (s - p_n) + d at s = -i f / f_min.
ComplexVector model_samples(const std::vector<double>& f, const ComplexVector& poles, const ComplexVector& residues,
                            Complex constant) {
    double f_min = vf::minimum_frequency(f);
    ComplexVector out;
    for (double x : f) {
        Complex s(0.0, -x / f_min), v = constant;
        for (std::size_t n = 0; n < poles.size(); ++n) v += residues[n] / (s - poles[n]);
        out.push_back(v);
    }
    return out;
}

// Starting poles in the variable -i 2 pi f for normalised poles near the imaginary axis.
ComplexVector starting_poles(const std::vector<double>& normalised_omegas, double f_min, bool pairs) {
    ComplexVector out;
    for (double w : normalised_omegas) {
        Complex p(-0.01 * w, -w);
        out.push_back(p * (two_pi * f_min));
        if (pairs) out.push_back(std::conj(p) * (two_pi * f_min));
    }
    return out;
}

bool contains_pole(const ComplexVector& poles, Complex p, double tolerance) {
    return std::any_of(poles.begin(), poles.end(), [&](Complex q) { return std::abs(q - p) < tolerance; });
}

TEST(VectorFit, ComplexDriverRecoversUnpairedPolesAndResidues) {
    const auto f = linspace(2.0, 20.0, 121);
    const ComplexVector poles = {{-0.4, -4.0}, {-0.8, -12.0}, {-0.3, -17.0}};
    const ComplexVector r1 = {{1.0, 0.5}, {-0.3, 0.2}, {0.7, -0.1}}, r2 = {{0.2, 0.0}, {1.5, -1.0}, {0.1, 0.3}};
    std::vector<ComplexVector> samples = {model_samples(f, poles, r1, {0.0, 0.0}),
                                          model_samples(f, poles, r2, {0.0, 0.0})};
    VectorFitResult fit = zolt::vector_fit_complex<false, true>(f, samples, starting_poles({3, 10, 18}, 2.0, false),
                                                                 20, 3, 1e-12);
    ASSERT_EQ(fit.poles.size(), 3u);
    EXPECT_LT(fit.error, 1e-10);
    EXPECT_DOUBLE_EQ(fit.frequency_scaling, 0.5);
    for (Complex p : poles) EXPECT_TRUE(contains_pole(fit.poles, p, 1e-7)) << p;
    // Returned in ascending modulus, residues in the same order, constant 0.
    for (std::size_t n = 1; n < fit.poles.size(); ++n) EXPECT_LE(std::abs(fit.poles[n - 1]), std::abs(fit.poles[n]));
    for (std::size_t n = 0; n < 3; ++n) {
        auto it = std::find_if(poles.begin(), poles.end(), [&](Complex p) { return std::abs(p - fit.poles[n]) < 1e-6; });
        std::size_t truth = static_cast<std::size_t>(it - poles.begin());
        EXPECT_LT(std::abs(fit.residues[0][n] - r1[truth]), 1e-6);
        EXPECT_LT(std::abs(fit.residues[1][n] - r2[truth]), 1e-6);
    }
    EXPECT_EQ(fit.residues[0][3], Complex(0.0, 0.0));
}

TEST(VectorFit, RealDriverKeepsConjugatePairsAndFitsTheConstant) {
    const auto f = linspace(1.0, 10.0, 101);
    const ComplexVector poles = {{-0.3, 4.0}, {-0.3, -4.0}, {-2.0, 0.0}};
    const ComplexVector r = {{0.5, -1.0}, {0.5, 1.0}, {0.8, 0.0}};
    std::vector<ComplexVector> samples = {model_samples(f, poles, r, {0.25, 0.0})};
    ComplexVector start = starting_poles({2.0}, 1.0, true);
    start.push_back(Complex(-two_pi * 5.0, 0.0));
    VectorFitResult fit = zolt::vector_fit_real<true, true>(f, samples, start, 30, 3, 1e-12);
    ASSERT_EQ(fit.poles.size(), 3u);
    EXPECT_LT(fit.error, 1e-9);
    for (Complex p : poles) EXPECT_TRUE(contains_pole(fit.poles, p, 1e-6)) << p;
    const ComplexVector& row = fit.residues[0];
    ASSERT_EQ(row.size(), 4u);
    // A pair is (leading member, conjugate) with conjugate residues.
    for (std::size_t n = 0; n + 1 < fit.poles.size(); ++n) {
        if (fit.poles[n].imag() > 0) {
            EXPECT_EQ(fit.poles[n + 1], std::conj(fit.poles[n]));
            EXPECT_EQ(row[n + 1], std::conj(row[n]));
        }
    }
    EXPECT_NEAR(row[3].real(), 0.25, 1e-9);
    EXPECT_EQ(row[3].imag(), 0.0);
}

TEST(VectorFit, DriversRefuseSizesBeyondTheirLimits) {
    const auto f = linspace(1.0, 6.0, 6);
    std::vector<ComplexVector> samples = {ComplexVector(6, Complex(0.5, 0.1))};
    // Conjugate pairs (and a real pole for odd counts), so both drivers get usable lists.
    auto poles = [](int n) {
        ComplexVector p;
        for (int i = 0; i + 1 < n; i += 2) {
            p.push_back(Complex(-1.0, i + 1.0));
            p.push_back(Complex(-1.0, -(i + 1.0)));
        }
        if (n % 2) p.push_back(Complex(-2.0, 0.0));
        return p;
    };
    struct Case {
        const char* name;
        VectorFitResult (*fit)(const std::vector<double>&, const std::vector<ComplexVector>&, const ComplexVector&,
                               std::int64_t, std::int64_t, double, const zolt::FitInterrupt&);
        int accepted;
    } cases[] = {
        {"complex", zolt::vector_fit_complex<false, false>, 3},
        {"complex with constant", zolt::vector_fit_complex<true, false>, 2},
        {"real", zolt::vector_fit_real<false, false>, 4},
        {"real with constant", zolt::vector_fit_real<true, true>, 4},
    };
    for (const auto& c : cases) {
        EXPECT_GE(c.fit(f, samples, poles(c.accepted), 0, 3, 1e-3, {}).error, 0.0) << c.name;
        VectorFitResult refused = c.fit(f, samples, poles(c.accepted + 1), 0, 3, 1e-3, {});
        EXPECT_EQ(refused.error, -1.0) << c.name;
        EXPECT_TRUE(refused.poles.empty() && refused.residues.empty()) << c.name;
        std::vector<ComplexVector> ragged = {ComplexVector(6), ComplexVector(5)};
        EXPECT_EQ(c.fit(f, ragged, poles(1), 0, 3, 1e-3, {}).error, -1.0) << c.name;
    }
    // Two frequencies: only a fit without poles.
    const auto two = linspace(1.0, 2.0, 2);
    std::vector<ComplexVector> pair = {ComplexVector(2, Complex(1.0, 0.0))};
    const auto real_fit = zolt::vector_fit_real<false, false>;
    EXPECT_GE(real_fit(two, pair, {}, 10, 3, 1e-3, {}).error, 0.0);
    EXPECT_EQ(real_fit(two, pair, poles(1), 10, 3, 1e-3, {}).error, -1.0);
}

TEST(VectorFit, WithoutPolesTheModelIsZeroOrTheLeastSquaresConstant) {
    const std::vector<double> f = {1.0, 2.0, 3.0, 4.0};
    std::vector<ComplexVector> samples = {{{1, 2}, {3, -1}, {0, 0}, {-2, 1}}, {{0.5, 0}, {0.5, 0}, {1.5, 1}, {0, 0}}};
    double sum = 0.0;
    for (const auto& column : samples)
        for (Complex v : column) sum += std::norm(v);
    VectorFitResult plain = zolt::vector_fit_complex<false, true>(f, samples, {}, 10, 3, 1e-3);
    EXPECT_TRUE(plain.poles.empty());
    EXPECT_EQ(plain.residues[0], ComplexVector{Complex(0.0, 0.0)});
    EXPECT_DOUBLE_EQ(plain.error, std::sqrt(sum / 8.0));

    VectorFitResult complex_constant = zolt::vector_fit_complex<true, true>(f, samples, {}, 10, 3, 1e-3);
    EXPECT_LT(std::abs(complex_constant.residues[0][0] - Complex(0.5, 0.5)), 1e-14);
    EXPECT_LT(std::abs(complex_constant.residues[1][0] - Complex(0.625, 0.25)), 1e-14);

    VectorFitResult real_constant = zolt::vector_fit_real<true, false>(f, samples, {}, 10, 3, 1e-3);
    EXPECT_NEAR(real_constant.residues[0][0].real(), 0.5, 1e-14);
    EXPECT_EQ(real_constant.residues[0][0].imag(), 0.0);
    EXPECT_NEAR(real_constant.residues[1][0].real(), 0.625, 1e-14);
}

TEST(VectorFit, NoPassKeepsTheNormalisedStartingPoles) {
    const auto f = linspace(2.0, 10.0, 20);
    std::vector<ComplexVector> samples = {ComplexVector(20, Complex(0.1, 0.2))};
    // In -i 2 pi f: scaled by 1 / (2 pi f_min); a real part 0 becomes -1e-10.
    const ComplexVector start = {{-two_pi * 2.0, -two_pi * 6.0}, {0.0, two_pi * 4.0}};
    for (auto limits : {std::pair<int, int>{0, 3}, std::pair<int, int>{10, 0}}) {
        VectorFitResult fit =
            zolt::vector_fit_complex<false, false>(f, samples, start, limits.first, limits.second, 1e-3);
        ASSERT_EQ(fit.poles.size(), 2u);
        EXPECT_LT(std::abs(fit.poles[0] - Complex(-1.0, -3.0)), 1e-14);
        EXPECT_EQ(fit.poles[1].real(), -1e-10);
        EXPECT_NEAR(fit.poles[1].imag(), 2.0, 1e-14);
    }
    // A tolerance below -1 stops before the first pass as well.
    VectorFitResult fit = zolt::vector_fit_complex<false, false>(f, samples, start, 10, 3, -1.0);
    EXPECT_LT(std::abs(fit.poles[0] - Complex(-1.0, -3.0)), 1e-14);
}

TEST(VectorFit, RelocatedRealPartRule) {
    struct Case {
        double a, unstable, stable;
    } cases[] = {
        {0.0, -1e-10, -1e-10}, {1e-12, 1e-10, -1e-10}, {-1e-12, -1e-10, -1e-10},
        {2.5, 2.5, -2.5},      {-3.0, -3.0, -3.0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vf::relocated_real_part<false>(c.a), c.unstable) << c.a;
        EXPECT_EQ(vf::relocated_real_part<true>(c.a), c.stable) << c.a;
    }
}

TEST(VectorFit, StableFitsNeverReturnUnstablePoles) {
    // Data of an unstable pole: the stable fit reflects it, the unstable fit may keep it.
    const auto f = linspace(1.0, 10.0, 60);
    std::vector<ComplexVector> samples = {model_samples(f, {{0.5, -5.0}}, {{1.0, 0.0}}, {0.0, 0.0})};
    const ComplexVector start = starting_poles({4.0}, 1.0, false);
    VectorFitResult stable = zolt::vector_fit_complex<false, true>(f, samples, start, 10, 3, 1e-12);
    for (Complex p : stable.poles) EXPECT_LE(p.real(), -1e-10);
    VectorFitResult free = zolt::vector_fit_complex<false, false>(f, samples, start, 10, 3, 1e-12);
    ASSERT_EQ(free.poles.size(), 1u);
    EXPECT_LT(std::abs(free.poles[0] - Complex(0.5, -5.0)), 1e-8);
    EXPECT_LT(free.error, stable.error);
}

TEST(VectorFitSteps, RealBasisGivesPairsTwoConjugateColumnsAndRealPolesOne) {
    Eigen::VectorXcd s(3);
    s << Complex(0, -1), Complex(0, -2.5), Complex(0, 4);
    const Complex p(-0.5, 2.0), q(-3.0, 0.0);
    Eigen::VectorXcd poles(3);
    poles << p, std::conj(p), q;
    Eigen::MatrixXcd phi = Eigen::MatrixXcd::Constant(3, 4, Complex(7, 7));
    vf::partial_fraction_basis(s, poles, phi);
    const double a = 0.3, b = -1.1;
    for (int i = 0; i < 3; ++i) {
        Complex pair = Complex(a, b) / (s[i] - p) + Complex(a, -b) / (s[i] - std::conj(p));
        EXPECT_LT(std::abs(a * phi(i, 0) + b * phi(i, 1) - pair), 1e-14);
        EXPECT_LT(std::abs(phi(i, 2) - 1.0 / (s[i] - q)), 1e-15);
        EXPECT_EQ(phi(i, 3), Complex(7, 7));  // the ones column is not the basis's
    }
}

TEST(VectorFitSteps, RealRelocationReturnsPairsAsLeadingMemberThenConjugate) {
    // Sigma coefficients 0 keep the poles: H is their real block form.
    Eigen::VectorXcd poles(3);
    poles << Complex(-1.0, 3.0), Complex(-1.0, -3.0), Complex(-0.5, 0.0);
    Eigen::VectorXd x = Eigen::VectorXd::Zero(4);
    x[3] = 1.0;
    vf::relocate_poles<true>(x, poles);
    int pairs = 0;
    for (int i = 0; i < 3; ++i) {
        if (poles[i].imag() > 0) {
            ASSERT_LT(i + 1, 3);
            EXPECT_EQ(poles[i + 1], std::conj(poles[i]));
            EXPECT_NEAR(poles[i].imag(), 3.0, 1e-12);
            ++pairs;
        }
    }
    EXPECT_EQ(pairs, 1);
    EXPECT_TRUE(contains_pole(ComplexVector(poles.data(), poles.data() + 3), Complex(-0.5, 0.0), 1e-12));
}

TEST(VectorFitSteps, SigmaIsOneWhenTheCurrentPoleIsTheModelsPole) {
    // Data r / (s - p) + k with p the basis pole: the only solution of the relaxed system is
    // sigma = 1 (c = 0, d = 1), so the relaxation row must carry |M| under the ones column.
    const int F = 8;
    const Complex p(-1, -4), r(0.3, -0.2), k(0.1, 0.05);
    Eigen::MatrixXcd phi(F, 2), M(F, 1);
    for (int i = 0; i < F; ++i) {
        phi(i, 0) = 1.0 / (Complex(0, -(i + 1.0)) - p);
        M(i, 0) = r * phi(i, 0) + k;
    }
    phi.col(1).setOnes();
    Eigen::VectorXcd x;
    vf::solve_sigma_relaxed_complex<true>(M, phi, x, M.norm());
    EXPECT_LT(std::abs(x[0]), 1e-12);
    EXPECT_LT(std::abs(x[1] - 1.0), 1e-12);
    // The real form: a real pole and real coefficients.
    for (int i = 0; i < F; ++i) {
        phi(i, 0) = 1.0 / (Complex(0, -(i + 1.0)) - Complex(-1.5, 0.0));
        M(i, 0) = 0.3 * phi(i, 0) + 0.1;
    }
    Eigen::VectorXd xr;
    vf::solve_sigma_relaxed<true>(M, phi, xr, M.norm());
    EXPECT_LT(std::abs(xr[0]), 1e-12);
    EXPECT_LT(std::abs(xr[1] - 1.0), 1e-12);
    // The fixed solve with d = 2 keeps d and finds c = 0 as well.
    xr[1] = 2.0;
    vf::solve_sigma_fixed<true>(M, phi, xr);
    EXPECT_LT(std::abs(xr[0]), 1e-12);
    EXPECT_EQ(xr[1], 2.0);
    x[1] = 2.0;
    vf::solve_sigma_fixed_complex<true>(M, phi, x);
    EXPECT_LT(std::abs(x[0]), 1e-12);
    EXPECT_EQ(x[1], Complex(2.0, 0.0));
}

TEST(VectorFit, InterruptStopsTheFit) {
    const auto f = linspace(1.0, 10.0, 40);
    std::vector<ComplexVector> samples = {model_samples(f, {{-0.5, -5.0}}, {{1.0, 0.0}}, {0.0, 0.0})};
    int calls = 0;
    // No tolerance: one pass may already fit these samples to rounding, and only the interrupt
    // may end the fit before the pass limit.
    VectorFitResult fit = zolt::vector_fit_complex<false, true>(f, samples, starting_poles({3.0}, 1.0, false), 10, 3,
                                                                 0.0, [&] { return ++calls > 1; });
    EXPECT_EQ(fit.error, -1.0);
    EXPECT_EQ(calls, 2);
}

}  // namespace

namespace {

TEST(VectorFit, RankDeficientSystemsAreFlagged) {
    const auto f = linspace(1.0, 10.0, 40);
    std::vector<ComplexVector> samples = {model_samples(f, {{-0.5, -5.0}}, {{1.0, 0.0}}, {0.0, 0.0})};
    // Two equal starting poles give two equal basis columns.
    const ComplexVector twice = {{-two_pi * 0.5, -two_pi * 5.0}, {-two_pi * 0.5, -two_pi * 5.0}};
    const auto fit = zolt::vector_fit_complex<false, true>;
    EXPECT_TRUE(fit(f, samples, twice, 0, 3, 1e-3, {}).rank_deficient);
    VectorFitResult regular =
        zolt::vector_fit_complex<false, true>(f, samples, starting_poles({4.0}, 1.0, false), 5, 3, 1e-12);
    EXPECT_FALSE(regular.rank_deficient);
    EXPECT_LT(regular.error, 1e-10);
}

}  // namespace

namespace {

// A sigma problem of 20 poles over 3 elements, so every factorisation spans several column
// panels: the basis of poles along the band plus a column of ones, and data that no model fits.
struct SigmaProblem {
    static constexpr int F = 120, E = 3, N = 20;
    Eigen::MatrixXcd phi{F, N + 1}, M{F, E};
    SigmaProblem() {
        for (int j = 0; j < N; ++j) {
            const double w = 3.0 + 5.5 * j;
            for (int i = 0; i < F; ++i) phi(i, j) = 1.0 / (Complex(0, -(i + 1.0)) - Complex(-0.05 * w, -w));
        }
        phi.col(N).setOnes();
        std::uint64_t state = 12345;
        auto next = [&]() {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            return static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5;
        };
        for (int e = 0; e < E; ++e)
            for (int i = 0; i < F; ++i) M(i, e) = Complex(next(), next());
    }
};

// The whole least-squares problem of the sigma solves, formed densely: each element's residues
// and the shared sigma coefficients, with a relaxation row in every element's block (relaxed)
// or the constant d moved to the right-hand side (fixed). Returns the sigma coefficients.
template <class Scalar>
Eigen::Matrix<Scalar, Eigen::Dynamic, 1> whole_sigma_solve(const Eigen::MatrixXcd& M, const Eigen::MatrixXcd& phi,
                                                           bool feedthrough, bool relaxed, Scalar d) {
    constexpr bool real = std::is_same_v<Scalar, double>;
    const Eigen::Index F = M.rows(), E = M.cols(), K = phi.cols(), N = K - 1, Nr = feedthrough ? K : N;
    const Eigen::Index sigma = relaxed ? K : N;
    const double norm = M.norm();
    Eigen::MatrixXcd A = Eigen::MatrixXcd::Zero(E * F, E * Nr + sigma);
    Eigen::VectorXcd b = Eigen::VectorXcd::Zero(E * F);
    for (Eigen::Index e = 0; e < E; ++e)
        for (Eigen::Index i = 0; i < F; ++i) {
            A.block(e * F + i, e * Nr, 1, Nr) = phi.block(i, 0, 1, Nr);
            for (Eigen::Index j = 0; j < sigma; ++j) A(e * F + i, E * Nr + j) = -M(i, e) * phi(i, j);
            if (!relaxed) b[e * F + i] = d * M(i, e);
        }
    // Real unknowns: each complex row becomes its real and imaginary rows.
    const Eigen::Index data_rows = real ? 2 * E * F : E * F;
    Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic> whole(data_rows + (relaxed ? E : 0), A.cols());
    Eigen::Matrix<Scalar, Eigen::Dynamic, 1> rhs = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>::Zero(whole.rows());
    if constexpr (real) {
        whole.topRows(E * F) = A.real();
        whole.middleRows(E * F, E * F) = A.imag();
        rhs.head(E * F) = b.real();
        rhs.segment(E * F, E * F) = b.imag();
    } else {
        whole.topRows(E * F) = A;
        rhs.head(E * F) = b;
    }
    if (relaxed) {
        whole.bottomRows(E).setZero();
        for (Eigen::Index e = 0; e < E; ++e) {
            for (Eigen::Index j = 0; j < K; ++j) whole(data_rows + e, E * Nr + j) = norm / F * phi.col(j).real().sum();
            rhs[data_rows + e] = norm;
        }
    }
    return whole.colPivHouseholderQr().solve(rhs).tail(sigma);
}

TEST(VectorFitSteps, SigmaSolvesMatchTheWholeLeastSquaresProblem) {
    const SigmaProblem p;
    const int N = SigmaProblem::N;
    for (bool feedthrough : {false, true}) {
        SCOPED_TRACE(feedthrough ? "with constant" : "without constant");
        Eigen::VectorXcd x;
        if (feedthrough) vf::solve_sigma_relaxed_complex<true>(p.M, p.phi, x, p.M.norm());
        else vf::solve_sigma_relaxed_complex<false>(p.M, p.phi, x, p.M.norm());
        const Eigen::VectorXcd relaxed = whole_sigma_solve<Complex>(p.M, p.phi, feedthrough, true, Complex(0));
        EXPECT_LT((x - relaxed).norm(), 1e-9 * relaxed.norm());

        x[N] = Complex(0.5, -0.25);
        if (feedthrough) vf::solve_sigma_fixed_complex<true>(p.M, p.phi, x);
        else vf::solve_sigma_fixed_complex<false>(p.M, p.phi, x);
        const Eigen::VectorXcd fixed = whole_sigma_solve<Complex>(p.M, p.phi, feedthrough, false, x[N]);
        EXPECT_LT((x.head(N) - fixed).norm(), 1e-9 * fixed.norm());

        Eigen::VectorXd xr;
        if (feedthrough) vf::solve_sigma_relaxed<true>(p.M, p.phi, xr, p.M.norm());
        else vf::solve_sigma_relaxed<false>(p.M, p.phi, xr, p.M.norm());
        const Eigen::VectorXd relaxed_real = whole_sigma_solve<double>(p.M, p.phi, feedthrough, true, 0.0);
        EXPECT_LT((xr - relaxed_real).norm(), 1e-9 * relaxed_real.norm());

        xr[N] = 0.75;
        if (feedthrough) vf::solve_sigma_fixed<true>(p.M, p.phi, xr);
        else vf::solve_sigma_fixed<false>(p.M, p.phi, xr);
        const Eigen::VectorXd fixed_real = whole_sigma_solve<double>(p.M, p.phi, feedthrough, false, 0.75);
        EXPECT_LT((xr.head(N) - fixed_real).norm(), 1e-9 * fixed_real.norm());
    }
}

}  // namespace

namespace {

// A dense sweep is thinned for the passes, but the returned error is that of the returned model
// over every sample: a spike on a sample between the kept ones shows in the error, not in the
// poles, which the passes find from the kept samples.
TEST(VectorFit, LongSweepsReportTheErrorOverEverySample) {
    const auto f = linspace(2.0, 20.0, 5001);
    const ComplexVector poles = {{-0.4, -4.0}, {-0.8, -12.0}, {-0.3, -17.0}};
    const ComplexVector residues = {{1.0, 0.5}, {-0.3, 0.2}, {0.7, -0.1}};
    ComplexVector paired, paired_residues;
    for (std::size_t n = 0; n < poles.size(); ++n) {
        paired.insert(paired.end(), {poles[n], std::conj(poles[n])});
        paired_residues.insert(paired_residues.end(), {residues[n], std::conj(residues[n])});
    }
    const Complex spike(0.5, -0.5);
    for (bool real : {false, true}) {
        SCOPED_TRACE(real ? "real driver" : "complex driver");
        const ComplexVector& truth = real ? paired : poles;
        std::vector<ComplexVector> samples = {model_samples(f, truth, real ? paired_residues : residues, {0, 0})};
        samples[0][1] += spike;
        const ComplexVector start = starting_poles({3, 10, 18}, 2.0, real);
        VectorFitResult fit = real ? zolt::vector_fit_real<false, true>(f, samples, start, 20, 3, 0.0)
                                   : zolt::vector_fit_complex<false, true>(f, samples, start, 20, 3, 0.0);
        ASSERT_EQ(fit.poles.size(), truth.size());
        for (Complex p : truth) EXPECT_TRUE(contains_pole(fit.poles, p, 1e-6)) << p;
        double sum = 0.0;
        for (std::size_t k = 0; k < f.size(); ++k) {
            const Complex s(0.0, -f[k] * fit.frequency_scaling);
            Complex v = fit.residues[0].back();
            for (std::size_t n = 0; n < fit.poles.size(); ++n) v += fit.residues[0][n] / (s - fit.poles[n]);
            sum += std::norm(v - samples[0][k]);
        }
        const double expected = std::sqrt(sum / static_cast<double>(f.size()));
        EXPECT_NEAR(fit.error, expected, 1e-9 * expected);
        EXPECT_GT(fit.error, 0.9 * std::abs(spike) / std::sqrt(static_cast<double>(f.size())));
    }
}

}  // namespace

namespace {

// The per-element reductions of a pass are shared out over the fit pool. Run from inside a
// task of that pool, a fit finds it busy and works alone; both must give the same bits.
TEST(VectorFit, SharedPassesGiveTheSameBitsAsOneThread) {
    const auto f = linspace(1.0, 30.0, 400);
    const ComplexVector poles = {{-0.3, -5.0}, {-0.3, 5.0}, {-0.5, -14.0}, {-0.5, 14.0}, {-1.0, -23.0}, {-1.0, 23.0}};
    std::vector<ComplexVector> samples;
    for (int e = 0; e < 9; ++e) {
        ComplexVector r;
        for (std::size_t n = 0; n < poles.size(); n += 2) {
            const Complex value(0.2 + 0.1 * e, 0.05 * (static_cast<double>(n) - e));
            r.push_back(value);
            r.push_back(std::conj(value));
        }
        samples.push_back(model_samples(f, poles, r, {0.01 * e, 0.0}));
    }
    const ComplexVector start = starting_poles({4.0, 13.0, 24.0}, vf::minimum_frequency(f), true);
    const ComplexVector start_complex = starting_poles({4.0, 13.0, 24.0, 6.0, 15.0, 20.0}, vf::minimum_frequency(f),
                                                       false);
    auto fits = [&] {
        std::vector<VectorFitResult> out;
        out.push_back(zolt::vector_fit_real<true, true>(f, samples, start, 8, 3, 0.0));
        out.push_back(zolt::vector_fit_real<false, true>(f, samples, start, 8, 3, 0.0));
        out.push_back(zolt::vector_fit_complex<true, true>(f, samples, start_complex, 8, 3, 0.0));
        out.push_back(zolt::vector_fit_complex<false, true>(f, samples, start_complex, 8, 3, 0.0));
        return out;
    };
    ASSERT_GT(zolt::fit_pool_threads(), 0u);
    const std::vector<VectorFitResult> shared = fits();
    std::vector<std::vector<VectorFitResult>> alone(2);
    zolt::run_fit_tasks(2, [&](std::size_t k) { alone[k] = fits(); });
    for (const auto& one : alone) {
        ASSERT_EQ(one.size(), shared.size());
        for (std::size_t v = 0; v < one.size(); ++v) {
            EXPECT_EQ(one[v].poles, shared[v].poles) << "variant " << v;
            EXPECT_EQ(one[v].residues, shared[v].residues) << "variant " << v;
            EXPECT_EQ(one[v].error, shared[v].error) << "variant " << v;
            EXPECT_GT(one[v].poles.size(), 0u);
        }
    }
}

}  // namespace

namespace {

// Samples of an E-element matrix over F frequencies from its columns (one per element).
zolt::SMatrix columns_samples(const std::vector<ComplexVector>& columns) {
    zolt::SMatrix s;
    for (std::size_t k = 0; k < columns.front().size(); ++k) s.frequencies.push_back(1e9 * static_cast<double>(k + 1));
    for (std::size_t e = 0; e < columns.size(); ++e)
        s.elements[zolt::ElementKey("P" + std::to_string(e) + "@0", "P0@0")] = columns[e];
    return s;
}

// Columns orthogonal over the complex numbers have their norms as singular values; the real
// form of a column and of the same column times i are orthogonal too, so the real bound counts
// two dimensions where the complex one counts one.
TEST(RankErrorBounds, AreTheSingularValuesPastEachRank) {
    const Complex i(0.0, 1.0);
    const std::vector<ComplexVector> columns = {
        {3.0, 0.0, 0.0}, {0.0, 2.0 * i, 0.0}, {3.0 * i, 0.0, 0.0}, {0.0, 0.0, Complex(0.6, 0.8)}};
    const zolt::SMatrix s = columns_samples(columns);
    const double n = std::sqrt(12.0);  // frequencies times elements
    struct Case {
        bool real;
        std::vector<double> expected;
    };
    const Case cases[] = {
        // Complex: the first and third columns span one dimension, norm 3 sqrt 2.
        {false, {std::sqrt(18.0 + 4.0 + 1.0) / n, std::sqrt(4.0 + 1.0) / n, 1.0 / n, 0.0}},
        // Real: four orthogonal columns of norms 3, 3, 2 and 1.
        {true, {std::sqrt(9.0 + 9.0 + 4.0 + 1.0) / n, std::sqrt(9.0 + 4.0 + 1.0) / n, std::sqrt(4.0 + 1.0) / n,
                1.0 / n, 0.0}},
    };
    for (const Case& c : cases) {
        const std::vector<double> bounds = zolt::rank_error_bounds(s, {}, c.real);
        ASSERT_GE(bounds.size(), c.expected.size()) << c.real;
        for (std::size_t r = 0; r < bounds.size(); ++r) {
            const double expected = r < c.expected.size() ? c.expected[r] : 0.0;
            EXPECT_LE(bounds[r], expected + 1e-15) << c.real << " rank " << r;
            EXPECT_NEAR(bounds[r], expected, 1e-9) << c.real << " rank " << r;
        }
    }
    // Data that are not finite, or lack values, bound nothing.
    zolt::SMatrix not_finite = columns_samples(columns);
    not_finite.elements.begin()->second[1] = Complex(std::nan(""), 0.0);
    EXPECT_TRUE(zolt::rank_error_bounds(not_finite, {}, false).empty());
    zolt::SMatrix short_element = columns_samples(columns);
    short_element.elements.begin()->second.pop_back();
    EXPECT_TRUE(zolt::rank_error_bounds(short_element, {}, true).empty());
}

// Pure delays of different lengths: a constant matrix once the fits take each element's delay
// out, one complex dimension (two real ones: the real and imaginary parts); more without.
TEST(RankErrorBounds, TakeEachElementsDelayOutAsTheFitsDo) {
    const double delays[3] = {1e-10, 2.5e-10, 4e-10};
    const Complex gains[3] = {{0.5, 0.1}, {-0.3, 0.2}, {0.1, -0.7}};
    zolt::SMatrix s = columns_samples(std::vector<ComplexVector>(3, ComplexVector(12)));
    zolt::DelayMap delay_map;
    std::size_t e = 0;
    for (auto& [key, values] : s.elements) {
        for (std::size_t k = 0; k < values.size(); ++k)
            values[k] = gains[e] * std::exp(Complex(0.0, two_pi * s.frequencies[k] * delays[e]));
        delay_map[key] = delays[e];
        ++e;
    }
    double norm = 0.0;
    for (const Complex g : gains) norm += std::norm(g);
    const double rms = std::sqrt(norm / 3.0);
    for (bool real : {false, true}) {
        const std::size_t rank = real ? 2 : 1;
        const std::vector<double> with = zolt::rank_error_bounds(s, delay_map, real);
        ASSERT_GT(with.size(), rank);
        EXPECT_NEAR(with[0], rms, 1e-9) << real;
        EXPECT_GT(with[rank - 1], 0.1 * rms) << real;
        EXPECT_LT(with[rank], 1e-12) << real;
        const std::vector<double> without = zolt::rank_error_bounds(s, {}, real);
        ASSERT_GT(without.size(), rank);
        EXPECT_GT(without[rank], 0.1 * rms) << real;
    }
}

// No fit of n poles comes below the bound of its span, whatever its starting poles: a 3-port
// of three resonances fitted by 1 to 4 poles, each variant, from poles off the resonances.
TEST(RankErrorBounds, NoFitComesBelowTheBoundOfItsSpan) {
    const auto f = linspace(1.0, 12.0, 40);
    const ComplexVector poles = {{-0.2, -3.0}, {-0.2, 3.0}, {-0.4, -7.0}, {-0.4, 7.0}, {-0.3, -10.0}, {-0.3, 10.0}};
    std::vector<ComplexVector> columns;
    for (int e = 0; e < 9; ++e) {
        ComplexVector r;
        for (std::size_t n = 0; n < poles.size(); n += 2) {
            const Complex value(std::sin(1.0 + e + 3.0 * n), std::cos(2.0 * e - static_cast<double>(n)));
            r.push_back(value);
            r.push_back(std::conj(value));
        }
        columns.push_back(model_samples(f, poles, r, {0.05 * std::sin(e), 0.0}));
    }
    zolt::SMatrix s;
    s.frequencies = f;
    for (int e = 0; e < 9; ++e)
        s.elements[zolt::ElementKey("P" + std::to_string(e % 3) + "@0", "P" + std::to_string(e / 3) + "@0")] =
            columns[static_cast<std::size_t>(e)];
    int bounded = 0;
    for (bool real : {false, true}) {
        const std::vector<double> bounds = zolt::rank_error_bounds(s, {}, real);
        for (bool feedthrough : {false, true})
            for (std::size_t n = 1; n <= 4; ++n) {
                ComplexVector start(n);
                zolt::initial_poles_dispatch(real, f, real && n % 2 == 1, start, 1e-3);
                zolt::PoleResidueMatrix model;
                zolt::ErrorHandler handler;
                const double error = zolt::vector_fit_dispatch(real, feedthrough, true, s, start, 20, 3, {}, 0.0,
                                                               model, handler);
                ASSERT_FALSE(handler.failed()) << handler.message;
                const std::size_t rank = n + (feedthrough ? 1 : 0);
                ASSERT_LT(rank, bounds.size());
                EXPECT_GE(error, bounds[rank] * (1.0 - 1e-9)) << real << feedthrough << n;
                if (bounds[rank] > 1e-3) ++bounded;
            }
    }
    EXPECT_GT(bounded, 8);  // the bounds are not all trivial
}

}  // namespace

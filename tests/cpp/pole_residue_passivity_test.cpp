#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <vector>

#include "core/circuit/passivity.h"
#include "core/circuit/pole_residue_fit.h"

namespace {

using zolt::Complex;
using zolt::ComplexVector;
using zolt::ElementKey;
using zolt::ResidueMap;

constexpr double inf = std::numeric_limits<double>::infinity();

// One-port model with the given poles, residues and constant.
std::vector<ComplexVector> one_port(const ComplexVector& residues, Complex constant) {
    ComplexVector row = residues;
    row.push_back(constant);
    return {row};
}

std::vector<double> linspace(double a, double b, int n) {
    std::vector<double> v;
    for (int i = 0; i < n; ++i) v.push_back(a + (b - a) * i / (n - 1));
    return v;
}

double max_singular_value_on(const ComplexVector& poles, const std::vector<ComplexVector>& entries, std::size_t n_in,
                             std::size_t n_out, double h, const std::vector<double>& frequencies) {
    auto M = zolt::residue_matrices(entries, n_in, n_out, poles.size());
    double worst = 0.0;
    for (double f : frequencies) {
        Eigen::MatrixXcd H = M.back();
        for (std::size_t k = 0; k < poles.size(); ++k) H += M[k] / (Complex(0.0, -h * f) - poles[k]);
        worst = std::max(worst, Eigen::JacobiSVD<Eigen::MatrixXcd>(H).singularValues()[0]);
    }
    return worst;
}

TEST(PassivityTest, OnePortCasesAroundTheUnitBound) {
    struct Case {
        const char* name;
        ComplexVector poles;
        ComplexVector residues;
        Complex constant;
        bool passive;
    } cases[] = {
        // 1 / (s + 1) reaches |H(0)| = 1.
        {"residue 1 at pole -1", {{-1, 0}}, {{1, 0}}, {0, 0}, false},
        {"residue 0.5 at pole -1", {{-1, 0}}, {{0.5, 0}}, {0, 0}, true},
        // Without poles a feedthrough of exactly 1 is accepted, with poles it is not.
        {"constant 1 without poles", {}, {}, {1, 0}, true},
        {"constant 1.5 without poles", {}, {}, {1.5, 0}, false},
        {"constant 1 with a tiny pole term", {{-1, -3}}, {{1e-9, 0}}, {1, 0}, false},
        // A resonance peak of 2 inside the band, far from infinity.
        {"peak of 2", {{-0.1, -5}}, {{0.2, 0}}, {0, 0}, false},
        {"peak of 0.9", {{-0.1, -5}}, {{0.09, 0}}, {0, 0}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zolt::passivity_test(c.poles, one_port(c.residues, c.constant), 1, 1, 1.0), c.passive) << c.name;
}

TEST(PassivityTest, NonFiniteModelsAreNeverPassive) {
    const double nan = std::nan("");
    EXPECT_FALSE(zolt::passivity_test({{-1, 0}}, one_port({{nan, 0}}, {0, 0}), 1, 1, 1.0));
    EXPECT_FALSE(zolt::passivity_test({{nan, -2}}, one_port({{0.1, 0}}, {0, 0}), 1, 1, 1.0));
    EXPECT_FALSE(zolt::passivity_test({}, one_port({}, {inf, 0}), 1, 1, 1.0));
}

TEST(PassivityTest, MissingElementsCountAsZeroAndShapesMayBeRectangular) {
    ResidueMap residues;
    // Two inputs, one output; (B, Y) missing is not a problem, the model is 1 x 2.
    residues[ElementKey("A", "Y")] = {{0.4, 0}, {0.1, 0}};
    residues[ElementKey("B", "Y")] = {{0.3, 0}, {0.2, 0}};
    zolt::ResidueArray array = zolt::arrange_residues(residues);
    ASSERT_EQ(array.inputs, (std::vector<std::string>{"A", "B"}));
    ASSERT_EQ(array.outputs, (std::vector<std::string>{"Y"}));
    EXPECT_TRUE(zolt::passivity_test({{-1, -2}}, array.entries, 2, 1, 1.0));

    residues[ElementKey("A", "Z")] = {{0.9, 0}, {0, 0}};
    array = zolt::arrange_residues(residues);
    ASSERT_EQ(array.entries.size(), 4u);
    // (B, Z) is missing: zeros of the row length.
    EXPECT_EQ(array.entries[1 + 2 * 1], (ComplexVector{{0, 0}, {0, 0}}));
    ResidueMap stored;
    zolt::store_residue_array(array, stored);
    EXPECT_EQ(stored.size(), 4u);
    EXPECT_EQ(stored.at(ElementKey("B", "Z")), (ComplexVector{{0, 0}, {0, 0}}));
    EXPECT_EQ(stored.at(ElementKey("A", "Z")), residues.at(ElementKey("A", "Z")));
}

TEST(PassivityTest, CrossingFrequenciesBoundTheViolationInTheModelsUnit) {
    // |H| = 2 at s = -5i, i.e. f = 5 / h; with h = 2 the violation band is centred near 2.5.
    const double h = 2.0;
    const ComplexVector poles = {{-0.1, -5}};
    auto M = zolt::residue_matrices(one_port({{0.2, 0}}, {0, 0}), 1, 1, 1);
    Eigen::VectorXcd eigenvalues;
    zolt::hamiltonian_eigenvalues(poles, M, eigenvalues);
    ASSERT_EQ(eigenvalues.size(), 2);
    EXPECT_GE(eigenvalues[0].imag(), eigenvalues[1].imag());
    std::vector<double> crossings;
    std::vector<std::int64_t> bands;
    EXPECT_EQ(zolt::passivity_bands(poles, M, eigenvalues, crossings, bands, h), 1);
    ASSERT_EQ(crossings.size(), 2u);
    EXPECT_LT(crossings[0], crossings[1]);
    EXPECT_EQ(bands, (std::vector<std::int64_t>{0, 1, 0}));
    // |H(f)| = 1 at both crossings: 0.2 / |0.1 + i (5 - 2 f)| = 1.
    for (double f : crossings) EXPECT_NEAR(std::abs(0.2 / (Complex(0, -h * f) - poles[0])), 1.0, 1e-9);
    EXPECT_EQ(zolt::band_midpoints(crossings, bands), (std::vector<double>{(crossings[0] + crossings[1]) / 2}));
}

TEST(PassivityTest, BandMidpointsSkipPassiveBandsAndTheOuterOnes) {
    EXPECT_TRUE(zolt::band_midpoints({1.0}, {1, 0}).empty());
    EXPECT_EQ(zolt::band_midpoints({1.0, 2.0, 4.0, 8.0}, {0, 1, 0, 2, 0}), (std::vector<double>{1.5, 6.0}));
}

// The basis maps parameters to the change of the response: E x must equal H(x applied) - H
// at every frequency, for each instance and its update rule.
template <bool Real, bool Feedthrough>
void check_basis_against_response(const ComplexVector& poles, std::size_t expected_columns_per_element) {
    const std::size_t n_in = 2, n_out = 3, nelem = n_in * n_out;
    std::mt19937 random(7);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<ComplexVector> entries(nelem, ComplexVector(poles.size() + 1));
    for (auto& row : entries)
        for (auto& v : row) v = Complex(uniform(random), uniform(random));
    const auto M = zolt::residue_matrices(entries, n_in, n_out, poles.size());
    const std::vector<double> f = {0.3, 1.0, 2.5};
    const double h = 1.7;
    zolt::QpSparse E;
    zolt::assemble_perturbation_basis<Real, Feedthrough>(f, poles, M, h, E);
    ASSERT_EQ(E.rows(), static_cast<Eigen::Index>(2 * nelem * f.size()));
    ASSERT_EQ(E.cols(), static_cast<Eigen::Index>(nelem * expected_columns_per_element));
    zolt::QpSparse P = zolt::perturbation_gram<Real, Feedthrough>(f, poles, nelem, h);
    EXPECT_LT((Eigen::MatrixXd(P) - Eigen::MatrixXd(zolt::QpSparse(E.transpose() * E))).cwiseAbs().maxCoeff(),
              1e-12);

    Eigen::VectorXd x(E.cols());
    for (Eigen::Index i = 0; i < x.size(); ++i) x[i] = 1e-3 * uniform(random);
    const Eigen::VectorXd change = E * x;
    // Apply x by the parameter layout: blocks per pole in order, then the constant.
    auto Mx = M;
    std::size_t b = 0;
    for (std::size_t k = 0; k < poles.size(); ++k) {
        for (std::size_t e = 0; e < nelem; ++e) {
            const Eigen::Index i = static_cast<Eigen::Index>(e / n_in), j = static_cast<Eigen::Index>(e % n_in);
            if (Real) {
                if (poles[k].imag() < 0) continue;
                Complex d(x[nelem * b + e], poles[k].imag() > 0 ? x[nelem * (b + 1) + e] : 0.0);
                Mx[k](i, j) += d;
                for (std::size_t q = 0; q < poles.size(); ++q)
                    if (poles[q] == std::conj(poles[k]) && poles[k].imag() > 0) Mx[q](i, j) += std::conj(d);
            } else {
                Mx[k](i, j) += Complex(x[2 * nelem * k + e], x[2 * nelem * k + nelem + e]);
            }
        }
        if (Real) b += poles[k].imag() > 0 ? 2 : poles[k].imag() == 0 ? 1 : 0;
    }
    if (Feedthrough) {
        const std::size_t d_block = Real ? b : 2 * poles.size();
        for (std::size_t e = 0; e < nelem; ++e)
            Mx.back()(static_cast<Eigen::Index>(e / n_in), static_cast<Eigen::Index>(e % n_in)) +=
                Complex(x[nelem * d_block + e], Real ? 0.0 : x[nelem * (d_block + 1) + e]);
    }
    for (std::size_t m = 0; m < f.size(); ++m) {
        const Complex s(0.0, -h * f[m]);
        Eigen::MatrixXcd delta = Mx.back() - M.back();
        for (std::size_t k = 0; k < poles.size(); ++k) delta += (Mx[k] - M[k]) / (s - poles[k]);
        for (std::size_t e = 0; e < nelem; ++e) {
            const Complex d = delta(static_cast<Eigen::Index>(e / n_in), static_cast<Eigen::Index>(e % n_in));
            EXPECT_NEAR(change[static_cast<Eigen::Index>(2 * nelem * m + e)], d.real(), 1e-14);
            EXPECT_NEAR(change[static_cast<Eigen::Index>(2 * nelem * m + nelem + e)], d.imag(), 1e-14);
        }
    }
}

TEST(PerturbationBasis, ReproducesTheChangeOfTheResponseForEveryInstance) {
    // A conjugate pair and a real pole: three pole blocks in the real instances.
    const ComplexVector real_poles = {{-0.2, 1.5}, {-0.2, -1.5}, {-0.7, 0.0}};
    check_basis_against_response<true, false>(real_poles, 3);
    check_basis_against_response<true, true>(real_poles, 4);
    const ComplexVector complex_poles = {{-0.2, 1.5}, {-0.4, -3.0}};
    check_basis_against_response<false, false>(complex_poles, 4);
    check_basis_against_response<false, true>(complex_poles, 6);
}

TEST(PerturbationBasis, NoFrequenciesGiveNoRowsAndAZeroObjective) {
    const ComplexVector poles = {{-1, 2}};
    auto M = zolt::residue_matrices({ComplexVector(2)}, 1, 1, 1);
    zolt::QpSparse E;
    zolt::assemble_perturbation_basis<false, true>({}, poles, M, 1.0, E);
    EXPECT_EQ(E.rows(), 0);
    EXPECT_EQ(E.cols(), 4);
    const zolt::QpSparse P = zolt::perturbation_gram<false, true>({}, poles, 1, 1.0);
    EXPECT_EQ(P.nonZeros(), 0);
}

struct EnforcementCase {
    bool real;
    bool feedthrough;
};

double enforce(const EnforcementCase& c, ComplexVector& poles, std::vector<ComplexVector>& entries, std::size_t n_in,
               std::size_t n_out, const std::vector<double>& f, std::uint64_t iterations = 20) {
    if (c.real && c.feedthrough)
        return zolt::passivity_enforcement_loop<true, true>(poles, entries, n_in, n_out, f, iterations, 1.0, 1e-6, 1e-4);
    if (c.real)
        return zolt::passivity_enforcement_loop<true, false>(poles, entries, n_in, n_out, f, iterations, 1.0, 1e-6,
                                                            1e-4);
    if (c.feedthrough)
        return zolt::passivity_enforcement_loop<false, true>(poles, entries, n_in, n_out, f, iterations, 1.0, 1e-6,
                                                            1e-4);
    return zolt::passivity_enforcement_loop<false, false>(poles, entries, n_in, n_out, f, iterations, 1.0, 1e-6, 1e-4);
}

TEST(PassivityEnforcement, MakesAResonantTwoPortPassiveInEveryInstance) {
    // A real two-port whose transmission peaks above 1 near f = 3 (h = 1).
    const ComplexVector poles = {{-0.3, 3.0}, {-0.3, -3.0}, {-2.0, 0.0}};
    std::vector<ComplexVector> start(4);
    start[0] = {{0.05, 0.0}, {0.05, 0.0}, {0.1, 0}, {0.1, 0}};    // (P1, P1)
    start[1] = {{0.2, 0.25}, {0.2, -0.25}, {0.0, 0}, {0.0, 0}};   // (P2, P1)
    start[2] = {{0.2, 0.25}, {0.2, -0.25}, {0.0, 0}, {0.0, 0}};   // (P1, P2)
    start[3] = {{0.05, 0.0}, {0.05, 0.0}, {0.1, 0}, {0.1, 0}};    // (P2, P2)
    const auto grid = linspace(0.0, 8.0, 200);
    ASSERT_FALSE(zolt::passivity_test(poles, start, 2, 2, 1.0));
    for (EnforcementCase c : {EnforcementCase{false, false}, EnforcementCase{true, false},
                              EnforcementCase{false, true}, EnforcementCase{true, true}}) {
        ComplexVector p = poles;
        auto entries = start;
        double perturbation = enforce(c, p, entries, 2, 2, grid);
        EXPECT_TRUE(std::isfinite(perturbation)) << c.real << c.feedthrough;
        EXPECT_GT(perturbation, 0.0);
        EXPECT_TRUE(zolt::passivity_test(p, entries, 2, 2, 1.0)) << c.real << c.feedthrough;
        // Checked on a grid ten times denser than the one the perturbation was measured on.
        EXPECT_LT(max_singular_value_on(p, entries, 2, 2, 1.0, linspace(0.0, 20.0, 4000)), 1.0);
        if (c.real) {
            for (const auto& row : entries) EXPECT_EQ(row[1], std::conj(row[0]));
            for (const auto& row : entries) EXPECT_EQ(row[3].imag(), 0.0);
        }
        if (!c.feedthrough) {
            for (std::size_t e = 0; e < 4; ++e) EXPECT_EQ(entries[e][3], start[e][3]);
        }
    }
}

TEST(PassivityEnforcement, EarlyOutcomesLeaveTheResidues) {
    const std::vector<double> f = {0.5, 1.0, 2.0};
    // Already passive: result 0, residues unchanged, an unstable pole mirrored.
    ComplexVector poles = {{0.5, -2.0}};
    auto entries = one_port({{0.1, 0}}, {0.2, 0});
    const auto original = entries;
    EXPECT_EQ(enforce({false, false}, poles, entries, 1, 1, f), 0.0);
    EXPECT_EQ(entries, original);
    EXPECT_EQ(poles[0], Complex(-0.5, -2.0));
    // Without feedthrough a constant above 1 cannot be corrected.
    entries = one_port({{0.1, 0}}, {1.5, 0});
    EXPECT_EQ(enforce({false, false}, poles, entries, 1, 1, f), inf);
    EXPECT_EQ(entries, one_port({{0.1, 0}}, {1.5, 0}));
    // Without feedthrough and without poles, a constant at most 1 is fine.
    ComplexVector none;
    entries = one_port({}, {1.0, 0});
    EXPECT_EQ(enforce({true, false}, none, entries, 1, 1, f), 0.0);
    // With feedthrough, a constant of exactly 1 is lowered by the margin.
    entries = one_port({}, {1.0, 0});
    EXPECT_EQ(enforce({false, true}, none, entries, 1, 1, f), 0.0);
    EXPECT_NEAR(entries[0][0].real(), 1.0 - 1e-6, 1e-15);
    // With feedthrough a constant of 1.2 and no poles: only constant rows, brought below 1.
    entries = one_port({}, {1.2, 0});
    double result = enforce({true, true}, none, entries, 1, 1, f);
    EXPECT_TRUE(std::isfinite(result));
    EXPECT_LT(std::abs(entries[0][0]), 1.0);
    // A NaN anywhere never ends as a success.
    for (EnforcementCase c : {EnforcementCase{false, false}, EnforcementCase{true, true}}) {
        ComplexVector p = {{-1.0, 0.0}};
        auto nan_entries = one_port({{std::nan(""), 0}}, {0.1, 0});
        EXPECT_EQ(enforce(c, p, nan_entries, 1, 1, f), inf) << c.real << c.feedthrough;
        nan_entries = one_port({{0.1, 0}}, {std::nan(""), 0});
        EXPECT_EQ(enforce(c, p, nan_entries, 1, 1, f), inf) << c.real << c.feedthrough;
    }
}

TEST(PassivityEnforcement, IterationLimitKeepsTheCorrectionsAndFails) {
    // Two resonances whose residues differ in phase: one linearised step cannot bring the
    // magnitude below 1 everywhere, so the limit of one step is reached with violations left.
    const ComplexVector poles = {{-0.1, -5}, {-0.1, -5.5}};
    ComplexVector p = poles;
    auto entries = one_port({{0.4, 0}, {0, 0.4}}, {0, 0});
    EXPECT_EQ(enforce({false, false}, p, entries, 1, 1, linspace(0.0, 10.0, 50), 1), inf);
    EXPECT_NE(entries[0][0], Complex(0.4, 0));
    EXPECT_LT(std::abs(entries[0][0]), 0.4);
}

}  // namespace

namespace {

TEST(PassivityTest, RealAndComplexRealisationsShareTheirHamiltonianEigenvalues) {
    // A real two-port (conjugate pairs with conjugate residues, a real pole, a real constant) is
    // realised in real arithmetic; breaking the exact pairing by one ulp forces the complex
    // realisation, whose eigenvalues must agree.
    const ComplexVector poles = {{-0.3, 3.0}, {-2.0, 0.0}, {-0.3, -3.0}, {-0.1, 7.0}, {-0.1, -7.0}};
    std::mt19937 random(11);
    std::uniform_real_distribution<double> uniform(-0.5, 0.5);
    std::vector<ComplexVector> entries(4, ComplexVector(6));
    for (auto& row : entries) {
        row[0] = Complex(uniform(random), uniform(random));
        row[2] = std::conj(row[0]);
        row[1] = Complex(uniform(random), 0.0);
        row[3] = Complex(uniform(random), uniform(random));
        row[4] = std::conj(row[3]);
        row[5] = Complex(0.2 * uniform(random), 0.0);
    }
    auto M = zolt::residue_matrices(entries, 2, 2, poles.size());
    Eigen::VectorXcd real_path, complex_path;
    zolt::hamiltonian_eigenvalues(poles, M, real_path);
    auto broken = M;
    broken[2](0, 0) = Complex(broken[2](0, 0).real(), std::nextafter(broken[2](0, 0).imag(), 1.0));
    zolt::hamiltonian_eigenvalues(poles, broken, complex_path);
    ASSERT_EQ(real_path.size(), 20);
    ASSERT_EQ(complex_path.size(), 20);
    // As sets: eigenvalues on the real axis may trade places between the two orders, where
    // the complex path leaves imaginary parts of rounding size.
    for (Eigen::Index i = 0; i < 20; ++i) {
        double nearest = INFINITY;
        for (Eigen::Index j = 0; j < 20; ++j) nearest = std::min(nearest, std::abs(real_path[i] - complex_path[j]));
        EXPECT_LT(nearest, 1e-9 * (1.0 + std::abs(real_path[i]))) << real_path[i];
    }
    // Ordered by imaginary part, descending.
    for (Eigen::Index i = 1; i < 20; ++i) EXPECT_GE(real_path[i - 1].imag(), real_path[i].imag());
    // The real path keeps the exact symmetry of a real system: eigenvalues in conjugate pairs.
    for (Eigen::Index i = 0; i < 20; ++i) {
        bool found = false;
        for (Eigen::Index j = 0; j < 20; ++j) found = found || real_path[j] == std::conj(real_path[i]);
        EXPECT_TRUE(found) << real_path[i] << " in " << real_path.transpose();
    }
}

}  // namespace

namespace {

zolt::SMatrix two_port_samples(const std::vector<std::array<Complex, 4>>& samples) {
    zolt::SMatrix s;
    const char* names[2] = {"P0@0", "P1@0"};
    for (std::size_t k = 0; k < samples.size(); ++k) {
        s.frequencies.push_back(1e9 * static_cast<double>(k + 1));
        for (int i = 0; i < 2; ++i)
            for (int o = 0; o < 2; ++o) s.elements[ElementKey(names[i], names[o])].push_back(samples[k][2 * o + i]);
    }
    return s;
}

}  // namespace

TEST(PassiveErrorFloor, ClipsEachSingularValueAboveTheBound) {
    const double margin = 1e-4, bound = 1.0 - margin;
    // Diagonal samples: singular values 1.2 and 0.5, then 1 and 1 (a lossless short), then 0.9
    // and 0.3 (passive); rotated by a unitary matrix the singular values stay.
    const Complex c(std::sqrt(0.5), 0.0), j(0.0, std::sqrt(0.5));
    const std::vector<std::array<Complex, 4>> diagonal = {
        {Complex(1.2), 0.0, 0.0, Complex(0.5)}, {Complex(-1.0), 0.0, 0.0, Complex(-1.0)},
        {Complex(0.9), 0.0, 0.0, Complex(0.3)}};
    const double excess = (1.2 - bound) * (1.2 - bound) + 2.0 * (1.0 - bound) * (1.0 - bound);
    const double expected = std::sqrt(excess / (3.0 * 4.0));
    EXPECT_NEAR(zolt::passive_error_floor(two_port_samples(diagonal), margin), expected, 1e-15);
    std::vector<std::array<Complex, 4>> rotated;
    for (const auto& d : diagonal)  // U diag, U = [[c, j], [j, c]]
        rotated.push_back({c * d[0], j * d[3], j * d[0], c * d[3]});
    EXPECT_NEAR(zolt::passive_error_floor(two_port_samples(rotated), margin), expected, 1e-14);
    // A passive sample set has no floor, nor has one that lacks an element.
    EXPECT_EQ(zolt::passive_error_floor(two_port_samples({diagonal[2]}), margin), 0.0);
    zolt::SMatrix partial = two_port_samples(diagonal);
    partial.elements.erase(ElementKey("P0@0", "P1@0"));
    EXPECT_EQ(zolt::passive_error_floor(partial, margin), 0.0);
}

namespace {

// The data a model gives at the frequencies, as an S matrix of its elements.
zolt::SMatrix samples_of(const zolt::PoleResidueMatrix& m, const std::vector<double>& frequencies) {
    return *m.evaluate(frequencies);
}

// A model of the elements `keys`, each with its own row of residues and constant term.
void fill(zolt::PoleResidueMatrix& m, const ComplexVector& poles, const std::vector<ElementKey>& keys,
          const std::vector<ComplexVector>& rows, double h) {
    m.poles = poles;
    m.frequency_scaling = h;
    for (std::size_t e = 0; e < keys.size(); ++e) m.residues[keys[e]] = rows[e];
}

}  // namespace

TEST(PassiveErrorLowerBound, MeetsTheClosedFormsOfTheNearestPassiveModels) {
    // A constant 1.5 e^{i phase} at F frequencies: the nearest passive constant has modulus 1,
    // at an error of 0.5. One real pole -a with residue r > a fitted exactly: its response peaks
    // at f = 0 at r / a, and the nearest passive residue is a, at an error of
    // (r - a) sqrt(sum_k |1 / (s_k + a)|^2 / F).
    struct Case {
        double a, r, h;
        int F;
    };
    const Case cases[] = {{0.0, 0.0, 2.0 * M_PI, 3}, {0.0, 0.0, 1e-9, 40},
                          {2.0, 3.0, 1e-9, 5},       {0.5, 0.51, 2.0 * M_PI, 12}, {1e3, 4e3, 1e-6, 200}};
    for (const Case& c : cases) {
        zolt::PoleResidueMatrix m;
        const ElementKey key("P0@0", "P0@0");
        double expected = 0.5;
        const std::vector<double> frequencies = linspace(1e6, 1e9, c.F);
        if (c.a == 0.0) {
            fill(m, {}, {key}, {{std::polar(1.5, 0.7)}}, c.h);
        } else {
            fill(m, {Complex(-c.a, 0.0)}, {key}, {{Complex(c.r), Complex(0.0)}}, c.h);
            double sum = 0.0;
            for (double f : frequencies) sum += std::norm(1.0 / (Complex(0.0, -c.h * f) + c.a));
            expected = (c.r - c.a) * std::sqrt(sum / c.F);
        }
        const zolt::SMatrix data = samples_of(m, frequencies);
        const double bound = zolt::passive_error_lower_bound(m, data, c.a == 0.0);
        EXPECT_LE(bound, expected * (1.0 + 1e-12)) << c.a << " " << c.r;
        EXPECT_GE(bound, expected * (1.0 - 1e-3)) << c.a << " " << c.r;
        // The model's own error comes off the bound.
        zolt::SMatrix shifted = data;
        for (auto& [k, values] : shifted.elements)
            for (Complex& v : values) v += 0.25 * expected;
        EXPECT_NEAR(zolt::passive_error_lower_bound(m, shifted, c.a == 0.0), std::max(0.0, bound - 0.25 * expected),
                    1e-9 * expected);
    }
}

TEST(PassiveErrorLowerBound, HoldsForThePassiveModelsOfTheSamePoles) {
    // A two-port of two complex poles and delays, over 1; every passive model made of it by
    // changing its residues and constants, here random changes scaled into the bound, keeps at
    // least the bound's error.
    const ComplexVector poles = {Complex(-0.3, -5.0), Complex(-0.2, 8.0)};
    const char* names[2] = {"P0@0", "P1@0"};
    std::vector<ElementKey> keys;
    for (const char* i : names)
        for (const char* o : names) keys.emplace_back(i, o);
    const std::vector<ComplexVector> rows = {{Complex(0.4, 0.1), Complex(0.2, -0.1), Complex(0.3)},
                                             {Complex(0.1, 0.3), Complex(-0.2, 0.1), Complex(0.1)},
                                             {Complex(0.1, 0.3), Complex(-0.2, 0.1), Complex(0.1)},
                                             {Complex(0.5, -0.2), Complex(0.3, 0.2), Complex(-0.2)}};
    zolt::PoleResidueMatrix m;
    fill(m, poles, keys, rows, 1.0);
    m.delays[keys[1]] = 0.05;
    m.delays[keys[2]] = 0.05;
    const std::vector<double> frequencies = linspace(-10.0, 10.0, 41);
    zolt::SMatrix data = samples_of(m, frequencies);
    for (auto& [k, values] : data.elements)
        for (std::size_t i = 0; i < values.size(); ++i) values[i] += Complex(1e-3 * std::cos(3.0 * i), 1e-3 * std::sin(i));
    const double bound = zolt::passive_error_lower_bound(m, data, true);
    ASSERT_GT(bound, 0.0);
    std::mt19937 random(7);
    std::normal_distribution<double> normal(0.0, 0.05);
    int passive = 0;
    for (int trial = 0; trial < 40; ++trial) {
        zolt::PoleResidueMatrix changed(m);
        for (auto& [k, row] : changed.residues)
            for (Complex& r : row) r += Complex(normal(random), normal(random));
        const double largest = changed.largest_singular_value_found();
        if (!(largest > 0.0) || !std::isfinite(largest)) continue;
        changed.scale(0.999 / largest);
        if (!changed.is_passive()) continue;
        ++passive;
        EXPECT_GE(changed.rms_error(data), bound);
    }
    EXPECT_GT(passive, 20);
    // The bound is also below what the enforcement reaches.
    zolt::PoleResidueMatrix enforced(m);
    ASSERT_TRUE(std::isfinite(enforced.enforce_passivity(false, true, frequencies, 20, 1e-6, 1e-4)));
    ASSERT_TRUE(enforced.is_passive());
    EXPECT_GE(enforced.rms_error(data), bound);
}

TEST(PassiveErrorLowerBound, IsZeroWhereNoBoundHolds) {
    const ElementKey through("P0@0", "P1@0"), back("P1@0", "P0@0");
    zolt::PoleResidueMatrix m;
    fill(m, {Complex(-1.0, 0.0)}, {through, back}, {{Complex(5.0), Complex(0.0)}, {Complex(5.0), Complex(0.0)}}, 1.0);
    const std::vector<double> frequencies = linspace(0.0, 1.0, 9);
    // The data lack the reflections, which a passive model may then fill in as it likes.
    EXPECT_EQ(zolt::passive_error_lower_bound(m, samples_of(m, frequencies), false), 0.0);
    // One frequency does not pin down a pole and a constant.
    zolt::PoleResidueMatrix one_port;
    fill(one_port, {Complex(-1.0, 0.0)}, {ElementKey("P0@0", "P0@0")}, {{Complex(5.0), Complex(0.5)}}, 1.0);
    EXPECT_EQ(zolt::passive_error_lower_bound(one_port, samples_of(one_port, {0.3}), true), 0.0);
    // Nor does a bound hold that keeps a constant term which a scale would change; without one,
    // one frequency pins down the pole's residue.
    EXPECT_EQ(zolt::passive_error_lower_bound(one_port, samples_of(one_port, {0.3}), false), 0.0);
    one_port.residues.begin()->second.back() = 0.0;
    EXPECT_GT(zolt::passive_error_lower_bound(one_port, samples_of(one_port, {0.3}), false), 0.0);
    // A passive model has nothing to lose.
    zolt::PoleResidueMatrix small;
    fill(small, {Complex(-1.0, 0.0)}, {ElementKey("P0@0", "P0@0")}, {{Complex(0.5), Complex(0.0)}}, 1.0);
    EXPECT_EQ(zolt::passive_error_lower_bound(small, samples_of(small, frequencies), false), 0.0);
}

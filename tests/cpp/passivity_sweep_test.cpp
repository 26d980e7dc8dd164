#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/circuit/passivity.h"
#include "core/circuit/passivity_detail.h"

namespace {

using zolt::Complex;
using zolt::ComplexVector;
using CMatrix = Eigen::MatrixXcd;

// A two-port with a resonant pair that reaches about 1.3 near |w| = 5, a real pole and a real
// constant: its response is conjugate-symmetric, its singular values even in w.
struct RealModel {
    ComplexVector poles{{-0.2, 5.0}, {-1.0, 0.0}, {-0.2, -5.0}};
    std::vector<CMatrix> matrices;
    RealModel() {
        CMatrix r(2, 2), q(2, 2), d(2, 2);
        r << Complex(0.25, 0.05), Complex(0.1, -0.02), Complex(0.1, -0.02), Complex(0.2, 0.03);
        q << 0.3, 0.05, 0.05, 0.2;
        d << 0.2, 0.1, 0.1, -0.1;
        matrices = {r, q, r.conjugate(), d};
    }
};

double largest_on(const RealModel& m, double w) {
    CMatrix h = m.matrices.back();
    for (std::size_t k = 0; k < m.poles.size(); ++k) h += m.matrices[k] / (Complex(0.0, w) - m.poles[k]);
    return Eigen::JacobiSVD<CMatrix>(h).singularValues()[0];
}

TEST(PassivitySweep, ConjugateSymmetricModelsAnswerAsTheirWholeAxisDoes) {
    // The sweep of a real model evaluates one half of the axis; the same model with a feedthrough
    // whose imaginary part is far below rounding is swept whole. Both give the same largest
    // value and the same violations, mirrored about 0, and the largest matches an independent
    // dense SVD sweep of both halves.
    const RealModel real;
    RealModel whole;
    whole.matrices.back()(0, 0) += Complex(0.0, 1e-300);
    for (double scaling : {1.0, 2.0 * M_PI}) {
        std::vector<double> half_peaks, whole_peaks;
        const double half = zolt::passivity_detail::sweep_violations(real.poles, real.matrices, Eigen::VectorXcd(),
                                                                     scaling, half_peaks);
        const double full = zolt::passivity_detail::sweep_violations(whole.poles, whole.matrices,
                                                                     Eigen::VectorXcd(), scaling, whole_peaks);
        EXPECT_NEAR(half, full, 1e-12 * full);
        // Every 1e-3 of both halves, then every 1e-6 around the highest sample.
        double dense = 0.0, at = 0.0;
        for (int i = -20000; i <= 20000; ++i)
            if (const double v = largest_on(real, 1e-3 * i); v > dense) dense = v, at = 1e-3 * i;
        for (int i = -1000; i <= 1000; ++i) dense = std::max(dense, largest_on(real, at + 1e-6 * i));
        EXPECT_GT(dense, 1.2);
        EXPECT_NEAR(half, dense, 1e-6 * dense);
        ASSERT_FALSE(half_peaks.empty());
        for (double f : half_peaks) {
            EXPECT_TRUE(std::binary_search(half_peaks.begin(), half_peaks.end(), -f)) << f;
            EXPECT_GE(largest_on(real, -scaling * f), 1.0) << f;
        }
        // The whole sweep refines twice the maxima, each half of them at once: the same
        // violating samples, and refined peaks that agree to the refinement's width.
        for (double f : whole_peaks) {
            auto near = std::lower_bound(half_peaks.begin(), half_peaks.end(), f - 1e-9 * (1.0 + std::fabs(f)));
            EXPECT_TRUE(near != half_peaks.end() && std::fabs(*near - f) <= 1e-9 * (1.0 + std::fabs(f))) << f;
        }
    }
}

// A fixed dense unitary matrix of order n.
CMatrix unitary(Eigen::Index n, double seed) {
    CMatrix a(n, n);
    for (Eigen::Index i = 0; i < n; ++i)
        for (Eigen::Index j = 0; j < n; ++j)
            a(i, j) = Complex(std::sin(seed * (i + 1) + 0.7 * j), std::cos(1.3 * seed * (j + 2) - 0.4 * i));
    return CMatrix(Eigen::HouseholderQR<CMatrix>(a).householderQ());
}

// A matrix with the given singular values, between fixed dense unitary factors (their rows and
// columns mix every port, so the cheap norm bounds exceed the largest value by far).
CMatrix with_singular_values(const std::vector<double>& sigma, Eigen::Index rows, Eigen::Index cols) {
    CMatrix middle = CMatrix::Zero(rows, cols);
    for (std::size_t k = 0; k < sigma.size(); ++k) middle(k, k) = sigma[k];
    return unitary(rows, 0.37) * middle * unitary(cols, 0.59).adjoint();
}

TEST(PassivitySweep, LargestSingularValueIsExactAboveTheAskedBoundAndAnUpperBoundBelowIt) {
    using zolt::passivity_detail::largest_singular_value_of;
    struct Case {
        Eigen::Index rows, cols;
        std::vector<double> sigma;
    };
    const std::vector<Case> cases{
        {6, 6, {0.9, 0.9, 0.9, 0.9, 0.9, 0.9}},  // every bound but the factorization above 0.95
        {6, 6, {0.5, 0.2, 0.1, 0.0, 0.0, 0.0}},
        {5, 5, {0.9499999, 0.9, 0.3, 0.2, 0.1}},
        {5, 5, {0.95, 0.94, 0.3, 0.2, 0.1}},
        {4, 6, {0.97, 0.96, 0.95, 0.5}},
        {6, 4, {1.2, 0.99, 0.2, 0.1}},
        {3, 3, {0.9999999, 0.9999998, 0.9999997}},
        {2, 2, {0.96, 0.1}},
        {32, 32, std::vector<double>(32, 0.999)},
    };
    for (const Case& c : cases) {
        const CMatrix h = with_singular_values(c.sigma, c.rows, c.cols);
        const double truth = *std::max_element(c.sigma.begin(), c.sigma.end());
        EXPECT_NEAR(largest_singular_value_of(h), truth, 1e-12);
        for (double below : {0.95, 1.0 - 1e-9}) {
            const double v = largest_singular_value_of(h, below);
            SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols << " " << truth << " below " << below);
            EXPECT_GE(v, truth - 1e-12);
            if (v < below)
                EXPECT_LT(truth, below);
            else
                EXPECT_NEAR(v, truth, 1e-12);
        }
    }
    // A factor at `near` answers `near` exactly where every value is below it.
    for (const Case& c : cases) {
        const CMatrix h = with_singular_values(c.sigma, c.rows, c.cols);
        const double truth = *std::max_element(c.sigma.begin(), c.sigma.end());
        for (double near : {0.9999, 1.0 - 1e-9}) {
            SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols << " " << truth << " near " << near);
            bool bounded = true;
            const double v = largest_singular_value_of(h, 0.95, false, near, &bounded);
            if (bounded) {
                EXPECT_EQ(v, near);
                EXPECT_LT(truth, near);
            } else {
                EXPECT_GE(v, truth - 1e-12);
                if (v >= 0.95) EXPECT_NEAR(v, truth, 1e-12);
            }
            if (c.rows > 2 && c.cols > 2 && truth < near - 1e-6 && truth >= 0.95) EXPECT_TRUE(bounded);
            if (truth > near) EXPECT_FALSE(bounded);
        }
    }
    // Where the cheap bounds cannot answer, the factorization still keeps 0.9 under 0.95.
    const CMatrix flat = with_singular_values(std::vector<double>(6, 0.9), 6, 6);
    EXPECT_GT(flat.norm(), 0.95);
    EXPECT_LT(largest_singular_value_of(flat, 0.95), 0.95);
}

// A bound the caller knows answers for a factor only where it is below the factor's threshold
// by more than the factorization's rounding; otherwise the matrix decides, whatever the bound.
TEST(PassivitySweep, AKnownBoundAnswersOnlyWellBelowTheThreshold) {
    using zolt::passivity_detail::largest_singular_value_of;
    const double near = 1.0 - 1e-6;
    struct Case {
        double truth, known;
        bool bounded;  // answered `near`
    };
    const std::vector<Case> cases{
        {0.99, 0.999, true},              // the bound alone shows it
        {0.99, near, true},               // the bound is too close; the factor shows it
        {1.2, 1.2, false},                // the value is above: exact
        {near * (1.0 + 1e-9), near * (1.0 - 1e-11), false},  // a bound within the margin is not taken
        {0.97, std::nan(""), true},       // no bound: the factor
    };
    for (const Case& c : cases)
        for (Eigen::Index rows : {3, 8}) {
            SCOPED_TRACE(testing::Message() << c.truth << " known " << c.known << " rows " << rows);
            std::vector<double> sigma(static_cast<std::size_t>(rows), 0.5);
            sigma[0] = c.truth;
            const CMatrix h = with_singular_values(sigma, rows, rows);
            bool bounded = false;
            const double v = largest_singular_value_of(h, 0.95, false, near, &bounded,
                                                       std::isnan(c.known) ? zolt::passivity_detail::infinity : c.known);
            EXPECT_EQ(bounded, c.bounded);
            if (c.bounded)
                EXPECT_EQ(v, near);
            else
                EXPECT_NEAR(v, c.truth, 1e-12);
        }
}

// A two-port U diag(h1, h2) U^H with a constant unitary U: its singular values are |h1| and |h2|.
// Each h = d + r / (iw - p) traces a circle through d and d + r / s (s the pole's damping), of
// centre d + c, c = r / (2s), and radius |c|, so its largest magnitude is |d + c| + |c|, reached
// off the resonance where the circle turns toward d + c: between the sweep's samples once the
// pole is sharp.
struct CircleModel {
    ComplexVector poles;
    std::vector<CMatrix> matrices;
    Complex d1, c1, d2, c2;
    double s1, w1, s2, w2;
    // h1 peaks at `peak` near w = 3, h2 at 0.9 near w = -20; d1 is sized so the peak is exact.
    CircleModel(double peak, double damping) : s1(damping), w1(3.0), s2(1e-3), w2(-20.0) {
        const double radius = 0.3, alpha = 0.4, beta = 2.0;
        c1 = std::polar(radius, alpha);
        // |d + c| = peak - radius, with d = delta e^{i beta}.
        const double b = radius * std::cos(beta - alpha), target = peak - radius;
        d1 = std::polar(-b + std::sqrt(b * b - radius * radius + target * target), beta);
        c2 = std::polar(0.2, -1.0);
        d2 = std::polar(0.5, 0.3);
        const double angle = 0.6;
        CMatrix u(2, 2);
        u << std::cos(angle), -std::sin(angle) * Complex(0.0, 1.0), std::sin(angle), std::cos(angle) * Complex(0.0, 1.0);
        const CMatrix e1 = u.col(0) * u.col(0).adjoint(), e2 = u.col(1) * u.col(1).adjoint();
        poles = {Complex(-s1, w1), Complex(-s2, w2)};
        matrices = {CMatrix(2.0 * s1 * c1 * e1), CMatrix(2.0 * s2 * c2 * e2), CMatrix(d1 * e1 + d2 * e2)};
    }
    double h1(double w) const { return std::abs(d1 + 2.0 * s1 * c1 / (Complex(s1, w - w1))); }
    double h2(double w) const { return std::abs(d2 + 2.0 * s2 * c2 / (Complex(s2, w - w2))); }
    double largest(double w) const { return std::max(h1(w), h2(w)); }
    double closed_form() const { return std::max(std::abs(d1 + c1) + std::abs(c1), std::abs(d2 + c2) + std::abs(c2)); }
    // Where h1 peaks: d + c + c e^{-2i atan x} with x = (w - w1) / s1 points along d + c.
    double peak_at() const { return w1 + s1 * std::tan(0.5 * (std::arg(c1) - std::arg(d1 + c1))); }
};

TEST(PassivitySweep, RefinedMaximaMatchTheClosedFormOfSharpPeaksBetweenSamples) {
    // Peaks just above and just below 1, of poles from broad to far sharper than the grid: the
    // refined largest value is the closed form's above 1 (and a violation is reported there),
    // and below 1 it stays below 1, bounding nothing it should not, with no violation.
    for (double damping : {1e-1, 1e-3, 1e-6}) {
        for (double peak : {1.05, 1.0 + 1e-6, 1.0 + 1e-9, 1.0 - 1e-7, 0.97}) {
            const CircleModel m(peak, damping);
            SCOPED_TRACE(testing::Message() << "damping " << damping << " peak " << peak);
            ASSERT_NEAR(m.closed_form(), peak, 1e-14);
            // The closed form against a dense scan around where it says the peak is.
            const double at = m.peak_at();
            double dense = 0.0;
            for (int i = -20000; i <= 20000; ++i) dense = std::max(dense, m.largest(at + 1e-4 * damping * i));
            EXPECT_NEAR(dense, peak, 1e-12);
            EXPECT_NEAR(m.largest(at), peak, 1e-14);
            std::vector<double> peaks;
            const double largest = zolt::passivity_detail::sweep_violations(m.poles, m.matrices, Eigen::VectorXcd(),
                                                                           1.0, peaks);
            if (peak >= 1.0) {
                EXPECT_NEAR(largest, peak, 1e-12);
                ASSERT_FALSE(peaks.empty());
                for (double f : peaks) EXPECT_GE(m.largest(-f), 1.0) << f;
                // The refined peak sits where the closed form's is, to the bracket's width.
                double nearest = peaks.front();
                for (double f : peaks)
                    if (std::fabs(-f - at) < std::fabs(-nearest - at)) nearest = f;
                EXPECT_NEAR(-nearest, at, 1e-3 * damping);
            } else {
                EXPECT_LT(largest, 1.0);
                EXPECT_LE(largest, peak + 1e-12);
                EXPECT_TRUE(peaks.empty());
            }
        }
    }
}

// A many-port U diag(h1, ..., hn) U^H with a dense unitary U: h1 = d1 + r / (iw - p) the circle
// of `CircleModel` peaking at `peak`, the others constants of magnitude `flat` just under 1, so
// that every sample of the axis sits between the refinement's threshold and 1.
struct FlatModel {
    ComplexVector poles;
    std::vector<CMatrix> matrices;
    Complex d1, c1;
    double s1, w1, flat;
    FlatModel(Eigen::Index n, double peak, double damping, double flat_value) : s1(damping), w1(3.0), flat(flat_value) {
        const double radius = 0.3, alpha = 0.4, beta = 2.0;
        c1 = std::polar(radius, alpha);
        const double b = radius * std::cos(beta - alpha), target = peak - radius;
        d1 = std::polar(-b + std::sqrt(b * b - radius * radius + target * target), beta);
        CMatrix a(n, n);
        for (Eigen::Index i = 0; i < n; ++i)
            for (Eigen::Index j = 0; j < n; ++j) a(i, j) = Complex(std::sin(0.41 * (i + 1) + 0.7 * j), std::cos(0.53 * (j + 2) - 0.4 * i));
        const CMatrix u = Eigen::HouseholderQR<CMatrix>(a).householderQ();
        const CMatrix e1 = u.col(0) * u.col(0).adjoint();
        CMatrix d = d1 * e1;
        for (Eigen::Index j = 1; j < n; ++j) d += std::polar(flat, 0.9 * j) * (u.col(j) * u.col(j).adjoint());
        poles = {Complex(-s1, w1)};
        matrices = {CMatrix(2.0 * s1 * c1 * e1), d};
    }
    double largest(double w) const {
        return std::max(flat, std::abs(d1 + 2.0 * s1 * c1 / (Complex(s1, w - w1))));
    }
    double closed_form() const { return std::max(flat, std::abs(d1 + c1) + std::abs(c1)); }
};

TEST(PassivitySweep, SamplesKeptUnderOneByTheGridsCurvatureHideNoViolation) {
    // Models whose every singular value but one hugs 1 over the whole axis: the samples the
    // sweep only bounds change neither whether it reports violations nor, where it does, its
    // largest value; below 1 its largest value stays below 1 and above the exact one, and the
    // exact sweep's is the closed form's.
    for (Eigen::Index n : {3, 8, 16}) {
        for (double flat : {0.999, 1.0 - 1e-6}) {
            for (double damping : {1e-1, 1e-3, 1e-6}) {
                for (double peak : {1.05, 1.0 + 1e-6, 1.0 + 1e-9, 1.0 - 1e-7, 0.97}) {
                    const FlatModel m(n, peak, damping, flat);
                    SCOPED_TRACE(testing::Message() << n << " ports, flat " << flat << " damping " << damping
                                                    << " peak " << peak);
                    const double truth = m.closed_form();
                    // With the Hamiltonian eigenvalues among the samples, as the verdict sweeps.
                    Eigen::VectorXcd eigenvalues;
                    zolt::hamiltonian_eigenvalues(m.poles, m.matrices, eigenvalues);
                    ASSERT_FALSE(eigenvalues.hasNaN());
                    std::vector<double> peaks, exact_peaks;
                    const double bounded = zolt::passivity_detail::sweep_violations(
                        m.poles, m.matrices, eigenvalues, 1.0, peaks, zolt::passivity_detail::verdict_sweep_density);
                    const double exact = zolt::passivity_detail::sweep_violations(
                        m.poles, m.matrices, eigenvalues, 1.0, exact_peaks,
                        zolt::passivity_detail::verdict_sweep_density, true);
                    // The same verdict as the exact sweep's (which, of the narrowest peaks of a
                    // millionth over 1, may miss some between its samples as ever: the verdict's
                    // band count answers for those).
                    EXPECT_EQ(peaks.empty(), exact_peaks.empty());
                    EXPECT_LE(exact, truth + 1e-12);
                    if (!exact_peaks.empty()) {
                        EXPECT_NEAR(bounded, exact, 1e-12);
                        for (double f : peaks) EXPECT_GE(m.largest(-f), 1.0) << f;
                    } else if (truth < 1.0) {
                        EXPECT_TRUE(peaks.empty());
                        EXPECT_TRUE(exact_peaks.empty());
                        EXPECT_LT(bounded, 1.0);
                        EXPECT_GE(bounded, exact - 1e-12);
                    }
                }
            }
        }
    }
}

// A many-port U diag(h_1, ..., h_k) V^H with dense unitary U and V (n_out x n_out, n_in x n_in):
// channel 1 the circle of `CircleModel` peaking at `peak`, the others constants of magnitude
// `flat`, so that its singular values are |h_j| and every sample sits near 1. With `cancel` > 0
// the pole's residue is split between two copies of the pole, a dense matrix of norm `cancel`
// added to one and taken from the other: the same response, from terms far larger than it.
struct ChannelModel {
    ComplexVector poles;
    std::vector<CMatrix> matrices;
    Complex d1, c1;
    double s1, w1, flat;
    ChannelModel(Eigen::Index n_out, Eigen::Index n_in, double peak, double damping, double flat_value, double cancel)
        : s1(damping), w1(3.0), flat(flat_value) {
        const double radius = 0.3, alpha = 0.4, beta = 2.0;
        c1 = std::polar(radius, alpha);
        const double b = radius * std::cos(beta - alpha), target = peak - radius;
        d1 = std::polar(-b + std::sqrt(b * b - radius * radius + target * target), beta);
        const CMatrix u = unitary(n_out, 0.41), v = unitary(n_in, 0.53);
        const Eigen::Index channels = std::min(n_out, n_in);
        CMatrix d = CMatrix::Zero(n_out, n_in), r = CMatrix::Zero(n_out, n_in);
        d += d1 * u.col(0) * v.col(0).adjoint();
        r += 2.0 * s1 * c1 * u.col(0) * v.col(0).adjoint();
        // Constants spread from 0.96 up to `flat`, so that no two samples' values tie by rounding.
        for (Eigen::Index j = 1; j < channels; ++j) {
            const double magnitude = 0.96 + (flat - 0.96) * static_cast<double>(j) / static_cast<double>(channels - 1);
            d += std::polar(magnitude, 0.9 * j) * u.col(j) * v.col(j).adjoint();
        }
        const Complex p(-s1, w1);
        if (cancel > 0.0) {
            const CMatrix big = cancel * unitary(n_out, 0.77).leftCols(channels) * unitary(n_in, 0.29).leftCols(channels).adjoint();
            poles = {p, p};
            matrices = {CMatrix(r + big), CMatrix(-big), d};
        } else {
            poles = {p};
            matrices = {r, d};
        }
    }
    double largest(double w) const { return std::max(flat, std::abs(d1 + 2.0 * s1 * c1 / Complex(s1, w - w1))); }
    double closed_form() const { return std::max(flat, std::abs(d1 + c1) + std::abs(c1)); }
};

TEST(PassivitySweep, FewPolesOfManyPortsAnswerAsTheirClosedForm) {
    // Square, tall and wide models of one pole whose factor tests take the Gram matrix from the
    // terms' products, and one whose terms cancel by far more than their products' rounding
    // leaves to the tests' margins: where the sweep only bounds samples it reports the violations
    // and the largest value its exact values give, or, without violations, a value below 1 and
    // above the exact one; every reported violation is one, and a clear one is found at the
    // closed form's peak.
    struct Shape {
        Eigen::Index n_out, n_in;
        double cancel;
    };
    const std::vector<Shape> shapes{{32, 32, 0.0}, {32, 20, 0.0}, {20, 32, 0.0}, {32, 32, 3e4}};
    for (const Shape& shape : shapes) {
        for (double damping : {3e-1, 3e-2}) {
            if (shape.cancel > 0.0 && damping < 3e-1) continue;
            for (double peak : {1.05, 1.0 + 1e-6, 1.0 - 1e-7}) {
                const ChannelModel m(shape.n_out, shape.n_in, peak, damping, 0.999, shape.cancel);
                SCOPED_TRACE(testing::Message() << shape.n_out << "x" << shape.n_in << " cancel " << shape.cancel
                                                << " damping " << damping << " peak " << peak);
                const double truth = m.closed_form();
                // With the Hamiltonian eigenvalues among the samples, as the verdict sweeps.
                Eigen::VectorXcd eigenvalues;
                zolt::hamiltonian_eigenvalues(m.poles, m.matrices, eigenvalues);
                ASSERT_FALSE(eigenvalues.hasNaN());
                std::vector<double> peaks, exact_peaks;
                const double bounded =
                    zolt::passivity_detail::sweep_violations(m.poles, m.matrices, eigenvalues, 1.0, peaks);
                const double exact = zolt::passivity_detail::sweep_violations(
                    m.poles, m.matrices, eigenvalues, 1.0, exact_peaks, zolt::passivity_detail::step_sweep_density,
                    true);
                // The cancelling terms' rounding in H itself, up to the cancelled residue over the damping.
                const double rounding = 1e-12 + 1e-14 * shape.cancel / damping;
                EXPECT_EQ(peaks.empty(), exact_peaks.empty());
                EXPECT_LE(exact, truth + rounding);
                for (double f : peaks) EXPECT_GE(m.largest(-f), 1.0 - rounding) << f;
                if (!exact_peaks.empty()) {
                    EXPECT_NEAR(bounded, exact, rounding);
                } else {
                    EXPECT_LT(truth, 1.0 + 1e-3);
                    EXPECT_LT(bounded, 1.0);
                    EXPECT_GE(bounded, exact - rounding);
                }
                if (truth > 1.0 + 1e-3) EXPECT_NEAR(exact, truth, rounding);
            }
        }
    }
}

TEST(PassivitySweep, TheGramMatrixFromTheTermsProductsDecidesAsTheResponsesOwn) {
    // Dense tall, wide and square models of one to three poles, and one whose two copies of a
    // pole cancel residues ten thousand times the response: at thresholds a relative gap above
    // and below the largest singular value (an SVD of the response), the factor test on the
    // summed Gram matrix answers as the truth wherever its rounding bound is a thousandth of the
    // gap's room, as the sweep asks, and the bound covers the cancelling terms.
    struct Shape {
        Eigen::Index n_out, n_in, poles;
        double cancel;
    };
    const std::vector<Shape> shapes{{32, 32, 1, 0.0}, {32, 20, 1, 0.0}, {20, 32, 2, 0.0}, {24, 24, 3, 0.0},
                                    {32, 32, 1, 1e4}};
    for (const Shape& shape : shapes) {
        ComplexVector poles;
        std::vector<CMatrix> matrices;
        auto dense = [&](double seed) {
            CMatrix a(shape.n_out, shape.n_in);
            for (Eigen::Index i = 0; i < shape.n_out; ++i)
                for (Eigen::Index j = 0; j < shape.n_in; ++j)
                    a(i, j) = Complex(std::sin(seed * (i + 1) + 0.7 * j), std::cos(1.3 * seed * (j + 2) - 0.4 * i));
            return CMatrix(a / a.norm());
        };
        for (Eigen::Index k = 0; k < shape.poles; ++k) {
            poles.push_back(Complex(-0.3 - 0.1 * k, 2.0 + 1.5 * k));
            matrices.push_back(0.5 * dense(0.31 + 0.1 * k));
        }
        if (shape.cancel > 0.0) {
            const CMatrix big = shape.cancel * dense(0.77);
            poles.push_back(poles.front());
            matrices.front() += big;
            matrices.push_back(-big);
        }
        matrices.push_back(0.6 * dense(0.53));
        int decided = 0;
        for (double w : {-3.0, 0.0, 2.1, 3.4, 40.0}) {
            CMatrix h = matrices.back();
            for (std::size_t k = 0; k < poles.size(); ++k) h += matrices[k] / (Complex(0.0, w) - poles[k]);
            const double sigma = Eigen::JacobiSVD<CMatrix>(h).singularValues()[0];
            for (double gap : {1e-2, 1e-5, 1e-8, 1e-10}) {
                for (double c : {sigma * (1.0 + gap), sigma * (1.0 - gap)}) {
                    SCOPED_TRACE(testing::Message() << shape.n_out << "x" << shape.n_in << " poles " << shape.poles
                                                    << " cancel " << shape.cancel << " w " << w << " gap " << gap);
                    double rounding = 0.0;
                    const bool exists =
                        zolt::passivity_detail::expanded_gram_factor_exists(poles, matrices, w, c * c, rounding);
                    EXPECT_GT(rounding, 0.0);
                    if (rounding <= 1e-3 * 2.0 * c * c * gap) {
                        EXPECT_EQ(exists, c > sigma);
                        ++decided;
                    }
                }
            }
        }
        // Every well-scaled model is decided down to the smallest gaps; the cancelling one's
        // bound leaves the closest gaps to the response's own Gram matrix.
        if (shape.cancel == 0.0)
            EXPECT_EQ(decided, 40);
        else
            EXPECT_LT(decided, 40);
    }
}

}  // namespace

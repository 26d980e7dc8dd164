// Passivity test and enforcement of pole-residue models; the enforcement steps themselves are
// instantiated in the passivity_* units.
#include "core/circuit/passivity.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_map>

#include <Eigen/Eigenvalues>

#include "core/circuit/passivity_detail.h"

namespace zolt {

namespace passivity_detail {

Eigen::VectorXd singular_values(const CMatrix& m) {
    if (m.rows() == 0 || m.cols() == 0) return Eigen::VectorXd(0);
    if (!m.allFinite()) return Eigen::VectorXd::Constant(std::min(m.rows(), m.cols()), std::nan(""));
    return Eigen::JacobiSVD<CMatrix>(m).singularValues();
}

Eigen::VectorXd gram_singular_values(const CMatrix& m) {
    if (m.rows() == 0 || m.cols() == 0) return Eigen::VectorXd(0);
    if (!m.allFinite()) return Eigen::VectorXd::Constant(std::min(m.rows(), m.cols()), std::nan(""));
    const CMatrix gram = m.rows() < m.cols() ? CMatrix(m * m.adjoint()) : CMatrix(m.adjoint() * m);
    const Eigen::SelfAdjointEigenSolver<CMatrix> solver(gram, Eigen::EigenvaluesOnly);
    if (solver.info() != Eigen::Success) return singular_values(m);
    const Eigen::VectorXd& values = solver.eigenvalues();
    Eigen::VectorXd result(values.size());
    for (Index k = 0; k < values.size(); ++k) result[k] = std::sqrt(std::max(0.0, values[values.size() - 1 - k]));
    return result;
}

namespace {

// 1 / z, scaled by the larger magnitude of its parts against overflow.
Complex scaled_inverse(Complex z) {
    const double scale = std::max(std::fabs(z.real()), std::fabs(z.imag()));
    const double re = z.real() / scale, im = z.imag() / scale;
    const double denominator = re * re + im * im;
    return Complex(re / denominator / scale, -im / denominator / scale);
}

// The lower triangle of the smaller Gram matrix of H (H^H H, or H H^H where H is wide), on
// split real and imaginary parts, and whether c2 I less it has a Cholesky factor: which it has
// exactly when every singular value of H is below sqrt(c2). Both by columns of contiguous
// parts, a third of the time of the general products and factorisation at the orders a sweep
// asks, which keeps neither.
class ShiftedGram {
public:
    explicit ShiftedGram(const CMatrix& h) {
        const bool tall = h.rows() >= h.cols();
        rows_ = tall ? h.rows() : h.cols();
        n_ = tall ? h.cols() : h.rows();
        const std::size_t size = static_cast<std::size_t>(rows_ * n_);
        thread_local std::vector<double> xr, xi;
        xr.resize(size);
        xi.resize(size);
        // X = H or H^H, so that the Gram matrix is X^H X either way.
        for (Index i = 0; i < n_; ++i)
            for (Index k = 0; k < rows_; ++k) {
                const Complex v = tall ? h(k, i) : std::conj(h(i, k));
                xr[static_cast<std::size_t>(k + rows_ * i)] = v.real();
                xi[static_cast<std::size_t>(k + rows_ * i)] = v.imag();
            }
        gram_re_.resize(static_cast<std::size_t>(n_ * n_));
        gram_im_.resize(static_cast<std::size_t>(n_ * n_));
        for (Index j = 0; j < n_; ++j) {
            const double* ar = xr.data() + rows_ * j;
            const double* ai = xi.data() + rows_ * j;
            for (Index i = j; i < n_; ++i) {
                const double* br = xr.data() + rows_ * i;
                const double* bi = xi.data() + rows_ * i;
                // sum_k conj(x_ki) x_kj, in two interleaved sums.
                double re0 = 0.0, re1 = 0.0, im0 = 0.0, im1 = 0.0;
                Index k = 0;
                for (; k + 1 < rows_; k += 2) {
                    re0 += br[k] * ar[k] + bi[k] * ai[k];
                    re1 += br[k + 1] * ar[k + 1] + bi[k + 1] * ai[k + 1];
                    im0 += br[k] * ai[k] - bi[k] * ar[k];
                    im1 += br[k + 1] * ai[k + 1] - bi[k + 1] * ar[k + 1];
                }
                if (k < rows_) {
                    re0 += br[k] * ar[k] + bi[k] * ai[k];
                    im0 += br[k] * ai[k] - bi[k] * ar[k];
                }
                gram_re_[static_cast<std::size_t>(i + n_ * j)] = re0 + re1;
                gram_im_[static_cast<std::size_t>(i + n_ * j)] = im0 + im1;
            }
        }
    }

    // From the lower triangle of a Gram matrix of order n formed elsewhere, by columns.
    ShiftedGram(Index n, std::vector<double> re, std::vector<double> im)
        : n_(n), gram_re_(std::move(re)), gram_im_(std::move(im)) {}

    bool factor_exists(double c2) const {
        thread_local std::vector<double> re, im;
        re = gram_re_;
        im = gram_im_;
        const Index n = n_;
        for (Index j = 0; j < n; ++j)
            for (Index i = j; i < n; ++i) {
                const std::size_t e = static_cast<std::size_t>(i + n * j);
                re[e] = (i == j ? c2 : 0.0) - re[e];
                im[e] = -im[e];
            }
        for (Index j = 0; j < n; ++j) {
            double* cr = re.data() + n * j;
            double* ci = im.data() + n * j;
            // Column j less sum_k L(:, k) conj(L(j, k)) over the columns before it, as array
            // expressions that the library vectorises (entry by entry the same operations).
            Eigen::Map<Eigen::ArrayXd> column_re(cr + j, n - j), column_im(ci + j, n - j);
            for (Index k = 0; k < j; ++k) {
                const double* kr = re.data() + n * k;
                const double* ki = im.data() + n * k;
                const double lr = kr[j], li = -ki[j];
                const Eigen::Map<const Eigen::ArrayXd> left_re(kr + j, n - j), left_im(ki + j, n - j);
                column_re -= left_re * lr - left_im * li;
                column_im -= left_re * li + left_im * lr;
            }
            const double pivot = cr[j];
            if (!(pivot > 0.0) || !std::isfinite(pivot)) return false;
            const double root = std::sqrt(pivot), inverse = 1.0 / root;
            cr[j] = root;
            ci[j] = 0.0;
            for (Index i = j + 1; i < n; ++i) {
                cr[i] *= inverse;
                ci[i] *= inverse;
            }
        }
        return true;
    }

private:
    Index rows_ = 0, n_ = 0;
    std::vector<double> gram_re_, gram_im_;
};

// The smaller Gram matrix of H(iw) = sum_k c_k M_k (c_k = 1 / (iw - p_k), and 1 for D) from
// products formed once for a sweep: with X_k = M_k, or M_k^H where H is wide, and d_k = c_k, or
// conj(c_k), G = X^H X = sum_{j,k} conj(d_j) d_k X_j^H X_k. A sample then costs (N + 1)^2 n^2
// where X^H X costs n^2 times the longer side, the bulk of a factor test for a model of few
// poles and many ports.
// Its rounding, entry by entry, with u the unit roundoff, m the longer side and T = (N + 1)^2
// terms: each X_j^H X_k is off by at most sqrt 2 (m + 1) u |X_j|^T |X_k|, each weight conj(d_j) d_k
// by about 19 u of its size (the inverses' own rounding included), and the weighted sum by
// sqrt 2 (T + 2) u of its terms' sizes; so G is off by at most K u A^T A, A = sum_k |d_k| |X_k|,
// K = 1.5 (m + T) + 25, and in the spectral norm by K u |A|^2, with |A| bounded both by its
// Frobenius norm and by sum_k |d_k| | |X_k| |_2. Twice that stands for the bound; the Gram of H
// itself stays within about m u |H|_F^2. Where H is a difference of terms far larger than
// itself, A exceeds H by far, and the bound tells the factor test to fall back on H's Gram.
class ExpandedGram {
public:
    ExpandedGram(const ComplexVector& poles, const std::vector<CMatrix>& matrices)
        : poles_(poles), matrices_(matrices) {
        const CMatrix& d = matrices.back();
        tall_ = d.rows() >= d.cols();
        rows_ = tall_ ? d.rows() : d.cols();
        n_ = tall_ ? d.cols() : d.rows();
    }

    // Where the expansion costs less than the Gram of H: (N + 1)^2 terms against the longer
    // side, with room for the products formed once and for every sample's weights and bound;
    // and where the products take at most four times the model's own matrices.
    bool cheaper() const {
        const Index terms = static_cast<Index>(poles_.size() + 1);
        return n_ > 2 && 2 * terms * terms <= rows_ && terms * n_ <= 4 * rows_;
    }

    // The place iw of the next sample.
    void at(double w) { w_ = w; }

    // The weights at the place, and the bound of the rounding of G there (infinite where it
    // is not finite).
    double prepare() {
        if (!formed_) form_products();
        const std::size_t terms = poles_.size() + 1;
        weights_.resize(terms);
        magnitudes_.resize(terms);
        double spectral = 0.0;
        for (std::size_t k = 0; k < terms; ++k) {
            const Complex c = k + 1 < terms ? scaled_inverse(Complex(0.0, w_) - poles_[k]) : Complex(1.0, 0.0);
            weights_[k] = tall_ ? c : std::conj(c);
            magnitudes_[k] = std::abs(c);
            spectral += magnitudes_[k] * abs_norms_[k];
        }
        double frobenius2 = 0.0;
        for (std::size_t j = 0; j < terms; ++j)
            for (std::size_t k = 0; k < terms; ++k)
                frobenius2 += magnitudes_[j] * magnitudes_[k] * overlaps_[j * terms + k];
        constexpr double u = 0.5 * std::numeric_limits<double>::epsilon();
        const double K = 1.5 * static_cast<double>(rows_ + static_cast<Index>(terms * terms)) + 25.0;
        // A few parts in 1e10 over both norms' own rounding.
        const double bound = 2.0 * K * u * (1.0 + 1e-9) * std::min(frobenius2, spectral * spectral);
        return std::isfinite(bound) ? bound : infinity;
    }

    // G at the prepared place, standing for the Gram of H.
    ShiftedGram gram() const {
        const std::size_t terms = poles_.size() + 1, size = static_cast<std::size_t>(n_ * n_);
        std::vector<double> re(size, 0.0), im(size, 0.0);
        for (std::size_t j = 0; j < terms; ++j)
            for (std::size_t k = 0; k < terms; ++k) {
                const Complex e = std::conj(weights_[j]) * weights_[k];
                const double er = e.real(), ei = e.imag();
                const double* pr = product_re_.data() + (j * terms + k) * size;
                const double* pi = product_im_.data() + (j * terms + k) * size;
                // Column c's lower part, entries c + n c to n (c + 1).
                for (Index c = 0; c < n_; ++c) {
                    const Index first = c + n_ * c, length = n_ - c;
                    Eigen::Map<Eigen::ArrayXd> g_re(re.data() + first, length), g_im(im.data() + first, length);
                    const Eigen::Map<const Eigen::ArrayXd> p_re(pr + first, length), p_im(pi + first, length);
                    g_re += er * p_re - ei * p_im;
                    g_im += er * p_im + ei * p_re;
                }
            }
        return ShiftedGram(n_, std::move(re), std::move(im));
    }

private:
    void form_products() {
        formed_ = true;
        const std::size_t terms = poles_.size() + 1, size = static_cast<std::size_t>(n_ * n_);
        product_re_.assign(terms * terms * size, 0.0);
        product_im_.assign(terms * terms * size, 0.0);
        overlaps_.assign(terms * terms, 0.0);
        abs_norms_.assign(terms, 0.0);
        std::vector<CMatrix> x(terms);
        std::vector<Eigen::MatrixXd> magnitude(terms);
        for (std::size_t k = 0; k < terms; ++k) {
            x[k] = tall_ ? CMatrix(matrices_[k]) : CMatrix(matrices_[k].adjoint());
            magnitude[k] = x[k].cwiseAbs();
            // | |X_k| |_2, from the largest eigenvalue of |X_k|^T |X_k| with room for its
            // rounding many times over (the Frobenius norm bounds it where that fails).
            const Eigen::MatrixXd square = magnitude[k].transpose() * magnitude[k];
            const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(square, Eigen::EigenvaluesOnly);
            const double frobenius = magnitude[k].norm();
            const double largest = solver.info() == Eigen::Success ? solver.eigenvalues().maxCoeff() : infinity;
            abs_norms_[k] = std::min(frobenius, (1.0 + 1e-10) * std::sqrt(std::max(0.0, largest)));
        }
        for (std::size_t j = 0; j < terms; ++j)
            for (std::size_t k = 0; k < terms; ++k) {
                const CMatrix p = x[j].adjoint() * x[k];
                double* pr = product_re_.data() + (j * terms + k) * size;
                double* pi = product_im_.data() + (j * terms + k) * size;
                for (Index c = 0; c < n_; ++c)
                    for (Index r = c; r < n_; ++r) {
                        pr[static_cast<std::size_t>(r + n_ * c)] = p(r, c).real();
                        pi[static_cast<std::size_t>(r + n_ * c)] = p(r, c).imag();
                    }
                overlaps_[j * terms + k] = magnitude[j].cwiseProduct(magnitude[k]).sum();
            }
    }

    const ComplexVector& poles_;
    const std::vector<CMatrix>& matrices_;
    bool tall_ = true, formed_ = false;
    Index rows_ = 0, n_ = 0;
    double w_ = 0.0;
    std::vector<Complex> weights_;
    std::vector<double> magnitudes_, abs_norms_, product_re_, product_im_, overlaps_;
};

}  // namespace

bool gram_factor_exists(const CMatrix& h, double c2) { return ShiftedGram(h).factor_exists(c2); }

bool expanded_gram_factor_exists(const ComplexVector& poles, const std::vector<CMatrix>& matrices, double w, double c2,
                                 double& rounding) {
    ExpandedGram expanded(poles, matrices);
    expanded.at(w);
    rounding = expanded.prepare();
    return expanded.gram().factor_exists(c2);
}

CMatrix response(const ComplexVector& poles, const std::vector<CMatrix>& matrices, Complex s) {
    CMatrix h = matrices[poles.size()];
    for (std::size_t k = 0; k < poles.size(); ++k) h += matrices[k] * scaled_inverse(s - poles[k]);
    return h;
}

namespace {

// largest_singular_value_of, with the factor tests' Gram matrix taken from `expanded` (prepared
// at H's place) where the bound of its rounding stays far inside the test's margin: a
// millionth of the bound under it, and `near_room` (the room a sweep leaves for rounding
// between `near` and what it reads from it) under `near`.
double largest_value(const CMatrix& h, double below, bool factor, double near, bool* bounded, double known,
                     ExpandedGram* expanded, double near_room) {
    if (bounded) *bounded = false;
    if (h.size() == 0) return 0.0;
    if (!h.allFinite()) return infinity;
    if (h.size() == 1) return std::abs(h(0, 0));
    if (below > 0.0) {
        // Two bounds that cost no decomposition: the Frobenius norm, and the geometric mean of
        // the largest column and row sums of magnitudes (the tighter one for many ports).
        const double frobenius = h.norm();
        if (frobenius < below) return frobenius;
        // Magnitudes from the squared norm: hypot's care against overflow costs more than the
        // rest of this bound, and an overflow here only makes the bound infinite.
        const Eigen::MatrixXd magnitude = h.cwiseAbs2().cwiseSqrt();
        const double sums = std::sqrt(magnitude.colwise().sum().maxCoeff() * magnitude.rowwise().sum().maxCoeff());
        if (sums < below) return sums;
    }
    // A factor of c^2 I - H^H H exists where every singular value is below c by far more than
    // the rounding of H^H H and of the factor (a few units in the last place times the order).
    constexpr double known_margin = 1e-10;
    auto known_below = [&](double c) { return known < c * (1.0 - known_margin); };
    // Without `factor`, the factor at the bound is not tried; a factor at the bound stands a
    // millionth under it, far more than the factorization's rounding, so one found answers for it.
    const bool factor_below = below > 0.0 && factor;
    const double at_bound = below * (1.0 - 1e-6);
    if (factor_below && known_below(at_bound)) return at_bound;
    if (near > 0.0 && !factor_below && known_below(near)) {
        if (bounded) *bounded = true;
        return near;
    }
    // The largest eigenvalue of the smaller Gram matrix. The sweeps ask this thousands of times
    // per step, and the Jacobi sweeps of a complex SVD cost ten times a Hermitian eigenvalue
    // problem of the same order; squaring keeps the largest value's relative accuracy, and
    // only the values near 1 decide anything.
    // Only its lower triangle is formed and read.
    const Index order = std::min(h.rows(), h.cols());
    CMatrix gram = CMatrix::Zero(order, order);
    auto form_gram = [&]() {
        if (h.rows() < h.cols())
            gram.selfadjointView<Eigen::Lower>().rankUpdate(h);
        else
            gram.selfadjointView<Eigen::Lower>().rankUpdate(h.adjoint());
    };
    if (order == 2) {
        form_gram();
        // The larger root of the 2 x 2 Hermitian characteristic polynomial.
        const double a = gram(0, 0).real(), c = gram(1, 1).real(), half = 0.5 * (a - c);
        return std::sqrt(std::max(0.0, 0.5 * (a + c) + std::sqrt(half * half + std::norm(gram(1, 0)))));
    }
    if (factor_below || near > 0.0) {
        // A Cholesky factor of c^2 I - H^H H exists exactly when every singular value is below
        // c, at a fraction of the eigenvalue problem's cost: at the bound, then at `near`, which
        // a sweep sets just under 1 by the room its grid's curvature bound needs.
        // The expansion answers a test where the bound of its rounding is a thousandth of the
        // Gram matrix's room, 2 c times the room under the threshold c (a factor of c^2 I - G
        // keeps every singular value below c plus the error of G over 2 c): the rest stays for
        // the rounding of the factor, as it does for H's own Gram.
        constexpr double share_of_room = 1e-3;
        const double rounding = expanded ? expanded->prepare() : infinity;
        std::optional<ShiftedGram> own, sum;
        auto test = [&](double c, double room) {
            if (rounding <= share_of_room * 2.0 * c * room) {
                if (!sum) sum.emplace(expanded->gram());
                return sum->factor_exists(c * c);
            }
            if (!own) own.emplace(h);
            return own->factor_exists(c * c);
        };
        if (factor_below && test(at_bound, below - at_bound)) return at_bound;
        if (near > 0.0 && (known_below(near) || test(near, near_room))) {
            if (bounded) *bounded = true;
            return near;
        }
    }
    form_gram();
    const Eigen::SelfAdjointEigenSolver<CMatrix> solver(gram, Eigen::EigenvaluesOnly);
    if (solver.info() != Eigen::Success) return singular_values(h).maxCoeff();
    return std::sqrt(std::max(0.0, solver.eigenvalues().maxCoeff()));
}

}  // namespace

double largest_singular_value_of(const CMatrix& h, double below, bool factor, double near, bool* bounded,
                                 double known) {
    return largest_value(h, below, factor, near, bounded, known, nullptr, 0.0);
}

namespace {

// Whether H(-iw) is the conjugate of H(iw): D real, and every pole's conjugate a pole with the
// conjugate residues (a real pole's residues real).
bool conjugate_symmetric(const ComplexVector& poles, const std::vector<CMatrix>& matrices) {
    const std::size_t N = poles.size();
    if (!(matrices[N].imag().array() == 0.0).all()) return false;
    for (std::size_t k = 0; k < N; ++k) {
        bool paired = false;
        for (std::size_t j = 0; j < N && !paired; ++j)
            paired = poles[j] == std::conj(poles[k]) && matrices[j] == matrices[k].conjugate();
        if (!paired) return false;
    }
    return true;
}

}  // namespace

double largest_singular_value(const ComplexVector& poles, const std::vector<CMatrix>& matrices, double w,
                              double below, bool factor, double near, bool* bounded, double known) {
    return largest_singular_value_of(response(poles, matrices, Complex(0.0, w)), below, factor, near, bounded, known);
}

double sweep_violations(const ComplexVector& poles, const std::vector<CMatrix>& matrices, const CVector& eigenvalues,
                        double frequency_scaling, std::vector<double>& peaks, int per_decade, bool exact_largest) {
    peaks.clear();
    const std::size_t N = poles.size();
    if (N == 0) return 0.0;
    // Local maxima this close to 1 may hide a violation between samples.
    constexpr double refine_above = 0.95;
    constexpr double widest_span = 1e16;  // ratio of the grid's ends, at most
    // Below 1 by more than the rounding of a singular value.
    constexpr double certified_margin = 1e-9;

    std::vector<double> points{0.0};
    auto add = [&](double w) {
        if (!std::isfinite(w)) return;
        points.push_back(w);
        points.push_back(-w);
    };
    double smallest = infinity, largest_pole = 0.0, residue_sum = 0.0;
    for (std::size_t k = 0; k < N; ++k) {
        const Complex p = poles[k];
        const double magnitude = std::abs(p), damping = std::fabs(p.real()), resonance = std::fabs(p.imag());
        add(resonance);
        add(magnitude);
        add(resonance + damping);
        add(std::max(0.0, resonance - damping));
        add(resonance + 0.5 * damping);
        add(std::max(0.0, resonance - 0.5 * damping));
        if (magnitude > 0.0) smallest = std::min(smallest, magnitude);
        largest_pole = std::max(largest_pole, magnitude);
        residue_sum += matrices[k].norm();
    }
    for (Index k = 0; k < eigenvalues.size(); ++k) {
        add(eigenvalues[k].imag());
        add(std::abs(eigenvalues[k]));
    }
    // Beyond w_high, |H(iw) - D| <= sum |M_k| / (|w| - max |p_k|) keeps every singular value
    // within D's distance to 1.
    const Eigen::VectorXd sigma_d = singular_values(matrices[N]);
    double d_largest = 0.0;
    for (Index k = 0; k < sigma_d.size(); ++k) d_largest = std::max(d_largest, sigma_d[k]);
    const double gap = 1.0 - d_largest;
    if (std::isfinite(smallest) && smallest > 0.0) {
        const double low = smallest * 1e-3;
        double high = largest_pole * 1e3;
        if (gap > 0.0 && std::isfinite(residue_sum)) high = std::max(high, 2.0 * (largest_pole + residue_sum / gap));
        high = std::min(high, low * widest_span);
        const int steps = static_cast<int>(std::ceil(std::log10(high / low) * per_decade));
        for (int i = 0; i <= steps; ++i) add(low * std::pow(high / low, static_cast<double>(i) / steps));
    }
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());

    // The samples come in pairs +-w around 0; a model whose response is conjugate-symmetric
    // has the same singular values at both, and only the half w >= 0 is evaluated.
    const std::size_t count = points.size();
    bool symmetric = conjugate_symmetric(poles, matrices);
    for (std::size_t i = 0; symmetric && i < count; ++i) symmetric = points[i] == -points[count - 1 - i];
    // Over [a, b] the largest singular value moves by at most |w - w'| sum_k |M_k| / d_k^2, with
    // d_k the distance of p_k from i[a, b]: a bracket whose known value plus that slope times its
    // width stays below 1 holds no violation, and its refinement stops (a model that hugs 1 far
    // from its poles has many maxima that are rounding alone).
    // |M_k| is the spectral norm, below the Frobenius norm by up to the square root of the
    // ports (which serves where the spectral norm cannot be had); the slack covers the rounding
    // of its eigenvalue problem many times over.
    constexpr double norm_slack = 1.0 + 1e-10;
    std::vector<double> residue_norms(N);
    for (std::size_t k = 0; k < N; ++k) {
        const double frobenius = matrices[k].norm(), spectral = largest_singular_value_of(matrices[k]);
        residue_norms[k] = std::isfinite(spectral) ? std::min(frobenius, norm_slack * spectral) : frobenius;
    }
    // Between two samples a < b, H(iw) departs from the straight line between H(ia) and H(ib) by
    // at most (w - a)(b - w) / 2 times the largest norm of its second derivative there,
    // sum_k 2 |M_k| / |iw - p_k|^3: the largest singular value, a norm and so convex along that
    // line, stays under the larger of the two ends' bounds plus
    // curvature = (b - a)^2 / 4 sum_k |M_k| / d_k^3.
    // sum_k |M_k| / d_k^2 (`cubed` false) or / d_k^3 over i[a, b]; infinite where a pole is on it.
    auto pole_pull = [&](double a, double b, bool cubed) {
        double sum = 0.0;
        for (std::size_t k = 0; k < N; ++k) {
            const double re = poles[k].real(), im = poles[k].imag();
            const double off = im < a ? a - im : (im > b ? im - b : 0.0);
            const double distance2 = re * re + off * off;
            if (!(distance2 > 0.0)) return infinity;
            sum += residue_norms[k] / (cubed ? distance2 * std::sqrt(distance2) : distance2);
        }
        return sum;
    };
    auto curvature = [&](double a, double b) {
        const double width = b - a;
        return norm_slack * 0.25 * width * width * pole_pull(a, b, true);
    };
    std::vector<double> curvatures(count > 0 ? count - 1 : 0);
    for (std::size_t i = 0; i + 1 < count; ++i) curvatures[i] = curvature(points[i], points[i + 1]);
    // A sample between 0.95 and 1 is first shown below 1 less its intervals' curvature (and a
    // margin over the factor's rounding) by a Cholesky factor, a fraction of the eigenvalue
    // problem's cost; where that bound and its neighbours' keep both its intervals below 1, it
    // holds no violation and no maximum worth refining, and its value is not needed. Every other
    // sample gets its exact value below. A model that hugs 1 over its whole axis spends most of
    // its sweeps in these samples.
    constexpr double near_margin = 2.0 * certified_margin;
    const bool certify = !exact_largest;
    std::vector<double> values(count);
    std::vector<char> bounded(count, 0);
    // Next to a sample this close to 1 the Cholesky factor below the threshold seldom exists
    // (a model that hugs 1 over its whole axis would try it at every sample), and the
    // eigenvalue problem answers at once. A value below the threshold then counts as it is
    // rather than at the bound; either way it is no maximum to refine and no violation, and the
    // sample before it already exceeds it, so the sweep's result is the same.
    constexpr double factor_below = 0.99;
    double previous = 0.0;
    // The factor tests' Gram matrices from the terms' products, for a model of few poles and many
    // ports.
    std::optional<ExpandedGram> expanded;
    if (ExpandedGram(poles, matrices).cheaper()) expanded.emplace(poles, matrices);
    for (std::size_t i = 0; i < count; ++i)
        if (!symmetric || points[i] >= 0.0) {
            double near = 0.0;
            if (certify) {
                const double room = std::max(i > 0 ? curvatures[i - 1] : 0.0, i + 1 < count ? curvatures[i] : 0.0);
                near = 1.0 - near_margin - room;
                if (!(near > refine_above)) near = 0.0;
            }
            bool shown = false;
            // |H(iw)| <= |D| + sum_k |M_k| / |iw - p_k|: far from the poles, where the
            // response has come within D's distance to 1, that shows what the factor would.
            double known = d_largest;
            for (std::size_t k = 0; k < N; ++k) {
                const double re = poles[k].real(), off = points[i] - poles[k].imag();
                known += residue_norms[k] / std::sqrt(re * re + off * off);
            }
            if (expanded) expanded->at(points[i]);
            values[i] = largest_value(response(poles, matrices, Complex(0.0, points[i])), refine_above,
                                      !(previous >= factor_below), near, &shown, std::isfinite(known) ? known : infinity,
                                      expanded ? &*expanded : nullptr, certified_margin);
            bounded[i] = shown ? 1 : 0;
            previous = values[i];
        }
    if (symmetric)
        for (std::size_t i = 0; points[i] < 0.0; ++i) {
            values[i] = values[count - 1 - i];
            bounded[i] = bounded[count - 1 - i];
        }
    // A bounded sample whose two intervals (the grid's ends count as closed) stay below 1 is
    // closed; every other one gets its exact value. The bounds only come down, so the closed
    // ones stay closed.
    std::vector<char> closed(count, 0);
    auto interval_holds = [&](std::size_t i) {
        return std::max(values[i], values[i + 1]) + curvatures[i] < 1.0 - certified_margin;
    };
    for (std::size_t i = 0; i < count; ++i)
        if (bounded[i] && (!symmetric || points[i] >= 0.0))
            closed[i] = (i == 0 || interval_holds(i - 1)) && (i + 1 == count || interval_holds(i)) ? 1 : 0;
    for (std::size_t i = 0; i < count; ++i)
        if (bounded[i] && !closed[i] && (!symmetric || points[i] >= 0.0)) {
            values[i] = largest_singular_value(poles, matrices, points[i]);
            if (symmetric) values[count - 1 - i] = values[i];
        }
    if (symmetric)
        for (std::size_t i = 0; points[i] < 0.0; ++i) closed[i] = closed[count - 1 - i];
    double largest = 0.0;
    // Every violating sample is a place to constrain, not only the peaks: a wide band bent by
    // one step at its peak alone tends to pop up beside it. Thinned to a bounded count.
    {
        std::vector<double> violating;
        for (std::size_t i = 0; i < points.size(); ++i)
            if (values[i] >= 1.0) violating.push_back(points[i]);
        constexpr std::size_t most = 256;
        const std::size_t stride = (violating.size() + most - 1) / most;
        for (std::size_t i = 0; i < violating.size(); i += std::max<std::size_t>(stride, 1))
            peaks.push_back(-violating[i] / frequency_scaling);
    }
    // The local maxima near 1, highest first; a model that hugs 1 across its band has many,
    // and only the highest few are refined.
    constexpr std::size_t most_refined = 32;
    std::vector<std::size_t> maxima;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const double v = values[i];
        largest = std::max(largest, v);
        // A closed neighbour holds nothing above this sample's line; a closed sample is no maximum.
        const bool left = i == 0 || closed[i - 1] || values[i - 1] <= v;
        const bool right = i + 1 == points.size() || closed[i + 1] || values[i + 1] <= v;
        if (!closed[i] && left && right && v >= refine_above && (!symmetric || points[i] >= 0.0)) maxima.push_back(i);
    }
    std::stable_sort(maxima.begin(), maxima.end(), [&](std::size_t a, std::size_t b) { return values[a] > values[b]; });
    // A symmetric model's maxima on the other half are these mirrored.
    const std::size_t refined = symmetric ? most_refined / 2 : most_refined;
    if (maxima.size() > refined) maxima.resize(refined);
    auto holds_no_violation = [&](double a, double b, double known) {
        const double slope = pole_pull(a, b, false);
        return std::isfinite(slope) && known + slope * (b - a) < 1.0 - certified_margin;
    };
    // Between two places whose values (or bounds) are known, the chord and the curvature keep
    // the largest singular value below 1: a bracket whose pieces all hold so has no violation.
    // The bound shrinks with the square of the width where the slope's shrinks with the width,
    // and closes the brackets of a model that hugs 1 many golden sections sooner. The sweep's
    // largest value then may stop short of a maximum below 1, which only the callers that ask
    // for exact values read.
    auto piece_holds = [&](double a, double fa, double b, double fb) {
        return certify && std::max(fa, fb) + curvature(a, b) < 1.0 - certified_margin;
    };
    for (std::size_t i : maxima) {
        const double v = values[i];
        // Golden-section search of the maximum between the neighbours.
        double a = i == 0 ? points[i] : points[i - 1], b = i + 1 == points.size() ? points[i] : points[i + 1];
        double fa = i == 0 ? v : values[i - 1], fb = i + 1 == points.size() ? v : values[i + 1];
        if (holds_no_violation(a, b, v)) continue;
        if (piece_holds(a, fa, points[i], v) && piece_holds(points[i], v, b, fb)) continue;
        double best_w = points[i], best_v = v;
        constexpr double ratio = 0.6180339887498949;
        double c = b - ratio * (b - a), d = a + ratio * (b - a);
        double fc = largest_singular_value(poles, matrices, c), fd = largest_singular_value(poles, matrices, d);
        for (int step = 0; step < 40 && b - a > 1e-13 * std::max(std::fabs(a), std::fabs(b)); ++step) {
            if (std::max(fc, fd) < 1.0 && holds_no_violation(a, b, std::max(fc, fd))) break;
            if (piece_holds(a, fa, c, fc) && piece_holds(c, fc, d, fd) && piece_holds(d, fd, b, fb)) break;
            if (fc >= fd) {
                b = d;
                fb = fd;
                d = c;
                fd = fc;
                c = b - ratio * (b - a);
                fc = largest_singular_value(poles, matrices, c);
            } else {
                a = c;
                fa = fc;
                c = d;
                fc = fd;
                d = a + ratio * (b - a);
                fd = largest_singular_value(poles, matrices, d);
            }
            if (fc > best_v) best_v = fc, best_w = c;
            if (fd > best_v) best_v = fd, best_w = d;
        }
        largest = std::max(largest, best_v);
        if (best_v >= 1.0) {
            peaks.push_back(-best_w / frequency_scaling);
            if (symmetric) peaks.push_back(best_w / frequency_scaling);
        }
    }
    std::sort(peaks.begin(), peaks.end());
    peaks.erase(std::unique(peaks.begin(), peaks.end()), peaks.end());
    return largest;
}

std::vector<double> axis_samples(const ComplexVector& poles, double frequency_scaling, bool both_signs) {
    double smallest = infinity, largest = 0.0;
    for (Complex p : poles) {
        const double magnitude = std::abs(p);
        if (!(magnitude > 0.0) || !std::isfinite(magnitude)) continue;
        smallest = std::min(smallest, magnitude);
        largest = std::max(largest, magnitude);
    }
    std::vector<double> samples;
    if (!(largest > 0.0) || !(std::fabs(frequency_scaling) > 0.0) || !std::isfinite(frequency_scaling)) return samples;
    constexpr int per_decade = 24;
    const double low = smallest * 1e-2, high = largest * 1e2;
    const int steps = static_cast<int>(std::ceil(std::log10(high / low) * per_decade));
    samples.push_back(0.0);
    for (int i = 0; i <= steps; ++i) {
        const double f = low * std::pow(high / low, static_cast<double>(i) / steps) / std::fabs(frequency_scaling);
        samples.push_back(f);
        if (both_signs) samples.push_back(-f);
    }
    return samples;
}

double violation_peak(const ComplexVector& poles, const std::vector<CMatrix>& matrices,
                      const std::vector<double>& crossings, const std::vector<std::int64_t>& bands,
                      double frequency_scaling) {
    constexpr int samples = 16;
    double peak = 0.0;
    auto sample = [&](double f) {
        const Eigen::VectorXd sigma =
            gram_singular_values(response(poles, matrices, Complex(0.0, -frequency_scaling * f)));
        for (Index k = 0; k < sigma.size(); ++k)
            peak = std::isnan(sigma[k]) ? infinity : std::max(peak, sigma[k]);
    };
    auto resonances = [&](double low, double high) {
        for (Complex p : poles) {
            const double f = -p.imag() / frequency_scaling;
            if (f > low && f < high) sample(f);
        }
    };
    const std::size_t A = crossings.size();
    for (std::size_t l = 1; l < A; ++l) {
        if (bands[l] == 0) continue;
        const double low = std::min(crossings[l - 1], crossings[l]), high = std::max(crossings[l - 1], crossings[l]);
        for (int k = 1; k <= samples; ++k) sample(low + (high - low) * k / (samples + 1));
        resonances(low, high);
    }
    if (bands.front() != 0 || bands.back() != 0) {
        const Eigen::VectorXd sigma = singular_values(matrices[poles.size()]);
        for (Index k = 0; k < sigma.size(); ++k) peak = std::isnan(sigma[k]) ? infinity : std::max(peak, sigma[k]);
        const double low = A ? *std::min_element(crossings.begin(), crossings.end()) : infinity;
        const double high = A ? *std::max_element(crossings.begin(), crossings.end()) : -infinity;
        resonances(-infinity, low);
        resonances(high, infinity);
    }
    return peak;
}

void singular_triplets_above(const CMatrix& H, double floor, Eigen::VectorXd& sigma, CMatrix& U, CMatrix& V) {
    const bool tall = H.rows() >= H.cols();
    const CMatrix gram = tall ? CMatrix(H.adjoint() * H) : CMatrix(H * H.adjoint());
    const Eigen::SelfAdjointEigenSolver<CMatrix> solver(gram);
    if (solver.info() != Eigen::Success) {
        Eigen::JacobiSVD<CMatrix> svd(H, Eigen::ComputeThinU | Eigen::ComputeThinV);
        Index count = 0;
        for (Index k = 0; k < svd.singularValues().size(); ++k) count += svd.singularValues()[k] >= floor;
        sigma.resize(count);
        U.resize(H.rows(), count);
        V.resize(H.cols(), count);
        for (Index k = 0, c = 0; k < svd.singularValues().size(); ++k) {
            if (!(svd.singularValues()[k] >= floor)) continue;
            sigma[c] = svd.singularValues()[k];
            U.col(c) = svd.matrixU().col(k);
            V.col(c++) = svd.matrixV().col(k);
        }
        return;
    }
    // Eigenvalues ascending: the largest last, listed first here as the SVD lists them.
    const Eigen::VectorXd& values = solver.eigenvalues();
    std::vector<Index> kept;
    for (Index k = values.size() - 1; k >= 0; --k)
        if (std::sqrt(std::max(0.0, values[k])) >= floor) kept.push_back(k);
    const Index count = static_cast<Index>(kept.size());
    sigma.resize(count);
    U.resize(H.rows(), count);
    V.resize(H.cols(), count);
    for (Index c = 0; c < count; ++c) {
        const double value = std::sqrt(std::max(0.0, values[kept[static_cast<std::size_t>(c)]]));
        const auto vector = solver.eigenvectors().col(kept[static_cast<std::size_t>(c)]);
        sigma[c] = value;
        if (tall) {
            V.col(c) = vector;
            U.col(c) = H * vector / value;
        } else {
            U.col(c) = vector;
            V.col(c) = H.adjoint() * vector / value;
        }
    }
}

namespace {

// U^T U and U^H U of a complex matrix U = A + iB by their real and imaginary parts, from the
// three real products A^T A, B^T B and A^T B (the first two symmetric): a third of the two
// complex products' work, which dominates a step of many rows and ports.
// The symmetric products are completed from their lower triangles and A^T B is kept beside its
// transpose, so that the entries of a column read every product down its columns (read across
// its rows, the dual of a step of several hundred rows spent most of its forming in misses).
struct ColumnProducts {
    Eigen::MatrixXd aa, bb, ab, ba;
    explicit ColumnProducts(const CMatrix& U) {
        const Index m = U.cols();
        const Eigen::MatrixXd a = U.real(), b = U.imag();
        aa = Eigen::MatrixXd::Zero(m, m);
        bb = Eigen::MatrixXd::Zero(m, m);
        aa.selfadjointView<Eigen::Lower>().rankUpdate(a.transpose());
        bb.selfadjointView<Eigen::Lower>().rankUpdate(b.transpose());
        aa.triangularView<Eigen::StrictlyUpper>() = aa.transpose();
        bb.triangularView<Eigen::StrictlyUpper>() = bb.transpose();
        ab.noalias() = a.transpose() * b;
        ba = ab.transpose();
    }
    struct Entry {
        double transpose_re, transpose_im, adjoint_re, adjoint_im;
    };
    Entry entry(Index r, Index c) const {
        const double x = aa(r, c), y = bb(r, c);
        return {x - y, ab(r, c) + ba(r, c), x + y, ab(r, c) - ba(r, c)};
    }
};

}  // namespace

bool factor_scaled_cost(const Eigen::MatrixXd& G, Eigen::VectorXd& d, Eigen::LDLT<Eigen::MatrixXd>& ldlt) {
    const Index B = G.rows();
    d = Eigen::VectorXd::Ones(B);
    for (Index b = 0; b < B; ++b)
        if (G(b, b) > 0.0) d[b] = 1.0 / std::sqrt(G(b, b));
    Eigen::MatrixXd scaled = d.asDiagonal() * G * d.asDiagonal();
    scaled.diagonal().array() += 1e-10;
    ldlt.compute(scaled);
    return ldlt.info() == Eigen::Success;
}

bool solve_structured_step(const Eigen::MatrixXd& G, const std::vector<StepRow>& rows, const Eigen::VectorXd& upper,
                           std::size_t n_in, std::size_t n_out, Eigen::VectorXd& x) {
    const Index B = G.rows(), m = static_cast<Index>(rows.size());
    const Index nelem = static_cast<Index>(n_in * n_out);
    if (m == 0 || B == 0 || upper.size() != m || !G.allFinite()) return false;
    // The cost inverted through its scaled factor.
    Eigen::VectorXd d;
    Eigen::LDLT<Eigen::MatrixXd> ldlt;
    if (!factor_scaled_cost(G, d, ldlt)) return false;
    const Eigen::MatrixXd inverse =
        d.asDiagonal() * ldlt.solve(Eigen::MatrixXd::Identity(B, B)) * d.asDiagonal();
    if (!inverse.allFinite()) return false;

    CMatrix U(static_cast<Index>(n_out), m), V(static_cast<Index>(n_in), m);
    Eigen::MatrixXd Re(B, m), Im(B, m);
    for (Index r = 0; r < m; ++r) {
        U.col(r) = rows[static_cast<std::size_t>(r)].u;
        V.col(r) = rows[static_cast<std::size_t>(r)].v;
        Re.col(r) = rows[static_cast<std::size_t>(r)].re;
        Im.col(r) = rows[static_cast<std::size_t>(r)].im;
    }
    // Over the elements, with w = conj(u_i) v_j of two rows: sum w w' = conj(u'u') (v'v') and
    // sum w conj(w') = (u^H u')(v' conj v'), from which the four sums of Re and Im parts follow.
    const ColumnProducts pu(U), pv(V);
    const Eigen::MatrixXd GRe = inverse * Re, GIm = inverse * Im;
    // Entry by entry, with W = conj(U^T U) o (V^T V) and Vc = (U^H U) o conj(V^H V) in parts.
    // The four products of the rows' block values are formed a panel of columns at a time:
    // four more matrices of the dual's order, freshly mapped at every step, cost a step of a
    // few hundred rows more in page faults than in arithmetic. A panel starts at a multiple of
    // the product kernel's width, so every entry is summed as the whole product sums it; a
    // single column left over joins the panel before it, as a product of one column is
    // summed another way.
    constexpr Index panel = 64;
    Eigen::MatrixXd RR, RI, IR, II;
    Eigen::MatrixXd Q(m, m);
    for (Index c0 = 0, width = 0; c0 < m; c0 += width) {
        width = m - c0 == panel + 1 ? panel + 1 : std::min(panel, m - c0);
        RR.noalias() = Re.transpose() * GRe.middleCols(c0, width);
        RI.noalias() = Re.transpose() * GIm.middleCols(c0, width);
        IR.noalias() = Im.transpose() * GRe.middleCols(c0, width);
        II.noalias() = Im.transpose() * GIm.middleCols(c0, width);
        for (Index c = c0; c < c0 + width; ++c)
            for (Index r = 0; r < m; ++r) {
                const ColumnProducts::Entry eu = pu.entry(r, c), ev = pv.entry(r, c);
                const double w_re = eu.transpose_re * ev.transpose_re + eu.transpose_im * ev.transpose_im;
                const double w_im = eu.transpose_re * ev.transpose_im - eu.transpose_im * ev.transpose_re;
                const double vc_re = eu.adjoint_re * ev.adjoint_re + eu.adjoint_im * ev.adjoint_im;
                const double vc_im = eu.adjoint_im * ev.adjoint_re - eu.adjoint_re * ev.adjoint_im;
                const double aa = 0.5 * (vc_re + w_re), cc = 0.5 * (vc_re - w_re);
                const double ac = 0.5 * (w_im - vc_im), ca = 0.5 * (w_im + vc_im);
                const Index k = c - c0;
                Q(r, c) = aa * RR(r, k) - ac * RI(r, k) - ca * IR(r, k) + cc * II(r, k);
            }
    }
    for (Index c = 0; c < m; ++c)
        for (Index r = c + 1; r < m; ++r) Q(r, c) = Q(c, r) = 0.5 * (Q(r, c) + Q(c, r));
    // Rows of unit size in the dual, scaled in place (the products in the order of
    // rho.asDiagonal() * Q * rho.asDiagonal()).
    Eigen::VectorXd rho(m);
    for (Index r = 0; r < m; ++r) rho[r] = Q(r, r) > 0.0 ? 1.0 / std::sqrt(Q(r, r)) : 1.0;
    for (Index c = 0; c < m; ++c)
        for (Index r = 0; r < m; ++r) Q(r, c) = rho[r] * Q(r, c) * rho[c];
    const Eigen::MatrixXd& Qs = Q;
    const Eigen::VectorXd us = rho.cwiseProduct(upper);
    Eigen::VectorXd y;
    if (!qp_nonnegative_dual(Qs, us, y)) return false;
    y = rho.cwiseProduct(y);
    // x = -(G^-1 o I) A'y; A'y per block and element: sum_r y_r (Re w re_b - Im w im_b).
    Eigen::MatrixXd t = Eigen::MatrixXd::Zero(B, nelem);
    Eigen::VectorXd a(nelem), c(nelem);
    auto weights = [&](Index r) {
        for (std::size_t i = 0; i < n_out; ++i)
            for (std::size_t j = 0; j < n_in; ++j) {
                const Complex w = std::conj(U(static_cast<Index>(i), r)) * V(static_cast<Index>(j), r);
                const Index e = static_cast<Index>(i * n_in + j);
                a[e] = w.real();
                c[e] = w.imag();
            }
    };
    for (Index r = 0; r < m; ++r) {
        if (y[r] == 0.0) continue;
        weights(r);
        t.noalias() += (y[r] * Re.col(r)) * a.transpose();
        t.noalias() -= (y[r] * Im.col(r)) * c.transpose();
    }
    const Eigen::MatrixXd z = -(inverse * t);
    if (!z.allFinite()) return false;
    // Every row met to rounding, as the general method asks.
    for (Index r = 0; r < m; ++r) {
        weights(r);
        const double value = Re.col(r).dot(z * a) - Im.col(r).dot(z * c);
        const double scale = rho[r];
        if (!(scale * (value - upper[r]) <= 1e-9 * (1.0 + std::fabs(scale * upper[r])))) return false;
    }
    x.resize(B * nelem);
    for (Index b = 0; b < B; ++b)
        for (Index e = 0; e < nelem; ++e) x[nelem * b + e] = z(b, e);
    return true;
}

}  // namespace passivity_detail

using namespace passivity_detail;

namespace {

std::int64_t count_at_least_one(const Eigen::VectorXd& values) {
    std::int64_t count = 0;
    for (Index i = 0; i < values.size(); ++i) count += values[i] >= 1.0;
    return count;
}

bool finite_model(const ComplexVector& poles, const std::vector<ComplexVector>& entries) {
    for (Complex p : poles)
        if (!std::isfinite(p.real()) || !std::isfinite(p.imag())) return false;
    for (const auto& row : entries)
        for (Complex r : row)
            if (!std::isfinite(r.real()) || !std::isfinite(r.imag())) return false;
    return true;
}

}  // namespace

ResidueArray arrange_residues(const ResidueMap& residues) {
    ResidueArray array;
    std::unordered_map<std::string, std::size_t> input_index, output_index;
    for (const auto& [key, row] : residues) {
        if (input_index.emplace(key.first, array.inputs.size()).second) array.inputs.push_back(key.first);
        if (output_index.emplace(key.second, array.outputs.size()).second) array.outputs.push_back(key.second);
    }
    const std::size_t K = residues.empty() ? 0 : residues.begin()->second.size();
    const std::size_t n_in = array.inputs.size();
    array.entries.assign(n_in * array.outputs.size(), ComplexVector(K, Complex(0.0, 0.0)));
    for (const auto& [key, row] : residues)
        array.entries[input_index[key.first] + n_in * output_index[key.second]] = row;
    return array;
}

void store_residue_array(const ResidueArray& array, ResidueMap& residues) {
    const std::size_t n_in = array.inputs.size();
    for (std::size_t o = 0; o < array.outputs.size(); ++o)
        for (std::size_t i = 0; i < n_in; ++i)
            residues[ElementKey(array.inputs[i], array.outputs[o])] = array.entries[i + n_in * o];
}

std::vector<CMatrix> residue_matrices(const std::vector<ComplexVector>& entries, std::size_t n_in, std::size_t n_out,
                                      std::size_t pole_count) {
    std::vector<CMatrix> matrices(pole_count + 1, CMatrix::Zero(static_cast<Index>(n_out), static_cast<Index>(n_in)));
    for (std::size_t o = 0; o < n_out; ++o) {
        for (std::size_t i = 0; i < n_in; ++i) {
            const ComplexVector& row = entries[i + n_in * o];
            for (std::size_t k = 0; k <= pole_count && k < row.size(); ++k)
                matrices[k](static_cast<Index>(o), static_cast<Index>(i)) = row[k];
        }
    }
    return matrices;
}

void residue_matrices_to_array(const std::vector<CMatrix>& matrices, std::size_t n_in, std::size_t n_out,
                               std::vector<ComplexVector>& entries) {
    entries.assign(n_in * n_out, ComplexVector(matrices.size()));
    for (std::size_t o = 0; o < n_out; ++o)
        for (std::size_t i = 0; i < n_in; ++i)
            for (std::size_t k = 0; k < matrices.size(); ++k)
                entries[i + n_in * o][k] = matrices[k](static_cast<Index>(o), static_cast<Index>(i));
}

std::int64_t passivity_bands(const ComplexVector& poles, const std::vector<CMatrix>& matrices,
                             const CVector& eigenvalues, std::vector<double>& crossings,
                             std::vector<std::int64_t>& bands, double frequency_scaling) {
    const Index count = eigenvalues.size();
    std::vector<std::int64_t> m(static_cast<std::size_t>(count) + 1);
    m[0] = count_at_least_one(singular_values(matrices[poles.size()]));
    m[static_cast<std::size_t>(count)] = m[0];
    for (Index k = 0; k + 1 < count; ++k) {
        const Complex s(0.0, (eigenvalues[k].imag() + eigenvalues[k + 1].imag()) / 2.0);
        m[static_cast<std::size_t>(k) + 1] = count_at_least_one(gram_singular_values(response(poles, matrices, s)));
    }
    crossings.clear();
    bands.assign(1, m[0]);
    for (Index j = 0; j < count; ++j) {
        if (m[static_cast<std::size_t>(j) + 1] != m[static_cast<std::size_t>(j)]) {
            crossings.push_back(-eigenvalues[j].imag() / frequency_scaling);
            bands.push_back(m[static_cast<std::size_t>(j) + 1]);
        }
    }
    std::int64_t total = 0;
    for (std::int64_t b : bands) total += b;
    return total;
}

bool passivity_test(const ComplexVector& poles, const std::vector<ComplexVector>& entries, std::size_t n_in,
                    std::size_t n_out, double frequency_scaling) {
    // Non-finite values would count as no singular value at all: such a model is never
    // called passive.
    if (!finite_model(poles, entries)) return false;
    const auto matrices = residue_matrices(entries, n_in, n_out, poles.size());
    const Eigen::VectorXd sigma = singular_values(matrices.back());
    for (Index i = 0; i < sigma.size(); ++i)
        if (sigma[i] > 1.0) return false;
    if (poles.empty()) return true;
    CVector eigenvalues;
    hamiltonian_eigenvalues(poles, matrices, eigenvalues);
    // Eigenvalues that could not be found leave the bands unknown: not passive.
    if (eigenvalues.hasNaN()) return false;
    std::vector<double> crossings;
    std::vector<std::int64_t> bands;
    if (passivity_bands(poles, matrices, eigenvalues, crossings, bands, frequency_scaling) != 0) return false;
    std::vector<double> peaks;
    sweep_violations(poles, matrices, eigenvalues, frequency_scaling, peaks, verdict_sweep_density);
    return peaks.empty();
}

double largest_singular_value_found(const ComplexVector& poles, const std::vector<ComplexVector>& entries,
                                    std::size_t n_in, std::size_t n_out, double frequency_scaling) {
    if (!finite_model(poles, entries)) return infinity;
    const auto matrices = residue_matrices(entries, n_in, n_out, poles.size());
    double largest = 0.0;
    const Eigen::VectorXd sigma = singular_values(matrices.back());
    for (Index i = 0; i < sigma.size(); ++i) largest = std::max(largest, sigma[i]);
    if (poles.empty()) return largest;
    CVector eigenvalues;
    hamiltonian_eigenvalues(poles, matrices, eigenvalues);
    if (!eigenvalues.hasNaN()) {
        std::vector<double> crossings;
        std::vector<std::int64_t> bands;
        passivity_bands(poles, matrices, eigenvalues, crossings, bands, frequency_scaling);
        largest = std::max(largest, violation_peak(poles, matrices, crossings, bands, frequency_scaling));
    } else {
        eigenvalues.resize(0);
    }
    std::vector<double> peaks;
    return std::max(largest, sweep_violations(poles, matrices, eigenvalues, frequency_scaling, peaks,
                                              step_sweep_density, true));
}

std::vector<double> band_midpoints(const std::vector<double>& crossings, const std::vector<std::int64_t>& bands) {
    std::vector<double> result;
    for (std::size_t l = 1; l < crossings.size(); ++l)
        if (bands[l] != 0) result.push_back((crossings[l - 1] + crossings[l]) / 2.0);
    return result;
}

int solve_qp_osqp(const QpSparse& P, const Eigen::VectorXd& q, const QpSparse& A, const Eigen::VectorXd& l,
                  const Eigen::VectorXd& u, Eigen::VectorXd& x) {
    // The parameters of a model whose poles lie far from the band act on the response through
    // basis values many orders of magnitude apart (1e-9 beside 1e-5 for an inductor whose far
    // pole stands in for a constant), beyond what the solver's own equilibration, bounded per
    // pass, evens out; its infeasibility test then fires on a problem that has solutions.
    // Solved for z = x / d with d_j = 1 / sqrt(P_jj), each row divided by its largest
    // coefficient: the same problem, with columns of unit cost and rows of unit size.
    const Index n = P.cols(), m = A.rows();
    Eigen::VectorXd d = Eigen::VectorXd::Ones(n);
    for (Index j = 0; j < n; ++j) {
        const double p = P.coeff(j, j);
        if (p > 0.0 && std::isfinite(p)) d[j] = 1.0 / std::sqrt(p);
    }
    const QpSparse P_scaled = d.asDiagonal() * P * d.asDiagonal();
    QpSparse A_scaled = A * d.asDiagonal();
    Eigen::VectorXd row_size = Eigen::VectorXd::Zero(m);
    for (int j = 0; j < A_scaled.outerSize(); ++j)
        for (QpSparse::InnerIterator it(A_scaled, j); it; ++it)
            row_size[it.row()] = std::max(row_size[it.row()], std::fabs(it.value()));
    Eigen::VectorXd r(m);
    for (Index i = 0; i < m; ++i) r[i] = row_size[i] > 0.0 && std::isfinite(row_size[i]) ? 1.0 / row_size[i] : 1.0;
    A_scaled = r.asDiagonal() * A_scaled;
    QpResult result;
    int code = qp_solve(upper_triangle(P_scaled), d.cwiseProduct(q), A_scaled, r.cwiseProduct(l), r.cwiseProduct(u),
                        QpSettings(), result);
    if (code != qp_no_error) return code;
    x = d.cwiseProduct(result.x);
    return 0;
}

int solve_step_program(const QpSparse& P, const Eigen::VectorXd& q, const QpSparse& A, const Eigen::VectorXd& l,
                       const Eigen::VectorXd& u, Eigen::VectorXd& x) {
    const bool upper_bounds_only = (q.array() == 0.0).all() && (l.array() == -infinity).all();
    if (upper_bounds_only && qp_solve_upper_bounded(P, A, u, x) == qp_no_error) return 0;
    return solve_qp_osqp(P, q, A, l, u, x);
}

}  // namespace zolt

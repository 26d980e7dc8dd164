// Passivity of models whose delays change their singular values: a bounded sweep of the whole
// axis on the response as it is evaluated, and the enforcement steps on that response.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include <Eigen/Eigenvalues>

#include "core/circuit/passivity_detail.h"

namespace zolt {

using namespace passivity_detail;

// The quarter turns of the angle taken off in three parts of pi/2 (the first two of 33 bits, so
// that their products with a count below 2^20 are exact), then the minimax polynomials of sine
// and cosine on [-pi/4, pi/4] that the BSD libraries use, each within an ulp there, and within
// three over the whole range (the reduction's rounding). The library's sincos costs several
// times this, much of it in saving and restoring the rounding mode on every call; angles past
// 1e6 (a count of quarter turns past 2^19) take it still.
// The polynomials' coefficients and their evaluation are those of fdlibm's __kernel_sin and
// __kernel_cos, which carry this notice:
//   Copyright (C) 1993 by Sun Microsystems, Inc. All rights reserved.
//   Developed at SunPro, a Sun Microsystems, Inc. business.
//   Permission to use, copy, modify, and distribute this software is freely granted, provided
//   that this notice is preserved.
namespace {

inline Complex phase_of(double angle) {
    if (!(std::fabs(angle) < 1e6)) return Complex(std::cos(angle), std::sin(angle));
    constexpr double two_over_pi = 6.36619772367581382433e-01;
    constexpr double pio2_1 = 1.57079632673412561417e+00, pio2_2 = 6.07710050630396597660e-11,
                     pio2_2t = 2.02226624879595063154e-21;
    constexpr double shifter = 6755399441055744.0;  // 1.5 * 2^52: adding it rounds to an integer
    const double n = (angle * two_over_pi + shifter) - shifter;
    const double r = ((angle - n * pio2_1) - n * pio2_2) - n * pio2_2t;
    const double z = r * r;
    constexpr double S1 = -1.66666666666666324348e-01, S2 = 8.33333333332248946124e-03,
                     S3 = -1.98412698298579493134e-04, S4 = 2.75573137070700676789e-06,
                     S5 = -2.50507602534068634195e-08, S6 = 1.58969099521155010221e-10;
    const double sine = r + (z * r) * (S1 + z * (S2 + z * (S3 + z * (S4 + z * (S5 + z * S6)))));
    constexpr double C1 = 4.16666666666666019037e-02, C2 = -1.38888888888741095749e-03,
                     C3 = 2.48015872894767294178e-05, C4 = -2.75573143513906633035e-07,
                     C5 = 2.08757232129817482790e-09, C6 = -1.13596475577881948265e-11;
    const double w = z * z;
    const double tail = z * (C1 + z * (C2 + z * C3)) + w * w * (C4 + z * (C5 + z * C6));
    const double half = 0.5 * z, one_less = 1.0 - half;
    const double cosine = one_less + (((1.0 - one_less) - half) + z * tail);
    switch (static_cast<long long>(n) & 3) {
        case 0: return Complex(cosine, sine);
        case 1: return Complex(-sine, cosine);
        case 2: return Complex(-cosine, -sine);
        default: return Complex(sine, -cosine);
    }
}

}  // namespace

Complex passivity_detail::delay_phase(double angle) { return phase_of(angle); }

namespace {

constexpr double two_pi = 2.0 * std::numbers::pi;

// Inline where the sweep takes a hundred of them per sample.
Complex phase(double angle) { return phase_of(angle); }

// The residues of every pole side by side, one row per element (column-major, as Eigen stores
// the matrices), so that the response at one frequency is a single product with the poles'
// inverse distances.
struct ResidueColumns {
    CMatrix residues;  // nelem x N
    Eigen::Map<const CVector> feedthrough;
    ResidueColumns(const std::vector<CMatrix>& M, std::size_t N)
        : residues(M[N].size(), static_cast<Index>(N)), feedthrough(M[N].data(), M[N].size()) {
        for (std::size_t n = 0; n < N; ++n) residues.col(static_cast<Index>(n)) = M[n].reshaped();
    }
};

// 1 / z without the library's scaled division: the poles are finite and off the axis here, and
// a distance that underflows or overflows its square takes the careful path.
Complex inverse_of(Complex z) {
    const double norm = z.real() * z.real() + z.imag() * z.imag();
    if (!(norm > 1e-290 && norm < 1e290)) return 1.0 / z;
    return Complex(z.real() / norm, -z.imag() / norm);
}

// S(f) = Phi(f) o H(f).
void delayed_response(const ComplexVector& poles, const ResidueColumns& columns, const Eigen::MatrixXd& delays,
                      double h, double f, CMatrix& S, CVector& work) {
    const std::size_t N = poles.size();
    const Complex s(0.0, -h * f);
    const Index rows = delays.rows(), cols = delays.cols();
    work.resize(static_cast<Index>(N));
    for (std::size_t n = 0; n < N; ++n) work[static_cast<Index>(n)] = inverse_of(s - poles[n]);
    S.resize(rows, cols);
    S.reshaped() = columns.feedthrough;
    if (N > 0) S.reshaped().noalias() += columns.residues * work;
    for (Index i = 0; i < cols; ++i)
        for (Index o = 0; o < rows; ++o) {
            const double d = delays(o, i);
            if (d != 0.0) S(o, i) *= phase(two_pi * f * d);
        }
}

void delayed_response(const ComplexVector& poles, const std::vector<CMatrix>& M, const Eigen::MatrixXd& delays,
                      double h, double f, CMatrix& S) {
    const ResidueColumns columns(M, poles.size());
    CVector work;
    delayed_response(poles, columns, delays, h, f, S, work);
}

// The response at f for the sweep's bounds: S as delayed_response gives it, dS/df, and
// also d2S/df2 and the derivative of the response without its delays, dH/df.
struct Jet {
    CMatrix S, slope, curve, rational_slope;
    CVector work, slope_work, curve_work;
};
void delayed_jet(const ComplexVector& poles, const ResidueColumns& columns, const Eigen::MatrixXd& delays, double h,
                 double f, Jet& jet) {
    const std::size_t N = poles.size();
    const Complex s(0.0, -h * f);
    const Index rows = delays.rows(), cols = delays.cols();
    jet.work.resize(static_cast<Index>(N));
    jet.slope_work.resize(static_cast<Index>(N));
    jet.curve_work.resize(static_cast<Index>(N));
    for (std::size_t n = 0; n < N; ++n) {
        const Complex inverse = inverse_of(s - poles[n]);
        jet.work[static_cast<Index>(n)] = inverse;
        // d/df (s - p)^-1 = i h (s - p)^-2, d2/df2 (s - p)^-1 = -2 h^2 (s - p)^-3.
        jet.slope_work[static_cast<Index>(n)] = Complex(0.0, h) * inverse * inverse;
        jet.curve_work[static_cast<Index>(n)] = (-2.0 * h * h) * (inverse * inverse * inverse);
    }
    jet.S.resize(rows, cols);
    jet.slope.resize(rows, cols);
    jet.curve.resize(rows, cols);
    jet.S.reshaped() = columns.feedthrough;
    if (N > 0) {
        jet.S.reshaped().noalias() += columns.residues * jet.work;
        jet.slope.reshaped().noalias() = columns.residues * jet.slope_work;
        jet.curve.reshaped().noalias() = columns.residues * jet.curve_work;
    } else {
        jet.slope.setZero();
        jet.curve.setZero();
    }
    jet.rational_slope = jet.slope;
    // With phi = e^(i w f), w = 2 pi d: (phi H)' = phi (H' + i w H), (phi H)'' = phi (H'' + 2 i w H' - w^2 H).
    for (Index i = 0; i < cols; ++i)
        for (Index o = 0; o < rows; ++o) {
            const double d = delays(o, i);
            if (d == 0.0) continue;
            const Complex factor = phase(two_pi * f * d);
            const double w = two_pi * d;
            jet.curve(o, i) = factor * (jet.curve(o, i) + Complex(0.0, 2.0 * w) * jet.rational_slope(o, i) -
                                        (w * w) * jet.S(o, i));
            jet.slope(o, i) = factor * (jet.slope(o, i) + Complex(0.0, two_pi * d) * jet.S(o, i));
            jet.S(o, i) *= factor;
        }
}

// |z| without the library's scaled hypotenuse, which the sweep's bounds would spend most of their
// time in: a square that underflows or overflows takes the careful path.
double magnitude(Complex z) {
    const double square = z.real() * z.real() + z.imag() * z.imag();
    return square > 1e-290 && square < 1e290 ? std::sqrt(square) : std::abs(z);
}

// The largest column and row sums and the sum of squares of the nonnegative values
// `value(o, i)` of a rows x cols matrix, taken column by column.
struct MagnitudeSums {
    double column_max = 0.0, row_max = 0.0, squares = 0.0;
};
template <class Value>
MagnitudeSums magnitude_sums(Index rows, Index cols, Value value) {
    MagnitudeSums sums;
    if (rows == 0 || cols == 0) return sums;
    // Row sums on the stack for the usual port counts.
    constexpr Index stack_rows = 64;
    double stack_sums[stack_rows];
    std::vector<double> heap_sums;
    double* row_sums = stack_sums;
    if (rows > stack_rows) {
        heap_sums.resize(static_cast<std::size_t>(rows));
        row_sums = heap_sums.data();
    }
    std::fill(row_sums, row_sums + rows, 0.0);
    for (Index i = 0; i < cols; ++i) {
        double column = 0.0;
        for (Index o = 0; o < rows; ++o) {
            const double v = value(o, i);
            column += v;
            row_sums[o] += v;
            sums.squares += v * v;
        }
        sums.column_max = std::max(sums.column_max, column);
    }
    sums.row_max = *std::max_element(row_sums, row_sums + rows);
    return sums;
}

// An upper bound of the largest singular value that costs no decomposition: the smaller of the
// Frobenius norm and the geometric mean of the largest column and row sums of magnitudes.
double cheap_bound(const CMatrix& S) {
    if (S.rows() == 0 || S.cols() == 0) return 0.0;
    const MagnitudeSums sums = magnitude_sums(S.rows(), S.cols(), [&S](Index o, Index i) { return magnitude(S(o, i)); });
    return std::min(S.norm(), std::sqrt(sums.column_max * sums.row_max));
}

// The largest singular value, with `below` as largest_singular_value_of takes it. A two-port's
// values, which the sweep asks for most, come from the larger root of the 2 x 2 Gram matrix's
// characteristic polynomial, formed without the library's general products: for such sizes
// their setup costs many times the arithmetic.
double singular_value(const CMatrix& S, double below = 0.0) {
    if (S.rows() == 2 && S.cols() == 2) {
        const Complex a = S(0, 0), b = S(0, 1), c = S(1, 0), d = S(1, 1);
        const double g00 = std::norm(a) + std::norm(c), g11 = std::norm(b) + std::norm(d);
        const Complex g10 = std::conj(b) * a + std::conj(d) * c;
        const double half = 0.5 * (g00 - g11), square = half * half + std::norm(g10);
        if (std::isfinite(square) && square < 1e290)
            return std::sqrt(std::max(0.0, 0.5 * (g00 + g11) + std::sqrt(square)));
    }
    if (S.size() == 1 && std::isfinite(S(0, 0).real()) && std::isfinite(S(0, 0).imag())) return std::abs(S(0, 0));
    return largest_singular_value_of(S, below);
}

// The largest singular value where it reaches `threshold` (by more than a millionth), else a
// bound below it, as singular_value gives them: the factor largest_singular_value_of tries at a
// millionth under the threshold answered by gram_factor_exists, and where it fails that function's
// eigenvalue problem without its bounds and factor again.
// The largest singular value as largest_singular_value_of gives it without a bound: the same
// Gram matrix and eigenvalue problem, and so the same value, with their storage kept from one
// call to the next (the sweep asks thousands of them, each of a few microseconds).
class ExactValue {
public:
    double operator()(const CMatrix& h) {
        const Index order = std::min(h.rows(), h.cols());
        if (order < 3 || !h.allFinite()) return largest_singular_value_of(h);
        gram_.setZero(order, order);
        if (h.rows() < h.cols())
            gram_.selfadjointView<Eigen::Lower>().rankUpdate(h);
        else
            gram_.selfadjointView<Eigen::Lower>().rankUpdate(h.adjoint());
        solver_.compute(gram_, Eigen::EigenvaluesOnly);
        if (solver_.info() != Eigen::Success) return largest_singular_value_of(h);
        return std::sqrt(std::max(0.0, solver_.eigenvalues().maxCoeff()));
    }

private:
    CMatrix gram_;
    Eigen::SelfAdjointEigenSolver<CMatrix> solver_;
};

double value_above(const CMatrix& S, double threshold, ExactValue& exact) {
    if ((S.rows() <= 2 && S.cols() <= 2) || !S.allFinite() || !(threshold > 0.0)) return singular_value(S, threshold);
    const double c = threshold * (1.0 - 1e-6);
    if (gram_factor_exists(S, c * c)) return c;
    return exact(S);
}

// Whether the largest singular value is shown at or above `threshold` without a decomposition:
// each ratio |S z| / |z| and |S^H y| / |y| is at most that value, and a few steps of the power
// method from the column of largest norm bring them near it where it stands clearly above.
// The ratios' rounding is a few parts in 1e16; a part in 1e12 of margin keeps every answer the
// eigenvalue problem would give, and a value within it of the threshold is left to that
// problem. Where the sweep asks only whether a value is below a bound, values above it (the
// magnitudes of a response near 1, the ends of an interval next to a peak) are most of what the
// eigenvalue problems would cost.
bool shown_at_or_above(const CMatrix& S, double threshold) {
    if (S.rows() <= 2 && S.cols() <= 2) return false;  // their closed form costs less
    const double target = threshold * (1.0 + 1e-12);
    if (!(target > 0.0) || !std::isfinite(target) || !S.allFinite()) return false;
    Index column = 0;
    const double largest_column = S.colwise().squaredNorm().maxCoeff(&column);
    if (!(largest_column > 0.0) || !std::isfinite(largest_column)) return false;
    if (std::sqrt(largest_column) >= target) return true;
    CVector z = S.col(column) / std::sqrt(largest_column), y;
    constexpr int rounds = 4;
    for (int round = 0; round < rounds; ++round) {
        // z has unit norm: |S^H z| bounds the value from below; then y = S^H z, |S y| / |y|.
        y.noalias() = S.adjoint() * z;
        const double ny = y.norm();
        if (!(ny > 0.0) || !std::isfinite(ny)) return false;
        if (ny >= target) return true;
        z.noalias() = S * y;
        const double nz = z.norm();
        if (!(nz > 0.0) || !std::isfinite(nz)) return false;
        if (nz / ny >= target) return true;
        z /= nz;
    }
    return false;
}

// Whether a Cholesky factor shows every singular value below `threshold`, at c a part in 1e10
// under it (some hundred times the rounding of the factor and of the Gram matrix for the sweep's
// orders). The sweep's bounds ask only this, and the eigenvalue problem would settle nothing
// more but the values within that part of the bound: an interval they leave open is split, and
// its halves, below 1 wherever the bound held, are closed a little closer to it. Two-ports and
// one-ports take their closed forms, which cost less than the factor.
bool shown_below(const CMatrix& S, double threshold) {
    if (S.rows() <= 2 && S.cols() <= 2) return singular_value(S, threshold) < threshold;
    if (!S.allFinite() || !(threshold > 0.0)) return false;
    const double c = threshold * (1.0 - 1e-10);
    return gram_factor_exists(S, c * c);
}

// Whether a Cholesky factor of the smaller Gram matrix of S costs more than the power steps of
// shown_at_or_above: its Gram matrix and factor take some (2/3) n^3 complex products for n ports,
// the steps some 8 n^2, and a factor that fails stops at its first pivot that is not positive.
bool factor_costs_more(const CMatrix& S) {
    constexpr Index smallest = 16;
    return std::min(S.rows(), S.cols()) >= smallest;
}

struct Interval {
    double a, b;
};

// The delays less one delay per output and one per input, fitted by least squares over the
// elements `counted` marks (column-major, as Eigen stores the matrices): the model is then the
// response with these residual delays between two diagonal unitary factors, whose singular
// values are the same at every frequency, and its phases turn slower the smaller they are (a
// line's transmission delay and its round trip leave a residue of a few per cent).
Eigen::MatrixXd residual_delays(const Eigen::MatrixXd& delays, const std::vector<char>& counted) {
    const Index rows = delays.rows(), cols = delays.cols();
    if (!delays.allFinite()) return delays;
    Eigen::VectorXd a = Eigen::VectorXd::Zero(rows), b = Eigen::VectorXd::Zero(cols);
    // Alternating means: one round solves a full matrix, a few more a sparse one closely enough
    // (any a and b keep the singular values; the fit only makes the phases slower).
    constexpr int rounds = 16;
    for (int round = 0; round < rounds; ++round) {
        for (Index o = 0; o < rows; ++o) {
            double sum = 0.0;
            int count = 0;
            for (Index i = 0; i < cols; ++i)
                if (counted[static_cast<std::size_t>(o + rows * i)]) sum += delays(o, i) - b[i], ++count;
            if (count > 0) a[o] = sum / count;
        }
        for (Index i = 0; i < cols; ++i) {
            double sum = 0.0;
            int count = 0;
            for (Index o = 0; o < rows; ++o)
                if (counted[static_cast<std::size_t>(o + rows * i)]) sum += delays(o, i) - a[o], ++count;
            if (count > 0) b[i] = sum / count;
        }
    }
    Eigen::MatrixXd result(rows, cols);
    for (Index i = 0; i < cols; ++i)
        for (Index o = 0; o < rows; ++o)
            result(o, i) = counted[static_cast<std::size_t>(o + rows * i)] ? delays(o, i) - a[o] - b[i] : 0.0;
    return result;
}

// One linearised row of a delayed step, Re(sum_e w_e dH_e) at one frequency: its coefficient on
// the parameter of block b and element e is Re(w_e) re[b] - Im(w_e) im[b], where w_e =
// conj(u_i) v_j e^(i 2 pi f d_ij) carries the element's delay and (re, im) are the basis blocks
// there.
struct DelayedRow {
    CVector w;
    Eigen::VectorXd re, im;
};

// The step's program, min x'(G o I)x/2 subject to the rows <= upper, through its dual as the
// steps without delays solve it: with the same cost G for every element, Q = A (G o I)^-1 A'
// is a sum over the elements of products of the rows' weights, times products of their basis
// blocks through G^-1, and never needs the rows themselves, which hold every element of every
// parameter block (a 6-port of 30 poles: 2160 columns). The delays leave w without the
// rank-one form of the steps without them, so the weights' products are taken whole. False
// where the dual does not settle or its answer misses a row.
bool solve_delayed_step(const Eigen::MatrixXd& G, const std::vector<DelayedRow>& rows, const Eigen::VectorXd& upper,
                        Index nelem, Eigen::VectorXd& x) {
    const Index B = G.rows(), m = static_cast<Index>(rows.size());
    if (m == 0 || B == 0 || nelem == 0 || upper.size() != m || !G.allFinite()) return false;
    // The cost's scaled factor: its solves, not an inverse, keep the rows' residuals within the
    // general method's margin.
    Eigen::VectorXd d;
    Eigen::LDLT<Eigen::MatrixXd> ldlt;
    if (!factor_scaled_cost(G, d, ldlt)) return false;
    auto solve = [&](const Eigen::MatrixXd& rhs) -> Eigen::MatrixXd {
        return d.asDiagonal() * ldlt.solve(d.asDiagonal() * rhs);
    };

    Eigen::MatrixXd a(nelem, m), c(nelem, m), Re(B, m), Im(B, m);
    for (Index r = 0; r < m; ++r) {
        const DelayedRow& row = rows[static_cast<std::size_t>(r)];
        if (row.w.size() != nelem || row.re.size() != B || row.im.size() != B) return false;
        a.col(r) = row.w.real();
        c.col(r) = row.w.imag();
        Re.col(r) = row.re;
        Im.col(r) = row.im;
    }
    if (!a.allFinite() || !c.allFinite() || !Re.allFinite() || !Im.allFinite()) return false;
    const Eigen::MatrixXd GRe = solve(Re), GIm = solve(Im);
    if (!GRe.allFinite() || !GIm.allFinite()) return false;
    const Eigen::MatrixXd ac = a.transpose() * c;
    Eigen::MatrixXd Q = (a.transpose() * a).cwiseProduct(Re.transpose() * GRe) - ac.cwiseProduct(Re.transpose() * GIm) -
                        ac.transpose().cwiseProduct(Im.transpose() * GRe) +
                        (c.transpose() * c).cwiseProduct(Im.transpose() * GIm);
    Q = (0.5 * (Q + Q.transpose())).eval();
    // The rows' tolerances as the general method measures them, on rows of unit largest
    // coefficient over columns of unit cost.
    // The largest is the same in any order (every term is finite): four running maxima over the
    // elements, read down the columns, keep the loop free of one long chain of comparisons.
    Eigen::VectorXd unit(m);
    for (Index r = 0; r < m; ++r) {
        const double* ar = a.col(r).data();
        const double* cr = c.col(r).data();
        double largest[4] = {0.0, 0.0, 0.0, 0.0};
        for (Index b = 0; b < B; ++b) {
            const double re = Re(b, r), im = Im(b, r), scale = d[b];
            Index e = 0;
            for (; e + 3 < nelem; e += 4)
                for (int k = 0; k < 4; ++k) {
                    const double v = std::fabs(ar[e + k] * re - cr[e + k] * im) * scale;
                    largest[k] = v > largest[k] ? v : largest[k];
                }
            for (; e < nelem; ++e) {
                const double v = std::fabs(ar[e] * re - cr[e] * im) * scale;
                largest[0] = v > largest[0] ? v : largest[0];
            }
        }
        const double most = std::max(std::max(largest[0], largest[1]), std::max(largest[2], largest[3]));
        unit[r] = most > 0.0 ? 1.0 / most : 1.0;
    }
    constexpr double margin = 1e-9;
    Eigen::VectorXd tolerance(m);
    for (Index r = 0; r < m; ++r) tolerance[r] = margin * (1.0 + std::fabs(unit[r] * upper[r])) / unit[r];
    // x = -(G^-1 o I) A'y; A'y per block and element: sum_r y_r (re_b Re w_e - im_b Im w_e).
    auto solution = [&](const Eigen::VectorXd& y) -> Eigen::MatrixXd {
        return -solve(Re * y.asDiagonal() * a.transpose() - Im * y.asDiagonal() * c.transpose());
    };
    // The rows' values A x, each Re' z a - Im' z c.
    auto row_values = [&](const Eigen::MatrixXd& z) -> Eigen::VectorXd {
        const Eigen::MatrixXd re_z = Re.transpose() * z, im_z = Im.transpose() * z;
        Eigen::VectorXd values(m);
        for (Index r = 0; r < m; ++r) values[r] = re_z.row(r).dot(a.col(r)) - im_z.row(r).dot(c.col(r));
        return values;
    };
    // The dual with its rows scaled to a unit diagonal, or as the general method scales them.
    auto attempt = [&](bool unit_diagonal) {
        Eigen::VectorXd rho(m);
        for (Index r = 0; r < m; ++r)
            rho[r] = unit_diagonal ? (Q(r, r) > 0.0 ? 1.0 / std::sqrt(Q(r, r)) : 1.0) : unit[r];
        const Eigen::MatrixXd Qs = rho.asDiagonal() * Q * rho.asDiagonal();
        const Eigen::VectorXd us = rho.cwiseProduct(upper);
        // The dual's gradient as the rows measure it, u - A x, which the dual refines its answer
        // on where rounding leaves a row missed.
        const QpDualGradient gradient = [&](const Eigen::VectorXd& ys) -> Eigen::VectorXd {
            return rho.cwiseProduct(upper - row_values(solution(rho.cwiseProduct(ys))));
        };
        const Eigen::VectorXd slack = 0.5 * rho.cwiseProduct(tolerance);
        Eigen::VectorXd y;
        if (!qp_nonnegative_dual(Qs, us, y, gradient, slack)) return false;
        const Eigen::MatrixXd z = solution(rho.cwiseProduct(y));
        if (!z.allFinite()) return false;
        // Every row met to rounding, as the general method asks.
        const Eigen::VectorXd values = row_values(z);
        for (Index r = 0; r < m; ++r)
            if (!(values[r] - upper[r] <= tolerance[r])) return false;
        x.resize(B * nelem);
        for (Index b = 0; b < B; ++b)
            for (Index e = 0; e < nelem; ++e) x[nelem * b + e] = z(b, e);
        return true;
    };
    // Scaled as the general method scales its rows, the dual settles where a unit diagonal leaves
    // its active sets cycling (a 3-port's 220 rows on 450 parameters); where the rows outnumber
    // the parameters, the dual is singular and settles sooner on the unit diagonal (a two-port's
    // 94 rows on 80, in half the time). The other scaling is tried where the first misses.
    const bool unit_diagonal_first = m > B * nelem;
    return attempt(unit_diagonal_first) || attempt(!unit_diagonal_first);
}

}  // namespace

Eigen::MatrixXd delay_matrix(const DelayMap& delays, const ResidueArray& array) {
    const std::size_t n_in = array.inputs.size(), n_out = array.outputs.size();
    Eigen::MatrixXd result = Eigen::MatrixXd::Zero(static_cast<Index>(n_out), static_cast<Index>(n_in));
    for (std::size_t o = 0; o < n_out; ++o)
        for (std::size_t i = 0; i < n_in; ++i) {
            auto it = delays.find(ElementKey(array.inputs[i], array.outputs[o]));
            if (it != delays.end()) result(static_cast<Index>(o), static_cast<Index>(i)) = it->second;
        }
    return result;
}

bool delays_keep_singular_values(const Eigen::MatrixXd& delays, const std::vector<ComplexVector>* entries,
                                 std::size_t n_in, std::size_t n_out) {
    // One delay per output and one per input, propagated over the elements that are not zero (a
    // zero element takes any delay; without `entries` every element counts); every such element
    // must then agree.
    auto nonzero = [&](std::size_t o, std::size_t i) {
        if (!entries) return true;
        for (Complex v : (*entries)[i + n_in * o])
            if (v != Complex(0.0, 0.0)) return true;
        return false;
    };
    double largest = 0.0;
    for (Index k = 0; k < delays.size(); ++k) {
        if (!std::isfinite(delays.data()[k])) return false;
        largest = std::max(largest, std::fabs(delays.data()[k]));
    }
    if (largest == 0.0) return true;
    const double tolerance = 1e-12 * largest;
    std::vector<double> output_delay(n_out, 0.0), input_delay(n_in, 0.0);
    std::vector<char> output_known(n_out, 0), input_known(n_in, 0);
    for (std::size_t start = 0; start < n_out; ++start) {
        if (output_known[start]) continue;
        output_known[start] = 1;
        std::vector<std::pair<bool, std::size_t>> stack{{true, start}};  // (is output, index)
        while (!stack.empty()) {
            const auto [is_output, index] = stack.back();
            stack.pop_back();
            if (is_output) {
                for (std::size_t i = 0; i < n_in; ++i) {
                    if (!nonzero(index, i)) continue;
                    const double d = delays(static_cast<Index>(index), static_cast<Index>(i));
                    if (!input_known[i]) {
                        input_known[i] = 1;
                        input_delay[i] = d - output_delay[index];
                        stack.emplace_back(false, i);
                    } else if (std::fabs(output_delay[index] + input_delay[i] - d) > tolerance) {
                        return false;
                    }
                }
            } else {
                for (std::size_t o = 0; o < n_out; ++o) {
                    if (!nonzero(o, index)) continue;
                    const double d = delays(static_cast<Index>(o), static_cast<Index>(index));
                    if (!output_known[o]) {
                        output_known[o] = 1;
                        output_delay[o] = d - input_delay[index];
                        stack.emplace_back(true, o);
                    } else if (std::fabs(output_delay[o] + input_delay[index] - d) > tolerance) {
                        return false;
                    }
                }
            }
        }
    }
    return true;
}

namespace {

// The sweep, which with `abort_above` finite ends at the first value it samples at or above 1
// and above `abort_above`: `largest` is then that value, and nothing else is filled in. A caller
// that only asks whether the peak exceeds a bound learns it as the whole sweep would tell it,
// for the sweep samples the same places in the same order until then.
DelayedSweep delayed_sweep(const ComplexVector& poles, const std::vector<CMatrix>& M, const Eigen::MatrixXd& given_delays,
                           double frequency_scaling, bool collect, double abort_above) {
    DelayedSweep result;
    auto ends_here = [abort_above](double v) { return v >= 1.0 && v > abort_above; };
    const std::size_t N = poles.size();
    const CMatrix& D = M[N];
    const Index n_out = D.rows(), n_in = D.cols(), nelem = n_out * n_in;
    if (nelem == 0) {
        result.passive = true;
        return result;
    }
    // An element that is zero takes any delay.
    std::vector<char> nonzero(static_cast<std::size_t>(nelem), 0);
    for (std::size_t n = 0; n <= N; ++n)
        for (Index e = 0; e < nelem; ++e)
            if (M[n].reshaped()[e] != Complex(0.0, 0.0)) nonzero[static_cast<std::size_t>(e)] = 1;
    const Eigen::MatrixXd delays = residual_delays(given_delays, nonzero);
    const double h = frequency_scaling, scale = std::fabs(h);
    if (!std::isfinite(h) || !(scale > 0.0)) return result;

    // |residue| per element (column-major, as Eigen stores D) and pole; the delays' phase rates.
    Eigen::MatrixXd R(nelem, static_cast<Index>(N));
    for (std::size_t n = 0; n < N; ++n) R.col(static_cast<Index>(n)) = M[n].cwiseAbs().reshaped();
    const Eigen::VectorXd d_abs = D.cwiseAbs().reshaped();
    const Eigen::VectorXd rate = (two_pi * delays.cwiseAbs()).reshaped();
    if (!R.allFinite() || !d_abs.allFinite() || !rate.allFinite()) return result;
    // Only the poles that shape the response count; any of them on or right of the axis makes
    // the model unbounded or unstable.
    std::vector<std::size_t> active;
    double radius = 0.0;
    for (std::size_t n = 0; n < N; ++n) {
        if (!(R.col(static_cast<Index>(n)).maxCoeff() > 0.0)) continue;
        if (!(poles[n].real() < 0.0) || !std::isfinite(poles[n].imag())) return result;
        active.push_back(n);
        radius = std::max(radius, std::abs(poles[n]));
    }

    const ResidueColumns columns(M, N);
    CVector work;
    CMatrix sampled;
    ExactValue exact_value;
    // For the refinement, which only asks whether a value exceeds `below` (a billionth under
    // the best value it has, which `largest` holds already) and needs the value only then: the
    // value where it may, else a bound below `below`, which for the search is as good as the
    // value. The cheap bound seldom shows a value next to a violation below it and is not tried
    // (the exact value or the factor gives the same answer); with `exact`, a matrix of more than
    // two rows and columns goes to the eigenvalue problem at once, where the caller expects a
    // value above `below` and the factor would only fail before it.
    auto value_below = [&](double f, double below, bool exact) {
        delayed_response(poles, columns, delays, h, f, sampled, work);
        const double v = exact && (sampled.rows() > 2 || sampled.cols() > 2) && sampled.allFinite() && below > 0.0
                             ? exact_value(sampled)
                             : value_above(sampled, below, exact_value);
        result.largest = std::max(result.largest, v);
        return v;
    };
    auto sample_value = [&](double f) {
        CMatrix S;
        delayed_response(poles, columns, delays, h, f, S, work);
        const double v = singular_value(S);
        result.largest = std::max(result.largest, v);
        return v;
    };

    // The delayed feedthrough, whatever its phases: below its Frobenius norm and below the
    // geometric mean of its largest column and row sums of magnitudes.
    const Eigen::MatrixXd absolute = D.cwiseAbs();
    const double bound_d = std::min(
        D.norm(), std::sqrt(absolute.colwise().sum().maxCoeff() * absolute.rowwise().sum().maxCoeff()));
    // Beyond |f| = F, |S - Phi o D| <= sqrt(sum_e (sum_n |r_en| / (|h| F - |p_n|))^2).
    auto tail = [&](double F) {
        double total = 0.0;
        for (Index e = 0; e < nelem; ++e) {
            double sum = 0.0;
            for (std::size_t n : active) sum += R(e, static_cast<Index>(n)) / (scale * F - std::abs(poles[n]));
            total += sum * sum;
        }
        return std::sqrt(total);
    };
    bool tail_bounded = bound_d < 1.0;
    double F = active.empty() ? 0.0 : 2.0 * radius / scale;
    if (tail_bounded && !active.empty()) {
        int doublings = 0;
        while (!(bound_d + tail(F) < 1.0) && doublings < 200) {
            F *= 2.0;
            ++doublings;
        }
        tail_bounded = bound_d + tail(F) < 1.0;
    }
    std::vector<std::pair<double, double>> found;  // (frequency, value) of violations
    if (!tail_bounded) {
        // Far out the response is the delayed feedthrough: its values there are where a step can
        // act on it.
        const double far = std::max(F, 1.0 / scale) * 4.0;
        for (int k = 0; k < 16; ++k)
            for (double f : {far * (1.0 + 0.37 * k), -far * (1.0 + 0.37 * k)}) {
                const double v = sample_value(f);
                if (ends_here(v)) return result;
                if (v >= 1.0) found.emplace_back(f, v);
            }
        if (!collect) return result;
    }

    // Bounds over an interval [a, b] from the poles' nearest distances to it: per element,
    // |S| <= |d| + sum_n |r_n| / dist_n, |S'|, |S''| and |S'''| likewise with the higher powers.
    // The sums over poles are products with the poles' inverse distances (zero for the poles
    // that do not count, whose residues are zero).
    Eigen::MatrixXd distances = Eigen::MatrixXd::Zero(static_cast<Index>(N), 4);
    Eigen::MatrixXd sums(nelem, 4);
    auto interval_sums = [&](double a, double b) {
        const double y_low = std::min(-h * a, -h * b), y_high = std::max(-h * a, -h * b);
        for (std::size_t n : active) {
            const double im = poles[n].imag(), re = poles[n].real();
            const double dy = im < y_low ? y_low - im : (im > y_high ? im - y_high : 0.0);
            const double square = re * re + dy * dy;
            const double distance =
                square > 1e-290 && square < 1e290 ? std::sqrt(square) : std::hypot(re, dy);
            const double inverse = 1.0 / distance;
            const Index row = static_cast<Index>(n);
            distances(row, 0) = inverse;
            distances(row, 1) = inverse * inverse;
            distances(row, 2) = inverse * inverse * inverse;
            distances(row, 3) = distances(row, 1) * distances(row, 1);
        }
        if (N > 0)
            sums.noalias() = R * distances;
        else
            sums.setZero();
    };
    // Whatever the phases: the magnitudes' bounds form a matrix U >= |S| elementwise, and the
    // largest singular value of S is below that of |S|, below that of U (of nonnegative
    // matrices it grows with every element), below U's Frobenius norm and the geometric mean of
    // its largest column and row sums. Far from the poles this closes wide intervals whose
    // phases turn many times, where the slope and curvature of the delays would split them down
    // to a fraction of a period; the slack covers the rounding of the sums.
    auto magnitude_bound = [&]() {
        const MagnitudeSums bound = magnitude_sums(n_out, n_in, [&](Index o, Index i) {
            const Index e = o + n_out * i;
            return d_abs[e] + sums(e, 0);
        });
        return (1.0 + 1e-12) * std::min(std::sqrt(bound.squares), std::sqrt(bound.column_max * bound.row_max));
    };
    // Second-order bound over [m - w/2, m + w/2]: sigma(S(m + t)) <= sigma(S(m) + S'(m) t) +
    // |S''| w^2 / 8, and the first term, convex in t, is largest at an end.
    auto second_derivative_bound = [&]() {
        double total = 0.0;
        for (Index e = 0; e < nelem; ++e) {
            const double value = d_abs[e] + sums(e, 0), slope = scale * sums(e, 1),
                         curve = 2.0 * scale * scale * sums(e, 2);
            const double c = rate[e];
            const double bound = c * c * value + 2.0 * c * slope + curve;
            total += bound * bound;
        }
        return std::sqrt(total);
    };
    // |S'''| over the interval, elementwise: S''' = phi (H''' + 3 i w H'' - 3 w^2 H' - i w^3 H).
    auto third_derivative_bound = [&]() {
        double total = 0.0;
        for (Index e = 0; e < nelem; ++e) {
            const double value = d_abs[e] + sums(e, 0), slope = scale * sums(e, 1),
                         curve = 2.0 * scale * scale * sums(e, 2), third = 6.0 * scale * scale * scale * sums(e, 3);
            const double c = rate[e];
            const double bound = c * c * c * value + 3.0 * c * c * slope + 3.0 * c * curve + third;
            total += bound * bound;
        }
        return std::sqrt(total);
    };

    std::vector<double> seeds{-F, 0.0, F};
    for (std::size_t n : active) {
        const double centre = -poles[n].imag() / h, width = std::fabs(poles[n].real()) / scale;
        for (double k : {0.0, 1.0, -1.0, 3.0, -3.0}) {
            const double f = centre + k * width;
            if (f > -F && f < F) seeds.push_back(f);
        }
    }
    constexpr int uniform_seeds = 64;
    for (int k = 1; k < uniform_seeds; ++k) seeds.push_back(-F + 2.0 * F * k / uniform_seeds);
    std::sort(seeds.begin(), seeds.end());
    seeds.erase(std::unique(seeds.begin(), seeds.end()), seeds.end());
    std::vector<Interval> stack;
    for (std::size_t k = 0; k + 1 < seeds.size(); ++k) stack.push_back({seeds[k], seeds[k + 1]});

    constexpr std::size_t budget = 20000;
    std::size_t evaluations = 0;
    bool exhausted = false;
    Jet jet;
    CMatrix magnitudes, end;
    const CMatrix& S = jet.S;
    const CMatrix& dS = jet.slope;
    while (!stack.empty()) {
        const Interval interval = stack.back();
        stack.pop_back();
        const double a = interval.a, b = interval.b, m = 0.5 * (a + b), w = b - a;
        interval_sums(a, b);
        if (magnitude_bound() < 1.0) continue;
        delayed_jet(poles, columns, delays, h, m, jet);
        ++evaluations;
        // Exact where it may reach 1: only such values are violations. Below 1, the cheap bound
        // or a Cholesky factor of c^2 I - S^H S, which exists exactly when every singular value
        // is below c (a millionth under 1) and costs a fraction of the eigenvalue problem; the
        // bound serves the phase-free test below again. Where the bound does not show the
        // centre below 1, the factor waits for the tests below: S(m) is the mean of the two ends
        // S(m) -+ S'(m) w / 2, so a norm below a threshold at both shows it below that threshold,
        // and a bound of |S(m)| below 1 shows it below 1. Each closes intervals only below 1,
        // where a centre at or above it could never be.
        const double centre_bound = cheap_bound(S);
        double centre_value = centre_bound;
        if (centre_bound < 1.0) result.largest = std::max(result.largest, centre_value);
        enum class Centre { below, violation, end };
        auto settle_centre = [&]() {
            centre_value = value_above(S, 1.0, exact_value);
            result.largest = std::max(result.largest, centre_value);
            if (ends_here(centre_value)) return Centre::end;
            if (centre_value < 1.0) return Centre::below;
            found.emplace_back(m, centre_value);
            return collect ? Centre::violation : Centre::end;
        };
        // First order without the phases: |S(m + t)| <= |S(m)| + |H'| w / 2 elementwise, H the
        // response without its delays, so sigma(S(m + t)) is below sigma(|S(m)|) plus the
        // Frobenius norm of the drift. Away from the poles the drift is slight however fast the
        // delays turn the phases.
        // The drift is also below |H'(m)| w / 2 + |H''| w^2 / 8, which near 1 in a flat band,
        // where the poles' terms of H' cancel, is the smaller (the slack covers the rounding of
        // H'(m), below a part in 1e16 of the sum of its terms' magnitudes).
        {
            double squares = 0.0;
            for (Index e = 0; e < nelem; ++e) {
                const double bound = scale * sums(e, 1);
                const double centred = (magnitude(jet.rational_slope.reshaped()[e]) + 1e-12 * bound) * 0.5 * w +
                                       2.0 * scale * scale * sums(e, 2) * w * w / 8.0;
                const double drift = std::min(bound * 0.5 * w, centred);
                squares += drift * drift;
            }
            const double drift = std::sqrt(squares);
            constexpr double slack = 1.0 + 1e-12;
            if (drift < 1.0) {
                double phase_free = centre_bound;
                if (!(slack * (phase_free + drift) < 1.0) && S.size() > 1) {
                    magnitudes.resize(S.rows(), S.cols());
                    for (Index k = 0; k < S.size(); ++k) magnitudes.data()[k] = magnitude(S.data()[k]);
                    const double below = 1.0 / slack - drift;
                    if (S.rows() <= 2 && S.cols() <= 2)
                        phase_free = singular_value(magnitudes, below);
                    else if (!(factor_costs_more(magnitudes) && shown_at_or_above(magnitudes, below)) &&
                             shown_below(magnitudes, below))
                        continue;
                    else
                        phase_free = infinity;
                }
                if (slack * (phase_free + drift) < 1.0) continue;
            }
        }
        // The remainder of the linear part: |S''| w^2 / 8 over the interval, or, from the
        // centre's own S''(m), |S''(m)| w^2 / 8 + |S'''| w^3 / 48, which is the smaller where the
        // poles' terms cancel and the interval is narrow beside their distances (the slack
        // covers the rounding of S''(m), as for the drift).
        const double curve = second_derivative_bound();
        const double centred_curve = (cheap_bound(jet.curve) + 1e-12 * curve) * w * w / 8.0 +
                                     third_derivative_bound() * w * w * w / 48.0;
        const double remainder = std::min(curve * w * w / 8.0, (1.0 + 1e-12) * centred_curve);
        const double threshold = 1.0 - remainder;
        // The second end only where the first closes. A value shown at or above the threshold
        // is never shown below it (the two tests' margins lie apart), so the power steps only
        // spare the factor, where it costs more than they do.
        // Either the cheap bound or the factor closes an end, in whichever order: next to a
        // centre that the cheap bound leaves at 1 or above, the factor first, as the bound of
        // ends so near seldom falls below the threshold there.
        const bool factor_first = !(centre_bound < 1.0);
        auto end_below = [&](double sign) {
            end = S;
            end.noalias() += (sign * 0.5 * w) * dS;
            if (!factor_first && cheap_bound(end) < threshold) return true;
            if (!(factor_costs_more(end) && shown_at_or_above(end, threshold)) && shown_below(end, threshold))
                return true;
            return factor_first && cheap_bound(end) < threshold;
        };
        const bool ends_close = threshold > 0.0 && end_below(-1.0) && end_below(1.0);
        // A threshold within rounding of 1 leaves the centre to its own test.
        if (ends_close && threshold < 1.0 - 1e-9) continue;
        if (!(centre_bound < 1.0)) {
            const Centre centre = settle_centre();
            if (centre == Centre::end) return result;
            if (centre == Centre::violation) continue;
        }
        if (ends_close) continue;
        if (evaluations >= budget || !(m > a && m < b) || w <= 1e-14 * std::max(std::fabs(a), std::fabs(b))) {
            // No bound closes here: a value within rounding of 1, or more work than a verdict is
            // worth. Not passive, and a place to constrain.
            exhausted = true;
            found.emplace_back(m, centre_value);
            if (!collect) return result;
            continue;
        }
        stack.push_back({m, b});
        stack.push_back({a, m});
    }
    result.passive = tail_bounded && found.empty() && !exhausted;
    if (!collect || found.empty()) return result;

    // The highest violations, each moved to its local maximum by a golden-section search within
    // the width of the interval it was found in.
    std::stable_sort(found.begin(), found.end(), [](const auto& x, const auto& y) { return x.second > y.second; });
    constexpr std::size_t most = 256, most_refined = 32;
    if (found.size() > most) found.resize(most);
    const double smallest_step = 1e-9 * std::max(F, 1.0 / scale);
    std::vector<double> asked;
    for (std::size_t k = 0; k < found.size() && k < most_refined; ++k) {
        double best_f = found[k].first, best_v = found[k].second;
        double half = smallest_step;
        asked.clear();
        // Moves come in runs along a slope: after one, the next place is asked for its exact
        // value (a value below best_v, which the bound or the factor would have shown, moves the
        // search no more than its bound).
        bool last_moved = false;
        for (int step = 0; step < 24; ++step) {
            bool moved = false;
            for (double f : {best_f - half, best_f + half}) {
                // A place this search has asked already (the step after a move doubles back onto
                // the one before it) cannot move it: its value was at most best_v then, and
                // best_v only grows; its value, the same again, raised `largest` then.
                if (std::find(asked.begin(), asked.end(), f) != asked.end()) continue;
                asked.push_back(f);
                // Only a value above best_v moves the search (and could raise `largest`, which
                // holds best_v already): one shown below it need not be computed.
                const double v = value_below(f, best_v * (1.0 - 1e-9), last_moved);
                if (ends_here(v)) return result;
                last_moved = v > best_v;
                if (last_moved) best_v = v, best_f = f, moved = true;
            }
            half *= moved ? 2.0 : 0.5;
        }
        found[k] = {best_f, best_v};
    }
    for (const auto& [f, v] : found) result.violations.push_back(f);
    std::sort(result.violations.begin(), result.violations.end());
    result.violations.erase(std::unique(result.violations.begin(), result.violations.end()),
                            result.violations.end());
    return result;
}

}  // namespace

DelayedSweep delayed_passivity_sweep(const ComplexVector& poles, const std::vector<CMatrix>& M,
                                     const Eigen::MatrixXd& delays, double frequency_scaling, bool collect) {
    return delayed_sweep(poles, M, delays, frequency_scaling, collect, infinity);
}

template <bool Real, bool Feedthrough>
double delayed_enforcement_loop(ComplexVector& poles, std::vector<ComplexVector>& entries, std::size_t n_in,
                                std::size_t n_out, const Eigen::MatrixXd& given_delays,
                                const std::vector<double>& frequencies, std::uint64_t max_iterations,
                                double frequency_scaling, double feedthrough_margin, double band_margin,
                                const FitInterrupt& interrupted) {
    for (Complex& p : poles) p = Complex(-std::fabs(p.real()), p.imag());
    const std::size_t N = poles.size(), nelem = n_in * n_out;
    // Every element counts: a step may make any of them nonzero.
    const Eigen::MatrixXd delays = residual_delays(given_delays, std::vector<char>(nelem, 1));
    std::vector<CMatrix> M = residue_matrices(entries, n_in, n_out, N);
    CMatrix& D = M[N];
    // The cost of a step as in the enforcement without delays: the change at the caller's
    // frequencies, and with a weight that grows while steps stall, along the whole axis.
    constexpr double first_axis_weight = 1e-6, last_axis_weight = 1e-3;
    double axis_weight = first_axis_weight;
    const StepCosts<Real, Feedthrough> costs(frequencies, poles, nelem, frequency_scaling);
    const QpSparse& P_band = costs.P_band;
    auto step_cost = [&]() { return costs.cost(axis_weight); };
    auto step_gram = [&]() { return costs.gram(axis_weight); };
    QpSparse P = step_cost();
    const Eigen::VectorXd q = Eigen::VectorXd::Zero(P.cols());
    auto share = [&](const Eigen::VectorXd& x, double scale) {
        return scale * std::sqrt(x.dot(P_band * x) / (2.0 * static_cast<double>(nelem * frequencies.size())));
    };

    // The response's own size at those frequencies (the delays leave the magnitudes as they are):
    // steps whose changes add up to more than it rebuild the model rather than correct it, and
    // the model scaled into the bound keeps as much of the fit as they could.
    double response_size = 0.0;
    {
        const ResidueColumns columns(M, N);
        CVector work;
        CMatrix S;
        const Eigen::MatrixXd none = Eigen::MatrixXd::Zero(static_cast<Index>(n_out), static_cast<Index>(n_in));
        for (double f : frequencies) {
            delayed_response(poles, columns, none, frequency_scaling, f, S, work);
            response_size += S.squaredNorm();
        }
        response_size = std::sqrt(response_size / static_cast<double>(std::max<std::size_t>(1, nelem * frequencies.size())));
    }

    std::vector<CMatrix> best = M, before_step;
    double best_peak = infinity, last_peak = infinity, step_scale = 1.0, step_share = 0.0, accumulated = 0.0;
    double first_peak = infinity;
    auto give_up = [&] {
        residue_matrices_to_array(best, n_in, n_out, entries);
        return infinity;
    };
    constexpr int max_halvings = 5;
    int halvings = 0;
    bool stepped = false;
    Eigen::VectorXd last_x;
    std::vector<double> constrained_before;
    constexpr std::size_t most_remembered = 64;
    constexpr double remembered_floor = 0.999;
    for (std::uint64_t step = 0;; ++step) {
        if constexpr (Feedthrough) keep_feedthrough_off_one(D, feedthrough_margin);
        // After a step, a peak above the one before takes the step back whatever else the sweep
        // finds (and, but for a step after one taken back, above this value also weighs the
        // axis more): the sweep ends once it sees one.
        const double rejected_above =
            stepped && halvings < max_halvings ? std::max(last_peak, 1.0 + 0.5 * (last_peak - 1.0)) : infinity;
        const DelayedSweep sweep = delayed_sweep(poles, M, delays, frequency_scaling, true, rejected_above);
        if (sweep.passive) {
            residue_matrices_to_array(M, n_in, n_out, entries);
            return accumulated;
        }
        const double peak = sweep.largest;
        if (stepped && !(peak - 1.0 <= 0.5 * (last_peak - 1.0)) && halvings == 0 && axis_weight < last_axis_weight) {
            axis_weight = std::min(last_axis_weight, 10.0 * axis_weight);
            P = step_cost();
        }
        if (stepped && !(peak <= last_peak) && halvings < max_halvings) {
            M = before_step;
            accumulated -= step_share;
            step_scale *= 0.5;
            ++halvings;
            apply_step<Real, Feedthrough>(poles, M, n_in, n_out, last_x, step_scale);
            step_share = share(last_x, step_scale);
            accumulated += step_share;
            --step;
            continue;
        }
        if (peak < best_peak) {
            best_peak = peak;
            best = M;
        }
        if (step == 0) first_peak = peak;
        // Steps that at the pace they have kept since the start would not bring the peak to 1 by
        // the last step are not worth the rest (their pace quickens near 1, by less than this
        // projects from far above it).
        constexpr std::uint64_t paced_from = 4;
        const bool slow = step >= paced_from && best_peak > 1.0 &&
                          std::log(best_peak) * static_cast<double>(step) >
                              std::log(first_peak / best_peak) * static_cast<double>(max_iterations - step);
        if (step == max_iterations || sweep.violations.empty() || !(accumulated <= response_size) || slow ||
            (interrupted && interrupted()))
            return give_up();

        std::vector<double> points = sweep.violations;
        const std::size_t current_count = points.size();
        for (double f : constrained_before)
            if (!std::binary_search(points.begin(), points.begin() + static_cast<std::ptrdiff_t>(current_count), f))
                points.push_back(f);
        std::vector<Triplet> triplets;
        std::vector<double> bounds;
        std::vector<DelayedRow> step_rows;
        std::vector<std::pair<double, double>> point_blocks;
        int row = 0;
        CMatrix S;
        for (std::size_t m = 0; m < points.size(); ++m) {
            const double f = points[m];
            delayed_response(poles, M, delays, frequency_scaling, f, S);
            if (!S.allFinite()) continue;
            const double floor = m < current_count ? 1.0 : remembered_floor;
            Eigen::VectorXd sigma;
            CMatrix left, right;
            singular_triplets_above(S, floor, sigma, left, right);
            if (sigma.size() > 0)
                basis_blocks<Real, Feedthrough>(Complex(0.0, -frequency_scaling * f), poles, point_blocks);
            for (Index k = 0; k < sigma.size(); ++k) {
                bounds.push_back(1.0 - sigma[k] - band_margin);
                DelayedRow step_row{CVector(static_cast<Index>(nelem)),
                                    Eigen::VectorXd(static_cast<Index>(point_blocks.size())),
                                    Eigen::VectorXd(static_cast<Index>(point_blocks.size()))};
                for (std::size_t b = 0; b < point_blocks.size(); ++b) {
                    step_row.re[static_cast<Index>(b)] = point_blocks[b].first;
                    step_row.im[static_cast<Index>(b)] = point_blocks[b].second;
                }
                for (std::size_t i = 0; i < n_out; ++i)
                    for (std::size_t j = 0; j < n_in; ++j) {
                        // The element's change reaches the delayed response turned by its delay.
                        const Complex w = right(static_cast<Index>(j), k) * std::conj(left(static_cast<Index>(i), k)) *
                                          phase(two_pi * f * delays(static_cast<Index>(i), static_cast<Index>(j)));
                        const std::size_t e = i * n_in + j;
                        step_row.w[static_cast<Index>(e)] = w;
                        triplets.emplace_back(row, static_cast<int>(2 * nelem * m + e), w.real());
                        triplets.emplace_back(row, static_cast<int>(2 * nelem * m + nelem + e), -w.imag());
                    }
                step_rows.push_back(std::move(step_row));
                ++row;
            }
        }
        if (row == 0) return give_up();
        const Eigen::VectorXd lower = Eigen::VectorXd::Constant(row, -infinity);
        const Eigen::VectorXd upper = Eigen::Map<const Eigen::VectorXd>(bounds.data(), row);
        // The rows as a sparse matrix, for the general methods only.
        QpSparse A;
        bool have_A = false;
        auto build_A = [&]() {
            if (have_A) return;
            have_A = true;
            QpSparse C(row, static_cast<Index>(2 * nelem * points.size()));
            C.setFromTriplets(triplets.begin(), triplets.end());
            QpSparse E_points;
            assemble_perturbation_basis<Real, Feedthrough>(points, poles, M, frequency_scaling, E_points);
            A = C * E_points;
        };
        Eigen::VectorXd x;
        bool solved = false;
        for (;;) {
            solved = solve_delayed_step(step_gram(), step_rows, upper, static_cast<Index>(nelem), x) && x.allFinite();
            if (!solved) {
                build_A();
                solved = qp_solve_upper_bounded(P, A, upper, x) == qp_no_error && x.allFinite();
            }
            if (solved || !(axis_weight < last_axis_weight)) break;
            axis_weight = std::min(last_axis_weight, 10.0 * axis_weight);
            P = step_cost();
        }
        if (!solved) build_A();
        if (!solved && (solve_qp_osqp(P, q, A, lower, upper, x) != 0 || !x.allFinite())) return give_up();

        constrained_before.insert(constrained_before.end(), points.begin(),
                                  points.begin() + static_cast<std::ptrdiff_t>(current_count));
        remember_constrained(constrained_before, most_remembered);
        before_step = M;
        last_x = x;
        last_peak = peak;
        step_scale = 1.0;
        halvings = 0;
        stepped = true;
        apply_step<Real, Feedthrough>(poles, M, n_in, n_out, x, 1.0);
        step_share = share(x, 1.0);
        accumulated += step_share;
    }
}

#define QUARVANE_DELAYED_INSTANCE(RE, FT)                                                                         \
    template double delayed_enforcement_loop<RE, FT>(ComplexVector&, std::vector<ComplexVector>&, std::size_t,     \
                                                     std::size_t, const Eigen::MatrixXd&, const std::vector<double>&, \
                                                     std::uint64_t, double, double, double, const FitInterrupt&);
QUARVANE_DELAYED_INSTANCE(false, false)
QUARVANE_DELAYED_INSTANCE(false, true)
QUARVANE_DELAYED_INSTANCE(true, false)
QUARVANE_DELAYED_INSTANCE(true, true)
#undef QUARVANE_DELAYED_INSTANCE

}  // namespace zolt

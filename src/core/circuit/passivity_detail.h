#pragma once
// What the passivity units share. The Eigen solvers and products are slow to compile, so the
// passivity code is spread over several units and an edit recompiles a fraction of it: the
// Hamiltonian matrix and its eigenvalues, each in real and in complex arithmetic, and the
// perturbation steps of enforcement, written once below for real or complex residues with or
// without a feedthrough term and instantiated one variant per unit.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include <Eigen/LU>
#include <Eigen/SVD>

#include "core/circuit/passivity.h"

namespace zolt::passivity_detail {

using Eigen::Index;
using CMatrix = Eigen::MatrixXcd;
using CVector = Eigen::VectorXcd;
using Triplet = Eigen::Triplet<double, int>;
constexpr double infinity = std::numeric_limits<double>::infinity();

// The SVD leaves its values unset for input that is not finite: such a matrix has NaN
// singular values, which count as neither above nor at 1.
Eigen::VectorXd singular_values(const CMatrix& m);
// The same values, descending, from the eigenvalues of the smaller Gram matrix: a fraction of
// the Jacobi sweeps' time for many ports, and as accurate for the values near 1 that the band
// counts and the peaks ask about.
Eigen::VectorXd gram_singular_values(const CMatrix& m);
// H(s) = D + sum_k M_k / (s - p_k).
CMatrix response(const ComplexVector& poles, const std::vector<CMatrix>& matrices, Complex s);

// How far a model is from passive: the largest singular value found in its violation bands,
// sampled evenly across each band and at the resonance of every pole that falls inside one
// (where narrow peaks sit). An outer band, which tends to D, contributes D's own values. Used
// only to compare the iterates of one enforcement with each other.
double violation_peak(const ComplexVector& poles, const std::vector<CMatrix>& matrices,
                      const std::vector<double>& crossings, const std::vector<std::int64_t>& bands,
                      double frequency_scaling);

// The largest singular value of H(i w), +infinity where it is not finite. Where it is shown
// below `below` (by the Frobenius norm, a bound from the row and column sums, or a Cholesky
// factor of c^2 I - H^H H with c a millionth under `below`), that bound: a sweep asks only
// whether a value comes near 1, and far from the band most values are far below it. Without
// `factor` the Cholesky factor is not tried (where it would most likely not exist).
// With `near` > 0 a Cholesky factor of near^2 I - H^H H is tried last, and a factor found
// answers `near` and sets `bounded`. `known` is an upper bound of the value that the caller has
// without decomposing H: below either threshold by far more than a factor's rounding, it shows
// that the factor exists, and answers as the factor would.
double largest_singular_value(const ComplexVector& poles, const std::vector<CMatrix>& matrices, double w,
                              double below = 0.0, bool factor = true, double near = 0.0, bool* bounded = nullptr,
                              double known = infinity);
double largest_singular_value_of(const CMatrix& h, double below = 0.0, bool factor = true, double near = 0.0,
                                 bool* bounded = nullptr, double known = infinity);

// e^(i angle), cos and sin each within three ulps, for the phases of delayed responses.
Complex delay_phase(double angle);

// Whether c2 I less the smaller Gram matrix of h (h^H h, or h h^H where h is wide) has a Cholesky
// factor: exactly when every singular value of h is below sqrt(c2), to the rounding of the
// matrix and of the factor.
bool gram_factor_exists(const CMatrix& h, double c2);
// The same test on the Gram matrix of H(iw) summed from the products of the model's terms, as the
// sweep forms it for models of few poles and many ports, with the bound of that matrix's
// rounding in the spectral norm.
bool expanded_gram_factor_exists(const ComplexVector& poles, const std::vector<CMatrix>& matrices, double w, double c2,
                                 double& rounding);

// A sweep of the whole imaginary axis that does not rely on the Hamiltonian eigenvalues,
// which lose their accuracy on models whose residues cancel each other over many orders of
// magnitude: their imaginary parts can land far from the true crossings, and a band then goes
// unseen. Samples at 0, at every pole's resonance and corner, at every eigenvalue's imaginary
// part and magnitude, and on a geometric grid from far below the smallest pole up to the
// frequency beyond which the response provably stays within D's distance to 1; every local
// maximum that comes near 1 is refined. `peaks` receives the frequencies (in the model's unit,
// ascending) of the refined maxima of at least 1 and of the samples of at least 1; the result
// is the largest value seen (a sample shown below the refinement's threshold counts at the
// bound that showed it).
// `per_decade` sets the grid's density: the verdict's sweep (the passivity test, and the one
// that confirms an enforcement) is four times as dense as a step's, as a narrow band out of the
// data's band, between the samples of a local minimum, is seen by neither the grid nor the
// Hamiltonian eigenvalues of a model whose residues cancel (a 19-pole fit of an inductor, 1.00007
// over 4 % of an octave at 6.5 GHz).
inline constexpr int step_sweep_density = 24, verdict_sweep_density = 96;
// Samples whose bounds, with the grid's curvature, show them and their intervals free of
// violations keep those bounds (below 1) as their values; with `exact_largest` every sample
// between the refinement's threshold and 1 gets its exact value, for callers that read the
// result when no violation is found.
double sweep_violations(const ComplexVector& poles, const std::vector<CMatrix>& matrices, const CVector& eigenvalues,
                        double frequency_scaling, std::vector<double>& peaks, int per_decade = step_sweep_density,
                        bool exact_largest = false);

// Frequencies (in the model's unit) spread geometrically, 24 per decade, from a hundredth of
// the smallest pole magnitude to a hundred times the largest, and 0; with `both_signs` also
// their negatives (a model with complex residues differs on the two halves of the axis).
// Empty without a pole of nonzero magnitude.
std::vector<double> axis_samples(const ComplexVector& poles, double frequency_scaling, bool both_signs);

// The Hamiltonian of the realisation (A, B, C, D):
//   [A + B R^-1 D' C,   B R^-1 B'              ]
//   [-C' Q^-1 C,        -A' - C' D R^-1 B'      ]   with R = I - D'D, Q = I - DD'.
template <class Matrix>
Matrix hamiltonian_of(const Matrix& A, const Matrix& B, const Matrix& C, const Matrix& D) {
    const Index n = A.rows(), n_in = D.cols(), n_out = D.rows();
    const Matrix R_inv = (Matrix::Identity(n_in, n_in) - D.adjoint() * D).inverse();
    const Matrix Q_inv = (Matrix::Identity(n_out, n_out) - D * D.adjoint()).inverse();
    const Matrix BR = B * R_inv;
    Matrix H(2 * n, 2 * n);
    H.topLeftCorner(n, n) = A + BR * D.adjoint() * C;
    H.topRightCorner(n, n) = BR * B.adjoint();
    H.bottomLeftCorner(n, n) = -(C.adjoint() * Q_inv * C);
    H.bottomRightCorner(n, n) = -A.adjoint() - C.adjoint() * D * BR.adjoint();
    return H;
}

Eigen::MatrixXd hamiltonian(const Eigen::MatrixXd& A, const Eigen::MatrixXd& B, const Eigen::MatrixXd& C,
                            const Eigen::MatrixXd& D);
CMatrix hamiltonian(const CMatrix& A, const CMatrix& B, const CMatrix& C, const CMatrix& D);

// The eigenvalues of the Hamiltonian in real arithmetic, when the model has a real
// realisation (NaN when the solver fails); false, with the eigenvalues untouched, otherwise.
bool real_hamiltonian_eigenvalues(const ComplexVector& poles, const std::vector<CMatrix>& matrices,
                                  CVector& eigenvalues);

// The (real, imaginary) entries of each parameter block at one value of s: a block's entry
// for element e sits in the element's real-part and imaginary-part rows.
template <bool Real, bool Feedthrough>
void basis_blocks(Complex s, const ComplexVector& poles, std::vector<std::pair<double, double>>& blocks) {
    blocks.clear();
    for (Complex p : poles) {
        if constexpr (Real) {
            if (!(p.imag() >= 0.0)) continue;  // trailing members (and NaN) carry no block
            const Complex a = 1.0 / (s - p);
            if (p.imag() > 0.0) {
                const Complex g = 1.0 / (s - std::conj(p));
                blocks.emplace_back((a + g).real(), (a + g).imag());
                blocks.emplace_back(-(a - g).imag(), (a - g).real());
            } else {
                blocks.emplace_back(a.real(), a.imag());
            }
        } else {
            const Complex a = 1.0 / (s - p);
            blocks.emplace_back(a.real(), a.imag());
            blocks.emplace_back(-a.imag(), a.real());
        }
    }
    if constexpr (Feedthrough) {
        blocks.emplace_back(1.0, 0.0);
        if constexpr (!Real) blocks.emplace_back(0.0, 1.0);
    }
}

template <bool Real, bool Feedthrough>
std::size_t block_count(const ComplexVector& poles) {
    std::vector<std::pair<double, double>> blocks;
    basis_blocks<Real, Feedthrough>(Complex(0.0, 0.0), poles, blocks);
    return blocks.size();
}

// Adds the step `scale` x (parameter blocks as laid out by the perturbation basis) to the
// residue matrices: a conjugate pair's partner gets the conjugate change.
template <bool Real, bool Feedthrough>
void apply_step(const ComplexVector& poles, std::vector<CMatrix>& M, std::size_t n_in, std::size_t n_out,
                const Eigen::VectorXd& x, double scale) {
    const std::size_t N = poles.size(), nelem = n_in * n_out;
    CMatrix& D = M[N];
    if constexpr (Real) {
        std::size_t b = 0;
        for (std::size_t k = 0; k < N; ++k) {
            const Complex p = poles[k];
            if (!(p.imag() >= 0.0)) continue;
            std::size_t partner = N;
            if (p.imag() > 0.0)
                for (std::size_t j = 0; j < N; ++j)
                    if (poles[j].real() == p.real() && poles[j].imag() == -p.imag()) {
                        partner = j;
                        break;
                    }
            for (std::size_t i = 0; i < n_out; ++i)
                for (std::size_t j = 0; j < n_in; ++j) {
                    const std::size_t e = i * n_in + j;
                    const Index r = static_cast<Index>(i), c = static_cast<Index>(j);
                    const double re = scale * x[static_cast<Index>(nelem * b + e)];
                    M[k](r, c) += re;
                    if (partner < N) M[partner](r, c) += re;
                    if (p.imag() > 0.0) {
                        const double im = scale * x[static_cast<Index>(nelem * (b + 1) + e)];
                        M[k](r, c) += Complex(0.0, im);
                        if (partner < N) M[partner](r, c) -= Complex(0.0, im);
                    }
                }
            b += p.imag() > 0.0 ? 2 : 1;
        }
        if constexpr (Feedthrough) {
            for (std::size_t i = 0; i < n_out; ++i)
                for (std::size_t j = 0; j < n_in; ++j)
                    D(static_cast<Index>(i), static_cast<Index>(j)) +=
                        scale * x[static_cast<Index>(nelem * b + i * n_in + j)];
        }
    } else {
        const std::size_t last = Feedthrough ? N + 1 : N;
        for (std::size_t k = 0; k < last; ++k)
            for (std::size_t i = 0; i < n_out; ++i)
                for (std::size_t j = 0; j < n_in; ++j) {
                    const std::size_t e = i * n_in + j;
                    M[k](static_cast<Index>(i), static_cast<Index>(j)) +=
                        scale * Complex(x[static_cast<Index>(2 * nelem * k + e)],
                                        x[static_cast<Index>(2 * nelem * k + nelem + e)]);
                }
    }
}

// The singular triplets of H whose values are at least `floor`, from the Hermitian eigenvalue
// problem of the smaller Gram matrix (a tenth of a Jacobi SVD's time for the sizes of many
// ports): u = H v / sigma, or v = H' u / sigma. Values near 1 keep full accuracy this way, and
// only those are asked for.
void singular_triplets_above(const CMatrix& H, double floor, Eigen::VectorXd& sigma, CMatrix& U, CMatrix& V);

// One linearised row of an enforcement step, Re(u' dH v) at one frequency (or at infinity for a
// feedthrough row): its coefficient on the parameter of block b and element e = i n_in + j is
// Re(w_e) re[b] - Im(w_e) im[b], with w_e = conj(u_i) v_j and (re, im) the basis blocks there.
struct StepRow {
    CVector u, v;
    Eigen::VectorXd re, im;
};

// The cost G of a step scaled to unit diagonal (by `d`), with the general method's ridge, and
// factored; false where the factor fails.
bool factor_scaled_cost(const Eigen::MatrixXd& G, Eigen::VectorXd& d, Eigen::LDLT<Eigen::MatrixXd>& ldlt);

// The step's program, min x'(G o I)x/2 subject to the rows <= upper, with the cost the same
// block Gram matrix G for every element (as the perturbation's cost is): its dual matrix comes
// from products of the rows' singular vectors and of their basis blocks, without the rows
// themselves, which hold every element of every parameter block. False where the dual does
// not settle or its answer misses a row.
bool solve_structured_step(const Eigen::MatrixXd& G, const std::vector<StepRow>& rows, const Eigen::VectorXd& upper,
                           std::size_t n_in, std::size_t n_out, Eigen::VectorXd& x);

// Before each step, feedthrough singular values of exactly 1 are put `margin` below 1.
inline void keep_feedthrough_off_one(CMatrix& D, double margin) {
    if (D.size() == 0 || !D.allFinite()) return;
    Eigen::JacobiSVD<CMatrix> svd(D, Eigen::ComputeThinU | Eigen::ComputeThinV);
    Eigen::VectorXd sigma = svd.singularValues();
    for (Eigen::Index k = 0; k < sigma.size(); ++k)
        if (sigma[k] == 1.0) sigma[k] = 1.0 - margin;
    D = svd.matrixU() * sigma.cast<std::complex<double>>().asDiagonal() * svd.matrixV().adjoint();
}

// The points where steps found violations, kept ascending and distinct, thinned evenly to at
// most `most` once they grow past it.
inline void remember_constrained(std::vector<double>& points, std::size_t most) {
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    if (points.size() <= most) return;
    const std::size_t stride = (points.size() + most - 1) / most;
    std::vector<double> thinned;
    for (std::size_t k = 0; k < points.size(); k += stride) thinned.push_back(points[k]);
    points.swap(thinned);
}

}  // namespace zolt::passivity_detail

namespace zolt {

template <bool Real, bool Feedthrough>
void assemble_perturbation_basis(const std::vector<double>& frequencies, const ComplexVector& poles,
                                 const std::vector<Eigen::MatrixXcd>& matrices, double frequency_scaling,
                                 QpSparse& E) {
    using namespace passivity_detail;
    const std::size_t nelem = static_cast<std::size_t>(matrices.front().rows() * matrices.front().cols());
    const std::size_t columns = nelem * block_count<Real, Feedthrough>(poles);
    std::vector<Triplet> triplets;
    std::vector<std::pair<double, double>> blocks;
    for (std::size_t m = 0; m < frequencies.size(); ++m) {
        basis_blocks<Real, Feedthrough>(Complex(0.0, -frequency_scaling * frequencies[m]), poles, blocks);
        const std::size_t row = 2 * nelem * m;
        for (std::size_t b = 0; b < blocks.size(); ++b) {
            const bool is_imaginary_d = Feedthrough && !Real && b + 1 == blocks.size();
            const bool is_real_d = Feedthrough && b + (Real ? 1 : 2) == blocks.size();
            for (std::size_t e = 0; e < nelem; ++e) {
                const int column = static_cast<int>(nelem * b + e);
                if (!is_imaginary_d) triplets.emplace_back(static_cast<int>(row + e), column, blocks[b].first);
                if (!is_real_d) triplets.emplace_back(static_cast<int>(row + nelem + e), column, blocks[b].second);
            }
        }
    }
    E.resize(static_cast<Index>(2 * nelem * frequencies.size()), static_cast<Index>(columns));
    E.setFromTriplets(triplets.begin(), triplets.end());
}

template <bool Real, bool Feedthrough>
Eigen::MatrixXd perturbation_block_gram(const std::vector<double>& frequencies, const ComplexVector& poles,
                                        double frequency_scaling) {
    using namespace passivity_detail;
    const std::size_t count = block_count<Real, Feedthrough>(poles);
    Eigen::MatrixXd G = Eigen::MatrixXd::Zero(static_cast<Index>(count), static_cast<Index>(count));
    std::vector<std::pair<double, double>> blocks;
    Eigen::VectorXd re(static_cast<Index>(count)), im(static_cast<Index>(count));
    for (double f : frequencies) {
        basis_blocks<Real, Feedthrough>(Complex(0.0, -frequency_scaling * f), poles, blocks);
        for (std::size_t b = 0; b < count; ++b) {
            re[static_cast<Index>(b)] = blocks[b].first;
            im[static_cast<Index>(b)] = blocks[b].second;
        }
        G.noalias() += re * re.transpose();
        G.noalias() += im * im.transpose();
    }
    return G;
}

template <bool Real, bool Feedthrough>
QpSparse perturbation_gram(const std::vector<double>& frequencies, const ComplexVector& poles, std::size_t nelem,
                           double frequency_scaling) {
    using namespace passivity_detail;
    const std::size_t count = block_count<Real, Feedthrough>(poles);
    const Eigen::MatrixXd G = perturbation_block_gram<Real, Feedthrough>(frequencies, poles, frequency_scaling);
    std::vector<Triplet> triplets;
    triplets.reserve(count * count * nelem);
    for (std::size_t b2 = 0; b2 < count; ++b2)
        for (std::size_t b1 = 0; b1 < count; ++b1) {
            const double value = G(static_cast<Index>(b1), static_cast<Index>(b2));
            if (value == 0.0) continue;
            for (std::size_t e = 0; e < nelem; ++e)
                triplets.emplace_back(static_cast<int>(nelem * b1 + e), static_cast<int>(nelem * b2 + e), value);
        }
    QpSparse P(static_cast<Index>(nelem * count), static_cast<Index>(nelem * count));
    P.setFromTriplets(triplets.begin(), triplets.end());
    return P;
}

// The two parts of a step's cost: the change of the response at the caller's frequencies and
// along the whole axis (its samples weighed together as the caller's), over all parameters and,
// the same for every element, as the block Gram matrix whose product with the identity of the
// elements it is.
template <bool Real, bool Feedthrough>
struct StepCosts {
    QpSparse P_band, P_axis;
    Eigen::MatrixXd G_band, G_axis;
    StepCosts(const std::vector<double>& frequencies, const ComplexVector& poles, std::size_t nelem,
              double frequency_scaling)
        : P_band(perturbation_gram<Real, Feedthrough>(frequencies, poles, nelem, frequency_scaling)),
          G_band(perturbation_block_gram<Real, Feedthrough>(frequencies, poles, frequency_scaling)) {
        const std::vector<double> axis = passivity_detail::axis_samples(poles, frequency_scaling, !Real);
        if (axis.empty()) return;
        const double weight = static_cast<double>(frequencies.size()) / static_cast<double>(axis.size());
        P_axis = weight * perturbation_gram<Real, Feedthrough>(axis, poles, nelem, frequency_scaling);
        G_axis = weight * perturbation_block_gram<Real, Feedthrough>(axis, poles, frequency_scaling);
    }
    // The band's cost plus `axis_weight` times the axis's.
    QpSparse cost(double axis_weight) const {
        return P_axis.nonZeros() > 0 ? QpSparse(P_band + axis_weight * P_axis) : P_band;
    }
    Eigen::MatrixXd gram(double axis_weight) const {
        return P_axis.nonZeros() > 0 ? Eigen::MatrixXd(G_band + axis_weight * G_axis) : G_band;
    }
};

template <bool Real, bool Feedthrough>
double passivity_enforcement_loop(ComplexVector& poles, std::vector<ComplexVector>& entries, std::size_t n_in,
                                  std::size_t n_out, const std::vector<double>& frequencies,
                                  std::uint64_t max_iterations, double frequency_scaling, double feedthrough_margin,
                                  double band_margin, const FitInterrupt& interrupted, bool persistent) {
    using namespace passivity_detail;
    for (Complex& p : poles) p = Complex(-std::fabs(p.real()), p.imag());
    const std::size_t N = poles.size();
    std::vector<CMatrix> M = residue_matrices(entries, n_in, n_out, N);
    CMatrix& D = M[N];
    const std::size_t nelem = n_in * n_out;
    // The cost of a step is the change of the response at the caller's frequencies, and, with a
    // small weight, along the whole axis: measured in the band alone, residues of poles far
    // from it, or of pairs that cancel in it, move almost for free, and a step then satisfies
    // its constraints with changes of hundreds that raise the response elsewhere far above
    // where it was (a 20-pole fit peaking at 94 out of band went to 768 in one step, and no
    // shorter step improved on it). The axis samples together weigh `axis_weight` of the
    // caller's. The weight starts small and grows tenfold after each step that did not take
    // at least half of the peak's excess over 1 away, as a trust region shrinks: weighed
    // heavily from the start, a peak far out of band that a few far residues would take down
    // costs the band instead (the passive search of a one-port whose 4-pole fit peaks at 10 out
    // of band ended at 1.1e-4 with 17 poles, and ends at 2.1e-5 with 12).
    constexpr double first_axis_weight = 1e-6, last_axis_weight = 1e-3;
    double axis_weight = first_axis_weight;
    const StepCosts<Real, Feedthrough> costs(frequencies, poles, nelem, frequency_scaling);
    const QpSparse& P_band = costs.P_band;
    auto step_cost = [&]() { return costs.cost(axis_weight); };
    auto step_gram = [&]() { return costs.gram(axis_weight); };
    QpSparse P = step_cost();
    const Eigen::VectorXd q = Eigen::VectorXd::Zero(P.cols());
    const std::size_t pole_blocks = block_count<Real, false>(poles);

    if constexpr (!Feedthrough) {
        const Eigen::VectorXd sigma = singular_values(D);
        for (Index k = 0; k < sigma.size(); ++k)
            if (sigma[k] > 1.0 || std::isnan(sigma[k]) || (sigma[k] == 1.0 && N > 0)) return infinity;
        if (N == 0) return 0.0;
    }

    double accumulated = 0.0;
    CVector eigenvalues;
    std::vector<double> crossings;
    std::vector<std::int64_t> bands;
    // A failed enforcement hands back the iterate nearest to passive (the input unless a step
    // improved on it), never a model that a step pushed further away.
    std::vector<CMatrix> best = M;
    double best_peak = infinity;
    auto give_up = [&] {
        residue_matrices_to_array(best, n_in, n_out, entries);
        return infinity;
    };
    // The step to apply: x scaled, its share of the accumulated perturbation returned.
    auto apply = [&](const Eigen::VectorXd& x, double scale) {
        apply_step<Real, Feedthrough>(poles, M, n_in, n_out, x, scale);
        return scale * std::sqrt(x.dot(P_band * x) / (2.0 * static_cast<double>(n_in * n_out * frequencies.size())));
    };
    // A full step that leaves the model further from passive than before (the linearisation
    // overshoots where singular values bend sharply) is taken back and retried at half the
    // length, a few times, before the loop goes on from whatever it reached.
    constexpr int max_halvings = 5;
    // Without `persistent` the sweep's violations are constrained at fewer places: each is a row
    // of every remaining quadratic program.
    constexpr std::size_t quick_sweep_rows = 48;
    std::vector<CMatrix> before_step;
    Eigen::VectorXd last_x;
    double last_peak = infinity, step_scale = 1.0, step_share = 0.0;
    int halvings = 0;
    bool stepped = false;
    std::vector<double> sweep_peaks;
    // Where earlier steps found violations (ascending, at most `most_remembered`): each later
    // step keeps the singular values there that come within `remembered_floor` of 1 below 1.
    std::vector<double> constrained_before;
    constexpr std::size_t most_remembered = 64;
    constexpr double remembered_floor = 0.999;
    for (std::uint64_t step = 0;; ++step) {
        if constexpr (Feedthrough) keep_feedthrough_off_one(D, feedthrough_margin);
        // The sweep finds the violations that drive the steps. The Hamiltonian eigenvalues, an
        // eigenvalue problem of order 2 N n_in that costs many sweeps, are asked for only where
        // the sweep sees no violation: to confirm a passive model, or to find the bands that
        // fall between its samples.
        eigenvalues.resize(0);
        crossings.clear();
        bands.assign(1, 0);
        double swept = sweep_violations(poles, M, eigenvalues, frequency_scaling, sweep_peaks);
        double peak = swept;
        if (sweep_peaks.empty()) {
            hamiltonian_eigenvalues(poles, M, eigenvalues);
            if (eigenvalues.hasNaN()) return give_up();
            const std::int64_t total = passivity_bands(poles, M, eigenvalues, crossings, bands, frequency_scaling);
            // With the eigenvalues' frequencies among its samples, as the passivity test sweeps.
            swept = sweep_violations(poles, M, eigenvalues, frequency_scaling, sweep_peaks, verdict_sweep_density);
            if (total == 0 && sweep_peaks.empty()) {
                residue_matrices_to_array(M, n_in, n_out, entries);
                return accumulated;
            }
            // The peak then steers the steps: the bounds that sufficed for the verdict are
            // replaced by exact values.
            if (sweep_peaks.empty())
                swept = sweep_violations(poles, M, eigenvalues, frequency_scaling, sweep_peaks, verdict_sweep_density,
                                         true);
            peak = std::max(violation_peak(poles, M, crossings, bands, frequency_scaling), swept);
        }
        if (stepped && !(peak - 1.0 <= 0.5 * (last_peak - 1.0)) && halvings == 0 && axis_weight < last_axis_weight) {
            axis_weight = std::min(last_axis_weight, 10.0 * axis_weight);
            P = step_cost();
        }
        if (persistent && stepped && !(peak <= last_peak) && halvings < max_halvings) {
            M = before_step;
            accumulated -= step_share;
            step_scale *= 0.5;
            ++halvings;
            step_share = apply(last_x, step_scale);
            accumulated += step_share;
            --step;  // the same step, shorter
            continue;
        }
        if (peak < best_peak) {
            best_peak = peak;
            best = M;
        }
        if (step == max_iterations || (interrupted && interrupted())) return give_up();
        // Constraints at the inner bands' centres and at the peaks the sweep found, which
        // include the bands the eigenvalues failed to bound.
        std::vector<double> midpoints = band_midpoints(crossings, bands);
        if (!persistent && sweep_peaks.size() > quick_sweep_rows) {
            const std::size_t stride = (sweep_peaks.size() + quick_sweep_rows - 1) / quick_sweep_rows;
            std::vector<double> thinned;
            for (std::size_t k = 0; k < sweep_peaks.size(); k += stride) thinned.push_back(sweep_peaks[k]);
            sweep_peaks.swap(thinned);
        }
        midpoints.insert(midpoints.end(), sweep_peaks.begin(), sweep_peaks.end());
        std::sort(midpoints.begin(), midpoints.end());
        midpoints.erase(std::unique(midpoints.begin(), midpoints.end()), midpoints.end());
        // The places earlier steps constrained stay constrained: a step that pushes down only
        // the violations of the moment lets the response rise where the step before pushed it
        // down, and the steps then zig-zag between two sets of violations, the peak shrinking
        // by a tenth a step (a 2-pole fit of 16 ports at 5 frequencies went 4.5, 9.8, 3.0, 8.2,
        // ... and was still at 1.3 after 20 steps).
        const std::size_t current_count = midpoints.size();
        for (double f : constrained_before)
            if (!std::binary_search(midpoints.begin(), midpoints.begin() + static_cast<std::ptrdiff_t>(current_count), f))
                midpoints.push_back(f);

        // Linearised singular values at the band midpoints, on the change of the response.
        std::vector<double> bounds;
        std::vector<StepRow> step_rows;
        // The midpoint of each band row, for the general methods' rows.
        std::vector<std::size_t> row_midpoints;
        int row = 0;
        std::vector<std::pair<double, double>> point_blocks;
        for (std::size_t m = 0; m < midpoints.size(); ++m) {
            const Complex s(0.0, -frequency_scaling * midpoints[m]);
            const CMatrix H = response(poles, M, s);
            if (!H.allFinite()) continue;
            const double floor = m < current_count ? 1.0 : remembered_floor;
            Eigen::VectorXd sigma;
            CMatrix left, right;
            singular_triplets_above(H, floor, sigma, left, right);
            basis_blocks<Real, Feedthrough>(s, poles, point_blocks);
            for (Index k = 0; k < sigma.size(); ++k) {
                bounds.push_back(1.0 - sigma[k] - band_margin);
                StepRow step_row{left.col(k), right.col(k),
                                 Eigen::VectorXd(static_cast<Index>(point_blocks.size())),
                                 Eigen::VectorXd(static_cast<Index>(point_blocks.size()))};
                for (std::size_t b = 0; b < point_blocks.size(); ++b) {
                    step_row.re[static_cast<Index>(b)] = point_blocks[b].first;
                    step_row.im[static_cast<Index>(b)] = point_blocks[b].second;
                }
                step_rows.push_back(std::move(step_row));
                row_midpoints.push_back(m);
                ++row;
            }
        }
        const int band_rows = row;
        std::vector<Triplet> feedthrough_rows;
        if constexpr (Feedthrough) {
            if (D.size() > 0 && D.allFinite()) {
                Eigen::JacobiSVD<CMatrix> svd(D, Eigen::ComputeThinU | Eigen::ComputeThinV);
                const Eigen::VectorXd& sigma = svd.singularValues();
                const std::size_t d_block = pole_blocks;
                const Index count = static_cast<Index>(block_count<Real, Feedthrough>(poles));
                for (Index k = 0; k < sigma.size(); ++k) {
                    if (!(sigma[k] >= 1.0)) continue;
                    bounds.push_back(1.0 - sigma[k] - feedthrough_margin);
                    StepRow step_row{svd.matrixU().col(k), svd.matrixV().col(k), Eigen::VectorXd::Zero(count),
                                     Eigen::VectorXd::Zero(count)};
                    step_row.re[static_cast<Index>(d_block)] = 1.0;
                    if constexpr (!Real) step_row.im[static_cast<Index>(d_block + 1)] = 1.0;
                    step_rows.push_back(std::move(step_row));
                    for (std::size_t i = 0; i < n_out; ++i)
                        for (std::size_t j = 0; j < n_in; ++j) {
                            const Complex w = std::conj(svd.matrixU()(static_cast<Index>(i), k)) *
                                              svd.matrixV()(static_cast<Index>(j), k);
                            const std::size_t e = i * n_in + j;
                            feedthrough_rows.emplace_back(row, static_cast<int>(nelem * d_block + e), w.real());
                            if constexpr (!Real)
                                feedthrough_rows.emplace_back(row, static_cast<int>(nelem * (d_block + 1) + e),
                                                              -w.imag());
                        }
                    ++row;
                }
            }
        }
        const Eigen::VectorXd lower = Eigen::VectorXd::Constant(row, -infinity);
        const Eigen::VectorXd upper = Eigen::Map<const Eigen::VectorXd>(bounds.data(), row);
        // The rows as a sparse matrix, for the general methods: every element of every parameter
        // block in each row, which costs the structured solve's products many times over, and
        // is built only where those methods are asked.
        QpSparse A;
        bool have_A = false;
        auto build_A = [&]() {
            if (have_A) return;
            have_A = true;
            std::vector<Triplet> triplets;
            triplets.reserve(2 * nelem * static_cast<std::size_t>(band_rows));
            for (int r = 0; r < band_rows; ++r) {
                const StepRow& step_row = step_rows[static_cast<std::size_t>(r)];
                const std::size_t m = row_midpoints[static_cast<std::size_t>(r)];
                for (std::size_t i = 0; i < n_out; ++i)
                    for (std::size_t j = 0; j < n_in; ++j) {
                        const Complex w = step_row.v[static_cast<Index>(j)] * std::conj(step_row.u[static_cast<Index>(i)]);
                        const std::size_t e = i * n_in + j;
                        triplets.emplace_back(r, static_cast<int>(2 * nelem * m + e), w.real());
                        triplets.emplace_back(r, static_cast<int>(2 * nelem * m + nelem + e), -w.imag());
                    }
            }
            QpSparse C(band_rows, static_cast<Index>(2 * nelem * midpoints.size()));
            C.setFromTriplets(triplets.begin(), triplets.end());
            QpSparse E_mid;
            assemble_perturbation_basis<Real, Feedthrough>(midpoints, poles, M, frequency_scaling, E_mid);
            QpSparse A_bands = C * E_mid;
            std::vector<Triplet> rows;
            for (int j = 0; j < A_bands.outerSize(); ++j)
                for (QpSparse::InnerIterator it(A_bands, j); it; ++it) rows.emplace_back(it.row(), j, it.value());
            rows.insert(rows.end(), feedthrough_rows.begin(), feedthrough_rows.end());
            A.resize(row, P.cols());
            A.setFromTriplets(rows.begin(), rows.end());
        };

        Eigen::VectorXd x;
        // An infeasibility certificate leaves a NaN solution: that step fails like a failed solve.
        // A program the exact method cannot solve at this weight is mostly one whose far
        // residues the band does not pin down: weighed more along the axis, it is solved
        // exactly in a fraction of the iterations' time.
        bool solved = false;
        for (;;) {
            solved = solve_structured_step(step_gram(), step_rows, upper, n_in, n_out, x) && x.allFinite();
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

        constrained_before.insert(constrained_before.end(), midpoints.begin(),
                                  midpoints.begin() + static_cast<std::ptrdiff_t>(current_count));
        remember_constrained(constrained_before, most_remembered);
        before_step = M;
        last_x = x;
        last_peak = peak;
        step_scale = 1.0;
        halvings = 0;
        stepped = true;
        step_share = apply(x, 1.0);
        accumulated += step_share;
    }
}

}  // namespace zolt

// Instantiates one variant; a unit expands it once, at file scope.
#define QUARVANE_PASSIVITY_INSTANCES(RE, FT)                                                                     \
    namespace zolt {                                                                                             \
    template void assemble_perturbation_basis<RE, FT>(const std::vector<double>&, const ComplexVector&,           \
                                                      const std::vector<Eigen::MatrixXcd>&, double, QpSparse&);   \
    template QpSparse perturbation_gram<RE, FT>(const std::vector<double>&, const ComplexVector&, std::size_t,     \
                                                double);                                                         \
    template double passivity_enforcement_loop<RE, FT>(ComplexVector&, std::vector<ComplexVector>&, std::size_t,   \
                                                       std::size_t, const std::vector<double>&, std::uint64_t,   \
                                                       double, double, double, const FitInterrupt&, bool);       \
    }

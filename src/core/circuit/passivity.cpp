// Passivity test and enforcement of pole-residue models.
#include "core/circuit/passivity.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <Eigen/SVD>

namespace zolt {

namespace {

using Eigen::Index;
using CMatrix = Eigen::MatrixXcd;
using CVector = Eigen::VectorXcd;
using Triplet = Eigen::Triplet<double, int>;
constexpr double infinity = std::numeric_limits<double>::infinity();

// The SVD leaves its values unset for input that is not finite: such a matrix has NaN
// singular values, which count as neither above nor at 1.
Eigen::VectorXd singular_values(const CMatrix& m) {
    if (m.rows() == 0 || m.cols() == 0) return Eigen::VectorXd(0);
    if (!m.allFinite()) return Eigen::VectorXd::Constant(std::min(m.rows(), m.cols()), std::nan(""));
    return Eigen::JacobiSVD<CMatrix>(m).singularValues();
}

std::int64_t count_at_least_one(const Eigen::VectorXd& values) {
    std::int64_t count = 0;
    for (Index i = 0; i < values.size(); ++i) count += values[i] >= 1.0;
    return count;
}

// 1 / z, scaled by the larger magnitude of its parts against overflow.
Complex scaled_inverse(Complex z) {
    const double scale = std::max(std::fabs(z.real()), std::fabs(z.imag()));
    const double re = z.real() / scale, im = z.imag() / scale;
    const double denominator = re * re + im * im;
    return Complex(re / denominator / scale, -im / denominator / scale);
}

// H(s) = D + sum_k M_k / (s - p_k).
CMatrix response(const ComplexVector& poles, const std::vector<CMatrix>& matrices, Complex s) {
    CMatrix h = matrices[poles.size()];
    for (std::size_t k = 0; k < poles.size(); ++k) h += matrices[k] * scaled_inverse(s - poles[k]);
    return h;
}

bool finite_model(const ComplexVector& poles, const std::vector<ComplexVector>& entries) {
    for (Complex p : poles)
        if (!std::isfinite(p.real()) || !std::isfinite(p.imag())) return false;
    for (const auto& row : entries)
        for (Complex r : row)
            if (!std::isfinite(r.real()) || !std::isfinite(r.imag())) return false;
    return true;
}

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

namespace {

// The Hamiltonian of the realisation (A, B, C, D):
//   [A + B R^-1 D' C,   B R^-1 B'              ]
//   [-C' Q^-1 C,        -A' - C' D R^-1 B'      ]   with R = I - D'D, Q = I - DD'.
template <class Matrix>
Matrix hamiltonian(const Matrix& A, const Matrix& B, const Matrix& C, const Matrix& D) {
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

bool real_matrix(const CMatrix& m) { return (m.imag().array() == 0.0).all(); }

// For a model whose poles and residues come in exact conjugate pairs (real poles with real
// residues, a real feedthrough), the real realisation: a pair p = a + ib with residues R is
// the block A = [aI, -bI; bI, aI], B = [I; 0], C = [2 Re R, -2 Im R]. It is similar to the
// complex one, so its Hamiltonian has the same eigenvalues, found in real arithmetic.
bool real_realisation(const ComplexVector& poles, const std::vector<CMatrix>& M, Eigen::MatrixXd& A,
                      Eigen::MatrixXd& B, Eigen::MatrixXd& C) {
    const std::size_t N = poles.size();
    const Index n_out = M[N].rows(), n_in = M[N].cols(), n = static_cast<Index>(N) * n_in;
    if (!real_matrix(M[N])) return false;
    A = Eigen::MatrixXd::Zero(n, n);
    B = Eigen::MatrixXd::Zero(n, n_in);
    C = Eigen::MatrixXd::Zero(n_out, n);
    const Eigen::MatrixXd I = Eigen::MatrixXd::Identity(n_in, n_in);
    std::vector<bool> used(N, false);
    Index at = 0;
    for (std::size_t k = 0; k < N; ++k) {
        if (used[k]) continue;
        used[k] = true;
        const Complex p = poles[k];
        if (p.imag() == 0.0) {
            if (!real_matrix(M[k])) return false;
            A.block(at, at, n_in, n_in) = p.real() * I;
            B.middleRows(at, n_in) = I;
            C.middleCols(at, n_in) = M[k].real();
            at += n_in;
            continue;
        }
        std::size_t j = k + 1;
        while (j < N && (used[j] || poles[j] != std::conj(p))) ++j;
        if (j == N || M[j] != M[k].conjugate()) return false;
        used[j] = true;
        A.block(at, at, n_in, n_in) = p.real() * I;
        A.block(at, at + n_in, n_in, n_in) = -p.imag() * I;
        A.block(at + n_in, at, n_in, n_in) = p.imag() * I;
        A.block(at + n_in, at + n_in, n_in, n_in) = p.real() * I;
        B.middleRows(at, n_in) = I;
        C.middleCols(at, n_in) = 2.0 * M[k].real();
        C.middleCols(at + n_in, n_in) = -2.0 * M[k].imag();
        at += 2 * n_in;
    }
    return true;
}

}  // namespace

void hamiltonian_eigenvalues(const ComplexVector& poles, const std::vector<CMatrix>& matrices, CVector& eigenvalues) {
    const Index N = static_cast<Index>(poles.size());
    const CMatrix& D = matrices[static_cast<std::size_t>(N)];
    const Index n_out = D.rows(), n_in = D.cols(), n = N * n_in;
    if (n == 0) {
        eigenvalues.resize(0);
        return;
    }
    // A feedthrough singular value of exactly 1 makes R and Q singular; the test refuses such
    // a model through its outer bands, and the eigenvalues carry no information.
    const CVector not_a_number = CVector::Constant(2 * n, Complex(std::nan(""), std::nan("")));
    Eigen::MatrixXd Ar, Br, Cr;
    if (real_realisation(poles, matrices, Ar, Br, Cr)) {
        const Eigen::MatrixXd H = hamiltonian<Eigen::MatrixXd>(Ar, Br, Cr, D.real());
        if (!H.allFinite()) {
            eigenvalues = not_a_number;
        } else {
            Eigen::EigenSolver<Eigen::MatrixXd> solver(H, false);
            // Without convergence the solver leaves no eigenvalues.
            eigenvalues = solver.info() == Eigen::Success ? CVector(solver.eigenvalues()) : not_a_number;
        }
    } else {
        // The complex realisation: one state block p_k I per pole, B stacking identities.
        CMatrix A = CMatrix::Zero(n, n), B(n, n_in), C(n_out, n);
        for (Index k = 0; k < N; ++k) {
            A.block(k * n_in, k * n_in, n_in, n_in).diagonal().setConstant(poles[static_cast<std::size_t>(k)]);
            B.middleRows(k * n_in, n_in).setIdentity();
            C.middleCols(k * n_in, n_in) = matrices[static_cast<std::size_t>(k)];
        }
        const CMatrix H = hamiltonian<CMatrix>(A, B, C, D);
        if (!H.allFinite()) {
            eigenvalues = not_a_number;
        } else {
            Eigen::ComplexEigenSolver<CMatrix> solver(H, false);
            eigenvalues = solver.info() == Eigen::Success ? solver.eigenvalues() : not_a_number;
        }
    }
    // NaN parts sort as the lowest values, keeping the order a strict weak ordering.
    auto key = [](double v) { return std::isnan(v) ? -infinity : v; };
    std::stable_sort(eigenvalues.data(), eigenvalues.data() + eigenvalues.size(), [&](Complex a, Complex b) {
        if (key(a.imag()) != key(b.imag())) return key(a.imag()) > key(b.imag());
        return key(a.real()) > key(b.real());
    });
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
        m[static_cast<std::size_t>(k) + 1] = count_at_least_one(singular_values(response(poles, matrices, s)));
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
    return passivity_bands(poles, matrices, eigenvalues, crossings, bands, frequency_scaling) == 0;
}

std::vector<double> band_midpoints(const std::vector<double>& crossings, const std::vector<std::int64_t>& bands) {
    std::vector<double> result;
    for (std::size_t l = 1; l < crossings.size(); ++l)
        if (bands[l] != 0) result.push_back((crossings[l - 1] + crossings[l]) / 2.0);
    return result;
}

template <bool Real, bool Feedthrough>
void assemble_perturbation_basis(const std::vector<double>& frequencies, const ComplexVector& poles,
                                 const std::vector<CMatrix>& matrices, double frequency_scaling, QpSparse& E) {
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
QpSparse perturbation_gram(const std::vector<double>& frequencies, const ComplexVector& poles, std::size_t nelem,
                           double frequency_scaling) {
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

int solve_qp_osqp(const QpSparse& P, const Eigen::VectorXd& q, const QpSparse& A, const Eigen::VectorXd& l,
                  const Eigen::VectorXd& u, Eigen::VectorXd& x) {
    QpResult result;
    int code = qp_solve(upper_triangle(P), q, A, l, u, QpSettings(), result);
    if (code != qp_no_error) return code;
    x = std::move(result.x);
    return 0;
}

namespace {

// How far a model is from passive: the largest singular value found in its violation bands,
// sampled evenly across each band and at the resonance of every pole that falls inside one
// (where narrow peaks sit). An outer band, which tends to D, contributes D's own values. Used
// only to compare the iterates of one enforcement with each other.
double violation_peak(const ComplexVector& poles, const std::vector<CMatrix>& matrices,
                      const std::vector<double>& crossings, const std::vector<std::int64_t>& bands,
                      double frequency_scaling) {
    constexpr int samples = 16;
    double peak = 0.0;
    auto sample = [&](double f) {
        const Eigen::VectorXd sigma = singular_values(response(poles, matrices, Complex(0.0, -frequency_scaling * f)));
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

}  // namespace

template <bool Real, bool Feedthrough>
double passivity_enforcement_loop(ComplexVector& poles, std::vector<ComplexVector>& entries, std::size_t n_in,
                                  std::size_t n_out, const std::vector<double>& frequencies,
                                  std::uint64_t max_iterations, double frequency_scaling, double feedthrough_margin,
                                  double band_margin, const FitInterrupt& interrupted) {
    for (Complex& p : poles) p = Complex(-std::fabs(p.real()), p.imag());
    const std::size_t N = poles.size();
    std::vector<CMatrix> M = residue_matrices(entries, n_in, n_out, N);
    CMatrix& D = M[N];
    const std::size_t nelem = n_in * n_out;
    const QpSparse P = perturbation_gram<Real, Feedthrough>(frequencies, poles, nelem, frequency_scaling);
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
    for (std::uint64_t step = 0;; ++step) {
        if constexpr (Feedthrough) {
            if (D.size() > 0 && D.allFinite()) {
                Eigen::JacobiSVD<CMatrix> svd(D, Eigen::ComputeThinU | Eigen::ComputeThinV);
                Eigen::VectorXd sigma = svd.singularValues();
                for (Index k = 0; k < sigma.size(); ++k)
                    if (sigma[k] == 1.0) sigma[k] = 1.0 - feedthrough_margin;
                D = svd.matrixU() * sigma.cast<Complex>().asDiagonal() * svd.matrixV().adjoint();
            }
        }
        hamiltonian_eigenvalues(poles, M, eigenvalues);
        if (eigenvalues.hasNaN()) return give_up();
        const std::int64_t total = passivity_bands(poles, M, eigenvalues, crossings, bands, frequency_scaling);
        if (total == 0) {
            residue_matrices_to_array(M, n_in, n_out, entries);
            return accumulated;
        }
        const double peak = violation_peak(poles, M, crossings, bands, frequency_scaling);
        if (peak < best_peak) {
            best_peak = peak;
            best = M;
        }
        if (step == max_iterations || (interrupted && interrupted())) return give_up();
        const std::vector<double> midpoints = band_midpoints(crossings, bands);

        // Linearised singular values at the band midpoints, on the change of the response.
        std::vector<Triplet> triplets;
        std::vector<double> bounds;
        int row = 0;
        for (std::size_t m = 0; m < midpoints.size(); ++m) {
            const CMatrix H = response(poles, M, Complex(0.0, -frequency_scaling * midpoints[m]));
            if (!H.allFinite()) continue;
            Eigen::JacobiSVD<CMatrix> svd(H, Eigen::ComputeThinU | Eigen::ComputeThinV);
            const Eigen::VectorXd& sigma = svd.singularValues();
            for (Index k = 0; k < sigma.size(); ++k) {
                if (!(sigma[k] >= 1.0)) continue;
                bounds.push_back(1.0 - sigma[k] - band_margin);
                for (std::size_t i = 0; i < n_out; ++i)
                    for (std::size_t j = 0; j < n_in; ++j) {
                        const Complex w = svd.matrixV()(static_cast<Index>(j), k) *
                                          std::conj(svd.matrixU()(static_cast<Index>(i), k));
                        const std::size_t e = i * n_in + j;
                        triplets.emplace_back(row, static_cast<int>(2 * nelem * m + e), w.real());
                        triplets.emplace_back(row, static_cast<int>(2 * nelem * m + nelem + e), -w.imag());
                    }
                ++row;
            }
        }
        QpSparse C(row, static_cast<Index>(2 * nelem * midpoints.size()));
        C.setFromTriplets(triplets.begin(), triplets.end());
        QpSparse E_mid;
        assemble_perturbation_basis<Real, Feedthrough>(midpoints, poles, M, frequency_scaling, E_mid);
        QpSparse A_bands = C * E_mid;

        std::vector<Triplet> rows;
        for (int j = 0; j < A_bands.outerSize(); ++j)
            for (QpSparse::InnerIterator it(A_bands, j); it; ++it) rows.emplace_back(it.row(), j, it.value());
        if constexpr (Feedthrough) {
            if (D.size() > 0 && D.allFinite()) {
                Eigen::JacobiSVD<CMatrix> svd(D, Eigen::ComputeThinU | Eigen::ComputeThinV);
                const Eigen::VectorXd& sigma = svd.singularValues();
                const std::size_t d_block = pole_blocks;
                for (Index k = 0; k < sigma.size(); ++k) {
                    if (!(sigma[k] >= 1.0)) continue;
                    bounds.push_back(1.0 - sigma[k] - feedthrough_margin);
                    for (std::size_t i = 0; i < n_out; ++i)
                        for (std::size_t j = 0; j < n_in; ++j) {
                            const Complex w = std::conj(svd.matrixU()(static_cast<Index>(i), k)) *
                                              svd.matrixV()(static_cast<Index>(j), k);
                            const std::size_t e = i * n_in + j;
                            rows.emplace_back(row, static_cast<int>(nelem * d_block + e), w.real());
                            if constexpr (!Real)
                                rows.emplace_back(row, static_cast<int>(nelem * (d_block + 1) + e), -w.imag());
                        }
                    ++row;
                }
            }
        }
        QpSparse A(row, P.cols());
        A.setFromTriplets(rows.begin(), rows.end());
        const Eigen::VectorXd lower = Eigen::VectorXd::Constant(row, -infinity);
        const Eigen::VectorXd upper = Eigen::Map<const Eigen::VectorXd>(bounds.data(), row);

        Eigen::VectorXd x;
        // An infeasibility certificate leaves a NaN solution: that step fails like a failed solve.
        if (solve_qp_osqp(P, q, A, lower, upper, x) != 0 || !x.allFinite()) return give_up();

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
                        const double re = x[static_cast<Index>(nelem * b + e)];
                        M[k](r, c) += re;
                        if (partner < N) M[partner](r, c) += re;
                        if (p.imag() > 0.0) {
                            const double im = x[static_cast<Index>(nelem * (b + 1) + e)];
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
                            x[static_cast<Index>(nelem * b + i * n_in + j)];
            }
        } else {
            const std::size_t last = Feedthrough ? N + 1 : N;
            for (std::size_t k = 0; k < last; ++k)
                for (std::size_t i = 0; i < n_out; ++i)
                    for (std::size_t j = 0; j < n_in; ++j) {
                        const std::size_t e = i * n_in + j;
                        M[k](static_cast<Index>(i), static_cast<Index>(j)) +=
                            Complex(x[static_cast<Index>(2 * nelem * k + e)],
                                    x[static_cast<Index>(2 * nelem * k + nelem + e)]);
                    }
        }
        accumulated += std::sqrt(x.dot(P * x) / (2.0 * static_cast<double>(n_in * n_out * frequencies.size())));
    }
}

#define QUARVANE_PASSIVITY_INSTANCES(RE, FT)                                                                        \
    template void assemble_perturbation_basis<RE, FT>(const std::vector<double>&, const ComplexVector&,              \
                                                      const std::vector<CMatrix>&, double, QpSparse&);             \
    template QpSparse perturbation_gram<RE, FT>(const std::vector<double>&, const ComplexVector&, std::size_t,        \
                                                double);                                                            \
    template double passivity_enforcement_loop<RE, FT>(ComplexVector&, std::vector<ComplexVector>&, std::size_t,      \
                                                       std::size_t, const std::vector<double>&, std::uint64_t,      \
                                                       double, double, double, const FitInterrupt&);
QUARVANE_PASSIVITY_INSTANCES(false, false)
QUARVANE_PASSIVITY_INSTANCES(false, true)
QUARVANE_PASSIVITY_INSTANCES(true, false)
QUARVANE_PASSIVITY_INSTANCES(true, true)
#undef QUARVANE_PASSIVITY_INSTANCES

}  // namespace zolt

// The two vector-fit drivers, their numerical steps and the iteration control they share.
#include "core/circuit/vector_fit.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <numbers>

#include <Eigen/Eigenvalues>
#include <Eigen/QR>

#include "core/base/task_pool.h"

namespace zolt {

namespace {

// The fits share one pool; a fit that finds it busy (another thread fitting) runs alone.
std::mutex fit_pool_mutex;

TaskPool& fit_pool() {
    static TaskPool pool(default_pool_threads(8));
    return pool;
}

}  // namespace

std::size_t fit_pool_threads() { return fit_pool().threads(); }

void run_fit_tasks(std::size_t count, const std::function<void(std::size_t)>& task) {
    std::unique_lock<std::mutex> lock(fit_pool_mutex, std::try_to_lock);
    if (!lock.owns_lock() || count < 2) {
        for (std::size_t k = 0; k < count; ++k) task(k);
        return;
    }
    // The pool's tasks must not throw: an exception (running out of memory) is carried out
    // and the one of the lowest task rethrown, as one thread would have met it first.
    std::vector<std::exception_ptr> failures(count);
    fit_pool().run(count, [&](std::size_t k) {
        try {
            task(k);
        } catch (...) {
            failures[k] = std::current_exception();
        }
    });
    for (const auto& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

namespace vector_fit {

namespace {

using Eigen::Index;
constexpr double largest = std::numeric_limits<double>::max();
constexpr double sigma_floor = 1e-18;
constexpr double sigma_ceiling = 1e18;
constexpr double pole_real_floor = 1e-10;
const Complex imaginary_unit(0.0, 1.0);

// Householder QR with narrow panels. Eigen factors panels of up to 48 columns one reflector at
// a time, each reflector a rank-1 update of the panel's remaining columns; the blocks of the
// sigma solves have a few tens of columns, so that was most of a pass's time. With 8-column
// panels the remaining columns are updated by matrix products. The factorisation is the same
// up to rounding.
constexpr Index panel_columns = 8;

template <class Matrix>
class PanelQR {
public:
    using Coefficients = Eigen::Matrix<typename Matrix::Scalar, Eigen::Dynamic, 1>;
    using Sequence = Eigen::HouseholderSequence<
        Matrix, typename Eigen::internal::remove_all<typename Coefficients::ConjugateReturnType>::type>;

    PanelQR(Index rows, Index cols) : qr_(rows, cols), h_(std::min(rows, cols)), temp_(cols) {}
    template <class Input>
    explicit PanelQR(const Input& A) : PanelQR(A.rows(), A.cols()) {
        compute(A);
    }

    template <class Input>
    void compute(const Input& A) {
        qr_ = A;
        h_.resize(std::min(qr_.rows(), qr_.cols()));
        temp_.resize(qr_.cols());
        Eigen::internal::householder_qr_inplace_blocked<Matrix, Coefficients>::run(qr_, h_, panel_columns,
                                                                                  temp_.data());
    }
    const Matrix& matrixQR() const { return qr_; }
    Sequence householderQ() const { return Sequence(qr_, h_.conjugate()); }

    // The first min(rows, cols) columns of Q, formed panel by panel from the last, for the
    // same reason: Eigen applies fewer than 48 reflectors one at a time.
    Matrix thin_q() const {
        const Index rows = qr_.rows(), n = std::min(qr_.rows(), qr_.cols());
        Matrix Q = Matrix::Identity(rows, n);
        const Coefficients conjugated = h_.conjugate();
        for (Index end = n; end > 0; end -= panel_columns) {
            const Index k = std::max<Index>(0, end - panel_columns);
            // The columns before k are still unit vectors with no entry at or below row k.
            Eigen::Block<Matrix> target = Q.block(k, k, rows - k, n - k);
            Eigen::internal::apply_block_householder_on_the_left(target, qr_.block(k, k, rows - k, end - k),
                                                                 conjugated.segment(k, end - k), true);
        }
        return Q;
    }

private:
    Matrix qr_;
    Coefficients h_;
    Coefficients temp_;
};

// The elements' blocks are reduced independently, each into its own rows of the stacked
// system, so they are shared out in contiguous chunks, each chunk with its own workspace: the
// result is the same however many threads take part.
template <class Body>
void for_element_chunks(Index E, const Body& body) {
    const Index chunks = std::min<Index>(E, static_cast<Index>(fit_pool_threads()));
    if (chunks < 2) {
        body(Index(0), E);
        return;
    }
    run_fit_tasks(static_cast<std::size_t>(chunks), [&](std::size_t c) {
        const Index k = static_cast<Index>(c);
        body(E * k / chunks, E * (k + 1) / chunks);
    });
}

// Column scaling by the reciprocal column norms, then the pivoted least-squares solve;
// returns the unscaled solution.
template <class Matrix, class Vector>
Vector scaled_least_squares(Matrix& AA, const Vector& bb, bool* rank_deficient) {
    const Index K = AA.cols();
    Eigen::VectorXd g(K);
    for (Index j = 0; j < K; ++j) {
        g[j] = 1.0 / AA.col(j).norm();
        AA.col(j) *= g[j];
    }
    Eigen::ColPivHouseholderQR<Matrix> qr(AA);
    if (rank_deficient && qr.rank() < K) *rank_deficient = true;
    Vector y = qr.solve(bb);
    for (Index j = 0; j < K; ++j) y[j] *= g[j];
    return y;
}

// The part of the columns of X (and of b) outside the span of the columns of Q, which are
// orthonormal: projected away twice, since once leaves a trace of Q when X lies close to it.
template <class Matrix>
void project_out(const Matrix& Q, Matrix& X) {
    X.noalias() -= Q * (Q.adjoint() * X);
    X.noalias() -= Q * (Q.adjoint() * X);
}

// Orthonormal basis of the columns of A (thin Q of its QR factorisation).
template <class Matrix>
Matrix orthonormal_columns(const Matrix& A) {
    return PanelQR<Matrix>(A).thin_q();
}

// The guard on the sigma constant: true when it moved d (so the fixed solve must run).
template <class T>
bool guard_sigma_constant(T& d) {
    double magnitude = std::abs(d);
    if (magnitude == 0.0) {
        d = T(sigma_floor);
        return true;
    }
    if (magnitude < sigma_floor) {
        d = d * (sigma_floor / magnitude);
        return true;
    }
    if (magnitude > sigma_ceiling) {
        d = d * (sigma_ceiling / magnitude);
        return true;
    }
    return false;
}

double rms_error(const CMatrix& M, const CMatrix* model) {
    double sum = model ? (M - *model).squaredNorm() : M.squaredNorm();
    return std::sqrt(sum / static_cast<double>(M.rows() * M.cols()));
}

// Relaxation row of the sigma solves: (|M| / F) times the column sums of Re Phi.
Eigen::VectorXd relaxation_row(const CMatrix& phi, double norm_m) {
    const double F = static_cast<double>(phi.rows());
    Eigen::VectorXd row(phi.cols());
    for (Index j = 0; j < phi.cols(); ++j) row[j] = norm_m / F * phi.col(j).real().sum();
    return row;
}

}  // namespace

double minimum_frequency(const std::vector<double>& frequencies) {
    double result = largest;
    for (double f : frequencies) {
        double a = std::fabs(f);
        if (a != 0.0 && !std::isnan(a) && a < result) result = a;
    }
    return result;
}

template <bool Stable>
double relocated_real_part(double a) {
    if constexpr (Stable) {
        return -std::max(std::fabs(a), pole_real_floor);
    } else {
        if (a > 0.0) return std::max(a, pole_real_floor);
        return std::min(a, -pole_real_floor);
    }
}

// ---- complex steps ----

void partial_fraction_basis_complex(const CVector& s, const CVector& poles, CMatrix& phi) {
    for (Index j = 0; j < poles.size(); ++j)
        for (Index i = 0; i < s.size(); ++i) phi(i, j) = 1.0 / (s[i] - poles[j]);
}

// Each element's block [Phi, -M_e Phi; 0, relaxation row] is reduced to the R factor of its
// last K columns after the first Nr: that is the R factor of those columns with their part in
// the span of Phi removed. Phi is the same for every element, so it is factored once per solve
// and the removal is two matrix products per element; only K columns remain to factor.
template <bool Feedthrough>
void solve_sigma_relaxed_complex(const CMatrix& M, const CMatrix& phi, CVector& x, double norm_m, bool* rank_deficient) {
    const Index F = M.rows(), E = M.cols(), K = phi.cols(), N = K - 1;
    const Index Nr = Feedthrough ? N + 1 : N;
    const Eigen::VectorXd relax = relaxation_row(phi, norm_m);
    CMatrix AA(E * K, K);
    CVector bb(E * K);
    const CMatrix Q = orthonormal_columns<CMatrix>(phi.leftCols(Nr));
    for_element_chunks(E, [&](Index first, Index last) {
        CMatrix X(F, K);
        CMatrix A(F + 1, K);
        for (Index j = 0; j < K; ++j) A(F, j) = relax[j];
        CVector b = CVector::Zero(F + 1);
        b[F] = norm_m;
        PanelQR<CMatrix> qr(F + 1, K);
        for (Index e = first; e < last; ++e) {
            for (Index j = 0; j < K; ++j) X.col(j) = -(M.col(e).cwiseProduct(phi.col(j)));
            project_out(Q, X);
            A.topRows(F) = X;
            qr.compute(A);
            AA.block(e * K, 0, K, K) = qr.matrixQR().topRows(K).triangularView<Eigen::Upper>();
            CVector qb = qr.householderQ().adjoint() * b;
            bb.segment(e * K, K) = qb.head(K);
        }
    });
    x = scaled_least_squares(AA, bb, rank_deficient);
}

template <bool Feedthrough>
void solve_sigma_fixed_complex(const CMatrix& M, const CMatrix& phi, CVector& x, bool* rank_deficient) {
    const Index F = M.rows(), E = M.cols(), N = phi.cols() - 1;
    const Index Nr = Feedthrough ? N + 1 : N;
    const Complex d = x[N];
    CMatrix AA(E * N, N);
    CVector bb(E * N);
    const CMatrix Q = orthonormal_columns<CMatrix>(phi.leftCols(Nr));
    // The right-hand side rides along as a last column, removed from the span of Phi with them.
    for_element_chunks(E, [&](Index first, Index last) {
        CMatrix A(F, N + 1);
        PanelQR<CMatrix> qr(F, N);
        for (Index e = first; e < last; ++e) {
            for (Index j = 0; j < N; ++j) A.col(j) = -(M.col(e).cwiseProduct(phi.col(j)));
            A.col(N) = d * M.col(e);
            project_out(Q, A);
            qr.compute(A.leftCols(N));
            AA.block(e * N, 0, N, N) = qr.matrixQR().topRows(N).triangularView<Eigen::Upper>();
            CVector qb = qr.householderQ().adjoint() * A.col(N);
            bb.segment(e * N, N) = qb.head(N);
        }
    });
    CVector y = scaled_least_squares(AA, bb, rank_deficient);
    x.head(N) = y;
}

template <bool Stable>
void relocate_poles_complex(const CVector& x, CVector& poles) {
    const Index N = poles.size();
    const Complex d = x[N];
    CMatrix H(N, N);
    for (Index j = 0; j < N; ++j) H.col(j).setConstant(-(x[j] / d));
    for (Index i = 0; i < N; ++i) H(i, i) += poles[i];
    // The solver returns its eigenvalues sorted by ascending modulus.
    Eigen::ComplexEigenSolver<CMatrix> solver(H, false);
    // The convergence status is not examined, but a solver that failed leaves no eigenvalues:
    // the poles become NaN and the error of the pass with them.
    if (solver.eigenvalues().size() != N) {
        poles.setConstant(Complex(std::nan(""), std::nan("")));
        return;
    }
    const CVector& values = solver.eigenvalues();
    for (Index i = 0; i < N; ++i) poles[i] = Complex(relocated_real_part<Stable>(values[i].real()), values[i].imag());
}

template <bool Feedthrough>
void solve_residues_complex(const CMatrix& M, const CMatrix& phi, CMatrix& C, bool* rank_deficient) {
    const Index N = phi.cols() - 1;
    const Index Nr = Feedthrough ? N + 1 : N;
    CMatrix basis = phi.leftCols(Nr);
    Eigen::ColPivHouseholderQR<CMatrix> qr(basis);
    if (rank_deficient && qr.rank() < Nr) *rank_deficient = true;
    C = qr.solve(M);
}

// ---- real steps ----

void partial_fraction_basis(const CVector& s, const CVector& poles, CMatrix& phi) {
    const Index slots = phi.cols() - 1;
    Index j = 0;
    for (Index k = 0; k < poles.size(); ++k) {
        const Complex p = poles[k];
        if (p.imag() == 0.0) {
            if (j + 1 > slots) break;
            for (Index i = 0; i < s.size(); ++i) phi(i, j) = 1.0 / (s[i] - p);
            j += 1;
        } else if (p.imag() > 0.0) {
            if (j + 2 > slots) break;
            const Complex pc = std::conj(p);
            for (Index i = 0; i < s.size(); ++i) {
                phi(i, j) = 1.0 / (s[i] - p) + 1.0 / (s[i] - pc);
                phi(i, j + 1) = imaginary_unit / (s[i] - p) - imaginary_unit / (s[i] - pc);
            }
            j += 2;
        }
    }
}

template <bool Feedthrough>
void solve_sigma_relaxed(const CMatrix& M, const CMatrix& phi, Eigen::VectorXd& x, double norm_m, bool* rank_deficient) {
    const Index F = M.rows(), E = M.cols(), K = phi.cols(), N = K - 1;
    const Index Nr = Feedthrough ? N + 1 : N;
    const Eigen::VectorXd relax = relaxation_row(phi, norm_m);
    Eigen::MatrixXd AA(E * K, K);
    Eigen::VectorXd bb(E * K);
    // As in the complex solve: the span of the (real and imaginary rows of) Phi is removed from
    // each element's columns, and only those K columns are factored.
    Eigen::MatrixXd basis(2 * F, Nr);
    basis.topRows(F) = phi.leftCols(Nr).real();
    basis.bottomRows(F) = phi.leftCols(Nr).imag();
    const Eigen::MatrixXd Q = orthonormal_columns<Eigen::MatrixXd>(basis);
    for_element_chunks(E, [&](Index first, Index last) {
        Eigen::MatrixXd X(2 * F, K);
        Eigen::MatrixXd A(2 * F + 1, K);
        for (Index j = 0; j < K; ++j) A(2 * F, j) = relax[j];
        Eigen::VectorXd b = Eigen::VectorXd::Zero(2 * F + 1);
        b[2 * F] = norm_m;
        PanelQR<Eigen::MatrixXd> qr(2 * F + 1, K);
        CVector product(F);
        for (Index e = first; e < last; ++e) {
            for (Index j = 0; j < K; ++j) {
                product = -(M.col(e).cwiseProduct(phi.col(j)));
                X.col(j).head(F) = product.real();
                X.col(j).tail(F) = product.imag();
            }
            project_out(Q, X);
            A.topRows(2 * F) = X;
            qr.compute(A);
            AA.block(e * K, 0, K, K) = qr.matrixQR().topRows(K).triangularView<Eigen::Upper>();
            Eigen::VectorXd qb = qr.householderQ().transpose() * b;
            bb.segment(e * K, K) = qb.head(K);
        }
    });
    x = scaled_least_squares(AA, bb, rank_deficient);
}

template <bool Feedthrough>
void solve_sigma_fixed(const CMatrix& M, const CMatrix& phi, Eigen::VectorXd& x, bool* rank_deficient) {
    const Index F = M.rows(), E = M.cols(), N = phi.cols() - 1;
    const Index Nr = Feedthrough ? N + 1 : N;
    const double d = x[N];
    Eigen::MatrixXd AA(E * N, N);
    Eigen::VectorXd bb(E * N);
    Eigen::MatrixXd basis(2 * F, Nr);
    basis.topRows(F) = phi.leftCols(Nr).real();
    basis.bottomRows(F) = phi.leftCols(Nr).imag();
    const Eigen::MatrixXd Q = orthonormal_columns<Eigen::MatrixXd>(basis);
    for_element_chunks(E, [&](Index first, Index last) {
        Eigen::MatrixXd A(2 * F, N + 1);
        PanelQR<Eigen::MatrixXd> qr(2 * F, N);
        CVector product(F);
        for (Index e = first; e < last; ++e) {
            for (Index j = 0; j < N; ++j) {
                product = -(M.col(e).cwiseProduct(phi.col(j)));
                A.col(j).head(F) = product.real();
                A.col(j).tail(F) = product.imag();
            }
            A.col(N).head(F) = d * M.col(e).real();
            A.col(N).tail(F) = d * M.col(e).imag();
            project_out(Q, A);
            qr.compute(A.leftCols(N));
            AA.block(e * N, 0, N, N) = qr.matrixQR().topRows(N).triangularView<Eigen::Upper>();
            Eigen::VectorXd qb = qr.householderQ().transpose() * A.col(N);
            bb.segment(e * N, N) = qb.head(N);
        }
    });
    Eigen::VectorXd y = scaled_least_squares(AA, bb, rank_deficient);
    x.head(N) = y;
}

template <bool Stable>
void relocate_poles(const Eigen::VectorXd& x, CVector& poles) {
    const Index N = poles.size();
    const double d = x[N];
    Eigen::VectorXd b = Eigen::VectorXd::Zero(N);
    Eigen::MatrixXd diagonal = Eigen::MatrixXd::Zero(N, N);
    Index j = 0;
    for (Index k = 0; k < N; ++k) {
        const Complex p = poles[k];
        if (p.imag() == 0.0) {
            if (j + 1 > N) break;
            b[j] = -1.0 / d;
            diagonal(j, j) += p.real();
            j += 1;
        } else if (p.imag() > 0.0) {
            if (j + 2 > N) break;
            b[j] = -2.0 / d;
            diagonal(j, j) += p.real();
            diagonal(j + 1, j + 1) += p.real();
            diagonal(j, j + 1) += p.imag();
            diagonal(j + 1, j) += -p.imag();
            j += 2;
        }
    }
    Eigen::MatrixXd H = b * x.head(N).transpose();
    H += diagonal;
    // Complex eigenvalues come as adjacent pairs, the one with positive imaginary part first.
    Eigen::EigenSolver<Eigen::MatrixXd> solver(H, false);
    if (solver.info() != Eigen::Success) {
        poles.setConstant(Complex(std::nan(""), std::nan("")));
        return;
    }
    const Eigen::VectorXcd& values = solver.eigenvalues();
    Index slot = 0;
    for (Index i = 0; i < values.size() && slot < N; ++i) {
        const double a = relocated_real_part<Stable>(values[i].real());
        const double b_imag = values[i].imag();
        if (b_imag == 0.0) {
            poles[slot++] = Complex(a, 0.0);
        } else if (b_imag > 0.0) {
            poles[slot++] = Complex(a, b_imag);
            if (slot < N) poles[slot++] = Complex(a, -b_imag);
        }
    }
}

template <bool Feedthrough>
void solve_residues(const CMatrix& M, const CMatrix& phi, Eigen::MatrixXd& C, bool* rank_deficient) {
    const Index F = M.rows(), N = phi.cols() - 1;
    const Index Nr = Feedthrough ? N + 1 : N;
    Eigen::MatrixXd basis(2 * F, Nr);
    basis.topRows(F) = phi.leftCols(Nr).real();
    basis.bottomRows(F) = phi.leftCols(Nr).imag();
    Eigen::MatrixXd rhs(2 * F, M.cols());
    rhs.topRows(F) = M.real();
    rhs.bottomRows(F) = M.imag();
    Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(basis);
    if (rank_deficient && qr.rank() < Nr) *rank_deficient = true;
    C = qr.solve(rhs);
}

}  // namespace vector_fit

namespace {

using namespace vector_fit;
using Eigen::Index;

// What both drivers share around their numerical steps: the copy of the samples, the
// normalisation and the iteration control.
struct FitSetup {
    CMatrix M;
    double norm_m = 0.0;
    double f_min = 0.0;
    CVector s;
    CVector poles;
    // The rows the passes work on. Long sweeps are thinned to an even stride: relocating the
    // poles needs a few samples per pole, not every sample of a dense measurement, and a pass
    // costs in proportion to its rows. The final model is solved on every row.
    CMatrix pass_M;
    double pass_norm_m = 0.0;
    CVector pass_s;
};

// Rows kept for the passes: every sample of a sweep up to twice this, else an even stride
// that keeps at least this many, and never fewer than this many per pole.
constexpr Index pass_rows = 400;
constexpr Index pass_rows_per_pole = 16;

void thin_rows(FitSetup& setup) {
    const Index F = setup.M.rows(), N = setup.poles.size();
    const Index wanted = std::max(pass_rows, pass_rows_per_pole * (N + 1));
    const Index stride = F > 2 * wanted ? F / wanted : 1;
    if (stride == 1) {
        setup.pass_M = setup.M;
        setup.pass_s = setup.s;
        setup.pass_norm_m = setup.norm_m;
        return;
    }
    // The last sample is kept too, so the thinned sweep spans the whole band.
    const Index kept = (F - 1) / stride + 1 + ((F - 1) % stride != 0 ? 1 : 0);
    setup.pass_M.resize(kept, setup.M.cols());
    setup.pass_s.resize(kept);
    for (Index r = 0; r < kept; ++r) {
        const Index k = std::min(r * stride, F - 1);
        setup.pass_M.row(r) = setup.M.row(k);
        setup.pass_s[r] = setup.s[k];
    }
    setup.pass_norm_m = setup.pass_M.norm();
}

bool prepare(const std::vector<double>& frequencies, const std::vector<ComplexVector>& samples,
             const ComplexVector& initial_poles, FitSetup& setup) {
    const Index F = static_cast<Index>(frequencies.size());
    const Index E = static_cast<Index>(samples.size());
    setup.M.resize(F, E);
    for (Index e = 0; e < E; ++e) {
        if (static_cast<Index>(samples[static_cast<std::size_t>(e)].size()) != F) return false;
        for (Index k = 0; k < F; ++k) setup.M(k, e) = samples[static_cast<std::size_t>(e)][static_cast<std::size_t>(k)];
    }
    setup.norm_m = setup.M.norm();
    setup.f_min = minimum_frequency(frequencies);
    setup.s.resize(F);
    for (Index k = 0; k < F; ++k) setup.s[k] = Complex(0.0, -frequencies[static_cast<std::size_t>(k)] / setup.f_min);
    const double factor = 1.0 / (2.0 * std::numbers::pi * setup.f_min);
    setup.poles.resize(static_cast<Index>(initial_poles.size()));
    for (Index n = 0; n < setup.poles.size(); ++n) {
        const Complex p = initial_poles[static_cast<std::size_t>(n)];
        double re = p.real() * factor;
        if (std::fabs(re) < 1e-10) re = -1e-10;
        setup.poles[n] = Complex(re, p.imag() * factor);
    }
    thin_rows(setup);
    return true;
}

// Runs passes while the stale counter, the pass limit and the tolerance allow, continuing
// from the relocated poles each time; leaves the best poles in `poles`. False when
// interrupted.
template <class Pass>
bool iterate(CVector& poles, std::int64_t max_iterations, std::int64_t max_stale_iterations, double tolerance,
             const FitInterrupt& interrupted, Pass pass) {
    CVector best = poles;
    double best_error = std::numeric_limits<double>::max();
    double error = 2.0 * tolerance + 1.0;
    std::int64_t stale = max_stale_iterations;
    std::int64_t passes = 0;
    if (poles.size() > 0) {
        while (stale != 0 && passes < max_iterations && error > tolerance) {
            if (interrupted && interrupted()) return false;
            error = pass(poles);
            ++passes;
            --stale;
            if (error < best_error) {
                best = poles;
                best_error = error;
                stale = max_stale_iterations;
            }
        }
    }
    poles = best;
    return true;
}

}  // namespace

template <bool Feedthrough, bool Stable>
VectorFitResult vector_fit_complex(const std::vector<double>& frequencies, const std::vector<ComplexVector>& samples,
                                   const ComplexVector& initial_poles, std::int64_t max_iterations,
                                   std::int64_t max_stale_iterations, double rms_error_tolerance,
                                   const FitInterrupt& interrupted) {
    VectorFitResult result;
    const std::size_t F = frequencies.size(), N = initial_poles.size();
    if (N + 1 >= F) return result;
    if (Feedthrough ? N > (F - 1) / 2 : N > F / 2) return result;
    FitSetup setup;
    if (!prepare(frequencies, samples, initial_poles, setup)) return result;
    const Index n = static_cast<Index>(N), Nr = Feedthrough ? n + 1 : n;
    CMatrix phi(static_cast<Index>(F), n + 1);
    phi.col(n).setOnes();
    CMatrix C;
    CVector x;
    auto model_error = [&](const CMatrix& M, const CMatrix& basis) {
        if (Nr == 0) return rms_error(M, nullptr);
        solve_residues_complex<Feedthrough>(M, basis, C, &result.rank_deficient);
        CMatrix model = basis.leftCols(Nr) * C;
        return rms_error(M, &model);
    };
    CMatrix pass_phi(setup.pass_s.size(), n + 1);
    pass_phi.col(n).setOnes();
    partial_fraction_basis_complex(setup.pass_s, setup.poles, pass_phi);
    bool finished = iterate(setup.poles, max_iterations, max_stale_iterations, rms_error_tolerance, interrupted,
                            [&](CVector& poles) {
                                solve_sigma_relaxed_complex<Feedthrough>(setup.pass_M, pass_phi, x, setup.pass_norm_m,
                                                                         &result.rank_deficient);
                                if (guard_sigma_constant(x[n]))
                                    solve_sigma_fixed_complex<Feedthrough>(setup.pass_M, pass_phi, x,
                                                                           &result.rank_deficient);
                                relocate_poles_complex<Stable>(x, poles);
                                partial_fraction_basis_complex(setup.pass_s, poles, pass_phi);
                                return model_error(setup.pass_M, pass_phi);
                            });
    if (!finished) return result;
    partial_fraction_basis_complex(setup.s, setup.poles, phi);
    double error = model_error(setup.M, phi);

    result.poles.assign(setup.poles.data(), setup.poles.data() + n);
    result.residues.resize(samples.size());
    for (Index e = 0; e < setup.M.cols(); ++e) {
        ComplexVector& row = result.residues[static_cast<std::size_t>(e)];
        row.resize(N + 1);
        for (Index k = 0; k < n; ++k) row[static_cast<std::size_t>(k)] = C(k, e);
        row[N] = Feedthrough ? C(n, e) : Complex(0.0, 0.0);
    }
    result.frequency_scaling = 1.0 / setup.f_min;
    result.error = error;
    return result;
}

template <bool Feedthrough, bool Stable>
VectorFitResult vector_fit_real(const std::vector<double>& frequencies, const std::vector<ComplexVector>& samples,
                                const ComplexVector& initial_poles, std::int64_t max_iterations,
                                std::int64_t max_stale_iterations, double rms_error_tolerance,
                                const FitInterrupt& interrupted) {
    VectorFitResult result;
    const std::size_t F = frequencies.size(), N = initial_poles.size();
    if (N + 1 >= F) return result;
    FitSetup setup;
    if (!prepare(frequencies, samples, initial_poles, setup)) return result;
    const Index n = static_cast<Index>(N), Nr = Feedthrough ? n + 1 : n;
    CMatrix phi = CMatrix::Zero(static_cast<Index>(F), n + 1);
    phi.col(n).setOnes();
    Eigen::MatrixXd C;
    Eigen::VectorXd x;
    auto model_error = [&](const CMatrix& M, const CMatrix& basis) {
        if (Nr == 0) return rms_error(M, nullptr);
        solve_residues<Feedthrough>(M, basis, C, &result.rank_deficient);
        CMatrix model = basis.leftCols(Nr) * C.cast<Complex>();
        return rms_error(M, &model);
    };
    CMatrix pass_phi = CMatrix::Zero(setup.pass_s.size(), n + 1);
    pass_phi.col(n).setOnes();
    partial_fraction_basis(setup.pass_s, setup.poles, pass_phi);
    bool finished = iterate(setup.poles, max_iterations, max_stale_iterations, rms_error_tolerance, interrupted,
                            [&](CVector& poles) {
                                solve_sigma_relaxed<Feedthrough>(setup.pass_M, pass_phi, x, setup.pass_norm_m,
                                                                 &result.rank_deficient);
                                if (guard_sigma_constant(x[n]))
                                    solve_sigma_fixed<Feedthrough>(setup.pass_M, pass_phi, x, &result.rank_deficient);
                                relocate_poles<Stable>(x, poles);
                                partial_fraction_basis(setup.pass_s, poles, pass_phi);
                                return model_error(setup.pass_M, pass_phi);
                            });
    if (!finished) return result;
    partial_fraction_basis(setup.s, setup.poles, phi);
    double error = model_error(setup.M, phi);

    result.residues.resize(samples.size());
    for (Index k = 0; k < n; ++k) {
        const Complex p = setup.poles[k];
        if (p.imag() == 0.0) {
            result.poles.push_back(p);
        } else if (p.imag() > 0.0) {
            result.poles.push_back(p);
            result.poles.push_back(std::conj(p));
        }
    }
    for (Index e = 0; e < setup.M.cols(); ++e) {
        ComplexVector& row = result.residues[static_cast<std::size_t>(e)];
        Index j = 0;
        for (Index k = 0; k < n; ++k) {
            const Complex p = setup.poles[k];
            if (p.imag() == 0.0 && j < n) {
                row.emplace_back(C(j, e), 0.0);
                j += 1;
            } else if (p.imag() > 0.0 && j + 1 < n) {
                row.emplace_back(C(j, e), C(j + 1, e));
                row.emplace_back(C(j, e), -C(j + 1, e));
                j += 2;
            }
        }
        row.emplace_back(Feedthrough ? C(n, e) : 0.0, 0.0);
    }
    result.frequency_scaling = 1.0 / setup.f_min;
    result.error = error;
    return result;
}

#define QUARVANE_VECTOR_FIT_INSTANCES(FT, ST)                                                                      \
    template VectorFitResult vector_fit_real<FT, ST>(const std::vector<double>&, const std::vector<ComplexVector>&, \
                                                     const ComplexVector&, std::int64_t, std::int64_t, double,     \
                                                     const FitInterrupt&);                                         \
    template VectorFitResult vector_fit_complex<FT, ST>(const std::vector<double>&,                                \
                                                        const std::vector<ComplexVector>&, const ComplexVector&,   \
                                                        std::int64_t, std::int64_t, double, const FitInterrupt&);
QUARVANE_VECTOR_FIT_INSTANCES(false, false)
QUARVANE_VECTOR_FIT_INSTANCES(false, true)
QUARVANE_VECTOR_FIT_INSTANCES(true, false)
QUARVANE_VECTOR_FIT_INSTANCES(true, true)
#undef QUARVANE_VECTOR_FIT_INSTANCES

namespace vector_fit {
template double relocated_real_part<false>(double);
template double relocated_real_part<true>(double);
template void solve_sigma_relaxed_complex<false>(const CMatrix&, const CMatrix&, CVector&, double, bool*);
template void solve_sigma_relaxed_complex<true>(const CMatrix&, const CMatrix&, CVector&, double, bool*);
template void solve_sigma_fixed_complex<false>(const CMatrix&, const CMatrix&, CVector&, bool*);
template void solve_sigma_fixed_complex<true>(const CMatrix&, const CMatrix&, CVector&, bool*);
template void relocate_poles_complex<false>(const CVector&, CVector&);
template void relocate_poles_complex<true>(const CVector&, CVector&);
template void solve_residues_complex<false>(const CMatrix&, const CMatrix&, CMatrix&, bool*);
template void solve_residues_complex<true>(const CMatrix&, const CMatrix&, CMatrix&, bool*);
template void solve_sigma_relaxed<false>(const CMatrix&, const CMatrix&, Eigen::VectorXd&, double, bool*);
template void solve_sigma_relaxed<true>(const CMatrix&, const CMatrix&, Eigen::VectorXd&, double, bool*);
template void solve_sigma_fixed<false>(const CMatrix&, const CMatrix&, Eigen::VectorXd&, bool*);
template void solve_sigma_fixed<true>(const CMatrix&, const CMatrix&, Eigen::VectorXd&, bool*);
template void relocate_poles<false>(const Eigen::VectorXd&, CVector&);
template void relocate_poles<true>(const Eigen::VectorXd&, CVector&);
template void solve_residues<false>(const CMatrix&, const CMatrix&, Eigen::MatrixXd&, bool*);
template void solve_residues<true>(const CMatrix&, const CMatrix&, Eigen::MatrixXd&, bool*);
}  // namespace vector_fit

}  // namespace zolt

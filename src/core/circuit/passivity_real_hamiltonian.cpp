// The Hamiltonian eigenvalues of models with conjugate-paired poles and residues, found in
// real arithmetic; a unit of its own because the real eigensolver is slow to compile.
#include <cmath>
#include <vector>

#include <Eigen/Eigenvalues>

#include "core/circuit/passivity_detail.h"

namespace zolt::passivity_detail {

namespace {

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

bool real_hamiltonian_eigenvalues(const ComplexVector& poles, const std::vector<CMatrix>& matrices,
                                  CVector& eigenvalues) {
    Eigen::MatrixXd Ar, Br, Cr;
    if (!real_realisation(poles, matrices, Ar, Br, Cr)) return false;
    const Eigen::MatrixXd H = hamiltonian(Ar, Br, Cr, Eigen::MatrixXd(matrices[poles.size()].real()));
    // Without convergence the solver leaves no eigenvalues.
    if (H.allFinite()) {
        Eigen::EigenSolver<Eigen::MatrixXd> solver(H, false);
        if (solver.info() == Eigen::Success) {
            eigenvalues = solver.eigenvalues();
            return true;
        }
    }
    eigenvalues = CVector::Constant(H.rows(), Complex(std::nan(""), std::nan("")));
    return true;
}

}  // namespace zolt::passivity_detail

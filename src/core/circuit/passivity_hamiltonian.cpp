// The Hamiltonian test matrix of a pole-residue model and its eigenvalues, whose imaginary
// parts bound the frequency bands where a singular value may reach 1.
#include <algorithm>
#include <cmath>
#include <vector>

#include <Eigen/Eigenvalues>

#include "core/circuit/passivity_detail.h"

namespace zolt {

using namespace passivity_detail;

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
    if (!real_hamiltonian_eigenvalues(poles, matrices, eigenvalues)) {
        // The complex realisation: one state block p_k I per pole, B stacking identities.
        CMatrix A = CMatrix::Zero(n, n), B(n, n_in), C(n_out, n);
        for (Index k = 0; k < N; ++k) {
            A.block(k * n_in, k * n_in, n_in, n_in).diagonal().setConstant(poles[static_cast<std::size_t>(k)]);
            B.middleRows(k * n_in, n_in).setIdentity();
            C.middleCols(k * n_in, n_in) = matrices[static_cast<std::size_t>(k)];
        }
        const CMatrix H = hamiltonian(A, B, C, D);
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

}  // namespace zolt

// The Hamiltonian test matrix in real arithmetic; a unit of its own because its inverses and
// products are slow to compile.
#include "core/circuit/passivity_detail.h"

namespace zolt::passivity_detail {

Eigen::MatrixXd hamiltonian(const Eigen::MatrixXd& A, const Eigen::MatrixXd& B, const Eigen::MatrixXd& C,
                            const Eigen::MatrixXd& D) {
    return hamiltonian_of<Eigen::MatrixXd>(A, B, C, D);
}

}  // namespace zolt::passivity_detail

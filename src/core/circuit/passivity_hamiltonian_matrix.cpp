// The Hamiltonian test matrix in complex arithmetic; a unit of its own because its inverses
// and products are slow to compile.
#include "core/circuit/passivity_detail.h"

namespace zolt::passivity_detail {

CMatrix hamiltonian(const CMatrix& A, const CMatrix& B, const CMatrix& C, const CMatrix& D) {
    return hamiltonian_of<CMatrix>(A, B, C, D);
}

}  // namespace zolt::passivity_detail

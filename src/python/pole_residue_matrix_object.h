#pragma once
// The Python type PoleResidueMatrix, for the bindings that hand pole-residue matrices around.
#include <memory>

#include "core/circuit/pole_residue_matrix.h"
#include "python/wrapper.h"

namespace quarvane {

using PoleResidueMatrixObject = Wrapper<zolt::PoleResidueMatrix>;

// New reference to the one PoleResidueMatrix object of `matrix` (get-or-create).
PyObject* wrap_pole_residue_matrix(const std::shared_ptr<zolt::PoleResidueMatrix>& matrix);
// The matrix of a PoleResidueMatrix instance (or subtype); empty, no error set, otherwise.
std::shared_ptr<zolt::PoleResidueMatrix> pole_residue_matrix_core_of(PyObject* object);

}  // namespace quarvane

#pragma once
// The Python type PoleResidueMatrix, for the bindings that hand pole-residue matrices around.
#include <memory>

#include "core/circuit/pole_residue_matrix.h"
#include "python/base/wrapper.h"

namespace quarvane {

using PoleResidueMatrixObject = Wrapper<zolt::PoleResidueMatrix>;

// New reference to the one PoleResidueMatrix object of `matrix` (get-or-create).
PyObject* wrap_pole_residue_matrix(const std::shared_ptr<zolt::PoleResidueMatrix>& matrix);
// The matrix of a PoleResidueMatrix instance (or subtype); empty, no error set, otherwise.
std::shared_ptr<zolt::PoleResidueMatrix> pole_residue_matrix_core_of(PyObject* object);
// The items of a dict from (input, output) port tuples to delays; false with a Python error
// for a bad key, a value that is not a number, or a negative, NaN or infinite delay.
bool parse_delay_dict(PyObject* delays, zolt::DelayMap& out);

}  // namespace quarvane

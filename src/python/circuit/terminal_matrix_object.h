#pragma once
// The Python types YMatrix, ZMatrix and MNAMatrix: one implementation over the three kinds
// of terminal matrix, instantiated once per kind in its own unit.
#include <memory>
#include <string>

#include "core/circuit/terminal_matrix.h"
#include "python/base/wrapper.h"

namespace quarvane {

using YMatrixObject = Wrapper<zolt::YMatrix>;
using ZMatrixObject = Wrapper<zolt::ZMatrix>;
using MNAMatrixObject = Wrapper<zolt::MNAMatrix>;

// New reference to the one Python object of a (non-empty) core matrix.
PyObject* wrap_y_matrix(const std::shared_ptr<zolt::YMatrix>& m);
PyObject* wrap_z_matrix(const std::shared_ptr<zolt::ZMatrix>& m);
PyObject* wrap_mna_matrix(const std::shared_ptr<zolt::MNAMatrix>& m);

// The core matrix of an instance of the type; empty (no error) for anything else.
std::shared_ptr<zolt::YMatrix> y_matrix_core_of(PyObject* object);
std::shared_ptr<zolt::ZMatrix> z_matrix_core_of(PyObject* object);
std::shared_ptr<zolt::MNAMatrix> mna_matrix_core_of(PyObject* object);

inline constexpr const char* terminal_key_message =
    "Keys in 'elements' must be sequences of 2 strings: terminal1, terminal2.";
bool parse_terminal_pair_key(PyObject* key, std::string& first, std::string& second);

// The builders behind __init__: 0, or -1 with a Python error.
int make_y_matrix(PyObject* self, PyObject* frequencies, PyObject* elements, PyObject* terminals, const char* name);
int make_z_matrix(PyObject* self, PyObject* frequencies, PyObject* elements, PyObject* terminals, const char* name);
int make_mna_matrix(PyObject* self, PyObject* frequencies, PyObject* elements, PyObject* terminals, const char* name);

}  // namespace quarvane

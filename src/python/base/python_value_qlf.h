#pragma once
// The native-file form of Python values: one tag byte and its payload (None, bools, int,
// float, complex, str, bytes, dict, tuple, list, set, compiled patterns, solver objects, and
// module objects stored once in the file and referred to by location). Bodies that embed a
// value (parametric recipes, update arguments, random variables) call these directly.
#include <string>

#include "core/base/error_handler.h"
#include "python/base/python.h"

namespace zolt {
class QlfStream;
}

namespace quarvane {

// Appends the value's form to `out`; module objects are written to `file` (not explicit).
// False with a Python error set when the value (or a part of it) has no stored form.
bool write_python_value_qlf(std::string& out, zolt::QlfStream& file, PyObject* value, zolt::ErrorHandler& error);

// A new reference to the value at the file's cursor, or null with a Python error set (or
// the reason in `error`). Nesting is bounded; counts and lengths are checked against the data.
PyObject* read_python_value_qlf(zolt::QlfStream& file, zolt::ErrorHandler& error);

}  // namespace quarvane

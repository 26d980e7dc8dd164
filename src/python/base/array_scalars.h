#pragma once
// Scalars of array libraries (NumPy's scalar types, 0-d arrays) as the built-in value they hold.
//
// Such a scalar converts to float and int alike, so a converter that asks for either one loses
// what it holds: a complex value its imaginary part, an int64 above 2^53 its last bits, a whole
// float32 its kind. Value converters first turn them into the built-in bool, int, float or
// complex of the same kind, exactly, and then follow their rules for built-in values.
#include "python/base/py_ref.h"
#include "python/base/python.h"

namespace quarvane {

// For an object with a `dtype` and no dimensions: its kind's built-in value (booleans as bool,
// signed and unsigned integers as an exact int, reals as float, complex values as complex, any
// other kind through its `item()`). For anything else: `value` itself. A new reference; null
// with the error set when a conversion fails.
PyRef builtin_scalar(PyObject* value);

}  // namespace quarvane

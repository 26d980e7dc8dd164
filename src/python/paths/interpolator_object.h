#pragma once
// The Python type Interpolator: the core sampled data plus the SciPy interpolant that
// evaluates it.
#include <complex>
#include <memory>
#include <vector>

#include "core/paths/interpolator.h"
#include "python/base/python.h"

namespace quarvane {

struct InterpolatorObject {
    PyObject_HEAD
    std::shared_ptr<zolt::Interpolator> core;
    PyObject* interpolant;  // strong reference; null until built
};

// New reference to the one Interpolator object of `core` (its interpolant built on first
// use); None for empty; null with a Python error.
PyObject* wrap_interpolator(const std::shared_ptr<zolt::Interpolator>& core);
// The core of an Interpolator object; null (no error set) for anything else.
std::shared_ptr<zolt::Interpolator> interpolator_core_of(PyObject* object);
// A new reference to the SciPy interpolant of the core's data, or null with a Python error.
PyObject* make_scipy_interpolant(const zolt::Interpolator& core);
// One-dimensional complex128 array; null with MemoryError "Unable to create return array.".
PyObject* complex_vector_to_array(const std::vector<std::complex<double>>& values);

}  // namespace quarvane

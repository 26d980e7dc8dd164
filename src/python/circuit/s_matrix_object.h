#pragma once
// The Python type SMatrix and the passages other bindings use to hand S matrices around.
#include <complex>
#include <memory>
#include <string>
#include <vector>

#include "core/circuit/s_matrix.h"
#include "python/base/wrapper.h"

namespace quarvane {

using SMatrixObject = Wrapper<zolt::SMatrix>;

// New reference to the one SMatrix object of `s` (get-or-create).
PyObject* wrap_s_matrix(const std::shared_ptr<zolt::SMatrix>& s);
// The S matrix of an SMatrix instance; empty (no error set) for anything else or an
// instance that was never initialised.
std::shared_ptr<zolt::SMatrix> s_matrix_core_of(PyObject* object);
bool is_s_matrix(PyObject* object);

// A sequence of exactly two str: (input, output). TypeError `message` otherwise.
bool parse_element_key(PyObject* key, std::string& first, std::string& second, const char* message);
inline constexpr const char* s_matrix_key_message = "Keys in 'elements' must be sequences of 2 strings: input, output.";

// New one-dimensional float64 / complex128 arrays holding copies of the values; MemoryError
// "Unable to create return array." when one cannot be made.
PyObject* real_values_to_array(const std::vector<double>& values);
PyObject* complex_values_to_array(const std::complex<double>* values, std::size_t count);
inline PyObject* complex_values_to_array(const std::vector<std::complex<double>>& values) {
    return complex_values_to_array(values.data(), values.size());
}
// The elements of an S matrix or terminal matrix as a new dict from (name, name) tuples to
// complex arrays; empty with an error.
PyObject* element_values_to_dict(const zolt::SMatrixElements& elements);
// Wavelengths in micrometres of frequencies in hertz.
PyObject* wavelengths_to_array(const std::vector<double>& frequencies);

// Text of a str with every byte kept (embedded zero bytes included); false with an error.
bool python_text(PyObject* object, std::string& out);
// dict[text] = value for a text of any bytes; false with an error. The value's reference is
// not taken over.
bool dict_set_text(PyObject* dict, const std::string& text, PyObject* value);

// The file-system path converter result as bytes text.
bool path_argument_text(PyObject* bytes, std::string& out);

}  // namespace quarvane

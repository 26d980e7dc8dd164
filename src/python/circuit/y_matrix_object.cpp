// The Python type YMatrix.
#include "python/circuit/terminal_matrix_binding.h"

namespace quarvane {

namespace terminal_binding {
// Binds the core admittance matrix to Python by filling the shared terminal-matrix templates with
// this type's tag, argument format and wrapper. Construction passes through make_matrix, item
// access through the mapping table, and to_z_matrix crosses over to the sibling Z type.
template <>
struct Traits<zolt::YMatrixTag> {
    // Two objects are required and the one after the bar is optional; the text after the colon is
    // the name Python puts in its argument errors.
    static constexpr const char* format = "OO|O:YMatrix";
    static PyObject* wrap(const std::shared_ptr<zolt::YMatrix>& m) { return wrap_y_matrix(m); }
};
}  // namespace terminal_binding

namespace {

using Tag = zolt::YMatrixTag;

PyObject* to_z_matrix(PyObject* self, PyObject*) {
    auto* m = core_of<terminal_binding::Record<Tag>>(self);
    if (!m) return nullptr;
    zolt::ErrorHandler error;
    auto result = zolt::y_matrix_to_z_matrix(*m, error);
    // The handler is checked before the result is used, so a failed inversion ends as a Python
    // exception and never reaches wrap_z_matrix.
    if (raise_error_handler(error)) return nullptr;
    return wrap_z_matrix(result);
}

PyGetSetDef getset[] = {
    QUARVANE_TERMINAL_MATRIX_GETSET(Tag, "Y matrix"),
};

PyMethodDef methods[] = {
    QUARVANE_TERMINAL_MATRIX_METHODS(Tag, "Y matrix"),
    {"to_z_matrix", to_z_matrix, METH_NOARGS,
     "to_z_matrix($self)\n--\n\nConvert this Y matrix to a Z matrix by inversion."},
    {nullptr, nullptr, 0, nullptr},
};

PyMappingMethods mapping = {nullptr, terminal_binding::subscript<Tag>, nullptr};

WrapperRegistration registration(zolt::YMatrixType, wrap_as<zolt::YMatrix, wrap_y_matrix>);

}  // namespace

PyObject* wrap_y_matrix(const std::shared_ptr<zolt::YMatrix>& m) {
    return wrap_core<terminal_binding::Record<Tag>>(&y_matrix_type, m);
}

std::shared_ptr<zolt::YMatrix> y_matrix_core_of(PyObject* object) {
    // A null or foreign object gives an empty pointer with no Python error set, so the caller must
    // supply the message. The check has to precede the cast below, which would otherwise read a
    // core out of an unrelated layout.
    if (!object || !PyObject_TypeCheck(object, &y_matrix_type)) return nullptr;
    return reinterpret_cast<terminal_binding::Record<Tag>*>(object)->core;
}

int make_y_matrix(PyObject* self, PyObject* frequencies, PyObject* elements, PyObject* terminals, const char* name) {
    return terminal_binding::make_matrix<Tag>(self, frequencies, elements, terminals, name);
}

PyTypeObject y_matrix_type = terminal_binding::make_type<Tag>(
    "quarvane.YMatrix",
    "YMatrix(frequencies, elements, terminals=None)\n--\n\nNodal admittance matrix (Y matrix).\n\nNodal admittance matrix over circuit nodes (terminals).\n\n"
    "Args:\n"
    "    frequencies (Sequence[float]): Frequency values.\n"
    "    elements (dict[tuple[str, str], Sequence[complex]]): Matrix elements, from pairs of terminal\n"
    "      names (\"terminal1\", \"terminal2\") to sequences of complex values.\n"
    "    terminals (dict[str, Terminal | None] | None): Terminals of the matrix.",
    methods, getset, &mapping);

bool parse_terminal_pair_key(PyObject* key, std::string& first, std::string& second) {
    return parse_element_key(key, first, second, terminal_key_message);
}

}  // namespace quarvane

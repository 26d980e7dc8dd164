// The Python type ZMatrix.
#include "python/circuit/terminal_matrix_binding.h"

namespace quarvane {

namespace terminal_binding {
// Gives the core impedance matrix its Python type through the same tag-driven templates as the
// admittance matrix. The tag selects the record, format and wrapper, while to_y_matrix inverts the
// matrix and returns the result as an object of the other type.
template <>
struct Traits<zolt::ZMatrixTag> {
    static constexpr const char* format = "OO|O:ZMatrix";
    static PyObject* wrap(const std::shared_ptr<zolt::ZMatrix>& m) { return wrap_z_matrix(m); }
};
}  // namespace terminal_binding

namespace {

using Tag = zolt::ZMatrixTag;

PyObject* to_y_matrix(PyObject* self, PyObject*) {
    auto* m = core_of<terminal_binding::Record<Tag>>(self);
    // A null return tells Python that an exception is pending, so this line relies on core_of
    // having set one.
    if (!m) return nullptr;
    zolt::ErrorHandler error;
    auto result = zolt::z_matrix_to_y_matrix(*m, error);
    if (raise_error_handler(error)) return nullptr;
    return wrap_y_matrix(result);
}

PyGetSetDef getset[] = {
    QUARVANE_TERMINAL_MATRIX_GETSET(Tag, "Z matrix"),
};

PyMethodDef methods[] = {
    QUARVANE_TERMINAL_MATRIX_METHODS(Tag, "Z matrix"),
    {"to_y_matrix", to_y_matrix, METH_NOARGS,
     "to_y_matrix($self)\n--\n\nConvert this Z matrix to a Y matrix by inversion."},
    {nullptr, nullptr, 0, nullptr},
};

PyMappingMethods mapping = {nullptr, terminal_binding::subscript<Tag>, nullptr};

// Runs during static initialisation and hands over just a type id and a function, so it does not
// need z_matrix_type, defined further down, to be ready.
WrapperRegistration registration(zolt::ZMatrixType, wrap_as<zolt::ZMatrix, wrap_z_matrix>);

}  // namespace

PyObject* wrap_z_matrix(const std::shared_ptr<zolt::ZMatrix>& m) {
    return wrap_core<terminal_binding::Record<Tag>>(&z_matrix_type, m);
}

std::shared_ptr<zolt::ZMatrix> z_matrix_core_of(PyObject* object) {
    // PyObject_TypeCheck accepts subtypes as well, whose layout begins with the same record; that
    // is what makes the cast below valid.
    if (!object || !PyObject_TypeCheck(object, &z_matrix_type)) return nullptr;
    return reinterpret_cast<terminal_binding::Record<Tag>*>(object)->core;
}

int make_z_matrix(PyObject* self, PyObject* frequencies, PyObject* elements, PyObject* terminals, const char* name) {
    return terminal_binding::make_matrix<Tag>(self, frequencies, elements, terminals, name);
}

// The method, getset and mapping tables are passed by pointer, so they must stay at file scope and
// live as long as the type.
PyTypeObject z_matrix_type = terminal_binding::make_type<Tag>(
    "quarvane.ZMatrix",
    "ZMatrix(frequencies, elements, terminals=None)\n--\n\nNodal impedance matrix (Z matrix).\n\nNodal impedance matrix over circuit nodes (terminals).\n\n"
    "Args:\n"
    "    frequencies (Sequence[float]): Frequency values.\n"
    "    elements (dict[tuple[str, str], Sequence[complex]]): Matrix elements, from pairs of terminal\n"
    "      names (\"terminal1\", \"terminal2\") to sequences of complex values.\n"
    "    terminals (dict[str, Terminal | None] | None): Terminals of the matrix.",
    methods, getset, &mapping);

}  // namespace quarvane

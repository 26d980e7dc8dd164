// The Python type MNAMatrix.
#include "python/circuit/terminal_matrix_binding.h"

namespace quarvane {

namespace terminal_binding {
// Specialisation of the shared binding for this matrix type. It has to stay ahead of every use of
// the binding templates with this tag, because C++ does not allow a specialisation after the first
// use that would instantiate it.
template <>
struct Traits<zolt::MNAMatrixTag> {
    // Two required objects and an optional third; the name after the colon is the one Python shows
    // in argument errors.
    static constexpr const char* format = "OO|O:MNAMatrix";
    static PyObject* wrap(const std::shared_ptr<zolt::MNAMatrix>& m) { return wrap_mna_matrix(m); }
};
}  // namespace terminal_binding

namespace {

using Tag = zolt::MNAMatrixTag;

PyGetSetDef getset[] = {
    QUARVANE_TERMINAL_MATRIX_GETSET(Tag, "MNA matrix"),
};

PyMethodDef methods[] = {
    QUARVANE_TERMINAL_MATRIX_METHODS(Tag, "MNA matrix"),
    {nullptr, nullptr, 0, nullptr},
};

// Only item reading is filled in. The null length and assignment slots mean that this table offers
// neither len() nor item assignment.
PyMappingMethods mapping = {nullptr, terminal_binding::subscript<Tag>, nullptr};

WrapperRegistration registration(zolt::MNAMatrixType, wrap_as<zolt::MNAMatrix, wrap_mna_matrix>);

}  // namespace

PyObject* wrap_mna_matrix(const std::shared_ptr<zolt::MNAMatrix>& m) {
    return wrap_core<terminal_binding::Record<Tag>>(&mna_matrix_type, m);
}

// Returns null for a null object or one of another type and sets no Python exception, so the
// caller has to raise its own. Instances of subclasses pass the type check.
std::shared_ptr<zolt::MNAMatrix> mna_matrix_core_of(PyObject* object) {
    if (!object || !PyObject_TypeCheck(object, &mna_matrix_type)) return nullptr;
    return reinterpret_cast<terminal_binding::Record<Tag>*>(object)->core;
}

int make_mna_matrix(PyObject* self, PyObject* frequencies, PyObject* elements, PyObject* terminals, const char* name) {
    return terminal_binding::make_matrix<Tag>(self, frequencies, elements, terminals, name);
}

// CPython takes the docstring up to the "--" line as the call signature, so its first word must
// match the type name after the dot.
PyTypeObject mna_matrix_type = terminal_binding::make_type<Tag>(
    "quarvane.MNAMatrix",
    "MNAMatrix(frequencies, elements, terminals=None)\n--\n\nModified Nodal Analysis (MNA) matrix.\n\nThe stamp returned by LumpedModel.start_mna. Its terminals are circuit nodes and may also be\n  auxiliary branch-current variables, so its entries are admittances, impedances or +1 and -1.\n\n"
    "Args:\n"
    "    frequencies (Sequence[float]): Frequency values.\n"
    "    elements (dict[tuple[str, str], Sequence[complex]]): Matrix elements, from pairs of terminal\n"
    "      names (\"terminal1\", \"terminal2\") to sequences of complex values.\n"
    "    terminals (dict[str, Terminal | None] | None): Terminals of the matrix.",
    methods, getset, &mapping);

}  // namespace quarvane

/*
 * Supplies, as templates over a tag type, the constructor, item lookup, attributes, copying and
 * type record for Python matrices whose elements are keyed by pairs of terminal names. A unit
 * specialises Traits for its tag, expands the two macros into its attribute and method tables, and
 * passes those to make_type. At run time init parses the arguments and make_matrix fills a core,
 * which the other functions fetch through core_of before they touch any data. Values leave as new
 * arrays and dicts, while force_symmetric changes the core itself.
 */
#pragma once
// The body of the three terminal-matrix types, included once by each type's unit with the
// kind's traits. Not a public header.
#include <cstring>

#include "python/base/converters.h"
#include "python/base/module_table.h"
#include "python/base/py_ref.h"
#include "python/circuit/s_matrix_object.h"
#include "python/circuit/terminal_matrix_object.h"
#include "python/ports/terminal_object.h"
#include "python/base/wrapper_registry.h"

namespace quarvane {
namespace terminal_binding {

// Declared without a body, so using a tag that has no specialisation fails to compile. A
// specialisation provides `format`, the argument format with slots for three objects, and `wrap`,
// which turns a core into its Python object.
template <class Tag>
struct Traits;

template <class Tag>
using Matrix = zolt::TerminalMatrix<Tag>;
// The Python object record for one tag. Each tag gives a distinct C++ type, so each matrix kind
// has its own instance of the functions below.
template <class Tag>
using Record = Wrapper<Matrix<Tag>>;

// Fills the core from frequencies, then terminals, then elements. The frequencies have to come
// first because each element's length is compared with theirs. `terminals_object` may be null or
// None, and both mean that the names come from the elements alone. Returns 0, or -1 with a Python
// error pending.
template <class Tag>
int make_matrix(PyObject* self, PyObject* frequencies_object, PyObject* elements_object, PyObject* terminals_object,
                const char* name) {
    try {
        auto m = std::make_shared<Matrix<Tag>>();
        set_core<Record<Tag>>(self, m);
        m->python_object = nullptr;  // bound on success only
        m->frequencies = parse_real_sequence(frequencies_object, "frequencies", true);
        // The parser signals failure through the pending error, so its result must not be used
        // before this test.
        if (PyErr_Occurred()) return -1;
        if (terminals_object && terminals_object != Py_None) {
            if (!PyDict_Check(terminals_object)) {
                PyErr_SetString(PyExc_TypeError,
                                "Argument 'terminals' must be a mapping of terminal names to terminal instances.");
                return -1;
            }
            PyObject* key;
            PyObject* value;
            Py_ssize_t position = 0;
            while (PyDict_Next(terminals_object, &position, &key, &value)) {
                if (!PyUnicode_Check(key)) {
                    PyErr_SetString(PyExc_TypeError, "Keys in 'terminals' must be strings.");
                    return -1;
                }
                std::string text;
                if (!python_text(key, text)) return -1;
                // None declares a terminal name without a terminal; the null entry still makes the
                // name valid for subscripting.
                if (value == Py_None) {
                    m->terminals[text] = nullptr;
                } else if (auto terminal = terminal_core_of(value)) {
                    m->terminals[text] = std::move(terminal);
                } else {
                    PyErr_Format(PyExc_TypeError, "'terminals[%s]' must be a Terminal instance or None.", text.c_str());
                    return -1;
                }
            }
        }
        if (!PyDict_Check(elements_object)) {
            PyErr_SetString(PyExc_TypeError, "Argument 'elements' must be a mapping of terminal tuples to value arrays.");
            return -1;
        }
        PyObject* key;
        PyObject* value;
        Py_ssize_t position = 0;
        while (PyDict_Next(elements_object, &position, &key, &value)) {
            std::string first, second;
            if (!parse_terminal_pair_key(key, first, second)) return -1;
            // Text for the error messages, led by the tag's name so that the matrix kind can be
            // told: the key ("a", "b") gives that name followed by elements['a', 'b'].
            std::string item = std::string(name) + " elements['" + first + "', '" + second + "']";
            auto values = parse_complex_sequence(value, item.c_str(), true);
            if (PyErr_Occurred()) return -1;
            // Keeps the rule of one value per frequency, which the zeros returned by subscript
            // also follow. Four values against five frequencies raise ValueError with both
            // lengths.
            if (values.size() != m->frequencies.size()) {
                PyErr_Format(PyExc_ValueError, "%s has length %zu, but 'frequencies' has length %zu: same size expected.",
                             item.c_str(), values.size(), m->frequencies.size());
                return -1;
            }
            m->elements.emplace(zolt::TerminalPair{first, second}, std::move(values));
            // emplace does nothing when the name exists, so a terminal given by the caller stays
            // and only new names get a null entry. Each name used by an element is therefore a
            // valid key part in subscript.
            m->terminals.emplace(first, nullptr);
            m->terminals.emplace(second, nullptr);
        }
        m->python_object = reinterpret_cast<_object*>(self);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
    return 0;
}

// `terminals` starts as null because the parser leaves the variable of an omitted optional
// argument untouched, and make_matrix reads null as not given.
template <class Tag>
int init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"frequencies", "elements", "terminals", nullptr};
    PyObject* frequencies = nullptr;
    PyObject* elements = nullptr;
    PyObject* terminals = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, Traits<Tag>::format, const_cast<char**>(keywords), &frequencies,
                                     &elements, &terminals))
        return -1;
    return make_matrix<Tag>(self, frequencies, elements, terminals, Tag::name);
}

// Returns a copy of a stored element, or zeros, one per frequency, when the pair is absent but
// both names are known. With terminals "a" and "b" and only ("a", "b") stored, ("b", "a") gives
// zeros and ("a", "c") raises KeyError for "c".
template <class Tag>
PyObject* subscript(PyObject* self, PyObject* key) {
    auto* m = core_of<Record<Tag>>(self);
    if (!m) return nullptr;
    std::string first, second;
    if (!parse_terminal_pair_key(key, first, second)) return nullptr;
    auto found = m->elements.find({first, second});
    if (found != m->elements.end()) return complex_values_to_array(found->second);
    // Names are compared whole, with no mode part to split off. The first name is tested first, so
    // it is the one reported when both are unknown.
    for (const std::string* name : {&first, &second}) {
        if (!m->terminals.count(*name)) {
            PyRef message(PyUnicode_FromFormat("'%s' is not a valid terminal name.", name->c_str()));
            if (message) PyErr_SetObject(PyExc_KeyError, message.borrow());
            return nullptr;
        }
    }
    zolt::ComplexVector zeros(m->frequencies.size());
    return complex_values_to_array(zeros);
}

template <class Tag>
PyObject* frequencies_get(PyObject* self, void*) {
    auto* m = core_of<Record<Tag>>(self);
    return m ? real_values_to_array(m->frequencies) : nullptr;
}

template <class Tag>
PyObject* wavelengths_get(PyObject* self, void*) {
    auto* m = core_of<Record<Tag>>(self);
    return m ? wavelengths_to_array(m->frequencies) : nullptr;
}

// Uses the same converter as SMatrix, so both kinds of matrix return dicts of the same form: name
// tuples mapped to complex arrays.
template <class Tag>
PyObject* elements_get(PyObject* self, void*) {
    auto* m = core_of<Record<Tag>>(self);
    if (!m) return nullptr;
    return element_values_to_dict(m->elements);
}

template <class Tag>
PyObject* terminals_get(PyObject* self, void*) {
    auto* m = core_of<Record<Tag>>(self);
    if (!m) return nullptr;
    PyRef result(PyDict_New());
    if (!result) return nullptr;
    for (const auto& [name, terminal] : m->terminals) {
        // Both branches give a new reference, which `value` owns and drops after the dict has
        // taken its own. A null value means that wrapping failed with its error pending.
        PyRef value(terminal ? wrap_terminal(terminal) : Py_NewRef(Py_None));
        if (!value || !dict_set_text(result.borrow(), name, value.borrow())) return nullptr;
    }
    return result.release();
}

template <class Tag>
PyObject* copy(PyObject* self, PyObject*) {
    auto* m = core_of<Record<Tag>>(self);
    if (!m) return nullptr;
    return guarded(nullptr, [&] { return Traits<Tag>::wrap(zolt::terminal_matrix_copy(*m)); });
}

// The memo argument is neither read nor updated: a deep copy does the same work as copy.
template <class Tag>
PyObject* deepcopy(PyObject* self, PyObject*, PyObject*) {
    return copy<Tag>(self, nullptr);
}

// Changes the core in place and returns a new reference to the same object, so calls can be
// chained; call copy first to keep the earlier values.
template <class Tag>
PyObject* force_symmetric(PyObject* self, PyObject*) {
    auto* m = core_of<Record<Tag>>(self);
    if (!m) return nullptr;
    zolt::terminal_matrix_force_symmetric(*m);
    return Py_NewRef(self);
}

template <class Tag>
PyObject* richcompare(PyObject* self, PyObject* other, int op) {
    return generic_richcompare<Record<Tag>>(self, other, op);
}

// Returns the record by value but stores the pointers it is given, so the name, the documentation
// and the three tables must live as long as the type, normally as static data. The default flags
// allow no subclassing from Python.
template <class Tag>
PyTypeObject make_type(const char* type_name, const char* doc, PyMethodDef* methods, PyGetSetDef* getset,
                       PyMappingMethods* mapping) {
    PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = type_name;
    t.tp_basicsize = sizeof(Record<Tag>);
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc = doc;
    t.tp_new = generic_new<Record<Tag>>;
    t.tp_dealloc = generic_dealloc<Record<Tag>>;
    t.tp_init = init<Tag>;
    t.tp_str = generic_str<Record<Tag>>;
    t.tp_repr = generic_repr<Record<Tag>>;
    // Instances cannot be hashed, which suits values that force_symmetric may change in place.
    t.tp_hash = PyObject_HashNotImplemented;
    t.tp_richcompare = richcompare<Tag>;
    t.tp_as_mapping = mapping;
    t.tp_methods = methods;
    t.tp_getset = getset;
    return t;
}

}  // namespace terminal_binding

// Expands to the entries of a PyGetSetDef table including the closing null entry, so it has to
// come last in the initialiser. `word` must be a string literal, because it is joined to its
// neighbours at compile time: "M" gives "ndarray: M frequencies (read only)."
#define QUARVANE_TERMINAL_MATRIX_GETSET(Tag, word)                                                             \
    QUARVANE_COMMON_GETSET(terminal_binding::Record<Tag>),                                                    \
        {"frequencies", terminal_binding::frequencies_get<Tag>, nullptr, "ndarray: " word " frequencies (read only).", \
         nullptr},                                                                                            \
        {"wavelengths", terminal_binding::wavelengths_get<Tag>, nullptr, "ndarray: " word " wavelengths (read only).", \
         nullptr},                                                                                            \
        {"elements", terminal_binding::elements_get<Tag>, nullptr,                                            \
         "dict[tuple[str, str], ndarray]: " word " elements (read only).", nullptr},                          \
        {"terminals", terminal_binding::terminals_get<Tag>, nullptr,                                          \
         "dict[str, Terminal | None]: " word " terminals (read only).", nullptr},                             \
    {                                                                                                         \
        nullptr, nullptr, nullptr, nullptr, nullptr                                                           \
    }

// Unlike the attribute macro, this one adds no closing null entry: the table that uses it can
// append further methods and has to end with its own null entry. `word` must be a string literal
// here too.
#define QUARVANE_TERMINAL_MATRIX_METHODS(Tag, word)                                                                \
    {"copy", terminal_binding::copy<Tag>, METH_NOARGS, "copy($self)\n--\n\nCreate a copy."},                       \
        {"__copy__", terminal_binding::copy<Tag>, METH_NOARGS, "__copy__($self)\n--\n\nCreate a copy."},          \
        {"__deepcopy__", (PyCFunction)(void (*)(void))terminal_binding::deepcopy<Tag>, METH_VARARGS | METH_KEYWORDS, \
         "__deepcopy__($self, memo=None)\n--\n\nCreate a copy."},                                                  \
    {                                                                                                             \
        "force_symmetric", terminal_binding::force_symmetric<Tag>, METH_NOARGS,                                   \
            "force_symmetric($self)\n--\n\nForce this " word " to be symmetric.\n\nReciprocity is ensured by "     \
            "averaging transposed entries if both are present, or by filling in missing elements."               \
    }

}  // namespace quarvane

// The Python type SMatrix.
#include "python/circuit/s_matrix_object.h"

#include <cstring>

#include "core/circuit/delay_estimation.h"
#include "core/circuit/touchstone.h"
#include "core/ports/port3d.h"
#include "python/ports/gaussian_port_object.h"
#include "python/ports/port_object.h"
#include "python/base/converters.h"
#include "python/base/ctrl_c.h"
#include "python/base/module_table.h"
#include "python/base/py_ref.h"
#include "python/base/whole_copy.h"
#include "python/base/without_gil.h"
#include "python/base/wrapper_registry.h"

namespace quarvane {

// The array is allocated uninitialised and filled by one memcpy, so it owns its data and stays
// valid after the vector is gone. Changing it from Python leaves the source values untouched.
// Three values give shape (3,) and copy 24 bytes.
PyObject* real_values_to_array(const std::vector<double>& values) {
    npy_intp size = static_cast<npy_intp>(values.size());
    PyObject* array = PyArray_SimpleNew(1, &size, NPY_DOUBLE);
    if (!array) {
        PyErr_SetString(PyExc_MemoryError, "Unable to create return array.");
        return nullptr;
    }
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes, so the copy is skipped and the array has shape (0,).
    if (size) std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)), values.data(), values.size() * sizeof(double));
    return array;
}

// std::complex<double> is laid out as two adjacent doubles, real part first, which is also NumPy's
// complex128 element, so the bytes are copied without conversion: two values take 32 bytes.
// `values` may be null only when `count` is 0.
PyObject* complex_values_to_array(const std::complex<double>* values, std::size_t count) {
    npy_intp size = static_cast<npy_intp>(count);
    PyObject* array = PyArray_SimpleNew(1, &size, NPY_COMPLEX128);
    if (!array) {
        PyErr_SetString(PyExc_MemoryError, "Unable to create return array.");
        return nullptr;
    }
    if (count) std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)), values, count * sizeof(*values));
    return array;
}

// Divides element by element and keeps the order, so ascending positive frequencies give
// descending wavelengths: 2e14 Hz becomes about 1.499 micrometres. A zero frequency is not
// rejected; the floating-point division turns it into infinity.
PyObject* wavelengths_to_array(const std::vector<double>& frequencies) {
    std::vector<double> wavelengths(frequencies.size());
    for (std::size_t i = 0; i < frequencies.size(); ++i) wavelengths[i] = zolt::speed_of_light_um / frequencies[i];
    return real_values_to_array(wavelengths);
}

// Passing a size pointer makes PyBytes_AsStringAndSize accept embedded zero bytes, and the length
// decides how much is copied. `out` is a copy, which lets callers release the bytes object right
// after this call.
bool path_argument_text(PyObject* bytes, std::string& out) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes, &data, &size) < 0) return false;
    out.assign(data, static_cast<std::size_t>(size));
    return true;
}

// Any object with the sequence protocol will do, not only a tuple: a list works, and the str "ab"
// reads as "a" and "b". `first` may already be assigned when the second item fails, so the outputs
// count only when the result is true.
bool parse_element_key(PyObject* key, std::string& first, std::string& second, const char* message) {
    if (!PySequence_Check(key) || PySequence_Size(key) != 2) {
        // A failing PySequence_Size returns -1, which also lands here with its own error pending.
        // Clearing it leaves the caller with the TypeError alone.
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, message);
        return false;
    }
    std::string* targets[2] = {&first, &second};
    for (Py_ssize_t i = 0; i < 2; ++i) {
        PyRef item(PySequence_GetItem(key, i));
        if (!item) return false;
        if (!PyUnicode_Check(item.borrow())) {
            PyErr_SetString(PyExc_TypeError, message);
            return false;
        }
        Py_ssize_t size = 0;
        // The UTF-8 buffer belongs to the str, which `item` keeps alive until the text is
        // assigned. A str with a lone surrogate cannot be encoded and fails here with the encoding
        // error instead of `message`.
        const char* text = PyUnicode_AsUTF8AndSize(item.borrow(), &size);
        if (!text) return false;
        targets[i]->assign(text, static_cast<std::size_t>(size));
    }
    return true;
}

// On failure `out` keeps its earlier text and the encoding error stays pending.
bool python_text(PyObject* object, std::string& out) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(object, &size);
    if (!text) return false;
    out.assign(text, static_cast<std::size_t>(size));
    return true;
}

// The "replace" mode turns bytes that are not valid UTF-8 into U+FFFD, so an odd name does not
// make the whole dict fail. Names that differ only in such bytes share one key, and the later
// value wins.
bool dict_set_text(PyObject* dict, const std::string& text, PyObject* value) {
    PyRef key(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    return key && PyDict_SetItem(dict, key.borrow(), value) == 0;
}

bool is_s_matrix(PyObject* object) { return PyObject_TypeCheck(object, &s_matrix_type); }

// The null test comes first because the type check reads the object's type. The result is a share
// of the matrix, so it outlives the Python object and any later __init__ that gives that object
// another core.
std::shared_ptr<zolt::SMatrix> s_matrix_core_of(PyObject* object) {
    if (!object || !is_s_matrix(object)) return nullptr;
    return reinterpret_cast<SMatrixObject*>(object)->core;
}

namespace {

// A dict keyed by (input, output) name pairs, each value converted by `convert`.
template <class Map, class Convert>
PyObject* pair_keyed_dict(const Map& map, Convert convert) {
    PyRef result(PyDict_New());
    if (!result) return nullptr;
    for (const auto& [key, value] : map) {
        // Explicit lengths keep names with embedded zero bytes whole. Decoding is strict here,
        // unlike in dict_set_text: one name that is not valid UTF-8 fails the whole dict.
        PyRef tuple(Py_BuildValue("(s#s#)", key.first.data(), static_cast<Py_ssize_t>(key.first.size()),
                                  key.second.data(), static_cast<Py_ssize_t>(key.second.size())));
        // The value is converted only once the key exists, so no Python object is built with an
        // error pending. PyDict_SetItem takes its own references, and the two PyRefs drop theirs
        // at the end of each turn.
        PyRef item(tuple ? convert(value) : nullptr);
        if (!item || PyDict_SetItem(result.borrow(), tuple.borrow(), item.borrow()) < 0) return nullptr;
    }
    return result.release();
}

}  // namespace

PyObject* element_values_to_dict(const zolt::SMatrixElements& elements) {
    return pair_keyed_dict(elements, [](const auto& values) { return complex_values_to_array(values); });
}

PyObject* wrap_s_matrix(const std::shared_ptr<zolt::SMatrix>& s) { return wrap_core<SMatrixObject>(&s_matrix_type, s); }

namespace {

// The core is built in a local pointer and installed last, so a failed call leaves the object with
// the core it had before. Frequencies come first because each element's length is checked against
// them, and ports come before elements because the elements add only the names that are still
// absent.
int s_matrix_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"frequencies", "elements", "ports", nullptr};
    PyObject* frequencies_object = nullptr;
    PyObject* elements_object = nullptr;
    PyObject* ports_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO|O:SMatrix", const_cast<char**>(keywords), &frequencies_object,
                                     &elements_object, &ports_object))
        return -1;
    try {
        auto s = std::make_shared<zolt::SMatrix>();
        s->frequencies = parse_real_sequence(frequencies_object, "frequencies", true);
        // The parser reports failure through the pending error, not through its result, so this
        // test has to follow the call directly.
        if (PyErr_Occurred()) return -1;
        if (ports_object && ports_object != Py_None) {
            if (!PyDict_Check(ports_object)) {
                PyErr_SetString(PyExc_TypeError, "Argument 'ports' must be a mapping of port names to port instances.");
                return -1;
            }
            PyObject* key;
            PyObject* value;
            Py_ssize_t position = 0;
            // PyDict_Next lends the key and value without new references, so neither is released
            // in this loop.
            while (PyDict_Next(ports_object, &position, &key, &value)) {
                if (!PyUnicode_Check(key)) {
                    PyErr_SetString(PyExc_TypeError, "Keys in 'ports' must be strings.");
                    return -1;
                }
                std::string name;
                if (!python_text(key, name)) return -1;
                // None declares a port name without a port. It is stored as a null entry in
                // ports3d, the same place that names known only from the elements go to below.
                if (value == Py_None) {
                    s->ports3d[name] = nullptr;
                } else if (auto port = port_core_of(value)) {
                    s->ports[name] = std::move(port);
                } else if (auto port3d = port3d_core_of(value)) {
                    s->ports3d[name] = std::move(port3d);
                } else {
                    PyErr_Format(PyExc_TypeError, "'ports[%s]' must be a port instance or None.", name.c_str());
                    return -1;
                }
            }
        }
        if (!PyDict_Check(elements_object)) {
            PyErr_SetString(PyExc_TypeError, "Argument 'elements' must be a mapping of port tuples to value arrays.");
            return -1;
        }
        PyObject* key;
        PyObject* value;
        Py_ssize_t position = 0;
        while (PyDict_Next(elements_object, &position, &key, &value)) {
            std::string input, output;
            if (!parse_element_key(key, input, output, s_matrix_key_message)) return -1;
            // This text serves the error messages: the key ("P0@0", "P1@0") is reported as
            // elements['P0@0', 'P1@0'].
            std::string name = "elements['" + input + "', '" + output + "']";
            auto values = parse_complex_sequence(value, name.c_str(), true);
            if (PyErr_Occurred()) return -1;
            // Each element holds exactly one value per frequency. Two values against three
            // frequencies raise ValueError naming both lengths, and subscripting counts on the
            // rule when it returns zeros of the same length for an absent element.
            if (values.size() != s->frequencies.size()) {
                PyErr_Format(PyExc_ValueError, "%s has length %zu, but 'frequencies' has length %zu: same size expected.",
                             name.c_str(), values.size(), s->frequencies.size());
                return -1;
            }
            // emplace keeps the entry that is already there. Two different dict keys can name one
            // pair, such as "ab" and ("a", "b"); the one met first in dict order stays.
            s->elements.emplace(zolt::SMatrixElementKey{input, output}, std::move(values));
            // Reduces each end to its port, so "P0@1" lists "P0", and gives ports that were not
            // passed in a null entry. The has_port test keeps a port given by the caller from
            // being hidden by that null.
            for (const std::string* end : {&input, &output}) {
                std::string port = zolt::split_port_mode_name(*end).port;
                if (!s->has_port(port)) s->ports3d[port] = nullptr;
            }
        }
        set_core<SMatrixObject>(self, std::move(s));
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
    return 0;
}

// A stored element comes back as a copied array. An absent pair whose ports are both known counts
// as no transmission and gives zeros, one per frequency, and an unknown port raises KeyError.
PyObject* s_matrix_subscript(PyObject* self, PyObject* key) {
    auto* s = core_of<SMatrixObject>(self);
    if (!s) return nullptr;
    std::string input, output;
    if (!parse_element_key(key, input, output, s_matrix_key_message)) return nullptr;
    auto found = s->elements.find({input, output});
    if (found != s->elements.end()) return complex_values_to_array(found->second);
    // Only the port part is checked, not the mode: with port "P0" known, an unstored "P0@7" passes
    // and leads to zeros. The input is tested before the output, so it is the one named when both
    // are unknown.
    for (const std::string* end : {&input, &output}) {
        std::string port = zolt::split_port_mode_name(*end).port;
        if (!s->has_port(port)) {
            // If the message itself cannot be built, the error from that failure stays pending and
            // the null return is still correct.
            PyRef message(PyUnicode_FromFormat("'%s' is not a valid port name.", port.c_str()));
            if (message) PyErr_SetObject(PyExc_KeyError, message.borrow());
            return nullptr;
        }
    }
    zolt::ComplexVector zeros(s->frequencies.size());
    return complex_values_to_array(zeros);
}

PyObject* s_matrix_frequencies_get(PyObject* self, void*) {
    auto* s = core_of<SMatrixObject>(self);
    return s ? real_values_to_array(s->frequencies) : nullptr;
}

PyObject* s_matrix_wavelengths_get(PyObject* self, void*) {
    auto* s = core_of<SMatrixObject>(self);
    return s ? wavelengths_to_array(s->frequencies) : nullptr;
}

PyObject* s_matrix_elements_get(PyObject* self, void*) {
    auto* s = core_of<SMatrixObject>(self);
    if (!s) return nullptr;
    return element_values_to_dict(s->elements);
}

// Each read builds a new dict, so editing it does not change the matrix. Names in `ports` are
// inserted first and those held only in ports3d follow, an order the dict keeps; a null entry
// shows as None.
PyObject* s_matrix_ports_get(PyObject* self, void*) {
    auto* s = core_of<SMatrixObject>(self);
    if (!s) return nullptr;
    PyRef result(PyDict_New());
    if (!result) return nullptr;
    // Takes over the reference passed in. A null one means that wrapping failed, and the error it
    // left stays pending for the caller.
    auto add = [&](const std::string& name, PyObject* new_value) {
        PyRef value(new_value);
        return value && dict_set_text(result.borrow(), name, value.borrow());
    };
    for (const auto& [name, port] : s->ports) {
        // A name held in both maps shows the beam port's value at the planar port's place.
        auto beam = s->ports3d.find(name);
        bool ok = beam != s->ports3d.end() ? add(name, beam->second ? wrap_port3d(beam->second) : Py_NewRef(Py_None))
                                            : add(name, port ? wrap_port(port) : Py_NewRef(Py_None));
        if (!ok) return nullptr;
    }
    for (const auto& [name, port] : s->ports3d) {
        if (s->ports.count(name)) continue;
        if (!add(name, port ? wrap_port3d(port) : Py_NewRef(Py_None))) return nullptr;
    }
    return result.release();
}

// wrap_s_matrix hands out one Python object per core, so a distinct object needs the separate core
// made here.
PyObject* s_matrix_copy(PyObject* self, PyObject*) {
    auto* s = core_of<SMatrixObject>(self);
    if (!s) return nullptr;
    return guarded(nullptr, [&] { return wrap_s_matrix(zolt::smatrix_copy(*s)); });
}

constexpr auto s_matrix_deepcopy = deepcopy_by_copy<s_matrix_copy>;

// Works in place on the core, so everything that shares this core sees the change. Returning a new
// reference to self lets calls be chained.
PyObject* s_matrix_force_symmetric(PyObject* self, PyObject*) {
    auto* s = core_of<SMatrixObject>(self);
    if (!s) return nullptr;
    zolt::smatrix_force_symmetric(*s);
    return Py_NewRef(self);
}

// Also changes the core in place, so repeated calls add up: 1 ps and then 2 ps amount to 3 ps.
// With the factor given in the method's docstring, 1 ps at 250 GHz multiplies by exp(0.5j * pi) =
// 1j, and the opposite delay takes it back.
PyObject* s_matrix_apply_time_delay(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"delay", nullptr};
    double delay = 0.0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "d:apply_time_delay", const_cast<char**>(keywords), &delay))
        return nullptr;
    auto* s = core_of<SMatrixObject>(self);
    if (!s) return nullptr;
    zolt::smatrix_apply_time_delay(*s, delay);
    return Py_NewRef(self);
}

PyObject* s_matrix_write_snp(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"filename", nullptr};
    PyObject* path = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O&:write_snp", const_cast<char**>(keywords), PyUnicode_FSConverter,
                                     &path))
        return nullptr;
    // PyUnicode_FSConverter leaves a new bytes reference in `path`. Handing it to a PyRef at once
    // releases it on each return below.
    PyRef path_bytes(path);
    // Takes a share before the interpreter lock is released: another thread may run __init__ on
    // this object and replace its core during the write. The pointer can be empty for an instance
    // that was never initialised, which the core_of test below catches before it is dereferenced.
    auto keep = reinterpret_cast<SMatrixObject*>(self)->core;
    std::string name;
    if (!path_argument_text(path, name)) return nullptr;
    path_bytes.reset();
    if (!core_of<SMatrixObject>(self)) return nullptr;
    zolt::ErrorHandler error;
    CtrlCCheck ctrl_c;
    {
        // The core never changes once made, and `keep` holds it.
        WithoutGil unlocked;
        zolt::smatrix_write_touchstone(*keep, name, error);
    }
    // Runs after the inner block has ended and the interpreter lock is held again, as raising
    // needs it. The interrupt is asked about before the collected errors, so a stopped write
    // surfaces as the interrupt.
    if (ctrl_c.raise_if_interrupted()) return nullptr;
    if (raise_error_handler(error)) return nullptr;
    return Py_NewRef(self);
}

// A class method: the first argument is the type and is not used. The port list is turned into
// (name, mode count) pairs while the lock is held, so the reader below works on plain C++ data
// without it.
PyObject* s_matrix_load_snp(PyObject*, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"filename", "ports", nullptr};
    PyObject* path = nullptr;
    PyObject* ports_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O&|O:load_snp", const_cast<char**>(keywords), PyUnicode_FSConverter,
                                     &path, &ports_object))
        return nullptr;
    PyRef path_bytes(path);
    std::string name;
    if (!path_argument_text(path, name)) return nullptr;
    path_bytes.reset();
    std::vector<std::pair<std::string, std::uint64_t>> ports;
    // Leaving `ports` out keeps the list empty, which selects the default names. Passing None is
    // not the same: None is no sequence and raises TypeError.
    if (ports_object) {
        if (!PySequence_Check(ports_object)) {
            PyErr_SetString(PyExc_TypeError, "'ports' must be a sequence of strings.");
            return nullptr;
        }
        Py_ssize_t size = PySequence_Size(ports_object);
        if (size < 0) {
            PyErr_SetString(PyExc_RuntimeError, "Unable to get lenght of 'ports'.");
            return nullptr;
        }
        for (Py_ssize_t i = 0; i < size; ++i) {
            PyRef item(PySequence_GetItem(ports_object, i));
            if (!item) return nullptr;
            bool good = false;
            // A plain string means one mode, so "P0" becomes ("P0", 1) while ("P1", 2) keeps its
            // count of 2. Strings are tested first because a two-character string is also a
            // sequence of length two.
            if (PyUnicode_Check(item.borrow())) {
                const char* text = PyUnicode_AsUTF8(item.borrow());
                if (!text) return nullptr;
                ports.emplace_back(text, 1);
                good = true;
            } else if (PySequence_Check(item.borrow()) && PySequence_Size(item.borrow()) == 2) {
                PyRef first(PySequence_GetItem(item.borrow(), 0));
                PyRef second(first ? PySequence_GetItem(item.borrow(), 1) : nullptr);
                if (first && second && PyUnicode_Check(first.borrow()) && PyLong_Check(second.borrow())) {
                    const char* text = PyUnicode_AsUTF8(first.borrow());
                    // Without a name the conversion is skipped, so the encoding error is not
                    // overwritten. A negative or too large count raises OverflowError, which is
                    // passed on as it is and not turned into the TypeError below.
                    unsigned long long modes = text ? PyLong_AsUnsignedLongLong(second.borrow()) : 0;
                    if (!text || PyErr_Occurred()) return nullptr;
                    ports.emplace_back(text, modes);
                    good = true;
                }
            }
            // A failing size or item lookup above may have left an error behind. It is dropped so
            // that the item is reported by its index with the TypeError, and so that releasing
            // `item` does not run with an error pending.
            PyErr_Clear();
            item.reset();
            if (!good) {
                PyErr_Format(PyExc_TypeError, "'ports[%zd]' is not a string or tuple[string, int].", i);
                return nullptr;
            }
        }
    }
    zolt::ErrorHandler error;
    std::shared_ptr<zolt::SMatrix> s;
    {
        // A FIFO waits for its writer: Ctrl-C is asked meanwhile.
        CtrlCCheck ctrl_c;
        {
            WithoutGil unlocked;
            s = zolt::smatrix_from_touchstone(name, ports, error);
        }
        // Asked while `ctrl_c` still exists and after the lock is held again. An interrupt returns
        // here, before the errors of the abandoned read are looked at.
        if (ctrl_c.raise_if_interrupted()) return nullptr;
    }
    if (raise_error_handler(error)) return nullptr;
    return wrap_s_matrix(s);
}

// The "p" format takes the truth value of any object, so lossless=1 works like True. The result
// has the same (input, output) tuple keys as `elements`, with one float in place of each array.
PyObject* s_matrix_estimate_delays(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"lossless", nullptr};
    int lossless = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|p:estimate_delays", const_cast<char**>(keywords), &lossless))
        return nullptr;
    auto* s = core_of<SMatrixObject>(self);
    if (!s) return nullptr;
    zolt::DelayMap delays;
    zolt::smatrix_estimate_delays(*s, lossless != 0, delays);
    return pair_keyed_dict(delays, [](double delay) { return PyFloat_FromDouble(delay); });
}

// The estimate overwrites the phases of the matrix it is given, so it runs on a copy and this
// object keeps its values.
PyObject* s_matrix_estimate_phase(PyObject* self, PyObject*) {
    auto* s = core_of<SMatrixObject>(self);
    if (!s) return nullptr;
    return guarded(nullptr, [&]() -> PyObject* {
        auto copy = zolt::smatrix_copy(*s);
        zolt::smatrix_estimate_phase(*copy);
        return wrap_s_matrix(copy);
    });
}

PyObject* s_matrix_richcompare(PyObject* self, PyObject* other, int op) {
    return generic_richcompare<SMatrixObject>(self, other, op);
}

// The null setters make assignment raise AttributeError. The getters build new arrays and dicts on
// each read, so s.frequencies[0] = 1 alters a temporary copy and not the matrix.
PyGetSetDef s_matrix_getset[] = {
    QUARVANE_COMMON_GETSET(SMatrixObject),
    {"frequencies", s_matrix_frequencies_get, nullptr, "ndarray: S matrix frequencies (read only).", nullptr},
    {"wavelengths", s_matrix_wavelengths_get, nullptr, "ndarray: S matrix wavelengths (read only).", nullptr},
    {"elements", s_matrix_elements_get, nullptr, "dict[tuple[str, str], ndarray]: S matrix elements (read only).",
     nullptr},
    {"ports", s_matrix_ports_get, nullptr, "dict[str, Port | FiberPort | GaussianPort | None]: S matrix ports (read only).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The flags must match the C signatures: functions taking keywords have three parameters and need
// METH_KEYWORDS. The cast through void (*)(void) avoids the warning about incompatible function
// types, so the compiler will not catch a mismatch. The null entry ends the table.
PyMethodDef s_matrix_methods[] = {
    {"copy", s_matrix_copy, METH_NOARGS, "copy($self)\n--\n\nCreate a copy of this s_matrix."},
    {"__copy__", s_matrix_copy, METH_NOARGS, "__copy__($self)\n--\n\nCreate a copy of this s_matrix."},
    {"__deepcopy__", (PyCFunction)(void (*)(void))s_matrix_deepcopy, METH_VARARGS | METH_KEYWORDS,
     "__deepcopy__($self, memo=None)\n--\n\nCreate a copy of this s_matrix."},
    {"write_snp", (PyCFunction)(void (*)(void))s_matrix_write_snp, METH_VARARGS | METH_KEYWORDS,
     "write_snp($self, filename)\n--\n\nWrite this S matrix to a Touchstone (snp) file.\n\n"
     "The ports are written sorted by name and mode number, e.g. \"P0@0\", \"P0@1\", \"P1@0\";\n"
     "numbers within names compare by value, so \"P2@0\" comes before \"P10@0\" and the file's\n"
     "port k is the one that ``load_snp`` names \"Pk\". An element whose port modes are not among\n"
     "the ports is left out with a warning naming it.\n\n"
     "Args:\n    filename (str): Output file name.\n\nReturns:\n    SMatrix: This object."},
    {"load_snp", (PyCFunction)(void (*)(void))s_matrix_load_snp, METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "load_snp($type, filename, ports=())\n--\n\nLoad an S matrix from a Touchstone (snp) file.\n\n"
     "Values are read as the file stores them; conjugate data from files written for exp(+jwt), the\n"
     "usual Touchstone convention, before fitting them in this module's s = -i 2 pi f.\n\n"
     "Args:\n    filename (str): Input file name.\n"
     "    ports (Sequence[str | tuple[str, int]]): Each element is a port name, or a tuple of a port\n"
     "      name and the number of supported modes of a multimode port. Default ports (P0, P1, ...)\n"
     "      are used when none are given.\n\nReturns:\n    SMatrix: Loaded S matrix."},
    {"force_symmetric", s_matrix_force_symmetric, METH_NOARGS,
     "force_symmetric($self)\n--\n\nForce this S matrix to be symmetric."},
    {"estimate_delays", (PyCFunction)(void (*)(void))s_matrix_estimate_delays, METH_VARARGS | METH_KEYWORDS,
     "estimate_delays($self, lossless=False)\n--\n\nEstimate delays from the phase data of the provided S matrix.\n\n"
     "Args:\n    lossless (bool): If False, estimate the actual delays. If True, estimate the lossless\n"
     "      delays, which are less than the true delays: they give the phase difference between the\n"
     "      provided phase data and that of a minimum-phase-shift system with the same amplitude\n"
     "      data, and may be more appropriate for pole-residue fitting.\n\n"
     "Returns:\n    dict[tuple[str, str], float]: Estimated delays for each matrix element."},
    {"estimate_phase", s_matrix_estimate_phase, METH_NOARGS,
     "estimate_phase($self)\n--\n\nCreate a new S matrix object with the same amplitude data\nas the current S matrix. "
     "The phase data in the new S matrix\nis estimated from the amplitude data assuming a\nminimum-phase-shift (mps) "
     "model. The phase at\nzero frequency is preserved.\n\nReturns:\n    SMatrix: Resulting minimum-phase-shift S "
     "matrix."},
    {"apply_time_delay", (PyCFunction)(void (*)(void))s_matrix_apply_time_delay, METH_VARARGS | METH_KEYWORDS,
     "apply_time_delay($self, delay)\n--\n\nApply a time delay (in seconds) to this S matrix: every value is\n"
     "multiplied by exp(2j * pi * frequency * delay).\n\nReturns:\n    SMatrix: This object."},
    {nullptr, nullptr, 0, nullptr},
};

// Only the lookup slot is filled, so len(s) and s[key] = value raise TypeError.
PyMappingMethods s_matrix_mapping = {nullptr, s_matrix_subscript, nullptr};

// A namespace-scope object, so its constructor runs during static initialisation and passes on the
// SMatrixType tag together with wrap_s_matrix, adapted by wrap_as.
WrapperRegistration registration(zolt::SMatrixType, wrap_as<zolt::SMatrix, wrap_s_matrix>);

}  // namespace

// The default flags include neither Py_TPFLAGS_BASETYPE nor Py_TPFLAGS_HAVE_GC, so Python code
// cannot subclass SMatrix and the cycle collector does not track its instances.
PyTypeObject s_matrix_type = [] {
    PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "quarvane.SMatrix";
    t.tp_basicsize = sizeof(SMatrixObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc =
        "SMatrix(frequencies, elements, ports=None)\n--\n\n"
        "S matrix object.\n\n"
        "Args:\n"
        "    frequencies (Sequence[float]): Frequency values.\n"
        "    elements (dict[tuple[str, str], Sequence[complex]]): Dictionary of S matrix elements, from pairs\n"
        "      of port names and mode numbers to sequences of complex values. Keys must be\n"
        "      (\"in_port@in_mode\", \"out_port@out_mode\").\n"
        "    ports (dict[str, Port | FiberPort | GaussianPort | None]): Dictionary of ports in the S matrix.";
    t.tp_new = generic_new<SMatrixObject>;
    t.tp_dealloc = generic_dealloc<SMatrixObject>;
    t.tp_init = s_matrix_init;
    t.tp_str = generic_str<SMatrixObject>;
    t.tp_repr = generic_repr<SMatrixObject>;
    // Makes instances unhashable. force_symmetric and apply_time_delay change the values in place,
    // so a hash taken from them would go stale inside a dict or set.
    t.tp_hash = PyObject_HashNotImplemented;
    t.tp_richcompare = s_matrix_richcompare;
    t.tp_as_mapping = &s_matrix_mapping;
    t.tp_methods = s_matrix_methods;
    t.tp_getset = s_matrix_getset;
    return t;
}();

}  // namespace quarvane

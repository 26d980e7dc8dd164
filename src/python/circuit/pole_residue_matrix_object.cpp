// The Python type PoleResidueMatrix.
#include "python/circuit/pole_residue_matrix_object.h"

#include <cmath>
#include <string>
#include <vector>

#include "core/ports/port.h"
#include "core/ports/port3d.h"
#include "python/base/converters.h"
#include "python/ports/gaussian_port_object.h"
#include "python/base/module_table.h"
#include "python/ports/port_object.h"
#include "python/base/py_ref.h"
#include "python/circuit/s_matrix_object.h"
#include "python/base/wrapper_registry.h"

namespace quarvane {

namespace {

// Lets Python build, inspect, evaluate and correct a rational model of an S matrix, which the
// Python object holds through a shared pointer. Construction fills a fresh matrix in a fixed order
// (poles, ports, residues, delays), because later steps check against or build on earlier ones,
// and attaches it to the object last. The getters turn the stored maps into newly made dicts, so
// adding or removing entries there does not reach the model. Evaluation and passivity correction
// go to the core under a guard, and the correction changes the shared matrix in place. Failures
// travel as a null, false or -1 result with a Python error set.
constexpr double feedthrough_margin = 1e-6;
constexpr double band_margin = 1e-4;

// Callers test the result and return nullptr at once, so a null pointer has to come with a Python
// error already set.
zolt::PoleResidueMatrix* matrix_of(PyObject* self) { return core_of<PoleResidueMatrixObject>(self); }

// The items of a dict as a new list: values converted below may run Python code that
// changes the dict.
PyObject* dict_items(PyObject* dict) { return PyDict_Items(dict); }

// Sorts the given ports by kind: plain ports go to `ports`, 3D ports to `ports_3d`. None declares
// a name without a port and is kept as a null entry in `ports_3d`. A name is meant to live in one
// map at most, hence the look into the other map before each insertion. On false, the matrix may
// already hold the items that came before the bad one; the constructor then drops the whole
// matrix.
bool parse_ports(PyObject* ports, zolt::PoleResidueMatrix& matrix) {
    if (!PyDict_Check(ports)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'ports' must be a mapping of port names to port instances.");
        return false;
    }
    PyRef items(dict_items(ports));
    if (!items) return false;
    bool ok = true;
    for (Py_ssize_t i = 0; ok && i < PyList_GET_SIZE(items.borrow()); ++i) {
        PyObject* item = PyList_GET_ITEM(items.borrow(), i);
        PyObject* key = PyTuple_GET_ITEM(item, 0);
        PyObject* value = PyTuple_GET_ITEM(item, 1);
        if (!PyUnicode_Check(key)) {
            PyErr_SetString(PyExc_TypeError, "Keys in 'ports' must be strings.");
            ok = false;
            break;
        }
        // The UTF-8 buffer belongs to the key, which the item list keeps alive, so `name` stays
        // valid through the loop body. Null means that the string cannot be encoded, as with a
        // lone surrogate, and the error is then set.
        const char* name = PyUnicode_AsUTF8(key);
        if (!name) {
            ok = false;
            break;
        }
        if (value == Py_None) {
            if (!matrix.ports.count(name)) matrix.ports_3d.emplace(name, nullptr);
        } else if (auto port = port_core_of(value)) {
            if (!matrix.ports_3d.count(name)) matrix.ports.emplace(name, std::move(port));
        } else if (auto beam = port3d_core_of(value)) {
            if (!matrix.ports.count(name)) matrix.ports_3d.emplace(name, std::move(beam));
        } else {
            PyErr_Format(PyExc_TypeError, "'ports[%s]' must be a port instance or None.", name);
            ok = false;
        }
    }
    return ok;
}

// Makes the port behind an element name known to the matrix. An existing entry, with or without a
// port instance, is left alone; a new name gets the same null entry that parse_ports makes for
// None. This has to run after parse_ports: an earlier placeholder in `ports_3d` would make
// parse_ports skip the plain port given for that name.
void name_port(zolt::PoleResidueMatrix& matrix, const std::string& element) {
    std::string name = zolt::element_port_name(element);
    if (!matrix.ports.count(name) && !matrix.ports_3d.count(name)) matrix.ports_3d.emplace(std::move(name), nullptr);
}

bool parse_residues(PyObject* residues, zolt::PoleResidueMatrix& matrix) {
    if (!PyDict_Check(residues)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'residues' must be a mapping of port tuples to value arrays.");
        return false;
    }
    PyRef items(dict_items(residues));
    if (!items) return false;
    bool ok = true;
    // One residue per pole plus the constant term at the end, so the poles must already be in the
    // matrix. Two poles require rows of three values: r_0, r_1 and the constant.
    const std::size_t expected = matrix.poles.size() + 1;
    for (Py_ssize_t i = 0; ok && i < PyList_GET_SIZE(items.borrow()); ++i) {
        PyObject* item = PyList_GET_ITEM(items.borrow(), i);
        std::string input, output;
        if (!parse_element_key(PyTuple_GET_ITEM(item, 0), input, output, s_matrix_key_message)) {
            ok = false;
            break;
        }
        const std::string label = "residues['" + input + "', '" + output + "']";
        zolt::ComplexVector row = parse_complex_sequence(PyTuple_GET_ITEM(item, 1), label.c_str(), true);
        // The parser returns its vector by value, so a failure shows as a pending Python
        // exception. Testing it before the length keeps a conversion error from being replaced by
        // a misleading length error.
        if (PyErr_Occurred()) {
            ok = false;
            break;
        }
        if (row.size() != expected) {
            PyErr_Format(PyExc_ValueError, "%s has length %zu, but %zu expected.", label.c_str(), row.size(), expected);
            ok = false;
            break;
        }
        // An all-zero row is not stored, so its element is absent from `residues` and gets no
        // delay from a single-number `delays`. Its ports are still registered below: with one
        // pole, {('a', 'b'): [0, 0]} adds no row but does name the ports of 'a' and 'b'. NaN
        // compares unequal to zero, so a row containing it is kept.
        bool zero = true;
        for (zolt::Complex v : row) zero = zero && v.real() == 0.0 && v.imag() == 0.0;
        if (!zero) matrix.residues.emplace(zolt::ElementKey(input, output), std::move(row));
        name_port(matrix, input);
        name_port(matrix, output);
    }
    return ok;
}

// Works on a matrix that the object does not see yet, so a call that fails on a bad argument
// returns -1 without touching the matrix the object had before.
int pole_residue_matrix_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"poles", "residues", "frequency_scaling", "ports", "delays", nullptr};
    PyObject* poles = nullptr;
    PyObject* residues = nullptr;
    PyObject* ports = Py_None;
    PyObject* delays = Py_None;
    // The default is 2 pi, which makes the model variable s = -i h f equal to -i times the angular
    // frequency: f = 1 gives s = -6.283i.
    double frequency_scaling = 6.283185307179586;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO|dOO:PoleResidueMatrix", const_cast<char**>(keywords), &poles,
                                     &residues, &frequency_scaling, &ports, &delays))
        return -1;
    std::shared_ptr<zolt::PoleResidueMatrix> matrix;
    if (!guarded_run([&] { matrix = std::make_shared<zolt::PoleResidueMatrix>(); })) return -1;
    matrix->frequency_scaling = frequency_scaling;
    matrix->poles = parse_complex_sequence(poles, "poles", true);
    if (PyErr_Occurred()) return -1;
    if (ports != Py_None && !parse_ports(ports, *matrix)) return -1;
    if (!parse_residues(residues, *matrix)) return -1;
    // A dict gives delays element by element, also for elements without a stored residue row. None
    // leaves the map empty, and other objects are tried as one number.
    if (PyDict_Check(delays)) {
        if (!parse_delay_dict(delays, matrix->delays)) return -1;
    } else if (delays != Py_None) {
        double value = PyFloat_AsDouble(delays);
        // -1.0 is both the error return of PyFloat_AsDouble and a possible value, so the pending
        // exception decides. A genuine -1.0 goes on to the range check and ends as a ValueError,
        // not a TypeError.
        if (value == -1.0 && PyErr_Occurred()) {
            PyErr_SetString(PyExc_TypeError,
                            "Argument 'delays' must be a mapping of port tuples to values, or a single number.");
            return -1;
        }
        // The comparison is negated so that NaN fails as well, since NaN >= 0.0 is false. Infinity
        // passes that comparison and needs its own test.
        if (!(value >= 0.0) || std::isinf(value)) {
            PyErr_SetString(PyExc_ValueError, "Delays cannot be negative.");
            return -1;
        }
        // The single delay is spread over the stored residue rows, so this must follow
        // parse_residues. With rows for ('a', 'b') and ('b', 'a') and delays=1e-12, the map
        // receives two entries of 1e-12.
        for (const auto& [key, row] : matrix->residues) matrix->delays.emplace(key, value);
    }
    set_core<PoleResidueMatrixObject>(self, std::move(matrix));
    return 0;
}

PyObject* key_tuple(const zolt::ElementKey& key) {
    PyRef input(text_to_python(key.first));
    // The second conversion is not attempted after the first has failed, which keeps the first
    // exception in place. The test of `output` below therefore covers both.
    PyRef output(input ? text_to_python(key.second) : nullptr);
    if (!output) return nullptr;
    return PyTuple_Pack(2, input.borrow(), output.borrow());
}

// dict[key] = value, stealing `value`; false with the error set.
bool set_item(PyObject* dict, PyObject* key, PyObject* value) {
    // Takes over the key as well as the value, before testing either, so that the one that was
    // created is released even when the other is null. PyDict_SetItem adds references of its own.
    PyRef held_key(key), held_value(value);
    return held_key && held_value && PyDict_SetItem(dict, key, value) == 0;
}

PyObject* poles_get(PyObject* self, void*) {
    auto* m = matrix_of(self);
    return m ? complex_values_to_array(m->poles) : nullptr;
}

// A new dict from (input, output) tuples to `convert(value)` for every entry of `map`.
template <class Map, class Convert>
PyObject* element_dict(const Map& map, Convert convert) {
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [key, value] : map) {
        // Either conversion may give null; set_item then releases the other result and reports
        // false. Leaving here lets `dict` drop the partly filled result.
        if (!set_item(dict.borrow(), key_tuple(key), convert(value))) return nullptr;
    }
    return dict.release();
}

PyObject* residues_get(PyObject* self, void*) {
    auto* m = matrix_of(self);
    if (!m) return nullptr;
    return element_dict(m->residues, [](const auto& row) { return complex_values_to_array(row); });
}

PyObject* delays_get(PyObject* self, void*) {
    auto* m = matrix_of(self);
    if (!m) return nullptr;
    return element_dict(m->delays, [](double delay) { return PyFloat_FromDouble(delay); });
}

// Merges both port maps into one dict. The insertion rules above keep a name out of one map while
// the other holds it, so the second loop does not replace entries of the first. Null entries come
// back as None, a form the constructor accepts for `ports`.
PyObject* ports_get(PyObject* self, void*) {
    auto* m = matrix_of(self);
    if (!m) return nullptr;
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [name, port] : m->ports) {
        PyObject* value = port ? wrap_port(port) : Py_NewRef(Py_None);
        if (!set_item(dict.borrow(), text_to_python(name), value)) return nullptr;
    }
    for (const auto& [name, port] : m->ports_3d) {
        PyObject* value = port ? wrap_port3d(port) : Py_NewRef(Py_None);
        if (!set_item(dict.borrow(), text_to_python(name), value)) return nullptr;
    }
    return dict.release();
}

PyObject* frequency_scaling_get(PyObject* self, void*) {
    auto* m = matrix_of(self);
    return m ? PyFloat_FromDouble(m->frequency_scaling) : nullptr;
}

// Frequencies of __call__ and enforce_passivity: a number or a sequence of real numbers.
bool parse_frequencies(PyObject* object, bool allow_number, std::vector<double>& out) {
    // Python's bool derives from int, so True counts as the frequency 1.0. enforce_passivity
    // passes false for `allow_number`, which sends a bare number to the sequence parser instead.
    if (allow_number && (PyFloat_Check(object) || PyLong_Check(object))) {
        double value = PyFloat_AsDouble(object);
        if (value == -1.0 && PyErr_Occurred()) return false;
        out.assign(1, value);
        return true;
    }
    out = parse_real_sequence(object, "frequencies", true);
    if (PyErr_Occurred()) return false;
    if (out.empty()) {
        PyErr_SetString(PyExc_RuntimeError, "Argument 'frequencies' cannot be empty.");
        return false;
    }
    return true;
}

PyObject* pole_residue_matrix_call(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"frequencies", nullptr};
    PyObject* object = nullptr;
    if (!matrix_of(self) ||
        !PyArg_ParseTupleAndKeywords(args, kwds, "O:__call__", const_cast<char**>(keywords), &object))
        return nullptr;
    // An owning copy of the pointer: converting the frequencies may run Python code that
    // initialises this object again and replaces its matrix. The evaluation then still has a live
    // matrix to work on.
    auto keep = reinterpret_cast<PoleResidueMatrixObject*>(self)->core;
    std::vector<double> frequencies;
    if (!parse_frequencies(object, true, frequencies)) return nullptr;
    std::shared_ptr<zolt::SMatrix> result;
    if (!guarded_run([&] { result = keep->evaluate(frequencies); })) return nullptr;
    return wrap_s_matrix(result);
}

PyObject* get_rms_error(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"s_matrix", nullptr};
    PyObject* object = nullptr;
    if (!matrix_of(self) ||
        !PyArg_ParseTupleAndKeywords(args, kwds, "O:get_rms_error", const_cast<char**>(keywords), &object))
        return nullptr;
    // The type is tested before the core is fetched, and a null core from either path ends in the
    // same TypeError.
    auto s = is_s_matrix(object) ? s_matrix_core_of(object) : nullptr;
    if (!s) {
        PyErr_SetString(PyExc_TypeError, "Argument 's_matrix' must be an SMatrix instance.");
        return nullptr;
    }
    return guarded(nullptr, [&] { return PyFloat_FromDouble(matrix_of(self)->rms_error(*s)); });
}

PyObject* is_passive(PyObject* self, PyObject*) {
    auto* m = matrix_of(self);
    if (!m) return nullptr;
    // The Hamiltonian has 2 N n_in rows: a large model may not fit in memory.
    return guarded(nullptr, [&] { return PyBool_FromLong(m->is_passive()); });
}

// Corrects the shared matrix itself, so other holders of the same core see the changed residues.
// The result comes from a separate passivity test after the run, so False tells the caller that
// the correction ended without reaching passivity.
PyObject* enforce_passivity(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"frequencies", "max_iterations", "real", "feedthrough", nullptr};
    PyObject* object = nullptr;
    long max_iterations = 20;
    int real = 0, feedthrough = 0;
    if (!matrix_of(self) || !PyArg_ParseTupleAndKeywords(args, kwds, "O|lpp:enforce_passivity",
                                                         const_cast<char**>(keywords), &object, &max_iterations,
                                                         &real, &feedthrough))
        return nullptr;
    auto keep = reinterpret_cast<PoleResidueMatrixObject*>(self)->core;
    std::vector<double> frequencies;
    if (!parse_frequencies(object, false, frequencies)) return nullptr;
    // Has to come before the cast to unsigned below, where -1 would turn into 18446744073709551615
    // iterations.
    if (max_iterations <= 0) {
        PyErr_SetString(PyExc_ValueError, "Argument 'max_iterations' must be positive.");
        return nullptr;
    }
    if (!guarded_run([&] {
            // The callback lets a long run be interrupted: PyErr_CheckSignals runs pending signal
            // handlers and returns nonzero when one raises, as Ctrl-C does with KeyboardInterrupt.
            keep->enforce_passivity(real, feedthrough, frequencies, static_cast<std::uint64_t>(max_iterations),
                                    feedthrough_margin, band_margin, [] { return PyErr_CheckSignals() != 0; });
        }))
        return nullptr;
    // A run stopped by the callback can return normally with the exception still pending.
    // Returning a bool on top of it would make CPython raise a SystemError. Changes already made
    // to the residues are not rolled back here.
    if (PyErr_Occurred()) return nullptr;
    return guarded(nullptr, [&] { return PyBool_FromLong(keep->is_passive()); });
}

PyObject* copy(PyObject* self, PyObject*) {
    auto* m = matrix_of(self);
    if (!m) return nullptr;
    std::shared_ptr<zolt::PoleResidueMatrix> result;
    if (!guarded_run([&] { result = std::make_shared<zolt::PoleResidueMatrix>(*m); })) return nullptr;
    return wrap_pole_residue_matrix(result);
}

PyObject* deep_copy(PyObject* self, PyObject*, PyObject*) { return copy(self, nullptr); }

PyObject* richcompare(PyObject* self, PyObject* other, int op) {
    // Ordering operators and foreign types give NotImplemented, which lets Python try the other
    // operand before it settles the comparison.
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, &pole_residue_matrix_type))
        Py_RETURN_NOTIMPLEMENTED;
    auto* a = matrix_of(self);
    auto* b = matrix_of(other);
    if (!a || !b) return nullptr;
    // The pointer test spares the full comparison when both sides share one core, and makes such a
    // pair equal even if it holds NaN.
    const bool equal = a == b || *a == *b;
    // Serves both operators: for unequal matrices under !=, `equal` and `op == Py_EQ` are both
    // false, so the result is True.
    return PyBool_FromLong(equal == (op == Py_EQ));
}

// The five model attributes have null setters, so assigning to them raises AttributeError.
PyGetSetDef pole_residue_matrix_getset[] = {
    {"poles", poles_get, nullptr, "ndarray: Poles shared by every element.", nullptr},
    {"residues", residues_get, nullptr,
     "dict: Residues of each element (input, output), the constant term last.", nullptr},
    {"delays", delays_get, nullptr, "dict: Time delay of each element, in seconds.", nullptr},
    {"ports", ports_get, nullptr, "dict: Ports the elements refer to.", nullptr},
    {"frequency_scaling", frequency_scaling_get, nullptr, "float: Scaling h of the model variable s = -i h f.",
     nullptr},
    QUARVANE_COMMON_GETSET(PoleResidueMatrixObject),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Functions that accept keywords take three parameters, while PyCFunction has two, hence the cast
// through void (*)(void). METH_KEYWORDS makes CPython call them with the third argument, so flags
// and signature must be changed together.
PyMethodDef pole_residue_matrix_methods[] = {
    {"is_passive", is_passive, METH_NOARGS,
     "is_passive($self)\n--\n\nTest whether no singular value of the model reaches 1 at any frequency.\n\n"
     "The model is tested as it is evaluated, each element with its delay; a model with a pole on or\n"
     "right of the imaginary axis (with residues that are not all zero) is not passive.\n\n"
     "Returns:\n    bool: Passivity of the model."},
    {"enforce_passivity", (PyCFunction)(void (*)(void))enforce_passivity, METH_VARARGS | METH_KEYWORDS,
     "enforce_passivity($self, frequencies, max_iterations=20, real=False, feedthrough=False)\n--\n\n"
     "Perturb the residues, in place, until the model is passive (as it is evaluated, delays\n"
     "included).\n\n"
     "Args:\n"
     "    frequencies (Sequence[float]): Frequencies at which the perturbation is kept small.\n"
     "    max_iterations (int): Maximal number of correction steps.\n"
     "    real (bool): Keep the residues of conjugate pole pairs conjugate.\n"
     "    feedthrough (bool): Allow changes of the constant terms.\n\n"
     "Returns:\n    bool: Passivity of the model afterwards."},
    {"get_rms_error", (PyCFunction)(void (*)(void))get_rms_error, METH_VARARGS | METH_KEYWORDS,
     "get_rms_error($self, s_matrix)\n--\n\nRoot-mean-square error of the model against an S matrix, over the\n"
     "elements of the S matrix (an element the model holds and the data lack does not count).\n\n"
     "Args:\n    s_matrix (SMatrix): Data compared at its own frequencies.\n\nReturns:\n    float: The error."},
    {"copy", copy, METH_NOARGS, "copy($self)\n--\n\nCreate a copy of this matrix.\n\nReturns:\n    PoleResidueMatrix: Copy."},
    {"__copy__", copy, METH_NOARGS, nullptr},
    {"__deepcopy__", (PyCFunction)(void (*)(void))deep_copy, METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

WrapperRegistration registration(zolt::PoleResidueMatrixType,
                                 wrap_as<zolt::PoleResidueMatrix, wrap_pole_residue_matrix>);

}  // namespace

// The argument must be a dict: PyDict_Items rejects other objects with a SystemError, which is why
// the constructor checks the type first. Entries go into `out` as they pass, so those before a bad
// item remain there when the result is false.
bool parse_delay_dict(PyObject* delays, zolt::DelayMap& out) {
    PyRef items(PyDict_Items(delays));
    if (!items) return false;
    bool ok = true;
    for (Py_ssize_t i = 0; ok && i < PyList_GET_SIZE(items.borrow()); ++i) {
        PyObject* item = PyList_GET_ITEM(items.borrow(), i);
        std::string input, output;
        if (!parse_element_key(PyTuple_GET_ITEM(item, 0), input, output, s_matrix_key_message)) {
            ok = false;
            break;
        }
        // Built while the names are still intact, since they are moved into the key at the end of
        // the loop body.
        const std::string label = "delays['" + input + "', '" + output + "']";
        double value = PyFloat_AsDouble(PyTuple_GET_ITEM(item, 1));
        if (value == -1.0 && PyErr_Occurred()) {
            // The conversion error is swapped for one that names the offending item, such as
            // delays['a', 'b'].
            PyErr_Clear();
            PyErr_Format(PyExc_RuntimeError, "Error parsing item '%s'.", label.c_str());
            ok = false;
            break;
        }
        // NaN and infinite delays are refused with the negative ones: they turn every value
        // of their element into NaN.
        if (!(value >= 0.0) || std::isinf(value)) {
            PyErr_Format(PyExc_ValueError, "Delays cannot be negative (negative value in '%s').", label.c_str());
            ok = false;
            break;
        }
        out.emplace(zolt::ElementKey(std::move(input), std::move(output)), value);
    }
    return ok;
}

PyObject* wrap_pole_residue_matrix(const std::shared_ptr<zolt::PoleResidueMatrix>& matrix) {
    return wrap_core<PoleResidueMatrixObject>(&pole_residue_matrix_type, matrix);
}

std::shared_ptr<zolt::PoleResidueMatrix> pole_residue_matrix_core_of(PyObject* object) {
    // The type test is what makes the cast below valid, as it relies on the memory layout of this
    // wrapper.
    if (!object || !PyObject_TypeCheck(object, &pole_residue_matrix_type)) return nullptr;
    return reinterpret_cast<PoleResidueMatrixObject*>(object)->core;
}

// Fields not assigned in the lambda stay zero. PyType_Ready has to run before the type is used and
// fills in what can be inherited.
PyTypeObject pole_residue_matrix_type = [] {
    PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "quarvane.PoleResidueMatrix";
    t.tp_basicsize = sizeof(PoleResidueMatrixObject);
    // Without Py_TPFLAGS_BASETYPE, Python code cannot derive classes from this type.
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc =
        "PoleResidueMatrix(poles, residues, frequency_scaling=6.283185, ports=None, delays=None)\n--\n\n"
        "Rational model of an S matrix with poles shared by every element.\n\n"
        "Element v is exp(i 2 pi f d_v) (sum_n r_vn / (s - p_n) + r_vN) with s = -i h f.\n\n"
        "Args:\n"
        "    poles (Sequence[complex]): Poles p_n.\n"
        "    residues (dict): Residues r_vn of each element (input, output), the constant last.\n"
        "    frequency_scaling (float): Scaling h of the model variable.\n"
        "    ports (dict): Ports the elements refer to, by name.\n"
        "    delays (dict | float): Delay of each element in seconds, or one for all.";
    t.tp_new = generic_new<PoleResidueMatrixObject>;
    t.tp_dealloc = generic_dealloc<PoleResidueMatrixObject>;
    t.tp_init = pole_residue_matrix_init;
    t.tp_call = pole_residue_matrix_call;
    t.tp_str = generic_str<PoleResidueMatrixObject>;
    t.tp_repr = generic_repr<PoleResidueMatrixObject>;
    // With a comparison set and tp_hash left null, PyType_Ready makes instances unhashable instead
    // of giving them the identity hash. That fits equality by value on objects that
    // enforce_passivity can change.
    t.tp_richcompare = richcompare;
    t.tp_methods = pole_residue_matrix_methods;
    t.tp_getset = pole_residue_matrix_getset;
    return t;
}();

}  // namespace quarvane

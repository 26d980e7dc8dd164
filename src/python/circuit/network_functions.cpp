// Module functions over S matrices and terminal matrices: Touchstone loading, the S/Y/Z
// conversions, the joining of a netlist's S-matrix elements and the frequency
// classification.
#include <algorithm>
#include <cstring>
#include <new>

#include "core/circuit/delay_estimation.h"
#include "core/circuit/netlist_join.h"
#include "core/circuit/network_conversion.h"
#include "core/circuit/touchstone.h"
#include "python/base/converters.h"
#include "python/base/ctrl_c.h"
#include "python/base/module_table.h"
#include "python/base/py_ref.h"
#include "python/base/without_gil.h"
#include "python/circuit/s_matrix_object.h"
#include "python/circuit/terminal_matrix_object.h"

namespace quarvane {

namespace {

// Fills `impedances` from None, one number or a dict of terminal names to numbers.
bool parse_impedances(PyObject* value, const std::vector<std::string>& names, zolt::ImpedanceMap& impedances) {
    // An omitted argument arrives as a null pointer and an explicit None as Py_None; both give
    // each listed name 50 + 0i. With no names the map stays as it was passed in.
    if (!value || value == Py_None) {
        for (const auto& name : names) impedances[name] = {50.0, 0.0};
        return true;
    }
    // The dict form never consults `names`: entries are stored under the keys given, so a dict
    // that leaves out a terminal or names an unknown one passes here and reaches the conversion as
    // it is.
    if (PyDict_Check(value)) {
        PyObject* key;
        PyObject* item;
        Py_ssize_t position = 0;
        while (PyDict_Next(value, &position, &key, &item)) {
            if (!PyUnicode_Check(key)) {
                PyErr_SetString(PyExc_TypeError, "'impedances' dict keys must be strings (terminal names).");
                return false;
            }
            // The explicit length keeps a name with an embedded null character whole. The buffer
            // belongs to the key object, so the text is copied into the map's own string.
            Py_ssize_t size = 0;
            const char* text = PyUnicode_AsUTF8AndSize(key, &size);
            if (!text) return false;
            // PyComplex_AsCComplex reports failure as a real part of -1.0, which is also a legal
            // value. Only a pending Python exception tells them apart, so an impedance of -1 is
            // accepted here while a string fails.
            Py_complex z = PyComplex_AsCComplex(item);
            if (z.real == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                PyErr_SetString(PyExc_TypeError, "'impedances' dict values must be numbers (float or complex).");
                return false;
            }
            impedances[std::string(text, static_cast<std::size_t>(size))] = {z.real, z.imag};
        }
        return true;
    }
    // Whatever is neither None nor a dict has to convert to one complex number, under the same
    // -1.0 rule as the dict values.
    Py_complex z = PyComplex_AsCComplex(value);
    if (z.real == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError,
                        "'impedances' must be a number (float or complex) or a dict mapping terminal names to numbers.");
        return false;
    }
    // The single number is spread over the names, so the conversion gets the same kind of map as
    // from a dict.
    for (const auto& name : names) impedances[name] = {z.real, z.imag};
    return true;
}

// Port names of port-mode names: the text before the last "@".
std::vector<std::string> strip_mode_suffixes(const std::vector<std::string>& names) {
    std::vector<std::string> ports;
    for (const auto& name : names) {
        // The search runs from the right because a port name may itself contain "@": "a@b@0" gives
        // "a@b". A name without "@" is kept whole.
        std::size_t at = name.rfind('@');
        std::string port = at == std::string::npos ? name : name.substr(0, at);
        // A port with several modes appears once, at its first position: "P1@0", "P1@1", "P2@0"
        // give "P1", "P2". The linear search keeps that order without a second container.
        if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(std::move(port));
    }
    return ports;
}

// Shared body of the four conversions that take reference impedances. Everything needed from
// Python objects is turned into C++ values first, then `conversion` runs without the interpreter
// lock, and Python is touched again only once the lock is back. `parse` returns false for a wrong
// type without setting an exception; `names_of` supplies the names a single impedance is spread
// over.
template <class Source, class Result, class Parse, class Convert, class Names, class Wrap>
PyObject* convert(PyObject* args, PyObject* kwds, const char* format, const char* keyword, const char* type_message,
                  Parse parse, Names names_of, Convert conversion, Wrap wrap) {
    const char* keywords[] = {keyword, "impedances", nullptr};
    PyObject* matrix = nullptr;
    // Stays null when the caller omits the argument, which parse_impedances treats like None.
    PyObject* impedances_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, format, const_cast<char**>(keywords), &matrix, &impedances_object))
        return nullptr;
    std::shared_ptr<Source> source;
    if (!parse(matrix, source)) {
        PyErr_SetString(PyExc_TypeError, type_message);
        return nullptr;
    }
    // A matrix object may have the right type and yet hold a null core. It then has no names, and
    // the conversion is still called with the null pointer instead of being rejected here, unlike
    // in `invert`.
    std::vector<std::string> names = source ? names_of(*source) : std::vector<std::string>();
    zolt::ImpedanceMap impedances;
    if (!parse_impedances(impedances_object, names, impedances)) return nullptr;
    zolt::ErrorHandler error;
    std::shared_ptr<Result> result;
    CtrlCCheck ctrl_c;
    // The matrix's core never changes once made (a new __init__ gives the object a new one), and
    // this call holds its own share of it: other Python threads run meanwhile.
    if (!guarded_run([&] {
            // The lock is released only for the lambda's scope, so it is held again before the
            // checks below use the Python API. Nothing inside this scope may touch a Python
            // object.
            WithoutGil unlocked;
            result = conversion(source, impedances, error);
        }))
        return nullptr;
    // The interrupt is asked about before the error handler and the result, so Ctrl-C takes
    // precedence over whatever the stopped conversion left in them.
    if (ctrl_c.raise_if_interrupted()) return nullptr;
    if (raise_error_handler(error)) return nullptr;
    // A null result without an error becomes None rather than an exception.
    if (!result) Py_RETURN_NONE;
    return wrap(result);
}

// Builds the `parse` callable for `convert` from a type object and its core accessor. Both
// pointers are captured by value, since the closure is used after this function has returned.
template <class T>
auto typed_parser(std::shared_ptr<T> (*core_of)(PyObject*), PyTypeObject* type) {
    return [core_of, type](PyObject* object, std::shared_ptr<T>& out) {
        // Instances of subclasses pass as well. The check comes before `core_of`, which takes a
        // bare PyObject pointer and so says nothing about the type it expects.
        if (!PyObject_TypeCheck(object, type)) return false;
        out = core_of(object);
        return true;
    };
}

// S matrices are named by port and mode, while impedances are given per port, so the mode suffixes
// are removed before the names are used as impedance keys.
std::vector<std::string> s_names(const zolt::SMatrix& s) { return strip_mode_suffixes(zolt::smatrix_port_mode_names(s)); }

}  // namespace

PyObject* z_to_s_matrix_function(PyObject*, PyObject* args, PyObject* kwds) {
    // In "O|O:z_to_s_matrix" the bar makes the second argument optional, and the text after the
    // colon is the function name Python puts into its argument errors. The format must agree with
    // the two keywords that `convert` lists.
    return convert<zolt::ZMatrix, zolt::SMatrix>(
        args, kwds, "O|O:z_to_s_matrix", "z_matrix", "'z_matrix' must be a ZMatrix instance.",
        typed_parser(z_matrix_core_of, &z_matrix_type), zolt::z_matrix_terminal_names, zolt::z_to_s_conversion,
        wrap_s_matrix);
}

PyObject* y_to_s_matrix_function(PyObject*, PyObject* args, PyObject* kwds) {
    return convert<zolt::YMatrix, zolt::SMatrix>(
        args, kwds, "O|O:y_to_s_matrix", "y_matrix", "'y_matrix' must be a YMatrix instance.",
        typed_parser(y_matrix_core_of, &y_matrix_type), zolt::y_matrix_terminal_names, zolt::y_to_s_conversion,
        wrap_s_matrix);
}

PyObject* s_to_z_matrix_function(PyObject*, PyObject* args, PyObject* kwds) {
    // Going from S, the impedance keys come from `s_names`, which gives port names, not from a
    // terminal-name function as in the Z and Y conversions.
    return convert<zolt::SMatrix, zolt::ZMatrix>(args, kwds, "O|O:s_to_z_matrix", "s_matrix",
                                                 "'s_matrix' must be an SMatrix instance.",
                                                 typed_parser(s_matrix_core_of, &s_matrix_type), s_names,
                                                 zolt::s_to_z_conversion, wrap_z_matrix);
}

PyObject* s_to_y_matrix_function(PyObject*, PyObject* args, PyObject* kwds) {
    return convert<zolt::SMatrix, zolt::YMatrix>(args, kwds, "O|O:s_to_y_matrix", "s_matrix",
                                                 "'s_matrix' must be an SMatrix instance.",
                                                 typed_parser(s_matrix_core_of, &s_matrix_type), s_names,
                                                 zolt::s_to_y_conversion, wrap_y_matrix);
}

namespace {

// Shared body of the Y to Z and Z to Y inversions. It follows the same path as `convert`, but
// needs no impedances or names, and a null core is an error here with the caller's
// `empty_message`.
template <class Source, class Result>
PyObject* invert(PyObject* args, PyObject* kwds, const char* format, const char* keyword, PyTypeObject* type,
                 const char* type_message, std::shared_ptr<Source> (*core_of)(PyObject*),
                 std::shared_ptr<Result> (*inversion)(const Source&, zolt::ErrorHandler&),
                 PyObject* (*wrap)(const std::shared_ptr<Result>&), const char* empty_message) {
    const char* keywords[] = {keyword, nullptr};
    PyObject* matrix = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, format, const_cast<char**>(keywords), &matrix)) return nullptr;
    if (!PyObject_TypeCheck(matrix, type)) {
        PyErr_SetString(PyExc_TypeError, type_message);
        return nullptr;
    }
    // `core_of` returns a shared pointer by value, so this call has its own share of the matrix
    // and keeps it alive while other threads run, even if the Python object gets another core.
    auto source = core_of(matrix);
    zolt::ErrorHandler error;
    std::shared_ptr<Result> result;
    if (!source) {
        // The message goes into the handler instead of being raised at once, so a null matrix and
        // a failed inversion leave through the same raise_error_handler call below.
        error.error(empty_message);
    } else {
        // As for the conversions, the source is read without the lock; Ctrl-C is answered
        // between frequencies.
        CtrlCCheck ctrl_c;
        // The inversion takes a reference, so it may run only in this branch, where `source` is
        // known to be non-null.
        if (!guarded_run([&] {
                WithoutGil unlocked;
                result = inversion(*source, error);
            }))
            return nullptr;
        if (ctrl_c.raise_if_interrupted()) return nullptr;
    }
    if (raise_error_handler(error)) return nullptr;
    return wrap(result);
}

}  // namespace

PyObject* y_to_z_matrix_function(PyObject*, PyObject* args, PyObject* kwds) {
    return invert<zolt::YMatrix, zolt::ZMatrix>(args, kwds, "O:y_to_z_matrix", "y_matrix", &y_matrix_type,
                                                "'y_matrix' must be a YMatrix instance.", y_matrix_core_of,
                                                zolt::y_matrix_to_z_matrix, wrap_z_matrix, "Y matrix is null.");
}

PyObject* z_to_y_matrix_function(PyObject*, PyObject* args, PyObject* kwds) {
    return invert<zolt::ZMatrix, zolt::YMatrix>(args, kwds, "O:z_to_y_matrix", "z_matrix", &z_matrix_type,
                                                "'z_matrix' must be a ZMatrix instance.", z_matrix_core_of,
                                                zolt::z_matrix_to_y_matrix, wrap_y_matrix, "Z matrix is null.");
}

PyObject* load_snp_function(PyObject*, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"filename", nullptr};
    PyObject* path = nullptr;
    // PyUnicode_FSConverter accepts str, bytes and path-like objects and stores a new reference to
    // a bytes object in `path`, which this function then has to release.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O&:load_snp", const_cast<char**>(keywords), PyUnicode_FSConverter,
                                     &path))
        return nullptr;
    std::string name;
    // The temporary PyRef takes over the converter's reference and drops it at the end of this
    // condition, on success and failure alike. `path` must not be used afterwards; `name` holds
    // its own text.
    if (!path_argument_text(PyRef(path).borrow(), name)) return nullptr;
    zolt::ComplexVector values;
    std::vector<double> frequencies;
    std::uint64_t n = 0;
    zolt::ErrorHandler error;
    {
        // A large file takes seconds, and a FIFO waits for its writer: Ctrl-C is asked meanwhile.
        CtrlCCheck ctrl_c;
        {
            // The inner scope ends before the interrupt check, because raising a Python exception
            // needs the lock. The parser works only on C++ objects declared outside the scope.
            WithoutGil unlocked;
            zolt::parse_touchstone(name, values, frequencies, n, error);
        }
        if (ctrl_c.raise_if_interrupted()) return nullptr;
    }
    if (raise_error_handler(error)) return nullptr;
    // The shape is frequency, then the two port indices: 3 frequencies of a 2-port file give (3,
    // 2, 2), or 12 values. NumPy does not check the buffer against the shape, so `values` must
    // hold exactly that many, with the last index varying fastest.
    npy_intp shape[3] = {static_cast<npy_intp>(frequencies.size()), static_cast<npy_intp>(n),
                         static_cast<npy_intp>(n)};
    // The array takes the values over without a copy: a capsule owning them is its base.
    auto* owned = new (std::nothrow) zolt::ComplexVector(std::move(values));
    // The nothrow form returns null when memory runs out, so the failure becomes a Python
    // MemoryError and no C++ exception passes through the interpreter.
    if (!owned) return PyErr_NoMemory();
    // The capsule has a null name, and its destructor has to ask for the pointer with that same
    // null name, or the lookup fails. The destructor runs when the last reference goes, normally
    // together with the array.
    PyRef capsule(PyCapsule_New(owned, nullptr, [](PyObject* c) {
        delete static_cast<zolt::ComplexVector*>(PyCapsule_GetPointer(c, nullptr));
    }));
    // Without a capsule no destructor will ever run, so the vector is deleted by hand. Once the
    // capsule exists it is the sole owner, and the later early returns must not delete the vector.
    if (!capsule) {
        delete owned;
        return nullptr;
    }
    // The array uses the vector's memory directly, so the vector must not be resized from here on.
    // For an empty vector a null pointer is passed, on which NumPy allocates a buffer of its own.
    PyRef s(PyArray_SimpleNewFromData(3, shape, NPY_COMPLEX128, owned->empty() ? nullptr : owned->data()));
    if (!s) return nullptr;
    // The array steals the capsule even when setting it fails.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(s.borrow()), capsule.release()) < 0) return nullptr;
    PyRef f(real_values_to_array(frequencies));
    if (!f) return nullptr;
    // PyTuple_Pack takes its own references, so both PyRefs can release theirs on return and leave
    // the tuple as the owner.
    return PyTuple_Pack(2, s.borrow(), f.borrow());
}

PyObject* frequency_classification_function(PyObject*, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"frequencies", nullptr};
    PyObject* object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:frequency_classification", const_cast<char**>(keywords), &object))
        return nullptr;
    // The returned vector cannot show a failure by itself, since it may simply be empty. The
    // pending exception is therefore what decides on the next line.
    std::vector<double> frequencies = parse_scalar_sequence(object, "frequencies", true);
    if (PyErr_Occurred()) return nullptr;
    return PyUnicode_FromString(zolt::frequency_classification(frequencies));
}

namespace {

// Reads a non-negative 64-bit integer, used for mode counts and the instance count as well as for
// indices. The largest value, 2^64 - 1, doubles as the error mark, so it counts as a failure only
// with an exception pending. Negative numbers and non-integers fail with Python's own exception,
// and `out` is then left unchanged.
bool parse_instance_index(PyObject* object, std::uint64_t& out) {
    unsigned long long value = PyLong_AsUnsignedLongLong(object);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = value;
    return true;
}

// Copies a str as UTF-8 by length, so embedded nulls survive and the result does not depend on the
// object's lifetime. For anything but a str, Python's TypeError stays set.
bool text_of(PyObject* object, std::string& out) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(object, &size);
    if (!text) return false;
    out.assign(text, static_cast<std::size_t>(size));
    return true;
}

// Reads one half of an 's_dict' key: in ((0, "a"), (1, "b")) the first call gets (0, "a") and the
// second (1, "b"). The size check must come first because PyTuple_GET_ITEM does no checking.
bool parse_s_dict_key_element(PyObject* object, zolt::ElementEnd& end) {
    if (!PyTuple_Check(object) || PyTuple_GET_SIZE(object) != 2) {
        PyErr_SetString(PyExc_TypeError, "'s_dict' key elements must be 2-tuples.");
        return false;
    }
    // The short circuit stops at the first bad item, so its exception stays the pending one. `end`
    // may then be half filled and must be discarded.
    return parse_instance_index(PyTuple_GET_ITEM(object, 0), end.instance) &&
           text_of(PyTuple_GET_ITEM(object, 1), end.name);
}

// Reads one side of a connection as (instance, port, modes). As with the keys, the outputs are
// only meaningful when this returns true.
bool parse_connection_end(PyObject* object, std::uint64_t& instance, std::string& port, std::uint64_t& modes) {
    if (!PyTuple_Check(object) || PyTuple_GET_SIZE(object) != 3) {
        PyErr_SetString(PyExc_TypeError, "'connections' must be tuples of 3-tuples.");
        return false;
    }
    return parse_instance_index(PyTuple_GET_ITEM(object, 0), instance) && text_of(PyTuple_GET_ITEM(object, 1), port) &&
           parse_instance_index(PyTuple_GET_ITEM(object, 2), modes);
}

// Values of one element: complex128 arrays are copied at once, anything else item by item.
bool parse_join_values(PyObject* value, zolt::ComplexVector& out) {
    if (PyArray_Check(value)) {
        auto* array = reinterpret_cast<PyArrayObject*>(value);
        // Only one-dimensional complex128 arrays take the fast path. Arrays of other types or
        // dimensions fall through to the sequence code below.
        if (PyArray_NDIM(array) == 1 && PyArray_TYPE(array) == NPY_COMPLEX128) {
            npy_intp count = PyArray_DIM(array, 0);
            out.resize(static_cast<std::size_t>(count));
            const char* data = static_cast<const char*>(PyArray_DATA(array));
            npy_intp stride = PyArray_STRIDE(array, 0);
            // The stride is in bytes and need not equal the 16 bytes of an element: a slice [::2]
            // of a packed array has stride 32, and [::-1] has -16. Stepping by it handles both,
            // and memcpy needs no alignment of the source.
            for (npy_intp i = 0; i < count; ++i) std::memcpy(&out[i], data + i * stride, sizeof(out[0]));
            return true;
        }
    }
    // A negative size means that Python has already set an exception, for instance for a
    // zero-dimensional array, which has no length.
    Py_ssize_t size = PySequence_Size(value);
    if (size < 0) return false;
    out.resize(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyRef item(PySequence_GetItem(value, i));
        if (!item) return false;
        // Complex numbers are split into their parts; other items have to convert to a double and
        // get a zero imaginary part, so 2 becomes 2 + 0i. The same -1.0 rule applies as for the
        // impedances.
        if (PyComplex_Check(item.borrow())) {
            out[i] = {PyComplex_RealAsDouble(item.borrow()), PyComplex_ImagAsDouble(item.borrow())};
        } else {
            double real = PyFloat_AsDouble(item.borrow());
            if (real == -1.0 && PyErr_Occurred()) return false;
            out[i] = {real, 0.0};
        }
    }
    return true;
}

// The reverse of parse_s_dict_key_element: builds (instance, name) as a new reference, or returns
// null with an exception set. The casts matter because Py_BuildValue is variadic: "K" reads an
// unsigned long long and "s#" a pointer followed by a Py_ssize_t.
PyObject* end_tuple(const zolt::ElementEnd& end) {
    return Py_BuildValue("(Ks#)", static_cast<unsigned long long>(end.instance), end.name.data(),
                         static_cast<Py_ssize_t>(end.name.size()));
}

}  // namespace

PyObject* connect_s_matrices_function(PyObject*, PyObject* args) {
    // There is no keyword parsing here, so the count is checked by hand before the unchecked item
    // macros are used.
    if (PyTuple_GET_SIZE(args) != 3) {
        PyErr_SetString(PyExc_RuntimeError, "Expected 3 arguments.");
        return nullptr;
    }
    PyObject* s_dict = PyTuple_GET_ITEM(args, 0);
    PyObject* connections_object = PyTuple_GET_ITEM(args, 1);
    PyObject* count_object = PyTuple_GET_ITEM(args, 2);
    if (!PyDict_Check(s_dict)) {
        PyErr_SetString(PyExc_TypeError, "Argument 's_dict' must be a dictionary.");
        return nullptr;
    }
    // The body fills containers and can throw, for example when memory runs out, and a C++
    // exception must not unwind through the interpreter's C frames. It therefore runs inside
    // `guarded`, with null as the failure value that Python expects.
    return guarded(nullptr, [&]() -> PyObject* {
        zolt::JoinElements elements;
        // The load factor is set before reserving because the bucket count is derived from it: at
        // 1.0, 1000 entries reserve at least 1000 buckets.
        elements.max_load_factor(1.0f);
        elements.reserve(static_cast<std::size_t>(PyDict_Size(s_dict)));
        std::size_t samples = 0;
        bool samples_known = false;
        std::uint64_t largest_instance = 0;
        bool any_instance = false;
        PyObject* key;
        PyObject* value;
        Py_ssize_t position = 0;
        // PyDict_Next hands out borrowed references, so each key and value is turned into C++ data
        // within its own pass and no pointer is kept.
        while (PyDict_Next(s_dict, &position, &key, &value)) {
            if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) != 2) {
                PyErr_SetString(PyExc_TypeError, "'s_dict' key must be 2-tuples.");
                return nullptr;
            }
            zolt::JoinKey join_key;
            if (!parse_s_dict_key_element(PyTuple_GET_ITEM(key, 0), join_key.first) ||
                !parse_s_dict_key_element(PyTuple_GET_ITEM(key, 1), join_key.second))
                return nullptr;
            if (!PySequence_Check(value)) {
                PyErr_SetString(PyExc_TypeError, "'s_dict' value must be a sequence.");
                return nullptr;
            }
            zolt::ComplexVector values;
            if (!parse_join_values(value, values)) return nullptr;
            // The first non-empty value sets the common length, and the comparison waits until all
            // are read. Lengths 0, 5, 5 give 5, and the empty value is then refused below; if all
            // are empty, the length stays 0 and they pass.
            if (!samples_known && !values.empty()) {
                samples = values.size();
                samples_known = true;
            }
            // This scan has to come before the emplace, which moves the key away.
            for (auto* end : {&join_key.first, &join_key.second}) {
                largest_instance = std::max(largest_instance, end->instance);
                any_instance = true;
            }
            elements.emplace(std::move(join_key), std::move(values));
        }
        // Every value must have the common sample count: the joining reads each one at every
        // sample.
        for (const auto& [join_key, values] : elements)
            if (values.size() != samples) {
                PyErr_SetString(PyExc_ValueError, "All values in 's_dict' must have the same length.");
                return nullptr;
            }
        if (!PySequence_Check(connections_object)) {
            PyErr_SetString(PyExc_TypeError, "Argument 'connections' must be a sequence.");
            return nullptr;
        }
        // The length is read once and items are fetched by index, so any object with the sequence
        // protocol will do, not just lists and tuples.
        Py_ssize_t count = PySequence_Size(connections_object);
        if (count < 0) return nullptr;
        std::vector<zolt::JoinConnection> connections;
        connections.reserve(static_cast<std::size_t>(count));
        for (Py_ssize_t i = 0; i < count; ++i) {
            // PySequence_GetItem returns a new reference. `held` keeps the pair alive while its
            // members, which are borrowed from it, are read.
            PyRef held(PySequence_GetItem(connections_object, i));
            if (!held) return nullptr;
            PyObject* item = held.borrow();
            zolt::JoinConnection connection;
            if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
                PyErr_SetString(PyExc_TypeError, "'connections' items must be 2-tuples.");
                return nullptr;
            }
            // A connection carries one mode count, and it is taken from the second end. The first
            // end's count must still parse as a non-negative integer, but it goes no further than
            // this local.
            std::uint64_t first_modes = 0;
            if (!parse_connection_end(PyTuple_GET_ITEM(item, 0), connection.first_instance, connection.first_port,
                                      first_modes) ||
                !parse_connection_end(PyTuple_GET_ITEM(item, 1), connection.second_instance, connection.second_port,
                                      connection.modes))
                return nullptr;
            // Connections may name instances that occur in no element, so their indices count
            // towards the range check too.
            largest_instance = std::max({largest_instance, connection.first_instance, connection.second_instance});
            any_instance = true;
            connections.push_back(std::move(connection));
        }
        std::uint64_t instances = 0;
        // Python's own exception is replaced, so -1, 2.5 and "3" all give the same message about
        // the argument.
        if (!parse_instance_index(count_object, instances)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, "Argument 'num_instances' must be a non-negative integer.");
            return nullptr;
        }
        // Indices start at 0, so a largest index of 2 needs a count of at least 3. `any_instance`
        // separates "index 0 was used" from "no index at all": with no elements and no connections
        // a count of 0 is valid, though 0 >= 0 alone would refuse it.
        if (any_instance && largest_instance >= instances) {
            PyErr_SetString(PyExc_ValueError, "Instance index out of range: every index must be below 'num_instances'.");
            return nullptr;
        }
        // Sized to the common sample count after the length check, then shared by all connections.
        zolt::ComplexVector zero(samples);
        CtrlCCheck ctrl_c;
        // This macro opens a block that Py_END_ALLOW_THREADS closes, and only the closing macro
        // takes the lock back. A return from inside would skip it, hence the `break` on an
        // interrupt. The loop touches only C++ data read beforehand.
        Py_BEGIN_ALLOW_THREADS
        zolt::InstanceGroups groups;
        // The connections are applied in the order given, each to the elements as the earlier ones
        // left them, with `groups` carried along from one to the next.
        for (const auto& connection : connections) {
            // Asked once before each connection. Stopping early leaves `elements` partly joined,
            // and the interrupt check after the block returns before that state can reach the
            // caller.
            if (zolt::interrupt_requested_coarse()) break;
            zolt::connect_s_matrices_core(elements, zero, groups, connection);
        }
        Py_END_ALLOW_THREADS
        if (ctrl_c.raise_if_interrupted()) return nullptr;
        PyRef result(PyDict_New());
        if (!result) return nullptr;
        // Each object is made only if the one before it succeeded, so no Python call runs with an
        // exception pending and the single test of `array` covers all four. The dict takes its own
        // references, which lets the PyRefs drop theirs on every pass.
        for (const auto& [join_key, values] : elements) {
            PyRef first(end_tuple(join_key.first));
            PyRef second(first ? end_tuple(join_key.second) : nullptr);
            PyRef tuple(second ? PyTuple_Pack(2, first.borrow(), second.borrow()) : nullptr);
            PyRef array(tuple ? complex_values_to_array(values) : nullptr);
            if (!array || PyDict_SetItem(result.borrow(), tuple.borrow(), array.borrow()) < 0) return nullptr;
        }
        return result.release();
    });
}

// A const at namespace scope is local to its file by default; `extern` makes these strings visible
// to other files. The opening "name(arguments)\n--\n\n" is the form from which CPython derives the
// function's text signature, so it must be kept exactly when a docstring is edited.
extern const char load_snp_function_doc[] =
    "load_snp(filename)\n--\n\nLoad an S matrix from a Touchstone (snp) file.\n\n"
    "Values are read as the file stores them; conjugate data from files written for exp(+jwt), the\n"
    "usual Touchstone convention, before fitting them in this module's s = -i 2 pi f.\n\n"
    "Args:\n    filename (str): Input file name.\n\n"
    "Returns:\n    tuple[ndarray, ndarray]: The S matrix and the frequency arrays.";
// For one terminal F cancels: Z = 100 with zr = 50 gives S = 50 / 150 = 1/3.
extern const char z_to_s_matrix_function_doc[] =
    "z_to_s_matrix(z_matrix, impedances=50.0)\n--\n\nConvert a Z matrix into an S matrix:\n"
    "S = F^-1 (Z - Zr) (Z + Zr)^-1 F, with Zr = diag(zr) and F = diag(sqrt(Re zr)).\n\n"
    "Args:\n    z_matrix (ZMatrix): Impedance matrix.\n"
    "    impedances (complex | dict[str, complex]): One reference impedance for all terminals, or a\n"
    "      dict from terminal names to reference impedances (default 50.0).\n\n"
    "The |v0|/v0 phase correction of the full travelling-wave definition is omitted, which is exact\n"
    "for lossless reference media.\n\nReturns:\n    SMatrix: Scattering matrix.";
extern const char y_to_s_matrix_function_doc[] =
    "y_to_s_matrix(y_matrix, impedances=50.0)\n--\n\nConvert a Y matrix into an S matrix:\n"
    "S = F^-1 (I - Zr Y) (I + Zr Y)^-1 F, with Zr = diag(zr) and F = diag(sqrt(Re zr)).\n\n"
    "Args:\n    y_matrix (YMatrix): Admittance matrix.\n"
    "    impedances (complex | dict[str, complex]): One reference impedance for all terminals, or a\n"
    "      dict from terminal names to reference impedances (default 50.0).\n\n"
    "The |v0|/v0 phase correction of the full travelling-wave definition is omitted, which is exact\n"
    "for lossless reference media.\n\nReturns:\n    SMatrix: Scattering matrix.";
// The way back for one port: S = 1/3 with zr = 50 gives (4/3) / (2/3) * 50 = 100. At S = 1, an
// open circuit, I - S is singular and no Z exists.
extern const char s_to_z_matrix_function_doc[] =
    "s_to_z_matrix(s_matrix, impedances=50.0)\n--\n\nConvert an S matrix into a Z matrix:\n"
    "Z = F (I + S) (I - S)^-1 Zr F^-1, with Zr = diag(zr) and F = diag(sqrt(Re zr)).\n\n"
    "Args:\n    s_matrix (SMatrix): Scattering matrix with single-mode ports.\n"
    "    impedances (complex | dict[str, complex]): One reference impedance for all ports, or a\n"
    "      dict from port names to reference impedances (default 50.0).\n\n"
    "The |v0|/v0 phase correction of the full travelling-wave definition is omitted, which is exact\n"
    "for lossless reference media.\n\nReturns:\n    ZMatrix: Impedance matrix.";
// For one port S = 1/3 with zr = 50 gives (2/3) / (4/3) / 50 = 0.01. Here the singular case is S =
// -1, a short circuit.
extern const char s_to_y_matrix_function_doc[] =
    "s_to_y_matrix(s_matrix, impedances=50.0)\n--\n\nConvert an S matrix into a Y matrix:\n"
    "Y = Zr^-1 F (I - S) (I + S)^-1 F^-1, with Zr = diag(zr) and F = diag(sqrt(Re zr)).\n\n"
    "Args:\n    s_matrix (SMatrix): Scattering matrix with single-mode ports.\n"
    "    impedances (complex | dict[str, complex]): One reference impedance for all ports, or a\n"
    "      dict from port names to reference impedances (default 50.0).\n\n"
    "The |v0|/v0 phase correction of the full travelling-wave definition is omitted, which is exact\n"
    "for lossless reference media.\n\nReturns:\n    YMatrix: Admittance matrix.";
extern const char y_to_z_matrix_function_doc[] =
    "y_to_z_matrix(y_matrix)\n--\n\nConvert a Y matrix into a Z matrix by inversion: Z = Y^-1.\n\n"
    "Returns:\n    ZMatrix: Impedance matrix.";
extern const char z_to_y_matrix_function_doc[] =
    "z_to_y_matrix(z_matrix)\n--\n\nConvert a Z matrix into a Y matrix by inversion: Y = Z^-1.\n\n"
    "Returns:\n    YMatrix: Admittance matrix.";
extern const char frequency_classification_function_doc[] =
    "frequency_classification(frequencies)\n--\n\nReturn a classification of the frequencies as optical or "
    "electrical.\n\nFrequencies lower than 6 THz are considered electrical for simulation purposes.\n\n"
    "Args:\n    frequencies (float | Sequence[float]): Frequencies to be classified.\n\n"
    "Returns:\n    str: \"electrical\" if any value is in the electrical range, \"optical\" otherwise.";
extern const char connect_s_matrices_function_doc[] = "_connect_s_matrices(*args)\n--\n\nInternal use.";

}  // namespace quarvane

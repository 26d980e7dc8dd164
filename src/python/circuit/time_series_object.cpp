// The Python type TimeSeries.
#include "python/circuit/time_series_object.h"

#include <cstring>
#include <new>

#include "python/base/converters.h"
#include "python/base/py_ref.h"
#include "python/base/whole_copy.h"
#include "python/base/wrapper_registry.h"
#include "python/base/module_table.h"

namespace quarvane {

namespace {

using Samples = std::map<std::string, std::vector<std::complex<double>>>;

// Numeric one-dimensional arrays are read in one pass; everything else item by item, with
// the converter's messages.
bool read_samples(PyObject* value, const char* name, std::vector<std::complex<double>>& out) {
    // Arrays of objects or strings, and arrays with more than one dimension, fall through to the
    // slow path below, which produces the messages for unusable items.
    if (PyArray_Check(value)) {
        auto* array = reinterpret_cast<PyArrayObject*>(value);
        int kind = PyArray_DESCR(array)->kind;
        if (PyArray_NDIM(array) == 1 && (kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f' || kind == 'c')) {
            // The result is contiguous, aligned and in native byte order, so the memcpy below is
            // valid even if the source was strided or held integers. An array that already
            // qualifies comes back as a new reference without a copy.
            PyRef converted(PyArray_FROMANY(value, NPY_COMPLEX128, 1, 1, NPY_ARRAY_CARRAY_RO));
            if (!converted) return false;
            auto* c = reinterpret_cast<PyArrayObject*>(converted.borrow());
            npy_intp n = PyArray_DIM(c, 0);
            if (!guarded_run([&] { out.resize(static_cast<std::size_t>(n)); })) return false;
            // An empty vector may have a null data pointer, which memcpy must not be given even
            // for zero bytes.
            if (n) std::memcpy(out.data(), PyArray_DATA(c), static_cast<std::size_t>(n) * sizeof(std::complex<double>));
            return true;
        }
    }
    out = parse_complex_sequence(value, name, true);
    // The converter reports failure through the Python error alone; an empty result without an
    // error is a valid empty sequence.
    return !PyErr_Occurred();
}

// Copies the dictionary into C++ storage first and builds the core from that, so a failure at any
// entry leaves the object as it was. The map sorts entries by key text, whatever the order of the
// dictionary.
int time_series_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"values", "time_step", "time_index", nullptr};
    PyObject* values = nullptr;
    double time_step = 0.0;
    long long time_index = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "Od|L:TimeSeries", const_cast<char**>(keywords), &values,
                                     &time_step, &time_index))
        return -1;
    if (!PyDict_Check(values)) {
        PyErr_SetString(PyExc_TypeError, "'values' must be a dictionary mapping port names to sequences of values.");
        return -1;
    }
    Samples samples;
    // A snapshot of the entries: converting a value may run Python code that edits the dict.
    PyRef items(PyDict_Items(values));
    if (!items) return -1;
    // Inside the lambda -1 means that a Python error is already set; a C++ exception, such as a
    // failed allocation, also ends as -1.
    return guarded(-1, [&] {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.borrow()); ++i) {
            // Borrowed references, kept alive by the snapshot even if the dictionary loses the
            // entry meanwhile.
            PyObject* key = PyTuple_GET_ITEM(PyList_GET_ITEM(items.borrow(), i), 0);
            PyObject* value = PyTuple_GET_ITEM(PyList_GET_ITEM(items.borrow(), i), 1);
            if (!PyUnicode_Check(key)) {
                PyErr_SetString(PyExc_TypeError, "Keys in 'values' must be strings.");
                return -1;
            }
            Py_ssize_t size = 0;
            // Null for text that UTF-8 cannot express, such as a lone surrogate. 'key_text' is
            // then empty, and the test of 'text' below stops before the value is read.
            const char* text = PyUnicode_AsUTF8AndSize(key, &size);
            std::vector<std::complex<double>> sequence;
            std::string key_text = text ? std::string(text, static_cast<std::size_t>(size)) : std::string();
            // Names the entry in conversion errors, for example values['P0@0'].
            std::string name = "values['" + key_text + "']";
            if (!text || !read_samples(value, name.c_str(), sequence)) return -1;
            samples[key_text] = std::move(sequence);
        }
        // The samples have been copied by now. Dropping the snapshot can run finalisers, and here
        // they run before the new core is in place.
        items.reset();
        set_core<TimeSeriesObject>(self, std::make_shared<zolt::TimeSeries>(samples, time_index, time_step));
        return 0;
    });
}

// The memory is uninitialised, so callers must write every element. The message applies when numpy
// fails without setting an error of its own.
PyObject* new_complex_array(npy_intp size) {
    PyObject* array = PyArray_SimpleNew(1, &size, NPY_COMPLEX128);
    if (!array && !PyErr_Occurred()) PyErr_SetString(PyExc_MemoryError, "Unable to create return array.");
    return array;
}

// One key's samples as a new array (a row: one column length apart in storage).
PyObject* row_array(const zolt::TimeSeries& series, Eigen::Index row) {
    PyObject* array = new_complex_array(static_cast<npy_intp>(series.values.cols()));
    if (!array) return nullptr;
    auto* out = static_cast<std::complex<double>*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
    for (Eigen::Index t = 0; t < series.values.cols(); ++t) out[t] = series.values(row, t);
    return array;
}

// The length is the number of samples, not of keys. Python also uses it for truth, so a series
// without samples is false.
Py_ssize_t time_series_length(PyObject* self) {
    auto* series = core_of<TimeSeriesObject>(self);
    return series ? static_cast<Py_ssize_t>(series->values.cols()) : -1;
}

// Two kinds of lookup: a string gives the samples of one key as a new array, an integer gives a
// dictionary of the values of all keys at one time index.
PyObject* time_series_subscript(PyObject* self, PyObject* key) {
    auto* series = core_of<TimeSeriesObject>(self);
    if (!series) return nullptr;
    // Taken before the key is converted, because an __index__ method can run Python code that
    // gives this object another core.
    std::shared_ptr<zolt::TimeSeries> keep = reinterpret_cast<TimeSeriesObject*>(self)->core;
    if (PyUnicode_Check(key)) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(key, &size);
        if (!text) return nullptr;
        // An unknown key comes back as a negative row and is caught by the range test.
        std::int64_t row = series->row_of(std::string(text, static_cast<std::size_t>(size)));
        if (row < 0 || row >= series->rows()) {
            PyErr_SetString(PyExc_TypeError, "Key not found in TimeSeries.");
            return nullptr;
        }
        return row_array(*series, static_cast<Eigen::Index>(row));
    }
    long long index = PyLong_AsLongLong(key);
    // -1 is also a legal index when the series starts below zero, so the error state decides.
    // Whatever the conversion raised is replaced by one message, including the overflow of a huge
    // integer.
    if (index == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "TimeSeries keys must be strings or integers.");
        return nullptr;
    }
    // Python code may have run (an __index__): the share taken above keeps the series.
    long long start = keep->time_index;
    // Indices are absolute and do not count from the end. With time_index 10 and 4 samples, 10 to
    // 13 are valid and 12 reads column 2; -1 is out of range there.
    long long end = start + static_cast<long long>(keep->values.cols());
    if (index < start || index >= end) {
        PyErr_Format(PyExc_IndexError, "TimeSeries index out of range (index >= %lld and index < %lld).", start, end);
        return nullptr;
    }
    Eigen::Index column = static_cast<Eigen::Index>(index - start);
    PyRef result(PyDict_New());
    if (!result) return nullptr;
    // Bounded by both the key list and the matrix rows, so a key without a row is skipped and not
    // read past the matrix.
    for (std::size_t k = 0; k < keep->keys.size() && static_cast<Eigen::Index>(k) < keep->values.rows(); ++k) {
        std::complex<double> v = keep->values(static_cast<Eigen::Index>(k), column);
        PyRef name(text_to_python(keep->keys[k]));
        // A failed name leaves 'number' null as well, so the single test below covers both
        // conversions.
        PyRef number(name ? PyComplex_FromDoubles(v.real(), v.imag()) : nullptr);
        if (!number || PyDict_SetItem(result.borrow(), name.borrow(), number.borrow()) < 0) return nullptr;
    }
    return result.release();
}

// Gives no error for other types. False counts as zero, since bool derives from int; an integer
// too large for long is reported through 'overflow' and is not zero.
bool is_zero_int(PyObject* object) {
    if (!PyLong_Check(object)) return false;
    int overflow = 0;
    long value = PyLong_AsLongAndOverflow(object, &overflow);
    if (value == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return overflow == 0 && value == 0;
}

// Joins two series in operand order, with the integer 0 as neutral element. This makes the
// built-in sum() work: it starts with 0 + a, which gives a, and goes on with a + b.
PyObject* time_series_add(PyObject* a, PyObject* b) {
    if (is_zero_int(b) && PyObject_TypeCheck(a, &time_series_type)) {
        // The very same object is returned, not a copy, so a later change of 'time_index' shows
        // through both names.
        Py_INCREF(a);
        return a;
    }
    if (is_zero_int(a) && PyObject_TypeCheck(b, &time_series_type)) {
        Py_INCREF(b);
        return b;
    }
    // Raises at once instead of returning NotImplemented, so Python does not go on to try the
    // other operand.
    if (!PyObject_TypeCheck(a, &time_series_type) || !PyObject_TypeCheck(b, &time_series_type)) {
        PyErr_SetString(PyExc_RuntimeError, "Operation can only be performed between TimeSeries objects.");
        return nullptr;
    }
    auto* x = core_of<TimeSeriesObject>(a);
    // The second core is not asked for when the first is missing, so the first error is not
    // overwritten.
    auto* y = x ? core_of<TimeSeriesObject>(b) : nullptr;
    if (!y) return nullptr;
    zolt::ErrorHandler error;
    std::shared_ptr<zolt::TimeSeries> result;
    if (!guarded_run([&] { result = zolt::TimeSeries::concatenate(*x, *y, error); })) return nullptr;
    if (raise_error_handler(error)) return nullptr;
    return wrap_time_series(result);
}

PyObject* time_series_richcompare(PyObject* self, PyObject* other, int op) {
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, &time_series_type)) Py_RETURN_NOTIMPLEMENTED;
    return generic_richcompare<TimeSeriesObject>(self, other, op);
}

// The core is copied by value, so setting 'time_index' on the copy does not affect the original.
PyObject* time_series_copy(PyObject* self, PyObject*) {
    auto* series = core_of<TimeSeriesObject>(self);
    if (!series) return nullptr;
    return guarded(nullptr, [&] { return wrap_time_series(std::make_shared<zolt::TimeSeries>(*series)); });
}

constexpr auto time_series_deepcopy = deepcopy_by_copy<time_series_copy>;

PyObject* time_series_raw_data(PyObject* self, void*) {
    auto* series = core_of<TimeSeriesObject>(self);
    if (!series) return nullptr;
    PyRef keys(list_of_items(series->keys.size(), [&](std::size_t k) { return text_to_python(series->keys[k]); }));
    if (!keys) return nullptr;
    // The column-major matrix read as a row-major array of the swapped shape.
    npy_intp shape[2] = {static_cast<npy_intp>(series->values.cols()), static_cast<npy_intp>(series->values.rows())};
    PyRef array(PyArray_SimpleNew(2, shape, NPY_COMPLEX128));
    if (!array) return nullptr;
    // For 2 keys and 3 samples the storage runs k0t0, k1t0, k0t1, k1t1 and so on, which a (3, 2)
    // row-major array reads as array[t][k]: column k belongs to the k-th name in the list.
    if (series->values.size())
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.borrow())), series->values.data(),
                    static_cast<std::size_t>(series->values.size()) * sizeof(std::complex<double>));
    // PyTuple_Pack takes its own references, so the two PyRef objects may release theirs on
    // return.
    return PyTuple_Pack(2, keys.borrow(), array.borrow());
}

// Builds new arrays at each access: writing into them does not change the series, and repeated
// access in a loop repeats the copying.
PyObject* time_series_values(PyObject* self, void*) {
    auto* series = core_of<TimeSeriesObject>(self);
    if (!series) return nullptr;
    PyRef result(PyDict_New());
    if (!result) return nullptr;
    for (std::size_t k = 0; k < series->keys.size() && static_cast<Eigen::Index>(k) < series->values.rows(); ++k) {
        PyRef name(text_to_python(series->keys[k]));
        PyRef array(name ? row_array(*series, static_cast<Eigen::Index>(k)) : nullptr);
        if (!array || PyDict_SetItem(result.borrow(), name.borrow(), array.borrow()) < 0) return nullptr;
    }
    return result.release();
}

PyObject* time_series_time_step(PyObject* self, void*) {
    auto* series = core_of<TimeSeriesObject>(self);
    return series ? PyFloat_FromDouble(series->time_step) : nullptr;
}

PyObject* time_series_time_index_get(PyObject* self, void*) {
    auto* series = core_of<TimeSeriesObject>(self);
    return series ? PyLong_FromLongLong(series->time_index) : nullptr;
}

int time_series_time_index_set(PyObject* self, PyObject* value, void*) {
    if (!core_of<TimeSeriesObject>(self)) return -1;
    // Python calls the setter with a null value for 'del'.
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "Cannot delete attribute 'time_index'.");
        return -1;
    }
    // The share keeps the series alive while the conversion below may run an __index__ method.
    auto keep = reinterpret_cast<TimeSeriesObject*>(self)->core;
    long long index = PyLong_AsLongLong(value);
    if (index == -1 && PyErr_Occurred()) return -1;
    // Shifts the valid integer indices and the result of 'times' together; the samples stay where
    // they are.
    keep->time_index = index;
    return 0;
}

PyObject* time_series_times(PyObject* self, void*) {
    auto* series = core_of<TimeSeriesObject>(self);
    if (!series) return nullptr;
    npy_intp size = static_cast<npy_intp>(series->values.cols());
    PyObject* array = PyArray_SimpleNew(1, &size, NPY_FLOAT64);
    if (!array) {
        PyErr_Clear();
        PyErr_SetString(PyExc_MemoryError, "Unable to create return array.");
        return nullptr;
    }
    auto* out = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
    // Each time is a product and not a running sum, so rounding errors do not build up. With
    // time_index 10 and a step of 0.5 the array starts 5.0, 5.5, 6.0.
    for (npy_intp t = 0; t < size; ++t)
        out[t] = static_cast<double>(series->time_index + static_cast<std::int64_t>(t)) * series->time_step;
    return array;
}

PyMethodDef methods[] = {
    {"copy", time_series_copy, METH_NOARGS, "copy($self)\n--\n\nCreate a copy of this time_series."},
    {"__copy__", time_series_copy, METH_NOARGS, "__copy__($self)\n--\n\nCreate a copy of this time_series."},
    {"__deepcopy__", (PyCFunction)(void (*)(void))time_series_deepcopy, METH_VARARGS | METH_KEYWORDS,
     "__deepcopy__($self, memo=None)\n--\n\nCreate a copy of this time_series."},
    {nullptr, nullptr, 0, nullptr},
};

// 'time_index' is the one attribute with a setter; the samples cannot be replaced through
// attributes.
PyGetSetDef getset[] = {
    QUARVANE_COMMON_GETSET(TimeSeriesObject),
    {"_raw_data", time_series_raw_data, nullptr, "tuple[list[str], ndarray]: Values as a matrix (read only).",
     nullptr},
    {"values", time_series_values, nullptr, "dict[str, ndarray]: Values in the time series (read only).", nullptr},
    {"time_step", time_series_time_step, nullptr, "float: Time step dt in the time series (read only).", nullptr},
    {"time_index", time_series_time_index_get, time_series_time_index_set, "int: Starting index in the time series.",
     nullptr},
    {"times", time_series_times, nullptr, "ndarray: Times in the time series (read only).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The null third slot is item assignment, so series[key] = value raises TypeError.
PyMappingMethods mapping = {time_series_length, time_series_subscript, nullptr};

// The other slots stay null. 'a += b' therefore uses nb_add and binds the name to the result,
// leaving the old object unchanged.
PyNumberMethods number = [] {
    PyNumberMethods m{};
    m.nb_add = time_series_add;
    return m;
}();

PyTypeObject make_type() {
    PyTypeObject type{PyVarObject_HEAD_INIT(nullptr, 0)};
    type.tp_name = "quarvane.TimeSeries";
    type.tp_basicsize = sizeof(TimeSeriesObject);
    type.tp_dealloc = generic_dealloc<TimeSeriesObject>;
    type.tp_repr = generic_repr<TimeSeriesObject>;
    type.tp_str = generic_str<TimeSeriesObject>;
    // The type keeps the addresses of these tables, so they must live as long as it does; both
    // have static storage.
    type.tp_as_number = &number;
    type.tp_as_mapping = &mapping;
    type.tp_hash = PyObject_HashNotImplemented;
    type.tp_flags = Py_TPFLAGS_DEFAULT;
    type.tp_doc =
        "TimeSeries(values, time_step, time_index=0)\n--\n\n"
        "Time series data.\n\n"
        "Args:\n"
        "    values (dict[str, Sequence[complex]]): Samples for each key (usually\n"
        "      'port_name@mode_index'); shorter sequences are padded with zeros.\n"
        "    time_step (float): Interval between samples, in seconds.\n"
        "    time_index (int): Absolute index of the first sample.";
    type.tp_richcompare = time_series_richcompare;
    type.tp_methods = methods;
    type.tp_getset = getset;
    type.tp_init = time_series_init;
    // Allocation and filling are separate: an object made with __new__ alone has no core, which is
    // why each method starts with core_of.
    type.tp_new = generic_new<TimeSeriesObject>;
    return type;
}

}  // namespace

PyTypeObject time_series_type = make_type();

PyObject* wrap_time_series(const std::shared_ptr<zolt::TimeSeries>& series) {
    return wrap_core<TimeSeriesObject>(&time_series_type, series);
}

namespace {
// Built at load time, so that a core object carrying this type tag can be matched with
// wrap_time_series.
WrapperRegistration registration(zolt::TimeSeriesType, wrap_as<zolt::TimeSeries, wrap_time_series>);
}

}  // namespace quarvane

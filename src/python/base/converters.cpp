/*
 * Turns Python arguments into core points, number lists and layers, and builds NumPy arrays for
 * the way back. Sequences pass a None and type check and then take one of two paths: plain real
 * arrays of the expected shape are cast to float64 and read from memory, other objects go item by
 * item through the sequence protocol. Lengths are scaled by 100000 and range-checked before they
 * become integers. Failures travel as a pending Python exception, so the converters expect none
 * pending on entry and callers test for one before using a result.
 */
#include "python/base/converters.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "core/base/config.h"
#include "core/geometry/grid_snap.h"
#include "core/geometry/plane.h"
#include "core/geometry/transform.h"
#include "core/technology/mask_parser.h"
#include "core/technology/technology.h"
#include "python/base/py_ref.h"

namespace quarvane {

namespace {

// True means that there is nothing to convert, not that an error is set: a missing optional
// argument also gives true, and the caller then returns its empty result without an exception. A
// null pointer counts as None.
bool refuse_none(PyObject* object, const char* name, bool required) {
    if (object && object != Py_None) return false;
    if (required) PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", name);
    return true;
}

bool is_numpy_array(PyObject* object) { return PyArray_Check(object); }

// Subtypes (matrices, masked arrays) may index differently, so only plain arrays are read
// directly.
bool is_plain_array(PyObject* object) { return PyArray_CheckExact(object); }

// Real arrays (booleans, integers, floats) convert element by element exactly as
// float(item) would, so a cast to float64 reads them without one Python call per value.
// Complex and object arrays go through the item protocol.
bool is_real_kind(PyArrayObject* array) {
    char kind = PyArray_DESCR(array)->kind;
    return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f';
}

// A contiguous float64 view of a real array, or empty with an error.
PyRef as_double_array(PyArrayObject* array) {
    // The result is a new reference, which may be the same array when it already has the requested
    // type and layout; the data must therefore be treated as read-only.
    return PyRef(PyArray_FROM_OTF(reinterpret_cast<PyObject*>(array), NPY_DOUBLE,
                                  NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED));
}

const double* double_data(const PyRef& values) {
    return static_cast<const double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(values.borrow())));
}

// Replaces whatever error an item's conversion left by the one that names the item.
void raise_item_error(const char* name, Py_ssize_t index) {
    PyErr_Clear();
    PyErr_Format(PyExc_RuntimeError, "Error parsing item '%s[%zd]'.", name, index);
}

// The item protocol of parse_vector2 for a sequence of exactly two items.
zolt::RealVector read_pair_items(PyObject* object, const char* name) {
    zolt::RealVector result;
    for (Py_ssize_t i = 0; i < 2; i++) {
        PyRef item(PySequence_GetItem(object, i));
        // PyFloat_AsDouble returns -1.0 on failure, but -1.0 is also a valid coordinate, so the
        // pending exception decides. An exception left over from earlier code would make a genuine
        // -1.0 look like a failure.
        double value = item ? PyFloat_AsDouble(item.borrow()) : -1.0;
        if (!item || (value == -1.0 && PyErr_Occurred())) {
            raise_item_error(name, i);
            return result;
        }
        result[static_cast<std::size_t>(i)] = value;
    }
    return result;
}

// The length a sequence reports is only a hint: an object may claim 2^62 items and give
// none, so the reservation is capped and the list grows with the items actually read.
constexpr std::size_t reserve_limit = std::size_t{1} << 16;

template <class T>
bool reserve_for_length(std::vector<T>& values, Py_ssize_t size) {
    // The size must not be negative, because the cast to an unsigned type would turn it into a
    // huge one. A length of 10 reserves 10 places, and a length of 1000000 reserves 65536 and
    // leaves the rest to append_item.
    if (!guarded_run([&] { values.reserve(std::min(static_cast<std::size_t>(size), reserve_limit)); })) return false;
    return true;
}

// Growth past the reservation; MemoryError when it cannot be had.
template <class T, class... Args>
bool append_item(std::vector<T>& values, Args&&... args) {
    // A C++ exception must not escape into the Python interpreter, so a failed growth is turned
    // into a MemoryError here.
    try {
        values.emplace_back(std::forward<Args>(args)...);
    } catch (const std::exception&) {
        PyErr_NoMemory();
        return false;
    }
    return true;
}

bool array_too_large(Py_ssize_t count) {
    // The limit keeps count * 2 * sizeof(double), the byte size of an (N, 2) array, from wrapping
    // around. With 8-byte doubles and a 64-bit size_t it is 2^60 - 1 items. One-dimensional arrays
    // share this stricter limit.
    if (count < 0 || static_cast<size_t>(count) > SIZE_MAX / (2 * sizeof(double))) {
        PyErr_NoMemory();
        return true;
    }
    return false;
}

// The items of a sequence through `read(item, index, value)`, which gets null for an item that
// could not be fetched and returns false with a Python error. What was read before an error
// stays in the result; callers test for the error.
template <class T, class Read>
std::vector<T> read_items(PyObject* object, Read read) {
    std::vector<T> result;
    Py_ssize_t size = PySequence_Size(object);
    // A negative size means that the object's length method raised; that exception stays pending
    // for the caller.
    if (size < 0 || !reserve_for_length(result, size)) return result;
    for (Py_ssize_t i = 0; i < size; i++) {
        PyRef item(PySequence_GetItem(object, i));
        T value{};
        // The reader runs even when the fetch failed and the item is null, so that it can replace
        // the exception with one naming the index. It must test for null before it uses the item.
        if (!read(item.borrow(), i, value) || !append_item(result, std::move(value))) return result;
    }
    return result;
}

// The sequence itself: false (with TypeError `message` for a non-sequence) when there is nothing
// to read.
bool readable_sequence(PyObject* object, const char* name, bool required, const char* message) {
    // Two cases return false here: a refused None with a TypeError, and an optional None without
    // an error. Callers return an empty result for both.
    if (refuse_none(object, name, required)) return false;
    if (PySequence_Check(object)) return true;
    // The message serves as the format string, so it must contain exactly one %s, which takes the
    // argument's name.
    PyErr_Format(PyExc_TypeError, message, name);
    return false;
}

// A real array of `count` points or values: a C-contiguous float64 array whose first dimension is
// `count`, copied through `take(data)`; false with a Python error.
template <class Take>
bool read_double_array(PyArrayObject* array, Py_ssize_t count, Take take) {
    if (array_too_large(count)) return false;
    // This reference keeps the float64 data alive while `take` runs. The pointer is invalid after
    // the return, so `take` has to copy what it needs.
    PyRef values = as_double_array(array);
    if (!values) return false;
    return take(double_data(values));
}

}  // namespace

bool refuse_length(const char* name) {
    PyErr_Format(PyExc_ValueError, "'%s' must be a finite length within the database range.", name);
    return false;
}

bool finite_number(double value, const char* name) {
    if (std::isfinite(value)) return true;
    PyErr_Format(PyExc_ValueError, "'%s' must be a finite number.", name);
    return false;
}

bool to_database_point(const zolt::RealVector& point, zolt::IntVector& out, const char* name) {
    // Both coordinates are converted into locals first, so a bad y does not leave a new x in
    // `out`. For example, (1.5, -2) gives (150000, -200000).
    long x = 0;
    long y = 0;
    if (!to_database_units(point.x, x, name) || !to_database_units(point.y, y, name)) return false;
    out = {x, y};
    return true;
}

bool to_database_points(const std::vector<zolt::RealVector>& points, std::vector<zolt::IntVector>& out,
                        const char* name) {
    // Work happens in a separate list that replaces `out` only after the last point has converted,
    // so one bad point leaves the caller's list as it was. An empty input gives an empty list and
    // succeeds.
    std::vector<zolt::IntVector> result;
    if (!guarded_run([&] { result.resize(points.size()); })) return false;
    for (std::size_t i = 0; i < points.size(); i++)
        if (!to_database_point(points[i], result[i], name)) return false;
    out = std::move(result);
    return true;
}

zolt::RealVector parse_vector2(PyObject* object, const char* name, bool required) {
    if (refuse_none(object, name, required)) return {};
    // Complex numbers come first because they are not sequences and would otherwise end in the
    // TypeError below: 3+4j gives the point (3, 4).
    if (PyComplex_Check(object)) {
        Py_complex value = PyComplex_AsCComplex(object);
        return {value.real, value.imag};
    }
    if (PySequence_Check(object)) {
        Py_ssize_t size = PySequence_Size(object);
        if (size == 2) return read_pair_items(object, name);
        // An exception from the object's own length method is dropped in favour of the TypeError
        // below, which names the argument.
        if (size < 0) PyErr_Clear();
    }
    PyErr_Format(PyExc_TypeError, "'%s' must be a sequence of %zu numbers.", name, static_cast<size_t>(2));
    return {};
}

bool parse_database_point(PyObject* object, const char* name, bool required, zolt::IntVector& out) {
    zolt::RealVector point = parse_vector2(object, name, required);
    // The returned point cannot signal failure, so the exception state is tested. An optional None
    // sets no exception and goes on to be converted as the default point.
    if (PyErr_Occurred()) return false;
    return to_database_point(point, out, name);
}

zolt::RealVector parse_scalar_or_pair(PyObject* object, const char* name, bool required) {
    if (refuse_none(object, name, required)) return {};
    // NumPy arrays also pass PyNumber_Check, so they are excluded here to be read as pairs. A
    // Python complex counts as a number too: it fails the conversion to float and raises the
    // RuntimeError instead of reaching parse_vector2.
    if (PyNumber_Check(object) && !is_numpy_array(object)) {
        double value = PyFloat_AsDouble(object);
        if (value == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            PyErr_Format(PyExc_RuntimeError, "Unable to get value from '%s'.", name);
            return {};
        }
        return {value, value};
    }
    return parse_vector2(object, name, required);
}

std::vector<double> parse_scalar_sequence(PyObject* object, const char* name, bool required) {
    if (refuse_none(object, name, required)) return {};
    // As in parse_scalar_or_pair, arrays are kept out of the number branch. A plain 2.5 gives a
    // list of one value, while an array goes on to parse_real_sequence.
    if (PyNumber_Check(object) && !is_numpy_array(object)) {
        double value = PyFloat_AsDouble(object);
        if (value == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            PyErr_Format(PyExc_RuntimeError, "Unable to get value from '%s'.", name);
            return {};
        }
        return {value};
    }
    return parse_real_sequence(object, name, required);
}

std::vector<std::complex<double>> parse_complex_sequence(PyObject* object, const char* name, bool required) {
    if (!readable_sequence(object, name, required, "'%s' must be a sequence of numbers.")) return {};
    return read_items<std::complex<double>>(object, [&](PyObject* item, Py_ssize_t i, std::complex<double>& out) {
        // Arrays with at least one dimension get a message of their own. Zero-dimensional arrays
        // hold a single value and go on to the normal conversion.
        if (item && is_numpy_array(item) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(item)) > 0) {
            PyErr_Format(PyExc_RuntimeError, "Cannot convert array '%s[%zd]' to complex number.", name, i);
            return false;
        }
        Py_complex value = item ? PyComplex_AsCComplex(item) : Py_complex{-1.0, 0.0};
        // A real part of -1.0 is the error marker of PyComplex_AsCComplex, but -1+2j is a valid
        // item as well, so the marker counts only together with a pending exception.
        if (!item || (value.real == -1.0 && PyErr_Occurred())) {
            raise_item_error(name, i);
            return false;
        }
        out = {value.real, value.imag};
        return true;
    });
}

std::vector<zolt::RealVector> parse_sequence(PyObject* object, const char* name, bool required) {
    if (!readable_sequence(object, name, required, "'%s' must be a sequence.")) return {};
    if (is_plain_array(object)) {
        auto* array = reinterpret_cast<PyArrayObject*>(object);
        // Other shapes fall through to the item path, which produces the error: for a (5, 3) array
        // the first row has three items, parse_vector2 refuses it, and the caller sees an error
        // for item 0.
        if (PyArray_NDIM(array) == 2 && PyArray_DIM(array, 1) == 2 && is_real_kind(array)) {
            std::vector<zolt::RealVector> result;
            Py_ssize_t count = PyArray_DIM(array, 0);
            // The returned bool is not needed, since a failure leaves its exception pending and
            // the caller tests for that.
            read_double_array(array, count, [&](const double* data) {
                if (!guarded_run([&] { result.resize(static_cast<std::size_t>(count)); })) return false;
                // RealVector is two packed doubles, the layout of a C-contiguous (N, 2) array.
                static_assert(sizeof(zolt::RealVector) == 2 * sizeof(double));
                // The data pointer of an empty vector may be null, and memcpy requires valid
                // pointers even for zero bytes.
                if (count > 0)
                    std::memcpy(static_cast<void*>(result.data()), data, static_cast<size_t>(count) * 2 * sizeof(double));
                return true;
            });
            return result;
        }
    }
    return read_items<zolt::RealVector>(object, [&](PyObject* item, Py_ssize_t i, zolt::RealVector& out) {
        // The empty name never reaches the user, because raise_item_error replaces the exception
        // with one that carries the outer name and index.
        if (item) out = parse_vector2(item, "", true);
        if (!PyErr_Occurred()) return true;
        raise_item_error(name, i);
        return false;
    });
}

bool parse_database_points(PyObject* object, const char* name, bool required, std::vector<zolt::IntVector>& out) {
    if (object && is_plain_array(object)) {
        auto* array = reinterpret_cast<PyArrayObject*>(object);
        if (PyArray_NDIM(array) == 2 && PyArray_DIM(array, 1) == 2 && is_real_kind(array)) {
            Py_ssize_t count = PyArray_DIM(array, 0);
            // On this path `out` is assigned only after the values have converted, which keeps the
            // promise that a failure leaves it unchanged.
            return read_double_array(array, count, [&](const double* data) {
                std::vector<zolt::IntVector> result;
                bool ok = true;
                if (!guarded_run([&] { result.resize(static_cast<std::size_t>(count)); })) ok = false;
                static_assert(sizeof(zolt::IntVector) == 2 * sizeof(long));
                // The points are handled as one flat run of 2 * count numbers, x and y
                // alternating; the assertion above guards the layout this relies on. A false
                // result sends the same data through the slower loop below.
                if (ok && zolt::round_reals_exact(data, reinterpret_cast<long*>(result.data()),
                                                  2 * static_cast<std::size_t>(count), database_units_per_unit)) {
                    out = std::move(result);
                    return true;
                }
                // Values beyond the exact range of the array form, or refused ones.
                result.clear();
                // Every coordinate is checked; the message names the argument, not the index, so
                // the error is the same whichever value fails first.
                bool in_range = true;
                // `in_range` stays false after the first bad value, so later coordinates are
                // stored as zero too. An x of 1e14 scales to 1e19, beyond the 2^62 limit of about
                // 4.6e18, and NaN fails the comparison as well. clear() kept the capacity from the
                // resize, so appending `count` points does not allocate again.
                for (Py_ssize_t i = 0; ok && i < count; i++) {
                    const double x = data[2 * i] * database_units_per_unit;
                    const double y = data[2 * i + 1] * database_units_per_unit;
                    in_range &= std::fabs(x) < max_length_units;
                    in_range &= std::fabs(y) < max_length_units;
                    // Out-of-range values are replaced before the integer conversion, which would
                    // be undefined for them; the result is dropped anyway.
                    result.emplace_back(round_half_away(in_range ? x : 0.0), round_half_away(in_range ? y : 0.0));
                }
                if (ok && !in_range) ok = refuse_length(name);
                if (ok) out = std::move(result);
                return ok;
            });
        }
    }
    // Lists, array subtypes and arrays of other shapes are read as doubles first and converted
    // afterwards. An optional None comes back as an empty list without an exception, so `out` is
    // emptied and the call succeeds.
    std::vector<zolt::RealVector> points = parse_sequence(object, name, required);
    if (PyErr_Occurred()) return false;
    return to_database_points(points, out, name);
}

bool parse_database_ring(PyObject* object, const char* name, bool required, std::vector<zolt::IntVector>& out,
                         bool& normalized) {
    normalized = false;
    const long grid = global_config.grid;
    // Snapping needs a positive grid. Without one, or for an object that is not a plain array, the
    // ring is only converted below and `normalized` stays false.
    if (grid > 0 && object && is_plain_array(object)) {
        auto* array = reinterpret_cast<PyArrayObject*>(object);
        if (PyArray_NDIM(array) == 2 && PyArray_DIM(array, 1) == 2 && is_real_kind(array)) {
            Py_ssize_t count = PyArray_DIM(array, 0);
            std::vector<zolt::IntVector> result;
            bool exact = false;
            const bool read = read_double_array(array, count, [&](const double* data) {
                if (!guarded_run([&] { result.resize(static_cast<std::size_t>(count)); })) return false;
                exact = zolt::round_snap_reals_exact(data, reinterpret_cast<long*>(result.data()),
                                                     2 * static_cast<std::size_t>(count), database_units_per_unit,
                                                     grid);
                return true;
            });
            // A failed read has already set an exception, so it must not fall through to a second
            // conversion. An inexact result is different: it sets no exception, and the original
            // object is converted again below.
            if (!read) return false;
            if (exact) {
                // Repeated points are removed after snapping because snapping can create them:
                // neighbours at 101 and 102 both land on 100 with a grid of 10.
                zolt::remove_duplicate_points(result);
                out = std::move(result);
                normalized = true;
                return true;
            }
        }
    }
    return parse_database_points(object, name, required, out);
}

std::vector<double> parse_real_sequence(PyObject* object, const char* name, bool required) {
    if (!readable_sequence(object, name, required, "'%s' must be a sequence of numbers.")) return {};
    if (is_plain_array(object)) {
        auto* array = reinterpret_cast<PyArrayObject*>(object);
        // A two-dimensional array takes the item path instead, where its first row is itself an
        // array and is refused with the "Cannot convert array" error.
        if (PyArray_NDIM(array) == 1 && is_real_kind(array)) {
            std::vector<double> result;
            Py_ssize_t count = PyArray_DIM(array, 0);
            read_double_array(array, count,
                              [&](const double* data) { return guarded_run([&] { result.assign(data, data + count); }); });
            return result;
        }
    }
    return read_items<double>(object, [&](PyObject* item, Py_ssize_t i, double& out) {
        if (!item) {
            raise_item_error(name, i);
            return false;
        }
        if (is_numpy_array(item) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(item)) > 0) {
            PyErr_Format(PyExc_RuntimeError, "Cannot convert array '%s[%zd]' to number.", name, i);
            return false;
        }
        // Complex items are tested before the float conversion so that the message can say why
        // they are refused, rather than being the general parsing error.
        if (PyComplex_Check(item)) {
            PyErr_Format(PyExc_RuntimeError, "Expected real values. '%s[%zd]' is complex.", name, i);
            return false;
        }
        out = PyFloat_AsDouble(item);
        if (out == -1.0 && PyErr_Occurred()) {
            raise_item_error(name, i);
            return false;
        }
        return true;
    });
}

std::vector<std::vector<zolt::RealVector>> parse_ring_sequence(PyObject* object, const char* name,
                                                               bool required) {
    if (!readable_sequence(object, name, required, "'%s' must be a sequence type object.")) return {};
    return read_items<std::vector<zolt::RealVector>>(
        object, [&](PyObject* item, Py_ssize_t i, std::vector<zolt::RealVector>& out) {
            // An error inside a ring is replaced by one naming the ring: a bad third point in the
            // second ring is reported as item 1 of `name`, and the point's own index is lost.
            if (item) out = parse_sequence(item, "", true);
            if (!PyErr_Occurred()) return true;
            raise_item_error(name, i);
            return false;
        });
}

std::vector<double> parse_medium_permittivity(PyObject* object, const std::vector<double>& frequencies) {
    // An omitted argument arrives as a null pointer. None takes the path below instead and gives
    // an empty list, which is accepted only when there are no frequencies.
    if (!object) return std::vector<double>(frequencies.size(), 1.0);
    std::vector<double> values = parse_scalar_sequence(object, "", false);
    if (!PyErr_Occurred()) {
        // One value is repeated for every frequency, whether it came as a number or as a sequence
        // of one: 2.25 with three frequencies gives three times 2.25. With no frequencies the
        // single value is returned as it is.
        if (values.size() == 1) {
            if (!frequencies.empty()) values.assign(frequencies.size(), values[0]);
            return values;
        }
        if (values.size() == frequencies.size()) return values;
        PyErr_SetString(PyExc_RuntimeError, "Arguments 'frequency' and 'medium' must have the same size.");
        return {};
    }
    // An object that is neither a number nor a readable sequence may still be a medium, so the
    // first error is dropped and `eps_comp` is tried. A sequence with a bad item also comes this
    // way and normally ends in the TypeError about `eps_comp`.
    PyErr_Clear();
    PyRef eps_comp(PyObject_GetAttrString(object, "eps_comp"));
    if (!eps_comp) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError,
                        "Unable to get 'eps_comp' from medium object. Argument 'medium' must be a float, float "
                        "sequence, or a Simvra medium.");
        return {};
    }
    std::vector<double> result;
    result.reserve(frequencies.size());
    for (double f : frequencies) {
        // The component is requested at indices 0, 0 for each frequency, and only its real part is
        // kept. A failure breaks out of the loop with an exception pending, so the list returned
        // may be shorter than `frequencies`.
        PyRef value(PyObject_CallFunction(eps_comp.borrow(), "iid", 0, 0, f));
        if (!value) break;
        PyRef real(PyObject_GetAttrString(value.borrow(), "real"));
        if (!real) {
            PyErr_Clear();
            PyErr_SetString(PyExc_AttributeError, "Unable to get 'real' part of epsilon component.");
            break;
        }
        double eps = PyFloat_AsDouble(real.borrow());
        if (eps == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            PyErr_SetString(PyExc_RuntimeError, "Unable to convert real part of epsilon component to float.");
            break;
        }
        result.push_back(eps);
    }
    return result;
}

PyObject* pair_to_array(double a, double b) {
    npy_intp dims[1] = {2};
    PyObject* array = PyArray_SimpleNew(1, dims, NPY_DOUBLE);
    if (!array) {
        PyErr_Clear();
        PyErr_SetString(PyExc_MemoryError, "Unable to create return array.");
        return nullptr;
    }
    double* data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
    data[0] = a;
    data[1] = b;
    return array;
}

PyObject* bounds_to_arrays(double min_x, double min_y, double max_x, double max_y) {
    PyRef low(pair_to_array(min_x, min_y));
    if (!low) return nullptr;
    PyObject* high = pair_to_array(max_x, max_y);
    if (!high) return nullptr;
    // "N" gives both references to the tuple. `low` is released from its PyRef for that reason;
    // until then the PyRef frees it if the second array cannot be made.
    return Py_BuildValue("(NN)", low.release(), high);
}

PyObject* points_to_array(const std::vector<zolt::IntVector>& points, double factor) {
    // An empty list gives an array of shape (0, 2), so callers can still index its columns.
    npy_intp dims[2] = {static_cast<npy_intp>(points.size()), 2};
    PyObject* array = PyArray_SimpleNew(2, dims, NPY_DOUBLE);
    if (!array) {
        PyErr_Clear();
        PyErr_SetString(PyExc_MemoryError, "Unable to create return array.");
        return nullptr;
    }
    double* data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
    for (const zolt::IntVector& p : points) {
        *data++ = static_cast<double>(p.x) * factor;
        *data++ = static_cast<double>(p.y) * factor;
    }
    return array;
}

namespace {

// An int (or subtype) that is not negative, reduced to its low 32 bits.
bool layer_number(PyObject* item, std::uint32_t& out) {
    if (!PyLong_Check(item)) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return false;
    }
    // The sign is tested by a comparison with False, which equals 0, because the masking
    // conversion below would wrap a negative number silently. The comparison itself can raise,
    // hence its third result below zero.
    int negative = PyObject_RichCompareBool(item, Py_False, Py_LT);
    if (negative < 0) return false;
    if (negative) {
        PyErr_SetString(PyExc_OverflowError, "can't convert negative int to unsigned");
        return false;
    }
    // Large numbers wrap instead of raising: 2^32 + 5 becomes 5.
    unsigned long long value = PyLong_AsUnsignedLongLongMask(item);
    // All bits set is also a valid masked value, so it counts as a failure only when an exception
    // is pending.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = static_cast<std::uint32_t>(value);
    return true;
}

bool layer_name(PyObject* object, const zolt::Technology* technology, zolt::Layer& layer) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(object, &size);
    // Text that cannot be encoded as UTF-8, such as a lone surrogate, is treated as an unknown
    // name, and its exception is cleared.
    if (!text) {
        PyErr_Clear();
        return false;
    }
    return technology && zolt::technology_find_layer(*technology, std::string_view(text, static_cast<std::size_t>(size)), layer);
}

// Items of a two-item sequence; false with the failing item's index in `failed`.
bool layer_pair(PyObject* object, zolt::Layer& layer, Py_ssize_t& failed) {
    std::uint32_t values[2] = {0, 0};
    for (Py_ssize_t i = 0; i < 2; ++i) {
        PyRef item(PySequence_GetItem(object, i));
        if (!item || !layer_number(item.borrow(), values[i])) {
            failed = i;
            return false;
        }
    }
    // The layer is written only after both items have converted, so a failed pair leaves the
    // caller's value alone.
    layer = zolt::Layer{values[0], values[1]};
    return true;
}

bool is_pair(PyObject* object) {
    // Strings are sequences as well, so without this test a two-character string would be taken
    // for a pair of numbers.
    if (PyUnicode_Check(object) || !PySequence_Check(object)) return false;
    Py_ssize_t size = PySequence_Size(object);
    if (size < 0) {
        PyErr_Clear();
        return false;
    }
    return size == 2;
}

}  // namespace

bool parse_layer_arg(PyObject* object, const zolt::Technology* technology, const char* name, bool refuse_none,
                     zolt::Layer& layer) {
    // The parameter `refuse_none` hides the helper function of the same name, so the None test is
    // written out here.
    if (!object || object == Py_None) {
        if (refuse_none) {
            PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", name);
            return false;
        }
        layer = zolt::Layer{};
        return true;
    }
    if (PyUnicode_Check(object)) {
        if (layer_name(object, technology, layer)) return true;
        PyErr_SetString(PyExc_ValueError, "Layer name not found in technology.");
        return false;
    }
    if (is_pair(object)) {
        Py_ssize_t failed = 0;
        if (layer_pair(object, layer, failed)) return true;
        // The specific error from layer_number, such as the one for a negative number, is replaced
        // by one that names the argument and the item's index.
        PyErr_Clear();
        PyErr_Format(PyExc_RuntimeError, "Error converting '%s[%zu]' to positive integer.", name,
                     static_cast<std::size_t>(failed));
        return false;
    }
    PyErr_Format(PyExc_TypeError, "'%s' must be a sequence of 2 non-negative integers or layer name.", name);
    return false;
}

bool try_parse_layer(PyObject* object, const zolt::Technology* technology, zolt::Layer& layer) {
    if (!object) return false;
    if (PyUnicode_Check(object)) return layer_name(object, technology, layer);
    // None is neither a string nor a sequence and gives false here, whereas parse_layer_arg can
    // turn it into the default layer.
    if (!is_pair(object)) return false;
    Py_ssize_t failed = 0;
    return layer_pair(object, layer, failed);
}

void py_xdecref(PyObject* object) { Py_XDECREF(object); }

}  // namespace quarvane

// The Python type Interpolator: construction from Python data, the read-only views of the
// samples, evaluation through a SciPy interpolant kept next to the wrapper, and copies.
#include "python/paths/interpolator_object.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "python/base/converters.h"
#include "python/base/py_ref.h"
#include "python/base/whole_copy.h"
#include "python/base/wrapper.h"
#include "python/base/wrapper_registry.h"

namespace quarvane {

// Declared ahead because interpolator_richcompare needs the type's address, while the definition
// further down needs the address of that function.
extern PyTypeObject interpolator_type;

namespace {

constexpr double pi = 3.14159265358979323846;

// The step brought into [-pi, pi] by whole turns. The unwrapped phase grows along the samples
// while each raw phase stays within one turn, so the number of turns is computed, not
// counted down one by one (that would take time quadratic in the samples).
double unwrap_step(double delta) {
    // An infinite step would stay infinite after each subtraction, and the loops below would not
    // end, so it is returned unchanged, as is NaN.
    if (!std::isfinite(delta)) return delta;
    // For a step of 10, (10 - pi) / (2 pi) is about 1.09, which rounds up to 2 turns and gives 10
    // - 12.566 = -2.566. The loops that follow pick up a turn lost to rounding at the limits.
    if (delta > pi) delta -= std::ceil((delta - pi) / (2 * pi)) * (2 * pi);
    else if (delta < -pi) delta += std::ceil((-pi - delta) / (2 * pi)) * (2 * pi);
    while (delta > pi) delta -= 2 * pi;
    while (delta < -pi) delta += 2 * pi;
    return delta;
}

void drop_interpolant(InterpolatorObject* self) {
    // The local takes over the reference and the field is cleared before the local releases it at
    // the end, so code run by that release finds null here and not a dying object.
    PyRef interpolant(self->interpolant);
    self->interpolant = nullptr;
}

void release_core(InterpolatorObject* self) {
    // python_object is a plain back pointer that holds no reference. It is cleared only if it
    // still names this wrapper, so a core tied to another object keeps that link. Left uncleared,
    // it would let wrap_interpolator hand out a freed object.
    if (self->core && self->core->python_object == reinterpret_cast<_object*>(self)) self->core->python_object = nullptr;
    self->core.reset();
}

PyObject* interpolator_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    auto* record = reinterpret_cast<InterpolatorObject*>(self);
    // tp_alloc returns zeroed memory and runs no C++ constructor, so the shared pointer is
    // constructed in place. It stays empty until __init__ succeeds, which is the state
    // core_of_interpolator reports as not initialized.
    new (&record->core) std::shared_ptr<zolt::Interpolator>();
    record->interpolant = nullptr;
    return self;
}

void interpolator_dealloc(PyObject* self) {
    auto* record = reinterpret_cast<InterpolatorObject*>(self);
    // The core is detached before the interpolant is released, since that release can run other
    // Python code. destroy_at pairs with the placement new in interpolator_new, because tp_free
    // gives back raw memory and runs no destructor.
    release_core(record);
    std::destroy_at(&record->core);
    drop_interpolant(record);
    Py_TYPE(self)->tp_free(self);
}

zolt::Interpolator* core_of_interpolator(PyObject* self) {
    auto* record = reinterpret_cast<InterpolatorObject*>(self);
    if (!record->core) {
        PyErr_SetString(PyExc_RuntimeError, "'quarvane.Interpolator' object is not initialized.");
        return nullptr;
    }
    return record->core.get();
}

// One value sequence: real numbers first, complex numbers otherwise.
bool parse_value_sequence(PyObject* value, zolt::InterpolatorValues& result) {
    // Success is read from the error indicator alone, so no error may be pending on entry. If the
    // real parse fails, its error is dropped and the complex parse decides; the error the caller
    // sees is then the one from the complex parse.
    std::vector<double> real = parse_real_sequence(value, "y", true);
    if (!PyErr_Occurred()) {
        result.real = true;
        result.values.assign(real.begin(), real.end());
        return true;
    }
    PyErr_Clear();
    result.values = parse_complex_sequence(value, "y", true);
    result.real = false;
    return !PyErr_Occurred();
}

// None or an empty sequence: no names. Otherwise `dims` texts.
bool parse_parameter_names(PyObject* value, std::int64_t dims, std::vector<std::string>& names) {
    names.clear();
    if (!value || value == Py_None) return true;
    if (!PySequence_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "'parameter_names' must be a sequence or None.");
        return false;
    }
    Py_ssize_t length = PySequence_Size(value);
    if (length < 0) return false;
    if (length == 0) return true;
    if (length != dims) {
        PyErr_Format(PyExc_ValueError, "'parameter_names' length (%zd) must match the number of parameters (%lld).",
                     length, static_cast<long long>(dims));
        return false;
    }
    // The texts are collected apart and moved to names at the end, so a failure part way through
    // leaves names empty and not half filled.
    std::vector<std::string> result;
    for (Py_ssize_t i = 0; i < length; ++i) {
        PyRef item(PySequence_GetItem(value, i));
        if (!item) return false;
        if (!PyUnicode_Check(item.borrow())) {
            PyErr_SetString(PyExc_TypeError, "All items in 'parameter_names' must be strings.");
            return false;
        }
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(item.borrow(), &size);
        if (!text) return false;
        result.emplace_back(text, static_cast<std::size_t>(size));
    }
    names = std::move(result);
    return true;
}

// A single sample becomes three (a constant interpolant); one-parameter samples are put in
// order of x, stably.
void shape_samples(zolt::Interpolator& core) {
    const Eigen::Index dims = core.x.rows();
    // x has one column per sample and one row per parameter, so this is the case of a single
    // sample.
    if (core.x.cols() == 1) {
        Eigen::MatrixXd x(dims, 3);
        for (Eigen::Index j = 0; j < dims; ++j) {
            const double v = core.x(j, 0);
            // Scaling by 0.8 and 1.2 would leave three equal points for a zero coordinate, so one
            // this close to zero is replaced by 0, 0.5 and 1.
            if (std::fabs(v) < 1e-16) {
                x(j, 0) = 0.0;
                x(j, 1) = 0.5;
                x(j, 2) = 1.0;
            } else {
                x(j, 0) = 0.8 * v;
                x(j, 1) = v;
                x(j, 2) = 1.2 * v;
            }
        }
        core.x = std::move(x);
        // The values are repeated to match the three columns now in x: a single value 4 becomes 4,
        // 4, 4. An entry without values counts as 0. The length check in make_scipy_interpolant
        // depends on this.
        for (auto& entry : core.y) entry.values.assign(3, entry.values.empty() ? 0.0 : entry.values[0]);
        return;
    }
    // Samples with several parameters have no single order, so they stay as given.
    if (dims != 1) return;
    const Eigen::Index n = core.x.cols();
    bool ordered = true;
    // Equal neighbours count as ordered, so data that is already sorted, with or without repeats,
    // is not copied.
    for (Eigen::Index i = 0; i + 1 < n && ordered; ++i) ordered = !(core.x(0, i) > core.x(0, i + 1));
    if (ordered) return;
    // Sorts indices and not values, so that x and each y sequence can follow the same permutation.
    // For x = 2, 0, 1 the order is 1, 2, 0, and y = 20, 0, 10 becomes 0, 10, 20.
    std::vector<Eigen::Index> order(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), Eigen::Index{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](Eigen::Index a, Eigen::Index b) { return core.x(0, a) < core.x(0, b); });
    Eigen::MatrixXd x(1, n);
    for (Eigen::Index i = 0; i < n; ++i) x(0, i) = core.x(0, order[static_cast<std::size_t>(i)]);
    core.x = std::move(x);
    for (auto& entry : core.y) {
        std::vector<std::complex<double>> values(entry.values.size());
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = entry.values[static_cast<std::size_t>(order[i])];
        entry.values = std::move(values);
    }
}

// Width of the real-valued table handed to SciPy: one column for a real sequence, two for a
// complex one. Real, complex, real gives 4 columns, starting at 0, 1 and 3. make_scipy_interpolant
// and convert_result walk the columns by the same rule and must stay in step with it.
std::size_t value_columns(const zolt::Interpolator& core) {
    std::size_t columns = 0;
    for (const auto& entry : core.y) columns += entry.real ? 1 : 2;
    return columns;
}

int interpolator_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"x", "y", "method", "coords", "extrapolation", "parameter_names", nullptr};
    PyObject* x_arg = nullptr;
    PyObject* y_arg = nullptr;
    const char* method_text = "linear";
    const char* coords_text = "real_imag";
    const char* extrapolation_text = "extrapolate";
    PyObject* names_arg = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO|sssO:Interpolator", const_cast<char**>(keywords), &x_arg,
                                     &y_arg, &method_text, &coords_text, &extrapolation_text, &names_arg))
        return -1;

    zolt::InterpolationMethod method;
    zolt::InterpolationCoords coords;
    zolt::ExtrapolationMode extrapolation;
    if (!zolt::interpolation_method_from_name(method_text, method)) {
        PyErr_SetString(PyExc_ValueError, "Invalid method");
        return -1;
    }
    if (!zolt::interpolation_coords_from_name(coords_text, coords)) {
        PyErr_SetString(PyExc_ValueError, "Invalid coords");
        return -1;
    }
    if (!zolt::extrapolation_mode_from_name(extrapolation_text, extrapolation)) {
        PyErr_SetString(PyExc_ValueError, "Invalid extrapolation");
        return -1;
    }

    // The arguments are parsed into a core apart from self, so an error up to the end of the try
    // block leaves an object that is initialised again as it was.
    std::shared_ptr<zolt::Interpolator> core;
    try {
        core = std::make_shared<zolt::Interpolator>();
        // A flat sequence of numbers means one parameter. If that parse fails, its error is
        // dropped and x is read as a sequence of samples.
        std::vector<double> flat = parse_real_sequence(x_arg, "x", true);
        if (!PyErr_Occurred()) {
            if (flat.empty()) {
                PyErr_SetString(PyExc_RuntimeError, "Independent variable 'x' cannot be empty.");
                return -1;
            }
            core->x.resize(1, static_cast<Eigen::Index>(flat.size()));
            for (std::size_t i = 0; i < flat.size(); ++i) core->x(0, static_cast<Eigen::Index>(i)) = flat[i];
        } else {
            PyErr_Clear();
            if (!PySequence_Check(x_arg)) {
                PyErr_SetString(PyExc_TypeError, "'x' must be a sequence.");
                return -1;
            }
            Py_ssize_t n = PySequence_Size(x_arg);
            if (n < 0) return -1;
            if (n < 1) {
                PyErr_SetString(PyExc_RuntimeError, "Independent variable 'x' must have at least 1 sample.");
                return -1;
            }
            // Holds the coordinates one sample after another; the first sample fixes how many each
            // of the others must have.
            std::vector<double> coordinates;
            std::size_t dims = 0;
            for (Py_ssize_t i = 0; i < n; ++i) {
                PyRef item(PySequence_GetItem(x_arg, i));
                if (!item) return -1;
                std::vector<double> sample = parse_real_sequence(item.borrow(), "x[i]", true);
                item.reset();
                if (PyErr_Occurred()) return -1;
                if (i == 0) {
                    dims = sample.size();
                    if (dims < 1) {
                        PyErr_SetString(PyExc_RuntimeError, "Independent variable 'x' must have at least 1 dimension.");
                        return -1;
                    }
                    coordinates.reserve(dims * static_cast<std::size_t>(n));
                } else if (sample.size() != dims) {
                    PyErr_SetString(PyExc_RuntimeError, "All samples in 'x' must have the same dimension.");
                    return -1;
                }
                coordinates.insert(coordinates.end(), sample.begin(), sample.end());
            }
            // Eigen matrices are column-major by default, so each run of dims numbers becomes one
            // column: samples (1, 2), (3, 4), (5, 6) give a 2 by 3 matrix. The assignment copies,
            // so the buffer may go out of scope.
            core->x = Eigen::Map<Eigen::MatrixXd>(coordinates.data(), static_cast<Eigen::Index>(dims),
                                                   static_cast<Eigen::Index>(n));
        }
        const std::size_t n = static_cast<std::size_t>(core->x.cols());

        zolt::InterpolatorValues single;
        // y is tried as one sequence of values first; if that fails, each of its items must be
        // such a sequence.
        if (parse_value_sequence(y_arg, single)) {
            if (single.values.size() != n) {
                PyErr_SetString(PyExc_RuntimeError, "'x' and 'y' must have the same length.");
                return -1;
            }
            core->y.push_back(std::move(single));
            // Keeps y = [1, 2] apart from y = [[1, 2]]. Both store one entry, but the first gives
            // a scalar for a single query and the second an array with one element.
            core->scalar_value = true;
        } else {
            PyErr_Clear();
            if (!PySequence_Check(y_arg)) {
                PyErr_SetString(PyExc_TypeError, "'y' must be a sequence.");
                return -1;
            }
            Py_ssize_t count = PySequence_Size(y_arg);
            if (count < 0) return -1;
            for (Py_ssize_t i = 0; i < count; ++i) {
                PyRef item(PySequence_GetItem(y_arg, i));
                if (!item) return -1;
                zolt::InterpolatorValues entry;
                if (!parse_value_sequence(item.borrow(), entry)) return -1;
                if (entry.values.size() != n) {
                    PyErr_SetString(PyExc_RuntimeError, "Each 'y' value sequence must have the same size as 'x'.");
                    return -1;
                }
                core->y.push_back(std::move(entry));
            }
            core->scalar_value = false;
        }

        // The expected number of names is the number of rows in x, so x has to be filled before
        // this call.
        if (!parse_parameter_names(names_arg, core->dims(), core->parameter_names)) return -1;
        // Must follow the length checks, which compare y with the samples as they were passed in.
        // It may turn one sample into three, so n no longer describes x after this line.
        shape_samples(*core);
        core->method = method;
        core->coords = coords;
        core->extrapolation = extrapolation;
        if (extrapolation == zolt::ConstantMode && core->dims() > 1) {
            // If the user has turned warnings into errors, the result is negative with the
            // exception set, and construction fails. Otherwise the mode is replaced, and the
            // extrapolation attribute reports the replacement.
            if (PyErr_WarnEx(PyExc_RuntimeWarning,
                             "Constant extrapolation is only supported for single-parameter interpolation.", 1) < 0)
                return -1;
            core->extrapolation = zolt::ExtrapolateMode;
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }

    auto* record = reinterpret_cast<InterpolatorObject*>(self);
    // The former interpolant goes first. If building the new one fails, the former core stays with
    // no interpolant, and interpolator_call rebuilds it from that core on the next use.
    drop_interpolant(record);
    PyObject* interpolant = make_scipy_interpolant(*core);
    if (!interpolant) return -1;
    record->interpolant = interpolant;
    // Detaches the former core, which others may still share, before the new one takes its place.
    release_core(record);
    record->core = std::move(core);
    // Lets wrap_interpolator return this same object for the core; release_core undoes the link.
    record->core->python_object = reinterpret_cast<_object*>(self);
    return 0;
}

// ---- Attributes

PyObject* real_parts_array(const std::vector<std::complex<double>>& values) {
    npy_intp size = static_cast<npy_intp>(values.size());
    PyObject* array = PyArray_SimpleNew(1, &size, NPY_DOUBLE);
    if (!array) {
        PyErr_SetString(PyExc_MemoryError, "Unable to create return array.");
        return nullptr;
    }
    double* data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
    for (std::size_t i = 0; i < values.size(); ++i) data[i] = values[i].real();
    return array;
}

PyObject* entry_array(const zolt::InterpolatorValues& entry) {
    // Real sequences are stored as complex numbers too, so the flag, and not the values, decides
    // the type of the array.
    return entry.real ? real_parts_array(entry.values) : complex_vector_to_array(entry.values);
}

PyObject* interpolator_x_get(PyObject* self, void*) {
    auto* core = core_of_interpolator(self);
    if (!core) return nullptr;
    const npy_intp n = static_cast<npy_intp>(core->samples());
    const npy_intp d = static_cast<npy_intp>(core->dims());
    npy_intp shape[2] = {n, d};
    // With one parameter the array is one-dimensional and only the first entry of shape is read.
    // The caller gets a copy of the samples as shape_samples left them: x given as 2, 0, 1 reads
    // back as 0, 1, 2.
    PyObject* array = PyArray_SimpleNew(d == 1 ? 1 : 2, shape, NPY_DOUBLE);
    if (!array) {
        PyErr_SetString(PyExc_MemoryError, "Unable to create return array.");
        return nullptr;
    }
    // Column-major D × N storage is row-major N × D: the same bytes.
    if (n * d > 0)
        std::copy(core->x.data(), core->x.data() + n * d,
                  static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array))));
    return array;
}

PyObject* interpolator_y_get(PyObject* self, void*) {
    auto* core = core_of_interpolator(self);
    if (!core) return nullptr;
    // Mirrors the form of the y argument: one array for a single sequence, a list of arrays
    // otherwise. The arrays are copies, so writing to them does not change the interpolator.
    if (core->scalar_value && !core->y.empty()) return entry_array(core->y.front());
    return list_of_items(core->y.size(), [&](std::size_t i) { return entry_array(core->y[i]); });
}

// One getter body for method, coords and extrapolation. Name turns the stored code into text and
// Field picks the member. Both are template arguments, so each instance keeps the plain signature
// that PyGetSetDef needs.
template <std::string_view (*Name)(std::int32_t), std::int32_t zolt::Interpolator::*Field>
PyObject* interpolator_code_get(PyObject* self, void*) {
    auto* core = core_of_interpolator(self);
    if (!core) return nullptr;
    std::string_view text = Name(core->*Field);
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* interpolator_names_get(PyObject* self, void*) {
    auto* core = core_of_interpolator(self);
    if (!core) return nullptr;
    if (core->parameter_names.empty()) Py_RETURN_NONE;
    PyRef tuple(PyTuple_New(static_cast<Py_ssize_t>(core->parameter_names.size())));
    if (!tuple) return nullptr;
    for (std::size_t i = 0; i < core->parameter_names.size(); ++i) {
        PyObject* text = text_to_python(core->parameter_names[i]);
        if (!text) return nullptr;
        // PyTuple_SET_ITEM takes over the reference to text, so it is not released here. If a
        // later text fails, the tuple is freed with the items set so far.
        PyTuple_SET_ITEM(tuple.borrow(), static_cast<Py_ssize_t>(i), text);
    }
    return tuple.release();
}

int interpolator_names_set(PyObject* self, PyObject* value, void*) {
    auto* core = core_of_interpolator(self);
    if (!core) return -1;
    // Python passes a null value for del, which is refused; assigning None or an empty sequence is
    // the way to clear the names.
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "Attribute 'parameter_names' cannot be deleted.");
        return -1;
    }
    // Parsed into a local first, so a rejected value leaves the present names in place.
    std::vector<std::string> names;
    if (!parse_parameter_names(value, core->dims(), names)) return -1;
    core->parameter_names = std::move(names);
    return 0;
}

// This getter and the three accessors after it check for a core and then use the shared base
// helpers; a missing core has already set the error.
PyObject* interpolator_id_get(PyObject* self, void*) {
    auto* core = core_of_interpolator(self);
    return core ? base_id_get(core) : nullptr;
}
int interpolator_id_set(PyObject* self, PyObject* value, void*) {
    auto* core = core_of_interpolator(self);
    return core ? base_id_set(core, value) : -1;
}
PyObject* interpolator_properties_get(PyObject* self, void*) {
    auto* core = core_of_interpolator(self);
    return core ? base_properties_get(core) : nullptr;
}
int interpolator_properties_set(PyObject* self, PyObject* value, void*) {
    auto* core = core_of_interpolator(self);
    return core ? base_properties_set(core, value) : -1;
}

// ---- Methods

PyObject* interpolator_copy(PyObject* self, PyObject*) {
    auto* core = core_of_interpolator(self);
    if (!core) return nullptr;
    std::shared_ptr<zolt::Interpolator> copy;
    // The C++ copy runs inside guarded_run, and a false result ends the call before the empty copy
    // could be wrapped as None.
    const bool ran = guarded_run([&] {
        zolt::CopyMemo memo;
        copy = core->copy(memo);
    });
    if (!ran) return nullptr;
    // Wrapping builds a new SciPy interpolant from the copied samples, so the two objects do not
    // share one.
    return wrap_interpolator(copy);
}

constexpr auto interpolator_deepcopy = deepcopy_by_copy<interpolator_copy>;

bool is_number(PyObject* value) {
    // The order matters. NumPy arrays implement the number protocol, so PyNumber_Check alone would
    // take a whole array for a number. Scalars are accepted first, then an array counts only if it
    // has zero dimensions.
    if (PyArray_IsScalar(value, Generic)) return true;
    if (PyArray_Check(value)) return PyArray_NDIM(reinterpret_cast<PyArrayObject*>(value)) == 0;
    return PyNumber_Check(value);
}

std::complex<double> pair_value(double a, double b, std::int32_t coords) {
    // Reverses the split made in make_scipy_interpolant: magnitude 2 and phase pi/2 give about 0 +
    // 2j. Whole turns added by the phase unwrapping drop out here, because cosine and sine repeat.
    if (coords == zolt::MagPhaseCoords) return {a * std::cos(b), a * std::sin(b)};
    return {a, b};
}

// The interpolant's (Q, C) output as the result the caller sees.
PyObject* convert_result(const zolt::Interpolator& core, PyArrayObject* r, npy_intp q, bool single) {
    // Reads r by plain index arithmetic, so the caller must pass contiguous doubles in row order
    // with q rows and value_columns(core) columns. Rows are query points; columns follow the
    // entries of y.
    const double* data = static_cast<const double*>(PyArray_DATA(r));
    const npy_intp c = PyArray_DIM(r, 1);
    const bool all_real =
        std::all_of(core.y.begin(), core.y.end(), [](const zolt::InterpolatorValues& e) { return e.real; });
    const std::size_t entries = core.y.size();
    auto at = [&](npy_intp row, npy_intp column) { return data[row * c + column]; };

    // One value sequence drops the entry axis: a single query gives a float or complex, several
    // give a one-dimensional array.
    if (core.scalar_value && entries >= 1) {
        if (core.y[0].real) {
            if (single) return PyFloat_FromDouble(at(0, 0));
            npy_intp size = q;
            PyObject* out = PyArray_SimpleNew(1, &size, NPY_DOUBLE);
            if (!out) return nullptr;
            double* target = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out)));
            for (npy_intp i = 0; i < q; ++i) target[i] = at(i, 0);
            return out;
        }
        if (single) {
            std::complex<double> v = pair_value(at(0, 0), at(0, 1), core.coords);
            return PyComplex_FromDoubles(v.real(), v.imag());
        }
        std::vector<std::complex<double>> values(static_cast<std::size_t>(q));
        for (npy_intp i = 0; i < q; ++i) values[static_cast<std::size_t>(i)] = pair_value(at(i, 0), at(i, 1), core.coords);
        return complex_vector_to_array(values);
    }

    // Without complex entries each one has exactly one column, so the entry index is also the
    // column index.
    if (all_real) {
        npy_intp shape[2] = {static_cast<npy_intp>(entries), q};
        // For a single query only the first extent is used, giving one number per entry. The index
        // e * q + i still fits, since q is 1 and it reduces to e.
        PyObject* out = PyArray_SimpleNew(single ? 1 : 2, shape, NPY_DOUBLE);
        if (!out) return nullptr;
        double* target = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out)));
        // Transposes: the input has a row per query, the result a row per entry. Two entries and
        // three queries turn a 3 by 2 table into a 2 by 3 array.
        for (std::size_t e = 0; e < entries; ++e)
            for (npy_intp i = 0; i < q; ++i) target[static_cast<npy_intp>(e) * q + i] = at(i, static_cast<npy_intp>(e));
        return out;
    }
    // One complex entry is enough to make the whole array complex; real entries get a zero
    // imaginary part.
    npy_intp shape[2] = {static_cast<npy_intp>(entries), q};
    PyObject* out = PyArray_SimpleNew(single ? 1 : 2, shape, NPY_COMPLEX128);
    if (!out) return nullptr;
    auto* target = static_cast<std::complex<double>*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out)));
    npy_intp column = 0;
    for (std::size_t e = 0; e < entries; ++e) {
        const bool real = core.y[e].real;
        for (npy_intp i = 0; i < q; ++i) {
            target[static_cast<npy_intp>(e) * q + i] =
                real ? std::complex<double>(at(i, column), 0.0) : pair_value(at(i, column), at(i, column + 1), core.coords);
        }
        // Steps over the columns just used. With a real entry before a complex one, the second
        // reads columns 1 and 2.
        column += real ? 1 : 2;
    }
    return out;
}

PyObject* interpolator_call(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"x", nullptr};
    PyObject* x = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:__call__", const_cast<char**>(keywords), &x)) return nullptr;
    auto* core = core_of_interpolator(self);
    if (!core) return nullptr;
    auto* record = reinterpret_cast<InterpolatorObject*>(self);
    // The interpolant is missing when a repeated __init__ failed after dropping it, so it is built
    // again from the core still held.
    if (!record->interpolant) {
        record->interpolant = make_scipy_interpolant(*core);
        if (!record->interpolant) return nullptr;
    }
    const std::int64_t dims = core->dims();
    PyRef query;
    // q is the number of rows expected from SciPy, and single says whether the row axis is dropped
    // from the result. They are separate because a sequence of one point also has q = 1 but still
    // returns an array.
    npy_intp q = 1;
    bool single = true;
    if (dims == 1) {
        if (is_number(x)) {
            double value = PyFloat_AsDouble(x);
            if (value == -1.0 && PyErr_Occurred()) return nullptr;
            npy_intp size = 1;
            query.reset(PyArray_SimpleNew(1, &size, NPY_DOUBLE));
            if (!query) {
                PyErr_SetString(PyExc_MemoryError, "Unable to create return array.");
                return nullptr;
            }
            *static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(query.borrow()))) = value;
        } else {
            if (!PySequence_Check(x)) {
                PyErr_SetString(PyExc_TypeError, "'x' must be a number or sequence.");
                return nullptr;
            }
            // The limits 0, 0 put no bound on the number of dimensions. A nested query gets
            // through here and is stopped by the shape check on the output.
            query.reset(PyArray_FROMANY(x, NPY_DOUBLE, 0, 0, NPY_ARRAY_IN_ARRAY));
            if (!query) return nullptr;
            Py_ssize_t length = PySequence_Size(x);
            if (length < 0) return nullptr;
            q = length;
            single = false;
        }
        // Constant extrapolation is done by moving the query to the nearest end: with samples 0,
        // 1, 2 a query of 5 is evaluated at 2 and -1 at 0. The first and last samples serve as
        // limits, so x has to be in rising order.
        if (core->extrapolation == zolt::ConstantMode && core->samples() > 0) {
            PyRef lo(PyFloat_FromDouble(core->x(0, 0)));
            PyRef hi(lo ? PyFloat_FromDouble(core->x(0, core->samples() - 1)) : nullptr);
            if (!hi) return nullptr;
            query.reset(
                PyArray_Clip(reinterpret_cast<PyArrayObject*>(query.borrow()), lo.borrow(), hi.borrow(), nullptr));
            if (!query) return nullptr;
        }
    } else {
        if (!PySequence_Check(x)) {
            PyErr_SetString(PyExc_TypeError, "'x' must be a sequence.");
            return nullptr;
        }
        Py_ssize_t length = PySequence_Size(x);
        if (length < 0) return nullptr;
        if (length < 1) {
            PyErr_SetString(PyExc_RuntimeError, "'x' must be a non-empty sequence.");
            return nullptr;
        }
        PyRef first(PySequence_GetItem(x, 0));
        if (!first) return nullptr;
        // The first item decides how x is read: a number means x is one point, a sequence means x
        // is a list of points. With two parameters, (1, 2) is one point and [(1, 2)] a list of
        // one.
        const bool point = is_number(first.borrow());
        Py_ssize_t first_length =
            point ? 0 : (PySequence_Check(first.borrow()) ? PySequence_Size(first.borrow()) : -1);
        first.reset();
        // Tells a failed size call, which also gives -1, from the -1 chosen above; its own
        // exception is passed on.
        if (PyErr_Occurred()) return nullptr;
        if (point) {
            if (length != dims) {
                PyErr_Format(PyExc_RuntimeError, "'x' must have length %lld.", static_cast<long long>(dims));
                return nullptr;
            }
            // NPY_NOTYPE leaves the element type to NumPy. One point stays one-dimensional, and
            // the output is still expected to have one row.
            query.reset(PyArray_FROMANY(x, NPY_NOTYPE, 1, 1, NPY_ARRAY_DEFAULT));
        } else {
            if (first_length != dims) {
                PyErr_Format(PyExc_RuntimeError, "All items in 'x' must have length %lld.", static_cast<long long>(dims));
                return nullptr;
            }
            query.reset(PyArray_FROMANY(x, NPY_NOTYPE, 2, 2, NPY_ARRAY_DEFAULT));
            q = length;
            single = false;
        }
        if (!query) return nullptr;
    }

    PyRef output(PyObject_CallOneArg(record->interpolant, query.borrow()));
    query.reset();
    if (!output) return nullptr;
    const npy_intp columns = static_cast<npy_intp>(value_columns(*core));
    if (!PyArray_Check(output.borrow())) {
        PyErr_SetString(PyExc_RuntimeError, "Expected array output.");
        return nullptr;
    }
    auto* r = reinterpret_cast<PyArrayObject*>(output.borrow());
    // The data is read through a double pointer, so another element type is refused before any
    // access.
    if (PyArray_TYPE(r) != NPY_DOUBLE) {
        PyErr_SetString(PyExc_RuntimeError, "Invalid output type. Expected 64-bit floats (double).");
        return nullptr;
    }
    const int nd = PyArray_NDIM(r);
    // convert_result does no bounds checks of its own; this comparison is what keeps its indices
    // inside the array.
    if (nd != 2 || PyArray_DIM(r, 0) != q || PyArray_DIM(r, 1) != columns) {
        PyErr_Format(PyExc_RuntimeError,
                     "Invalid output. Expected dimension 2 and shape (%lld, %lld), got dimension %d and shape "
                     "(%lld, %lld).",
                     static_cast<long long>(q), static_cast<long long>(columns), nd,
                     static_cast<long long>(nd > 0 ? PyArray_DIM(r, 0) : -1),
                     static_cast<long long>(nd > 1 ? PyArray_DIM(r, 1) : -1));
        return nullptr;
    }
    // A C-contiguous view for the index arithmetic of the conversion.
    PyRef contiguous(PyArray_FROMANY(output.borrow(), NPY_DOUBLE, 2, 2, NPY_ARRAY_IN_ARRAY));
    // The converted array holds its own reference, or is a copy, so the first one can go.
    output.reset();
    if (!contiguous) return nullptr;
    return convert_result(*core, reinterpret_cast<PyArrayObject*>(contiguous.borrow()), q, single);
}

PyObject* interpolator_richcompare(PyObject* self, PyObject* other, int op) {
    // Ordering operators and foreign types are handed back to Python, which then tries the other
    // operand or falls back to its default.
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, &interpolator_type)) Py_RETURN_NOTIMPLEMENTED;
    auto* a = core_of_interpolator(self);
    auto* b = core_of_interpolator(other);
    if (!a || !b) return nullptr;
    // Two wrappers on the same core are equal without comparing samples. The comparison on the
    // next line keeps the result for == and inverts it for !=.
    const bool equal = a == b || *a == *b;
    return PyBool_FromLong(equal == (op == Py_EQ));
}

PyObject* interpolator_str(PyObject* self) {
    auto* core = core_of_interpolator(self);
    return core ? text_to_python(core->to_string(false)) : nullptr;
}
PyObject* interpolator_repr(PyObject* self) {
    auto* core = core_of_interpolator(self);
    return core ? text_to_python(core->to_string(true)) : nullptr;
}

// A null setter makes an attribute read-only. x, y and method must not change on a live object,
// because the interpolant was built from them; the names play no part in it and can be set.
PyGetSetDef interpolator_getset[] = {
    {"properties", interpolator_properties_get, interpolator_properties_set, "Properties: Object properties.",
     nullptr},
    {"_id", interpolator_id_get, interpolator_id_set, "Internal object ID.", nullptr},
    {"x", interpolator_x_get, nullptr, "ndarray: Independent variable values (read-only).", nullptr},
    {"y", interpolator_y_get, nullptr, "ndarray | list[ndarray]: Dependent variable values (read-only).", nullptr},
    {"method", interpolator_code_get<zolt::interpolation_method_name, &zolt::Interpolator::method>, nullptr,
     "str: Interpolation method (read-only).", nullptr},
    {"coords", interpolator_code_get<zolt::interpolation_coords_name, &zolt::Interpolator::coords>, nullptr,
     "str: Interpolation coordinate system for complex values (read-only).", nullptr},
    {"extrapolation", interpolator_code_get<zolt::extrapolation_mode_name, &zolt::Interpolator::extrapolation>,
     nullptr, "str: Extrapolation strategy for out-of-range query points (read-only).", nullptr},
    {"parameter_names", interpolator_names_get, interpolator_names_set,
     "tuple[str, ...] | None: Names for each parameter in x.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The deep copy takes positional and keyword arguments, so it has a different C signature; the
// cast through void (*)(void) fits it into the table, and the METH flags tell Python how to call
// it.
PyMethodDef interpolator_methods[] = {
    {"copy", interpolator_copy, METH_NOARGS,
     "copy($self)\n--\n\nCreate a copy of this interpolator.\n\nReturns:\n    Interpolator: New copy."},
    {"__copy__", interpolator_copy, METH_NOARGS, "Create a copy of this interpolator."},
    {"__deepcopy__", (PyCFunction)(void (*)(void))interpolator_deepcopy, METH_VARARGS | METH_KEYWORDS,
     "Create a copy of this interpolator."},
    {nullptr, nullptr, 0, nullptr},
};

// Ties the type code to wrap_interpolator while the globals are constructed, so it has to stay at
// namespace scope.
WrapperRegistration registration(zolt::InterpolatorType, wrap_as<zolt::Interpolator, wrap_interpolator>);

}  // namespace

PyTypeObject interpolator_type = [] {
    PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "quarvane.Interpolator";
    t.tp_basicsize = sizeof(InterpolatorObject);
    // Without the base-type flag Python code cannot derive from this type, so the allocation and
    // release functions need not handle subclasses.
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc =
        "Interpolator(x, y, method=\"linear\", coords=\"real_imag\", extrapolation=\"extrapolate\", "
        "parameter_names=None)\n--\n\n"
        "Interpolator object.\n\n"
        "Args:\n"
        "    x: Independent variable samples: a sequence of numbers (one parameter) or a\n"
        "      sequence of samples, each a sequence of parameter values.\n"
        "    y: Dependent variable values (real or complex) at the samples: one sequence of\n"
        "      values, or a sequence of such sequences.\n"
        "    method: Interpolation method (see the table below).\n"
        "    coords: Coordinate system for complex values: 'real_imag' or 'mag_phase'.\n"
        "    extrapolation: 'extrapolate' or 'constant' (single parameter only).\n"
        "    parameter_names: Optional names for the parameters in x.\n\n"
        "Methods:\n\n"
        "    ============= ================================================\n"
        "    method        description\n"
        "    ============= ================================================\n"
        "    linear        Linear interpolation between neighboring points\n"
        "    barycentric   Barycentric Lagrange interpolation\n"
        "    cubicspline   Cubic spline interpolation\n"
        "    pchip         Piecewise cubic Hermite interpolating polynomial\n"
        "    akima         Akima interpolation\n"
        "    makima        Modified Akima interpolation\n"
        "    ============= ================================================\n\n"
        "Examples:\n"
        "    >>> f = Interpolator([0, 1, 2], [-1, 1, 1])\n"
        "    >>> f([0, 1.5])\n"
        "    array([-1.,  1.])\n\n"
        "Note:\n"
        "    Single-parameter interpolation unwraps the phase of complex values in\n"
        "    magnitude and phase coordinates; multi-parameter interpolation does not.";
    t.tp_new = interpolator_new;
    t.tp_init = interpolator_init;
    t.tp_dealloc = interpolator_dealloc;
    t.tp_call = interpolator_call;
    t.tp_str = interpolator_str;
    t.tp_repr = interpolator_repr;
    // Equality compares contents, and the names can change, so a hash could not stay consistent
    // with it; hash() raises TypeError.
    t.tp_hash = PyObject_HashNotImplemented;
    t.tp_richcompare = interpolator_richcompare;
    t.tp_methods = interpolator_methods;
    t.tp_getset = interpolator_getset;
    return t;
}();

PyObject* complex_vector_to_array(const std::vector<std::complex<double>>& values) {
    npy_intp size = static_cast<npy_intp>(values.size());
    PyObject* array = PyArray_SimpleNew(1, &size, NPY_COMPLEX128);
    if (!array) {
        PyErr_SetString(PyExc_MemoryError, "Unable to create return array.");
        return nullptr;
    }
    // std::complex<double> is laid out as two adjacent doubles, real part first, which is also the
    // layout of a NPY_COMPLEX128 element.
    std::copy(values.begin(), values.end(),
              static_cast<std::complex<double>*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array))));
    return array;
}

PyObject* make_scipy_interpolant(const zolt::Interpolator& core) {
    const npy_intp d = static_cast<npy_intp>(core.dims());
    const npy_intp n = static_cast<npy_intp>(core.samples());
    // The check sits here and not in interpolator_init, so it also covers cores that arrive
    // through wrap_interpolator.
    if (d > 1 && core.method != zolt::LinearInterpolation) {
        PyErr_SetString(PyExc_ValueError, "Multidimensional interpolation is only available with 'linear' method.");
        return nullptr;
    }
    // The copy loops below index each sequence up to n, so a shorter one must be refused first. A
    // core given to wrap_interpolator has not passed the checks in interpolator_init.
    for (const auto& entry : core.y) {
        if (static_cast<npy_intp>(entry.values.size()) != n) {
            PyErr_SetString(PyExc_RuntimeError, "Each 'y' value sequence must have the same size as 'x'.");
            return nullptr;
        }
    }
    npy_intp x_shape[2] = {n, d};
    PyRef x(PyArray_SimpleNew(d == 1 ? 1 : 2, x_shape, NPY_DOUBLE));
    if (!x) return nullptr;
    if (n * d > 0)
        std::copy(core.x.data(), core.x.data() + n * d,
                  static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(x.borrow()))));

    const npy_intp c = static_cast<npy_intp>(value_columns(core));
    // y becomes a table with one row per sample, which is why axis 0 is the interpolation axis in
    // the calls below.
    npy_intp y_shape[2] = {n, c};
    PyRef y(PyArray_SimpleNew(2, y_shape, NPY_DOUBLE));
    if (!y) return nullptr;
    double* values = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(y.borrow())));
    npy_intp column = 0;
    for (const auto& entry : core.y) {
        if (entry.real) {
            for (npy_intp i = 0; i < n; ++i) values[i * c + column] = entry.values[static_cast<std::size_t>(i)].real();
            column += 1;
            continue;
        }
        // Starts anew for each entry, as the phase of one sequence has no bearing on the next.
        double previous = 0.0;
        for (npy_intp i = 0; i < n; ++i) {
            const std::complex<double> v = entry.values[static_cast<std::size_t>(i)];
            if (core.coords == zolt::MagPhaseCoords) {
                double phase = std::atan2(v.imag(), v.real());
                // Keeps the phase continuous along x. Phases 3.0 and -3.0 differ by -6, which
                // unwraps to about 0.283, so the second is stored as 3.283 and values between them
                // do not swing back through zero. This needs neighbouring samples in order, hence
                // one parameter only.
                if (d == 1 && i > 0) {
                    phase = previous + unwrap_step(phase - previous);
                }
                previous = phase;
                values[i * c + column] = std::abs(v);
                values[i * c + column + 1] = phase;
            } else {
                values[i * c + column] = v.real();
                values[i * c + column + 1] = v.imag();
            }
        }
        column += 2;
    }

    const char* module_name = "scipy.interpolate";
    const char* callable = nullptr;
    PyRef kwargs(PyDict_New());
    bool ok = bool(kwargs);
    // Adds one keyword and remembers any failure. The new reference is taken over first, so it is
    // released whether or not the dictionary accepts it. After a failure ok stays false and later
    // values are dropped.
    auto set = [&](const char* key, PyObject* new_value) {
        PyRef value(new_value);
        ok = ok && value && PyDict_SetItemString(kwargs.borrow(), key, value.borrow()) == 0;
    };
    // Several parameters use LinearNDInterpolator with no keywords; the method was checked at the
    // top.
    if (d > 1) {
        callable = "LinearNDInterpolator";
    } else {
        switch (core.method) {
            case zolt::BarycentricInterpolation:
                callable = "BarycentricInterpolator";
                set("axis", PyLong_FromLong(0));
                break;
            case zolt::CubicSplineInterpolation:
                callable = "CubicSpline";
                set("axis", PyLong_FromLong(0));
                set("extrapolate", Py_NewRef(Py_True));
                break;
            case zolt::PchipInterpolation:
                callable = "PchipInterpolator";
                set("axis", PyLong_FromLong(0));
                set("extrapolate", Py_NewRef(Py_True));
                break;
            case zolt::AkimaInterpolation:
            case zolt::MakimaInterpolation:
                // SciPy 1.10 has neither "makima" nor Akima's extrapolate keyword.
                module_name = "quarvane._interpolation";
                callable = "AkimaInterpolator";
                set("axis", PyLong_FromLong(0));
                set("method", PyUnicode_FromString(core.method == zolt::AkimaInterpolation ? "akima" : "makima"));
                set("extrapolate", Py_NewRef(Py_True));
                break;
            // Linear interpolation ends up here: a spline of degree k = 1 joins neighbouring
            // samples with straight lines.
            default:
                callable = "make_interp_spline";
                set("axis", PyLong_FromLong(0));
                set("k", PyLong_FromLong(1));
                break;
        }
    }
    // A failed step has already set the Python error, so null is enough.
    if (!ok) return nullptr;
    PyRef module(PyImport_ImportModule(module_name));
    // Each step runs only if the one before gave an object, so the first failure, such as SciPy
    // not being installed, reaches the caller as its own exception.
    PyRef function(module ? PyObject_GetAttrString(module.borrow(), callable) : nullptr);
    module.reset();
    PyRef args(function ? PyTuple_Pack(2, x.borrow(), y.borrow()) : nullptr);
    return args ? PyObject_Call(function.borrow(), args.borrow(), kwargs.borrow()) : nullptr;
}

PyObject* wrap_interpolator(const std::shared_ptr<zolt::Interpolator>& core) {
    if (!core) Py_RETURN_NONE;
    // A core that already has a Python object gives a new reference to it, so identity is
    // preserved as the core passes back and forth.
    if (core->python_object) {
        return Py_NewRef(reinterpret_cast<PyObject*>(core->python_object));
    }
    // Built before the wrapper exists, so a failure here leaves no half-made object and no back
    // pointer on the core.
    PyRef interpolant(make_scipy_interpolant(*core));
    if (!interpolant) return nullptr;
    PyObject* self = interpolator_new(&interpolator_type, nullptr, nullptr);
    if (!self) return nullptr;
    auto* record = reinterpret_cast<InterpolatorObject*>(self);
    record->core = core;
    record->interpolant = interpolant.release();
    // Stored without a reference, so the core does not keep its wrapper alive; the wrapper clears
    // it when it is released.
    core->python_object = reinterpret_cast<_object*>(self);
    return self;
}

std::shared_ptr<zolt::Interpolator> interpolator_core_of(PyObject* object) {
    if (!object || !PyObject_TypeCheck(object, &interpolator_type)) return nullptr;
    // Returns a share and not a bare pointer, so the core stays valid for the caller even if the
    // Python object is initialised again or freed. Other types give an empty pointer with no
    // Python error, and so does an object not yet initialised.
    return reinterpret_cast<InterpolatorObject*>(object)->core;
}

}  // namespace quarvane

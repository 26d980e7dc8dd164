// The module functions snap_to_grid, grid_floor and grid_ceil.
#include <cmath>
#include <vector>

#include "core/base/config.h"
#include "core/geometry/grid_snap.h"
#include "core/geometry/plane.h"
#include "python/base/converters.h"
#include "python/base/module_table.h"
#include "python/base/py_ref.h"

namespace quarvane {

namespace {

enum class GridRounding { nearest, floor, ceil };

// Rounds `count` values from `in` to `out` (which may be the same buffer); false with a Python
// error on a value that cannot be snapped. `points` selects the multiplication by 1e-5 used for
// points, and a step of one database unit leaves every converted value as it is (the vertex rule
// would move zero and every negative value up by one unit there).
bool round_values(const double* in, double* out, std::size_t count, long step, GridRounding rounding, bool points) {
    if (rounding != GridRounding::nearest) {
        zolt::round_reals_to_step(in, out, count, static_cast<double>(step), rounding == GridRounding::ceil);
        return true;
    }
    // The array form writes into `out` before it knows every value is in its range, so it only
    // serves when the input survives that.
    if (in != out && zolt::snap_reals_exact(in, out, count, step, points)) return true;
    const zolt::GridSnapper snap(step);
    // The message names the argument, not the value, so checking after the loop gives the
    // error that the first refused value would. One loop per case keeps the conditions out.
    bool in_range = true;
    auto loop = [&](auto snapped_of, auto output) {
        for (std::size_t i = 0; i < count; i++) {
            double scaled = in[i] * database_units_per_unit;
            in_range &= std::fabs(scaled) < max_length_units;
            scaled = in_range ? scaled : 0.0;  // keeps the integer conversion defined; dropped below
            out[i] = output(snapped_of(round_half_away(scaled)));
        }
    };
    auto same = [](long c) { return c; };
    auto snapped = [&snap](long c) { return snap(c); };
    auto as_point = [](long v) { return from_database_units_mul(v); };
    auto as_number = [](long v) { return from_database_units(v); };
    if (step == 1) {
        if (points)
            loop(same, as_point);
        else
            loop(same, as_number);
    } else if (points) {
        loop(snapped, as_point);
    } else {
        loop(snapped, as_number);
    }
    return in_range || refuse_length("value");
}

PyObject* make_array(npy_intp count, int dimensions, const double* values) {
    npy_intp dims[2] = {count, 2};
    PyObject* array = PyArray_SimpleNew(dimensions, dims, NPY_DOUBLE);
    if (!array) {
        PyErr_Clear();
        PyErr_SetString(PyExc_MemoryError, "Unable to create return array.");
        return nullptr;
    }
    double* data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
    npy_intp total = dimensions == 2 ? 2 * count : count;
    for (npy_intp i = 0; i < total; i++) data[i] = values[i];
    return array;
}

// A plain real NumPy array of shape (N, 2), or (N) with N > 0, rounded from its own buffer into
// the result array; null with no error set when `value` is no such array. Other readings of the
// value (the empty and the complex arrays among them) go through the converters.
PyObject* round_array(PyObject* value, long step, GridRounding rounding, bool& handled) {
    handled = false;
    if (!PyArray_CheckExact(value)) return nullptr;
    auto* array = reinterpret_cast<PyArrayObject*>(value);
    const int dimensions = PyArray_NDIM(array);
    const char kind = PyArray_DESCR(array)->kind;
    if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f') return nullptr;
    const bool points = dimensions == 2 && PyArray_DIM(array, 1) == 2;
    if (!points && !(dimensions == 1 && PyArray_DIM(array, 0) > 0)) return nullptr;
    handled = true;
    PyRef values(PyArray_FROM_OTF(value, NPY_DOUBLE, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED));
    if (!values) return nullptr;
    const npy_intp count = PyArray_DIM(array, 0);
    npy_intp dims[2] = {count, 2};
    PyRef result(PyArray_SimpleNew(dimensions, dims, NPY_DOUBLE));
    if (!result) {
        values.reset();
        PyErr_Clear();
        PyErr_SetString(PyExc_MemoryError, "Unable to create return array.");
        return nullptr;
    }
    const auto total = static_cast<std::size_t>(points ? 2 * count : count);
    bool ok =
        round_values(static_cast<const double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(values.borrow()))),
                     static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result.borrow()))), total,
                     step, rounding, points);
    values.reset();
    if (!ok) return nullptr;
    return result.release();
}

PyObject* grid_function(PyObject* args, PyObject* kwds, const char* format, GridRounding rounding) {
    static const char* keywords[] = {"value", "grid", "multiple", nullptr};
    PyObject* value = nullptr;
    PyObject* grid_object = nullptr;
    int multiple = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, format, const_cast<char**>(keywords), &value, &grid_object,
                                     &multiple))
        return nullptr;

    long grid = global_config.grid;
    if (grid_object && grid_object != Py_None) {
        double g = PyFloat_AsDouble(grid_object);
        if (g == -1.0 && PyErr_Occurred()) return nullptr;
        if (!to_database_units(g, grid, "grid")) return nullptr;
        if (grid <= 0) {
            PyErr_SetString(PyExc_ValueError, "'grid' must be greater than 0.");
            return nullptr;
        }
    }
    if (multiple <= 0) {
        PyErr_SetString(PyExc_ValueError, "'multiple' must be greater than 0.");
        return nullptr;
    }
    long step = 0;
    if (__builtin_mul_overflow(grid, static_cast<long>(multiple), &step)) {
        PyErr_SetString(PyExc_ValueError, "'grid' times 'multiple' is beyond the database range.");
        return nullptr;
    }

    bool handled = false;
    PyObject* rounded = round_array(value, step, rounding, handled);
    if (handled) return rounded;

    std::vector<zolt::RealVector> points = parse_sequence(value, "value", true);
    if (!PyErr_Occurred()) {
        double* data = reinterpret_cast<double*>(points.data());
        if (!round_values(data, data, 2 * points.size(), step, rounding, true)) return nullptr;
        return make_array(static_cast<npy_intp>(points.size()), 2, data);
    }
    PyErr_Clear();
    std::vector<double> numbers = parse_real_sequence(value, "value", true);
    if (!PyErr_Occurred()) {
        if (!round_values(numbers.data(), numbers.data(), numbers.size(), step, rounding, false)) return nullptr;
        return make_array(static_cast<npy_intp>(numbers.size()), 1, numbers.data());
    }
    PyErr_Clear();
    double number = value ? PyFloat_AsDouble(value) : -1.0;
    if (number == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError,
                        "Argument 'value' must be a scalar, sequence of scalars, or sequence of 2D coordinates.");
        return nullptr;
    }
    if (!round_values(&number, &number, 1, step, rounding, false)) return nullptr;
    return PyFloat_FromDouble(number);
}

}  // namespace

PyObject* snap_to_grid_function(PyObject*, PyObject* args, PyObject* kwds) {
    return grid_function(args, kwds, "O|Oi:snap_to_grid", GridRounding::nearest);
}

PyObject* grid_floor_function(PyObject*, PyObject* args, PyObject* kwds) {
    return grid_function(args, kwds, "O|Oi:grid_floor", GridRounding::floor);
}

PyObject* grid_ceil_function(PyObject*, PyObject* args, PyObject* kwds) {
    return grid_function(args, kwds, "O|Oi:grid_ceil", GridRounding::ceil);
}

#define QUARVANE_GRID_ARGUMENTS                                                                        \
    "Args:\n"                                                                                          \
    "    value (float | Sequence[float] | Sequence[Sequence[float]]): Value, sequence of values or\n"  \
    "      sequence of 2D coordinates to be snapped.\n"                                                \
    "    grid (float): Grid size. If ``None``, the configured grid is used.\n"                         \
    "    multiple (int): Snap to this multiple of the grid. For example, a value of 2 on a 5 nm grid\n" \
    "      snaps to multiples of 10 nm.\n"                                                             \
    "\n"                                                                                               \
    "Returns:\n"                                                                                       \
    "    float | ndarray: Value snapped to the grid.\n"                                                \
    "\n"                                                                                               \
    "See also:\n"                                                                                      \
    "    `config.grid`\n"

extern const char snap_to_grid_function_doc[] =
    "snap_to_grid(value, grid=None, multiple=1)\n--\n\n"
    "Snap the value to the current grid.\n\n" QUARVANE_GRID_ARGUMENTS;

extern const char grid_floor_function_doc[] =
    "grid_floor(value, grid=None, multiple=1)\n--\n\n"
    "Snap the value to the current grid rounding towards :math:`-\\infty`.\n\n" QUARVANE_GRID_ARGUMENTS;

extern const char grid_ceil_function_doc[] =
    "grid_ceil(value, grid=None, multiple=1)\n--\n\n"
    "Snap the value to the current grid rounding towards :math:`+\\infty`.\n\n" QUARVANE_GRID_ARGUMENTS;

}  // namespace quarvane

// The module functions snap_to_grid, grid_floor and grid_ceil.
#include <cmath>
#include <vector>

#include "core/config.h"
#include "core/plane.h"
#include "python/converters.h"
#include "python/module_table.h"

namespace quarvane {

namespace {

enum class GridRounding { nearest, floor, ceil };

// Rounds in doubles without converting to database units first, so NaN and infinities
// pass through unchanged.
double round_real(double value, double step, GridRounding rounding) {
    // Works in units of the step: the value becomes a count of steps, is rounded to a whole count
    // and is scaled back. Only floor and ceil may be passed, because anything other than floor is
    // rounded up here; round_values sends nearest to snap_value.
    double t = (value * database_units_per_unit) / step;
    // From 2^52 on a double has no fractional part, so there is nothing left to round. NaN fails
    // the comparison as well and so skips the rounding.
    if (std::fabs(t) < 4503599627370496.0) t = rounding == GridRounding::floor ? std::floor(t) : std::ceil(t);
    return (t * step) / database_units_per_unit;
}

constexpr long exact_double_limit = 1L << 52;

// zolt::snap_coordinate without the 64-bit division where doubles are exact: below 2^52 the
// quotient w / step is correctly rounded, so its truncation is off by at most one toward
// +/-infinity, which the remainder's sign reveals.
long snap_coordinate_fast(long v, long g) {
    // Adds half a step away from zero and then truncates toward zero. With step 10, 14 becomes 19
    // and gives 10, while 15 becomes 20 and gives 20. The extra 1 on the other branch sends ties
    // upward: -5 becomes -9 and gives 0, while -6 becomes -10 and gives -10.
    long h = g / 2;
    long w = v > 0 ? v + h : v - h + 1;
    // Outside the range where doubles hold every integer, the exact integer remainder is used
    // instead.
    if (w <= -exact_double_limit || w >= exact_double_limit || g >= exact_double_limit)
        return w - (w % g);
    auto q = static_cast<long>(static_cast<double>(w) / static_cast<double>(g));
    long r = w - q * g;
    // The remainder of a truncated division has the sign of w or is zero. The opposite sign means
    // q lies one step too far from zero, so it is moved back by one.
    if (w >= 0 && r < 0) q--;
    if (w < 0 && r > 0) q++;
    return q * g;
}

// Nearest multiple of the step in database units: the rule that snaps every vertex. A step of
// one database unit leaves every value as it is (the vertex rule would move zero and every
// negative value up by one unit there).
bool snap_value(double value, long step, long& out) {
    long c = 0;
    if (!to_database_units(value, c, "value")) return false;
    // The value is already in whole database units here, so a step of 1 has nothing to round.
    out = step == 1 ? c : snap_coordinate_fast(c, step);
    return true;
}

// One dimension gives shape (count,), as the second entry of dims is then ignored; two give
// (count, 2) and read 2 * count values, x and y in turn.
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

// Rounds every value of the list in place; false with a Python error on a value that
// cannot be snapped. `factor_for_points` selects the multiplication by 1e-5 used for points.
bool round_values(double* values, std::size_t count, long step, GridRounding rounding, bool points) {
    // When a value fails, those before it are already overwritten, so the caller must discard the
    // buffer.
    for (std::size_t i = 0; i < count; i++) {
        if (rounding == GridRounding::nearest) {
            long snapped = 0;
            if (!snap_value(values[i], step, snapped)) return false;
            values[i] = points ? static_cast<double>(snapped) * 1e-5 : from_database_units(snapped);
        } else {
            values[i] = round_real(values[i], static_cast<double>(step), rounding);
        }
    }
    return true;
}

PyObject* grid_function(PyObject* args, PyObject* kwds, const char* format, GridRounding rounding) {
    static const char* keywords[] = {"value", "grid", "multiple", nullptr};
    PyObject* value = nullptr;
    PyObject* grid_object = nullptr;
    int multiple = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, format, const_cast<char**>(keywords), &value, &grid_object,
                                     &multiple))
        return nullptr;

    // The configured grid applies when 'grid' is omitted or None; it is already in database units,
    // while a given grid is converted to them first.
    long grid = global_config.grid;
    if (grid_object && grid_object != Py_None) {
        double g = PyFloat_AsDouble(grid_object);
        // -1.0 is also a legal return value, so only a pending Python error marks a failed
        // conversion. A real -1.0 is refused below as not positive.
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
    // Both factors are positive by now, but their product may still exceed a long. A grid of 5
    // database units with multiple 2 gives a step of 10.
    if (__builtin_mul_overflow(grid, static_cast<long>(multiple), &step)) {
        PyErr_SetString(PyExc_ValueError, "'grid' times 'multiple' is beyond the database range.");
        return nullptr;
    }

    // The shape of 'value' is found by trial: first as 2D points, then as numbers, then as one
    // scalar. A pending Python error is the sign that an attempt failed, so it must be cleared
    // before the next one. A value that parses but cannot be snapped returns its error at once,
    // without trying the other forms.
    std::vector<zolt::RealVector> points = parse_sequence(value, "value", true);
    if (!PyErr_Occurred()) {
        // Views the points as a flat run of x, y pairs, so 3 points are rounded as 6 numbers. This
        // needs RealVector to be exactly two doubles in that order.
        double* data = reinterpret_cast<double*>(points.data());
        if (!round_values(data, 2 * points.size(), step, rounding, true)) return nullptr;
        return make_array(static_cast<npy_intp>(points.size()), 2, data);
    }
    PyErr_Clear();
    std::vector<double> numbers = parse_real_sequence(value, "value", true);
    if (!PyErr_Occurred()) {
        if (!round_values(numbers.data(), numbers.size(), step, rounding, false)) return nullptr;
        return make_array(static_cast<npy_intp>(numbers.size()), 1, numbers.data());
    }
    PyErr_Clear();
    double number = value ? PyFloat_AsDouble(value) : -1.0;
    if (number == -1.0 && PyErr_Occurred()) {
        // The errors of all three attempts are replaced by one message that names the accepted
        // forms.
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError,
                        "Argument 'value' must be a scalar, sequence of scalars, or sequence of 2D coordinates.");
        return nullptr;
    }
    if (!round_values(&number, 1, step, rounding, false)) return nullptr;
    return PyFloat_FromDouble(number);
}

}  // namespace

// The text after the colon in the format is the function name Python puts in its argument errors.
// Only 'value' is required.
PyObject* snap_to_grid_function(PyObject*, PyObject* args, PyObject* kwds) {
    return grid_function(args, kwds, "O|Oi:snap_to_grid", GridRounding::nearest);
}

PyObject* grid_floor_function(PyObject*, PyObject* args, PyObject* kwds) {
    return grid_function(args, kwds, "O|Oi:grid_floor", GridRounding::floor);
}

PyObject* grid_ceil_function(PyObject*, PyObject* args, PyObject* kwds) {
    return grid_function(args, kwds, "O|Oi:grid_ceil", GridRounding::ceil);
}

// A macro rather than a constant, so that it joins the neighbouring string literals at compile
// time.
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

// A const object at namespace scope has internal linkage by default; extern lets other source
// files refer to this text.
extern const char snap_to_grid_function_doc[] =
    "snap_to_grid(value, grid=None, multiple=1)\n\n"
    "Snap the value to the current grid.\n\n" QUARVANE_GRID_ARGUMENTS;

extern const char grid_floor_function_doc[] =
    "grid_floor(value, grid=None, multiple=1)\n\n"
    "Snap the value to the current grid rounding towards :math:`-\\infty`.\n\n" QUARVANE_GRID_ARGUMENTS;

extern const char grid_ceil_function_doc[] =
    "grid_ceil(value, grid=None, multiple=1)\n\n"
    "Snap the value to the current grid rounding towards :math:`+\\infty`.\n\n" QUARVANE_GRID_ARGUMENTS;

}  // namespace quarvane

// The Python type Path: construction, attributes, section builders, queries, and the module
// function s_bend_length.
#include "python/paths/path_object.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/base/config.h"
#include "python/base/converters.h"
#include "python/paths/expression_object.h"
#include "python/base/module_state.h"
#include "python/base/module_table.h"
#include "python/base/py_ref.h"
#include "python/geometry/structure_methods.h"
#include "python/base/wrapper_registry.h"

namespace quarvane {

namespace {

using Profile = std::shared_ptr<zolt::PathInterpolator>;

// Runs core code under guarded(), with false as the fallback result, so a call that throws ends up
// as a plain false here. Callers treat false as "Python error already set" and return at once.
// Errors that the core records in an ErrorHandler do not show up in this result. They need a
// separate raise_error_handler() call afterwards.
template <class Call>
bool call_core(Call&& call) {
    return guarded(false, [&]() {
        call();
        return true;
    });
}

// The interpreter takes ownership of what a method returns, so self needs its own new reference
// here. Without the increment, each chained builder call would drop one reference too many and the
// object could be freed while still in use.
PyObject* return_self(PyObject* self) {
    Py_INCREF(self);
    return self;
}

// Compares without ever leaving a Python error behind. A non-string is simply false, and so is a
// string that has no UTF-8 form, such as one with a lone surrogate, whose encoding error is
// cleared. Callers can therefore use it as a pure test and then set their own message.
bool is_text(PyObject* object, const char* text) {
    if (!PyUnicode_Check(object)) return false;
    const char* utf8 = PyUnicode_AsUTF8(object);
    if (!utf8) {
        PyErr_Clear();
        return false;
    }
    return std::strcmp(utf8, text) == 0;
}

// Lengths are divided by the units per micrometre, curvatures multiplied: a product with the
// reciprocal would not give the same last digit (0.75 would come back as 0.7500000000000001).
enum class Scaling { per_unit_length, length };

// Builds a new one-dimensional float64 array from values in database units. Lengths are divided by
// the units per micrometre. Curvatures are multiplied, because they are one over a length. The
// caller owns the result; null comes with a MemoryError that replaces whatever NumPy had set. An
// empty vector gives an array of size 0.
PyObject* real_array(const std::vector<double>& values, Scaling scaling) {
    npy_intp dims[1] = {static_cast<npy_intp>(values.size())};
    PyObject* array = PyArray_SimpleNew(1, dims, NPY_DOUBLE);
    if (!array) {
        PyErr_Clear();
        PyErr_SetString(PyExc_MemoryError, "Unable to create return array.");
        return nullptr;
    }
    // An array fresh from PyArray_SimpleNew is contiguous and uninitialized, so a running pointer
    // can fill it. The loop below writes exactly values.size() elements, which matches dims[0];
    // the two must stay equal or the array would hold garbage or be overrun.
    auto* data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
    if (scaling == Scaling::length)
        for (double v : values) *data++ = v / database_units_per_unit;
    else
        for (double v : values) *data++ = v * database_units_per_unit;
    return array;
}

// Builds an n by 2 float64 array, one row per vector, with x in column 0 and y in column 1. The
// default layout is row-major, so writing x, y, x, y in sequence fills it row by row. For {(1, 2),
// (3, 4)} and factor 1 the memory reads 1, 2, 3, 4. No vectors give shape (0, 2).
PyObject* vector_array(const std::vector<zolt::RealVector>& values, double factor) {
    npy_intp dims[2] = {static_cast<npy_intp>(values.size()), 2};
    PyObject* array = PyArray_SimpleNew(2, dims, NPY_DOUBLE);
    if (!array) {
        PyErr_Clear();
        PyErr_SetString(PyExc_MemoryError, "Unable to create return array.");
        return nullptr;
    }
    auto* data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
    for (const auto& v : values) {
        *data++ = v.x * factor;
        *data++ = v.y * factor;
    }
    return array;
}

// ---------------------------------------------------------------------------------------------
// Construction and attributes

// Caps of the constructor: a number, "round", or two items each a number or "round".
bool parse_caps(PyObject* object, std::array<double, 2>& values, std::array<bool, 2>& round) {
    // Both outputs are reset first, so an end that is "round" keeps extension 0 and a numeric end
    // keeps round false. A missing argument thus means extension 0 and no rounding at both ends.
    values = {0, 0};
    round = {false, false};
    if (!object) return true;
    // Strings are kept out of this branch because a Python string is itself a sequence: a text of
    // two characters would otherwise be split into two items. PySequence_Size returns -1 with an
    // error set when it fails, and that case falls through to the clearing call after the branch.
    if (!PyUnicode_Check(object) && PySequence_Check(object) && PySequence_Size(object) == 2) {
        for (int i = 0; i < 2; ++i) {
            // PySequence_GetItem hands out a new reference, which `owned` releases at the end of
            // each pass, also on the error return. `item` is only borrowed from it and must not
            // outlive the pass.
            PyRef owned(PySequence_GetItem(object, i));
            PyObject* item = owned.borrow();
            if (item && is_text(item, "round")) {
                round[static_cast<std::size_t>(i)] = true;
            } else {
                // PyFloat_AsDouble reports failure as -1.0, which is also a valid number, so the
                // result alone proves nothing. The test below asks PyErr_Occurred() as well: an
                // item of -1.0 is accepted, while a list in its place is refused. A missing item
                // or a string never reaches the conversion.
                const double v = item && !PyUnicode_Check(item) ? PyFloat_AsDouble(item) : -1.0;
                if (!item || PyUnicode_Check(item) || (v == -1.0 && PyErr_Occurred())) {
                    PyErr_Clear();
                    PyErr_Format(PyExc_ValueError, "Argument 'caps[%d]' must be a float or 'round'.", i);
                    return false;
                }
                values[static_cast<std::size_t>(i)] = v;
            }
        }
        return true;
    }
    // A failed size query above may have left an error pending. It has to go before more Python
    // calls are made, since the PyErr_Occurred() test below would mistake it for a failed number
    // conversion.
    PyErr_Clear();
    if (is_text(object, "round")) {
        round = {true, true};
        return true;
    }
    // One number serves both ends: 0.5 becomes {0.5, 0.5}. An object that claims to be a number
    // but cannot be converted, such as an array with three elements, has its own error cleared and
    // gets the general message at the end instead.
    if (!PyUnicode_Check(object) && PyNumber_Check(object)) {
        const double v = PyFloat_AsDouble(object);
        if (!(v == -1.0 && PyErr_Occurred())) {
            values = {v, v};
            return true;
        }
        PyErr_Clear();
    }
    PyErr_SetString(PyExc_ValueError, "Argument 'caps' must be a float, 'round', or a sequence with 2 values.");
    return false;
}

// Parses and converts the arguments first and attaches the new core last, so a bad argument leaves
// self with the core it had before. Follows the tp_init convention: 0 for success, -1 with a
// Python error set. The keyword list, the format string and the output pointers must keep the same
// order.
int path_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"origin", "width", "offset", "caps", "scale_profile", nullptr};
    PyObject* origin_object = nullptr;
    PyObject* caps_object = nullptr;
    double width = 0, offset = 0;
    int scale_profile = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "Od|dOp:Path", const_cast<char**>(keywords), &origin_object, &width,
                                     &offset, &caps_object, &scale_profile))
        return -1;
    zolt::IntVector origin;
    if (!parse_database_point(origin_object, "origin", true, origin)) return -1;
    if (width < 0) {
        PyErr_SetString(PyExc_ValueError, "Path width cannot be negative.");
        return -1;
    }
    // The width goes through to_database_units for its pass or fail answer, with the name "width"
    // for the error, and its value is then replaced by the rounding below. The offset keeps the
    // value converted here.
    long w = 0, o = 0;
    // The width is rounded half up (it is never negative).
    if (!to_database_units(width, w, "width") || !to_database_units(offset, o, "offset")) return -1;
    // Adding 0.5 and truncating rounds half up only for values that are not negative, which the
    // check on width has ensured. A product of 2.5 becomes 3.0 and gives 3; 2.4 becomes 2.9 and
    // gives 2. A negative value would be truncated toward zero instead, so this line must not be
    // reused for offsets.
    w = static_cast<long>(width * database_units_per_unit + 0.5);
    std::array<double, 2> caps{};
    std::array<bool, 2> round{};
    if (!parse_caps(caps_object, caps, round)) return -1;
    // Allocation and the core constructor can throw, and a C++ exception must not pass through the
    // interpreter's C frames, so both run inside the guard. The origin is snapped by
    // snap_half_grid before the path sees it, so the origin read back can differ from the one
    // passed in.
    const bool ran = guarded_run([&] {
        set_core<PathObject>(self, std::make_shared<zolt::Path>(zolt::Path::snap_half_grid(origin), w, o, caps, round,
                                                                scale_profile != 0));
    });
    if (!ran) return -1;
    return 0;
}

// The origin is not read from a stored field: the path is evaluated at parameter 0 and that
// position is converted to micrometres. This is why the getter can fail with a core error, and why
// it follows each translation of the path.
PyObject* path_origin_get(PyObject* self, void*) {
    auto* path = core_of<PathObject>(self);
    if (!path) return nullptr;
    zolt::ErrorHandler error;
    zolt::PathPoint start;
    path->at(0, start, error);
    if (raise_error_handler(error)) return nullptr;
    PyObject* array = pair_to_array(from_database_units_mul(start.position.x),
                                    from_database_units_mul(start.position.y));
    if (!array) {
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, "Unable to create position array.");
    }
    return array;
}

// Moves the whole path so that its start lands on the new origin, by translating with the
// difference of the two. With the start at (10, 0) and a new origin of (25, 5), everything shifts
// by (15, 5). Python calls a setter with a null value for `del path.origin`, so
// attribute_present() has to run before the value is parsed.
int path_origin_set(PyObject* self, PyObject* value, void*) {
    auto path = core_share<PathObject>(self);
    zolt::IntVector origin;
    if (!path || !attribute_present(value, "origin") || !parse_database_point(value, "origin", true, origin))
        return -1;
    zolt::ErrorHandler error;
    zolt::PathPoint start;
    if (!path->at(0, start, error)) return raise_error_handler(error) ? -1 : 0;
    if (!call_core([&] { path->translate(origin - start.position, error); })) return -1;
    return raise_error_handler(error) ? -1 : 0;
}

// Center of the bounding box on one axis, 0 for x and anything else for y. The sum is halved as a
// double, so a half database unit survives: limits 1 and 4 give 2.5 units before the conversion to
// micrometres. The bounds are computed by the core and can fail through either an exception or the
// error handler.
PyObject* path_mid_get(PyObject* self, int axis) {
    auto* path = core_of<PathObject>(self);
    if (!path) return nullptr;
    zolt::ErrorHandler error;
    zolt::IntBox box;
    if (!call_core([&] { box = path->bounds(error); })) return nullptr;
    if (raise_error_handler(error)) return nullptr;
    const long lo = axis == 0 ? box.min.x : box.min.y, hi = axis == 0 ? box.max.x : box.max.y;
    return PyFloat_FromDouble(static_cast<double>(lo + hi) * 0.5 / database_units_per_unit);
}

// Shifts the path along one axis until its box center meets the target, leaving the other axis
// alone. With limits 1 and 5 and a target of 10 the shift is 10 - 3 = 7, and the box becomes 8 to
// 12. Shifts are whole database units, so the halving here is an integer division, which drops the
// half of an odd sum.
int path_mid_set(PyObject* self, PyObject* value, int axis) {
    auto path = core_share<PathObject>(self);
    long target = 0;
    if (!path || !attribute_length(value, axis == 0 ? "x_mid" : "y_mid", target)) return -1;
    zolt::ErrorHandler error;
    zolt::IntBox box;
    if (!call_core([&] { box = path->bounds(error); })) return -1;
    if (raise_error_handler(error)) return -1;
    const long lo = axis == 0 ? box.min.x : box.min.y, hi = axis == 0 ? box.max.x : box.max.y;
    const long delta = target - (lo + hi) / 2;
    const zolt::IntVector shift = axis == 0 ? zolt::IntVector{delta, 0} : zolt::IntVector{0, delta};
    if (!call_core([&] { path->translate(shift, error); })) return -1;
    return raise_error_handler(error) ? -1 : 0;
}

// The attribute table calls getters and setters with a fixed signature, so these four bind the
// axis number that the shared functions need. The closure argument is not used.
PyObject* path_x_mid_get(PyObject* self, void*) { return path_mid_get(self, 0); }
PyObject* path_y_mid_get(PyObject* self, void*) { return path_mid_get(self, 1); }
int path_x_mid_set(PyObject* self, PyObject* value, void*) { return path_mid_set(self, value, 0); }
int path_y_mid_set(PyObject* self, PyObject* value, void*) { return path_mid_set(self, value, 1); }

// Builds a new pair in which each item is either the text "round" or a float. The round flag wins:
// when it is set, the stored extension of that end is not shown. The pair is a snapshot, so
// changing the caps means assigning the attribute anew.
PyObject* path_caps_get(PyObject* self, void*) {
    auto* path = core_of<PathObject>(self);
    if (!path) return nullptr;
    PyRef items[2];
    for (int i = 0; i < 2; ++i) {
        items[i].reset(path->round_caps[static_cast<std::size_t>(i)]
                           ? PyUnicode_FromString("round")
                           : PyFloat_FromDouble(path->cap_extensions[static_cast<std::size_t>(i)]));
    }
    // Both items are tested before either is released. If one could not be created, the PyRef
    // array still owns the other and frees it on return.
    if (!items[0] || !items[1]) return nullptr;
    // The N format takes over the references instead of adding new ones, which is why the items
    // are released into it. With O in its place each call would leak both items.
    return Py_BuildValue("(NN)", items[0].release(), items[1].release());
}

// Takes exactly two items, unlike the constructor, which also accepts a lone number or a lone
// "round" for both ends. The values are collected in local arrays and copied to the path only
// after both have parsed, so a bad second item does not leave the first one changed.
int path_caps_set(PyObject* self, PyObject* value, void*) {
    auto path = core_share<PathObject>(self);
    if (!path || !attribute_present(value, "caps")) return -1;
    if (!PySequence_Check(value) || PySequence_Size(value) != 2) {
        PyErr_Clear();
        PyErr_SetString(PyExc_ValueError, "'caps' must be a tuple with 2 values.");
        return -1;
    }
    std::array<double, 2> caps{0, 0};
    std::array<bool, 2> round{false, false};
    for (int i = 0; i < 2; ++i) {
        PyRef owned(PySequence_GetItem(value, i));
        PyObject* item = owned.borrow();
        if (item && is_text(item, "round")) {
            round[static_cast<std::size_t>(i)] = true;
        } else {
            // The same double test as in parse_caps: -1.0 counts as a failure only when a Python
            // error is pending, so -1.0 itself remains a valid extension.
            const double v = item && !PyUnicode_Check(item) ? PyFloat_AsDouble(item) : -1.0;
            if (!item || PyUnicode_Check(item) || (v == -1.0 && PyErr_Occurred())) {
                PyErr_Clear();
                PyErr_Format(PyExc_ValueError, "'caps[%d]' must be a float or 'round'.", i);
                return -1;
            }
            caps[static_cast<std::size_t>(i)] = v;
        }
    }
    // The fields are written directly, without a core method that would notice the change.
    // clear_caches() must therefore follow the writes, or results computed with the former caps
    // could still be served.
    path->cap_extensions = caps;
    path->round_caps = round;
    path->clear_caches();
    return 0;
}

PyObject* path_scale_profile_get(PyObject* self, void*) {
    auto* path = core_of<PathObject>(self);
    return path ? PyBool_FromLong(path->scale_profile) : nullptr;
}

int path_scale_profile_set(PyObject* self, PyObject* value, void*) {
    auto path = core_share<PathObject>(self);
    if (!path || !attribute_present(value, "scale_profile")) return -1;
    // Any object is accepted and judged by its truth value, as `if value:` would do. The call runs
    // Python code for types with their own __bool__ or __len__ and returns -1 if that raises; the
    // error is then passed on unchanged.
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) return -1;
    path->scale_profile = truth != 0;
    // As with the caps, the flag is a plain field, so what was cached under its former value has
    // to be dropped by hand.
    path->clear_caches();
    return 0;
}

PyObject* path_size_get(PyObject* self, void*) {
    auto* path = core_of<PathObject>(self);
    return path ? PyLong_FromUnsignedLongLong(path->total_size()) : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Section builders

// A number in micrometres to database units, as a real (profiles keep reals).
bool profile_number(PyObject* object, double& out) {
    // Converts through whole database units, so although the result is a double it carries no
    // fraction of a unit. Widths and offsets of a section thus start and end on the same units as
    // those of the constructor. On failure a Python error is set and `out` keeps its former value;
    // callers replace that error with one that names the argument.
    const double v = PyFloat_AsDouble(object);
    if (v == -1.0 && PyErr_Occurred()) return false;
    long units = 0;
    if (!to_database_units(v, units, "value")) return false;
    out = static_cast<double>(units);
    return true;
}

// Makes a parametric profile from an expression copy; false with a TypeError when its shape
// does not fit.
bool profile_from_expression(const zolt::Expression& expression, Profile& out) {
    // A profile is a function of the single path parameter, so an expression with none or several
    // parameters cannot serve.
    if (expression.parameter_count != 1) {
        PyErr_Format(PyExc_TypeError, "Expression has %zu paramteres, 1 expected.",
                     static_cast<std::size_t>(expression.parameter_count));
        return false;
    }
    // The variable list also holds the parameter, so the smallest usable list has three entries:
    // the parameter, the value and its derivative. The message subtracts the parameter again: a
    // list of two entries is reported as 1 expression.
    if (expression.variables.size() < 3) {
        PyErr_Format(PyExc_TypeError, "Expression has %zu expression, at least 2 are expected.",
                     expression.variables.size() - 1);
        return false;
    }
    out = std::make_shared<zolt::ParametricPathInterpolator>(expression);
    return true;
}

// The width or offset specification; `out` stays empty for None. False with a Python error.
bool path_interpolator_parse(PyObject* value, long current, const char* name, Profile& out) {
    // Clearing first makes "not specified" visible: for a null or None argument the function
    // succeeds and `out` is empty, which the builders hand to the core as it is. Callers must tell
    // this from failure by the returned flag, not by the pointer.
    out.reset();
    if (!value || value == Py_None) return true;
    if (zolt::Expression* expression = expression_of(value)) return profile_from_expression(*expression, out);
    // A bare number means a linear change from the value at the present end of the path to the new
    // one. With a current width of 500 units and a given width of 800 units, the section runs from
    // 500 to 800. To hold 800 from the start, the caller has to write the tuple form with
    // "constant".
    if (PyNumber_Check(value)) {
        double v = 0;
        if (!profile_number(value, v)) {
            PyErr_Clear();
            PyErr_Format(PyExc_ValueError, "Interpolator '%s' value cannot be parsed as a float.", name);
            return false;
        }
        out = std::make_shared<zolt::LinearPathInterpolator>(static_cast<double>(current), v);
        return true;
    }
    if (!PyTuple_Check(value)) {
        PyErr_Format(PyExc_TypeError, "Argument '%s' is not an interpolation specification. It must be a number or a tuple.",
                     name);
        return false;
    }
    // Two tuple forms share these checks. If the first item is a string, the tuple is a pair of
    // expressions for value and derivative. Otherwise the last item names the kind and the one or
    // two items before it are numbers. PyTuple_GET_ITEM gives borrowed references, which stay
    // valid while the caller holds the tuple.
    const Py_ssize_t size = PyTuple_GET_SIZE(value);
    if (size != 2 && size != 3) {
        PyErr_Format(PyExc_TypeError, "Interpolator '%s' must have length 2 or 3.", name);
        return false;
    }
    PyObject* first = PyTuple_GET_ITEM(value, 0);
    PyObject* last = PyTuple_GET_ITEM(value, size - 1);
    if (PyUnicode_Check(first)) {
        if (size == 3) {
            PyErr_SetString(PyExc_TypeError, "Expression tuple must have only 2 items, not 3.");
            return false;
        }
        PyObject* second = PyTuple_GET_ITEM(value, 1);
        if (!PyUnicode_Check(second)) {
            PyErr_Format(PyExc_TypeError, "Second item in interpolator '%s' must be a string.", name);
            return false;
        }
        // The texts belong to the string objects in the tuple and are not freed here. A null
        // result comes with a Python error already set, so it is returned without a new message.
        const char* value_text = PyUnicode_AsUTF8(first);
        const char* derivative_text = PyUnicode_AsUTF8(second);
        if (!value_text || !derivative_text) return false;
        // Builds the layout that profile_from_expression asks of a ready Expression: the parameter
        // u, then the value, then the derivative, three entries in all. Both texts are added
        // before the compile step, and a text that does not compile is reported through the error
        // handler. An example is ("500 + 300 * u", "300"), where the second text is the derivative
        // of the first.
        zolt::Expression expression({"u"});
        expression.add_variable("value", value_text, 0);
        expression.add_variable("derivative", derivative_text, 0);
        zolt::ErrorHandler error;
        expression.compile(error);
        if (raise_error_handler(error)) return false;
        out = std::make_shared<zolt::ParametricPathInterpolator>(expression);
        return true;
    }
    if (!PyUnicode_Check(last)) {
        PyErr_Format(PyExc_TypeError, "Last item in interpolator '%s' must be a string.", name);
        return false;
    }
    double numbers[2] = {0, 0};
    // Stops before the last item, which is the kind name. A tuple of size 2 therefore fills
    // numbers[0] alone, and one of size 3 fills both entries, so `numbers` cannot be overrun after
    // the size check above.
    for (Py_ssize_t i = 0; i + 1 < size; ++i) {
        if (!profile_number(PyTuple_GET_ITEM(value, i), numbers[i])) {
            PyErr_Clear();
            PyErr_Format(PyExc_ValueError, "Interpolator '%s' value %zu cannot be parsed as a float.", name,
                         static_cast<std::size_t>(i));
            return false;
        }
    }
    // With one number the profile starts at the current end value; with two it starts at the
    // first. For a current value of 500 units, (800, "linear") in units gives 500 to 800, while
    // (300, 800, "linear") gives 300 to 800 and so jumps at the joint.
    const double from = size == 2 ? static_cast<double>(current) : numbers[0];
    const double to = size == 2 ? numbers[0] : numbers[1];
    // A constant has no start value, so a second number is refused rather than ignored. It uses
    // numbers[0] directly: the current value plays no part, and the profile steps to the new value
    // at once.
    if (is_text(last, "constant")) {
        if (size == 3) {
            PyErr_Format(PyExc_ValueError, "Constant interpolator '%s' must have a single value.", name);
            return false;
        }
        out = zolt::make_constant_interpolator(numbers[0]);
    } else if (is_text(last, "linear")) {
        out = std::make_shared<zolt::LinearPathInterpolator>(from, to);
    } else if (is_text(last, "smooth")) {
        out = std::make_shared<zolt::SmoothPathInterpolator>(from, to);
    } else {
        PyErr_Format(PyExc_ValueError,
                     "Last item in interpolator '%s' must be one of 'constant', 'linear', or 'smooth'.", name);
        return false;
    }
    return true;
}

// Takes the width and offset at the present end of the path as the starting values for the next
// section. It must run before the builder call that moves that end. The offset is not looked at
// when the width fails, so the first error is the one reported.
bool parse_profiles(const zolt::Path& path, PyObject* width, PyObject* offset, Profile& w, Profile& o) {
    return path_interpolator_parse(width, path.end_width, "width", w) &&
           path_interpolator_parse(offset, path.end_offset, "offset", o);
}

// Both counts are passed to the core as 32-bit unsigned values, and 4294967295 is the largest of
// those. Callers have to run this before their casts, which would otherwise wrap silently: -1
// would turn into 4294967295. The two counts are not compared with each other.
bool evaluation_limits(long long min_evals, long long& max_evals) {
    if (min_evals < 0 || min_evals > 4294967295LL) {
        PyErr_SetString(PyExc_ValueError, "'min_evals' value is out of range.");
        return false;
    }
    if (max_evals < 0 || max_evals > 4294967295LL) {
        PyErr_SetString(PyExc_ValueError, "'max_evals' value is out of range.");
        return false;
    }
    // Small upper limits are raised, not refused: 0 and 99 both become 100. The range check comes
    // first, so a negative limit is still an error. The argument is a reference, so the caller's
    // variable changes.
    if (max_evals < 100) max_evals = 100;
    return true;
}

// One point or a list of points, in database units.
bool parse_point_list(PyObject* object, const char* name, std::vector<zolt::IntVector>& out) {
    out.clear();
    if (!object || object == Py_None) {
        PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", name);
        return false;
    }
    // A complex number is not a sequence, so it has to be recognized as a single point before the
    // sequence check rejects it.
    if (PyComplex_Check(object)) {
        zolt::IntVector p;
        if (!parse_database_point(object, name, true, p)) return false;
        out.push_back(p);
        return true;
    }
    if (!PySequence_Check(object)) {
        PyErr_Format(PyExc_TypeError, "'%s' must be a sequence.", name);
        return false;
    }
    const Py_ssize_t size = PySequence_Size(object);
    if (size < 0) return false;
    // An empty sequence is a success with no points. It must leave here because the next step
    // reads item 0; the builders then apply their own minimum count.
    if (size == 0) return true;
    // The first item decides between one point and a list. In (1.0, 2.0) it is a plain number, so
    // the whole object is one point. In [(1, 2), (3, 4)] it is a tuple, so this is a list. Complex
    // items are points themselves, and a row of an n by 2 array also passes PyNumber_Check, so
    // both are excluded and treated as a list.
    bool single = false;
    {
        PyRef first(PySequence_GetItem(object, 0));
        if (!first) return false;
        single = PyNumber_Check(first.borrow()) && !PyComplex_Check(first.borrow()) && !PyArray_Check(first.borrow());
    }
    if (single) {
        zolt::IntVector p;
        if (!parse_database_point(object, name, true, p)) return false;
        out.push_back(p);
        return true;
    }
    return parse_database_points(object, name, true, out);
}

// Common last step of the section builders. A failure can arrive in two ways, as an exception
// caught by call_core or as an error recorded in the handler, and both have to be checked. On
// success the method returns the path itself, so calls can be chained. The callable runs at most
// once, which is what lets some builders move their points into it.
template <class Call>
PyObject* finish_builder(PyObject* self, Call&& call) {
    zolt::ErrorHandler error;
    if (!call_core([&] { call(error); })) return nullptr;
    if (raise_error_handler(error)) return nullptr;
    return return_self(self);
}

PyObject* path_segment(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"endpoint", "width", "offset", "join_limit", "relative", "min_evals", "max_evals",
                                     nullptr};
    PyObject *endpoint = nullptr, *width = nullptr, *offset = nullptr, *join = nullptr;
    int relative = 0;
    // Straight sections start with a minimum of 10000 evaluations, while the other builders start
    // with 0. The docstring in the method table repeats these defaults and must be changed
    // together with them.
    long long min_evals = 10000, max_evals = 10000;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|OOOpLL:segment", const_cast<char**>(keywords), &endpoint, &width,
                                     &offset, &join, &relative, &min_evals, &max_evals))
        return nullptr;
    auto path = core_share<PathObject>(self);
    if (!path) return nullptr;
    std::vector<zolt::IntVector> points;
    if (!parse_point_list(endpoint, "endpoint", points)) return nullptr;
    // parse_point_list accepts an empty sequence, so the refusal has to happen here.
    if (points.empty()) {
        PyErr_SetString(PyExc_ValueError, "Argument 'endpoint' must have at least 2 point.");
        return nullptr;
    }
    Profile w, o;
    if (!parse_profiles(*path, width, offset, w, o)) return nullptr;
    // Without a join argument, or with None, the core gets -1.0 and no rounding. "round" sets just
    // the flag and leaves the limit at -1.0, so the core must be given both values.
    double join_limit = -1.0;
    bool round_joins = false;
    if (join && join != Py_None) {
        if (is_text(join, "round")) {
            round_joins = true;
        } else {
            // A string other than "round" skips the conversion and is refused by the next test. A
            // number of -1.0 is valid, since it fails neither part of that test.
            join_limit = PyUnicode_Check(join) ? -1.0 : PyFloat_AsDouble(join);
            if (PyUnicode_Check(join) || (join_limit == -1.0 && PyErr_Occurred())) {
                PyErr_Clear();
                PyErr_SetString(PyExc_ValueError, "Argument 'join_limit' must be a float or 'round'.");
                return nullptr;
            }
        }
    }
    if (!evaluation_limits(min_evals, max_evals)) return nullptr;
    return finish_builder(self, [&](zolt::ErrorHandler& error) {
        path->segment(std::move(points), relative != 0, round_joins, static_cast<std::uint32_t>(min_evals),
                      static_cast<std::uint32_t>(max_evals), join_limit, w, o, error);
    });
}

// A radius default of config.default_kwargs (under "Path", then at the root).
PyObject* default_radius(const char* group) { return get_default_kwarg("radius", group, true); }

// The sign is checked after the conversion, on the whole number of database units. This also
// refuses a positive radius so small that it becomes 0 units, which a test on the original value
// would let through.
bool positive_radius(double value, long& out) {
    if (!to_database_units(value, out, "radius")) return false;
    if (out <= 0) {
        PyErr_SetString(PyExc_ValueError, "Arc radius must be positive.");
        return false;
    }
    return true;
}

// An Euler fraction given, or the "Path" default, or 0.
bool euler_fraction_value(PyObject* object, bool look_up, double& out) {
    // The order of sources is the argument, then the configured default if `look_up` allows it,
    // then 0. None counts as not given. The value is not checked for range here; callers do that
    // with fraction_in_range.
    out = 0;
    if (object && object != Py_None) {
        out = PyFloat_AsDouble(object);
        return !(out == -1.0 && PyErr_Occurred());
    }
    if (!look_up) return true;
    PyRef found(get_default_kwarg("euler_fraction", "Path", false));
    // A null result has two meanings: no default is configured, in which case the fraction stays
    // 0, or the lookup failed with a Python error. The pending error tells them apart.
    if (!found) return !PyErr_Occurred();
    out = PyFloat_AsDouble(found.borrow());
    return !(out == -1.0 && PyErr_Occurred());
}

// Both limits are allowed. The test asks whether the value is inside, not whether it is outside,
// so that NaN, for which each comparison is false, is refused as well.
bool fraction_in_range(double fraction) {
    if (fraction >= 0 && fraction <= 1) return true;
    PyErr_SetString(PyExc_ValueError, "Argument 'euler_fraction' must be between 0 and 1.");
    return false;
}

// Separates "no endpoint" from "bad endpoint": a missing one or None returns true with `given`
// false and leaves the point untouched. Only false means that a Python error is set.
bool optional_endpoint(PyObject* object, zolt::IntVector& point, bool& given) {
    given = object && object != Py_None;
    return !given || parse_database_point(object, "endpoint", true, point);
}

// Handles three kinds of arc. The radius may be one number or a pair; unequal radii make an
// ellipse, and a nonzero Euler fraction makes an Euler bend, which needs equal radii. The
// arguments are resolved in an order that matters: the radii decide whether the default fraction
// is looked up, and the fraction decides which core call is made.
PyObject* path_arc(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"initial_angle", "final_angle", "radius",    "rotation",  "euler_fraction",
                                     "endpoint",      "width",       "offset",    "min_evals", "max_evals",
                                     nullptr};
    double initial = 0, final_ = 0, rotation = 0;
    PyObject *radius_object = nullptr, *fraction_object = nullptr, *endpoint = nullptr, *width = nullptr,
             *offset = nullptr;
    long long min_evals = 0, max_evals = 10000;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "dd|OdOOOOLL:arc", const_cast<char**>(keywords), &initial, &final_,
                                     &radius_object, &rotation, &fraction_object, &endpoint, &width, &offset,
                                     &min_evals, &max_evals))
        return nullptr;
    auto path = core_share<PathObject>(self);
    if (!path) return nullptr;
    // Keeps a default radius alive while radius_object points to it. The variable sits outside the
    // block for that reason: declared inside, it would release the object before the parsing below
    // reads it.
    PyRef owned;
    if (!radius_object || radius_object == Py_None) {
        owned.reset(default_radius("Path"));
        if (!owned) return nullptr;
        radius_object = owned.borrow();
    }
    const zolt::RealVector radius = parse_scalar_or_pair(radius_object, "radius", true);
    // The parser returns the pair by value and has no flag for failure, so the pending Python
    // error is the only sign of one.
    if (PyErr_Occurred()) return nullptr;
    long rx = 0, ry = 0;
    if (!positive_radius(radius.x, rx) || !positive_radius(radius.y, ry)) return nullptr;
    double fraction = 0;
    // The configured default applies only to equal radii. With a default of 0.5, an elliptical arc
    // without the argument still gets 0 and is built; the same arc with an explicit 0.5 is refused
    // below. The radii are compared in whole database units, so a tiny difference in the input may
    // vanish.
    if (!euler_fraction_value(fraction_object, rx == ry, fraction)) return nullptr;
    if (fraction != 0) {
        if (rx != ry) {
            PyErr_SetString(PyExc_RuntimeError, "Argument 'euler_fraction' must be 0 for elliptical arcs.");
            return nullptr;
        }
        if (!fraction_in_range(fraction)) return nullptr;
        // A warning can be turned into an exception by Python's warning filters. PyErr_WarnEx then
        // returns a negative number with the error set, and the method has to stop.
        if (fraction > 0 && rotation != 0 &&
            PyErr_WarnEx(PyExc_RuntimeWarning, "Argument 'rotation' is ignored when 'euler_fraction' is not 0.", 1) < 0)
            return nullptr;
    }
    Profile w, o;
    if (!parse_profiles(*path, width, offset, w, o) || !evaluation_limits(min_evals, max_evals)) return nullptr;
    zolt::IntVector end;
    bool forced = false;
    if (!optional_endpoint(endpoint, end, forced)) return nullptr;
    // These casts are valid only because evaluation_limits has already passed both counts.
    const auto min = static_cast<std::uint32_t>(min_evals), max = static_cast<std::uint32_t>(max_evals);
    return finish_builder(self, [&](zolt::ErrorHandler& error) {
        // The Euler call takes one radius, as rx equals ry on that path, and has no rotation. The
        // plain call takes both radii and the rotation. A null endpoint pointer means that none
        // was requested; `end` is a local that outlives the call, because finish_builder runs the
        // callable before it returns.
        if (fraction > 0) path->euler_arc(rx, min, max, w, o, initial, final_, fraction, error, forced ? &end : nullptr);
        else path->arc(rx, ry, min, max, w, o, initial, final_, rotation, error, forced ? &end : nullptr);
    });
}

// Unlike path_arc, this takes a single radius, so a pair is an error and the default Euler
// fraction is looked up each time the argument is missing. The fraction goes to the core even when
// it is 0, so there is no choice of core call here.
PyObject* path_turn(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"angle", "radius", "euler_fraction", "endpoint", "width", "offset",
                                     "min_evals", "max_evals", nullptr};
    double angle = 0;
    PyObject *radius_object = nullptr, *fraction_object = nullptr, *endpoint = nullptr, *width = nullptr,
             *offset = nullptr;
    long long min_evals = 0, max_evals = 10000;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "d|OOOOOLL:turn", const_cast<char**>(keywords), &angle,
                                     &radius_object, &fraction_object, &endpoint, &width, &offset, &min_evals,
                                     &max_evals))
        return nullptr;
    auto path = core_share<PathObject>(self);
    if (!path) return nullptr;
    PyRef owned;
    if (!radius_object || radius_object == Py_None) {
        owned.reset(default_radius("Path"));
        if (!owned) return nullptr;
        radius_object = owned.borrow();
    }
    const double radius_value = PyFloat_AsDouble(radius_object);
    if (radius_value == -1.0 && PyErr_Occurred()) return nullptr;
    long radius = 0;
    if (!positive_radius(radius_value, radius)) return nullptr;
    double fraction = 0;
    // The range check covers the configured default as well as the argument, so a default outside
    // 0 to 1 makes the method fail even though the caller passed nothing.
    if (!euler_fraction_value(fraction_object, true, fraction) || !fraction_in_range(fraction)) return nullptr;
    Profile w, o;
    if (!parse_profiles(*path, width, offset, w, o) || !evaluation_limits(min_evals, max_evals)) return nullptr;
    zolt::IntVector end;
    bool forced = false;
    if (!optional_endpoint(endpoint, end, forced)) return nullptr;
    return finish_builder(self, [&](zolt::ErrorHandler& error) {
        path->turn(radius, static_cast<std::uint32_t>(min_evals), static_cast<std::uint32_t>(max_evals), w, o, angle,
                   fraction, error, forced ? &end : nullptr);
    });
}

// Takes no radius. Endpoint, Euler fraction and optional direction are what shape the bend. The
// endpoint is required here, in contrast to path_arc and path_turn, and `relative` is passed on
// for the core to apply.
PyObject* path_s_bend(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"endpoint", "euler_fraction", "direction", "width", "offset", "relative",
                                     "min_evals", "max_evals", nullptr};
    PyObject *endpoint = nullptr, *fraction_object = nullptr, *direction_object = nullptr, *width = nullptr,
             *offset = nullptr;
    int relative = 0;
    long long min_evals = 0, max_evals = 10000;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|OOOOpLL:s_bend", const_cast<char**>(keywords), &endpoint,
                                     &fraction_object, &direction_object, &width, &offset, &relative, &min_evals,
                                     &max_evals))
        return nullptr;
    auto path = core_share<PathObject>(self);
    if (!path) return nullptr;
    zolt::IntVector end;
    if (!parse_database_point(endpoint, "endpoint", true, end)) return nullptr;
    double fraction = 0;
    if (!euler_fraction_value(fraction_object, true, fraction)) return nullptr;
    zolt::RealVector direction;
    // The core receives a null pointer when no direction was given, so a direction of (0, 0)
    // remains distinct from a missing one.
    const bool has_direction = direction_object && direction_object != Py_None;
    if (has_direction) {
        direction = parse_vector2(direction_object, "direction", true);
        if (PyErr_Occurred()) return nullptr;
    }
    Profile w, o;
    if (!parse_profiles(*path, width, offset, w, o) || !fraction_in_range(fraction) ||
        !evaluation_limits(min_evals, max_evals))
        return nullptr;
    return finish_builder(self, [&](zolt::ErrorHandler& error) {
        path->s_bend(end, relative != 0, has_direction ? &direction : nullptr, static_cast<std::uint32_t>(min_evals),
                     fraction, static_cast<std::uint32_t>(max_evals), w, o, error);
    });
}

PyObject* path_bezier(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"controls", "width", "offset", "relative", "min_evals", "max_evals", nullptr};
    PyObject *controls_object = nullptr, *width = nullptr, *offset = nullptr;
    int relative = 0;
    long long min_evals = 0, max_evals = 10000;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|OOpLL:bezier", const_cast<char**>(keywords), &controls_object,
                                     &width, &offset, &relative, &min_evals, &max_evals))
        return nullptr;
    auto path = core_share<PathObject>(self);
    if (!path) return nullptr;
    std::vector<zolt::IntVector> controls;
    if (!parse_point_list(controls_object, "controls", controls)) return nullptr;
    // A lone pair such as (1, 2) is read by parse_point_list as one point, so it ends up here with
    // a count of 1 and not as two controls. An empty sequence is refused by the same test.
    if (controls.size() < 2) {
        PyErr_SetString(PyExc_ValueError,
                        "Argument 'controls' must have at least 2 points. Use a segment instead of a B\xc3\xa9zier "
                        "curve with a single control point.");
        return nullptr;
    }
    Profile w, o;
    if (!parse_profiles(*path, width, offset, w, o) || !evaluation_limits(min_evals, max_evals)) return nullptr;
    return finish_builder(self, [&](zolt::ErrorHandler& error) {
        // The list is moved, not copied, as it is not needed again. The callable must therefore
        // not be run twice.
        path->bezier(std::move(controls), relative != 0, static_cast<std::uint32_t>(min_evals),
                     static_cast<std::uint32_t>(max_evals), w, o, error);
    });
}

// One item of a position or gradient tuple: a text becomes an expression, anything else a
// constant.
bool add_curve_item(zolt::Expression& expression, const char* name, PyObject* item, const char* label) {
    // A text that cannot be read as UTF-8 and an object that is no number both fall out of their
    // branches to the common error below. The original Python error is replaced, because `label`
    // tells the user which of the four items is at fault.
    if (PyUnicode_Check(item)) {
        const char* text = PyUnicode_AsUTF8(item);
        if (text) {
            expression.add_variable(name, text, 0);
            return true;
        }
    } else {
        const double v = PyFloat_AsDouble(item);
        if (!(v == -1.0 && PyErr_Occurred())) {
            expression.add_variable(name, "", v);
            return true;
        }
    }
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "Unable to evaluate '%s' as an expression.", label);
    return false;
}

// Accepts either a ready Expression that gives position and gradient together, or two tuples from
// which such an expression is built. Both lead to the same variable order, so one core call serves
// them. The curve is relative by default here, while the other builders that have this option
// default to absolute.
PyObject* path_parametric(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"position", "gradient", "width", "offset", "relative", "min_evals", "max_evals",
                                     nullptr};
    PyObject *position = nullptr, *gradient = nullptr, *width = nullptr, *offset = nullptr;
    int relative = 1;
    long long min_evals = 0, max_evals = 10000;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|OOOpLL:parametric", const_cast<char**>(keywords), &position,
                                     &gradient, &width, &offset, &relative, &min_evals, &max_evals))
        return nullptr;
    auto path = core_share<PathObject>(self);
    if (!path) return nullptr;
    Profile w, o;
    if (!parse_profiles(*path, width, offset, w, o) || !evaluation_limits(min_evals, max_evals)) return nullptr;
    std::shared_ptr<zolt::Expression> expression;
    // Building and copying the expression allocates memory before finish_builder puts its guard in
    // place, so running out of it is caught here. Each early return inside the block has its
    // Python error set already.
    try {
        if (zolt::Expression* given = expression_of(position)) {
            if (gradient && gradient != Py_None) {
                PyErr_SetString(PyExc_TypeError, "Argument 'gradient' must be None when 'position' is an Expression.");
                return nullptr;
            }
            if (given->parameter_count != 1) {
                PyErr_Format(PyExc_TypeError, "Expression has %zu paramteres, 1 expected.",
                             static_cast<std::size_t>(given->parameter_count));
                return nullptr;
            }
            // Five entries are the parameter plus x, y, dx and dy. The message leaves out the
            // parameter, so a list of four entries is reported as 3 expressions.
            if (given->variables.size() < 5) {
                PyErr_Format(PyExc_TypeError, "Expression has %zu expression, at least 4 are expected.",
                             given->variables.size() - 1);
                return nullptr;
            }
            // The builder works on a copy, so the Expression object that the user holds is not the
            // one handed to the core.
            expression = given->copy();
        } else {
            if (!PyTuple_Check(position) || PyTuple_GET_SIZE(position) != 2) {
                PyErr_SetString(PyExc_TypeError, "Argument 'position' must be a tuple with size 2.");
                return nullptr;
            }
            // The signature makes the gradient optional, but that holds only together with an
            // Expression. With a position tuple, a missing gradient or None is refused here.
            if (!gradient || !PyTuple_Check(gradient) || PyTuple_GET_SIZE(gradient) != 2) {
                PyErr_SetString(PyExc_TypeError, "Argument 'gradient' must be a tuple with size 2.");
                return nullptr;
            }
            expression = std::make_shared<zolt::Expression>(std::vector<std::string>{"u"});
            // The order of the four calls fixes the order of the variables and matches what is
            // required of a ready Expression. The first item that fails ends the chain with its
            // own label in the message. Texts and numbers may be mixed, as in ("10 * u", 0) with
            // the gradient (10, 0).
            if (!add_curve_item(*expression, "x", PyTuple_GET_ITEM(position, 0), "position[0]") ||
                !add_curve_item(*expression, "y", PyTuple_GET_ITEM(position, 1), "position[1]") ||
                !add_curve_item(*expression, "dx", PyTuple_GET_ITEM(gradient, 0), "gradient[0]") ||
                !add_curve_item(*expression, "dy", PyTuple_GET_ITEM(gradient, 1), "gradient[1]"))
                return nullptr;
            zolt::ErrorHandler error;
            expression->compile(error);
            if (raise_error_handler(error)) return nullptr;
        }
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    return finish_builder(self, [&](zolt::ErrorHandler& error) {
        path->parametric(*expression, relative != 0, static_cast<std::uint32_t>(min_evals),
                         static_cast<std::uint32_t>(max_evals), w, o, error);
    });
}

// ---------------------------------------------------------------------------------------------
// Queries

PyObject* lateral_line(PyObject* self, double a, double b) {
    // Samples the path along a line at a lateral distance of `a` times the width plus `b` times
    // the offset, and returns the vertices in micrometres. The four methods below differ just in
    // these two factors.
    auto path = core_share<PathObject>(self);
    if (!path) return nullptr;
    zolt::ErrorHandler error;
    std::vector<zolt::IntVector> points;
    if (!call_core([&] { path->sample_vertices(points, true, error, a, b); })) return nullptr;
    if (raise_error_handler(error)) return nullptr;
    return points_to_array(points, unit_per_database_unit);
}

// For a width of 4 and an offset of 1, the spine lies at 0, the center at 1, the left boundary at
// 0.5 * 4 + 1 = 3 and the right boundary at -0.5 * 4 + 1 = -1. Left is the positive side.
PyObject* path_spine(PyObject* self, PyObject*) { return lateral_line(self, 0, 0); }
PyObject* path_center(PyObject* self, PyObject*) { return lateral_line(self, 0, 1); }
PyObject* path_left_vertices(PyObject* self, PyObject*) { return lateral_line(self, 0.5, 1); }
PyObject* path_right_vertices(PyObject* self, PyObject*) { return lateral_line(self, -0.5, 1); }

// -1 for an unknown output name (ValueError set), else 0 all, 1 position, 2 width,
// 3 offset, 4 gradient.
int output_index(const char* output) {
    // The position of a name is the index returned, and select_output uses it to pick a slot. The
    // two orders must be changed together.
    static const char* names[] = {"all", "position", "width", "offset", "gradient"};
    for (int i = 0; i < 5; ++i)
        if (std::strcmp(output, names[i]) == 0) return i;
    PyErr_SetString(PyExc_ValueError,
                    "Argument 'output' must be one of 'all', 'position', 'width', 'offset', or 'gradient'.");
    return -1;
}

// Takes ownership of the four references, any of which may be null from a failed conversion.
// Wrapping them at once means that a failure of one frees the others. Slot 0 stays empty so that
// the index from output_index fits without an offset, and the check starts at 1 for the same
// reason.
PyObject* select_output(int index, PyObject* position, PyObject* width, PyObject* offset, PyObject* gradient) {
    PyRef items[5] = {PyRef(), PyRef(position), PyRef(width), PyRef(offset), PyRef(gradient)};
    for (int i = 1; i < 5; ++i)
        if (!items[i]) return nullptr;
    // Index 0 hands all four to the new tuple. For another index just that item is released to the
    // caller, and the PyRef array frees the remaining three on return.
    if (index == 0)
        return Py_BuildValue("(NNNN)", items[1].release(), items[2].release(), items[3].release(), items[4].release());
    return items[index].release();
}

PyObject* path_at(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"u", "output", nullptr};
    double u = 0;
    const char* output = "all";
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "d|s:at", const_cast<char**>(keywords), &u, &output)) return nullptr;
    auto path = core_share<PathObject>(self);
    if (!path) return nullptr;
    zolt::ErrorHandler error;
    zolt::PathPoint point;
    if (!call_core([&] { path->at(u, point, error); })) return nullptr;
    if (raise_error_handler(error)) return nullptr;
    // The output name is checked after the evaluation, so when both the parameter and the name are
    // bad, the error about the path is the one raised.
    const int index = output_index(output);
    if (index < 0) return nullptr;
    // The four results are created whatever the output name, since select_output needs a full set.
    // The gradient is scaled to micrometres like the position, because it is a change of position
    // per unit of u.
    return select_output(index,
                         pair_to_array(from_database_units_mul(point.position.x),
                                       from_database_units_mul(point.position.y)),
                         PyFloat_FromDouble(from_database_units(point.width)),
                         PyFloat_FromDouble(from_database_units(point.offset)),
                         pair_to_array(from_database_units_mul(point.gradient.x),
                                       from_database_units_mul(point.gradient.y)));
}

PyObject* path_length(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"include_offset", nullptr};
    int include_offset = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|p:length", const_cast<char**>(keywords), &include_offset))
        return nullptr;
    auto path = core_share<PathObject>(self);
    if (!path) return nullptr;
    zolt::ErrorHandler error;
    double length = 0;
    if (!call_core([&] { length = path->length(include_offset != 0, error); })) return nullptr;
    if (raise_error_handler(error)) return nullptr;
    return PyFloat_FromDouble(length / database_units_per_unit);
}

PyObject* path_interpolate(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"distances", "include_offset", "output", nullptr};
    PyObject* distances_object = nullptr;
    int include_offset = 1;
    const char* output = "all";
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|ps:interpolate", const_cast<char**>(keywords), &distances_object,
                                     &include_offset, &output))
        return nullptr;
    auto path = core_share<PathObject>(self);
    if (!path) return nullptr;
    std::vector<double> distances = parse_scalar_sequence(distances_object, "distances", true);
    if (PyErr_Occurred()) return nullptr;
    // Distances stay real numbers, so they are not rounded to whole database units before the
    // lookup along the path.
    for (double& d : distances) d *= database_units_per_unit;
    zolt::ErrorHandler error;
    std::vector<zolt::IntVector> positions;
    std::vector<zolt::RealVector> gradients;
    std::vector<long> widths, offsets;
    if (!call_core([&] { path->interpolate(distances, include_offset != 0, error, positions, gradients, widths, offsets); }))
        return nullptr;
    if (raise_error_handler(error)) return nullptr;
    const int index = output_index(output);
    if (index < 0) return nullptr;
    // The core returns whole database units, while real_array takes doubles, so both lists are
    // widened first. The gradients below get a factor of 1, in contrast to path_at, which scales
    // its gradient.
    std::vector<double> w(widths.begin(), widths.end()), o(offsets.begin(), offsets.end());
    return select_output(index, points_to_array(positions, unit_per_database_unit), real_array(w, Scaling::length),
                         real_array(o, Scaling::length), vector_array(gradients, 1.0));
}

PyObject* path_integration_points(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"width_rtol", "offset_rtol", "curvature_rtol", "include_offset", nullptr};
    double width_rtol = 0, offset_rtol = 0, curvature_rtol = 0;
    int include_offset = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|dddp:integration_points", const_cast<char**>(keywords), &width_rtol,
                                     &offset_rtol, &curvature_rtol, &include_offset))
        return nullptr;
    auto path = core_share<PathObject>(self);
    if (!path) return nullptr;
    zolt::ErrorHandler error;
    std::vector<zolt::IntegrationPoint> points;
    if (!call_core([&] {
            points = path->integration_points(include_offset != 0, error, width_rtol, offset_rtol, curvature_rtol);
        }))
        return nullptr;
    if (raise_error_handler(error)) return nullptr;
    std::vector<double> lengths, curvatures, widths, offsets;
    std::vector<zolt::IntVector> positions;
    std::vector<zolt::RealVector> directions;
    // Turns the list of records into six parallel columns. Each record adds one element to each
    // column, so index i refers to the same point in all six arrays.
    for (const auto& p : points) {
        lengths.push_back(p.arc_length);
        positions.push_back(p.position);
        directions.push_back(p.direction);
        curvatures.push_back(p.curvature);
        widths.push_back(p.width);
        offsets.push_back(p.offset);
    }
    // Arc lengths, widths and offsets are lengths and are divided by the units per micrometre.
    // Curvature is one over a length, so it is multiplied. Directions keep their values. Mixing up
    // the two scalings would not raise an error, just give wrong numbers.
    PyRef items[6] = {PyRef(real_array(lengths, Scaling::length)),
                      PyRef(points_to_array(positions, unit_per_database_unit)), PyRef(vector_array(directions, 1.0)),
                      PyRef(real_array(curvatures, Scaling::per_unit_length)),
                      PyRef(real_array(widths, Scaling::length)), PyRef(real_array(offsets, Scaling::length))};
    // The conversions above set their own errors, so a null item is enough to stop. The check has
    // to come before the releases, after which the array no longer frees anything.
    for (const PyRef& item : items)
        if (!item) return nullptr;
    return Py_BuildValue("(NNNNNN)", items[0].release(), items[1].release(), items[2].release(), items[3].release(),
                         items[4].release(), items[5].release());
}

// Returns a new Path object and does not return self, unlike the builders. Width and offset are
// converted to database units first; whether they replace the present values or are added to them
// is left to the core through `relative`.
PyObject* path_updated_copy(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"width", "offset", "constant_width", "constant_offset", "relative", nullptr};
    double width = 0, offset = 0;
    int constant_width = 0, constant_offset = 0, relative = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "d|dppp:updated_copy", const_cast<char**>(keywords), &width, &offset,
                                     &constant_width, &constant_offset, &relative))
        return nullptr;
    auto path = core_share<PathObject>(self);
    if (!path) return nullptr;
    long w = 0, o = 0;
    if (!to_database_units(width, w, "width") || !to_database_units(offset, o, "offset")) return nullptr;
    zolt::ErrorHandler error;
    std::shared_ptr<zolt::Path> copy;
    if (!call_core([&] { copy = path->updated_copy(w, o, constant_width != 0, constant_offset != 0, relative != 0, error); }))
        return nullptr;
    if (raise_error_handler(error)) return nullptr;
    return wrap_path(copy);
}

// A null setter makes an attribute read-only, as for size. The last row of nulls ends the table;
// Python reads on until it finds it, so new rows belong above it.
PyGetSetDef path_getset[] = {
    QUARVANE_COMMON_GETSET(PathObject),
    QUARVANE_STRUCTURE_BOUNDS_GETSET(PathObject),
    {"x_mid", path_x_mid_get, path_x_mid_set, "float: Bounding box center in the x axis.", nullptr},
    {"y_mid", path_y_mid_get, path_y_mid_set, "float: Bounding box center in the y axis.", nullptr},
    {"origin", path_origin_get, path_origin_set, "ndarray: Path origin.", nullptr},
    {"caps", path_caps_get, path_caps_set,
     "tuple: Extension of the start and end caps as a fraction of the local width, or 'round'.", nullptr},
    {"scale_profile", path_scale_profile_get, path_scale_profile_set,
     "bool: Whether widths and offsets are scaled with the path.", nullptr},
    {"size", path_size_get, nullptr, "int: Number of path sections (straight sections count their segments).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#define PATH_METHOD QUARVANE_KEYWORD_METHOD

// Python takes the text before the "--" line of each docstring as the signature shown by help().
// It is not checked against the parser, so names and defaults there have to be kept in step with
// the keyword lists and the C++ defaults by hand. The null row at the end stops the scan.
PyMethodDef path_methods[] = {
    QUARVANE_ADD_GDS_PROPERTY_METHOD(PathObject),
    QUARVANE_STRUCTURE_METHODS("Path"),
    {"updated_copy", PATH_METHOD(path_updated_copy),
     "updated_copy($self, width, offset=0, constant_width=False, constant_offset=False, relative=False)\n--\n\n"
     "Create a copy of this path with new width and offset.\n\nArgs:\n"
     "    width (float): New width at the start of the path.\n"
     "    offset (float): New offset at the start of the path.\n"
     "    constant_width (bool): Use a constant width along the path.\n"
     "    constant_offset (bool): Use a constant offset along the path.\n"
     "    relative (bool): Add the values to the current profiles.\n\nReturns:\n    Path: New path."},
    {"segment", PATH_METHOD(path_segment),
     "segment($self, endpoint, width=None, offset=None, join_limit=-1.0, relative=False, min_evals=10000, "
     "max_evals=10000)\n--\n\nAdd straight segments to this path.\n\nReturns:\n    Path: This path."},
    {"arc", PATH_METHOD(path_arc),
     "arc($self, initial_angle, final_angle, radius=None, rotation=0, euler_fraction=None, endpoint=None, "
     "width=None, offset=None, min_evals=0, max_evals=10000)\n--\n\nAdd a circular, elliptical or Euler arc to "
     "this path.\n\nReturns:\n    Path: This path."},
    {"turn", PATH_METHOD(path_turn),
     "turn($self, angle, radius=None, euler_fraction=None, endpoint=None, width=None, offset=None, min_evals=0, "
     "max_evals=10000)\n--\n\nAdd a turn by an angle to this path.\n\nReturns:\n    Path: This path."},
    {"s_bend", PATH_METHOD(path_s_bend),
     "s_bend($self, endpoint, euler_fraction=None, direction=None, width=None, offset=None, relative=False, "
     "min_evals=0, max_evals=10000)\n--\n\nAdd an S bend to this path.\n\nReturns:\n    Path: This path."},
    {"bezier", PATH_METHOD(path_bezier),
     "bezier($self, controls, width=None, offset=None, relative=False, min_evals=0, max_evals=10000)\n--\n\n"
     "Add a B\xc3\xa9zier curve to this path.\n\nReturns:\n    Path: This path."},
    {"parametric", PATH_METHOD(path_parametric),
     "parametric($self, position, gradient=None, width=None, offset=None, relative=True, min_evals=0, "
     "max_evals=10000)\n--\n\nAdd a parametric curve of u in [0, 1] to this path.\n\nReturns:\n    Path: This path."},
    {"spine", path_spine, METH_NOARGS,
     "spine($self)\n--\n\nVertices of the path spine.\n\nReturns:\n    ndarray: Spine vertices."},
    {"center", path_center, METH_NOARGS,
     "center($self)\n--\n\nVertices of the path center (spine with offset).\n\nReturns:\n    ndarray: Center vertices."},
    {"left_vertices", path_left_vertices, METH_NOARGS,
     "left_vertices($self)\n--\n\nVertices of the left path boundary.\n\nReturns:\n    ndarray: Boundary vertices."},
    {"right_vertices", path_right_vertices, METH_NOARGS,
     "right_vertices($self)\n--\n\nVertices of the right path boundary.\n\nReturns:\n    ndarray: Boundary vertices."},
    {"at", PATH_METHOD(path_at),
     "at($self, u, output='all')\n--\n\nPosition, width, offset and gradient at path parameter u.\n\nReturns:\n"
     "    tuple | ndarray | float: Values selected by output."},
    {"length", PATH_METHOD(path_length),
     "length($self, include_offset=True)\n--\n\nPath length.\n\nReturns:\n    float: Length of the path."},
    {"interpolate", PATH_METHOD(path_interpolate),
     "interpolate($self, distances, include_offset=True, output='all')\n--\n\nPosition, width, offset and gradient "
     "at distances along the path.\n\nReturns:\n    tuple | ndarray: Values selected by output."},
    {"_integration_points", PATH_METHOD(path_integration_points),
     "_integration_points($self, width_rtol=0, offset_rtol=0, curvature_rtol=0, include_offset=True)\n--\n\n"
     "Integration points along the path.\n\nReturns:\n    tuple: Arc lengths, positions, directions, curvatures, "
     "widths and offsets."},
    {nullptr, nullptr, 0, nullptr},
};

// Constructed during static initialization, before any function here is called by Python. It links
// the core's PathType tag to wrap_path, so a core object known only by its type can be given the
// right Python wrapper.
WrapperRegistration registration(zolt::PathType, wrap_as<zolt::Path, wrap_path>);

}  // namespace

PyObject* wrap_path(const std::shared_ptr<zolt::Path>& path) { return wrap_core<PathObject>(&path_type, path); }

// Gives the longitudinal extent of an S bend made of two equal arcs. With arc radius r and lateral
// displacement a, it is sqrt((4r - a) * a) as long as arcs alone can cover the displacement, and
// 2r otherwise. It works in whole database units, needs no Path object and uses the radius default
// from the root of the configuration, not the one under "Path".
PyObject* s_bend_length_function(PyObject*, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"offset", "radius", "meander", nullptr};
    double offset = 0;
    PyObject* radius_object = nullptr;
    int meander = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "d|Op:s_bend_length", const_cast<char**>(keywords), &offset,
                                     &radius_object, &meander))
        return nullptr;
    long a = 0;
    // The sign says only to which side the bend goes and does not change the length. Dropping it
    // here also keeps the product under the root from becoming negative for offsets below zero.
    if (!to_database_units(std::fabs(offset), a, "offset")) return nullptr;
    PyRef owned;
    if (!radius_object || radius_object == Py_None) {
        owned.reset(get_default_kwarg("radius", nullptr, true));
        if (!owned) return nullptr;
        radius_object = owned.borrow();
    }
    const double radius_value = PyFloat_AsDouble(radius_object);
    if (radius_value == -1.0 && PyErr_Occurred()) return nullptr;
    long r = 0;
    if (!to_database_units(radius_value, r, "radius")) return nullptr;
    if (r <= 0) {
        PyErr_SetString(PyExc_ValueError, "Arc radius must be positive.");
        return nullptr;
    }
    // Two quarter arcs span r each along the path, hence 2r. This value stays when the arcs cannot
    // cover the offset by themselves, and it is not rounded to the grid.
    double length = 2.0 * static_cast<double>(r);
    // Up to 2r the arcs turn less than 90 degrees. Between 2r and 4r they have to turn further,
    // which is allowed with `meander`, and the length shrinks again. For r = 10, a = 4 gives
    // sqrt(36 * 4) = 12 and a = 30 gives sqrt(10 * 30), about 17.3. Either condition keeps 4r - a
    // positive, so the root is real.
    if (a < 2 * r || (meander && a < 4 * r)) {
        const double g = static_cast<double>(global_config.grid);
        // The factors are turned into doubles before they are multiplied. As integers the product
        // could overflow, since `long` has just 32 bits on some platforms.
        const double chord = std::sqrt(static_cast<double>(4 * r - a) * static_cast<double>(a));
        // Rounds up to a whole number of grid steps: a chord of 12 with a grid of 5 gives
        // ceil(2.4) * 5 = 15. A chord that is already a multiple stays as it is, and an offset of
        // 0 gives 0.
        length = g * std::ceil(chord / g);
    }
    return PyFloat_FromDouble(length / database_units_per_unit);
}

// A const object at namespace scope is local to its source file by default. The `extern` gives
// this text external linkage, so that other source files can refer to it.
extern const char s_bend_length_function_doc[] =
    "s_bend_length(offset, radius=None, meander=True)\n--\n\n"
    "Length along the path direction of an S bend of two circular arcs.\n\n"
    "Args:\n"
    "    offset (float): Lateral displacement of the S bend.\n"
    "    radius (float): Arc radius. If None, config.default_kwargs['radius'] is used.\n"
    "    meander (bool): Allow arcs turning more than 90 degrees for offsets between 2 and 4\n"
    "      times the radius.\n\n"
    "Returns:\n    float: Length of the S bend, rounded up to the grid.";

// The lambda starts from a zeroed type and sets fields by name, so it does not depend on the order
// of the many slots, and slots left out stay null. The type pointer in the header is null as well
// and is filled in by PyType_Ready, which has to run before the first object is created.
PyTypeObject path_type = [] {
    PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "quarvane.Path";
    t.tp_basicsize = sizeof(PathObject);
    // The default flags do not include Py_TPFLAGS_BASETYPE, so Python code cannot derive a class
    // from Path.
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc =
        "Path(origin, width, offset=0, caps=(0, 0), scale_profile=True)\n"
        "--\n"
        "\n"
        "Waveguide path made of straight, arc, Euler, B\xc3\xa9zier and parametric sections.\n"
        "\n"
        "Args:\n"
        "    origin (Sequence[float]): Starting point of the path.\n"
        "    width (float): Initial width of the path.\n"
        "    offset (float): Initial lateral offset of the path.\n"
        "    caps (float | str | Sequence): Extension of the start and end caps as a\n"
        "      fraction of the local width, or 'round'.\n"
        "    scale_profile (bool): Scale widths and offsets when the path is scaled.";
    t.tp_new = generic_new<PathObject>;
    t.tp_dealloc = generic_dealloc<PathObject>;
    // The core is attached in path_init, not in tp_new, so an object can exist before it has one.
    // That is why the methods test the result of core_of or core_share for null before they use
    // it.
    t.tp_init = path_init;
    t.tp_str = generic_str<PathObject>;
    t.tp_repr = generic_repr<PathObject>;
    t.tp_richcompare = structure_richcompare;
    t.tp_methods = path_methods;
    t.tp_getset = path_getset;
    return t;
}();

}  // namespace quarvane

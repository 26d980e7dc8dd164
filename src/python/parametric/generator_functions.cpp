// The layout generators: linear_taper, cross, mmi, grating, apodized_grating,
// focused_grating, apodized_focused_grating, ruler and vernier_scale. Thin bindings over the
// core generators; the caller places the returned structures itself.
#include <algorithm>
#include <cmath>
#include <vector>

#include "core/parametric/generators.h"
#include "core/paths/expression.h"
#include "python/base/converters.h"
#include "python/base/module_table.h"
#include "python/geometry/structure_methods.h"
#include "python/base/wrapper.h"
#include "python/paths/expression_object.h"

namespace quarvane {

namespace {

// Each length on its own, as the database conversion of every binding.
bool to_units(double value, std::int64_t& out, const char* name) {
    // The converter fills a long, which on some platforms is a different type from std::int64_t,
    // so the value goes through a local. On failure out keeps its previous value and the Python
    // error is left pending.
    long v = 0;
    if (!to_database_units(value, v, name)) return false;
    out = v;
    return true;
}

// Stops at the first side that fails. Both sides report under the same argument name, and
// out.first may already be set when the second one fails.
bool pair_to_units(const zolt::RealVector& pair, zolt::IntPair& out, const char* name) {
    return to_units(pair.x, out.first, name) && to_units(pair.y, out.second, name);
}

// Converts element by element and stops at the first failure, which leaves out at full size but
// only partly filled. Callers drop it in that case.
bool to_units_all(const std::vector<double>& values, std::vector<std::int64_t>& out, const char* name) {
    out.resize(values.size());
    for (std::size_t i = 0; i < values.size(); i++)
        if (!to_units(values[i], out[i], name)) return false;
    return true;
}

// parse_scalar_or_pair, with a complex number read as the pair (real part, imaginary part)
// rather than refused as a number that has no real value.
zolt::RealVector scalar_or_pair(PyObject* object, const char* name, bool required) {
    // PyComplex_Check reads the object's type, so a null pointer from an omitted argument must
    // skip it. The parsers return a value and no status, so callers have to test PyErr_Occurred()
    // after each call.
    if (object && PyComplex_Check(object)) return parse_vector2(object, name, required);
    return parse_scalar_or_pair(object, name, required);
}

// Refuses counts that would make more structures than one call may build.
bool check_count(long long count, const char* name) {
    // Only the upper limit is tested here: zero and negative counts go on to the core generator as
    // they are.
    if (count > zolt::max_generated_structures) {
        PyErr_Format(PyExc_ValueError, "'%s' must not exceed %lld.", name,
                     static_cast<long long>(zolt::max_generated_structures));
        return false;
    }
    return true;
}

// Reads one Python integer. On failure the Python error stays pending, and both callers replace it
// with one that names the argument.
bool item_as_integer(PyObject* item, std::int64_t& out) {
    long long value = PyLong_AsLongLong(item);
    // -1 is both a valid value and the error mark, so only a pending exception tells them apart.
    if (value == -1 && PyErr_Occurred()) return false;
    out = value;
    return true;
}

bool parse_int_vector2(PyObject* object, const char* name, zolt::IntPair& out) {
    if (PyComplex_Check(object)) {
        const double re = PyComplex_RealAsDouble(object);
        const double im = PyComplex_ImagAsDouble(object);
        // Truncation toward zero is only defined inside the integer range.
        if (!(std::fabs(re) < 9.2e18) || !(std::fabs(im) < 9.2e18)) {
            PyErr_Format(PyExc_RuntimeError, "Unable to get value from '%s'.", name);
            return false;
        }
        out = {static_cast<std::int64_t>(re), static_cast<std::int64_t>(im)};
        return true;
    }
    // PySequence_Size can itself raise and return -1, which also differs from 2. Clearing first
    // drops that exception, so the caller sees just the TypeError set below.
    if (!PySequence_Check(object) || PySequence_Size(object) != 2) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "'%s' must be a sequence of %zu numbers.", name, static_cast<std::size_t>(2));
        return false;
    }
    // Both items are collected here first, so out changes only when the whole pair was read.
    std::int64_t values[2];
    for (std::size_t k = 0; k < 2; k++) {
        PyObject* item = PySequence_GetItem(object, static_cast<Py_ssize_t>(k));
        const bool ok = item && item_as_integer(item, values[k]);
        // PySequence_GetItem returns a new reference, or null when it fails, hence the
        // null-tolerant release.
        Py_XDECREF(item);
        if (!ok) {
            // Replaces the low-level error with one that gives the position: for num_ports=(2,
            // "a") it names 'num_ports[1]'.
            PyErr_Clear();
            PyErr_Format(PyExc_RuntimeError, "Error parsing item '%s[%zu]'.", name, k);
            return false;
        }
    }
    out = {values[0], values[1]};
    return true;
}

// An integer for both sides, or a pair (left, right). False with a Python error.
bool parse_int_pair(PyObject* object, const char* name, bool required, zolt::IntPair& out) {
    // A null pointer (argument omitted) and None are treated alike: an error when the argument is
    // required, otherwise the pair (0, 0).
    if (!object || object == Py_None) {
        if (required) {
            PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", name);
            return false;
        }
        out = {0, 0};
        return true;
    }
    // A NumPy array also passes PyNumber_Check because it supports arithmetic. Excluding it here
    // lets an array of two integers reach the sequence parser below.
    if (PyNumber_Check(object) && !PyArray_Check(object)) {
        std::int64_t value = 0;
        if (!item_as_integer(object, value)) {
            PyErr_Clear();
            PyErr_Format(PyExc_RuntimeError, "Unable to get value from '%s'.", name);
            return false;
        }
        // One number serves both sides: num_ports=2 gives (2, 2).
        out = {value, value};
        return true;
    }
    return parse_int_vector2(object, name, out);
}

// Wraps the structures in their order and returns a new list, or null with a Python error. An
// empty input gives an empty list, not None.
PyObject* structure_list(const zolt::StructureList& structures) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(structures.size()));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < structures.size(); i++) {
        PyObject* item = wrap_structure(structures[i]);
        if (!item) {
            // The slots not yet filled are null, which list deallocation accepts, so releasing the
            // list also frees the items stored so far.
            Py_DECREF(list);
            return nullptr;
        }
        // PyList_SET_ITEM takes over the reference, so item must not be released afterwards.
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

// A null polygon is how the core generators report degenerate dimensions. It becomes None here
// rather than an exception, and linear_taper and cross both return through this helper.
PyObject* polygon_or_none(const std::shared_ptr<zolt::Polygon>& polygon) {
    if (!polygon) Py_RETURN_NONE;
    return wrap_polygon(polygon);
}

// The generator's fill-factor expression: a copy of an Expression argument, or the parameter
// "u" followed by the argument (the default 0.5 when omitted); compiled.
bool make_fill_factor(zolt::Expression& expression, PyObject* fill_factor) {
    // An Expression argument brings its own variables and parameters, so "u" is added only for the
    // other kinds of argument.
    const bool copied = fill_factor && PyObject_TypeCheck(fill_factor, &expression_type);
    if (!copied) {
        // "u" goes in ahead of the argument, and the count of 1 marks that first variable as the
        // parameter. A string such as "0.3 + 0.2 * u" can then refer to it: at u = 0.5 the fill
        // factor is 0.4.
        expression.variables.emplace_back("u", std::string(), 0.0);
        expression.parameter_count = 1;
    }
    // Only an omitted argument takes the default. An explicit None is not null, so it goes to
    // parse_expression_arg like any other value.
    if (!fill_factor) {
        expression.add_variable("unnamed_0", std::string(), 0.5);
    } else if (!parse_expression_arg(expression, fill_factor, "fill_factor", true)) {
        return false;
    }
    zolt::ErrorHandler error;
    // Compiling reports through the handler, and raise_error_handler answers true when it has set
    // a Python exception, hence the negation. The generators receive the expression already
    // compiled.
    expression.compile(error);
    return !raise_error_handler(error);
}

// Lists of the apodized generators, each padded to the longest by repeating its last value.
void pad_to(std::vector<double>& values, std::size_t size) {
    // Padding {1, 2} to 4 gives {1, 2, 2, 2}. The size must be at least the current one, since
    // resize would otherwise cut values off. An empty list has no last value and stays empty, so
    // callers refuse empty lists before padding.
    if (!values.empty()) values.resize(size, values.back());
}

// Width or angle of the focusing gratings; false with a Python error.
bool width_or_angle(PyObject* width, PyObject* angle, double& value, bool& angle_given) {
    // None counts as not given, the same as leaving the argument out, so width=None with angle=30
    // is accepted.
    const bool has_width = width && width != Py_None;
    const bool has_angle = angle && angle != Py_None;
    if (has_width && has_angle) {
        PyErr_SetString(PyExc_ValueError, "Only one of 'width' and 'angle' can be defined.");
        return false;
    }
    if (!has_width && !has_angle) {
        PyErr_SetString(PyExc_ValueError, "One of 'width' and 'angle' must be defined.");
        return false;
    }
    // Both quantities share the one output value; this flag is what tells the generator whether to
    // read it as an angle or as a width.
    angle_given = has_angle;
    value = PyFloat_AsDouble(has_width ? width : angle);
    // PyFloat_AsDouble returns -1.0 on failure, so that value is an error only if an exception is
    // pending.
    return !(value == -1.0 && PyErr_Occurred());
}

// The flag keeps an explicit input_width of 0 apart from an omitted one, since value is 0.0 in
// both cases.
bool optional_input_width(PyObject* input_width, double& value, bool& given) {
    given = input_width && input_width != Py_None;
    value = 0.0;
    if (!given) return true;
    value = PyFloat_AsDouble(input_width);
    return !(value == -1.0 && PyErr_Occurred());
}

}  // namespace

// Parses the widths, converts the lengths to database units and passes integers to the generator.
// The other bindings follow the same pattern, except for the focused gratings, which pass real
// numbers on.
PyObject* linear_taper_function(PyObject*, PyObject* args, PyObject* kwds) {
    // One name for each unit of the format string, in the same order and closed by a null pointer.
    // CPython raises SystemError when the two do not match.
    static const char* keywords[] = {"length", "widths", nullptr};
    double length = 0.0;
    PyObject* widths_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "dO:linear_taper", const_cast<char**>(keywords), &length,
                                     &widths_arg))
        return nullptr;
    const zolt::RealVector widths = scalar_or_pair(widths_arg, "widths", true);
    // scalar_or_pair returns a plain pair even when it fails, so the pending exception is the only
    // sign of an error.
    if (PyErr_Occurred()) return nullptr;
    std::int64_t w0 = 0, w1 = 0, l = 0;
    if (!to_units(widths.x, w0, "widths") || !to_units(widths.y, w1, "widths") || !to_units(length, l, "length"))
        return nullptr;
    return polygon_or_none(zolt::make_linear_taper(l, w0, w1));
}

// Both dimensions are converted before the generator runs, and the error of a failed conversion
// names the argument at fault.
PyObject* cross_function(PyObject*, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"arm_length", "arm_width", nullptr};
    double arm_length = 0.0, arm_width = 0.0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "dd:cross", const_cast<char**>(keywords), &arm_length, &arm_width))
        return nullptr;
    std::int64_t a = 0, b = 0;
    if (!to_units(arm_length, a, "arm_length") || !to_units(arm_width, b, "arm_width")) return nullptr;
    return polygon_or_none(zolt::make_cross(a, b));
}

// Reads the five per-side arguments as (left, right) pairs, with a single value standing for both
// sides, then converts the lengths and builds the body and ports in one call.
PyObject* mmi_function(PyObject*, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"length",     "width",         "num_ports",       "port_length",
                                     "port_width", "tapered_width", "port_separation", nullptr};
    double length = 0.0, width = 0.0;
    PyObject *num_ports_arg = nullptr, *port_length_arg = nullptr, *port_width_arg = nullptr;
    PyObject *tapered_width_arg = nullptr, *port_separation_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "ddOOO|OO:mmi", const_cast<char**>(keywords), &length, &width,
                                     &num_ports_arg, &port_length_arg, &port_width_arg, &tapered_width_arg,
                                     &port_separation_arg))
        return nullptr;
    zolt::IntPair num_ports;
    if (!parse_int_pair(num_ports_arg, "num_ports", true, num_ports)) return nullptr;
    const zolt::RealVector port_length = scalar_or_pair(port_length_arg, "port_length", true);
    if (PyErr_Occurred()) return nullptr;
    const zolt::RealVector port_width = scalar_or_pair(port_width_arg, "port_width", true);
    if (PyErr_Occurred()) return nullptr;
    // Starts from the port width, so an omitted or None tapered_width gives ports of constant
    // width. With port_width=(0.5, 1) the left ports are 0.5 wide at both ends and the right ones
    // 1.
    zolt::RealVector tapered_width = port_width;
    if (tapered_width_arg && tapered_width_arg != Py_None) {
        tapered_width = scalar_or_pair(tapered_width_arg, "tapered_width", true);
        if (PyErr_Occurred()) return nullptr;
    }
    // Passing false for required is what allows port_separation to be left out.
    const zolt::RealVector separation = scalar_or_pair(port_separation_arg, "port_separation", false);
    if (PyErr_Occurred()) return nullptr;
    // Each side is held to the limit separately, and before make_mmi starts building ports.
    if (!check_count(num_ports.first, "num_ports") || !check_count(num_ports.second, "num_ports")) return nullptr;
    zolt::IntPair pl, pw, tw, sep;
    std::int64_t l = 0, w = 0;
    // The conditions run from left to right and stop at the first failure, so exactly one Python
    // error is pending on return.
    if (!pair_to_units(port_length, pl, "port_length") || !pair_to_units(port_width, pw, "port_width") ||
        !pair_to_units(tapered_width, tw, "tapered_width") || !pair_to_units(separation, sep, "port_separation") ||
        !to_units(length, l, "length") || !to_units(width, w, "width"))
        return nullptr;
    zolt::StructureList structures;
    zolt::make_mmi(l, w, num_ports, pl, pw, tw, sep, structures);
    return structure_list(structures);
}

PyObject* grating_function(PyObject*, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"period",       "num_periods", "width", "fill_factor",
                                     "taper_length", "taper_width", nullptr};
    double period = 0.0, width = 0.0, taper_length = 0.0, taper_width = 0.0;
    long long num_periods = 0;
    // Stays null when the argument is omitted, which make_fill_factor turns into the constant 0.5.
    PyObject* fill_factor = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "dLd|Odd:grating", const_cast<char**>(keywords), &period,
                                     &num_periods, &width, &fill_factor, &taper_length, &taper_width))
        return nullptr;
    zolt::Expression expression;
    // The expression must be complete and compiled before make_grating receives it, so errors in
    // the fill factor surface before any tooth is made.
    if (!make_fill_factor(expression, fill_factor)) return nullptr;
    std::int64_t p = 0, w = 0, tl = 0, tw = 0;
    if (!to_units(period, p, "period") || !to_units(width, w, "width") ||
        !to_units(taper_length, tl, "taper_length") || !to_units(taper_width, tw, "taper_width"))
        return nullptr;
    zolt::ErrorHandler error;
    zolt::StructureList structures;
    zolt::make_grating(p, num_periods, w, expression, tl, tw, error, structures);
    // Errors met while building take priority: the structures made so far are dropped and an
    // exception is raised instead of returning a partial grating.
    if (raise_error_handler(error)) return nullptr;
    return structure_list(structures);
}

// Takes gaps and widths tooth by tooth instead of a period and a fill factor, so it needs no
// expression and no error handler. The two lists are brought to equal length before conversion.
PyObject* apodized_grating_function(PyObject*, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"teeth_gaps", "teeth_widths", "width", "taper_length", "taper_width", nullptr};
    PyObject *gaps_arg = nullptr, *widths_arg = nullptr;
    double width = 0.0, taper_length = 0.0, taper_width = 0.0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOd|dd:apodized_grating", const_cast<char**>(keywords), &gaps_arg,
                                     &widths_arg, &width, &taper_length, &taper_width))
        return nullptr;
    std::vector<double> gaps = parse_scalar_sequence(gaps_arg, "teeth_gaps", true);
    if (PyErr_Occurred()) return nullptr;
    std::vector<double> widths = parse_scalar_sequence(widths_arg, "teeth_widths", true);
    if (PyErr_Occurred()) return nullptr;
    // Empty lists have to be refused before the padding, which leaves them empty and so could not
    // bring both lists to the same length.
    if (gaps.empty()) {
        PyErr_SetString(PyExc_RuntimeError, "Length of teeth spacings must be > 0.");
        return nullptr;
    }
    if (widths.empty()) {
        PyErr_SetString(PyExc_RuntimeError, "Length of teeth widths must be > 0.");
        return nullptr;
    }
    // The longer list sets the number of teeth. Gaps of (0.2, 0.3, 0.4) with a single width of 0.5
    // give count 3 and widths of (0.5, 0.5, 0.5).
    const std::size_t count = std::max(gaps.size(), widths.size());
    pad_to(gaps, count);
    pad_to(widths, count);
    std::vector<std::int64_t> g, t;
    std::int64_t w = 0, tl = 0, tw = 0;
    if (!to_units_all(gaps, g, "teeth_gaps") || !to_units_all(widths, t, "teeth_widths") ||
        !to_units(width, w, "width") || !to_units(taper_length, tl, "taper_length") ||
        !to_units(taper_width, tw, "taper_width"))
        return nullptr;
    zolt::StructureList structures;
    // Gaps come before widths. Both vectors have the same type, so exchanging them would still
    // compile.
    zolt::make_apodized_grating(g, t, w, tl, tw, structures);
    return structure_list(structures);
}

// Unlike the straight gratings, this binding does no conversion to database units: every length
// reaches the core generator as the double the caller gave.
PyObject* focused_grating_function(PyObject*, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"wavelength", "period", "n_sin",       "focal_length", "length",
                                     "width",      "angle",  "input_width", "fill_factor",  nullptr};
    double wavelength = 0.0, period = 0.0, n_sin = 0.0, focal_length = 0.0, length = 0.0;
    PyObject *width = nullptr, *angle = nullptr, *input_width_arg = nullptr, *fill_factor = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "ddddd|OOOO:focused_grating", const_cast<char**>(keywords),
                                     &wavelength, &period, &n_sin, &focal_length, &length, &width, &angle,
                                     &input_width_arg, &fill_factor))
        return nullptr;
    double value = 0.0, input_width = 0.0;
    bool angle_given = false, input_width_given = false;
    // Both optional arguments are settled before the expression is compiled, so a missing or
    // doubled width and angle is reported ahead of a faulty fill factor.
    if (!width_or_angle(width, angle, value, angle_given)) return nullptr;
    if (!optional_input_width(input_width_arg, input_width, input_width_given)) return nullptr;
    zolt::Expression expression;
    if (!make_fill_factor(expression, fill_factor)) return nullptr;
    zolt::ErrorHandler error;
    zolt::StructureList structures;
    // value means an angle or a width depending on angle_given, and input_width counts only along
    // with its own flag, so the flags and numbers have to be passed on together.
    zolt::make_focused_grating(angle_given, input_width_given, expression, error, wavelength, period, n_sin,
                               focal_length, length, value, input_width, structures);
    if (raise_error_handler(error)) return nullptr;
    return structure_list(structures);
}

// Combines the list handling of apodized_grating with the width and angle handling of
// focused_grating. A third list, n_eff, is padded along with the other two, and all values stay
// real numbers.
PyObject* apodized_focused_grating_function(PyObject*, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"teeth_gaps", "teeth_widths", "n_eff",       "n_sin", "focal_length",
                                     "width",      "angle",        "input_width", nullptr};
    PyObject *gaps_arg = nullptr, *widths_arg = nullptr, *n_eff_arg = nullptr;
    double n_sin = 0.0, focal_length = 0.0;
    PyObject *width = nullptr, *angle = nullptr, *input_width_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOOdd|OOO:apodized_focused_grating", const_cast<char**>(keywords),
                                     &gaps_arg, &widths_arg, &n_eff_arg, &n_sin, &focal_length, &width, &angle,
                                     &input_width_arg))
        return nullptr;
    double value = 0.0, input_width = 0.0;
    bool angle_given = false, input_width_given = false;
    if (!width_or_angle(width, angle, value, angle_given)) return nullptr;
    if (!optional_input_width(input_width_arg, input_width, input_width_given)) return nullptr;
    std::vector<double> widths = parse_scalar_sequence(widths_arg, "teeth_widths", true);
    if (PyErr_Occurred()) return nullptr;
    std::vector<double> gaps = parse_scalar_sequence(gaps_arg, "teeth_gaps", true);
    if (PyErr_Occurred()) return nullptr;
    std::vector<double> n_eff = parse_scalar_sequence(n_eff_arg, "n_eff", true);
    if (PyErr_Occurred()) return nullptr;
    // Picks the message for the first empty list in the order gaps, widths, n_eff, so several
    // empty lists still raise one error. All three are parsed by then, which means a parsing error
    // comes first.
    const char* empty = gaps.empty()    ? "Length of teeth spacings must be > 0."
                        : widths.empty() ? "Length of teeth widths must be > 0."
                        : n_eff.empty()  ? "Length of n_eff must be > 0."
                                         : nullptr;
    if (empty) {
        PyErr_SetString(PyExc_RuntimeError, empty);
        return nullptr;
    }
    // With 4 gaps, 1 width and 2 indices the count is 4: the width is repeated four times and the
    // second index fills places three and four.
    const std::size_t count = std::max({gaps.size(), widths.size(), n_eff.size()});
    pad_to(gaps, count);
    pad_to(widths, count);
    pad_to(n_eff, count);
    zolt::ErrorHandler error;
    zolt::StructureList structures;
    zolt::make_apodized_focused_grating(gaps, widths, n_eff, angle_given, input_width_given, n_sin, focal_length,
                                        value, input_width, error, structures);
    // The handler is tested before the list is built, so a failed generation never returns part of
    // a grating.
    if (raise_error_handler(error)) return nullptr;
    return structure_list(structures);
}

// Turns the marker lengths and steps into one list of markers. The initial values below are the
// defaults of the optional arguments, because the parser leaves the variable of an omitted
// argument untouched.
PyObject* ruler_function(PyObject*, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"unit",
                                     "minor_marker_length",
                                     "marker_width",
                                     "num_markers",
                                     "medium_marker_steps",
                                     "medium_marker_length",
                                     "major_marker_steps",
                                     "major_marker_length",
                                     "triangular_marker",
                                     nullptr};
    double unit = 0.0, minor_length = 0.0, marker_width = 0.0, medium_length = 0.0, major_length = 0.0;
    int num_markers = 11, medium_steps = 5, major_steps = 10, triangular = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "ddd|iididp:ruler", const_cast<char**>(keywords), &unit,
                                     &minor_length, &marker_width, &num_markers, &medium_steps, &medium_length,
                                     &major_steps, &major_length, &triangular))
        return nullptr;
    if (!check_count(num_markers, "num_markers")) return nullptr;
    // Zero stands for a length derived from the minor one: a minor length of 10 gives 15 for
    // medium and 20 for major. This happens in the caller's units, before conversion, so the
    // products are formed from the unrounded minor length.
    if (medium_length == 0) medium_length = 1.5 * minor_length;
    if (major_length == 0) major_length = 2 * minor_length;
    std::int64_t u = 0, minor = 0, medium = 0, major = 0, w = 0;
    if (!to_units(unit, u, "unit") || !to_units(minor_length, minor, "minor_marker_length") ||
        !to_units(medium_length, medium, "medium_marker_length") ||
        !to_units(major_length, major, "major_marker_length") || !to_units(marker_width, w, "marker_width"))
        return nullptr;
    zolt::StructureList structures;
    // The order differs from the Python signature: major comes before medium, for the steps as
    // well as the lengths, and minor comes last. Neighbouring arguments share a type, so the
    // compiler would not notice a swap.
    zolt::make_ruler(u, num_markers, major_steps, medium_steps, major, medium, minor, w, triangular != 0, structures);
    return structure_list(structures);
}

// Builds both scales in one call and returns them as a tuple of two lists, main scale first.
PyObject* vernier_scale_function(PyObject*, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"unit", "marker_length", "marker_width", "divider", "gap", "triangular_marker",
                                     nullptr};
    double unit = 0.0, marker_length = 0.0, marker_width = 0.0, gap = 0.0;
    int divider = 10, triangular = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "ddd|idp:vernier_scale", const_cast<char**>(keywords), &unit,
                                     &marker_length, &marker_width, &divider, &gap, &triangular))
        return nullptr;
    if (!check_count(divider, "divider")) return nullptr;
    // The tuple is created before the conversions, so each later failure path has to release it.
    PyObject* result = PyTuple_New(2);
    if (!result) return nullptr;
    std::int64_t u = 0, l = 0, w = 0, g = 0;
    if (!to_units(unit, u, "unit") || !to_units(marker_length, l, "marker_length") ||
        !to_units(marker_width, w, "marker_width") || !to_units(gap, g, "gap")) {
        Py_DECREF(result);
        return nullptr;
    }
    std::pair<zolt::StructureList, zolt::StructureList> scales;
    zolt::make_vernier_scale(u, divider, l, w, g, triangular != 0, scales);
    PyObject* main_scale = structure_list(scales.first);
    // The second list is built only if the first succeeded, because no further objects should be
    // created while an exception is pending.
    PyObject* secondary_scale = main_scale ? structure_list(scales.second) : nullptr;
    if (!main_scale || !secondary_scale) {
        // Whenever this branch is taken, secondary_scale is null, so only the main list and the
        // tuple can need releasing.
        Py_XDECREF(main_scale);
        Py_DECREF(result);
        return nullptr;
    }
    // The tuple takes over both references, so neither list is released here after this point.
    PyTuple_SET_ITEM(result, 0, main_scale);
    PyTuple_SET_ITEM(result, 1, secondary_scale);
    return result;
}

// CPython reads the first line, up to the "--" marker, as the signature shown by inspect and help.
// The extern keyword gives the constant external linkage, which a const at namespace scope would
// otherwise lack.
extern const char linear_taper_function_doc[] =
    "linear_taper(length, widths)\n--\n\n"
    "Create a linear taper.\n\n"
    "Args:\n"
    "    length (float): Taper length.\n"
    "    widths (float | tuple[float, float]): Widths at the start and at the end of the taper. A\n"
    "      single value gives the same width at both ends.\n\n"
    "Returns:\n"
    "    Polygon | None: Taper along the x axis from x = 0, or ``None`` for degenerate dimensions.\n";

extern const char cross_function_doc[] =
    "cross(arm_length, arm_width)\n--\n\n"
    "Create an equal-armed cross.\n\n"
    "Args:\n"
    "    arm_length (float): Length of each arm measured from the center.\n"
    "    arm_width (float): Width of the arms.\n\n"
    "Returns:\n"
    "    Polygon | None: Cross centered at the origin, or ``None`` for degenerate dimensions.\n";

extern const char mmi_function_doc[] =
    "mmi(length, width, num_ports, port_length, port_width, tapered_width=None, port_separation=None)\n--\n\n"
    "Create an MxN MMI.\n\n"
    "Args:\n"
    "    length (float): Length of the MMI body along x.\n"
    "    width (float): Width of the MMI body along y.\n"
    "    num_ports (int | tuple[int, int]): Number of ports on each side.\n"
    "    port_length (float | tuple[float, float]): Length of the port sections.\n"
    "    port_width (float | tuple[float, float]): Width of the ports at their outer end.\n"
    "    tapered_width (float | tuple[float, float]): Width of the ports where they meet the body. If\n"
    "      ``None``, the same as ``port_width``.\n"
    "    port_separation (float | tuple[float, float]): Distance between neighbouring port centers.\n"
    "      If ``None``, the ports are spread evenly over the body width.\n\n"
    "Returns:\n"
    "    list[Rectangle | Polygon]: The body followed by the ports of the left and right sides, each\n"
    "    side from bottom to top.\n\n"
    "Note:\n"
    "    ``num_ports``, ``port_separation``, ``port_length``, ``port_width`` and ``tapered_width`` can\n"
    "    each be a sequence of 2 values (one per side) or a single value for both sides.\n";

// The default of 0.5 in this signature is set in make_fill_factor, not in grating_function, and
// focused_grating shares it.
extern const char grating_function_doc[] =
    "grating(period, num_periods, width, fill_factor=0.5, taper_length=0, taper_width=0)\n--\n\n"
    "Create a linear grating.\n\n"
    "Args:\n"
    "    period (float): Distance between adjacent teeth centers.\n"
    "    num_periods (int): Number of grating periods.\n"
    "    width (float): Lateral grating width.\n"
    "    fill_factor (float | str | Expression): Fraction of the period filled by each tooth. A string\n"
    "      or expression may vary it along the grating through the parameter ``u`` from 0 to 1.\n"
    "    taper_length (float): Length of an optional linear taper ending at the grating.\n"
    "    taper_width (float): Width of the taper at its start.\n\n"
    "Returns:\n"
    "    list[Rectangle | Polygon]: The taper polygon (if any) followed by one rectangle per tooth.\n";

extern const char apodized_grating_function_doc[] =
    "apodized_grating(teeth_gaps, teeth_widths, width, taper_length=0, taper_width=0)\n--\n\n"
    "Create an apodized grating.\n\n"
    "Args:\n"
    "    teeth_gaps (float | Sequence[float]): Gaps before each tooth.\n"
    "    teeth_widths (float | Sequence[float]): Widths of the teeth.\n"
    "    width (float): Lateral grating width.\n"
    "    taper_length (float): Length of an optional linear taper ending at the grating.\n"
    "    taper_width (float): Width of the taper at its start.\n\n"
    "Returns:\n"
    "    list[Rectangle | Polygon]: The taper polygon (if any) followed by one rectangle per tooth.\n\n"
    "Note:\n"
    "    The longer of ``teeth_gaps`` and ``teeth_widths`` sets the number of teeth; the shorter is\n"
    "    lengthened by repeating its last element.\n";

// Width and angle both show None as their default, yet a call that gives neither raises
// ValueError, as does one that gives both.
extern const char focused_grating_function_doc[] =
    "focused_grating(wavelength, period, n_sin, focal_length, length, width=None, angle=None, "
    "input_width=None, fill_factor=0.5)\n--\n\n"
    "Create a focused grating.\n\n"
    "Args:\n"
    "    wavelength (float): Central design wavelength.\n"
    "    period (float): Distance between adjacent teeth centers.\n"
    "    n_sin (float): Product of the free-space index and the sine of the input wave angle measured\n"
    "      from the surface normal (0 for normal illumination).\n"
    "    focal_length (float): Distance between the focal point and the start of the grating.\n"
    "    length (float): Grating length (proportional to the number of teeth).\n"
    "    width (float): Lateral width for a rectangular-shaped grating.\n"
    "    angle (float): Opening angle for a circular-section shape. Only one of ``width`` and\n"
    "      ``angle`` can be given.\n"
    "    input_width (float): Width at which the input taper region ends.\n"
    "    fill_factor (float | str | Expression): As for ``grating``.\n\n"
    "Returns:\n"
    "    list[Circle | Polygon]: The input region (if any) followed by one circle per tooth.\n";

// Negative widths pass through the binding unchanged, and padding repeats them too: widths of
// (0.3, -1) with four gaps become (0.3, -1, -1, -1), which leaves a single tooth.
extern const char apodized_focused_grating_function_doc[] =
    "apodized_focused_grating(teeth_gaps, teeth_widths, n_eff, n_sin, focal_length, width=None, "
    "angle=None, input_width=None)\n--\n\n"
    "Create an apodized focused grating.\n\n"
    "Args:\n"
    "    teeth_gaps (float | Sequence[float]): Spacings between teeth edges.\n"
    "    teeth_widths (float | Sequence[float]): Tooth widths along the axis from the focal point; a\n"
    "      negative width creates no tooth.\n"
    "    n_eff (float | Sequence[float]): Effective index of the cylindrical wave in the grating\n"
    "      region for each tooth.\n"
    "    n_sin (float): Product of the free-space index and the sine of the input wave angle.\n"
    "    focal_length (float): Distance between the focal point and the start of the grating.\n"
    "    width (float): Lateral width for a rectangular-shaped grating.\n"
    "    angle (float): Opening angle for a circular-section shape.\n"
    "    input_width (float): Width at which the input taper region ends.\n\n"
    "Returns:\n"
    "    list[Circle | Polygon]: The input region (if any) followed by one circle per tooth.\n\n"
    "Note:\n"
    "    The longest of the three sequences sets the number of teeth; the shorter ones are lengthened\n"
    "    by repeating their last element.\n";

// The defaults 11, 5 and 10 repeat the initial values in ruler_function, and the two zero lengths
// are the marks it replaces with multiples of the minor length.
extern const char ruler_function_doc[] =
    "ruler(unit, minor_marker_length, marker_width, num_markers=11, medium_marker_steps=5, "
    "medium_marker_length=0, major_marker_steps=10, major_marker_length=0, triangular_marker=False)\n--\n\n"
    "Create a ruler.\n\n"
    "Args:\n"
    "    unit (float): Distance between markers.\n"
    "    minor_marker_length (float): Length of the minor markers.\n"
    "    marker_width (float): Width of all markers.\n"
    "    num_markers (int): Number of markers.\n"
    "    medium_marker_steps (int): Steps between medium markers (0 disables them).\n"
    "    medium_marker_length (float): Length of the medium markers. If 0, 1.5 times the minor length.\n"
    "    major_marker_steps (int): Steps between major markers (0 disables them).\n"
    "    major_marker_length (float): Length of the major markers. If 0, twice the minor length.\n"
    "    triangular_marker (bool): Use triangles pointing at the axis instead of rectangles.\n\n"
    "Returns:\n"
    "    list[Rectangle | Polygon]: The markers in order along x.\n";

// With unit=1 and the default divider of 10 the Vernier constant is 0.1. That default is repeated
// from vernier_scale_function, so both must change together.
extern const char vernier_scale_function_doc[] =
    "vernier_scale(unit, marker_length, marker_width, divider=10, gap=0, triangular_marker=False)\n--\n\n"
    "Create a Vernier scale.\n\n"
    "Args:\n"
    "    unit (float): Distance between the markers of the main scale.\n"
    "    marker_length (float): Length of the markers.\n"
    "    marker_width (float): Width of the markers.\n"
    "    divider (int): Sets the Vernier constant ``unit / divider``.\n"
    "    gap (float): Distance between the two scales.\n"
    "    triangular_marker (bool): Use triangles pointing at the axis instead of rectangles.\n\n"
    "Returns:\n"
    "    tuple[list[Rectangle | Polygon], list[Rectangle | Polygon]]: The main scale (above the axis)\n"
    "    and the secondary scale (below it), each in order of increasing x.\n";

}  // namespace quarvane

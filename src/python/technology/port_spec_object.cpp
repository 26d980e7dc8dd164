// The Python type PortSpec: constructor, attributes, the cross-section methods and copies.
#include "python/technology/port_spec_object.h"

#include <array>
#include <cmath>
#include <string>

#include "core/technology/impedance.h"
#include "core/geometry/polygon.h"
#include "core/geometry/structure.h"
#include "core/paths/path.h"
#include "core/ports/port.h"
#include "python/base/converters.h"
#include "python/paths/interpolator_object.h"
#include "python/technology/layer_spec_object.h"
#include "python/paths/path_object.h"
#include "python/base/py_ref.h"
#include "python/geometry/structure_methods.h"
#include "python/base/whole_copy.h"
#include "python/base/wrapper_registry.h"

namespace quarvane {

// port_spec_type is defined at the end of the namespace because its initialiser needs the method
// and attribute tables, while other_spec already needs its address for a type check. This
// declaration bridges the two.
extern PyTypeObject port_spec_type;
extern PyTypeObject interpolator_type;

namespace {

// An impedance holds one value sequence per mode: beyond this many modes one assignment
// could ask for gigabytes, so such counts are refused while an impedance is present.
constexpr std::uint32_t max_impedance_modes = 65536;

// Shared by parse_polarization and polarization_set, so a wrong string and a value that is not a
// string at all give the same ValueError.
const char* const polarization_message = "Argument 'polarization' must be 'TE', 'TM', or None.";

// Width-like lengths: x * 100000 + 0.5 truncated (they are never negative).
bool length_to_database(double x, std::int64_t& out, const char* name) {
    // Adding 0.5 before the cast rounds to the nearest database unit. For example 1.000006 becomes
    // 100000.6 + 0.5 = 100001.1 and is stored as 100001, where a bare cast would give 100000. The
    // trick rounds correctly only for values that are not negative, which callers check first.
    const double scaled = x * database_units_per_unit + 0.5;
    // The comparison is written negated so that NaN, for which any comparison is false, is refused
    // together with infinities and values that are too large. The test must come before the cast,
    // because converting such a double to an integer is undefined behaviour.
    if (!(std::fabs(scaled) < static_cast<double>(zolt::max_database_coordinate))) return refuse_length(name);
    out = static_cast<std::int64_t>(scaled);
    return true;
}

// For lengths that may be negative, such as offsets and limits, where the add-and-truncate
// rounding of length_to_database would go wrong. The intermediate long is there because
// to_database_units writes a long, while the specification stores 64-bit integers. The output
// stays untouched on failure.
bool offset_to_database(double x, std::int64_t& out, const char* name) {
    long value = 0;
    if (!to_database_units(x, value, name)) return false;
    out = value;
    return true;
}

// None, "", "None": 0; "TE"/"te": 1; "TM"/"tm": 2.
bool parse_polarization(const char* text, std::int32_t& code) {
    // A null pointer stands for None, both from the constructor's "z" format and from
    // polarization_set. Accepting the empty string as well means the value polarization_get
    // returns for an unset polarization can be assigned back.
    if (!text || !*text || std::string_view(text) == "None") {
        code = zolt::NoPolarization;
        return true;
    }
    std::string_view t(text);
    // Only the all-upper and all-lower spellings match, so "Te" falls through to the ValueError.
    if (t == "TE" || t == "te") code = zolt::TEPolarization;
    else if (t == "TM" || t == "tm") code = zolt::TMPolarization;
    else {
        PyErr_SetString(PyExc_ValueError, polarization_message);
        return false;
    }
    return true;
}

// Stores the limits in ascending order whatever order they were given in: (2, -1) ends up as
// -100000 and 200000 database units. Both values are converted before either is written, so a
// failure leaves the output array as it was.
bool parse_limits(PyObject* object, std::int64_t limits[2]) {
    zolt::RealVector v = parse_vector2(object, "limits", true);
    // The returned vector has no way to signal failure, so the pending Python error is what tells
    // a bad argument from a valid result.
    if (PyErr_Occurred()) return false;
    std::int64_t a = 0, b = 0;
    if (!offset_to_database(v.x, a, "limits") || !offset_to_database(v.y, b, "limits")) return false;
    limits[0] = std::min(a, b);
    limits[1] = std::max(a, b);
    return true;
}

// Reads a sequence of points and converts it to database units. As with parse_limits, a failed
// read shows only through the pending Python error, which must be tested before the points are
// used.
bool parse_points(PyObject* object, const char* name, std::vector<zolt::IntVector>& out) {
    std::vector<zolt::RealVector> points = parse_sequence(object, name, true);
    if (PyErr_Occurred()) return false;
    return to_database_points(points, out, name);
}

// Accepts either a structure, whose outline becomes the path, or a plain sequence of points. The
// structure is tried first, and anything that does not yield one is read as points.
bool parse_current_path(PyObject* object, std::vector<zolt::IntVector>& out) {
    std::shared_ptr<zolt::Structure> structure = structure_from_python(object);
    if (!structure) return parse_points(object, "current_path", out);
    zolt::ErrorHandler error;
    zolt::Polygon polygon = structure->to_polygon(error);
    if (raise_error_handler(error)) return false;
    // The path is one list of vertices, so it can hold the outer outline but has no place for the
    // outlines of holes. Such a structure is refused instead of losing its holes silently.
    if (!polygon.holes.empty()) {
        PyErr_SetString(PyExc_RuntimeError, "Structures used as current paths cannot contain holes.");
        return false;
    }
    out = polygon.vertices;
    return true;
}

// Builds a tuple of two floats. The second float is created only if the first succeeded, so the
// single test on the second covers both failures. PyTuple_Pack takes its own references, and the
// PyRefs drop theirs on return.
PyObject* lengths_tuple(double a, double b) {
    PyRef first(PyFloat_FromDouble(a));
    PyRef second(first ? PyFloat_FromDouble(b) : nullptr);
    return second ? PyTuple_Pack(2, first.borrow(), second.borrow()) : nullptr;
}

// Fills a new specification on the side and hands it to the Python object only as the last step.
// An error on the way therefore returns -1 without changing the object, even when __init__ is
// called again on one that already has a core.
int port_spec_init(PyObject* self, PyObject* args, PyObject* kwds) {
    // The order here must match the format string and the variable addresses in the call below,
    // since PyArg_ParseTupleAndKeywords pairs them by position. The signature in tp_doc has to
    // follow too.
    static const char* keywords[] = {"description",  "width",        "limits",          "num_modes",
                                     "polarization", "target_neff",  "path_profiles",   "added_solver_modes",
                                     "voltage_path", "current_path", "default_radius",  "impedance",
                                     nullptr};
    // Arguments that the caller omits are not written by the parser, so these initial values are
    // the real defaults and should agree with the signature in tp_doc.
    const char* description = nullptr;
    double width = 0.0;
    PyObject* limits_arg = nullptr;
    int num_modes = 1;
    const char* polarization_text = nullptr;
    double target_neff = 1.0;
    PyObject* profiles_arg = nullptr;
    int added_solver_modes = 0;
    PyObject* voltage_arg = Py_None;
    PyObject* current_arg = Py_None;
    double default_radius = 0.0;
    PyObject* impedance_arg = Py_None;
    // The first three arguments are required and those after the bar are optional. The "z" format
    // lets polarization be None, which arrives as a null pointer, while "s" refuses None for the
    // description.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "sdO|izdOiOOdO:PortSpec", const_cast<char**>(keywords),
                                     &description, &width, &limits_arg, &num_modes, &polarization_text,
                                     &target_neff, &profiles_arg, &added_solver_modes, &voltage_arg, &current_arg,
                                     &default_radius, &impedance_arg))
        return -1;
    // Negated so that NaN is refused along with zero and negative widths.
    if (!(width > 0.0)) {
        PyErr_SetString(PyExc_ValueError, "Argument 'width' must be positive.");
        return -1;
    }
    // NaN is not less than zero and gets past this test. It is stopped further down, where
    // length_to_database refuses it.
    if (default_radius < 0.0) {
        PyErr_SetString(PyExc_ValueError, "Argument 'default_radius' cannot be negative.");
        return -1;
    }
    try {
        auto spec = std::make_shared<zolt::PortSpec>();
        if (!parse_limits(limits_arg, spec->limits)) return -1;
        // Checked while the value is still a signed int. After the cast to an unsigned type a
        // negative count would look like a very large one, and the impedance conversion below
        // already uses that cast.
        if (num_modes < 1) {
            PyErr_SetString(PyExc_ValueError, "Argument 'num_modes' must be positive.");
            return -1;
        }
        if (added_solver_modes < 0) {
            PyErr_SetString(PyExc_ValueError, "Argument 'added_solver_modes' cannot be negative.");
            return -1;
        }
        if (!parse_polarization(polarization_text, spec->polarization)) return -1;
        // With false, an omitted argument or None means no profiles. The attribute setter passes
        // true and refuses None.
        if (!parse_path_profiles(profiles_arg, false, spec->path_profiles)) return -1;
        // Giving any one of the three arguments makes the specification electrical. With only an
        // impedance, for example, both paths stay empty but the electrical part exists, and
        // classification reports "electrical".
        if (voltage_arg != Py_None || current_arg != Py_None || impedance_arg != Py_None) {
            auto electrical = std::make_shared<zolt::ElectricalSpec>();
            if (voltage_arg != Py_None && !parse_points(voltage_arg, "voltage_path", electrical->voltage_path))
                return -1;
            if (current_arg != Py_None && !parse_current_path(current_arg, electrical->current_path)) return -1;
            // Called even when no impedance was given, because for None it succeeds and leaves the
            // pointer empty. The mode count is passed so that the interpolator matches it from the
            // start.
            if (!impedance_from_python(impedance_arg, static_cast<std::uint32_t>(num_modes), electrical->impedance))
                return -1;
            // The attribute setters never create this part, they only change one that exists.
            // Whether a specification is optical or electrical is thus settled here.
            spec->electrical_spec = std::move(electrical);
        }
        spec->description = description;
        if (!length_to_database(width, spec->width, "width") ||
            !length_to_database(default_radius, spec->default_radius, "default_radius"))
            return -1;
        spec->num_modes = static_cast<std::uint32_t>(num_modes);
        spec->added_solver_modes = static_cast<std::uint32_t>(added_solver_modes);
        spec->target_neff = target_neff;
        // Must stay after the last check that can fail, since it is the step that makes the new
        // specification visible to Python.
        set_core<PortSpecObject>(self, std::move(spec));
    } catch (const std::bad_alloc&) {
        // A C++ exception must not leave a function that the interpreter calls through a C
        // function pointer, so running out of memory is turned into a Python MemoryError.
        PyErr_NoMemory();
        return -1;
    }
    return 0;
}

// ---- Attributes

zolt::PortSpec* spec_for_set(PyObject* self, PyObject* value, const char* name) {
    // Python calls a setter with a null value for "del spec.width". Refusing that first lets the
    // setters use the value without a null test of their own. A null result means the setter must
    // return -1 at once.
    if (refuse_deletion(value, name)) return nullptr;
    return core_of<PortSpecObject>(self);
}

// The classification is not stored. It follows from whether the electrical part exists, so the two
// cannot disagree.
PyObject* classification_get(PyObject* self, void*) {
    auto* spec = core_of<PortSpecObject>(self);
    if (!spec) return nullptr;
    return PyUnicode_FromString(spec->electrical_spec ? "electrical" : "optical");
}

PyObject* description_get(PyObject* self, void*) {
    auto* spec = core_of<PortSpecObject>(self);
    return spec ? text_to_python(spec->description) : nullptr;
}
int description_set(PyObject* self, PyObject* value, void*) {
    auto* spec = spec_for_set(self, value, "description");
    if (!spec) return -1;
    if (!PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "Argument 'description' must be str, not %.200s.", Py_TYPE(value)->tp_name);
        return -1;
    }
    // The pointer refers to a buffer owned by the str object, and the assignment below copies the
    // text out of it.
    const char* text = PyUnicode_AsUTF8(value);
    if (!text) return -1;
    spec->description = text;  // up to the first NUL character
    return 0;
}

PyObject* width_get(PyObject* self, void*) {
    auto* spec = core_of<PortSpecObject>(self);
    return spec ? PyFloat_FromDouble(from_database_units(spec->width)) : nullptr;
}
int width_set(PyObject* self, PyObject* value, void*) {
    auto* spec = spec_for_set(self, value, "width");
    if (!spec) return -1;
    double x = PyFloat_AsDouble(value);
    // PyFloat_AsDouble returns -1.0 on failure, but -1.0 is also an ordinary number, so the error
    // flag decides. A genuine -1.0 goes on to the range check and gets the ValueError there. The
    // other float setters use the same test.
    if (x == -1.0 && PyErr_Occurred()) return -1;
    if (!(x > 0.0)) {
        PyErr_SetString(PyExc_ValueError, "Argument 'width' must be positive.");
        return -1;
    }
    // Converted into a local first, so a width that is out of range leaves the old one in place.
    std::int64_t v = 0;
    if (!length_to_database(x, v, "width")) return -1;
    spec->width = v;
    return 0;
}

PyObject* default_radius_get(PyObject* self, void*) {
    auto* spec = core_of<PortSpecObject>(self);
    return spec ? PyFloat_FromDouble(from_database_units(spec->default_radius)) : nullptr;
}
int default_radius_set(PyObject* self, PyObject* value, void*) {
    auto* spec = spec_for_set(self, value, "default_radius");
    if (!spec) return -1;
    double x = PyFloat_AsDouble(value);
    if (x == -1.0 && PyErr_Occurred()) return -1;
    // As in the constructor, zero is allowed and NaN is left for length_to_database to refuse.
    if (x < 0.0) {
        PyErr_SetString(PyExc_ValueError, "Argument 'default_radius' cannot be negative.");
        return -1;
    }
    std::int64_t v = 0;
    if (!length_to_database(x, v, "default_radius")) return -1;
    spec->default_radius = v;
    return 0;
}

PyObject* limits_get(PyObject* self, void*) {
    auto* spec = core_of<PortSpecObject>(self);
    if (!spec) return nullptr;
    return pair_to_array(from_database_units_mul(spec->limits[0]), from_database_units_mul(spec->limits[1]));
}
int limits_set(PyObject* self, PyObject* value, void*) {
    auto* spec = spec_for_set(self, value, "limits");
    if (!spec) return -1;
    // parse_limits fills this local pair, and the specification is changed only after it succeeds.
    // The old limits survive a bad argument, and the new ones are stored in ascending order.
    std::int64_t limits[2];
    if (!parse_limits(value, limits)) return -1;
    spec->limits[0] = limits[0];
    spec->limits[1] = limits[1];
    return 0;
}

// Reads an int within an inclusive range. An int too large for a C long fails inside PyLong_AsLong
// with OverflowError, while one that fits but lies outside the range gets ValueError. On failure n
// may already have been overwritten, so callers pass a local.
bool long_in_range(PyObject* value, long lo, long hi, long& n) {
    n = PyLong_AsLong(value);
    if (n == -1 && PyErr_Occurred()) return false;
    if (n < lo || n > hi) {
        PyErr_SetString(PyExc_ValueError, "Value out of range.");
        return false;
    }
    return true;
}

PyObject* num_modes_get(PyObject* self, void*) {
    auto* spec = core_of<PortSpecObject>(self);
    return spec ? PyLong_FromUnsignedLong(spec->num_modes) : nullptr;
}
int num_modes_set(PyObject* self, PyObject* value, void*) {
    auto* spec = spec_for_set(self, value, "num_modes");
    if (!spec) return -1;
    long n = 0;
    // The upper bound is the largest 32-bit unsigned value, so the cast below loses nothing. Zero
    // is refused because a port needs at least one mode, as in the constructor.
    if (!long_in_range(value, 1, 4294967295L, n)) return -1;
    const auto modes = static_cast<std::uint32_t>(n);
    // The impedance holds values per mode and must change together with the count. The resized one
    // is prepared here first, and nothing in the specification changes until that has worked.
    std::shared_ptr<zolt::Interpolator> resized;
    if (spec->electrical_spec && spec->electrical_spec->impedance) {
        // The tighter bound applies only when an impedance exists: 70000 modes are accepted on a
        // specification without one and refused on a specification with one.
        if (modes > max_impedance_modes) {
            PyErr_SetString(PyExc_ValueError, "Value out of range.");
            return -1;
        }
        if (!guarded_run([&] { resized = zolt::impedance_resized(*spec->electrical_spec->impedance, modes); }))
            return -1;
    }
    // From here on nothing can fail, so the count and the impedance cannot end up out of step. An
    // empty pointer means there was no impedance to resize.
    spec->num_modes = modes;
    if (resized) spec->electrical_spec->impedance = std::move(resized);
    return 0;
}

PyObject* added_modes_get(PyObject* self, void*) {
    auto* spec = core_of<PortSpecObject>(self);
    return spec ? PyLong_FromUnsignedLong(spec->added_solver_modes) : nullptr;
}
int added_modes_set(PyObject* self, PyObject* value, void*) {
    auto* spec = spec_for_set(self, value, "added_solver_modes");
    if (!spec) return -1;
    long n = 0;
    // The upper bound equals the largest 32-bit signed int, the type the constructor parses this
    // argument into, so both ways of setting it accept the same range. Unlike the number of modes,
    // zero is valid.
    if (!long_in_range(value, 0, 2147483647L, n)) return -1;
    spec->added_solver_modes = static_cast<std::uint32_t>(n);
    return 0;
}

PyObject* polarization_get(PyObject* self, void*) {
    auto* spec = core_of<PortSpecObject>(self);
    if (!spec) return nullptr;
    // Any code other than TE or TM reads as an empty string, not None. parse_polarization accepts
    // that string, so the result can be assigned to another specification.
    return PyUnicode_FromString(spec->polarization == zolt::TEPolarization   ? "TE"
                                : spec->polarization == zolt::TMPolarization ? "TM"
                                                                             : "");
}
int polarization_set(PyObject* self, PyObject* value, void*) {
    auto* spec = spec_for_set(self, value, "polarization");
    if (!spec) return -1;
    const char* text = nullptr;
    // None skips the string handling and leaves text null, which parse_polarization reads as no
    // polarization. Other objects must be str, and a wrong type gets the same ValueError as a
    // wrong name.
    if (value != Py_None) {
        if (!PyUnicode_Check(value)) {
            PyErr_SetString(PyExc_ValueError, polarization_message);
            return -1;
        }
        text = PyUnicode_AsUTF8(value);
        if (!text) return -1;
    }
    std::int32_t code = 0;
    if (!parse_polarization(text, code)) return -1;
    spec->polarization = code;
    return 0;
}

PyObject* target_neff_get(PyObject* self, void*) {
    auto* spec = core_of<PortSpecObject>(self);
    return spec ? PyFloat_FromDouble(spec->target_neff) : nullptr;
}
int target_neff_set(PyObject* self, PyObject* value, void*) {
    auto* spec = spec_for_set(self, value, "target_neff");
    if (!spec) return -1;
    double x = PyFloat_AsDouble(value);
    if (x == -1.0 && PyErr_Occurred()) return -1;
    spec->target_neff = x;
    return 0;
}

// Returns a dict when the profiles are named and a list otherwise, the two forms that
// path_profiles_set also accepts. The container is built anew on each read, so appending to it
// does not change the specification; the attribute has to be assigned.
PyObject* path_profiles_get(PyObject* self, void*) {
    auto* spec = core_of<PortSpecObject>(self);
    if (!spec) return nullptr;
    const bool named = zolt::path_profiles_named(spec->path_profiles);
    PyRef result(named ? PyDict_New() : PyList_New(0));
    if (!result) return nullptr;
    for (const auto& [key, profile] : spec->path_profiles) {
        PyRef item(path_profile_to_tuple(profile));
        if (!item) return nullptr;
        if (named) {
            PyRef name(text_to_python(key));
            // PyDict_SetItem and PyList_Append take references of their own, so the PyRefs still
            // release theirs at the end of each pass. On an early return the partly filled
            // container is released the same way.
            if (!name || PyDict_SetItem(result.borrow(), name.borrow(), item.borrow()) < 0) return nullptr;
        } else if (PyList_Append(result.borrow(), item.borrow()) < 0) {
            return nullptr;
        }
    }
    return result.release();
}
int path_profiles_set(PyObject* self, PyObject* value, void*) {
    auto* spec = spec_for_set(self, value, "path_profiles");
    if (!spec) return -1;
    // Parsed into a local map because parse_path_profiles empties its output before reading.
    // Passing the stored map directly would lose the old profiles on a bad argument.
    zolt::PathProfileMap profiles;
    if (!parse_path_profiles(value, true, profiles)) return -1;
    spec->path_profiles = std::move(profiles);
    return 0;
}

// Common start of the setters for the voltage path, current path and impedance. An optical
// specification gets a RuntimeError instead of turning electrical. The returned pointer is still
// owned by the specification.
zolt::ElectricalSpec* electrical_for_set(PyObject* self, PyObject* value, const char* name) {
    auto* spec = spec_for_set(self, value, name);
    if (!spec) return nullptr;
    if (!spec->electrical_spec) {
        PyErr_Format(PyExc_RuntimeError, "'%s' can only be set on electrical port specs.", name);
        return nullptr;
    }
    return spec->electrical_spec.get();
}

// The member pointer chosen as template argument selects the path, so one getter serves both
// voltage_path and current_path in the attribute table.
template <std::vector<zolt::IntVector> zolt::ElectricalSpec::*Path>
PyObject* electrical_path_get(PyObject* self, void*) {
    auto* spec = core_of<PortSpecObject>(self);
    if (!spec) return nullptr;
    // Reading from an optical specification gives None, whereas setting the same attribute raises
    // an error.
    if (!spec->electrical_spec) Py_RETURN_NONE;
    PyObject* array = points_to_array((*spec->electrical_spec).*Path, unit_per_database_unit);
    // Returning null with no Python error set would surface as a SystemError, so an error is
    // supplied when the array could not be made and none is pending.
    if (!array && !PyErr_Occurred()) PyErr_SetString(PyExc_MemoryError, "Unable to create return array.");
    return array;
}

int voltage_path_set(PyObject* self, PyObject* value, void*) {
    auto* electrical = electrical_for_set(self, value, "voltage_path");
    if (!electrical) return -1;
    // Points are collected in a local vector and moved in at the end, so a failed read keeps the
    // old path. current_path_set works the same way.
    std::vector<zolt::IntVector> points;
    if (!parse_points(value, "voltage_path", points)) return -1;
    electrical->voltage_path = std::move(points);
    return 0;
}
int current_path_set(PyObject* self, PyObject* value, void*) {
    auto* electrical = electrical_for_set(self, value, "current_path");
    if (!electrical) return -1;
    std::vector<zolt::IntVector> points;
    if (!parse_points(value, "current_path", points)) return -1;
    electrical->current_path = std::move(points);
    return 0;
}

PyObject* impedance_get(PyObject* self, void*) {
    auto* spec = core_of<PortSpecObject>(self);
    if (!spec) return nullptr;
    // None covers two cases: an optical specification, and an electrical one that has paths but no
    // impedance.
    if (!spec->electrical_spec || !spec->electrical_spec->impedance) Py_RETURN_NONE;
    return wrap_interpolator(spec->electrical_spec->impedance);
}
int impedance_set(PyObject* self, PyObject* value, void*) {
    auto* electrical = electrical_for_set(self, value, "impedance");
    if (!electrical) return -1;
    std::shared_ptr<zolt::Interpolator> impedance;
    // Converted for the current number of modes. None succeeds with an empty pointer, so assigning
    // it removes the impedance while the specification stays electrical.
    if (!impedance_from_python(value, core_of<PortSpecObject>(self)->num_modes, impedance)) return -1;
    electrical->impedance = std::move(impedance);
    return 0;
}

// ---- Methods

constexpr auto port_spec_copy = whole_copy<
    PortSpecObject, [](zolt::PortSpec& spec, zolt::CopyMemo& memo) { return spec.deep_copy(memo); }, wrap_port_spec>;

// copy, __copy__ and __deepcopy__ all end in PortSpec::deep_copy, so this type offers no shallow
// copy.
constexpr auto port_spec_deepcopy = deepcopy_by_copy<port_spec_copy>;

PyObject* port_spec_symmetric(PyObject* self, PyObject*) {
    auto* spec = core_of<PortSpecObject>(self);
    return spec ? PyBool_FromLong(spec->is_symmetric()) : nullptr;
}

PyObject* port_spec_inverted(PyObject* self, PyObject*) {
    auto* spec = core_of<PortSpecObject>(self);
    if (!spec) return nullptr;
    // A symmetric specification returns itself with a new reference, not a copy. Changing the
    // result then also changes the original, so callers who want to edit it should copy it first.
    if (spec->is_symmetric()) return Py_NewRef(self);
    return guarded(nullptr, [&] { return wrap_port_spec(spec->inverted()); });
}

// The other operand of profile_matches and combined_with.
const zolt::PortSpec* other_spec(PyObject* object) {
    // Checked before core_of because that call treats the object's memory as a PortSpecObject,
    // which holds only for this type.
    if (!PyObject_TypeCheck(object, &port_spec_type)) {
        PyErr_SetString(PyExc_TypeError, "'port_spec' must be a PortSpec instance.");
        return nullptr;
    }
    return core_of<PortSpecObject>(object);
}

PyObject* port_spec_profile_matches(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"port_spec", nullptr};
    PyObject* other = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:profile_matches", const_cast<char**>(keywords), &other))
        return nullptr;
    auto* spec = core_of<PortSpecObject>(self);
    // Both operands are tested, since either could be an object whose __init__ has not run. The
    // null return passes on the pending error.
    if (!spec) return nullptr;
    const zolt::PortSpec* b = other_spec(other);
    if (!b) return nullptr;
    return PyBool_FromLong(spec->profile_matches(*b));
}

PyObject* port_spec_combined_with(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"port_spec", "offset", nullptr};
    PyObject* other = nullptr;
    double offset = 0.0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|d:combined_with", const_cast<char**>(keywords), &other, &offset))
        return nullptr;
    auto* spec = core_of<PortSpecObject>(self);
    if (!spec) return nullptr;
    const zolt::PortSpec* b = other_spec(other);
    if (!b) return nullptr;
    // Profile offsets are stored in database units, so the offset is converted before it is added.
    // An offset of 0.5 becomes a shift of 50000, and the default of 0 leaves the added profiles
    // where they are.
    long shift = 0;
    if (!to_database_units(offset, shift, "offset")) return nullptr;
    return guarded(nullptr, [&] { return wrap_port_spec(spec->combined_with(*b, shift)); });
}

// Creates one path per profile, all starting at the same origin, and pairs it with the profile's
// layer. Width and offset come from the profile; the width of the specification itself is not
// used. Without profiles the list is empty.
PyObject* port_spec_get_paths(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"origin", "scale_width", nullptr};
    PyObject* origin_arg = nullptr;
    // The "p" format accepts any object, tests its truth and writes an int, so this variable must
    // be an int and not a bool.
    int scale_width = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|p:get_paths", const_cast<char**>(keywords), &origin_arg,
                                     &scale_width))
        return nullptr;
    auto* spec = core_of<PortSpecObject>(self);
    if (!spec) return nullptr;
    zolt::IntVector origin;
    if (!parse_database_point(origin_arg, "origin", true, origin)) return nullptr;
    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    // The return type is spelled out because the lambda returns both nullptr and a PyObject
    // pointer, from which no single type can be deduced. The list stays owned by the PyRef outside
    // until release, so an early return frees it.
    return guarded(nullptr, [&]() -> PyObject* {
        for (const auto& [key, profile] : spec->path_profiles) {
            auto path = std::make_shared<zolt::Path>(zolt::Path::snap_half_grid(origin), profile.width, profile.offset,
                                                     std::array<double, 2>{0.0, 0.0}, std::array<bool, 2>{false, false},
                                                     scale_width != 0);
            PyRef layer(layer_to_tuple(profile.layer));
            // The path is wrapped only if the layer tuple exists, so the one test below covers
            // both failures.
            PyRef wrapped(layer ? wrap_path(path) : nullptr);
            if (!wrapped) return nullptr;
            // The "O" format adds references for the tuple, and the PyRefs give up their own at
            // the end of the pass.
            PyRef item(Py_BuildValue("(OO)", layer.borrow(), wrapped.borrow()));
            if (!item || PyList_Append(list.borrow(), item.borrow()) < 0) return nullptr;
        }
        return list.release();
    });
}

PyObject* port_spec_path_profile_for(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"layer", "technology", nullptr};
    PyObject* layer_arg = nullptr;
    PyObject* technology = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|O:path_profile_for", const_cast<char**>(keywords), &layer_arg,
                                     &technology))
        return nullptr;
    auto* spec = core_of<PortSpecObject>(self);
    if (!spec) return nullptr;
    // The layer reader expects a null pointer, not None, when no technology is given. Any other
    // object must yield a Technology core before it is passed on.
    if (technology == Py_None) technology = nullptr;
    if (technology && !technology_core_of(technology)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'technology' must be a Technology instance.");
        return nullptr;
    }
    zolt::Layer layer;
    if (!layer_spec_layer_arg(layer_arg, technology, "layer", true, layer)) return nullptr;
    const std::vector<zolt::PathProfile> found = spec->profiles_on(layer);
    // The number of matches decides the shape of the result: None for no match, a pair of floats
    // for one, a pair of lists for several. Widths 0.5 and 2 with offsets 0 and 1 come back as
    // ([0.5, 2.0], [0.0, 1.0]), so callers must tell the forms apart.
    if (found.empty()) Py_RETURN_NONE;
    if (found.size() == 1)
        return lengths_tuple(from_database_units_mul(found[0].width), from_database_units_mul(found[0].offset));
    // PyList_New with a size creates empty slots that must be filled before Python code sees the
    // list. If a float cannot be created, the lists are dropped half filled, which list
    // deallocation allows.
    PyRef widths(PyList_New(static_cast<Py_ssize_t>(found.size())));
    PyRef offsets(widths ? PyList_New(static_cast<Py_ssize_t>(found.size())) : nullptr);
    if (!offsets) return nullptr;
    for (std::size_t i = 0; i < found.size(); ++i) {
        PyRef w(PyFloat_FromDouble(from_database_units_mul(found[i].width)));
        PyRef o(PyFloat_FromDouble(from_database_units_mul(found[i].offset)));
        if (!w || !o) return nullptr;
        // PyList_SET_ITEM takes over the reference it is given, hence release and not borrow. With
        // borrow, both the PyRef and the list would release the same float.
        PyList_SET_ITEM(widths.borrow(), static_cast<Py_ssize_t>(i), w.release());
        PyList_SET_ITEM(offsets.borrow(), static_cast<Py_ssize_t>(i), o.release());
    }
    return PyTuple_Pack(2, widths.borrow(), offsets.borrow());
}

// Gives a list even when the profiles are named, so callers need not handle the two forms of the
// path_profiles attribute. The names are dropped.
PyObject* port_spec_path_profiles_list(PyObject* self, PyObject*) {
    auto* spec = core_of<PortSpecObject>(self);
    if (!spec) return nullptr;
    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& [key, profile] : spec->path_profiles) {
        PyRef item(path_profile_to_tuple(profile));
        if (!item || PyList_Append(list.borrow(), item.borrow()) < 0) return nullptr;
    }
    return list.release();
}

PyObject* port_spec_is_1d(PyObject* self, PyObject*) {
    auto* spec = core_of<PortSpecObject>(self);
    // An exact comparison works because the limits are integers. Two limits that convert to the
    // same database unit count as equal, and parse_limits has already put them in order.
    return spec ? PyBool_FromLong(spec->limits[0] == spec->limits[1]) : nullptr;
}

// A null setter makes an attribute read only, as for classification. The entry of nulls at the end
// must stay last, because Python reads the table until it meets a null name.
PyGetSetDef port_spec_getset[] = {
    QUARVANE_SPEC_COMMON_GETSET(PortSpecObject),
    {"classification", classification_get, nullptr,
     "Literal['optical', 'electrical']: Port spec classification: optical or electrical (read only).", nullptr},
    {"description", description_get, description_set, "str: Port spec description.", nullptr},
    {"width", width_get, width_set, "float: In-plane width.", nullptr},
    {"limits", limits_get, limits_set, "ndarray: Out-of-plane limits.", nullptr},
    {"default_radius", default_radius_get, default_radius_set, "float: Default radius for bends.", nullptr},
    {"num_modes", num_modes_get, num_modes_set, "int: Number of modes supported by this port.", nullptr},
    {"added_solver_modes", added_modes_get, added_modes_set,
     "int: Additional modes to include in mode solver runs for this port.", nullptr},
    {"polarization", polarization_get, polarization_set, "Literal['TE', 'TM', '']: Mode polarization selection.",
     nullptr},
    {"target_neff", target_neff_get, target_neff_set, "float: Target effective index for port modes.", nullptr},
    {"path_profiles", path_profiles_get, path_profiles_set,
     "Iterable[tuple[float, float, tuple[int, int]]] | dict[str, tuple[float, float, tuple[int, int]]]: Path "
     "profiles.",
     nullptr},
    {"voltage_path", electrical_path_get<&zolt::ElectricalSpec::voltage_path>, voltage_path_set,
     "ndarray | None: Voltage integration path (for electrical port specifications only).", nullptr},
    {"current_path", electrical_path_get<&zolt::ElectricalSpec::current_path>, current_path_set,
     "ndarray | None: Current integration path (for electrical port specifications only).", nullptr},
    {"impedance", impedance_get, impedance_set,
     "Interpolator | None: Impedance interpolator (for electrical port specifications only).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Supplies two table fields at once, the function and its flags, which is why entries that use it
// list only a name and a doc string besides.
#define KW_METHOD QUARVANE_KEYWORD_METHOD

// In doc strings that start with a signature followed by "--", Python takes that first part as the
// text signature shown by help. It is not checked against the keyword arrays, so a renamed
// argument or new default has to be changed in both places.
PyMethodDef port_spec_methods[] = {
    {"copy", port_spec_copy, METH_NOARGS,
     "copy($self)\n--\n\nCreate a copy of this port specification.\n\nReturns:\n    PortSpec: New copy."},
    {"__copy__", port_spec_copy, METH_NOARGS, "Create a copy of this port specification."},
    {"__deepcopy__", KW_METHOD(port_spec_deepcopy), "Create a copy of this port specification."},
    {"symmetric", port_spec_symmetric, METH_NOARGS,
     "symmetric($self)\n--\n\nReturn a flag indicating whether this port specification is symmetric.\n\n"
     "Returns:\n    bool: Symmetry flag."},
    {"inverted", port_spec_inverted, METH_NOARGS,
     "inverted($self)\n--\n\nReturn an inverted version of this port if it is asymmetric.\n\n"
     "Returns:\n    PortSpec: Inverted specification, or ``self`` when symmetric."},
    {"get_paths", KW_METHOD(port_spec_get_paths),
     "get_paths($self, origin, scale_width=True)\n--\n\nReturn a list of paths generated by this specification.\n\n"
     "Args:\n    origin: Path origin.\n    scale_width: Whether the path profiles scale with the path width.\n\n"
     "Returns:\n    list[tuple[tuple[int, int], Path]]: Layers and paths, one per path profile."},
    {"path_profile_for", KW_METHOD(port_spec_path_profile_for),
     "path_profile_for($self, layer, technology=None)\n--\n\n"
     "Return the path profile in this port specification for a specific layer.\n\n"
     "Args:\n    layer: Layer name or (layer, datatype) tuple.\n"
     "    technology: Technology used to look up layer names (default technology when None).\n\n"
     "Returns:\n    None | tuple[float, float] | tuple[list[float], list[float]]: Width and offset, or lists of\n"
     "    widths and offsets when several profiles lie on the layer."},
    {"path_profiles_list", port_spec_path_profiles_list, METH_NOARGS,
     "path_profiles_list($self)\n--\n\nReturn the path profiles in this port specification as a list.\n\n"
     "Returns:\n    list[tuple[float, float, tuple[int, int]]]: Width, offset and layer of each profile."},
    {"combined_with", KW_METHOD(port_spec_combined_with),
     "combined_with($self, port_spec, offset=0)\n--\n\n"
     "Return a copy of this specification with the path profiles of another added.\n\n"
     "Args:\n    port_spec: Specification whose path profiles are added.\n"
     "    offset: Lateral offset added to the added profiles.\n\n"
     "Returns:\n    PortSpec: Combined specification; none of its profiles are named."},
    {"profile_matches", KW_METHOD(port_spec_profile_matches),
     "profile_matches($self, port_spec)\n--\n\nTest if the path profiles in this specification match another's.\n\n"
     "Args:\n    port_spec: Specification to compare.\n\nReturns:\n    bool: Match flag."},
    {"to_simvra", KW_METHOD(port_spec_to_simvra),
     "to_simvra($self, frequencies, mesh_refinement=None, group_index=False, technology=None)\n--\n\n"
     "Create a mode solver of the solver package from this port specification.\n\n"
     "Args:\n    frequencies: Frequency values for the mode solver.\n"
     "    mesh_refinement: Minimal number of mesh elements per wavelength.\n"
     "    group_index: Whether the mode solver computes the group index.\n"
     "    technology: Technology of this specification.\n\nReturns:\n    Mode solver."},
    {"to_simvra_impedance_calculator", KW_METHOD(port_spec_to_simvra_impedance_calculator),
     "to_simvra_impedance_calculator($self, extrapolate_to_endpoints=True, snap_to_grid=True)\n--\n\n"
     "Create an impedance calculator of the solver package, which computes the impedance from mode\n"
     "solver data of this specification (electrical specifications only).\n\n"
     "Args:\n    extrapolate_to_endpoints: Ignore fields outside the voltage integration path bounds.\n"
     "    snap_to_grid: Snap the integral paths to the data grid.\n\nReturns:\n    Impedance calculator."},
    {"_is_1D", port_spec_is_1d, METH_NOARGS,
     "_is_1D($self)\n--\n\nCheck if the z limits of this port spec are the same."},
    {nullptr, nullptr, 0, nullptr},
};

// Nothing refers to this object by name. It exists for its constructor, which runs when the
// library is loaded and ties the core's type tag to wrap_port_spec.
WrapperRegistration registration(zolt::PortSpecType, wrap_as<zolt::PortSpec, wrap_port_spec>);

}  // namespace

// The lambda runs once to fill the type field by field, so the order of the slots in PyTypeObject
// does not matter here. Slots not set stay zero, and PyType_Ready must run on the type before it
// is used, since it fills in the inherited ones.
PyTypeObject port_spec_type = [] {
    PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "quarvane.PortSpec";
    t.tp_basicsize = sizeof(PortSpecObject);
    // Without Py_TPFLAGS_BASETYPE, Python classes cannot derive from PortSpec.
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc =
        "PortSpec(description, width, limits, num_modes=1, polarization=None, target_neff=1, path_profiles=(), "
        "added_solver_modes=0, voltage_path=None, current_path=None, default_radius=0, impedance=None)\n--\n\n"
        "Optical or electrical port specification.\n\n"
        "Mainly used to create waveguide templates for a :class:`Technology`.\n\n"
        "Args:\n"
        "    description: Description of the port specification.\n"
        "    width: In-plane width of the port.\n"
        "    limits: Out-of-plane lower and upper limits of the port.\n"
        "    num_modes: Number of modes carried by the port.\n"
        "    polarization: None, 'TE' or 'TM'.\n"
        "    target_neff: Target effective index for mode solving.\n"
        "    path_profiles: Sequence of (width, offset, layer) tuples, or a dictionary of them by name.\n"
        "    added_solver_modes: Extra modes solved for but not included in S parameters.\n"
        "    voltage_path: Voltage integration path (makes the port specification electrical).\n"
        "    current_path: Current integration path, or a planar structure whose outline is used\n"
        "      (makes the port specification electrical).\n"
        "    default_radius: Default bend radius for routes.\n"
        "    impedance: Impedance, constant or an Interpolator with one value or one value per mode\n"
        "      (makes the port specification electrical).";
    t.tp_new = generic_new<PortSpecObject>;
    t.tp_dealloc = generic_dealloc<PortSpecObject>;
    // The core is put in place by port_spec_init, not by tp_new. An object made with
    // PortSpec.__new__ alone has not been through it, which is why the methods test the result of
    // core_of before using it.
    t.tp_init = port_spec_init;
    t.tp_str = generic_str<PortSpecObject>;
    t.tp_repr = generic_repr<PortSpecObject>;
    // Setting a comparison without a tp_hash makes Python treat the instances as unhashable, which
    // suits objects whose attributes can change.
    t.tp_richcompare = generic_richcompare<PortSpecObject>;
    t.tp_methods = port_spec_methods;
    t.tp_getset = port_spec_getset;
    return t;
}();

// The way from a core specification to a Python object: copies, inverted, combined_with and the
// wrapper registry all use it.
PyObject* wrap_port_spec(const std::shared_ptr<zolt::PortSpec>& spec) {
    return wrap_core<PortSpecObject>(&port_spec_type, spec);
}

std::shared_ptr<zolt::PortSpec> port_spec_core_of(PyObject* object) {
    // Returns an empty pointer without setting a Python error, so callers can use it to test the
    // type and must raise their own error. The result is also empty for a PortSpec that has no
    // core yet.
    if (!object || !PyObject_TypeCheck(object, &port_spec_type)) return nullptr;
    return reinterpret_cast<PortSpecObject*>(object)->core;
}

PyObject* path_profile_to_tuple(const zolt::PathProfile& profile) {
    PyObject* layer = layer_to_tuple(profile.layer);
    if (!layer) return nullptr;
    // The "N" format hands the layer reference over to the new tuple, so it is not released here.
    // With "O" that reference would leak.
    return Py_BuildValue("(ddN)", from_database_units(profile.width), from_database_units(profile.offset), layer);
}

// Reads one (width, offset, layer) sequence. The fields are written as they are read, so after a
// failure the profile may be partly filled; callers pass a local and discard it. The name only
// serves to say in type errors which entry was wrong.
bool parse_path_profile(PyObject* object, const char* name, zolt::PathProfile& profile) {
    if (!object || object == Py_None) {
        PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", name);
        return false;
    }
    // PySequence_Size can fail with an error of its own, which is cleared so that the message
    // naming the entry replaces it. A str of three characters passes this test and fails later,
    // when its first character is read as the width.
    if (!PySequence_Check(object) || PySequence_Size(object) != 3) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "'%s' must be a sequence of length 3.", name);
        return false;
    }
    // PySequence_GetItem returns new references, and the PyRefs release them on whichever return
    // is taken. All three are fetched before any conversion, as converting an item may run Python
    // code that alters the sequence.
    PyRef items[3];
    for (Py_ssize_t i = 0; i < 3; ++i) {
        items[i].reset(PySequence_GetItem(object, i));
        if (!items[i]) return false;
    }
    double width = PyFloat_AsDouble(items[0].borrow());
    if (width == -1.0 && PyErr_Occurred()) return false;
    if (!(width > 0.0)) {
        PyErr_SetString(PyExc_ValueError, "Width must be positive.");
        return false;
    }
    if (!length_to_database(width, profile.width, "width")) return false;
    double offset = PyFloat_AsDouble(items[1].borrow());
    if (offset == -1.0 && PyErr_Occurred()) return false;
    if (!offset_to_database(offset, profile.offset, "offset")) return false;
    // The null technology is what path_profile_for also passes when its technology is None, so
    // layer names are looked up in the default technology.
    return layer_spec_layer_arg(items[2].borrow(), nullptr, "", true, profile.layer);
}

// Empties the output at once and fills it only on full success, building in a separate map. After
// an error the output is therefore empty, not unchanged. A dict gives named profiles, and any
// other iterable gives profiles keyed by position.
bool parse_path_profiles(PyObject* object, bool refuse_none, zolt::PathProfileMap& profiles) {
    profiles.clear();
    if (!object || object == Py_None) {
        if (!refuse_none) return true;
        PyErr_SetString(PyExc_TypeError, "'path_profiles' cannot be 'None'.");
        return false;
    }
    zolt::PathProfileMap result;
    // Dicts must be handled before the general case, because iterating over one yields only its
    // keys and the profiles would be lost.
    if (PyDict_Check(object)) {
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t position = 0;
        while (PyDict_Next(object, &position, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                PyErr_SetString(PyExc_TypeError, "Keys in 'path_profiles' must be strings.");
                return false;
            }
            Py_ssize_t size = 0;
            // Taking the size along keeps names that contain a NUL character whole. The buffer
            // belongs to the key, so the name is copied before the value is read.
            const char* text = PyUnicode_AsUTF8AndSize(key, &size);
            if (!text) return false;
            zolt::PathProfile profile;
            // The value may run Python code that changes the dict: hold both while reading.
            PyRef held_key = PyRef::borrowed(key), held_value = PyRef::borrowed(value);
            std::string name(text, static_cast<std::size_t>(size));
            if (!parse_path_profile(value, name.c_str(), profile)) return false;
            result.emplace(std::move(name), profile);
        }
        profiles = std::move(result);
        return true;
    }
    // Any iterable works, including a generator. Passing a single profile without a list around
    // it, as in (0.5, 0, (1, 0)), fails on its first number with the message that
    // 'path_profiles[0]' must be a sequence of length 3.
    PyRef iterator(PyObject_GetIter(object));
    if (!iterator) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "Argument 'path_profiles' must be iterable.");
        return false;
    }
    Py_ssize_t index = 0;
    // Declaring the item in the loop condition releases it after each pass. PyIter_Next returns
    // null both at the end and on an error, so leaving the loop does not yet mean success.
    while (PyRef item{PyIter_Next(iterator.borrow())}) {
        const std::string name = "path_profiles[" + std::to_string(index) + "]";
        zolt::PathProfile profile;
        if (!parse_path_profile(item.borrow(), name.c_str(), profile)) return false;
        // The position becomes the key, since the map needs one even for profiles without names.
        result.emplace(zolt::unnamed_profile_key(static_cast<std::size_t>(index)), profile);
        ++index;
    }
    // Tells an iterator that raised from one that ran out. Without this test a generator failing
    // halfway would give a shortened set of profiles with an error still pending.
    if (PyErr_Occurred()) return false;
    profiles = std::move(result);
    return true;
}

// Turns None, an Interpolator or a plain number into an impedance for the given number of modes.
// Success with an empty result means no impedance, so callers must look at the return value, not
// the pointer, to detect an error.
bool impedance_from_python(PyObject* object, std::uint32_t num_modes, std::shared_ptr<zolt::Interpolator>& result) {
    result.reset();
    if (!object || object == Py_None) return true;
    // Placed after the test for None, so the bound does not restrict specifications without an
    // impedance.
    if (num_modes > max_impedance_modes) {
        PyErr_Format(PyExc_ValueError, "An impedance supports at most %u modes.", max_impedance_modes);
        return false;
    }
    // Memory errors are caught here because impedance_set calls this function without a try block
    // of its own.
    try {
        if (PyObject_TypeCheck(object, &interpolator_type)) {
            std::shared_ptr<zolt::Interpolator> source = interpolator_core_of(object);
            // The type check passes for an Interpolator that never received a core, so the pointer
            // needs its own test before it is dereferenced below.
            if (!source) {
                PyErr_SetString(PyExc_RuntimeError, "'quarvane.Interpolator' object is not initialized.");
                return false;
            }
            zolt::ErrorHandler error;
            result = zolt::impedance_for_modes(*source, num_modes, error);
            return !raise_error_handler(error);
        }
        // Accepts real numbers as well as complex ones: 50 becomes 50+0j and is then made into a
        // constant impedance for num_modes modes. On failure the real part is -1.0, which a valid
        // number may also have, so the error flag is checked too.
        Py_complex c = PyComplex_AsCComplex(object);
        if (c.real == -1.0 && PyErr_Occurred()) return false;
        result = zolt::constant_impedance({c.real, c.imag}, num_modes);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    return true;
}

}  // namespace quarvane

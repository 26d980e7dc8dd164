// The Python type Extruded: a planar face swept along an axis.
#include <algorithm>
#include <cstring>

#include "python/base/converters.h"
#include "python/base/py_ref.h"
#include "python/base/simvra_media.h"
#include "python/solids/solid_methods.h"
#include "python/solids/solver_export.h"
#include "python/geometry/structure_methods.h"
#include "python/base/wrapper_registry.h"
#include "python/base/module_table.h"

namespace quarvane {

namespace {

// Turns Python arguments into a shared zolt::Extruded core and gives its medium, face, limits,
// dilations and axis back as Python attributes. Construction and the setters for limits,
// dilations, axis and face run through the same parsers, so both accept the same kind of value.
// Lengths are held as integers in database units and converted again on reading. The parsers fill
// locals, and the core is written only once parsing has succeeded, so a rejected value leaves
// these four attributes as they were.
constexpr const char* axis_message = "Argument 'axis' must be one of 'x', 'y', or 'z'.";

// Exactly one letter is accepted, in either case. The position in "xyzXYZ" modulo 3 is the axis
// number: 'Y' is found at 4, and 4 % 3 gives 1. `axis` is written only on success, so the caller's
// default survives until then.
bool parse_axis_text(const char* text, Py_ssize_t size, std::int32_t& axis) {
    if (size == 1) {
        const char* letters = "xyzXYZ";
        const char* found = std::strchr(letters, text[0]);
        // strchr also finds the terminator of `letters`, so a one-character string holding a NUL
        // would match at position 6 and be read as axis 0 without the second test.
        if (found && text[0] != '\0') {
            axis = static_cast<std::int32_t>((found - letters) % 3);
            return true;
        }
    }
    PyErr_SetString(PyExc_ValueError, axis_message);
    return false;
}

// A pair of lengths to database units; `ordered` sorts them.
bool parse_length_pair(PyObject* object, const char* name, bool ordered, zolt::Vector<long, 2>& out) {
    // CPython calls a setter with a null value for `del obj.limits`, so this test refuses deletion
    // as well as None.
    if (!object || object == Py_None) {
        PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", name);
        return false;
    }
    zolt::RealVector value = parse_vector2(object, name, true);
    // The parsed value cannot signal failure by itself; the pending Python error is the only sign.
    if (PyErr_Occurred()) return false;
    long a = 0, b = 0;
    if (!to_database_units(value.x, a, name) || !to_database_units(value.y, b, name)) return false;
    // With `ordered`, (5, 2) is stored as {2, 5}. Dilations are passed with `ordered` false
    // because their first entry belongs to the lower limit and their second to the upper one, so
    // sorting them would swap the two ends of the solid.
    out = ordered && b < a ? zolt::Vector<long, 2>{b, a} : zolt::Vector<long, 2>{a, b};
    return true;
}

// A null result from structure_from_python is taken as "not a planar structure" and reported with
// the message below; callers need only return their own failure value.
bool parse_face(PyObject* object, std::shared_ptr<zolt::Structure>& face) {
    face = structure_from_python(object);
    if (face) return true;
    PyErr_SetString(PyExc_TypeError, "Argument 'face' must be a Rectangle, Circle, Polygon, or Path.");
    return false;
}

// All arguments are parsed before the core is built, so a failure in any of them leaves `self`
// without a new core. Each -1 tells CPython that a Python error is pending.
int extruded_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"medium", "face", "limits", "dilations", "axis", nullptr};
    PyObject* medium_object = nullptr;
    PyObject* face_object = nullptr;
    PyObject* limits_object = nullptr;
    PyObject* dilations_object = nullptr;
    const char* axis_text = nullptr;
    Py_ssize_t axis_size = 0;
    // "s#" yields the axis text with its length, which lets parse_axis_text tell a single letter
    // from a longer string. It does not take None, so the default axis is reached only by leaving
    // the argument out.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOO|Os#:Extruded", const_cast<char**>(keywords), &medium_object,
                                     &face_object, &limits_object, &dilations_object, &axis_text, &axis_size))
        return -1;
    std::int32_t axis = 2;
    if (axis_text && !parse_axis_text(axis_text, axis_size, axis)) return -1;
    zolt::Vector<long, 2> limits{0, 0}, dilations{0, 0};
    if (!parse_length_pair(limits_object, "limits", true, limits)) return -1;
    // None stands for the default (0, 0) here. The `dilations` setter has no such case:
    // parse_length_pair refuses None there.
    if (dilations_object && dilations_object != Py_None &&
        !parse_length_pair(dilations_object, "dilations", false, dilations))
        return -1;
    std::shared_ptr<zolt::Structure> face;
    if (!parse_face(face_object, face)) return -1;
    auto medium = make_simvra_medium(medium_object);
    if (!medium) return -1;
    const bool ran = guarded_run([&] {
        set_core<ExtrudedObject>(self, std::make_shared<zolt::Extruded>(medium, face, limits, dilations, axis));
    });
    if (!ran) return -1;
    return 0;
}

// The fallback MemoryError is set only when no error is pending, so a more precise one from the
// array creation is kept.
PyObject* extruded_pair(const zolt::Vector<long, 2>& pair) {
    PyObject* array = pair_to_array(from_database_units_mul(pair[0]), from_database_units_mul(pair[1]));
    if (!array && !PyErr_Occurred()) PyErr_SetString(PyExc_MemoryError, "Unable to create return array.");
    return array;
}

PyObject* limits_get(PyObject* self, void*) {
    auto* e = core_of<ExtrudedObject>(self);
    return e ? extruded_pair(e->limits) : nullptr;
}
// The setter holds a share of the core, not a bare pointer, because parsing a sequence can run
// Python code, and that code could replace the core of `self` in the meantime.
int limits_set(PyObject* self, PyObject* value, void*) {
    auto e = core_share<ExtrudedObject>(self);
    zolt::Vector<long, 2> pair;
    if (!e || !parse_length_pair(value, "limits", true, pair)) return -1;
    e->limits = pair;
    return 0;
}
PyObject* dilations_get(PyObject* self, void*) {
    auto* e = core_of<ExtrudedObject>(self);
    return e ? extruded_pair(e->dilations) : nullptr;
}
int dilations_set(PyObject* self, PyObject* value, void*) {
    auto e = core_share<ExtrudedObject>(self);
    zolt::Vector<long, 2> pair;
    if (!e || !parse_length_pair(value, "dilations", false, pair)) return -1;
    e->dilations = pair;
    return 0;
}
PyObject* axis_get(PyObject* self, void*) {
    auto* e = core_of<ExtrudedObject>(self);
    if (!e) return nullptr;
    // A single char has no terminator, so the string is built from its address with an explicit
    // length of 1.
    char letter = zolt::axis_letter(e->axis);
    return PyUnicode_FromStringAndSize(&letter, 1);
}
int axis_set(PyObject* self, PyObject* value, void*) {
    auto e = core_share<ExtrudedObject>(self);
    // The value is tested first because deleting the attribute passes null, which
    // PyUnicode_AsUTF8AndSize must not receive.
    if (!e || !attribute_present(value, "axis")) return -1;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    std::int32_t axis = 2;
    // For a value that is not a string, `text` is null with a TypeError already set, and the short
    // circuit keeps parse_axis_text from reading it.
    if (!text || !parse_axis_text(text, size, axis)) return -1;
    e->axis = axis;
    return 0;
}
PyObject* face_get(PyObject* self, void*) {
    auto* e = core_of<ExtrudedObject>(self);
    if (!e) return nullptr;
    if (!e->face) Py_RETURN_NONE;
    return wrap_structure(e->face);
}
int face_set(PyObject* self, PyObject* value, void*) {
    auto e = core_share<ExtrudedObject>(self);
    std::shared_ptr<zolt::Structure> face;
    if (!e || !attribute_present(value, "face") || !parse_face(value, face)) return -1;
    e->face = std::move(face);
    return 0;
}
PyObject* medium_get(PyObject* self, void*) {
    auto* e = core_of<ExtrudedObject>(self);
    return e ? structure3d_medium_get(e) : nullptr;
}
int medium_set(PyObject* self, PyObject* value, void*) {
    auto e = core_share<ExtrudedObject>(self);
    return e ? structure3d_medium_set(e.get(), value) : -1;
}

PyObject* extruded_richcompare(PyObject* self, PyObject* other, int op) {
    // NotImplemented lets Python try the other operand. For == and != it then falls back to
    // identity, while ordering operators end in a TypeError.
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, &extruded_type)) Py_RETURN_NOTIMPLEMENTED;
    auto* a = core_of<ExtrudedObject>(self);
    auto* b = core_of<ExtrudedObject>(other);
    if (!a || !b) return nullptr;
    // Comparing the two booleans serves both operators: for equal solids, true == (op == Py_EQ) is
    // true for == and false for !=.
    return PyBool_FromLong((*a == *b) == (op == Py_EQ));
}

PyGetSetDef extruded_getset[] = {
    QUARVANE_COMMON_GETSET(ExtrudedObject),
    {"medium", medium_get, medium_set, "MediumType: Extruded solid medium.", nullptr},
    {"face", face_get, face_set, "Rectangle | Circle | Polygon | Path: Plannar structure generating this extruded solid.",
     nullptr},
    {"limits", limits_get, limits_set, "ndarray: Extrusion limits.", nullptr},
    {"dilations", dilations_get, dilations_set, "ndarray: Face dilations at the extrusion limits.", nullptr},
    {"axis", axis_get, axis_set, "str: Extrusion axis.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef extruded_methods[] = {
    QUARVANE_SOLID_COPY_METHODS("Extruded"),
    {"to_simvra", structure3d_to_simvra, METH_NOARGS,
     "to_simvra($self)\n--\n\nCreate a Simvra structure from this extruded solid.\n\nReturns:\n    simvra.Structure: Simvra structure."},
    {nullptr, nullptr, 0, nullptr},
};

// The constructor of this namespace-scope object runs during static initialisation and ties the
// ExtrudedType tag to wrap_extruded, so a solid known only by its tag can be given its own Python
// type.
WrapperRegistration registration(zolt::ExtrudedType, wrap_as<zolt::Extruded, wrap_extruded>);

}  // namespace

PyObject* wrap_extruded(const std::shared_ptr<zolt::Extruded>& solid) {
    return wrap_core<ExtrudedObject>(&extruded_type, solid);
}

PyTypeObject extruded_type = [] {
    PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "quarvane.Extruded";
    t.tp_basicsize = sizeof(ExtrudedObject);
    // Py_TPFLAGS_BASETYPE is absent, so Python code cannot derive from this type. As
    // tp_richcompare is set below and tp_hash is not, instances are also unhashable once
    // PyType_Ready has run.
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc =
        "Extruded(medium, face, limits, dilations=(0, 0), axis=\"z\")\n--\n\n"
        "Extruded volumetric object.\n\n"
        "Args:\n"
        "    medium: Medium used in this structure.\n"
        "    face (Rectangle | Circle | Polygon | Path): Planar structure to be extruded.\n"
        "    limits (Sequence[float]): Coordinates of the lower and upper limits of extrusion along the\n"
        "      out-of-plane axis.\n"
        "    dilations (Sequence[float]): Dilations (erosions, if negative) applied to the planar\n"
        "      structure at the lower and upper limits.\n"
        "    axis (str): Extrusion (out-of-plane) axis: \"x\", \"y\", or \"z\".";
    t.tp_new = generic_new<ExtrudedObject>;
    t.tp_dealloc = generic_dealloc<ExtrudedObject>;
    t.tp_init = extruded_init;
    t.tp_str = generic_str<ExtrudedObject>;
    t.tp_repr = generic_repr<ExtrudedObject>;
    t.tp_richcompare = extruded_richcompare;
    t.tp_as_number = &structure3d_number_methods;
    t.tp_methods = extruded_methods;
    t.tp_getset = extruded_getset;
    return t;
}();

}  // namespace quarvane

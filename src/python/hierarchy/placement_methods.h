/*
 * Gives two Python types one shared set of method templates, instantiated per wrapper record and
 * entered in a method table through the macro at the end. A method parses its arguments, converts
 * points to integer database units and only then takes a share of the core object, so a bad
 * argument leaves that object as it was. The core is changed in place and the same Python object
 * is returned, which lets calls be chained. Failure is a null return, or -1 from the setter, with
 * a Python exception pending.
 */
#pragma once
// The placement methods shared by Reference and Label (transform, translate, rotate, scale,
// mirror) and their origin attribute: both core classes hold an origin, a rotation, a
// scaling and an x reflection with the same transform rules.
#include "python/base/converters.h"
#include "python/base/wrapper.h"

namespace quarvane {

// Returns the shared pointer by value, so the core stays alive for the whole call even if the
// record's own pointer is replaced meanwhile. An empty result means the Python error is already
// set.
template <class Record>
auto placement_share(PyObject* self) {
    auto core = reinterpret_cast<Record*>(self)->core;
    // Called only for the exception it raises on an empty record: its result is dropped, and
    // callers return nullptr or -1 without setting an error themselves.
    if (!core) core_of<Record>(self);
    return core;
}

// A method has to hand its caller a new reference. Without the increment, the caller's release
// would take away a count that belongs to someone else.
inline PyObject* placement_self(PyObject* self) {
    Py_INCREF(self);
    return self;
}

// All arguments are optional, and the defaults add up to the identity: no shift, 0 degrees, factor
// 1, no reflection.
template <class Record>
PyObject* placement_transform(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"translation", "rotation", "scaling", "x_reflection", nullptr};
    PyObject* translation_object = nullptr;
    double rotation = 0.0, scaling = 1.0;
    int x_reflection = 0;
    // The p format stores an int, which is why x_reflection is not declared bool.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|Oddp:transform", const_cast<char**>(keywords), &translation_object,
                                     &rotation, &scaling, &x_reflection))
        return nullptr;
    // The d format lets nan and inf through, so finiteness needs its own check before the core is
    // touched.
    if (!finite_number(rotation, "rotation") || !finite_number(scaling, "scaling")) return nullptr;
    zolt::IntVector translation;
    // The false flag goes with an optional argument, whose object is still null when left out;
    // translate passes true because its argument is required.
    if (!parse_database_point(translation_object, "translation", false, translation)) return nullptr;
    auto core = placement_share<Record>(self);
    if (!core) return nullptr;
    // The core takes the reflection before the rotation, unlike the Python signature, so the
    // arguments must not be passed on in keyword order.
    core->transform(translation, x_reflection != 0, rotation, scaling);
    return placement_self(self);
}

template <class Record>
PyObject* placement_translate(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"translation", nullptr};
    PyObject* translation_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:translate", const_cast<char**>(keywords), &translation_object))
        return nullptr;
    zolt::IntVector translation;
    if (!parse_database_point(translation_object, "translation", true, translation)) return nullptr;
    auto core = placement_share<Record>(self);
    if (!core) return nullptr;
    // Only the origin moves; rotation, scaling and reflection stay as they are.
    core->origin += translation;
    return placement_self(self);
}

// rotate (angle about a center) and scale (magnification about a center).
template <class Record, bool scaling>
PyObject* placement_about_center(PyObject* self, PyObject* args, PyObject* kwds) {
    // Both keyword tables exist in each instantiation, and the template flag picks the one whose
    // first name matches the method.
    static const char* rotate_keywords[] = {"rotation", "center", nullptr};
    static const char* scale_keywords[] = {"scaling", "center", nullptr};
    double value = 0.0;
    PyObject* center_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, scaling ? "d|O:scale" : "d|O:rotate",
                                     const_cast<char**>(scaling ? scale_keywords : rotate_keywords), &value,
                                     &center_object))
        return nullptr;
    if (!finite_number(value, scaling ? "scaling" : "rotation")) return nullptr;
    zolt::IntVector center;
    if (!parse_database_point(center_object, "center", false, center)) return nullptr;
    auto core = placement_share<Record>(self);
    if (!core) return nullptr;
    // Moves the center to zero first, because transform works about zero and then adds its
    // translation, here the center again. With origin (10, 0), center (4, 0) and scaling 2, the
    // origin goes to (6, 0), then (12, 0), then (16, 0). Without this step it would end at (24,
    // 0).
    core->origin -= center;
    // The operation not asked for gets its neutral value, angle 0 or factor 1.
    if (scaling)
        core->transform(center, false, 0.0, value);
    else
        core->transform(center, false, value, 1.0);
    return placement_self(self);
}

template <class Record>
PyObject* placement_mirror(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"axis_endpoint", "axis_origin", nullptr};
    PyObject* endpoint_object = nullptr;
    PyObject* origin_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|OO:mirror", const_cast<char**>(keywords), &endpoint_object,
                                     &origin_object))
        return nullptr;
    // Without an endpoint the axis runs to one database unit along x.
    zolt::IntVector endpoint{1, 0};
    // Skipped when the argument is left out, so that the default endpoint survives.
    if (endpoint_object && !parse_database_point(endpoint_object, "axis_endpoint", true, endpoint)) return nullptr;
    zolt::IntVector origin;
    if (!parse_database_point(origin_object, "axis_origin", false, origin)) return nullptr;
    auto core = placement_share<Record>(self);
    if (!core) return nullptr;
    core->mirror(endpoint, origin);
    return placement_self(self);
}

template <class Record>
PyObject* placement_origin_get(PyObject* self, void*) {
    auto* core = core_of<Record>(self);
    if (!core) return nullptr;
    // The array is built from converted values, so writing to its elements does not move the
    // object; the attribute itself has to be assigned.
    return pair_to_array(from_database_units_mul(core->origin.x), from_database_units_mul(core->origin.y));
}

template <class Record>
int placement_origin_set(PyObject* self, PyObject* value, void*) {
    auto core = placement_share<Record>(self);
    if (!core) return -1;
    // CPython calls a setter with a null value for `del`, so this test has to come before the
    // value is parsed.
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "Attribute 'origin' cannot be deleted.");
        return -1;
    }
    // Parsed into a local, so a failed conversion keeps the previous origin.
    zolt::IntVector origin;
    if (!parse_database_point(value, "origin", true, origin)) return -1;
    core->origin = origin;
    return 0;
}

}  // namespace quarvane

// Noun must be a string literal, since it is pasted between the pieces of the docstrings. The part
// of each docstring before the "--" line is what CPython exposes as the text signature, so it must
// agree with the keyword tables and defaults above. The cast through void (*)(void) keeps
// compilers from warning about storing a three-argument function as a PyCFunction. The last entry
// has no trailing comma: the table using the macro supplies it.
#define QUARVANE_PLACEMENT_METHODS(Record, Noun)                                                                   \
    {"transform", (PyCFunction)(void (*)(void))quarvane::placement_transform<Record>, METH_VARARGS | METH_KEYWORDS, \
     "transform($self, translation=(0, 0), rotation=0, scaling=1, x_reflection=False)\n--\n\n"                          \
     "Apply a transformation to this " Noun ": ``self = translate(rotate(mirror(scale(self))))``\n\n"             \
     "Args:\n    translation (Sequence[float], complex): Translation vector.\n"                                     \
     "    rotation (float): Rotation angle in degrees.\n    scaling (float): Magnification factor.\n"              \
     "    x_reflection (bool): Mirror across the horizontal axis.\n\nReturns:\n    This " Noun "."},               \
        {"translate", (PyCFunction)(void (*)(void))quarvane::placement_translate<Record>,                          \
         METH_VARARGS | METH_KEYWORDS,                                                                              \
         "translate($self, translation)\n--\n\nTranslate this " Noun ".\n\nArgs:\n    translation (Sequence[float]): "  \
         "Translation vector.\n\nReturns:\n    This " Noun "."},                                                    \
        {"rotate", (PyCFunction)(void (*)(void))quarvane::placement_about_center<Record, false>,                   \
         METH_VARARGS | METH_KEYWORDS,                                                                              \
         "rotate($self, rotation, center=(0, 0))\n--\n\nRotate this " Noun " around a specific center.\n\nArgs:\n"      \
         "    rotation (float): Rotation angle in degrees.\n    center (Sequence[float] | complex): Center of "    \
         "rotation.\n\nReturns:\n    This " Noun "."},                                                              \
        {"scale", (PyCFunction)(void (*)(void))quarvane::placement_about_center<Record, true>,                     \
         METH_VARARGS | METH_KEYWORDS,                                                                              \
         "scale($self, scaling, center=(0, 0))\n--\n\nScale this " Noun ".\n\nArgs:\n    scaling (float): Scaling "     \
         "factor.\n    center (Sequence[float] | complex): Center of scaling.\n\nReturns:\n    This " Noun "."},   \
    {                                                                                                              \
        "mirror", (PyCFunction)(void (*)(void))quarvane::placement_mirror<Record>, METH_VARARGS | METH_KEYWORDS,   \
            "mirror($self, axis_endpoint=(1, 0), axis_origin=(0, 0))\n--\n\nMirror this " Noun ".\n\nArgs:\n"           \
            "    axis_endpoint (Sequence[float] | complex): Mirror axis endpoint.\n"                                \
            "    axis_origin (Sequence[float] | complex): Mirror axis origin.\n\nReturns:\n    This " Noun "."      \
    }

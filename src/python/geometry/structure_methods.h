#pragma once
// What the Python types of planar structures share: finding the core structure behind a
// Python object, wrapping a core structure by its kind, the thirteen methods every
// structure type carries, and the bound attributes (x_min ... y_max).
#include <memory>

#include "core/geometry/circle.h"
#include "core/geometry/polygon.h"
#include "core/geometry/rectangle.h"
#include "core/geometry/structure.h"
#include "python/base/wrapper.h"

namespace quarvane {

using RectangleObject = Wrapper<zolt::Rectangle>;
using CircleObject = Wrapper<zolt::Circle>;
using PolygonObject = Wrapper<zolt::Polygon>;

PyObject* wrap_rectangle(const std::shared_ptr<zolt::Rectangle>& rectangle);
PyObject* wrap_circle(const std::shared_ptr<zolt::Circle>& circle);
PyObject* wrap_polygon(const std::shared_ptr<zolt::Polygon>& polygon);
// The same for a share the caller gives up.
PyObject* wrap_polygon(std::shared_ptr<zolt::Polygon>&& polygon);

// A new share of the structure behind a Rectangle, Circle, Polygon or Path (subtypes
// included); empty, with no Python error, for anything else or an uninitialised object.
std::shared_ptr<zolt::Structure> structure_from_python(PyObject* object);
// The structure behind such an object without a share (null for anything else): valid only
// while no Python code runs that could re-initialise the object.
zolt::Structure* structure_pointer(PyObject* object);
// The Python object of a structure by its kind; RuntimeError "Unrecognized structure type."
// for a kind without a Python type.
PyObject* wrap_structure(const std::shared_ptr<zolt::Structure>& structure);

// The shared methods, placed in each type's method table by QUARVANE_STRUCTURE_METHODS.
PyObject* structure_copy(PyObject* self, PyObject* unused);
PyObject* structure_deepcopy(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* structure_area(PyObject* self, PyObject* unused);
PyObject* structure_perimeter(PyObject* self, PyObject* unused);
PyObject* structure_bounds(PyObject* self, PyObject* unused);
PyObject* structure_to_polygon(PyObject* self, PyObject* unused);
PyObject* structure_transform(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* structure_translate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* structure_rotate(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* structure_scale(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* structure_mirror(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* structure_repr_svg(PyObject* self, PyObject* unused);

// Equality through the structure equality of the core (identifiers are not compared).
PyObject* structure_richcompare(PyObject* self, PyObject* other, int op);

// Bound attributes: index 0 x_min, 1 y_min, 2 x_max, 3 y_max.
PyObject* structure_bound_get(zolt::Structure* structure, int index);
int structure_bound_set(zolt::Structure* structure, PyObject* value, int index);

// A number attribute converted completely before anything changes: TypeError
// "'<name>' must be a number." for a non-number, AttributeError on deletion.
bool attribute_number(PyObject* value, const char* name, double& out);
// As attribute_number, then to database units.
bool attribute_length(PyObject* value, const char* name, long& out);
// AttributeError for deletion; true when value is present.
bool attribute_present(PyObject* value, const char* name);

// A share of the record's core object (empty, with the RuntimeError of core_of, when the
// initialiser never ran). Setters hold it while they convert their value: the conversion
// calls back into Python (__float__, __index__, __getitem__), which may re-initialise the
// object and so drop the core the wrapper held.
template <class Record>
auto core_share(PyObject* self) {
    auto* record = reinterpret_cast<Record*>(self);
    if (!record->core) core_of<Record>(self);
    return record->core;
}

template <class Record, int index>
PyObject* bound_getter(PyObject* self, void*) {
    auto* core = core_of<Record>(self);
    return core ? structure_bound_get(core, index) : nullptr;
}
template <class Record, int index>
int bound_setter(PyObject* self, PyObject* value, void*) {
    auto core = core_share<Record>(self);
    return core ? structure_bound_set(core.get(), value, index) : -1;
}

}  // namespace quarvane

#define QUARVANE_STRUCTURE_BOUNDS_GETSET(Record)                                                   \
    {"x_min", quarvane::bound_getter<Record, 0>, quarvane::bound_setter<Record, 0>,                \
     "float: Lower bound in the x axis.", nullptr},                                               \
    {"y_min", quarvane::bound_getter<Record, 1>, quarvane::bound_setter<Record, 1>,                \
     "float: Lower bound in the y axis.", nullptr},                                               \
    {"x_max", quarvane::bound_getter<Record, 2>, quarvane::bound_setter<Record, 2>,                \
     "float: Upper bound in the x axis.", nullptr},                                               \
    {"y_max", quarvane::bound_getter<Record, 3>, quarvane::bound_setter<Record, 3>,                \
     "float: Upper bound in the y axis.", nullptr}

#define QUARVANE_KEYWORD_METHOD(function) (PyCFunction)(void (*)(void))(function), METH_VARARGS | METH_KEYWORDS

// The shared methods with documentation naming the type in their "Returns:" lines.
#define QUARVANE_STRUCTURE_METHODS(TypeName)                                                        \
    {"copy", quarvane::structure_copy, METH_NOARGS,                                                \
     "copy($self)\n--\n\nCreate a copy of this structure.\n\nReturns:\n    " TypeName ": New copy."},    \
    {"__copy__", quarvane::structure_copy, METH_NOARGS, nullptr},                                  \
    {"__deepcopy__", QUARVANE_KEYWORD_METHOD(quarvane::structure_deepcopy), nullptr},              \
    {"area", quarvane::structure_area, METH_NOARGS,                                                \
     "area($self)\n--\n\nStructure area.\n\nReturns:\n    float: Area of the structure."},              \
    {"perimeter", quarvane::structure_perimeter, METH_NOARGS,                                      \
     "perimeter($self)\n--\n\nStructure perimeter.\n\nReturns:\n    float: Perimeter of the structure."}, \
    {"bounds", quarvane::structure_bounds, METH_NOARGS,                                            \
     "bounds($self)\n--\n\nCalculate the structure bounds\n\nReturns:\n    tuple[ndarray, ndarray]: "   \
     "The lower-left and upper-right points of the bounding box of the structure."},              \
    {"to_polygon", quarvane::structure_to_polygon, METH_NOARGS,                                    \
     "to_polygon($self)\n--\n\nCreate a Polygon from this structure.\n\nReturns:\n    Polygon: New "    \
     "polygon."},                                                                                  \
    {"transform", QUARVANE_KEYWORD_METHOD(quarvane::structure_transform),                          \
     "transform($self, translation=(0, 0), rotation=0, scaling=1, x_reflection=False)\n--\n\n"          \
     "Apply a transformation to this structure:\n"                                                 \
     "self = translate(rotate(mirror(scale(self))))\n\n"                                           \
     "Args:\n    translation (Sequence[float]): Translation vector.\n"                             \
     "    rotation (float): Rotation angle (in degrees).\n"                                        \
     "    scaling (float): Magnification factor.\n"                                                \
     "    x_reflection (bool): Mirror across the horizontal axis.\n\n"                             \
     "Returns:\n    " TypeName ": This object."},                                                  \
    {"translate", (PyCFunction)(void (*)(void))(quarvane::structure_translate), METH_FASTCALL | METH_KEYWORDS, \
     "translate($self, translation)\n--\n\nTranslate this structure.\n\n"                               \
     "Args:\n    translation (Sequence[float]): Translation vector.\n\n"                           \
     "Returns:\n    " TypeName ": This object."},                                                  \
    {"rotate", QUARVANE_KEYWORD_METHOD(quarvane::structure_rotate),                                \
     "rotate($self, rotation,  center=(0, 0))\n--\n\nRotate this structure.\n\n"                        \
     "Args:\n    rotation (float): Rotation angle (in degrees).\n"                                 \
     "    center (Sequence[float]): Center of rotation.\n\n"                                       \
     "Returns:\n    " TypeName ": This object."},                                                  \
    {"scale", QUARVANE_KEYWORD_METHOD(quarvane::structure_scale),                                  \
     "scale($self, scaling, center=(0, 0))\n--\n\nScale this structure.\n\n"                            \
     "Args:\n    scaling (float): Magnification factor.\n"                                         \
     "    center (Sequence[float]): Center of scaling.\n\n"                                        \
     "Returns:\n    " TypeName ": This object."},                                                  \
    {"mirror", QUARVANE_KEYWORD_METHOD(quarvane::structure_mirror),                                \
     "mirror($self, axis_endpoint=(1, 0), axis_origin=(0, 0))\n--\n\nMirror this structure.\n\n"        \
     "Args:\n    axis_endpoint (Sequence[float]): Second point defining the reflection axis.\n"    \
     "    axis_origin (Sequence[float]): First point defining the reflection axis.\n\n"            \
     "Returns:\n    " TypeName ": This object."},                                                  \
    {"_repr_svg_", quarvane::structure_repr_svg, METH_NOARGS,                                      \
     "_repr_svg_($self)\n--\n\nReturn an SVG representation of this structure.\n\n"                     \
     "Returns:\n    str: SVG representation."}

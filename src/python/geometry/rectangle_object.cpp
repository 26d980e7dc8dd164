// The Python type Rectangle.
#include <cmath>

#include "core/geometry/transform.h"
#include "python/base/converters.h"
#include "python/base/module_table.h"
#include "python/base/py_ref.h"
#include "python/geometry/structure_methods.h"
#include "python/base/wrapper_registry.h"

namespace quarvane {

namespace {

bool given(PyObject* object) { return object && object != Py_None; }

// Corner arithmetic is done in 128 bits and refused when a corner leaves the database range,
// so a far corner plus a large size cannot wrap around.
bool corner_in_range(zolt::Int128 x, zolt::Int128 y, zolt::IntVector& out) {
    const zolt::Int128 limit = zolt::max_database_coordinate;
    if (x <= -limit || x >= limit || y <= -limit || y >= limit) {
        PyErr_SetString(PyExc_ValueError, "Rectangle corners are beyond the database range.");
        return false;
    }
    out = {static_cast<long>(x), static_cast<long>(y)};
    return true;
}

// An angle that later feeds sines and cosines of every measurement: NaN or an infinity would
// turn into undefined integers there, so it is refused at the boundary.
bool finite_angle(double value, const char* name) {
    if (std::isfinite(value)) return true;
    PyErr_Format(PyExc_ValueError, "'%s' must be a finite number.", name);
    return false;
}

int rectangle_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"corner1", "corner2", "center", "size", "rotation", nullptr};
    PyObject* corner1_object = nullptr;
    PyObject* corner2_object = nullptr;
    PyObject* center_object = nullptr;
    PyObject* size_object = nullptr;
    double rotation = 0.0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|OOOOd:Rectangle", const_cast<char**>(keywords), &corner1_object,
                                     &corner2_object, &center_object, &size_object, &rotation))
        return -1;
    if (!given(corner1_object) && !given(corner2_object) && !given(size_object)) {
        PyErr_SetString(PyExc_ValueError,
                        "Not enough arguments for 'Rectangle': please provide at least one corner or 'size'.");
        return -1;
    }
    zolt::IntVector corner1, corner2, center, size;
    if (!parse_database_point(corner1_object, "corner1", false, corner1) ||
        !parse_database_point(corner2_object, "corner2", false, corner2) ||
        !parse_database_point(center_object, "center", false, center) ||
        !parse_database_point(size_object, "size", false, size))
        return -1;
    if (!finite_angle(rotation, "rotation")) return -1;

    using zolt::Int128;
    Int128 sx = size.x < 0 ? -static_cast<Int128>(size.x) : size.x;
    Int128 sy = size.y < 0 ? -static_cast<Int128>(size.y) : size.y;
    zolt::IntVector c1 = corner1;
    zolt::IntVector c2 = corner2;
    bool ok = true;
    if (given(size_object)) {
        if (given(corner1_object)) {
            ok = corner_in_range(Int128(corner1.x) + sx, Int128(corner1.y) + sy, c2);
        } else if (given(corner2_object)) {
            ok = corner_in_range(Int128(corner2.x) - sx, Int128(corner2.y) - sy, c1);
        } else {
            ok = corner_in_range(Int128(center.x) - (sx + 1) / 2, Int128(center.y) - (sy + 1) / 2, c1) &&
                 corner_in_range(Int128(center.x) + sx / 2, Int128(center.y) + sy / 2, c2);
        }
    } else if (!given(corner2_object)) {
        ok = corner_in_range(2 * Int128(center.x) - corner1.x, 2 * Int128(center.y) - corner1.y, c2);
    } else if (!given(corner1_object)) {
        ok = corner_in_range(2 * Int128(center.x) - corner2.x, 2 * Int128(center.y) - corner2.y, c1);
    }
    if (!ok) return -1;
    if (!guarded_run([&] { set_core<RectangleObject>(self, std::make_shared<zolt::Rectangle>(c1, c2, rotation)); }))
        return -1;
    return 0;
}

PyObject* rectangle_mid_get(PyObject* self, int axis) {
    auto* rectangle = core_of<RectangleObject>(self);
    if (!rectangle) return nullptr;
    return PyFloat_FromDouble(from_database_units(rectangle->center[static_cast<std::size_t>(axis)]));
}

int rectangle_mid_set(PyObject* self, PyObject* value, int axis) {
    auto rectangle = core_share<RectangleObject>(self);
    long v = 0;
    if (!rectangle || !attribute_length(value, axis == 0 ? "x_mid" : "y_mid", v)) return -1;
    rectangle->center[static_cast<std::size_t>(axis)] = v;
    return 0;
}

PyObject* rectangle_x_mid_get(PyObject* self, void*) { return rectangle_mid_get(self, 0); }
PyObject* rectangle_y_mid_get(PyObject* self, void*) { return rectangle_mid_get(self, 1); }
int rectangle_x_mid_set(PyObject* self, PyObject* value, void*) { return rectangle_mid_set(self, value, 0); }
int rectangle_y_mid_set(PyObject* self, PyObject* value, void*) { return rectangle_mid_set(self, value, 1); }

PyObject* rectangle_center_get(PyObject* self, void*) {
    auto* rectangle = core_of<RectangleObject>(self);
    if (!rectangle) return nullptr;
    return pair_to_array(from_database_units_mul(rectangle->center.x),
                         from_database_units_mul(rectangle->center.y));
}

int rectangle_center_set(PyObject* self, PyObject* value, void*) {
    auto rectangle = core_share<RectangleObject>(self);
    zolt::IntVector center;
    if (!rectangle || !attribute_present(value, "center") || !parse_database_point(value, "center", true, center))
        return -1;
    rectangle->center = center;
    return 0;
}

PyObject* rectangle_size_get(PyObject* self, void*) {
    auto* rectangle = core_of<RectangleObject>(self);
    if (!rectangle) return nullptr;
    return pair_to_array(from_database_units_mul(rectangle->size.x), from_database_units_mul(rectangle->size.y));
}

int rectangle_size_set(PyObject* self, PyObject* value, void*) {
    auto rectangle = core_share<RectangleObject>(self);
    zolt::IntVector size;
    if (!rectangle || !attribute_present(value, "size") || !parse_database_point(value, "size", true, size)) return -1;
    // In range, so the magnitudes fit.
    rectangle->size = {size.x < 0 ? -size.x : size.x, size.y < 0 ? -size.y : size.y};
    return 0;
}

PyObject* rectangle_rotation_get(PyObject* self, void*) {
    auto* rectangle = core_of<RectangleObject>(self);
    return rectangle ? PyFloat_FromDouble(rectangle->rotation) : nullptr;
}

int rectangle_rotation_set(PyObject* self, PyObject* value, void*) {
    auto rectangle = core_share<RectangleObject>(self);
    double rotation = 0.0;
    if (!rectangle || !attribute_number(value, "rotation", rotation) || !finite_angle(rotation, "rotation")) return -1;
    rectangle->rotation = rotation;
    return 0;
}

PyGetSetDef rectangle_getset[] = {
    QUARVANE_STRUCTURE_BOUNDS_GETSET(RectangleObject),
    {"x_mid", rectangle_x_mid_get, rectangle_x_mid_set, "float: Bounding box center in the x axis.", nullptr},
    {"y_mid", rectangle_y_mid_get, rectangle_y_mid_set, "float: Bounding box center in the y axis.", nullptr},
    {"center", rectangle_center_get, rectangle_center_set, "ndarray: Center of the rectangle.", nullptr},
    {"size", rectangle_size_get, rectangle_size_set, "ndarray: Size of the rectangle.", nullptr},
    {"rotation", rectangle_rotation_get, rectangle_rotation_set, "float: Rotation angle of rectangle (in degrees).",
     nullptr},
    QUARVANE_COMMON_GETSET(RectangleObject),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef rectangle_methods[] = {
    QUARVANE_STRUCTURE_METHODS("Rectangle"),
    QUARVANE_ADD_GDS_PROPERTY_METHOD(RectangleObject),
    {nullptr, nullptr, 0, nullptr},
};

WrapperRegistration registration(zolt::RectangleType, wrap_as<zolt::Rectangle, wrap_rectangle>);

}  // namespace

PyObject* wrap_rectangle(const std::shared_ptr<zolt::Rectangle>& rectangle) {
    return wrap_core<RectangleObject>(&rectangle_type, rectangle);
}

PyTypeObject rectangle_type = [] {
    PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "quarvane.Rectangle";
    t.tp_basicsize = sizeof(RectangleObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc =
        "Rectangle(corner1=None, corner2=None, center=None, size=None, rotation=0)\n--\n\n"
        "Rectangular geometric object.\n\n"
        "Args:\n"
        "    corner1 (Sequence[float]): First corner coordinates.\n"
        "    corner2 (Sequence[float]): Second corner coordinates.\n"
        "    center (Sequence[float]): Center of the rectangle.\n"
        "    size (Sequence[float]): Width and height of the rectangle.\n"
        "    rotation (float): Rotation angle (in degrees).\n\n"
        "Note:\n"
        "    With ``size`` and one corner, the other corner is computed from them; with ``size``\n"
        "    alone, the rectangle is placed around ``center``; with a single corner, the other\n"
        "    one is its reflection about ``center``.";
    t.tp_new = generic_new<RectangleObject>;
    t.tp_dealloc = generic_dealloc<RectangleObject>;
    t.tp_init = rectangle_init;
    t.tp_str = generic_str<RectangleObject>;
    t.tp_repr = generic_repr<RectangleObject>;
    t.tp_richcompare = structure_richcompare;
    t.tp_methods = rectangle_methods;
    t.tp_getset = rectangle_getset;
    return t;
}();

}  // namespace quarvane

// The Python type Circle: discs, ellipses, rings and sectors.
#include <algorithm>
#include <array>
#include <cmath>

#include "python/base/converters.h"
#include "python/base/module_table.h"
#include "python/base/py_ref.h"
#include "python/geometry/structure_methods.h"
#include "python/base/wrapper_registry.h"

namespace quarvane {

namespace {

// Exposes the core circle to Python, with lengths held in integer database units and angles in
// degrees. The constructor and the setters share the same parsing helpers, so a value is converted
// and checked alike on both routes. Setters follow one order: parse, validate, clear the core's
// cache, then store, which leaves the circle unchanged when input is refused. Getters convert back
// from database units and return new Python objects.
constexpr const char* inner_radius_message = "Inner radius larger or equal to outer radius.";

// Takes two values so that a sector can be tested in one call; rotation passes its single value
// twice. Both infinities and NaN are refused.
bool finite_angles(double a, double b, const char* name) {
    if (std::isfinite(a) && std::isfinite(b)) return true;
    PyErr_Format(PyExc_ValueError, "'%s' must be a finite number.", name);
    return false;
}

// A single number gives equal semi-axes, a pair an ellipse; converted to database units.
bool parse_radius(PyObject* object, const char* name, bool required, zolt::IntVector& out) {
    zolt::RealVector value = parse_scalar_or_pair(object, name, required);
    // The parser returns a plain vector with no status, so a failure shows only as a pending
    // exception. No older exception may be pending on entry, or good input would be taken as
    // failed.
    if (PyErr_Occurred()) return false;
    return to_database_point(value, out, name);
}

// Both axes must be strictly smaller: radius (5, 3) with inner (2, 3) fails because 3 < 3 is
// false, although x passes. A radius of 0 likewise fails against an inner radius of 0.
bool radii_valid(const zolt::IntVector& radius, const zolt::IntVector& inner) {
    if (inner.x < radius.x && inner.y < radius.y) return true;
    PyErr_SetString(PyExc_ValueError, inner_radius_message);
    return false;
}

// Ordered sector angles in degrees (not lengths: no unit conversion).
bool parse_sector(PyObject* object, bool required, std::array<double, 2>& out) {
    zolt::RealVector value = parse_vector2(object, "sector", required);
    if (PyErr_Occurred() || !finite_angles(value.x, value.y, "sector")) return false;
    // The smaller angle is stored first, so (90, 30) becomes {30, 90} and equal angles stay as
    // they are. The finite check above must come first, since NaN has no order.
    out = value.x <= value.y ? std::array<double, 2>{value.x, value.y} : std::array<double, 2>{value.y, value.x};
    return true;
}

int circle_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"radius", "center", "inner_radius", "sector", "rotation", "min_evals", nullptr};
    PyObject* radius_object = nullptr;
    PyObject* center_object = nullptr;
    PyObject* inner_object = nullptr;
    PyObject* sector_object = nullptr;
    double rotation = 0.0;
    int min_evals = 0;
    // Only radius is required. Omitted object arguments stay null and go to parsers called with
    // required set to false, while rotation and min_evals keep their zero defaults.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|OOOdi:Circle", const_cast<char**>(keywords), &radius_object,
                                     &center_object, &inner_object, &sector_object, &rotation, &min_evals))
        return -1;
    zolt::IntVector radius, center, inner;
    std::array<double, 2> sector{0.0, 0.0};
    if (!parse_radius(radius_object, "radius", true, radius) ||
        !parse_database_point(center_object, "center", false, center) ||
        !parse_radius(inner_object, "inner_radius", false, inner) || !parse_sector(sector_object, false, sector))
        return -1;
    // Radii are compared after conversion, in the integer units that are stored, so the test
    // applies to exactly what the circle will hold.
    if (!radii_valid(radius, inner) || !finite_angles(rotation, rotation, "rotation")) return -1;
    // Allocation can throw, and a C++ exception must not pass through the Python C caller. The
    // core is set only after all checks, so a refused call leaves the object's core as it was. A
    // min_evals of -3 is stored as 0.
    const bool ran = guarded_run([&] {
        set_core<CircleObject>(self, std::make_shared<zolt::Circle>(radius, inner, center, sector, rotation,
                                                                    static_cast<std::uint32_t>(std::max(min_evals, 0))));
    });
    if (!ran) return -1;
    return 0;
}

// Radii read back as a float when circular, else as an array.
PyObject* radius_to_python(const zolt::IntVector& radius) {
    // The comparison is exact because the values are integers. Either form returned here can be
    // assigned back, as parse_radius takes a number or a pair.
    if (radius.x == radius.y) return PyFloat_FromDouble(from_database_units(radius.x));
    return pair_to_array(from_database_units_mul(radius.x), from_database_units_mul(radius.y));
}

PyObject* circle_radius_get(PyObject* self, void*) {
    auto* circle = core_of<CircleObject>(self);
    return circle ? radius_to_python(circle->radius) : nullptr;
}

int circle_radius_set(PyObject* self, PyObject* value, void*) {
    auto circle = core_share<CircleObject>(self);
    zolt::IntVector radius;
    // The order of tests matters: radii_valid reads the circle, so the null test comes first, and
    // attribute_present handles deletion before parsing. The new radius is checked against the
    // current inner radius, so going from 10 and 5 to 4 and 2 needs inner_radius set first,
    // because 5 < 4 fails.
    if (!circle || !attribute_present(value, "radius") || !parse_radius(value, "radius", true, radius) ||
        !radii_valid(radius, circle->inner_radius))
        return -1;
    // Data derived from the old shape would be stale after the change, so the cache is dropped
    // here, once nothing can fail any more.
    circle->clear_cache();
    circle->radius = radius;
    return 0;
}

PyObject* circle_inner_radius_get(PyObject* self, void*) {
    auto* circle = core_of<CircleObject>(self);
    return circle ? radius_to_python(circle->inner_radius) : nullptr;
}

int circle_inner_radius_set(PyObject* self, PyObject* value, void*) {
    auto circle = core_share<CircleObject>(self);
    zolt::IntVector inner;
    // Checked against the current outer radius, so when both grow the outer one must be assigned
    // first: from 4 and 2 to 10 and 5, setting 5 first fails.
    if (!circle || !attribute_present(value, "inner_radius") || !parse_radius(value, "inner_radius", true, inner) ||
        !radii_valid(circle->radius, inner))
        return -1;
    circle->clear_cache();
    circle->inner_radius = inner;
    return 0;
}

PyObject* circle_center_get(PyObject* self, void*) {
    auto* circle = core_of<CircleObject>(self);
    if (!circle) return nullptr;
    return pair_to_array(from_database_units_mul(circle->center.x), from_database_units_mul(circle->center.y));
}

int circle_center_set(PyObject* self, PyObject* value, void*) {
    auto circle = core_share<CircleObject>(self);
    zolt::IntVector center;
    // Parsing writes to a local, so an error halfway through a pair cannot leave the stored center
    // half changed.
    if (!circle || !attribute_present(value, "center") || !parse_database_point(value, "center", true, center))
        return -1;
    circle->clear_cache();
    circle->center = center;
    return 0;
}

// x_mid and y_mid hold no state of their own: axis 0 or 1 picks a coordinate of center.
PyObject* circle_mid_get(PyObject* self, int axis) {
    auto* circle = core_of<CircleObject>(self);
    if (!circle) return nullptr;
    return PyFloat_FromDouble(from_database_units(circle->center[static_cast<std::size_t>(axis)]));
}

int circle_mid_set(PyObject* self, PyObject* value, int axis) {
    auto circle = core_share<CircleObject>(self);
    long v = 0;
    if (!circle || !attribute_length(value, axis == 0 ? "x_mid" : "y_mid", v)) return -1;
    circle->clear_cache();
    // Just one coordinate moves: with center (3, 4), axis 1 and v = 7 the result is (3, 7), in
    // database units.
    circle->center[static_cast<std::size_t>(axis)] = v;
    return 0;
}

PyObject* circle_x_mid_get(PyObject* self, void*) { return circle_mid_get(self, 0); }
PyObject* circle_y_mid_get(PyObject* self, void*) { return circle_mid_get(self, 1); }
int circle_x_mid_set(PyObject* self, PyObject* value, void*) { return circle_mid_set(self, value, 0); }
int circle_y_mid_set(PyObject* self, PyObject* value, void*) { return circle_mid_set(self, value, 1); }

PyObject* circle_sector_get(PyObject* self, void*) {
    auto* circle = core_of<CircleObject>(self);
    return circle ? pair_to_array(circle->sector[0], circle->sector[1]) : nullptr;
}

int circle_sector_set(PyObject* self, PyObject* value, void*) {
    auto circle = core_share<CircleObject>(self);
    std::array<double, 2> sector{};
    if (!circle || !attribute_present(value, "sector") || !parse_sector(value, true, sector)) return -1;
    circle->clear_cache();
    // The stored pair is already sorted by parse_sector, so assigning (90, 30) reads back as (30,
    // 90).
    circle->sector = sector;
    return 0;
}

PyObject* circle_rotation_get(PyObject* self, void*) {
    auto* circle = core_of<CircleObject>(self);
    return circle ? PyFloat_FromDouble(circle->rotation) : nullptr;
}

int circle_rotation_set(PyObject* self, PyObject* value, void*) {
    auto circle = core_share<CircleObject>(self);
    double rotation = 0.0;
    // Parsing a number does not exclude infinity or NaN, so the finite test follows it before
    // anything is stored.
    if (!circle || !attribute_number(value, "rotation", rotation) || !finite_angles(rotation, rotation, "rotation"))
        return -1;
    circle->clear_cache();
    circle->rotation = rotation;
    return 0;
}

PyObject* circle_min_evals_get(PyObject* self, void*) {
    auto* circle = core_of<CircleObject>(self);
    return circle ? PyLong_FromUnsignedLong(circle->min_evals) : nullptr;
}

int circle_min_evals_set(PyObject* self, PyObject* value, void*) {
    auto circle = core_share<CircleObject>(self);
    if (!circle || !attribute_present(value, "min_evals")) return -1;
    long count = PyLong_AsLong(value);
    // PyLong_AsLong returns -1 both for an error and for a real -1, so the pending exception
    // decides. A real -1 carries on and is clamped to 0 below.
    if (count == -1 && PyErr_Occurred()) return -1;
    circle->clear_cache();
    // Negative counts mean no minimum; only the low 32 bits are kept.
    circle->min_evals = static_cast<std::uint32_t>(static_cast<unsigned long>(std::max(count, 0L)));
    return 0;
}

// Python walks this table until the all-null entry, which must stay last.
PyGetSetDef circle_getset[] = {
    QUARVANE_STRUCTURE_BOUNDS_GETSET(CircleObject),
    {"x_mid", circle_x_mid_get, circle_x_mid_set, "float: Bounding box center in the x axis.", nullptr},
    {"y_mid", circle_y_mid_get, circle_y_mid_set, "float: Bounding box center in the y axis.", nullptr},
    {"radius", circle_radius_get, circle_radius_set, "ndarray: Circle radius.", nullptr},
    {"inner_radius", circle_inner_radius_get, circle_inner_radius_set, "ndarray: Inner radius of a ring.", nullptr},
    {"center", circle_center_get, circle_center_set, "ndarray: Center of the circle.", nullptr},
    {"sector", circle_sector_get, circle_sector_set, "ndarray: Initial and final angles of a circular sector.",
     nullptr},
    {"rotation", circle_rotation_get, circle_rotation_set,
     "float: Rotation angle of an elliptical shape (in degrees).", nullptr},
    {"min_evals", circle_min_evals_get, circle_min_evals_set,
     "int: Minimal number of points used to convert arcs in this shape to polygonal lines.", nullptr},
    QUARVANE_COMMON_GETSET(CircleObject),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef circle_methods[] = {
    QUARVANE_STRUCTURE_METHODS("Circle"),
    QUARVANE_ADD_GDS_PROPERTY_METHOD(CircleObject),
    {nullptr, nullptr, 0, nullptr},
};

WrapperRegistration registration(zolt::CircleType, wrap_as<zolt::Circle, wrap_circle>);

}  // namespace

PyObject* wrap_circle(const std::shared_ptr<zolt::Circle>& circle) {
    return wrap_core<CircleObject>(&circle_type, circle);
}

// The lambda starts from a zeroed type object and fills slots by name, so slots not mentioned stay
// null.
PyTypeObject circle_type = [] {
    PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "quarvane.Circle";
    t.tp_basicsize = sizeof(CircleObject);
    // Without Py_TPFLAGS_BASETYPE, Python code cannot subclass Circle.
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc =
        "Circle(radius, center=(0, 0), inner_radius=None, sector=(0, 0), rotation=0, min_evals=0)\n--\n\n"
        "Circular primitives including circles, ellipses, rings and sectors.\n\n"
        "Args:\n"
        "    radius (float | Sequence[float]): Circle radius, or the two semi-axes of an ellipse.\n"
        "    center (Sequence[float]): Circle center.\n"
        "    inner_radius (float | Sequence[float]): Inner radius (or semi-axes) of a ring.\n"
        "    sector (Sequence[float]): Initial and final angles (in degrees) of a circular sector.\n"
        "      Equal angles mean a full circle.\n"
        "    rotation (float): Rotation angle of an elliptical shape (in degrees).\n"
        "    min_evals (int): Minimal number of points used to convert arcs to polygonal lines.";
    t.tp_new = generic_new<CircleObject>;
    t.tp_dealloc = generic_dealloc<CircleObject>;
    t.tp_init = circle_init;
    t.tp_str = generic_str<CircleObject>;
    t.tp_repr = generic_repr<CircleObject>;
    t.tp_richcompare = structure_richcompare;
    t.tp_methods = circle_methods;
    t.tp_getset = circle_getset;
    return t;
}();

}  // namespace quarvane

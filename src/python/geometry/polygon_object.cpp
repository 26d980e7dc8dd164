// The Python type Polygon: an outer ring with holes.
#include <new>

#include "python/base/converters.h"
#include "python/base/module_table.h"
#include "python/base/py_ref.h"
#include "python/geometry/structure_methods.h"
#include "python/base/wrapper_registry.h"

namespace quarvane {

namespace {

bool parse_ring(PyObject* object, const char* name, std::vector<zolt::IntVector>& out) {
    return parse_database_points(object, name, true, out);
}

bool parse_holes(PyObject* object, const char* name, std::vector<std::vector<zolt::IntVector>>& out) {
    std::vector<std::vector<zolt::RealVector>> rings = parse_ring_sequence(object, name, false);
    if (PyErr_Occurred()) return false;
    std::vector<std::vector<zolt::IntVector>> result;
    if (!guarded_run([&] { result.resize(rings.size()); })) return false;
    for (std::size_t i = 0; i < rings.size(); i++)
        if (!to_database_points(rings[i], result[i], name)) return false;
    out = std::move(result);
    return true;
}

int polygon_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"vertices", "holes", nullptr};
    PyObject* vertices_object = nullptr;
    PyObject* holes_object = nullptr;
    // The common call, vertices alone by position, needs no keyword parser.
    if (!kwds && PyTuple_GET_SIZE(args) == 1) {
        vertices_object = PyTuple_GET_ITEM(args, 0);
    } else if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|O:Polygon", const_cast<char**>(keywords),
                                            &vertices_object, &holes_object)) {
        return -1;
    }
    std::vector<zolt::IntVector> vertices;
    std::vector<std::vector<zolt::IntVector>> holes;
    bool normalized = false;
    if (!parse_database_ring(vertices_object, "vertices", true, vertices, normalized) ||
        !parse_holes(holes_object, "holes", holes))
        return -1;
    bool valid = false;
    const bool ran = guarded_run([&] {
        if (!normalized) zolt::Polygon::normalize_ring(vertices);
        for (auto& h : holes) zolt::Polygon::normalize_ring(h);
        auto polygon = std::make_shared<zolt::Polygon>(std::move(vertices), std::move(holes), zolt::normalized_rings);
        set_core<PolygonObject>(self, polygon);
        valid = polygon->validate();
    });
    if (!ran) return -1;
    if (!valid) {
        PyErr_SetString(PyExc_RuntimeError, zolt::polygon_created_invalid_message);
        return -1;
    }
    return 0;
}

// The new rings stay in the polygon even when it turns out invalid.
int replace_rings(zolt::Polygon& polygon, std::vector<zolt::IntVector>* vertices,
                  std::vector<std::vector<zolt::IntVector>>* holes) {
    bool valid = false;
    const bool ran = guarded_run([&] {
        if (vertices) polygon.vertices = std::move(*vertices);
        if (holes) polygon.holes = std::move(*holes);
        polygon.normalize();
        valid = polygon.validate();
    });
    if (!ran) return -1;
    if (!valid) {
        PyErr_SetString(PyExc_RuntimeError, zolt::polygon_invalid_message);
        return -1;
    }
    return 0;
}

PyObject* polygon_vertices_get(PyObject* self, void*) {
    auto* polygon = core_of<PolygonObject>(self);
    return polygon ? points_to_array(polygon->vertices, unit_per_database_unit) : nullptr;
}

int polygon_vertices_set(PyObject* self, PyObject* value, void*) {
    auto polygon = core_share<PolygonObject>(self);
    std::vector<zolt::IntVector> vertices;
    if (!polygon || !attribute_present(value, "vertices") || !parse_ring(value, "vertices", vertices)) return -1;
    return replace_rings(*polygon, &vertices, nullptr);
}

PyObject* polygon_holes_get(PyObject* self, void*) {
    auto* polygon = core_of<PolygonObject>(self);
    if (!polygon) return nullptr;
    PyRef result(PyTuple_New(static_cast<Py_ssize_t>(polygon->holes.size())));
    if (!result) return nullptr;
    for (std::size_t i = 0; i < polygon->holes.size(); i++) {
        PyObject* hole = points_to_array(polygon->holes[i], unit_per_database_unit);
        if (!hole) return nullptr;
        PyTuple_SET_ITEM(result.borrow(), static_cast<Py_ssize_t>(i), hole);
    }
    return result.release();
}

int polygon_holes_set(PyObject* self, PyObject* value, void*) {
    auto polygon = core_share<PolygonObject>(self);
    std::vector<std::vector<zolt::IntVector>> holes;
    if (!polygon || !attribute_present(value, "holes") || !parse_holes(value, "holes", holes)) return -1;
    return replace_rings(*polygon, nullptr, &holes);
}

PyObject* polygon_mid_get(PyObject* self, int axis) {
    auto* polygon = core_of<PolygonObject>(self);
    if (!polygon) return nullptr;
    zolt::ErrorHandler error;
    zolt::IntBox box = polygon->bounds(error);
    if (raise_error_handler(error)) return nullptr;
    // Coordinates are within 2^62, so the sum fits.
    long sum = box.min[static_cast<std::size_t>(axis)] + box.max[static_cast<std::size_t>(axis)];
    return PyFloat_FromDouble(static_cast<double>(sum) * 0.5 / database_units_per_unit);
}

int polygon_mid_set(PyObject* self, PyObject* value, int axis) {
    auto polygon = core_share<PolygonObject>(self);
    long target = 0;
    if (!polygon || !attribute_length(value, axis == 0 ? "x_mid" : "y_mid", target)) return -1;
    zolt::ErrorHandler error;
    zolt::IntBox box = polygon->bounds(error);
    if (raise_error_handler(error)) return -1;
    long delta = target - (box.min[static_cast<std::size_t>(axis)] + box.max[static_cast<std::size_t>(axis)]) / 2;
    polygon->translate(axis == 0 ? zolt::IntVector{delta, 0} : zolt::IntVector{0, delta}, error);
    return raise_error_handler(error) ? -1 : 0;
}

PyObject* polygon_x_mid_get(PyObject* self, void*) { return polygon_mid_get(self, 0); }
PyObject* polygon_y_mid_get(PyObject* self, void*) { return polygon_mid_get(self, 1); }
int polygon_x_mid_set(PyObject* self, PyObject* value, void*) { return polygon_mid_set(self, value, 0); }
int polygon_y_mid_set(PyObject* self, PyObject* value, void*) { return polygon_mid_set(self, value, 1); }

PyObject* polygon_fillet_method(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"radius", nullptr};
    double radius = 0.0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "d:fillet", const_cast<char**>(keywords), &radius)) return nullptr;
    long r = 0;
    if (!to_database_units(radius, r, "radius")) return nullptr;
    auto* polygon = core_of<PolygonObject>(self);
    if (!polygon) return nullptr;
    zolt::ErrorHandler error;
    if (!guarded_run([&] { zolt::polygon_fillet(*polygon, r, error); })) return nullptr;
    if (raise_error_handler(error)) return nullptr;
    Py_INCREF(self);
    return self;
}

PyObject* polygon_remove_collinear_method(PyObject* self, PyObject*) {
    auto* polygon = core_of<PolygonObject>(self);
    if (!polygon) return nullptr;
    zolt::polygon_remove_collinear(*polygon);
    Py_INCREF(self);
    return self;
}

PyGetSetDef polygon_getset[] = {
    QUARVANE_STRUCTURE_BOUNDS_GETSET(PolygonObject),
    {"x_mid", polygon_x_mid_get, polygon_x_mid_set, "float: Bounding box center in the x axis.", nullptr},
    {"y_mid", polygon_y_mid_get, polygon_y_mid_set, "float: Bounding box center in the y axis.", nullptr},
    {"vertices", polygon_vertices_get, polygon_vertices_set,
     "ndarray: Vertices of the exterior boundary of the polygon (read-only).", nullptr},
    {"holes", polygon_holes_get, polygon_holes_set, "list[ndarray]: List of polygon holes (read-only).", nullptr},
    QUARVANE_COMMON_GETSET(PolygonObject),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef polygon_methods[] = {
    QUARVANE_STRUCTURE_METHODS("Polygon"),
    QUARVANE_ADD_GDS_PROPERTY_METHOD(PolygonObject),
    {"remove_collinear", polygon_remove_collinear_method, METH_NOARGS,
     "remove_collinear($self)\n--\n\nRemove internal vertices from straight segments in the polygon contours.\n\n"
     "Returns:\n    Polygon: This object."},
    {"fillet", QUARVANE_KEYWORD_METHOD(polygon_fillet_method),
     "fillet($self, radius)\n--\n\nRound all corners of this polygon with circular arcs.\n\n"
     "Args:\n    radius (float): Fillet radius.\n\n"
     "Returns:\n    Polygon: This object."},
    {nullptr, nullptr, 0, nullptr},
};

WrapperRegistration registration(zolt::PolygonType, wrap_as<zolt::Polygon, wrap_polygon>);

}  // namespace

PyObject* wrap_polygon(const std::shared_ptr<zolt::Polygon>& polygon) {
    return wrap_core<PolygonObject>(&polygon_type, polygon);
}

PyObject* wrap_polygon(std::shared_ptr<zolt::Polygon>&& polygon) {
    return wrap_core<PolygonObject>(&polygon_type, std::move(polygon));
}

PyTypeObject polygon_type = [] {
    PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "quarvane.Polygon";
    t.tp_basicsize = sizeof(PolygonObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc =
        "Polygon(vertices, holes=None)\n--\n\n"
        "Polygonal geometric object.\n\n"
        "Args:\n"
        "    vertices (Sequence[Sequence[float]]): Vertices of the exterior boundary.\n"
        "    holes (Sequence[Sequence[Sequence[float]]]): Vertices of each hole, all inside the\n"
        "      exterior boundary.";
    t.tp_new = generic_new<PolygonObject>;
    t.tp_dealloc = generic_dealloc<PolygonObject>;
    t.tp_init = polygon_init;
    t.tp_str = generic_str<PolygonObject>;
    t.tp_repr = generic_repr<PolygonObject>;
    t.tp_richcompare = structure_richcompare;
    t.tp_methods = polygon_methods;
    t.tp_getset = polygon_getset;
    return t;
}();

}  // namespace quarvane

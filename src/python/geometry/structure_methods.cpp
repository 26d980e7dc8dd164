#include "python/geometry/structure_methods.h"

#include <new>

#include "python/base/converters.h"
#include "python/base/module_table.h"
#include "python/base/py_ref.h"

namespace quarvane {

namespace {

// Paths are built in another unit: their record is read through the common root, which is
// the layout of every wrapper record (header, then the shared pointer of a class derived from
// zolt::Structure by single inheritance).
std::shared_ptr<zolt::Structure> structure_of_record(PyObject* object) {
    auto* record = reinterpret_cast<Wrapper<zolt::BaseType>*>(object);
    if (!record->core) return {};
    return std::static_pointer_cast<zolt::Structure>(record->core);
}

std::shared_ptr<zolt::Structure> self_structure(PyObject* self) {
    std::shared_ptr<zolt::Structure> structure = structure_from_python(self);
    if (!structure) PyErr_SetString(PyExc_RuntimeError, "Unrecognized structure type.");
    return structure;
}

// The structure behind a record without a share of its own, for methods that run no Python
// code between this look-up and their last use of it (nothing can re-initialise the record
// and drop its core meanwhile): the share's two atomic counts cost as much as a small call.
zolt::Structure* self_core(PyObject* self) {
    zolt::Structure* structure = structure_pointer(self);
    if (!structure) PyErr_SetString(PyExc_RuntimeError, "Unrecognized structure type.");
    return structure;
}

PyObject* return_self(PyObject* self) {
    Py_INCREF(self);
    return self;
}

// Runs a core call, turning an allocation failure into MemoryError.
template <class Call>
bool call_core(Call&& call) {
    return guarded(false, [&]() {
        call();
        return true;
    });
}

bool optional_point(PyObject* object, const char* name, zolt::IntVector& out) {
    return parse_database_point(object, name, false, out);
}

bool required_point(PyObject* object, const char* name, zolt::IntVector& out) {
    return parse_database_point(object, name, true, out);
}

}  // namespace

namespace {

// Which structure type an object is: the exact types are tested first, so the common case
// walks no method resolution order.
enum class StructureRecord { none, rectangle, circle, polygon, path };

StructureRecord structure_record(PyObject* object) {
    PyTypeObject* type = Py_TYPE(object);
    if (type == &polygon_type) return StructureRecord::polygon;
    if (type == &rectangle_type) return StructureRecord::rectangle;
    if (type == &circle_type) return StructureRecord::circle;
    if (type == &path_type) return StructureRecord::path;
    if (PyType_IsSubtype(type, &rectangle_type)) return StructureRecord::rectangle;
    if (PyType_IsSubtype(type, &circle_type)) return StructureRecord::circle;
    if (PyType_IsSubtype(type, &polygon_type)) return StructureRecord::polygon;
    if (PyType_IsSubtype(type, &path_type)) return StructureRecord::path;
    return StructureRecord::none;
}

}  // namespace

std::shared_ptr<zolt::Structure> structure_from_python(PyObject* object) {
    if (!object) return {};
    switch (structure_record(object)) {
        case StructureRecord::rectangle:
            return reinterpret_cast<RectangleObject*>(object)->core;
        case StructureRecord::circle:
            return reinterpret_cast<CircleObject*>(object)->core;
        case StructureRecord::polygon:
            return reinterpret_cast<PolygonObject*>(object)->core;
        case StructureRecord::path:
            return structure_of_record(object);
        case StructureRecord::none:
            break;
    }
    return {};
}

zolt::Structure* structure_pointer(PyObject* object) {
    if (!object) return nullptr;
    switch (structure_record(object)) {
        case StructureRecord::rectangle:
            return reinterpret_cast<RectangleObject*>(object)->core.get();
        case StructureRecord::circle:
            return reinterpret_cast<CircleObject*>(object)->core.get();
        case StructureRecord::polygon:
            return reinterpret_cast<PolygonObject*>(object)->core.get();
        case StructureRecord::path: {
            auto* record = reinterpret_cast<Wrapper<zolt::BaseType>*>(object);
            return static_cast<zolt::Structure*>(record->core.get());
        }
        case StructureRecord::none:
            break;
    }
    return nullptr;
}

PyObject* wrap_structure(const std::shared_ptr<zolt::Structure>& structure) {
    if (structure) {
        switch (structure->kind) {
            case zolt::RectangleKind:
                return wrap_rectangle(std::static_pointer_cast<zolt::Rectangle>(structure));
            case zolt::CircleKind:
                return wrap_circle(std::static_pointer_cast<zolt::Circle>(structure));
            case zolt::PolygonKind:
                return wrap_polygon(std::static_pointer_cast<zolt::Polygon>(structure));
            case zolt::PathKind:
                // Paths register their get-or-create function by type code.
                if (PyObject* path = wrap_object(structure)) return path;
                if (PyErr_Occurred()) return nullptr;
                break;
        }
    }
    PyErr_SetString(PyExc_RuntimeError, "Unrecognized structure type.");
    return nullptr;
}

PyObject* structure_copy(PyObject* self, PyObject*) {
    std::shared_ptr<zolt::Structure> structure = self_structure(self);
    if (!structure) return nullptr;
    std::shared_ptr<zolt::Structure> copy;
    if (!call_core([&] { copy = structure->copy(); })) return nullptr;
    return wrap_structure(copy);
}

PyObject* structure_deepcopy(PyObject* self, PyObject*, PyObject*) { return structure_copy(self, nullptr); }

PyObject* structure_area(PyObject* self, PyObject*) {
    zolt::Structure* structure = self_core(self);
    if (!structure) return nullptr;
    zolt::ErrorHandler error;
    zolt::Int128 area = 0;
    if (!call_core([&] { area = structure->area(error); })) return nullptr;
    // The magnitude is rounded once to the nearest double, then the sign applied.
    unsigned __int128 magnitude =
        area < 0 ? -static_cast<unsigned __int128>(area) : static_cast<unsigned __int128>(area);
    double value = static_cast<double>(magnitude);
    if (area < 0) value = -value;
    value /= 1e10;
    if (raise_error_handler(error)) return nullptr;
    return PyFloat_FromDouble(value);
}

PyObject* structure_perimeter(PyObject* self, PyObject*) {
    std::shared_ptr<zolt::Structure> structure = self_structure(self);
    if (!structure) return nullptr;
    zolt::ErrorHandler error;
    std::int64_t perimeter = 0;
    if (!call_core([&] { perimeter = structure->perimeter(error); })) return nullptr;
    if (raise_error_handler(error)) return nullptr;
    return PyFloat_FromDouble(from_database_units(perimeter));
}

PyObject* structure_bounds(PyObject* self, PyObject*) {
    zolt::Structure* structure = self_core(self);
    if (!structure) return nullptr;
    zolt::ErrorHandler error;
    zolt::IntBox box;
    if (!call_core([&] { box = structure->bounds(error); })) return nullptr;
    zolt::RealBox real = zolt::scale_box(box, unit_per_database_unit);
    if (raise_error_handler(error)) return nullptr;
    return bounds_to_arrays(real.min.x, real.min.y, real.max.x, real.max.y);
}

PyObject* structure_to_polygon(PyObject* self, PyObject*) {
    std::shared_ptr<zolt::Structure> structure = self_structure(self);
    if (!structure) return nullptr;
    zolt::ErrorHandler error;
    std::shared_ptr<zolt::Polygon> polygon;
    if (!call_core([&] { polygon = std::make_shared<zolt::Polygon>(structure->to_polygon(error)); }))
        return nullptr;
    if (raise_error_handler(error)) return nullptr;
    return wrap_polygon(polygon);
}

PyObject* structure_transform(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"translation", "rotation", "scaling", "x_reflection", nullptr};
    PyObject* translation_object = nullptr;
    double rotation = 0.0;
    double scaling = 1.0;
    int x_reflection = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|Oddp:transform", const_cast<char**>(keywords),
                                     &translation_object, &rotation, &scaling, &x_reflection))
        return nullptr;
    zolt::IntVector translation;
    if (!optional_point(translation_object, "translation", translation)) return nullptr;
    std::shared_ptr<zolt::Structure> structure = self_structure(self);
    if (!structure) return nullptr;
    zolt::ErrorHandler error;
    if (!call_core([&] { structure->transform(translation, rotation, scaling, x_reflection != 0, error); }))
        return nullptr;
    if (raise_error_handler(error)) return nullptr;
    return return_self(self);
}

PyObject* structure_translate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* translation_object = nullptr;
    if (nargs == 1 && !kwnames) {
        translation_object = args[0];
    } else {
        // Any other form goes through the keyword parser for its checks and messages.
        static const char* keywords[] = {"translation", nullptr};
        PyRef tuple, dict;
        if (!fastcall_to_tuple_and_dict(args, nargs, kwnames, tuple, dict) ||
            !PyArg_ParseTupleAndKeywords(tuple.borrow(), dict.borrow(), "O:translate", const_cast<char**>(keywords),
                                         &translation_object))
            return nullptr;
    }
    zolt::IntVector translation;
    if (!required_point(translation_object, "translation", translation)) return nullptr;
    zolt::Structure* structure = self_core(self);
    if (!structure) return nullptr;
    zolt::ErrorHandler error;
    if (!call_core([&] { structure->translate(translation, error); })) return nullptr;
    if (raise_error_handler(error)) return nullptr;
    return return_self(self);
}

namespace {

// rotate and scale differ only in names: one real and an optional center.
template <class Call>
PyObject* real_about_center(PyObject* self, PyObject* args, PyObject* kwds, const char* format,
                            const char* first_keyword, Call&& call) {
    const char* keywords[] = {first_keyword, "center", nullptr};
    double value = 0.0;
    PyObject* center_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, format, const_cast<char**>(keywords), &value, &center_object))
        return nullptr;
    zolt::IntVector center;
    if (!optional_point(center_object, "center", center)) return nullptr;
    std::shared_ptr<zolt::Structure> structure = self_structure(self);
    if (!structure) return nullptr;
    zolt::ErrorHandler error;
    if (!call_core([&] { call(*structure, value, center, error); })) return nullptr;
    if (raise_error_handler(error)) return nullptr;
    return return_self(self);
}

}  // namespace

PyObject* structure_rotate(PyObject* self, PyObject* args, PyObject* kwds) {
    return real_about_center(self, args, kwds, "d|O:rotate", "rotation",
                             [](zolt::Structure& s, double v, const zolt::IntVector& c, zolt::ErrorHandler& e) {
                                 s.rotate(v, c, e);
                             });
}

PyObject* structure_scale(PyObject* self, PyObject* args, PyObject* kwds) {
    return real_about_center(self, args, kwds, "d|O:scale", "scaling",
                             [](zolt::Structure& s, double v, const zolt::IntVector& c, zolt::ErrorHandler& e) {
                                 s.scale(v, c, e);
                             });
}

PyObject* structure_mirror(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"axis_endpoint", "axis_origin", nullptr};
    PyObject* end_object = nullptr;
    PyObject* origin_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|OO:mirror", const_cast<char**>(keywords), &end_object,
                                     &origin_object))
        return nullptr;
    // Without an end point the axis runs one database unit along +x from the coordinate
    // origin, wherever axis_origin is.
    zolt::IntVector end{1, 0};
    if (end_object && !required_point(end_object, "axis_endpoint", end)) return nullptr;
    zolt::IntVector origin{0, 0};
    if (origin_object && !required_point(origin_object, "axis_origin", origin)) return nullptr;
    std::shared_ptr<zolt::Structure> structure = self_structure(self);
    if (!structure) return nullptr;
    zolt::ErrorHandler error;
    if (!call_core([&] { structure->mirror(end, origin, error); })) return nullptr;
    if (raise_error_handler(error)) return nullptr;
    return return_self(self);
}

PyObject* structure_repr_svg(PyObject* self, PyObject*) {
    std::shared_ptr<zolt::Structure> structure = self_structure(self);
    if (!structure) return nullptr;
    zolt::ErrorHandler error;
    std::string svg;
    if (!call_core([&] { svg = structure->to_svg("", false, error); })) return nullptr;
    if (raise_error_handler(error)) return nullptr;
    return text_to_python(svg);
}

PyObject* structure_richcompare(PyObject* self, PyObject* other, int op) {
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, Py_TYPE(self))) Py_RETURN_NOTIMPLEMENTED;
    std::shared_ptr<zolt::Structure> a = structure_from_python(self);
    std::shared_ptr<zolt::Structure> b = structure_from_python(other);
    if (!a || !b) {
        PyErr_SetString(PyExc_RuntimeError, "Unrecognized structure type.");
        return nullptr;
    }
    bool equal = a == b || zolt::structure_equal(*a, *b);
    return PyBool_FromLong(equal == (op == Py_EQ));
}

bool attribute_present(PyObject* value, const char* name) {
    if (value) return true;
    PyErr_Format(PyExc_AttributeError, "Attribute '%s' cannot be deleted.", name);
    return false;
}

bool attribute_number(PyObject* value, const char* name, double& out) {
    if (!attribute_present(value, name)) return false;
    if (!PyNumber_Check(value)) {
        PyErr_Format(PyExc_TypeError, "'%s' must be a number.", name);
        return false;
    }
    double number = PyFloat_AsDouble(value);
    if (number == -1.0 && PyErr_Occurred()) return false;
    out = number;
    return true;
}

bool attribute_length(PyObject* value, const char* name, long& out) {
    double number = 0.0;
    return attribute_number(value, name, number) && to_database_units(number, out, name);
}

namespace {
const char* const bound_names[] = {"x_min", "y_min", "x_max", "y_max"};

long box_component(const zolt::IntBox& box, int index) {
    switch (index) {
        case 0: return box.min.x;
        case 1: return box.min.y;
        case 2: return box.max.x;
        default: return box.max.y;
    }
}
}  // namespace

PyObject* structure_bound_get(zolt::Structure* structure, int index) {
    zolt::ErrorHandler error;
    zolt::IntBox box;
    if (!call_core([&] { box = structure->bounds(error); })) return nullptr;
    if (raise_error_handler(error)) return nullptr;
    return PyFloat_FromDouble(from_database_units(box_component(box, index)));
}

int structure_bound_set(zolt::Structure* structure, PyObject* value, int index) {
    long target = 0;
    if (!attribute_length(value, bound_names[index], target)) return -1;
    zolt::ErrorHandler error;
    zolt::IntBox box;
    if (!call_core([&] { box = structure->bounds(error); })) return -1;
    if (raise_error_handler(error)) return -1;
    // Both within the database range, so the difference fits.
    long delta = target - box_component(box, index);
    zolt::IntVector translation = index % 2 == 0 ? zolt::IntVector{delta, 0} : zolt::IntVector{0, delta};
    if (!call_core([&] { structure->translate(translation, error); })) return -1;
    return raise_error_handler(error) ? -1 : 0;
}

}  // namespace quarvane

// The Python type Polyhedron: a closed triangle mesh.
#include <cstring>

#include "python/base/converters.h"
#include "python/base/ctrl_c.h"
#include "python/ports/gaussian_port_object.h"
#include "python/base/py_ref.h"
#include "python/base/simvra_media.h"
#include "python/solids/solid_methods.h"
#include "python/solids/solver_export.h"
#include "python/geometry/structure_methods.h"
#include "python/base/wrapper_registry.h"
#include "python/base/module_table.h"

namespace quarvane {

// Real 3D points from a sequence of 3-number sequences; callers test PyErr_Occurred().
std::vector<zolt::RealVector3> parse_point3_sequence(PyObject* object, const char* name, bool required) {
    std::vector<zolt::RealVector3> points;
    if (!object || object == Py_None) {
        // An optional argument that is missing yields an empty list without an error, the same
        // result as an empty sequence.
        if (required) PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", name);
        return points;
    }
    if (!PySequence_Check(object)) {
        PyErr_Format(PyExc_TypeError, "'%s' must be a sequence.", name);
        return points;
    }
    Py_ssize_t size = PySequence_Size(object);
    // A negative size means that the object's own length method failed, and its error is left in
    // place.
    if (size < 0) return points;
    points.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyRef item(PySequence_GetItem(object, i));
        zolt::RealVector3 point{};
        if (item) point = parse_vector3(item.borrow(), "", true);
        // The error of the item is exchanged for one that names its position, such as
        // 'vertices[4]'. That is why parse_vector3 is given an empty name above: its message never
        // reaches the user. The points read so far are dropped, so no partial list is returned.
        if (!item || PyErr_Occurred()) {
            PyErr_Clear();
            PyErr_Format(PyExc_RuntimeError, "Error parsing item '%s[%zd]'.", name, i);
            points.clear();
            return points;
        }
        points.push_back(point);
    }
    return points;
}

namespace {

constexpr const char* invalid_created = "Created polyhedron is invalid. Make sure the mesh is closed and non-overlapping.";
constexpr const char* invalid_set = "Polyhedron is invalid. Make sure the mesh is closed and non-overlapping.";

// Reads all points as real numbers first and converts them to database units afterwards. If a
// conversion fails, `out` holds the vertices before it, so callers pass a local list and discard
// it on failure.
bool parse_vertices(PyObject* object, std::vector<zolt::Vertex3>& out) {
    std::vector<zolt::RealVector3> points = parse_point3_sequence(object, "vertices", true);
    if (PyErr_Occurred()) return false;
    out.clear();
    out.reserve(points.size());
    for (const auto& p : points) {
        zolt::Vertex3 v{};
        for (std::size_t i = 0; i < 3; ++i) {
            // The conversion writes a long, hence the detour through a local before the value goes
            // into the vertex.
            long value = 0;
            if (!to_database_units(p[i], value, "vertices")) return false;
            v[i] = value;
        }
        out.push_back(v);
    }
    return true;
}

// One triangle; the error of the item is replaced by the list's own message.
bool parse_triangle(PyObject* item, zolt::Triangle3& out) {
    if (!item || item == Py_None) {
        PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", "");
        return false;
    }
    // PySequence_Size returns -1 with an error set when it fails. This also differs from 3, so the
    // old error is cleared before the common message is set.
    if (!PySequence_Check(item) || PySequence_Size(item) != 3) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "'%s' must be a sequence of %zu numbers.", "", static_cast<std::size_t>(3));
        return false;
    }
    for (Py_ssize_t k = 0; k < 3; ++k) {
        PyRef element(PySequence_GetItem(item, k));
        if (!element) return false;
        // Integers only (NumPy integers through __index__, so arrays read back can be
        // assigned again); reals and negative values fail.
        PyRef integer(PyFloat_Check(element.borrow()) ? nullptr : PyNumber_Index(element.borrow()));
        element.reset();
        // On failure PyLong_AsUnsignedLongLong returns the largest value, which is a possible
        // number too, so the next line asks for a pending error instead. An index of -1 raises
        // OverflowError here and is refused that way.
        unsigned long long value = integer ? PyLong_AsUnsignedLongLong(integer.borrow()) : 0;
        bool bad = !integer || PyErr_Occurred();
        integer.reset();
        if (bad) {
            PyErr_Clear();
            PyErr_Format(PyExc_RuntimeError, "Error parsing item '%s[%zu]'.", "", static_cast<std::size_t>(k));
            return false;
        }
        out[static_cast<std::size_t>(k)] = value;
    }
    return true;
}

// The triangles are gathered in a local list and swapped into `out` at the very end, so `out` is
// unchanged after a failure.
bool parse_triangles(PyObject* object, std::vector<zolt::Triangle3>& out) {
    if (!object || object == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'triangles' cannot be 'None'.");
        return false;
    }
    if (!PySequence_Check(object)) {
        PyErr_SetString(PyExc_TypeError, "'triangles' must be a sequence.");
        return false;
    }
    Py_ssize_t size = PySequence_Size(object);
    if (size < 0) return false;
    std::vector<zolt::Triangle3> triangles;
    triangles.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyRef item(PySequence_GetItem(object, i));
        zolt::Triangle3 t{};
        // `item` is null when the sequence could not deliver the element; that case shares the
        // error path with a malformed triangle.
        bool ok = item && parse_triangle(item.borrow(), t);
        item.reset();
        // Whatever went wrong inside the triangle is reported as its place in the list: a bad
        // index in the third triangle becomes 'triangles[2]'.
        if (!ok) {
            PyErr_Clear();
            PyErr_Format(PyExc_RuntimeError, "Error parsing item '%s[%zd]'.", "triangles", i);
            return false;
        }
        triangles.push_back(t);
    }
    out.swap(triangles);
    return true;
}

// Parses the mesh, then the medium, then builds the core. Neither parser can tell whether the mesh
// is closed, since each sees only vertices or only triangles; that is judged by is_valid on the
// finished core.
int polyhedron_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"medium", "vertices", "triangles", nullptr};
    PyObject* medium_object = nullptr;
    PyObject* vertices_object = nullptr;
    PyObject* triangles_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOO:Polyhedron", const_cast<char**>(keywords), &medium_object,
                                     &vertices_object, &triangles_object))
        return -1;
    std::vector<zolt::Vertex3> vertices;
    std::vector<zolt::Triangle3> triangles;
    if (!parse_vertices(vertices_object, vertices) || !parse_triangles(triangles_object, triangles)) return -1;
    auto medium = make_simvra_medium(medium_object);
    if (!medium) return -1;
    std::shared_ptr<zolt::Polyhedron> polyhedron;
    const bool ran = guarded_run([&] {
        // Both lists are moved into the core and must not be used after this call.
        polyhedron = std::make_shared<zolt::Polyhedron>(medium, std::move(vertices), std::move(triangles));
    });
    if (!ran) return -1;
    set_core<PolyhedronObject>(self, polyhedron);
    if (!polyhedron->is_valid()) {
        PyErr_SetString(PyExc_RuntimeError, invalid_created);
        return -1;
    }
    return 0;
}

// Returns null so that getters can report and leave in one statement. An error already set by
// NumPy is kept.
PyObject* array_error() {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_MemoryError, "Unable to create return array.");
    return nullptr;
}

// Builds a new N×3 float64 array on each read, converted from database units. It is a copy, so
// editing the array does not change the mesh; it has to be assigned back. A mesh without vertices
// gives shape (0, 3).
PyObject* vertices_get(PyObject* self, void*) {
    auto* p = core_of<PolyhedronObject>(self);
    if (!p) return nullptr;
    npy_intp dims[2] = {static_cast<npy_intp>(p->vertices.size()), 3};
    // PyArray_SimpleNew leaves the memory uninitialised; the loop below writes all 3·N entries in
    // row order.
    PyObject* array = PyArray_SimpleNew(2, dims, NPY_FLOAT64);
    if (!array) return array_error();
    auto* data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
    for (std::size_t i = 0; i < p->vertices.size(); ++i)
        for (std::size_t k = 0; k < 3; ++k) data[3 * i + k] = from_database_units_mul(p->vertices[i][k]);
    return array;
}

// Like the vertices, the result is a copy. The single memcpy relies on Triangle3 being three
// adjacent 64-bit unsigned integers, the layout of one NPY_UINT64 row; a change of that type needs
// an element-wise loop here.
PyObject* triangles_get(PyObject* self, void*) {
    auto* p = core_of<PolyhedronObject>(self);
    if (!p) return nullptr;
    npy_intp dims[2] = {static_cast<npy_intp>(p->triangles.size()), 3};
    PyObject* array = PyArray_SimpleNew(2, dims, NPY_UINT64);
    if (!array) return array_error();
    // data() of an empty vector may be null, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (!p->triangles.empty())
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)), p->triangles.data(),
                    p->triangles.size() * sizeof(zolt::Triangle3));
    return array;
}

// The new vertices are judged together with the triangles the core already holds.
int vertices_set(PyObject* self, PyObject* value, void*) {
    auto p = core_share<PolyhedronObject>(self);
    std::vector<zolt::Vertex3> vertices;
    if (!p || !parse_vertices(value, vertices)) return -1;
    p->vertices.swap(vertices);
    if (p->is_valid()) return 0;
    PyErr_SetString(PyExc_RuntimeError, invalid_set);
    return -1;
}

// Mirrors the vertices setter: the check runs on the new triangles with the present vertices.
int triangles_set(PyObject* self, PyObject* value, void*) {
    auto p = core_share<PolyhedronObject>(self);
    std::vector<zolt::Triangle3> triangles;
    if (!p || !parse_triangles(value, triangles)) return -1;
    p->triangles.swap(triangles);
    if (p->is_valid()) return 0;
    PyErr_SetString(PyExc_RuntimeError, invalid_set);
    return -1;
}

PyObject* medium_get(PyObject* self, void*) {
    auto* p = core_of<PolyhedronObject>(self);
    return p ? structure3d_medium_get(p) : nullptr;
}
int medium_set(PyObject* self, PyObject* value, void*) {
    auto p = core_share<PolyhedronObject>(self);
    return p ? structure3d_medium_set(p.get(), value) : -1;
}

PyObject* polyhedron_write_ply_method(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"filename", nullptr};
    PyObject* name = nullptr;
    // PyUnicode_FSConverter accepts str, bytes and path objects and stores a new bytes object in
    // `name`, which the PyRef below takes over so that it is released on each way out.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O&:write_ply", const_cast<char**>(keywords), PyUnicode_FSConverter,
                                     &name))
        return nullptr;
    PyRef held_name(name);
    // The share keeps the mesh alive while other threads run during the write, even if one of them
    // gives `self` a new core.
    auto p = core_share<PolyhedronObject>(self);
    if (!p) return nullptr;
    // The name is copied into a C++ string because Python objects must not be touched without the
    // interpreter lock.
    std::string filename(PyBytes_AS_STRING(name), static_cast<std::size_t>(PyBytes_GET_SIZE(name)));
    held_name.reset();
    bool ok = false;
    // Set up before the lock is given up and queried once it is held again, since raising an
    // interrupt sets a Python error.
    CtrlCCheck ctrl_c;
    Py_BEGIN_ALLOW_THREADS
    try {
        ok = zolt::polyhedron_write_ply(*p, filename);
    } catch (...) {
        // An exception leaving this block would skip Py_END_ALLOW_THREADS, and the thread would go
        // on without the interpreter lock. It is turned into an ordinary write failure instead.
        ok = false;
    }
    Py_END_ALLOW_THREADS
    if (ctrl_c.raise_if_interrupted()) return nullptr;
    // Reached only without an interrupt, so Ctrl-C takes precedence over the message about a
    // failed write.
    if (!ok) {
        PyErr_Format(PyExc_RuntimeError, "Error writing '%s'.", filename.c_str());
        return nullptr;
    }
    // Returning the object itself, with the extra reference a return value needs, lets calls be
    // chained.
    Py_INCREF(self);
    return self;
}

PyObject* polyhedron_richcompare(PyObject* self, PyObject* other, int op) {
    // Anything but == and != between two polyhedra is left to Python's fallback rules.
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, &polyhedron_type)) Py_RETURN_NOTIMPLEMENTED;
    auto* a = core_of<PolyhedronObject>(self);
    auto* b = core_of<PolyhedronObject>(other);
    if (!a || !b) return nullptr;
    // For two equal meshes != evaluates true == false and so yields False.
    return PyBool_FromLong((*a == *b) == (op == Py_EQ));
}

PyGetSetDef polyhedron_getset[] = {
    {"medium", medium_get, medium_set, "MediumType: Polyhedron medium.", nullptr},
    {"vertices", vertices_get, vertices_set, "ndarray: Vertices of the polyhedron.", nullptr},
    {"triangles", triangles_get, triangles_set,
     "ndarray: Indices of vertices for each triangle in the polyhedron surface.", nullptr},
    QUARVANE_COMMON_GETSET(PolyhedronObject),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// write_ply takes keyword arguments and thus has a third parameter, which METH_KEYWORDS announces
// to CPython. The table's field is typed for two parameters, hence the cast through a plain
// function pointer.
PyMethodDef polyhedron_methods[] = {
    {"copy", quarvane::structure3d_shallow_copy, METH_NOARGS,
     "copy($self)\n--\n\nCreate a copy of this 3D structure.\n\nReturns:\n    Polyhedron: New copy."},
    {"__copy__", quarvane::structure3d_shallow_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", quarvane::structure3d_deepcopy, METH_VARARGS, nullptr},
    {"to_simvra", structure3d_to_simvra, METH_NOARGS,
     "to_simvra($self)\n--\n\nCreate a Simvra structure from this polyhedron.\n\nReturns:\n    simvra.Structure: Simvra structure."},
    {"write_ply", (PyCFunction)(void (*)(void))polyhedron_write_ply_method, METH_VARARGS | METH_KEYWORDS,
     "write_ply($self, filename)\n--\n\nWrite this polyhedron's mesh to a PLY file.\n\nArgs:\n"
     "    filename (str): Name of the output file.\n\nReturns:\n    Polyhedron: This object."},
    {nullptr, nullptr, 0, nullptr},
};

// Runs during static initialisation and makes wrap_polyhedron the wrapper for solids tagged
// PolyhedronType.
WrapperRegistration registration(zolt::PolyhedronType, wrap_as<zolt::Polyhedron, wrap_polyhedron>);

}  // namespace

PyObject* wrap_polyhedron(const std::shared_ptr<zolt::Polyhedron>& solid) {
    return wrap_core<PolyhedronObject>(&polyhedron_type, solid);
}

// The lambda runs once at static initialisation. Slots it does not name stay zero and are filled
// or inherited when PyType_Ready processes the type.
PyTypeObject polyhedron_type = [] {
    PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "quarvane.Polyhedron";
    t.tp_basicsize = sizeof(PolyhedronObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc =
        "Polyhedron(medium, vertices, triangles)\n--\n\n"
        "Triangulated volumetric object.\n\n"
        "Args:\n"
        "    medium: Simvra medium.\n"
        "    vertices (Sequence[Sequence[float]]): Vertices, each a sequence of 3 coordinates.\n"
        "    triangles (Sequence[Sequence[int]]): Triangles, each a sequence of 3 indices into the\n"
        "      vertices.\n\n"
        "Note:\n"
        "    The index order of each triangle sets its outward normal (counter-clockwise). All\n"
        "    normals must be set correctly.";
    t.tp_new = generic_new<PolyhedronObject>;
    t.tp_dealloc = generic_dealloc<PolyhedronObject>;
    t.tp_init = polyhedron_init;
    t.tp_str = generic_str<PolyhedronObject>;
    t.tp_repr = generic_repr<PolyhedronObject>;
    t.tp_richcompare = polyhedron_richcompare;
    t.tp_as_number = &structure3d_number_methods;
    t.tp_methods = polyhedron_methods;
    t.tp_getset = polyhedron_getset;
    return t;
}();

}  // namespace quarvane

// The module functions of the polygon-set operations: boolean, offset, heal, envelope,
// _pack_rectangles, _triangulate and text.
#include "python/geometry_operations.h"

#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "core/base/error_handler.h"
#include "core/geometry/triangulation.h"
#include "python/converters.h"
#include "python/module_table.h"
#include "python/structure_methods.h"
#include "python/wrapper.h"

namespace quarvane {

namespace {

// Clears the error NumPy left behind, so callers get one fixed message. The null result lets them
// write "return memory_error()".
PyObject* memory_error() {
    PyErr_Clear();
    PyErr_SetString(PyExc_MemoryError, "Unable to create return array.");
    return nullptr;
}

// Runs a core call; an allocation failure becomes MemoryError, another library exception
// RuntimeError with its text.
template <class Call>
bool guarded(Call&& call) {
    // bad_alloc is caught first because it derives from std::exception and would otherwise end as
    // RuntimeError. An exception of an unrelated type passes through. The GIL must be held here,
    // since the handlers set Python errors.
    try {
        call();
        return true;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return false;
}

}  // namespace

PyObject* double_vector_to_array(const std::vector<double>& values) {
    npy_intp size = static_cast<npy_intp>(values.size());
    PyObject* array = PyArray_New(&PyArray_Type, 1, &size, NPY_DOUBLE, nullptr, nullptr, 0, 0, nullptr);
    if (!array) return memory_error();
    // An empty vector gives an array of length 0. Its data() may be null, which memcpy does not
    // accept even for zero bytes.
    if (!values.empty())
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)), values.data(),
                    values.size() * sizeof(double));
    return array;
}

PyObject* polygons_to_list(const std::vector<zolt::Polygon>& polygons) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(polygons.size()));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < polygons.size(); i++) {
        PyObject* item = nullptr;
        // Two failures meet here: guarded() turns a C++ exception into a Python error, while a
        // null item means wrap_polygon failed by itself. Dropping the list also drops the items
        // already placed; the slots still null are fine for the list.
        if (!guarded([&] { item = wrap_polygon(std::make_shared<zolt::Polygon>(polygons[i])); }) || !item) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

// Passes the existing shares on, where polygons_to_list copies each polygon into a core object of
// its own.
PyObject* polygon_list_to_python(const std::vector<std::shared_ptr<zolt::Polygon>>& polygons) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(polygons.size()));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < polygons.size(); i++) {
        PyObject* item = wrap_polygon(polygons[i]);
        if (!item) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

const char triangulate_function_doc[] =
    "_triangulate(vertices, ring_ends)\n\n"
    "Triangulate one polygon from an exterior ring and optional hole rings.\n\n"
    "Args:\n"
    "    vertices (array-like): Concatenated ring vertices with shape (N, 2).\n"
    "    ring_ends (array-like): Cumulative exclusive ring endpoints. The first ring is the\n"
    "      exterior and the remaining rings are holes.\n\n"
    "Returns:\n"
    "    numpy.ndarray: Triangle coordinates with shape (T, 3, 2).";

// For an exterior of 4 vertices followed by a hole of 3, 'vertices' has shape (7, 2) and
// 'ring_ends' is [4, 7].
PyObject* triangulate_function(PyObject*, PyObject* args) {
    PyObject* vertices_object = nullptr;
    PyObject* ends_object = nullptr;
    if (!PyArg_ParseTuple(args, "OO:_triangulate", &vertices_object, &ends_object)) return nullptr;
    // The copy loops below read the buffers as flat C arrays, so contiguous and aligned data is
    // required. FORCECAST also admits inputs of other number types, such as signed integers for
    // 'ring_ends'.
    const int flags = NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST;
    PyObject* vertices_array = PyArray_FROM_OTF(vertices_object, NPY_DOUBLE, flags);
    if (!vertices_array) return nullptr;
    auto* va = reinterpret_cast<PyArrayObject*>(vertices_array);
    if (PyArray_NDIM(va) != 2 || PyArray_DIM(va, 1) != 2) {
        Py_DECREF(vertices_array);
        PyErr_SetString(PyExc_ValueError, "'vertices' must have shape (N, 2).");
        return nullptr;
    }
    PyObject* ends_array = PyArray_FROM_OTF(ends_object, NPY_UINT64, flags);
    if (!ends_array) {
        Py_DECREF(vertices_array);
        return nullptr;
    }
    auto* ea = reinterpret_cast<PyArrayObject*>(ends_array);
    if (PyArray_NDIM(ea) != 1) {
        Py_DECREF(vertices_array);
        Py_DECREF(ends_array);
        PyErr_SetString(PyExc_ValueError, "'ring_ends' must be one-dimensional.");
        return nullptr;
    }
    // Inputs are copied into C++ vectors while the GIL is held, so the triangulation can run
    // without it and touches no Python memory.
    std::vector<zolt::RealVector> vertices;
    std::vector<std::uint64_t> ends;
    std::vector<zolt::RealVector> out;
    zolt::ErrorHandler error;
    bool ok = guarded([&] {
        const auto n = static_cast<std::size_t>(PyArray_DIM(va, 0));
        const auto* v = static_cast<const double*>(PyArray_DATA(va));
        vertices.resize(n);
        for (std::size_t i = 0; i < n; i++) vertices[i] = {v[2 * i], v[2 * i + 1]};
        const auto* e = static_cast<const std::uint64_t*>(PyArray_DATA(ea));
        ends.assign(e, e + PyArray_DIM(ea, 0));
    });
    Py_DECREF(vertices_array);
    Py_DECREF(ends_array);
    if (!ok) return nullptr;

    // No exception may leave the block below: it would skip Py_END_ALLOW_THREADS and the thread
    // would go on without the GIL. It is stored instead and turned into a Python error once the
    // GIL is held again.
    std::exception_ptr escaped;
    Py_BEGIN_ALLOW_THREADS
    try {
        zolt::triangulate_rings(vertices, ends, out, error);
    } catch (...) {
        escaped = std::current_exception();
    }
    Py_END_ALLOW_THREADS
    if (escaped) {
        try {
            std::rethrow_exception(escaped);
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
        } catch (const std::exception& e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
        } catch (...) {
            PyErr_SetString(PyExc_RuntimeError, "Unable to triangulate polygon.");
        }
        return nullptr;
    }
    if (raise_error_handler(error)) return nullptr;
    // The core writes three consecutive vertices per triangle. Two triangles are 6 entries in
    // 'out', giving shape (2, 3, 2) and 12 doubles.
    npy_intp dims[3] = {static_cast<npy_intp>(out.size() / 3), 3, 2};
    PyObject* result = PyArray_SimpleNew(3, dims, NPY_DOUBLE);
    if (!result) return memory_error();
    auto* data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result)));
    for (std::size_t i = 0; i < out.size(); i++) {
        data[2 * i] = out[i].x;
        data[2 * i + 1] = out[i].y;
    }
    return result;
}

}  // namespace quarvane

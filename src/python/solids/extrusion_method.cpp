// ExtrusionSpec.extrude: planar structures given directly, extruded through the
// specification.
#include <cstring>

#include "core/geometry/polygon.h"
#include "core/technology/extrusion_spec.h"
#include "python/base/converters.h"
#include "python/technology/extrusion_spec_object.h"
#include "python/base/py_ref.h"
#include "python/solids/solid_methods.h"
#include "python/geometry/structure_methods.h"

namespace quarvane {

namespace {

// Extrudes planar structures passed from Python through an extrusion specification and returns a
// list of 3D solids. Keyword arguments are checked first, then each positional argument, a
// structure or an iterator of structures, is turned into a polygon by add_polygon. One error
// record serves all conversions and the final extrusion, so it must be emptied after each report.
// The polygons are extruded together in a single call once all of them are known, and a failure at
// any point drops what was collected.
bool add_polygon(const std::shared_ptr<zolt::Structure>& structure, std::vector<zolt::Polygon>& polygons,
                 zolt::ErrorHandler& status) {
    polygons.push_back(structure->to_polygon(status));
    if (raise_error_handler(status)) return false;
    // Reported once: the record serves the next conversion afresh.
    status = zolt::ErrorHandler();
    return true;
}

// 0 optical, 1 electrical; -1 with the Python error.
int parse_classification(PyObject* value) {
    // A null value means the keyword was not given, which selects optical.
    if (!value) return 0;
    if (!PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'classification' must be a string.");
        return -1;
    }
    // The text can be null even for a real string, for example one with a lone surrogate that
    // UTF-8 cannot encode; the error is then already set.
    const char* text = PyUnicode_AsUTF8(value);
    if (!text) return -1;
    if (std::strcmp(text, "optical") == 0) return 0;
    if (std::strcmp(text, "electrical") == 0) return 1;
    PyErr_SetString(PyExc_ValueError, "Argument 'classification' must be one of 'electrical' or 'optical'.");
    return -1;
}

}  // namespace

PyObject* extrusion_spec_extrude(PyObject* self, PyObject* args, PyObject* kwds) {
    if (!core_of<ExtrusionSpecObject>(self)) return nullptr;
    // The specification is held by its own shared pointer, because the iterators consumed below
    // run Python code that could replace the core of `self`.
    std::shared_ptr<zolt::ExtrusionSpec> spec = reinterpret_cast<ExtrusionSpecObject*>(self)->core;
    PyObject* tolerance_object = nullptr;
    PyObject* classification_object = nullptr;
    // CPython passes a null `kwds` when no keyword was used. The items looked up here are borrowed
    // from the dictionary.
    if (kwds) {
        Py_ssize_t found = 0;
        tolerance_object = PyDict_GetItemString(kwds, "extrusion_tolerance");
        classification_object = PyDict_GetItemString(kwds, "classification");
        found = (tolerance_object ? 1 : 0) + (classification_object ? 1 : 0);
        // Counting the known names exposes unknown ones: with `classification` and one misspelt
        // keyword, `found` is 1 but the dictionary holds 2.
        if (found != PyDict_Size(kwds)) {
            PyErr_SetString(PyExc_TypeError,
                            "'extrude()' expects only 'extrusion_tolerance' and 'classification' keyword arguments.");
            return nullptr;
        }
    }
    long tolerance = 0;
    if (tolerance_object) {
        double value = PyFloat_AsDouble(tolerance_object);
        // -1.0 can be a real input, so it means failure only together with a pending error.
        if (value == -1.0 && PyErr_Occurred()) return nullptr;
        if (!to_database_units(value, tolerance, "extrusion_tolerance")) return nullptr;
    }
    int classification = parse_classification(classification_object);
    if (classification < 0) return nullptr;

    zolt::ErrorHandler status;
    std::vector<zolt::Polygon> polygons;
    Py_ssize_t count = PyTuple_GET_SIZE(args);
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PyTuple_GET_ITEM(args, i);
        if (auto structure = structure_from_python(item)) {
            if (!add_polygon(structure, polygons, status)) return nullptr;
            continue;
        }
        // Only iterators pass this test. A list is iterable but not an iterator, so it is refused
        // with its position, while iter(list) or a generator is accepted.
        if (!PyIter_Check(item)) {
            PyErr_Format(PyExc_TypeError, "Argument %zd is not a planar structure.", i);
            return nullptr;
        }
        while (PyObject* element = PyIter_Next(item)) {
            // The structure keeps its core; the element is let go at once.
            auto structure = structure_from_python(PyRef(element).borrow());
            if (!structure) {
                PyErr_SetString(PyExc_TypeError, "Object is not a planar structure.");
                return nullptr;
            }
            if (!add_polygon(structure, polygons, status)) return nullptr;
        }
        // PyIter_Next returns null both at the end and when the iterator raises; the pending error
        // tells the two apart.
        if (PyErr_Occurred()) return nullptr;
    }
    std::vector<std::shared_ptr<zolt::Structure3D>> solids;
    const bool ran = guarded_run([&] {
        solids = spec->extrude(polygons, tolerance, static_cast<unsigned>(classification), status);
    });
    if (!ran) return nullptr;
    if (raise_error_handler(status)) return nullptr;
    return list_of_items(solids.size(), [&](std::size_t i) { return wrap_structure3d(solids[i]); });
}

}  // namespace quarvane

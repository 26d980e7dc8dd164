// Component.extrude: the component's solids through its technology's extrusion
// specifications.
#include <cstring>

#include "core/base/config.h"
#include "core/solids/component_extrude.h"
#include "python/hierarchy/component_methods.h"
#include "python/hierarchy/component_object.h"
#include "python/base/converters.h"
#include "python/technology/extrusion_spec_object.h"
#include "python/base/py_ref.h"
#include "python/solids/solid_methods.h"

namespace quarvane {

// Without extern, a namespace-scope const array would be private to this file, and the method
// table could not link to it. The text before the "--" line is the signature that CPython shows
// for a built-in, so its defaults have to match the initial values in component_extrude.
extern const char component_extrude_doc[] =
    "extrude($self, port_extension=0, heal=False, extrusion_tolerance=0, classification=\"optical\", "
    "used_extrusions=None)\n--\n\n"
    "Extrude this component according to its technology specification.\n\n"
    "Args:\n"
    "    port_extension (float): Length by which extended ports are lengthened outward; the\n"
    "      bounds of the component grow by the same length.\n"
    "    heal (bool | float): Heal the masks before extrusion; a float gives the feature size.\n"
    "    extrusion_tolerance (float): Tolerance of sloped walls; 0 for the configured tolerance.\n"
    "    classification (str): 'optical' or 'electrical'.\n"
    "    used_extrusions (list | None): If a list, the extrusion specifications that produced\n"
    "      solids are appended to it.\n\n"
    "Returns:\n"
    "    list[Polyhedron | Extruded | ConstructiveSolid]: Extruded solids.";

// Arguments are converted and checked before the core extrusion starts, so a bad one raises
// without any geometry work.
PyObject* component_extrude(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"port_extension", "heal", "extrusion_tolerance", "classification",
                                     "used_extrusions", nullptr};
    double extension_value = 0.0, tolerance_value = 0.0;
    // Stays null when heal is omitted, which leaves the feature size at 0, the same as heal=False.
    PyObject* heal_object = nullptr;
    const char* classification_text = "optical";
    PyObject* used_object = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|dOdsO:extrude", const_cast<char**>(keywords), &extension_value,
                                     &heal_object, &tolerance_value, &classification_text, &used_object))
        return nullptr;
    if (!core_of<ComponentObject>(self)) return nullptr;
    // Holding a share keeps the core component alive through the call, even though the truth test
    // on heal below can run Python code.
    std::shared_ptr<zolt::Component> component = reinterpret_cast<ComponentObject*>(self)->core;
    long extension = 0, heal = 0, tolerance = 0;
    if (!to_database_units(extension_value, extension, "port_extension")) return nullptr;
    if (heal_object) {
        // Only a float is read as a length. Any other object counts by its truth value, so
        // heal=2.0 converts 2.0 to database units, while heal=2 acts like True and gives the
        // configured tolerance.
        if (PyFloat_Check(heal_object)) {
            if (!to_database_units(PyFloat_AS_DOUBLE(heal_object), heal, "heal")) return nullptr;
        } else {
            int truth = PyObject_IsTrue(heal_object);
            if (truth < 0) {
                // An exception raised by the object's own truth test is dropped, and the caller
                // sees this RuntimeError instead.
                PyErr_Clear();
                PyErr_SetString(PyExc_RuntimeError, "Unable to get truth value from 'heal'.");
                return nullptr;
            }
            heal = truth ? global_config.tolerance : 0;
        }
    }
    if (!to_database_units(tolerance_value, tolerance, "extrusion_tolerance")) return nullptr;
    // The comparison is made after conversion, so besides 0, a negative value or one that converts
    // to less than one database unit also selects the configured tolerance.
    if (tolerance < 1) tolerance = global_config.tolerance;
    unsigned classification;
    if (std::strcmp(classification_text, "electrical") == 0) {
        classification = 1;
    } else if (std::strcmp(classification_text, "optical") == 0) {
        classification = 0;
    } else {
        PyErr_SetString(PyExc_ValueError, "Argument 'classification' must be one of 'electrical' or 'optical'.");
        return nullptr;
    }

    std::vector<std::shared_ptr<zolt::Structure3D>> solids;
    std::vector<std::shared_ptr<zolt::ExtrusionSpec>> used;
    zolt::ErrorHandler error;
    const bool ran = guarded_run([&] {
        zolt::component_extrude(solids, *component, extension, heal, tolerance, classification, used, error);
    });
    // Failure can arrive in two ways: through guarded_run's result or through the error handler
    // filled in by the core. Both are checked before any result reaches Python.
    if (!ran) return nullptr;
    if (raise_error_handler(error)) return nullptr;
    // The default None, like any other object that is not a list, is skipped. PyList_Append takes
    // its own reference, so PyRef still has to release the one from the wrapper.
    if (PyList_Check(used_object)) {
        for (const auto& spec : used) {
            PyRef item(wrap_extrusion_spec(spec));
            if (!item || PyList_Append(used_object, item.borrow()) < 0) return nullptr;
        }
    }
    return list_of_items(solids.size(), [&](std::size_t i) { return wrap_structure3d(solids[i]); });
}

}  // namespace quarvane

// Objects written in Python in the surrounding package. The package imports this module
// before it defines them, so they are fetched on first use rather than at start-up.
#include "python/module_state.h"

namespace quarvane {

PackageHelpers package_helpers;

bool import_package_helpers() {
    if (package_helpers.simvra_to_str) return true;
    PyObject* package = PyImport_ImportModule("quarvane");
    if (!package) return false;
    struct Entry {
        const char* name;
        PyObject** slot;
    } entries[] = {
        {"_Tree", &package_helpers.tree},
        {"LayerTable", &package_helpers.layer_table},
        {"ExtrusionTable", &package_helpers.extrusion_table},
        {"PortSpecTable", &package_helpers.port_spec_table},
        {"_simvra_from_bytes", &package_helpers.simvra_from_bytes},
        {"_simvra_to_bytes", &package_helpers.simvra_to_bytes},
        {"_simvra_to_str", &package_helpers.simvra_to_str},
    };
    PyObject *error_type = nullptr, *error_value = nullptr, *error_trace = nullptr;
    bool complete = true;
    for (auto& entry : entries) {
        *entry.slot = PyObject_GetAttrString(package, entry.name);
        if (!*entry.slot) {
            complete = false;
            Py_XDECREF(error_type);
            Py_XDECREF(error_value);
            Py_XDECREF(error_trace);
            PyErr_Fetch(&error_type, &error_value, &error_trace);
        }
    }
    Py_DECREF(package);
    if (complete) return true;
    for (auto& entry : entries) Py_CLEAR(*entry.slot);
    PyErr_Restore(error_type, error_value, error_trace);
    return false;
}

}  // namespace quarvane

// Objects written in Python in the surrounding package. The package imports this module
// before it defines them, so they are fetched on first use rather than at start-up.
#include "python/base/module_state.h"
#include "python/base/py_ref.h"

namespace quarvane {

PackageHelpers package_helpers;

bool import_package_helpers() {
    if (package_helpers.simvra_to_str) return true;
    PyRef package(PyImport_ImportModule("quarvane"));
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
    // The error of the last attribute that is missing is the one raised.
    PyRef error_type, error_value, error_trace;
    bool complete = true;
    for (auto& entry : entries) {
        *entry.slot = PyObject_GetAttrString(package.borrow(), entry.name);
        if (!*entry.slot) {
            complete = false;
            PyObject *type, *value, *trace;
            PyErr_Fetch(&type, &value, &trace);
            error_type.reset(type);
            error_value.reset(value);
            error_trace.reset(trace);
        }
    }
    package.reset();
    if (complete) return true;
    for (auto& entry : entries) Py_CLEAR(*entry.slot);
    PyErr_Restore(error_type.release(), error_value.release(), error_trace.release());
    return false;
}

}  // namespace quarvane

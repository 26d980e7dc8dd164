// The module initialiser: builds the whole Python face in one fixed order.
#define QUARVANE_NUMPY_IMPORT
#include "python/base/python.h"

#include "core/base/config.h"
#include "python/base/module_state.h"
#include "python/base/module_table.h"
#include "python/base/py_ref.h"
#include "python/base/without_gil.h"
#include "python/base/wrapper.h"

namespace quarvane {

namespace {

PyMethodDef module_methods[] = {
#define QUARVANE_FLAGS_KEYWORDS (METH_VARARGS | METH_KEYWORDS)
#define QUARVANE_FLAGS_POSITIONAL METH_VARARGS
#define QUARVANE_FLAGS_FASTCALL (METH_FASTCALL | METH_KEYWORDS)
#define QUARVANE_METHOD_ENTRY(name, function, flags) \
    {name, (PyCFunction)(void (*)(void))function, QUARVANE_FLAGS_##flags, function##_doc},
    QUARVANE_MODULE_FUNCTIONS(QUARVANE_METHOD_ENTRY)
#undef QUARVANE_METHOD_ENTRY
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "quarvane.extension",
    "Design, simulation and verification of optical components.",
    -1,
    module_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

void py_extension_atexit() { zolt::interpreter_finalising = true; }

// NumPy's own import, with one change: a runtime whose C-API is older than the one this
// module was compiled against is refused (NumPy 1.24 is C-API 16).
bool import_numpy() {
    PyRef numpy(PyImport_ImportModule("numpy._core._multiarray_umath"));
    if (!numpy && PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
        PyErr_Clear();
        numpy.reset(PyImport_ImportModule("numpy.core._multiarray_umath"));
    }
    if (!numpy) return false;
    PyRef capsule(PyObject_GetAttrString(numpy.borrow(), "_ARRAY_API"));
    numpy.reset();
    if (!capsule) return false;
    if (!PyCapsule_CheckExact(capsule.borrow())) {
        PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is not PyCapsule object");
        return false;
    }
    PyArray_API = reinterpret_cast<void**>(PyCapsule_GetPointer(capsule.borrow(), nullptr));
    capsule.reset();
    if (!PyArray_API) {
        PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is NULL pointer");
        return false;
    }
    unsigned abi = PyArray_GetNDArrayCVersion();
    if (abi > 0x2000000u) {
        PyErr_Format(PyExc_RuntimeError,
                     "module compiled against ABI version 0x%x but this version of numpy is 0x%x",
                     0x2000000u, abi);
        return false;
    }
    unsigned feature = PyArray_GetNDArrayCFeatureVersion();
    if (feature < NPY_FEATURE_VERSION) {
        PyErr_Format(PyExc_RuntimeError,
                     "module compiled against API version 0x%x but this version of numpy is 0x%x",
                     (unsigned)NPY_FEATURE_VERSION, feature);
        return false;
    }
    if (PyArray_GetEndianness() != NPY_CPU_LITTLE) {
        PyErr_SetString(PyExc_RuntimeError, "FATAL: module compiled as little endian, but detected different endianness at runtime");
        return false;
    }
    numpy_feature_version = feature;
    return true;
}

// Takes over the new reference `value` (null when making it failed).
bool add_object(PyObject* module, const char* name, PyObject* value) {
    PyRef owned(value);
    return owned && PyModule_AddObjectRef(module, name, owned.borrow()) == 0;
}

}  // namespace

PyObject* technology_registry = nullptr;
PyObject* model_registry = nullptr;
PyObject* time_stepper_registry = nullptr;
PyObject* component_registry = nullptr;
PyObject* re_pattern_type = nullptr;
PyObject* re_compile = nullptr;
PyObject* config_object = nullptr;
unsigned numpy_feature_version = 0;

PyObject* init_module() {
    if (Py_AtExit(py_extension_atexit) < 0) {
        PyErr_SetString(PyExc_ImportError, "Unable to register the exit hook.");
        return nullptr;
    }
    if (!settle_threads_at_exit()) return nullptr;
    if (!import_numpy()) {
        PyErr_Print();
        PyErr_SetString(PyExc_ImportError, "numpy._core.multiarray failed to import");
        return nullptr;
    }
    if (!create_prototypes()) return nullptr;

    // The date-time interface is imported for parity with the package; nothing uses it.
    if (!PyCapsule_Import("datetime.datetime_CAPI", 0)) PyErr_Clear();

    PyRef owned_module(PyModule_Create2(&module_definition, 1013));
    if (!owned_module) return nullptr;
    PyObject* module = owned_module.borrow();
    if (!add_object(module, "__version__", PyUnicode_FromString(QUARVANE_VERSION))) return nullptr;

    lumped_model_type.tp_base = &model_type;
#define QUARVANE_ADD_TYPE(name, type)                                      \
    if (PyType_Ready(&type) < 0) return nullptr;                           \
    if (PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(&type)) < 0) return nullptr;
    QUARVANE_MODULE_TYPES(QUARVANE_ADD_TYPE)
#undef QUARVANE_ADD_TYPE
    if (PyType_Ready(&lumped_model_runner_type) < 0 || PyType_Ready(&config_type) < 0) return nullptr;

    // The process-wide pointer keeps the reference made here; the module holds one of its own.
    config_object = config_type.tp_alloc(&config_type, 0);
    if (!config_object) return nullptr;
    if (PyModule_AddObjectRef(module, "config", config_object) < 0) return nullptr;

    if (!create_config_dictionaries()) return nullptr;

    if (!add_object(module, "_local_simvra_solver", PyBool_FromLong(0)) ||
        !add_object(module, "Z_MAX", PyFloat_FromDouble(1e7)) ||
        !add_object(module, "Z_INF", PyFloat_FromDouble(2e7)))
        return nullptr;

    struct Registry {
        const char* name;
        PyObject** slot;
    } registries[] = {{"_model_registry", &model_registry},
                      {"_time_stepper_registry", &time_stepper_registry},
                      {"_component_registry", &component_registry}};
    for (auto& registry : registries) {
        PyRef dict(PyDict_New());
        if (!dict || PyModule_AddObjectRef(module, registry.name, dict.borrow()) < 0) return nullptr;
        // Held for the life of the process: rebinding the module attribute can neither free
        // the dictionary nor change which one the system reads and fills.
        *registry.slot = dict.release();
    }
    PyRef basic(PyObject_GetAttrString(module, "basic_technology"));
    if (!basic) return nullptr;
    PyRef technologies(PyDict_New());
    if (!technologies || PyDict_SetItemString(technologies.borrow(), "quarvane.basic_technology", basic.borrow()) < 0)
        return nullptr;
    basic.reset();
    // The module's attribute owns the registry.
    if (PyModule_AddObjectRef(module, "_technology_registry", technologies.borrow()) < 0) return nullptr;
    technology_registry = technologies.borrow();

    PyRef re(PyImport_ImportModule("re"));
    if (!re) return nullptr;
    Py_XDECREF(re_pattern_type);
    Py_XDECREF(re_compile);
    re_pattern_type = PyObject_GetAttrString(re.borrow(), "Pattern");
    re_compile = re_pattern_type ? PyObject_GetAttrString(re.borrow(), "compile") : nullptr;
    re.reset();
    if (!re_pattern_type || !re_compile) return nullptr;

    if (!import_simvra_classes()) return nullptr;
    return owned_module.release();
}

}  // namespace quarvane

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_extension() {
    return quarvane::init_module();
}

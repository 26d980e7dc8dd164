// The module initialiser: builds the whole Python face in one fixed order.
#define QUARVANE_NUMPY_IMPORT
#include "python/base/python.h"

#include "core/base/config.h"
#include "python/base/module_state.h"
#include "python/base/module_table.h"
#include "python/base/wrapper.h"

namespace quarvane {

namespace {

PyMethodDef module_methods[] = {
#define QUARVANE_FLAGS_KEYWORDS (METH_VARARGS | METH_KEYWORDS)
#define QUARVANE_FLAGS_POSITIONAL METH_VARARGS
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
    PyObject* numpy = PyImport_ImportModule("numpy._core._multiarray_umath");
    if (!numpy && PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
        PyErr_Clear();
        numpy = PyImport_ImportModule("numpy.core._multiarray_umath");
    }
    if (!numpy) return false;
    PyObject* capsule = PyObject_GetAttrString(numpy, "_ARRAY_API");
    Py_DECREF(numpy);
    if (!capsule) return false;
    if (!PyCapsule_CheckExact(capsule)) {
        PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is not PyCapsule object");
        Py_DECREF(capsule);
        return false;
    }
    PyArray_API = reinterpret_cast<void**>(PyCapsule_GetPointer(capsule, nullptr));
    Py_DECREF(capsule);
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

bool add_object(PyObject* module, const char* name, PyObject* value) {
    if (!value) return false;
    if (PyModule_AddObject(module, name, value) < 0) {
        Py_DECREF(value);
        return false;
    }
    return true;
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
    if (!import_numpy()) {
        PyErr_Print();
        PyErr_SetString(PyExc_ImportError, "numpy._core.multiarray failed to import");
        return nullptr;
    }
    if (!create_prototypes()) return nullptr;

    // The date-time interface is imported for parity with the package; nothing uses it.
    if (!PyCapsule_Import("datetime.datetime_CAPI", 0)) PyErr_Clear();

    PyObject* module = PyModule_Create2(&module_definition, 1013);
    if (!module) return nullptr;
    auto fail = [module]() -> PyObject* {
        Py_DECREF(module);
        return nullptr;
    };
    if (!add_object(module, "__version__", PyUnicode_FromString(QUARVANE_VERSION))) return fail();

    lumped_model_type.tp_base = &model_type;
#define QUARVANE_ADD_TYPE(name, type)                                      \
    if (PyType_Ready(&type) < 0) return fail();                            \
    Py_INCREF(&type);                                                      \
    if (!add_object(module, name, reinterpret_cast<PyObject*>(&type))) return fail();
    QUARVANE_MODULE_TYPES(QUARVANE_ADD_TYPE)
#undef QUARVANE_ADD_TYPE
    if (PyType_Ready(&lumped_model_runner_type) < 0 || PyType_Ready(&config_type) < 0) return fail();

    config_object = config_type.tp_alloc(&config_type, 0);
    if (!config_object) return fail();
    Py_INCREF(config_object);  // the process-wide pointer keeps one reference
    if (!add_object(module, "config", config_object)) return fail();

    if (!create_config_dictionaries()) return fail();

    if (!add_object(module, "_local_simvra_solver", PyBool_FromLong(0)) ||
        !add_object(module, "Z_MAX", PyFloat_FromDouble(1e7)) ||
        !add_object(module, "Z_INF", PyFloat_FromDouble(2e7)))
        return fail();

    struct Registry {
        const char* name;
        PyObject** slot;
    } registries[] = {{"_model_registry", &model_registry},
                      {"_time_stepper_registry", &time_stepper_registry},
                      {"_component_registry", &component_registry}};
    for (auto& registry : registries) {
        PyObject* dict = PyDict_New();
        if (!add_object(module, registry.name, dict)) return fail();
        // Held for the life of the process: rebinding the module attribute can neither free
        // the dictionary nor change which one the system reads and fills.
        Py_INCREF(dict);
        *registry.slot = dict;
    }
    PyObject* basic = PyObject_GetAttrString(module, "basic_technology");
    if (!basic) return fail();
    PyObject* technologies = PyDict_New();
    if (!technologies || PyDict_SetItemString(technologies, "quarvane.basic_technology", basic) < 0) {
        Py_DECREF(basic);
        Py_XDECREF(technologies);
        return fail();
    }
    Py_DECREF(basic);
    if (!add_object(module, "_technology_registry", technologies)) return fail();
    technology_registry = technologies;

    PyObject* re = PyImport_ImportModule("re");
    if (!re) return fail();
    Py_XDECREF(re_pattern_type);
    Py_XDECREF(re_compile);
    re_pattern_type = PyObject_GetAttrString(re, "Pattern");
    re_compile = re_pattern_type ? PyObject_GetAttrString(re, "compile") : nullptr;
    Py_DECREF(re);
    if (!re_pattern_type || !re_compile) return fail();

    if (!import_simvra_classes()) return fail();
    return module;
}

}  // namespace quarvane

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_extension() {
    return quarvane::init_module();
}

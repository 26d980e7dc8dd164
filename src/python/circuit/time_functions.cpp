// Module functions of time-domain simulation: the bit-sequence registers and the registry
// of time-stepper classes.
#include "core/circuit/prbs.h"
#include "python/circuit/py_time_stepper.h"
#include "python/base/module_table.h"
#include "python/base/py_ref.h"

namespace quarvane {

namespace {

// Offers the bit-sequence steps and the time-stepper registry as module functions. Each
// bit-sequence function takes the register state as a Python integer and returns the next one;
// nothing is stored here, so the caller feeds each result into the next call. Registration writes
// classes into a shared dictionary under their names.
template <std::uint64_t (*Step)(std::uint64_t)>
PyObject* prbs(PyObject* args) {
    if (PyTuple_GET_SIZE(args) != 1) {
        PyErr_SetString(PyExc_RuntimeError, "Expected 1 positional argument.");
        return nullptr;
    }
    // Negative values and values of 2^64 or more raise OverflowError. The failure value has all
    // bits set and equals the legal input 2^64 - 1, so PyErr_Occurred has to decide.
    unsigned long long state = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(args, 0));
    if (state == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
    return PyLong_FromUnsignedLongLong(Step(state));
}

}  // namespace

// 'extern' is needed because a const object at namespace scope is otherwise private to its unit.
extern const char prbs7_function_doc[] = "_prbs(*args)\n--\n\nInternal use.";
extern const char prbs15_function_doc[] = "_prbs(*args)\n--\n\nInternal use.";
extern const char prbs31_function_doc[] = "_prbs(*args)\n--\n\nInternal use.";

PyObject* prbs7_function(PyObject*, PyObject* args) { return prbs<zolt::prbs7_step>(args); }
PyObject* prbs15_function(PyObject*, PyObject* args) { return prbs<zolt::prbs15_step>(args); }
PyObject* prbs31_function(PyObject*, PyObject* args) { return prbs<zolt::prbs31_step>(args); }

extern const char register_time_stepper_class_function_doc[] =
    "register_time_stepper_class(*time_stepper_classes)\n--\n\n"
    "Register time-stepper classes so that their instances can be loaded from stored files.\n\n"
    "Args:\n"
    "    *time_stepper_classes: Subclasses of 'TimeStepper'; each is registered under its\n"
    "      '__name__', replacing a class registered earlier under the same name.";

PyObject* register_time_stepper_class_function(PyObject*, PyObject* args) {
    PyRef registry(time_stepper_registry_dict());
    if (!registry) return nullptr;
    // Classes are checked and stored one at a time: if the third argument fails, the first two
    // stay registered.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i) {
        PyObject* item = PyTuple_GET_ITEM(args, i);
        int subclass = PyObject_IsSubclass(item, reinterpret_cast<PyObject*>(&time_stepper_type));
        // PyObject_IsSubclass itself raises for an argument that is not a class.
        if (subclass < 0) return nullptr;
        if (!subclass) {
            PyErr_Format(PyExc_TypeError, "Argument %zd is not a subclass of 'TimeStepper'.", i);
            return nullptr;
        }
        PyRef name(PyObject_GetAttrString(item, "__name__"));
        if (!name || PyDict_SetItem(registry.borrow(), name.borrow(), item) < 0) return nullptr;
    }
    Py_RETURN_NONE;
}

}  // namespace quarvane

#include "python/base/deepcopy_memo.h"

#include "core/base/base_type.h"
#include "core/hierarchy/model.h"
#include "core/hierarchy/component.h"
#include "core/technology/technology.h"
#include "python/base/module_state.h"
#include "python/base/py_ref.h"
#include "python/base/wrapper.h"
#include "python/base/simvra_bridge.h"

namespace quarvane {

PyObject* parse_deepcopy_memo(PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"memo", nullptr};
    PyObject* memo = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|O:__deepcopy__", const_cast<char**>(keywords), &memo))
        return nullptr;
    if (!memo || memo == Py_None) return PyDict_New();
    if (!PyDict_Check(memo)) {
        PyErr_SetString(PyExc_TypeError, "Deepcopy memo must be a dictionary.");
        return nullptr;
    }
    Py_INCREF(memo);
    return memo;
}

PyObject* call_python_deepcopy(PyObject* object, PyObject* memo) {
    if (memo && !PyDict_Check(memo)) {
        PyErr_SetString(PyExc_TypeError, "Deepcopy memo must be a dictionary.");
        return nullptr;
    }
    PyRef deepcopy = PyRef::borrowed(simvra_bridge.deepcopy);
    if (!deepcopy) {
        PyRef module(PyImport_ImportModule("copy"));
        deepcopy.reset(module ? PyObject_GetAttrString(module.borrow(), "deepcopy") : nullptr);
        if (!deepcopy) return nullptr;
    }
    return PyObject_CallFunctionObjArgs(deepcopy.borrow(), object, memo, nullptr);
}

namespace {

// Sets dict[id(source wrapper)] = the copy's Python object. False with a Python error when
// the entry cannot be made; a pair without a view is skipped.
bool add_pair(PyObject* dict, const zolt::BaseType* source, PyObject* copy_view) {
    PyRef view(copy_view);
    if (!view) return !PyErr_Occurred();
    PyRef key(PyLong_FromVoidPtr(source->python_object));
    return key && PyDict_SetItem(dict, key.borrow(), view.borrow()) == 0;
}

// Python-backed models and time steppers are their Python objects.
PyObject* held_object(const zolt::BaseType& copy) {
    if (!copy.python_object) return nullptr;
    PyObject* object = reinterpret_cast<PyObject*>(copy.python_object);
    Py_INCREF(object);
    return object;
}

}  // namespace

PyObject* python_memo_from_copy_memo(zolt::CopyMemo& memo) {
    PyRef held;
    if (auto* installed = reinterpret_cast<PyObject*>(memo.python_memo)) {
        if (!PyDict_Check(installed)) {
            PyErr_SetString(PyExc_TypeError, "Deepcopy memo must be a dictionary.");
            return nullptr;
        }
        held = PyRef::borrowed(installed);
    } else {
        held.reset(PyDict_New());
        if (!held) return nullptr;
    }
    PyObject* dict = held.borrow();
    for (const auto& [source, copy] : memo.technologies)
        if (source->python_object && copy && !add_pair(dict, source, wrap_technology(copy))) return nullptr;
    for (const auto& [source, copy] : memo.components)
        if (source->python_object && copy && !add_pair(dict, source, wrap_object(copy))) return nullptr;
    for (const auto& [source, copy] : memo.references)
        if (source->python_object && copy && !add_pair(dict, source, wrap_object(copy))) return nullptr;
    for (const auto& [source, copy] : memo.models)
        if (source->python_object && copy && !add_pair(dict, source, held_object(*copy))) return nullptr;
    // Time steppers derive from BaseType first; their class is declared by the time-domain unit.
    for (const auto& [source, copy] : memo.time_steppers) {
        auto* base = reinterpret_cast<const zolt::BaseType*>(source);
        auto* copied = reinterpret_cast<const zolt::BaseType*>(copy.get());
        if (base->python_object && copied && !add_pair(dict, base, held_object(*copied))) return nullptr;
    }
    return held.release();
}

void memo_guard_init(DeepcopyMemoGuard& guard, zolt::CopyMemo& memo, bool deep) {
    guard.memo = &memo;
    guard.previous = memo.python_memo;
    guard.installed = nullptr;
    if (!deep) return;
    PyObject* dict = python_memo_from_copy_memo(memo);
    if (!dict) return;
    guard.installed = dict;
    memo.python_memo = reinterpret_cast<_object*>(dict);
}

void memo_guard_release(DeepcopyMemoGuard& guard) {
    if (!guard.installed) return;
    guard.memo->python_memo = guard.previous;
    Py_DECREF(guard.installed);
    guard.installed = nullptr;
}

void memo_discard_object(zolt::CopyMemo& memo, PyObject* object) {
    PyObject* dict = reinterpret_cast<PyObject*>(memo.python_memo);
    if (!dict || !PyDict_Check(dict)) return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (PyRef key{PyLong_FromVoidPtr(object)}) {
        if (PyDict_DelItem(dict, key.borrow()) < 0) PyErr_Clear();
    } else {
        PyErr_Clear();
    }
    PyErr_Restore(type, value, traceback);
}

}  // namespace quarvane

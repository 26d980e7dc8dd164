#pragma once
// copy, __copy__ and __deepcopy__ of Component and Reference: both core classes copy through
// `Core::copy(source, deep, copy_technology, memo)` and share the memo rules of a deep copy.
#include <new>

#include "core/base/copy_memo.h"
#include "python/base/deepcopy_memo.h"
#include "python/hierarchy/placement_methods.h"
#include "python/base/py_ref.h"

namespace quarvane {

// `wrap` gives the copy its wrapper; `failure` is the RuntimeError text when the core copy
// fails without an error of its own.
template <class Record, auto wrap, const char* failure>
PyObject* hierarchy_copy_with(PyObject* self, bool deep, bool copy_technology, PyObject* python_memo) {
    auto source = placement_share<Record>(self);
    if (!source) return nullptr;
    using Core = typename decltype(source)::element_type;
    zolt::CopyMemo memo;
    memo.python_memo = reinterpret_cast<_object*>(python_memo);
    std::shared_ptr<Core> copy;
    guarded_run([&] { copy = Core::copy(source, deep, copy_technology, memo); });
    PyObject* result = nullptr;
    if (copy) {
        result = wrap(copy);
    } else {
        if (python_memo) memo_discard_object(memo, self);
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, failure);
    }
    zolt::copy_memo_destroy(memo);
    return result;
}

template <class Record, auto wrap, const char* failure>
PyObject* hierarchy_copy(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"deep", "copy_technology", nullptr};
    int deep = 0, copy_technology = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|pp:copy", const_cast<char**>(keywords), &deep, &copy_technology))
        return nullptr;
    return hierarchy_copy_with<Record, wrap, failure>(self, deep != 0, copy_technology != 0, nullptr);
}

template <class Record, auto wrap, const char* failure>
PyObject* hierarchy_shallow_copy(PyObject* self, PyObject*) {
    return hierarchy_copy_with<Record, wrap, failure>(self, false, false, nullptr);
}

template <class Record, auto wrap, const char* failure>
PyObject* hierarchy_deepcopy(PyObject* self, PyObject* args, PyObject* kwds) {
    PyRef memo(parse_deepcopy_memo(args, kwds));
    if (!memo) return nullptr;
    return hierarchy_copy_with<Record, wrap, failure>(self, true, true, memo.borrow());
}

}  // namespace quarvane

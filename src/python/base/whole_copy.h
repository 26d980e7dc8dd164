#pragma once
// copy() and __deepcopy__(memo) of the types whose copies share nothing with the original: the
// memo of __deepcopy__ is not needed, as every copy is already whole.
#include "core/base/copy_memo.h"
#include "python/base/py_ref.h"
#include "python/base/wrapper.h"

namespace quarvane {

// The core of `self` copied by `copy_core(core, memo)` with a fresh copy memo, wrapped by `wrap`.
template <class Record, auto copy_core, auto wrap>
PyObject* whole_copy(PyObject* self, PyObject*) {
    auto* core = core_of<Record>(self);
    if (!core) return nullptr;
    return guarded(nullptr, [&]() -> PyObject* {
        zolt::CopyMemo memo;
        auto copy = copy_core(*core, memo);
        zolt::copy_memo_destroy(memo);
        return wrap(copy);
    });
}

// __deepcopy__ through a type's copy().
template <PyObject* (*copy)(PyObject*, PyObject*)>
PyObject* deepcopy_by_copy(PyObject* self, PyObject*, PyObject*) {
    return copy(self, nullptr);
}

}  // namespace quarvane

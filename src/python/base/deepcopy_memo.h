#pragma once
// The bridge between the core copy memo and Python's copy.deepcopy memo dictionary: a
// Python value that mentions an object already copied by the core receives that copy, and a
// memo passed to __deepcopy__ travels with the core copy and receives its pairs.
#include "core/base/copy_memo.h"
#include "python/base/python.h"

namespace quarvane {

// The memo of a __deepcopy__ call ("|O:__deepcopy__", keyword memo): None or absent gives a
// new dict, a dict (or subclass) itself; anything else TypeError "Deepcopy memo must be a
// dictionary.". New reference or null.
PyObject* parse_deepcopy_memo(PyObject* args, PyObject* kwds);
// copy.deepcopy(object) or copy.deepcopy(object, memo).
PyObject* call_python_deepcopy(PyObject* object, PyObject* memo);
// The copy memo's dictionary (or a new one) holding id(source wrapper) -> copy's Python
// object for the technologies, components, references, models and time steppers copied so
// far. New reference or null.
PyObject* python_memo_from_copy_memo(zolt::CopyMemo& memo);

struct DeepcopyMemoGuard {
    zolt::CopyMemo* memo = nullptr;
    _object* previous = nullptr;
    PyObject* installed = nullptr;
};
// With `deep`, installs the filled memo dictionary as the copy memo's Python memo.
void memo_guard_init(DeepcopyMemoGuard& guard, zolt::CopyMemo& memo, bool deep);
void memo_guard_release(DeepcopyMemoGuard& guard);
// Removes id(object) from the copy memo's dictionary, keeping any pending error.
void memo_discard_object(zolt::CopyMemo& memo, PyObject* object);

}  // namespace quarvane

#pragma once
// Errors of the user's own classes while stored objects are rebuilt.
//
// A reader that meets Python code failing on damaged data wraps the error in its own
// RuntimeError ("Invalid store document: ...", "Invalid qlf file: ..."), so that a damaged
// file always raises RuntimeError. A registered class that refuses the keywords it is rebuilt
// with is another matter: its error is the user's own and reaches the caller unchanged. The
// rebuild marks such an error when it arises; the readers' failure paths leave a marked error
// as it is.
#include "python/base/python.h"

namespace quarvane {

namespace detail {
// The marked exception (a strong reference), until a failure path takes it or another error
// is marked. Touched only with the interpreter lock held.
inline PyObject* marked_rebuild_error = nullptr;
}  // namespace detail

// Marks the pending exception as the error of a class being rebuilt; nothing when none is
// pending.
inline void mark_rebuild_error() {
    if (!PyErr_Occurred()) return;
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    if (trace && value) PyException_SetTraceback(value, trace);
    Py_XINCREF(value);
    PyObject* previous = detail::marked_rebuild_error;
    detail::marked_rebuild_error = value;
    PyErr_Restore(type, value, trace);
    Py_XDECREF(previous);
}

// True when the pending exception is the one last marked. A mark that no longer matches (no
// error pending, or another one) is stale and dropped, so it lives at most until the next
// failure path of any read runs.
inline bool rebuild_error_pending() {
    PyObject* marked = detail::marked_rebuild_error;
    if (!marked) return false;
    bool same = false;
    if (PyErr_Occurred()) {
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        PyErr_NormalizeException(&type, &value, &trace);
        if (trace && value) PyException_SetTraceback(value, trace);
        same = value == marked;
        PyErr_Restore(type, value, trace);
    }
    if (!same) {
        detail::marked_rebuild_error = nullptr;
        Py_DECREF(marked);
    }
    return same;
}

}  // namespace quarvane

#pragma once
// The binding's one owned Python reference and its one guard against escaping C++ exceptions.
//
// A reference owned across more than one statement lives in a `PyRef`: it is released on every
// path out of the scope, so an early return added later cannot leak. Every user holds the
// interpreter lock while a `PyRef` is alive (the binding never owns a reference without it).
#include "python/base/python.h"

#include "core/base/error_handler.h"

#include <cstddef>
#include <exception>
#include <type_traits>
#include <new>
#include <utility>

namespace quarvane {

class PyRef {
public:
    PyRef() noexcept = default;
    // Takes over a new reference (null is allowed and means "nothing").
    explicit PyRef(PyObject* object) noexcept : object_(object) {}
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
    PyRef& operator=(PyRef&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~PyRef() { Py_XDECREF(object_); }

    // A new reference to a borrowed object.
    static PyRef borrowed(PyObject* object) noexcept {
        Py_XINCREF(object);
        return PyRef(object);
    }
    // The reference stays owned here.
    PyObject* borrow() const noexcept { return object_; }
    // Hands the reference to the caller.
    PyObject* release() noexcept {
        PyObject* object = object_;
        object_ = nullptr;
        return object;
    }
    // A second owned reference, for handing out while this one stays.
    PyObject* new_reference() const noexcept {
        Py_XINCREF(object_);
        return object_;
    }
    void reset(PyObject* object = nullptr) noexcept {
        PyObject* old = object_;
        object_ = object;
        Py_XDECREF(old);
    }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    PyObject* object_ = nullptr;
};

// A list of `count` items, item `i` the new reference `make(i)` returns; null with the Python
// error of the first item that could not be made.
template <class Make>
PyObject* list_of_items(std::size_t count, Make make) {
    PyRef list(PyList_New(static_cast<Py_ssize_t>(count)));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        PyObject* item = make(i);
        if (!item) return nullptr;
        PyList_SET_ITEM(list.borrow(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

// Sets the Python error for the C++ exception being handled: MemoryError for an allocation
// failure, RuntimeError with the text of a standard exception, RuntimeError `fallback` otherwise.
// Call it only inside a catch block.
inline void set_error_from_exception(const char* fallback = "Unexpected internal error.") noexcept {
    try {
        throw;
    } catch (const zolt::ReadOutOfMemory& error) {
        PyErr_SetString(PyExc_MemoryError, error.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, fallback);
    }
}

// Runs `body` and turns any C++ exception escaping it into the Python error above, returning
// `failure` (nullptr, -1, false) in that case. The guard at the edge of a binding. The result has
// the body's type, so `guarded(nullptr, ...)` over a body returning `PyObject*` returns one too.
template <class Body, class Result = std::invoke_result_t<Body&>>
Result guarded(std::type_identity_t<Result> failure, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        set_error_from_exception();
        return failure;
    }
}

// The same for a body that returns nothing: true when it ran to the end.
template <class Body>
bool guarded_run(Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
        return true;
    } catch (...) {
        set_error_from_exception();
        return false;
    }
}

}  // namespace quarvane

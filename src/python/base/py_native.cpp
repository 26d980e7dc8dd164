/*
 * Lets core objects share ownership of a Python value. The constructor takes one strong reference,
 * copies of the shared_ptr share it, and the destructor gives it back under the interpreter lock.
 * Text read by the core enters through from_text, and the registered wrapper hands the held value
 * itself to Python.
 */
#include "python/base/py_native.h"

#include <new>

#include "core/base/config.h"
#include "python/base/py_ref.h"
#include "python/base/wrapper_registry.h"

namespace quarvane {

PyNative::PyNative(PyObject* object) {
    Py_XINCREF(object);
    python_object = reinterpret_cast<_object*>(object);
}

PyNative::~PyNative() {
    PyObject* held = object();
    // The field is cleared before the release, since dropping the last reference can run arbitrary
    // Python code.
    python_object = nullptr;
    if (!held || zolt::interpreter_finalising) return;
    // The last share may go on a thread that released the lock for long core work.
    PyGILState_STATE state = PyGILState_Ensure();
    Py_DECREF(held);
    PyGILState_Release(state);
}

std::shared_ptr<PyNative> make_py_native(PyObject* object) {
    return guarded(std::shared_ptr<PyNative>{}, [&] { return std::make_shared<PyNative>(object); });
}

std::shared_ptr<zolt::Native> PyNative::from_text(const std::string& text) const {
    PyRef value(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
    // Decoding is strict: malformed UTF-8 gives an empty pointer with the decoding error set.
    if (!value) return {};
    return make_py_native(value.borrow());
}

PyObject* native_python_object(const zolt::Native* native, bool new_reference) {
    auto* holder = dynamic_cast<const PyNative*>(native);
    // The cast also accepts a null pointer, so an empty Native and one of another class end in the
    // same error.
    PyObject* value = holder ? holder->object() : nullptr;
    if (!value) {
        PyErr_SetString(PyExc_RuntimeError, "Missing base object.");
        return nullptr;
    }
    if (new_reference) Py_INCREF(value);
    return value;
}

std::shared_ptr<PyNative> as_py_native(const std::shared_ptr<zolt::Native>& native) {
    return std::dynamic_pointer_cast<PyNative>(native);
}

namespace {

// The Python view of a stored Native is the value it holds.
WrapperRegistration registration(zolt::NativeType, [](const std::shared_ptr<zolt::BaseType>& object) {
    return native_python_object(static_cast<const zolt::Native*>(object.get()), true);
});

}  // namespace

}  // namespace quarvane

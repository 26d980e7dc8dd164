#pragma once
// PyNative: the zolt::Native that owns one Python value (any object, None included).
// The value lives in BaseType::python_object with one strong reference; only the shared
// prototype holds none.
#include <memory>
#include <string>

#include "core/base/native.h"
#include "python/base/python.h"

namespace quarvane {

class PyNative : public zolt::Native {
public:
    // Takes a new reference to `object` when it is not null.
    explicit PyNative(PyObject* object = nullptr);
    PyNative(const PyNative&) = delete;
    PyNative& operator=(const PyNative&) = delete;
    // Drops the reference, with the interpreter lock taken, unless the interpreter is
    // finalising (then the Python runtime is gone and the object is left alone).
    ~PyNative() override;

    // Borrowed; null only in the prototype.
    PyObject* object() const { return reinterpret_cast<PyObject*>(python_object); }

    std::shared_ptr<zolt::Native> from_text(const std::string& text) const override;
    // The stored forms of the held value; each sets a Python error on failure.
    bool write_qlf(std::string& out, zolt::QlfStream& file, zolt::ErrorHandler& error) const override;
    std::shared_ptr<zolt::Native> read_qlf(zolt::QlfStream& file, zolt::ErrorHandler& error) const override;
    bool to_json(nlohmann::json& out, zolt::Store& store, zolt::ErrorHandler& error) const override;
    std::shared_ptr<zolt::Native> from_json(const nlohmann::json& value, zolt::Store& store,
                                            zolt::ErrorHandler& error) const override;
};

// A new PyNative holding `object` (a new reference is taken), or empty with MemoryError.
std::shared_ptr<PyNative> make_py_native(PyObject* object);

// The value held by a Native: a new reference when `new_reference`, else borrowed.
// RuntimeError "Missing base object." and null when it holds none (or is not a PyNative).
PyObject* native_python_object(const zolt::Native* native, bool new_reference);
inline PyObject* native_python_object(const std::shared_ptr<zolt::Native>& native, bool new_reference) {
    return native_python_object(native.get(), new_reference);
}

// The class-testing downcast: empty for an empty source or another class.
std::shared_ptr<PyNative> as_py_native(const std::shared_ptr<zolt::Native>& native);

}  // namespace quarvane

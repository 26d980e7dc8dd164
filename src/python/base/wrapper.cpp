/*
 * Carries errors, text, ids, properties and whole objects between the core and Python. The
 * attribute setters take a null value as a deletion, which they refuse, and report failure as -1
 * with a Python error pending. Core work that may throw runs inside guarded_run. Objects are
 * wrapped through a table indexed by type code, which WrapperRegistration fills, so a type must be
 * registered before wrap_object can return anything for it.
 */
#include "python/base/wrapper.h"

#include <array>
#include <cstring>
#include <new>

#include "core/base/properties.h"
#include "python/base/properties_object.h"
#include "python/base/py_ref.h"
#include "python/base/wrapper_registry.h"

namespace quarvane {

// An exception already pending wins and the core's message is dropped. True means that any
// exception is pending, including a warning that the filters turned into one.
bool raise_error_handler(const zolt::ErrorHandler& error) {
    bool raise = error.level == zolt::ErrorHandler::error_level;
    bool warn = error.level == zolt::ErrorHandler::warning_level;
    if ((raise || warn) && !PyErr_Occurred()) {
        // Messages may quote names read from files (bytes that are not UTF-8, NULs): decoded
        // leniently, so the message itself never turns into a decoding error.
        PyRef message(PyUnicode_DecodeUTF8(error.message.data(), static_cast<Py_ssize_t>(error.message.size()),
                                           "backslashreplace"));
        if (message) {
            if (raise)
                PyErr_SetObject(PyExc_RuntimeError, message.borrow());
            else
                PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "%U", message.borrow());
        }
    }
    return PyErr_Occurred() != nullptr;
}

PyObject* text_to_python(std::string_view text) {
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// Cuts at the first NUL: the five bytes "ab\0cd" become "ab".
PyObject* text_before_nul_to_python(const std::string& text) {
    return text_to_python(std::string_view(text.c_str(), std::strlen(text.c_str())));
}

bool set_text_item(PyObject* dict, const std::string& key, PyObject* value) {
    PyRef text(text_before_nul_to_python(key));
    return text && PyDict_SetItem(dict, text.borrow(), value) == 0;
}

PyObject* base_id_get(zolt::BaseType* core) { return text_to_python(zolt::uuid_to_text(core->uuid)); }

int base_id_set(zolt::BaseType* core, PyObject* value) {
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "Attribute '_id' cannot be deleted.");
        return -1;
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    if (!text) return -1;
    // Parsed into a local first, so bad text leaves the object's id unchanged.
    zolt::Uuid uuid;
    if (!zolt::uuid_from_text(std::string_view(text, static_cast<std::size_t>(size)), uuid)) {
        PyErr_SetString(PyExc_RuntimeError, "invalid uuid string");
        return -1;
    }
    core->uuid = uuid;
    return 0;
}

PyObject* base_properties_get(zolt::BaseType* core) {
    // The bag is ensured before core->properties is read for wrapping.
    if (!guarded_run([&] { core->ensure_properties(); })) return nullptr;
    return wrap_properties(core->properties);
}

int base_properties_set(zolt::BaseType* core, PyObject* value) {
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "Attribute 'properties' cannot be deleted.");
        return -1;
    }
    if (!PyObject_TypeCheck(value, &properties_type)) {
        PyErr_SetString(PyExc_TypeError, "Value must be an instance of 'Properties'.");
        return -1;
    }
    auto* source = core_of<PropertiesObject>(value);
    if (!source) return -1;
    const bool ran = guarded_run([&] {
        zolt::Properties& bag = core->ensure_properties();
        if (&bag != source) bag.data = source->data;  // the bag keeps its identity
    });
    if (!ran) return -1;
    return 0;
}

// "L" raises OverflowError for an attribute beyond long long. `value` points into the caller's
// str, which the arguments keep alive during the call.
PyObject* base_add_gds_property(zolt::BaseType* core, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"attribute", "value", nullptr};
    long long attribute = 0;
    const char* value = nullptr;
    // "s": a str only (TypeError otherwise), ValueError for an embedded NUL.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "Ls:set_property", const_cast<char**>(keywords), &attribute,
                                     &value))
        return nullptr;
    if (!guarded_run([&] { core->ensure_properties().add_gds_property(attribute, value); })) return nullptr;
    Py_RETURN_NONE;
}

namespace {

// Being local to the function, the table is built on first use, so registrations made by static
// objects work in whatever order files are initialised. Unregistered codes stay null.
std::array<WrapFunction, zolt::type_code_count>& wrap_table() {
    static std::array<WrapFunction, zolt::type_code_count> table{};
    return table;
}

}  // namespace

// A code outside the table is ignored, and a second registration replaces the first.
WrapperRegistration::WrapperRegistration(std::uint8_t code, WrapFunction function) {
    if (code < zolt::type_code_count) wrap_table()[code] = function;
}

// A null object, an out-of-range code or an unregistered type gives null without setting a Python
// error here.
PyObject* wrap_object(const std::shared_ptr<zolt::BaseType>& object) {
    if (!object || object->type_code >= zolt::type_code_count) return nullptr;
    WrapFunction function = wrap_table()[object->type_code];
    return function ? function(object) : nullptr;
}

}  // namespace quarvane

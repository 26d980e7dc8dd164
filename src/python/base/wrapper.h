#pragma once
// The wrapping pattern shared by every Python type: a record holding a shared pointer to
// its core object, get-or-create through the core object's back-pointer, deallocation,
// text forms, and the members every wrapped type has (`_id`, `properties`, `add_gds_property`).
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/base_type.h"
#include "core/base/error_handler.h"
#include "python/base/python.h"

namespace quarvane {

// Level 2 raises RuntimeError, level 1 warns with RuntimeWarning. True when a Python
// exception is pending afterwards, for whatever reason.
bool raise_error_handler(const zolt::ErrorHandler& error);

// A Python str from UTF-8 text, each byte that is not UTF-8 replaced by U+FFFD as Python's
// "replace" handler does: names and texts read from files may hold any bytes, which the core
// keeps as read (a write stores them unchanged), so reading them never fails.
PyObject* text_to_python(std::string_view text);
// The same for the text before its first NUL.
PyObject* text_before_nul_to_python(const std::string& text);
// dict[key] = value with the key's text before its first NUL decoded as above (core names
// that key a dict); false with a Python error. `value` stays the caller's.
bool set_text_item(PyObject* dict, const std::string& key, PyObject* value);

// Every wrapper record: the Python header followed by the shared pointer to the core object.
template <class Core>
struct Wrapper {
    PyObject_HEAD
    std::shared_ptr<Core> core;
};

template <class Record>
PyObject* generic_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    PyObject* self = PyType_GenericNew(type, args, kwds);
    if (self) new (&reinterpret_cast<Record*>(self)->core) decltype(Record::core)();
    return self;
}

template <class Record>
void generic_dealloc(PyObject* self) {
    auto* record = reinterpret_cast<Record*>(self);
    if (record->core) {
        if (record->core->python_object == self) record->core->python_object = nullptr;
    }
    std::destroy_at(&record->core);
    Py_TYPE(self)->tp_free(self);
}

// Get-or-create: the one Python object of a core object. A share the caller gives up (a core
// object just made) moves into the record, which spares the share's two atomic counts.
template <class Record, class Share>
PyObject* wrap_core(PyTypeObject* type, Share&& core) {
    if (!core) Py_RETURN_NONE;
    if (core->python_object) {
        PyObject* existing = reinterpret_cast<PyObject*>(core->python_object);
        Py_INCREF(existing);
        return existing;
    }
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return PyErr_NoMemory();
    auto* record = reinterpret_cast<Record*>(self);
    new (&record->core) decltype(Record::core)(std::forward<Share>(core));
    record->core->python_object = reinterpret_cast<_object*>(self);
    return self;
}

// Stores a freshly made core object in a record from its initialiser.
template <class Record, class Core>
void set_core(PyObject* self, std::shared_ptr<Core> core) {
    auto* record = reinterpret_cast<Record*>(self);
    if (record->core && record->core->python_object == reinterpret_cast<_object*>(self))
        record->core->python_object = nullptr;
    record->core = std::move(core);
    record->core->python_object = reinterpret_cast<_object*>(self);
}

// The core object of a record, or null with RuntimeError when the initialiser never ran.
template <class Record>
auto* core_of(PyObject* self) {
    auto* record = reinterpret_cast<Record*>(self);
    if (!record->core) {
        PyErr_Format(PyExc_RuntimeError, "'%s' object is not initialized.", Py_TYPE(self)->tp_name);
        return static_cast<decltype(record->core.get())>(nullptr);
    }
    return record->core.get();
}

template <class Record>
PyObject* generic_str(PyObject* self) {
    auto* core = core_of<Record>(self);
    return core ? text_to_python(core->to_string(false)) : nullptr;
}

template <class Record>
PyObject* generic_repr(PyObject* self) {
    auto* core = core_of<Record>(self);
    return core ? text_to_python(core->to_string(true)) : nullptr;
}

// Equality-only comparison through the core class's operator==.
template <class Record>
PyObject* generic_richcompare(PyObject* self, PyObject* other, int op) {
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, Py_TYPE(self))) Py_RETURN_NOTIMPLEMENTED;
    auto* a = core_of<Record>(self);
    auto* b = core_of<Record>(other);
    if (!a || !b) return nullptr;
    bool equal = a == b || *a == *b;
    return PyBool_FromLong(equal == (op == Py_EQ));
}

// Members shared by all wrapped types, written once over the core root.
PyObject* base_id_get(zolt::BaseType* core);
int base_id_set(zolt::BaseType* core, PyObject* value);
PyObject* base_properties_get(zolt::BaseType* core);
int base_properties_set(zolt::BaseType* core, PyObject* value);
PyObject* base_add_gds_property(zolt::BaseType* core, PyObject* args, PyObject* kwds);

template <class Record>
PyObject* object_id_get(PyObject* self, void*) {
    auto* core = core_of<Record>(self);
    return core ? base_id_get(core) : nullptr;
}
template <class Record>
int object_id_set(PyObject* self, PyObject* value, void*) {
    auto* core = core_of<Record>(self);
    return core ? base_id_set(core, value) : -1;
}
template <class Record>
PyObject* object_properties_get(PyObject* self, void*) {
    auto* core = core_of<Record>(self);
    return core ? base_properties_get(core) : nullptr;
}
template <class Record>
int object_properties_set(PyObject* self, PyObject* value, void*) {
    auto* core = core_of<Record>(self);
    return core ? base_properties_set(core, value) : -1;
}
// Argument parsing may run Python code (an __index__) that re-initialises `self`: the call
// holds its own share of the core object.
template <class Record>
PyObject* object_add_gds_property(PyObject* self, PyObject* args, PyObject* kwds) {
    if (!core_of<Record>(self)) return nullptr;
    auto keep = reinterpret_cast<Record*>(self)->core;
    return base_add_gds_property(keep.get(), args, kwds);
}

#define QUARVANE_COMMON_GETSET(Record)                                                             \
    {"_id", quarvane::object_id_get<Record>, quarvane::object_id_set<Record>, "Internal object ID.", \
     nullptr},                                                                                     \
    {"properties", quarvane::object_properties_get<Record>, quarvane::object_properties_set<Record>, \
     "Properties: Object properties.", nullptr}

#define QUARVANE_ADD_GDS_PROPERTY_METHOD(Record)                                                   \
    {"add_gds_property", (PyCFunction)(void (*)(void))quarvane::object_add_gds_property<Record>,   \
     METH_VARARGS | METH_KEYWORDS,                                                                 \
     "add_gds_property($self, attribute, value)\n--\n\nAdd a GDSII property to this object."}

// Python view of any core object by its type code (no exception for codes without a view).
PyObject* wrap_object(const std::shared_ptr<zolt::BaseType>& object);

}  // namespace quarvane

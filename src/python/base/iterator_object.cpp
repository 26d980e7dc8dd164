// The Python type _Iterator: iteration over a snapshot of texts (the keys of a bag).
#include <new>
#include <string>
#include <vector>

#include "python/base/iterator_object.h"
#include "python/base/module_table.h"

namespace quarvane {

namespace {

void iterator_dealloc(PyObject* self) {
    auto* record = reinterpret_cast<IteratorObject*>(self);
    delete record->items;
    record->items = nullptr;
    Py_TYPE(self)->tp_free(self);
}

int iterator_init(PyObject* self, PyObject*, PyObject*) {
    auto* record = reinterpret_cast<IteratorObject*>(self);
    if (!record->items) {
        record->items = new (std::nothrow) std::vector<std::string>();
        if (!record->items) {
            PyErr_NoMemory();
            return -1;
        }
    }
    record->items->clear();
    record->position = 0;
    return 0;
}

PyObject* iterator_self(PyObject* self) {
    Py_INCREF(self);
    return self;
}

PyObject* iterator_next(PyObject* self) {
    auto* record = reinterpret_cast<IteratorObject*>(self);
    if (!record->items || record->position >= record->items->size()) return nullptr;  // StopIteration
    const std::string& item = (*record->items)[record->position++];
    std::size_t size = item.find('\0');
    if (size == std::string::npos) size = item.size();
    return PyUnicode_DecodeUTF8(item.data(), static_cast<Py_ssize_t>(size), nullptr);
}

PyObject* iterator_repr(PyObject*) { return PyUnicode_FromString("Iterator"); }

}  // namespace

PyObject* new_iterator() {
    PyObject* self = iterator_type.tp_alloc(&iterator_type, 0);
    if (!self) return nullptr;
    auto* record = reinterpret_cast<IteratorObject*>(self);
    record->position = 0;
    record->items = new (std::nothrow) std::vector<std::string>();
    if (!record->items) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    return self;
}

PyTypeObject iterator_type = [] {
    PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "extension._Iterator";
    t.tp_basicsize = sizeof(IteratorObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc = "Iterator over a snapshot of texts.";
    t.tp_new = PyType_GenericNew;
    t.tp_init = iterator_init;
    t.tp_dealloc = iterator_dealloc;
    t.tp_repr = iterator_repr;
    t.tp_str = iterator_repr;
    t.tp_iter = iterator_self;
    t.tp_iternext = iterator_next;
    return t;
}();

}  // namespace quarvane

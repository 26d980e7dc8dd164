#pragma once
// Scaffolding for types and functions whose subsystem is not built yet.
#include <memory>

#include "python/wrapper.h"

namespace quarvane {

int pending_init(PyObject* self, PyObject* args, PyObject* kwds);

}  // namespace quarvane

#define QUARVANE_PENDING_TYPE(type, type_name, flags)                                  \
    PyTypeObject type = [] {                                                           \
        PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};                          \
        t.tp_name = type_name;                                                         \
        t.tp_basicsize = sizeof(Wrapper<zolt::BaseType>);                              \
        t.tp_flags = flags;                                                            \
        t.tp_doc = "Not available yet.";                                               \
        t.tp_new = generic_new<Wrapper<zolt::BaseType>>;                               \
        t.tp_dealloc = generic_dealloc<Wrapper<zolt::BaseType>>;                       \
        t.tp_init = pending_init;                                                      \
        return t;                                                                      \
    }();

#define QUARVANE_PENDING_FUNCTION(function, name)                                      \
    PyObject* function(PyObject*, PyObject*, PyObject*) { return not_available(name); } \
    const char function##_doc[] = "Not available yet.";

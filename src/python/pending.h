#pragma once
// Scaffolding for types and functions whose subsystem is not built yet.
#include <memory>

#include "python/wrapper.h"

namespace quarvane {

int pending_init(PyObject* self, PyObject* args, PyObject* kwds);

}  // namespace quarvane

// Constant-initialised on purpose: a weak object with a dynamic initialiser would overwrite
// the real type object that replaced it at link time.
#define QUARVANE_PENDING_TYPE(type, type_name, flags)                                  \
    __attribute__((weak)) PyTypeObject type = {                                        \
        .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = type_name,              \
        .tp_basicsize = sizeof(Wrapper<zolt::BaseType>),                               \
        .tp_dealloc = generic_dealloc<Wrapper<zolt::BaseType>>,                        \
        .tp_flags = flags,                                                             \
        .tp_doc = "Not available yet.",                                                \
        .tp_init = pending_init,                                                       \
        .tp_new = generic_new<Wrapper<zolt::BaseType>>,                                \
    };

#define QUARVANE_PENDING_KEYWORDS(function, name)                                      \
    __attribute__((weak)) PyObject* function(PyObject*, PyObject*, PyObject*) {         \
        return not_available(name);                                                    \
    }                                                                                  \
    __attribute__((weak)) extern const char function##_doc[] = "Not available yet.";

#define QUARVANE_PENDING_POSITIONAL(function, name)                                    \
    __attribute__((weak)) PyObject* function(PyObject*, PyObject*) { return not_available(name); } \
    __attribute__((weak)) extern const char function##_doc[] = "Not available yet.";

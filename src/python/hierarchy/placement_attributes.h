#pragma once
// The rotation, scaling and x_reflection attributes shared by Reference and Label. `refuse` is
// the unit's own deletion check: the two types raise different exceptions on `del`.
#include "python/hierarchy/placement_methods.h"

namespace quarvane {

using DeletionCheck = int (*)(PyObject* value, const char* name);

template <class Record, auto member>
PyObject* placement_real_get(PyObject* self, void*) {
    auto* core = core_of<Record>(self);
    return core ? PyFloat_FromDouble(core->*member) : nullptr;
}

// `member` is the core's rotation or scaling.
template <class Record, auto member, DeletionCheck refuse>
int placement_real_set(PyObject* self, PyObject* value, void*) {
    auto core = placement_share<Record>(self);
    using Core = typename decltype(core)::element_type;
    const char* name = member == &Core::rotation ? "rotation" : "scaling";
    if (!core || refuse(value, name)) return -1;
    double number = PyFloat_AsDouble(value);
    if ((number == -1.0 && PyErr_Occurred()) || !finite_number(number, name)) return -1;
    (*core).*member = number;
    return 0;
}

template <class Record>
PyObject* placement_x_reflection_get(PyObject* self, void*) {
    auto* core = core_of<Record>(self);
    return core ? PyBool_FromLong(core->x_reflection) : nullptr;
}

template <class Record, DeletionCheck refuse>
int placement_x_reflection_set(PyObject* self, PyObject* value, void*) {
    auto core = placement_share<Record>(self);
    if (!core || refuse(value, "x_reflection")) return -1;
    int truth = PyObject_IsTrue(value);
    if (truth < 0) return -1;
    core->x_reflection = truth != 0;
    return 0;
}

}  // namespace quarvane

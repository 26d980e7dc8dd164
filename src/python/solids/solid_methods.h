#pragma once
// What the Python types of solids (Extruded, ConstructiveSolid, Polyhedron) share: finding
// the core solid behind a Python object, wrapping a core solid by its kind, the copy
// methods, the medium attribute and the operators + - * ^.
#include <memory>

#include "core/solids/constructive_solid.h"
#include "core/solids/extruded.h"
#include "core/solids/polyhedron.h"
#include "python/base/wrapper.h"

namespace quarvane {

using ExtrudedObject = Wrapper<zolt::Extruded>;
using ConstructiveSolidObject = Wrapper<zolt::ConstructiveSolid>;
using PolyhedronObject = Wrapper<zolt::Polyhedron>;

PyObject* wrap_extruded(const std::shared_ptr<zolt::Extruded>& solid);
PyObject* wrap_constructive_solid(const std::shared_ptr<zolt::ConstructiveSolid>& solid);
PyObject* wrap_polyhedron(const std::shared_ptr<zolt::Polyhedron>& solid);

// A share of the solid behind a Polyhedron, Extruded or ConstructiveSolid (subtypes
// included); empty, with no Python error, for anything else.
std::shared_ptr<zolt::Structure3D> structure3d_from_python(PyObject* object);
// RuntimeError "Unrecognized 3D structure type." for an unknown kind.
PyObject* wrap_structure3d(const std::shared_ptr<zolt::Structure3D>& solid);

// copy(deep=False), __copy__ and __deepcopy__.
PyObject* structure3d_copy(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* structure3d_shallow_copy(PyObject* self, PyObject* unused);
PyObject* structure3d_deepcopy(PyObject* self, PyObject* args);

// The solver object of the solid's medium; RuntimeError "Missing base model." when none.
PyObject* structure3d_medium_get(zolt::Structure3D* solid);
// Any object (null for deletion: a medium holding nothing).
int structure3d_medium_set(zolt::Structure3D* solid, PyObject* value);

// A 3D structure or an iterable of them, into a new set; false with a Python error. With a
// slot, the first member whose medium is solver-backed fills it when it is still empty.
bool collect_solid_operands(PyObject* value, const char* name, std::shared_ptr<zolt::Medium>* slot,
                            zolt::OperandSet& out);

extern PyNumberMethods structure3d_number_methods;

}  // namespace quarvane

#define QUARVANE_SOLID_COPY_METHODS(TypeName)                                                      \
    {"copy", (PyCFunction)(void (*)(void))quarvane::structure3d_copy, METH_VARARGS | METH_KEYWORDS, \
     "copy($self, deep=False)\n--\n\nCreate a copy of this 3D structure.\n\nArgs:\n    deep (bool): If set, " \
     "creates copies of any internal structures.\n      Otherwise, a shallow copy of this solid is "     \
     "created.\n\nReturns:\n    " TypeName ": New copy."},                                                \
    {"__copy__", quarvane::structure3d_shallow_copy, METH_NOARGS, nullptr},                          \
    {"__deepcopy__", quarvane::structure3d_deepcopy, METH_VARARGS, nullptr}

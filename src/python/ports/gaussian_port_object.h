#pragma once
// The Python types of 3D ports: GaussianPort, and what FiberPort shares with it (the 3D
// vector converters, get-or-create by mode kind, copies, tests, comparison and the common
// attributes).
#include <memory>

#include "core/ports/port3d.h"
#include "python/base/wrapper.h"

namespace quarvane {

using Port3DObject = Wrapper<zolt::Port3D>;
using GaussianPortObject = Port3DObject;
using FiberPortObject = Port3DObject;

// Three numbers from a sequence of exactly three; callers test PyErr_Occurred() afterwards.
zolt::RealVector3 parse_vector3(PyObject* object, const char* name, bool required);
// A new float64 array of three; MemoryError "Unable to create return array." on failure.
PyObject* vector3_to_array(const zolt::RealVector3& v);
// New reference to the one Python object of a 3D port: GaussianPort or FiberPort by the
// kind of its mode.
PyObject* wrap_port3d(const std::shared_ptr<zolt::Port3D>& port);
// The core port of a GaussianPort or FiberPort (or subtype) object; empty for anything else.
std::shared_ptr<zolt::Port3D> port3d_core_of(PyObject* object);

// Installs a freshly made port in a 3D port object from its initialiser.
void set_port3d(PyObject* self, std::shared_ptr<zolt::Port3D> port);
// Center in micrometres rounded to database units (not snapped); false with a Python error.
bool parse_port3d_center(PyObject* object, zolt::IntVector3& center);
// The unit input vector; ValueError for a negligible length. False with a Python error.
bool parse_input_vector(PyObject* object, zolt::RealVector3& vector);

// Members shared by both types.
PyObject* port3d_classification_get(PyObject* self, void*);
PyObject* port3d_center_get(PyObject* self, void*);
int port3d_center_set(PyObject* self, PyObject* value, void*);
PyObject* port3d_input_vector_get(PyObject* self, void*);
int port3d_input_vector_set(PyObject* self, PyObject* value, void*);
PyObject* port3d_num_modes_get(PyObject* self, void*);
PyObject* port3d_added_solver_modes_get(PyObject* self, void*);
PyObject* port3d_copy(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* port3d_shallow_copy(PyObject* self, PyObject* unused);
PyObject* port3d_deep_copy(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* port3d_matches(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* port3d_is_connected_to(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* port3d_reflected(PyObject* self, PyObject* unused);
PyObject* port3d_richcompare(PyObject* self, PyObject* other, int op);
PyObject* port3d_str(PyObject* self);
PyObject* port3d_repr(PyObject* self);

// The methods both types share, their documentation naming the type (`TypeName`, "FiberPort")
// and its kind (`Kind`, "Fiber") in the "Returns:" lines. Needs QUARVANE_KEYWORD_METHOD.
#define QUARVANE_PORT3D_METHODS(TypeName, Kind)                                                                     \
    {"copy", QUARVANE_KEYWORD_METHOD(quarvane::port3d_copy),                                                      \
     "copy($self, deep=False)\n--\n\nCreate a copy of this port.\n\nArgs:\n    deep (bool): If set, creates a deep " \
     "copy.\n\nReturns:\n    " TypeName ": New copy."},                                                             \
    {"__copy__", quarvane::port3d_shallow_copy, METH_NOARGS, nullptr},                                            \
    {"__deepcopy__", QUARVANE_KEYWORD_METHOD(quarvane::port3d_deep_copy), nullptr},                               \
    {"matches", QUARVANE_KEYWORD_METHOD(quarvane::port3d_matches),                                                \
     "matches($self, port)\n--\n\nCheck if this port matches another one.\n\nArgs:\n    port (Port | FiberPort | "    \
     "GaussianPort): Port against which to check.\n\nReturns:\n    bool: Boolean indicating if the ports match."},   \
    {"is_connected_to", QUARVANE_KEYWORD_METHOD(quarvane::port3d_is_connected_to),                                \
     "is_connected_to($self, port)\n--\n\nCheck if this port is connected to another one.\n\nTwo ports are "         \
     "connected when they are placed in the same location, have opposite input directions and\ncompatible modes." \
     "\n\nArgs:\n    port (Port | FiberPort | GaussianPort): Port against which to check.\n\nReturns:\n    bool: "     \
     "Boolean indicating if the ports are connected."},                                                           \
    {"reflected", quarvane::port3d_reflected, METH_NOARGS,                                                        \
     "reflected($self)\n--\n\nCreate a reflected version of this port.\n\nThe new port points the opposite "          \
     "direction and has the opposite beam mode.\n\nReturns:\n    " TypeName ": Reflected " Kind " port."}
// Gaussian beam sources and overlap monitors (defined with the port solver export).
PyObject* gaussian_axis_aligned_properties(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* gaussian_to_simvra_source(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* gaussian_to_simvra_monitor(PyObject* self, PyObject* args, PyObject* kwds);

// Fiber ports as mode sources and monitors (defined with the port solver export).
PyObject* fiber_axis_aligned_properties(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* fiber_to_simvra_source(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* fiber_to_simvra_monitor(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* fiber_to_simvra_mode_solver(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* fiber_to_simvra_structures(PyObject* self, PyObject* unused);

}  // namespace quarvane

#pragma once
// The Python type Port, and what the three port types share.
#include <memory>
#include <vector>

#include "core/ports/port.h"
#include "python/base/wrapper.h"

namespace quarvane {

using PortObject = Wrapper<zolt::Port>;

// New reference to the one Port object of `port` (get-or-create); None for empty.
PyObject* wrap_port(const std::shared_ptr<zolt::Port>& port);
// The core port of a Port object; empty (no error set) for anything else.
std::shared_ptr<zolt::Port> port_core_of(PyObject* object);
// An instance of Port, GaussianPort or FiberPort (or of a subtype of one of them).
bool is_port_instance(PyObject* object);
// TypeError "Argument 'port' must be an instance of one of the port classes."; null.
PyObject* port_argument_error();

// Solver sources and monitors of planar ports (defined with the solver export).
PyObject* port_axis_aligned_properties_method(PyObject* self, PyObject* unused);
PyObject* port_to_simvra_source(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* port_to_simvra_monitor(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* port_to_simvra_impedance_calculator(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* port_to_simvra_mode_solver(PyObject* self, PyObject* args, PyObject* kwds);
// Documentation of the mode-solver export, shared by Port and FiberPort.
extern const char port_mode_solver_doc[];
// GaussianPulse spanning the frequencies and the mode source's frequency-point count.
PyObject* simvra_source_pulse(const std::vector<double>& frequencies, long& num_freqs);

}  // namespace quarvane

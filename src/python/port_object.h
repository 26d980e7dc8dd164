#pragma once
// The Python type Port, and what the three port types share.
#include <memory>

#include "core/ports/port.h"
#include "python/wrapper.h"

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

}  // namespace quarvane

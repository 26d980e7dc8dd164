#pragma once
// The Python type Component.
#include <memory>

#include "core/hierarchy/component.h"
#include "python/wrapper.h"

namespace quarvane {

using ComponentObject = Wrapper<zolt::Component>;

// New reference to the one Component object of `component` (get-or-create); None for empty.
PyObject* wrap_component(const std::shared_ptr<zolt::Component>& component);
// The core component of a Component object (or subtype); empty (no error set) otherwise.
std::shared_ptr<zolt::Component> component_core_of(PyObject* object);
bool is_component(PyObject* object);

// The beam ports' get-or-create (GaussianPort or FiberPort by the mode) and their core
// objects (empty, no error, for anything else); built by the beam-port unit.
PyObject* wrap_port3d(const std::shared_ptr<zolt::Port3D>& port);
std::shared_ptr<zolt::Port3D> port3d_from_python(PyObject* object);

// A new list of the wrappers of `components`; null with a Python error.
PyObject* component_list(const std::vector<std::shared_ptr<zolt::Component>>& components);

}  // namespace quarvane

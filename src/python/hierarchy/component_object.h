#pragma once
// The Python type Component.
#include <memory>

#include "core/hierarchy/component.h"
#include "python/base/wrapper.h"

namespace quarvane {

using ComponentObject = Wrapper<zolt::Component>;

// New reference to the one Component object of `component` (get-or-create); None for empty.
PyObject* wrap_component(const std::shared_ptr<zolt::Component>& component);
// The core component of a Component object (or subtype); empty (no error set) otherwise.
std::shared_ptr<zolt::Component> component_core_of(PyObject* object);
bool is_component(PyObject* object);

// A new list of the wrappers of `components`; null with a Python error.
PyObject* component_list(const std::vector<std::shared_ptr<zolt::Component>>& components);

}  // namespace quarvane

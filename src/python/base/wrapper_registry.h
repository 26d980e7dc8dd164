#pragma once
// Each binding unit registers the get-or-create function of its type codes here, so the
// dispatcher `wrap_object` never needs editing when a type is added.
#include <cstdint>
#include <memory>

#include "core/base/base_type.h"
#include "python/base/python.h"

namespace quarvane {

using WrapFunction = PyObject* (*)(const std::shared_ptr<zolt::BaseType>&);

struct WrapperRegistration {
    WrapperRegistration(std::uint8_t code, WrapFunction function);
};

// The dispatcher's entry for a type whose get-or-create takes its own core class:
// `WrapperRegistration registration(zolt::CircleType, wrap_as<zolt::Circle, wrap_circle>);`
template <class Core, PyObject* (*Wrap)(const std::shared_ptr<Core>&)>
PyObject* wrap_as(const std::shared_ptr<zolt::BaseType>& object) {
    return Wrap(std::static_pointer_cast<Core>(object));
}

}  // namespace quarvane

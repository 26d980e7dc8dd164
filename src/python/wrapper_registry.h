#pragma once
// Each binding unit registers the get-or-create function of its type codes here, so the
// dispatcher `wrap_object` never needs editing when a type is added.
#include <cstdint>
#include <memory>

#include "core/base_type.h"
#include "python/python.h"

namespace quarvane {

using WrapFunction = PyObject* (*)(const std::shared_ptr<zolt::BaseType>&);

struct WrapperRegistration {
    WrapperRegistration(std::uint8_t code, WrapFunction function);
};

}  // namespace quarvane

#pragma once
// The module objects that Python values and store exports may hold.
#include <cstdint>
#include <memory>

#include "core/base/base_type.h"
#include "python/base/python.h"

namespace quarvane {

// True when `object` is an instance of one of the 32 storable module types.
bool is_module_object(PyObject* object);
// The core object behind such an instance and its type code; empty with a Python error when
// it has none (its initialiser never ran) or is of no storable module type.
std::shared_ptr<zolt::BaseType> module_core_object(PyObject* object, std::uint8_t* code);

}  // namespace quarvane

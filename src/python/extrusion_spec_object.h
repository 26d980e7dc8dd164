#pragma once
// The Python type ExtrusionSpec.
#include <memory>

#include "core/solids/extrusion_spec.h"
#include "python/wrapper.h"

namespace quarvane {

using ExtrusionSpecObject = Wrapper<zolt::ExtrusionSpec>;

PyObject* wrap_extrusion_spec(const std::shared_ptr<zolt::ExtrusionSpec>& spec);

}  // namespace quarvane

#pragma once
// The Python type ExtrusionSpec.
#include <memory>

#include "core/technology/extrusion_spec.h"
#include "python/base/wrapper.h"

namespace quarvane {

using ExtrusionSpecObject = Wrapper<zolt::ExtrusionSpec>;

// ExtrusionSpec.extrude(*structures, extrusion_tolerance=0, classification="optical").
PyObject* extrusion_spec_extrude(PyObject* self, PyObject* args, PyObject* kwds);

PyObject* wrap_extrusion_spec(const std::shared_ptr<zolt::ExtrusionSpec>& spec);

}  // namespace quarvane

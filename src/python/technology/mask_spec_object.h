#pragma once
// The Python type MaskSpec.
#include <memory>
#include <vector>

#include "core/technology/mask_spec.h"
#include "python/base/wrapper.h"

namespace quarvane {

using MaskSpecObject = Wrapper<zolt::MaskSpec>;

PyObject* wrap_mask_spec(const std::shared_ptr<zolt::MaskSpec>& mask);

// One mask from a MaskSpec (a copy) or a layer (tuple or name of the default technology).
// False with the layer reader's Python error, which callers replace.
bool mask_spec_from_python(PyObject* value, zolt::MaskSpec& mask);

// RuntimeError when the mask nests deeper than mask_max_depth.
bool check_mask_depth(const zolt::MaskSpec& mask);

}  // namespace quarvane

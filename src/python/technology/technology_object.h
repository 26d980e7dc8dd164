#pragma once
// The Python type Technology.
#include <memory>

#include "core/technology/technology.h"
#include "python/base/wrapper.h"

namespace quarvane {

using TechnologyObject = Wrapper<zolt::Technology>;

// Get-or-create (declared for every binding in module_state.h as well).
PyObject* wrap_technology(const std::shared_ptr<zolt::Technology>& technology);

// The recipe's function name and keyword dictionary when it is held for Python (borrowed,
// possibly null); false when there is no such recipe.
bool technology_recipe_parts(const zolt::Technology& technology, PyObject** function, PyObject** kwargs);

}  // namespace quarvane

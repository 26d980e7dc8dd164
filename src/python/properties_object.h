#pragma once
// The Python type Properties: a view of a shared property bag.
#include <memory>

#include "core/properties.h"
#include "python/wrapper.h"

namespace quarvane {

using PropertiesObject = Wrapper<zolt::Properties>;
extern PyTypeObject properties_type;

PyObject* wrap_properties(const std::shared_ptr<zolt::Properties>& bag);

}  // namespace quarvane

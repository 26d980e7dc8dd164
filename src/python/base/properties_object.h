#pragma once
// The Python type Properties: a view of a shared property bag, and the conversions of
// property values between Python and the core.
#include <memory>

#include "core/base/properties.h"
#include "python/base/wrapper.h"

namespace quarvane {

using PropertiesObject = Wrapper<zolt::Properties>;
extern PyTypeObject properties_type;

// Get-or-create: the bag's current wrapper, or a new one sharing the bag.
PyObject* wrap_properties(const std::shared_ptr<zolt::Properties>& bag);

// The list stored for an assigned value (int, str, bytes, a sequence of those and of flat
// sequences, or anything with a float value). False with a Python error; `out` is then
// unspecified, so build into a temporary.
bool property_values_from_python(PyObject* object, zolt::PropertyList& out);
// One value as int, float, bytes or tuple; a list as its single value or a tuple.
PyObject* property_value_to_python(const zolt::PropertyValue& value);
PyObject* property_list_to_python(const zolt::PropertyList& list);

}  // namespace quarvane

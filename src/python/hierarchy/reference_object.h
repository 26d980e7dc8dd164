/*
 * Names the Python wrapper of a core reference and declares the conversions between the two and
 * the type test.
 */
#pragma once
// The Python type Reference.
#include <memory>

#include "core/hierarchy/reference.h"
#include "python/base/wrapper.h"

namespace quarvane {

using ReferenceObject = Wrapper<zolt::Reference>;

PyObject* wrap_reference(const std::shared_ptr<zolt::Reference>& reference);
std::shared_ptr<zolt::Reference> reference_core_of(PyObject* object);
bool is_reference(PyObject* object);

}  // namespace quarvane

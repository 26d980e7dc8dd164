#pragma once
// The Python type Label.
#include <memory>

#include "core/hierarchy/label.h"
#include "python/base/wrapper.h"

namespace quarvane {

using LabelObject = Wrapper<zolt::Label>;

PyObject* wrap_label(const std::shared_ptr<zolt::Label>& label);
std::shared_ptr<zolt::Label> label_core_of(PyObject* object);
bool is_label(PyObject* object);

}  // namespace quarvane

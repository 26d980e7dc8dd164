#pragma once
// The Python type Path: waveguide paths built section by section.
#include <memory>

#include "core/paths/path.h"
#include "python/base/wrapper.h"

namespace quarvane {

using PathObject = Wrapper<zolt::Path>;

// New reference to the one Path object of `path`; None for empty.
PyObject* wrap_path(const std::shared_ptr<zolt::Path>& path);

}  // namespace quarvane

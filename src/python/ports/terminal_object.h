#pragma once
// The Python type Terminal.
#include <memory>

#include "core/ports/terminal.h"
#include "python/base/wrapper.h"

namespace quarvane {

using TerminalObject = Wrapper<zolt::Terminal>;

// New reference to the one Terminal object of `terminal` (get-or-create); None for empty.
PyObject* wrap_terminal(const std::shared_ptr<zolt::Terminal>& terminal);
// The core terminal of a Terminal object; empty (no error set) for anything else.
std::shared_ptr<zolt::Terminal> terminal_core_of(PyObject* object);

}  // namespace quarvane

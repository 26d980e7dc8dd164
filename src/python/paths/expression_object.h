#pragma once
// The Python type Expression: named parametric formulas evaluated by the core expression.
#include <memory>

#include "core/paths/expression.h"
#include "python/base/wrapper.h"

namespace quarvane {

using ExpressionObject = Wrapper<zolt::Expression>;

// New reference to the one Expression object of `expression`; None for empty.
PyObject* wrap_expression(const std::shared_ptr<zolt::Expression>& expression);
// The expression behind an Expression object (subtypes included); null, with no Python
// error, for anything else or an uninitialised object.
zolt::Expression* expression_of(PyObject* object);

}  // namespace quarvane

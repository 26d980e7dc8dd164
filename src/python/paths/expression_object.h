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

// Adds `object` to an expression under construction: an Expression's parameters and
// variables (copied, then compiled, a compile failure left for the caller to report), a str
// as a new expression text, anything else as a constant; texts and constants are named
// "unnamed_<n>" and added only while the target is not compiled. False with a Python error
// (None included: TypeError when required).
bool parse_expression_arg(zolt::Expression& target, PyObject* object, const char* name, bool required);

}  // namespace quarvane

#pragma once
// Stored forms of the expression (type code 4): the JSON object of the object store and the
// native-file body, each with a content part ({"parameters", "expressions"}, or the counts
// and variables of the body) that paths embed in their own forms.
#include <memory>

#include <nlohmann/json.hpp>

#include "core/base/error_handler.h"
#include "core/paths/expression.h"

namespace zolt {

class Store;
class QlfStream;

// {"name", "variant": "str" or "float64", "value"}.
nlohmann::json expression_variable_to_json(const ExpressionVariable& variable);
// The content part: {"parameters", "expressions"} without type, version or properties.
nlohmann::json expression_json_body(const Expression& expression);
nlohmann::json expression_to_json(Store& store, const std::shared_ptr<Expression>& expression, ErrorHandler& error);
// A new compiled expression (a compile failure stays in the handler and the object is still
// returned); empty for another type code. Malformed shapes throw.
std::shared_ptr<Expression> expression_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error);

// The content part of the native body, after the object header.
void write_expression_content(std::string& out, const Expression& expression);
// Reads a content part and compiles it (a compile failure stays in the handler). False when
// the stream ran out or a count cannot fit in the bytes left.
bool read_expression_content(QlfStream& file, Expression& target, ErrorHandler& error);

}  // namespace zolt

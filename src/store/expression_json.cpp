// JSON object of the expression.
#include <stdexcept>

#include "store/expression_forms.h"
#include "store/store.h"

namespace zolt {

namespace {

// The result points into `value` and is valid only as long as that document lives and isn't
// changed.
std::vector<const nlohmann::json*> elements(const nlohmann::json& value) {
    std::vector<const nlohmann::json*> result;
    if (value.is_null()) return result;
    if (!value.is_array() && !value.is_object())
        throw StoreFormatError(std::string("type must be array, but is ") + value.type_name());
    // For an object this visits the values and drops the keys. The JSON library keeps keys sorted
    // by default, so {"b": X, "a": Y} gives Y, then X.
    for (const auto& entry : value) result.push_back(&entry);
    return result;
}

// Returns a reference into the document, so no copy is made, but the document must outlive its
// use.
const std::string& string_member(const nlohmann::json& value, const char* key) {
    const nlohmann::json& member = value.at(key);
    if (!member.is_string()) throw StoreFormatError(std::string("type must be string, but is ") + member.type_name());
    return member.get_ref<const std::string&>();
}

nlohmann::json store_writer(Store& store, const std::shared_ptr<Expression>& expression, ErrorHandler& error) {
    return expression_to_json(store, expression, error);
}

JsonCodecRegistration expression_codec(ExpressionType, store_writer, expression_from_json);

}  // namespace

nlohmann::json expression_variable_to_json(const ExpressionVariable& variable) {
    nlohmann::json result = nlohmann::json::object();
    result["name"] = variable.name;
    // Text takes precedence: when it is present, the number in `value` isn't stored. The "float64"
    // form is used only for a variable without text.
    if (!variable.expression.empty()) {
        result["variant"] = "str";
        result["value"] = variable.expression;
    } else {
        result["variant"] = "float64";
        result["value"] = variable.value;
    }
    return result;
}

nlohmann::json expression_json_body(const Expression& expression) {
    nlohmann::json parameters = nlohmann::json::array();
    nlohmann::json expressions = nlohmann::json::array();
    // Parameters are the leading entries of `variables`. With a count of 2 and 5 variables,
    // entries 0 and 1 are stored by name alone, and entries 2 to 4 as full variable objects.
    const std::size_t p = static_cast<std::size_t>(expression.parameter_count);
    for (std::size_t i = 0; i < expression.variables.size(); ++i) {
        if (i < p) parameters.push_back(expression.variables[i].name);
        else expressions.push_back(expression_variable_to_json(expression.variables[i]));
    }
    return {{"parameters", std::move(parameters)}, {"expressions", std::move(expressions)}};
}

nlohmann::json Expression::variables_to_json() const { return expression_json_body(*this); }

// Everything is collected in a local list and handed to `target` at the end, so malformed input
// that throws half-way leaves `target` as it was.
void Expression::parse_variables(const nlohmann::json& value, Expression& target) {
    const nlohmann::json& parameters = value.at("parameters");
    if (!parameters.is_array())
        throw StoreFormatError(std::string("type must be array, but is ") + parameters.type_name());
    std::vector<ExpressionVariable> variables;
    variables.reserve(parameters.size());
    for (const auto& name : parameters) {
        if (!name.is_string()) throw StoreFormatError(std::string("type must be string, but is ") + name.type_name());
        variables.emplace_back(name.get<std::string>(), std::string(), 0.0);
    }
    // Taken before the expressions are appended, because this number is the border between the two
    // groups in the one list.
    const std::size_t parameter_count = variables.size();
    for (const nlohmann::json* entry : elements(value.at("expressions"))) {
        if (!entry->is_object())
            throw StoreFormatError(std::string("cannot use at() with ") + entry->type_name());
        const std::string& name = string_member(*entry, "name");
        const std::string& variant = string_member(*entry, "variant");
        const nlohmann::json& stored = entry->at("value");
        if (variant == "str") {
            if (!stored.is_string())
                throw StoreFormatError(std::string("type must be string, but is ") + stored.type_name());
            variables.emplace_back(name, stored.get<std::string>(), 0.0);
        } else if (variant == "float64") {
            // Integers pass this test as well, so a stored 3 is read as 3.0.
            if (!stored.is_number())
                throw StoreFormatError(std::string("type must be number, but is ") + stored.type_name());
            variables.emplace_back(name, std::string(), stored.get<double>());
        } else {
            throw StoreFormatError("Invalid expression variant: " + variant);
        }
    }
    target.variables = std::move(variables);
    target.parameter_count = parameter_count;
    // The new variables make any earlier compilation stale. This function doesn't compile;
    // expression_from_json does so right after calling it.
    target.compiled = false;
}

nlohmann::json expression_to_json(Store&, const std::shared_ptr<Expression>& expression, ErrorHandler&) {
    nlohmann::json result = json_object_header(*expression);
    nlohmann::json body = expression_json_body(*expression);
    result["parameters"] = std::move(body["parameters"]);
    result["expressions"] = std::move(body["expressions"]);
    return result;
}

std::shared_ptr<Expression> expression_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error) {
    if (!json_check_type(value, ExpressionType, error)) return nullptr;
    auto result = std::make_shared<Expression>();
    Expression::parse_variables(value, *result);
    // The result isn't tested: a compile failure stays in the handler, and the properties are
    // still read, so callers must look at the handler as well as the pointer.
    result->compile(error);
    const nlohmann::json& bag = value.at("properties");
    if (!bag.is_null()) json_read_properties(store, value, *result, error);
    return result;
}

}  // namespace zolt

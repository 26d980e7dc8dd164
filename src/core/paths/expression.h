#pragma once
// A small numerical program of named variables: the first ones are parameters, every later
// one a constant or an arithmetic text over the variables before it. Each text is compiled
// once into an evaluator tree that reads the earlier variables' value slots by address, so
// re-evaluation for new parameter values does no lookup and no allocation.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/base_type.h"
#include "core/base/error_handler.h"
#include "core/paths/expression_engine.h"

namespace zolt {

struct ExpressionVariable {
    std::string name;
    // Empty for a parameter and for a constant.
    std::string expression;
    double value = 0.0;
    // Null for parameters, constants and texts not compiled yet.
    ExprNode* tree = nullptr;

    ExpressionVariable() = default;
    ExpressionVariable(std::string name_, std::string expression_, double value_)
        : name(std::move(name_)), expression(std::move(expression_)), value(value_) {}
    // Copies never carry the tree: every copy compiles its own.
    ExpressionVariable(const ExpressionVariable& other)
        : name(other.name), expression(other.expression), value(other.value) {}
    ExpressionVariable(ExpressionVariable&& other) noexcept
        : name(std::move(other.name)), expression(std::move(other.expression)), value(other.value), tree(other.tree) {
        other.tree = nullptr;
    }
    ExpressionVariable& operator=(const ExpressionVariable&) = delete;
    ExpressionVariable& operator=(ExpressionVariable&& other) noexcept;
    ~ExpressionVariable() { expr_free(tree); }
};

class Expression : public BaseType {
public:
    // Once `compiled` is set the list never changes again, so value addresses stay valid for
    // the life of the object (moving the object keeps the list's storage).
    std::vector<ExpressionVariable> variables;
    std::uint64_t parameter_count = 0;
    bool compiled = false;

    Expression();
    explicit Expression(const std::vector<std::string>& parameters);
    // New identifier, copied properties, names, texts and values; compiled again (the outcome
    // of that compile is dropped).
    Expression(const Expression& other);
    Expression(Expression&& other) noexcept = default;
    Expression& operator=(const Expression&) = delete;

    std::shared_ptr<Expression> copy() const { return std::make_shared<Expression>(*this); }

    // Ignored once compiled.
    void add_variable(std::string name, std::string expression, double value);
    // Compiles every text without a tree, in order; stops at the first failure with
    // "Compilation error near position N in expression \"text\"." in the handler.
    bool compile(ErrorHandler& error);
    // One-parameter form; false (nothing changed) unless there is exactly one parameter.
    bool evaluate(double x);
    // All parameters at once; false unless the list has exactly parameter_count entries.
    bool call(const std::vector<double>& parameters);
    // Values of the variables after the parameters.
    std::vector<double> results() const;
    // Address of a variable's value; negative indices count from the end, indices wrap.
    // Null when there are no variables.
    double* value_at(std::int64_t index);

    std::string repr(bool full) const;
    std::string to_string(bool full) const override { return repr(full); }

    bool operator==(const Expression& other) const;
    bool operator!=(const Expression& other) const { return !(*this == other); }

    std::size_t expression_count() const { return variables.size() - static_cast<std::size_t>(parameter_count); }

    // Stored forms of the content ({"parameters", "expressions"}); defined with the store.
    nlohmann::json variables_to_json() const;
    // Replaces the variables with those of a content object; throws on a malformed one.
    static void parse_variables(const nlohmann::json& value, Expression& target);
};

}  // namespace zolt

// Native-file body of the expression (type code 4, body version 0).
#include "core/paths/expression.h"
#include "store/expression_forms.h"
#include "store/qlf_stream.h"

namespace zolt {

namespace {

bool write_expression_body(std::string& out, QlfStream& file, const std::shared_ptr<BaseType>& object,
                           ErrorHandler& error) {
    const auto& expression = static_cast<const Expression&>(*object);
    // The header goes first because read_expression_body takes it back before the content. The 0
    // is the body version and must agree with the one that reader passes to read_object_header.
    file.write_object_header(out, object, 0, error);
    write_expression_content(out, expression);
    return true;
}

std::shared_ptr<BaseType> read_expression_body(QlfStream& file, ErrorHandler& error) {
    auto result = std::make_shared<Expression>();
    if (!file.read_object_header(ExpressionType, 0, result->properties, error)) return nullptr;
    if (!read_expression_content(file, *result, error)) return nullptr;
    return result;
}

QlfBodyRegistration registration(ExpressionType, write_expression_body, read_expression_body);

}  // namespace

// Parameters are written as bare names, the other variables as name, text and value. With
// parameter_count 1 and three variables the order is count 1, one name, count 2, then two triples.
// The parameters must be the first parameter_count variables, since position alone sets them
// apart.
void write_expression_content(std::string& out, const Expression& expression) {
    const std::size_t p = static_cast<std::size_t>(expression.parameter_count);
    write_qlf_varint(out, p);
    for (std::size_t i = 0; i < p && i < expression.variables.size(); ++i)
        write_qlf_string(out, expression.variables[i].name);
    write_qlf_varint(out, expression.variables.size() - p);
    for (std::size_t i = p; i < expression.variables.size(); ++i) {
        const auto& variable = expression.variables[i];
        write_qlf_string(out, variable.name);
        write_qlf_string(out, variable.expression);
        write_qlf_double(out, variable.value);
    }
}

bool read_expression_content(QlfStream& file, Expression& target, ErrorHandler& error) {
    QlfReader& reader = file.reader();
    const std::uint64_t parameters = qlf_read_varint(reader);
    if (!file.check_count(parameters, 1)) return false;
    std::vector<ExpressionVariable> variables;
    variables.reserve(static_cast<std::size_t>(parameters));
    // The file keeps no text or value for a parameter, so both are filled in here with an empty
    // text and 0.0.
    for (std::uint64_t i = 0; i < parameters; ++i) variables.emplace_back(qlf_read_string(reader), std::string(), 0.0);
    const std::uint64_t entries = qlf_read_varint(reader);
    // Each entry holds two lengths and eight bytes of value at least.
    if (!file.check_count(entries, 10)) return false;
    variables.reserve(variables.size() + static_cast<std::size_t>(entries));
    for (std::uint64_t i = 0; i < entries && !reader.failed(); ++i) {
        std::string name = qlf_read_string(reader);
        std::string text = qlf_read_string(reader);
        const double value = qlf_read_double(reader);
        variables.emplace_back(std::move(name), std::move(text), value);
    }
    // Nothing in target has been touched up to this point, so a truncated body leaves it as it
    // was.
    if (file.failed()) return false;
    target.variables = std::move(variables);
    target.parameter_count = parameters;
    // Only the texts are stored, so the expression is compiled anew after loading. How compile
    // fares does not change the return value: true means the content was read, not that it
    // compiled.
    target.compiled = false;
    target.compile(error);
    return true;
}

}  // namespace zolt

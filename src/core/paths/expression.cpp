/*
 * Keeps an ordered list of named values and recomputes the dependent ones from the parameters.
 * Compiling turns each text into a tree that holds the addresses of earlier values, which is why
 * the list is frozen from then on. Evaluation writes the parameters, then runs the trees in list
 * order, and results are read from the same slots.
 */
#include "core/paths/expression.h"

#include <cmath>
#include <sstream>

namespace zolt {

ExpressionVariable& ExpressionVariable::operator=(ExpressionVariable&& other) noexcept {
    if (this != &other) {
        // The old tree is released before it is replaced, and the source gives up its pointer so
        // that the moved tree has one owner.
        expr_free(tree);
        name = std::move(other.name);
        expression = std::move(other.expression);
        value = other.value;
        tree = other.tree;
        other.tree = nullptr;
    }
    return *this;
}

Expression::Expression() : BaseType(ExpressionType) {}

Expression::Expression(const std::vector<std::string>& parameters)
    : BaseType(ExpressionType), parameter_count(parameters.size()) {
    variables.reserve(parameters.size());
    for (const auto& name : parameters) variables.emplace_back(name, std::string(), 0.0);
}

// The source's trees read the source's slots, so this object builds trees over its own. Compiling
// also freezes the copy, even if the source was still open for additions.
Expression::Expression(const Expression& other)
    : BaseType(other), variables(other.variables), parameter_count(other.parameter_count) {
    ErrorHandler dropped;
    compile(dropped);
}

void Expression::add_variable(std::string name, std::string expression, double value) {
    // Growing the vector could move its elements and leave compiled trees reading released slots.
    if (compiled) return;
    variables.emplace_back(std::move(name), std::move(expression), value);
}

bool Expression::compile(ErrorHandler& error) {
    // Set before any work, so the list is frozen even when a text fails to compile.
    compiled = true;
    std::vector<ExprBinding> bindings(variables.size());
    for (std::size_t i = 0; i < variables.size(); ++i) {
        ExpressionVariable& variable = variables[i];
        if (!variable.expression.empty() && !variable.tree) {
            std::int32_t position = 0;
            // Passing i as the count exposes only earlier variables, so a text cannot refer to
            // itself or to a later name. With x, then a = 2*x, then b = a+1, the text of b sees x
            // and a. The trees keep value addresses and not the bindings, so the array may be
            // local.
            variable.tree = expr_compile(variable.expression.c_str(), bindings.data(),
                                         static_cast<std::int32_t>(i), &position);
            if (!variable.tree) {
                error.error("Compilation error near position " + std::to_string(position) + " in expression \"" +
                            variable.expression + "\".");
                return false;
            }
        }
        bindings[i] = ExprBinding{variable.name.c_str(), &variable.value, expr_variable, nullptr};
    }
    return true;
}

// For x, a = 2*x and b = a+1, evaluating at 3 stores 6 in a and then 7 in b. List order matters
// because b reads the slot just written. Variables without a tree keep their value.
bool Expression::evaluate(double x) {
    if (parameter_count != 1) return false;
    variables[0].value = x;
    for (std::size_t i = 1; i < variables.size(); ++i)
        if (variables[i].tree) variables[i].value = expr_eval(variables[i].tree);
    return true;
}

bool Expression::call(const std::vector<double>& parameters) {
    if (parameters.size() != parameter_count) return false;
    for (std::size_t j = 0; j < parameters.size(); ++j) variables[j].value = parameters[j];
    for (std::size_t i = parameters.size(); i < variables.size(); ++i)
        if (variables[i].tree) variables[i].value = expr_eval(variables[i].tree);
    return true;
}

std::vector<double> Expression::results() const {
    std::vector<double> values;
    for (std::size_t i = static_cast<std::size_t>(parameter_count); i < variables.size(); ++i)
        values.push_back(variables[i].value);
    return values;
}

double* Expression::value_at(std::int64_t index) {
    const auto n = static_cast<std::int64_t>(variables.size());
    if (n == 0) return nullptr;
    // The remainder of a negative index is negative or zero in C++: with three variables, -1 stays
    // -1 and is moved to 2.
    std::int64_t k = index % n;
    if (k < 0) k += n;
    return &variables[static_cast<std::size_t>(k)].value;
}

// The full form reads like a constructor call, with brackets only around two or more entries. The
// short form prints one assignment per line and leaves out the parameters.
std::string Expression::repr(bool full) const {
    std::ostringstream out;
    const std::size_t p = static_cast<std::size_t>(parameter_count);
    if (full) {
        out << "Expression(parameter=";
        if (p >= 2) out << '[';
        for (std::size_t i = 0; i < p && i < variables.size(); ++i) {
            if (i) out << ", ";
            out << variables[i].name;
        }
        if (p >= 2) out << ']';
        out << ", expression=";
        const std::size_t e = variables.size() > p ? variables.size() - p : 0;
        if (e >= 2) out << '[';
        for (std::size_t i = p; i < variables.size(); ++i) {
            if (i > p) out << ", ";
            const auto& v = variables[i];
            out << "(\"" << v.name << "\", ";
            if (v.expression.empty()) out << v.value;
            else out << '"' << v.expression << '"';
            out << ')';
        }
        if (e >= 2) out << ']';
        out << ')';
    } else {
        for (std::size_t i = p; i < variables.size(); ++i) {
            if (i > p) out << '\n';
            const auto& v = variables[i];
            out << v.name << " = ";
            if (v.expression.empty()) out << v.value;
            else out << v.expression;
        }
    }
    return out.str();
}

// Parameters are compared by name alone and dependent variables by name and text, since their
// values reflect the last evaluation. Constants are compared by value, so a NaN constant makes two
// distinct objects unequal.
bool Expression::operator==(const Expression& other) const {
    if (this == &other) return true;
    if (parameter_count != other.parameter_count || variables.size() != other.variables.size()) return false;
    const std::size_t p = static_cast<std::size_t>(parameter_count);
    for (std::size_t i = 0; i < variables.size(); ++i) {
        const auto& a = variables[i];
        const auto& b = other.variables[i];
        if (a.name != b.name) return false;
        if (i < p) continue;
        if (a.expression != b.expression) return false;
        if (a.expression.empty() && !(a.value == b.value)) return false;
    }
    return true;
}

}  // namespace zolt

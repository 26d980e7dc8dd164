/*
 * Exercises expression evaluation at two levels. The lower one compiles text to a tree with
 * expr_compile, evaluates it with expr_eval and releases it with expr_free, while expr_interp
 * takes text straight to a value. The upper one, Expression, collects parameters and named
 * variables, is compiled once, and then recomputes its results at each successful call. Trees read
 * bound variables through their addresses, so those variables must outlive the tree.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <string>

#include "core/paths/expression.h"
#include "core/paths/expression_engine.h"

namespace zolt {
namespace {

struct TextCase {
    const char* text;
    double value;
};

TEST(ExpressionEngine, EvaluatesTheGrammarAndBuiltins) {
    // Powers group to the right, so 2^3^2 is 2^9 = 512. A leading sign applies after the power
    // (-2^2 is -4), but a sign in an exponent belongs to its operand: 2^-3^2 is 2^((-3)^2) = 512.
    // Conditions count as true only above zero, hence if(-1, 1, 2) gives 2. A comma outside a
    // multi-argument call yields its last operand, so sin(1, 2) is sin(2).
    const TextCase cases[] = {
        {"1+2*3", 7},       {"(1+2)*3", 9},      {"7%3", 1},          {"-7%3", -1},        {"2^3^2", 512},
        {"-2^2", -4},       {"(-2)^2", -4},      {"2^-1", 0.5},       {"2^(-2)^2", 16},    {"2^-3^2", 512},
        {"--3", 3},         {"+3", 3},           {"2*-3", -6},        {"1, 2", 2},         {"(1, 2) + 3", 5},
        {"max(1, 2)", 2},   {"sin(1, 2)", std::sin(2.0)},             {"pi", M_PI},        {"pi()", M_PI},
        {"if(0, 1, 2)", 2}, {"if(-1, 1, 2)", 2}, {"if(0.5, 1, 2)", 1}, {"and(0, 5)", 0},    {"and(2, 3)", 3},
        {"and(-1, 5)", -1}, {"or(0, 5)", 5},     {"or(2, 0)", 2},     {"or(-1, 0)", 0},    {"log(e)", 1},
        {"log10(100)", 2},  {"min(1, 0/0)", 1},  {"0x10", 16},        {"1e3", 1000},       {" \t2\n*\r3", 6},
        {"atan2(1, 1)", M_PI / 4},
    };
    for (const auto& c : cases) {
        // Starts at a value no case expects, so the check for 0 proves that success writes it.
        std::int32_t error = -5;
        EXPECT_DOUBLE_EQ(expr_interp(c.text, &error), c.value) << c.text;
        EXPECT_EQ(error, 0) << c.text;
    }
}

TEST(ExpressionEngine, ReportsSyntaxErrorPositions) {
    // Positions count from 1 and point at the last character of the token that stopped the parser:
    // "foo" gives 3, and "max(1 2)" gives 7 for the 2. Text that ends too soon reports its length,
    // but at least 1, so an empty string differs from success.
    const struct {
        const char* text;
        std::int32_t position;
    } cases[] = {
        {"pi(1)", 4}, {"1e", 2},   {"1 +", 3}, {"1 + * 2", 5}, {"1 $ 2", 3}, {"(1", 2},    {"", 1},
        {"foo", 3},   {"max(1 2)", 7}, {"2 3", 3}, {"Sin(1)", 3},  {"_x", 1},    {"2+", 2},    {"max(1)", 6},
        {"\xc3\xa9", 1},
    };
    for (const auto& c : cases) {
        std::int32_t error = 0;
        EXPECT_TRUE(std::isnan(expr_interp(c.text, &error))) << c.text;
        EXPECT_EQ(error, c.position) << c.text;
    }
}

TEST(ExpressionEngine, BindingsAreReadAtEveryEvaluationAndHideBuiltins) {
    double x = 2, pi_value = 3, other = 100;
    // The first of two bindings with the same name wins, so x reads 2 and not 100.
    const ExprBinding bindings[] = {
        {"x", &x, expr_variable, nullptr},
        {"pi", &pi_value, expr_variable, nullptr},
        {"x", &other, expr_variable, nullptr},
        {"x_1", &other, expr_variable, nullptr},
    };
    std::int32_t error = -1;
    // A function without parentheses takes its operand before the power applies: sin x^2 is (sin
    // x)^2.
    ExprNode* tree = expr_compile("sin x^2 + 2*pi + x_1", bindings, 4, &error);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(error, 0);
    EXPECT_DOUBLE_EQ(expr_eval(tree), std::pow(std::sin(2.0), 2) + 6 + 100);
    // Changed after compiling, and the same tree must see it.
    x = 0.5;
    EXPECT_DOUBLE_EQ(expr_eval(tree), std::pow(std::sin(0.5), 2) + 6 + 100);
    expr_free(tree);
    EXPECT_TRUE(std::isnan(expr_eval(nullptr)));
    expr_free(nullptr);
}

TEST(ExpressionEngine, FoldsConstantSubtreesOnly) {
    double x = 1;
    const ExprBinding bindings[] = {{"x", &x, expr_variable, nullptr}};
    // Both the bindings and the error pointer may be null.
    ExprNode* folded = expr_compile("2*pi", nullptr, 0, nullptr);
    ASSERT_NE(folded, nullptr);
    EXPECT_EQ(folded->kind, expr_constant);
    EXPECT_DOUBLE_EQ(folded->value, 6.283185307179586);
    expr_free(folded);

    ExprNode* product = expr_compile("2*x", bindings, 1, nullptr);
    ASSERT_NE(product, nullptr);
    EXPECT_NE(product->kind, expr_constant);
    // Operands keep their source order, constant first.
    EXPECT_EQ(product->parameters[0]->kind, expr_constant);
    EXPECT_EQ(product->parameters[1]->kind, expr_variable);
    expr_free(product);
}

// An impure closure is called at every evaluation with its context.
double counting(void* context, double a) {
    ++*static_cast<int*>(context);
    return a + 1;
}

TEST(ExpressionEngine, ClosuresReceiveTheirContextAndAreNotFolded) {
    int calls = 0;
    // The type is expr_closure0 plus the number of arguments, here one; the last field is handed
    // back as the context.
    const ExprBinding bindings[] = {{"next", reinterpret_cast<const void*>(&counting), expr_closure0 + 1, &calls}};
    ExprNode* tree = expr_compile("next(1) * 2", bindings, 1, nullptr);
    ASSERT_NE(tree, nullptr);
    // Compiling must not call the closure even though its argument is constant. Each evaluation
    // then gives (1 + 1) * 2 = 4 and adds one call.
    EXPECT_EQ(calls, 0);
    EXPECT_DOUBLE_EQ(expr_eval(tree), 4);
    EXPECT_DOUBLE_EQ(expr_eval(tree), 4);
    EXPECT_EQ(calls, 2);
    expr_free(tree);
}

TEST(ExpressionEngine, DeepNestingIsRefusedInsteadOfExhaustingTheStack) {
    std::string nested(200000, '(');
    nested += "1";
    nested += std::string(200000, ')');
    std::int32_t error = 0;
    EXPECT_EQ(expr_compile(nested.c_str(), nullptr, 0, &error), nullptr);
    EXPECT_GT(error, 0);

    // A long flat chain nests the tree, not the parser: it is bounded by the tree height.
    std::string chain = "1";
    for (int i = 0; i < 50000; ++i) chain += "+1";
    EXPECT_EQ(expr_compile(chain.c_str(), nullptr, 0, &error), nullptr);
    EXPECT_GT(error, 0);
    std::string power = "2";
    for (int i = 0; i < 50000; ++i) power += "^1";
    EXPECT_EQ(expr_compile(power.c_str(), nullptr, 0, &error), nullptr);
    // Repeated signs do not count towards the depth limit; an even number of them cancels out,
    // leaving 3.
    std::string negations(100000, '-');
    negations += "3";
    EXPECT_DOUBLE_EQ(expr_interp(negations.c_str(), &error), 3);

    // The limit must still admit ordinary long sums: 1 plus 2000 ones is 2001.
    std::string moderate = "1";
    for (int i = 0; i < 2000; ++i) moderate += "+1";
    EXPECT_DOUBLE_EQ(expr_interp(moderate.c_str(), &error), 2001);
}

TEST(ExpressionEngine, NumbersIgnoreTheProcessLocale) {
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    // Copied because later setlocale calls may overwrite the string returned.
    const std::string saved = previous ? previous : "C";
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "fr_FR.UTF-8"))
        GTEST_SKIP() << "no locale with a decimal comma installed";
    std::int32_t error = 0;
    // A parser that followed the locale would stop at the point, after reading 1.
    EXPECT_DOUBLE_EQ(expr_interp("1.5*2", &error), 3.0);
    // The locale belongs to the whole process, so later tests would inherit it.
    std::setlocale(LC_NUMERIC, saved.c_str());
}

// An empty text makes the variable a constant taken from the third argument. For u = 3 this gives
// a = 2, b = 3^1 = 3 and unnamed_2 = 6.
Expression example() {
    Expression e({"u"});
    e.add_variable("a", "", 2);
    e.add_variable("b", "u^(a - 1)", 0);
    e.add_variable("unnamed_2", "a * b", 0);
    return e;
}

TEST(Expression, CompilesOnceAndEvaluatesInPlace) {
    Expression e = example();
    ErrorHandler error;
    ASSERT_TRUE(e.compile(error));
    ASSERT_TRUE(e.call({3}));
    EXPECT_EQ(e.results(), (std::vector<double>{2, 3, 6}));
    ASSERT_TRUE(e.evaluate(1.5));
    EXPECT_DOUBLE_EQ(*e.value_at(-1), 3.0);
    // Negative indices count from the end and larger ones wrap around. There are four values, the
    // parameter and three variables, so -1 meets 3 and 4 meets 0.
    EXPECT_EQ(e.value_at(-1), e.value_at(3));
    EXPECT_EQ(e.value_at(4), e.value_at(0));
    EXPECT_FALSE(e.call({1, 2}));
    // Variables added after compiling are dropped, leaving the count at four.
    e.add_variable("ignored", "1", 0);
    EXPECT_EQ(e.variables.size(), 4u);
    EXPECT_EQ(e.repr(true), "Expression(parameter=u, expression=[(\"a\", 2), (\"b\", \"u^(a - 1)\"), (\"unnamed_2\", \"a * b\")])");
    EXPECT_EQ(e.repr(false), "a = 2\nb = u^(a - 1)\nunnamed_2 = a * b");
    Expression empty;
    EXPECT_EQ(empty.value_at(-1), nullptr);
}

TEST(Expression, NamesResolveToEarlierVariablesOnly) {
    Expression shadow({"x"});
    shadow.add_variable("x", "2 * x", 0);
    shadow.add_variable("y", "x + 1", 0);
    shadow.add_variable("pi", "", 3);
    shadow.add_variable("z", "2 * pi", 0);
    ErrorHandler error;
    ASSERT_TRUE(shadow.compile(error));
    shadow.evaluate(5);
    // The parameter x keeps its name against the later variable x, so y is 5 + 1 = 6, not 11. The
    // variable pi does hide the builtin, making z = 2 * 3.
    EXPECT_EQ(shadow.results(), (std::vector<double>{10, 6, 3, 6}));

    Expression forward({"u"});
    forward.add_variable("a", "b + 1", 0);
    forward.add_variable("b", "u", 0);
    ErrorHandler failed;
    EXPECT_FALSE(forward.compile(failed));
    EXPECT_EQ(failed.message, "Compilation error near position 1 in expression \"b + 1\".");
    // The flag is set even when compiling fails, so it does not show success.
    EXPECT_TRUE(forward.compiled);

    Expression two({"x", "y"});
    two.add_variable("r", "sqrt(x^2 + y^2)", 0);
    two.add_variable("t", "atan2(y, x)", 0);
    ASSERT_TRUE(two.compile(error));
    ASSERT_TRUE(two.call({1, -1}));
    EXPECT_DOUBLE_EQ(two.results()[0], std::sqrt(2.0));
    EXPECT_DOUBLE_EQ(two.results()[1], -M_PI / 4);
    // A single value is refused when there are two parameters.
    EXPECT_FALSE(two.evaluate(1));
    EXPECT_EQ(two.repr(true).substr(0, 30), "Expression(parameter=[x, y], e");
}

TEST(Expression, CopiesCompileTheirOwnTreesAndCompareByDefinition) {
    Expression source = example();
    ErrorHandler error;
    source.compile(error);
    source.call({3});
    Expression copy(source);
    EXPECT_NE(copy.uuid, source.uuid);
    EXPECT_EQ(copy.results(), source.results());
    // Evaluating the copy with u = 4 must leave the source's values from u = 3 untouched.
    copy.call({4});
    EXPECT_EQ(source.results(), (std::vector<double>{2, 3, 6}));
    EXPECT_EQ(copy.results(), (std::vector<double>{2, 4, 8}));
    // Equality ignores the uuid and the current results, which differ here.
    EXPECT_TRUE(copy == source);

    // Same variables as the source; the parameter name alone makes them unequal.
    Expression renamed({"v"});
    renamed.add_variable("a", "", 2);
    renamed.add_variable("b", "u^(a - 1)", 0);
    renamed.add_variable("unnamed_2", "a * b", 0);
    EXPECT_FALSE(renamed == source);

    Expression with_nan({"u"});
    with_nan.add_variable("c", "", NAN);
    Expression other_nan({"u"});
    other_nan.add_variable("c", "", NAN);
    // NaN differs from itself, so equal-looking definitions compare unequal, yet an object still
    // equals itself.
    EXPECT_FALSE(with_nan == other_nan);
    EXPECT_TRUE(with_nan == with_nan);
}

}  // namespace
}  // namespace zolt

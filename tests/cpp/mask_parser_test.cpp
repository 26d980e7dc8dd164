/*
 * Parses mask expressions from text and checks the resulting MaskSpec through its printed form,
 * its fields or the exact error message. All parsing goes through one helper that also asserts
 * whether the parse was meant to succeed. The later tests cover saturation of lengths, nesting
 * limits and independence from the process locale.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <limits>
#include <locale>
#include <string>

#include "core/technology/mask_parser.h"

namespace {

using zolt::Layer;
using zolt::MaskSpec;

// The error pointer doubles as the expectation: null means the text must parse, non-null means it
// must fail. No technology is passed, so quoted layer names cannot be resolved here.
MaskSpec parse(const std::string& text, std::string* error = nullptr) {
    zolt::ErrorHandler status;
    MaskSpec m = zolt::parse_mask_spec(text, nullptr, status);
    if (error) *error = status.message;
    EXPECT_EQ(status.failed(), error != nullptr) << text << ": " << status.message;
    return m;
}

TEST(MaskParser, ExpressionsAndTheirForms) {
    struct Case {
        const char* text;
        const char* expression;
    };
    // The printed forms pin down the grammar: unary minus binds tighter than '*', '*' tighter than
    // '+', and '+' tighter than '^'. Layer numbers wrap to 32 bits, so 4294967297 = 2^32 + 1
    // becomes 1. Dilations of equal sign add up, opposite ones stay nested.
    const Case cases[] = {
        {"", "()"},
        {" \t\r\n", "()"},
        {"( )", "()"},
        {"(1,0)", "(1, 0)"},
        {"(1,0)* *0.5", "(1, 0)**0.5"},
        {"-(0, 0) * (10, 0)", "(() - (0, 0)) * (10, 0)"},
        {"(1, 0) + (2, 0) + (1, 0)", "(1, 0) + (2, 0)"},
        {"((1, 0)**0.1)**-0.1", "((1, 0)**0.1)**(-0.1)"},
        {"((1, 0)**0.1)**0.1", "(1, 0)**0.2"},
        {"(1, 0)**0.1@(1, 2)", "(1, 0)**0.1@(1, 2)"},
        {"(1, 0)@(1, 2)**0.1", "(1, 0)**0.1@(1, 2)"},
        {"(1, 0)@((1), 2)", "(1, 0)@(1, 2)"},
        {"(1, 0)**(-0.1)", "(1, 0)**(-0.1)"},
        {"(1, 0) - (2, 0) - (3, 0)", "(1, 0) - ((2, 0) + (3, 0))"},
        {"-(-(1, 0))", "() - (() - (1, 0))"},
        {"(1, 0) - -(2, 0)", "(1, 0) - (() - (2, 0))"},
        {"(1, 0) ^ (2, 0) + (3, 0)", "(1, 0) ^ ((2, 0) + (3, 0))"},
        {"(1, 0) + (2, 0) * (3, 0)", "(1, 0) + ((2, 0) * (3, 0))"},
        {"(4294967297, 0)", "(1, 0)"},
        {"(1, 0)**0x1p-4", "(1, 0)**0.0625"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.text).to_string(false), c.expression) << c.text;
}

TEST(MaskParser, ChainedDifferenceKeepsRepeats) {
    MaskSpec m = parse("(1, 0) - (2, 0) - (2, 0)");
    EXPECT_EQ(m.operand1.size(), 1u);
    // Chaining appends to the second list without looking for repeats, so layer 2 stands there
    // twice.
    EXPECT_EQ(m.operand2.size(), 2u);
}

TEST(MaskParser, BothSuffixOrdersBuildTheSameMask) {
    EXPECT_EQ(parse("(1, 0)**0.1@(1, 2)"), parse("(1, 0)@(1, 2)**0.1"));
    MaskSpec m = parse("(1, 0)**0.1@(1, 2)");
    // Lengths are stored as integers, 100000 to the unit: 0.1 becomes 10000.
    EXPECT_EQ(m.dilation, 10000);
    EXPECT_EQ(m.translation[0], 100000);
    EXPECT_EQ(m.translation[1], 200000);
}

TEST(MaskParser, RepeatedSuffixesSaturate) {
    // Each length is in range; the sums are not and stay at the end of the range.
    constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();
    // 4.6e13 units are 4.6e18 steps. Two of them make 9.2e18, still below the 64-bit maximum of
    // about 9.22e18; the third would overflow. The parentheses are needed because a suffix cannot
    // be repeated directly.
    MaskSpec moved = parse("(((1, 0)@(4.6e13, -4.6e13))@(4.6e13, -4.6e13))@(4.6e13, -4.6e13)");
    EXPECT_EQ(moved.translation[0], top);
    EXPECT_EQ(moved.translation[1], -top - 1);
    MaskSpec grown = parse("(((1, 0)**4.6e13)**4.6e13)**4.6e13");
    EXPECT_EQ(grown.dilation, top);
}

TEST(MaskParser, FailurePositions) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Positions count from 1 and point at the construct that could not be completed: in "(1, 0) *
    // 2" that is the '*' at 8, not the 2. In the last row the unresolved name is reported although
    // 'foo' is also wrong.
    const Case cases[] = {
        {"(1, 0) +", "Failed parsing expression <(1, 0) +> at position 8."},
        {"foo", "Failed parsing expression <foo> at position 1."},
        {"  foo", "Failed parsing expression <  foo> at position 3."},
        {"(1, 0) * 2", "Failed parsing expression <(1, 0) * 2> at position 8."},
        {"(1, 0)**0.1**0.2", "Failed parsing expression <(1, 0)**0.1**0.2> at position 12."},
        {"--(1, 0)", "Failed parsing expression <--(1, 0)> at position 1."},
        {"(9223372036854775808, 0)", "Failed parsing expression <(9223372036854775808, 0)> at position 1."},
        {"(1, 0)**nan", "Failed parsing expression <(1, 0)**nan> at position 7."},
        {"(1, 0)**1e300", "Failed parsing expression <(1, 0)**1e300> at position 7."},
        {"'A'", "Technology must be provided to parse layer name 'A'."},
        {"(1, 0) + 'A\\'B' + foo", "Technology must be provided to parse layer name 'A\\'B'."},
    };
    for (const auto& c : cases) {
        std::string error;
        parse(c.text, &error);
        EXPECT_EQ(error, c.message) << c.text;
    }
}

TEST(MaskParser, DepthLimits) {
    std::string open(zolt::mask_parser_max_depth + 5, '('), close(zolt::mask_parser_max_depth + 5, ')');
    std::string error;
    parse(open + "(1, 0)" + close, &error);
    EXPECT_NE(error.find("nesting exceeds"), std::string::npos) << error;
    // Deep nesting within the limit parses in linear time (no re-parse of each level).
    std::string ok_open(150, '('), ok_close;
    // All 150 dilations have the same sign, so they fold into the layer and is_layer() holds.
    for (int i = 0; i < 150; ++i) ok_close += ")**0.1";
    EXPECT_TRUE(parse(ok_open + "(1, 0)" + ok_close).is_layer());
    // A long intersection chain would nest the mask beyond its limit.
    std::string chain = "(0, 0)";
    // Each '*' wraps the mask so far as an operand of a new node, so depth grows by one per
    // operator, whereas the union below stays flat.
    for (int i = 1; i < 400; ++i) chain += " * (" + std::to_string(i) + ", 0)";
    parse(chain, &error);
    EXPECT_EQ(error, zolt::mask_too_deep_message());
    // A wide union of many layers is fine.
    std::string wide = "(0, 0)";
    for (int i = 1; i < 20000; ++i) wide += " + (" + std::to_string(i) + ", 0)";
    EXPECT_EQ(parse(wide).operand1.size(), 20000u);
}

struct CommaDecimal : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
};

TEST(MaskParser, NumbersIgnoreTheProcessLocale) {
    // A global C++ locale with a decimal comma changes neither reading nor printing.
    std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
    MaskSpec m = parse("(1, 0)**0.25@(1.5, -2)");
    std::string text = m.to_string(false);
    std::locale::global(previous);
    EXPECT_EQ(m.dilation, 25000);
    EXPECT_EQ(text, "(1, 0)**0.25@(1.5, -2)");
    // The same under a C locale with a decimal comma, where one is installed.
    std::string saved = std::setlocale(LC_NUMERIC, nullptr);
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") || std::setlocale(LC_NUMERIC, "fr_FR.UTF-8")) {
        MaskSpec again = parse("(1, 0)**0.25");
        std::string printed = again.to_string(false);
        std::setlocale(LC_NUMERIC, saved.c_str());
        EXPECT_EQ(again.dilation, 25000);
        EXPECT_EQ(printed, "(1, 0)**0.25");
    }
}

}  // namespace

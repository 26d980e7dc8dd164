/*
 * Checks the text helpers against fixed tables of inputs and outputs: base64 in both directions,
 * XML and string escaping, OASIS file names and number printing. The escaping functions are tried
 * with a string and with a stream as the target. Inputs with zero bytes carry the s suffix so that
 * their full length counts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>

#include "core/base/text.h"

namespace {

using namespace std::string_literals;

// Three bytes become four characters, with padding for a shorter last group. The bytes 00 ff fe
// split into the six-bit values 0, 15, 63 and 62, giving \"AP/+\".
TEST(Base64, EncodeTable) {
    struct Case {
        std::string in, out;
    } cases[] = {{"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {"abcd", "YWJjZA=="},
                 {"\x00\xff\xfe"s, "AP/+"}};
    for (const auto& c : cases) EXPECT_EQ(zolt::base64_encode(c.in), c.out) << c.in;
}

TEST(Base64, DecodeIsLenient) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"YWI", "ab"}, {"YWI=", "ab"}, {"YWI==", "ab"}, {"YWI===", "ab"}, {"YWJj", "abc"}, {"YQ", "a"},
        {"", ""}, {"====", ""}, {"Y", ""},               // n mod 4 == 1
        {"YW I", ""},                                    // a space is outside '+'..'{'
        {"YW\x7fI", ""},                                 // so is DEL
        {"AP/+", "\x00\xff\xfe"s},
        {"-A==", "\x00"s},                               // '-' is in range and counts as 0
    };
    for (const auto& c : cases) EXPECT_EQ(zolt::base64_decode(c.in), c.out) << c.in;
}

TEST(Base64, RoundTripOfAllBytes) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    // The lengths 0, 37, 74 up to 222 leave remainders 0, 1 and 2 modulo 3 in turn, so each
    // padding case is covered.
    for (std::size_t n = 0; n <= bytes.size(); n += 37)
        EXPECT_EQ(zolt::base64_decode(zolt::base64_encode(bytes.substr(0, n))), bytes.substr(0, n));
}

TEST(XmlEscape, SpecialsAndControlBytes) {
    std::string out;
    // The zero byte and \\x0b vanish because XML 1.0 can't represent them; tab, newline, carriage
    // return, DEL and the UTF-8 bytes pass unchanged.
    zolt::xml_escape("a<b>&\"'\x00\x0b\t\n\r\x7f\xc3\xa9"s, out);
    EXPECT_EQ(out, "a&lt;b&gt;&amp;&quot;&apos;\t\n\r\x7f\xc3\xa9");
    std::ostringstream stream;
    zolt::xml_escape("x<y", stream);
    EXPECT_EQ(stream.str(), "x&lt;y");
}

TEST(EscapedString, BytesOutsidePrintableAsciiAreHex) {
    std::string out;
    zolt::write_escaped_string("a\\b\"c'\t\n\xc3\x7f~ "s, out);
    EXPECT_EQ(out, "a\\\\b\\\"c'\\x09\\x0a\\xc3\\x7f~ ");
    std::ostringstream stream;
    stream << std::hex << std::uppercase;
    zolt::write_escaped_string("\x0a", stream);
    stream << 255;
    EXPECT_EQ(stream.str(), "\\x0aFF");  // the stream's own flags are untouched
}

// The suffix must be entirely lower or entirely upper case, and the dot belongs to it.
TEST(OasisName, ExactSuffixes) {
    EXPECT_TRUE(zolt::is_oasis_file("chip.oas"));
    EXPECT_TRUE(zolt::is_oasis_file("chip.OAS"));
    EXPECT_TRUE(zolt::is_oasis_file("chip.oasis"));
    EXPECT_TRUE(zolt::is_oasis_file("chip.OASIS"));
    EXPECT_TRUE(zolt::is_oasis_file(".oas"));
    EXPECT_FALSE(zolt::is_oasis_file("chip.gds"));
    EXPECT_FALSE(zolt::is_oasis_file("chip.Oas"));
    EXPECT_FALSE(zolt::is_oasis_file("oas"));
    EXPECT_FALSE(zolt::is_oasis_file(""));
}

// Six significant digits are kept, so 1234567 becomes 1.23457e+06 and the rounding error of 0.1 +
// 0.2 disappears.
TEST(PrintDouble, DefaultStreamFormat) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {{1.0, "1"},       {0.5, "0.5"},       {0.001, "0.001"}, {4e-05, "4e-05"},  {20.0, "20"},
                 {123456.0, "123456"}, {1234567.0, "1.23457e+06"}, {-0.0, "-0"}, {0.1 + 0.2, "0.3"},
                 {std::numeric_limits<double>::infinity(), "inf"}};
    for (const auto& c : cases) {
        std::string out;
        zolt::print_double(out, c.value);
        EXPECT_EQ(out, c.text);
        std::ostringstream stream;
        stream << c.value;
        EXPECT_EQ(out, stream.str()) << "matches an output stream";
    }
    std::string nan;
    zolt::print_double(nan, std::nan(""));
    EXPECT_EQ(nan, "nan");
}

}  // namespace

/*
 * Checks the builder's number scaling, its grouping keys and its spill files against fixed
 * expectations. The scaling tests feed integers and big rationals to the scalers and compare the
 * rounded result and, on refusal, the error text. The key tests pin which inputs must share a key
 * and which must differ, in one case byte for byte. The spill test counts the files in a scratch
 * folder before and after closing them. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "scratch_folder.h"
#include "layout/builder/compact_builder.h"

namespace {

using namespace zolt;
using namespace zolt::layout;
using namespace zolt::test;

// Halves round away from zero: 3 * 1/2 = 1.5 gives 2 and -3 * 1/2 gives -2, also with both terms
// of the ratio negative. The last two rows need exact arithmetic: INT64_MAX times (2^200 +
// 1)/2^200 passes the maximum by far less than a half and rounds back to it, while the ratio near
// 2 leaves the range.
TEST(LayoutScaling, ScaleExactTable) {
    const std::int64_t max = INT64_MAX, min = INT64_MIN;
    struct Case {
        std::int64_t value;
        BigInt n, d;
        std::int64_t lo, hi;
        std::int64_t out;
        const char* message;
    } cases[] = {
        {3, 1, 2, min, max, 2, nullptr},          {-3, 1, 2, min, max, -2, nullptr},
        {1, 2, 3, min, max, 1, nullptr},          {2, 2, 3, min, max, 1, nullptr},
        {-2, 2, 3, min, max, -1, nullptr},        {7, 100000, 1, min, max, 700000, nullptr},
        {3, -1, -2, min, max, 2, nullptr},        {-3, -1, -2, min, max, -2, nullptr},
        {min, 1, 1, min, max, min, nullptr},      {min, 2, 1, min, max, 0, "scaled value is outside the output range"},
        {5, 1, 1, 5, 5, 5, nullptr},              {5, 1, 1, 6, 5, 0, "invalid output range"},
        {5, 1, 0, min, max, 0, "zero denominator"},
        {123456789, boost::multiprecision::pow(BigInt(10), 40), boost::multiprecision::pow(BigInt(10), 40), min, max,
         123456789, nullptr},
        {max, (BigInt(1) << 201) + 1, BigInt(1) << 200, min, max, 0, "scaled value is outside the output range"},
        {max, (BigInt(1) << 200) + 1, BigInt(1) << 200, min, max, max, nullptr},
    };
    for (const Case& c : cases) {
        Rational scale;
        scale.numerator = c.n;
        scale.denominator = c.d;
        // No row expects 42, so finding it after a refusal shows that a failed call leaves the
        // output untouched.
        std::int64_t out = 42;
        ErrorHandler error;
        const bool ok = scale_exact(c.value, scale, c.lo, c.hi, out, error, "ctx");
        EXPECT_EQ(ok, c.message == nullptr) << c.value << " " << c.n << "/" << c.d;
        if (c.message) {
            EXPECT_EQ(error.message, std::string("ctx at byte 0: ") + c.message);
            EXPECT_EQ(out, 42);
        } else {
            EXPECT_EQ(out, c.out) << c.value << " " << c.n << "/" << c.d;
        }
    }
}

TEST(LayoutScaling, RationalCoordinatesRoundOnceAsAWhole) {
    Rational one{1, 1};
    std::int64_t out = 0;
    ErrorHandler error;
    ASSERT_TRUE(scale_rational_coordinate(20, 3, one, out, error, "GDSII AREF origin"));
    EXPECT_EQ(out, 7);
    Rational half{1, 2};
    // -1/1 times 1/2 is -0.5, which goes away from zero to -1, the same rule as in scale_exact.
    ASSERT_TRUE(scale_rational_coordinate(-1, 1, half, out, error, "x"));
    EXPECT_EQ(out, -1);
    EXPECT_FALSE(scale_rational_coordinate(BigInt(1) << 70, 1, one, out, error, "GDSII AREF origin"));
    EXPECT_EQ(error.message, "GDSII AREF origin: scaled value is outside the coordinate range");
}

TEST(LayoutGroupKeys, PlacementKeyLayoutAndPropertyOrder) {
    // The 35 bytes are a tag (1), the name's length (8, high byte first), the name (1), two
    // doubles (8 each, high byte first, so 1.0 starts with 3f f0), a flag byte and 8 closing zero
    // bytes.
    const std::string key = placement_group_key("A", 0, nullptr, 0.0, 1.0);
    const std::string expected = std::string("\x02", 1) + std::string("\0\0\0\0\0\0\0\x01", 8) + "A" +
                                 std::string(8, '\0') + std::string("\x3f\xf0\0\0\0\0\0\0", 8) + std::string(1, '\0') +
                                 std::string(8, '\0');
    EXPECT_EQ(key, expected);
    EXPECT_EQ(key.size(), 35u);
    // -0.0 equals 0.0 as a number but differs in its sign bit, so the key must come from the bits
    // and not from a comparison of values.
    EXPECT_NE(placement_group_key("A", 0, nullptr, -0.0, 1.0), key);

    auto empty = std::make_shared<Properties>();
    EXPECT_EQ(properties_key(empty), properties_key(nullptr));
    auto a = std::make_shared<Properties>();
    a->data["x"].emplace_back(std::int64_t{1});
    a->data["y"].emplace_back(std::string("t"));
    auto b = std::make_shared<Properties>();
    b->data["y"].emplace_back(std::string("t"));
    b->data["x"].emplace_back(std::int64_t{1});
    EXPECT_EQ(properties_key(a), properties_key(b));
    auto real = std::make_shared<Properties>();
    real->data["x"].emplace_back(1.0);
    real->data["y"].emplace_back(std::string("t"));
    // The integer 1 and the real 1.0 compare equal as numbers, so the key has to carry the value's
    // type too.
    EXPECT_NE(properties_key(real), properties_key(a));
}

TEST(LayoutGroupKeys, GeometryKeysSeparateKindsAndLayers) {
    const std::vector<IntVector> square{{0, 0}, {10, 0}, {10, 10}, {0, 10}};
    EXPECT_NE(geometry_group_key(1, 0, {1, 0}, square, nullptr), geometry_group_key(0, 0, {1, 0}, square, nullptr));
    const std::string l10 = geometry_group_key(0, 0, {1, 0}, square, nullptr);
    const std::string l01 = geometry_group_key(0, 0, {0, 1}, square, nullptr);
    EXPECT_NE(l10, l01);
    EXPECT_LT(l01, l10);
    const std::string positive = geometry_group_key(0, 0, {0, 0}, {{5, 0}}, nullptr);
    const std::string negative = geometry_group_key(0, 0, {0, 0}, {{-5, 0}}, nullptr);
    // The bytes are compared as unsigned because plain char may be signed, which would turn a byte
    // of 0x80 or more negative and reverse the result.
    EXPECT_LT(static_cast<unsigned char>(positive[26]), static_cast<unsigned char>(negative[26]));
}

TEST(LayoutSpillFiles, NamedFilesAreRemovedOnClose) {
    ScratchFolder scratch;
    const std::string& dir = scratch.path();
    std::FILE* a = create_spill_file(dir);
    std::FILE* b = create_spill_file(dir);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    auto count = [&dir]() {
        int n = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            n += entry.path().filename().string().rfind("quarvane_", 0) == 0;
        return n;
    };
    EXPECT_EQ(count(), 2);
    close_spill_file(a);
    close_spill_file(b);
    EXPECT_EQ(count(), 0);
    EXPECT_EQ(create_spill_file("/nonexistent/dir"), nullptr);
    std::FILE* anonymous = create_spill_file("");
    ASSERT_NE(anonymous, nullptr);
    close_spill_file(anonymous);
}

}  // namespace

// Byte forms of the native-file primitives.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "store/qlf_stream.h"

namespace {

using zolt::QlfReader;

// The loop variable is unsigned because a plain char may hold FF as a negative number, and c >> 4
// would then index outside the digits.
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned char c : bytes) {
        if (!text.empty()) text.push_back(' ');
        text.push_back(digits[c >> 4]);
        text.push_back(digits[c & 15]);
    }
    return text;
}

// Undoes hex: a byte takes two digits and a space, hence the step of 3. An empty text gives no
// bytes.
std::string unhex(const std::string& text) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 3)
        bytes.push_back(static_cast<char>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The reader gets a bare pointer and a length, so callers pass named strings that outlive it.
QlfReader reader_of(const std::string& bytes) {
    return QlfReader(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// The leading one bits of the first byte count the bytes that follow, and each form up to eight
// bytes starts where the shorter one ends. 300 takes two bytes: 300 - 128 = 172, whose low six
// bits 2C join the prefix 80 to give AC, and 172 >> 6 = 02. After FF come all 64 bits, low byte
// first, with nothing subtracted.
TEST(QlfPrimitives, UnsignedVarintForms) {
    struct Case {
        std::uint64_t value;
        const char* bytes;
    } cases[] = {
        {0, "00"},
        {127, "7F"},
        {128, "80 00"},
        {300, "AC 02"},
        {16511, "BF FF"},
        {16512, "C0 00 00"},
        {2113664, "E0 00 00 00"},
        {270549120, "F0 00 00 00 00"},
        {567382630219904ULL, "FE 00 00 00 00 00 00 00"},
        {72624976668147839ULL, "FE FF FF FF FF FF FF FF"},
        {72624976668147840ULL, "FF 80 40 20 10 08 04 02 01"},
        {18446744073709551615ULL, "FF FF FF FF FF FF FF FF FF"},
    };
    for (const auto& c : cases) {
        std::string out;
        zolt::write_qlf_varint(out, c.value);
        EXPECT_EQ(hex(out), c.bytes) << c.value;
        QlfReader reader = reader_of(out);
        EXPECT_EQ(zolt::qlf_read_varint(reader), c.value);
        EXPECT_FALSE(reader.failed());
        EXPECT_EQ(reader.remaining(), 0u);
    }
}

TEST(QlfPrimitives, EveryFormBoundaryRoundTrips) {
    // Entry n of the base table is the first value too large for n bytes. For n = 1 it is 128: 127
    // takes one byte, 128 takes two, and 128 + 12345 = 12473 still takes two, being below 16512.
    for (unsigned n = 1; n <= 8; ++n) {
        for (std::uint64_t value : {zolt::qlf_varint_base[n] - 1, zolt::qlf_varint_base[n],
                                    zolt::qlf_varint_base[n] + 12345}) {
            std::string out;
            zolt::write_qlf_varint(out, value);
            EXPECT_EQ(out.size(), value >= zolt::qlf_varint_base[n] ? (n == 8 ? 9u : n + 1) : n);
            QlfReader reader = reader_of(out);
            EXPECT_EQ(zolt::qlf_read_varint(reader), value);
        }
    }
}

// The low bit holds the sign and the magnitude sits above it: -64 gives 64 * 2 + 1 = 129, written
// 81 00. The magnitude of INT64_MIN needs a 64th bit, so it is stored as the largest one that fits
// and comes back as -INT64_MAX.
TEST(QlfPrimitives, SignedForms) {
    struct Case {
        std::int64_t value;
        const char* bytes;
        std::int64_t read_back;
    } cases[] = {
        {0, "00", 0},
        {1, "02", 1},
        {-1, "03", -1},
        {63, "7E", 63},
        {-63, "7F", -63},
        {64, "80 00", 64},
        {-64, "81 00", -64},
        {INT64_MAX, "FF FE FF FF FF FF FF FF FF", INT64_MAX},
        {INT64_MIN, "FF FF FF FF FF FF FF FF FF", -INT64_MAX},
    };
    for (const auto& c : cases) {
        std::string out;
        zolt::write_qlf_signed_varint(out, c.value);
        EXPECT_EQ(hex(out), c.bytes) << c.value;
        QlfReader reader = reader_of(out);
        EXPECT_EQ(zolt::qlf_read_signed_varint(reader), c.read_back);
    }
    // A sign bit on magnitude 0 reads as plain 0.
    std::string one = unhex("01");
    QlfReader reader = reader_of(one);
    EXPECT_EQ(zolt::qlf_read_signed_varint(reader), 0);
}

TEST(QlfPrimitives, NonShortestAnd32BitReads) {
    // The value 5 in the nine-byte form: the reader accepts a longer form than the writer would
    // pick.
    std::string raw = unhex("FF 05 00 00 00 00 00 00 00");
    QlfReader reader = reader_of(raw);
    EXPECT_EQ(zolt::qlf_read_varint(reader), 5u);

    std::string big;
    zolt::write_qlf_varint(big, 0x123456789ULL);
    // The narrow read keeps the low 32 bits.
    QlfReader reader32 = reader_of(big);
    EXPECT_EQ(zolt::qlf_read_varint32(reader32), 0x23456789u);

    std::string small;
    zolt::qlf_write_varint32(small, 0xFFFFFFFFu);
    EXPECT_EQ(small.size(), 5u);
}

TEST(QlfPrimitives, TextsAndReals) {
    std::string out;
    zolt::write_qlf_string(out, "");
    EXPECT_EQ(hex(out), "00");
    out.clear();
    zolt::write_qlf_string(out, std::string(128, 'a'));
    EXPECT_EQ(hex(out.substr(0, 2)), "80 00");
    EXPECT_EQ(out.size(), 130u);

    out.clear();
    std::string text("a\0b\xff", 4);
    zolt::write_qlf_string(out, text);
    zolt::write_qlf_double(out, 1.5);
    zolt::write_qlf_double(out, -0.0);
    QlfReader reader = reader_of(out);
    EXPECT_EQ(zolt::qlf_read_string(reader), text);
    EXPECT_EQ(zolt::qlf_read_double(reader), 1.5);
    double negative_zero = zolt::qlf_read_double(reader);
    EXPECT_TRUE(std::signbit(negative_zero));
    // The text took one length byte and four of its own, so 1.5 starts at offset 5.
    EXPECT_EQ(hex(out.substr(5, 8)), "00 00 00 00 00 00 F8 3F");
}

TEST(QlfPrimitives, TruncatedReadsFailAndYieldZero) {
    struct Case {
        const char* bytes;
        int kind;  // 0 varint, 1 string, 2 double
    } cases[] = {
        {"", 0}, {"80", 0}, {"FF 01 02", 0}, {"FE 00 00", 0}, {"05 61 62", 1}, {"00 00 00", 2},
        // A length far beyond the data must not be allocated.
        {"EF FF FF FF", 1},
    };
    // Each input ends before its value does: 05 61 62 announces five characters and holds two.
    for (const auto& c : cases) {
        std::string bytes = unhex(c.bytes);
        QlfReader reader = reader_of(bytes);
        if (c.kind == 0) {
            EXPECT_EQ(zolt::qlf_read_varint(reader), 0u);
        } else if (c.kind == 1) {
            EXPECT_EQ(zolt::qlf_read_string(reader), "");
        } else {
            EXPECT_EQ(zolt::qlf_read_double(reader), 0.0);
        }
        EXPECT_TRUE(reader.failed()) << c.bytes;
        // Sticky: nothing more is read.
        EXPECT_EQ(zolt::qlf_read_byte(reader), 0u);
        EXPECT_TRUE(reader.failed());
    }
}

TEST(QlfPrimitives, RealsIntoIntegerFields) {
    std::int64_t value = 0;
    // The range is half open: -2^63 fits exactly, while 2^63 is one too large. INT64_MAX also
    // rounds to 2^63 as a double, so a plain comparison with that limit would let it through.
    EXPECT_TRUE(zolt::qlf_real_to_int64(-9223372036854775808.0, value));
    EXPECT_EQ(value, INT64_MIN);
    EXPECT_TRUE(zolt::qlf_real_to_int64(2.9, value));
    EXPECT_EQ(value, 2);
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), 9223372036854775808.0, -1e19})
        EXPECT_FALSE(zolt::qlf_real_to_int64(bad, value)) << bad;
}

}  // namespace

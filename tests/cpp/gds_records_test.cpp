/*
 * Checks the low-level GDSII record layer in both directions: header validation and real decoding
 * on the way in; real encoding, coordinate rounding and record building on the way out. Most tests
 * run a table of cases in which a null message means success and any other text is the exact error
 * expected. The writer tests share one path: a GdsWriter collects records in its buffer, written()
 * flushes them to a memory stream, and the raw bytes are compared. Errors land in the ErrorHandler
 * given to the reader call or to the writer's constructor, so a test that expects a second message
 * uses a fresh handler.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config_guard.h"
#include "layout_test_bytes.h"
#include "layout/gds/gds_records.h"

namespace {

using namespace zolt;
using namespace zolt::layout;
using namespace zolt::test;

// Packs bytes with the first one most significant, the order in which a GDSII real lies in a file.
// Eight bytes fill the word exactly; a ninth would push the first one out.
std::uint64_t word(std::initializer_list<unsigned> bytes) {
    std::uint64_t w = 0;
    for (unsigned b : bytes) w = (w << 8) | b;
    return w;
}

// The length field counts the four header bytes too, so the payload is the length minus 4. For
// GdsUnits, 12 leaves 8 bytes, one whole real, and passes, while 10 leaves 6 and fails. A length
// must also be even and at least 4. A string record of length 4 is a legal empty string, but a
// GdsEndlib with two payload bytes is refused.
TEST(GdsRecords, HeaderChecksTable) {
    constexpr std::uint8_t unknown_data_type = GdsAscii + 1;
    struct Case {
        std::vector<std::uint8_t> bytes;
        const char* message;
    } cases[] = {
        {{0, 4, GdsHeader, GdsNoData}, nullptr},
        {{0, 5, GdsHeader, GdsNoData}, "invalid record length"},
        {{0, 2, GdsHeader, GdsNoData}, "invalid record length"},
        {{0, 6, GdsEndlib, GdsNoData}, "invalid data type or payload size"},
        {{0, 4, GdsStrname, GdsAscii}, nullptr},
        {{0, 12, GdsUnits, GdsReal8}, nullptr},
        {{0, 10, GdsUnits, GdsReal8}, "invalid data type or payload size"},
        {{0, 4, GdsBgnlib, unknown_data_type}, "invalid data type or payload size"},
        {{0, 6, GdsBgnlib, GdsInt32}, "invalid data type or payload size"},
    };
    for (const Case& c : cases) {
        BytesInput input(c.bytes);
        GdsRecord record;
        ErrorHandler error;
        const bool ok = read_gds_record_header(input, record, error);
        EXPECT_EQ(ok, c.message == nullptr);
        if (c.message) {
            EXPECT_EQ(error.message, std::string("GDSII record header at byte 0: ") + c.message);
        }
    }
}

// A length of 20 promises 16 payload bytes and only two follow. The error gives byte 4, where the
// payload starts, not byte 6, where the input ends. In the second input the header itself is cut
// short, so no record type is known and the message names the header instead.
TEST(GdsRecords, TruncatedPayloadNamesTheRecordTypeInHex) {
    BytesInput input({0, 20, GdsUnits, GdsReal8, 0x41, 0x10});
    GdsRecord record;
    ErrorHandler error;
    EXPECT_FALSE(read_gds_record(input, record, error));
    EXPECT_EQ(error.message, "GDSII record 0x3 payload at byte 4: truncated input");
    BytesInput empty({0, 4});
    ErrorHandler second;
    EXPECT_FALSE(read_gds_record(empty, record, second));
    EXPECT_EQ(second.message, "GDSII record header at byte 0: truncated input");
}

// The top bit is the sign, the next seven bits a power of 16 offset by 64, and the rest a fraction
// below 1. So 0x41 0x10 is 1/16 * 16 = 1, and 0x42 0x19 is 25/256 * 256 = 25. A zero fraction
// decodes to 0/1 whatever the sign and exponent say. With 0x41 0x01 the leading hex digit of the
// fraction is zero while the rest is not, which is refused as unnormalized.
TEST(GdsRecords, RealDecodingTable) {
    struct Case {
        std::uint64_t w;
        long n, d;
        const char* message;
    } cases[] = {
        {word({0x41, 0x10, 0, 0, 0, 0, 0, 0}), 1, 1, nullptr},
        {word({0xC1, 0x10, 0, 0, 0, 0, 0, 0}), -1, 1, nullptr},
        {0, 0, 1, nullptr},
        {word({0x80, 0, 0, 0, 0, 0, 0, 0}), 0, 1, nullptr},
        {word({0x40, 0, 0, 0, 0, 0, 0, 0}), 0, 1, nullptr},
        {word({0xff, 0, 0, 0, 0, 0, 0, 0}), 0, 1, nullptr},
        {word({0x41, 0x01, 0, 0, 0, 0, 0, 0}), 0, 0, "unnormalized mantissa"},
        {word({0x42, 0x19, 0, 0, 0, 0, 0, 0}), 25, 1, nullptr},
    };
    for (const Case& c : cases) {
        Rational r;
        ErrorHandler error;
        const bool ok = decode_gds_real(c.w, r, error);
        EXPECT_EQ(ok, c.message == nullptr);
        if (c.message) {
            EXPECT_EQ(error.message, std::string("GDSII real at byte 0: ") + c.message);
        } else {
            EXPECT_EQ(r.numerator, c.n);
            EXPECT_EQ(r.denominator, c.d);
        }
    }
}

TEST(GdsRecords, RealEncodingIsExactAndRoundsTheMantissa) {
    ErrorHandler error;
    std::uint64_t w = 0;
    Rational one{1, 1};
    ASSERT_TRUE(encode_gds_real(one, w, error));
    EXPECT_EQ(w, word({0x41, 0x10, 0, 0, 0, 0, 0, 0}));
    // 1/1000 has no finite base-16 form. Its fraction runs 4189374BC6A7EF9..., and only 14 hex
    // digits fit, so the last digits round up from EF to F0; plain truncation would fail this
    // check.
    Rational milli{1, 1000};
    ASSERT_TRUE(encode_gds_real(milli, w, error));
    EXPECT_EQ(w, word({0x3E, 0x41, 0x89, 0x37, 0x4B, 0xC6, 0xA7, 0xF0}));
    Rational back;
    ASSERT_TRUE(decode_gds_real(w, back, error));
    // The rounding error shows in the exact rational, so the decoded value differs from 1/1000.
    // Encoding that value again must still give the same word, so repeated load and save cycles do
    // not drift.
    EXPECT_FALSE(back == milli);
    std::uint64_t again = 0;
    ASSERT_TRUE(encode_gds_real(back, again, error));
    EXPECT_EQ(again, w);

    Rational nano{1, 1000000000};
    ASSERT_TRUE(encode_gds_real(nano, w, error));
    ASSERT_TRUE(decode_gds_real(w, back, error));
    EXPECT_NEAR(back.to_double(), 1e-9, 1e-24);

    // The smallest normalized value: 1/16 * 16^-64, with exponent byte 0. Half of it, 1/2^261 in
    // the table below, underflows. At the other end 2^252 is 16^63, which needs 1/16 * 16^64, one
    // exponent step more than seven bits can hold.
    Rational tiny{1, BigInt(1) << 260};  // 16^-65
    ASSERT_TRUE(encode_gds_real(tiny, w, error));
    EXPECT_EQ(w, word({0x00, 0x10, 0, 0, 0, 0, 0, 0}));

    struct Fail {
        Rational r;
        const char* message;
    } fails[] = {
        {{BigInt(1) << 252, 1}, "overflow"},
        {{1, BigInt(1) << 261}, "underflow"},
        {{1, 0}, "invalid rational denominator"},
    };
    for (const Fail& f : fails) {
        ErrorHandler e;
        EXPECT_FALSE(encode_gds_real(f.r, w, e));
        EXPECT_EQ(e.message, std::string("GDSII real at byte 0: ") + f.message);
    }
}

// One export step is 100 internal units here, and ties round away from zero: 150 gives 2 and -150
// gives -2, while 149 and -149 give 1 and -1. The integer and floating-point conversions must
// agree on each case.
TEST(GdsRecords, CoordinateRoundingOnTheExportGrid) {
    ConfigGuard guard;
    MemoryOutputStream out;
    ErrorHandler error;
    GdsWriter writer(out, error);
    struct Case {
        long v;
        std::int32_t q;
    } cases[] = {{150, 2}, {-150, -2}, {149, 1}, {-149, -1}, {0, 0}};
    for (const Case& c : cases) {
        // Starts at a value that no case expects, so a conversion that left its output untouched
        // would be noticed, even for the case that gives 0.
        std::int32_t q = 99;
        ASSERT_TRUE(gds_coordinate_from_integer(writer, c.v, q));
        EXPECT_EQ(q, c.q);
        ASSERT_TRUE(gds_coordinate_from_real(writer, q, "x", static_cast<double>(c.v)));
        EXPECT_EQ(q, c.q);
    }
    // Machine integers round as big ones do, out to the ends of both ranges.
    for (const long v : {0L, 49L, 50L, -50L, -51L, 214748364750L, 214748364749L, -214748364850L, -214748364851L,
                         INT64_MAX, INT64_MIN, INT64_MIN + 1}) {
        // Each value gets its own handlers and writers, so an error from one value cannot show up
        // in the comparison for the next.
        ErrorHandler narrow_error, wide_error;
        GdsWriter narrow(out, narrow_error), wide(out, wide_error);
        // Both outputs start at the same 7, so after a refused value the two overloads must also
        // leave their outputs in the same state.
        std::int32_t from_narrow = 7, from_wide = 7;
        const bool narrow_ok = gds_coordinate_from_integer(narrow, v, from_narrow);
        EXPECT_EQ(narrow_ok, gds_coordinate_from_integer(wide, BigInt(v), from_wide)) << v;
        EXPECT_EQ(from_narrow, from_wide) << v;
        EXPECT_EQ(narrow_error.message, wide_error.message) << v;
    }
    std::int32_t q = 0;
    EXPECT_TRUE(gds_coordinate_from_integer(writer, BigInt(-2147483648LL) * 100, q));
    EXPECT_EQ(q, INT32_MIN);
    // 2147483647.5 steps ties away from zero to 2147483648, one more than a signed 32-bit
    // coordinate holds.
    EXPECT_FALSE(gds_coordinate_from_integer(writer, BigInt(2147483647LL) * 100 + 50, q));
    EXPECT_EQ(error.message, "GDSII coordinate exceeds the 32-bit coordinate range");
    ErrorHandler e2;
    GdsWriter w2(out, e2);
    // The caller's label opens the message, so the user learns which quantity was too large; the
    // integer overload above reports a plain coordinate.
    EXPECT_FALSE(gds_coordinate_from_real(w2, q, "GDSII path beginning extension", 1e300));
    EXPECT_EQ(e2.message, "GDSII path beginning extension exceeds the 32-bit coordinate range");
}

// Records sit in the writer's buffer until it is flushed, so a test must come through here before
// it looks at the bytes. The stream keeps what earlier flushes gave it, so the result is
// everything since the stream was last cleared, not only the newest records.
std::vector<std::uint8_t> written(GdsWriter& writer, MemoryOutputStream& out) {
    EXPECT_TRUE(writer.flush_buffer("GDSII library"));
    return out.bytes;
}

TEST(GdsRecords, TransformRecords) {
    struct Case {
        bool reflect;
        double rotation, magnification;
        std::vector<std::uint8_t> types;
    } cases[] = {
        {false, 0.0, 1.0, {}},
        {true, 0.0, 1.0, {GdsStrans}},
        {false, 0.0, 2.0, {GdsStrans, GdsMag}},
        {false, 90.0, 1.0, {GdsStrans, GdsAngle}},
        {true, 45.0, 0.5, {GdsStrans, GdsMag, GdsAngle}},
    };
    for (const Case& c : cases) {
        MemoryOutputStream out;
        ErrorHandler error;
        GdsWriter writer(out, error);
        ASSERT_TRUE(writer.write_transform(c.reflect, c.rotation, c.magnification));
        const auto bytes = written(writer, out);
        std::vector<std::uint8_t> types;
        // Hops from record to record: the first two bytes give the whole record's length and the
        // third its type.
        for (std::size_t i = 0; i < bytes.size(); i += (bytes[i] << 8 | bytes[i + 1])) types.push_back(bytes[i + 2]);
        EXPECT_EQ(types, c.types);
        if (c.reflect) {
            // Byte 4 is the first payload byte of the leading GdsStrans record, the high half of
            // its 16-bit flags.
            EXPECT_EQ(bytes[4], gds_strans_reflection >> 8);
        }
    }
    // A writer converts each real once: the same transforms again give the same bytes.
    {
        MemoryOutputStream once_out, twice_out;
        ErrorHandler error;
        GdsWriter once(once_out, error), twice(twice_out, error);
        ASSERT_TRUE(once.write_transform(true, 45.0, 0.5) && once.write_transform(false, 30.0, 1.0));
        ASSERT_TRUE(twice.write_transform(true, 45.0, 0.5) && twice.write_transform(true, 45.0, 0.5) &&
                    twice.write_transform(false, 30.0, 1.0));
        const auto one = written(once, once_out);
        const auto two = written(twice, twice_out);
        // GdsStrans takes 6 bytes and each real record 12. The first transform writes all three
        // records, 30 bytes, and the second has no GdsMag, 18 bytes. That makes 48 for one pass
        // and 78 when the first transform is repeated.
        ASSERT_EQ(one.size(), 48u);
        ASSERT_EQ(two.size(), 78u);
        const std::vector<std::uint8_t> first(one.begin(), one.begin() + 30), second(one.begin() + 30, one.end());
        EXPECT_EQ(std::vector<std::uint8_t>(two.begin(), two.begin() + 30), first);
        EXPECT_EQ(std::vector<std::uint8_t>(two.begin() + 30, two.begin() + 60), first);
        EXPECT_EQ(std::vector<std::uint8_t>(two.begin() + 60, two.end()), second);
    }
    MemoryOutputStream out;
    ErrorHandler error;
    GdsWriter writer(out, error);
    EXPECT_FALSE(writer.write_transform(false, 90.0, 0.0));
    EXPECT_EQ(error.message, "GDSII magnification must be positive");
    // The rotation of 90 would need records of its own, but a refused transform must leave nothing
    // behind in the buffer.
    EXPECT_EQ(written(writer, out).size(), 0u);
    ErrorHandler e2;
    GdsWriter w2(out, e2);
    EXPECT_FALSE(w2.write_transform(false, 0.0, std::nan("")));
    EXPECT_EQ(e2.message, "GDSII magnification is not finite");
}

TEST(GdsRecords, StringsPropertiesAndLongPointLists) {
    ConfigGuard guard;
    {
        MemoryOutputStream out;
        ErrorHandler error;
        GdsWriter writer(out, error);
        ASSERT_TRUE(writer.write_string_record(GdsString, "abc"));
        EXPECT_EQ(written(writer, out), (std::vector<std::uint8_t>{0, 8, GdsString, GdsAscii, 'a', 'b', 'c', 0}));
        // 65531 characters are padded to 65532, and the header makes 65536, one more than the
        // length field can hold.
        EXPECT_FALSE(writer.write_string_record(GdsString, std::string(65531, 'x')));
        EXPECT_EQ(error.message, "GDSII record payload exceeds the 16-bit record length");
    }
    {
        MemoryOutputStream out;
        ErrorHandler error;
        GdsWriter writer(out, error);
        auto properties = make_properties();
        properties->add_gds_property(7, "abc");
        // The explicit length keeps the NUL in the string. The writer drops it and then pads only
        // odd lengths, so two characters go out, whereas "abc" gets a NUL and "abcd" none.
        properties->add_gds_property(8, std::string("ab\0", 3));
        properties->add_gds_property(9, "abcd");
        properties->data[gds_property_key].emplace_back(std::int64_t{5});  // not an array: skipped
        ASSERT_TRUE(writer.write_properties(properties));
        const std::vector<std::uint8_t> expected = {
            0, 6, GdsPropattr, GdsInt16, 0, 7, 0, 8, GdsPropvalue, GdsAscii, 'a', 'b', 'c', 0,    //
            0, 6, GdsPropattr, GdsInt16, 0, 8, 0, 6, GdsPropvalue, GdsAscii, 'a', 'b',            //
            0, 6, GdsPropattr, GdsInt16, 0, 9, 0, 8, GdsPropvalue, GdsAscii, 'a', 'b', 'c', 'd'};
        EXPECT_EQ(written(writer, out), expected);
        properties->add_gds_property(70000, "x");
        EXPECT_FALSE(writer.write_properties(properties));
        EXPECT_EQ(error.message, "GDSII property attribute exceeds the 16-bit unsigned range");
    }
    {
        MemoryOutputStream out;
        ErrorHandler error;
        GdsWriter writer(out, error);
        std::vector<IntVector> points;
        // 8191 points of 8 bytes plus the header make 65532, the most one record can hold. The
        // closing point no longer fits and must go into a second record of 12 bytes.
        for (long i = 0; i < 8191; ++i) points.emplace_back(i * 100, -i * 100);
        ASSERT_TRUE(writer.write_points(points, 1));
        const auto bytes = written(writer, out);
        ASSERT_EQ(bytes.size(), 4u + 8u * 8191u + 4u + 8u);
        EXPECT_EQ((bytes[0] << 8 | bytes[1]), 8 * 8191 + 4);
        const std::size_t second = 4 + 8 * 8191;
        EXPECT_EQ((bytes[second] << 8 | bytes[second + 1]), 12);
        // The closing point repeats the first.
        EXPECT_EQ(std::vector<std::uint8_t>(bytes.end() - 8, bytes.end()), std::vector<std::uint8_t>(8, 0));
        // An empty list succeeds and writes nothing, so the accumulated byte count stays as it
        // was.
        EXPECT_TRUE(writer.write_points({}, 1));
        EXPECT_TRUE(written(writer, out).size() == bytes.size());
    }
}

// A tag up to 65535 is written as a 16-bit record and 65536 switches to the 32-bit form, so the
// data type in the header tells a reader which width to expect.
TEST(GdsRecords, TagRuleAndBufferFlushAcrossItems) {
    MemoryOutputStream out;
    ErrorHandler error;
    GdsWriter writer(out, error);
    ASSERT_TRUE(writer.write_tag_record(GdsLayer, 65535));
    ASSERT_TRUE(writer.write_tag_record(GdsLayer, 65536));
    EXPECT_EQ(written(writer, out),
              (std::vector<std::uint8_t>{0, 6, GdsLayer, GdsInt16, 0xff, 0xff, 0, 8, GdsLayer, GdsInt32, 0, 1, 0, 0}));
    // More than one buffer of records reaches the stream whole and in order.
    out.bytes.clear();
    for (int i = 0; i < 20000; ++i) ASSERT_TRUE(writer.write_int32_record(GdsWidth, static_cast<std::uint32_t>(i)));
    const auto bytes = written(writer, out);
    ASSERT_EQ(bytes.size(), 8u * 20000u);
    // Each record is 8 bytes and holds its own index after the header, so a lost, repeated or
    // swapped block shows up as a wrong number at some sampled offset.
    for (int i = 0; i < 20000; i += 997) {
        const std::uint8_t* p = bytes.data() + 8 * i;
        EXPECT_EQ(static_cast<int>((p[4] << 24) | (p[5] << 16) | (p[6] << 8) | p[7]), i);
    }
}

}  // namespace

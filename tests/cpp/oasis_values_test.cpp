/*
 * Checks the OASIS value readers and writers against hand-encoded bytes, then the recovery of
 * regular lattices from cell origins and the naming of synthetic cells. Encoded input goes through
 * an in-memory stream, and results are compared as exact values or as error text. Many error
 * messages carry a byte offset, so the tests also fix which position is reported. Repetition
 * parsing carries state between calls through a modal value that the caller owns.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "layout_test_bytes.h"
#include "layout/builder/lattice.h"
#include "layout/oasis/oasis_values.h"

namespace {

using namespace zolt;
using namespace zolt::layout;
using namespace zolt::test;

TEST(OasisIntegers, RoundTripAtTheEdges) {
    // A byte carries seven bits of value, so the encoding grows from one byte to two between 127
    // and 128, and from two to three between 16383 and 16384.
    const std::uint64_t unsigned_values[] = {0, 1, 127, 128, 16383, 16384, UINT64_MAX};
    for (const std::uint64_t value : unsigned_values) {
        MemoryOutputStream out;
        ErrorHandler error;
        ASSERT_TRUE(write_oasis_unsigned(out, value, error, "u"));
        BytesInput in(out.bytes);
        std::uint64_t back = 0;
        ASSERT_TRUE(read_oasis_unsigned(in, back, error, "u"));
        EXPECT_EQ(back, value);
        // The reader must stop exactly at the end of its integer, or the next field would be read
        // from the wrong byte.
        EXPECT_EQ(in.position, out.bytes.size());
    }
    // The sign takes the lowest bit, leaving six magnitude bits in the first byte: 63 is stored as
    // 126 in one byte, while -64 becomes 129 and needs two.
    const std::int64_t signed_values[] = {0, 1, -1, 63, -64, INT64_MAX, INT64_MIN};
    for (const std::int64_t value : signed_values) {
        MemoryOutputStream out;
        ErrorHandler error;
        ASSERT_TRUE(write_oasis_signed(out, value, error, "s"));
        BytesInput in(out.bytes);
        std::int64_t back = 0;
        ASSERT_TRUE(read_oasis_signed(in, back, error, "s")) << error.message;
        EXPECT_EQ(back, value);
    }
}

TEST(OasisIntegers, RefusesOverflowAndEndlessEncodings) {
    struct Case {
        Bytes bytes;
        const char* message;
    };
    // This encodes plain zero in 1025 bytes, so it is the length that gets refused, not the value.
    Bytes long_zeros(1024, 0x80);
    long_zeros.push_back(0);
    // Nine 0xFF bytes fill bits 0 to 62, and the 0x02 in the tenth would set bit 64. The lone 0x80
    // promises another byte, so the truncation is reported at the missing byte 1, while the other
    // two errors name the start of the integer.
    const Case cases[] = {
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, "v at byte 0: integer overflow"},
        {{0x80}, "v at byte 1: truncated input"},
        {long_zeros, "v at byte 0: integer encoding exceeds configured bound"},
    };
    for (const Case& c : cases) {
        BytesInput in(c.bytes);
        ErrorHandler error;
        std::uint64_t value = 0;
        EXPECT_FALSE(read_oasis_unsigned(in, value, error, "v"));
        EXPECT_EQ(error.message, c.message);
    }
    // 2^63 + 1 as a negative magnitude is out of range; exactly 2^63 is INT64_MIN.
    MemoryOutputStream out;
    ErrorHandler error;
    // The magnitude and its sign bit are written separately because this value cannot be held in
    // an int64 to begin with.
    write_oasis_varint_bits(out, (std::uint64_t{1} << 63) + 1, 1, 1, error, "s");
    BytesInput in(out.bytes);
    std::int64_t value = 0;
    EXPECT_FALSE(read_oasis_signed(in, value, error, "s"));
    EXPECT_EQ(error.message, "s at byte 0: negative value exceeds int64 range");
}

TEST(OasisReals, ReadExactlyFromEveryType) {
    struct Case {
        Bytes bytes;
        long numerator;
        long denominator;
    };
    Bytes dbl{7};
    const double third = 0.1;
    std::uint64_t bits = 0;
    std::memcpy(&bits, &third, 8);
    // Shifting emits the low byte first whatever the byte order of the host, after the leading
    // type byte 7.
    for (int i = 0; i < 8; ++i) dbl.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    // The first byte selects the form: 0 and 1 are whole numbers, 3 a negative reciprocal, 4 and 5
    // ratios with either sign, 6 a four-byte float. Results are in lowest terms, so 6/4 reads as
    // 3/2, and negative zero reads as 0/1.
    const Case cases[] = {
        {{0, 5}, 5, 1}, {{1, 0}, 0, 1}, {{3, 4}, -1, 4}, {{4, 6, 4}, 3, 2}, {{5, 2, 6}, -1, 3},
        {{6, 0x00, 0x00, 0xC0, 0x3F}, 3, 2},  // 1.5f
    };
    for (const Case& c : cases) {
        BytesInput in(c.bytes);
        ErrorHandler error;
        Rational value;
        ASSERT_TRUE(read_oasis_real(in, value, error)) << error.message;
        EXPECT_EQ(value.numerator, c.numerator);
        EXPECT_EQ(value.denominator, c.denominator);
    }
    BytesInput in(dbl);
    ErrorHandler error;
    Rational value;
    ASSERT_TRUE(read_oasis_real(in, value, error));
    // The double nearest to 0.1 is 3602879701896397 / 2^55. The reader must keep that exact
    // fraction instead of rounding to 1/10.
    EXPECT_EQ(value.denominator, BigInt(1) << 55);
    EXPECT_EQ(value.to_double(), 0.1);
    // These are an unknown type, a reciprocal of zero and a float infinity, none of which has a
    // rational value.
    for (const Bytes& bad : {Bytes{8}, Bytes{2, 0}, Bytes{6, 0, 0, 0x80, 0x7F}}) {
        BytesInput b(bad);
        ErrorHandler e;
        EXPECT_FALSE(read_oasis_real(b, value, e));
        EXPECT_TRUE(e.message.rfind("OASIS real at byte 0: ", 0) == 0) << e.message;
    }
}

TEST(OasisDeltas, GeneralDeltasUseTheShortestForm) {
    struct Case {
        long dx, dy;
        Bytes bytes;
    };
    // Axis and diagonal steps fit one integer: 3 << 4 with direction 7 (southeast) in bits 1 to 3
    // gives 0x3E. Other steps set bit 0, put the x sign in bit 1 and follow with a signed y: (3,
    // 4) gives 3 << 2 | 1 = 0x0D, then 4 << 1 = 0x08.
    const Case cases[] = {{3, -3, {0x3E}}, {3, 4, {0x0D, 0x08}}, {-3, 4, {0x0F, 0x08}}, {0, 0, {0x00}}};
    for (const Case& c : cases) {
        MemoryOutputStream out;
        ErrorHandler error;
        ASSERT_TRUE(write_oasis_general_delta(out, c.dx, c.dy, error));
        EXPECT_EQ(out.bytes, c.bytes) << c.dx << "," << c.dy;
        BytesInput in(out.bytes);
        OasisDelta delta;
        ASSERT_TRUE(read_oasis_general_delta(in, delta, error));
        EXPECT_EQ(delta.x, c.dx);
        EXPECT_EQ(delta.y, c.dy);
    }
}

// The message is written only on failure, so callers must pass an empty one to tell success from
// an error left by an earlier call.
std::vector<IntVector> read_list(const Bytes& bytes, bool polygon, std::string& message) {
    BytesInput in(bytes);
    ErrorHandler error;
    std::vector<IntVector> points;
    if (!read_oasis_point_list(in, polygon, points, error)) {
        message = error.message;
        return {};
    }
    return points;
}

TEST(OasisPointLists, AllTypesAndTheirClosingRules) {
    // Type 0 alternates horizontal and vertical steps, and a polygon gains an implied last corner:
    // 10 then 5 ends at (10, 5), which implies (0, 5). Steps 10, 5, -10, 3 end at (0, 8), already
    // at x = 0, so the implied corner would coincide with it. Type 5 accumulates its deltas: three
    // stored steps of 1 move by 1, 2 and 3, reaching 1, 3 and 6.
    struct Case {
        Bytes bytes;
        bool polygon;
        std::vector<IntVector> points;
        const char* message;
    };
    // Signed 1-deltas: 10 -> 0x14, 5 -> 0x0A, -10 -> 0x15, 3 -> 0x06.
    const Case cases[] = {
        {{0, 2, 0x14, 0x0A}, true, {{0, 0}, {10, 0}, {10, 5}, {0, 5}}, ""},
        {{0, 4, 0x14, 0x0A, 0x15, 0x06}, true, {}, "implicit Manhattan closing points must not coincide"},
        {{0, 3, 0x14, 0x0A, 0x15}, true, {}, "implicit Manhattan polygon count must be even and at least 2"},
        {{1, 1, 0x0A}, false, {{0, 0}, {0, 5}}, ""},
        {{0, 1, 0x00}, false, {}, "implicit Manhattan points must not coincide"},
        // Type 2 with code 2 (west) of 5: (-5, 0).
        {{2, 2, 0x16, 0x0D}, true, {}, "polygon closing delta is not Manhattan"},
        {{4, 1, 0x0D, 0x08}, true, {}, "polygon has fewer than three vertices"},
        {{4, 2, 0x0D, 0x08, 0x00}, true, {{0, 0}, {3, 4}, {3, 4}}, ""},
        {{5, 3, 0x10, 0x10, 0x10}, false, {{0, 0}, {1, 0}, {3, 0}, {6, 0}}, ""},
        {{6, 0}, false, {}, "invalid point-list type"},
    };
    for (const Case& c : cases) {
        std::string message;
        const auto points = read_list(c.bytes, c.polygon, message);
        // An empty expected message marks a case that must succeed.
        if (*c.message) {
            EXPECT_NE(message.find(c.message), std::string::npos) << message;
        } else {
            EXPECT_EQ(message, "");
            EXPECT_EQ(points, c.points);
        }
    }
    // A huge declared count fails before any delta is read or any room is reserved.
    std::string message;
    // The count decodes to 8 x 2^21 = 16777216 and no delta bytes follow, so a reader that went on
    // to the deltas would report truncation instead.
    read_list({4, 0x80, 0x80, 0x80, 0x08}, true, message);
    EXPECT_NE(message.find("point count exceeds configured bound"), std::string::npos);
}

TEST(OasisPointLists, RefusalsNameTheFirstByteOfTheList) {
    // 2^63 as an integer, nine 0x80 bytes and 0x01: the signed 1-delta 2^62, or the g-delta
    // of 2^59 east.
    Bytes huge(9, 0x80);
    huge.push_back(0x01);
    // The head is taken by value, so appending leaves the caller's bytes unchanged and calls can
    // be nested.
    auto list = [](Bytes head, const Bytes& deltas) {
        head.insert(head.end(), deltas.begin(), deltas.end());
        return head;
    };
    // In the type 5 case the fifth point lies at 15 x 2^59, still below 2^63 = 16 x 2^59; only the
    // sixth passes it. In the type 0 case the two x steps add up to exactly 2^63, one more than
    // INT64_MAX.
    struct Case {
        Bytes bytes;
        const char* message;
    } cases[] = {
        {{0, 3, 0x14, 0x0A, 0x00}, "implicit Manhattan points must not coincide"},
        // x moves by 2^62, y by 1, x again by 2^62: past the signed 64-bit range.
        {list({0, 3}, list(list(huge, {0x02}), huge)), "coordinate overflow"},
        // Type 5 g-deltas of (2^59, 0) add up to 21 x 2^59 by the sixth point.
        {list({5, 6}, list(list(list(huge, huge), list(huge, huge)), list(huge, huge))), "coordinate overflow"},
    };
    for (const Case& c : cases) {
        // Three bytes of something else before the list.
        BytesInput in(list({0xAA, 0xAA, 0xAA}, c.bytes));
        ErrorHandler error;
        std::uint8_t skipped[3];
        // Moving the list to byte 3 shows that errors name where the list starts, neither zero nor
        // the byte where the fault was noticed.
        ASSERT_TRUE(in.read_exact(skipped, 3, error, "prefix"));
        std::vector<IntVector> points;
        EXPECT_FALSE(read_oasis_point_list(in, false, points, error));
        EXPECT_EQ(error.message, std::string("OASIS point list at byte 3: ") + c.message);
    }
}

TEST(OasisPointLists, WriterDropsTheRepeatedClosingPoint) {
    const std::vector<IntVector> square{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}};
    for (const bool closed : {true, false}) {
        MemoryOutputStream out;
        ErrorHandler error;
        ASSERT_TRUE(write_oasis_point_list(out, square, closed, 16, error));
        EXPECT_EQ(out.bytes[0], 4);
        // The origin is implied and not counted. Five points therefore give four deltas when open,
        // and three when closed because the repeated origin is dropped as well.
        EXPECT_EQ(out.bytes[1], closed ? 3 : 4);
    }
    MemoryOutputStream out;
    ErrorHandler error;
    EXPECT_FALSE(write_oasis_point_list(out, {}, false, 16, error));
    EXPECT_EQ(error.message, "OASIS point list at byte 0: missing origin point");
}

// The modal repetition is passed by reference so that a successful parse can be reused by a later
// type 0 record.
Repetition read_repetition(const Bytes& bytes, std::optional<Repetition>& modal, std::string& message) {
    BytesInput in(bytes);
    ErrorHandler error;
    Repetition out;
    if (!parse_oasis_repetition(in, modal, out, error)) message = error.message;
    return out;
}

TEST(OasisRepetitions, BoundsAreCheckedBeforeExpansion) {
    std::optional<Repetition> modal;
    std::string message;
    // Type 0 means reuse the previous repetition, and none has been parsed yet.
    read_repetition({0}, modal, message);
    EXPECT_EQ(message, "undefined OASIS modal variable repetition");
    // Stored counts are two less than the real ones. 4094 twice means 4096 x 4096 = 16777216
    // placements, which is accepted; one more column is refused. In the x-space case the stored 2
    // means four columns, putting the last at 3 x 2^62.
    struct Case {
        Bytes bytes;
        const char* message;
    };
    // 4094 = 0xFE 0x1F; 4095 = 0xFF 0x1F; 16777215 = 0xFF 0xFF 0xFF 0x07.
    const Case cases[] = {
        {{1, 0xFE, 0x1F, 0xFE, 0x1F, 1, 1}, ""},
        {{1, 0xFE, 0x1F, 0xFF, 0x1F, 1, 1}, "OASIS repetition expansion exceeds the configured bound"},
        {{2, 0xFF, 0xFF, 0xFF, 0x07, 1}, "OASIS repetition dimension exceeds the configured bound"},
        {{12}, "OASIS repetition type exceeds 11"},
        // Type 1 with x-space 2^62 and n = 2: the far corner does not fit.
        {{1, 2, 0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x40, 1},
         "OASIS repetition x offset exceeds the supported coordinate range"},
    };
    for (const Case& c : cases) {
        message.clear();
        read_repetition(c.bytes, modal, message);
        EXPECT_EQ(message, c.message);
    }
    // Type 5 with grid 3 and spaces 1, 2; then type 0 copies it.
    message.clear();
    // The stored count 1 means three placements. Spaces are multiplied by the grid and summed: 1 x
    // 3 = 3, then 3 + 2 x 3 = 9.
    const Repetition explicit_x = read_repetition({5, 1, 3, 1, 2}, modal, message);
    ASSERT_EQ(message, "");
    const std::vector<IntVector> offsets{{0, 0}, {3, 0}, {9, 0}};
    EXPECT_EQ(explicit_x.displacements, offsets);
    const Repetition again = read_repetition({0}, modal, message);
    EXPECT_EQ(again.displacements, offsets);
}

TEST(OasisNames, ValidationOfNamesAndTexts) {
    ErrorHandler error;
    EXPECT_TRUE(validate_oasis_name("TOP_1", error, "OASIS cell name"));
    EXPECT_FALSE(validate_oasis_name("a b", error, "OASIS cell name"));
    EXPECT_EQ(error.message, "OASIS cell name contains characters outside the OASIS n-string range");
    // A separate handler keeps the previous failure's text out of this check.
    ErrorHandler empty;
    EXPECT_FALSE(validate_oasis_name("", empty, "OASIS property name"));
    EXPECT_EQ(empty.message, "OASIS property name must not be empty");
}

std::vector<Lattice> lattices_of(const std::vector<IntVector>& origins, std::vector<char>& covered) {
    // The flags run parallel to the origins and are reset here, so one vector can serve several
    // searches.
    covered.assign(origins.size(), 0);
    std::vector<Lattice> found;
    find_lattices(origins, covered, found);
    return found;
}

TEST(LatticeRecovery, RowsStacksAndColumns) {
    std::vector<char> covered;
    auto found = lattices_of({{0, 0}, {10, 0}, {0, 20}, {10, 20}}, covered);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(std::tie(found[0].nx, found[0].ny, found[0].dx, found[0].dy),
              std::make_tuple(2u, 2u, std::int64_t{10}, std::int64_t{20}));
    found = lattices_of({{0, 0}, {0, 10}, {0, 20}, {0, 30}}, covered);
    ASSERT_EQ(found.size(), 1u);
    // A single column is reported with nx = 1; its dx is not compared, since one column has no
    // horizontal step.
    EXPECT_EQ(std::tie(found[0].nx, found[0].ny, found[0].dy), std::make_tuple(1u, 4u, std::int64_t{10}));
    // A step that changes starts the next run; a row of three alone is too small.
    found = lattices_of({{0, 0}, {10, 0}, {20, 0}, {30, 0}, {35, 0}, {40, 0}}, covered);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].nx, 4u);
    // Only the four origins spaced by 10 are flagged. The two left over, at 35 and 40, stay
    // uncovered.
    EXPECT_EQ(std::count(covered.begin(), covered.end(), 1), 4);
    // Steps wider than 64 bits never make a lattice.
    found = lattices_of({{INT64_MIN, 0}, {0, 0}, {INT64_MAX, 0}, {INT64_MAX, 5}}, covered);
    EXPECT_TRUE(found.empty());
}

TEST(LatticeRecovery, SyntheticNamesAreStableHashes) {
    // The literal pins the naming scheme itself; comparing two calls would not notice a changed
    // hash or prefix.
    EXPECT_EQ(synthetic_cell_name(""), "_QUARVANE_COMPACT_14650fb0739d0383");
    EXPECT_EQ(synthetic_cell_name("a"), synthetic_cell_name("a"));
    EXPECT_NE(synthetic_cell_name("a"), synthetic_cell_name("b"));
    // The length does not depend on the input: an 18-character prefix plus 16 hexadecimal digits.
    EXPECT_EQ(synthetic_cell_name("abc").size(), 18u + 16u);
}

}  // namespace

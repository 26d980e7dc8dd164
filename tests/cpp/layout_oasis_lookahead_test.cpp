// Integers and point lists decoded straight from the look-ahead give what the byte-by-byte
// reads give: the same values, the same refusals with the same positions, the same bytes taken.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "layout_test_bytes.h"
#include "layout/oasis/oasis_values.h"

namespace {

using namespace zolt;
using namespace zolt::layout;
using namespace zolt::test;

// Every byte waits in the look-ahead from the start, as the bytes of an inflated block do.
class LookaheadInput : public InputStream {
public:
    explicit LookaheadInput(const Bytes& bytes) { buffer = bytes; }
    bool read_raw(std::uint8_t*, std::uint64_t, std::uint64_t& got, ErrorHandler&) override {
        got = 0;
        return true;
    }
};

struct Outcome {
    bool ok = false;
    std::string text;
    std::uint64_t position = 0;

    bool operator==(const Outcome& other) const {
        return ok == other.ok && text == other.text && position == other.position;
    }
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    return out << (o.ok ? "ok " : "failed ") << o.text << " @" << o.position;
}

enum class Item { Unsigned, Signed, Polygon, Path };

Outcome read_item(InputStream& in, Item item) {
    ErrorHandler error;
    Outcome out;
    if (item == Item::Unsigned) {
        std::uint64_t value = 0;
        out.ok = read_oasis_unsigned(in, value, error, "v");
        out.text = std::to_string(value);
    } else if (item == Item::Signed) {
        std::int64_t value = 0;
        out.ok = read_oasis_signed(in, value, error, "v");
        out.text = std::to_string(value);
    } else {
        std::vector<IntVector> points;
        out.ok = read_oasis_point_list(in, item == Item::Polygon, points, error);
        for (const IntVector& p : points) out.text += std::to_string(p.x) + "," + std::to_string(p.y) + " ";
    }
    if (!out.ok) out.text = error.message;
    out.position = in.position;
    return out;
}

Bytes repeat(std::uint8_t byte, std::size_t count, std::uint8_t last) {
    Bytes out(count, byte);
    out.push_back(last);
    return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(OasisLookahead, DecodesAsTheByteByByteReads) {
    struct Case {
        Item item;
        Bytes bytes;
    };
    const Bytes max64 = repeat(0xFF, 9, 0x01);
    const Case cases[] = {
        {Item::Unsigned, {0x00}},
        {Item::Unsigned, {0x7F}},
        {Item::Unsigned, {0x80, 0x01}},
        {Item::Unsigned, max64},
        {Item::Unsigned, repeat(0xFF, 9, 0x02)},          // one bit past 64
        {Item::Unsigned, repeat(0x80, 9, 0x00)},          // ten bytes, zero high groups
        {Item::Unsigned, repeat(0x80, 10, 0x00)},         // eleven bytes: longer than the quick path takes
        {Item::Unsigned, repeat(0x81, 10, 0x00)},         // eleven bytes, a bit set past 64
        {Item::Unsigned, repeat(0x80, 1100, 0x00)},       // past the encoding bound
        {Item::Signed, {0x03}},
        {Item::Signed, repeat(0xFF, 9, 0x01)},
        {Item::Signed, join({{0x81}, repeat(0x80, 8, 0x02)})},  // exactly -2^63
        {Item::Signed, join({{0x83}, repeat(0x80, 8, 0x02)})},  // below -2^63
        {Item::Signed, join({{0x80}, repeat(0x80, 8, 0x02)})},  // 2^63
        // Type 4: a direction delta, an x-y delta, and deltas whose parts leave 62 bits.
        {Item::Path, {0x04, 0x03, 0x08, 0x0D, 0x08, 0x1F, 0x05}},
        {Item::Path, join({{0x04, 0x01, 0x88}, repeat(0xFF, 8, 0x3F)})},   // overflows
        {Item::Path, join({{0x04, 0x01, 0x88}, repeat(0xFF, 8, 0x07)})},   // past 62 bits
        {Item::Path, join({{0x04, 0x01, 0x8D}, repeat(0xFF, 7, 0x0F), {0x08}})},
        {Item::Path, join({{0x04, 0x01, 0x09}, repeat(0x80, 9, 0x01)})},
        {Item::Polygon, {0x04, 0x03, 0x29, 0x10, 0x15, 0x08, 0x0B, 0x08}},
        {Item::Polygon, {0x00, 0x04, 0x14, 0x0A, 0x0B, 0x0A}},
        {Item::Polygon, {0x00, 0x02, 0x00, 0x0A}},        // a zero Manhattan step
        {Item::Path, {0x02, 0x02, 0x15, 0x0E}},
        {Item::Path, {0x03, 0x02, 0x21, 0x7F}},
    };
    for (const Case& c : cases) {
        BytesInput alone(c.bytes);
        const Outcome expected = read_item(alone, c.item);
        // The item alone in the look-ahead (short of the quick path's margin for most), then
        // followed by other bytes, so that the quick path takes it.
        for (const Bytes& bytes : {c.bytes, join({c.bytes, Bytes(16, 0x55)})}) {
            LookaheadInput ahead(bytes);
            EXPECT_EQ(read_item(ahead, c.item), expected) << ::testing::PrintToString(c.bytes);
        }
    }
}

}  // namespace

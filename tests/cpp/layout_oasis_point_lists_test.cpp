// Point lists framed from their bytes and decoded later (moved to their record's position in
// the same pass) give what the stream reader and the translation give: the same points, the
// same length, and on failure the same message.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "layout/oasis/oasis_values.h"

namespace {

using namespace zolt;
using namespace zolt::layout;

using Bytes = std::vector<std::uint8_t>;

// Seven bits go in each byte, lowest first, with the top bit set on all but the last: 300 becomes
// 0xAC 0x02.
void put_unsigned(Bytes& out, std::uint64_t value) {
    for (; value >= 0x80; value >>= 7) out.push_back(static_cast<std::uint8_t>(value | 0x80));
    out.push_back(static_cast<std::uint8_t>(value));
}

// `low` bits of information below the magnitude, as the deltas of each list type carry them.
void put_with_bits(Bytes& out, std::uint64_t magnitude, unsigned bits, unsigned low) {
    // The first byte has seven usable bits: the flags take the lowest `bits` and the magnitude
    // starts above them. Magnitude 100 with two flag bits of value 1 gives (4 << 2) | 1 = 17, and
    // 100 >> 5 = 3 is left, so the bytes are 0x91 0x03, that is 401 = 100 * 4 + 1. Splitting it
    // this way keeps a magnitude of 2^63 from losing its top bits in a 64-bit shift.
    const std::uint64_t first = ((magnitude & (0x7Fu >> bits)) << bits) | low;
    magnitude >>= 7 - bits;
    if (magnitude == 0) {
        out.push_back(static_cast<std::uint8_t>(first));
        return;
    }
    out.push_back(static_cast<std::uint8_t>(first | 0x80));
    put_unsigned(out, magnitude);
}

// The expected outcome of one list; `length` counts the bytes that the stream reader took.
struct Reference {
    bool ok = false;
    std::vector<IntVector> points;
    std::string message;
    std::uint64_t length = 0;
};

constexpr std::uint64_t origin = 100;

// The stream reader over the list placed at byte `origin`, then the translation.
Reference reference(const Bytes& list, bool polygon, std::int64_t x, std::int64_t y) {
    // The filler puts the list at a position other than zero, so a message that gives a position
    // relative to the list would not match.
    Bytes file(origin, 0xEE);
    file.insert(file.end(), list.begin(), list.end());
    MemoryInputStream input(file.data(), file.size(), origin);
    ErrorHandler error;
    Reference out;
    std::vector<IntVector> points;
    out.ok = read_oasis_point_list(input, polygon, points, error);
    out.length = input.position - origin;
    // Translation runs only on a list that was read, and its own overflow counts as failure too.
    // `message` therefore comes from whichever step failed.
    if (out.ok) out.ok = translate_oasis_points(points, x, y, out.points, error);
    out.message = error.message;
    return out;
}

// True when the list was framed (and so compared).
bool check(const Bytes& list, bool polygon, std::int64_t x, std::int64_t y, const std::string& label) {
    // Bytes after the list must not be taken for it.
    Bytes followed = list;
    // The tail is made of well-formed integers (0x81 0x80 0x00 is 1, then 5), so running past the
    // list would not fail at once but would show as a different length or extra points.
    followed.insert(followed.end(), {0x81, 0x80, 0x00, 0x05});
    const Reference expected = reference(followed, polygon, x, y);
    OasPointListFrame frame;
    const bool framed = skim_oasis_point_list(followed.data(), followed.size(), polygon, frame);
    // Not framed: the reader reads the list from its stream itself.
    if (!framed) return false;
    // A framed list may still fail later, for instance when moving it overflows, so the frame is
    // compared only if the reference succeeded. In either case decoding must match in result and
    // message.
    if (expected.ok) {
        EXPECT_EQ(frame.bytes, expected.length) << label;
        EXPECT_EQ(frame.points, expected.points.size()) << label;
    }
    std::vector<IntVector> points;
    ErrorHandler error;
    // Only the framed bytes are passed on. The origin is given so that messages can name file
    // positions, and x and y are added while decoding.
    const bool ok = decode_oasis_point_list(followed.data(), frame.bytes, origin, polygon, x, y, points, error);
    EXPECT_EQ(ok, expected.ok) << label << ": " << error.message << " / " << expected.message;
    EXPECT_EQ(error.message, expected.message) << label;
    if (ok) EXPECT_EQ(points, expected.points) << label;
    return true;
}

// A list of `type` with `count` deltas drawn from `magnitudes`.
Bytes random_list(std::mt19937_64& random, unsigned type, unsigned count, const std::vector<std::uint64_t>& magnitudes) {
    Bytes out{static_cast<std::uint8_t>(type)};
    put_unsigned(out, count);
    std::uniform_int_distribution<std::size_t> pick(0, magnitudes.size() - 1);
    for (unsigned i = 0; i < count; ++i) {
        const std::uint64_t m = magnitudes[pick(random)];
        const unsigned sign = static_cast<unsigned>(random() & 1);
        switch (type) {
            case 0: case 1: put_with_bits(out, m, 1, sign); break;
            case 2: put_with_bits(out, m, 2, static_cast<unsigned>(random() % 4)); break;
            case 3: put_with_bits(out, m, 3, static_cast<unsigned>(random() % 8)); break;
            default:
                // Types 4 and 5 mix two forms, told apart by the lowest bit. A 0 there is followed
                // by three direction bits and one magnitude; a 1 is followed by the sign of x, and
                // then y comes as an integer with its own sign bit.
                if (random() & 1) {
                    put_with_bits(out, m, 4, static_cast<unsigned>((random() % 8) << 1));
                } else {
                    put_with_bits(out, m, 2, (sign << 1) | 1);
                    put_with_bits(out, magnitudes[pick(random)], 1, static_cast<unsigned>(random() & 1));
                }
        }
    }
    return out;
}

TEST(OasisPointLists, FramedAndDecodedLaterAsTheStreamReaderReadsThem) {
    // With one flag bit, 63 still fits in the first byte and 64 needs a second, so both encodings
    // occur.
    const std::vector<std::uint64_t> small{1, 2, 7, 63, 64, 100, 1000, 70000};
    const std::vector<std::uint64_t> edges{0, 1, 5, (std::uint64_t{1} << 62) - 1, std::uint64_t{1} << 62,
                                           (std::uint64_t{1} << 63) - 1, std::uint64_t{1} << 63};
    const std::int64_t near = (std::int64_t{1} << 62) + 12345;
    // The places near the 64-bit limits leave room for 50 units, so a point 63 further out no
    // longer fits and the translation has to fail. `near` lies just past 2^62.
    const std::vector<std::pair<std::int64_t, std::int64_t>> places{
        {0, 0}, {-40, 17}, {INT64_MAX - 50, 0}, {0, INT64_MIN + 50}, {near, -near}};
    std::mt19937_64 random(42);
    for (unsigned type = 0; type <= 5; ++type)
        for (const auto* magnitudes : {&small, &edges})
            for (unsigned count : {0u, 1u, 2u, 3u, 4u, 7u, 40u})
                for (int round = 0; round < 6; ++round) {
                    const Bytes list = random_list(random, type, count, *magnitudes);
                    for (const bool polygon : {false, true})
                        for (const auto& [x, y] : places) {
                            const std::string label = "type " + std::to_string(type) + " count " +
                                                      std::to_string(count) + " round " + std::to_string(round) +
                                                      (polygon ? " polygon" : " path");
                            // Framing takes no position, so whether a list is framed cannot depend
                            // on x and y. The expectation below is therefore tested only at the
                            // places where x is 0.
                            const bool framed = check(list, polygon, x, y, label);
                            // Lists of small deltas that read well are the ones worth framing.
                            if (magnitudes == &small && reference(list, polygon, 0, 0).ok && x == 0)
                                EXPECT_TRUE(framed) << label;
                        }
                }
}

TEST(OasisPointLists, ListsThatBreakTheirRulesAreLeftToTheStreamReader) {
    const auto list = [](std::initializer_list<std::uint8_t> bytes) { return Bytes(bytes); };
    // Some of these break a rule only when read as a polygon. Steps of 20 in directions 0 and 1
    // end at (20, 20), so the closing edge is diagonal; steps of 10 and 5 leave a closing edge of
    // (-10, -5), which is not octangular. The long integer has eleven bytes yet its value is just
    // 16. Framing may refuse or accept a list here; what is checked is that a framed one decodes
    // as the reader does.
    const std::vector<std::pair<const char*, Bytes>> cases{
        {"type 6", list({6, 1, 2})},
        {"manhattan polygon of odd count", list({0, 3, 2, 2, 2})},
        {"manhattan points that coincide", list({0, 2, 4, 0})},
        {"closing points that coincide", list({0, 2, 4, 4})},
        {"two-delta closing not manhattan", list({2, 2, (20 << 2) | 0, (20 << 2) | 1})},
        {"three-delta closing not octangular", list({3, 2, (10 << 3) | 0, (5 << 3) | 1})},
        {"too few vertices", list({4, 1, (4 << 4) | 0})},
        {"a long integer", list({4, 1, 0x80 | 0x10, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00})},
        {"an integer past 64 bits",
         list({2, 1, 0xFC, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F})},
    };
    for (const auto& [label, bytes] : cases)
        for (const bool polygon : {false, true}) check(bytes, polygon, 3, -3, label);
    // Every list cut short anywhere is never framed past its bytes.
    std::mt19937_64 random(7);
    for (unsigned type = 0; type <= 5; ++type) {
        const Bytes whole = random_list(random, type, 12, {1, 300, 1u << 20});
        // The buffer still holds the remaining bytes, so only the length passed in tells the
        // framing where to stop. Cut 0 lacks even the type byte.
        for (std::size_t cut = 0; cut < whole.size(); ++cut) {
            OasPointListFrame frame;
            for (const bool polygon : {false, true})
                EXPECT_FALSE(skim_oasis_point_list(whole.data(), cut, polygon, frame)) << type << " cut at " << cut;
        }
    }
}

}  // namespace

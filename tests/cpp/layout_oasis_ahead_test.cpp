/*
 * Checks that CBLOCK payloads inflated ahead of the parser read exactly as the same payloads do
 * through OasCblockInput, faults included. build() makes a byte buffer of records together with
 * the place of each block, and drain() turns a stream into a comparable Seen. The first test
 * drains both routes block by block in file order at several thread counts and windows. The second
 * checks when take() must return null so that the caller falls back to its own route.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "layout_test_bytes.h"
#include "layout/oasis/oasis_ahead.h"
#include "layout/oasis/oasis_values.h"

namespace {

using namespace zolt;
using namespace zolt::layout;
using namespace zolt::test;

// Negative window bits make zlib emit a bare deflate stream with no header or checksum, so damage
// is found only through the stream itself or the declared sizes. The 1024 spare bytes leave room
// for incompressible text, which lets one Z_FINISH call complete the stream.
std::vector<std::uint8_t> deflate_raw(const std::string& text) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::vector<std::uint8_t> out(text.size() + 1024);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// What a record parser would see of a block: its bytes through mixed small reads and peeks,
// then the end or the fault.
struct Seen {
    // Bytes delivered before a fault are kept, so two streams are equal only if they fail after
    // the same output and with the same message.
    std::string bytes;
    bool ok = true;
    std::string message;
    bool operator==(const Seen& o) const { return bytes == o.bytes && ok == o.ok && message == o.message; }
};

// Every fourth step, starting at step 1, peeks and appends nothing; the other steps read. Nine
// sizes against a cycle of four pair each size with both calls over 36 steps. A call that yields
// zero bytes counts as the end.
Seen drain(InputStream& input) {
    Seen seen;
    ErrorHandler error;
    const std::uint64_t sizes[] = {1, 3, 1, 700, 2, 1, 65536, 5, 9000};
    for (std::size_t step = 0;; ++step) {
        std::vector<std::uint8_t> piece(sizes[step % 9]);
        std::uint64_t got = 0;
        const bool ok = step % 4 == 1 ? input.peek(piece.data(), piece.size(), got, error)
                                      : input.read(piece.data(), piece.size(), got, error);
        if (!ok) {
            seen.ok = false;
            seen.message = error.message;
            return seen;
        }
        if (step % 4 == 1) {
            // Peeked bytes are read next, in smaller steps.
            if (got == 0) return seen;
            continue;
        }
        seen.bytes.append(piece.begin(), piece.begin() + static_cast<long>(got));
        if (got == 0 && step % 4 != 1) return seen;
    }
}

struct Built {
    std::vector<std::uint8_t> file;
    std::vector<OasCblockPlace> places;
    std::vector<bool> ahead;  // whether the walk can find the block and inflate it ahead
};

// CELL records and CBLOCKs, with the damage and the interruptions of a hostile file.
Built build(std::uint64_t window) {
    Built b;
    b.file = {'x', 'y'};
    for (int k = 0; k < 40; ++k) {
        std::string text;
        // Block 27 is one byte larger than the window, so it is never expected ahead. Block 13, at
        // 200000 bytes, fits the two larger windows but not 4096. The rest stay small: block 39
        // has 1493 bytes.
        const int length = k == 13 ? 200000 : k == 27 ? static_cast<int>(window) + 1 : 50 + 37 * k;
        for (int i = 0; i < length; ++i) text.push_back(static_cast<char>((i * (k + 3) + i / 97) & 0xff));
        auto compressed = deflate_raw(text);
        std::uint64_t declared = text.size();
        if (k == 9) compressed[compressed.size() / 2] ^= 0x55;  // damaged mid-stream
        if (k == 13) compressed[compressed.size() - 30] ^= 0x21;  // damaged past the first steps
        if (k == 17) declared -= 5;                               // more bytes than declared
        if (k == 21) compressed.push_back(0);                     // payload past the stream's end
        put_unsigned(b.file, 13);
        put_unsigned(b.file, static_cast<std::uint64_t>(k));
        // A zero byte is an OASIS PAD record, so every third block does not directly follow its
        // CELL record.
        if (k % 3 == 0) b.file.push_back(0);
        OasCblockPlace place;
        // The record offset is that of the record number 34 itself, after any padding; the payload
        // offset comes after the three header numbers that follow it.
        place.record_byte = b.file.size();
        put_unsigned(b.file, 34);
        put_unsigned(b.file, 0);
        put_unsigned(b.file, declared);
        put_unsigned(b.file, compressed.size());
        place.payload_byte = b.file.size();
        place.compressed = compressed.size();
        place.uncompressed = declared;
        b.file.insert(b.file.end(), compressed.begin(), compressed.end());
        b.places.push_back(place);
        // The declared size decides, not the real one: damaged blocks are still expected ahead,
        // and their fault must surface on reading.
        b.ahead.push_back(declared <= window);
        // A record the walk does not step over: the block after it is found anew.
        if (k == 31) b.file.insert(b.file.end(), {20, 0x00});
    }
    return b;
}

TEST(OasisCblockAhead, BlocksInflatedAheadMatchTheCblockInput) {
    struct Case {
        unsigned threads;
        std::uint64_t window;
    } cases[] = {{2, 4096}, {4, 300000}, {6, 1u << 20}};
    for (const Case& c : cases) {
        const Built b = build(c.window);
        OasCblockAhead ahead(b.file.data(), b.file.size(), "f.oas", c.threads, c.window);
        std::uint64_t used = 0;
        for (std::size_t k = 0; k < b.places.size(); ++k) {
            const OasCblockPlace& place = b.places[k];
            BytesInput payload(std::vector<std::uint8_t>(b.file.begin() + static_cast<long>(place.payload_byte),
                                                         b.file.begin() + static_cast<long>(place.payload_byte +
                                                                                            place.compressed)));
            OasCblockInput alone(payload, "f.oas", place.record_byte, place.compressed, place.uncompressed);
            const Seen expected = drain(alone);
            auto inflated = ahead.take(place, used);
            // Mirrors a parser's running byte budget, which counts both sizes of every block,
            // including those not inflated ahead.
            used += place.compressed + place.uncompressed;
            ASSERT_EQ(inflated != nullptr, b.ahead[k]) << "block " << k << " window " << c.window;
            if (!inflated) continue;
            EXPECT_TRUE(drain(*inflated) == expected) << "block " << k << " window " << c.window;
        }
        EXPECT_TRUE(ahead.handed_out());
        // Block 9 was already taken in the loop, so this also needs a second take of the same
        // place to succeed.
        const Seen damaged = drain(*ahead.take(b.places[9], 0));
        EXPECT_FALSE(damaged.ok);
        // rfind with position 0 matches only at the start, so this is a prefix test; the detail
        // after the byte offset is left open.
        EXPECT_EQ(damaged.message.rfind("f.oas: CBLOCK record 34 at byte " + std::to_string(b.places[9].record_byte), 0),
                  0u)
            << damaged.message;
    }
}

TEST(OasisCblockAhead, PlacesAndBoundsTheWalkCannotVouchForAreLeftToTheParser) {
    const Built b = build(1u << 20);
    OasCblockAhead ahead(b.file.data(), b.file.size(), "f.oas", 4, 1u << 20);
    // Each altered place differs from a real one in a single field, so a match on the others is
    // not enough.
    OasCblockPlace wrong = b.places[3];
    wrong.compressed -= 1;
    EXPECT_EQ(ahead.take(wrong, 0), nullptr);
    OasCblockPlace moved = b.places[3];
    moved.record_byte += 1;
    EXPECT_EQ(ahead.take(moved, 0), nullptr);
    // A block the parser's byte budget would refuse is never inflated ahead.
    EXPECT_EQ(ahead.take(b.places[3], oasis_max_cblock - 10), nullptr);
    // The same object still hands out the block after three refusals, so a refused take must not
    // use it up.
    EXPECT_NE(ahead.take(b.places[3], 0), nullptr);
    // A payload that runs past the end of the file.
    const std::vector<std::uint8_t> cut(b.file.begin(), b.file.begin() + static_cast<long>(b.places[5].payload_byte + 3));
    OasCblockAhead short_file(cut.data(), cut.size(), "f.oas", 4, 1u << 20);
    EXPECT_EQ(short_file.take(b.places[5], 0), nullptr);
    EXPECT_NE(short_file.take(b.places[4], 0), nullptr);
}

}  // namespace

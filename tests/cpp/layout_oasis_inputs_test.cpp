/*
 * Checks the byte sources under the OASIS reader: running validation sums, the input that fetches
 * from the file, the input that inflates one CBLOCK on top of it, and the wording of record
 * errors. BytesInput serves the bytes from memory, an OasPhysicalInput wraps it and, for blocks,
 * an OasCblockInput draws on that. Reads and peeks act on the same position and sums, so the order
 * of calls within a test matters. Failures are compared by their full message, byte positions
 * included.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "layout_test_bytes.h"
#include "layout/oasis/oasis_inputs.h"
#include "layout/record_diagnostics.h"

namespace {

using namespace zolt;
using namespace zolt::layout;
using namespace zolt::test;

// Negative window bits make zlib write raw DEFLATE, without the zlib header and trailer, which is
// the form a CBLOCK payload has. A single Z_FINISH call takes the whole text, so the buffer has 64
// bytes beyond the input length for data that does not shrink.
std::vector<std::uint8_t> deflate_raw(const std::string& text) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::vector<std::uint8_t> out(text.size() + 64);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

TEST(OasisInputs, ValidationSums) {
    const std::uint8_t abc[] = {'a', 'b', 'c'};
    ValidationAccumulator sum{2, 0};
    update_validation(sum, abc, 3);
    // Scheme 2 adds up the bytes: 97 + 98 + 99 = 294. Scheme 1 below is the CRC-32 of the same
    // bytes.
    EXPECT_EQ(sum.value, 294u);
    ValidationAccumulator crc{1, 0};
    update_validation(crc, abc, 3);
    EXPECT_EQ(crc.value, 0x352441c2u);
    ValidationAccumulator split{1, 0};
    // The state must carry over between calls, as a file is summed in pieces of whatever sizes its
    // reads have.
    update_validation(split, abc, 1);
    update_validation(split, abc + 1, 2);
    EXPECT_EQ(split.value, crc.value);

    // The physical input sums exactly what it fetched, peeked bytes included.
    BytesInput file({'a', 'b', 'c', 'd'});
    OasPhysicalInput physical(file);
    ErrorHandler error;
    std::uint8_t b[4];
    std::uint64_t got = 0;
    // If the 'd' (100) that was not asked for were counted, the sum would be 394.
    ASSERT_TRUE(physical.peek(b, 3, got, error));
    EXPECT_EQ(physical.checksum.value, 294u);
    EXPECT_EQ(physical.crc.value, crc.value);

    // A longer file is fetched ahead in blocks, but only what is read or peeked is summed.
    std::vector<std::uint8_t> longer(200000, 'z');
    longer[0] = 'a';
    longer[1] = 'b';
    longer[2] = 'c';
    BytesInput long_file(longer);
    OasPhysicalInput ahead(long_file);
    ASSERT_TRUE(ahead.read_exact(b, 1, error, "item"));
    ASSERT_TRUE(ahead.peek(b, 2, got, error));
    EXPECT_EQ(ahead.checksum.value, 294u);
    EXPECT_EQ(ahead.crc.value, crc.value);
    std::vector<std::uint8_t> rest(longer.size());
    // This asks for one byte more than is left, and the short count is still a success. The peeked
    // 'b' and 'c' are now read for real and must not enter the sum a second time.
    ASSERT_TRUE(ahead.read(rest.data(), rest.size(), got, error));
    EXPECT_EQ(got, longer.size() - 1);
    ValidationAccumulator whole{2, 0};
    update_validation(whole, longer.data(), longer.size());
    EXPECT_EQ(ahead.checksum.value, whole.value);
}

TEST(OasisInputs, CblockPayloadsTable) {
    const std::string text(100, 'x');
    const auto good = deflate_raw(text);
    auto with_extra = good;
    with_extra.push_back(0);
    struct Case {
        std::vector<std::uint8_t> compressed;
        std::uint64_t declared;
        const char* message;
    } cases[] = {
        {good, 100, nullptr},
        {good, 99, "decompressed byte count exceeds the declared count"},
        {good, 110, "decompressed byte count does not match the declared count"},
        {with_extra, 100, "raw DEFLATE stream has extra compressed payload"},
        {std::vector<std::uint8_t>(good.begin(), good.end() - 2), 100, "truncated raw DEFLATE stream"},
        {{0xff, 0xff, 0xff}, 100, "invalid raw DEFLATE stream"},
    };
    for (const Case& c : cases) {
        BytesInput file(c.compressed);
        OasPhysicalInput physical(file);
        OasCblockInput input(physical, "f.oas", 77, c.compressed.size(), c.declared);
        ASSERT_TRUE(input.initialised);
        ErrorHandler error;
        // Room for 200 bytes exceeds each declared count, so one read runs on to the end of the
        // stream and meets the checks made there. With 110 declared, for example, the stream ends
        // after 100.
        std::vector<std::uint8_t> out(200);
        std::uint64_t got = 0;
        const bool ok = input.read(out.data(), out.size(), got, error);
        if (!c.message) {
            ASSERT_TRUE(ok) << error.message;
            EXPECT_EQ(got, 100u);
            EXPECT_EQ(std::string(out.begin(), out.begin() + 100), text);
            EXPECT_TRUE(input.read(out.data(), 1, got, error));
            EXPECT_EQ(got, 0u);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error.message, std::string("f.oas: CBLOCK record 34 at byte 77: ") + c.message);
        }
    }
    // A file that ends inside the declared payload.
    BytesInput file(std::vector<std::uint8_t>(good.begin(), good.begin() + 3));
    OasPhysicalInput physical(file);
    OasCblockInput input(physical, "f.oas", 5, good.size(), 100);
    ErrorHandler error;
    std::uint8_t out[100];
    std::uint64_t got = 0;
    // The block claims good.size() payload bytes but the file holds three. The failure arises
    // while fetching the payload, so the message names the payload's byte 0 in the file and not
    // the record position 5.
    EXPECT_FALSE(input.read(out, 100, got, error));
    EXPECT_EQ(error.message, "OASIS CBLOCK compressed payload at byte 0: truncated input");
}

TEST(OasisInputs, CblockSmallReadsAndPeeksKeepByteOrder) {
    // Several inflation blocks of bytes that differ from their neighbours, consumed in the
    // mixed small reads and peeks of a record parser.
    std::string text;
    // The i / 251 term shifts the pattern, which would otherwise repeat every 256 bytes and could
    // hide misplaced data.
    for (int i = 0; i < 200000; ++i) text.push_back(static_cast<char>((i * 7 + i / 251) & 0xff));
    const auto compressed = deflate_raw(text);
    BytesInput file(compressed);
    OasPhysicalInput physical(file);
    OasCblockInput input(physical, "f.oas", 9, compressed.size(), text.size());
    ASSERT_TRUE(input.initialised);
    ErrorHandler error;
    std::string seen;
    const std::uint64_t sizes[] = {1, 3, 1, 700, 2, 1, 65536, 5};
    for (std::size_t step = 0; seen.size() < text.size(); ++step) {
        const std::uint64_t want = std::min<std::uint64_t>(sizes[step % 8], text.size() - seen.size());
        // Peeks fall on steps 2, 7, 12, 17, 22 and 27; step 22 peeks 65546 bytes just before a
        // read of 65536. Three rounds of the sizes take 198747 bytes, and the loop ends at step 30
        // with a read clamped to 545.
        if (step % 5 == 2) {
            std::vector<std::uint8_t> ahead(want + 10);
            std::uint64_t got = 0;
            ASSERT_TRUE(input.peek(ahead.data(), ahead.size(), got, error)) << error.message;
            ASSERT_EQ(std::string(ahead.begin(), ahead.begin() + static_cast<long>(got)),
                      text.substr(seen.size(), got));
        }
        std::vector<std::uint8_t> piece(want);
        ASSERT_TRUE(input.read_exact(piece.data(), want, error, "item")) << error.message;
        seen.append(piece.begin(), piece.end());
        // Only consumed bytes move the position, so a peek must leave it alone.
        ASSERT_EQ(input.position, seen.size());
    }
    EXPECT_EQ(seen, text);
    std::uint8_t extra = 0;
    std::uint64_t got = 1;
    EXPECT_TRUE(input.read(&extra, 1, got, error));
    EXPECT_EQ(got, 0u);
}

TEST(OasisInputs, RecordMessagesAndNames) {
    ErrorHandler error;
    set_oasis_record_error(error, "f.oas", {21, 300, false, 0, 0}, "truncated input");
    EXPECT_EQ(error.message, "f.oas: POLYGON record 21 at byte 300: truncated input");
    ErrorHandler nested;
    // Id 40 has no name of its own. The flag adds the part in brackets, where 12 is the byte
    // within the inflated data and the last 9 is where the block lies in the file.
    set_oasis_record_error(nested, "f.oas", {40, 9, true, 12, 9}, "bad");
    EXPECT_EQ(nested.message, "f.oas: UNKNOWN record 40 at byte 9 (CBLOCK at byte 9, decompressed byte 12): bad");
    ErrorHandler modal;
    EXPECT_FALSE(set_undefined_modal_variable_error(modal, "xy-mode"));
    EXPECT_EQ(modal.message, "undefined OASIS modal variable xy-mode");
    EXPECT_EQ(gds_record_name(0x3c), "0x3c");
    EXPECT_EQ(gds_record_name(59), "LIBSECUR");
    EXPECT_STREQ(oasis_record_name(34), "CBLOCK");
}

}  // namespace

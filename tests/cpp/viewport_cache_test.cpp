// Byte writer and digests of the viewport cache files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "viewport/viewport_digest_writer.h"

namespace {

using namespace zolt;

std::uint64_t fnv(const std::string& bytes) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

TEST(ViewportDigestWriter, FnvMatchesPublishedVectors) {
    EXPECT_EQ(viewport_fnv1a("", 0), 0xcbf29ce484222325ull);
    EXPECT_EQ(viewport_fnv1a("a", 1), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(viewport_fnv1a("foobar", 6), 0x85944171f73967e8ull);
}

TEST(ViewportDigestWriter, LittleEndianLayoutOfEveryValue) {
    std::ostringstream out;
    ViewportDigestWriter w(out);
    ASSERT_TRUE(w.write_magic("QLVS"));
    ASSERT_TRUE(w.write_u32(0x01020304u));
    ASSERT_TRUE(w.write_u64(0x1122334455667788ull));
    ASSERT_TRUE(w.write_string("ab"));
    ASSERT_TRUE(w.write_string(""));
    ASSERT_TRUE(w.write_u64_pair(1, 2));
    ASSERT_TRUE(w.write_box({-1, 2, 3, 4}));
    const std::uint16_t version = 1;
    const unsigned char v[2] = {static_cast<unsigned char>(version), static_cast<unsigned char>(version >> 8)};
    ASSERT_TRUE(w.write_bytes(v, 2));
    std::string expected = "QLVS";
    expected += std::string("\x04\x03\x02\x01", 4);
    expected += std::string("\x88\x77\x66\x55\x44\x33\x22\x11", 8);
    expected += std::string("\x02\0\0\0\0\0\0\0ab", 10);
    expected += std::string(8, '\0');
    expected += std::string("\x01\0\0\0\0\0\0\0\x02\0\0\0\0\0\0\0", 16);
    expected += std::string(8, '\xff');
    expected += std::string("\x02\0\0\0\0\0\0\0\x03\0\0\0\0\0\0\0\x04\0\0\0\0\0\0\0", 24);
    expected += std::string("\x01\0", 2);
    EXPECT_EQ(out.str(), expected);
    EXPECT_EQ(w.file_digest, viewport_fnv_offset_basis);
    EXPECT_EQ(w.chunk_digest, viewport_fnv_offset_basis);
}

TEST(ViewportDigestWriter, DigestsCoverOnlySwitchedRanges) {
    std::ostringstream out;
    ViewportDigestWriter w(out);
    ASSERT_TRUE(w.write_u64(7));
    const std::size_t file_from = out.str().size();
    w.file_digest_on = true;
    ASSERT_TRUE(w.write_string(""));
    ASSERT_TRUE(w.write_bytes("x", 0));
    w.chunk_digest_on = true;
    const std::size_t chunk_from = out.str().size();
    ASSERT_TRUE(w.write_string("chunk"));
    ASSERT_TRUE(w.write_u32(9));
    w.chunk_digest_on = false;
    const std::size_t chunk_to = out.str().size();
    ASSERT_TRUE(w.write_u64(3));
    const std::string all = out.str();
    EXPECT_EQ(w.file_digest, fnv(all.substr(file_from)));
    EXPECT_EQ(w.chunk_digest, fnv(all.substr(chunk_from, chunk_to - chunk_from)));
    w.reset_chunk_digest();
    EXPECT_EQ(w.chunk_digest, viewport_fnv_offset_basis);
}

TEST(ViewportDigestWriter, FailedWritesLeaveDigestsAndStopLaterWrites) {
    std::ostringstream out;
    ViewportDigestWriter w(out);
    w.file_digest_on = w.chunk_digest_on = true;
    EXPECT_FALSE(w.write_bytes("abc", -1));
    EXPECT_TRUE(out.str().empty());
    EXPECT_TRUE(static_cast<bool>(out));
    ASSERT_TRUE(w.write_u32(5));
    const std::uint64_t before = w.file_digest;
    out.setstate(std::ios::badbit);
    EXPECT_FALSE(w.write_u64(1));
    EXPECT_FALSE(w.write_string("z"));
    EXPECT_FALSE(w.write_bytes("", 0));
    EXPECT_EQ(w.file_digest, before);
    EXPECT_EQ(w.chunk_digest, before);
}

TEST(ViewportDigestWriter, U64ToStdioFile) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(write_u64_to_file(file, 0x0102030405060708ull));
    std::rewind(file);
    unsigned char b[9] = {};
    EXPECT_EQ(std::fread(b, 1, 9, file), 8u);
    const unsigned char expected[8] = {8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(std::memcmp(b, expected, 8), 0);
    std::fclose(file);
    EXPECT_FALSE(write_u64_to_file(nullptr, 1));
}

}  // namespace

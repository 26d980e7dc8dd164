// Packet framing of viewer answers.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "viewport/viewport_packet.h"

namespace {

using namespace zolt;
using Bytes = std::vector<std::uint8_t>;

std::uint64_t le(const Bytes& b, std::size_t at, int width) {
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | b.at(at + i);
    return v;
}

TEST(ViewportPacket, EmptySectionListIsBareHeader) {
    ErrorHandler status;
    const Bytes packet = write_viewport_packet(1, 0, 0, {}, status);
    const Bytes expected = {'Q', 'L', 'L', 'V', 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,
                            0,   0,   0,   0,   0, 0, 0, 0, 32, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(packet, expected);
    EXPECT_TRUE(status.ok());
}

TEST(ViewportPacket, SectionTableOffsetsAndPayloads) {
    const Bytes a = {1, 2, 3, 4, 5}, empty, b = {9, 8, 7, 6, 5, 4, 3};
    ErrorHandler status;
    const Bytes packet = write_viewport_packet(2, 0b10011, 0xffffffffffffffffull,
                                               {{4, a}, {6, empty}, {10, b}}, status);
    ASSERT_TRUE(status.ok());
    const std::size_t head = 32 + 3 * 24;
    ASSERT_EQ(packet.size(), head + 12);
    EXPECT_EQ(le(packet, 4, 4), 1u);
    EXPECT_EQ(le(packet, 8, 2), 2u);
    EXPECT_EQ(packet[10], 0x13);
    EXPECT_EQ(packet[11], 0x00);
    EXPECT_EQ(le(packet, 12, 4), 3u);
    EXPECT_EQ(le(packet, 16, 8), 0xffffffffffffffffull);
    EXPECT_EQ(le(packet, 24, 8), packet.size());
    struct Entry { std::uint32_t id; std::uint64_t offset, size; };
    const Entry entries[] = {{4, head, 5}, {6, head + 5, 0}, {10, head + 5, 7}};
    for (int k = 0; k < 3; ++k) {
        const std::size_t at = 32 + 24 * k;
        EXPECT_EQ(le(packet, at, 4), entries[k].id) << k;
        EXPECT_EQ(le(packet, at + 4, 4), 0u) << k;
        EXPECT_EQ(le(packet, at + 8, 8), entries[k].offset) << k;
        EXPECT_EQ(le(packet, at + 16, 8), entries[k].size) << k;
    }
    EXPECT_EQ(Bytes(packet.begin() + head, packet.begin() + head + 5), a);
    EXPECT_EQ(Bytes(packet.begin() + head + 5, packet.end()), b);
}

TEST(ViewportPacket, TwoSectionsOfFiveAndSeven) {
    const Bytes a(5, 0xaa), b(7, 0xbb);
    ErrorHandler status;
    const Bytes packet = write_viewport_packet(1, 0, 42, {{1, a}, {4, b}}, status);
    EXPECT_EQ(le(packet, 32 + 8, 8), 80u);
    EXPECT_EQ(le(packet, 56 + 8, 8), 85u);
    EXPECT_EQ(le(packet, 24, 8), 92u);
    EXPECT_EQ(packet.size(), 92u);
    EXPECT_EQ(le(packet, 16, 8), 42u);
}

}  // namespace

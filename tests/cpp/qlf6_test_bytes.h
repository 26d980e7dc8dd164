#pragma once
// Byte builders for native files of versions 1 to 6, so that the tests of their reader build
// every file where it is used: the varints, texts, reals and point lists of the record bodies,
// and the fixed header that locates the tail.
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace zolt::test {

// Base-128, low groups first.
inline std::string raw(std::uint64_t v) {
    std::string out;
    do {
        std::uint8_t b = v & 0x7F;
        v >>= 7;
        out.push_back(static_cast<char>(v ? (b | 0x80) : b));
    } while (v);
    return out;
}
// An unsigned varint keeps its lowest bit clear; a signed one holds the sign there.
inline std::string uv(std::uint64_t v) { return raw(v << 1); }
inline std::string sv(std::int64_t v) {
    std::uint64_t m = v < 0 ? static_cast<std::uint64_t>(-v) : static_cast<std::uint64_t>(v);
    return raw((m << 1) | (v < 0 ? 1 : 0));
}
inline std::string text(const std::string& s) { return uv(s.size()) + s; }
inline std::string real(double x) {
    std::string out(8, '\0');
    std::memcpy(out.data(), &x, 8);
    return out;
}
inline std::string byte(int b) { return std::string(1, static_cast<char>(b)); }
// A count, then each point as signed deltas from the one before.
inline std::string points(const std::vector<std::pair<long, long>>& pts) {
    std::string out = uv(pts.size());
    long px = 0, py = 0;
    for (auto [x, y] : pts) {
        out += sv(x - px) + sv(y - py);
        px = x;
        py = y;
    }
    return out;
}

// The header: magic, version, a zero byte, then the file size and the tail's offset as
// little-endian 64-bit words. The body's first record starts right after it.
constexpr std::uint64_t legacy_header_size = 26;
inline std::string legacy_header(int version, std::uint64_t size, std::uint64_t tail_offset) {
    std::string header = std::string("ZENKQLF\0", 8) + byte(version) + byte(0);
    for (int i = 0; i < 8; ++i) header += byte((size >> (8 * i)) & 0xFF);
    for (int i = 0; i < 8; ++i) header += byte((tail_offset >> (8 * i)) & 0xFF);
    return header;
}

}  // namespace zolt::test

#pragma once
// Little-endian value writer for the viewport cache files, with running FNV-1a 64 digests of the
// file-covered and chunk-covered byte ranges.
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>

namespace zolt {

constexpr std::uint64_t viewport_fnv_offset_basis = 0xcbf29ce484222325ull;
constexpr std::uint64_t viewport_fnv_prime = 0x100000001b3ull;

// FNV-1a 64 of `size` bytes folded into `digest`.
inline std::uint64_t viewport_fnv1a(const void* data, std::size_t size,
                                    std::uint64_t digest = viewport_fnv_offset_basis) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) digest = (digest ^ bytes[i]) * viewport_fnv_prime;
    return digest;
}

struct ViewportBox64 {
    std::int64_t min_x = 0;
    std::int64_t min_y = 0;
    std::int64_t max_x = 0;
    std::int64_t max_y = 0;
};

struct ViewportDigestWriter {
    std::ostream& stream;
    std::uint64_t file_digest = viewport_fnv_offset_basis;
    std::uint64_t chunk_digest = viewport_fnv_offset_basis;
    bool file_digest_on = false;
    bool chunk_digest_on = false;

    explicit ViewportDigestWriter(std::ostream& out) : stream(out) {}

    void reset_chunk_digest() { chunk_digest = viewport_fnv_offset_basis; }

    bool write_magic(const char magic[4]) { return put(magic, 4); }
    bool write_bytes(const void* data, std::int64_t length) {
        if (length < 0) return false;
        return put(data, static_cast<std::size_t>(length));
    }
    bool write_u32(std::uint32_t value);
    bool write_u64(std::uint64_t value);
    bool write_string(const std::string& text) {
        return write_u64(text.size()) && put(text.data(), text.size());
    }
    bool write_u64_pair(std::uint64_t first, std::uint64_t second) {
        return write_u64(first) && write_u64(second);
    }
    bool write_box(const ViewportBox64& box) {
        return write_u64(static_cast<std::uint64_t>(box.min_x)) && write_u64(static_cast<std::uint64_t>(box.min_y)) &&
               write_u64(static_cast<std::uint64_t>(box.max_x)) && write_u64(static_cast<std::uint64_t>(box.max_y));
    }

private:
    bool put(const void* data, std::size_t size);
};

// One u64 as 8 little-endian bytes on a stdio file; true only when all 8 bytes were written.
bool write_u64_to_file(std::FILE* file, std::uint64_t value);

}  // namespace zolt

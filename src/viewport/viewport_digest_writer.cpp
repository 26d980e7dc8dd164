/*
 * Turns integers into little-endian bytes and sends the writer's output through put(), which hands
 * it to the stream and folds the same bytes into whichever running digests are switched on.
 */
#include "viewport/viewport_digest_writer.h"

#include <ios>
#include <streambuf>

namespace zolt {

namespace {

template <typename T>
void little_endian(T value, unsigned char* out) {
    // Shifting makes the result independent of the machine's byte order: 0x01020304 goes out as 04
    // 03 02 01.
    for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xffu);
}

}  // namespace

// Values go straight to the stream's buffer: a sentry per eight bytes costs more than the bytes.
bool ViewportDigestWriter::put(const void* data, std::size_t size) {
    if (!stream) return false;
    if (size == 0) return true;
    std::streambuf* buffer = stream.rdbuf();
    const auto n = static_cast<std::streamsize>(size);
    if (buffer == nullptr || buffer->sputn(static_cast<const char*>(data), n) != n) {
        stream.setstate(std::ios::badbit);
        return false;
    }
    // The digests advance only after the buffer has taken every byte, so a failed write leaves
    // them as they were.
    if (file_digest_on) file_digest = viewport_fnv1a(data, size, file_digest);
    if (chunk_digest_on) chunk_digest = viewport_fnv1a(data, size, chunk_digest);
    return true;
}

bool ViewportDigestWriter::write_u32(std::uint32_t value) {
    unsigned char bytes[4];
    little_endian(value, bytes);
    return put(bytes, 4);
}

bool ViewportDigestWriter::write_u64(std::uint64_t value) {
    unsigned char bytes[8];
    little_endian(value, bytes);
    return put(bytes, 8);
}

bool write_u64_to_file(std::FILE* file, std::uint64_t value) {
    unsigned char bytes[8];
    little_endian(value, bytes);
    return file != nullptr && std::fwrite(bytes, 1, 8, file) == 8;
}

}  // namespace zolt

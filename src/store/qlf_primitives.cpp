// Byte-level encodings of the native object file: varints, texts, reals.
#include <bit>
#include <cmath>
#include <cstring>

#include "store/qlf_stream.h"

namespace zolt {

// Smallest value that needs n extra bytes after the first. Each entry adds 2^(7n) to the one
// before (128, then 128 + 16384 = 16512), because n extra bytes leave 7 + 7n payload bits. Writer
// and reader must share this table, as ranges that don't overlap give each value one short form.
const std::uint64_t qlf_varint_base[9] = {
    0,
    128,
    16512,
    2113664,
    270549120,
    34630287488ULL,
    4432676798592ULL,
    567382630219904ULL,
    72624976668147840ULL,
};

namespace {

// Shifts instead of copying memory, so the stored order is little-endian on any host.
void put_le64(char* target, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) target[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

void write_qlf_varint(std::string& out, std::uint64_t value) {
    char buffer[9];
    if (value < 128) {
        out.push_back(static_cast<char>(value));
        return;
    }
    // From here on the value is stored whole behind 0xFF, with no base subtracted. This also keeps
    // the search below from indexing past the last entry.
    if (value >= qlf_varint_base[8]) {
        buffer[0] = static_cast<char>(0xFF);
        put_le64(buffer + 1, value);
        out.append(buffer, 9);
        return;
    }
    unsigned n = 1;
    while (value >= qlf_varint_base[n + 1]) ++n;
    // For 300: n = 1, d = 172, the low six bits (44) join prefix 0x80 to give 0xAC, and the rest,
    // 2, follows, so the bytes are AC 02.
    std::uint64_t d = value - qlf_varint_base[n];
    unsigned low_bits = 7 - n;
    std::uint8_t prefix = static_cast<std::uint8_t>(0xFF00u >> n);  // n one-bits then zeros
    std::uint8_t first = static_cast<std::uint8_t>(prefix | (d & ((1u << low_bits) - 1)));
    buffer[0] = static_cast<char>(first);
    std::uint64_t rest = d >> low_bits;
    for (unsigned i = 0; i < n; ++i) buffer[1 + i] = static_cast<char>((rest >> (8 * i)) & 0xFF);
    out.append(buffer, n + 1);
}

// The sign goes in bit 0 and the magnitude above it, so small negatives stay short: 3 becomes 6,
// -3 becomes 7.
void write_qlf_signed_varint(std::string& out, std::int64_t value) {
    std::uint64_t u;
    if (value >= 0) u = static_cast<std::uint64_t>(value) << 1;
    else if (value == INT64_MIN) u = UINT64_MAX;
    else u = (static_cast<std::uint64_t>(-value) << 1) | 1u;
    write_qlf_varint(out, u);
}

void qlf_write_varint32(std::string& out, std::uint32_t value) { write_qlf_varint(out, value); }

void write_qlf_string(std::string& out, std::string_view text) {
    // The reader keeps only 32 bits of the length, so longer text is cut to match its prefix.
    std::size_t length = text.size() > 0xFFFFFFFFu ? 0xFFFFFFFFu : text.size();
    write_qlf_varint(out, length);
    out.append(text.data(), length);
}

// `end` must not precede `begin`, since the difference becomes an unsigned length.
void write_qlf_bytes(std::string& out, const void* begin, const void* end) {
    const char* b = static_cast<const char*>(begin);
    const char* e = static_cast<const char*>(end);
    write_qlf_string(out, std::string_view(b, static_cast<std::size_t>(e - b)));
}

void write_qlf_double(std::string& out, double value) {
    char buffer[8];
    put_le64(buffer, std::bit_cast<std::uint64_t>(value));
    out.append(buffer, 8);
}

bool QlfReader::read(void* target, std::size_t count) {
    // Comparing with the bytes left avoids the overflow that position_ + count could hit. Failure
    // is sticky: later reads fail too, and the position stays put.
    if (failed_ || count > size_ - position_) {
        failed_ = true;
        return false;
    }
    if (count) std::memcpy(target, data_ + position_, count);
    position_ += count;
    return true;
}

// The view points into the reader's buffer without copying, so it must not outlive that buffer.
std::string_view QlfReader::take(std::size_t count) {
    if (failed_ || count > size_ - position_) {
        failed_ = true;
        return {};
    }
    std::string_view view(reinterpret_cast<const char*>(data_ + position_), count);
    position_ += count;
    return view;
}

std::uint8_t qlf_read_byte(QlfReader& reader) {
    std::uint8_t byte = 0;
    if (!reader.read(&byte, 1)) return 0;
    return byte;
}

// Returns 0 on failure, which looks like a stored 0; only the reader's failed state tells them
// apart.
std::uint64_t qlf_read_varint(QlfReader& reader) {
    std::uint8_t first;
    if (!reader.read(&first, 1)) return 0;
    if (first < 0x80) return first;
    std::uint8_t bytes[8] = {};
    if (first == 0xFF) {
        if (!reader.read(bytes, 8)) return 0;
        std::uint64_t value = 0;
        for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
        return value;
    }
    // The count of leading one-bits is the number of extra bytes. AC 02 gives n = 1, low = 44,
    // rest = 2, hence 44 + 128 + 128 = 300.
    unsigned n = static_cast<unsigned>(std::countl_one(first));
    if (!reader.read(bytes, n)) return 0;
    std::uint64_t rest = 0;
    for (int i = static_cast<int>(n) - 1; i >= 0; --i) rest = (rest << 8) | bytes[i];
    unsigned low_bits = 7 - n;
    std::uint64_t low = first & ((1u << low_bits) - 1);
    return low + (rest << low_bits) + qlf_varint_base[n];
}

std::uint32_t qlf_read_varint32(QlfReader& reader) {
    return static_cast<std::uint32_t>(qlf_read_varint(reader) & 0xFFFFFFFFu);
}

std::int64_t qlf_read_signed_varint(QlfReader& reader) {
    std::uint64_t u = qlf_read_varint(reader);
    if (u & 1u) return -static_cast<std::int64_t>(u >> 1);
    return static_cast<std::int64_t>(u >> 1);
}

// A length beyond the remaining bytes makes take() fail before anything is allocated, and the
// result is empty.
std::string qlf_read_string(QlfReader& reader) {
    std::uint32_t length = qlf_read_varint32(reader);
    std::string_view view = reader.take(length);
    return std::string(view);
}

double qlf_read_double(QlfReader& reader) {
    std::uint8_t bytes[8];
    if (!reader.read(bytes, 8)) return 0.0;
    std::uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | bytes[i];
    return std::bit_cast<double>(bits);
}

// Fractions are cut toward zero (-2.9 gives -2); on refusal `result` is left untouched.
bool qlf_real_to_int64(double value, std::int64_t& result) {
    // 2^63 is exactly representable; everything in [-2^63, 2^63) converts.
    if (!std::isfinite(value) || value < -9223372036854775808.0 || value >= 9223372036854775808.0) return false;
    result = static_cast<std::int64_t>(value);
    return true;
}

std::string qlf_hex(std::uint64_t value) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    // Digits come out lowest first, hence the insertion at the front; testing at the end lets 0
    // yield "0".
    do {
        text.insert(text.begin(), digits[value & 0xF]);
        value >>= 4;
    } while (value);
    return text;
}

}  // namespace zolt

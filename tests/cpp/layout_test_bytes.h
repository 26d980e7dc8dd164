#pragma once
// Bytes for the layout reader tests: an input stream over bytes held in memory, OASIS integers
// and texts, and a small builder of GDSII records and libraries, so that every fixture is
// readable where it is used.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "layout/gds/gds_records.h"
#include "layout/streams.h"
#include "layout/values.h"

namespace zolt::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Serves its bytes through the stream's look-ahead, counting the reads that reach the source.
class BytesInput : public layout::InputStream {
public:
    Bytes data;
    std::size_t cursor = 0;
    int raw_calls = 0;

    explicit BytesInput(Bytes d) : data(std::move(d)) {}
    bool read_raw(std::uint8_t* destination, std::uint64_t count, std::uint64_t& got, ErrorHandler&) override {
        ++raw_calls;
        got = std::min<std::uint64_t>(count, data.size() - cursor);
        std::copy_n(data.data() + cursor, got, destination);
        cursor += got;
        return true;
    }
};

// The same bytes held whole in memory, as a mapped file is: a read on several threads cuts them
// into parts or runs. Reads that reach past `poison` throw, as an allocation that fails while
// the reader goes on would.
class WholeBytesInput : public BytesInput {
public:
    std::size_t poison = SIZE_MAX;

    explicit WholeBytesInput(Bytes d, std::size_t poison_ = SIZE_MAX) : BytesInput(std::move(d)), poison(poison_) {}
    bool read_raw(std::uint8_t* destination, std::uint64_t count, std::uint64_t& got, ErrorHandler& error) override {
        if (poison != SIZE_MAX && cursor + count > poison) throw std::bad_alloc();
        return BytesInput::read_raw(destination, count, got, error);
    }
    const std::uint8_t* whole_source(std::uint64_t& size) const override {
        size = data.size();
        return data.data();
    }
};

// ---- OASIS: unsigned integers in 7-bit groups, low group first, and length-prefixed texts ----

inline void put_unsigned(Bytes& out, std::uint64_t value) {
    do {
        std::uint8_t byte = value & 0x7F;
        value >>= 7;
        if (value) byte |= 0x80;
        out.push_back(byte);
    } while (value);
}
inline void put_text(Bytes& out, const std::string& text) {
    put_unsigned(out, text.size());
    out.insert(out.end(), text.begin(), text.end());
}

// ---- GDSII: big-endian records of a 4-byte header (length, record type, data type) ----

inline void put16(Bytes& b, unsigned v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
inline void put32(Bytes& b, std::uint32_t v) {
    put16(b, v >> 16);
    put16(b, v & 0xffff);
}
// Any record, well-formed or not: the length is always the payload's plus the header.
inline Bytes rec(unsigned type, unsigned dtype, const Bytes& payload = {}) {
    Bytes b;
    put16(b, static_cast<unsigned>(payload.size() + 4));
    b.push_back(static_cast<std::uint8_t>(type));
    b.push_back(static_cast<std::uint8_t>(dtype));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}
inline Bytes i16(std::initializer_list<unsigned> values) {
    Bytes b;
    for (unsigned v : values) put16(b, v);
    return b;
}
inline Bytes i32(std::initializer_list<long> values) {
    Bytes b;
    for (long v : values) put32(b, static_cast<std::uint32_t>(v));
    return b;
}
// Text padded to an even length with a NUL, as GDSII stores it.
inline Bytes str(const std::string& s) {
    Bytes b(s.begin(), s.end());
    if (b.size() & 1) b.push_back(0);
    return b;
}
inline Bytes real(const layout::Rational& r) {
    std::uint64_t w = 0;
    ErrorHandler e;
    EXPECT_TRUE(layout::encode_gds_real(r, w, e));
    Bytes b;
    put32(b, static_cast<std::uint32_t>(w >> 32));
    put32(b, static_cast<std::uint32_t>(w));
    return b;
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

// UNITS of 1e-3 user units and the given meters per database unit (1 nm unless told).
inline Bytes units_record(const layout::Rational& meters = {1, 1000000000}) {
    return rec(layout::GdsUnits, layout::GdsReal8, cat({real({1, 1000}), real(meters)}));
}
// HEADER, BGNLIB, LIBNAME "LIB" and UNITS.
inline Bytes library_head(const Bytes& units = units_record()) {
    using namespace layout;
    return cat({rec(GdsHeader, GdsInt16, i16({gds_stream_version})),
                rec(GdsBgnlib, GdsInt16, Bytes(gds_timestamps_size, 0)), rec(GdsLibname, GdsAscii, str("LIB")), units});
}
inline Bytes gds_cell(const std::string& name, const Bytes& body) {
    using namespace layout;
    return cat({rec(GdsBgnstr, GdsInt16, Bytes(gds_timestamps_size, 0)), rec(GdsStrname, GdsAscii, str(name)), body,
                rec(GdsEndstr, GdsNoData)});
}
// A whole library: its head, the cells' bytes and ENDLIB.
inline Bytes gds_file(const Bytes& cells, const Bytes& units = units_record()) {
    return cat({library_head(units), cells, rec(layout::GdsEndlib, layout::GdsNoData)});
}

}  // namespace zolt::test

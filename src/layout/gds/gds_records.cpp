/*
 * Decodes GDSII records from a byte stream and builds them for output, converting between the
 * format's base-16 reals, exact rationals and doubles. Reading goes header first, then payload,
 * and stops at the first invalid length, type or short read. Writing goes through one buffer: a
 * method reserves room, stores big-endian bytes and advances `used`, and the stream sees them only
 * at a flush. A record is a header carrying the payload size followed by exactly that many bytes,
 * so a false return midway leaves a partial record and the output must be abandoned. Coordinates
 * are divided by the global grid, halves rounding away from zero.
 */
#include "layout/gds/gds_records.h"

#include <cmath>
#include <cstring>

#include "core/base/config.h"
#include "core/hierarchy/placement.h"
#include "layout/record_diagnostics.h"

namespace zolt::layout {

namespace {

// Digits are prepended from the low nibble up; the do-while makes 0 come out as "0" rather than as
// an empty string.
std::string hex(unsigned value) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    do {
        text.insert(text.begin(), digits[value & 15]);
        value >>= 4;
    } while (value);
    return text;
}

inline std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// The powers are built once and shared. Any argument other than 52 yields 2^56, so only 52 and 56
// may be passed.
const BigInt& two_pow(unsigned bits) {
    static const BigInt p52 = BigInt(1) << 52;
    static const BigInt p56 = BigInt(1) << 56;
    return bits == 52 ? p52 : p56;
}

}  // namespace

// Fills `record` as it goes, so its fields are set even when the check fails and false is
// returned. The position is taken before the read, so errors point at the record's first byte.
bool read_gds_record_header(InputStream& stream, GdsRecord& record, ErrorHandler& error) {
    record.position = stream.position;
    std::uint8_t head[4];
    if (!stream.read_exact(head, 4, error, "GDSII record header")) return false;
    record.length = be16(head);
    record.record_type = head[2];
    record.data_type = head[3];
    const char* fault = nullptr;
    // The length counts the 4 header bytes. Lengths below 4 give payload 0 here instead of
    // wrapping around; they are rejected just below.
    const unsigned payload = record.length >= 4 ? record.length - 4u : 0u;
    // Besides the even length, each data type limits its payload: none for no-data, exactly 2
    // bytes for a bit array, multiples of 4 or 8 for the wider numbers. 16-bit integers need no
    // test of their own, as an even length already guarantees whole values.
    if (record.length < 4 || (record.length & 1)) {
        fault = "invalid record length";
    } else if (record.data_type > 6 || (record.data_type == GdsNoData && record.length != 4) ||
               (record.data_type == GdsBitArray && record.length != 6) ||
               ((record.data_type == GdsInt32 || record.data_type == GdsReal4) && payload % 4 != 0) ||
               (record.data_type == GdsReal8 && payload % 8 != 0)) {
        fault = "invalid data type or payload size";
    }
    if (fault) {
        set_layout_error_at_byte(error, record.position, "GDSII record header", fault);
        return false;
    }
    return true;
}

bool read_gds_record(InputStream& stream, GdsRecord& record, ErrorHandler& error) {
    if (!read_gds_record_header(stream, record, error)) return false;
    // The header check has ensured a length of at least 4, so the subtraction cannot wrap.
    // Resizing also drops the payload of an earlier record when the object is reused.
    record.payload.resize(record.length - 4u);
    if (record.payload.empty()) return true;
    if (stream.read_exact(record.payload.data(), record.payload.size(), error, "GDSII record payload"))
        return true;
    // A short read is reported again with the record type and the payload's own offset, 4 bytes
    // past the record start. The first error is cleared so that this one takes its place; other
    // stream errors pass through unchanged.
    if (error.message.find("truncated input") != std::string::npos) {
        error.level = ErrorHandler::ok_level;
        error.message.clear();
        set_layout_error_at_byte(error, record.position + 4,
                                 "GDSII record 0x" + hex(record.record_type) + " payload", "truncated input");
    }
    return false;
}

// The word holds a sign bit, a 7-bit exponent biased by 64 and a 56-bit fraction: value = mantissa
// / 2^56 * 16^e. For 0x4110000000000000, e is 65 - 64 = 1 and the mantissa 2^52, giving 2^52 * 16
// / 2^56 = 1. The result is exact, with no pass through double.
bool decode_gds_real(std::uint64_t word, Rational& out, ErrorHandler& error) {
    const std::uint64_t mantissa = word & 0x00ffffffffffffffULL;
    // A zero mantissa is zero whatever the sign and exponent bytes say: other writers put a zero
    // ANGLE as 40 00 .. 00, and the field's own rule (positive units, positive MAG) judges it.
    if (mantissa == 0) return reduce_rational(0, 1, out, error, "GDSII real");
    // A normalized mantissa has a nonzero top hex digit, so it is at least 2^52.
    if ((mantissa >> 52) == 0) {
        set_layout_error_at_byte(error, 0, "GDSII real", "unnormalized mantissa");
        return false;
    }
    const int e = static_cast<int>((word >> 56) & 0x7f) - 64;
    BigInt numerator = mantissa;
    BigInt denominator = two_pow(56);
    // One exponent step is a factor of 16, hence 4 bits. The shift goes to whichever side keeps
    // both numbers whole.
    if (e > 0) numerator <<= 4 * e;
    if (e < 0) denominator <<= -4 * e;
    if (word >> 63) numerator = -numerator;
    return reduce_rational(numerator, denominator, out, error, "GDSII real");
}

// Finds i with 16^(i-1) <= |value| < 16^i, then scales the fraction to 56 bits and rounds it. For
// 1/1000, k stops at 3 because 16^3 = 4096 >= 1000, so i = -2 and the exponent field is 62. `word`
// is written only on success.
bool encode_gds_real(const Rational& value, std::uint64_t& word, ErrorHandler& error) {
    const BigInt& d = value.denominator;
    if (d <= 0) {
        set_layout_error_at_byte(error, 0, "GDSII real", "invalid rational denominator");
        return false;
    }
    if (value.numerator == 0) {
        word = 0;
        return true;
    }
    const bool negative = value.numerator < 0;
    const BigInt n = abs(value.numerator);
    int i = 0;
    if (n < d) {
        bool found = false;
        // k = 65 gives i = -64, the smallest exponent the 7-bit field can hold (stored as 0).
        // Anything smaller is an underflow, not a silent zero.
        for (int k = 1; k <= 65; ++k) {
            if ((n << (4 * k)) >= d) {
                i = 1 - k;
                found = true;
                break;
            }
        }
        if (!found) {
            set_layout_error_at_byte(error, 0, "GDSII real", "underflow");
            return false;
        }
    } else {
        bool found = false;
        // k = 63 gives i = 63, stored as 127, the top of the field.
        for (int k = 1; k <= 63; ++k) {
            if (n < (d << (4 * k))) {
                i = k;
                found = true;
                break;
            }
        }
        if (!found) {
            set_layout_error_at_byte(error, 0, "GDSII real", "overflow");
            return false;
        }
    }
    BigInt dividend = n << 56;
    BigInt divisor = d;
    if (i <= 0)
        dividend <<= -4 * i;
    else
        divisor <<= 4 * i;
    BigInt m = dividend / divisor;
    const BigInt remainder = dividend - m * divisor;
    // The sign was taken off earlier, so a half rounds away from zero for negative values as well.
    if (2 * remainder >= divisor) ++m;
    // Rounding can carry the mantissa to 2^56, one bit too wide. 2^52 with the next exponent is
    // the same value, since 2^56 = 16 * 2^52; only at i = 63 is there no next exponent.
    if (m == two_pow(56)) {
        ++i;
        m = two_pow(52);
        if (i == 64) {
            set_layout_error_at_byte(error, 0, "GDSII real", "value is outside the representable range");
            return false;
        }
    }
    if (m < two_pow(52) || m >= two_pow(56) || i + 64 < 0 || i + 64 > 127) {
        set_layout_error_at_byte(error, 0, "GDSII real", "value is outside the representable range");
        return false;
    }
    word = (negative ? (1ULL << 63) : 0ULL) | (static_cast<std::uint64_t>(i + 64) << 56) |
           static_cast<std::uint64_t>(m);
    return true;
}

std::shared_ptr<Properties> make_properties() { return std::make_shared<Properties>(); }

// Exact conversion of a finite double; callers must rule out infinities and NaN first, as
// `write_real_record` does. Both zeros become 0/1.
bool rational_from_double(double value, Rational& out, ErrorHandler& error, std::string_view what) {
    if (value == 0.0) return reduce_rational(0, 1, out, error, what);
    int e = 0;
    const double significand = std::frexp(std::fabs(value), &e);
    // `frexp` gives a significand in [0.5, 1), and a double carries at most 53 significant bits,
    // so scaling by 2^53 yields a whole number with nothing cut off. The value is then m * 2^(e -
    // 53): for 0.5, m = 2^52 and e = 0, giving 2^52 / 2^53.
    const auto m = static_cast<std::uint64_t>(std::ldexp(significand, 53));
    BigInt numerator = m;
    BigInt denominator = 1;
    if (e >= 53)
        numerator <<= (e - 53);
    else
        denominator <<= (53 - e);
    if (value < 0) numerator = -numerator;
    return reduce_rational(numerator, denominator, out, error, what);
}

// ---- writing ----------------------------------------------------------------------------

GdsWriter::GdsWriter(OutputStream& stream_, ErrorHandler& error_)
    : stream(stream_), error(error_), buffer(buffer_size) {}

// `reserve` calls this only when room runs short, so the tail of the output stays in the buffer
// until this is called for it. `used` is reset only after a successful write.
bool GdsWriter::flush_buffer(std::string_view what) {
    if (used == 0) return true;
    if (!stream.write_bytes(buffer.data(), used, error, what)) return false;
    used = 0;
    return true;
}

// Makes room but does not advance `used`; the caller does that as it stores. A request must not
// exceed `buffer_size`, because an emptied buffer is all the room there is. The largest requests
// here are strings of up to 65530 bytes.
bool GdsWriter::reserve(std::uint64_t bytes, std::string_view what) {
    if (buffer_size - used >= bytes) return true;
    return flush_buffer(what);
}

bool GdsWriter::write_int16(std::uint16_t value, std::string_view what) {
    if (!reserve(2, what)) return false;
    buffer[used++] = static_cast<std::uint8_t>(value >> 8);
    buffer[used++] = static_cast<std::uint8_t>(value);
    return true;
}

bool GdsWriter::write_int32(std::uint32_t value, std::string_view what) {
    if (!reserve(4, what)) return false;
    buffer[used++] = static_cast<std::uint8_t>(value >> 24);
    buffer[used++] = static_cast<std::uint8_t>(value >> 16);
    buffer[used++] = static_cast<std::uint8_t>(value >> 8);
    buffer[used++] = static_cast<std::uint8_t>(value);
    return true;
}

// `payload_size` excludes the header and must be at most 65531, since only the low 16 bits of the
// length are stored. Callers check their size beforehand and must then write exactly that many
// bytes.
bool GdsWriter::write_record_header(std::uint8_t record_type, std::uint8_t data_type,
                                    std::uint64_t payload_size) {
    if (!reserve(4, "GDSII record header")) return false;
    const std::uint64_t length = payload_size + 4;
    buffer[used++] = static_cast<std::uint8_t>(length >> 8);
    buffer[used++] = static_cast<std::uint8_t>(length);
    buffer[used++] = record_type;
    buffer[used++] = data_type;
    return true;
}

bool GdsWriter::write_empty_record(std::uint8_t record_type) {
    return write_record_header(record_type, GdsNoData, 0);
}

bool GdsWriter::write_int16_record(std::uint8_t record_type, std::uint16_t value, std::uint8_t data_type) {
    return write_record_header(record_type, data_type, 2) && write_int16(value, "GDSII 16-bit record");
}

bool GdsWriter::write_int32_record(std::uint8_t record_type, std::uint32_t value) {
    return write_record_header(record_type, GdsInt32, 4) && write_int32(value, "GDSII 32-bit record");
}

// Picks the narrowest form: 65535 still goes out as an unsigned 16-bit value, 65536 becomes a
// 32-bit record.
bool GdsWriter::write_tag_record(std::uint8_t record_type, std::uint32_t value) {
    if (value <= 65535) return write_int16_record(record_type, static_cast<std::uint16_t>(value), GdsInt16);
    return write_record_header(record_type, GdsInt32, 4) && write_int32(value, "GDSII 32-bit record");
}

bool GdsWriter::write_string_record(std::uint8_t record_type, std::string_view text) {
    // Rounds up to an even size: 3 bytes become 4, 2 stay 2. The largest size accepted below is
    // 65530, for a record length of 65534.
    const std::uint64_t padded = (text.size() + 1) & ~std::uint64_t{1};
    if (padded >= 65532) {
        error.error("GDSII record payload exceeds the 16-bit record length");
        return false;
    }
    if (!write_record_header(record_type, GdsAscii, padded)) return false;
    if (!reserve(text.size(), "GDSII string")) return false;
    std::memcpy(buffer.data() + used, text.data(), text.size());
    used += text.size();
    if (text.size() & 1) {
        if (!reserve(1, "GDSII string padding")) return false;
        buffer[used++] = 0;
    }
    return true;
}

// Writes the bare 8 bytes without a header, so the caller's header has to count them. Encoding
// comes first, so a value that cannot be represented adds nothing to the buffer.
bool GdsWriter::write_real(const Rational& value) {
    std::uint64_t word = 0;
    if (!encode_gds_real(value, word, error)) return false;
    if (!reserve(8, "GDSII real value")) return false;
    for (int shift = 56; shift >= 0; shift -= 8) buffer[used++] = static_cast<std::uint8_t>(word >> shift);
    return true;
}

bool GdsWriter::write_real_record(std::uint8_t record_type, std::string_view what, double value) {
    if (!std::isfinite(value)) {
        error.error(std::string(what) + " is not finite");
        return false;
    }
    // A layout has few distinct angles and magnifications: each is converted exactly once.
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    // The key is the bit pattern, not the number, so lookup needs no floating-point comparison.
    const auto known = real_words.find(bits);
    if (known == real_words.end()) {
        Rational exact;
        std::uint64_t word = 0;
        if (!rational_from_double(value, exact, error, what) || !write_record_header(record_type, GdsReal8, 8) ||
            !encode_gds_real(exact, word, error))
            return false;
        // Stored only once the encoding has succeeded, so a hit can skip every range check.
        real_words.emplace(bits, word);
        return write_real_word(word);
    }
    return write_record_header(record_type, GdsReal8, 8) && write_real_word(known->second);
}

bool GdsWriter::write_real_word(std::uint64_t word) {
    if (!reserve(8, "GDSII real value")) return false;
    for (int shift = 56; shift >= 0; shift -= 8) buffer[used++] = static_cast<std::uint8_t>(word >> shift);
    return true;
}

// Writes nothing for the identity. Otherwise STRANS comes first, even with no flag set, because
// the format allows MAG and ANGLE only after it and in that order. Factors of 1 and angles of 0
// are left out, being the defaults.
bool GdsWriter::write_transform(bool x_reflection, double angle, double magnification) {
    // Reduced as every other use reduces it, so a reader sees the angle the views placed by.
    const double rotation = reduced_rotation(angle);
    if (rotation == 0.0 && magnification == 1.0 && !x_reflection) return true;
    if ((rotation != 0.0 || magnification != 1.0) && magnification <= 0.0) {
        error.error("GDSII magnification must be positive");
        return false;
    }
    if (!write_int16_record(GdsStrans, x_reflection ? gds_strans_reflection : 0, GdsBitArray)) return false;
    if (magnification != 1.0 && !write_real_record(GdsMag, "GDSII magnification", magnification)) return false;
    if (rotation != 0.0 && !write_real_record(GdsAngle, "GDSII rotation", rotation)) return false;
    return true;
}

namespace {

// Divides by a positive grid and rounds to nearest, halves away from zero: with g = 1000, 1500
// gives 2 and -1500 gives -2.
bool grid_coordinate(std::int64_t v, std::int64_t g, std::int32_t& out, ErrorHandler& error) {
    std::int64_t q = v / g;
    const std::int64_t r = v % g;
    // Half the grid, rounded up. For g = 5 this is 3, so remainder 2 rounds down and 3 up. For g =
    // 1 it is 1; a plain g / 2 would be 0 and move even exact coordinates by one.
    const std::int64_t h = g / 2 + (g & 1);
    if (r >= h) ++q;
    if (r <= -h) --q;
    if (q < INT32_MIN || q > INT32_MAX) {
        error.error("GDSII coordinate exceeds the 32-bit coordinate range");
        return false;
    }
    out = static_cast<std::int32_t>(q);
    return true;
}

}  // namespace

// An empty list writes no record. A nonzero `close` repeats the first point at the end.
bool GdsWriter::write_points(const std::vector<IntVector>& points, int close) {
    if (points.empty()) return true;
    const std::int64_t g = global_config.grid;
    if (g <= 0) {
        error.error("GDSII export requires a positive grid");
        return false;
    }
    const std::uint64_t n = points.size() + (close ? 1 : 0);
    std::uint64_t index = 0;
    while (index < n) {
        // 8191 points take 65528 bytes, a record length of 65532; one more would not fit in 16
        // bits. Longer lists continue in further XY records: 10001 points become 8191 and 1810.
        const std::uint64_t chunk = std::min<std::uint64_t>(n - index, 8191);
        if (!write_record_header(GdsXy, GdsInt32, 8 * chunk)) return false;
        for (std::uint64_t k = 0; k < chunk; ++k, ++index) {
            // Only the extra closing index lies past the end of the list, and it maps back to
            // point 0.
            const IntVector& p = points[index < points.size() ? index : 0];
            std::int32_t x = 0;
            std::int32_t y = 0;
            if (!grid_coordinate(p.x, g, x, error) || !grid_coordinate(p.y, g, y, error)) return false;
            if (!write_int32(static_cast<std::uint32_t>(x), "GDSII x coordinate")) return false;
            if (!write_int32(static_cast<std::uint32_t>(y), "GDSII y coordinate")) return false;
        }
    }
    return true;
}

// Writes an attribute and value record pair for each entry under the GDSII key that is an array
// starting with a number and a string. Entries of another shape are skipped without an error, and
// a missing key or null set counts as success.
bool GdsWriter::write_properties(const std::shared_ptr<Properties>& properties) {
    if (!properties) return true;
    const auto entry = properties->data.find(gds_property_key);
    if (entry == properties->data.end()) return true;
    for (const PropertyValue& value : entry->second) {
        if (value.index() != 3) continue;
        const auto& array = std::get<3>(value);
        if (array.size() < 2 || array[0].index() != 0 || array[1].index() != 2) continue;
        const auto attribute = static_cast<std::uint64_t>(std::get<0>(array[0]));
        if (attribute > 65535) {
            error.error("GDSII property attribute exceeds the 16-bit unsigned range");
            return false;
        }
        std::string bytes = std::get<2>(array[1]);
        // An odd length is made even by dropping a final NUL if there is one, otherwise by adding
        // one: "abc" gains a NUL, while "ab" plus NUL goes back to "ab".
        if (bytes.size() & 1) {
            if (bytes.back() == '\0')
                bytes.pop_back();
            else
                bytes.push_back('\0');
        }
        if (bytes.size() > 65531 || (bytes.size() & 1)) {
            error.error("GDSII record payload exceeds the 16-bit record length");
            return false;
        }
        if (!write_int16_record(GdsPropattr, static_cast<std::uint16_t>(attribute), GdsInt16)) return false;
        if (!write_record_header(GdsPropvalue, GdsAscii, bytes.size())) return false;
        if (!reserve(bytes.size(), "GDSII property value")) return false;
        std::memcpy(buffer.data() + used, bytes.data(), bytes.size());
        used += bytes.size();
    }
    return true;
}

// Writes the same six fields twice, 24 bytes in all, for the format's two times (last modification
// and last access). The caller writes the header. `tm_mon` counts from 0, hence the + 1; `tm_year`
// goes out as held.
bool GdsWriter::write_timestamp() {
    const int fields[6] = {timestamp.tm_year,  timestamp.tm_mon + 1, timestamp.tm_mday,
                           timestamp.tm_hour, timestamp.tm_min,     timestamp.tm_sec};
    for (int pass = 0; pass < 2; ++pass)
        for (int field : fields)
            if (!write_int16(static_cast<std::uint16_t>(field), "GDSII timestamp")) return false;
    return true;
}

bool gds_coordinate_from_integer(GdsWriter& writer, std::int64_t value, std::int32_t& out) {
    const std::int64_t g = global_config.grid;
    if (g <= 0) {
        writer.error.error("GDSII export requires a positive grid");
        return false;
    }
    using Wide = __int128;
    // The 128-bit type keeps both the negation of the smallest 64-bit value and the added half
    // grid from overflowing. Working on the magnitude makes rounding symmetric: with g = 10, 15
    // gives 2 and -15 gives -2.
    Wide q = ((value < 0 ? -static_cast<Wide>(value) : static_cast<Wide>(value)) + g / 2) / g;
    if (value < 0) q = -q;
    if (q < INT32_MIN || q > INT32_MAX) {
        writer.error.error("GDSII coordinate exceeds the 32-bit coordinate range");
        return false;
    }
    out = static_cast<std::int32_t>(q);
    return true;
}

// The same rounding for values that may lie beyond 64 bits; the range check runs on the big
// quotient, before it is narrowed.
bool gds_coordinate_from_integer(GdsWriter& writer, const BigInt& value, std::int32_t& out) {
    const std::int64_t g = global_config.grid;
    if (g <= 0) {
        writer.error.error("GDSII export requires a positive grid");
        return false;
    }
    BigInt q = (abs(value) + g / 2) / g;
    if (value < 0) q = -q;
    if (q < INT32_MIN || q > INT32_MAX) {
        writer.error.error("GDSII coordinate exceeds the 32-bit coordinate range");
        return false;
    }
    out = static_cast<std::int32_t>(q);
    return true;
}

bool gds_coordinate_from_real(GdsWriter& writer, std::int32_t& out, std::string_view what, double value) {
    const std::int64_t g = global_config.grid;
    if (g <= 0) {
        writer.error.error("GDSII export requires a positive grid");
        return false;
    }
    // `roundl` also sends halves away from zero, in line with the integer versions. NaN and
    // infinity are refused along with values out of range before the cast, which would be
    // undefined for them.
    const long double q = std::roundl(static_cast<long double>(value) / static_cast<long double>(g));
    if (!std::isfinite(q) || q < -2147483648.0L || q > 2147483647.0L) {
        writer.error.error(std::string(what) + " exceeds the 32-bit coordinate range");
        return false;
    }
    out = static_cast<std::int32_t>(q);
    return true;
}

// Rounds as `grid_coordinate` does but keeps the full 64-bit quotient, with no 32-bit limit. `out`
// is left untouched when the grid is not positive.
bool oasis_unit_from_grid(ErrorHandler& error, std::int64_t value, std::int64_t& out) {
    const std::int64_t g = global_config.grid;
    if (g <= 0) {
        error.error("OASIS export requires a positive grid");
        return false;
    }
    std::int64_t q = value / g;
    const std::int64_t r = value % g;
    const std::int64_t h = g / 2 + (g & 1);
    if (r >= h) ++q;
    if (r <= -h) --q;
    out = q;
    return true;
}

}  // namespace zolt::layout

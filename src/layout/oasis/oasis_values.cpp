/*
 * Reads and writes the basic values of OASIS layout data: variable-length integers, exact reals,
 * strings, deltas, point lists and repetitions. Nearly everything rests on one integer form, seven
 * payload bits per byte with a few info bits (sign, direction, form) packed under the value in the
 * first byte. Common cases run in machine integers; whatever comes near an integer limit, or looks
 * malformed, falls back to a BigInt or byte-by-byte path that gives the final verdict and the
 * message. Point lists can also be framed first by a skim and decoded later from their bytes, and
 * both steps must agree on where a list ends. The writers mirror the readers, so a change to a bit
 * layout on one side needs the same change on the other.
 */
#include "layout/oasis/oasis_values.h"

#include "layout/oasis/oasis_inputs.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace zolt::layout {

namespace {

// 2^k as an exact integer.
BigInt power_of_two(unsigned k) {
    BigInt value = 1;
    value <<= k;
    return value;
}

// One past the largest 64-bit magnitude. Writers compare against it before they narrow a BigInt to
// uint64, and the static local is built on first use and then shared.
const BigInt& two_to_64() {
    static const BigInt value = power_of_two(64);
    return value;
}

// The explicit BigInt gives both arms of the conditional the same type, whatever the unary minus
// yields.
BigInt abs_big(const BigInt& v) { return v < 0 ? BigInt(-v) : v; }

// An integer that lies whole in the look-ahead, in at most ten bytes and within 64 bits, is
// decoded there in one go. False leaves the input as it was, for the byte-by-byte path, which
// reads the same integer again and refuses what it must, with its own messages. More than ten
// bytes must stay in the look-ahead, as in the in-line path of read_exact, so this never
// empties it.
inline bool quick_varint(InputStream& input, unsigned bits, std::uint8_t& info, std::uint64_t& value) {
    // The subtraction is unsigned, so it relies on buffer_offset never being past the end of the
    // buffer.
    if (input.buffer.size() - input.buffer_offset <= 10) return false;
    const std::uint8_t* p = input.buffer.data() + input.buffer_offset;
    std::uint8_t byte = p[0];
    info = static_cast<std::uint8_t>(byte & ((1u << bits) - 1u));
    std::uint64_t v = static_cast<std::uint64_t>(byte & 0x7F) >> bits;
    std::size_t length = 1;
    // The first byte holds only 7 - bits value bits, so the second byte's payload starts there: at
    // bit 7 with no info bits, at bit 3 with four.
    unsigned shift = 7 - bits;
    while (byte & 0x80) {
        if (length == 10) return false;
        byte = p[length++];
        const std::uint64_t payload = byte & 0x7F;
        if (shift <= 63) {
            // Tests before shifting that no payload bit would fall off the top. At shift 63 the
            // limit is 1, so a tenth byte of 0x01 can still set bit 63 while 0x02 is refused.
            if (payload > (~std::uint64_t{0} >> shift)) return false;
            v |= payload << shift;
        } else if (payload != 0) {
            return false;
        }
        shift += 7;
    }
    // Both counters move together, and only once the whole integer has been accepted. This is what
    // lets a caller start over from the same byte after a false return; info may have been written
    // by then, but the slower path sets it again.
    input.buffer_offset += length;
    input.position += length;
    value = v;
    return true;
}

}  // namespace

// Finishes an integer whose first byte the caller has already taken from the input. The split lets
// a general delta look at that byte's low bit before it knows whether two or four info bits apply.
// `start` is the offset of that first byte, so an overflow is reported where the integer begins
// and not where it was noticed.
bool continue_oasis_varint(InputStream& input, std::uint8_t byte, std::uint64_t start, unsigned bits,
                           std::uint8_t& info, std::uint64_t& value, ErrorHandler& error, std::string_view what) {
    info = static_cast<std::uint8_t>(byte & ((1u << bits) - 1u));
    value = static_cast<std::uint64_t>(byte & 0x7F) >> bits;
    unsigned shift = 7 - bits;
    unsigned length = 1;
    while (byte & 0x80) {
        if (!input.read_exact(&byte, 1, error, what)) return false;
        ++length;
        const std::uint64_t payload = byte & 0x7F;
        // Shifting a 64-bit value by 64 or more is undefined, so later bytes are only checked. A
        // zero payload there is padding and is accepted; a nonzero one cannot fit.
        if (shift <= 63) {
            if (payload > (~std::uint64_t{0} >> shift)) {
                set_layout_error_at_byte(error, start, what, "integer overflow");
                return false;
            }
            value |= payload << shift;
        } else if (payload != 0) {
            set_layout_error_at_byte(error, start, what, "integer overflow");
            return false;
        }
        shift += 7;
        // Zero padding could otherwise go on for as long as the input supplies 0x80 bytes. An
        // integer may take up to 1024 bytes, and is refused if the last of those still asks for
        // another.
        if ((byte & 0x80) && length >= 1024) {
            set_layout_error_at_byte(error, start, what, "integer encoding exceeds configured bound");
            return false;
        }
    }
    return true;
}

// Reads an integer with `bits` info bits below it, trying the look-ahead first. With bits = 1, the
// byte 0x2B gives info 1 and value 21. When the quick path declines, the input has not moved, so
// the offset and first byte taken next belong to the same integer.
bool read_oasis_varint_bits(InputStream& input, unsigned bits, std::uint8_t& info, std::uint64_t& value,
                            ErrorHandler& error, std::string_view what) {
    if (quick_varint(input, bits, info, value)) return true;
    const std::uint64_t start = input.position;
    std::uint8_t byte = 0;
    if (!input.read_exact(&byte, 1, error, what)) return false;
    return continue_oasis_varint(input, byte, start, bits, info, value, error, what);
}

// With zero info bits the mask is empty and the first byte carries seven value bits: 0x80 0x01
// reads as 0 + (1 << 7) = 128.
bool read_oasis_unsigned(InputStream& input, std::uint64_t& value, ErrorHandler& error, std::string_view what) {
    std::uint8_t info = 0;
    return read_oasis_varint_bits(input, 0, info, value, error, what);
}

// Bit 0 of the first byte is the sign and the magnitude sits above it: 0x0A reads as 5 and 0x0B as
// -5. A set sign on a zero magnitude still gives 0.
bool read_oasis_signed(InputStream& input, std::int64_t& value, ErrorHandler& error, std::string_view what) {
    const std::uint64_t start = input.position;
    std::uint8_t sign = 0;
    std::uint64_t magnitude = 0;
    if (!read_oasis_varint_bits(input, 1, sign, magnitude, error, what)) return false;
    constexpr std::uint64_t limit = std::uint64_t{1} << 63;
    if (sign) {
        if (magnitude > limit) {
            set_layout_error_at_byte(error, start, what, "negative value exceeds int64 range");
            return false;
        }
        // The magnitude 2^63 has no positive int64 to negate, so INT64_MIN is picked directly. The
        // positive side stops one lower, which is why its test uses >= where the negative one uses
        // >.
        value = magnitude == limit ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    } else {
        if (magnitude >= limit) {
            set_layout_error_at_byte(error, start, what, "positive value exceeds int64 range");
            return false;
        }
        value = static_cast<std::int64_t>(magnitude);
    }
    return true;
}

// Turns raw IEEE bits into an exact ratio, significand times a power of two, with no rounding. For
// the float 1.5 the exponent field is 127 and the fraction 2^22, so the significand is 2^23 + 2^22
// = 12582912, the power is 127 - 127 - 23 = -23, and the ratio is 12582912 / 8388608, that is 3/2.
bool decode_oasis_ieee(std::uint64_t bits, unsigned exponent_bits, unsigned fraction_bits, Rational& value,
                       ErrorHandler& error, std::uint64_t position) {
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << fraction_bits) - 1);
    const std::uint64_t exponent = (bits >> fraction_bits) & ((std::uint64_t{1} << exponent_bits) - 1);
    const bool negative = (bits >> (fraction_bits + exponent_bits)) & 1;
    // An exponent field of all ones marks infinities and NaNs, which no ratio can express.
    if (exponent == (std::uint64_t{1} << exponent_bits) - 1) {
        set_layout_error_at_byte(error, position, "OASIS real", "nonfinite IEEE value");
        return false;
    }
    // Plus and minus zero both end here, so the sign of a zero is not kept.
    if (exponent == 0 && fraction == 0) {
        value = Rational{};
        return true;
    }
    const std::int64_t bias = (std::int64_t{1} << (exponent_bits - 1)) - 1;
    BigInt significand = fraction;
    std::int64_t power = 0;
    // Subnormal values have no implicit leading one and share the exponent of the smallest normal
    // value, hence 1 - bias instead of 0 - bias.
    if (exponent == 0) {
        power = 1 - bias - static_cast<std::int64_t>(fraction_bits);
    } else {
        significand += BigInt(std::uint64_t{1} << fraction_bits);
        power = static_cast<std::int64_t>(exponent) - bias - static_cast<std::int64_t>(fraction_bits);
    }
    // The power goes to whichever side keeps both parts whole. For doubles it lies between -1074
    // and 971, far beyond 64 bits, so BigInt is needed even though the significand itself fits.
    BigInt numerator = significand;
    BigInt denominator = 1;
    if (power > 0)
        numerator <<= static_cast<unsigned>(power);
    else if (power < 0)
        denominator <<= static_cast<unsigned>(-power);
    if (negative) numerator = -numerator;
    ErrorHandler scratch;
    return reduce_rational(numerator, denominator, value, error, "OASIS real");
}

// A type number comes first and selects the form: 0 and 1 a whole number, 2 and 3 a reciprocal, 4
// and 5 a ratio, 6 a float, 7 a double. Up to type 5 the stored integers are unsigned and an odd
// type means negative, so type 5 with 3 and 8 is -3/8.
bool read_oasis_real(InputStream& input, Rational& value, ErrorHandler& error) {
    const std::uint64_t start = input.position;
    std::uint64_t type = 0;
    if (!read_oasis_unsigned(input, type, error, "OASIS real type")) return false;
    if (type > 7) {
        set_layout_error_at_byte(error, start, "OASIS real", "invalid real type");
        return false;
    }
    BigInt numerator = 0;
    BigInt denominator = 1;
    if (type <= 1) {
        std::uint64_t m = 0;
        if (!read_oasis_unsigned(input, m, error, "OASIS integer real")) return false;
        numerator = m;
    } else if (type <= 3) {
        std::uint64_t d = 0;
        if (!read_oasis_unsigned(input, d, error, "OASIS reciprocal real")) return false;
        // A zero denominator has to be caught before the division is expressed as a Rational; the
        // message points at the start of the real, as the other refusals of its value do.
        if (d == 0) {
            set_layout_error_at_byte(error, start, "OASIS real", "zero reciprocal denominator");
            return false;
        }
        numerator = 1;
        denominator = d;
    } else if (type <= 5) {
        std::uint64_t n = 0;
        std::uint64_t d = 0;
        if (!read_oasis_unsigned(input, n, error, "OASIS ratio numerator") ||
            !read_oasis_unsigned(input, d, error, "OASIS ratio denominator"))
            return false;
        if (d == 0) {
            set_layout_error_at_byte(error, start, "OASIS real", "zero ratio denominator");
            return false;
        }
        numerator = n;
        denominator = d;
    } else {
        const unsigned size = type == 6 ? 4 : 8;
        std::uint8_t raw[8] = {};
        if (!input.read_exact(raw, size, error, type == 6 ? "OASIS float real" : "OASIS double real")) return false;
        std::uint64_t bits = 0;
        // The bytes are stored lowest first. Building the word by shifts gives the same bits on
        // any host byte order.
        for (unsigned i = 0; i < size; ++i) bits |= static_cast<std::uint64_t>(raw[i]) << (8 * i);
        return type == 6 ? decode_oasis_ieee(bits, 8, 23, value, error, start)
                         : decode_oasis_ieee(bits, 11, 52, value, error, start);
    }
    // Types 6 and 7 returned above with their own sign bit, so an odd type here can only be 1, 3
    // or 5.
    if (type % 2 == 1) numerator = -numerator;
    return reduce_rational(numerator, denominator, value, error, "OASIS real");
}

// Reads a length and then that many bytes. The caller's bound is tested first, and the error for
// an excessive length points at the length itself.
bool read_oasis_bytes(InputStream& input, std::uint64_t bound, std::string& bytes, ErrorHandler& error,
                      std::string_view what) {
    const std::uint64_t start = input.position;
    std::uint64_t length = 0;
    if (!read_oasis_unsigned(input, length, error, std::string(what) + " length")) return false;
    if (length > bound) {
        set_layout_error_at_byte(error, start, what, "length exceeds configured bound");
        return false;
    }
    bytes.resize(length);
    // Long strings are read in pieces so that a lying length cannot make a big allocation
    // before the bytes are there.
    if (length <= 65536) return input.read_exact(reinterpret_cast<std::uint8_t*>(bytes.data()), length, error, what);
    bytes.clear();
    std::uint64_t done = 0;
    std::uint8_t piece[65536];
    const std::uint64_t piece_start = input.position;
    while (done < length) {
        // Never asks for more than the string still lacks, so the bytes of the next value stay in
        // the input.
        const std::uint64_t take = std::min<std::uint64_t>(sizeof piece, length - done);
        std::uint64_t got = 0;
        if (!input.read(piece, take, got, error)) return false;
        // A read may deliver fewer bytes than asked for, and the loop goes on by the count it got.
        // A read that succeeds with nothing means the input has ended before the promised length.
        if (got == 0) {
            set_layout_error_at_byte(error, piece_start, what, "truncated input");
            return false;
        }
        bytes.append(reinterpret_cast<const char*>(piece), got);
        done += got;
    }
    return true;
}

// Only kinds 'n' and 'a' restrict the text; with another kind any bytes pass. An n-string must be
// non-empty and has no spaces (0x21 to 0x7E), while an a-string may be empty and may hold spaces
// (0x20 to 0x7E).
bool check_oasis_string_kind(const std::string& text, char kind, ErrorHandler& error, std::string_view what) {
    if (kind != 'n' && kind != 'a') return true;
    if (kind == 'n' && text.empty()) {
        error.error(std::string(what) + " is an empty n-string");
        return false;
    }
    const unsigned char low = kind == 'n' ? 0x21 : 0x20;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < low || b > 0x7E) {
            error.error(std::string(what) + " contains an invalid character");
            return false;
        }
    }
    return true;
}

// Directions 0 to 3 run along +x, +y, -x, -y, and 4 to 7 are the diagonals. For a diagonal the
// magnitude applies to each axis and is not the length of the line: direction 5 with magnitude 10
// is (-10, 10). encode_oasis_direction_delta is the inverse.
bool decode_oasis_direction_delta(unsigned direction, std::uint64_t magnitude, OasisDelta& delta,
                                  ErrorHandler& error, std::string_view what, std::uint64_t position) {
    // A magnitude may use all 64 bits, so negating it needs more than an int64.
    const BigInt m = magnitude;
    switch (direction) {
        case 0: delta = {m, 0}; break;
        case 1: delta = {0, m}; break;
        case 2: delta = {-m, 0}; break;
        case 3: delta = {0, -m}; break;
        case 4: delta = {m, m}; break;
        case 5: delta = {-m, m}; break;
        case 6: delta = {-m, -m}; break;
        case 7: delta = {m, -m}; break;
        default: set_layout_error_at_byte(error, position, what, "invalid direction"); return false;
    }
    return true;
}

// The low bit of the first byte selects the form. Clear: three direction bits follow, then the
// magnitude, so 0x2A is direction 5, magnitude 2, or (-2, 2). Set: bit 1 is the sign of x with its
// magnitude above, and y follows as an integer of its own with the sign in bit 0, so 0x17 0x08 is
// (-5, 4).
bool read_oasis_general_delta(InputStream& input, OasisDelta& delta, ErrorHandler& error) {
    const std::uint64_t start = input.position;
    std::uint8_t first = 0;
    if (!input.read_exact(&first, 1, error, "OASIS general delta")) return false;
    std::uint8_t info = 0;
    std::uint64_t value = 0;
    if ((first & 1) == 0) {
        if (!continue_oasis_varint(input, first, start, 4, info, value, error, "OASIS general delta")) return false;
        // With four info bits taken, bit 0 is the form mark and is zero here; shifting it out
        // leaves a direction from 0 to 7.
        return decode_oasis_direction_delta(info >> 1, value, delta, error, "OASIS general delta", start);
    }
    if (!continue_oasis_varint(input, first, start, 2, info, value, error, "OASIS general delta x")) return false;
    delta.x = value;
    if (info & 2) delta.x = -delta.x;
    if (!read_oasis_varint_bits(input, 1, info, value, error, "OASIS general delta y")) return false;
    delta.y = value;
    if (info & 1) delta.y = -delta.y;
    return true;
}

// The one gate from exact values back to int64 for translated points and repetition offsets. `out`
// is left alone on failure, and the message carries no byte offset because none is passed in.
bool narrow_oasis_coordinate(const BigInt& value, std::int64_t& out, ErrorHandler& error, std::string_view what) {
    if (!fits_int64(value)) {
        error.error(std::string(what) + " exceeds the supported coordinate range");
        return false;
    }
    out = static_cast<std::int64_t>(value);
    return true;
}

namespace {

// `position` is the first byte of the point list: its refusals name the list, not the delta.
bool add_point_delta(std::vector<IntVector>& points, const BigInt& dx, const BigInt& dy, ErrorHandler& error,
                     std::uint64_t position) {
    // Both sums are formed before the push_back, which may move the storage this reference points
    // into. The list must already hold a point.
    const IntVector& last = points.back();
    const BigInt x = BigInt(last.x) + dx;
    const BigInt y = BigInt(last.y) + dy;
    if (!fits_int64(x) || !fits_int64(y)) {
        set_layout_error_at_byte(error, position, "OASIS point list", "coordinate overflow");
        return false;
    }
    points.push_back(IntVector{static_cast<std::int64_t>(x), static_cast<std::int64_t>(y)});
    return true;
}

}  // namespace

// The exact reader of a point list, and the one whose messages count. Points come out relative to
// the list's own origin (0, 0), which is always the first entry. Types 0 and 1 alternate between
// the axes, 2 allows four directions, 3 allows eight, 4 takes general deltas, and 5 takes general
// deltas that change the step itself. A polygon's first point is not repeated at the end.
bool read_oasis_point_list(InputStream& input, bool polygon, std::vector<IntVector>& points, ErrorHandler& error) {
    const std::uint64_t start = input.position;
    std::uint8_t type = 0;
    if (!input.read_exact(&type, 1, error, "OASIS point-list type")) return false;
    if (type > 5) {
        set_layout_error_at_byte(error, start, "OASIS point list", "invalid point-list type");
        return false;
    }
    std::uint64_t count = 0;
    if (!read_oasis_unsigned(input, count, error, "OASIS point-list count")) return false;
    const bool manhattan = type <= 1;
    // Types 0 and 1 leave the last corner of a polygon out. The edges can keep alternating through
    // the implied corner only if the number of stored deltas is even.
    if (manhattan && polygon && (count < 2 || count % 2 != 0)) {
        set_layout_error_at_byte(error, start, "OASIS point list",
                                 "implicit Manhattan polygon count must be even and at least 2");
        return false;
    }
    // The start point and, for implicit Manhattan polygons, the closing point count too.
    const std::uint64_t total = count + 1 + (manhattan && polygon ? 1 : 0);
    // The test of count itself is needed besides that of total: for a count near the top of 64
    // bits the additions wrap and total would look tiny.
    if (count >= oasis_max_points || total > oasis_max_points) {
        set_layout_error_at_byte(error, start, "OASIS point list", "point count exceeds configured bound");
        return false;
    }
    points.clear();
    // Reserve only what the remaining bytes could hold at one byte per delta; the bound above
    // still applies, and the list grows as deltas actually arrive.
    points.reserve(std::min<std::uint64_t>(total, 4096));
    // Every delta is added to points.back(), so the origin has to be in place before the loop.
    points.push_back(IntVector{0, 0});
    OasisDelta delta;
    BigInt sum_x = 0;
    BigInt sum_y = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        // Where this delta begins. A general delta's integer overflow is reported here, whereas a
        // coordinate overflow is reported at the start of the list.
        const std::uint64_t at = input.position;
        if (manhattan) {
            std::int64_t v = 0;
            if (!read_oasis_signed(input, v, error, "OASIS point-list delta")) return false;
            if (v == 0) {
                set_layout_error_at_byte(error, start, "OASIS point list", "implicit Manhattan points must not coincide");
                return false;
            }
            // Even-numbered deltas run along x for type 0 and along y for type 1; odd ones take
            // the other axis.
            const bool along_x = (i % 2 == 0) == (type == 0);
            IntVector next = points.back();
            // `next` is a copy, so a wrapped sum never reaches the list. On overflow it is
            // dropped, and add_point_delta repeats the sum exactly and reports it.
            if (!__builtin_add_overflow(next.x, along_x ? v : 0, &next.x) &&
                !__builtin_add_overflow(next.y, along_x ? 0 : v, &next.y)) {
                points.push_back(next);
                continue;
            }
            // Unconditional temporaries: GCC takes the destructor of a conditional BigInt temporary
            // for a read of an uninitialised limb.
            const std::int64_t dx = along_x ? v : 0;
            const std::int64_t dy = along_x ? 0 : v;
            if (!add_point_delta(points, BigInt(dx), BigInt(dy), error, start)) return false;
            continue;
        }
        std::uint8_t info = 0;
        std::uint64_t value = 0;
        if (type == 4) {
            // The common case in machine integers; anything that leaves 64 bits takes the exact path.
            std::uint8_t first = 0;
            bool quick = false;
            // Peeks at the first byte without taking it, because its low bit decides whether two
            // or four info bits have to be stripped. quick_varint then begins at that same byte.
            if (input.buffer.size() - input.buffer_offset > 10) {
                first = input.buffer[input.buffer_offset];
                quick = quick_varint(input, (first & 1) ? 2 : 4, info, value);
            }
            // A declined quick read left the input in place, so this fetches the byte that was
            // peeked at, or the first one if the look-ahead was too short.
            if (!quick && !input.read_exact(&first, 1, error, "OASIS general delta")) return false;
            std::int64_t dx = 0;
            std::int64_t dy = 0;
            bool exact = false;
            if ((first & 1) == 0) {
                if (!quick && !continue_oasis_varint(input, first, at, 4, info, value, error, "OASIS general delta"))
                    return false;
                // Below 2^62 the cast and the sign change both stay inside int64. Larger
                // magnitudes are kept as BigInt in `delta`.
                if (value < (std::uint64_t{1} << 62)) {
                    const auto m = static_cast<std::int64_t>(value);
                    // Must keep the order of the cases in decode_oasis_direction_delta, which
                    // handles the same direction numbers for large magnitudes.
                    static const int steps[8][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}, {1, 1}, {-1, 1}, {-1, -1}, {1, -1}};
                    dx = steps[info >> 1][0] * m;
                    dy = steps[info >> 1][1] * m;
                } else {
                    if (!decode_oasis_direction_delta(info >> 1, value, delta, error, "OASIS general delta", at))
                        return false;
                    exact = true;
                }
            } else {
                if (!quick && !continue_oasis_varint(input, first, at, 2, info, value, error, "OASIS general delta x"))
                    return false;
                std::uint8_t info_y = 0;
                std::uint64_t value_y = 0;
                if (!read_oasis_varint_bits(input, 1, info_y, value_y, error, "OASIS general delta y")) return false;
                // One large component sends both through BigInt, so that `delta` holds either the
                // whole step or none of it.
                if (value < (std::uint64_t{1} << 62) && value_y < (std::uint64_t{1} << 62)) {
                    dx = (info & 2) ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
                    dy = (info_y & 1) ? -static_cast<std::int64_t>(value_y) : static_cast<std::int64_t>(value_y);
                } else {
                    delta.x = value;
                    if (info & 2) delta.x = -delta.x;
                    delta.y = value_y;
                    if (info_y & 1) delta.y = -delta.y;
                    exact = true;
                }
            }
            if (!exact) {
                const IntVector& last = points.back();
                std::int64_t x = 0;
                std::int64_t y = 0;
                if (!__builtin_add_overflow(last.x, dx, &x) && !__builtin_add_overflow(last.y, dy, &y)) {
                    points.push_back(IntVector{x, y});
                    continue;
                }
                // Reached only when a sum left int64. The same step goes to add_point_delta, whose
                // exact sum then fails and produces the message.
                delta.x = dx;
                delta.y = dy;
            }
            if (!add_point_delta(points, delta.x, delta.y, error, start)) return false;
            continue;
        }
        if (type == 2) {
            if (!read_oasis_varint_bits(input, 2, info, value, error, "OASIS 2-delta")) return false;
            if (!decode_oasis_direction_delta(info, value, delta, error, "OASIS 2-delta", at)) return false;
        } else if (type == 3) {
            if (!read_oasis_varint_bits(input, 3, info, value, error, "OASIS 3-delta")) return false;
            if (!decode_oasis_direction_delta(info, value, delta, error, "OASIS 3-delta", at)) return false;
        } else if (!read_oasis_general_delta(input, delta, error)) {
            return false;
        }
        // For type 5 the stored values add up to the current step, and the step adds up to the
        // position. Deltas (10, 0) and (0, 5) give steps (10, 0) and (10, 5), hence points (0, 0),
        // (10, 0), (20, 5).
        if (type == 5) {
            sum_x += delta.x;
            sum_y += delta.y;
            if (!add_point_delta(points, sum_x, sum_y, error, start)) return false;
        } else if (!add_point_delta(points, delta.x, delta.y, error, start)) {
            return false;
        }
    }
    if (!polygon) return true;
    if (manhattan) {
        const IntVector& last = points.back();
        // The implied corner takes one coordinate from the last point and 0 for the other. If
        // either coordinate of the last point is 0, that corner would fall on the last point or on
        // the origin.
        if (last.x == 0 || last.y == 0) {
            set_layout_error_at_byte(error, start, "OASIS point list",
                                     "implicit Manhattan closing points must not coincide");
            return false;
        }
        // A type 0 list ends with a step along y, so the edge to the implied corner runs along x.
        // Deltas 10 and 5 give (0, 0), (10, 0), (10, 5) and then (0, 5), a rectangle.
        points.push_back(type == 0 ? IntVector{0, last.y} : IntVector{last.x, 0});
        return true;
    }
    if (points.size() < 3) {
        set_layout_error_at_byte(error, start, "OASIS point list", "polygon has fewer than three vertices");
        return false;
    }
    // The edge from the last point back to the origin is not stored, yet it must obey the list's
    // type: parallel to an axis for type 2, or also at 45 degrees for type 3. BigInt is used since
    // INT64_MIN has no int64 negative.
    const BigInt cx = -BigInt(points.back().x);
    const BigInt cy = -BigInt(points.back().y);
    if (type == 2 && cx != 0 && cy != 0) {
        set_layout_error_at_byte(error, start, "OASIS point list", "polygon closing delta is not Manhattan");
        return false;
    }
    if (type == 3 && cx != 0 && cy != 0 && abs_big(cx) != abs_big(cy)) {
        set_layout_error_at_byte(error, start, "OASIS point list", "polygon closing delta is not octangular");
        return false;
    }
    return true;
}

// Moves a list by (x, y). A sum that overflows is formed again as a BigInt, which cannot fit
// either, so narrow_oasis_coordinate fails and supplies the message. In that case `out` has been
// resized and may be partly filled.
bool translate_oasis_points(const std::vector<IntVector>& points, std::int64_t x, std::int64_t y,
                            std::vector<IntVector>& out, ErrorHandler& error) {
    out.resize(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        const IntVector& p = points[i];
        std::int64_t px = 0;
        std::int64_t py = 0;
        if (__builtin_add_overflow(p.x, x, &px) &&
            !narrow_oasis_coordinate(BigInt(p.x) + x, px, error, "OASIS translated x coordinate"))
            return false;
        if (__builtin_add_overflow(p.y, y, &py) &&
            !narrow_oasis_coordinate(BigInt(p.y) + y, py, error, "OASIS translated y coordinate"))
            return false;
        out[i] = IntVector{px, py};
    }
    return true;
}

namespace {

// Steps past one integer of at most ten bytes.
inline bool skip_varint(const std::uint8_t*& p, const std::uint8_t* end) {
    // Only the top bit of each byte matters here, so the value is neither built nor checked for
    // overflow.
    for (int length = 0; length < 10; ++length) {
        if (p == end) return false;
        if (!(*p++ & 0x80)) return true;
    }
    return false;
}

// An integer of at most ten bytes that fits 64 bits, as quick_varint reads one.
inline bool take_varint(const std::uint8_t*& p, const std::uint8_t* end, unsigned bits, std::uint8_t& info,
                        std::uint64_t& value) {
    // Unlike quick_varint this moves p even when it fails, so a caller has to give up its position
    // after a false return. Each byte is checked against `end`, since the data may stop in the
    // middle of an integer.
    if (p == end) return false;
    std::uint8_t byte = *p++;
    info = static_cast<std::uint8_t>(byte & ((1u << bits) - 1u));
    std::uint64_t v = static_cast<std::uint64_t>(byte & 0x7F) >> bits;
    unsigned shift = 7 - bits;
    for (int length = 1; byte & 0x80; ++length) {
        if (length == 10 || p == end) return false;
        byte = *p++;
        const std::uint64_t payload = byte & 0x7F;
        if (shift <= 63) {
            if (payload > (~std::uint64_t{0} >> shift)) return false;
            v |= payload << shift;
        } else if (payload != 0) {
            return false;
        }
        shift += 7;
    }
    value = v;
    return true;
}

// Magnitudes below this can be cast to int64 and negated without a check. Sums of them can still
// overflow and are tested one by one.
constexpr std::uint64_t small_magnitude = std::uint64_t{1} << 62;

// The list decoded and moved in one pass over its bytes, in machine integers. False on anything
// out of the ordinary (an error, a value near the integer limits, a long integer): the exact
// path then decides, with its own messages.
bool decode_point_list_quickly(const std::uint8_t* p, const std::uint8_t* end, bool polygon, std::int64_t x,
                               std::int64_t y, std::vector<IntVector>& out) {
    if (p == end) return false;
    const std::uint8_t type = *p++;
    if (type > 5) return false;
    std::uint8_t info = 0;
    std::uint64_t count = 0;
    if (!take_varint(p, end, 0, info, count)) return false;
    const bool manhattan = type <= 1;
    if (manhattan && polygon && (count < 2 || count % 2 != 0)) return false;
    // With the origin, two deltas make the three vertices that a polygon needs at least.
    if (!manhattan && polygon && count < 2) return false;
    // A delta takes one byte or more, so a count above the bytes left cannot be honest. This also
    // ties the resize below to the size of the data and not to a number read from it.
    if (count >= oasis_max_points || count > static_cast<std::uint64_t>(end - p)) return false;
    const std::uint64_t total = count + 1 + (manhattan && polygon ? 1 : 0);
    // The output is sized before the deltas have been checked, so a false return can leave it
    // partly written. The exact path sizes and fills it again.
    out.resize(total);
    IntVector* o = out.data();
    // cx, cy is the current point relative to the list's origin, kept apart from the translated
    // one because the closing rules are about the untranslated shape. sx, sy is the running step
    // of type 5.
    std::int64_t cx = 0;
    std::int64_t cy = 0;
    std::int64_t sx = 0;
    std::int64_t sy = 0;
    o[0] = IntVector{x, y};
    static const int steps[8][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}, {1, 1}, {-1, 1}, {-1, -1}, {1, -1}};
    for (std::uint64_t i = 0; i < count; ++i) {
        std::int64_t dx = 0;
        std::int64_t dy = 0;
        std::uint64_t value = 0;
        if (manhattan) {
            if (!take_varint(p, end, 1, info, value) || value == 0 || value >= small_magnitude) return false;
            const std::int64_t v = info ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
            if ((i % 2 == 0) == (type == 0))
                dx = v;
            else
                dy = v;
        } else if (type == 2 || type == 3) {
            // The type doubles as the number of info bits: two bits name the four directions of
            // type 2, three bits the eight of type 3.
            if (!take_varint(p, end, type, info, value) || value >= small_magnitude) return false;
            const auto m = static_cast<std::int64_t>(value);
            dx = steps[info][0] * m;
            dy = steps[info][1] * m;
        } else {
            // The form bit is peeked at before take_varint runs, so the end has to be tested here
            // first.
            if (p == end) return false;
            if ((*p & 1) == 0) {
                if (!take_varint(p, end, 4, info, value) || value >= small_magnitude) return false;
                const auto m = static_cast<std::int64_t>(value);
                dx = steps[info >> 1][0] * m;
                dy = steps[info >> 1][1] * m;
            } else {
                std::uint8_t info_y = 0;
                std::uint64_t value_y = 0;
                if (!take_varint(p, end, 2, info, value) || !take_varint(p, end, 1, info_y, value_y) ||
                    value >= small_magnitude || value_y >= small_magnitude)
                    return false;
                dx = (info & 2) ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
                dy = (info_y & 1) ? -static_cast<std::int64_t>(value_y) : static_cast<std::int64_t>(value_y);
            }
            if (type == 5) {
                // From here on the accumulated step replaces the stored delta, and the shared code
                // below adds it to the point.
                if (__builtin_add_overflow(sx, dx, &sx) || __builtin_add_overflow(sy, dy, &sy)) return false;
                dx = sx;
                dy = sy;
            }
        }
        std::int64_t tx = 0;
        std::int64_t ty = 0;
        // The relative point and the translated point must both fit. The exact path refuses a list
        // if either one overflows, so testing only the translated sum would accept lists that it
        // rejects.
        if (__builtin_add_overflow(cx, dx, &cx) || __builtin_add_overflow(cy, dy, &cy) ||
            __builtin_add_overflow(cx, x, &tx) || __builtin_add_overflow(cy, y, &ty))
            return false;
        o[i + 1] = IntVector{tx, ty};
    }
    // The deltas must end exactly where the data ends; with bytes left over, the exact path
    // decides.
    if (p != end) return false;
    if (!polygon) return true;
    if (manhattan) {
        if (cx == 0 || cy == 0) return false;
        // The implied corner is found in the list's own coordinates and only then moved, as (0,
        // cy) for type 0 and (cx, 0) for type 1.
        const std::int64_t lx = type == 0 ? 0 : cx;
        const std::int64_t ly = type == 0 ? cy : 0;
        std::int64_t tx = 0;
        std::int64_t ty = 0;
        if (__builtin_add_overflow(lx, x, &tx) || __builtin_add_overflow(ly, y, &ty)) return false;
        o[total - 1] = IntVector{tx, ty};
        return true;
    }
    // The comparison of absolute values below negates cx and cy, which would overflow for
    // INT64_MIN.
    if (cx == INT64_MIN || cy == INT64_MIN) return false;
    if (type == 2 && cx != 0 && cy != 0) return false;
    if (type == 3 && cx != 0 && cy != 0 && (cx < 0 ? -cx : cx) != (cy < 0 ? -cy : cy)) return false;
    return true;
}

}  // namespace

// Finds how many bytes a list takes and how many points it will yield, without working out a
// coordinate. `data` starts at the type byte and may run on past the list. The count rules are
// those of the decoders, but bad deltas can still pass here and are refused when decoded. `frame`
// is written only on success.
bool skim_oasis_point_list(const std::uint8_t* data, std::uint64_t size, bool polygon, OasPointListFrame& frame) {
    const std::uint8_t* p = data;
    const std::uint8_t* end = data + size;
    // The bytes were inflated on another core: the records after this one are asked for early.
    if (size > 1024) {
        // Four hints, 64 bytes apart. The size test above keeps every one of these addresses
        // inside the data.
        __builtin_prefetch(data + 512);
        __builtin_prefetch(data + 576);
        __builtin_prefetch(data + 640);
        __builtin_prefetch(data + 704);
    }
    if (p == end) return false;
    const std::uint8_t type = *p++;
    if (type > 5) return false;
    std::uint8_t info = 0;
    std::uint64_t count = 0;
    if (!take_varint(p, end, 0, info, count)) return false;
    const bool manhattan = type <= 1;
    if (polygon && (manhattan ? (count < 2 || count % 2 != 0) : count < 2)) return false;
    // Every delta takes a byte at least: a count past the bytes left is a list cut short.
    if (count >= oasis_max_points || count > static_cast<std::uint64_t>(end - p)) return false;
    // Integers are found by the bytes that close them (top bit clear), eight bytes at a time.
    // An integer longer than ten bytes may then be framed: the decode refuses it as the stream
    // reader does, from the same bytes.
    constexpr std::uint64_t tops = 0x8080808080808080u;
    // The word scan takes the lowest eight bits as the first byte in memory, which holds only on
    // little-endian hosts. Elsewhere the byte loops do all the work.
    constexpr bool words = std::endian::native == std::endian::little;
    if (type <= 3) {
        // One integer per delta: the list ends at its count-th closing byte. A word is taken
        // whole while more closing bytes are wanted than a word holds.
        std::uint64_t left = count;
        // A word holds at most eight closing bytes, so with more than eight wanted the scan cannot
        // run past the end of the list. With left = 9 and a word of eight one-byte integers, one
        // remains for the loop below. A word may stop inside an integer, which does no harm: its
        // closing byte is still to come and gets counted then.
        while (words && left > 8 && end - p >= 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, p, 8);
            // Inverting the word turns a clear top bit into a set one, so the population count is
            // the number of integers that end in these eight bytes.
            left -= static_cast<std::uint64_t>(__builtin_popcountll(~word & tops));
            p += 8;
        }
        for (; left > 0; --left)
            if (!skip_varint(p, end)) return false;
    } else {
        // A delta is one integer, or two when its first byte's low bit is set. The deltas that
        // end inside a word are stepped over in registers; one that runs past it starts the next.
        for (std::uint64_t i = 0; i < count;) {
            if (words && end - p >= 8) {
                std::uint64_t word = 0;
                std::memcpy(&word, p, 8);
                // One bit for each closing byte in the word that has not been stepped over yet;
                // `at` is the byte where the next delta starts.
                std::uint64_t closing = ~word & tops;
                unsigned at = 0;
                while (i < count && at < 8) {
                    // Keeps only the lowest set bit, which is the first closing byte from `at`
                    // onward, or zero if the word has none left.
                    std::uint64_t last = closing & (~closing + 1);
                    // This is the low bit of the delta's first byte. When set, a second integer
                    // follows, so the first closing byte is struck out and the next one ends the
                    // delta.
                    if ((word >> (8 * at)) & 1) {
                        closing ^= last;
                        last = closing & (~closing + 1);
                    }
                    // The delta runs beyond this word. `at` still marks its start, so the next
                    // word is loaded from there.
                    if (last == 0) break;
                    // The closing bit is the top bit of its byte, so dividing its index by eight
                    // gives the byte, and one more gives the next delta. For bytes 0x2A 0x17 0x08
                    // the first delta ends at byte 0 and `at` becomes 1; the pair there closes at
                    // byte 2 and `at` becomes 3.
                    at = (static_cast<unsigned>(__builtin_ctzll(last)) >> 3) + 1;
                    closing &= ~(last | (last - 1));
                    ++i;
                }
                // If no delta ended in the word, the first one is longer than eight bytes. Going
                // round again would load the same word forever, so it is stepped over byte by byte
                // below.
                if (at != 0) {
                    p += at;
                    continue;
                }
            }
            if (p == end) return false;
            // Has to be read before skip_varint moves p off the first byte.
            const bool pair = *p & 1;
            if (!skip_varint(p, end) || (pair && !skip_varint(p, end))) return false;
            ++i;
        }
    }
    // The length covers the type, the count and the deltas. decode_point_list_quickly accepts only
    // data that ends exactly at this point.
    frame.bytes = static_cast<std::uint64_t>(p - data);
    frame.points = count + 1 + (manhattan && polygon ? 1 : 0);
    return true;
}

// Decodes a list held in memory and moves it by (x, y). When the quick pass declines for whatever
// reason, the exact reader starts again from the first byte, builds the list around its own origin
// and translates it afterwards, so its result or its error does not depend on how far the quick
// pass came.
bool decode_oasis_point_list(const std::uint8_t* data, std::uint64_t size, std::uint64_t position, bool polygon,
                             std::int64_t x, std::int64_t y, std::vector<IntVector>& out, ErrorHandler& error) {
    if (decode_point_list_quickly(data, data + size, polygon, x, y, out)) return true;
    OasHeldBytesInput input(data, size, position);
    std::vector<IntVector> points;
    if (!read_oasis_point_list(input, polygon, points, error)) return false;
    return translate_oasis_points(points, x, y, out, error);
}

// An explicit list includes the original at (0, 0), so its size is already the number of copies.
// For grids one factor is widened first, as a product of two 32-bit counts may need 64 bits.
std::uint64_t repetition_copies(const Repetition& repetition) {
    if (repetition.kind == Repetition::None) return 1;
    if (repetition.kind == Repetition::Explicit) return repetition.displacements.size();
    return std::uint64_t{repetition.columns} * repetition.rows;
}

namespace {

// Types 1 to 11 after the type has been read.
bool parse_repetition_body(InputStream& input, std::uint64_t type, Repetition& out, ErrorHandler& error) {
    out = Repetition{};
    // Dimensions are stored as the number of copies minus two, so a stored 3 means 5. The bound
    // leaves room to add the two back without passing oasis_max_instances.
    constexpr std::uint64_t dimension_bound = oasis_max_instances - 2;
    auto read_dimension = [&](std::uint64_t& n) {
        if (!read_oasis_unsigned(input, n, error, "OASIS repetition dimension")) return false;
        if (n > dimension_bound) {
            error.error("OASIS repetition dimension exceeds the configured bound");
            return false;
        }
        return true;
    };
    std::uint64_t n = 0;
    // Each of the types 1 to 11 begins with this dimension. check_lattice captures n by reference
    // and relies on it having been read.
    if (!read_dimension(n)) return false;
    auto narrow = [&](const BigInt& value, std::int64_t& target, const char* what) {
        return narrow_oasis_coordinate(value, target, error, what);
    };
    auto check_lattice = [&](std::uint64_t m) {
        // Equivalent to (n + 2) * (m + 2) > oasis_max_instances, written as a division so that no
        // product can overflow.
        if (oasis_max_instances / (m + 2) < n + 2) {
            error.error("OASIS repetition expansion exceeds the configured bound");
            return false;
        }
        return true;
    };
    if (type == 1 || type == 8) {
        std::uint64_t m = 0;
        if (!read_dimension(m) || !check_lattice(m)) return false;
        out.kind = Repetition::Grid;
        out.columns = static_cast<std::uint32_t>(n + 2);
        out.rows = static_cast<std::uint32_t>(m + 2);
        if (type == 1) {
            std::uint64_t xs = 0;
            std::uint64_t ys = 0;
            if (!read_oasis_unsigned(input, xs, error, "OASIS repetition x-space") ||
                !read_oasis_unsigned(input, ys, error, "OASIS repetition y-space"))
                return false;
            std::int64_t unused = 0;
            // Besides the steps themselves, the offsets of the last column and the last row must
            // fit. With n = 3 there are five columns and the last lies 4 * xs away. Those products
            // serve only as a range check and are then dropped.
            if (!narrow(BigInt(xs), out.column_step.x, "OASIS repetition x offset") ||
                !narrow(BigInt(ys), out.row_step.y, "OASIS repetition y offset") ||
                !narrow(BigInt(xs) * (n + 1), unused, "OASIS repetition x offset") ||
                !narrow(BigInt(ys) * (m + 1), unused, "OASIS repetition y offset"))
                return false;
        } else {
            // Type 8 spans the grid with two free vectors, so either step may have both an x and a
            // y part, unlike type 1 where columns run along x and rows along y.
            OasisDelta a;
            OasisDelta b;
            if (!read_oasis_general_delta(input, a, error) || !read_oasis_general_delta(input, b, error)) return false;
            if (!narrow(a.x, out.column_step.x, "OASIS repetition x offset") ||
                !narrow(a.y, out.column_step.y, "OASIS repetition y offset") ||
                !narrow(b.x, out.row_step.x, "OASIS repetition x offset") ||
                !narrow(b.y, out.row_step.y, "OASIS repetition y offset"))
                return false;
        }
    } else if (type == 2 || type == 3 || type == 9) {
        out.kind = Repetition::Grid;
        out.columns = static_cast<std::uint32_t>(n + 2);
        // A single line of copies is a grid with one row, and row_step keeps the value it got from
        // the reset above.
        out.rows = 1;
        if (type == 9) {
            OasisDelta a;
            if (!read_oasis_general_delta(input, a, error)) return false;
            if (!narrow(a.x, out.column_step.x, "OASIS repetition x offset") ||
                !narrow(a.y, out.column_step.y, "OASIS repetition y offset"))
                return false;
        } else {
            std::uint64_t s = 0;
            if (!read_oasis_unsigned(input, s, error, "OASIS repetition space")) return false;
            if (!narrow(BigInt(s), type == 2 ? out.column_step.x : out.column_step.y, "OASIS repetition offset"))
                return false;
        }
    } else {
        out.kind = Repetition::Explicit;
        // Types 5, 7 and 11 store their spaces in units of this factor. The others keep 1, so the
        // same multiplication serves them all.
        std::uint64_t grid = 1;
        if ((type == 5 || type == 7 || type == 11) &&
            !read_oasis_unsigned(input, grid, error, "OASIS repetition grid"))
            return false;
        // The count comes from the input, so the first reservation is capped and the vector grows
        // as displacements are actually read.
        out.displacements.reserve(std::min<std::uint64_t>(n + 2, 4096));
        out.displacements.push_back(IntVector{0, 0});
        // These accumulate the displacement from the original. They are BigInt because one space
        // times the grid can take up to 128 bits; every partial sum must still fit int64.
        BigInt sx = 0;
        BigInt sy = 0;
        // There are n + 2 copies, the first is the original, and so n + 1 spaces follow. Hence the
        // loop includes i = n.
        for (std::uint64_t i = 0; i <= n; ++i) {
            IntVector point{0, 0};
            // Types 4 and 5 advance along x, 6 and 7 along y, and 10 and 11 by general deltas.
            // Type 5 with n = 1, grid 10 and spaces 3 and 4 gives x = 0, 30, 70.
            if (type <= 7) {
                std::uint64_t s = 0;
                if (!read_oasis_unsigned(input, s, error, "OASIS repetition space")) return false;
                (type <= 5 ? sx : sy) += BigInt(s) * grid;
                if (!narrow(sx, point.x, "OASIS repetition offset") || !narrow(sy, point.y, "OASIS repetition offset"))
                    return false;
            } else {
                OasisDelta d;
                if (!read_oasis_general_delta(input, d, error)) return false;
                sx += d.x * grid;
                sy += d.y * grid;
                if (!narrow(sx, point.x, "OASIS repetition x offset") ||
                    !narrow(sy, point.y, "OASIS repetition y offset"))
                    return false;
            }
            out.displacements.push_back(point);
        }
    }
    return true;
}

}  // namespace

// Type 0 stands for the previous repetition, which is kept in `modal`. After a success `modal` and
// `out` share one constant object, so reusing a large explicit list costs a pointer and not a
// copy.
bool parse_oasis_repetition_shared(InputStream& input, std::shared_ptr<const Repetition>& modal,
                                   std::shared_ptr<const Repetition>& out, ErrorHandler& error) {
    std::uint64_t type = 0;
    if (!read_oasis_unsigned(input, type, error, "OASIS repetition type")) return false;
    if (type > 11) {
        error.error("OASIS repetition type exceeds 11");
        return false;
    }
    if (type == 0) {
        if (!modal) return set_undefined_modal_variable_error(error, "repetition");
        out = modal;
        return true;
    }
    // Parsing goes into a new object, so after a failure `modal` still holds the earlier
    // repetition, and others who share that one never see it change.
    auto fresh = std::make_shared<Repetition>();
    if (!parse_repetition_body(input, type, *fresh, error)) return false;
    // The copy into `modal` must come before the move, which leaves `fresh` empty.
    modal = fresh;
    out = std::move(fresh);
    return true;
}

// The same parse for callers that keep plain values: the modal repetition goes into a shared
// pointer for the call and is copied back afterwards. On success `shared` is never null, because
// type 0 needs an earlier repetition and the other types set a new one. After a failure `modal`
// and `out` are untouched.
bool parse_oasis_repetition(InputStream& input, std::optional<Repetition>& modal, Repetition& out,
                            ErrorHandler& error) {
    std::shared_ptr<const Repetition> shared;
    if (modal) shared = std::make_shared<Repetition>(*modal);
    std::shared_ptr<const Repetition> result;
    if (!parse_oasis_repetition_shared(input, shared, result, error)) return false;
    out = *result;
    modal = *shared;
    return true;
}

// Writers.

bool write_oasis_varint_bits(OutputStream& output, std::uint64_t value, unsigned bits, std::uint8_t info,
                             ErrorHandler& error, std::string_view what) {
    std::uint8_t bytes[11];
    unsigned size = 0;
    const unsigned first_bits = 7 - bits;
    // The caller's info must fit in `bits` bits, or it would run into the value placed above it.
    std::uint8_t first = static_cast<std::uint8_t>(info | ((value & ((1u << first_bits) - 1u)) << bits));
    std::uint64_t rest = value >> first_bits;
    bytes[size++] = first;
    while (rest != 0) {
        // The continuation bit is added to a byte only once another is known to follow, so the
        // encoding has no padding. The value 300 with no info bits starts as 0x2C, has 2 left
        // over, and becomes 0xAC 0x02.
        bytes[size - 1] |= 0x80;
        bytes[size++] = static_cast<std::uint8_t>(rest & 0x7F);
        rest >>= 7;
    }
    return output.write_bytes(bytes, size, error, what);
}

bool write_oasis_unsigned(OutputStream& output, std::uint64_t value, ErrorHandler& error, std::string_view what) {
    return write_oasis_varint_bits(output, value, 0, 0, error, what);
}

// Adding one before negating keeps INT64_MIN in range: it becomes 2^63 - 1, and the last one is
// added back in unsigned arithmetic to give 2^63.
bool write_oasis_signed(OutputStream& output, std::int64_t value, ErrorHandler& error, std::string_view what) {
    const std::uint64_t magnitude =
        value < 0 ? static_cast<std::uint64_t>(-(value + 1)) + 1 : static_cast<std::uint64_t>(value);
    return write_oasis_varint_bits(output, magnitude, 1, value < 0 ? 1 : 0, error, what);
}

bool write_oasis_byte(OutputStream& output, std::uint8_t value, ErrorHandler& error, std::string_view what) {
    return output.write_bytes(&value, 1, error, what);
}

// Bit 0 of the mask asks for the layer and bit 1 for the datatype, in that order. A mask with
// neither bit writes nothing and succeeds.
bool write_oasis_layer_datatype(OutputStream& output, unsigned mask, Layer layer, ErrorHandler& error) {
    if ((mask & 1) && !write_oasis_unsigned(output, layer.layer, error, "OASIS geometry layer")) return false;
    if ((mask & 2) && !write_oasis_unsigned(output, layer.datatype, error, "OASIS geometry datatype")) return false;
    return true;
}

// The size is checked before anything goes out. An empty string is just a length of 0, with no
// second write.
bool write_oasis_bytes(OutputStream& output, std::string_view bytes, ErrorHandler& error, std::string_view what) {
    if (bytes.size() > oasis_max_string) {
        error.error(std::string(what) + " exceeds the configured size bound");
        return false;
    }
    if (!write_oasis_unsigned(output, bytes.size(), error, std::string(what) + " length")) return false;
    return bytes.empty() ||
           output.write_bytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), error, what);
}

bool write_oasis_name_table(OutputStream& output, const std::map<std::string, std::uint64_t>& table,
                            std::uint64_t record_id, std::uint64_t& offset, std::string_view label,
                            ErrorHandler& error) {
    // An empty table writes nothing and leaves `offset` as the caller set it; otherwise it becomes
    // the offset of the first record.
    if (table.empty()) return true;
    offset = output.byte_count;
    const std::string record_label = std::string(label) + " record";
    const std::string string_label = std::string(label) + " string";
    const std::string reference_label = std::string(label) + " reference";
    // The map hands out names in sorted order, which need not be the order of their numbers, so
    // each record carries its reference number explicitly.
    for (const auto& [name, reference] : table) {
        if (!write_oasis_unsigned(output, record_id, error, record_label) ||
            !write_oasis_bytes(output, name, error, string_label) ||
            !write_oasis_unsigned(output, reference, error, reference_label))
            return false;
    }
    return true;
}

bool encode_oasis_ieee(const Rational& value, unsigned exponent_bits, unsigned fraction_bits, std::uint64_t& bits,
                       ErrorHandler& error, std::uint64_t position) {
    // Only values that the format holds exactly are encoded: the nearest double (or float) is
    // taken and decoded again, and must give back the same ratio.
    const double nearest = value.to_double();
    if (exponent_bits == 8) {
        const float single = static_cast<float>(nearest);
        std::uint32_t raw = 0;
        std::memcpy(&raw, &single, sizeof raw);
        bits = raw;
    } else {
        std::memcpy(&bits, &nearest, sizeof bits);
    }
    // The trial decode reports into a scratch handler, so the caller gets one message only. For
    // 1/3 the nearest double decodes to a ratio over a power of two, the comparison fails, and the
    // value is refused.
    Rational back;
    ErrorHandler scratch;
    if (!decode_oasis_ieee(bits, exponent_bits, fraction_bits, back, scratch, position) || !(back == value)) {
        set_layout_error_at_byte(error, position, "OASIS real", "value is not exactly representable");
        return false;
    }
    return true;
}

// The caller picks a type that suits the value. Types 0 to 5 write magnitudes only, so the sign
// lives in the type, odd for negative. Types 0 and 1 write just the numerator and 2 and 3 just the
// denominator, so these need a denominator of 1 and a numerator of 1 or -1 respectively.
bool write_oasis_real(OutputStream& output, const Rational& value, unsigned type, ErrorHandler& error) {
    const std::uint64_t start = output.byte_count;
    if (!write_oasis_unsigned(output, type, error, "OASIS real type")) return false;
    const BigInt magnitude = abs_big(value.numerator);
    auto as_u64 = [&](const BigInt& v, std::uint64_t& out) {
        if (v < 0 || v >= two_to_64()) {
            set_layout_error_at_byte(error, start, "OASIS real", "value exceeds the supported range");
            return false;
        }
        out = static_cast<std::uint64_t>(v);
        return true;
    };
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    switch (type) {
        case 0:
        case 1:
            return as_u64(magnitude, a) && write_oasis_unsigned(output, a, error, "OASIS integer real");
        case 2:
        case 3:
            return as_u64(value.denominator, a) && write_oasis_unsigned(output, a, error, "OASIS reciprocal real");
        case 4:
        case 5:
            // Both parts are converted before either is written, so a value out of range does not
            // leave half a ratio behind the type.
            return as_u64(magnitude, a) && as_u64(value.denominator, b) &&
                   write_oasis_unsigned(output, a, error, "OASIS ratio numerator") &&
                   write_oasis_unsigned(output, b, error, "OASIS ratio denominator");
        default: {
            const unsigned size = type == 6 ? 4 : 8;
            std::uint64_t bits = 0;
            if (!(type == 6 ? encode_oasis_ieee(value, 8, 23, bits, error, start)
                            : encode_oasis_ieee(value, 11, 52, bits, error, start)))
                return false;
            std::uint8_t raw[8];
            // Lowest byte first by shifts, the order in which read_oasis_real puts them together
            // again.
            for (unsigned i = 0; i < size; ++i) raw[i] = static_cast<std::uint8_t>(bits >> (8 * i));
            return output.write_bytes(raw, size, error, type == 6 ? "OASIS float real" : "OASIS double real");
        }
    }
}

// Writes the double's own bits as a type 7 real, with no detour through a ratio. Infinities and
// NaNs are turned away before any byte is written, as decode_oasis_ieee would not read them back.
bool write_oasis_double(OutputStream& output, double value, ErrorHandler& error, std::string_view what) {
    if (!std::isfinite(value)) {
        error.error(std::string(what) + " must be finite");
        return false;
    }
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    std::uint8_t raw[8];
    for (unsigned i = 0; i < 8; ++i) raw[i] = static_cast<std::uint8_t>(bits >> (8 * i));
    return write_oasis_unsigned(output, 7, error, "OASIS real type") && output.write_bytes(raw, 8, error, what);
}

// Applies the rule that check_oasis_string_kind has for kind 'n': at least one character, all from
// 0x21 to 0x7E.
bool validate_oasis_name(const std::string& name, ErrorHandler& error, std::string_view what) {
    if (name.empty()) {
        error.error(std::string(what) + " must not be empty");
        return false;
    }
    for (const char c : name) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x21 || b > 0x7E) {
            error.error(std::string(what) + " contains characters outside the OASIS n-string range");
            return false;
        }
    }
    return true;
}

// Gathers the property names and the string values, one level into arrays, and the sets merge
// repeats. Names must be valid n-strings; the string values are taken as they are, and values of
// other types are passed over. A null pointer means no properties and succeeds. The sets may be
// partly filled after a failure.
bool collect_oasis_property_strings(const std::shared_ptr<Properties>& properties, std::set<std::string>& names,
                                    std::set<std::string>& strings, ErrorHandler& error) {
    if (!properties) return true;
    for (const auto& [name, values] : properties->data) {
        if (!validate_oasis_name(name, error, "OASIS property name")) return false;
        names.insert(name);
        for (const PropertyValue& value : values) {
            if (const auto* text = std::get_if<std::string>(&value)) strings.insert(*text);
            if (const auto* array = std::get_if<std::vector<PropertyScalar>>(&value))
                for (const PropertyScalar& item : *array)
                    if (const auto* s = std::get_if<std::string>(&item)) strings.insert(*s);
        }
    }
    return true;
}

// Finds the direction number and magnitude for a step that lies on an axis or, if `octangular` is
// set, on a diagonal: (-7, 7) gives direction 5 and magnitude 7. A zero step becomes direction 0
// with magnitude 0.
bool encode_oasis_direction_delta(const BigInt& dx, const BigInt& dy, bool octangular, unsigned& direction,
                                  std::uint64_t& magnitude, ErrorHandler& error, std::string_view what,
                                  std::uint64_t position) {
    BigInt m;
    if (dy == 0) {
        direction = dx >= 0 ? 0 : 2;
        m = abs_big(dx);
    } else if (dx == 0) {
        direction = dy > 0 ? 1 : 3;
        m = abs_big(dy);
    } else if (!octangular) {
        set_layout_error_at_byte(error, position, what, "delta is not Manhattan");
        return false;
    } else if (abs_big(dx) != abs_big(dy)) {
        set_layout_error_at_byte(error, position, what, "delta is not octangular");
        return false;
    } else {
        // Both components are nonzero and equal in size here, so the two signs alone select the
        // quadrant.
        direction = dx > 0 ? (dy > 0 ? 4 : 7) : (dy > 0 ? 5 : 6);
        m = abs_big(dx);
    }
    if (m >= two_to_64()) {
        set_layout_error_at_byte(error, position, what, "delta magnitude exceeds supported range");
        return false;
    }
    magnitude = static_cast<std::uint64_t>(m);
    return true;
}

namespace {

// Encodes value with `bits` info bits below it; returns the byte count (at most 10).
unsigned encode_oasis_varint(std::uint8_t* bytes, std::uint64_t value, unsigned bits, std::uint8_t info) {
    // The same layout as write_oasis_varint_bits, but into memory, so the two must stay in step.
    // The caller provides room for ten bytes: a full 64-bit value with four info bits has 61 bits
    // after the first byte, which take nine more.
    unsigned size = 0;
    const unsigned first_bits = 7 - bits;
    bytes[size++] = static_cast<std::uint8_t>(info | ((value & ((1u << first_bits) - 1u)) << bits));
    std::uint64_t rest = value >> first_bits;
    while (rest != 0) {
        bytes[size - 1] |= 0x80;
        bytes[size++] = static_cast<std::uint8_t>(rest & 0x7F);
        rest >>= 7;
    }
    return size;
}

unsigned encode_oasis_signed(std::uint8_t* bytes, std::int64_t value) {
    const std::uint64_t magnitude =
        value < 0 ? static_cast<std::uint64_t>(-(value + 1)) + 1 : static_cast<std::uint64_t>(value);
    return encode_oasis_varint(bytes, magnitude, 1, value < 0 ? 1 : 0);
}

// The difference of two int64 coordinates is at most 2^64 - 1 in size, so after the sign is
// removed the cast loses nothing.
std::uint64_t magnitude_of(Int128 v) { return static_cast<std::uint64_t>(v < 0 ? -v : v); }

// The general delta of two coordinates' difference, which always fits the 64-bit magnitudes:
// the same bytes as the exact form below, without its big integers.
bool write_coordinate_delta(OutputStream& output, Int128 dx, Int128 dy, ErrorHandler& error) {
    std::uint8_t bytes[20];
    unsigned size = 0;
    const char* what = "OASIS general delta";
    if (dy == 0) {
        // The info value is the direction doubled, which leaves bit 0 clear as the mark of the
        // short form: 4 stands for direction 2, and in the next branch 2 and 6 stand for
        // directions 1 and 3.
        size = encode_oasis_varint(bytes, magnitude_of(dx), 4, dx >= 0 ? 0 : 4);
    } else if (dx == 0) {
        size = encode_oasis_varint(bytes, magnitude_of(dy), 4, dy > 0 ? 2 : 6);
    } else if (magnitude_of(dx) == magnitude_of(dy)) {
        const unsigned direction = dx > 0 ? (dy > 0 ? 4 : 7) : (dy > 0 ? 5 : 6);
        size = encode_oasis_varint(bytes, magnitude_of(dx), 4, static_cast<std::uint8_t>(direction * 2));
    } else {
        // Bit 0 is set to mark the two-integer form, and bit 1 is the sign of x. The step (-5, 4)
        // becomes 0x17 and then 0x08. The x part is written out before the buffer is used again
        // for y.
        const unsigned x_size = encode_oasis_varint(bytes, magnitude_of(dx), 2, dx < 0 ? 3 : 1);
        if (!output.write_bytes(bytes, x_size, error, "OASIS general delta x")) return false;
        size = encode_oasis_varint(bytes, magnitude_of(dy), 1, dy < 0 ? 1 : 0);
        what = "OASIS general delta y";
    }
    return output.write_bytes(bytes, size, error, what);
}

}  // namespace

bool write_oasis_general_delta(OutputStream& output, const BigInt& dx, const BigInt& dy, ErrorHandler& error) {
    const std::uint64_t start = output.byte_count;
    ErrorHandler scratch;
    unsigned direction = 0;
    std::uint64_t magnitude = 0;
    // Tries the short form first and lets its refusal go to the scratch handler, because a step
    // off the eight directions is no error here. If the magnitude was the reason, the test below
    // reports it to the caller.
    if (encode_oasis_direction_delta(dx, dy, true, direction, magnitude, scratch, "OASIS general delta", start))
        return write_oasis_varint_bits(output, magnitude, 4, static_cast<std::uint8_t>(direction * 2), error,
                                       "OASIS general delta");
    const BigInt ax = abs_big(dx);
    const BigInt ay = abs_big(dy);
    // Both magnitudes are tested before the first byte is written, so a refusal leaves no lone x
    // behind.
    if (ax >= two_to_64() || ay >= two_to_64()) {
        set_layout_error_at_byte(error, start, "OASIS general delta", "delta magnitude exceeds supported range");
        return false;
    }
    return write_oasis_varint_bits(output, static_cast<std::uint64_t>(ax), 2, dx < 0 ? 3 : 1, error,
                                   "OASIS general delta x") &&
           write_oasis_varint_bits(output, static_cast<std::uint64_t>(ay), 1, dy < 0 ? 1 : 0, error,
                                   "OASIS general delta y");
}

// Writes two signed integers straight through write_raw. byte_count is advanced here by hand, and
// only after each write succeeds, so `before` is the offset of the item that failed.
bool write_oasis_xy(OutputStream& output, std::int64_t x, std::int64_t y, ErrorHandler& error, std::string_view what) {
    // The item names of a failed write are made only when the write fails.
    std::uint8_t bytes[10];
    std::uint64_t before = output.byte_count;
    unsigned size = encode_oasis_signed(bytes, x);
    if (!output.write_raw(bytes, size, error)) {
        // Adds a message of its own only if write_raw has not already raised the handler to error
        // level, so a more exact message is not followed by a general one.
        if (error.level < ErrorHandler::error_level)
            set_layout_error_at_byte(error, before, std::string(what) + " x", "write failed");
        return false;
    }
    output.byte_count += size;
    before = output.byte_count;
    size = encode_oasis_signed(bytes, y);
    if (!output.write_raw(bytes, size, error)) {
        if (error.level < ErrorHandler::error_level)
            set_layout_error_at_byte(error, before, std::string(what) + " y", "write failed");
        return false;
    }
    output.byte_count += size;
    return true;
}

// Writes the steps between points as a type 4 list. The first point itself is not written, so the
// reader sees the list relative to it. A single point in an open list becomes a count of 0.
bool write_oasis_point_list(OutputStream& output, const std::vector<IntVector>& points, bool closed,
                            std::uint64_t max_points, ErrorHandler& error) {
    const std::uint64_t start = output.byte_count;
    if (points.empty()) {
        set_layout_error_at_byte(error, start, "OASIS point list", "missing origin point");
        return false;
    }
    std::uint64_t count = points.size();
    // Readers close a polygon themselves, so a repeated first point at the end is dropped. A
    // square given as five points counts as four and is written as three deltas.
    if (closed && count > 1 && points.back() == points.front()) --count;
    if (closed && count <= 2) {
        set_layout_error_at_byte(error, start, "OASIS point list", "polygon has fewer than three vertices");
        return false;
    }
    // The bound applies to the points including the first, while the count written next is that of
    // the deltas, one fewer.
    if (count > max_points) {
        set_layout_error_at_byte(error, start, "OASIS point list", "point count exceeds configured bound");
        return false;
    }
    if (!write_oasis_byte(output, 4, error, "OASIS point-list type") ||
        !write_oasis_unsigned(output, count - 1, error, "OASIS point-list count"))
        return false;
    for (std::uint64_t i = 1; i < count; ++i) {
        // The difference of two int64 values can need 65 bits, so it is taken in 128-bit
        // arithmetic.
        const Int128 dx = static_cast<Int128>(points[i].x) - points[i - 1].x;
        const Int128 dy = static_cast<Int128>(points[i].y) - points[i - 1].y;
        if (!write_coordinate_delta(output, dx, dy, error)) return false;
    }
    return true;
}

}  // namespace zolt::layout

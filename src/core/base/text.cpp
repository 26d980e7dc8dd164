/*
 * Turns byte strings into printable or encoded forms and back, and checks UTF-8. The two escapers
 * are templates that hand finished pieces to a sink, so one loop serves both the stream and the
 * string overloads. UTF-8 is parsed in two ways: utf8_valid rests on utf8_sequence_length, which
 * rebuilds the code point, while utf8_shown compares byte ranges and so also learns where a broken
 * sequence stops. No state is kept between calls.
 */
#include "core/base/text.h"

#include <charconv>
#include <cstdint>
#include <cmath>

namespace zolt {

namespace {

const char base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decoding table for '+' (0x2B) to '{' (0x7B); characters of that range outside the
// alphabet decode as 0.
constexpr unsigned char decode_first = 0x2B;
constexpr unsigned char decode_last = 0x7B;

// Gives the 6-bit value of one character: 'A' is 0, 'a' is 26, '0' is 52. The final 0 covers
// whatever else the range check in base64_decode lets through, such as '-' or an '=' in mid-text.
unsigned decode_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return 0;
}

const char hex_digits[] = "0123456789abcdef";

// The sink gets a pointer to a literal or a local buffer plus a length, and must use the bytes
// before it returns.
template <class Sink>
void escape_string(std::string_view text, Sink&& put) {
    // The bytes are taken as unsigned: as a negative signed char, a byte from 0x80 up would make c
    // >> 4 index before hex_digits.
    for (unsigned char c : text) {
        if (c == '\\') {
            put("\\\\", 2);
        } else if (c == '"') {
            put("\\\"", 2);
        } else if (c < 0x20 || c > 0x7E) {
            char code[4] = {'\\', 'x', hex_digits[c >> 4], hex_digits[c & 15]};
            put(code, 4);
        } else {
            char plain = static_cast<char>(c);
            put(&plain, 1);
        }
    }
}

template <class Sink>
void escape_xml(std::string_view text, Sink&& put) {
    for (unsigned char c : text) {
        switch (c) {
            case '"': put("&quot;", 6); break;
            case '&': put("&amp;", 5); break;
            case '\'': put("&apos;", 6); break;
            case '<': put("&lt;", 4); break;
            case '>': put("&gt;", 4); break;
            default:
                if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') {
                    char plain = static_cast<char>(c);
                    put(&plain, 1);
                }
        }
    }
}

bool ends_with(std::string_view name, std::string_view suffix) {
    // The size test comes first: for a shorter name the subtraction would wrap and substr would
    // throw.
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes fill 24 bits, cut into four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22,
        // 5 and 46, hence "TWFu".
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                     static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(base64_alphabet[v >> 18]);
        out.push_back(base64_alphabet[(v >> 12) & 63]);
        out.push_back(base64_alphabet[(v >> 6) & 63]);
        out.push_back(base64_alphabet[v & 63]);
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out.push_back(base64_alphabet[v >> 18]);
        out.push_back(base64_alphabet[(v >> 12) & 63]);
        out.append("==");
    } else if (rest == 2) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8;
        out.push_back(base64_alphabet[v >> 18]);
        out.push_back(base64_alphabet[(v >> 12) & 63]);
        out.push_back(base64_alphabet[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

std::string base64_decode(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    std::size_t n = text.size();
    // One character left over holds only 6 bits, less than a byte, so such a length is refused.
    // The range check below also runs over the whole text before any output, so a refused text
    // gives no partial result.
    if (n % 4 == 1) return {};
    for (unsigned char c : text)
        if (c < decode_first || c > decode_last) return {};
    std::string out;
    out.reserve(3 * (n / 4) + (n % 4 == 2 ? 1 : n % 4 == 3 ? 2 : 0));
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        unsigned v = decode_value(text[i]) << 18 | decode_value(text[i + 1]) << 12 |
                     decode_value(text[i + 2]) << 6 | decode_value(text[i + 3]);
        out.push_back(static_cast<char>(v >> 16));
        out.push_back(static_cast<char>((v >> 8) & 255));
        out.push_back(static_cast<char>(v & 255));
    }
    // Two characters left hold one byte and three hold two; the spare low bits are dropped
    // whatever they are, so "TQ" and "TR" both give "M".
    if (n - i == 2) {
        unsigned v = decode_value(text[i]) << 18 | decode_value(text[i + 1]) << 12;
        out.push_back(static_cast<char>(v >> 16));
    } else if (n - i == 3) {
        unsigned v = decode_value(text[i]) << 18 | decode_value(text[i + 1]) << 12 | decode_value(text[i + 2]) << 6;
        out.push_back(static_cast<char>(v >> 16));
        out.push_back(static_cast<char>((v >> 8) & 255));
    }
    return out;
}

void xml_escape(std::string_view text, std::ostream& out) {
    escape_xml(text, [&out](const char* s, std::size_t n) { out.write(s, static_cast<std::streamsize>(n)); });
}

void xml_escape(std::string_view text, std::string& out) {
    escape_xml(text, [&out](const char* s, std::size_t n) { out.append(s, n); });
}

void write_escaped_string(std::string_view text, std::ostream& out) {
    // Raw writes only, so the stream's formatting flags are never touched.
    escape_string(text, [&out](const char* s, std::size_t n) { out.write(s, static_cast<std::streamsize>(n)); });
}

void write_escaped_string(std::string_view text, std::string& out) {
    escape_string(text, [&out](const char* s, std::size_t n) { out.append(s, n); });
}

bool is_oasis_file(std::string_view name) {
    return ends_with(name, ".oas") || ends_with(name, ".OAS") || ends_with(name, ".oasis") ||
           ends_with(name, ".OASIS");
}

void print_double(std::string& out, double value) {
    if (std::isnan(value)) {
        out.append(std::signbit(value) ? "-nan" : "nan");
        return;
    }
    // Six significant digits need far less than 32 characters, even for -1.23457e-308, so to_chars
    // does not run out of room. It writes no terminating zero; the end pointer gives the length.
    char buffer[32];
    auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, 6);
    out.append(buffer, result.ptr);
}

// Takes the length from the first byte, gathers the payload bits, then judges the code point. E2
// 82 AC builds up 0x2, 0x82, 0x20AC, which is at least 0x800, so the answer is 3. C0 80 gives 0,
// below the minimum 0x80, and is refused as overlong.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char b = s[i];
    if (b < 0x80) return 1;
    std::size_t length;
    std::uint32_t value, minimum;
    if ((b & 0xe0) == 0xc0) {
        length = 2, value = b & 0x1f, minimum = 0x80;
    } else if ((b & 0xf0) == 0xe0) {
        length = 3, value = b & 0x0f, minimum = 0x800;
    } else if ((b & 0xf8) == 0xf0) {
        length = 4, value = b & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    // Comparing with the bytes left cannot wrap while i < size; a sequence cut off by the end of
    // the text counts as malformed.
    if (length > text.size() - i) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((s[i + k] & 0xc0) != 0x80) return 0;
        value = (value << 6) | (s[i + k] & 0x3f);
    }
    if (value < minimum || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return 0;
    return length;
}

bool utf8_valid(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        const std::size_t length = utf8_sequence_length(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

namespace {

std::string utf8_shown(std::string_view text, bool escaped) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::string out;
    out.reserve(n);
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = s[i];
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        // The bytes a sequence needs after its first, and the range its second byte must lie in
        // (every later one lies in 80 to BF): what excludes overlongs, surrogates and values
        // above U+10FFFF.
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xbf;
        if (b >= 0xc2 && b <= 0xdf) {
            length = 1;
        } else if (b >= 0xe0 && b <= 0xef) {
            length = 2;
            if (b == 0xe0) low = 0xa0;
            if (b == 0xed) high = 0x9f;
        } else if (b >= 0xf0 && b <= 0xf4) {
            length = 3;
            if (b == 0xf0) low = 0x90;
            if (b == 0xf4) high = 0x8f;
        }
        // k counts the bytes accepted so far, the first included, and stops at the first misfit.
        // For E2 82 41 it ends at 2: those two bytes form one broken part and 41 is read afresh as
        // 'A'. For ED A0 80 it stays 1, so the three bytes are replaced one by one.
        std::size_t k = 1;
        while (k <= length && i + k < n && s[i + k] >= (k == 1 ? low : 0x80) && s[i + k] <= (k == 1 ? high : 0xbf))
            ++k;
        // The length test is needed because a byte that can start no sequence also ends with k ==
        // length + 1, that is 1 == 0 + 1.
        if (length > 0 && k == length + 1) {
            out.append(text.substr(i, k));
        } else if (escaped) {
            static constexpr char digits[] = "0123456789abcdef";
            for (std::size_t j = i; j < i + k; ++j) {
                out += "\\x";
                out += digits[s[j] >> 4];
                out += digits[s[j] & 15];
            }
        } else {
            // The longest start of a sequence that could still have become one gives one U+FFFD.
            out += "\xef\xbf\xbd";
        }
        i += k;
    }
    return out;
}

}  // namespace

std::string utf8_replaced(std::string_view text) { return utf8_shown(text, false); }

std::string utf8_escaped(std::string_view text) { return utf8_shown(text, true); }

}  // namespace zolt

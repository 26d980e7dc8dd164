#pragma once
// Small text routines on byte strings (texts are UTF-8 bytes): Base64 for JSON documents,
// XML escaping for SVG and HTML, the quoted form of texts inside repr forms, and the
// test whether an output file name asks for OASIS.
#include <ostream>
#include <string>
#include <string_view>

namespace zolt {

// Standard Base64 (RFC 4648) with "=" padding and no line breaks.
std::string base64_encode(std::string_view bytes);
// Lenient decoding: trailing "=" ignored, characters outside '+'..'{' give an empty result,
// characters inside that range but outside the alphabet count as 0.
std::string base64_decode(std::string_view text);

// Escapes the five XML specials and drops control bytes other than tab, LF and CR.
void xml_escape(std::string_view text, std::ostream& out);
void xml_escape(std::string_view text, std::string& out);

// Quoted-text body (without the surrounding quotes): backslash and double quote escaped,
// bytes outside 0x20..0x7E as \xNN in lower-case hexadecimal.
void write_escaped_string(std::string_view text, std::ostream& out);
void write_escaped_string(std::string_view text, std::string& out);

// True for names ending in ".oas", ".OAS", ".oasis" or ".OASIS" (exact case).
bool is_oasis_file(std::string_view name);

// A double as a default-formatted output stream writes it (six significant digits, %g
// rules), independent of the process locale.
void print_double(std::string& out, double value);

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool utf8_valid(std::string_view text);

// Length of the well-formed UTF-8 sequence that starts at text[i] (i < size), 0 when none does
// (a stray byte, an overlong form, a surrogate or a code point past U+10FFFF).
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

// `text` with each maximal part that is not well-formed UTF-8 replaced by U+FFFD, as Python
// decodes bytes with errors="replace".
std::string utf8_replaced(std::string_view text);
// The same with each byte of such a part written as \xhh, as errors="backslashreplace" does.
std::string utf8_escaped(std::string_view text);

}  // namespace zolt

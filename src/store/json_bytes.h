#pragma once
// Bytes that are not UTF-8 in the strings of a JSON document. Names and texts read from layout
// files may hold any bytes; MessagePack keeps them as they are, JSON text cannot. There each byte
// that is not part of well-formed UTF-8 is written as one of the escapes \udc80 to \udcff (the
// code point Python's "surrogateescape" gives it): a lone low surrogate, which no text has, which
// the JSON library never writes and refuses to read, so no document written before holds one and
// no text a user wrote can be taken for one.
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zolt {

// The compact JSON text of `document`, made by `dump`, with the bytes above escaped. `dump(value,
// strict)` makes the text; strict, it throws the JSON library's type error at a string that is
// not UTF-8 (its error handler "strict"), which is the only case that walks the document: its
// strings are then changed (`document` is being written and may be left so) and `dump` is called
// again. `ask` is called every so many values of that walk and may throw to stop it.
std::string json_text_keeping_bytes(nlohmann::json& document,
                                    const std::function<std::string(const nlohmann::json&, bool)>& dump,
                                    const std::function<void()>& ask);

// The reading side, in two steps around the parser. `json_text_marking_bytes` gives the text to
// parse in place of `text`, each lone escape \udc80 to \udcff replaced by `mark` (a character the
// text holds in no form) and the byte's two hex digits; it returns false, and leaves `out` and
// `mark` empty, for a text without such an escape, to be parsed as it is.
bool json_text_marking_bytes(std::string_view text, std::string& out, std::string& mark);
// Then every mark and its two hex digits, in the strings and the keys of the parsed document,
// become the byte they name.
void json_restore_bytes(nlohmann::json& document, const std::string& mark);

}  // namespace zolt

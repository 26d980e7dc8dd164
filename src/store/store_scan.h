#pragma once
// Depth checks run over a whole document before the JSON library parses it: its MessagePack
// reader (and every later walk over the value) recurses once per nesting level, so a small
// hostile document of deeply nested arrays could otherwise exhaust the stack.
#include <cstddef>
#include <string>
#include <string_view>

namespace zolt {

// JSON text. On success `end` is the offset just past the first complete array or object
// (stream-extraction semantics: what follows is not read), or the whole length when the
// text does not start with one or is cut short (the parser then reports it). False, with
// `problem` set, when the first value nests deeper than `max_depth`.
bool scan_json_text(std::string_view text, unsigned max_depth, std::size_t& end, std::string& problem);

// MessagePack: false, with `problem` set, when the first value nests deeper than
// `max_depth`. Truncation and other faults are left to the strict reader.
bool scan_msgpack(std::string_view bytes, unsigned max_depth, std::string& problem);

// CBOR, the same way (definite and indefinite lengths; tags are left to the reader, which
// refuses them).
bool scan_cbor(std::string_view bytes, unsigned max_depth, std::string& problem);

}  // namespace zolt

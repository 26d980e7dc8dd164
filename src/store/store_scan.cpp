/*
 * Measures how deeply a document nests by one pass over its raw text or bytes, without recursion
 * and without building values. JSON text needs just a bracket counter; the two binary formats keep
 * a stack holding the number of items still due in each open container, and the height of that
 * stack is the depth. False means excess depth and nothing else: malformed or truncated input
 * returns true, because the parser that runs afterwards reports it.
 */
#include "store/store_scan.h"

#include <cstdint>
#include <vector>

namespace zolt {

namespace {

std::string too_deep(unsigned max_depth) {
    return "Stored data nested too deeply (more than " + std::to_string(max_depth) + " levels).";
}

}  // namespace

// With max_depth 2, "[[1]] x" passes and sets `end` to 5, while "[[[" fails at its third bracket.
// Brackets inside strings do not count.
bool scan_json_text(std::string_view text, unsigned max_depth, std::size_t& end, std::string& problem) {
    end = text.size();
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    if (i == text.size() || (text[i] != '{' && text[i] != '[')) return true;
    // The first character examined is an opening bracket, so the count is at least 1 whenever a
    // closing one arrives and cannot wrap below zero.
    unsigned depth = 0;
    bool in_string = false;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            if (++depth > max_depth) {
                problem = too_deep(max_depth);
                return false;
            }
        } else if (c == '}' || c == ']') {
            // A mismatched bracket is the parser's to report; only the count matters here.
            if (--depth == 0) {
                end = i + 1;
                return true;
            }
        }
    }
    return true;
}

// The bytes 92 91 01 02 encode [[1], 2]. The stack goes from {2} to {1, 1} on the second byte,
// back to {1} after the 01, and is empty after the 02, which ends the scan.
bool scan_msgpack(std::string_view bytes, unsigned max_depth, std::string& problem) {
    // Items still to read in each open container (maps count keys and values).
    std::vector<std::uint64_t> open;
    std::size_t pos = 0;
    const std::size_t size = bytes.size();
    // Reads without moving `pos`, and returns false when the bytes run out. The bytes 01 02 with
    // width 2 give 258.
    auto big_endian = [&](std::size_t at, unsigned width, std::uint64_t& out) {
        if (at + width > size) return false;
        out = 0;
        for (unsigned k = 0; k < width; ++k) out = (out << 8) | static_cast<unsigned char>(bytes[at + k]);
        return true;
    };
    do {
        if (pos >= size) return true;  // cut short: the reader reports it
        unsigned char lead = static_cast<unsigned char>(bytes[pos++]);
        std::uint64_t skip = 0, children = 0, length = 0;
        bool container = false;
        // Small integers, nil and booleans are complete in their lead byte, so there is nothing to
        // skip.
        if (lead <= 0x7f || lead >= 0xe0 || lead == 0xc0 || lead == 0xc2 || lead == 0xc3) {
        } else if (lead >= 0x80 && lead <= 0x8f) {
            // The low four bits count pairs, and each pair is two items: 0x82 gives 4 children.
            container = true, children = 2ull * (lead & 0x0f);
        } else if (lead >= 0x90 && lead <= 0x9f) {
            container = true, children = lead & 0x0f;
        } else if (lead >= 0xa0 && lead <= 0xbf) {
            skip = lead & 0x1f;
        } else {
            switch (lead) {
                // `pos` still stands at the length field here, so `skip` has to cover that field
                // as well as the payload.
                case 0xc4: case 0xd9: if (!big_endian(pos, 1, length)) return true; skip = 1 + length; break;
                case 0xc5: case 0xda: if (!big_endian(pos, 2, length)) return true; skip = 2 + length; break;
                case 0xc6: case 0xdb: if (!big_endian(pos, 4, length)) return true; skip = 4 + length; break;
                // The extra 1 in the extension forms is the byte holding the extension type.
                case 0xc7: if (!big_endian(pos, 1, length)) return true; skip = 1 + 1 + length; break;
                case 0xc8: if (!big_endian(pos, 2, length)) return true; skip = 2 + 1 + length; break;
                case 0xc9: if (!big_endian(pos, 4, length)) return true; skip = 4 + 1 + length; break;
                case 0xca: skip = 4; break;
                case 0xcb: skip = 8; break;
                case 0xcc: case 0xd0: skip = 1; break;
                case 0xcd: case 0xd1: skip = 2; break;
                case 0xce: case 0xd2: skip = 4; break;
                case 0xcf: case 0xd3: skip = 8; break;
                case 0xd4: skip = 2; break;
                case 0xd5: skip = 3; break;
                case 0xd6: skip = 5; break;
                case 0xd7: skip = 9; break;
                case 0xd8: skip = 17; break;
                // Containers move `pos` past their count and leave `skip` at zero, because their
                // children are the next items to scan.
                case 0xdc: container = true; if (!big_endian(pos, 2, children)) return true; pos += 2; break;
                case 0xdd: container = true; if (!big_endian(pos, 4, children)) return true; pos += 4; break;
                case 0xde: container = true; if (!big_endian(pos, 2, children)) return true; pos += 2; children *= 2; break;
                case 0xdf: container = true; if (!big_endian(pos, 4, children)) return true; pos += 4; children *= 2; break;
                default: return true;  // 0xc1 is never used: the reader refuses it
            }
        }
        // Comparing with the remainder keeps `pos` at or below `size`; adding first could wrap for
        // a large length.
        if (skip > size - pos) return true;
        pos += skip;
        // An item is charged to its parent before its own count is pushed, since afterwards back()
        // would be the new container.
        if (!open.empty()) --open.back();
        // An empty container has no items to wait for, so it is not pushed and adds no depth.
        if (container && children > 0) {
            if (open.size() + 1 > max_depth) {
                problem = too_deep(max_depth);
                return false;
            }
            // A count beyond the bytes left is truncation, but the reader still descends into
            // every item it finds before it notices: keep scanning so the depth bound holds.
            open.push_back(children);
        }
        while (!open.empty() && open.back() == 0) open.pop_back();
    } while (!open.empty());
    return true;
}

bool scan_cbor(std::string_view bytes, unsigned max_depth, std::string& problem) {
    // Items still to read in each open container; indefinite ones wait for their break byte.
    constexpr std::uint64_t indefinite = ~std::uint64_t{0};
    std::vector<std::uint64_t> open;
    std::size_t pos = 0;
    const std::size_t size = bytes.size();
    do {
        if (pos >= size) return true;  // cut short: the reader reports it
        const unsigned char lead = static_cast<unsigned char>(bytes[pos++]);
        // The top three bits give the kind and the low five the argument or its width: 0x82 is
        // major 4, info 2, an array of two items.
        const unsigned major = lead >> 5;
        const unsigned info = lead & 0x1f;
        std::uint64_t argument = info;
        // Info 24 to 27 means that the argument follows in 1, 2, 4 or 8 bytes. In 19 01 00 the
        // info is 25, so two bytes are read and the argument is 256.
        if (info >= 24 && info <= 27) {
            const unsigned width = 1u << (info - 24);
            if (width > size - pos) return true;
            argument = 0;
            for (unsigned k = 0; k < width; ++k) argument = (argument << 8) | static_cast<unsigned char>(bytes[pos + k]);
            pos += width;
        } else if (info >= 28 && info < 31) {
            return true;  // reserved: the reader refuses it
        }
        if (major == 6) return true;  // tags are refused by the reader
        // The break byte is not charged to the parent, because the container it closes was already
        // charged when it opened.
        if (major == 7 && info == 31) {
            // A break closes the innermost indefinite container; anywhere else the reader fails.
            if (open.empty() || open.back() != indefinite) return true;
            open.pop_back();
        } else {
            std::uint64_t children = 0;
            // An indefinite string is a run of chunks up to a break, so it goes on the stack like
            // an array.
            const bool sized = major == 4 || major == 5 || ((major == 2 || major == 3) && info == 31);
            if (major == 2 || major == 3) {
                if (info != 31) {
                    if (argument > size - pos) return true;
                    pos += argument;
                }
            }
            // Counts beyond the bytes left only matter as "more than zero".
            const std::uint64_t count = argument > size ? size + 1 : argument;
            if (sized) children = info == 31 ? indefinite : (major == 5 ? 2 * count : count);
            // The indefinite marker must stay intact, since it is how the break byte recognises
            // its container.
            if (!open.empty() && open.back() != indefinite) --open.back();
            if (children > 0) {
                if (open.size() + 1 > max_depth) {
                    problem = too_deep(max_depth);
                    return false;
                }
                open.push_back(children);
            }
        }
        while (!open.empty() && open.back() == 0) open.pop_back();
    } while (!open.empty());
    return true;
}

}  // namespace zolt

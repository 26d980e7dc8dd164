#include "store/json_bytes.h"

#include <bitset>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "core/base/text.h"

namespace zolt {

namespace {

using json = nlohmann::json;

// The marks are private-use characters U+E000 to U+EFFF: three bytes, the first 0xEE.
constexpr unsigned mark_count = 0x1000;
constexpr unsigned char mark_lead = 0xee;
using MarkSet = std::bitset<mark_count>;

std::string mark_text(unsigned k) {
    const std::uint32_t code = 0xe000 + k;
    return {static_cast<char>(mark_lead), static_cast<char>(0x80 | ((code >> 6) & 0x3f)),
            static_cast<char>(0x80 | (code & 0x3f))};
}

// Which mark the three bytes at text[i] (the first 0xEE) would be.
std::size_t mark_index(std::string_view text, std::size_t i) {
    return (static_cast<unsigned char>(text[i + 1]) & 0x3fu) << 6 | (static_cast<unsigned char>(text[i + 2]) & 0x3fu);
}

// The first mark not in `used`, or empty when every one is (a text of all 4096 of them).
std::string free_mark(const MarkSet& used) {
    for (unsigned k = 0; k < mark_count; ++k)
        if (!used[k]) return mark_text(k);
    return {};
}

// Notes the marks `text` holds; true when it is not all well-formed UTF-8.
bool inspect(std::string_view text, MarkSet& used) {
    bool stray = false;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        const std::size_t length = utf8_sequence_length(text, i);
        if (length == 0) {
            stray = true;
            ++i;
            continue;
        }
        if (b == mark_lead) used[mark_index(text, i)] = true;
        i += length;
    }
    return stray;
}

constexpr char hex_digits[] = "0123456789abcdef";

// `text` with each byte outside well-formed UTF-8 written as `mark` and its two hex digits.
std::string with_marks(std::string_view text, const std::string& mark) {
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_sequence_length(text, i);
        if (length == 0) {
            const auto b = static_cast<unsigned char>(text[i]);
            out += mark;
            out += hex_digits[b >> 4];
            out += hex_digits[b & 0xf];
            ++i;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The strings (values and keys) of a document that are not UTF-8, and every mark it holds.
struct Survey {
    std::vector<std::string*> values;
    std::vector<std::pair<json::object_t*, std::string>> keys;
    MarkSet used;
    std::size_t visited = 0;
};

void survey(json& value, Survey& found, const std::function<void()>& ask) {
    if ((++found.visited & 0xfff) == 0) ask();
    switch (value.type()) {
        case json::value_t::string: {
            auto& text = value.get_ref<std::string&>();
            if (inspect(text, found.used)) found.values.push_back(&text);
            break;
        }
        case json::value_t::array:
            for (json& item : value) survey(item, found, ask);
            break;
        case json::value_t::object: {
            auto& members = value.get_ref<json::object_t&>();
            for (auto& [key, item] : members) {
                if (inspect(key, found.used)) found.keys.emplace_back(&members, key);
                survey(item, found, ask);
            }
            break;
        }
        default: break;
    }
}

// Renames a member in place: the node keeps its address, so pointers into its value stay valid.
void rename(json::object_t& members, const std::string& key, std::string name) {
    auto node = members.extract(key);
    if (node.empty()) return;
    node.key() = std::move(name);
    members.insert(std::move(node));
}

// `text` with each mark and its two hex digits turned into the byte they name.
std::string without_marks(std::string_view text, const std::string& mark) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t found = text.find(mark, i);
        if (found == std::string_view::npos) break;
        out.append(text, i, found - i);
        i = found + mark.size();
        const int high = i + 2 <= text.size() ? hex_value(text[i]) : -1;
        const int low = high >= 0 ? hex_value(text[i + 1]) : -1;
        if (low < 0) {
            out += mark;  // only ever made with two digits; kept as it is otherwise
            continue;
        }
        out += static_cast<char>(high << 4 | low);
        i += 2;
    }
    out.append(text, i, std::string_view::npos);
    return out;
}

void restore(json& value, const std::string& mark) {
    switch (value.type()) {
        case json::value_t::string: {
            auto& text = value.get_ref<std::string&>();
            if (text.find(mark) != std::string::npos) text = without_marks(text, mark);
            break;
        }
        case json::value_t::array:
            for (json& item : value) restore(item, mark);
            break;
        case json::value_t::object: {
            auto& members = value.get_ref<json::object_t&>();
            std::vector<std::string> marked;
            for (auto& [key, item] : members) {
                if (key.find(mark) != std::string::npos) marked.push_back(key);
                restore(item, mark);
            }
            for (const std::string& key : marked) rename(members, key, without_marks(key, mark));
            break;
        }
        default: break;
    }
}

// The four hex digits of a \u escape at text[i] (the backslash), or -1.
long escape_value(std::string_view text, std::size_t i) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    long value = 0;
    for (std::size_t k = 2; k < 6; ++k) {
        const int digit = hex_value(text[i + k]);
        if (digit < 0) return -1;
        value = value << 4 | digit;
    }
    return value;
}

}  // namespace

std::string json_text_keeping_bytes(json& document, const std::function<std::string(const json&, bool)>& dump,
                                    const std::function<void()>& ask) {
    // The JSON library's error for a string that is not UTF-8.
    constexpr int invalid_utf8 = 316;
    try {
        return dump(document, true);
    } catch (const json::type_error& e) {
        if (e.id != invalid_utf8) throw;
    }
    Survey found;
    survey(document, found, ask);
    const std::string mark = free_mark(found.used);
    if (mark.empty()) return dump(document, false);  // 4096 distinct marks in use: dropped as before
    for (std::string* text : found.values) *text = with_marks(*text, mark);
    for (auto& [members, key] : found.keys) rename(*members, key, with_marks(key, mark));
    const std::string text = dump(document, false);
    // No string held the mark before: each one in the text is followed by the digits of a byte.
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t i = 0;
    for (std::size_t found_at; (found_at = text.find(mark, i)) != std::string::npos;) {
        out.append(text, i, found_at - i);
        out += "\\udc";
        out.append(text, found_at + mark.size(), 2);
        i = found_at + mark.size() + 2;
    }
    out.append(text, i, std::string::npos);
    return out;
}

bool json_text_marking_bytes(std::string_view text, std::string& out, std::string& mark) {
    out.clear();
    mark.clear();
    // Escapes stand only inside strings, so every backslash starts one; the lone ones are looked for
    // with the marks the text holds, raw or escaped.
    std::vector<std::size_t> lone;
    MarkSet used;
    for (std::size_t i = text.find('\\'); i != std::string_view::npos; i = text.find('\\', i)) {
        const long value = escape_value(text, i);
        if (value < 0) {
            i += 2;
            continue;
        }
        if (value >= 0xd800 && value <= 0xdbff) {
            const long next = escape_value(text, i + 6);
            i += next >= 0xdc00 && next <= 0xdfff ? 12 : 6;
            continue;
        }
        if (value >= 0xdc80 && value <= 0xdcff) lone.push_back(i);
        if (value >= 0xe000 && value <= 0xefff) used[static_cast<std::size_t>(value - 0xe000)] = true;
        i += 6;
    }
    if (lone.empty()) return false;
    for (std::size_t i = text.find(static_cast<char>(mark_lead)); i != std::string_view::npos;
         i = text.find(static_cast<char>(mark_lead), i + 1)) {
        if (i + 2 < text.size()) used[mark_index(text, i)] = true;
    }
    mark = free_mark(used);
    if (mark.empty()) return false;
    out.reserve(text.size());
    std::size_t done = 0;
    for (std::size_t at : lone) {
        out.append(text, done, at - done);
        out += mark;
        out.append(text, at + 4, 2);  // the byte's digits, as written
        done = at + 6;
    }
    out.append(text, done, std::string_view::npos);
    return true;
}

void json_restore_bytes(json& document, const std::string& mark) {
    if (!mark.empty()) restore(document, mark);
}

}  // namespace zolt

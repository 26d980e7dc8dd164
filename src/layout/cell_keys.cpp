/*
 * Groups the names by the text they show as, then gives out keys group by group, testing
 * candidates against the keys given so far and the layout's cell names.
 */
#include "layout/cell_keys.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "core/base/text.h"

namespace zolt::layout {

CellKeys escaped_cell_keys(std::vector<const std::string*> escaped,
                           const std::function<bool(const std::string&)>& is_cell_name) {
    CellKeys keys;
    if (escaped.empty()) return keys;
    // The ordered map, with the sort inside each group, makes the keys independent of the order of
    // `escaped`.
    std::map<std::string, std::vector<const std::string*>> shown;
    for (const std::string* name : escaped) shown[utf8_replaced(*name)].push_back(name);
    std::unordered_set<std::string> given;
    auto free = [&](const std::string& text) { return !given.count(text) && !is_cell_name(text); };
    for (auto& [text, names] : shown) {
        std::sort(names.begin(), names.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
        for (std::size_t i = 0; i < names.size(); ++i) {
            std::string key = i == 0 ? text : utf8_escaped(*names[i]);
            if (i == 0 && !free(key)) key = utf8_escaped(*names[i]);
            if (!free(key)) {
                const std::string stem = key;
                // Suffixes are added to the stem, not to the last try: stem_1, then stem_2.
                for (std::uint64_t n = 1; !free(key); ++n) key = stem + "_" + std::to_string(n);
            }
            given.insert(key);
            keys.emplace(*names[i], std::move(key));
        }
    }
    return keys;
}

}  // namespace zolt::layout

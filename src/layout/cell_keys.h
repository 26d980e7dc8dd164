#pragma once
// The keys by which the cells of a layout are asked for: the dictionary of load_layout, its
// `cell_names` and the viewer's top cell all name a cell by its key.
//
// A name that is UTF-8 is its own key. A name that is not is shown with U+FFFD for each bad
// part, so several names can show alike ("C\xff" and "C\xfe"), or like a name that is that
// very text. Of the names that show alike (by bytes) the first keeps the shown text unless it is
// another cell's name; the others have their bad bytes written as \xhh (as Python's
// "backslashreplace" decodes them); and a key that is still another cell's name or key gets the
// first free suffix _1, _2, ... (as the GDSII writer names duplicates). Every cell thus has one
// key, and no key names two cells.
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace zolt::layout {

// Keys of the names that are not their own key, by name.
using CellKeys = std::unordered_map<std::string, std::string>;

// `escaped` holds every name of the layout that is not UTF-8, each once; `is_cell_name` tells
// whether a UTF-8 text is the name of a cell of the layout. Keys depend on every name of the
// layout, never on which cells a load selects.
CellKeys escaped_cell_keys(std::vector<const std::string*> escaped,
                           const std::function<bool(const std::string&)>& is_cell_name);

// The key of `name` given the keys of its layout.
inline const std::string& cell_key(const CellKeys& keys, const std::string& name) {
    if (keys.empty()) return name;
    const auto found = keys.find(name);
    return found == keys.end() ? name : found->second;
}

}  // namespace zolt::layout

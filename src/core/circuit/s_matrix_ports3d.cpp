// What the S matrix asks of its beam ports.
#include "core/circuit/s_matrix.h"
#include "core/ports/port3d.h"

#include <algorithm>
#include <string>
#include <vector>

namespace zolt {

std::uint32_t port3d_num_modes(const Port3D& port) { return port.mode ? port.mode->num_modes() : 0; }

std::string port3d_text(const Port3D& port, bool full) { return port.to_string(full); }

bool port3d_maps_equal(const Port3DMap& a, const Port3DMap& b) {
    if (a.size() != b.size()) return false;
    // Both maps iterate in name order, so equal maps line up entry by entry. Identical pointers
    // skip the deeper port comparison.
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (i->first != j->first) return false;
        if (!i->second != !j->second) return false;
        if (i->second && i->second != j->second && !(*i->second == *j->second)) return false;
    }
    return true;
}

namespace {

// The names of the entries that hold no port, and the map without them.
template <class Map>
Map split_names_only(const Map& map, std::vector<std::string>& names_only) {
    Map held;
    for (const auto& [name, port] : map) {
        if (port) held.emplace(name, port);
        else names_only.push_back(name);
    }
    return held;
}

}  // namespace

bool port_entries_equal(const PortMap& a, const Port3DMap& a3d, const PortMap& b, const Port3DMap& b3d) {
    // One list per matrix collects the null entries of both its maps, so a null "P1" in `ports`
    // matches a null "P1" in `ports3d` of the other matrix.
    std::vector<std::string> a_names, b_names;
    const PortMap a_held = split_names_only(a, a_names), b_held = split_names_only(b, b_names);
    const Port3DMap a3d_held = split_names_only(a3d, a_names), b3d_held = split_names_only(b3d, b_names);
    // Each map yields its names sorted, but the two runs joined need not be: "b" from the first
    // map and "a" from the second give [b, a], which must still equal [a, b].
    std::sort(a_names.begin(), a_names.end());
    std::sort(b_names.begin(), b_names.end());
    return a_names == b_names && port_maps_equal(a_held, b_held) && port3d_maps_equal(a3d_held, b3d_held);
}

}  // namespace zolt

// What the S matrix asks of its beam ports.
#include "core/circuit/s_matrix.h"
#include "core/ports/port3d.h"

namespace zolt {

std::uint32_t port3d_num_modes(const Port3D& port) { return port.mode ? port.mode->num_modes() : 0; }

std::string port3d_text(const Port3D& port, bool full) { return port.to_string(full); }

bool port3d_maps_equal(const Port3DMap& a, const Port3DMap& b) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (i->first != j->first) return false;
        if (!i->second != !j->second) return false;
        if (i->second && i->second != j->second && !(*i->second == *j->second)) return false;
    }
    return true;
}

}  // namespace zolt

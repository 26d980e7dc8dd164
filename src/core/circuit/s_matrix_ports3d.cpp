// What the S matrix asks of its beam ports, kept apart so the rest of the S-matrix code
// needs only the declaration of Port3D.
#include "core/circuit/s_matrix.h"

#if __has_include("core/ports/port3d.h")
#include "core/ports/port3d.h"
#define ZOLT_HAVE_PORT3D 1
#endif

namespace zolt {

#ifdef ZOLT_HAVE_PORT3D
std::uint32_t port3d_num_modes(const Port3D& port) { return port.mode ? port.mode->num_modes() : 0; }
std::string port3d_text(const Port3D& port, bool full) { return port.to_string(full); }
static bool port3d_equal(const Port3D& a, const Port3D& b) { return a == b; }
#else
std::uint32_t port3d_num_modes(const Port3D&) { return 1; }
std::string port3d_text(const Port3D&, bool) { return "Port3D"; }
static bool port3d_equal(const Port3D&, const Port3D&) { return false; }
#endif

bool port3d_maps_equal(const Port3DMap& a, const Port3DMap& b) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (i->first != j->first) return false;
        if (!i->second != !j->second) return false;
        if (i->second && i->second != j->second && !port3d_equal(*i->second, *j->second)) return false;
    }
    return true;
}

}  // namespace zolt

/*
 * Turns an edge into a port's input direction, compares ports and their centers, and prints 3D
 * points. The edge function caches its answer in the record, so coordinates must not change after
 * the first call; the face-to-face test defers to Port::is_connected_to.
 */
#include "core/ports/connectivity.h"

#include <cmath>

#include "core/ports/port.h"
#include "core/ports/port3d.h"

namespace zolt {

double edge_direction_degrees(EdgeRecord& edge) {
    // -1024 marks "not computed yet"; computed values lie between -180 and 270, so none can
    // collide with it.
    if (edge.direction != -1024.0) return edge.direction;
    double direction;
    if (edge.x1 == edge.x0) {
        direction = edge.y0 - edge.y1 <= 0 ? 180.0 : 0.0;
    } else if (edge.y1 == edge.y0) {
        direction = edge.x1 - edge.x0 <= 0 ? 270.0 : 90.0;
    } else {
        // Differences in reals: the coordinates may span the whole range.
        const double dx = static_cast<double>(edge.x1) - static_cast<double>(edge.x0);
        const double dy = static_cast<double>(edge.y0) - static_cast<double>(edge.y1);
        // The swapped arguments add the 90 degree turn: an edge from (0, 0) to (-1, -1) has dx =
        // -1, dy = 1 and gives -45.
        direction = std::atan2(dx, dy) * 180.0 / M_PI;
    }
    edge.direction = direction;
    return direction;
}

bool port_coincides_with(const Port& port, const Port& other) {
    if (&port == &other) {
        // One port never faces itself (its direction minus 180 is not its direction).
        return false;
    }
    return port.is_connected_to(other);
}

std::ostream& print_vec3(std::ostream& out, const Vector<double, 3>& point) {
    return out << '(' << point[0] << ", " << point[1] << ", " << point[2] << ')';
}

bool port_center_less(const Port& a, const Port& b) {
    if (a.center.x != b.center.x) return a.center.x < b.center.x;
    return a.center.y < b.center.y;
}

bool port3d_center_less(const Port3D& a, const Port3D& b) {
    if (a.center[0] != b.center[0]) return a.center[0] < b.center[0];
    if (a.center[1] != b.center[1]) return a.center[1] < b.center[1];
    return a.center[2] < b.center[2];
}

}  // namespace zolt

#pragma once
// Small services shared by the netlist, the reference-port promotion, port detection and the
// component drawing: edge directions, port-center snapping, the face-to-face test of two
// planar ports, the keys of the connectivity hash maps with their hashes, the center orders
// and the text form of a 3D point.
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "core/geometry/vector.h"
#include "core/technology/layer.h"  // hash_combine

namespace zolt {

class Port;
class Port3D;


inline std::uint64_t text_hash(const std::string& text) { return std::hash<std::string>{}(text); }

// A polygon edge of port detection; the direction is cached on first request.
struct EdgeRecord {
    long x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    double direction = -1024.0;
};

// The edge turned by +90 degrees (the input direction of a port on a counter-clockwise
// outline), in degrees; a degenerate edge gives 180.
double edge_direction_degrees(EdgeRecord& edge);

// Whether two planar ports face each other at one place with matching profiles.
bool port_coincides_with(const Port& port, const Port& other);

// "(x, y, z)" in the stream's current real format.
std::ostream& print_vec3(std::ostream& out, const Vector<double, 3>& point);

struct PointKey {
    long x = 0, y = 0;
    bool operator==(const PointKey& o) const { return x == o.x && y == o.y; }
};
struct PointKeyHash {
    std::size_t operator()(const PointKey& k) const {
        return hash_combine(hash_combine(0, static_cast<std::uint64_t>(k.x)), static_cast<std::uint64_t>(k.y));
    }
};

struct Point3Key {
    long x = 0, y = 0, z = 0;
    bool operator==(const Point3Key& o) const { return x == o.x && y == o.y && z == o.z; }
};
struct Point3KeyHash {
    std::size_t operator()(const Point3Key& k) const {
        return hash_combine(
            hash_combine(hash_combine(0, static_cast<std::uint64_t>(k.x)), static_cast<std::uint64_t>(k.y)),
            static_cast<std::uint64_t>(k.z));
    }
};

struct BoxKey {
    long x_min = 0, y_min = 0, x_max = 0, y_max = 0;
    bool operator==(const BoxKey& o) const {
        return x_min == o.x_min && y_min == o.y_min && x_max == o.x_max && y_max == o.y_max;
    }
};
struct BoxKeyHash {
    std::size_t operator()(const BoxKey& k) const {
        const std::uint64_t h1 =
            hash_combine(hash_combine(0, static_cast<std::uint64_t>(k.x_min)), static_cast<std::uint64_t>(k.y_min));
        const std::uint64_t h2 =
            hash_combine(hash_combine(0, static_cast<std::uint64_t>(k.x_max)), static_cast<std::uint64_t>(k.y_max));
        return hash_combine(h1, h2);
    }
};

// A port of one instance of a component: the netlist's key of an instance port.
struct InstancePort {
    std::uint64_t index = 0;
    std::string name;
    std::uint32_t num_modes = 0;

    bool operator==(const InstancePort& o) const {
        return index == o.index && num_modes == o.num_modes && name == o.name;
    }
    bool operator!=(const InstancePort& o) const { return !(*this == o); }
    // Index, then name (byte-wise), then number of modes.
    bool operator<(const InstancePort& o) const {
        if (index != o.index) return index < o.index;
        int c = name.compare(o.name);
        if (c != 0) return c < 0;
        return num_modes < o.num_modes;
    }
};
struct InstancePortHash {
    std::size_t operator()(const InstancePort& k) const {
        return hash_combine(hash_combine(k.index, text_hash(k.name)), k.num_modes);
    }
};

// A terminal of one instance: the instance component's own terminal, or a terminal of one of
// the instance's ports (from_port, port_name naming the port).
struct InstanceTerminal {
    std::uint64_t index = 0;
    std::string name;
    std::string port_name;
    bool from_port = false;

    bool operator==(const InstanceTerminal& o) const {
        return index == o.index && from_port == o.from_port && name == o.name &&
               (!from_port || port_name == o.port_name);
    }
};
struct InstanceTerminalHash {
    std::size_t operator()(const InstanceTerminal& k) const {
        std::uint64_t s = hash_combine(k.index, text_hash(k.name));
        return k.from_port ? hash_combine(s, text_hash(k.port_name)) : s;
    }
};

// Center orders: x, then y (then z). Ties are broken by the caller (stable sorts).
bool port_center_less(const Port& a, const Port& b);
bool port3d_center_less(const Port3D& a, const Port3D& b);

}  // namespace zolt

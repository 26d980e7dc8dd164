/*
 * Extracts a netlist by filing the ports and terminals of all instances under their exact integer
 * position or bounding box, then matching only within a bucket. Matching consumes candidates, so
 * the order matters: component ports take theirs first, then planar ports pair up as connections
 * and the rest as butt couplings, then 3D ports pair up, and virtual connections come last. Ports
 * left over gather in one set that virtual connections can still shrink before the warning is
 * written. Component terminals are matched separately against the terminal buckets.
 */
#include "core/circuit/netlist.h"

#include <locale>
#include <sstream>
#include <unordered_set>

#include "core/geometry/plane.h"
#include "core/hierarchy/virtual_connections.h"
#include "core/ports/port.h"
#include "core/ports/port3d.h"
#include "core/ports/terminal.h"

namespace zolt {

namespace {

struct PortCandidate {
    InstancePort key;
    std::shared_ptr<Port> port;
};

struct Port3DCandidate {
    InstancePort key;
    std::shared_ptr<Port3D> port;
};

struct TerminalCandidate {
    InstanceTerminal key;
    std::shared_ptr<Terminal> terminal;
};

using PlanarMap = std::unordered_map<PointKey, std::vector<PortCandidate>, PointKeyHash>;
using BeamMap = std::unordered_map<Point3Key, std::vector<Port3DCandidate>, Point3KeyHash>;
using TerminalMap = std::unordered_map<BoxKey, std::vector<TerminalCandidate>, BoxKeyHash>;
using PortSet = std::unordered_set<InstancePort, InstancePortHash>;

// The classic locale keeps a global locale from changing the number format, such as the decimal
// mark, in messages.
std::ostringstream message_stream() {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    return out;
}

// Integer coordinates are scaled by 1e-5 for messages: 250000 is shown as 2.5.
void print_user_point(std::ostream& out, const IntVector& p) { print_point(out, scale_point(p, 1e-5)); }

void print_user_point3(std::ostream& out, const IntVector3& p) {
    print_vec3(out, Vector<double, 3>{{{p[0] * 1e-5, p[1] * 1e-5, p[2] * 1e-5}}});
}

// Only identical boxes share a key, so a box that differs by one unit is never compared.
BoxKey box_key(const IntBox& box) { return {box.min.x, box.min.y, box.max.x, box.max.y}; }

// Terminals without a structure have no box to be filed under and drop out here.
void file_terminal(TerminalMap& map, InstanceTerminal key, const std::shared_ptr<Terminal>& terminal) {
    if (!terminal || !terminal->structure) return;
    ErrorHandler scratch;
    const IntBox box = terminal->structure->bounds(scratch);
    map[box_key(box)].push_back({std::move(key), terminal});
}

// Candidates enter each bucket in instance order. The index i becomes part of every key and must
// stay the position in netlist.instances.
void collect_candidates(const std::vector<std::shared_ptr<Reference>>& instances, PlanarMap& planar, BeamMap& beams,
                        TerminalMap& terminals) {
    for (std::uint64_t i = 0; i < instances.size(); ++i) {
        const Reference& instance = *instances[i];
        for (auto& entry : placed_instance_ports(instance)) {
            const std::shared_ptr<Port>& port = entry.second;
            InstancePort key{i, entry.first, port->num_modes()};
            planar[{port->center.x, port->center.y}].push_back({key, port});
            // Errors while terminals are read go to a scratch handler, so they do not reach the
            // caller's.
            ErrorHandler scratch;
            for (auto& terminal : port_terminals(*port, scratch))
                file_terminal(terminals, {i, terminal.first, entry.first, true}, terminal.second);
        }
        for (auto& entry : placed_instance_ports3d(instance)) {
            const std::shared_ptr<Port3D>& port = entry.second;
            // A 3D port without a mode is still filed, with a mode count of zero.
            InstancePort key{i, entry.first, port->mode ? port->mode->num_modes() : 0u};
            beams[{port->center[0], port->center[1], port->center[2]}].push_back({key, port});
        }
        ErrorHandler scratch;
        for (auto& entry : instance.get_terminals(scratch)) {
            if (entry.second.empty()) continue;
            // Only the first terminal under each name is filed.
            file_terminal(terminals, {i, entry.first, std::string(), false}, entry.second.front());
        }
    }
}

// Tests classification and direction only, not the profiles: ports at 0 and 180 degrees face each
// other, and an electrical port never pairs with an optical one.
bool opposite(const Port& a, const Port& b) {
    return a.is_electrical() == b.is_electrical() &&
           angle_is_multiple(a.input_direction - 180.0, b.input_direction, 360.0);
}

}  // namespace

Netlist get_netlist(const Component& component, ErrorHandler& error, bool warn, bool include_virtual_connections) {
    Netlist netlist;
    // Must come before build_instances, which would otherwise expand the instances one by one.
    if (!check_instance_expansion(component, error)) return netlist;
    InstanceMap instance_map;
    netlist.instances = build_instances(component, instance_map);

    // Sized once for the common case of a few ports per instance, so that large circuits do
    // not rehash while they are filled.
    std::size_t port_count = 0;
    for (const auto& instance : netlist.instances)
        if (instance->component) port_count += instance->component->ports.size();
    PlanarMap planar;
    planar.reserve(port_count);
    BeamMap beams;
    TerminalMap terminals;
    collect_candidates(netlist.instances, planar, beams, terminals);

    // The connected set only serves the virtual connections: kept only when there are some.
    const bool track = include_virtual_connections && !component.virtual_connections.empty();
    PortSet connected;
    if (track) connected.reserve(port_count);
    auto mark = [&](const InstancePort& key) {
        if (track) connected.insert(key);
    };
    PortSet unconnected;

    // Component ports expose the first matching instance port at their place.
    auto expose = [&](const auto& ports, auto& buckets, const char* kind, auto place, auto print) {
        for (const auto& entry : ports) {
            if (!entry.second) continue;
            const auto& port = *entry.second;
            bool matched = false;
            auto bucket = buckets.find(place(port.center));
            if (bucket != buckets.end()) {
                auto& list = bucket->second;
                // The first match in instance order wins. It is erased from the bucket, so an
                // exposed port can neither be exposed again nor be joined to another instance.
                for (auto it = list.begin(); it != list.end(); ++it) {
                    if (!port.matches(*it->port)) continue;
                    netlist.ports.emplace(it->key, entry.first);
                    mark(it->key);
                    list.erase(it);
                    matched = true;
                    break;
                }
            }
            if (!matched && warn && error.ok()) {
                auto out = message_stream();
                out << kind << " '" << entry.first << "' at ";
                print(out, port.center);
                out << " from component '" << component.name
                    << "' does not match any reference ports and will be ignored.";
                error.warning(out.str());
            }
        }
    };
    expose(component.ports, planar, "Port", [](const IntVector& c) { return PlanarMap::key_type{c.x, c.y}; },
           print_user_point);
    expose(component.ports3d, beams, "Port3D",
           [](const IntVector3& c) { return BeamMap::key_type{c[0], c[1], c[2]}; }, print_user_point3);

    // Planar connections, then butt couplings among what is left at each center.
    for (auto& bucket : planar) {
        // The buckets come from an unordered map, so the order of connections between different
        // places is not fixed.
        auto& list = bucket.second;
        std::vector<PortCandidate> leftover;
        std::size_t head = 0;
        while (head < list.size()) {
            // Moving the entry out leaves an empty shell behind head; the inner scan starts at
            // head and never touches it.
            PortCandidate a = std::move(list[head]);
            ++head;
            bool paired = false;
            for (std::size_t j = head; j < list.size(); ++j) {
                if (!a.port->is_connected_to(*list[j].port)) continue;
                netlist.connections.push_back({a.key, list[j].key});
                mark(a.key);
                mark(list[j].key);
                // Erasing the partner keeps a port from joining two connections. With three
                // mutually matching ports the first two pair and the third goes to leftover.
                list.erase(list.begin() + static_cast<std::ptrdiff_t>(j));
                paired = true;
                break;
            }
            if (!paired) leftover.push_back(std::move(a));
        }
        // Runs only after the whole bucket has been tried for true connections, so a merely facing
        // port cannot take a partner that another port matches fully.
        head = 0;
        while (head < leftover.size()) {
            PortCandidate a = std::move(leftover[head]);
            ++head;
            bool paired = false;
            for (std::size_t j = head; j < leftover.size(); ++j) {
                if (!opposite(*a.port, *leftover[j].port)) continue;
                netlist.butt_couplings.push_back({a.key, leftover[j].key});
                mark(a.key);
                mark(leftover[j].key);
                leftover.erase(leftover.begin() + static_cast<std::ptrdiff_t>(j));
                paired = true;
                break;
            }
            // A planar port counts as unconnected only after both passes have failed.
            if (!paired) unconnected.insert(a.key);
        }
        list.clear();
    }

    for (auto& bucket : beams) {
        auto& list = bucket.second;
        std::size_t head = 0;
        while (head < list.size()) {
            Port3DCandidate a = std::move(list[head]);
            ++head;
            bool paired = false;
            for (std::size_t j = head; j < list.size(); ++j) {
                ErrorHandler scratch;
                // Two 3D ports join when one matches the reflection of the other, since they face
                // opposite ways; if no reflection can be made the pair is skipped.
                auto reflected = list[j].port->reflected(scratch);
                if (!reflected || !a.port->matches(*reflected)) continue;
                netlist.connections.push_back({a.key, list[j].key});
                mark(a.key);
                mark(list[j].key);
                list.erase(list.begin() + static_cast<std::ptrdiff_t>(j));
                paired = true;
                break;
            }
            // There is no butt coupling for 3D ports, so one failed pass is enough.
            if (!paired) unconnected.insert(a.key);
        }
        list.clear();
    }

    if (include_virtual_connections) {
        for (const auto& connection : component.virtual_connections) {
            InstancePort a, b;
            if (!resolve_connection(connection, instance_map, a, b, true, error)) continue;
            // A port that is exposed, joined or used by an earlier virtual connection keeps that
            // role, and the later virtual connection is dropped without a warning.
            if (connected.count(a) || connected.count(b)) continue;
            // Virtually connected ports must leave the set here, before the warning below lists
            // it.
            unconnected.erase(a);
            unconnected.erase(b);
            // Both keys are inserted before they are moved into the netlist; the other way round
            // would insert emptied names.
            connected.insert(a);
            connected.insert(b);
            netlist.virtual_connections.push_back({std::move(a), std::move(b)});
        }
    }

    if (warn && !unconnected.empty() && error.ok()) {
        auto out = message_stream();
        if (unconnected.size() == 1) {
            out << "Port ";
            // With exactly one element, begin() is that port. The list in the other branch follows
            // the set's order, which is not fixed.
            const InstancePort& key = *unconnected.begin();
            describe_instance_port(out, netlist.instances, {key.index, key.name});
            out << " is not connected and will be ignored.";
        } else {
            out << "These ports are not connected and will be ignored: ";
            bool first = true;
            for (const InstancePort& key : unconnected) {
                if (!first) out << ", ";
                first = false;
                describe_instance_port(out, netlist.instances, {key.index, key.name});
            }
            out << ".";
        }
        error.warning(out.str());
    }

    // A terminal needs the same box, routing layer and shape. The box only selects the bucket, as
    // different shapes can share one.
    for (const auto& entry : component.terminals) {
        if (!entry.second || !entry.second->structure) continue;
        const Terminal& terminal = *entry.second;
        ErrorHandler scratch;
        const IntBox box = terminal.structure->bounds(scratch);
        bool matched = false;
        auto bucket = terminals.find(box_key(box));
        if (bucket != terminals.end()) {
            auto& list = bucket->second;
            for (auto it = list.begin(); it != list.end(); ++it) {
                if (it->terminal->routing_layer != terminal.routing_layer) continue;
                // A failed shape comparison counts as no match, and its error stays out of the
                // caller's handler.
                ErrorHandler shape_error;
                if (!structures_same_shape(*terminal.structure, *it->terminal->structure, shape_error) ||
                    shape_error.failed())
                    continue;
                netlist.terminals.emplace(it->key, entry.first);
                // As with ports, an instance terminal is exposed at most once.
                list.erase(it);
                matched = true;
                break;
            }
        }
        if (!matched && warn && error.ok()) {
            // The sum is formed in 128 bits because two large coordinates could overflow a long;
            // the halved value fits again.
            const IntVector center{static_cast<long>((static_cast<Int128>(box.min.x) + box.max.x) / 2),
                                   static_cast<long>((static_cast<Int128>(box.min.y) + box.max.y) / 2)};
            auto out = message_stream();
            out << "Terminal '" << entry.first << "' at ";
            print_user_point(out, center);
            out << " from component '" << component.name
                << "' does not match any reference terminals and will be ignored.";
            error.warning(out.str());
        }
    }
    return netlist;
}

}  // namespace zolt

/*
 * Numbers the instances of a component, and stores, resolves and edits virtual connections between
 * their ports. Each reference takes a contiguous range of indices as long as its repetition count,
 * so an index and a (reference, repetition) pair convert into each other by adding or subtracting
 * the start of the range. Connections are stored by pair and turned into indices on use, through
 * an InstanceMap that must be built anew after the references change. All walks over the
 * references have to skip the same ones, or their numbering would drift apart.
 */
#include "core/hierarchy/virtual_connections.h"

#include <locale>
#include <sstream>

#include "core/geometry/plane.h"
#include "core/hierarchy/placement.h"
#include "core/ports/port.h"
#include "core/ports/port3d.h"

namespace zolt {

void InstanceMap::emplace(const std::shared_ptr<Reference>& reference, std::uint64_t first, std::uint64_t count) {
    // A reference already present keeps its first entry. The entry shares ownership, so the
    // address used as key cannot pass to another reference while the map holds it.
    entries_.emplace(reference.get(), Entry{reference, first, count});
}

bool InstanceMap::find(const Reference* reference, std::uint64_t repetition_index, std::uint64_t& index) const {
    auto found = entries_.find(reference);
    // A repetition past the reference's count would fall into the next reference's range, so it is
    // refused; `index` is then left as it was.
    if (found == entries_.end() || repetition_index >= found->second.count) return false;
    index = found->second.first + repetition_index;
    return true;
}

namespace {

// The one test of which references take part in the numbering.
bool has_instances(const std::shared_ptr<Reference>& reference) {
    return reference && reference->component && reference->repetition.count() > 0;
}

// "Virtual connection to reference [#i ]to 'name'" (or "between reference").
void describe_end(std::ostream& out, const char* lead, const ReferencePortEnd& end) {
    out << lead;
    // The number is written only where there are several repetitions to tell apart.
    if (end.reference && end.reference->repetition.count() > 1) out << '#' << end.repetition_index << ' ';
    out << "to '" << (end.reference ? end.reference->component_name() : std::string()) << "'";
}

std::ostringstream message_stream() {
    std::ostringstream out;
    // Keeps numbers free of the digit grouping that a global locale may add.
    out.imbue(std::locale::classic());
    return out;
}

void warn_end(const ReferencePortEnd& end, const char* reason, bool with_port, ErrorHandler& error) {
    // Only the message depends on the handler's state; the caller reports the failure either way.
    if (!error.ok()) return;
    auto out = message_stream();
    describe_end(out, "Virtual connection to reference ", end);
    if (with_port) out << " at port '" << end.port_name << "'";
    out << " ignored (" << reason << ").";
    error.warning(out.str());
}

}  // namespace

// References with 2, 3 and 1 repetitions start at 0, 2 and 5, and the result is 6. If the first
// reference stands in the list again at the end, it takes 6 and 7 and the result is 8, but looking
// it up still gives 0 and 1.
std::uint64_t instance_map(const Component& component, InstanceMap& map) {
    map.clear();
    std::uint64_t count = 0;
    for (const auto& reference : component.references) {
        if (!has_instances(reference)) continue;
        const std::uint64_t n = reference->repetition.count();
        map.emplace(reference, count, n);
        count += n;
    }
    return count;
}

// Costs one step per reference, whereas get_instance_maps and build_instances store one element
// per instance, so this check belongs before them.
bool check_instance_expansion(const Component& component, ErrorHandler& error) {
    std::uint64_t total = 0;
    for (const auto& reference : component.references) {
        if (!has_instances(reference)) continue;
        // Each count is below 2^64 and the running total stays at most max_expanded here.
        total += reference->repetition.count();
        // The sum ends at the first excess, which is why the message says "more than" and gives no
        // total.
        if (total > Repetition::max_expanded) break;
    }
    if (total <= Repetition::max_expanded) return true;
    auto out = message_stream();
    out << "Component '" << component.name << "' has more than " << Repetition::max_expanded
        << " instances, too many to expand.";
    error.error(out.str());
    return false;
}

// The walk goes on after the instance is found, because `count` returns the number of all
// instances, which callers use in messages. `out` is written only on success.
bool instance_at(const Component& component, std::uint64_t index, InstanceRef& out, std::uint64_t& count) {
    count = 0;
    bool found = false;
    for (const auto& reference : component.references) {
        if (!has_instances(reference)) continue;
        const std::uint64_t n = reference->repetition.count();
        // `count` is here the index of this reference's first instance. With repetitions of 3 and
        // 2, index 4 fails at the first reference and gives 4 - 3 = 1 at the second, its
        // repetition 1.
        if (!found && index >= count && index - count < n) {
            out = {reference, index - count};
            found = true;
        }
        count += n;
    }
    return found;
}

// The position in the list is the instance index. For a reference listed twice, the map leads to
// its first occurrence only.
void get_instance_maps(const Component& component, InstanceMap& map, std::vector<InstanceRef>& list) {
    list.clear();
    instance_map(component, map);
    for (const auto& reference : component.references) {
        if (!has_instances(reference)) continue;
        const std::uint64_t n = reference->repetition.count();
        for (std::uint64_t i = 0; i < n; ++i) list.push_back({reference, i});
    }
}

// The result is indexed by instance number, as describe_instance_port does, so this relies on
// repetition_transforms giving one reference per repetition, in index order.
std::vector<std::shared_ptr<Reference>> build_instances(const Component& component, InstanceMap& map) {
    std::vector<std::shared_ptr<Reference>> instances;
    instance_map(component, map);
    for (const auto& reference : component.references) {
        if (!has_instances(reference)) continue;
        for (auto& single : reference->repetition_transforms()) instances.push_back(std::move(single));
    }
    return instances;
}

// Only the instance's own origin, reflection, rotation and scaling are applied; its repetition is
// not read, so a reference with several copies would give the ports of one placement. Null ports
// are left out.
std::vector<std::pair<std::string, std::shared_ptr<Port>>> placed_instance_ports(const Reference& instance) {
    std::vector<std::pair<std::string, std::shared_ptr<Port>>> result;
    if (!instance.component) return result;
    result.reserve(instance.component->ports.size());
    for (const auto& entry : instance.component->ports)
        if (entry.second)
            result.emplace_back(entry.first, make_transformed_port(*entry.second, instance.origin, instance.x_reflection,
                                                                   reduced_rotation(instance.rotation),
                                                                   instance.scaling));
    return result;
}

// Works as the planar version does, under the same condition of a single placement.
std::vector<std::pair<std::string, std::shared_ptr<Port3D>>> placed_instance_ports3d(const Reference& instance) {
    std::vector<std::pair<std::string, std::shared_ptr<Port3D>>> result;
    if (!instance.component) return result;
    for (const auto& entry : instance.component->ports3d)
        if (entry.second)
            result.emplace_back(entry.first, make_transformed_port3d(*entry.second, instance.origin,
                                                                     instance.x_reflection,
                                                                     reduced_rotation(instance.rotation),
                                                                     instance.scaling));
    return result;
}

// `out` is filled only on success. The map must match the current references, because the
// component is used below without a null check, on the strength of has_instances having held when
// the map was built.
bool resolve_end(const ReferencePortEnd& end, const InstanceMap& map, InstancePort& out, bool warn,
                 ErrorHandler& error) {
    std::uint64_t index = 0;
    // Fails for a null reference, for one not in the component's list and for a repetition outside
    // its grid.
    if (!end.reference || !map.find(end.reference.get(), end.repetition_index, index)) {
        if (warn) warn_end(end, "invalid reference", false, error);
        return false;
    }
    // The key is an instance, so the repetition lies inside the grid and the reference has a
    // component: a placed copy exists exactly when the component holds the port. A planar
    // port hides a 3D port of the same name.
    const Component& component = *end.reference->component;
    auto planar = component.ports.find(end.port_name);
    if (planar != component.ports.end() && planar->second) {
        out = {index, end.port_name, planar->second->num_modes()};
        return true;
    }
    auto beam = component.ports3d.find(end.port_name);
    if (beam != component.ports3d.end() && beam->second) {
        // A 3D port without a mode counts as having 0 modes, so it can only be connected to
        // another end with 0.
        out = {index, end.port_name, beam->second->mode ? beam->second->mode->num_modes() : 0u};
        return true;
    }
    if (warn) warn_end(end, "port not found", true, error);
    return false;
}

// Stops at the first end that fails, so a connection gives at most one warning. `first` may
// already be filled when the result is false.
bool resolve_connection(const VirtualConnection& connection, const InstanceMap& map, InstancePort& first,
                        InstancePort& second, bool warn, ErrorHandler& error) {
    if (!resolve_end(connection.first, map, first, warn, error)) return false;
    if (!resolve_end(connection.second, map, second, warn, error)) return false;
    if (first.num_modes != second.num_modes) {
        if (warn && error.ok()) {
            auto out = message_stream();
            // Gives, for example, "Virtual connection between reference to 'a' at port 'P0' and
            // reference #1 to 'b' at port 'P1' ignored (...)".
            describe_end(out, "Virtual connection between reference ", connection.first);
            out << " at port '" << connection.first.port_name << "' and ";
            describe_end(out, "reference ", connection.second);
            out << " at port '" << connection.second.port_name
                << "' ignored (ports with different numbers of modes).";
            error.warning(out.str());
        }
        return false;
    }
    return true;
}

bool add_virtual_connection_by_instance(Component& component, const InstancePortName& first,
                                        const InstancePortName& second, ErrorHandler& error) {
    InstanceRef a, b;
    std::uint64_t count = 0;
    const bool found_a = instance_at(component, first.index, a, count);
    // Looked up even when the first has failed; either call sets `count` to the same total for the
    // message.
    const bool found_b = instance_at(component, second.index, b, count);
    if (!found_a || !found_b) {
        auto out = message_stream();
        out << "Virtual connection between instances " << first.index << " and " << second.index
            << " is invalid for component with " << count << " valid instances.";
        error.warning(out.str());
        return false;
    }
    // The ends are stored by reference and repetition, so they stay with their instances when
    // other references are added or removed and the indices shift. The port names are not checked
    // here; resolve_connection does that on use.
    component.virtual_connections.push_back(
        {{a.reference, first.name, a.repetition_index}, {b.reference, second.name, b.repetition_index}});
    return true;
}

// Closes the gaps in place: of four connections with the second matching, the third and fourth
// move down one and the list shrinks to 3. `end` must not refer to an element of this list, since
// elements are moved while it is still being compared.
bool remove_virtual_connection(Component& component, const ReferencePortEnd& end) {
    auto& list = component.virtual_connections;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].first == end || list[i].second == end) continue;
        // Avoids moving an element onto itself, which could lose its contents.
        if (kept != i) list[kept] = std::move(list[i]);
        ++kept;
    }
    // Has to be taken before the resize, after which the two sizes are equal.
    const bool removed = kept != list.size();
    list.resize(kept);
    return removed;
}

// False both for an index past the end and for an instance without such a connection. Indices of a
// reference listed twice lead to the same stored end, so either one removes it.
bool remove_virtual_connection_by_instance(Component& component, const InstancePortName& end) {
    InstanceRef instance;
    std::uint64_t count = 0;
    if (!instance_at(component, end.index, instance, count)) return false;
    return remove_virtual_connection(component, {instance.reference, end.name, instance.repetition_index});
}

// A connection is listed when an end is not an instance, a port is missing or the mode counts
// differ.
std::vector<VirtualConnection> invalid_virtual_connections(const Component& component) {
    InstanceMap map;
    instance_map(component, map);
    std::vector<VirtualConnection> result;
    for (const auto& connection : component.virtual_connections) {
        InstancePort a, b;
        // Required by the signature only: with `warn` false nothing is written to it.
        ErrorHandler scratch;
        if (!resolve_connection(connection, map, a, b, false, scratch)) result.push_back(connection);
    }
    return result;
}

std::vector<std::pair<InstancePortName, InstancePortName>> virtual_connections_by_instance(
    const Component& component) {
    InstanceMap map;
    instance_map(component, map);
    std::vector<std::pair<InstancePortName, InstancePortName>> result;
    for (const auto& connection : component.virtual_connections) {
        std::uint64_t a = 0, b = 0;
        // Connections left out here leave no gap, so positions in the result need not match those
        // in virtual_connections.
        if (!connection.first.reference || !connection.second.reference ||
            !map.find(connection.first.reference.get(), connection.first.repetition_index, a) ||
            !map.find(connection.second.reference.get(), connection.second.repetition_index, b))
            continue;
        result.push_back({{a, connection.first.port_name}, {b, connection.second.port_name}});
    }
    return result;
}

void describe_instance_port(std::ostream& out, const std::vector<std::shared_ptr<Reference>>& instances,
                            const InstancePortName& port) {
    // An index past the end is still described, with an empty component name and no position.
    const Reference* instance = port.index < instances.size() ? instances[port.index].get() : nullptr;
    const std::string component_name = instance ? instance->component_name() : std::string();
    out << "'" << port.name << "' ";
    if (instance) {
        // Planar ports come first, as in resolve_end, so that a name shared with a 3D port means
        // the same port in both. The instance is a single placement, so the front element is the
        // port wanted.
        auto planar = instance->get_port(port.name);
        if (!planar.empty()) {
            out << "at ";
            // Both kinds of position are scaled by 1e-5 for printing: a stored 250000 becomes 2.5.
            print_point(out, scale_point(planar.front()->center, 1e-5));
            out << ' ';
        } else {
            auto beam = instance->get_port3d(port.name);
            if (!beam.empty()) {
                const auto& c = beam.front()->center;
                out << "at ";
                print_vec3(out, Vector<double, 3>{{{c[0] * 1e-5, c[1] * 1e-5, c[2] * 1e-5}}});
                out << ' ';
            }
        }
    }
    out << "from reference to '" << component_name << "'";
}

}  // namespace zolt

#pragma once
// Instances of a component and its virtual connections. The instances are the component's
// references flattened by repetition: references in list order, those without a component
// skipped, each giving one instance per repetition (rows outer, columns inner), numbered
// from 0. A virtual connection is validated only when it is used: resolving an end looks its
// (reference, repetition) up among the instances and its port among the placed ports.
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/error_handler.h"
#include "core/hierarchy/component.h"
#include "core/ports/connectivity.h"

namespace zolt {

struct InstanceRef {
    std::shared_ptr<Reference> reference;
    std::uint64_t repetition_index = 0;
};

// (reference identity, repetition index) -> instance index. A reference standing twice in
// the list keeps the numbers of its first occurrence. Kept per reference, not per instance,
// so that a huge repetition grid costs nothing here.
class InstanceMap {
public:
    void clear() { entries_.clear(); }
    // Records the reference's instances [first, first + count) unless it is known already.
    void emplace(const std::shared_ptr<Reference>& reference, std::uint64_t first, std::uint64_t count);
    // False when the key is not an instance.
    bool find(const Reference* reference, std::uint64_t repetition_index, std::uint64_t& index) const;

private:
    struct Entry {
        std::shared_ptr<Reference> reference;
        std::uint64_t first = 0;
        std::uint64_t count = 0;
    };
    std::unordered_map<const Reference*, Entry> entries_;
};

// The map alone; returns the instance count.
std::uint64_t instance_map(const Component& component, InstanceMap& map);
// Whether the instances can be listed one by one: false, with an error recorded, for more
// than Repetition::max_expanded of them (a 32-bit grid can name 2^64 copies).
bool check_instance_expansion(const Component& component, ErrorHandler& error);
// The instance of index `index`, false past the end.
bool instance_at(const Component& component, std::uint64_t index, InstanceRef& out, std::uint64_t& count);

// Clears and fills the map and the list of every instance.
void get_instance_maps(const Component& component, InstanceMap& map, std::vector<InstanceRef>& list);
// One single-placement reference per instance (same component, origin moved by the
// repetition offset, same rotation, scaling and reflection); fills `map` too.
std::vector<std::shared_ptr<Reference>> build_instances(const Component& component, InstanceMap& map);

// The planar and 3D ports of one instance (a single placement from build_instances), placed
// in the parent's coordinates, in name order.
std::vector<std::pair<std::string, std::shared_ptr<Port>>> placed_instance_ports(const Reference& instance);
std::vector<std::pair<std::string, std::shared_ptr<Port3D>>> placed_instance_ports3d(const Reference& instance);

bool resolve_end(const ReferencePortEnd& end, const InstanceMap& map, InstancePort& out, bool warn,
                 ErrorHandler& error);
// Both ends resolve and carry equal numbers of modes.
bool resolve_connection(const VirtualConnection& connection, const InstanceMap& map, InstancePort& first,
                        InstancePort& second, bool warn, ErrorHandler& error);

// An instance index and a port name.
struct InstancePortName {
    std::uint64_t index = 0;
    std::string name;
};

bool add_virtual_connection_by_instance(Component& component, const InstancePortName& first,
                                        const InstancePortName& second, ErrorHandler& error);
// Removes every connection with an end equal to `end` (same reference object, repetition and
// name), keeping the order of the rest.
bool remove_virtual_connection(Component& component, const ReferencePortEnd& end);
bool remove_virtual_connection_by_instance(Component& component, const InstancePortName& end);
std::vector<VirtualConnection> invalid_virtual_connections(const Component& component);
// Connections whose two ends are instances, in stored order (ports not looked at).
std::vector<std::pair<InstancePortName, InstancePortName>> virtual_connections_by_instance(const Component& component);

// "'name' at (x, y) from reference to 'component'" (3D ports with (x, y, z); without the
// position when the instance has no such port). `instances` from build_instances.
void describe_instance_port(std::ostream& out, const std::vector<std::shared_ptr<Reference>>& instances,
                            const InstancePortName& port);

}  // namespace zolt

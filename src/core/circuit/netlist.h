#pragma once
// The netlist of a component: its instances, the instance ports joined by the layout (same
// place, facing each other, matching profiles), the butt couplings (facing, profiles that do
// not match), the accepted virtual connections, and which instance ports and terminals the
// component's own ports and terminals expose. Extraction never changes the component and
// never fails; problems are warnings.
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/error_handler.h"
#include "core/hierarchy/component.h"
#include "core/ports/connectivity.h"

namespace zolt {

using InstancePortPair = std::pair<InstancePort, InstancePort>;

struct Netlist {
    // One single-placement reference per instance, in instance order.
    std::vector<std::shared_ptr<Reference>> instances;
    // Instance port -> name of the component port that exposes it.
    std::unordered_map<InstancePort, std::string, InstancePortHash> ports;
    // Instance terminal -> name of the component terminal that exposes it.
    std::unordered_map<InstanceTerminal, std::string, InstanceTerminalHash> terminals;
    std::vector<InstancePortPair> connections;
    std::vector<InstancePortPair> butt_couplings;
    std::vector<InstancePortPair> virtual_connections;
};

// Warnings about unmatched component ports and terminals and about unconnected instance
// ports only with `warn`; virtual connections that do not resolve always warn. Only the
// first warning of the call is kept in the handler. A component with more instances than
// can be listed one by one gives an empty netlist and an error instead.
Netlist get_netlist(const Component& component, ErrorHandler& error, bool warn, bool include_virtual_connections);

}  // namespace zolt

#pragma once
// Ports proposed from drawn geometry: wherever the component's polygons end in an edge as
// wide as a path profile of a PortSpec, a port with that PortSpec is proposed, and kept when
// every path profile of the PortSpec is found at its place.
#include <memory>
#include <vector>

#include "core/base/error_handler.h"
#include "core/geometry/box.h"
#include "core/hierarchy/component.h"
#include "core/technology/port_spec.h"

namespace zolt {

// Appends the ports found inside `region` (closed, database units) to `out`, then sorts
// the whole list by center, drops pairs of detected ports that face each other when
// `skip_internal_connections` is set, and drops ports the component already has. Edges
// join vertices that turn by at least `minimal_turn_angle` degrees. The component is not
// changed; polygon conversion errors reach the handler.
void detect_ports(const Component& component, const std::vector<std::shared_ptr<PortSpec>>& specs,
                  const IntBox& region, bool skip_internal_connections, std::vector<std::shared_ptr<Port>>& out,
                  ErrorHandler& error, double minimal_turn_angle);

}  // namespace zolt

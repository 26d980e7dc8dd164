#pragma once
// The ports of a component's instances that nothing connects to, and their promotion to
// ports of the component under generated names.
#include <memory>
#include <string>
#include <vector>

#include "core/base/error_handler.h"
#include "core/hierarchy/component.h"

namespace zolt {

// Placed copies (new identifiers) of the instance ports that take part in no connection,
// butt coupling or virtual connection and that no port of the component exposes, instance by
// instance.
void disconnected_reference_ports(const Component& component, std::vector<std::shared_ptr<Port>>& ports,
                                  std::vector<std::shared_ptr<Port3D>>& ports3d, ErrorHandler& error);

// Adds the disconnected reference ports to the component, ordered by center, and returns
// their names. With `include_dependencies`, every component below it is processed first,
// each once per call (`visited` is shared by the whole call and starts empty). A given model
// is copied into every processed component that has no active model.
std::vector<std::string> add_reference_ports(Component& component, bool include_dependencies,
                                             const std::shared_ptr<Model>& model, IdentitySet<Component>& visited,
                                             ErrorHandler& error);

}  // namespace zolt

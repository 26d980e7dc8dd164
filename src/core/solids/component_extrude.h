#pragma once
// A component's solids, recipe by recipe through its technology's extrusion specifications.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/base/error_handler.h"
#include "core/hierarchy/component.h"
#include "core/solids/extrusion_spec.h"
#include "core/solids/structure3d.h"

namespace zolt {

// Appends the solids to `out` and the recipes that produced some to `used`. Extended ports
// are lengthened outward by `port_extension` while the masks are built, and the component's
// structure lists are restored afterwards, whatever happened.
void component_extrude(std::vector<std::shared_ptr<Structure3D>>& out, Component& component,
                       std::int64_t port_extension, std::int64_t heal, std::int64_t tolerance, unsigned classification,
                       std::vector<std::shared_ptr<ExtrusionSpec>>& used, ErrorHandler& error);

}  // namespace zolt

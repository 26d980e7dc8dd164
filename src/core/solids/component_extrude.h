#pragma once
// A component's solids, recipe by recipe through its technology's extrusion specifications.
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "core/base/error_handler.h"
#include "core/geometry/rectangle.h"
#include "core/hierarchy/component.h"
#include "core/hierarchy/mask_build.h"
#include "core/solids/structure3d.h"
#include "core/technology/extrusion_spec.h"

namespace zolt {

// What the direct extrusion of one recipe's mask needs; the caches are shared by every
// recipe of one component extrusion.
struct ExtrusionContext {
    const Component& component;
    std::shared_ptr<Rectangle> bounds_face;  // the component bounds grown by the port extension
    const ExtrusionSpec& recipe;
    unsigned classification = 0;
    std::int64_t heal = 0;
    std::int64_t tolerance = 0;
    std::map<Layer, std::vector<std::shared_ptr<Structure>>>& layer_structures;
    MaskCache& mask_cache;
};

// Whether an operation node of the mask, at any depth, grows or shrinks its result; layer
// leaves are not looked at (their dilations are kept by the direct road).
bool mask_has_dilation(const MaskSpec& mask);

// The direct road: the structures of the mask's layers extruded in their own shapes, boolean
// nodes as constructive solids over their operands' solids. Appends to `out`; true when it
// produced something. Eroded leaves, and constructive solids of 100 leaves or more that are
// not unions, go through the mask's polygons instead.
bool component_extrude_layers(const MaskSpec& mask, const ExtrusionContext& context,
                              std::vector<std::shared_ptr<Structure3D>>& out, ErrorHandler& error);

// Appends the solids to `out` and the recipes that produced some to `used`. Extended ports
// are lengthened outward by `port_extension` while the masks are built, and the component's
// structure lists are restored afterwards, whatever happened.
void component_extrude(std::vector<std::shared_ptr<Structure3D>>& out, Component& component,
                       std::int64_t port_extension, std::int64_t heal, std::int64_t tolerance, unsigned classification,
                       std::vector<std::shared_ptr<ExtrusionSpec>>& used, ErrorHandler& error);

}  // namespace zolt

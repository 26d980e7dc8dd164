#pragma once
// A viewport scene of a component hierarchy held in memory: one cell per distinct component
// (breadth first from the top, which is cell 0), triangulated geometry, placements, labels,
// ports and virtual connections. No file, mapping or validation state.
#include <memory>

#include "core/base/error_handler.h"
#include "core/technology/layer.h"
#include "viewport/viewport_scene.h"

namespace zolt {

class Component;
class Technology;

// The record of one layer key: the technology's entry for the pair (first in name order), or
// the default colour and a hatching pattern.
ViewportLayerRecord make_viewport_layer(const Layer& key, const Technology* technology);

// Empty with a level-2 error on any failure; nothing partly built escapes.
std::shared_ptr<ViewportScene> build_viewport_scene_from_component(const std::shared_ptr<Component>& component,
                                                                   const std::shared_ptr<Technology>& technology,
                                                                   ErrorHandler& status);

}  // namespace zolt

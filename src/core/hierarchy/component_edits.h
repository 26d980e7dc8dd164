#pragma once
// Operations that change a component in place from what its tree holds: flattening,
// clipping to a box, layer filtering and remapping, technology replacement and the content
// exchange behind parametric updates. The components a component places are never changed,
// except where an operation says it walks the dependencies.
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "core/base/error_handler.h"
#include "core/hierarchy/bounds.h"
#include "core/hierarchy/component.h"

namespace zolt {

class Technology;

using LayerRemap = std::unordered_map<Layer, Layer, LayerHash>;

// Replaces every reference by placed copies of the structures and labels it reaches, at any
// depth, appended per layer after the component's own; drops the references and the
// virtual connections (which named them).
void component_flatten(Component& component, ErrorHandler& error);

// Cuts the component down to the closed box: what lies inside stays as it is, what lies
// outside goes, references that cross the border are split per copy and resolved into
// geometry, crossing shapes are intersected with the box; labels, ports and terminals stay
// only when inside.
void component_set_bounds(Component& component, const IntBox& box, ErrorHandler& error);

// Keeps (keep) or drops (!keep) whole layer entries in the set.
void component_filter_layers(Component& component, const LayerSet& layers, bool keep, bool include_dependencies);
void component_filter_label_layers(Component& component, const LayerSet& layers, bool keep,
                                   bool include_dependencies);
// Moves each entry once, from the layer it held before the call, to its mapped layer; lists
// meeting on one layer join in ascending order of their old layers.
void component_remap_layers(Component& component, const LayerRemap& map, bool include_dependencies);
void component_remap_label_layers(Component& component, const LayerRemap& map, bool include_dependencies);

// Sets `new_technology` on the component and its dependencies: on all of them without
// `old_technology`, otherwise on those whose technology is that very object.
void component_replace_technology(Component& component, const std::shared_ptr<Technology>& new_technology,
                                  const std::shared_ptr<Technology>& old_technology);

// Exchanges everything but the identity (type code, identifier, _vkd_id, Python object).
void swap_component_contents(Component& a, Component& b);

}  // namespace zolt

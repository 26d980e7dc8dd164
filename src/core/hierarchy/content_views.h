#pragma once
// Views of the content a component tree places: copies of the structures and labels of a
// component and of everything its references place down to a depth, moved into the
// component's frame once per repetition; the layers in use; and a new component built from
// one copy of a reference. Every object handed out is new; the tree is never changed.
//
// Order within one layer: the component's own objects first, in stored order; then,
// reference by reference, that reference's contribution, ordered the same way one level
// down, with all repetitions of one gathered object next to each other.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/base/error_handler.h"
#include "core/hierarchy/bounds.h"
#include "core/hierarchy/component.h"

namespace zolt {

// Names of components whose own content is left out (their references are still walked).
using SkipNames = std::unordered_set<std::string>;

// Views refuse, through the handler, to create more than this many objects in one call.
inline constexpr std::uint64_t max_view_objects = 10000000;

// What a view would create, counted through the hierarchy before anything is made: each
// component is counted once per remaining depth, so the cost follows the hierarchy, not the
// expansion. `layer` null counts every layer. The count saturates at `limit` + 1, which it also
// gives for a hierarchy that reaches itself without a depth limit.
struct ViewContent {
    const Layer* layer = nullptr;
    bool structures = true;
    bool labels = false;
};
std::uint64_t count_view_objects(const Component& component, std::int32_t depth, const SkipNames& skip,
                                 const ViewContent& content, std::uint64_t limit);
std::uint64_t count_reference_view_objects(const Reference& reference, std::int32_t depth, const SkipNames& skip,
                                           const ViewContent& content, std::uint64_t limit);
// False, with the views' refusal recorded, when a view of `count` objects is past the bound.
bool check_view_budget(std::uint64_t count, ErrorHandler& error);

// Depth: 0 is the component's own content, each reference level takes one, negative is
// unlimited.
void component_get_structures(std::vector<std::shared_ptr<Structure>>& out, const Component& component,
                              const Layer& layer, std::int32_t depth, const SkipNames& skip, ErrorHandler& error);
void component_get_structures_deep(LayerMap<Structure>& out, const Component& component, std::int32_t depth,
                                   const SkipNames& skip, ErrorHandler& error);
void component_get_labels(std::vector<std::shared_ptr<Label>>& out, const Component& component, const Layer& layer,
                          std::int32_t depth, const SkipNames& skip);
void component_get_labels_deep(LayerMap<Label>& out, const Component& component, std::int32_t depth,
                               const SkipNames& skip);
// The label views with a handler that hears their refusal (the forms above stay silent).
void component_get_labels(std::vector<std::shared_ptr<Label>>& out, const Component& component, const Layer& layer,
                          std::int32_t depth, const SkipNames& skip, ErrorHandler& error);
void component_get_labels_deep(LayerMap<Label>& out, const Component& component, std::int32_t depth,
                               const SkipNames& skip, ErrorHandler& error);

// What a reference places, all copies in repetition order (rows outer, columns inner); the
// depth applies to the placed component.
void reference_get_structures(const Reference& reference, LayerMap<Structure>& out, std::int32_t depth,
                              const SkipNames& skip, ErrorHandler& error);
void reference_collect_structures(const Reference& reference, std::vector<std::shared_ptr<Structure>>& out,
                                  const Layer& layer, std::int32_t depth, const SkipNames& skip, ErrorHandler& error);
void reference_get_labels(const Reference& reference, LayerMap<Label>& out, std::int32_t depth,
                          const SkipNames& skip);
void reference_collect_labels(const Reference& reference, std::vector<std::shared_ptr<Label>>& out,
                              const Layer& layer, std::int32_t depth, const SkipNames& skip);
void reference_get_labels(const Reference& reference, LayerMap<Label>& out, std::int32_t depth,
                          const SkipNames& skip, ErrorHandler& error);
void reference_collect_labels(const Reference& reference, std::vector<std::shared_ptr<Label>>& out,
                              const Layer& layer, std::int32_t depth, const SkipNames& skip, ErrorHandler& error);

// The layers of the component's structure and label maps (entries count even when empty),
// and of those of every dependency when `include_dependencies` is set.
LayerSet component_layers(const Component& component, bool include_dependencies, bool include_structures,
                          bool include_labels);

// A new component named `name` holding the referenced component's content placed by copy
// `index`: placed copies of structures, labels, ports and 3D ports, placed copies of the
// child references (same components), the same models and technology, no terminals.
// Empty, with an error recorded, for an index past the grid or a reference without component.
std::shared_ptr<Component> reference_transformed_component(const Reference& reference, const std::string& name,
                                                           std::uint64_t index, ErrorHandler& error);

}  // namespace zolt

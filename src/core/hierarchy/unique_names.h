#pragma once
// Cell names for layout files: every name non-empty and unique within one file.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base/error_handler.h"
#include "core/hierarchy/component.h"

namespace zolt {

using NameRegistry = std::unordered_map<std::string, const Component*>;

// The name the component is to bear, recorded in the registry: its own name (or "C_0" when
// empty) unless another component holds it, else the name (or "C") with "_1", "_2", ...
std::string unique_name_with_suffix(const Component& component, NameRegistry& registry);

// Renames the components and their dependencies in place; the renamed ones, in order.
std::vector<std::shared_ptr<Component>> set_unique_names(const std::vector<std::shared_ptr<Component>>& components);

// Every component reachable from the given ones, each once, parents first, and the map from
// each to the component written in its place. Without a callback and with names already
// unique the components themselves are listed; otherwise shallow copies, passed to the
// callback and renamed (with a warning listing the new names).
bool make_unique_layout_names(const std::vector<std::shared_ptr<Component>>& components,
                              std::vector<std::shared_ptr<Component>>& export_list, ComponentPtrMap& export_map,
                              const ComponentCallback& pre_export, ErrorHandler& error);

// Printable ASCII of the name without "/", ":" and "\" (or "component"), then ".gds".
std::string default_layout_filename(const std::string& name);

}  // namespace zolt

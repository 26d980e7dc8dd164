#pragma once
// Writes components, with everything they place, as one GDSII library.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/error_handler.h"

namespace zolt {
class Component;
// Called with each export copy before it is written; false stops the export.
using ComponentCallback = std::function<bool(const std::shared_ptr<Component>&)>;
}  // namespace zolt

namespace zolt::layout {

// One database unit of the file is one config.grid step. The previous file of that name is
// replaced only when the whole library was written.
bool write_gds(const std::string& file_name, const std::vector<std::shared_ptr<Component>>& components, bool paths_to_polygons,
               std::uint64_t fracture_limit, const std::string& library_name, const ComponentCallback& pre_export,
               ErrorHandler& error);

// One component and everything it places, in a library named after the component; an empty
// file name gives default_layout_filename of the component's name.
bool write_component_gds(const std::shared_ptr<Component>& component, const std::string& file_name,
                         bool paths_to_polygons, std::uint64_t fracture_limit, const ComponentCallback& pre_export,
                         ErrorHandler& error);

}  // namespace zolt::layout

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
bool write_gds(const std::string& file_name, const std::vector<Component*>& components, bool paths_to_polygons,
               std::uint64_t fracture_limit, const std::string& library_name, const ComponentCallback& pre_export,
               ErrorHandler& error);

}  // namespace zolt::layout

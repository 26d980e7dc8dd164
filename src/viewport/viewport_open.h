#pragma once
// Opening a GDSII or OASIS file as a viewport scene held in memory.
#include <memory>
#include <optional>
#include <string>

#include "core/base/error_handler.h"
#include "viewport/viewport_scene.h"

namespace zolt {

class Technology;

// Empty with the reason in `status` (level 2); reader warnings arrive as one level-1 status.
std::shared_ptr<ViewportScene> open_viewport_scene_in_memory(const std::string& path,
                                                             const std::shared_ptr<Technology>& technology,
                                                             const std::optional<std::string>& top_cell,
                                                             ErrorHandler& status);

}  // namespace zolt

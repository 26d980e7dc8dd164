#include "viewport/viewport_open.h"

#include "layout/read_layout.h"
#include "viewport/viewport_builder.h"

namespace zolt {

std::shared_ptr<ViewportScene> open_viewport_scene_in_memory(const std::string& path,
                                                             const std::shared_ptr<Technology>& technology,
                                                             const std::optional<std::string>& top_cell,
                                                             ErrorHandler& status) {
    ViewportSceneBuilder builder(technology, top_cell, status);
    std::shared_ptr<Properties> library_properties;
    if (!layout::read_layout(path, builder, library_properties, status)) {
        if (!status.failed()) status.error("Unable to open viewport scene.");
        return nullptr;
    }
    std::shared_ptr<ViewportScene> scene = builder.finish_scene(true);
    if (!scene) {
        if (!status.failed())
            status.error(top_cell ? "Viewport top cell '" + *top_cell + "' was not found in the layout."
                                  : std::string("Viewport layout contains no cells."));
        builder.report_warnings(status);
        return nullptr;
    }
    builder.report_warnings(status);
    return scene;
}

}  // namespace zolt

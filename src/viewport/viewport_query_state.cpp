#include "viewport/viewport_query_state.h"

#include "viewport/viewport_query_walk.h"

#include <algorithm>
#include <cmath>

namespace zolt {

std::shared_ptr<const ViewportQueryIndex> viewport_query_index(const ViewportScene& scene) {
    std::shared_ptr<const ViewportQueryIndex> current = std::atomic_load(&scene.query_index.index);
    if (current) return current;
    auto built = std::make_shared<ViewportQueryIndex>();
    built->atlas_plan = atlas_recipe_plan(scene);
    built->bounds_hold_overlays = overlay_subtree_carries(scene, built->subtree_carries);
    std::shared_ptr<const ViewportQueryIndex> made = std::move(built);
    if (!scene.is_valid()) return made;
    // Two first queries may race; the one published first is what everyone uses.
    if (std::atomic_compare_exchange_strong(&scene.query_index.index, &current, made)) return made;
    return current;
}

void add_proxy(ViewportQueryState& state, std::uint64_t cell, std::int64_t layer, std::uint8_t kind,
               const ViewportRealBox& box) {
    const ViewportScene& scene = *state.scene;
    if (!scene.is_valid() || layer < 0 || static_cast<std::uint64_t>(layer) >= scene.layers.size()) return;
    if (std::isnan(box[0]) || std::isnan(box[1]) || std::isnan(box[2]) || std::isnan(box[3])) return;
    const ViewportRealBox& w = state.window;
    const ViewportRealBox clipped{std::max(w[0], box[0]), std::max(w[1], box[1]), std::min(w[2], box[2]),
                                  std::min(w[3], box[3])};
    if (!(clipped[0] < clipped[2]) || !(clipped[1] < clipped[3])) return;
    const std::array<std::uint8_t, 4> color = scene.layers[static_cast<std::size_t>(layer)].color;
    auto& list = state.proxies;
    if (state.filtered) {
        if (list.size() >= viewport_proxy_limit) {
            state.stopped = true;
            return;
        }
        list.push_back({static_cast<std::uint32_t>(cell), kind, clipped, color});
        return;
    }
    if (list.size() < viewport_proxy_limit - 1) {
        list.push_back({static_cast<std::uint32_t>(cell), kind, clipped, color});
        return;
    }
    if (state.overflow_proxy < 0) {
        state.overflow_proxy = static_cast<std::int64_t>(list.size());
        list.push_back({viewport_overflow_proxy_cell, 1, clipped, color});
        return;
    }
    ViewportRealBox& merged = list[static_cast<std::size_t>(state.overflow_proxy)].box;
    merged = {std::min(merged[0], clipped[0]), std::min(merged[1], clipped[1]), std::max(merged[2], clipped[2]),
              std::max(merged[3], clipped[3])};
}

}  // namespace zolt

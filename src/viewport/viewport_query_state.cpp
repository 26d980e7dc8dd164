/*
 * Makes the data that the queries of one scene share, and files the proxy boxes of a single query.
 * The shared index hangs on the scene and the coverage of a direct field hangs on that index, so
 * the index has to exist first. Both are published through atomic operations on shared pointers,
 * and a caller keeps its copy alive even when another thread stores a new one. Proxies go into the
 * query's own state, which bounds the list and handles its overflow.
 */
#include "viewport/viewport_query_state.h"

#include "viewport/viewport_direct_field.h"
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
    // The failed exchange has loaded the winner's pointer into `current`, so both threads end up
    // with the same index.
    return current;
}

std::shared_ptr<const ViewportDirectCoverage> viewport_direct_coverage(const ViewportQueryIndex& index,
                                                                       const ViewportDirectField& field) {
    std::shared_ptr<const ViewportDirectCoverage> current = std::atomic_load(&index.direct_coverage);
    // The cache holds one field, told apart by address; asking for another field rebuilds the
    // coverage and replaces it.
    if (current && current->field == &field) return current;
    const std::size_t planes = field.planes.size();
    if (planes > 32) return nullptr;
    auto made = std::make_shared<ViewportDirectCoverage>();
    made->field = &field;
    const std::uint64_t size = static_cast<std::uint64_t>(field.width) * field.height;
    made->planes_at.assign(static_cast<std::size_t>(size), 0);
    const float* values = field.values();
    for (std::size_t plane = 0; plane < planes; ++plane) {
        // Planes lie one after another, `size` values each. A pixel with positive values in planes
        // 0 and 2 ends up as 5.
        const float* v = values + plane * size;
        const std::uint32_t bit = std::uint32_t{1} << plane;
        for (std::uint64_t i = 0; i < size; ++i)
            if (v[i] > 0) made->planes_at[static_cast<std::size_t>(i)] |= bit;
    }
    std::shared_ptr<const ViewportDirectCoverage> published = std::move(made);
    // Two first queries may race; either result is the same.
    std::atomic_store(&index.direct_coverage, published);
    return published;
}

void add_proxy(ViewportQueryState& state, std::uint64_t cell, std::int64_t layer, std::uint8_t kind,
               const ViewportRealBox& box) {
    const ViewportScene& scene = *state.scene;
    if (!scene.is_valid() || layer < 0 || static_cast<std::uint64_t>(layer) >= scene.layers.size()) return;
    // Without this test a NaN would vanish in the clipping: `std::max` and `std::min` keep their
    // first argument, the window's edge, and the box would cover the whole window.
    if (std::isnan(box.min.x) || std::isnan(box.min.y) || std::isnan(box.max.x) || std::isnan(box.max.y)) return;
    const ViewportRealBox& w = state.window;
    const ViewportRealBox clipped{{std::max(w.min.x, box.min.x), std::max(w.min.y, box.min.y)},
                                  {std::min(w.max.x, box.max.x), std::min(w.max.y, box.max.y)}};
    if (!(clipped.min.x < clipped.max.x) || !(clipped.min.y < clipped.max.y)) return;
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
    // The last place is kept for the overflow record, so the list never exceeds 65536 entries.
    // That record keeps the colour of the first box that overflowed; later ones only widen it.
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
    merged = box_union(merged, clipped);
}

}  // namespace zolt

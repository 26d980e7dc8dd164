#pragma once
// The geometry under one world position: the walk goes from the top cell down, carries the
// point into each occurrence's cell frame, prunes by cell bounds and instance boxes, narrows a
// cell's own geometry through its grid and tests triangles. Deeper content, higher placement
// indices, later instances and higher geometry ids win.
#include <array>
#include <cstdint>
#include <vector>

#include "core/base/error_handler.h"
#include "viewport/viewport_scene.h"
#include "viewport/viewport_visibility.h"

namespace zolt {

struct ViewportPickResult {
    std::uint64_t cell_id = 0;
    std::uint64_t geometry_id = 0;
    std::uint64_t layer_id = 0;
    std::uint64_t depth = 0;
    // World micrometres: the hit geometry's bounds through its occurrence transform.
    std::array<double, 4> aabb{0, 0, 0, 0};
    std::vector<std::uint64_t> placement_path;
    // Per placement: row * columns + column of an array, the list position of an explicit list.
    std::vector<std::uint64_t> repetition_path;
};

// Steps of one pick (instances tried, grid nodes read, triangles tested); a pick that would
// take more finds nothing.
constexpr std::uint64_t viewport_pick_step_limit = 20000000;

// max_depth 0: the whole hierarchy; n: n levels, 1 being the top cell's own geometry. `x` and `y`
// must be finite. True on a hit (result filled); false for no hit and on failure (then with the
// message in status).
bool viewport_pick(const ViewportScene& scene, std::uint64_t max_depth,
                   const std::vector<std::array<std::uint32_t, 2>>& hidden_layers, ViewportPickResult& result,
                   const ViewportVisibilityFilters& visibility, ErrorHandler& status, double x, double y);

}  // namespace zolt

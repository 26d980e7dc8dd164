#pragma once
// Atlas recipes: cells whose whole sub-hierarchy fits fixed limits, so the viewer draws them once
// into an atlas block and reuses the block wherever they occur; and the atlas section of the
// assets packet that describes them.
#include <cstdint>
#include <vector>

#include "core/base/error_handler.h"
#include "viewport/viewport_scene.h"

namespace zolt {

constexpr std::uint64_t atlas_recipe_placement_limit = 4096;
constexpr std::uint64_t atlas_placement_budget = 65536;
constexpr std::uint64_t atlas_visit_budget = 65536;
constexpr std::uint64_t atlas_displacement_limit = 4096;
constexpr std::uint64_t atlas_displacement_budget = 65536;

struct AtlasPlanCell {
    std::uint64_t recipe_first = 0;
    std::uint64_t recipe_count = 0;
    bool is_recipe = false;
    bool proxy_allowed = false;
};

struct AtlasRecipePlan {
    std::vector<AtlasPlanCell> cells;
    // Direct placements of every recipe, cell after cell.
    std::vector<std::uint64_t> placements;
};

// Sets no status: callers check `require_valid` on the scene before using the plan.
AtlasRecipePlan atlas_recipe_plan(const ViewportScene& scene);

// Fills `out` with the atlas section and returns it; empty (with the reason in `status`) on failure.
std::vector<std::uint8_t>& viewport_atlas_payload(std::vector<std::uint8_t>& out, const ViewportScene& scene,
                                                  ErrorHandler& status);

}  // namespace zolt

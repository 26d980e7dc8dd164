#pragma once
// The assets packet: everything about a scene the viewer needs once, independent of the view
// window (resident-cell geometry, overlay definitions, atlas recipes, edges of the other cells).
#include <cstdint>
#include <vector>

#include "core/base/error_handler.h"
#include "viewport/viewport_scene.h"

namespace zolt {

constexpr std::uint64_t viewport_assets_section_limit = 25165824;

// Section 1: per-slot unindexed, coloured triangle and edge vertices relative to the cell centre.
std::vector<std::uint8_t> viewport_resident_cell_payload(const ViewportScene& scene, ErrorHandler& status);

// The packet of kind 1 with sections 1, 4, 6 and 10; empty on failure.
std::vector<std::uint8_t> viewport_assets_packet(const ViewportScene& scene, std::uint64_t generation,
                                                 ErrorHandler& status);

}  // namespace zolt

#pragma once
// The density image of a query: instances far below a pixel are painted as coverage into a small
// RGBA image of the window (at most 256 pixels a side) instead of being sent one by one.
#include <array>
#include <cstdint>
#include <vector>

#include "viewport/viewport_query_state.h"

namespace zolt {

constexpr std::uint64_t viewport_density_pixel_budget = 4194304;

// Allocates the image on first use; false when the query cannot have one.
bool ensure_density_image(ViewportQueryState& state);
void blend_pixel_rgba(ViewportQueryState& state, std::uint32_t x, std::uint32_t y,
                      const std::array<std::uint8_t, 4>& color, double opacity);

// A visible layer that can colour the cell's subtree (own layers first, then the children in
// placement order), or -1; memoised per cell.
std::int64_t subtree_layer(const ViewportScene& scene, std::uint64_t cell, const ViewportLayerMask& layer_mask,
                           std::vector<std::int64_t>& memo);
// How much of the cell's box its subtree really fills, in [0, 1]; memoised per cell.
double cell_fill_ratio(ViewportQueryState& state, std::uint64_t cell);

// False when nothing was painted (the caller sends a proxy instead).
bool splat_density_boxes(ViewportQueryState& state, std::uint64_t cell, const std::vector<ViewportRealBox>& boxes);
bool splat_density_lattice(ViewportQueryState& state, std::uint64_t cell, const ViewportPlacementRecord& placement,
                           const ViewportAffine& linear, const ViewportTransform& m,
                           const ViewportCellSummary& summary, std::uint32_t c0, std::uint32_t c1, std::uint32_t r0,
                           std::uint32_t r1);

// Summed overlap of [g, h] with the n intervals [s + k step, s + k step + d].
long double lattice_coverage(long double g, long double h, long double s, long double d, long double step,
                             std::uint64_t n);

}  // namespace zolt

#pragma once
// Solids between two nested outline sets of one shape: closed meshes with a bottom cap at
// zB, a top cap at zT and walls joining each bottom ring to its top ring; and vertical
// prisms of a nesting tree.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/geometry/nesting_tree.h"
#include "core/geometry/triangulation.h"
#include "core/solids/extruded.h"
#include "core/solids/polyhedron.h"

namespace zolt {

// One polyhedron per outline, in the trees' pre-order; `offset` is the top outline's offset
// from the bottom one (positive outward). Empty when zB = zT or the outlines cannot be
// joined (uneven trees, mismatched rings, a wall that cannot be triangulated).
std::vector<std::shared_ptr<Polyhedron>> solid_mesh_from_outlines(
    const NestingNode& bottom, const NestingNode& top, const std::vector<Triangulation>& bottom_triangulations,
    const std::vector<Triangulation>& top_triangulations, std::int64_t z_bottom, std::int64_t z_top,
    std::int64_t offset, const std::shared_ptr<Medium>& medium);

// The outer ring (the largest extent) first, then, for three or more, the rest by their
// vertex averages.
void order_boundary_rings(std::vector<std::vector<std::uint64_t>>& rings, const std::vector<Vertex3>& vertices);

// One prism per outline below `node` (outlines inside holes first), its holes in its face,
// snapped to the configured grid.
void extruded_from_nesting_tree(const NestingNode& node, std::int64_t z0, std::int64_t z1, std::int64_t d0,
                                std::int64_t d1, std::int32_t axis, const std::shared_ptr<Medium>& medium,
                                std::vector<std::shared_ptr<Extruded>>& out);

}  // namespace zolt

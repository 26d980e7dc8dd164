#pragma once
// The built-in example technology: a waveguide core with a partially etched slab, cladding,
// a deep trench and one metal layer, with its extrusion stack and three port templates.
#include <cstdint>

#include "core/technology/layer.h"
#include "core/technology/medium.h"
#include "core/technology/technology.h"

namespace zolt {

// Lengths in database units; z = 0 at the bottom of the core. No failure path.
Technology build_basic_technology(Media& core_medium, Media& clad_medium, Media& trench_medium, Media& metal_medium,
                                  Media& top_medium, double sidewall_angle, Media& substrate_medium,
                                  std::int64_t core_thickness, std::int64_t slab_thickness,
                                  std::int64_t metal_thickness, std::int64_t metal_separation,
                                  std::int64_t clad_thickness, std::int64_t box_thickness, std::int64_t port_z_gap,
                                  Layer core_layer, Layer slab_layer, Layer clad_layer, Layer trench_layer,
                                  Layer metal_layer, std::int64_t strip_width, std::int64_t rib_width,
                                  std::int64_t clad_width, std::int64_t cpw_width, std::int64_t cpw_gap,
                                  std::int64_t mask_dilation, bool core_fill);

}  // namespace zolt

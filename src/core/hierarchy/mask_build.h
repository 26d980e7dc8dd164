#pragma once
// Mask expressions evaluated over a component tree, and slice profiles read off its
// geometry.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/base/error_handler.h"
#include "core/geometry/polygon.h"
#include "core/hierarchy/component.h"
#include "core/technology/mask_spec.h"
#include "core/technology/port_spec.h"

namespace zolt {

// Results per sub-expression, for one component and one heal size.
using MaskCache = std::unordered_map<MaskSpec, std::vector<Polygon>, MaskSpecHash>;

// The merged polygons covered by `mask` (heal: feature size in database units, 0 for none).
std::vector<Polygon>& component_build_mask(std::vector<Polygon>& out, const Component& component,
                                           const MaskSpec& mask, std::int64_t heal, MaskCache& cache,
                                           ErrorHandler& error);

// The intervals where the component's structures (through references down to `depth`) cover
// the segment of `length` perpendicular to `axis` (0: x, 1: y) through `center`, as
// (width, offset from the segment center, layer), layers ascending, intervals in the order
// the shapes give them.
void component_slice_profile(std::vector<PathProfile>& out, const Component& component, int axis,
                             const IntVector& center, std::int64_t length, std::int32_t depth, ErrorHandler& error);

}  // namespace zolt

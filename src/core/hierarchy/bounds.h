#pragma once
// Measurements of a component tree: bounding boxes and convex hulls of components and of
// the references that place them. One measurement carries a pair of caches from its caller
// down through every component and reference it reaches, so a component placed a million
// times is measured once. The caches are keyed by object address and copy index (-1 for a
// component, or for all copies of a reference); neither the flags nor the layer filter are
// part of a key, so one pair serves measurements made with the same flags and filter only.
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/base/error_handler.h"
#include "core/geometry/box.h"
#include "core/geometry/vector.h"
#include "core/technology/layer.h"

namespace zolt {

class Component;
class Port;
class Reference;

struct MeasureKey {
    const void* object;
    std::int64_t index;
    bool operator==(const MeasureKey& other) const { return object == other.object && index == other.index; }
};

struct MeasureKeyHash {
    std::size_t operator()(const MeasureKey& key) const {
        return hash_combine(reinterpret_cast<std::uintptr_t>(key.object), static_cast<std::uint64_t>(key.index));
    }
};

using BoundsCache = std::unordered_map<MeasureKey, IntBox, MeasureKeyHash>;
using HullCache = std::unordered_map<MeasureKey, std::vector<IntVector>, MeasureKeyHash>;
// A layer filter: only the layers in the set take part; no set (a null pointer) lets every
// layer take part, an empty set none.
using LayerSet = std::unordered_set<Layer, LayerHash>;

// The box of the points; (0, 0, 0, 0) for none.
IntBox point_list_bounds(const IntVector* first, const IntVector* last);
inline IntBox point_list_bounds(const std::vector<IntVector>& points) {
    return point_list_bounds(points.data(), points.data() + points.size());
}

// The box of a planar port's width segment: its center +- half the width of its
// PortSpec across the input direction (a port without a PortSpec is its center).
IntBox port_width_box(const Port& port);

// The box of a component: structures and (optionally) label origins under the filter,
// every non-empty reference, and (optionally) its ports' width segments, 3D port centers
// and terminal structures. The ports are those of this component only: components reached
// through references are measured without them. Nothing at all gives (0, 0, 0, 0).
IntBox component_bounds(const Component& component, bool include_ports, bool include_labels, const LayerSet* layers,
                        BoundsCache& bounds_cache, HullCache& hull_cache, ErrorHandler& error);
// With fresh caches and no filter.
IntBox component_bounds(const Component& component, bool include_ports, bool include_labels, ErrorHandler& error);

// The convex hull of the outer rings of the structures, the label origins (optionally) and
// the hulls of the references; ports and terminals never take part.
std::vector<IntVector> component_convex_hull(const Component& component, bool include_labels,
                                             const LayerSet* layers, HullCache& hull_cache, ErrorHandler& error);

// The box of copy `index` of a reference, or of all copies for a negative index, in the
// frame of the component holding it. Exact at quarter turns (the placed corners of the
// component's box); at other angles the box of the placed hull.
IntBox reference_bounds(const Reference& reference, bool include_labels, const LayerSet* layers, std::int64_t index,
                        BoundsCache& bounds_cache, HullCache& hull_cache, ErrorHandler& error);
// All copies, fresh caches, no filter.
IntBox reference_bounds(const Reference& reference, bool include_labels, ErrorHandler& error);

// The placed hull of copy `index` (its points in placed order, so a mirrored copy comes back
// clockwise), or for a negative index the hull of the extreme copies of the grid.
std::vector<IntVector> reference_convex_hull(const Reference& reference, bool include_labels, const LayerSet* layers,
                                             std::int64_t index, HullCache& hull_cache, ErrorHandler& error);

}  // namespace zolt

/*
 * Measures boxes and convex hulls by walking the component tree in two mutually recursive pairs: a
 * component merges what its references report, and a reference measures its component and then
 * places the result. The box walk crosses over to the hull walk when a reference is turned by
 * something other than a quarter turn, which is why the box functions carry both caches. Each
 * cached function looks up its key first, computes on a miss and stores the result before
 * returning, so the recursion goes as deep as the hierarchy but does not repeat stored
 * measurements.
 */
#include "core/hierarchy/bounds.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "core/geometry/convex_hull.h"
#include "core/geometry/transform.h"
#include "core/hierarchy/component.h"
#include "core/hierarchy/placement.h"
#include "core/ports/port.h"
#include "core/ports/port3d.h"
#include "core/ports/terminal.h"
#include "core/technology/port_spec.h"

namespace zolt {

namespace {

// Starts inverted, so the first merge replaces it and an untouched one reads as empty.
struct Accumulator {
    IntBox box{{LONG_MAX, LONG_MAX}, {LONG_MIN, LONG_MIN}};

    void merge(const IntBox& other) { box = box_union(box, other); }
    void merge(const IntVector& p) { merge(IntBox{p, p}); }
    IntBox result() const {
        // Only an inverted box counts as empty; a single merged point has max equal to min and is
        // returned as a box without extent.
        if (box.max.x < box.min.x || box.max.y < box.min.y) return IntBox{};
        return box;
    }
};

bool passes(const LayerSet* layers, const Layer& layer) { return !layers || layers->count(layer) != 0; }

// Quarter turns whatever the magnification: the placed box corners bound the placed shape.
bool quarter_turn(double rotation) {
    // 270 gives k = 3 and a difference of 0; 45 rounds to k = 1 and differs by 45. Near 90 the
    // tolerance is smaller than the spacing of doubles, so there only an exact multiple passes and
    // a slightly different angle takes the hull path.
    double k = std::round(rotation / 90.0);
    return std::fabs(90.0 * k - rotation) < 1e-16;
}

// All four are needed, since after a turn or reflection the smallest placed x and y may come from
// different corners.
std::array<IntVector, 4> box_corners(const IntBox& b) {
    return {IntVector{b.min.x, b.min.y}, IntVector{b.max.x, b.min.y}, IntVector{b.max.x, b.max.y},
            IntVector{b.min.x, b.max.y}};
}

IntBox placed_box(const std::array<IntVector, 4>& corners, const IntVector& translation, const Reference& r) {
    // A copy, because the transform works in place and the caller places the same corners again
    // for further copies.
    std::vector<IntVector> points(corners.begin(), corners.end());
    transform_points_in_place(points, translation, r.x_reflection, reduced_rotation(r.rotation), r.scaling);
    return point_list_bounds(points);
}

}  // namespace

IntBox port_width_box(const Port& port) {
    double h = port.spec ? static_cast<double>(port.spec->width) * 0.5 : 0.0;
    double a = port.input_direction * (3.141592653589793 / 180.0);
    // (-sin, cos) is the input direction turned by 90 degrees. With width 2000 at direction 0 the
    // offset is (0, 1000), and the box spans 1000 either side of the center in y with no extent in
    // x. At direction 90 the offset is (-1000, 0), so x0 exceeds x1, hence the min and max below.
    long dx = std::llround(-std::sin(a) * h);
    long dy = std::llround(std::cos(a) * h);
    long x0 = port.center.x - dx, x1 = port.center.x + dx;
    long y0 = port.center.y - dy, y1 = port.center.y + dy;
    return IntBox{{std::min(x0, x1), std::min(y0, y1)}, {std::max(x0, x1), std::max(y0, y1)}};
}

IntBox point_list_bounds(const IntVector* first, const IntVector* last) {
    if (first == last) return IntBox{};
    // Seeding with the first point, not with zeros, keeps the origin out of the box of points that
    // lie away from it.
    IntBox b{*first, *first};
    for (const IntVector* p = first + 1; p != last; ++p) {
        b.min.x = std::min(b.min.x, p->x);
        b.min.y = std::min(b.min.y, p->y);
        b.max.x = std::max(b.max.x, p->x);
        b.max.y = std::max(b.max.y, p->y);
    }
    return b;
}

IntBox component_bounds(const Component& component, bool include_ports, bool include_labels, const LayerSet* layers,
                        BoundsCache& bounds_cache, HullCache& hull_cache, ErrorHandler& error) {
    // An entry is not refreshed when the component changes, so caches must not be kept across an
    // edit of anything they have measured.
    MeasureKey key{&component, -1};
    auto cached = bounds_cache.find(key);
    if (cached != bounds_cache.end()) return cached->second;

    Accumulator acc;
    for (const auto& entry : component.structures) {
        if (!passes(layers, entry.first)) continue;
        for (const auto& structure : entry.second)
            if (structure) acc.merge(structure->bounds(error));
    }
    if (include_labels)
        for (const auto& entry : component.labels) {
            if (!passes(layers, entry.first)) continue;
            for (const auto& label : entry.second)
                if (label) acc.merge(label->origin);
        }
    for (const auto& reference : component.references) {
        // A reference with nothing to place measures as (0, 0, 0, 0), and merging that would
        // stretch the box to the origin.
        if (!reference || reference->is_empty()) continue;
        acc.merge(reference_bounds(*reference, include_labels, layers, -1, bounds_cache, hull_cache, error));
    }
    // The layer filter is not applied to ports, 3D ports or terminals; include_ports alone
    // decides. A 3D port counts by the x and y of its center.
    if (include_ports) {
        for (const auto& entry : component.ports) {
            if (entry.second) acc.merge(port_width_box(*entry.second));
        }
        for (const auto& entry : component.ports3d)
            if (entry.second) acc.merge(IntVector{entry.second->center[0], entry.second->center[1]});
        for (const auto& entry : component.terminals)
            if (entry.second && entry.second->structure) acc.merge(entry.second->structure->bounds(error));
    }
    IntBox box = acc.result();
    // Inserted afresh instead of through the earlier iterator, because the recursion above may
    // have added entries and rehashed the map.
    bounds_cache.emplace(key, box);
    return box;
}

IntBox component_bounds(const Component& component, bool include_ports, bool include_labels, ErrorHandler& error) {
    BoundsCache bounds_cache;
    HullCache hull_cache;
    return component_bounds(component, include_ports, include_labels, nullptr, bounds_cache, hull_cache, error);
}

std::vector<IntVector> component_convex_hull(const Component& component, bool include_labels,
                                             const LayerSet* layers, HullCache& hull_cache, ErrorHandler& error) {
    MeasureKey key{&component, -1};
    auto cached = hull_cache.find(key);
    if (cached != hull_cache.end()) return cached->second;

    std::vector<IntVector> points;
    for (const auto& entry : component.structures) {
        if (!passes(layers, entry.first)) continue;
        for (const auto& structure : entry.second) {
            if (!structure) continue;
            if (structure->kind == PolygonKind) {
                const auto& vertices = static_cast<const Polygon&>(*structure).vertices;
                points.insert(points.end(), vertices.begin(), vertices.end());
            } else {
                // Other kinds of structure enter the hull through the vertices of their polygon
                // form.
                Polygon polygon = structure->to_polygon(error);
                points.insert(points.end(), polygon.vertices.begin(), polygon.vertices.end());
            }
        }
    }
    if (include_labels)
        for (const auto& entry : component.labels) {
            if (!passes(layers, entry.first)) continue;
            for (const auto& label : entry.second)
                if (label) points.push_back(label->origin);
        }
    for (const auto& reference : component.references) {
        if (!reference) continue;
        // No test for emptiness is needed here, unlike for boxes: a reference without a component
        // or copies returns no points, which adds nothing to the hull.
        auto hull = reference_convex_hull(*reference, include_labels, layers, -1, hull_cache, error);
        points.insert(points.end(), hull.begin(), hull.end());
    }
    std::vector<IntVector> hull = convex_hull(points);
    hull_cache.emplace(key, hull);
    return hull;
}

IntBox reference_bounds(const Reference& reference, bool include_labels, const LayerSet* layers, std::int64_t index,
                        BoundsCache& bounds_cache, HullCache& hull_cache, ErrorHandler& error) {
    // Every negative index becomes -1, so all requests for the whole repetition share one entry.
    MeasureKey key{&reference, index < 0 ? -1 : index};
    auto cached = bounds_cache.find(key);
    if (cached != bounds_cache.end()) return cached->second;

    IntBox box{};
    const Repetition& repetition = reference.repetition;
    // Ports do not make a component count as non-empty here, in line with measuring it without
    // them below.
    if (!reference.component || reference.component->is_empty(false) || repetition.count() == 0) {
        bounds_cache.emplace(key, box);
        return box;
    }
    if (quarter_turn(reduced_rotation(reference.rotation))) {
        IntBox inner = component_bounds(*reference.component, false, include_labels, layers, bounds_cache, hull_cache,
                                        error);
        auto corners = box_corners(inner);
        IntVector translation = reference.origin;
        if (index >= 0) translation = translation + repetition.offset(static_cast<std::uint64_t>(index), error);
        box = placed_box(corners, translation, reference);
        // The box already holds the copy at the reference's origin, so only the other extreme
        // copies are added. With a placed box from (0, 0) to (10, 10) and a further offset of
        // (200, 0), it grows to (210, 10).
        if (index < 0 && repetition.count() > 1) {
            for (const IntVector& offset : repetition.corners()) {
                if (offset.x == 0 && offset.y == 0) continue;
                box = box_union(box, placed_box(corners, reference.origin + offset, reference));
            }
        }
    } else {
        // Turning the corners of the component's box would overstate the result. A diamond with
        // vertices 1000 from the origin on each axis has box corners at (1000, 1000) and the like;
        // turned by 45 degrees these reach 1414 along the axes, while the turned vertices reach
        // only 707.
        box = point_list_bounds(
            reference_convex_hull(reference, include_labels, layers, index, hull_cache, error));
    }
    bounds_cache.emplace(key, box);
    return box;
}

IntBox reference_bounds(const Reference& reference, bool include_labels, ErrorHandler& error) {
    BoundsCache bounds_cache;
    HullCache hull_cache;
    return reference_bounds(reference, include_labels, nullptr, -1, bounds_cache, hull_cache, error);
}

std::vector<IntVector> reference_convex_hull(const Reference& reference, bool include_labels, const LayerSet* layers,
                                             std::int64_t index, HullCache& hull_cache, ErrorHandler& error) {
    const Repetition& repetition = reference.repetition;
    if (!reference.component || repetition.count() == 0) return {};
    MeasureKey key{&reference, index < 0 ? -1 : index};
    auto cached = hull_cache.find(key);
    if (cached != hull_cache.end()) return cached->second;

    std::vector<IntVector> inner =
        component_convex_hull(*reference.component, include_labels, layers, hull_cache, error);
    std::vector<IntVector> result;
    if (index < 0) {
        std::vector<IntVector> points;
        // Nothing is placed ahead of this loop, so the hull rests on corners() alone, which must
        // therefore give the offset of a lone copy too. Copies between the extreme ones lie inside
        // their common hull and need no placing.
        for (const IntVector& offset : repetition.corners()) {
            std::vector<IntVector> placed = inner;
            transform_points_in_place(placed, reference.origin + offset, reference.x_reflection,
                                      reduced_rotation(reference.rotation),
                                      reference.scaling);
            points.insert(points.end(), placed.begin(), placed.end());
        }
        result = convex_hull(points);
    } else {
        // Turning, scaling, mirroring and shifting keep a convex ring convex, so a single copy
        // needs no second hull computation.
        result = inner;
        transform_points_in_place(result, reference.origin + repetition.offset(static_cast<std::uint64_t>(index), error),
                                  reference.x_reflection, reduced_rotation(reference.rotation), reference.scaling);
    }
    hull_cache.emplace(key, result);
    return result;
}

}  // namespace zolt

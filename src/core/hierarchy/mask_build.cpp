/*
 * Evaluates mask expressions into polygons and cuts slice profiles out of a component's
 * structures. A mask is a tree: leaves fetch a layer's polygons or the component's bounding
 * rectangle, and inner nodes combine their operands with a boolean operation. The recursion stores
 * each result in the caller's cache, so a repeated sub-expression is computed once. Slices do not
 * use masks; they cut each gathered structure along a line and clip the intervals to a window.
 */
#include "core/hierarchy/mask_build.h"

#include <algorithm>

#include "core/geometry/boolean.h"
#include "core/geometry/offset.h"
#include "core/geometry/rectangle.h"
#include "core/hierarchy/bounds.h"
#include "core/hierarchy/content_views.h"

namespace zolt {

namespace {

// The cache key is the mask alone, without component or heal, so a cache used with another
// component or heal size would return stale polygons. Hits are returned as copies.
std::vector<Polygon> evaluate(const Component& component, const MaskSpec& mask, std::int64_t heal, MaskCache& cache,
                              ErrorHandler& error) {
    auto cached = cache.find(mask);
    if (cached != cache.end()) return cached->second;

    std::vector<Polygon> result;
    if (mask.is_layer()) {
        // Depth -1 follows references all the way down, and the empty set skips no component.
        Component::get_layer_polygons(result, component, true, mask.layer, -1, {}, error);
        if (!result.empty()) {
            if (mask.dilation != 0) {
                result = offset_polygons(result, mask.dilation, false, error);
                if (!result.empty() && heal != 0) result = heal_polygons(result, heal, error);
            } else if (heal != 0) {
                // Healing or dilation takes the place of the plain union here. With neither, a
                // union is run just for two or more polygons, and a single one passes through as
                // it is.
                result = heal_polygons(result, heal, error);
            } else if (result.size() >= 2) {
                result = merge_polygons(result, {}, BooleanUnion, error);
            }
        }
    } else if (!mask.operand1.empty() || !mask.operand2.empty()) {
        std::vector<Polygon> a, b;
        for (const auto& sub : mask.operand1) {
            // `part` is this call's own copy, so moving its polygons out leaves the cached entry
            // intact.
            auto part = evaluate(component, sub, heal, cache, error);
            a.insert(a.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
        }
        for (const auto& sub : mask.operand2) {
            auto part = evaluate(component, sub, heal, cache, error);
            b.insert(b.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
        }
        if (mask.operation == BooleanIntersection) {
            // An empty side makes the intersection empty, so the boolean is not run.
            if (!a.empty() && !b.empty()) result = merge_polygons(a, b, mask.operation, error);
        } else if (a.empty()) {
            // With nothing on the left a difference stays empty, while the other operations reduce
            // to the right side. One polygon there is passed on directly; several still need
            // merging.
            if (mask.operation != BooleanDifference && !b.empty()) {
                if (b.size() == 1)
                    result = std::move(b);
                else
                    result = merge_polygons(a, b, mask.operation, error);
            }
        } else if (a.size() == 1 && b.empty()) {
            result = std::move(a);
        } else {
            result = merge_polygons(a, b, mask.operation, error);
        }
        if (!result.empty() && mask.dilation != 0) result = offset_polygons(result, mask.dilation, false, error);
        if (!result.empty() && heal != 0) result = heal_polygons(result, heal, error);
    } else {
        // A mask with neither a layer nor operands stands for the component's whole bounding
        // rectangle.
        IntBox box = component_bounds(component, true, false, error);
        Rectangle rectangle = *Rectangle::from_center(
            {(box.min.x + box.max.x) / 2, (box.min.y + box.max.y) / 2},
            {std::abs(box.max.x - box.min.x), std::abs(box.max.y - box.min.y)}, 0.0);
        result.push_back(rectangle.to_polygon(error));
    }
    if (!result.empty() && (mask.translation[0] != 0 || mask.translation[1] != 0))
        for (auto& polygon : result) polygon.translate({mask.translation[0], mask.translation[1]}, error);
    // The stored result already includes dilation, healing and translation, so a hit needs no
    // further work.
    cache.emplace(mask, result);
    return result;
}

}  // namespace

std::vector<Polygon>& component_build_mask(std::vector<Polygon>& out, const Component& component,
                                           const MaskSpec& mask, std::int64_t heal, MaskCache& cache,
                                           ErrorHandler& error) {
    auto result = evaluate(component, mask, heal, cache, error);
    out.insert(out.end(), std::make_move_iterator(result.begin()), std::make_move_iterator(result.end()));
    return out;
}

void component_slice_profile(std::vector<PathProfile>& out, const Component& component, int axis,
                             const IntVector& center, std::int64_t length, std::int32_t depth, ErrorHandler& error) {
    if (axis < 0 || axis > 1) return;
    // `position` fixes the cutting line on the chosen axis, and `c` is the window's center along
    // the line. For axis 0 the cut is at center.x and runs in y.
    long position = axis == 0 ? center.x : center.y;
    long c = axis == 0 ? center.y : center.x;
    long h = length / 2;
    LayerMap<Structure> gathered;
    component_get_structures_deep(gathered, component, depth, {}, error);
    for (auto& entry : gathered) {
        for (auto& structure : entry.second) {
            if (!structure) continue;
            // Each structure is cut on its own, so overlapping shapes on one layer give
            // overlapping profiles.
            for (const Interval& interval : structure->cross_section(axis, position, error)) {
                long low = interval.low, high = interval.high;
                if (low > c + h || high < c - h) continue;
                // For c = 100 and length 40 the window is 80 to 120. An interval from 90 to 150 is
                // clipped to 90 to 120, giving width 30 and offset 105 - 100 = 5.
                long lo = std::max(low, c - h), hi = std::min(high, c + h);
                out.push_back(PathProfile{hi - lo, (lo + hi) / 2 - c, entry.first});
            }
        }
    }
}

}  // namespace zolt

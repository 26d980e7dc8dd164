#include "core/geometry/offset.h"

#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <new>

#include "core/base/config.h"
#include "core/geometry/boolean.h"
#include "core/geometry/box_groups.h"
#include "core/geometry/clipper_adapter.h"

namespace zolt {

namespace {

using Operand = std::vector<const Polygon*>;

Operand pointers(const std::vector<Polygon>& polygons) {
    Operand out;
    out.reserve(polygons.size());
    for (const Polygon& p : polygons) out.push_back(&p);
    return out;
}

// Structures other than polygons are converted into `storage` (made only for them: most
// operands are polygons, and a small call pays for every allocation).
Operand pointers(const std::vector<std::shared_ptr<Structure>>& structures,
                 std::vector<std::unique_ptr<Polygon>>& storage, ErrorHandler& error) {
    Operand out;
    out.reserve(structures.size());
    for (const auto& s : structures) {
        if (!s) continue;
        if (s->kind == PolygonKind) {
            out.push_back(static_cast<const Polygon*>(s.get()));
        } else {
            storage.push_back(std::make_unique<Polygon>(s->to_polygon(error)));
            out.push_back(storage.back().get());
        }
    }
    return out;
}

// Every point of a polygon whose box is narrower than 2 |d| along some axis lies within |d|
// of its boundary, so the shrink removes it entirely.
bool survives_shrink(const Polygon& p, std::int64_t distance) {
    ErrorHandler ignored;
    const IntBox box = p.bounds(ignored);
    const Int128 reach = 2 * static_cast<Int128>(-static_cast<Int128>(distance));
    return static_cast<Int128>(box.max.x) - box.min.x >= reach && static_cast<Int128>(box.max.y) - box.min.y >= reach;
}

std::vector<Polygon> run_offset(const Operand& operand, const std::vector<Polygon>* merged, std::int64_t distance,
                                bool round_joins, ErrorHandler& error) {
    Operand kept;
    if (merged) {
        kept.reserve(merged->size());
        for (const Polygon& p : *merged)
            if (survives_shrink(p, distance)) kept.push_back(&p);
    }
    OffsetSettings settings;
    settings.join = round_joins ? OffsetJoin::round : OffsetJoin::miter;
    settings.miter_limit = 5.0;
    settings.arc_tolerance = static_cast<double>(global_config.tolerance);
    return clipper_offset(merged ? kept : operand, {static_cast<double>(distance)}, settings, error);
}

// An opening shrinks the region the polygons cover, not each polygon: shrunk one by one, the
// polygons lose what lies near the edges they share or cross, and one too narrow alone drops
// out where another would have carried it. Polygons whose boxes touch are united (the engine's
// points, unsnapped) and take the place of the first of them; a polygon apart stays as given.
Operand united_where_boxes_meet(const Operand& operand, std::deque<Polygon>& storage) {
    ErrorHandler ignored;
    const auto groups = touching_box_groups<long>(operand.size(), [&](std::size_t i) {
        const IntBox b = operand[i]->bounds(ignored);
        return std::array<long, 4>{b.min.x, b.min.y, b.max.x, b.max.y};
    });
    if (groups.size() == operand.size()) return operand;
    Operand out;
    out.reserve(operand.size());
    for (const auto& group : groups) {
        if (group.size() == 1) {
            out.push_back(operand[group.front()]);
            continue;
        }
        std::vector<Polygon> members;
        members.reserve(group.size());
        for (std::size_t i : group) members.push_back(*operand[i]);
        ErrorHandler engine;
        std::vector<Polygon> united = unite_unsnapped(members, engine);
        // A group wider than the booleans' engine takes goes to the offsetter as given.
        if (engine.failed()) united = std::move(members);
        for (Polygon& p : united) {
            storage.push_back(std::move(p));
            out.push_back(&storage.back());
        }
    }
    return out;
}

std::vector<Polygon> run_heal(const Operand& given, std::int64_t feature_size, ErrorHandler& error) {
    // An opening wider than the whole set leaves nothing, whatever the size.
    if (feature_size > 0 && !given.empty()) {
        IntBox all = given.front()->bounds(error);
        for (const Polygon* p : given) {
            all = box_union(all, p->bounds(error));
        }
        const Int128 size = feature_size;
        if (static_cast<Int128>(all.max.x) - all.min.x < size || static_cast<Int128>(all.max.y) - all.min.y < size)
            return {};
    }
    // A closing first grows each polygon, which is what growing their union gives.
    std::deque<Polygon> storage;
    const Operand operand = feature_size > 0 ? united_where_boxes_meet(given, storage) : given;
    OffsetSettings settings;
    settings.join = OffsetJoin::miter;
    settings.miter_limit = 5.0;
    settings.arc_tolerance = 0.0;
    const double half = static_cast<double>(feature_size) / 2.0;
    return clipper_offset(operand, {-half, static_cast<double>(feature_size), -half}, settings, error);
}

}  // namespace

std::vector<Polygon> offset_polygons(const std::vector<Polygon>& polygons, std::int64_t distance, bool round_joins,
                                     ErrorHandler& error) {
    try {
        if (distance == 0) return merge_polygons(polygons, {}, BooleanUnion, error);
        if (distance < 0) {
            std::vector<Polygon> merged = merge_polygons(polygons, {}, BooleanUnion, error);
            if (error.failed()) return {};
            return run_offset({}, &merged, distance, round_joins, error);
        }
        return run_offset(pointers(polygons), nullptr, distance, round_joins, error);
    } catch (const std::bad_alloc&) {
        error.error("Out of memory in polygon offset.");
        return {};
    }
}

std::vector<Polygon> offset_structures(const std::vector<std::shared_ptr<Structure>>& structures,
                                       std::int64_t distance, bool round_joins, ErrorHandler& error) {
    try {
        if (distance == 0) return merge_structures(structures, {}, BooleanUnion, error);
        if (distance < 0) {
            std::vector<Polygon> merged = merge_structures(structures, {}, BooleanUnion, error);
            if (error.failed()) return {};
            return run_offset({}, &merged, distance, round_joins, error);
        }
        std::vector<std::unique_ptr<Polygon>> storage;
        return run_offset(pointers(structures, storage, error), nullptr, distance, round_joins, error);
    } catch (const std::bad_alloc&) {
        error.error("Out of memory in polygon offset.");
        return {};
    }
}

std::vector<Polygon> heal_polygons(const std::vector<Polygon>& polygons, std::int64_t feature_size,
                                   ErrorHandler& error) {
    try {
        return run_heal(pointers(polygons), feature_size, error);
    } catch (const std::bad_alloc&) {
        error.error("Out of memory in polygon offset.");
        return {};
    }
}

std::vector<Polygon> heal_structures(const std::vector<std::shared_ptr<Structure>>& structures,
                                     std::int64_t feature_size, ErrorHandler& error) {
    try {
        std::vector<std::unique_ptr<Polygon>> storage;
        return run_heal(pointers(structures, storage, error), feature_size, error);
    } catch (const std::bad_alloc&) {
        error.error("Out of memory in polygon offset.");
        return {};
    }
}

std::vector<Polygon> union_polytree(const std::vector<Polygon>& polygons, ErrorHandler& error) {
    return clipper_union_even_odd(polygons, error);
}

}  // namespace zolt

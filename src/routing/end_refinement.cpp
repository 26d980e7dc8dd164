/*
 * Straightens the ends of routed nets in place: where a route's end point lies sideways of its
 * port, the offset is removed by dropping the S bend next to it or by sliding pieces. route_refine
 * runs Refinement, which first caches the collision polygons of each successful route and then
 * takes the nets by index, source end before target end. A change is built on a candidate list
 * from copy_for_change, checked for straight connections and handed to try_commit, which replaces
 * the results when candidate_collides finds no overlap beyond what was there before. Cache and
 * results must describe the same routes at each step, so a commit updates both. A recorded error
 * ends the run and keeps the changes committed until then.
 */
#include "routing/end_refinement.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "core/geometry/boolean.h"
#include "core/geometry/offset.h"
#include "routing/route_stamps.h"
#include "routing/routed_nets.h"

namespace zolt {

namespace {

constexpr std::uint8_t crossing_kind = static_cast<std::uint8_t>(PathEventKind::crossing);
constexpr std::uint8_t s_bend_kind = static_cast<std::uint8_t>(PathEventKind::s_bend);

// Bounds of a polygon set; `failed` is set when some polygon's bounds could not be read.
struct Bounds {
    // While this is set the corners mean nothing: add takes the first box as it is, grow does
    // nothing and touches returns false. Without it the initial zeros would pull the bounds
    // towards the origin.
    bool empty = true;
    long min_x = 0, min_y = 0, max_x = 0, max_y = 0;

    void add(long x0, long y0, long x1, long y1) {
        if (empty) {
            min_x = x0, min_y = y0, max_x = x1, max_y = y1;
            empty = false;
        } else {
            min_x = std::min(min_x, x0), min_y = std::min(min_y, y0);
            max_x = std::max(max_x, x1), max_y = std::max(max_y, y1);
        }
    }
    void grow(std::int64_t d) {
        if (empty) return;
        min_x -= d, min_y -= d, max_x += d, max_y += d;
    }
    // Shared edges count: a box ending at x = 10 touches one starting at x = 10. This is a
    // prefilter for exact polygon tests, so keeping too much costs time, while dropping too much
    // would hide a collision.
    bool touches(const Bounds& other) const {
        return !empty && !other.empty && min_x <= other.max_x && other.min_x <= max_x && min_y <= other.max_y &&
               other.min_y <= max_y;
    }
};

// The bounds of one polygon; nothing when the query fails.
std::optional<Bounds> polygon_bounds(const Polygon& polygon) {
    // A local handler keeps a failed bounds query away from the caller's error, which would
    // otherwise end the whole refinement.
    ErrorHandler quiet;
    IntBox box = polygon.bounds(quiet);
    if (quiet.failed()) return std::nullopt;
    Bounds b;
    b.add(box.min.x, box.min.y, box.max.x, box.max.y);
    return b;
}

void add_bounds(Bounds& bounds, const std::vector<Polygon>& polygons) {
    for (const Polygon& p : polygons)
        if (std::optional<Bounds> b = polygon_bounds(p)) bounds.add(b->min_x, b->min_y, b->max_x, b->max_y);
}

// Polygons whose bounds touch the box, and those whose bounds cannot be read; every polygon
// without a box.
void select_touching(const std::vector<Polygon>& polygons, const Bounds* box, std::vector<Polygon>& out) {
    for (const Polygon& p : polygons) {
        if (!box) {
            out.push_back(p);
            continue;
        }
        std::optional<Bounds> b = polygon_bounds(p);
        if (!b || b->touches(*box)) out.push_back(p);
    }
}

// Step for the route end at the target port that cancels a gap's sideways offset; the source end
// needs the negated step, because there the gap runs from the port to the route. At angle 0 with
// offset 5 the target end moves by (0, -5) and the source end by (0, 5). Angles other than the
// four listed give no move.
Vector<long, 2> sideways(std::int32_t direction, std::int64_t offset) {
    switch (direction) {
        case 0: return {0, -offset};
        case 90: return {offset, 0};
        case 180: return {0, offset};
        case 270: return {-offset, 0};
        default: return {0, 0};
    }
}

void move(Reference& reference, const Vector<long, 2>& by) {
    reference.origin.x += by.x;
    reference.origin.y += by.y;
}

// A sideways offset needs some length to be bridged: offset 3 with length 0 is refused, offset 0
// with length 0 is accepted because the two ends then meet directly.
bool buildable_end(const std::optional<SectionGeometry>& gap) {
    return gap && gap->length >= 0 && !(gap->offset != 0 && gap->length == 0);
}

// The entry port of item `index`, walking from the route's start.
std::shared_ptr<Port> walk_to_entry(const OpticalRouterResult& result, std::size_t index,
                                    const RoutePortNames& names) {
    // An item's ports are derived from the port before it, so the walk cannot jump to the index.
    // It returns null for index 0, for an index past the end and when a port on the way cannot be
    // found.
    if (result.items.empty()) return nullptr;
    std::shared_ptr<Port> current = route_start_port(result.items.front(), result);
    for (std::size_t i = 1; current && i < result.items.size(); ++i) {
        if (i == index) return route_item_entry_port(result.items[i], result, names, *current);
        current = route_item_exit_port(result.items[i], names, *current);
    }
    return nullptr;
}

// A candidate list for a change of net j: net j holds fresh copies of its references, and every
// other net that shares one of them (a crossing) holds the same copy; everything else is shared
// with the current list, which no change touches.
std::vector<OpticalRouterResult> copy_for_change(const std::vector<OpticalRouterResult>& results, std::size_t j) {
    // Copying the list copies the items but shares their references, so moving a reference here
    // would also move it in the current results. The steps below separate what the change may
    // touch.
    std::vector<OpticalRouterResult> copy = results;
    std::unordered_map<const Reference*, std::shared_ptr<Reference>> copies;
    for (RouteItem& item : copy[j].items) {
        if (!item.reference) continue;
        // Keyed by the old reference, so a reference used by several items of net j gets one copy
        // and these items stay tied together.
        auto [it, inserted] = copies.try_emplace(item.reference.get());
        if (inserted) it->second = std::make_shared<Reference>(*item.reference);
        item.reference = it->second;
    }
    for (std::size_t i = 0; i < copy.size(); ++i) {
        if (i == j) continue;
        for (RouteItem& item : copy[i].items) {
            if (item.kind != crossing_kind || !item.reference) continue;
            if (auto it = copies.find(item.reference.get()); it != copies.end()) item.reference = it->second;
        }
    }
    return copy;
}

// State of one refinement run. The results belong to the caller and are replaced on each commit;
// cache[i] holds the collision polygons of results[i] and stays empty for an unsuccessful route.
struct Refinement {
    const RouteBuildContext& context;
    std::vector<OpticalRouterResult>& results;
    const RoutePortNames& names;
    ErrorHandler& error;
    RouteGeometryCache cache;

    // Tests a candidate and, when it adds no collision, makes it the result list.
    bool try_commit(std::vector<OpticalRouterResult>& candidate, const std::vector<std::size_t>& changed,
                    const std::vector<std::shared_ptr<Reference>>& old_crossings,
                    const std::vector<std::shared_ptr<Reference>>& new_crossings) {
        // Receives the polygons built during the collision test, so that a commit can store them
        // in the cache without building the routes again.
        ComputedRouteGeometry computed;
        if (candidate_collides(context, results, candidate, changed, old_crossings, new_crossings, names, cache,
                               error, computed))
            return false;
        // The swap comes after the test, which needs both lists, and before the cache update,
        // which reads the new one. It also invalidates references into the old list, so callers
        // must read results[j] again after a commit.
        results = std::move(candidate);
        update_route_geometry(context, changed, computed, results, names, cache, error);
        return true;
    }

    // Drops the router's S bend next to an end, the end point moving onto its far side. The gap
    // left to shift sideways afterwards, or nothing when this end is done.
    std::optional<SectionGeometry> remove_s_bend(std::size_t j, RouteEnd end, const SectionGeometry& gap) {
        // Works for routes of more than two items whose gap at this end could be computed, which
        // also means that the end reference is not null. Each early return of the given gap leaves
        // the results as they were, and the caller then tries shift_end with the S bend still in
        // place.
        std::vector<OpticalRouterResult> candidate = copy_for_change(results, j);
        OpticalRouterResult& route = candidate[j];
        const std::size_t adjacent = end == RouteEnd::source ? 1 : route.items.size() - 2;
        if (end == RouteEnd::source) {
            std::shared_ptr<Port> start = route_start_port(route.items.front(), route);
            std::shared_ptr<Port> exit = start ? route_item_exit_port(route.items[adjacent], names, *start) : nullptr;
            if (!exit) return gap;
            // The end point takes the place where the S bend ended, so the next piece still
            // connects after the erase. An exit port points back into its piece, hence the half
            // turn: input direction 270 gives rotation 90.
            route.items.front().reference->origin = exit->center;
            route.items.front().reference->rotation = exit->input_direction - 180.0;
        } else {
            std::shared_ptr<Port> entry = walk_to_entry(route, adjacent, names);
            if (!entry) return gap;
            // Seen from the target, the far side is the S bend's entry, whose direction already
            // follows the route and needs no half turn.
            route.items.back().reference->origin = entry->center;
            route.items.back().reference->rotation = entry->input_direction;
        }
        route.items.erase(route.items.begin() + static_cast<std::ptrdiff_t>(adjacent));
        std::optional<SectionGeometry> new_gap = route_end_gap(route, end);
        // These geometric checks run before try_commit because they are cheap, whereas the
        // collision test has to build the whole route. Here the remaining gap may keep an offset
        // if it has the length to bridge it.
        if (!buildable_end(new_gap) || !route_is_straight_connected(route, names)) return gap;
        if (!try_commit(candidate, {j}, {}, {})) return gap;
        const OpticalRouterResult& now = results[j];
        if (now.items.size() > 2) {
            new_gap = route_end_gap(now, end);
            if (new_gap && new_gap->offset != 0 && new_gap->length >= 0) return new_gap;
        }
        // Either the end is aligned, or the route has shrunk to its two end points, which run then
        // passes to shift_direct.
        return std::nullopt;
    }

    // Moves the end point and the piece next to it sideways onto the port axis.
    void shift_end(std::size_t j, RouteEnd end, const SectionGeometry& gap) {
        std::vector<OpticalRouterResult> candidate = copy_for_change(results, j);
        OpticalRouterResult& route = candidate[j];
        const std::size_t adjacent = end == RouteEnd::source ? 1 : route.items.size() - 2;
        // This is the fresh copy made for the candidate. If it is a crossing, the other net's item
        // points to the same copy, so a single move shifts it for both nets.
        const std::shared_ptr<Reference> u = route.items[adjacent].reference;
        const bool crossing = route.items[adjacent].kind == crossing_kind;
        Vector<long, 2> w = sideways(gap.angle, gap.offset);
        if (end == RouteEnd::source) w = {-w.x, -w.y};
        move(*(end == RouteEnd::source ? route.items.front() : route.items.back()).reference, w);
        move(*u, w);

        // Finds net j and, for a crossing, the net that shares it, by comparing reference
        // addresses. Both need new geometry, and both are left out of the obstacles.
        std::vector<std::size_t> changed;
        for (std::size_t i = 0; i < candidate.size(); ++i) {
            if (!candidate[i].success) continue;
            for (const RouteItem& item : candidate[i].items)
                if (item.reference == u) {
                    changed.push_back(i);
                    break;
                }
        }
        // A net crossed at right angles sees the move as a slide along its own line, so it stays
        // straight until the crossing runs past a neighbouring piece. The gap length then turns
        // negative and the change is dropped.
        for (std::size_t i : changed)
            if (!route_is_straight_connected(candidate[i], names)) return;
        std::optional<SectionGeometry> new_gap = route_end_gap(candidate[j], end);
        if (!new_gap || new_gap->length < 0 || new_gap->offset != 0) return;
        std::vector<std::shared_ptr<Reference>> old_crossings, new_crossings;
        // The moved crossing is also tested by itself, against its old place. The current list
        // still holds the old reference at the same index, since no item was erased from the
        // candidate.
        if (crossing) {
            old_crossings.push_back(results[j].items[adjacent].reference);
            new_crossings.push_back(u);
        }
        try_commit(candidate, changed, old_crossings, new_crossings);
    }

    // A route of its two end points only, shifted as a whole onto the target port (pass 0) or
    // the source port (pass 1).
    bool shift_direct(std::size_t j, int pass) {
        const OpticalRouterResult& route = results[j];
        std::optional<SectionGeometry> gs = route_end_gap(route, RouteEnd::source);
        std::optional<SectionGeometry> gt = route_end_gap(route, RouteEnd::target);
        // With one offset already zero, a shift would merely carry the other offset over to the
        // aligned end, so there is nothing to gain.
        if (!gs || !gt || gs->offset == 0 || gt->offset == 0 || gs->length < 1 || gt->length < 1) return false;
        std::vector<OpticalRouterResult> candidate = copy_for_change(results, j);
        OpticalRouterResult& moved = candidate[j];
        // One end becomes aligned and the other takes up the difference. With both angles 0,
        // source offset 3 and target offset 2, pass 0 moves the route by (0, -2) and pass 1 by (0,
        // 3).
        Vector<long, 2> t = pass == 0 ? sideways(gt->angle, gt->offset) : sideways(gs->angle, gs->offset);
        if (pass == 1) t = {-t.x, -t.y};
        move(*moved.items.front().reference, t);
        // Both items may use the same reference, which must not be moved twice.
        if (moved.items.back().reference != moved.items.front().reference) move(*moved.items.back().reference, t);
        std::optional<SectionGeometry> other = route_end_gap(moved, pass == 0 ? RouteEnd::source : RouteEnd::target);
        if (!buildable_end(other) || !route_is_straight_connected(moved, names)) return false;
        return try_commit(candidate, {j}, {}, {});
    }

    // The results come back with empty paths, even when an error ends the run early. Positions in
    // the list do not change, so the net indices stay valid across commits.
    void run() {
        // Grid paths play no part in building; candidates copy the list without them.
        for (OpticalRouterResult& r : results) std::vector<RoutePathPoint>().swap(r.path);
        // The cache has to be filled for all successful routes before the first change, because a
        // collision test reads the old polygons of the changed nets and the polygons of the
        // unchanged ones.
        cache.assign(results.size(), {});
        for (std::size_t i = 0; i < results.size(); ++i) {
            if (!results[i].success) continue;
            cache[i] = route_geometry(context, results[i], names, error);
            if (error.failed()) return;
        }
        for (std::size_t j = 0; j < results.size(); ++j) {
            if (!results[j].success) continue;
            for (RouteEnd end : {RouteEnd::source, RouteEnd::target}) {
                if (results[j].items.size() > 2) {
                    std::optional<SectionGeometry> gap = route_end_gap(results[j], end);
                    if (gap && gap->offset != 0 && gap->length >= 0) {
                        const std::size_t adjacent = end == RouteEnd::source ? 1 : results[j].items.size() - 2;
                        // Removal can finish this end, leaving no gap, or return a gap for
                        // shift_end. The item count is checked again below because the removal may
                        // have left two items.
                        if (results[j].items[adjacent].kind == s_bend_kind) gap = remove_s_bend(j, end, *gap);
                        if (error.failed()) return;
                        if (gap && results[j].items.size() > 2) shift_end(j, end, *gap);
                    }
                }
                if (error.failed()) return;
            }
            // The count is read afresh, so this also covers routes that lost their S bends above.
            // Pass 1 is tried when pass 0 was refused.
            for (int pass = 0; pass < 2 && results[j].items.size() == 2; ++pass) {
                bool committed = shift_direct(j, pass);
                if (error.failed()) return;
                if (committed) break;
            }
        }
    }
};

}  // namespace

// Both gaps are measured in route order: from the source port to the first item, and from the last
// item to the target port. That is why the same sideways step has opposite signs at the two ends.
std::optional<SectionGeometry> route_end_gap(const OpticalRouterResult& result, RouteEnd end) {
    if (result.items.empty() || !result.source_port || !result.target_port) return std::nullopt;
    if (end == RouteEnd::source) {
        const Reference* r = result.items.front().reference.get();
        if (!r) return std::nullopt;
        // A stand-alone port at the end point, with the net port's spec and the opposite
        // inversion, gives section_geometry two ends it can join.
        const Port s(r->origin, r->rotation, result.source_port->spec, 0, true, !result.source_port->inverted);
        return section_geometry(*result.source_port, s);
    }
    const Reference* r = result.items.back().reference.get();
    if (!r) return std::nullopt;
    const Port t(r->origin, r->rotation + 180.0, result.target_port->spec, 0, true, !result.target_port->inverted);
    return section_geometry(t, *result.target_port);
}

// True when each item can be joined to the next by a straight section, where length 0 means that
// they touch. The gaps to the net's own ports are not looked at; route_end_gap covers those.
// Routes with fewer than two items pass.
bool route_is_straight_connected(const OpticalRouterResult& result, const RoutePortNames& names) {
    const auto& items = result.items;
    if (items.size() < 2) return true;
    std::shared_ptr<Port> current = route_start_port(items.front(), result);
    if (!current) return false;
    for (std::size_t i = 1; i < items.size(); ++i) {
        std::shared_ptr<Port> entry = route_item_entry_port(items[i], result, names, *current);
        if (!entry) return false;
        std::optional<SectionGeometry> gap = section_geometry(*current, *entry);
        if (!gap || gap->length < 0 || gap->offset != 0) return false;
        // The last item is merely entered, so its exit port is not asked for and cannot make the
        // test fail.
        if (i + 1 < items.size()) {
            current = route_item_exit_port(items[i], names, *current);
            if (!current) return false;
        }
    }
    return true;
}

// Unlike copy_for_change, this separates the whole list from the original. A reference shared by
// two nets still maps to one copy, so a crossing stays common to both; null references stay null.
std::vector<OpticalRouterResult> copy_routes_with_new_references(const std::vector<OpticalRouterResult>& results) {
    std::vector<OpticalRouterResult> copy = results;
    std::unordered_map<const Reference*, std::shared_ptr<Reference>> copies;
    for (OpticalRouterResult& result : copy) {
        for (RouteItem& item : result.items) {
            if (!item.reference) continue;
            auto [it, inserted] = copies.try_emplace(item.reference.get());
            if (inserted) it->second = std::make_shared<Reference>(*item.reference);
            item.reference = it->second;
        }
    }
    return copy;
}

std::vector<Polygon> component_collision_polygons(const RouteBuildContext& context, const Component& component,
                                                  ErrorHandler& error) {
    std::vector<Polygon> out;
    const std::unordered_set<std::string> skip;
    if (context.collision_layers.empty()) {
        Component::get_layer_polygons(out, component, false, Layer{}, -1, skip, error);
    } else {
        for (const Layer& layer : context.collision_layers) {
            Component::get_layer_polygons(out, component, true, layer, -1, skip, error);
            if (error.failed()) break;
        }
    }
    // A partial set would look like a complete one and hide collisions, so an error returns
    // nothing. Callers must check the error, since an empty result is also valid.
    if (error.failed()) out.clear();
    return out;
}

std::vector<Polygon> reference_collision_polygons(const RouteBuildContext& context, const Reference& reference,
                                                  ErrorHandler& error) {
    std::vector<Polygon> out;
    const std::unordered_set<std::string> skip;
    if (context.collision_layers.empty()) {
        out = reference.get_layer_polygons(false, Layer{}, -1, skip, error);
    } else {
        for (const Layer& layer : context.collision_layers) {
            std::vector<Polygon> some = reference.get_layer_polygons(true, layer, -1, skip, error);
            if (error.failed()) break;
            for (Polygon& p : some) out.push_back(std::move(p));
        }
    }
    if (error.failed()) out.clear();
    return out;
}

std::vector<Polygon> route_geometry(const RouteBuildContext& context, const OpticalRouterResult& result,
                                    const RoutePortNames& names, ErrorHandler& error) {
    // The route is built into a temporary component and its polygons are read back, so the
    // geometry tested is what route_reconstruct produces and not an estimate from the items.
    Component scratch;
    scratch.name = "route_refinement";
    if (!route_reconstruct(context, scratch, result, names, error)) return {};
    return component_collision_polygons(context, scratch, error);
}

void update_route_geometry(const RouteBuildContext& context, const std::vector<std::size_t>& changed,
                           const ComputedRouteGeometry& computed, const std::vector<OpticalRouterResult>& results,
                           const RoutePortNames& names, RouteGeometryCache& cache, ErrorHandler& error) {
    if (cache.size() < results.size()) cache.resize(results.size());
    for (std::size_t i : changed) {
        if (i >= results.size() || !results[i].success) continue;
        auto found = std::find_if(computed.begin(), computed.end(), [i](const auto& pair) { return pair.first == i; });
        if (found != computed.end()) {
            cache[i] = found->second;
        } else {
            // Fallback for a changed route without an entry in computed. An error stops here and
            // leaves the later entries outdated, so the cache must not be used after a failure.
            cache[i] = route_geometry(context, results[i], names, error);
            if (error.failed()) return;
        }
    }
}

// Returns true for a new collision and also when geometry cannot be built, in which case the error
// is set; callers that need the difference must check it. Changed nets are compared old against
// new, and the remaining successful nets act as obstacles.
bool candidate_collides(const RouteBuildContext& context, const std::vector<OpticalRouterResult>& results,
                        const std::vector<OpticalRouterResult>& candidate, const std::vector<std::size_t>& changed,
                        const std::vector<std::shared_ptr<Reference>>& old_crossings,
                        const std::vector<std::shared_ptr<Reference>>& new_crossings, const RoutePortNames& names,
                        const RouteGeometryCache& cache, ErrorHandler& error, ComputedRouteGeometry& computed) {
    std::vector<Polygon> old_polygons, new_polygons;
    std::vector<std::size_t> unchanged;
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (!results[i].success) continue;
        if (std::find(changed.begin(), changed.end(), i) == changed.end()) {
            unchanged.push_back(i);
            continue;
        }
        if (i >= candidate.size() || !candidate[i].success) continue;
        if (i < cache.size()) old_polygons.insert(old_polygons.end(), cache[i].begin(), cache[i].end());
        std::vector<Polygon> p = route_geometry(context, candidate[i], names, error);
        if (error.failed()) return true;
        new_polygons.insert(new_polygons.end(), p.begin(), p.end());
        computed.emplace_back(i, std::move(p));
    }

    Bounds box;
    // The box covers the changed routes but not the crossings tested at the end against the same
    // obstacles. With crossings given, filtering could drop an obstacle that the last test needs,
    // so all are kept.
    const bool use_box = old_crossings.empty() && new_crossings.empty() && (!old_polygons.empty() || !new_polygons.empty());
    if (use_box) {
        add_bounds(box, new_polygons);
        add_bounds(box, old_polygons);
        // Obstacles closer than the collision offset matter even without overlap, so the box grows
        // by that distance before it filters.
        box.grow(context.collision_offset);
    }
    const Bounds* filter = use_box && !box.empty ? &box : nullptr;

    std::vector<Polygon> obstacles;
    select_touching(context.obstacle_polygons, filter, obstacles);
    for (std::size_t i : unchanged) {
        if (i >= cache.size()) continue;
        const std::vector<Polygon>& entry = cache[i];
        if (filter && !entry.empty()) {
            Bounds common;
            bool readable = true;
            for (const Polygon& p : entry) {
                std::optional<Bounds> b = polygon_bounds(p);
                if (!b) {
                    readable = false;
                    break;
                }
                common.add(b->min_x, b->min_y, b->max_x, b->max_y);
            }
            // A whole net is skipped when its joint bounds miss the box. One unreadable polygon
            // makes the joint bounds incomplete, so such a net is kept.
            if (readable && !common.empty && !common.touches(*filter)) continue;
        }
        obstacles.insert(obstacles.end(), entry.begin(), entry.end());
    }

    // Starting with the old crossings keeps a moved crossing from colliding with its own former
    // place. The set also adds a crossing shared by two nets once, as the second insert fails.
    std::unordered_set<const Reference*> taken;
    for (const std::shared_ptr<Reference>& r : old_crossings) taken.insert(r.get());
    for (const OpticalRouterResult& result : results) {
        if (!result.success) continue;
        for (const RouteItem& item : result.items) {
            if (item.kind != crossing_kind || !item.reference || !taken.insert(item.reference.get()).second) continue;
            std::vector<Polygon> polygons = reference_collision_polygons(context, *item.reference, error);
            if (error.failed()) return true;
            select_touching(polygons, filter, obstacles);
        }
    }

    if (new_collisions(old_polygons, new_polygons, obstacles, context.collision_offset)) return true;

    std::vector<Polygon> a, b;
    for (const std::shared_ptr<Reference>& r : old_crossings) {
        std::vector<Polygon> p = reference_collision_polygons(context, *r, error);
        if (error.failed()) return true;
        a.insert(a.end(), p.begin(), p.end());
    }
    for (const std::shared_ptr<Reference>& r : new_crossings) {
        std::vector<Polygon> p = reference_collision_polygons(context, *r, error);
        if (error.failed()) return true;
        b.insert(b.end(), p.begin(), p.end());
    }
    return new_collisions(a, b, obstacles, context.collision_offset);
}

// Compares overlaps instead of asking whether there is one, so a route that was already too close
// may stay so but not get worse. Along one axis, take an obstacle from 0 to 100, distance 10 and
// an old edge at 100, which grows to 90. A new edge at 105 grows to 95, and its overlap 95 to 100
// lies inside the old 90 to 100: no collision. A new edge at 98 grows to 88 and adds 88 to 90:
// collision.
bool new_collisions(const std::vector<Polygon>& a, const std::vector<Polygon>& b,
                    const std::vector<Polygon>& obstacles, std::int64_t distance) {
    if (b.empty() || obstacles.empty()) return false;
    Bounds box;
    add_bounds(box, b);
    add_bounds(box, a);
    box.grow(distance);
    std::vector<Polygon> selected;
    select_touching(obstacles, box.empty ? nullptr : &box, selected);
    if (selected.empty()) return false;

    // A failed polygon operation counts as a collision: the change is then not trusted.
    ErrorHandler local;
    std::vector<Polygon> grown_b = offset_polygons(b, distance, true, local);
    std::vector<Polygon> x = merge_polygons(grown_b, selected, BooleanIntersection, local);
    if (local.failed()) return true;
    if (x.empty()) return false;
    // Without old polygons there is no earlier overlap to excuse the one just found.
    if (a.empty()) return true;
    std::vector<Polygon> grown_a = offset_polygons(a, distance, true, local);
    std::vector<Polygon> y = merge_polygons(grown_a, selected, BooleanIntersection, local);
    if (local.failed()) return true;
    if (y.empty()) return true;
    std::vector<Polygon> rest = merge_polygons(x, y, BooleanDifference, local);
    if (local.failed()) return true;
    return !rest.empty();
}

// Changes the list in place. After an error it still holds the commits made so far, so the caller
// has to check the error. The cache starts empty and lives for this call.
void route_refine(const RouteBuildContext& context, std::vector<OpticalRouterResult>& results,
                  const RoutePortNames& names, ErrorHandler& error) {
    Refinement refinement{context, results, names, error, {}};
    refinement.run();
}

}  // namespace zolt

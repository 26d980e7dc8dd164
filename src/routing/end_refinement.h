#pragma once
// Route end refinement. The grid puts route end points on grid points while device ports lie
// anywhere, so the piece between a port and its route end usually has a lateral offset and
// becomes an S bend. Refinement tries to straighten those ends: drop the router's S bend next
// to an end, shift the end and the piece next to it sideways onto the port axis, or shift a
// direct route as a whole onto one of its ports. A change is tried on a copy of the result
// list and kept only when it adds no collision that the current routes do not already have.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/base/error_handler.h"
#include "core/geometry/polygon.h"
#include "routing/route_items.h"

namespace zolt {

using RouteGeometryCache = std::vector<std::vector<Polygon>>;
using ComputedRouteGeometry = std::vector<std::pair<std::size_t, std::vector<Polygon>>>;

enum class RouteEnd { source, target };

void route_refine(const RouteBuildContext& context, std::vector<OpticalRouterResult>& results,
                  const RoutePortNames& names, ErrorHandler& error);

// The section between a net's port and its route end at one end; none when no direct section
// can join them.
std::optional<SectionGeometry> route_end_gap(const OpticalRouterResult& result, RouteEnd end);
// Every gap of the route can be filled with a plain straight.
bool route_is_straight_connected(const OpticalRouterResult& result, const RoutePortNames& names);
// A copy whose items hold fresh copies of the references; items that shared one share its copy.
std::vector<OpticalRouterResult> copy_routes_with_new_references(const std::vector<OpticalRouterResult>& results);

// The polygons of one net's built route on the collision layers (built in a scratch
// component); empty when it cannot be built, the error recorded.
std::vector<Polygon> route_geometry(const RouteBuildContext& context, const OpticalRouterResult& result,
                                    const RoutePortNames& names, ErrorHandler& error);
std::vector<Polygon> reference_collision_polygons(const RouteBuildContext& context, const Reference& reference,
                                                  ErrorHandler& error);
std::vector<Polygon> component_collision_polygons(const RouteBuildContext& context, const Component& component,
                                                  ErrorHandler& error);
void update_route_geometry(const RouteBuildContext& context, const std::vector<std::size_t>& changed,
                           const ComputedRouteGeometry& computed, const std::vector<OpticalRouterResult>& results,
                           const RoutePortNames& names, RouteGeometryCache& cache, ErrorHandler& error);
// True when the candidate list must be rejected: the changed nets (or a moved crossing) would
// touch obstacles, other nets or crossings where the current routes do not. Fills `computed`
// with the new geometry of the changed nets.
bool candidate_collides(const RouteBuildContext& context, const std::vector<OpticalRouterResult>& results,
                        const std::vector<OpticalRouterResult>& candidate, const std::vector<std::size_t>& changed,
                        const std::vector<std::shared_ptr<Reference>>& old_crossings,
                        const std::vector<std::shared_ptr<Reference>>& new_crossings, const RoutePortNames& names,
                        const RouteGeometryCache& cache, ErrorHandler& error, ComputedRouteGeometry& computed);
// Whether B grown by the distance overlaps the obstacles somewhere A grown by it does not.
bool new_collisions(const std::vector<Polygon>& a, const std::vector<Polygon>& b,
                    const std::vector<Polygon>& obstacles, std::int64_t distance);

}  // namespace zolt

#pragma once
// Route items as the route builder reads them. A routed net is a list of items: an end marker
// at each end (a reference without component whose origin is the route's end point on the grid
// and whose rotation is the travel direction there) and the bends, crossings and S bends placed
// in between, in travel order. The builder walks the list keeping the port at the open end of
// the route and fills every gap between two consecutive ports with one straight or one S bend.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/error_handler.h"
#include "core/geometry/polygon.h"
#include "core/hierarchy/component.h"
#include "core/hierarchy/reference.h"
#include "core/ports/port.h"
#include "core/technology/layer.h"
#include "routing/optical_router.h"
#include "routing/route_result.h"

namespace zolt {

// A straight section from a port to the point `endpoint` away from it (database units).
using StraightFactory = std::function<std::shared_ptr<Component>(const Vector<long, 2>& endpoint,
                                                                 const std::shared_ptr<PortSpec>&, ErrorHandler&)>;

struct RouteBuildContext {
    std::shared_ptr<Model> inner_model;  // active optical model of every route part when set
    StraightFactory straight_factory;
    SectionFactory section_factory;
    std::vector<Polygon> obstacle_polygons;
    std::vector<Layer> collision_layers;  // empty: every layer
    std::int64_t collision_offset = 0;
    bool refine_routes = false;
};

// Which port of each route component is which: [0], [1] the 90-degree bend, [2], [3] the
// 45-degree bend (axis side, diagonal side), [4], [5] the S bend, [6]..[9] the crossing's west,
// east, south and north ports.
using RoutePortNames = std::vector<std::string>;

// The named port of the reference's first copy, placed; null when there is none.
std::shared_ptr<Port> reference_port(const Reference& reference, const std::string& name);

// The open end at the start of a route: the port built from the first item, turned to face
// along the travel direction. Null when the result has no source port.
std::shared_ptr<Port> route_start_port(const RouteItem& first, const OpticalRouterResult& result);
// The port an item is entered by, given the open end before it; null when it has none.
std::shared_ptr<Port> route_item_entry_port(const RouteItem& item, const OpticalRouterResult& result,
                                            const RoutePortNames& names, const Port& current);
// The port an item is left by (the new open end); null for end markers and unknown kinds.
std::shared_ptr<Port> route_item_exit_port(const RouteItem& item, const RoutePortNames& names, const Port& current);

// Places the one straight or S bend that joins the open end p to the next port q into `part`,
// or only checks that they meet when they are at the same point. False with the error recorded.
bool connect_route_ports(const RouteBuildContext& context, Component& part, const Port& p, const Port& q,
                         ErrorHandler& error);
// Face to face at one point with matching profiles; false with the error recorded otherwise.
bool require_ports_connected(const Port& a, const Port& b, ErrorHandler& error);

// "(x, y)" in user units, as messages print points.
std::string route_point_text(const IntVector& point);

}  // namespace zolt

#pragma once
// Routed nets built into layout: crossings placed by one net are put into the item lists of the
// nets they cross, and every net becomes route part components (one per stretch between its
// ends and crossings) placed in the routed component; the crossings are placed once each.
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/error_handler.h"
#include "core/hierarchy/component.h"
#include "routing/route_items.h"
#include "routing/route_result.h"

namespace zolt {

// Inserts every crossing into the list of the net it crosses, at the straight through its
// centre, and counts it there. False with the error recorded when one finds no place.
bool route_crossing_insert(std::vector<OpticalRouterResult>& results, const RoutePortNames& names,
                           ErrorHandler& error);

// "route_auto_<net key>", with "_<counter>" for counters above 0.
std::string route_part_name(std::uint64_t net_key, std::int64_t counter);

// Builds one net into `component`. False with the error recorded.
bool route_reconstruct(const RouteBuildContext& context, Component& component, const OpticalRouterResult& result,
                       const RoutePortNames& names, ErrorHandler& error);

// Crossing insertion, optional end refinement, then every successful net built into the
// component; stops at the first failure with the error recorded.
void route_auto_build(const RouteBuildContext& context, Component& component,
                      std::vector<OpticalRouterResult>& results, const RoutePortNames& names, ErrorHandler& error);

}  // namespace zolt

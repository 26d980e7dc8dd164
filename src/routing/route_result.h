#pragma once
// What one grid search of one net produces: the path of states, the placed route components,
// the nets in its way and the counters of the search.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/hierarchy/reference.h"
#include "core/ports/port.h"
#include "routing/routing_grid.h"

namespace zolt {

enum MoveKind : std::int32_t {
    straight_move = 0,
    long_straight_move = 1,
    bend90_move = 2,
    bend45_move = 3,
    crossing_move = 4,
    s_bend_move = 5,
};
constexpr int move_kind_count = 6;

struct RoutePathPoint {
    GridPoint point;
    std::int32_t angle = 0;
};

struct RouteItem {
    std::shared_ptr<Reference> reference;
    std::uint8_t kind = 0;  // a PathEventKind value; 0 for the two end markers
    std::int64_t crossed_net = 0;
};

struct OpticalRouterResult {
    bool success = false;
    std::uint64_t net_key = 0;
    std::shared_ptr<Port> source_port;  // absent until the batch router sets it
    std::shared_ptr<Port> target_port;
    std::vector<RouteItem> items;
    std::vector<RoutePathPoint> path;
    std::vector<std::uint64_t> blocking_nets;
    std::vector<std::uint64_t> violating_nets;
    std::int32_t iterations = 0;
    std::int32_t num_crossings = 0;
    std::int32_t num_bends_90 = 0;
    std::int32_t num_bends_45 = 0;
    double total_cost = 0.0;
    std::int64_t route_time_us = 0;
    std::int64_t setup_time_us = 0;
    std::int64_t search_time_us = 0;
    std::int64_t reconstruct_time_us = 0;
    std::int64_t graph_nodes = 0;
    std::int64_t queue_pushes = 0;
    std::int64_t max_queue_size = 0;
    std::int64_t stale_queue_pops = 0;
    std::int64_t dominated_candidates = 0;
    std::int64_t crossing_limit_candidates = 0;
    std::int64_t candidates[move_kind_count] = {};
    std::int64_t accepted[move_kind_count] = {};
    std::string failure_message;

    // Everything back to the state of a fresh result, the net key and ports kept.
    void reset_search();
};

}  // namespace zolt

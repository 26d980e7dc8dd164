// The batch router's routing pass: nets routed one by one over the shared occupancy, crossings
// traded for a displaced net where that is no dearer, and reroute rounds for failed nets.
#include <algorithm>
#include <chrono>
#include <utility>

#include "routing/batch_router.h"
#include "routing/reroute_graph.h"

namespace zolt {

namespace {

using Clock = std::chrono::steady_clock;

// Whole microseconds, cut off rather than rounded: 1999 ns gives 1.
std::int64_t microseconds_between(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count() / 1000;
}

// Reported by route_all for a net that has no stored result, for example because routing was
// cancelled before its turn came.
const char* const not_routed_message = "Net was not routed.";

}  // namespace

// The answer latches: once the callback has returned true it is not asked again, and the flag
// holds until route_all resets it. Setting stop_requested on the router passes the request on to
// the searches, so every caller has to allow for a search that ended early.
bool BatchRouter::poll_cancel() {
    if (!cancelled && cancel && cancel()) {
        cancelled = true;
        router->stop_requested = true;
    }
    return cancelled;
}

// One function both claims and frees a route, so the two directions stay mirror images. Pass add =
// false only with the same result that was claimed earlier, otherwise cells of the old path stay
// taken.
void BatchRouter::claim_route(const OpticalRouterResult& result, bool add) {
    router->claim_path_cells(result.path, add, result.net_key);
    router->claim_access_sections(result, add, section_factory);
    // The net's ends stay its own while its route stands, as they were while it was reserved.
    auto it = net_index.find(result.net_key);
    // A key that is missing from the index leaves just the end cells untouched; the path and
    // access sections above have been handled by then.
    if (it == net_index.end() || it->second >= nets.size()) return;
    const BatchRouterNet& net = nets[it->second];
    for (const std::vector<GridCell>& cells : net.access_cells) {
        std::vector<GridPoint> points;
        points.reserve(cells.size());
        for (const GridCell& c : cells) points.push_back(GridPoint{c.x, c.y});
        if (add)
            router->occupancy.claim_cells(points, net.key);
        else
            router->occupancy.release_cells(points, net.key);
    }
}

// With crossings = 0 the search has to find a route that crosses no net. With other_nets_block =
// false the routes of other nets do not stop it, which route_net uses to learn which nets are in
// the way.
void BatchRouter::search_net(OpticalRouterResult& result, const BatchRouterNet& net, std::int64_t crossings,
                             bool other_nets_block, const SearchProgress& search_progress) {
    result.net_key = net.key;
    router->find_route(result, *net.source_access, *net.target_access, *net.source_port, *net.target_port,
                       section_factory, crossings, other_nets_block, search_progress);
    // Results own their ports: the route builder may change them.
    result.source_port = std::make_shared<Port>(*net.source_port);
    result.target_port = std::make_shared<Port>(*net.target_port);
}

// Searches for one net without committing anything: the caller has to claim the returned route.
// After a success the net's corridors are left released, while after a failure they are reserved
// again if they were on entry. Up to three searches run: the normal one, a crossing-free one, and
// a loose one that gathers conflicts.
OpticalRouterResult BatchRouter::route_net(const BatchRouterNet& net, std::uint8_t& reserved, bool collect_conflicts,
                                           OpticalRouterResult* alternative, const SearchProgress& search_progress) {
    OpticalRouterResult result;
    result.net_key = net.key;
    // Cleared first, so that a failure message found in it later can only come from a failed
    // crossing-free search in this call.
    if (alternative) *alternative = OpticalRouterResult();
    // A net that already failed during port preparation is not searched; it gets its stored
    // message, and its reservation flag is left alone.
    if (!net.failure_message.empty()) {
        result.failure_message = net.failure_message;
        result.source_port = std::make_shared<Port>(*net.source_port);
        result.target_port = std::make_shared<Port>(*net.target_port);
        return result;
    }
    const bool was_reserved = reserved == 1;
    // The net's own corridors are free for its own search.
    if (was_reserved) release_net_access(*router, net, reserved);

    search_net(result, net, crossing_limit, true, search_progress);
    // A route with crossings is compared with a crossing-free one. With a crossing limit of 0 the
    // first search has answered that already, so the second is skipped.
    if (result.success && result.num_crossings >= 1 && crossing_limit != 0 && !cancelled) {
        OpticalRouterResult plain;
        search_net(plain, net, 0, true, search_progress);
        if (plain.success) {
            // A tie keeps the crossing-free route.
            if (!(plain.total_cost > result.total_cost)) result = std::move(plain);
        } else if (alternative && !cancelled) {
            *alternative = std::move(plain);
        }
    }
    // The loose route itself is dropped, since it may run through other nets; only the lists of
    // nets it ran into are kept. Blocking nets from the strict search take precedence over those
    // of the loose one.
    if (collect_conflicts && !result.success && !cancelled) {
        OpticalRouterResult loose;
        search_net(loose, net, crossing_limit, false, search_progress);
        result.violating_nets = std::move(loose.violating_nets);
        if (result.blocking_nets.empty()) result.blocking_nets = std::move(loose.blocking_nets);
    }
    // A successful route claims the corridors once committed.
    if (was_reserved && !result.success && reserved == 0 && net.failure_message.empty())
        reserve_net_access(*router, net, reserved);
    return result;
}

// Takes back a failed displacement of net j. The reservation made for the swap goes first, then
// the old route is claimed again, and the corridors are reserved only if they were before.
// state.results[j] needs no repair, because swap_crossing_net overwrites it only once a swap is
// accepted.
void BatchRouter::restore_net(std::size_t j, const OpticalRouterResult& old, std::uint8_t was_reserved,
                              BatchRouteState& state) {
    const BatchRouterNet& net = nets[j];
    if (state.reserved[j] == 1) release_net_access(*router, net, state.reserved[j]);
    claim_route(old, true);
    state.committed[j] = 1;
    if (was_reserved == 1 && state.reserved[j] == 0 && net.failure_message.empty())
        reserve_net_access(*router, net, state.reserved[j]);
}

// Tries to get rid of a crossing by moving the crossed net instead. Each candidate j is lifted
// out, net i is routed without crossings, and j is then routed around it. On true, both new routes
// are claimed and stored, so the caller must not commit its own result. On false, occupancy and
// state are back as they were, and net i is still uncommitted.
bool BatchRouter::swap_crossing_net(std::size_t i, const OpticalRouterResult& result,
                                    const OpticalRouterResult& alternative, BatchRouteState& state,
                                    const SearchProgress& search_progress) {
    const std::size_t n = state.results.size();
    std::vector<std::uint64_t> candidates;
    for (const RouteItem& item : result.items) {
        // The value -1 means that no net is recorded; it has to be sorted out before the cast,
        // which would turn it into a huge key.
        if (item.kind != static_cast<std::uint8_t>(PathEventKind::crossing) || item.crossed_net == -1) continue;
        const auto key = static_cast<std::uint64_t>(item.crossed_net);
        // A net qualifies only if the route crosses it and it also blocked the crossing-free
        // search, since moving another net would not open the way. The second lookup drops repeats
        // when one net is crossed several times.
        if (std::find(alternative.blocking_nets.begin(), alternative.blocking_nets.end(), key) ==
                alternative.blocking_nets.end() ||
            std::find(candidates.begin(), candidates.end(), key) != candidates.end())
            continue;
        auto it = net_index.find(key);
        if (it == net_index.end()) continue;
        const std::size_t j = it->second;
        // The displaced flag keeps out a net that an accepted swap has already moved, so nets
        // cannot keep pushing each other around.
        if (j < state.committed.size() && state.committed[j] == 1 && state.displaced[j] == 0)
            candidates.push_back(key);
    }

    for (std::uint64_t key : candidates) {
        if (cancelled) return false;
        auto it = net_index.find(key);
        if (it == net_index.end()) continue;
        const std::size_t j = it->second;
        if (j == i || j >= n || j >= nets.size() || !state.has_result[j] || !state.results[j].success ||
            !state.committed[j])
            continue;
        // The route and the reservation flag are saved before anything changes, as restore_net
        // needs both to undo the attempt.
        const OpticalRouterResult old = state.results[j];
        const std::uint8_t was_reserved = state.reserved[j];
        claim_route(old, false);
        state.committed[j] = 0;
        // Net i may not take the corridors of the net it displaces.
        if (state.reserved[j] == 0 && nets[j].failure_message.empty())
            reserve_net_access(*router, nets[j], state.reserved[j]);

        OpticalRouterResult first;
        // Net i's own corridors are open here, because route_net leaves them released after a
        // success.
        search_net(first, nets[i], 0, true, search_progress);
        if (!first.success) {
            restore_net(j, old, was_reserved, state);
            continue;
        }
        claim_route(first, true);
        state.committed[i] = 1;
        // Net i's new route is already claimed, so this search has to respect it. Passing nullptr
        // for the alternative means that no further swap can follow from this one.
        OpticalRouterResult second = route_net(nets[j], state.reserved[j], false, nullptr, search_progress);
        // Equal sums accept: the crossing is gone at no extra cost.
        if (second.success && result.total_cost + old.total_cost >= first.total_cost + second.total_cost) {
            claim_route(second, true);
            router->add_path_history(old, 1);
            state.displaced[j] = 1;
            state.committed[j] = 1;
            state.has_result[j] = 1;
            state.results[j] = std::move(second);
            state.has_result[i] = 1;
            state.results[i] = std::move(first);
            return true;
        }
        // Net i's trial route has to go before net j's old one returns, as the two may use the
        // same cells.
        claim_route(first, false);
        state.committed[i] = 0;
        restore_net(j, old, was_reserved, state);
    }
    return false;
}

// Routes the keys in the given order. Each committed route becomes an obstacle for the nets after
// it, so the order affects the outcome. Keys in a reroute round must have had their old routes
// released beforehand.
void BatchRouter::route_keys(const std::vector<std::uint64_t>& keys, BatchRouteState& state, bool collect_conflicts,
                             std::int32_t round) {
    const auto total = static_cast<std::int32_t>(keys.size());
    std::int32_t done = 0;
    // Made only when someone listens: searches call it every 256 iterations.
    SearchProgress search_progress;
    // The count is captured by reference, so a report from inside a long search shows the current
    // number of finished nets. Polling here as well lets a cancel reach a search that is still
    // running.
    if (progress || cancel)
        search_progress = [this, round, &done, total](int) {
            report_progress(round, done, total, false);
            poll_cancel();
        };
    for (std::uint64_t key : keys) {
        if (poll_cancel()) return;
        auto it = net_index.find(key);
        // An unknown key still counts as done, so the progress reaches the total.
        if (it == net_index.end() || it->second >= nets.size() || it->second >= state.results.size()) {
            ++done;
            report_progress(round, done, total, false);
            continue;
        }
        const std::size_t i = it->second;
        OpticalRouterResult alternative;
        OpticalRouterResult result =
            route_net(nets[i], state.reserved[i], collect_conflicts, &alternative, search_progress);
        if (!result.success) {
            // The tests run from cheap to costly. A swap is tried only when the crossing-free
            // search failed, the route really crosses something and nothing was cancelled; the
            // route is committed as it is if any of this does not hold or the swap fails.
            state.committed[i] = 0;
        } else if (alternative.failure_message.empty() || result.num_crossings < 1 || cancelled ||
                   !swap_crossing_net(i, result, alternative, state, search_progress)) {
            claim_route(result, true);
            state.committed[i] = 1;
        } else {
            // The swap has already claimed and stored both nets; storing result as well would
            // overwrite the accepted crossing-free route.
            ++done;
            report_progress(round, done, total, false);
            continue;
        }
        state.has_result[i] = 1;
        state.results[i] = std::move(result);
        ++done;
        report_progress(round, done, total, false);
    }
}

// Runs the whole batch: prepare the access points, clear the exits, reserve all corridors, route
// every net once, then reroute conflicting groups until nothing is left to improve or the rounds
// run out. The reservations and the history cost are undone at the end, while the committed routes
// stay in the occupancy.
BatchRouteSummary BatchRouter::route_all() {
    const Clock::time_point t0 = Clock::now();
    BatchRouteSummary summary;
    const auto n = static_cast<std::int32_t>(nets.size());
    summary.total_nets = n;
    cancelled = false;
    router->stop_requested = false;
    ErrorHandler local;

    // Sorting by key makes the order of the results independent of the routing order, which the
    // reroute rounds change.
    auto sort_results = [](std::vector<OpticalRouterResult>& results) {
        std::stable_sort(results.begin(), results.end(),
                         [](const OpticalRouterResult& a, const OpticalRouterResult& b) { return a.net_key < b.net_key; });
    };

    Clock::time_point t = Clock::now();
    const bool prepared = avoid_port_congestion(local);
    summary.prepare_time_us = microseconds_between(t, Clock::now());
    // Without access points no net can be routed, so every net is reported as failed with the same
    // message. Nothing has been reserved yet, so there is nothing to release.
    if (!prepared) {
        for (const BatchRouterNet& net : nets) {
            OpticalRouterResult r;
            r.net_key = net.key;
            r.failure_message = local.message;
            summary.results.push_back(std::move(r));
        }
        summary.failed_nets = static_cast<std::int32_t>(summary.results.size());
        summary.route_all_time_us = microseconds_between(t0, Clock::now());
        sort_results(summary.results);
        report_progress(0, summary.failed_nets, n, true);
        return summary;
    }

    // Exit corridors: the way out of each port's instance is cleared of its obstacles.
    const std::int64_t w = router->collision_offset;
    for (const BatchRouterNet& net : nets) {
        if (!net.failure_message.empty()) continue;
        for (int e = 0; e < 2; ++e) {
            const std::shared_ptr<Port>& access = e == 0 ? net.source_access : net.target_access;
            if (!access) continue;
            const std::int64_t x = access->center.x, y = access->center.y;
            const Box64& b = net.instance_boxes[e];
            bool exact = false;
            Box64 box;
            // Adding 180 gives the way out of the port. The box runs from the access point to the
            // side of the instance it faces, widened by w on both sides. With x = 100, y = 50, w =
            // 5 and b[2] = 130, direction 0 gives {100, 45, 130, 55}.
            switch (snap_angle_to_45(access->input_direction + 180.0, exact)) {
                case 0: box = {x, y - w, std::max(x, b[2]), y + w}; break;
                case 180: box = {std::min(x, b[0]), y - w, x, y + w}; break;
                case 90: box = {x - w, y, x + w, std::max(y, b[3])}; break;
                case 270: box = {x - w, std::min(y, b[1]), x + w, y}; break;
                default: box = {x, y, x, y}; break;
            }
            router->occupancy.clear_box_cells(GridBox{{router->to_grid(box[0]), router->to_grid(box[1])},
                                                      {router->to_grid(box[2]), router->to_grid(box[3])}});
        }
    }

    // The batch's own history cost applies only if the router has none set, and the entry value is
    // put back after routing.
    const double entry_history_cost = router->history_cost;
    if (router->history_cost == 0.0) router->history_cost = reroute_history_cost;
    reset_net_access_boxes(nets);
    BatchRouteState state(nets.size());
    // All corridors are reserved before the first search, so that early nets cannot close off the
    // ports of later ones. route_net opens a net's own corridors just for its turn.
    reserve_all_net_access(*router, nets, state.reserved);

    std::vector<std::uint64_t> order;
    order.reserve(nets.size());
    for (const BatchRouterNet& net : nets) order.push_back(net.key);

    t = Clock::now();
    // Conflicts cost an extra search for each failed net, so they are collected only if a reroute
    // round can use them. This pass is round 1.
    route_keys(order, state, max_reroute_rounds > 0, 1);
    summary.initial_route_time_us = microseconds_between(t, Clock::now());

    std::int32_t rounds = 0;
    while (max_reroute_rounds > 0 && !cancelled) {
        const Clock::time_point tr = Clock::now();
        const ConflictGraph graph = build_conflict_graph(order, nets, net_index, *router, state);
        // Without a failed net there is nothing to repair, and without an edge no net is known to
        // stand in another's way.
        if (graph.failed.empty() || graph.edges.list.empty()) {
            summary.reroute_time_us += microseconds_between(tr, Clock::now());
            break;
        }
        const std::vector<ConflictComponent> components = find_conflict_components(order, graph);
        if (components.empty()) {
            summary.reroute_time_us += microseconds_between(tr, Clock::now());
            break;
        }
        // Each component takes the place of its first key in the order, in its reroute order.
        std::unordered_map<std::uint64_t, std::size_t> component_of;
        for (std::size_t c = 0; c < components.size(); ++c)
            for (std::uint64_t k : components[c].keys) component_of.emplace(k, c);
        std::vector<std::uint64_t> next_order, reroute;
        std::vector<std::uint8_t> placed(components.size(), 0);
        next_order.reserve(order.size());
        // With order 1 2 3 4 5 and a component {2, 4} whose reroute order is 4 2, next_order
        // becomes 1 4 2 3 5 and reroute becomes 4 2. The placed flag skips key 4 when the loop
        // reaches it later.
        for (std::uint64_t k : order) {
            auto it = component_of.find(k);
            if (it == component_of.end()) {
                next_order.push_back(k);
                continue;
            }
            if (placed[it->second]) continue;
            placed[it->second] = 1;
            const std::vector<std::uint64_t>& ro = components[it->second].reroute_order;
            next_order.insert(next_order.end(), ro.begin(), ro.end());
            reroute.insert(reroute.end(), ro.begin(), ro.end());
        }
        order = std::move(next_order);

        renew_reroute_access(*router, nets, net_index, reroute, components, state.reserved);
        // All routes of the round are released before any net is searched again, so the first net
        // also finds the space of the others free. Nets that failed hold no route and are skipped.
        for (std::uint64_t k : reroute) {
            auto it = net_index.find(k);
            if (it == net_index.end() || it->second >= state.committed.size()) continue;
            const std::size_t i = it->second;
            if (!state.committed[i]) continue;
            claim_route(state.results[i], false);
            state.committed[i] = 0;
        }

        ++rounds;
        // The last permitted round collects no conflicts, since no round would follow to use them.
        // The first reroute reports itself as round 2.
        route_keys(reroute, state, rounds < max_reroute_rounds, rounds + 1);
        summary.reroute_time_us += microseconds_between(tr, Clock::now());
        if (rounds >= max_reroute_rounds) break;
    }
    const std::int32_t final_round = rounds + 1;

    summary.results.reserve(order.size());
    // Every key in the order yields one result, so successful and failed nets add up to the number
    // of results. Costs and crossings are summed over successful nets only.
    for (std::uint64_t k : order) {
        auto it = net_index.find(k);
        OpticalRouterResult r;
        if (it != net_index.end() && it->second < state.results.size() && state.has_result[it->second]) {
            r = std::move(state.results[it->second]);
        } else {
            r.net_key = k;
            r.failure_message = not_routed_message;
        }
        if (r.success) {
            ++summary.successful_nets;
            summary.total_cost += r.total_cost;
            summary.total_crossings += r.num_crossings;
            summary.worst_net_cost = std::max(summary.worst_net_cost, r.total_cost);
        } else {
            ++summary.failed_nets;
        }
        summary.results.push_back(std::move(r));
    }

    t = Clock::now();
    // Failed nets still hold their reservations at this point; left in place, those would block
    // later searches on the same router.
    release_all_net_access(*router, nets, state.reserved);
    router->history_cost = entry_history_cost;
    const Clock::time_point end = Clock::now();
    summary.cleanup_time_us = microseconds_between(t, end);
    summary.route_all_time_us = microseconds_between(t0, end);
    summary.cancelled = cancelled;
    // Later searches (refinement of route ends) run normally again.
    router->stop_requested = false;

    sort_results(summary.results);
    report_progress(final_round, summary.successful_nets + summary.failed_nets, n, true);
    return summary;
}

}  // namespace zolt

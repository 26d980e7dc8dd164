/*
 * Turns the failed nets of a routing round into reroute orders and target corridors of stepped
 * lengths. build_conflict_graph links each failed net to the committed nets found at its target
 * port or listed in its result. find_conflict_components splits those links into connected groups,
 * orders each one and flags those held together by approach edges alone. renew_reroute_access then
 * exchanges the access reservations of the nets to be rerouted, lengthening corridors in the
 * flagged groups.
 */
#include "routing/reroute_graph.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <tuple>

#include "routing/occupancy.h"
#include "routing/routing_grid.h"

namespace zolt {

namespace {

constexpr std::uint64_t no_level = std::numeric_limits<std::uint64_t>::max();

std::int32_t direction_out_of(const Port& port) {
    bool exact = false;
    return snap_angle_to_45(port.input_direction + 180.0, exact);
}

bool is_committed(std::uint64_t key, const NetIndex& net_index, const std::vector<std::uint8_t>& committed) {
    auto it = net_index.find(key);
    return it != net_index.end() && it->second < committed.size() && committed[it->second] == 1;
}

}  // namespace

std::vector<ApproachBlocker> find_port_approach_blockers(const BatchRouterNet& net, const OpticalRouter& router,
                                                         const NetIndex& net_index,
                                                         const std::vector<std::uint8_t>& committed) {
    std::vector<ApproachBlocker> blockers;
    if (!net.target_access) return blockers;
    const Box64& b = net.corridor_boxes[1];
    std::int64_t x0 = router.to_grid(b[0]), y0 = router.to_grid(b[1]);
    std::int64_t x1 = router.to_grid(b[2]), y1 = router.to_grid(b[3]);
    const std::int64_t g = router.grid_size;
    const std::int64_t m = std::max(g, router.crossing_extent());
    // Half of m in whole cells, rounded up: a grid size of 10 and an m of 50 give (20 + 49) / 20 =
    // 3 cells on each side. As m is at least g, each side grows by one cell or more.
    const std::int64_t widen = (2 * g + m - 1) / (2 * g);
    const std::int32_t d = direction_out_of(*net.target_access);
    if (d == 0 || d == 180) {
        y0 -= widen;
        y1 += widen;
    } else {
        x0 -= widen;
        x1 += widen;
    }
    // The forward formula below takes whatever is not 0, 90 or 180 for 270, so a diagonal port has
    // to leave here, without blockers.
    if (d != 0 && d != 90 && d != 180 && d != 270) return blockers;
    const std::int64_t hx = router.to_grid(net.target_access->center.x);
    const std::int64_t hy = router.to_grid(net.target_access->center.y);

    std::unordered_map<std::uint64_t, std::size_t> found;
    std::vector<std::uint64_t> owners;
    for (std::int64_t y = y0; y <= y1; ++y) {
        for (std::int64_t x = x0; x <= x1; ++x) {
            // Signed distance along the way out of the port. With d = 180 and hx = 40, a cell at x
            // = 37 gives 3, while x = 42 gives -2, lies behind the port and is skipped.
            const std::int64_t forward = d == 0 ? x - hx : d == 90 ? y - hy : d == 180 ? hx - x : hy - y;
            if (forward < 0) continue;
            const std::int64_t lateral = (d == 0 || d == 180) ? std::llabs(y - hy) : std::llabs(x - hx);
            const GridPoint p{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
            // A net claiming the cell under several kinds counts once.
            owners.clear();
            for (std::int32_t kind = 0; kind < claim_kinds_count; ++kind)
                for (std::uint64_t owner : router.occupancy.claim_owners(p, kind))
                    if (std::find(owners.begin(), owners.end(), owner) == owners.end()) owners.push_back(owner);
            for (std::uint64_t owner : owners) {
                if (owner == net.key || !is_committed(owner, net_index, committed)) continue;
                const auto f = static_cast<std::int32_t>(forward);
                const auto l = static_cast<std::int32_t>(lateral);
                auto it = found.find(owner);
                if (it == found.end()) {
                    found.emplace(owner, blockers.size());
                    blockers.push_back({owner, f, l, 1});
                    continue;
                }
                ApproachBlocker& known = blockers[it->second];
                // A cell gets here at most once per owner, so hits counts cells. The two distances
                // are replaced together and thus belong to one cell, the nearest.
                ++known.hits;
                if (f < known.forward || (f == known.forward && l < known.lateral)) {
                    known.forward = f;
                    known.lateral = l;
                }
            }
        }
    }
    // The hits are swapped between the tuples so that more hits sort first: at equal distances a
    // net with 5 goes before one with 2. Keys are unique in the list, so the final tie-break makes
    // the order independent of how the owners were enumerated.
    std::sort(blockers.begin(), blockers.end(), [](const ApproachBlocker& a, const ApproachBlocker& b) {
        return std::make_tuple(a.forward, a.lateral, b.hits, a.net_key) <
               std::make_tuple(b.forward, b.lateral, a.hits, b.net_key);
    });
    return blockers;
}

// build_conflict_graph uses the place in the returned list as edge index, so the sort keeps that
// index independent of the order in which the keys came in.
std::vector<std::uint64_t> committed_net_keys(const std::vector<std::uint64_t>& keys, const NetIndex& net_index,
                                              const std::vector<std::uint8_t>& committed) {
    std::vector<std::uint64_t> kept;
    KeySet seen;
    for (std::uint64_t key : keys)
        if (seen.insert(key).second && is_committed(key, net_index, committed)) kept.push_back(key);
    std::sort(kept.begin(), kept.end());
    return kept;
}

// Kind is compared before index, so an approach edge with index 5 replaces a blocking edge with
// index 0. The positions stored in `at` hold because list entries are only appended or changed in
// place; removing or reordering them would break the lookup. The opposite pair is an edge of its
// own, so two keys can form a cycle.
void add_conflict_edge(ConflictEdges& edges, std::uint64_t from, std::uint64_t to, std::uint8_t kind,
                       std::uint64_t index) {
    if (from == to) return;
    auto& row = edges.at[from];
    auto it = row.find(to);
    if (it == row.end()) {
        row.emplace(to, edges.list.size());
        edges.list.push_back({from, to, kind, index});
        return;
    }
    ConflictEdge& e = edges.list[it->second];
    if (std::make_pair(kind, index) < std::make_pair(e.kind, e.index)) {
        e.kind = kind;
        e.index = index;
    }
}

bool conflict_order_less(std::uint64_t a, std::uint64_t b, const KeySet& failed,
                         const std::unordered_map<std::uint64_t, std::uint64_t>& levels,
                         const KeyPositions& positions) {
    const bool fa = failed.count(a) != 0, fb = failed.count(b) != 0;
    if (fa != fb) return fa;
    auto level = [&](std::uint64_t k) {
        auto it = levels.find(k);
        return it == levels.end() ? no_level : it->second;
    };
    const std::uint64_t la = level(a), lb = level(b);
    if (la != lb) return la < lb;
    auto position = [&](std::uint64_t k) {
        auto it = positions.find(k);
        return it == positions.end() ? no_level : it->second;
    };
    const std::uint64_t pa = position(a), pb = position(b);
    if (pa != pb) return pa < pb;
    return a < b;
}

// Kahn's algorithm with a ready list that is sorted again on each pass. Until a cycle has to be
// broken, priority chooses only among keys whose predecessors are all out.
std::vector<std::uint64_t> order_conflict_component(const std::vector<std::uint64_t>& component,
                                                    const std::vector<ConflictEdge>& edges, const KeySet& failed,
                                                    const KeyPositions& positions) {
    std::unordered_map<std::uint64_t, std::int64_t> in_degree;
    std::unordered_map<std::uint64_t, std::uint64_t> levels;
    std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> successors;
    for (std::uint64_t k : component) {
        in_degree[k] = 0;
        levels[k] = no_level;
    }
    for (const ConflictEdge& e : edges) {
        // A predecessor outside the component is never emitted here and would hold the in-degree
        // above zero.
        if (!in_degree.count(e.from) || !in_degree.count(e.to)) continue;
        successors[e.from].push_back(e.to);
        ++in_degree[e.to];
        if (e.kind == approach_edge) {
            // Levels follow the queue at a port. A failed net F with blockers A and B has the
            // edges F to A with index 0 and A to B with index 1, so F gets 0, A gets min(1, 2) = 1
            // and B gets 3. A net queued at several ports keeps its lowest level.
            levels[e.from] = std::min(levels[e.from], 2 * e.index);
            levels[e.to] = std::min(levels[e.to], 2 * e.index + 1);
        }
    }
    std::vector<std::uint64_t> ready;
    for (std::uint64_t k : component)
        if (in_degree[k] == 0) ready.push_back(k);
    KeySet emitted;
    std::vector<std::uint64_t> order;
    order.reserve(component.size());
    auto less = [&](std::uint64_t a, std::uint64_t b) { return conflict_order_less(a, b, failed, levels, positions); };
    // Runs until as many keys are out as came in, so the component must not list a key twice.
    while (order.size() < component.size()) {
        // Nothing ready while keys remain means a cycle. All remaining keys become ready together,
        // so from here on conflict_order_less alone orders them and their edges hold nothing back.
        if (ready.empty())
            for (std::uint64_t k : component)
                if (!emitted.count(k)) ready.push_back(k);
        std::sort(ready.begin(), ready.end(), less);
        const std::uint64_t u = ready.front();
        ready.erase(ready.begin());
        // A key readied twice (by a cycle break and then by its last predecessor) releases its
        // successors once.
        if (!emitted.insert(u).second) continue;
        order.push_back(u);
        auto it = successors.find(u);
        if (it == successors.end()) continue;
        for (std::uint64_t v : it->second)
            if (--in_degree[v] == 0 && !emitted.count(v)) ready.push_back(v);
    }
    return order;
}

ConflictGraph build_conflict_graph(const std::vector<std::uint64_t>& order, const std::vector<BatchRouterNet>& nets,
                                   const NetIndex& net_index, const OpticalRouter& router,
                                   const BatchRouteState& state) {
    ConflictGraph graph;
    for (std::uint64_t key : order) {
        auto it = net_index.find(key);
        if (it == net_index.end() || it->second >= nets.size() || it->second >= state.results.size()) continue;
        const std::size_t i = it->second;
        if (!state.has_result[i] || state.results[i].success) continue;
        graph.failed.push_back(key);
        const std::vector<ApproachBlocker> approach =
            find_port_approach_blockers(nets[i], router, net_index, state.committed);
        const std::vector<std::uint64_t> blocking =
            committed_net_keys(state.results[i].blocking_nets, net_index, state.committed);
        const std::vector<std::uint64_t> violating =
            committed_net_keys(state.results[i].violating_nets, net_index, state.committed);
        // The failed net leads to its nearest blocker, that one to the next, and so on.
        std::uint64_t previous = key;
        for (std::size_t k = 0; k < approach.size(); ++k) {
            add_conflict_edge(graph.edges, previous, approach[k].net_key, approach_edge, k);
            previous = approach[k].net_key;
        }
        // Unlike the approach chain, these edges all start at the failed net. If its nearest
        // approach blocker is listed here too, the pair exists already and stays an approach edge.
        // If the second one is listed, the pair is new and becomes a blocking edge, which rules
        // out staggering for the component.
        for (std::size_t k = 0; k < blocking.size(); ++k)
            add_conflict_edge(graph.edges, key, blocking[k], blocking_edge, k);
        for (std::size_t k = 0; k < violating.size(); ++k)
            add_conflict_edge(graph.edges, key, violating[k], violating_edge, k);
    }
    return graph;
}

// Grouping follows edges in both directions; only the reroute order respects their direction. A
// failed net without edges gets no component, so the result need not cover graph.failed.
std::vector<ConflictComponent> find_conflict_components(const std::vector<std::uint64_t>& order,
                                                        const ConflictGraph& graph) {
    const KeySet failed(graph.failed.begin(), graph.failed.end());
    KeyPositions positions;
    for (std::size_t p = 0; p < order.size(); ++p) positions.emplace(order[p], p);
    std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> adjacency;
    for (const ConflictEdge& e : graph.edges.list) {
        adjacency[e.from].push_back(e.to);
        adjacency[e.to].push_back(e.from);
    }

    // Component of each visited key, then the edges of each component in edge order.
    std::unordered_map<std::uint64_t, std::size_t> component_of;
    std::vector<std::vector<std::uint64_t>> members;
    std::vector<std::uint64_t> stack;
    for (std::uint64_t start : order) {
        if (!adjacency.count(start) || component_of.count(start)) continue;
        const std::size_t id = members.size();
        members.emplace_back();
        component_of.emplace(start, id);
        stack.assign(1, start);
        while (!stack.empty()) {
            const std::uint64_t k = stack.back();
            stack.pop_back();
            members[id].push_back(k);
            // Keys are marked when pushed, not when popped, so each enters members once, as
            // order_conflict_component requires.
            for (std::uint64_t v : adjacency[k])
                if (component_of.emplace(v, id).second) stack.push_back(v);
        }
    }
    std::vector<std::vector<ConflictEdge>> edges_of(members.size());
    for (const ConflictEdge& e : graph.edges.list) {
        auto it = component_of.find(e.from);
        if (it != component_of.end()) edges_of[it->second].push_back(e);
    }

    std::vector<ConflictComponent> components;
    for (std::size_t id = 0; id < members.size(); ++id) {
        std::vector<std::uint64_t>& keys = members[id];
        if (std::none_of(keys.begin(), keys.end(), [&](std::uint64_t k) { return failed.count(k) != 0; })) continue;
        auto position = [&](std::uint64_t k) {
            auto it = positions.find(k);
            return it == positions.end() ? no_level : it->second;
        };
        std::stable_sort(keys.begin(), keys.end(), [&](std::uint64_t a, std::uint64_t b) {
            const std::uint64_t pa = position(a), pb = position(b);
            return pa != pb ? pa < pb : a < b;
        });
        ConflictComponent c;
        bool approach = false, other = false;
        // The conditional selects which flag is set, so a single blocking or violating edge
        // switches staggering off.
        for (const ConflictEdge& e : edges_of[id]) (e.kind == approach_edge ? approach : other) = true;
        c.stagger = approach && !other;
        // Must run before the move below, which takes the contents of keys.
        c.reroute_order = order_conflict_component(keys, edges_of[id], failed, positions);
        c.keys = std::move(keys);
        components.push_back(std::move(c));
    }
    return components;
}

// Starting from the prepared box makes repeated calls replace the extension instead of adding to
// it. The grid box and cell count are not touched, so stagger_conflict_component updates them
// afterwards.
void extend_net_target_access(BatchRouterNet& net, std::int64_t distance) {
    if (distance <= 0 || !net.target_access) return;
    Box64& box = net.corridor_boxes[1];
    box = net.prepared_corridor_boxes[1];
    switch (direction_out_of(*net.target_access)) {
        // Only the edge facing away from the port moves: the box (0, 0, 100, 20) with direction 0
        // and distance 50 becomes (0, 0, 150, 20). A diagonal direction leaves the prepared
        // extent.
        case 0: box[2] += distance; break;
        case 90: box[3] += distance; break;
        case 180: box[0] -= distance; break;
        case 270: box[1] -= distance; break;
        default: break;
    }
}

void reset_net_access_boxes(BatchRouterNet& net) {
    for (int e = 0; e < 2; ++e) {
        net.corridor_boxes[e] = net.prepared_corridor_boxes[e];
        net.corridor_grid_boxes[e] = net.prepared_corridor_grid_boxes[e];
        net.corridor_cell_counts[e] = net.prepared_corridor_cell_counts[e];
    }
}

void reset_net_access_boxes(std::vector<BatchRouterNet>& nets) {
    for (BatchRouterNet& net : nets) reset_net_access_boxes(net);
}

// The earlier a net is routed again, the longer its corridor: three nets and a step of 50 give
// 100, 50 and 0.
void stagger_conflict_component(const ConflictComponent& component, std::vector<BatchRouterNet>& nets,
                                const NetIndex& net_index, const OpticalRouter& router) {
    const std::int64_t step = router.bend_extent();
    const std::size_t m = component.reroute_order.size();
    // Comparing p + 1 with m avoids the unsigned wrap of m - 1 for an empty order. The last net is
    // not visited.
    for (std::size_t p = 0; p + 1 < m; ++p) {
        auto it = net_index.find(component.reroute_order[p]);
        if (it == net_index.end() || it->second >= nets.size()) continue;
        BatchRouterNet& net = nets[it->second];
        const auto steps = static_cast<std::int64_t>(m - 1 - p);
        // Dividing tests the product before it is formed, as signed overflow is undefined. The net
        // then keeps its current corridor.
        if (step > 0 && steps > std::numeric_limits<std::int64_t>::max() / step) continue;
        extend_net_target_access(net, steps * step);
        // A stretch beyond the cell range is not made; the corridor keeps its prepared extent.
        const Box64& box = net.corridor_boxes[1];
        if (!std::all_of(box.begin(), box.end(), [&](std::int64_t v) { return grid_index_in_range(v, router.grid_size); })) {
            reset_net_access_boxes(net);
            continue;
        }
        update_net_access_grid_boxes(net, router);
    }
}

void renew_reroute_access(OpticalRouter& router, std::vector<BatchRouterNet>& nets, const NetIndex& net_index,
                          const std::vector<std::uint64_t>& reroute, const std::vector<ConflictComponent>& components,
                          std::vector<std::uint8_t>& reserved) {
    // Comes first, while the boxes are still those the reservations were made with; after a reset
    // or a stagger they may cover other cells.
    release_net_access_by_keys(router, nets, reroute, net_index, reserved);
    for (std::uint64_t k : reroute) {
        auto it = net_index.find(k);
        if (it != net_index.end() && it->second < nets.size()) reset_net_access_boxes(nets[it->second]);
    }
    // Staggering does not look at the reroute list, so the keys of a staggered component have to
    // be on it, or a corridor would change under a standing reservation.
    for (const ConflictComponent& c : components)
        if (c.stagger) stagger_conflict_component(c, nets, net_index, router);
    reserve_net_access_by_keys(router, nets, reroute, net_index, reserved);
}

}  // namespace zolt

#pragma once
// Which nets a reroute round rips up, and in which order: every failed net is related to the
// committed nets in its way (queued in front of its target port, blocking its search, or run
// through by its non-strict search); related nets form components, ordered so that failed nets
// go first and the nets queued at a port follow nearest-first. Components held together only by
// queues at ports get staggered target corridors so that their nets stop blocking each other.
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "routing/batch_router.h"
#include "routing/optical_router.h"

namespace zolt {

using NetIndex = std::unordered_map<std::uint64_t, std::uint64_t>;
using KeySet = std::unordered_set<std::uint64_t>;
// Key to position in the current routing order.
using KeyPositions = std::unordered_map<std::uint64_t, std::uint64_t>;

// A committed net found in front of a target port; distances in cells from the port along and
// across the direction out of it.
struct ApproachBlocker {
    std::uint64_t net_key = 0;
    std::int32_t forward = 0;
    std::int32_t lateral = 0;
    std::uint64_t hits = 0;  // cells of the region the net claims
};

enum : std::uint8_t { approach_edge = 0, blocking_edge = 1, violating_edge = 2 };

struct ConflictEdge {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    std::uint8_t kind = approach_edge;
    std::uint64_t index = 0;  // position of `to` in the list it came from
};

// At most one edge per ordered pair (from, to), in order of first addition.
struct ConflictEdges {
    std::vector<ConflictEdge> list;
    std::unordered_map<std::uint64_t, std::unordered_map<std::uint64_t, std::size_t>> at;
};

struct ConflictComponent {
    std::vector<std::uint64_t> keys;           // by position in the current routing order
    std::vector<std::uint64_t> reroute_order;  // the same keys, as they are to be routed again
    bool stagger = false;
};

// Committed nets claiming cells in front of the net's target access port (its target corridor
// widened sideways), nearest first: by forward distance, lateral distance, more hits, key.
std::vector<ApproachBlocker> find_port_approach_blockers(const BatchRouterNet& net, const OpticalRouter& router,
                                                         const NetIndex& net_index,
                                                         const std::vector<std::uint8_t>& committed);

// The keys of the list naming an existing committed net, once each, ascending.
std::vector<std::uint64_t> committed_net_keys(const std::vector<std::uint64_t>& keys, const NetIndex& net_index,
                                              const std::vector<std::uint8_t>& committed);

// Appends (from, to), or lowers the (kind, index) of the edge already there; self edges are
// dropped.
void add_conflict_edge(ConflictEdges& edges, std::uint64_t from, std::uint64_t to, std::uint8_t kind,
                       std::uint64_t index);

// The priority of two ready nets: failed first, then the lower approach level, then the earlier
// position (a key without one last), then the smaller key.
bool conflict_order_less(std::uint64_t a, std::uint64_t b, const KeySet& failed,
                         const std::unordered_map<std::uint64_t, std::uint64_t>& levels,
                         const KeyPositions& positions);

// Topological order of the component along its edges (ties by conflict_order_less); a cycle is
// broken by readying every key not yet emitted. `edges` may hold edges of other components.
std::vector<std::uint64_t> order_conflict_component(const std::vector<std::uint64_t>& component,
                                                    const std::vector<ConflictEdge>& edges, const KeySet& failed,
                                                    const KeyPositions& positions);

// The failed nets of a round in routing order and the edges to the committed nets in their way.
struct ConflictGraph {
    std::vector<std::uint64_t> failed;
    ConflictEdges edges;
};
ConflictGraph build_conflict_graph(const std::vector<std::uint64_t>& order, const std::vector<BatchRouterNet>& nets,
                                   const NetIndex& net_index, const OpticalRouter& router,
                                   const BatchRouteState& state);

// The connected components of the graph that hold a failed net, in order of their first key in
// the routing order, each with its reroute order and stagger flag.
std::vector<ConflictComponent> find_conflict_components(const std::vector<std::uint64_t>& order,
                                                        const ConflictGraph& graph);

// Target corridor back to its prepared extent, then lengthened by `distance` away from the port;
// nothing for a distance of 0 or less.
void extend_net_target_access(BatchRouterNet& net, std::int64_t distance);
// Both corridors, their grid boxes and cell counts back to the prepared copies.
void reset_net_access_boxes(BatchRouterNet& net);
void reset_net_access_boxes(std::vector<BatchRouterNet>& nets);
// The net at position p of a component's reroute order of m nets gets its target corridor
// lengthened by (m - 1 - p) bend sizes.
void stagger_conflict_component(const ConflictComponent& component, std::vector<BatchRouterNet>& nets,
                                const NetIndex& net_index, const OpticalRouter& router);

// Access reservations for a reroute round: the nets on the reroute list give up theirs, get
// their prepared corridors back (staggered where their component asks for it) and reserve again.
// Nets off the list keep their reservations and corridors untouched, so that every release
// frees exactly the cells its reservation blocked.
void renew_reroute_access(OpticalRouter& router, std::vector<BatchRouterNet>& nets, const NetIndex& net_index,
                          const std::vector<std::uint64_t>& reroute, const std::vector<ConflictComponent>& components,
                          std::vector<std::uint8_t>& reserved);

}  // namespace zolt

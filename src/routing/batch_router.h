#pragma once
// Many nets routed over one grid router. A net joins two ports of placed instances of the
// component being routed; each end is named as the user names it (reference, port name,
// repetition index) and resolved once into the placed port.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base/error_handler.h"
#include "core/hierarchy/reference.h"
#include "core/ports/port.h"
#include "routing/optical_router.h"
#include "routing/route_stamps.h"

namespace zolt {

struct ReferencePortKey {
    std::shared_ptr<Reference> reference;
    std::string port_name;
    std::uint64_t repetition_index = 0;

    // Instances compare by identity: two references placing the same component at the same
    // spot are different instances.
    bool operator==(const ReferencePortKey& other) const {
        return reference.get() == other.reference.get() && repetition_index == other.repetition_index &&
               port_name == other.port_name;
    }
    bool operator!=(const ReferencePortKey& other) const { return !(*this == other); }
};

struct ReferencePortKeyHash {
    std::size_t operator()(const ReferencePortKey& key) const;
};

struct BatchRouterProgress {
    std::int32_t round = 0;
    std::int32_t done = 0;
    std::int32_t total = 0;
    std::int32_t remaining = 0;
    bool final = false;
};

using Box64 = std::array<std::int64_t, 4>;

struct BatchRouterNet {
    std::uint64_t key = 0;
    ReferencePortKey source;
    ReferencePortKey target;
    // Each net owns its own copies; held by pointer so that nets can be reordered.
    std::shared_ptr<Port> source_port;
    std::shared_ptr<Port> target_port;
    std::shared_ptr<Port> source_access;
    std::shared_ptr<Port> target_access;
    Box64 instance_boxes[2] = {};
    Box64 corridor_boxes[2] = {};
    Box64 prepared_corridor_boxes[2] = {};
    GridBox corridor_grid_boxes[2] = {};
    GridBox prepared_corridor_grid_boxes[2] = {};
    std::vector<GridCell> access_cells[2];
    std::int64_t corridor_cell_counts[2] = {0, 0};
    std::int64_t prepared_corridor_cell_counts[2] = {0, 0};
    std::string failure_message;

    BatchRouterNet(std::uint64_t key, ReferencePortKey source, ReferencePortKey target, const Port& source_port,
                   const Port& target_port);
};

// Corridor boxes to grid boxes and their cell counts.
void update_net_access_grid_boxes(BatchRouterNet& net, const OpticalRouter& router);

// Reservations of a net's access corridors and access sections while other nets search. Each
// returns the number of cells touched.
std::int64_t reserve_net_access(OpticalRouter& router, const BatchRouterNet& net, std::uint8_t& flag);
std::int64_t release_net_access(OpticalRouter& router, const BatchRouterNet& net, std::uint8_t& flag);
std::int64_t reserve_all_net_access(OpticalRouter& router, const std::vector<BatchRouterNet>& nets,
                                    std::vector<std::uint8_t>& flags);
std::int64_t release_all_net_access(OpticalRouter& router, const std::vector<BatchRouterNet>& nets,
                                    std::vector<std::uint8_t>& flags);
std::int64_t reserve_net_access_by_keys(OpticalRouter& router, const std::vector<BatchRouterNet>& nets,
                                        const std::vector<std::uint64_t>& keys,
                                        const std::unordered_map<std::uint64_t, std::uint64_t>& net_index,
                                        std::vector<std::uint8_t>& flags);
std::int64_t release_net_access_by_keys(OpticalRouter& router, const std::vector<BatchRouterNet>& nets,
                                        const std::vector<std::uint64_t>& keys,
                                        const std::unordered_map<std::uint64_t, std::uint64_t>& net_index,
                                        std::vector<std::uint8_t>& flags);

// What one routing pass returns. Times are microseconds of a monotonic clock, 0 for a phase
// that did not run.
struct BatchRouteSummary {
    // One per net, sorted by net key. A net that was never routed (also after a cancelled run)
    // has an unsuccessful result with the message "Net was not routed.".
    std::vector<OpticalRouterResult> results;
    std::int32_t total_nets = 0;
    std::int32_t successful_nets = 0;
    std::int32_t failed_nets = 0;
    std::int32_t total_crossings = 0;  // over successful nets only
    double total_cost = 0.0;           // over successful nets, in final routing order
    double worst_net_cost = 0.0;       // 0 when no net succeeded
    std::int64_t route_all_time_us = 0;
    std::int64_t prepare_time_us = 0;  // the port congestion step
    std::int64_t initial_route_time_us = 0;
    std::int64_t reroute_time_us = 0;
    std::int64_t cleanup_time_us = 0;
    // The cancellation check returned true: the pass stopped early and the results hold what
    // was routed until then.
    bool cancelled = false;
};

// The per-net state of one routing pass, one entry per position of `BatchRouter::nets`.
struct BatchRouteState {
    std::vector<OpticalRouterResult> results;
    std::vector<std::uint8_t> has_result;  // a result is stored
    std::vector<std::uint8_t> committed;   // the stored route is claimed in the occupancy
    std::vector<std::uint8_t> reserved;    // the net's access reservation is in the occupancy
    std::vector<std::uint8_t> displaced;   // ripped up once by a crossing swap; never cleared

    explicit BatchRouteState(std::size_t n = 0)
        : results(n), has_result(n, 0), committed(n, 0), reserved(n, 0), displaced(n, 0) {}
};

// Search progress: called with the iteration count every 256 iterations of a search.
using SearchProgress = std::function<void(int)>;

// Use: construct over a router that holds the obstacles, `add_net` each net, `prepare`, set
// `cancel` if wanted, then `route_all` once. `progress` is called synchronously between nets and
// from inside long searches, and once more with `final` set after the cleanup, as the last thing
// `route_all` does. The routes found stay claimed in the router's occupancy.
class BatchRouter {
public:
    OpticalRouter* router;
    std::int64_t crossing_limit;
    std::int32_t max_reroute_rounds;
    double reroute_history_cost;
    SectionFactory section_factory;
    std::function<void(const BatchRouterProgress&)> progress;
    std::vector<BatchRouterNet> nets;
    std::unordered_map<std::uint64_t, std::uint64_t> net_index;
    std::uint64_t next_net_key = 0;
    bool access_prepared = false;

    BatchRouter(OpticalRouter* router, std::int64_t crossing_limit, std::int32_t max_reroute_rounds,
                double reroute_history_cost, SectionFactory section_factory,
                std::function<void(const BatchRouterProgress&)> progress);
    BatchRouter(const BatchRouter&) = delete;
    BatchRouter& operator=(const BatchRouter&) = delete;

    // Appends one net, or records why it cannot be routed and changes nothing.
    void add_net(const ReferencePortKey& source, const ReferencePortKey& target, ErrorHandler& error);
    // The placed port of one end, or nothing with the reason recorded.
    std::optional<Port> resolve_reference_port(const ReferencePortKey& key, ErrorHandler& error) const;
    // Net key to position in `nets`; the first position of a key wins.
    void rebuild_net_index();
    // Moves every net end out of its instance onto a common access line per instance side,
    // spread by the routing pitch, and reserves its access section and corridor. False with
    // the error recorded when an instance's geometry cannot be read.
    bool avoid_port_congestion(ErrorHandler& error);
    // Fixes the routing order: the add order, or with `net_reorder` nets grouped by the side of
    // the instance they arrive at, groups with the shortest connection first.
    void prepare(bool net_reorder);
    void report_progress(std::int32_t round, std::int32_t done, std::int32_t total, bool final) const;

    // One complete routing pass over the prepared nets: the port congestion step, exit
    // corridors cleared, access reservations, the initial pass in net order, then up to
    // `max_reroute_rounds` rounds that rip up failed nets with the nets in their way and route
    // them again. Never fails: problems end up in the per-net results. Committed routes stay in
    // the router's occupancy; reservations are released.
    BatchRouteSummary route_all();

    // Routes the nets named by the keys, in order, committing each successful route. Keys
    // without a net only advance the progress count. `round` goes into every progress report.
    void route_keys(const std::vector<std::uint64_t>& keys, BatchRouteState& state, bool collect_conflicts,
                    std::int32_t round);
    // Searches one net without committing it. A reserved net is released for its own search
    // and reserved again when the search fails. With crossings, a crossing-free search is tried
    // too; when it fails and `alternative` is given, that failed result goes there. With
    // `collect_conflicts` a failed net also learns the nets in its way from a non-strict search.
    OpticalRouterResult route_net(const BatchRouterNet& net, std::uint8_t& reserved, bool collect_conflicts,
                                  OpticalRouterResult* alternative, const SearchProgress& search_progress);
    // Tries to avoid the crossings of the net at `position` (successful `result`, failed
    // crossing-free `alternative`) by rerouting one crossed net. True when new routes for both
    // nets are stored and committed; false when nothing changed.
    bool swap_crossing_net(std::size_t position, const OpticalRouterResult& result,
                           const OpticalRouterResult& alternative, BatchRouteState& state,
                           const SearchProgress& search_progress);

    // Cancellation, for long runs (Ctrl-C). When set, `cancel` is asked before each net and from
    // inside every search (every 256 iterations, next to the progress report); once it returns
    // true it is not asked again, the running search ends unsuccessfully with "Routing was
    // cancelled.", no further search starts, the nets touched are left consistent (committed or
    // not, reservations released at the end) and `route_all` returns with `cancelled` set.
    // Section factories may still be called while committing a route found before the stop,
    // so a check that leaves a Python error pending should fetch it first and restore it after
    // `route_all` returns.
    std::function<bool()> cancel;
    bool cancelled = false;

private:
    // Asks `cancel` unless a stop is already known; true once the run is to stop.
    bool poll_cancel();
    // Claims (or releases) a result's path cells and access sections under its net key.
    void claim_route(const OpticalRouterResult& result, bool add);
    // Search of one net from its access ports, net key and ports set on the result.
    void search_net(OpticalRouterResult& result, const BatchRouterNet& net, std::int64_t crossings,
                    bool other_nets_block, const SearchProgress& search_progress);
    // Gives the displaced net at `position` its old route back.
    void restore_net(std::size_t position, const OpticalRouterResult& old, std::uint8_t was_reserved,
                     BatchRouteState& state);
};

}  // namespace zolt

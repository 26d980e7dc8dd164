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
using GridBox32 = std::array<std::int32_t, 4>;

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
    GridBox32 corridor_grid_boxes[2] = {};
    GridBox32 prepared_corridor_grid_boxes[2] = {};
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
};

}  // namespace zolt

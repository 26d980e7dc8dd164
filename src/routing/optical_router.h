#pragma once
// The grid router behind automatic routing: everything that is the same for every net of one
// routing call (grid, costs, limits, collision settings, the stamps of the route components,
// precomputed move footprints, S-bend stamps made on demand) and the occupancy grid that all
// nets share.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/base/error_handler.h"
#include "core/hierarchy/component.h"
#include "core/ports/port.h"
#include "routing/occupancy.h"
#include "routing/route_result.h"
#include "routing/route_stamps.h"
#include "routing/routing_grid.h"

namespace zolt {

// One straight pass through the crossing stamp.
struct CrossingMove {
    GridCell exit_offset;
    std::int32_t box[4] = {0, 0, 0, 0};
    std::vector<GridCell> cells;
    StampFootprint line;
    GridCell centre_offset;
    std::uint8_t crossed_axis = 0;
    std::uint8_t crossed_axis_bit = 0;
    std::vector<std::uint8_t> cell_axis_bits;
    std::vector<std::uint8_t> cell_on_centre_line;
};

// A direct section between two facing ports: length along the travel direction (angle + 180),
// lateral offset to the left (always 0 for diagonals), angle the first port's direction.
struct SectionGeometry {
    std::int64_t length = 0;
    std::int64_t offset = 0;
    std::int32_t angle = 0;
};
std::optional<SectionGeometry> section_geometry(const Port& p, const Port& q);

// The S bend for an absolute lateral offset.
using SBendFactory = std::function<std::shared_ptr<Component>(std::int64_t)>;
// The S bend of a section (length, offset) leaving a port of the given spec.
using SectionFactory = std::function<std::shared_ptr<Component>(std::int64_t, std::int64_t,
                                                                const std::shared_ptr<PortSpec>&, ErrorHandler&)>;

extern const char* const routing_cancelled_message;

class OpticalRouter {
public:
    OccupancyGrid occupancy;
    std::int64_t grid_size = 0;
    std::int64_t max_iterations = 0;
    std::int64_t search_margin = 0;
    bool diagonal_routing = false;
    double history_cost = 0.0;
    double length_cost = 1.0;
    double axis_proximity_cost = 0.0;
    double proximity_cost = 0.0;
    std::int32_t proximity_span_setting = 0;
    std::vector<Layer> collision_layers;
    std::int64_t collision_offset = 0;
    std::int64_t bend90_size = 0;
    bool s_bends_enabled = false;
    SBendFactory s_bend_factory;
    std::string port_names[10];
    ComponentStamp<2> bend90_stamp;
    ComponentStamp<2> bend45_stamp;
    ComponentStamp<4> crossing_stamp;
    StampFootprint straight_footprints[8];
    StampFootprint straight_clearance_footprints[8];
    CrossingMove crossing_moves[4];
    std::unordered_map<std::int64_t, ComponentStamp<2>> s_bend_stamps;
    std::unordered_set<std::int64_t> failed_s_bend_offsets;
    // Set (from the search callback, say) to end the running search and any later one
    // unsuccessfully with routing_cancelled_message; whoever sets it clears it again.
    bool stop_requested = false;

    // Reports failures through the handler; a router whose construction stored an error may
    // only be destroyed.
    OpticalRouter(std::shared_ptr<Component> bend90, std::shared_ptr<Component> bend45,
                  std::shared_ptr<Component> crossing, SBendFactory s_bend_factory, std::int32_t proximity_span_setting,
                  double length_cost, double bend90_cost, double bend45_cost, double crossing_cost,
                  double proximity_cost, double axis_proximity_cost, std::int64_t grid_size,
                  std::int64_t max_iterations, std::vector<Layer> collision_layers, std::int64_t collision_offset,
                  std::int64_t search_margin, bool s_bends_enabled, ErrorHandler& error);
    OpticalRouter(const OpticalRouter&) = delete;
    OpticalRouter& operator=(const OpticalRouter&) = delete;

    RouterGeometry geometry() const { return {grid_size, collision_layers, collision_offset, length_cost}; }
    std::int64_t to_world(std::int32_t i) const { return zolt::to_world(i, grid_size); }
    std::int32_t to_grid(std::int64_t v) const { return zolt::to_grid(v, grid_size); }
    std::int64_t bend_extent() const;
    std::int64_t crossing_extent() const;

    // The cached stamp of an S bend for |offset|, made on first use; null when there is none.
    const ComponentStamp<2>* s_bend_stamp(std::int64_t offset);
    // Cells of the direct section between two ports (0 when none can be made).
    std::size_t section_cells(const Port& p, const Port& q, const SectionFactory& factory,
                              std::vector<GridCell>& out) const;
    // Claims (or releases) the cells of that section for an owner; the number of cells.
    std::int64_t claim_section(const Port& p, const Port& q, bool add, std::uint64_t owner,
                               const SectionFactory& factory);
    // Claims (or releases) the two pieces between a routed net's ports and the ends of its grid
    // route, marked by the first and last route items; 0 when the result lacks them.
    std::int64_t claim_access_sections(const OpticalRouterResult& result, bool add, const SectionFactory& factory);
    void add_obstacle(const Polygon& polygon, ErrorHandler& error) { occupancy.add_obstacle(polygon, grid_size, error); }

    // Routes one net on the grid from the source access port to the target access port (A*
    // over cells and directions). A negative crossing limit means no limit; with
    // `other_nets_block` the claims of other nets stop moves, otherwise they cost extra. The
    // callback, when set, receives every 256th pop number. Reads the occupancy only.
    OpticalRouterResult& find_route(OpticalRouterResult& result, const Port& source_access, const Port& target_access,
                                    const Port& source_reference_port, const Port& target_reference_port,
                                    const SectionFactory& section_factory, std::int64_t crossing_limit,
                                    bool other_nets_block, const std::function<void(int)>& iteration_callback);

    // The cells covered by the step between two consecutive path points and their claim kind.
    std::vector<GridCell> path_step_cells(const RoutePathPoint& from, const RoutePathPoint& to, std::int32_t& kind);
    // Claims or releases every cell of every step of a path for a net; the cells handled.
    std::int64_t claim_path_cells(const std::vector<RoutePathPoint>& path, bool add, std::uint64_t net);
    void add_path_history(const OpticalRouterResult& result, std::uint16_t increment);

private:
    void make_straight_footprints();
    void make_crossing_moves();
};

}  // namespace zolt

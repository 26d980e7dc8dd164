#pragma once
// Route components of the grid router (bends, crossings, S bends): checks of their port
// layout, their canonical placement, and stamps: the grid cells each occupies in all sixteen
// orientations, relative to the cell of the port it is entered at.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/error_handler.h"
#include "core/geometry/polygon.h"
#include "core/hierarchy/reference.h"
#include "core/technology/layer.h"
#include "routing/grid_raster.h"
#include "routing/routing_grid.h"

namespace zolt {

enum class PathEventKind : std::uint8_t { bend90 = 1, bend45 = 2, crossing = 3, s_bend = 4, section = 0 };
const char* path_event_name(PathEventKind kind);

using GridCell = Vector<int, 2>;

// The router settings that geometry of route components depends on.
struct RouterGeometry {
    std::int64_t grid_size = 0;
    std::vector<Layer> collision_layers;
    std::int64_t collision_offset = 0;
    double length_cost = 1.0;
};

// The placed reference's polygons on the collision layers (every layer when there are none).
std::vector<Polygon> collision_polygons(const RouterGeometry& geometry, const Reference& reference,
                                        ErrorHandler& error);
// The raster cells of the reference's collision polygons over the box of its ports and
// polygons, then the cell of every placed port; the count, 0 on a failure.
std::size_t reference_cells(const RouterGeometry& geometry, const Reference& reference, std::vector<GridCell>& out);

// Checks a bend's two ports and places the reference so that it is entered at port names[0]
// travelling +x and turns counter-clockwise, the port axes meeting at the origin.
bool check_route_component(Reference& reference, std::string names[2], bool is_90_degree, ErrorHandler& error);
// Checks a crossing's four ports (names in the order west, east, south, north) and centres it.
bool check_crossing_component(Reference& reference, std::string names[4], ErrorHandler& error);

struct StampFootprint {
    GridCell exit_offset;
    std::int32_t box[4] = {0, 0, 0, 0};  // min x, min y, max x, max y
    std::vector<GridCell> cells;

    void place(const GridCell& point, std::vector<GridCell>& out) const;
};

template <int N>
struct ComponentStamp {
    Reference reference;
    std::int32_t size[2] = {0, 0};
    GridCell origin;
    std::array<GridCell, N> ports{};
    std::vector<GridCell> cells;
    std::vector<GridCell> clearance_cells;
    StampFootprint footprints[8][2];
    StampFootprint clearance_footprints[8][2];
    double cost = 0.0;

    StampFootprint make_footprint(std::int32_t angle, int turn, bool use_clearance) const;
};

// Fills a stamp whose reference is placed and whose cost is preset. False when the handler
// holds an error afterwards; a component without polygons on the collision layers is only
// warned about.
template <int N>
bool create_stamp(const RouterGeometry& geometry, ComponentStamp<N>& stamp, const std::string* names,
                  PathEventKind kind, ErrorHandler& error);

extern template struct ComponentStamp<2>;
extern template struct ComponentStamp<4>;
extern template bool create_stamp<2>(const RouterGeometry&, ComponentStamp<2>&, const std::string*, PathEventKind,
                                     ErrorHandler&);
extern template bool create_stamp<4>(const RouterGeometry&, ComponentStamp<4>&, const std::string*, PathEventKind,
                                     ErrorHandler&);

}  // namespace zolt

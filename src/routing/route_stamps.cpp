/*
 * Turns placed components into the grid cells they cover, so that bends, crossings and S bends can
 * be laid down as ready-made stamps on a routing grid. The check functions validate a component's
 * ports, write their names in a fixed order and set the reference's placement. create_stamp relies
 * on both, so the check has to come first for bends and crossings. It rasterizes the collision
 * polygons, moves port cells onto the grid, adds the cost of that move and precomputes a footprint
 * for each of eight angles and two turns. reference_cells performs a simpler rasterization for an
 * arbitrary reference.
 */
#include "routing/route_stamps.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <unordered_set>

#include "core/geometry/offset.h"
#include "core/hierarchy/component.h"
#include "core/ports/port.h"

namespace zolt {

const char* path_event_name(PathEventKind kind) {
    switch (kind) {
        case PathEventKind::bend90: return "90° bend";
        case PathEventKind::bend45: return "45° bend";
        case PathEventKind::crossing: return "Crossing";
        case PathEventKind::s_bend: return "S bend";
        default: return "Route section";
    }
}

// An empty collision_layers list leads to one call with the first argument false and a default
// Layer, instead of one call per layer. Failures are only recorded in error, so callers test
// error.failed() before using the result.
std::vector<Polygon> collision_polygons(const RouterGeometry& geometry, const Reference& reference,
                                        ErrorHandler& error) {
    const std::unordered_set<std::string> none;
    if (geometry.collision_layers.empty()) return reference.get_layer_polygons(false, Layer{}, -1, none, error);
    std::vector<Polygon> result;
    for (const Layer& layer : geometry.collision_layers) {
        std::vector<Polygon> part = reference.get_layer_polygons(true, layer, -1, none, error);
        for (Polygon& p : part) result.push_back(std::move(p));
    }
    return result;
}

namespace {

// The started flag keeps the zero-initialised box from counting as a point. A first point (50, 80)
// gives a box holding just that point, not one stretched back to (0, 0).
void extend(IntBox& box, bool& started, const IntVector& p) {
    if (!started) {
        box.min = box.max = p;
        started = true;
        return;
    }
    box.min.x = std::min(box.min.x, p.x);
    box.min.y = std::min(box.min.y, p.y);
    box.max.x = std::max(box.max.x, p.x);
    box.max.y = std::max(box.max.y, p.y);
}

void extend(IntBox& box, bool& started, const IntBox& other) {
    extend(box, started, other.min);
    extend(box, started, other.max);
}

GridCell cell_of(const IntVector& p, std::int64_t step) { return {to_grid(p.x, step), to_grid(p.y, step)}; }

// Tested before cell_of in reference_cells, so a centre too far out for a grid index is rejected,
// not converted.
bool in_range(const IntVector& p, std::int64_t step) {
    return grid_index_in_range(p.x, step) && grid_index_in_range(p.y, step);
}

}  // namespace

// Returns the number of cells written to out, or 0 with out empty on failure. The ErrorHandler is
// local, so its messages are dropped and a caller can't tell a failure from a reference without
// polygons or ports.
std::size_t reference_cells(const RouterGeometry& geometry, const Reference& reference, std::vector<GridCell>& out) {
    out.clear();
    auto ports = reference.get_ports_by_name();
    IntBox world{};
    bool started = false;
    for (const auto& [name, copies] : ports)
        if (!copies.empty()) extend(world, started, copies.front()->center);
    ErrorHandler error;
    std::vector<Polygon> polygons = collision_polygons(geometry, reference, error);
    if (error.failed()) return 0;
    for (const Polygon& p : polygons) {
        IntBox b = p.bounds(error);
        extend(world, started, b);
    }
    if (!polygons.empty() && started) {
        GridBox box;
        if (!world_box_to_grid(world, geometry.grid_size, box, error)) return 0;
        std::vector<bool> bits = rasterize_polygons(polygons, box, geometry.grid_size, error);
        if (error.failed()) return 0;
        // The bits are stored row by row from box.min. With 5 columns, index 7 is column 2 of row
        // 1, which is cell (min.x + 2, min.y + 1).
        for (std::size_t i = 0; i < bits.size(); ++i)
            if (bits[i])
                out.push_back({static_cast<int>(box.min.x + static_cast<std::int64_t>(i % grid_box_columns(box))),
                               static_cast<int>(box.min.y + static_cast<std::int64_t>(i / grid_box_columns(box)))});
    }
    // Port cells are added even where no polygon covers them, so a cell can occur twice in out.
    // All copies of a port count here, while the box above used only the first.
    for (const auto& [name, copies] : ports)
        for (const auto& port : copies) {
            if (!in_range(port->center, geometry.grid_size)) return out.clear(), 0;
            out.push_back(cell_of(port->center, geometry.grid_size));
        }
    return out.size();
}

// Brings a two-port bend into one standard pose: port 0 has input direction 0 and the centre lines
// of both arms meet at the origin. names follows the iteration order of the component's ports. On
// success x_reflection, rotation and origin of the reference are overwritten; they are also
// changed if the ports can't be placed afterwards.
bool check_route_component(Reference& reference, std::string names[2], bool is_90_degree, ErrorHandler& error) {
    const Component* component = reference.component.get();
    if (!component || component->ports.size() != 2) {
        error.error(is_90_degree ? "90° bend is expected to have 2 waveguide ports."
                                 : "45° bend is expected to have 2 waveguide ports.");
        return false;
    }
    auto first = component->ports.begin();
    auto second = std::next(first);
    names[0] = first->first;
    names[1] = second->first;
    const double d0 = first->second->input_direction, d1 = second->second->input_direction;
    bool exact0 = false, exact1 = false;
    const std::int32_t a0 = snap_angle_to_45(d0, exact0), a1 = snap_angle_to_45(d1, exact1);
    if (!exact0 || !exact1) {
        error.error("Bend ports bend must be axis- or 45° aligned.");
        return false;
    }
    // The double modulo keeps the difference in 0 to 359, since % can be negative in C++. For a0 =
    // 270 and a1 = 0 it gives -270, then 90.
    const std::int32_t rel = ((a1 - a0) % 360 + 360) % 360;
    if (is_90_degree) {
        if (!is_axis_angle(a0) || !is_axis_angle(a1)) {
            error.error("Ports in 90° bend must be axis-aligned.");
            return false;
        }
        if (rel != 90 && rel != 270) {
            error.error("Ports in 90° bend must have orthogonal directions.");
            return false;
        }
    } else if (rel != 135 && rel != 225) {
        error.error("Ports in 45° bend must have relative input directions of 135°.");
        return false;
    }
    // A bend drawn clockwise is mirrored into the counter-clockwise form.
    reference.x_reflection = rel == 90 || rel == 135;
    // Mirroring turns direction d0 into -d0, so rotating by +d0 brings port 0 back to 0. Without
    // the mirror, -d0 does the same. Port 1 then ends at 270 for a 90° bend and at 225 for a 45°
    // bend.
    reference.rotation = reference.x_reflection ? d0 : -d0;
    // The origin is zeroed before the ports are read, so that p0 and p1 contain only rotation and
    // mirroring, and the shift below can be derived from them.
    reference.origin = {0, 0};
    auto p0s = reference.get_port(names[0]);
    auto p1s = reference.get_port(names[1]);
    if (p0s.empty() || p1s.empty()) {
        error.error("Route component ports could not be placed.");
        return false;
    }
    const IntVector p0 = p0s.front()->center, p1 = p1s.front()->center;
    // Moves the crossing point of the two arms to (0, 0). For 90° that point is (p1.x, p0.y). For
    // 45° the diagonal through p1 is followed down to the height of p0: with p0 = (0, 0) and p1 =
    // (30, 10) it meets at x = 20, so the origin becomes (-20, 0).
    reference.origin = is_90_degree ? IntVector{-p1.x, -p0.y} : IntVector{p1.y - p0.y - p1.x, -p0.y};
    return true;
}

// Writes the names in the order left, right, bottom, top, which is the order the crossing entries
// of snap_walks count on. Direction only sorts ports into the two axes; position decides which end
// is which.
bool check_crossing_component(Reference& reference, std::string names[4], ErrorHandler& error) {
    const Component* component = reference.component.get();
    if (!component || component->ports.size() != 4) {
        error.error("Crossing is expected to have 4 waveguide ports.");
        return false;
    }
    std::vector<std::pair<std::string, const Port*>> horizontal, vertical;
    for (const auto& [name, port] : component->ports) {
        bool exact = false;
        std::int32_t a = snap_angle_to_45(port->input_direction, exact);
        if (!exact || !is_axis_angle(a)) {
            error.error("Crossing ports must be axis-aligned.");
            return false;
        }
        (a == 0 || a == 180 ? horizontal : vertical).emplace_back(name, port.get());
    }
    // Four ports are already guaranteed, so two horizontal ones imply two vertical ones.
    if (horizontal.size() != 2) {
        error.error("Crossing must have 2 horizontal and 2 vertical ports.");
        return false;
    }
    const IntVector h0 = horizontal[0].second->center, h1 = horizontal[1].second->center;
    const IntVector v0 = vertical[0].second->center, v1 = vertical[1].second->center;
    const bool h_first = h0.x < h1.x, v_first = v0.y < v1.y;
    names[0] = horizontal[h_first ? 0 : 1].first;
    names[1] = horizontal[h_first ? 1 : 0].first;
    names[2] = vertical[v_first ? 0 : 1].first;
    names[3] = vertical[v_first ? 1 : 0].first;
    // Sums are compared with twice the centre coordinate to avoid halving odd integers. Both arms
    // must also be equally long, so the crossing spans the same distance in either axis.
    if (h0.y != h1.y || v0.x != v1.x || h0.x + h1.x != 2 * v0.x || v0.y + v1.y != 2 * h0.y ||
        std::labs(h0.x - h1.x) != std::labs(v0.y - v1.y)) {
        error.error("Crossing must have symmetrically placed ports around the center.");
        return false;
    }
    reference.origin = {-v0.x, -h0.y};
    return true;
}

// Replaces the contents of out with the footprint shifted to point, reusing its storage. out must
// not be the footprint's own cell list, because it is cleared first.
void StampFootprint::place(const GridCell& point, std::vector<GridCell>& out) const {
    out.clear();
    out.reserve(cells.size());
    for (const GridCell& c : cells) out.push_back({c.x + point.x, c.y + point.y});
}

template <int N>
StampFootprint ComponentStamp<N>::make_footprint(std::int32_t angle, int turn, bool use_clearance) const {
    bool diagonal = false;
    GridSymmetry t = stamp_symmetry(angle, turn == 1, diagonal);
    // Diagonal travel enters at port 1 and leaves at port 0, so the same stamp serves both
    // directions of a 45° bend.
    const int k = diagonal ? 1 : 0;
    auto transform = [&](const GridCell& c) {
        GridPoint p = t.apply({c.x, c.y});
        return GridCell{p.x, p.y};
    };
    StampFootprint fp;
    fp.exit_offset = transform({ports[1 - k].x - ports[k].x, ports[1 - k].y - ports[k].y});
    const std::vector<GridCell>& source = use_clearance ? clearance_cells : cells;
    fp.cells.reserve(source.size());
    for (const GridCell& c : source) fp.cells.push_back(transform({c.x - ports[k].x, c.y - ports[k].y}));
    // box holds min x, min y, max x, max y of the transformed cells, and keeps its default when
    // there are none.
    if (!fp.cells.empty()) {
        fp.box[0] = fp.box[2] = fp.cells.front().x;
        fp.box[1] = fp.box[3] = fp.cells.front().y;
        for (const GridCell& c : fp.cells) {
            fp.box[0] = std::min(fp.box[0], c.x);
            fp.box[1] = std::min(fp.box[1], c.y);
            fp.box[2] = std::max(fp.box[2], c.x);
            fp.box[3] = std::max(fp.box[3], c.y);
        }
    }
    return fp;
}

namespace {

struct SnapWalk {
    int port;
    int axis;
    GridCell direction;
    double factor;
};

// Lists for each port the outward step to its grid cell. The offset is measured along one axis,
// and factor converts it to path length: the 45° exit moves diagonally, so one unit in x is
// sqrt(2) units of path.
std::vector<SnapWalk> snap_walks(PathEventKind kind) {
    switch (kind) {
        case PathEventKind::bend90: return {{0, 0, {-1, 0}, 1.0}, {1, 1, {0, 1}, 1.0}};
        case PathEventKind::bend45: return {{0, 0, {-1, 0}, 1.0}, {1, 0, {1, 1}, std::sqrt(2.0)}};
        case PathEventKind::s_bend: return {{0, 0, {-1, 0}, 1.0}, {1, 0, {1, 0}, 1.0}};
        case PathEventKind::crossing:
            return {{0, 0, {-1, 0}, 1.0}, {1, 0, {1, 0}, 1.0}, {2, 1, {0, -1}, 1.0}, {3, 1, {0, 1}, 1.0}};
        default: return {};
    }
}

}  // namespace

template <int N>
bool create_stamp(const RouterGeometry& geometry, ComponentStamp<N>& stamp, const std::string* names,
                  PathEventKind kind, ErrorHandler& error) {
    const std::int64_t step = geometry.grid_size, h = step / 2;
    // A step of 1 would make the half step h zero, and the outward rounding below depends on it.
    if (step <= 1) {
        error.error("Routing grid step must be larger than one database unit.");
        return false;
    }
    auto ports = stamp.reference.get_ports_by_name();
    IntBox world{};
    bool started = false;
    for (const auto& [name, copies] : ports)
        if (!copies.empty()) extend(world, started, copies.front()->center);

    std::vector<Polygon> polygons = collision_polygons(geometry, stamp.reference, error);
    if (error.failed()) return false;
    // Missing polygons are only a warning: the stamp is still built and then occupies little more
    // than its port cells.
    if (polygons.empty() && !geometry.collision_layers.empty())
        error.warning(std::string(path_event_name(kind)) +
                      " contains no polygons in the provided 'collision_layers'. Collisions cannot be calculated "
                      "for this route section.");
    std::vector<Polygon> grown = offset_polygons(polygons, geometry.collision_offset, true, error);
    if (error.failed()) return false;
    for (const Polygon& p : grown) extend(world, started, p.bounds(error));

    std::array<IntVector, N> centers{};
    for (int i = 0; i < N; ++i) {
        auto it = ports.find(names[i]);
        if (it == ports.end() || it->second.empty()) {
            error.error(std::string(path_event_name(kind)) + " port '" + names[i] + "' not found.");
            return false;
        }
        centers[i] = it->second.front()->center;
    }
    GridBox box;
    // All port centres are already part of world, so a successful conversion here covers them
    // before cell_of is applied.
    if (!world_box_to_grid(world, step, box, error)) return false;
    for (int i = 0; i < N; ++i) stamp.ports[i] = cell_of(centers[i], step);

    std::vector<GridCell> leading;
    for (const SnapWalk& walk : snap_walks(kind)) {
        GridCell& c = stamp.ports[walk.port];
        const std::int64_t p = centers[walk.port][walk.axis];
        std::int64_t g = static_cast<std::int64_t>(c[walk.axis]) * step;
        if (g == p) continue;
        const int d = walk.direction[walk.axis];
        // Shifting by half a step outward finds the grid line at or beyond the port. With nearest
        // rounding, step 10, p = 13 and d = 1, the port starts in cell 1, but 18 rounds to cell 2,
        // so the cell moves outward and g becomes 20. The cost then grows by 0.7 * length_cost.
        // For p = 17 the cell is already 2 and only 0.3 is added.
        const std::int32_t m = to_grid(p + d * h, step);
        bool moved = false;
        if (c[walk.axis] != m) {
            c = {c.x + walk.direction.x, c.y + walk.direction.y};
            // The moved cell may lie outside the polygon bounds, and the raster must still include
            // it.
            box = box_union(box, GridBox{c, c});
            g += d * step;
            moved = true;
        }
        stamp.cost += static_cast<double>(g - p) * d / static_cast<double>(step) * walk.factor * geometry.length_cost;
        if (moved && kind == PathEventKind::bend45 && walk.port == 1) {
            // The diagonal step leaves the two cells beside it covered.
            leading = {{c.x, c.y - 1}, {c.x - 1, c.y}};
        }
    }

    const std::array<GridCell, N>& pc = stamp.ports;
    // Cuts off cells beyond the ports along the path, which matters for the grown polygons because
    // they extend past the port faces. The 45° exit is cut along a line of constant x + y,
    // perpendicular to the diagonal.
    auto in_window = [&](int x, int y) {
        switch (kind) {
            case PathEventKind::bend90: return x >= pc[0].x && y <= pc[1].y;
            case PathEventKind::bend45: return x >= pc[0].x && x + y <= pc[1].x + pc[1].y;
            case PathEventKind::s_bend: return pc[0].x <= x && x <= pc[1].x;
            case PathEventKind::crossing:
                // The N checks keep the indices within the array when this is instantiated for two
                // ports.
                return N == 4 && pc[0].x <= x && x <= pc[1].x && pc[N > 2 ? 2 : 0].y <= y && y <= pc[N > 3 ? 3 : 0].y;
            default: return true;
        }
    };
    stamp.size[0] = static_cast<std::int32_t>(grid_box_columns(box));
    stamp.size[1] = static_cast<std::int32_t>(grid_box_rows(box));
    stamp.origin = {box.min.x, box.min.y};

    // Starts out with the leading cells, then adds covered cells inside the window and finally the
    // ports, so duplicates are possible. An empty source returns before the ports are added; the
    // loop after the calls covers the case without polygons.
    auto collect = [&](const std::vector<Polygon>& source, std::vector<GridCell>& out) {
        out = leading;
        if (source.empty()) return true;
        std::vector<bool> bits = rasterize_polygons(source, box, step, error);
        if (error.failed()) return false;
        for (std::size_t i = 0; i < bits.size(); ++i) {
            if (!bits[i]) continue;
            int x = static_cast<int>(box.min.x + static_cast<std::int64_t>(i % grid_box_columns(box)));
            int y = static_cast<int>(box.min.y + static_cast<std::int64_t>(i / grid_box_columns(box)));
            if (in_window(x, y)) out.push_back({x, y});
        }
        for (int i = 0; i < N; ++i) out.push_back(pc[i]);
        return true;
    };
    if (!collect(polygons, stamp.cells) || !collect(grown, stamp.clearance_cells)) return false;
    if (polygons.empty())
        for (auto* list : {&stamp.cells, &stamp.clearance_cells})
            for (int i = 0; i < N; ++i) list->push_back(pc[i]);

    // Comes last because make_footprint reads the final ports, cells and clearance_cells. The
    // first index is the angle divided by 45, so 135° is found at index 3.
    for (std::int32_t a = 0; a < 8; ++a)
        for (int t = 0; t < 2; ++t) {
            stamp.footprints[a][t] = stamp.make_footprint(a * 45, t, false);
            stamp.clearance_footprints[a][t] = stamp.make_footprint(a * 45, t, true);
        }
    return !error.failed();
}

// The template bodies are defined in this source file, so other translation units can link only
// against these two port counts.
template struct ComponentStamp<2>;
template struct ComponentStamp<4>;
template bool create_stamp<2>(const RouterGeometry&, ComponentStamp<2>&, const std::string*, PathEventKind,
                              ErrorHandler&);
template bool create_stamp<4>(const RouterGeometry&, ComponentStamp<4>&, const std::string*, PathEventKind,
                              ErrorHandler&);

}  // namespace zolt

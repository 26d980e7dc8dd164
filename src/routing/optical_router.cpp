/*
 * Turns route components into cell stamps and move footprints, and records in the shared occupancy
 * grid the pieces that join a net's ports to its grid route. The constructor works in a fixed
 * order, straight steps, 90° bend, optional 45° bend, optional crossing, proximity spans, and
 * returns at the first error it finds. S bends are stamped later, on first request, and cached by
 * absolute offset. For port pieces, section_geometry classifies a pair of ports, section_cells
 * lists the cells between them and claim_section writes those to the occupancy grid. Releasing
 * recomputes the cells instead of storing them, so it must get the same ports and factory as the
 * claim.
 */
#include "routing/optical_router.h"

#include <algorithm>
#include <cmath>

#include "core/geometry/transform.h"
#include "core/paths/path.h"

namespace zolt {

namespace {

// The box order is min x, min y, max x, max y, all inclusive. An empty list gives zeros, which
// reads as the single cell (0, 0) and not as an inverted box.
void set_bounds(std::int32_t box[4], const std::vector<GridCell>& cells) {
    if (cells.empty()) {
        box[0] = box[1] = box[2] = box[3] = 0;
        return;
    }
    box[0] = box[2] = cells.front().x;
    box[1] = box[3] = cells.front().y;
    for (const GridCell& c : cells) {
        box[0] = std::min(box[0], c.x);
        box[1] = std::min(box[1], c.y);
        box[2] = std::max(box[2], c.x);
        box[3] = std::max(box[3], c.y);
    }
}

// A straight line of cells i * u, i = 1 .. max(|dx|, |dy|), towards d.
StampFootprint line_footprint(const GridCell& d) {
    StampFootprint fp;
    fp.exit_offset = d;
    // The start cell is left out and d is included: d = (3, 0) gives (1, 0), (2, 0), (3, 0). The
    // line ends on d only if d lies on an axis or an exact diagonal, because u has steps of -1, 0
    // or 1.
    int n = std::max(std::abs(d.x), std::abs(d.y));
    GridCell u{(d.x > 0) - (d.x < 0), (d.y > 0) - (d.y < 0)};
    for (int i = 1; i <= n; ++i) fp.cells.push_back({i * u.x, i * u.y});
    set_bounds(fp.box, fp.cells);
    return fp;
}

// Puts the component at the origin, unrotated, unscaled and unmirrored, so that its stamp is taken
// in the component's own coordinates.
void reset_reference(Reference& reference, std::shared_ptr<Component> component) {
    reference.component = std::move(component);
    reference.origin = {0, 0};
    reference.rotation = 0.0;
    reference.scaling = 1.0;
    reference.x_reflection = false;
    reference.repetition = Repetition{};
}

}  // namespace

OpticalRouter::OpticalRouter(std::shared_ptr<Component> bend90, std::shared_ptr<Component> bend45,
                             std::shared_ptr<Component> crossing, SBendFactory s_bend_factory_,
                             std::int32_t proximity_span_setting_, double length_cost_, double bend90_cost,
                             double bend45_cost, double crossing_cost, double proximity_cost_,
                             double axis_proximity_cost_, std::int64_t grid_size_, std::int64_t max_iterations_,
                             std::vector<Layer> collision_layers_, std::int64_t collision_offset_,
                             std::int64_t search_margin_, bool s_bends_enabled_, ErrorHandler& error)
    : grid_size(grid_size_),
      max_iterations(max_iterations_),
      search_margin(search_margin_),
      diagonal_routing(static_cast<bool>(bend45)),
      length_cost(length_cost_),
      axis_proximity_cost(axis_proximity_cost_),
      proximity_cost(proximity_cost_),
      proximity_span_setting(proximity_span_setting_),
      collision_layers(std::move(collision_layers_)),
      collision_offset(std::max<std::int64_t>(collision_offset_, 0)),
      s_bends_enabled(s_bends_enabled_),
      s_bend_factory(std::move(s_bend_factory_)) {
    // Every cell conversion divides by the step, and a step of one unit makes rasters of
    // every database unit: both are refused before anything is built.
    if (grid_size <= 1) {
        error.error("Routing grid step must be larger than one database unit.");
        return;
    }
    // Needs grid_size and collision_offset, both already set by the initializer list, and divides
    // by the step checked above.
    make_straight_footprints();

    if (!bend90) {
        error.error("90° bend must be provided.");
        return;
    }
    // The port_names slots are fixed: 0 and 1 for the 90° bend, 2 and 3 for the 45° bend, 4 and 5
    // for the S bend, 6 to 9 for the crossing. The check comes before the stamp, and the port
    // lookups below use the same slots.
    reset_reference(bend90_stamp.reference, bend90);
    if (!check_route_component(bend90_stamp.reference, port_names, true, error)) return;
    bend90_stamp.cost = bend90_cost;
    if (!create_stamp<2>(geometry(), bend90_stamp, port_names, PathEventKind::bend90, error)) return;
    {
        // The larger of the x and y distances between the two port centres, in database units. It
        // stays 0 when either port is not found.
        auto p0 = bend90_stamp.reference.get_port(port_names[0]);
        auto p1 = bend90_stamp.reference.get_port(port_names[1]);
        if (!p0.empty() && !p1.empty())
            bend90_size = std::max(std::labs(p0.front()->center.x - p1.front()->center.x),
                                   std::labs(p0.front()->center.y - p1.front()->center.y));
    }

    if (diagonal_routing) {
        reset_reference(bend45_stamp.reference, bend45);
        if (!check_route_component(bend45_stamp.reference, port_names + 2, false, error)) return;
        bend45_stamp.cost = bend45_cost;
        if (!create_stamp<2>(geometry(), bend45_stamp, port_names + 2, PathEventKind::bend45, error)) return;
    }

    if (crossing) {
        reset_reference(crossing_stamp.reference, crossing);
        if (!check_crossing_component(crossing_stamp.reference, port_names + 6, error)) return;
        crossing_stamp.cost = crossing_cost;
        if (!create_stamp<4>(geometry(), crossing_stamp, port_names + 6, PathEventKind::crossing, error)) return;
        if (error.failed()) return;
        make_crossing_moves();
    }

    // NaN costs count as set.
    std::int32_t span = proximity_cost != 0.0 ? proximity_span_setting : 0;
    // Has to come after the crossing is stamped, since the larger side of that stamp sets the
    // span.
    std::int32_t axis_span =
        axis_proximity_cost != 0.0 ? std::max(crossing_stamp.size[0], crossing_stamp.size[1]) : 0;
    occupancy.set_proximity_spans(span, axis_span);
}

// Entry i belongs to the direction i * 45 degrees. The plain footprint is just the cell stepped
// to; the clearance footprint is a row of cells through that cell, at right angles to the step.
void OpticalRouter::make_straight_footprints() {
    for (std::int32_t i = 0; i < 8; ++i) {
        const std::int32_t a = i * 45;
        GridPoint s = direction_step(a);
        GridCell step{s.x, s.y};
        StampFootprint& fp = straight_footprints[i];
        fp.exit_offset = step;
        fp.cells = {step};
        set_bounds(fp.box, fp.cells);

        const bool diagonal = is_diagonal_angle(a);
        double reach = static_cast<double>(collision_offset) /
                       (diagonal ? static_cast<double>(grid_size) * std::sqrt(2.0) : static_cast<double>(grid_size));
        // Half the row's length in cells, rounded up. With a step of 10 and an offset of 25, an
        // axis direction gets 2.5, so e = 3 and 7 cells; a diagonal, whose cells lie 14.14 apart,
        // gets 1.77, so e = 2 and 5 cells. The offset is clamped to zero or more, so the row
        // always holds the step cell itself.
        const int e = static_cast<int>(std::ceil(reach));
        StampFootprint& clear = straight_clearance_footprints[i];
        clear.exit_offset = step;
        clear.cells.clear();
        for (int k = -e; k <= e; ++k) clear.cells.push_back({step.x - k * step.y, step.y + k * step.x});
        // Successive diagonal rows touch only at cell corners, so the four edge neighbours of the
        // step cell fill the gap around it. For the step (1, 1) they are (0, 1), (1, 2), (2, 1)
        // and (1, 0).
        if (diagonal) {
            clear.cells.push_back({step.x - step.y, step.y});
            clear.cells.push_back({step.x, step.y + step.x});
            clear.cells.push_back({step.x + step.y, step.y});
            clear.cells.push_back({step.x, step.y - step.x});
        }
        set_bounds(clear.box, clear.cells);
    }
}

void OpticalRouter::make_crossing_moves() {
    // Two passes per arm, one each way. The entry and exit columns index the stamp's ports, axis
    // picks the coordinate tested against the centre, and crossed is the class of the other arm,
    // stored also as a bit: 2 becomes 4, 0 becomes 1.
    static const struct {
        int entry, exit, axis;
        std::uint8_t crossed;
    } table[4] = {{0, 1, 0, 2}, {2, 3, 1, 0}, {1, 0, 0, 2}, {3, 2, 1, 0}};
    for (int k = 0; k < 4; ++k) {
        CrossingMove& move = crossing_moves[k];
        const GridCell e = crossing_stamp.ports[table[k].entry];
        const GridCell o = crossing_stamp.ports[table[k].exit];
        move = CrossingMove{};
        move.exit_offset = {o.x - e.x, o.y - e.y};
        move.crossed_axis = table[k].crossed;
        move.crossed_axis_bit = static_cast<std::uint8_t>(1u << table[k].crossed);
        // Moves the cells from the stamp's origin to the entry port. With entry (-2, 0) and exit
        // (2, 0), the exit offset is (4, 0), the centre offset (2, 0), and cell (0, 1) becomes (2,
        // 1). The three vectors run in parallel and must grow together.
        for (const GridCell& c : crossing_stamp.clearance_cells) {
            move.cells.push_back({c.x - e.x, c.y - e.y});
            // Tested on the stamp coordinate, before the shift; after it, zero would mean the
            // entry port and not the centre.
            const bool centre = c[table[k].axis] == 0;
            move.cell_axis_bits.push_back(centre ? move.crossed_axis_bit : 0);
            move.cell_on_centre_line.push_back(centre ? 1 : 0);
        }
        set_bounds(move.box, move.cells);
        move.line = line_footprint(move.exit_offset);
        move.centre_offset = {-e.x, -e.y};
    }
}

// Stamp sizes count cells, so the step converts them to database units. This covers the whole
// stamp, whereas bend90_size spans only the port centres.
std::int64_t OpticalRouter::bend_extent() const {
    return static_cast<std::int64_t>(std::max(bend90_stamp.size[0], bend90_stamp.size[1])) * grid_size;
}

std::int64_t OpticalRouter::crossing_extent() const {
    return static_cast<std::int64_t>(std::max(crossing_stamp.size[0], crossing_stamp.size[1])) * grid_size;
}

// Both signs of an offset share one stamp, built for the positive value, so the sign is not
// recorded in it. Failed offsets are remembered too, and the factory is asked at most once for
// each absolute offset. A zero offset or an empty factory returns null without being remembered.
const ComponentStamp<2>* OpticalRouter::s_bend_stamp(std::int64_t offset) {
    if (offset == 0 || !s_bend_factory) return nullptr;
    const std::int64_t key = offset < 0 ? -offset : offset;
    if (auto it = s_bend_stamps.find(key); it != s_bend_stamps.end()) return &it->second;
    if (failed_s_bend_offsets.count(key)) return nullptr;
    auto fail = [&]() -> const ComponentStamp<2>* {
        failed_s_bend_offsets.insert(key);
        return nullptr;
    };
    std::shared_ptr<Component> component = s_bend_factory(key);
    if (!component || component->ports.size() != 2) return fail();
    auto first = component->ports.begin();
    auto second = std::next(first);
    // Left and right come from the x coordinates, not from the port order. Equal x values pass
    // here but are refused by the strict comparison below.
    bool first_left = first->second->center.x <= second->second->center.x;
    const auto& left = first_left ? *first : *second;
    const auto& right = first_left ? *second : *first;
    port_names[4] = left.first;
    port_names[5] = right.first;
    bool exact_left = false, exact_right = false;
    const std::int32_t a_left = snap_angle_to_45(left.second->input_direction, exact_left);
    const std::int32_t a_right = snap_angle_to_45(right.second->input_direction, exact_right);
    const IntVector l = left.second->center, r = right.second->center;
    // The bend must run left to right and rise by exactly the key: for key 500, ports at (0, 0)
    // and (3000, 500) with directions 0 and 180 qualify.
    if (!exact_left || !exact_right || a_left != 0 || a_right != 180 || !(l.x < r.x) || r.y != l.y + key)
        return fail();

    ComponentStamp<2> stamp;
    stamp.reference.component = component;
    stamp.reference.origin = {-l.x, -l.y};
    double cost = 0.0;
    if (!component->structures.empty() && !component->structures.begin()->second.empty()) {
        const auto& structure = component->structures.begin()->second.front();
        if (structure && structure->kind == PathKind) {
            // A failed length measurement stays in this local handler and leaves the cost at zero,
            // which selects the estimate below.
            ErrorHandler quiet;
            double length = static_cast<const Path&>(*structure).length(false, quiet);
            if (quiet.ok()) cost = length * length_cost / static_cast<double>(grid_size);
        }
    }
    // Falls back to the run plus the rise. For a run of 3000, key 500, step 100 and length cost 1,
    // the cost is 35.
    if (cost == 0.0) cost = static_cast<double>(r.x - l.x + key) * length_cost / static_cast<double>(grid_size);
    stamp.cost = cost;
    // A stamp that cannot be built means only that this offset has no S bend, so the error is not
    // passed on.
    ErrorHandler quiet;
    if (!create_stamp<2>(geometry(), stamp, port_names + 4, PathEventKind::s_bend, quiet)) return fail();
    // Elements of an unordered_map keep their address when it grows, so pointers handed out
    // earlier stay valid as long as no entry is erased.
    return &s_bend_stamps.emplace(key, std::move(stamp)).first->second;
}

// Both ports must point along exact multiples of 45 degrees and face each other. For p at (0, 0)
// with direction 270 and q at (-30, 200) with direction 90, travel is upwards, the length is 200
// and the offset 30. The length is zero or negative when q is not ahead of p, and callers have to
// check for that.
std::optional<SectionGeometry> section_geometry(const Port& p, const Port& q) {
    bool exact_p = false, exact_q = false;
    const std::int32_t a = snap_angle_to_45(p.input_direction, exact_p);
    const std::int32_t b = snap_angle_to_45(q.input_direction, exact_q);
    if (!exact_p || !exact_q) return std::nullopt;
    const std::int64_t dx = q.center.x - p.center.x, dy = q.center.y - p.center.y;
    // Scales one coordinate difference to the distance along the diagonal, keeping its sign: 100
    // gives 141.
    auto diagonal = [](std::int64_t v) { return static_cast<std::int64_t>(std::llround(static_cast<double>(v) * std::sqrt(2.0))); };
    SectionGeometry g;
    g.angle = a;
    if (a == 180 && b == 0) {
        g.length = dx, g.offset = dy;
    } else if (a == 0 && b == 180) {
        g.length = -dx, g.offset = -dy;
    } else if (a == 270 && b == 90) {
        g.length = dy, g.offset = -dx;
    } else if (a == 90 && b == 270) {
        g.length = -dy, g.offset = dx;
    } else if (a == 225 && b == 45 && dx == dy) {
        g.length = diagonal(dx);
    } else if (a == 45 && b == 225 && dx == dy) {
        g.length = diagonal(-dx);
    } else if (a == 135 && b == 315 && dy == -dx) {
        g.length = diagonal(dx);
    } else if (a == 315 && b == 135 && dy == -dx) {
        g.length = diagonal(-dx);
    } else {
        return std::nullopt;
    }
    return g;
}

namespace {

// A null spec counts as not electrical here, so it matches any non-electrical spec; meets makes
// the stricter null test itself.
bool same_kind(const std::shared_ptr<PortSpec>& a, const std::shared_ptr<PortSpec>& b) {
    return (a && a->is_electrical()) == (b && b->is_electrical());
}

// The placed end of a section meets the port it has to reach.
bool meets(const Port& r, const Port& q) {
    if (r.center != q.center || !same_kind(r.spec, q.spec)) return false;
    if (!angle_is_multiple(r.input_direction - 180.0, q.input_direction, 360.0)) return false;
    // Two missing specs match and a single missing one does not. Below this line both pointers can
    // be dereferenced.
    if (!r.spec || !q.spec) return !r.spec && !q.spec;
    // Profiles are compared directly if the inversion flags differ or the profile is symmetric.
    // With equal flags, the other spec has to be mirrored first, and a null mirrored spec is a
    // mismatch.
    if (r.inverted != q.inverted || r.spec->is_symmetric()) return r.spec->profile_matches(*q.spec);
    auto inverted = q.spec->inverted();
    return inverted && r.spec->profile_matches(*inverted);
}

}  // namespace

// An aligned pair gives a straight run of cells without using the factory; a lateral offset needs
// a component from it. Every failure returns 0 and reports no error to the caller.
std::size_t OpticalRouter::section_cells(const Port& p, const Port& q, const SectionFactory& factory,
                                         std::vector<GridCell>& out) const {
    out.clear();
    std::optional<SectionGeometry> g = section_geometry(p, q);
    if (!g || g->length <= 0) return 0;
    const RouterGeometry geo = geometry();
    if (g->offset == 0) {
        // The range checks must come before to_grid, which returns 32-bit indices.
        if (!grid_index_in_range(p.center.x, grid_size) || !grid_index_in_range(p.center.y, grid_size) ||
            !grid_index_in_range(q.center.x, grid_size) || !grid_index_in_range(q.center.y, grid_size))
            return 0;
        const GridCell a{to_grid(p.center.x), to_grid(p.center.y)};
        const GridCell b{to_grid(q.center.x), to_grid(q.center.y)};
        const std::int64_t dx = static_cast<std::int64_t>(b.x) - a.x, dy = static_cast<std::int64_t>(b.y) - a.y;
        // Both end cells are included, so a distance of 5 cells gives 6. The limit is tested
        // before memory is reserved.
        const std::int64_t n = std::max(std::llabs(dx), std::llabs(dy));
        if (n + 1 > max_raster_cells) return 0;
        const int sx = (dx > 0) - (dx < 0), sy = (dy > 0) - (dy < 0);
        out.reserve(static_cast<std::size_t>(n + 1));
        for (std::int64_t i = 0; i <= n; ++i)
            out.push_back({static_cast<int>(a.x + i * sx), static_cast<int>(a.y + i * sy)});
        return out.size();
    }
    if (!factory) return 0;
    ErrorHandler error;
    std::shared_ptr<Component> component = factory(g->length, g->offset, p.spec, error);
    if (error.failed() || !component || component->ports.size() != 2) return 0;
    Reference reference(component);
    const std::string first = component->ports.begin()->first;
    const std::string second = std::next(component->ports.begin())->first;
    // The component's first port is attached to p, and its other port must then land on q with a
    // matching direction and profile. A factory whose ports come in the opposite order can
    // therefore fail here.
    if (!reference.connect(first, p, 0, error) || error.failed()) return 0;
    auto placed = reference.get_port(second);
    if (placed.size() != 1 || !meets(*placed.front(), q)) return 0;
    return reference_cells(geo, reference, out);
}

std::int64_t OpticalRouter::claim_section(const Port& p, const Port& q, bool add, std::uint64_t owner,
                                          const SectionFactory& factory) {
    std::vector<GridCell> cells;
    section_cells(p, q, factory, cells);
    // Only sections without a lateral offset carry an orientation class; the cells of an S-shaped
    // section are claimed without one.
    std::int32_t kind = no_orientation;
    if (std::optional<SectionGeometry> g = section_geometry(p, q); g && g->offset == 0)
        kind = orientation_class(normalize_angle(g->angle));
    for (const GridCell& c : cells) {
        GridPoint point{c.x, c.y};
        if (add)
            occupancy.add_claim(point, kind, owner);
        else
            occupancy.release_claim(point, kind, owner);
        // Keeps the per-cell claim map in step with the tile claims, using the same kind and owner
        // in both directions.
        occupancy.update_cell_claims(point, kind, owner, add);
    }
    return static_cast<std::int64_t>(cells.size());
}

// Rebuilds the two ends of the grid route as ports, then handles source port to start and end to
// target port under the net's key.
std::int64_t OpticalRouter::claim_access_sections(const OpticalRouterResult& result, bool add,
                                                  const SectionFactory& factory) {
    if (result.items.size() < 2 || !result.source_port || !result.target_port) return 0;
    const RouteItem& first = result.items.front();
    const RouteItem& last = result.items.back();
    if (first.kind != 0 || last.kind != 0 || !first.reference || !last.reference) return 0;
    // The constructor puts the centres on the port grid.
    const Port start(first.reference->origin, first.reference->rotation, result.source_port->spec, 0, true,
                     !result.source_port->inverted);
    // The half turn makes this port face the target port, as section_geometry requires; the start
    // port keeps its item's rotation.
    const Port end(last.reference->origin, last.reference->rotation + 180.0, result.target_port->spec, 0, true,
                   !result.target_port->inverted);
    // The sections are independent: one that cannot be made adds 0 while the other is still
    // claimed or released. A cell lying in both is counted twice.
    return claim_section(*result.source_port, start, add, result.net_key, factory) +
           claim_section(end, *result.target_port, add, result.net_key, factory);
}

}  // namespace zolt

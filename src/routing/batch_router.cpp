/*
 * Builds the nets of a batch, gives each of their ports an access point outside its instance, and
 * manages the cells kept free around those points. A net enters through add_net, which resolves
 * both ends to placed ports and discards any earlier preparation. avoid_port_congestion then
 * spreads crowded ports apart and stores access ports, corridors and cells in the nets; prepare
 * can sort the nets afterwards. The reserve and release functions put these corridors and cells
 * into the router's occupancy, with one flag per net recording whether they are in. net_index maps
 * keys to positions in nets, so it has to be rebuilt whenever the nets are reordered.
 */
#include "routing/batch_router.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <utility>

#include "core/base/config.h"
#include "core/base/text.h"

#include "core/hierarchy/component.h"
#include "routing/routing_grid.h"

namespace zolt {

namespace {

constexpr std::uint64_t hash_fold = 0x517cc1b727220a95ULL;

const char* const duplicate_end_message = "Reference port may only appear in one routed net.";

// A direction that merely snaps to an axis without matching it is refused.
bool is_axis_direction(double direction) {
    bool exact = false;
    const std::int32_t a = snap_angle_to_45(direction, exact);
    return exact && is_axis_angle(a);
}

}  // namespace

// The reference enters by its address, so two equal-looking instances hash differently and the
// order of a hash map can change from run to run. Code whose result depends on order has to sort.
std::size_t ReferencePortKeyHash::operator()(const ReferencePortKey& key) const {
    std::uint64_t h = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key.reference.get()));
    h ^= static_cast<std::uint64_t>(std::hash<std::string>()(key.port_name)) + hash_fold + (h << 6) + (h >> 2);
    h ^= key.repetition_index + hash_fold + (h << 6) + (h >> 2);
    return static_cast<std::size_t>(h);
}

// Ports and access ports are separate copies. The access ports start at the port positions and are
// replaced by avoid_port_congestion, while source_port and target_port keep the real ends.
BatchRouterNet::BatchRouterNet(std::uint64_t key, ReferencePortKey source, ReferencePortKey target,
                               const Port& source_port, const Port& target_port)
    : key(key),
      source(std::move(source)),
      target(std::move(target)),
      source_port(std::make_shared<Port>(source_port)),
      target_port(std::make_shared<Port>(target_port)),
      source_access(std::make_shared<Port>(source_port)),
      target_access(std::make_shared<Port>(target_port)) {}

// The router is used by nearly every routing step, so it has to stay valid for as long as this
// object routes. No cancel callback is taken here; poll_cancel treats an empty one as no request.
BatchRouter::BatchRouter(OpticalRouter* router, std::int64_t crossing_limit, std::int32_t max_reroute_rounds,
                         double reroute_history_cost, SectionFactory section_factory,
                         std::function<void(const BatchRouterProgress&)> progress)
    : router(router),
      crossing_limit(crossing_limit),
      max_reroute_rounds(max_reroute_rounds),
      reroute_history_cost(reroute_history_cost),
      section_factory(std::move(section_factory)),
      progress(std::move(progress)),
      net_index(1) {
    net_index.max_load_factor(1.0f);
}

// Returns a copy of the port as placed for one repetition, or nullopt with a message in error.
// Indices start at 0, so a repetition count of 4 allows 0 to 3.
std::optional<Port> BatchRouter::resolve_reference_port(const ReferencePortKey& key, ErrorHandler& error) const {
    if (!key.reference) {
        error.error("Reference port must reference a valid device instance.");
        return std::nullopt;
    }
    const Reference& reference = *key.reference;
    // Only the one copy asked for is placed, so a large repetition costs nothing here.
    if (!reference.component || key.repetition_index >= reference.repetition.count()) {
        error.error("Reference port repetition index is out of range.");
        return std::nullopt;
    }
    // Details of a failed placement stay in the local handler; the caller gets the one message
    // below.
    ErrorHandler local;
    std::shared_ptr<Reference> single = reference.single_repetition(key.repetition_index, local);
    std::vector<std::shared_ptr<Port>> placed;
    if (single && !local.failed()) placed = single->get_port(key.port_name);
    if (placed.empty() || !placed.front()) {
        error.error("Reference port repetition index is out of range.");
        return std::nullopt;
    }
    return Port(*placed.front());
}

// Adds a net only if both ends are unused, resolvable and axis-aligned. On any error the list, the
// keys and the preparation stay as they were.
void BatchRouter::add_net(const ReferencePortKey& source, const ReferencePortKey& target, ErrorHandler& error) {
    if (source == target) {
        error.error(duplicate_end_message);
        return;
    }
    for (const BatchRouterNet& net : nets) {
        // A port may serve one net in one role, so each new end is compared with both ends of
        // every net. This is also what lets avoid_port_congestion map a port to a single net.
        if (source == net.source || source == net.target || target == net.source || target == net.target) {
            error.error(duplicate_end_message);
            return;
        }
    }
    // Both ends are resolved even when the first fails; the first message recorded stays.
    std::optional<Port> source_port = resolve_reference_port(source, error);
    std::optional<Port> target_port = resolve_reference_port(target, error);
    if (!source_port || !target_port) return;
    if (!is_axis_direction(source_port->input_direction)) {
        error.error("Optical routing currently requires axis-aligned source port orientations.");
        return;
    }
    if (!is_axis_direction(target_port->input_direction)) {
        error.error("Optical routing currently requires axis-aligned target port orientations.");
        return;
    }
    // The key is taken after the last check, so refused nets use up no number and keys rise in the
    // order of adding.
    const std::uint64_t key = next_net_key++;
    nets.emplace_back(key, source, target, *source_port, *target_port);
    // Spreading looks at all nets together, so one new net makes the earlier preparation stale.
    // The index is emptied too and is filled again by the next preparation.
    access_prepared = false;
    net_index.clear();
}

// The stored positions hold only for the current order of nets. Call this after every sort or
// insertion, before anything looks up a key.
void BatchRouter::rebuild_net_index() {
    net_index.clear();
    net_index.max_load_factor(1.0f);
    net_index.reserve(nets.size());
    for (std::size_t i = 0; i < nets.size(); ++i) net_index.emplace(nets[i].key, static_cast<std::uint64_t>(i));
}


// ---------------------------------------------------------------------------------------------
// Port congestion avoidance

namespace {

// placed_centre keeps the real position while port is moved, so the shift can be measured
// afterwards.
struct PortAccessEntry {
    ReferencePortKey key;
    IntVector placed_centre;
    std::shared_ptr<Port> port;
};

// std::less gives a total order even for pointers to unrelated objects, which the plain operator
// does not guarantee. The repetition index then separates the copies of one reference.
struct InstanceLess {
    bool operator()(const std::pair<const Reference*, std::uint64_t>& a,
                    const std::pair<const Reference*, std::uint64_t>& b) const {
        if (a.first != b.first) return std::less<const Reference*>()(a.first, b.first);
        return a.second < b.second;
    }
};

// A box holds min x, min y, max x, max y. It has to start from a real point, since a box started
// at zero would always contain the origin.
void grow(Box64& box, std::int64_t x, std::int64_t y) {
    box[0] = std::min(box[0], x);
    box[1] = std::min(box[1], y);
    box[2] = std::max(box[2], x);
    box[3] = std::max(box[3], y);
}

// The repetition index appears only when it is not 0, as in "in[2]".
std::string congestion_message(const ReferencePortKey& key, const IntVector& centre) {
    std::string m = "Port congestion avoidance for port " + key.port_name;
    if (key.repetition_index != 0) m += "[" + std::to_string(key.repetition_index) + "]";
    m += " at (";
    print_double(m, static_cast<double>(centre.x) * 1e-05);
    m += ", ";
    print_double(m, static_cast<double>(centre.y) * 1e-05);
    m += ") requires an offset larger than 2 * radius, which leads to access collisions. Please separate "
         "neighboring ports manually, decrease the collision offset, or increase the routing radius.";
    return m;
}

}  // namespace

// Must run after each change of corridor_boxes, since reservations work on the grid boxes and not
// on the world boxes. An empty box counts as 0 cells.
void update_net_access_grid_boxes(BatchRouterNet& net, const OpticalRouter& router) {
    for (int e = 0; e < 2; ++e) {
        const Box64& b = net.corridor_boxes[e];
        GridBox& g = net.corridor_grid_boxes[e];
        g = GridBox{{router.to_grid(b[0]), router.to_grid(b[1])}, {router.to_grid(b[2]), router.to_grid(b[3])}};
        net.corridor_cell_counts[e] = grid_box_empty(g) ? 0 : grid_box_columns(g) * grid_box_rows(g);
    }
}

namespace {

// Points outside the grid's index range are ignored, and a cell that is already listed is not
// added twice.
void add_end_cell(std::vector<GridCell>& cells, const OpticalRouter& router, const IntVector& point) {
    if (!grid_index_in_range(point.x, router.grid_size) || !grid_index_in_range(point.y, router.grid_size)) return;
    const GridCell cell{router.to_grid(point.x), router.to_grid(point.y)};
    if (std::find(cells.begin(), cells.end(), cell) == cells.end()) cells.push_back(cell);
}

}  // namespace

// Returns false with a message in error if an instance cannot be placed or measured;
// access_prepared then stays unset and the next call starts over. A port that would have to move
// too far does not stop the run: only its net gets a failure message, and the result is still
// true.
bool BatchRouter::avoid_port_congestion(ErrorHandler& error) {
    if (access_prepared) {
        if (net_index.size() != nets.size()) rebuild_net_index();
        return true;
    }
    // Maps each used port to its end (0 source, 1 target) and the position of its net. The
    // positions stay right because nets is not reordered in this function.
    std::unordered_map<ReferencePortKey, std::pair<int, std::size_t>, ReferencePortKeyHash> port_use;
    using InstanceKey = std::pair<const Reference*, std::uint64_t>;
    // An instance shared by several nets is entered once, so its ports are spread together and not
    // once per net.
    std::map<InstanceKey, std::shared_ptr<Reference>, InstanceLess> instances;
    for (std::size_t i = 0; i < nets.size(); ++i) {
        const ReferencePortKey* ends[2] = {&nets[i].source, &nets[i].target};
        for (int e = 0; e < 2; ++e) {
            port_use[*ends[e]] = {e, i};
            instances.emplace(InstanceKey{ends[e]->reference.get(), ends[e]->repetition_index}, ends[e]->reference);
        }
    }
    const std::int64_t s = router->grid_size;
    // The smallest distance between neighbouring access points, in cells: the offset rounded up to
    // whole cells, plus one. With an offset of 25 and a grid size of 10 this is 3 + 1 = 4.
    const std::int32_t pitch = static_cast<std::int32_t>((router->collision_offset + s - 1) / s + 1);
    // The lower bound of one cell keeps the corridors from shrinking to nothing when an extent is
    // very small.
    const std::int64_t crossing_step = std::max(router->crossing_extent(), s);
    const std::int64_t bend_step = std::max(router->bend_extent(), s);
    const std::int64_t radius = router->bend90_size;
    const std::int64_t g = global_config.grid;

    for (const auto& [instance, reference] : instances) {
        const std::uint64_t k = instance.second;
        std::shared_ptr<Reference> single = reference->single_repetition(k, error);
        if (error.failed()) return false;
        // Ports in name order, so the result does not depend on hash order.
        std::map<std::string, std::shared_ptr<Port>> ports;
        // All named ports of the instance take part, also those without a net, so that access
        // points keep clear of unused neighbours too.
        for (auto& [name, placed] : single->get_ports_by_name())
            if (!placed.empty() && placed.front()) ports.emplace(name, placed.front());
        // Seeded with a real port centre, because a box started at zero would stretch to the
        // origin.
        Box64 box = {0, 0, 0, 0};
        if (!ports.empty()) {
            const IntVector& c = ports.begin()->second->center;
            box = {c.x, c.y, c.x, c.y};
        }
        // Ports are grouped by the side they leave from, as only ports on the same side compete
        // for room. Ports off the axes are left out of the spreading.
        std::map<std::int32_t, std::vector<PortAccessEntry>> groups;
        for (const auto& [name, port] : ports) {
            bool exact = false;
            const std::int32_t d = snap_angle_to_45(port->input_direction + 180.0, exact);
            if (!exact || !is_axis_angle(d)) continue;
            groups[d].push_back({ReferencePortKey{reference, name, k}, port->center, std::make_shared<Port>(*port)});
            grow(box, port->center.x, port->center.y);
        }
        std::vector<Polygon> polygons = collision_polygons(router->geometry(), *single, error);
        if (error.failed()) return false;
        for (const Polygon& polygon : polygons) {
            const IntBox b = polygon.bounds(error);
            if (error.failed()) return false;
            grow(box, b.min.x, b.min.y);
            grow(box, b.max.x, b.max.y);
        }

        // First pass: spreads each group sideways. It has to finish for all groups before the
        // second pass, because moved ports can widen box and the second pass measures from its
        // sides.
        for (auto& [d, entries] : groups) {
            // Ports leaving along x are lined up along y, and the other way round.
            const bool along_y = d == 0 || d == 180;
            auto along = [&](const IntVector& v) -> std::int64_t { return along_y ? v.y : v.x; };
            std::stable_sort(entries.begin(), entries.end(), [&](const PortAccessEntry& a, const PortAccessEntry& b) {
                return along(a.placed_centre) < along(b.placed_centre);
            });
            const std::size_t n = entries.size();
            std::vector<std::int64_t> t(n);
            for (std::size_t i = 0; i < n; ++i) t[i] = router->to_grid(along(entries[i].placed_centre));
            bool toggle = false;
            // Close pairs are widened by turns: one pulls the earlier ports back, the next pushes
            // the current port forward, so the group stays roughly centred. With pitch 4, {10, 11,
            // 12} becomes {7, 11, 12} and then {7, 11, 15}. After step i, all ports up to i are at
            // least pitch apart.
            for (std::size_t i = 1; i < n; ++i) {
                if (t[i] >= t[i - 1] + pitch) continue;
                // The last port is always pushed forward, whatever the turn.
                if (toggle || i == n - 1) {
                    t[i] = t[i - 1] + pitch;
                } else {
                    // Pulling back runs down the list and stops at the first pair that is already
                    // wide enough.
                    for (std::size_t j = i; j > 0 && t[j - 1] + pitch > t[j]; --j) t[j - 1] = t[j] - pitch;
                }
                toggle = !toggle;
            }
            // Every port in the group ends up on a multiple of the grid size, also one that was
            // not pushed.
            for (std::size_t i = 0; i < n; ++i) {
                IntVector c = entries[i].placed_centre;
                (along_y ? c.y : c.x) = t[i] * s;
                grow(box, c.x, c.y);
                entries[i].port->set_center_snapped(c.x, c.y);
            }
        }

        // Second pass: finds how far out the access points must lie for the sideways shifts to
        // fit, then builds corridors and access cells for the ports that belong to a net.
        for (auto& [d, entries] : groups) {
            const bool along_y = d == 0 || d == 180;
            const std::int64_t sign = (d == 0 || d == 90) ? 1 : -1;
            auto along = [&](const IntVector& v) -> std::int64_t { return along_y ? v.y : v.x; };
            std::int64_t largest = 0;
            for (const PortAccessEntry& entry : entries) {
                const std::int64_t m = std::llabs(along(entry.port->center) - along(entry.placed_centre));
                // Two opposite bends of this radius can shift a path sideways by at most 2 *
                // radius. A larger shift fails the net, keeping an earlier message if there is
                // one, and does not count towards the depth of the group.
                if (m <= 2 * radius) {
                    largest = std::max(largest, m);
                    continue;
                }
                auto use = port_use.find(entry.key);
                if (use != port_use.end() && nets[use->second.second].failure_message.empty())
                    nets[use->second.second].failure_message = congestion_message(entry.key, entry.placed_centre);
            }
            // One depth serves the whole group, taken from its largest shift, so that all access
            // points lie on one line. Without a shift it stays 0.
            std::int64_t depth = 0;
            // The formula below gives exactly 2 * radius here as well; the direct value avoids
            // rounding it up to the grid.
            if (largest == 2 * radius) {
                depth = 2 * radius;
            } else if (largest > 0) {
                const double m = static_cast<double>(largest);
                // The length that two opposite arcs need for a sideways shift m. With radius 10
                // and m = 4 it is sqrt(36 * 4) = 12, and with g = 5 this rounds up to 15.
                const double length = std::sqrt((4.0 * static_cast<double>(radius) - m) * m);
                depth = g * static_cast<std::int64_t>(std::ceil(length / static_cast<double>(g)));
            }
            const std::int64_t base = along_y ? (sign > 0 ? box[2] : box[0]) : (sign > 0 ? box[3] : box[1]);
            const std::int64_t line = base + sign * depth;
            // Snapping can land short of the line, back towards the instance, so w is stepped
            // outwards until it reaches the line. With grid size 10 and a line at 103, a snapped
            // 100 moves on to 110 for a positive direction.
            std::int64_t w = router->to_world(router->to_grid(line));
            if (sign > 0) {
                while (w < line) w += s;
            } else {
                while (w > line) w -= s;
            }
            const std::size_t n = entries.size();
            for (std::size_t j = 0; j < n; ++j) {
                PortAccessEntry& entry = entries[j];
                IntVector a = entry.port->center;
                (along_y ? a.x : a.y) = w;
                entry.port->set_center_snapped(a.x, a.y);
                // Corridors grow towards the middle of the group: five ports get 0, 1, 2, 1 and 0
                // crossing steps on top of the bend. Inner nets thus keep a longer way out past
                // their neighbours.
                const std::int64_t stub =
                    static_cast<std::int64_t>(std::min(j, n - 1 - j)) * crossing_step + bend_step + s;
                // The corridor is a single line that begins beyond the first cell after the access
                // point. With a.x = 100, s = 10 and stub = 60, direction 0 covers 111 to 159.
                Box64 corridor;
                switch (d) {
                    case 0: corridor = {a.x + s + 1, a.y, a.x + stub - 1, a.y}; break;
                    case 90: corridor = {a.x, a.y + s + 1, a.x, a.y + stub - 1}; break;
                    case 180: corridor = {a.x - stub + 1, a.y, a.x - s - 1, a.y}; break;
                    default: corridor = {a.x, a.y - stub + 1, a.x, a.y - s - 1}; break;
                }
                // Ports without a net have done their part by taking up room in the spreading;
                // nothing is stored for them.
                auto use = port_use.find(entry.key);
                if (use == port_use.end()) continue;
                const int e = use->second.first;
                BatchRouterNet& net = nets[use->second.second];
                (e == 0 ? net.source_access : net.target_access) = std::make_shared<Port>(*entry.port);
                net.instance_boxes[e] = box;
                net.corridor_boxes[e] = corridor;
                // The prepared copy keeps the corridor as computed here, apart from the working
                // copy that reservations use.
                net.prepared_corridor_boxes[e] = corridor;
                const Port& resolved = e == 0 ? *net.source_port : *net.target_port;
                // q sits at the access point but faces back to the port, with the inverted flag
                // flipped, so it can be the other end of the connecting section.
                Port q(entry.port->center, entry.port->input_direction + 180.0, resolved.spec, 0, true, !resolved.inverted);
                q.set_center_snapped(entry.port->center.x, entry.port->center.y);
                std::vector<GridCell>& cells = net.access_cells[e];
                // Sections run in the direction of travel: from the source port out to its access
                // point, and from the access point in to the target port.
                if (e == 0) router->section_cells(*net.source_port, q, section_factory, cells);
                else router->section_cells(q, *net.target_port, section_factory, cells);
                // The port and the access point belong to this net alone, also when no section
                // joins them (a port already on the access line): the path claims neither of
                // its end cells, so without them another route could pass over the port.
                add_end_cell(cells, *router, resolved.center);
                add_end_cell(cells, *router, q.center);
            }
        }
    }
    for (BatchRouterNet& net : nets) {
        update_net_access_grid_boxes(net, *router);
        for (int e = 0; e < 2; ++e) {
            net.prepared_corridor_grid_boxes[e] = net.corridor_grid_boxes[e];
            net.prepared_corridor_cell_counts[e] = net.corridor_cell_counts[e];
        }
    }
    // The flag is set last, so a failure above cannot leave a half-finished preparation marked as
    // done.
    rebuild_net_index();
    access_prepared = true;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Net order

namespace {

// Puts nets together whose targets leave from the same side of the same instance copy.
struct TargetGroupKey {
    const Reference* reference;
    std::uint64_t repetition_index;
    std::int32_t direction;
    bool operator<(const TargetGroupKey& o) const {
        if (reference != o.reference) return std::less<const Reference*>()(reference, o.reference);
        if (repetition_index != o.repetition_index) return repetition_index < o.repetition_index;
        return direction < o.direction;
    }
};

// The minimums start at the largest value so that the first member replaces them. min_distance
// holds a squared distance, which is enough for comparing.
struct TargetGroupStats {
    std::int64_t mean_x = 0;
    std::int64_t mean_y = 0;
    double min_distance = std::numeric_limits<double>::max();
    std::uint64_t min_key = std::numeric_limits<std::uint64_t>::max();
};

// Reads the direction from the access port, so all nets should be prepared before groups are
// formed.
TargetGroupKey target_group(const BatchRouterNet& net) {
    bool exact = false;
    const std::int32_t d = snap_angle_to_45(net.target_access->input_direction + 180.0, exact);
    return {net.target.reference.get(), net.target.repetition_index, d};
}

}  // namespace

// Sets the order in which route_all takes the nets for its first pass. Without reordering this is
// the order of adding, and the port preparation is left to route_all.
void BatchRouter::prepare(bool net_reorder) {
    if (!net_reorder) {
        std::stable_sort(nets.begin(), nets.end(),
                         [](const BatchRouterNet& a, const BatchRouterNet& b) { return a.key < b.key; });
        rebuild_net_index();
        return;
    }
    ErrorHandler own;
    // On failure the current order stays and the message is dropped here; route_all runs the
    // preparation again and reports it.
    if (!avoid_port_congestion(own)) return;

    // These positions hold only until the sort below, which is why the sort looks up its
    // statistics by group key and not by position.
    std::map<TargetGroupKey, std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < nets.size(); ++i) groups[target_group(nets[i])].push_back(i);
    std::map<TargetGroupKey, TargetGroupStats> stats;
    for (const auto& [key, members] : groups) {
        TargetGroupStats st;
        std::int64_t sx = 0;
        std::int64_t sy = 0;
        for (std::size_t i : members) {
            const BatchRouterNet& net = nets[i];
            sx += net.source_access->center.x;
            sy += net.source_access->center.y;
            const double dx = static_cast<double>(net.source_access->center.x - net.target_access->center.x);
            const double dy = static_cast<double>(net.source_access->center.y - net.target_access->center.y);
            st.min_distance = std::min(st.min_distance, dx * dx + dy * dy);
            st.min_key = std::min(st.min_key, net.key);
        }
        const auto count = static_cast<std::int64_t>(members.size());
        // The mean of the group's source access points, cut to whole units by the integer
        // division.
        st.mean_x = sx / count;
        st.mean_y = sy / count;
        stats.emplace(key, st);
    }
    std::stable_sort(nets.begin(), nets.end(), [&](const BatchRouterNet& a, const BatchRouterNet& b) {
        const TargetGroupStats& sa = stats.at(target_group(a));
        const TargetGroupStats& sb = stats.at(target_group(b));
        // Groups with the shortest connection come first. Keys are unique, so an equal min_key
        // means the same group, and the tie-break keeps groups with equal distances from mixing.
        if (sa.min_distance != sb.min_distance) return sa.min_distance < sb.min_distance;
        if (sa.min_key != sb.min_key) return sa.min_key < sb.min_key;
        // Within a group, the target closest to the mean source goes first, measured as |dx| +
        // |dy|. With the mean at (100, 50), a target at (100, 60) with distance 10 comes before
        // one at (130, 50) with distance 30.
        const std::int64_t da =
            std::llabs(a.target_access->center.x - sa.mean_x) + std::llabs(a.target_access->center.y - sa.mean_y);
        const std::int64_t db =
            std::llabs(b.target_access->center.x - sb.mean_x) + std::llabs(b.target_access->center.y - sb.mean_y);
        if (da != db) return da < db;
        return a.key < b.key;
    });
    rebuild_net_index();
}

// ---------------------------------------------------------------------------------------------
// Access reservations

namespace {

std::vector<GridPoint> points(const std::vector<GridCell>& cells) {
    std::vector<GridPoint> out;
    out.reserve(cells.size());
    for (const GridCell& c : cells) out.push_back(GridPoint{c.x, c.y});
    return out;
}

// A measure of the work done, not of distinct cells: a cell in both a corridor and the access
// cells counts twice.
std::int64_t touched(const BatchRouterNet& net) {
    return net.corridor_cell_counts[0] + net.corridor_cell_counts[1] +
           static_cast<std::int64_t>(net.access_cells[0].size() + net.access_cells[1].size());
}

}  // namespace

// Corridors are blocked without an owner, so the net itself cannot pass either until they are
// released; access cells are claimed under its key. The flag is set but not checked, so callers
// have to make sure it was 0.
std::int64_t reserve_net_access(OpticalRouter& router, const BatchRouterNet& net, std::uint8_t& flag) {
    flag = 1;
    router.occupancy.block_box_cells(net.corridor_grid_boxes[0]);
    router.occupancy.block_box_cells(net.corridor_grid_boxes[1]);
    router.occupancy.claim_cells(points(net.access_cells[0]), net.key);
    router.occupancy.claim_cells(points(net.access_cells[1]), net.key);
    return touched(net);
}

// Mirrors reserve_net_access and uses the net's current boxes and cells, so these must not change
// while the flag is 1, or the wrong cells would be freed.
std::int64_t release_net_access(OpticalRouter& router, const BatchRouterNet& net, std::uint8_t& flag) {
    flag = 0;
    router.occupancy.unblock_box_cells(net.corridor_grid_boxes[0]);
    router.occupancy.unblock_box_cells(net.corridor_grid_boxes[1]);
    router.occupancy.release_cells(points(net.access_cells[0]), net.key);
    router.occupancy.release_cells(points(net.access_cells[1]), net.key);
    return touched(net);
}

// Nets with a failure message are passed over and keep flag 0, so the release functions skip them
// too.
std::int64_t reserve_all_net_access(OpticalRouter& router, const std::vector<BatchRouterNet>& nets,
                                    std::vector<std::uint8_t>& flags) {
    std::int64_t n = 0;
    for (std::size_t i = 0; i < nets.size() && i < flags.size(); ++i)
        if (flags[i] == 0 && nets[i].failure_message.empty()) n += reserve_net_access(router, nets[i], flags[i]);
    return n;
}

std::int64_t release_all_net_access(OpticalRouter& router, const std::vector<BatchRouterNet>& nets,
                                    std::vector<std::uint8_t>& flags) {
    std::int64_t n = 0;
    for (std::size_t i = 0; i < nets.size() && i < flags.size(); ++i)
        if (flags[i] == 1) n += release_net_access(router, nets[i], flags[i]);
    return n;
}

// Needs an index that matches the current order of nets. Unknown keys are skipped, and a repeated
// key does nothing the second time because its flag is already 1.
std::int64_t reserve_net_access_by_keys(OpticalRouter& router, const std::vector<BatchRouterNet>& nets,
                                        const std::vector<std::uint64_t>& keys,
                                        const std::unordered_map<std::uint64_t, std::uint64_t>& net_index,
                                        std::vector<std::uint8_t>& flags) {
    std::int64_t n = 0;
    for (std::uint64_t key : keys) {
        auto it = net_index.find(key);
        if (it == net_index.end() || it->second >= nets.size() || it->second >= flags.size()) continue;
        const std::size_t i = it->second;
        if (flags[i] == 0 && nets[i].failure_message.empty()) n += reserve_net_access(router, nets[i], flags[i]);
    }
    return n;
}

// Only the flag decides here, not the failure message, so a net that was marked as failed after
// being reserved still gives its cells back.
std::int64_t release_net_access_by_keys(OpticalRouter& router, const std::vector<BatchRouterNet>& nets,
                                        const std::vector<std::uint64_t>& keys,
                                        const std::unordered_map<std::uint64_t, std::uint64_t>& net_index,
                                        std::vector<std::uint8_t>& flags) {
    std::int64_t n = 0;
    for (std::uint64_t key : keys) {
        auto it = net_index.find(key);
        if (it == net_index.end() || it->second >= nets.size() || it->second >= flags.size()) continue;
        const std::size_t i = it->second;
        if (flags[i] == 1) n += release_net_access(router, nets[i], flags[i]);
    }
    return n;
}

// Calls the listener directly, so routing waits until it returns. If done exceeds total, as with 7
// of 5, the remaining count is reported as 0 and not as -2.
void BatchRouter::report_progress(std::int32_t round, std::int32_t done, std::int32_t total, bool final) const {
    if (!progress) return;
    BatchRouterProgress p;
    p.round = round;
    p.done = done;
    p.total = total;
    const std::int64_t remaining = static_cast<std::int64_t>(total) - done;
    // Kept in 64 bits so that extreme counts cannot wrap.
    p.remaining = static_cast<std::int32_t>(std::clamp<std::int64_t>(remaining, 0, 2147483647));
    p.final = final;
    progress(p);
}

}  // namespace zolt

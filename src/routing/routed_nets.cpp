/*
 * Turns finished route searches into geometry inside one component. route_auto_build drives it:
 * crossings are first added to the item lists of the nets they cross, the routes may then be
 * refined, the crossings are placed, and route_reconstruct walks each usable list to fill parts
 * with connections and bends. The order matters, because reconstruction splits a net only at
 * crossings already in its list. The walks carry a current port from item to item, and failures go
 * to the shared error handler and end the build, leaving whatever was already added in place.
 */
#include "routing/routed_nets.h"

#include <unordered_map>
#include <unordered_set>

#include "routing/end_refinement.h"
#include "routing/route_stamps.h"

namespace zolt {

namespace {

constexpr std::uint8_t crossing_kind = static_cast<std::uint8_t>(PathEventKind::crossing);

// Either order of the ends works, so a stretch may run in both directions: 5 lies between 0 and 10
// and between 10 and 0. The ends themselves are excluded, so a crossing centred exactly on a port
// does not match that stretch.
bool strictly_between(long v, long a, long b) { return (a < v && v < b) || (b < v && v < a); }

// A new route part placed at the origin of the component.
std::shared_ptr<Component> open_route_part(const RouteBuildContext& context, Component& component,
                                           std::uint64_t net_key, std::int64_t counter) {
    // The reference is appended while the part is still empty, and the caller fills the part
    // through the returned pointer. A net that fails midway therefore leaves its opened parts in
    // the component.
    auto part = std::make_shared<Component>();
    part->name = route_part_name(net_key, counter);
    part->technology = component.technology;
    component.references.push_back(std::make_shared<Reference>(part));
    if (context.inner_model) part->add_model(context.inner_model, true, false);
    return part;
}

// The port an end marker stands for, facing along the travel direction.
std::shared_ptr<Port> marker_port(const RouteItem& item, const Port& source) {
    return std::make_shared<Port>(item.reference->origin, item.reference->rotation, source.spec, 0, true,
                                  !source.inverted);
}

}  // namespace

bool route_crossing_insert(std::vector<OpticalRouterResult>& results, const RoutePortNames& names,
                           ErrorHandler& error) {
    // Collected from all results before any list changes. The items inserted below have the
    // crossing kind too, and gathering them in the same pass would file them under the wrong net.
    // The map key is signed, hence the cast of net_key at the lookup.
    std::unordered_map<std::int64_t, std::vector<std::shared_ptr<Reference>>> crossings;
    for (const OpticalRouterResult& result : results) {
        if (!result.success || result.num_crossings == 0) continue;
        for (const RouteItem& item : result.items)
            if (item.kind == crossing_kind) crossings[item.crossed_net].push_back(item.reference);
    }
    if (crossings.empty()) return true;

    const std::string west = names.size() > 6 ? names[6] : std::string();
    const std::string south = names.size() > 8 ? names[8] : std::string();
    for (OpticalRouterResult& result : results) {
        if (!result.success) continue;
        auto found = crossings.find(static_cast<std::int64_t>(result.net_key));
        if (found == crossings.end()) continue;
        for (const std::shared_ptr<Reference>& crossing : found->second) {
            std::shared_ptr<Port> west_port = crossing ? reference_port(*crossing, west) : nullptr;
            std::shared_ptr<Port> south_port = crossing ? reference_port(*crossing, south) : nullptr;
            if (!west_port || !south_port || result.items.empty()) {
                error.error("Invalid route crossing insertion path.");
                return false;
            }
            const IntVector centre{south_port->center.x, west_port->center.y};
            // Each crossing restarts the walk at the front of the list, so crossings inserted
            // earlier are passed like other items. With a straight from x = 0 to 100 and crossings
            // at 30 and 60, the second one is found on the remainder behind the first.
            std::shared_ptr<Port> current = route_start_port(result.items.front(), result);
            if (!current) {
                error.error("Invalid route crossing insertion path.");
                return false;
            }
            bool placed = false;
            // Starts at 1 because item 0 is the start marker, which has already supplied the
            // current port.
            for (std::size_t i = 1; i < result.items.size() && !placed; ++i) {
                std::shared_ptr<Port> entry = route_item_entry_port(result.items[i], result, names, *current);
                if (!entry) {
                    error.error("Invalid route crossing insertion path.");
                    return false;
                }
                const IntVector& a = current->center;
                const IntVector& b = entry->center;
                // The free stretch runs from the exit of the previous item to the entry of this
                // one. It must be exactly horizontal or vertical and pass through the centre, so
                // diagonal stretches do not match.
                if ((a.x == b.x && a.x == centre.x && strictly_between(centre.y, a.y, b.y)) ||
                    (a.y == b.y && a.y == centre.y && strictly_between(centre.x, a.x, b.x))) {
                    // Inserting before item i puts the crossing between the two ports just
                    // compared. The loop has to end here, since the indices behind i have shifted.
                    result.items.insert(result.items.begin() + static_cast<std::ptrdiff_t>(i),
                                        RouteItem{crossing, crossing_kind, static_cast<std::int64_t>(result.net_key)});
                    // Reconstruction picks its first part counter from this count, and
                    // route_auto_build skips nets with a zero count when it places crossings, so
                    // it must agree with the list.
                    result.num_crossings += 1;
                    placed = true;
                    break;
                }
                // The last item ends the route, so there is no further stretch to try and no exit
                // port to ask for.
                if (i + 1 == result.items.size()) {
                    error.error("Could not find successful route crossing " + route_point_text(crossing->origin) +
                                ".");
                    return false;
                }
                current = route_item_exit_port(result.items[i], names, *current);
                if (!current) {
                    error.error("Invalid route crossing insertion path.");
                    return false;
                }
            }
            // Reached with a list of a single item, for which the loop body never runs.
            if (!placed) {
                error.error("Could not find successful route crossing " + route_point_text(crossing->origin) + ".");
                return false;
            }
        }
    }
    return true;
}

// Counters -1 and 0 both give the bare name: net 7 yields "route_auto_7" for either, and
// "route_auto_7_2" for counter 2.
std::string route_part_name(std::uint64_t net_key, std::int64_t counter) {
    std::string name = "route_auto_" + std::to_string(net_key);
    if (counter > 0) name += "_" + std::to_string(counter);
    return name;
}

bool route_reconstruct(const RouteBuildContext& context, Component& component, const OpticalRouterResult& result,
                       const RoutePortNames& names, ErrorHandler& error) {
    const auto& items = result.items;
    // The walk below depends on this check: a leading section item opens the first part and sets
    // the current port before a bend or crossing uses them.
    if (items.size() < 2 || items.front().kind != 0 || items.back().kind != 0 || !items.front().reference ||
        !items.back().reference) {
        error.error("Invalid route: must have at least 2 sections.");
        return false;
    }
    if (!result.source_port || !result.target_port) {
        error.error("Invalid route: missing endpoint ports.");
        return false;
    }
    const Port& source = *result.source_port;
    const Port& target = *result.target_port;
    component.unique_port_name(source.reflected());
    component.unique_port_name(target.reflected());

    // A net with crossings counts from 0, so its parts are numbered 0, 1, 2 and their names
    // differ. Starting at -1 with a crossing in the list would give the first two parts the same
    // name.
    std::int64_t counter = result.num_crossings < 1 ? -1 : 0;
    std::shared_ptr<Component> part;
    std::shared_ptr<Port> current;
    for (const RouteItem& item : items) {
        if (item.kind == 0 && !part) {
            part = open_route_part(context, component, result.net_key, counter);
            part->unique_port_name(source.reflected());
            current = marker_port(item, source);
            if (!connect_route_ports(context, *part, source, *current, error)) return false;
            // The marker port was the end of the connection just made. Turning it by half a circle
            // lets the same port begin the next one.
            current->input_direction += 180.0;
        } else if (item.kind == 0) {
            // A section item met while a part is open is the end marker: the route is joined to
            // it, then from it to the target, and the walk returns without looking at later items.
            std::shared_ptr<Port> end = marker_port(item, source);
            if (!connect_route_ports(context, *part, *current, *end, error)) return false;
            end->input_direction += 180.0;
            if (!connect_route_ports(context, *part, *end, target, error)) return false;
            part->unique_port_name(target.reflected());
            return true;
        } else if (item.kind == static_cast<std::uint8_t>(PathEventKind::bend90) ||
                   item.kind == static_cast<std::uint8_t>(PathEventKind::bend45) ||
                   item.kind == static_cast<std::uint8_t>(PathEventKind::s_bend)) {
            // Bends belong to the part of their stretch, unlike crossings, which two nets share
            // and which route_auto_build puts in the component.
            part->references.push_back(item.reference);
            std::shared_ptr<Port> entry = route_item_entry_port(item, result, names, *current);
            // The exit is looked up from the port the route arrives at, so this must come before
            // current is replaced.
            std::shared_ptr<Port> exit = route_item_exit_port(item, names, *current);
            if (!entry || !exit) {
                error.error("Invalid route: missing route component port.");
                return false;
            }
            if (!connect_route_ports(context, *part, *current, *entry, error)) return false;
            current = exit;
        } else if (item.kind == crossing_kind) {
            std::shared_ptr<Port> entry = route_item_entry_port(item, result, names, *current);
            std::shared_ptr<Port> exit = route_item_exit_port(item, names, *current);
            if (!entry || !exit) {
                error.error("Invalid connection to crossing.");
                return false;
            }
            if (!connect_route_ports(context, *part, *current, *entry, error)) return false;
            // The old part gets its port at the crossing entry before the pointer moves on. The
            // new part then starts with a port at the crossing exit, and nothing is drawn between
            // the two.
            part->unique_port_name(entry->reflected());
            current = exit;
            counter += 1;
            part = open_route_part(context, component, result.net_key, counter);
            part->unique_port_name(current->reflected());
        }
    }
    error.error("Route reconstruction did not reach goal.");
    return false;
}

void route_auto_build(const RouteBuildContext& context, Component& component,
                      std::vector<OpticalRouterResult>& results, const RoutePortNames& names, ErrorHandler& error) {
    // Both factories are demanded before anything is modified, even if no route turns out to need
    // an S bend.
    if (!context.straight_factory) {
        error.error("Straight route section requires a straight factory.");
        return;
    }
    if (!context.section_factory) {
        error.error("S-bend route section requires an S-bend factory.");
        return;
    }
    if (!route_crossing_insert(results, names, error)) return;
    if (context.refine_routes) route_refine(context, results, names, error);
    // Refinement returns nothing here, so its failure shows only in the handler.
    if (error.failed()) return;

    // A crossing sits in the lists of both nets as the same reference object. Comparing pointers
    // adds it once, whichever net comes first.
    std::unordered_set<const Reference*> placed;
    for (const OpticalRouterResult& result : results) {
        if (!result.success || result.num_crossings == 0) continue;
        for (const RouteItem& item : result.items)
            if (item.kind == crossing_kind && item.reference && placed.insert(item.reference.get()).second)
                component.references.push_back(item.reference);
    }
    for (const OpticalRouterResult& result : results) {
        // Failed routes and lists too short to hold two ends are passed over without an error.
        if (!result.success || result.items.size() < 2) continue;
        if (!route_reconstruct(context, component, result, names, error)) return;
    }
}

}  // namespace zolt

/*
 * Finds the ports where the items of a computed route join and bridges two ports with a straight
 * or an S bend. For one open end, the entry and exit lookups choose complementary port-name slots
 * by item kind and direction, so both need the same `current`. Lookups signal failure with a null
 * pointer alone, while the connecting functions also report to the error handler and return false.
 */
#include "routing/route_items.h"

#include <cmath>
#include <optional>
#include <sstream>

#include "core/geometry/plane.h"
#include "routing/routing_grid.h"

namespace zolt {

namespace {

// The port-name slots of the crossing.
enum CrossingSide { west = 6, east = 7, south = 8, north = 9 };

// The fallback is static because a reference is returned. Only the upper bound is checked, so the
// index must not be negative.
const std::string& port_name(const RoutePortNames& names, int index) {
    static const std::string none;
    return index < static_cast<int>(names.size()) ? names[index] : none;
}

std::string port_text(const Port& port, bool with_direction) {
    std::ostringstream out;
    // Port centers are integers in steps of 1e-5, so a coordinate of 150000 is printed from the
    // value 1.5.
    print_point(out, RealVector{static_cast<double>(port.center.x) * 1e-5, static_cast<double>(port.center.y) * 1e-5});
    if (with_direction) out << '(' << port.input_direction << "\xc2\xb0)";
    return out.str();
}

// The crossing side for an axis-aligned open end; -1 for any other direction. `entry` picks
// the side the route comes in by, otherwise the side it leaves by.
int crossing_side(double direction, bool entry) {
    bool exact = false;
    const std::int32_t d = snap_angle_to_45(direction, exact);
    // Off-axis ends are refused rather than rounded. A direction of 0 enters by east and leaves by
    // west; 45 may snap exactly but still ends in the default case.
    if (!exact) return -1;
    switch (d) {
        case 0: return entry ? east : west;
        case 90: return entry ? north : south;
        case 180: return entry ? west : east;
        case 270: return entry ? south : north;
        default: return -1;
    }
}

// Ignores the exact flag, so unlike crossing_side it also classifies a direction that is slightly
// off.
bool axis_rounded(double direction) {
    bool exact = false;
    return is_axis_angle(snap_angle_to_45(direction, exact));
}

}  // namespace

std::string route_point_text(const IntVector& point) {
    std::ostringstream out;
    print_point(out, RealVector{static_cast<double>(point.x) * 1e-5, static_cast<double>(point.y) * 1e-5});
    return out.str();
}

std::shared_ptr<Port> reference_port(const Reference& reference, const std::string& name) {
    std::vector<std::shared_ptr<Port>> ports = reference.get_port(name);
    if (ports.empty()) return nullptr;
    return ports.front();
}

// The port sits at the first item's origin and carries the source port's spec with its inverted
// flag negated. The half turn sets it apart from the port built for kind 0 in
// route_item_entry_port.
std::shared_ptr<Port> route_start_port(const RouteItem& first, const OpticalRouterResult& result) {
    if (!first.reference || !result.source_port) return nullptr;
    auto port = std::make_shared<Port>(first.reference->origin, first.reference->rotation, result.source_port->spec, 0,
                                       true, !result.source_port->inverted);
    port->input_direction += 180.0;
    return port;
}

std::shared_ptr<Port> route_item_entry_port(const RouteItem& item, const OpticalRouterResult& result,
                                            const RoutePortNames& names, const Port& current) {
    if (!item.reference) return nullptr;
    const Reference& reference = *item.reference;
    switch (item.kind) {
        // Kind 0 builds its port from the target port instead of looking up a name. It has no exit
        // port, as route_item_exit_port returns null for it.
        case 0:
            if (!result.target_port) return nullptr;
            return std::make_shared<Port>(reference.origin, reference.rotation, result.target_port->spec, 0, true,
                                          !result.target_port->inverted);
        case static_cast<std::uint8_t>(PathEventKind::bend90):
            return reference_port(reference, port_name(names, 0));
        case static_cast<std::uint8_t>(PathEventKind::bend45):
            // An end on an axis enters by slot 2 and a diagonal one by slot 3;
            // route_item_exit_port picks the other slot of the two.
            return reference_port(reference, port_name(names, axis_rounded(current.input_direction) ? 2 : 3));
        case static_cast<std::uint8_t>(PathEventKind::crossing): {
            const int side = crossing_side(current.input_direction, true);
            return side < 0 ? nullptr : reference_port(reference, port_name(names, side));
        }
        case static_cast<std::uint8_t>(PathEventKind::s_bend):
            return reference_port(reference, port_name(names, 4));
        default:
            return nullptr;
    }
}

std::shared_ptr<Port> route_item_exit_port(const RouteItem& item, const RoutePortNames& names, const Port& current) {
    if (!item.reference) return nullptr;
    const Reference& reference = *item.reference;
    switch (item.kind) {
        case static_cast<std::uint8_t>(PathEventKind::bend90):
            return reference_port(reference, port_name(names, 1));
        case static_cast<std::uint8_t>(PathEventKind::bend45):
            return reference_port(reference, port_name(names, axis_rounded(current.input_direction) ? 3 : 2));
        case static_cast<std::uint8_t>(PathEventKind::crossing): {
            const int side = crossing_side(current.input_direction, false);
            return side < 0 ? nullptr : reference_port(reference, port_name(names, side));
        }
        case static_cast<std::uint8_t>(PathEventKind::s_bend):
            return reference_port(reference, port_name(names, 5));
        default:
            return nullptr;
    }
}

bool require_ports_connected(const Port& a, const Port& b, ErrorHandler& error) {
    if (a.is_connected_to(b)) return true;
    error.error("Ports at " + port_text(a, false) + " and " + port_text(b, false) + " are not connected.");
    return false;
}

bool connect_route_ports(const RouteBuildContext& context, Component& part, const Port& p, const Port& q,
                         ErrorHandler& error) {
    const std::optional<SectionGeometry> gap = section_geometry(p, q);
    if (!gap) {
        error.error("Ports at " + port_text(p, true) + " and " + port_text(q, true) +
                    " have non-supported input directions for direct connection.");
        return false;
    }
    // A zero length is settled here whatever the offset: no section is built, and the ports must
    // already meet.
    if (gap->length == 0) return require_ports_connected(p, q, error);

    std::shared_ptr<Component> section;
    // An offset calls for an S bend, which needs a positive length; without one a straight gets
    // the vector from p to q, such as (300, 0) for centers (100, 0) and (400, 0). If the factory
    // needed is not set, section stays null and fails below.
    if (gap->offset != 0) {
        if (gap->length < 0) {
            error.error("Ports at " + port_text(p, true) + " and " + port_text(q, true) + " cannot be connected.");
            return false;
        }
        if (context.section_factory) section = context.section_factory(gap->length, gap->offset, p.spec, error);
    } else if (context.straight_factory) {
        section = context.straight_factory(Vector<long, 2>{q.center.x - p.center.x, q.center.y - p.center.y}, q.spec,
                                           error);
    }
    if (!section) {
        // Factories backed by the host language leave their own error there; the walk must
        // stop all the same.
        error.error("Route section factory failed.");
        return false;
    }
    if (section->ports.size() != 2) {
        error.error("Straight and S bends must have 2 ports for routing. Component '" + section->name + "' has " +
                    std::to_string(section->ports.size()) + ".");
        return false;
    }
    auto reference = std::make_shared<Reference>(section);
    // The first port in the container's order is attached to p and the second has to reach q, so a
    // factory must supply its ports in that order. The size check above makes std::next valid.
    const std::string& first = section->ports.begin()->first;
    const std::string& second = std::next(section->ports.begin())->first;
    // A failure already held by the error handler also stops here, even if connect succeeds.
    if (!reference->connect(first, p, 0, error) || error.failed()) {
        error.error("Unable to connect route section '" + section->name + "'.");
        return false;
    }
    std::shared_ptr<Port> far = reference_port(*reference, second);
    if (!far) {
        error.error("Ports at " + port_text(p, false) + " and " + port_text(q, false) + " are not connected.");
        return false;
    }
    if (!require_ports_connected(*far, q, error)) return false;
    // Added only after both ends are confirmed, so a failed attempt leaves no reference in part.
    part.references.push_back(reference);
    return true;
}

}  // namespace zolt

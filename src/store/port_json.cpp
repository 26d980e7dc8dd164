// JSON object of planar ports.
#include <cmath>

#include "store/port_forms.h"
#include "store/port_spec_forms.h"
#include "store/spec_json_helpers.h"
#include "store/store.h"

namespace zolt {

namespace {

using json = nlohmann::json;

// Centers beyond the database range never come from a writer; the grid rule and every
// transform rely on them staying inside it.
long port_coordinate(const json& value) {
    const std::int64_t coordinate = json_get_int64(value);
    if (coordinate < -max_database_coordinate || coordinate > max_database_coordinate)
        throw StoreFormatError("Stored coordinate out of the database range.");
    return static_cast<long>(coordinate);
}

JsonCodecRegistration port_codec(PortType, port_to_json, port_from_json);

}  // namespace

json port_to_json(Store& store, const std::shared_ptr<Port>& port, ErrorHandler& error) {
    json spec = port->spec ? port_spec_to_json(store, port->spec, error) : json();
    return {{"type", PortType},
            {"type_version", "0.0"},
            {"center", json::array({port->center.x, port->center.y})},
            {"input_direction", port->input_direction},
            {"bend_radius", port->bend_radius},
            {"spec", std::move(spec)},
            {"extended", port->extended ? 1 : 0},
            {"inverted", port->inverted ? 1 : 0},
            {"properties", json_properties(*port)}};
}

std::shared_ptr<Port> port_from_json(Store& store, const json& value, ErrorHandler& error) {
    if (!json_check_type(value, PortType, error)) return nullptr;
    auto spec = port_spec_from_json(store, value.at("spec"), error);
    if (!spec) return nullptr;
    const bool inverted = json_get_bool(value.at("inverted"));
    const bool extended = json_get_bool(value.at("extended"));
    const std::int64_t bend_radius = spec_json::signed64(value.at("bend_radius"));
    // A non-finite direction is written as null by the JSON text form; it reads back as NaN.
    const json& direction_value = value.at("input_direction");
    const double direction = direction_value.is_boolean() ? (direction_value.get<bool>() ? 1.0 : 0.0)
                                                          : spec_json::real_or_nan(direction_value);
    // Bounds, transforms and the grid rule turn a non-finite angle into coordinates.
    if (!std::isfinite(direction)) {
        error.error("Invalid stored data: port input direction is not finite.");
        return nullptr;
    }
    const json& center = value.at("center");
    const IntVector point{port_coordinate(center.at(0)), port_coordinate(center.at(1))};
    auto port = std::make_shared<Port>(point, direction, std::move(spec), bend_radius, extended, inverted);
    if (!json_read_properties(store, value, *port, error)) return nullptr;
    return port;
}

}  // namespace zolt

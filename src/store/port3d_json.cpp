// JSON object of 3D ports (type codes 21 and 22).
#include <cmath>

#include "store/medium_forms.h"
#include "store/port_forms.h"
#include "store/spec_json_helpers.h"
#include "store/store.h"

namespace zolt {

namespace {

using json = nlohmann::json;

// Both limits are inclusive. The test is made on the 64-bit value, before the cast to long, which
// has 32 bits on some platforms, so a huge number cannot wrap round into the range. A value
// outside throws instead of going to the error handler.
long coordinate(const json& value) {
    const std::int64_t c = json_get_int64(value);
    if (c < -max_database_coordinate || c > max_database_coordinate)
        throw StoreFormatError("Stored coordinate out of the database range.");
    return static_cast<long>(c);
}

// TE gives 1 and TM gives 2. Other text, different case such as "te", and values that are not
// strings all give 0 without an error.
std::int32_t polarization_from_json(const json& value) {
    if (!value.is_string()) return 0;
    const std::string& text = value.get_ref<const std::string&>();
    if (text == "TE") return 1;
    if (text == "TM") return 2;
    return 0;
}

// Both type codes use the same pair of functions. port3d_from_json finds out which one it has from
// the "type" in the object.
JsonCodecRegistration fiber_codec(FiberPortType, port3d_to_json, port3d_from_json);
JsonCodecRegistration gaussian_codec(GaussianPortType, port3d_to_json, port3d_from_json);

}  // namespace

json port3d_to_json(Store& store, const std::shared_ptr<Port3D>& port, ErrorHandler& error) {
    // The braces form a JSON object because each inner list is a pair that starts with a string.
    // The vectors call json::array explicitly, so they stay arrays.
    json result = {{"type", port->type_code},
                   {"type_version", "0.0"},
                   {"center", json::array({port->center[0], port->center[1], port->center[2]})},
                   {"input_vector", json::array({port->input_vector[0], port->input_vector[1], port->input_vector[2]})},
                   {"properties", json_properties(*port)}};
    // Without a mode the object ends with the keys common to both kinds of port.
    if (!port->mode) return result;
    // The mode's values are put next to the port's own keys, not in a nested object, and each kind
    // adds a different set of them.
    if (port->mode->kind == GaussianModeKind) {
        const auto& mode = static_cast<const GaussianMode&>(*port->mode);
        result["waist_radius"] = mode.waist_radius;
        result["waist_position"] = mode.waist_position;
        result["polarization_angle"] = mode.polarization_angle;
        result["field_tolerance"] = mode.field_tolerance;
    } else if (port->mode->kind == FiberModeKind) {
        const auto& mode = static_cast<const FiberMode&>(*port->mode);
        result["size"] = json::array({mode.size.x, mode.size.y});
        result["extrusion_limits"] = json::array({mode.extrusion_limits[0], mode.extrusion_limits[1]});
        result["target_neff"] = mode.target_neff;
        result["num_modes"] = mode.num_modes();
        result["added_solver_modes"] = mode.added_solver_modes();
        result["polarization"] = polarization_text(mode.polarization);
        // Each cross-section entry becomes [structure, medium] in the original order, with null in
        // place of an absent member.
        json pairs = json::array();
        for (const auto& entry : mode.cross_section) {
            json structure = entry.structure ? structure_to_json(store, entry.structure, error) : json();
            json medium = entry.medium ? medium_to_json(store, entry.medium, error) : json();
            pairs.push_back(json::array({std::move(structure), std::move(medium)}));
        }
        result["cross_section"] = std::move(pairs);
    }
    return result;
}

// There are two ways to fail. Missing keys, wrong JSON types and coordinates out of range throw,
// while an unexpected type code, values that are not finite and unreadable cross-section members
// return null. A caller has to handle both.
std::shared_ptr<Port3D> port3d_from_json(Store& store, const json& value, ErrorHandler& error) {
    const std::uint8_t code = json_type_code(value.at("type"));
    std::shared_ptr<PortMode> mode;
    if (code == FiberPortType) {
        auto fiber = std::make_shared<FiberMode>();
        fiber->polarization = polarization_from_json(value.at("polarization"));
        fiber->added_mode_count = json_get_uint32(value.at("added_solver_modes"));
        fiber->mode_count = json_get_uint32(value.at("num_modes"));
        // Unlike the Gaussian values and the input vector, this number is not tested for being
        // finite.
        fiber->target_neff = spec_json::real_or_nan(value.at("target_neff"));
        const json& limits = value.at("extrusion_limits");
        fiber->extrusion_limits[0] = coordinate(limits.at(0));
        fiber->extrusion_limits[1] = coordinate(limits.at(1));
        const json& size = value.at("size");
        fiber->size = {coordinate(size.at(0)), coordinate(size.at(1))};
        const json& pairs = value.at("cross_section");
        // A null cross-section leaves the list empty. Other values must be arrays: the JSON
        // library would also iterate over an object or treat a single number as one element, so
        // the type is tested before the loop.
        if (!pairs.is_null()) {
            if (!pairs.is_array())
                throw StoreFormatError(std::string("type must be array, but is ") + pairs.type_name());
            fiber->cross_section.reserve(pairs.size());
            for (const json& pair : pairs) {
                auto structure = structure_from_json(store, pair.at(0), error);
                // The port is given up as a whole when one member fails, so a fiber mode built
                // here has both a structure and a medium in every entry.
                if (!structure) return nullptr;
                auto medium = medium_from_json(store, pair.at(1), error);
                if (!medium) return nullptr;
                fiber->cross_section.push_back({std::move(structure), std::move(medium)});
            }
        }
        mode = std::move(fiber);
    } else if (code == GaussianPortType) {
        const double tolerance = spec_json::real_or_nan(value.at("field_tolerance"));
        const double angle = spec_json::real_or_nan(value.at("polarization_angle"));
        const double position = spec_json::real_or_nan(value.at("waist_position"));
        const double radius = spec_json::real_or_nan(value.at("waist_radius"));
        // All four values are tested before the mode is built, so one NaN or infinity refuses the
        // port.
        if (!std::isfinite(tolerance) || !std::isfinite(angle) || !std::isfinite(position) || !std::isfinite(radius)) {
            error.error("Invalid stored data: Gaussian port mode value is not finite.");
            return nullptr;
        }
        // The constructor takes the radius first and the tolerance last, the reverse of the order
        // in which they are read above. All four are doubles, so the compiler would not notice a
        // swap.
        mode = std::make_shared<GaussianMode>(radius, position, angle, tolerance);
    } else {
        error.error(std::string("Expected type 'FiberPort' or 'GaussianPort', found '") + store_type_name(code) + "'.");
        return nullptr;
    }
    const json& vector = value.at("input_vector");
    const RealVector3 input{{{spec_json::real_or_nan(vector.at(0)), spec_json::real_or_nan(vector.at(1)),
                              spec_json::real_or_nan(vector.at(2))}}};
    if (!std::isfinite(input[0]) || !std::isfinite(input[1]) || !std::isfinite(input[2])) {
        error.error("Invalid stored data: 3D port input vector is not finite.");
        return nullptr;
    }
    const json& center = value.at("center");
    const IntVector3 point{{{coordinate(center.at(0)), coordinate(center.at(1)), coordinate(center.at(2))}}};
    // The mode is moved into the port and must not be used after this line.
    auto port = std::make_shared<Port3D>(point, input, std::move(mode));
    // Properties need an existing port to be read into, so they come last, and a failure drops the
    // finished port.
    if (!json_read_properties(store, value, *port, error)) return nullptr;
    return port;
}

}  // namespace zolt

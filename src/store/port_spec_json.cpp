// JSON object of port specifications.
#include <stdexcept>

#include "store/interpolator_forms.h"
#include "store/port_spec_forms.h"
#include "store/spec_json_helpers.h"
#include "store/store.h"

namespace zolt {

namespace {

// Inverse of json_to_int_points: the points (0, 0) and (5, -3) become [[0, 0], [5, -3]]. An empty
// list becomes an empty array rather than null, which the reader would refuse.
nlohmann::json points_to_json(const std::vector<IntVector>& points) {
    nlohmann::json result = nlohmann::json::array();
    for (const auto& p : points) result.push_back(nlohmann::json::array({p.x, p.y}));
    return result;
}

// Elements of "path_profiles": an array in order, an object by member values in key order,
// null as none, any other value as one element.
template <class Visit>
void for_each_element(const nlohmann::json& value, Visit visit) {
    // Without this test null would fall through to the last statement and be visited as an
    // element.
    if (value.is_null()) return;
    if (value.is_array() || value.is_object()) {
        // Counts visited elements for objects as well as arrays, so the caller can number profiles
        // that carry no name.
        std::size_t position = 0;
        for (const auto& element : value) visit(element, position++);
        return;
    }
    visit(value, 0);
}

// Unsigned 32-bit fields: the whole unsigned range, or a signed 32-bit value kept in 32 bits.
std::uint32_t json_get_field32(const nlohmann::json& value) {
    // 4294967295 does not fit a signed 32-bit value, so it is taken here as it stands.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 0xFFFFFFFFu)
        return static_cast<std::uint32_t>(value.get<std::uint64_t>());
    // The cast works modulo 2^32: a stored -1 comes back as 4294967295.
    return static_cast<std::uint32_t>(json_get_int32(value));
}

// Constructed at namespace scope, so the pair is tied to PortSpecType during static
// initialization, with no explicit call in this file.
JsonCodecRegistration port_spec_codec(PortSpecType, port_spec_to_json, port_spec_from_json);

}  // namespace

// The layer is a pair read back by position, layer number first and datatype second. The name is
// left out here; port_spec_to_json adds it for named profiles.
nlohmann::json path_profile_to_json(const PathProfile& profile) {
    return {{"width", profile.width},
            {"offset", profile.offset},
            {"layer", nlohmann::json::array({profile.layer.layer, profile.layer.datatype})}};
}

std::vector<IntVector> json_to_int_points(const nlohmann::json& value) {
    std::vector<IntVector> result;
    // The explicit test matters for null: its size is 0 and it iterates as empty, so it would
    // otherwise pass as an empty list.
    if (!value.is_array()) throw std::runtime_error(std::string("type must be array, but is ") + value.type_name());
    result.reserve(value.size());
    // at() throws when a point has fewer than two entries; entries after the second are ignored.
    for (const auto& point : value) result.emplace_back(json_get_int64(point.at(0)), json_get_int64(point.at(1)));
    return result;
}

nlohmann::json port_spec_to_json(Store& store, const std::shared_ptr<PortSpec>& port_spec, ErrorHandler& error) {
    const PortSpec& spec = *port_spec;
    nlohmann::json profiles = nlohmann::json::array();
    if (!spec.path_profiles.empty()) {
        if (!path_profiles_named(spec.path_profiles)) {
            // List positions, not key order, so that a reader numbering them by position
            // gives each profile its key back.
            for (std::size_t i = 0; i < spec.path_profiles.size(); ++i) {
                auto found = spec.path_profiles.find(unnamed_profile_key(i));
                if (found != spec.path_profiles.end()) profiles.push_back(path_profile_to_json(found->second));
            }
        } else {
            // Each item in this branch gets its name, because the reader looks at the first
            // element to decide whether the whole list is named.
            for (const auto& [key, profile] : spec.path_profiles) {
                nlohmann::json item = path_profile_to_json(profile);
                item["name"] = key;
                profiles.push_back(std::move(item));
            }
        }
    }

    // Stays null when there is no electrical specification. The reader treats null and a missing
    // member alike.
    nlohmann::json electrical = nullptr;
    if (spec.electrical_spec) {
        const ElectricalSpec& e = *spec.electrical_spec;
        electrical = nlohmann::json::object();
        electrical["voltage_path"] = points_to_json(e.voltage_path);
        electrical["current_path"] = points_to_json(e.current_path);
        // Written as null rather than left out, since the reader fetches "impedance" with at(),
        // which throws on a missing key.
        electrical["impedance"] = e.impedance ? interpolator_to_json(store, e.impedance, error) : nlohmann::json();
    }

    nlohmann::json result = json_object_header(spec);
    result["type"] = static_cast<unsigned>(spec.type_code);
    result["description"] = spec.description;
    result["width"] = spec.width;
    result["limits"] = nlohmann::json::array({spec.limits[0], spec.limits[1]});
    result["default_radius"] = spec.default_radius;
    result["num_modes"] = spec.num_modes;
    result["added_solver_modes"] = spec.added_solver_modes;
    // Stored as text; the reader compares with the same two names.
    result["polarization"] = spec.polarization == TEPolarization   ? "TE"
                             : spec.polarization == TMPolarization ? "TM"
                                                                   : "";
    result["target_neff"] = spec.target_neff;
    result["path_profiles"] = std::move(profiles);
    result["electrical_spec"] = std::move(electrical);
    return result;
}

std::shared_ptr<PortSpec> port_spec_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error) {
    if (!json_check_type(value, PortSpecType, error)) return nullptr;
    // Filled in place. If a lookup below throws, the shared pointer releases the half-filled
    // specification and the caller gets none of it.
    auto spec = std::make_shared<PortSpec>();
    spec->description = value.at("description").get<std::string>();
    spec->width = json_get_int64(value.at("width"));
    const nlohmann::json& limits = value.at("limits");
    spec->limits[0] = json_get_int64(limits.at(0));
    spec->limits[1] = json_get_int64(limits.at(1));
    spec->default_radius = json_get_int64(value.at("default_radius"));
    spec->num_modes = json_get_field32(value.at("num_modes"));
    spec->added_solver_modes = json_get_field32(value.at("added_solver_modes"));
    const nlohmann::json& polarization = value.at("polarization");
    // Text other than these two is no error: the polarization a new PortSpec starts with is kept.
    if (polarization == "TE") spec->polarization = TEPolarization;
    else if (polarization == "TM") spec->polarization = TMPolarization;
    spec->target_neff = spec_json::real_or_nan(value.at("target_neff"));

    // Lives outside the visitor because the choice made at the first element must hold for those
    // that follow.
    bool named = false;
    for_each_element(value.at("path_profiles"), [&](const nlohmann::json& element, std::size_t position) {
        PathProfile profile;
        profile.width = json_get_int64(element.at("width"));
        profile.offset = json_get_int64(element.at("offset"));
        const nlohmann::json& layer = element.at("layer");
        profile.layer.layer = json_get_field32(layer.at(0));
        profile.layer.datatype = json_get_field32(layer.at(1));
        // If the first element has a name, a later one without it makes at("name") throw. If the
        // first has none, later names are ignored and each key comes from the position.
        if (position == 0) named = element.contains("name");
        std::string key = named ? element.at("name").get<std::string>() : unnamed_profile_key(position);
        // emplace does not replace, so of two profiles with the same name the earlier one stays.
        spec->path_profiles.emplace(std::move(key), profile);
    });

    auto electrical = value.find("electrical_spec");
    // The one member looked up with find(): a specification without it is accepted, while the
    // members fetched with at() are required.
    if (electrical != value.end() && !electrical->is_null()) {
        auto e = std::make_shared<ElectricalSpec>();
        e->voltage_path = json_to_int_points(electrical->at("voltage_path"));
        e->current_path = json_to_int_points(electrical->at("current_path"));
        const nlohmann::json& impedance = electrical->at("impedance");
        if (!impedance.is_null()) e->impedance = interpolator_from_json(store, impedance, error);
        spec->electrical_spec = std::move(e);
    }

    // A bag that cannot be read leaves its error in the handler and the port specification
    // without one.
    json_read_properties(store, value, *spec, error);
    return spec;
}

}  // namespace zolt

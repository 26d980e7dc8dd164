// JSON form of a technology: every specification, the media and the recipe embedded whole.
#include <nlohmann/json.hpp>

#include "core/base/config.h"
#include "core/technology/extrusion_spec.h"
#include "core/technology/layer_spec.h"
#include "core/technology/port_spec.h"
#include "core/technology/technology.h"
#include "store/medium_forms.h"
#include "store/store.h"

namespace zolt {

namespace {

// Converts a technology to one self-contained JSON object and back. Specifications are handed to
// the codec registered for their type code, while media, parametric data and properties go through
// their own helpers. Layers and ports are stored as [name, spec] pairs, extrusion specs as a plain
// list and connections as pairs of layers. Reading fills a new technology section by section and
// returns null at the first section that fails. A missing key is different: the checked access
// throws, so callers must expect exceptions as well as recorded errors.
nlohmann::json nested_to_json(Store& store, std::uint8_t code, const std::shared_ptr<BaseType>& object,
                              ErrorHandler& error) {
    const JsonCodec* codec = json_codec(code);
    if (!codec) {
        error.error(std::string("No stored form for type '") + store_type_name(code) + "'.");
        return nullptr;
    }
    return codec->writer(store, object, error);
}

// The cast turns an object of another class into null, just like a failed read, so callers need to
// test only for null.
template <class T>
std::shared_ptr<T> nested_from_json(Store& store, std::uint8_t code, const nlohmann::json& value,
                                    ErrorHandler& error) {
    const JsonCodec* codec = json_codec(code);
    if (!codec) {
        error.error(std::string("No stored form for type '") + store_type_name(code) + "'.");
        return nullptr;
    }
    return std::dynamic_pointer_cast<T>(codec->reader(store, value, error));
}

// Arrays in order, objects by member value, null as nothing, anything else as one element.
template <class Visit>
void for_each_element(const nlohmann::json& value, Visit visit) {
    if (value.is_null()) return;
    if (value.is_array() || value.is_object()) {
        for (const auto& element : value) {
            // A false result ends the walk but is not passed on, so a visitor that fails must
            // leave a mark of its own for the caller.
            if (!visit(element)) return;
        }
        return;
    }
    visit(value);
}

// Booleans read as 0 or 1, reals truncated, integers keep their low 32 bits; reals that no
// integer holds are refused rather than converted.
std::uint32_t json_layer_number(const nlohmann::json& value) {
    if (value.is_number_float()) {
        double real = value.get<double>();
        // Converting a real outside the 64-bit range would be undefined. The test is written in
        // the negated form so that a NaN, for which both comparisons are false, is refused too.
        if (!(real > -9223372036854775808.0 && real < 9223372036854775808.0))
            throw StoreFormatError("Layer number out of range.");
        // Going through a signed integer gives negative reals a defined result: 3.9 becomes 3, and
        // -1.5 becomes -1 and then 4294967295.
        return static_cast<std::uint32_t>(static_cast<std::int64_t>(real));
    }
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    // Unsigned values have their own branch because they may exceed the signed 64-bit range.
    // 4294967297 keeps its low 32 bits and becomes 1.
    if (value.is_number_unsigned()) return static_cast<std::uint32_t>(value.get<std::uint64_t>());
    // Negative integers end up here. So do strings, arrays and other non-numbers, for which get
    // throws.
    return static_cast<std::uint32_t>(value.get<std::int64_t>());
}

Layer json_layer(const nlohmann::json& value) {
    return Layer{json_layer_number(value.at(0)), json_layer_number(value.at(1))};
}

}  // namespace

nlohmann::json technology_to_json(Store& store, const std::shared_ptr<Technology>& technology, ErrorHandler& error) {
    // Starting from an explicit array makes an empty map come out as [] and not null. It also
    // makes push_back append a pair such as ["M1", {...}]; on a JSON object the same call would
    // add a member named M1.
    nlohmann::json layers = nlohmann::json::array();
    for (const auto& [name, spec] : technology->layers)
        layers.push_back({name, nested_to_json(store, LayerSpecType, spec, error)});
    nlohmann::json extrusion_specs = nlohmann::json::array();
    for (const auto& spec : technology->extrusion_specs)
        extrusion_specs.push_back(nested_to_json(store, ExtrusionSpecType, spec, error));
    nlohmann::json ports = nlohmann::json::array();
    for (const auto& [name, spec] : technology->ports)
        ports.push_back({name, nested_to_json(store, PortSpecType, spec, error)});
    nlohmann::json parametric_data = nullptr;
    // Without parametric data the value stays null, which the reader takes as absent. A failed
    // conversion gives up the whole technology and returns a null JSON value.
    if (technology->parametric_data &&
        !technology->parametric_data->to_json(parametric_data, store, error)) {
        error.error("Error serializing technology parametric data.");
        return nullptr;
    }
    nlohmann::json connections = nlohmann::json::array();
    // The inner lists start with numbers, not strings, so the JSON library builds nested arrays
    // such as [[1, 0], [2, 0]] and not an object.
    for (const auto& [a, b] : technology->connections)
        connections.push_back({{a.layer, a.datatype}, {b.layer, b.datatype}});
    nlohmann::json out = json_object_header(*technology);
    out["name"] = technology->name;
    out["version"] = technology->version;
    out["layers"] = std::move(layers);
    out["extrusion_specs"] = std::move(extrusion_specs);
    out["ports"] = std::move(ports);
    out["connections"] = std::move(connections);
    out["background_media"] = media_to_json(technology->background_media, store, error);
    out["parametric_data"] = std::move(parametric_data);
    return out;
}

std::shared_ptr<Technology> technology_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error) {
    if (!json_check_type(value, TechnologyType, error)) return nullptr;
    auto technology = std::make_shared<Technology>();
    technology->name = value.at("name").get<std::string>();
    technology->version = value.at("version").get<std::string>();
    for_each_element(value.at("connections"), [&](const nlohmann::json& element) {
        technology->add_connection(json_layer(element.at(0)), json_layer(element.at(1)));
        return true;
    });
    const auto& media = value.at("background_media");
    // The results of these two lookups are dropped on purpose: they throw if either key is absent,
    // before any medium is parsed.
    media.at("optical");
    media.at("electrical");
    Media background;
    // Errors already recorded on the handler stop the load here too, even if the media themselves
    // were read.
    if (!media_from_json(background, store, media, error) || error.failed()) return nullptr;
    technology->background_media = std::move(background);
    bool failed = false;
    auto read_named = [&](const char* key, std::uint8_t code, auto& map) {
        using Spec = typename std::decay_t<decltype(map)>::mapped_type::element_type;
        for_each_element(value.at(key), [&](const nlohmann::json& element) {
            auto spec = nested_from_json<Spec>(store, code, element.at(1), error);
            // The assignment sets the flag and its negation yields false, which ends the walk.
            if (!spec) return !(failed = true);
            // A name that occurs twice keeps its first spec, since emplace does not replace an
            // entry.
            map.emplace(element.at(0).get<std::string>(), std::move(spec));
            return true;
        });
    };
    read_named("layers", LayerSpecType, technology->layers);
    if (failed) return nullptr;
    for_each_element(value.at("extrusion_specs"), [&](const nlohmann::json& element) {
        auto spec = nested_from_json<ExtrusionSpec>(store, ExtrusionSpecType, element, error);
        if (!spec) return !(failed = true);
        technology->extrusion_specs.push_back(std::move(spec));
        return true;
    });
    if (failed) return nullptr;
    read_named("ports", PortSpecType, technology->ports);
    if (failed) return nullptr;
    const auto& parametric_data = value.at("parametric_data");
    if (!parametric_data.is_null()) {
        const auto& prototype = global_config.parametric_data_prototype;
        // The prototype supplies the concrete class. If none is configured, the pointer stays null
        // and stored parametric data makes the load fail below.
        if (prototype) technology->parametric_data = prototype->from_json(nlohmann::json(parametric_data), store, error);
        if (!technology->parametric_data) {
            error.error("Error parsing technology parametric data.");
            return nullptr;
        }
    }
    const auto& properties = value.at("properties");
    // A null member leaves the properties of the new technology as they were constructed.
    if (!properties.is_null()) technology->properties = properties_from_json(store, properties, error);
    return technology;
}

namespace {
JsonCodecRegistration technology_codec(TechnologyType, technology_to_json, technology_from_json);
}

}  // namespace zolt

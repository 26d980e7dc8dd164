// JSON object of models.
#include "core/base/config.h"
#include "core/base/properties.h"
#include "core/circuit/lumped_model.h"
#include "store/model_forms.h"
#include "store/store.h"

namespace zolt {

namespace {

using json = nlohmann::json;

// Registers the writer and reader for ModelType during static initialization; both are declared in
// the header, so they can be named before their definitions. On writing, the model fills the
// object and the shared fields are added on top. On reading, the configured prototype builds the
// model and the shared fields are then restored on it.
JsonCodecRegistration model_codec(ModelType, model_to_json, model_from_json);

}  // namespace

json model_to_json(Store& store, const std::shared_ptr<Model>& model, ErrorHandler& error) {
    json out = json::object();
    // The model's own keys go in first, so a shared field set below replaces a key of the same
    // name.
    if (!model->to_json(out, store, error)) {
        error.error("Error in Model serialization.");
        return json();
    }
    // Reported without stopping: the caller still gets a complete object, so a non-null result
    // does not mean the handler is empty.
    if (model->time_stepper) error.error("Time steppers cannot be stored yet.");
    out["type"] = model->type_code;
    out["type_version"] = "0.0";
    // model_from_json refuses anything but null here, and at() throws when the key is absent.
    out["time_stepper"] = nullptr;
    out["properties"] = json_properties(*model);
    auto* lumped = dynamic_cast<const LumpedModel*>(model.get());
    out["base_class"] = lumped ? "LumpedModel" : "Model";
    if (lumped) {
        json ports = json::object();
        // A complex impedance becomes [real, imaginary], so 50 ohms with no reactance is [50.0,
        // 0.0]. A grounded port gets a null reference terminal.
        for (const auto& [name, entry] : lumped->port_map)
            ports[name] = {{"signal_terminal", entry.signal},
                           {"reference_terminal", entry.grounded() ? json() : json(entry.reference)},
                           {"impedance", json::array({entry.impedance.real(), entry.impedance.imag()})}};
        out["port_map"] = std::move(ports);
    }
    return out;
}

std::shared_ptr<Model> model_from_json(Store& store, const json& value, ErrorHandler& error) {
    std::uint8_t code = json_type_code(value.at("type"));
    if (code != ModelType) {
        error.error(std::string("Expected type 'Model', found '") + store_type_name(code) + "'.");
        return nullptr;
    }
    // Without a prototype the result is null and no message is recorded.
    if (!global_config.model_prototype) return nullptr;
    auto model = global_config.model_prototype->from_json(value, store, error);
    if (!model) return nullptr;
    if (!value.at("time_stepper").is_null()) {
        error.error("Time steppers cannot be read yet.");
        return nullptr;
    }
    if (!json_read_properties(store, value, *model, error)) return nullptr;
    // A missing base_class counts as "Model", and then port_map is not looked at.
    std::string base = value.contains("base_class") ? value.at("base_class").get<std::string>() : "Model";
    if (base == "Model") return model;
    if (base != "LumpedModel") {
        error.error("Invalid model JSON: 'base_class' must be 'Model' or 'LumpedModel'.");
        return nullptr;
    }
    auto* lumped = dynamic_cast<LumpedModel*>(model.get());
    if (!lumped) {
        error.error("Invalid model JSON: base_class is 'LumpedModel', but deserialized object is not a LumpedModel.");
        return nullptr;
    }
    if (!value.contains("port_map") || !value.at("port_map").is_object()) {
        error.error("Invalid model JSON: lumped model must contain an object-valued 'port_map'.");
        return nullptr;
    }
    for (const auto& [name, item] : value.at("port_map").items()) {
        PortMapEntry entry;
        entry.signal = item.at("signal_terminal").get<std::string>();
        if (item.contains("reference_terminal") && !item.at("reference_terminal").is_null())
            entry.reference = item.at("reference_terminal").get<std::string>();
        // A bare number is accepted as a purely real impedance: 50 reads as 50 + 0i.
        const json& z = item.at("impedance");
        entry.impedance = z.is_array() ? std::complex<double>(json_get_double(z.at(0)), json_get_double(z.at(1)))
                                       : std::complex<double>(json_get_double(z), 0.0);
        // Assigns by name, so a port the prototype already put in the map is overwritten and its
        // other ports stay.
        lumped->port_map[name] = std::move(entry);
    }
    return model;
}

}  // namespace zolt

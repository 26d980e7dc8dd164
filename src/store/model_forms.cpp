/*
 * Converts models to and from JSON and a binary body by splitting the work: the shared parts are
 * handled here and the rest by the model itself. Shared are the time stepper, the properties and,
 * for a LumpedModel, the port map. On reading, the prototype in the global configuration builds
 * the object and the shared parts are then attached to it. In the binary body they precede the
 * model's own payload, so the stream must stand exactly at the payload when the prototype takes
 * over.
 */
#include "store/model_forms.h"

#include "core/base/config.h"
#include "core/circuit/lumped_model.h"
#include "store/qlf_stream.h"
#include "store/store.h"

namespace zolt {

namespace {

using json = nlohmann::json;

// Time steppers are stored by the time-domain unit; until it registers its codec, a model
// that holds one cannot be written.
bool write_model_body(std::string& out, QlfStream& file, const std::shared_ptr<BaseType>& object,
                      ErrorHandler& error) {
    auto model = std::static_pointer_cast<Model>(object);
    // The 1 is the body version. Version 1 has the lumped byte that read_model_body looks for only
    // when the stored version is not 0.
    file.write_object_header(out, object, 1, error);
    // Zero means that there is no time stepper, so the reader follows the number only when it is
    // not zero.
    write_qlf_varint(out, model->time_stepper ? file.write_base_object(
                                                    std::reinterpret_pointer_cast<BaseType>(model->time_stepper),
                                                    false, error)
                                              : 0);
    // Lumped models carry their port map ahead of the payload.
    auto* lumped = dynamic_cast<const LumpedModel*>(model.get());
    write_qlf_byte(out, lumped ? 1 : 0);
    if (lumped) {
        // The count comes first, then for each port its name, signal, reference and the impedance
        // as real and imaginary part. The reader repeats this sequence exactly.
        write_qlf_varint(out, lumped->port_map.size());
        for (const auto& [name, entry] : lumped->port_map) {
            write_qlf_string(out, name);
            write_qlf_string(out, entry.signal);
            write_qlf_string(out, entry.reference);
            write_qlf_double(out, entry.impedance.real());
            write_qlf_double(out, entry.impedance.imag());
        }
    }
    // The payload goes last and carries no length from here. Its success is the result of the
    // whole body.
    return model->write_qlf(out, file, error);
}

std::shared_ptr<BaseType> read_model_body(QlfStream& file, ErrorHandler& error) {
    std::shared_ptr<Properties> properties;
    if (!file.read_object_header(ModelType, 1, properties, error)) return nullptr;
    std::uint64_t stepper_location = qlf_read_varint(file);
    std::shared_ptr<BaseType> stepper;
    if (stepper_location != 0) {
        // A nonzero location promises a stepper, so failing to load it fails the model instead of
        // dropping the stepper silently.
        stepper = file.read_base_object(stepper_location, false, "TimeStepper", error);
        if (!stepper) return nullptr;
    }
    bool lumped = false;
    LumpedPortMap port_map;
    // The version test must come first: a version 0 body has no such byte, and reading one would
    // swallow the first byte of the payload.
    if (file.type_versions[ModelType] != 0) lumped = qlf_read_byte(file) == 1;
    if (lumped) {
        // The count is checked before the loop trusts it. The least size of an entry is 3 length
        // bytes plus two doubles of 8 bytes, 3 + 16 = 19.
        std::uint64_t count = qlf_read_varint(file);
        // Each entry: three strings of at least one length byte and two doubles.
        if (!file.check_count(count, 19)) return nullptr;
        for (std::uint64_t i = 0; i < count; ++i) {
            std::string name = qlf_read_string(file);
            PortMapEntry entry;
            entry.signal = qlf_read_string(file);
            entry.reference = qlf_read_string(file);
            // Two separate statements fix the order, real part before imaginary part, as written.
            double re = qlf_read_double(file);
            double im = qlf_read_double(file);
            entry.impedance = {re, im};
            // If a name occurs twice, the later entry replaces the earlier one.
            port_map[std::move(name)] = std::move(entry);
        }
    }
    // Must precede the call of the prototype, which goes on reading from this same stream.
    if (file.failed()) return nullptr;
    const auto& prototype = global_config.model_prototype;
    if (!prototype) {
        error.error("Models are not available.");
        return nullptr;
    }
    auto model = prototype->read_qlf(file, error);
    if (!model) return nullptr;
    // Reverses the cast made by the writer, so the two must be changed together. Without a stepper
    // the empty pointer stays empty.
    model->time_stepper = std::reinterpret_pointer_cast<TimeStepper>(stepper);
    model->properties = std::move(properties);
    if (lumped) {
        // The flag in the file and the class the prototype built are independent, so they are
        // compared here; the port map has a place only in a LumpedModel.
        auto* target = dynamic_cast<LumpedModel*>(model.get());
        if (!target) {
            error.error("Invalid QLF stream: model is marked as lumped, but deserialized object is not a LumpedModel.");
            return nullptr;
        }
        target->port_map = std::move(port_map);
    }
    return model;
}

QlfBodyRegistration qlf_registration(ModelType, write_model_body, read_model_body);
JsonCodecRegistration json_registration(ModelType, model_to_json, model_from_json);

}  // namespace

// The model fills `body` first and the common keys are set afterwards, so a key of the same name
// written by the model is replaced. On failure the result is JSON null with the error recorded.
nlohmann::json model_to_json(Store& store, const std::shared_ptr<Model>& model, ErrorHandler& error) {
    json body = json::object();
    if (!model->to_json(body, store, error)) {
        error.error("Error in Model serialization.");
        return json();
    }
    body["type"] = model->type_code;
    body["type_version"] = "0.0";
    // Starts as null and is stored even then, because model_from_json fetches "time_stepper" with
    // `at`.
    json stepper;
    if (model->time_stepper) {
        // Looked up on each call and not kept, since the codec may be registered by other code at
        // a later point.
        const JsonCodec* codec = json_codec(TimeStepperType);
        if (!codec || !codec->writer) {
            error.error("Time steppers cannot be stored yet.");
            return json();
        }
        stepper = codec->writer(store, std::reinterpret_pointer_cast<BaseType>(model->time_stepper), error);
    }
    body["time_stepper"] = std::move(stepper);
    body["properties"] = json_properties(*model);
    auto* lumped = dynamic_cast<const LumpedModel*>(model.get());
    body["base_class"] = lumped ? "LumpedModel" : "Model";
    if (lumped) {
        json ports = json::object();
        // Ports are keyed by name. A grounded one gets a null reference terminal, and an impedance
        // of 50 without imaginary part is stored as [50.0, 0.0].
        for (const auto& [name, entry] : lumped->port_map)
            ports[name] = {{"signal_terminal", entry.signal},
                           {"reference_terminal", entry.grounded() ? json() : json(entry.reference)},
                           {"impedance", json::array({entry.impedance.real(), entry.impedance.imag()})}};
        body["port_map"] = std::move(ports);
    }
    return body;
}

std::shared_ptr<Model> model_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error) {
    if (!json_check_type(value, ModelType, error)) return nullptr;
    const auto& prototype = global_config.model_prototype;
    if (!prototype) {
        error.error("Models are not available.");
        return nullptr;
    }
    // The prototype receives the whole object, as the model's own keys lie beside the common ones
    // and not in a member of their own.
    auto model = prototype->from_json(value, store, error);
    if (!model) return nullptr;
    const json& stepper = value.at("time_stepper");
    if (!stepper.is_null()) {
        const JsonCodec* codec = json_codec(TimeStepperType);
        if (codec && codec->reader)
            model->time_stepper = std::reinterpret_pointer_cast<TimeStepper>(codec->reader(store, stepper, error));
    }
    const json& properties = value.at("properties");
    if (!properties.is_null()) model->properties = properties_from_json(store, properties, error);
    // A document without "base_class" is read as a plain "Model". In that case the function
    // returns on the next line and a "port_map", if there is one, is not looked at.
    std::string base = value.contains("base_class") ? value.at("base_class").get<std::string>() : "Model";
    if (base == "Model") return model;
    if (base != "LumpedModel") {
        error.error("Invalid model JSON: 'base_class' must be 'Model' or 'LumpedModel'.");
        return nullptr;
    }
    // The name in the document says nothing about the class the prototype really built, so the
    // cast decides whether there is a port map to fill.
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
        // A missing key and a null both leave the reference empty, which matches the null written
        // for a grounded port.
        if (item.contains("reference_terminal") && !item.at("reference_terminal").is_null())
            entry.reference = item.at("reference_terminal").get<std::string>();
        const json& z = item.at("impedance");
        // Two notations are accepted: [50, 10] gives 50 + 10i, and the bare number 50 gives 50 +
        // 0i. An array with fewer than two elements throws.
        entry.impedance = z.is_array() ? std::complex<double>(json_get_double(z.at(0)), json_get_double(z.at(1)))
                                       : std::complex<double>(json_get_double(z), 0.0);
        // Replaces an entry that from_json may already have stored under this name; entries under
        // other names stay.
        lumped->port_map[name] = std::move(entry);
    }
    return model;
}

}  // namespace zolt

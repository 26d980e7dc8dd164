#include "store/model_forms.h"

#include "core/base/config.h"
#include "core/circuit/model.h"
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
    file.write_object_header(out, object, 1, error);
    write_qlf_varint(out, model->time_stepper ? file.write_base_object(
                                                    std::reinterpret_pointer_cast<BaseType>(model->time_stepper),
                                                    false, error)
                                              : 0);
    if (model->is_lumped()) {
        error.error("Lumped models cannot be stored in a qlf file yet.");
        return false;
    }
    write_qlf_byte(out, 0);
    return model->write_qlf(out, file, error);
}

std::shared_ptr<BaseType> read_model_body(QlfStream& file, ErrorHandler& error) {
    std::shared_ptr<Properties> properties;
    if (!file.read_object_header(ModelType, 1, properties, error)) return nullptr;
    std::uint64_t stepper_location = qlf_read_varint(file);
    std::shared_ptr<BaseType> stepper;
    if (stepper_location != 0) {
        stepper = file.read_base_object(stepper_location, false, "TimeStepper", error);
        if (!stepper) return nullptr;
    }
    bool lumped = false;
    if (file.type_versions[ModelType] != 0) lumped = qlf_read_byte(file) != 0;
    if (file.failed()) return nullptr;
    if (lumped) {
        error.error("Invalid QLF stream: model is marked as lumped, but deserialized object is not a LumpedModel.");
        return nullptr;
    }
    const auto& prototype = global_config.model_prototype;
    if (!prototype) {
        error.error("Models are not available.");
        return nullptr;
    }
    auto model = prototype->read_qlf(file, error);
    if (!model) return nullptr;
    model->time_stepper = std::reinterpret_pointer_cast<TimeStepper>(stepper);
    model->properties = std::move(properties);
    return model;
}

QlfBodyRegistration qlf_registration(ModelType, write_model_body, read_model_body);
JsonCodecRegistration json_registration(ModelType, model_to_json, model_from_json);

}  // namespace

nlohmann::json model_to_json(Store& store, const std::shared_ptr<Model>& model, ErrorHandler& error) {
    json body = json::object();
    if (!model->to_json(body, store, error)) {
        error.error("Error in Model serialization.");
        return json();
    }
    body["type"] = model->type_code;
    body["type_version"] = "0.0";
    json stepper;
    if (model->time_stepper) {
        const JsonCodec* codec = json_codec(TimeStepperType);
        if (!codec || !codec->writer) {
            error.error("Time steppers cannot be stored yet.");
            return json();
        }
        stepper = codec->writer(store, std::reinterpret_pointer_cast<BaseType>(model->time_stepper), error);
    }
    body["time_stepper"] = std::move(stepper);
    body["properties"] = json_properties(*model);
    body["base_class"] = model->is_lumped() ? "LumpedModel" : "Model";
    return body;
}

std::shared_ptr<Model> model_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error) {
    if (!json_check_type(value, ModelType, error)) return nullptr;
    const auto& prototype = global_config.model_prototype;
    if (!prototype) {
        error.error("Models are not available.");
        return nullptr;
    }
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
    std::string base = value.contains("base_class") ? value.at("base_class").get<std::string>() : "Model";
    if (base == "Model") return model;
    if (base == "LumpedModel") {
        error.error("Invalid model JSON: base_class is 'LumpedModel', but deserialized object is not a LumpedModel.");
        return nullptr;
    }
    error.error("Invalid model JSON: 'base_class' must be 'Model' or 'LumpedModel'.");
    return nullptr;
}

}  // namespace zolt

// Stored forms of time steppers (type code 31, body version 0): the class name and the
// recipe, written and rebuilt by the stepper class itself through the prototype.
#include "core/base/config.h"
#include "core/circuit/time_stepper.h"
#include "store/qlf_stream.h"
#include "store/store.h"
#include "store/time_forms.h"

namespace zolt {

namespace {

// The header has to come first because the reader consumes it before the prototype sees the
// stream. Success or failure is whatever the stepper's own writer reports.
bool write_time_stepper_body(std::string& out, QlfStream& file, const std::shared_ptr<BaseType>& object,
                             ErrorHandler& error) {
    file.write_object_header(out, object, 0, error);
    return std::static_pointer_cast<TimeStepper>(object)->write_qlf(out, file, error);
}

// The properties come ahead of the recipe in the stream, when no stepper exists yet, so they wait
// in a local pointer and are attached once the prototype has built the object.
std::shared_ptr<BaseType> read_time_stepper_body(QlfStream& file, ErrorHandler& error) {
    std::shared_ptr<Properties> properties;
    if (!file.read_object_header(TimeStepperType, 0, properties, error)) return nullptr;
    const std::shared_ptr<TimeStepper>& prototype = global_config.time_stepper_prototype;
    // Without a prototype nothing here can rebuild the recipe, so the read ends with an error
    // instead of a call through a null pointer.
    if (!prototype) {
        error.error("Time steppers are not available.");
        return nullptr;
    }
    std::shared_ptr<TimeStepper> stepper = prototype->read_qlf(file, error);
    if (!stepper) return nullptr;
    stepper->properties = std::move(properties);
    return stepper;
}

QlfBodyRegistration qlf_registration(TimeStepperType, write_time_stepper_body, read_time_stepper_body);

JsonCodecRegistration json_registration(TimeStepperType, time_stepper_to_json, time_stepper_from_json);

}  // namespace

nlohmann::json time_stepper_to_json(Store& store, const std::shared_ptr<TimeStepper>& stepper, ErrorHandler& error) {
    nlohmann::json out;
    // The null test comes first and short-circuits, so a missing stepper gets the same error as
    // one whose to_json fails.
    if (!stepper || !stepper->to_json(out, store, error)) {
        error.error("Error in TimeStepper serialization.");
        return nullptr;
    }
    // These three fields are set after to_json has filled the object, so they replace anything the
    // stepper stored under the same names.
    out["type"] = static_cast<unsigned>(TimeStepperType);
    out["type_version"] = "0.0";
    out["properties"] = json_properties(*stepper);
    return out;
}

std::shared_ptr<TimeStepper> time_stepper_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error) {
    if (!json_check_type(value, TimeStepperType, error)) return {};
    const std::shared_ptr<TimeStepper>& prototype = global_config.time_stepper_prototype;
    if (!prototype) {
        error.error("Time steppers are not available.");
        return {};
    }
    // The prototype receives the whole object, header fields included. The properties are then
    // read onto the new stepper, and if that fails the stepper is dropped.
    std::shared_ptr<TimeStepper> stepper = prototype->from_json(value, store, error);
    if (!stepper) return {};
    if (!json_read_properties(store, value, *stepper, error)) return {};
    return stepper;
}

std::string serialize_time_stepper_to_bytes(const std::shared_ptr<TimeStepper>& stepper, ErrorHandler& error) {
    return serialize_object_to_bytes(stepper, false, false, error);
}

}  // namespace zolt

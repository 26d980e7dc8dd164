// JSON form of random variables (type code 3) in object-store documents.
#include "core/base/config.h"
#include "core/parametric/random_variable.h"
#include "store/store.h"

namespace zolt {

// The variable's own to_json fills the fields and this function adds the keys common to stored
// objects. A null variable and a failed to_json end the same way, with an error recorded and JSON
// null returned.
nlohmann::json random_variable_to_json(const std::shared_ptr<RandomVariable>& variable, Store& store,
                                       ErrorHandler& error) {
    nlohmann::json out;
    if (!variable || !variable->to_json(out, store, error)) {
        // The first error recorded wins, so this general message shows only when to_json recorded
        // none of its own.
        error.error("Error in RandomVariable object serialization.");
        return nullptr;
    }
    // Set after to_json, so these three replace whatever it may have put under the same keys.
    out["type"] = static_cast<int>(RandomVariableType);
    out["type_version"] = "0.0";
    out["properties"] = json_properties(*variable);
    return out;
}

std::shared_ptr<RandomVariable> random_variable_from_json(const nlohmann::json& value, Store& store,
                                                          ErrorHandler& error) {
    std::uint8_t code = json_type_code(value.at("type"));
    if (code != RandomVariableType) {
        error.error(std::string("Expected type 'RandomVariable', found '") + store_type_name(code) + "'.");
        return {};
    }
    // The prototype acts as a factory whose from_json supplies the variable. Without one the
    // result is null and takes the same error path as a failed parse.
    const std::shared_ptr<RandomVariable>& prototype = global_config.random_variable_prototype;
    std::shared_ptr<RandomVariable> variable = prototype ? prototype->from_json(value, store, error) : nullptr;
    if (!variable) {
        error.error("Error in RandomVariable object deserialization.");
        return {};
    }
    if (!json_read_properties(store, value, *variable, error)) return {};
    return variable;
}

namespace {

nlohmann::json write_codec(Store& store, const std::shared_ptr<RandomVariable>& variable, ErrorHandler& error) {
    return random_variable_to_json(variable, store, error);
}

std::shared_ptr<RandomVariable> read_codec(Store& store, const nlohmann::json& value, ErrorHandler& error) {
    return random_variable_from_json(value, store, error);
}

}  // namespace

bool register_random_variable_json() {
    // A function-local static registers the codec on the first call; later calls only return true.
    static JsonCodecRegistration registration(RandomVariableType, write_codec, read_codec);
    return true;
}

}  // namespace zolt

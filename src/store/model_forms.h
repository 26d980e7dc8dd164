#pragma once
// Stored forms of circuit models (type code 24): the native-file body around the model's own
// payload (properties, time stepper, lumped flag) and the JSON object, for models held by
// components, stored Python values and store documents.
#include <memory>

#include <nlohmann/json.hpp>

#include "core/base/error_handler.h"

namespace zolt {

class Model;
class Store;

// Null after recording "Error in Model serialization.".
nlohmann::json model_to_json(Store& store, const std::shared_ptr<Model>& model, ErrorHandler& error);
std::shared_ptr<Model> model_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error);

}  // namespace zolt

#pragma once
// Stored forms of models (type code 24): the native-file body and the JSON object. The common
// parts (properties, time stepper, the port map of a lumped model) stand around the model's
// own payload, which names the model's class and its rebuild recipe.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/error_handler.h"
#include "core/circuit/model.h"

namespace zolt {

class QlfStream;
class Store;

void write_model_body(QlfStream& file, std::string& out, const std::shared_ptr<Model>& model, ErrorHandler& error);
std::shared_ptr<Model> read_model_body(QlfStream& file, ErrorHandler& error);
nlohmann::json model_to_json(Store& store, const std::shared_ptr<Model>& model, ErrorHandler& error);
std::shared_ptr<Model> model_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error);

}  // namespace zolt

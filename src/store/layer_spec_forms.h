#pragma once
// Stored forms of layer specifications: the JSON object and the native-file body.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/error_handler.h"
#include "core/technology/layer_spec.h"

namespace zolt {

class Store;
class QlfStream;

nlohmann::json layer_spec_to_json(Store& store, const std::shared_ptr<LayerSpec>& spec, ErrorHandler& error);
// Shape faults throw the JSON library's errors (the store catches them).
std::shared_ptr<LayerSpec> layer_spec_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error);
bool write_layer_spec_qlf(std::string& out, QlfStream& file, const std::shared_ptr<LayerSpec>& spec,
                          ErrorHandler& error);
std::shared_ptr<LayerSpec> read_layer_spec_qlf(QlfStream& file, ErrorHandler& error);

}  // namespace zolt

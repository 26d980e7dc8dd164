#pragma once
// Stored forms of extrusion specifications: the JSON object (mask and media inline) and
// the native-file body (the mask and the media by file location).
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/error_handler.h"
#include "core/technology/extrusion_spec.h"

namespace zolt {

class Store;
class QlfStream;

nlohmann::json extrusion_spec_to_json(Store& store, const std::shared_ptr<ExtrusionSpec>& spec, ErrorHandler& error);
std::shared_ptr<ExtrusionSpec> extrusion_spec_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error);
bool write_extrusion_spec_qlf(std::string& out, QlfStream& file, const std::shared_ptr<ExtrusionSpec>& spec,
                              ErrorHandler& error);
std::shared_ptr<ExtrusionSpec> read_extrusion_spec_qlf(QlfStream& file, ErrorHandler& error);

}  // namespace zolt

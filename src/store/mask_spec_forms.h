#pragma once
// Stored forms of mask specifications: the JSON object (operands inline as fields objects)
// and the native-file body (operands inline as nested bodies).
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/error_handler.h"
#include "core/technology/mask_spec.h"

namespace zolt {

class Store;
class QlfStream;
class QlfReader;

nlohmann::json mask_spec_fields_to_json(const MaskSpec& mask);
nlohmann::json mask_spec_to_json(Store& store, const std::shared_ptr<MaskSpec>& mask, ErrorHandler& error);
// Fills every field; throws the JSON library's errors, and StoreFormatError beyond the depth limit.
void mask_spec_fields_from_json(const nlohmann::json& value, MaskSpec& mask, unsigned depth = 0);
std::string mask_too_deep_json();
std::shared_ptr<MaskSpec> mask_spec_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error);

void write_mask_spec_body(std::string& out, const MaskSpec& mask);
bool write_mask_spec_qlf(std::string& out, QlfStream& file, const std::shared_ptr<MaskSpec>& mask,
                         ErrorHandler& error);
// Reads one node at the cursor; faults are recorded (the result is then a bounds mask).
MaskSpec read_mask_spec_body(QlfReader& reader, ErrorHandler& error, unsigned depth = 0);
std::shared_ptr<MaskSpec> read_mask_spec_qlf(QlfStream& file, ErrorHandler& error);

}  // namespace zolt

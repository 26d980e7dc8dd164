#pragma once
// Stored forms of components, references and labels: JSON objects (components and the
// components placed by references are stored by identifier, everything else inline) and
// native-file bodies (type codes 26, 25 and 19), registered with the store and the file.
#include <memory>

#include <nlohmann/json.hpp>

#include "core/base/error_handler.h"
#include "core/geometry/vector.h"

namespace zolt {

class Component;
class Label;
class Reference;
class Store;

nlohmann::json label_to_json(Store& store, const std::shared_ptr<Label>& label, ErrorHandler& error);
std::shared_ptr<Label> label_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error);
// Null after recording "Error serializing reference update kwargs.".
nlohmann::json reference_to_json(Store& store, const std::shared_ptr<Reference>& reference, ErrorHandler& error);
std::shared_ptr<Reference> reference_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error);
nlohmann::json component_to_json(Store& store, const std::shared_ptr<Component>& component, ErrorHandler& error);
std::shared_ptr<Component> component_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error);

// Coordinates beyond the database range never come from a writer.
bool coordinate_in_range(const IntVector& point);
// [x, y] of signed integers within the database range (StoreFormatError otherwise).
IntVector json_point(const nlohmann::json& value);

}  // namespace zolt

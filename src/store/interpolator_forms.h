#pragma once
// Stored forms of the interpolator: the native-file body (type code 32, body version 2)
// and the JSON object of the object store.
#include <memory>

#include <nlohmann/json.hpp>

#include "core/base/error_handler.h"
#include "core/paths/interpolator.h"

namespace zolt {

class Store;

// JSON object with "coords", "extrapolation", "method", "parameter_names", "properties",
// "scalar_value", "type", "type_version", "x" and "y".
nlohmann::json interpolator_to_json(Store& store, const std::shared_ptr<Interpolator>& interpolator,
                                    ErrorHandler& error);
// A new interpolator, or empty after recording an error; malformed shapes throw the JSON
// library's errors (the store's add and load operations catch them).
std::shared_ptr<Interpolator> interpolator_from_json(Store& store, const nlohmann::json& value,
                                                     ErrorHandler& error);
// The method of a JSON value; anything that is not one of the six texts gives linear.
InterpolationMethod interpolator_method_from_json(const nlohmann::json& value);

}  // namespace zolt

#pragma once
// Stored forms of port specifications: the JSON object (inline in technologies, ports and
// store documents) and the native-file body (type code 10, registered with the native file).
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/error_handler.h"
#include "core/technology/port_spec.h"

namespace zolt {

class Store;

// The thirteen-member specification object.
nlohmann::json port_spec_to_json(Store& store, const std::shared_ptr<PortSpec>& port_spec, ErrorHandler& error);
// {"layer": [l, d], "offset": o, "width": w}.
nlohmann::json path_profile_to_json(const PathProfile& profile);
// A new specification, or empty after recording a type mismatch; faults of shape throw the
// JSON library's errors.
std::shared_ptr<PortSpec> port_spec_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error);

// [[x, y], ...] of integers.
std::vector<IntVector> json_to_int_points(const nlohmann::json& value);

}  // namespace zolt

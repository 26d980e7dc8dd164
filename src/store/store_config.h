#pragma once
// The writer of the configuration record ("config") of store documents. The binding side
// installs the full writer (it knows the Python-backed default dictionaries and the
// technology's identifier); the core default writes the numeric settings and the defaults
// it can reach through the core interfaces alone, so core tests can write documents.
#include <nlohmann/json.hpp>

#include "core/base/error_handler.h"

namespace zolt {

class Store;

// Fills `out` with the configuration record; false (with an error recorded) when it cannot
// be made, in which case no document is written.
using StoreConfigWriter = bool (*)(nlohmann::json& out, Store& store, ErrorHandler& error);

StoreConfigWriter store_config_writer();
void set_store_config_writer(StoreConfigWriter writer);

// The core default: "grid", "tolerance", "mesh_refinement", "default_technology" null and the
// JSON forms of the two default dictionaries when set (null otherwise).
bool core_config_to_json(nlohmann::json& out, Store& store, ErrorHandler& error);

}  // namespace zolt

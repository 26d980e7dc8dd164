#pragma once
// The configuration that travels with stored files: grid, tolerance, mesh refinement, default
// technology, default time steppers and default keyword arguments of global_config.
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/error_handler.h"
#include "python/base/python.h"

namespace zolt {
class AbstractQlfStream;
class QlfStream;
class Store;
}

namespace quarvane {

// Native files: builds the configuration record of a write stream (its objects are written
// to the file, not explicit). Installed as the stream's config writer at load time. False
// (with a Python error set or the reason in `error`) when a default cannot be stored.
bool config_write_qlf(std::string& config, zolt::QlfStream& file, zolt::ErrorHandler& error);

// Native files: a new dict {"grid", "tolerance", "mesh_refinement", "default_technology",
// "default_time_steppers", "default_kwargs"} read from the stream's configuration record,
// applied to global_config first when `set_config`. Null with the error in `error` or a
// Python error set.
PyObject* config_record_to_dict(zolt::QlfStream& file, bool set_config, zolt::ErrorHandler& error);

// Files of versions 1 to 6: the dict {"grid", "tolerance"} of their header values, copied
// into global_config when `set_config`; None (new reference) for streams without them.
PyObject* legacy_config_to_dict(const zolt::AbstractQlfStream& stream, bool set_config);

// Store documents: fills `out` with the "config" object (the default technology is stored
// into the document, not at top level). False with an error in `error` (a Python error may be
// pending too); the document is then not written. Installed as the store's config writer.
bool config_to_json(nlohmann::json& out, zolt::Store& store, zolt::ErrorHandler& error);

// Store documents: a new dict of the entries present in the stored "config" object (empty
// when it is not an object), applied to global_config as they are read when `set_config`.
// Null with the error in `error` or a Python error set.
PyObject* apply_config_record(const nlohmann::json& config, zolt::Store& store, bool set_config,
                              zolt::ErrorHandler& error);

}  // namespace quarvane

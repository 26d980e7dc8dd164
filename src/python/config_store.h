#pragma once
// The configuration that travels with stored files: grid, tolerance, mesh refinement, default
// technology, default time steppers and default keyword arguments of global_config.
#include <string>

#include "core/error_handler.h"
#include "python/python.h"

namespace zolt {
class QlfStream;
}

namespace quarvane {

// Native files: builds the configuration record of a write stream (its objects are written
// to the file, not explicit). Installed as the stream's config writer at load time.
void config_write_qlf(std::string& config, zolt::QlfStream& file, zolt::ErrorHandler& error);

// Native files: a new dict {"grid", "tolerance", "mesh_refinement", "default_technology",
// "default_time_steppers", "default_kwargs"} read from the stream's configuration record,
// applied to global_config first when `set_config`. Null with the error in `error` or a
// Python error set.
PyObject* config_record_to_dict(zolt::QlfStream& file, bool set_config, zolt::ErrorHandler& error);

}  // namespace quarvane

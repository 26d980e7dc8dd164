/*
 * Builds the configuration record from global_config and holds the function pointer through which
 * callers obtain the writer. The pointer is one variable shared by the process: it starts as
 * core_config_to_json, and a replacement stays in force until the next call of the setter. The
 * conversion gathers its values in a local record and moves it to the caller at the end, so a
 * failure leaves `out` as it was.
 */
#include "store/store_config.h"

#include "core/base/config.h"
#include "core/base/native.h"
#include "store/store.h"

namespace zolt {

namespace {

// A function-local static is initialised on first use, so an installer that runs during static
// initialisation still finds it ready.
StoreConfigWriter& writer_slot() {
    static StoreConfigWriter writer = core_config_to_json;
    return writer;
}

// A configured dictionary in its value form; null when none is set.
bool native_value_json(const std::shared_ptr<Native>& native, nlohmann::json& out, Store& store, ErrorHandler& error) {
    if (!native) {
        out = nullptr;
        return true;
    }
    return native->to_json(out, store, error);
}

}  // namespace

StoreConfigWriter store_config_writer() { return writer_slot(); }

// Passing null restores the core default.
void set_store_config_writer(StoreConfigWriter writer) { writer_slot() = writer ? writer : core_config_to_json; }

bool core_config_to_json(nlohmann::json& out, Store& store, ErrorHandler& error) {
    try {
        nlohmann::json record = nlohmann::json::object();
        nlohmann::json steppers, kwargs;
        if (!native_value_json(global_config.default_time_steppers, steppers, store, error)) {
            error.error("Error converting 'default_time_steppers'");
            return false;
        }
        if (!native_value_json(global_config.default_kwargs, kwargs, store, error)) {
            error.error("Error converting 'default_kwargs'");
            return false;
        }
        record["default_kwargs"] = std::move(kwargs);
        record["default_technology"] = nullptr;
        record["default_time_steppers"] = std::move(steppers);
        record["grid"] = global_config.grid;
        record["mesh_refinement"] = global_config.default_mesh_refinement;
        record["tolerance"] = global_config.tolerance;
        out = std::move(record);
        return true;
    } catch (const std::exception& e) {
        error.error(e.what());
        return false;
    }
}

}  // namespace zolt

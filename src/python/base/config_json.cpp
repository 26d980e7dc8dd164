// The configuration record of store documents ("config"): written from global_config when a
// document is closed, read back into a dict (and optionally into global_config) on import.
#include <cmath>

#include "core/base/config.h"
#include "python/base/config_store.h"
#include "python/base/py_native.h"
#include "python/base/py_ref.h"
#include "python/base/wrapper.h"
#include "store/store.h"
#include "store/store_config.h"

#if __has_include("core/technology/technology.h")
#include "core/technology/technology.h"
#define QUARVANE_STORE_HAS_TECHNOLOGY 1
#endif

namespace quarvane {

namespace {

using json = nlohmann::json;

std::shared_ptr<zolt::BaseType> default_technology_object() {
#ifdef QUARVANE_STORE_HAS_TECHNOLOGY
    return global_config.default_technology;
#else
    return {};
#endif
}

bool set_default_technology(const std::shared_ptr<zolt::BaseType>& object) {
#ifdef QUARVANE_STORE_HAS_TECHNOLOGY
    auto technology = std::dynamic_pointer_cast<zolt::Technology>(object);
    if (!technology) return false;
    global_config.default_technology = std::move(technology);
    return true;
#else
    (void)object;
    return false;
#endif
}

bool dictionary_json(const std::shared_ptr<zolt::Native>& holder, json& out, zolt::Store& store,
                     zolt::ErrorHandler& error) {
    if (!holder) {
        out = nullptr;
        return true;
    }
    return holder->to_json(out, store, error);
}

// Stored grid and tolerance: an integer, or a real truncated toward zero when it fits.
std::int64_t stored_length(const json& value) {
    if (!value.is_number()) throw zolt::StoreFormatError(std::string("type must be number, but is ") + value.type_name());
    return zolt::json_get_int64(value);
}

// Reads one of the two default dictionaries; null after recording the reason.
std::shared_ptr<PyNative> read_dictionary(const json& value, zolt::Store& store, const char* read_message,
                                          const char* kind_message, zolt::ErrorHandler& error) {
    const auto& prototype = global_config.native_prototype;
    std::shared_ptr<PyNative> holder =
        prototype ? as_py_native(prototype->from_json(value, store, error)) : std::shared_ptr<PyNative>();
    if (!holder || !holder->object()) {
        error.error(read_message);
        return {};
    }
    if (!PyDict_Check(holder->object())) {
        error.error(kind_message);
        return {};
    }
    return holder;
}

struct ConfigWriterInstall {
    ConfigWriterInstall() { zolt::set_store_config_writer(config_to_json); }
} config_writer_install;

}  // namespace

bool config_to_json(nlohmann::json& out, zolt::Store& store, zolt::ErrorHandler& error) {
    try {
        json record = json::object();
        auto technology = default_technology_object();
        record["default_technology"] =
            technology ? json(zolt::store_add_object(store, technology, false, error)) : json(nullptr);
        json steppers, kwargs;
        if (!dictionary_json(global_config.default_time_steppers, steppers, store, error)) {
            error.error("Error converting 'default_time_steppers'");
            return false;
        }
        if (!dictionary_json(global_config.default_kwargs, kwargs, store, error)) {
            error.error("Error converting 'default_kwargs'");
            return false;
        }
        record["default_time_steppers"] = std::move(steppers);
        record["default_kwargs"] = std::move(kwargs);
        record["grid"] = global_config.grid;
        record["tolerance"] = global_config.tolerance;
        record["mesh_refinement"] = global_config.default_mesh_refinement;
        out = std::move(record);
        return true;
    } catch (const std::exception& e) {
        error.error(e.what());
        return false;
    }
}

PyObject* apply_config_record(const nlohmann::json& config, zolt::Store& store, bool set_config,
                              zolt::ErrorHandler& error) {
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    if (!config.is_object()) return dict.release();
    // Takes over `value`, a new reference.
    auto add = [&](const char* key, PyObject* value) {
        PyRef held(value);
        return held && PyDict_SetItemString(dict.borrow(), key, held.borrow()) == 0;
    };
    try {
        if (config.contains("grid")) {
            std::int64_t grid = std::max<std::int64_t>(stored_length(config["grid"]), 4);
            if (set_config) global_config.grid = grid;
            if (!add("grid", PyFloat_FromDouble(static_cast<double>(grid) / zolt::db_per_unit))) return nullptr;
        }
        if (config.contains("tolerance")) {
            std::int64_t tolerance = stored_length(config["tolerance"]);
            if (tolerance < 1) tolerance = 500;
            if (set_config) global_config.tolerance = tolerance;
            if (!add("tolerance", PyFloat_FromDouble(static_cast<double>(tolerance) / zolt::db_per_unit)))
                return nullptr;
        }
        if (config.contains("mesh_refinement")) {
            double refinement = zolt::json_get_double(config["mesh_refinement"]);
            if (refinement <= 0) refinement = 20.0;
            if (set_config) global_config.default_mesh_refinement = refinement;
            if (!add("mesh_refinement", PyFloat_FromDouble(refinement))) return nullptr;
        }
        if (config.contains("default_technology") && !config["default_technology"].is_null()) {
            std::string id = config["default_technology"].get<std::string>();
            auto technology = zolt::store_load_object(store, zolt::TechnologyType, id, true, "Technology", error);
            if (!technology) return nullptr;
            if (set_config) set_default_technology(technology);
            PyObject* wrapper = wrap_object(technology);
            if (!wrapper) {
                if (!PyErr_Occurred())
                    PyErr_Format(PyExc_TypeError, "Invalid object type found: %d.", int(technology->type_code));
                return nullptr;
            }
            if (!add("default_technology", wrapper)) return nullptr;
        }
        if (config.contains("default_time_steppers")) {
            auto holder = read_dictionary(config["default_time_steppers"], store, "Error de-serializing time steppers",
                                          "'default_time_steppers' must be a dictionary.", error);
            if (!holder) return nullptr;
            if (set_config) global_config.default_time_steppers = holder;
            if (!add("default_time_steppers", Py_NewRef(holder->object()))) return nullptr;
        }
        if (config.contains("default_kwargs")) {
            auto holder = read_dictionary(config["default_kwargs"], store, "Error de-serializing default kwargs",
                                          "'default_kwargs' must be a dictionary.", error);
            if (!holder) return nullptr;
            if (set_config) global_config.default_kwargs = holder;
            if (!add("default_kwargs", Py_NewRef(holder->object()))) return nullptr;
        }
        return dict.release();
    } catch (const std::exception& e) {
        error.error(e.what());
    }
    return nullptr;
}

}  // namespace quarvane

// The configuration record of native object files.
#include "core/base/config.h"
#include "core/base/native.h"
#include "core/technology/technology.h"
#include "python/base/config_store.h"
#include "python/base/py_native.h"
#include "python/base/py_ref.h"
#include "python/base/wrapper.h"
#include "store/qlf_stream.h"

namespace quarvane {

namespace {

// The cast gives null both for a null object and for an object of another type, so the caller
// looks at the uncast pointer to tell the two apart.
std::shared_ptr<zolt::Technology> as_technology(const std::shared_ptr<zolt::BaseType>& object) {
    return std::dynamic_pointer_cast<zolt::Technology>(object);
}

// Constructing the one static instance is what registers config_write_qlf; nothing in this file
// calls that function directly.
struct Installer {
    Installer() { zolt::set_qlf_config_writer(config_write_qlf); }
} installer;

}  // namespace

// The record carries no tags or field lengths, so the order and encoding here must match the reads
// in config_record_to_dict: two signed varints, one double, then three plain varints. Changing one
// side alone shifts the fields after it.
bool config_write_qlf(std::string& config, zolt::QlfStream& file, zolt::ErrorHandler& error) {
    const auto& settings = global_config;
    std::string record;
    zolt::write_qlf_signed_varint(record, settings.grid);
    zolt::write_qlf_signed_varint(record, settings.tolerance);
    zolt::write_qlf_double(record, settings.default_mesh_refinement);
    // The objects go into the file itself and the record keeps just the numbers returned for them.
    // Zero stands for no object, which is acceptable only when the setting itself is null; the
    // return expression tests that for the three defaults.
    std::uint64_t technology = file.write_object(settings.default_technology, false, error);
    std::uint64_t steppers = file.write_object(settings.default_time_steppers, false, error);
    std::uint64_t kwargs = file.write_object(settings.default_kwargs, false, error);
    zolt::write_qlf_varint(record, technology);
    zolt::write_qlf_varint(record, steppers);
    zolt::write_qlf_varint(record, kwargs);
    config = std::move(record);
    // A default that could not be stored would make the file unreadable.
    return !PyErr_Occurred() && (technology || !settings.default_technology) &&
           (steppers || !settings.default_time_steppers) && (kwargs || !settings.default_kwargs);
}

PyObject* config_record_to_dict(zolt::QlfStream& file, bool set_config, zolt::ErrorHandler& error) {
    const std::string& text = file.config_text;
    zolt::QlfReader reader(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    std::int64_t grid = zolt::qlf_read_signed_varint(reader);
    std::int64_t tolerance = zolt::qlf_read_signed_varint(reader);
    double mesh_refinement = zolt::qlf_read_double(reader);
    std::uint64_t technology_location = zolt::qlf_read_varint(reader);
    std::uint64_t steppers_location = zolt::qlf_read_varint(reader);
    std::uint64_t kwargs_location = zolt::qlf_read_varint(reader);
    // Failure is tested once, after the six reads and before a value is used, so a damaged record
    // leaves global_config untouched.
    if (reader.failed()) {
        // A record shorter than its six fields: the file is damaged.
        error.error("Invalid configuration record in qlf stream: corrupted or invalid file.");
        return nullptr;
    }
    // Unusable stored values are replaced before they are applied or returned: a grid of 0 or 3
    // becomes 4, a tolerance of 0 becomes 500, and a tolerance of 1 stays as it is.
    if (grid < 4) grid = 4;
    if (tolerance <= 0) tolerance = 500;
    if (mesh_refinement <= 0) mesh_refinement = 20.0;
    auto& settings = global_config;
    if (set_config) {
        settings.grid = grid;
        settings.tolerance = tolerance;
        settings.default_mesh_refinement = mesh_refinement;
    }

    auto technology_object = file.read_base_object(technology_location, false, "Technology", error);
    auto technology = as_technology(technology_object);
    // Location 0 means that no technology was stored, which is not an error. With another
    // location, a message is added here only if an object was read but has the wrong type.
    if (technology_location != 0 && !technology) {
        if (technology_object) error.error("Invalid default technology in qlf stream.");
        return nullptr;
    }
    // A file without a technology keeps the current default in global_config, although the
    // returned dict then says None.
    if (set_config && technology) settings.default_technology = technology;

    auto steppers = file.read_object<zolt::Native>(steppers_location, true, nullptr, error);
    // Unlike the technology, a null result is a failure here whatever the location was, and the
    // same holds for the kwargs below.
    if (!steppers) {
        error.error("Error de-serializing time steppers");
        return nullptr;
    }
    if (set_config) settings.default_time_steppers = steppers;
    auto kwargs = file.read_object<zolt::Native>(kwargs_location, true, nullptr, error);
    if (!kwargs) {
        error.error("Error de-serializing default kwargs");
        return nullptr;
    }
    if (set_config) settings.default_kwargs = kwargs;

    // PyRef owns this reference so that the early returns below release it.
    PyRef technology_python;
    if (technology) {
        technology_python.reset(wrap_object(technology_object));
        if (!technology_python) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Technology objects are not available.");
            return nullptr;
        }
    } else {
        technology_python.reset(Py_NewRef(Py_None));
    }
    PyObject* steppers_python = native_python_object(steppers.get(), false);
    // The kwargs are converted only once the steppers have succeeded, so the single null test
    // below covers both.
    PyObject* kwargs_python = steppers_python ? native_python_object(kwargs.get(), false) : nullptr;
    if (!kwargs_python) return nullptr;
    // "N" hands the released technology reference over to the dict, while "O" makes the dict take
    // references of its own to the other two.
    return Py_BuildValue("{s:d,s:d,s:d,s:N,s:O,s:O}", "grid", grid / zolt::db_per_unit, "tolerance",
                         tolerance / zolt::db_per_unit, "mesh_refinement", mesh_refinement, "default_technology",
                         technology_python.release(), "default_time_steppers", steppers_python, "default_kwargs",
                         kwargs_python);
}

PyObject* legacy_config_to_dict(const zolt::AbstractQlfStream& stream, bool set_config) {
    std::int64_t grid = 0, tolerance = 0;
    // Leaves before global_config is touched. Values that are present are used as stored, without
    // the replacements made in config_record_to_dict.
    if (!stream.stored_grid_and_tolerance(grid, tolerance)) Py_RETURN_NONE;
    if (set_config) {
        global_config.grid = grid;
        global_config.tolerance = tolerance;
    }
    return Py_BuildValue("{s:d,s:d}", "grid", grid / zolt::db_per_unit, "tolerance", tolerance / zolt::db_per_unit);
}

}  // namespace quarvane

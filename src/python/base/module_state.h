#pragma once
// Process-wide Python state of the module, made by the initialiser.
#include <memory>

#include "python/base/py_ref.h"
#include "python/base/python.h"

namespace zolt {
class Technology;
}

namespace quarvane {

// The technology registry is borrowed from the module; the other three are the dictionaries
// made at start-up, each with a reference of its own.
extern PyObject* technology_registry;
extern PyObject* model_registry;
extern PyObject* time_stepper_registry;
extern PyObject* component_registry;
// Strong references to re.Pattern and re.compile, for stored regular expressions.
extern PyObject* re_pattern_type;
extern PyObject* re_compile;
// The single Config instance.
extern PyObject* config_object;
extern unsigned numpy_feature_version;

// Objects of the surrounding Python package, fetched on first use, all or none.
struct PackageHelpers {
    PyObject* tree = nullptr;
    PyObject* layer_table = nullptr;
    PyObject* extrusion_table = nullptr;
    PyObject* port_spec_table = nullptr;
    PyObject* simvra_from_bytes = nullptr;
    PyObject* simvra_to_bytes = nullptr;
    PyObject* simvra_to_str = nullptr;
};
extern PackageHelpers package_helpers;
// True when all seven are held; otherwise false with the import's or the last attribute's error.
bool import_package_helpers();

// The Python Technology of `global_config.default_technology`, made from the basic
// technology (with a one-time RuntimeWarning) when none is set. New reference, or null with
// a Python error. Every binding that takes an optional technology calls it when none is given.
PyObject* config_default_technology();

// The entry `key` of config.default_kwargs, looked up first in the dict under `group` (when
// `group` is not null and that entry is a dict), then at the top level. New reference; when
// missing, null with RuntimeError if `required`, else null with no error pending.
PyObject* get_default_kwarg(const char* key, const char* group, bool required);

// The get-or-create of the Technology type (defined by the technology binding).
PyObject* wrap_technology(const std::shared_ptr<zolt::Technology>& technology);

// Replaces (and releases) the prototype held before, as a re-import would.
template <class Prototype, class Member>
bool install_prototype(Member& member) {
    return guarded_run([&] { member = std::make_shared<Prototype>(); });
}

// Start-up steps owned by other units.
bool create_prototypes();           // the seven Python-backed class prototypes
bool install_model_prototype();      // PyModel, by the model unit
bool install_time_stepper_prototype();  // PyTimeStepper, by the time-stepper unit
bool install_parametric_prototypes();   // random variables, parametric data, update keywords
bool create_config_dictionaries();  // default_time_steppers and default_kwargs
bool import_simvra_classes();       // the solver bridge

}  // namespace quarvane

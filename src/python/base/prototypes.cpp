// Prototypes of the Python-backed core classes and the configuration dictionaries.
// Readers of stored objects build every object of these classes through the prototype's
// factory operations, so the core never names a concrete Python-backed class.
#include <new>

#include "core/base/config.h"
#include "python/base/module_state.h"
#include "python/hierarchy/py_model.h"
#include "python/base/py_native.h"
#include "python/parametric/py_parametric.h"
#include "python/base/py_ref.h"
#include "python/circuit/py_time_stepper.h"
#include "python/parametric/random_variable_object.h"
#include "python/base/simvra_media.h"

namespace quarvane {

namespace {

// Replaces (and releases) the prototype held before, as a re-import would.
template <class Prototype, class Member>
bool install(Member& member) {
    if (!guarded_run([&] { member = std::make_shared<Prototype>(); })) return false;
    return true;
}

}  // namespace

// One line per prototype, in start-up order; a subsystem adds its line when its class lands.
// medium_prototype (SimvraBaseModel), model_prototype (PyModel), time_stepper_prototype
// (PyTimeStepper), random_variable_prototype (PyRandomVariable), parametric_data_prototype
// (PyParametricData) and update_kwargs_prototype (PyUpdateKwargs) follow native_prototype.
bool create_prototypes() {
    auto& config = global_config;
    if (!install<PyNative>(config.native_prototype)) return false;
    if (!install<SimvraBaseModel>(config.medium_prototype)) return false;
    if (!install<PyModel>(config.model_prototype)) return false;
    if (!install<PyTimeStepper>(config.time_stepper_prototype)) return false;
    if (!install<PyRandomVariable>(config.random_variable_prototype)) return false;
    if (!install<PyParametricData>(config.parametric_data_prototype)) return false;
    if (!install<PyUpdateKwargs>(config.update_kwargs_prototype)) return false;
    return true;
}

bool create_config_dictionaries() {
    for (auto* member : {&global_config.default_time_steppers, &global_config.default_kwargs}) {
        PyObject* dict = PyDict_New();
        if (!dict) return false;
        auto holder = make_py_native(dict);
        Py_DECREF(dict);
        if (!holder) return false;
        *member = std::move(holder);
    }
    return true;
}

}  // namespace quarvane

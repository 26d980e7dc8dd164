// Prototypes of the Python-backed core classes and the configuration dictionaries.
// Readers of stored objects build every object of these classes through the prototype's
// factory operations, so the core never names a concrete Python-backed class.
#include <new>

#include "core/base/config.h"
#include "python/base/module_state.h"
#include "python/base/py_native.h"
#include "python/base/py_ref.h"
#include "python/base/simvra_media.h"

namespace quarvane {

// One line per prototype, in start-up order: native_prototype (PyNative), medium_prototype
// (SimvraBaseModel), model_prototype (PyModel), time_stepper_prototype (PyTimeStepper), then
// random_variable_prototype (PyRandomVariable), parametric_data_prototype (PyParametricData)
// and update_kwargs_prototype (PyUpdateKwargs). The classes of the families above this one
// install their own, so that this unit names none of them.
bool create_prototypes() {
    auto& config = global_config;
    if (!install_prototype<PyNative>(config.native_prototype)) return false;
    if (!install_prototype<SimvraBaseModel>(config.medium_prototype)) return false;
    if (!install_model_prototype()) return false;
    if (!install_time_stepper_prototype()) return false;
    return install_parametric_prototypes();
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

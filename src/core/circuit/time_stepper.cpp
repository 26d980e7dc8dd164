// The abstract time stepper's own part: its type code and the recipe it carries.
#include "core/circuit/time_stepper.h"

#include "core/base/copy_memo.h"
#include "core/circuit/model.h"
#include "core/hierarchy/component.h"
#include "core/parametric/parametric.h"

namespace zolt {

TimeStepper::TimeStepper() : BaseType(TimeStepperType) {}

TimeStepper::~TimeStepper() = default;

std::shared_ptr<TimeStepper> model_setup_time_stepper(Model& model, Component& component, double time_step,
                                                      double carrier_frequency, bool show_progress, _object* kwargs,
                                                      ErrorHandler& error) {
    std::shared_ptr<TimeStepper> stepper = model.time_stepper ? model.time_stepper : model.default_time_stepper();
    if (!stepper) {
        error.error("No default time stepper provided.");
        return nullptr;
    }
    // The stored stepper is never set up itself: every set-up works on its own copy.
    CopyMemo memo;
    std::shared_ptr<TimeStepper> copy = stepper->copy(false, memo);
    copy_memo_destroy(memo);
    if (!copy) return nullptr;
    if (!copy->setup(component, show_progress, kwargs, time_step, carrier_frequency)) return nullptr;
    return copy;
}

std::shared_ptr<TimeStepper> component_setup_time_stepper(Component& component, bool show_progress, _object* kwargs,
                                                          ErrorHandler& error, double time_step,
                                                          double carrier_frequency) {
    constexpr double threshold = 6e12;
    bool electrical = carrier_frequency > 0.0 ? carrier_frequency < threshold : 1.0 / time_step < threshold;
    std::shared_ptr<Model> model = component.active_model(electrical);
    if (!model) {
        error.error(electrical ? "No active electrical model found in component '" + component.name + "'."
                               : "No active model found in component '" + component.name + "'.");
        return nullptr;
    }
    return model_setup_time_stepper(*model, component, time_step, carrier_frequency, show_progress, kwargs, error);
}

}  // namespace zolt

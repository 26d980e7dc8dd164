// The abstract time stepper's own part: its type code and the recipe it carries.
#include "core/circuit/time_stepper.h"

#include "core/parametric/parametric.h"

namespace zolt {

TimeStepper::TimeStepper() : BaseType(TimeStepperType) {}

TimeStepper::~TimeStepper() = default;

}  // namespace zolt

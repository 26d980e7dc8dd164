#pragma once
// PyTimeStepper, the time stepper backed by an instance of a Python TimeStepper subclass,
// the Python type's record, the class registry and the stepping loop shared by
// TimeStepper.step and TimeDomainModel.step.
//
// Ownership: the stepper holds a strong reference to its Python object (its back-pointer)
// and the Python object holds a share of the stepper. The Python type takes part in the
// cycle collector, which sees the pair as one cycle while no core holder shares the stepper.
#include <memory>
#include <string>

#include "core/circuit/time_series.h"
#include "core/circuit/time_stepper.h"
#include "python/base/wrapper.h"

namespace zolt {
class Component;
}

namespace quarvane {

class PyTimeStepper : public zolt::TimeStepper {
public:
    PyTimeStepper() = default;
    // Drops the Python object (taking the interpreter lock) unless the interpreter is finalising.
    ~PyTimeStepper() override;

    std::string to_string(bool full) const override;
    std::shared_ptr<zolt::TimeStepper> copy(bool deep, zolt::CopyMemo& memo) const override;
    bool setup(zolt::BaseType& component, bool show_progress, _object* kwargs, double time_step,
               double carrier_frequency) override;
    bool equals(const std::shared_ptr<zolt::TimeStepper>& other, zolt::ErrorHandler& error) const override;
    bool write_qlf(std::string& out, zolt::QlfStream& file, zolt::ErrorHandler& error) const override;
    std::shared_ptr<zolt::TimeStepper> read_qlf(zolt::QlfStream& file, zolt::ErrorHandler& error) const override;
    bool to_json(nlohmann::json& out, zolt::Store& store, zolt::ErrorHandler& error) const override;
    std::shared_ptr<zolt::TimeStepper> from_json(const nlohmann::json& value, zolt::Store& store,
                                                 zolt::ErrorHandler& error) const override;

    PyObject* object() const { return reinterpret_cast<PyObject*>(python_object); }
};

using TimeStepperObject = Wrapper<zolt::TimeStepper>;

// The stepper's own Python object (new reference); RuntimeError "Missing time stepper
// class." when it has none.
PyObject* wrap_time_stepper(const std::shared_ptr<zolt::TimeStepper>& stepper);

// The registry dictionary made at module start (new reference), whatever the module attribute
// `_time_stepper_registry` is bound to now.
PyObject* time_stepper_registry_dict();

// `__class__.__name__` of the stepper's Python object; empty with an error pending.
std::string time_stepper_class_name(const zolt::TimeStepper& stepper);

// A new stepper of the registered class `name`, called with the recipe's keyword arguments;
// empty with a Python error pending.
std::shared_ptr<zolt::TimeStepper> time_stepper_from_registry(const std::string& name,
                                                              const std::shared_ptr<zolt::ParametricData>& recipe);

// A native stepping path for objects whose `step_single` is a known built-in method: the loop
// then calls `step` in place of the Python method, with the same arrays and results.
struct DirectStepper {
    bool (*applies)(PyObject* object, PyObject* step_single);
    // One sample with update_state set; false with a Python error pending.
    bool (*step)(PyObject* object, const std::complex<double>* inputs, std::complex<double>* outputs);
};

// Calls `object.step_single` once per column of `inputs`, routing keys through
// `object.keys`; a new TimeSeries of the outputs, or null with an error pending.
PyObject* run_time_stepper_loop(PyObject* object, const zolt::TimeSeries& inputs, bool show_progress,
                                const DirectStepper* direct = nullptr);

// A shallow copy of a model's stepper (a fresh copy memo), set up for the component: the
// stored stepper itself is never set up. Empty with a Python error pending. The model unit
// chooses the stepper (the model's own or its default) and calls this.
std::shared_ptr<zolt::TimeStepper> set_up_time_stepper_copy(const std::shared_ptr<zolt::TimeStepper>& stepper,
                                                            zolt::Component* component, bool show_progress,
                                                            PyObject* kwargs, double time_step,
                                                            double carrier_frequency);

// The input series of a step call made without inputs: no keys, one row of `steps` zeros.
std::shared_ptr<zolt::TimeSeries> zero_input_series(long long steps, double time_step);
// The input series of a step call: `inputs` itself when it is a TimeSeries, the zero series
// of `steps` samples when it is None; null with ValueError for a bad count or step, TypeError
// `type_message` for anything else.
std::shared_ptr<zolt::TimeSeries> step_input_series(PyObject* inputs, long long steps, double time_step,
                                                    const char* type_message);

}  // namespace quarvane

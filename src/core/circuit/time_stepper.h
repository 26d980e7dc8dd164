#pragma once
// The abstract time stepper: advances the signals at a component's ports one time step at a
// time. Its one implementation lives on the binding side (PyTimeStepper, backed by a Python
// TimeStepper subclass); the core only copies, sets up, compares and stores steppers.
// Readers are factories called on global_config.time_stepper_prototype.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/base_type.h"
#include "core/base/error_handler.h"

struct _object;  // PyObject

namespace zolt {

class ParametricData;
class QlfStream;
class Store;
struct CopyMemo;

class TimeStepper : public BaseType {
public:
    // The recipe that rebuilds the stepper (function, keyword arguments, random variables).
    std::shared_ptr<ParametricData> parametric_data;

    TimeStepper();
    TimeStepper(const TimeStepper&) = delete;
    TimeStepper& operator=(const TimeStepper&) = delete;
    ~TimeStepper() override;

    // Empty on failure, with a host-language error pending. Records source -> copy in the
    // memo's time-stepper map.
    virtual std::shared_ptr<TimeStepper> copy(bool deep, CopyMemo& memo) const = 0;
    // Prepares the stepper for `component` (a zolt::Component; only its Python object is read),
    // time step in seconds, carrier frequency in hertz.
    // `kwargs` is a host-language keyword dictionary or null. False with an error pending.
    virtual bool setup(BaseType& component, bool show_progress, _object* kwargs, double time_step,
                       double carrier_frequency) = 0;
    virtual bool equals(const std::shared_ptr<TimeStepper>& other, ErrorHandler& error) const = 0;
    // The payload after the object header (class name, recipe).
    virtual bool write_qlf(std::string& out, QlfStream& file, ErrorHandler& error) const = 0;
    virtual std::shared_ptr<TimeStepper> read_qlf(QlfStream& file, ErrorHandler& error) const = 0;
    // {"name", "parametric_data"}.
    virtual bool to_json(nlohmann::json& out, Store& store, ErrorHandler& error) const = 0;
    virtual std::shared_ptr<TimeStepper> from_json(const nlohmann::json& value, Store& store,
                                                   ErrorHandler& error) const = 0;
};

}  // namespace zolt

#pragma once
// A named random parameter of a parametric object: fixed, normal, uniform or discrete. Its
// name, distribution numbers and current value are host-language values held by the binding
// side (PyRandomVariable); the core sees this interface. Persisted as type code 3.
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/base_type.h"
#include "core/base/error_handler.h"

namespace zolt {

class QlfStream;
class Store;

class RandomVariable : public BaseType {
public:
    enum Variant : std::int32_t { fixed = 0, normal = 1, uniform = 2, discrete = 3 };

    // Stored as read: a value outside 0..3 can come from a damaged file.
    std::int32_t variant = fixed;

    RandomVariable() : BaseType(RandomVariableType) {}
    ~RandomVariable() override;

    // Factory: a new fixed variable named `name` (UTF-8) with no current value; empty with the
    // failure recorded when the host values cannot be made.
    virtual std::shared_ptr<RandomVariable> make(const std::string& name, ErrorHandler& error) const = 0;
    // A non-zero standard deviation (NaN included) makes the variable normal with
    // (value, stdev); zero makes it fixed at `value`. False with the failure recorded.
    virtual bool set_value_stdev(double value, double stdev, ErrorHandler& error) = 0;
    // Same variant, and equal name, distribution and current value; parent, identifier and
    // properties take no part.
    virtual bool equals(const RandomVariable& other) const = 0;
    // Shallow or deep copy with a new identifier; empty on failure.
    virtual std::shared_ptr<RandomVariable> copy(bool deep) const = 0;

    // Body after the object header: variant byte, name, value.
    virtual bool write_qlf(std::string& out, QlfStream& file, ErrorHandler& error) const = 0;
    // Factory: reads a body written by write_qlf; empty on failure.
    virtual std::shared_ptr<RandomVariable> read_qlf(QlfStream& file, ErrorHandler& error) const = 0;
    // {"variant", "name", "value_spec"}; `out` is replaced only on success.
    virtual bool to_json(nlohmann::json& out, Store& store, ErrorHandler& error) const = 0;
    // Factory; empty on failure. JSON-layer errors are thrown to the caller.
    virtual std::shared_ptr<RandomVariable> from_json(const nlohmann::json& value, Store& store,
                                                      ErrorHandler& error) const = 0;
};

inline bool operator==(const RandomVariable& a, const RandomVariable& b) { return &a == &b || a.equals(b); }

// A new variable from the configured prototype (global_config.random_variable_prototype), set
// by set_value_stdev; empty with the failure recorded (also when no prototype is installed).
std::shared_ptr<RandomVariable> make_random_variable(const std::string& name, double value, double stdev,
                                                     ErrorHandler& error);

// Inverse of the standard normal cumulative distribution (Wichura's AS 241, about 1e-16
// relative accuracy): p <= 0 gives -inf, p >= 1 gives +inf.
double normal_quantile(double p);

// Stored forms, also registered with the native file and the object store for type code 3.
// The JSON object adds "type", "type_version" and "properties"; null on failure.
nlohmann::json random_variable_to_json(const std::shared_ptr<RandomVariable>& variable, Store& store,
                                       ErrorHandler& error);
std::shared_ptr<RandomVariable> random_variable_from_json(const nlohmann::json& value, Store& store,
                                                          ErrorHandler& error);

}  // namespace zolt

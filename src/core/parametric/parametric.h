#pragma once
// The rebuild recipe of a parametric object (component, technology, model, time stepper):
// the name of the function that made it, its keyword arguments and the random variables of
// those arguments. The core sees only this interface; the recipe's contents are host-language
// values held by the binding side (PyParametricData). Readers are factories: they are called
// on global_config.parametric_data_prototype and return a new recipe.
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/error_handler.h"

namespace zolt {

class QlfStream;
class Store;
struct CopyMemo;

class ParametricData {
public:
    ParametricData() = default;
    ParametricData(const ParametricData&) = delete;
    ParametricData& operator=(const ParametricData&) = delete;
    virtual ~ParametricData();

    // Shallow: the same values shared. Deep: keyword arguments and random variables
    // deep-copied, objects already copied under `memo` replaced by their copies. Empty on
    // failure (with a host-language error pending).
    virtual std::shared_ptr<ParametricData> clone(bool deep, CopyMemo& memo) const = 0;
    // Same function, keyword arguments identical in stored form (order and value types
    // count), equal random variables. An empty `other` is unequal. Never fails loudly:
    // problems are recorded in the handler and count as a difference.
    virtual bool equals(const std::shared_ptr<ParametricData>& other, ErrorHandler& error) const = 0;

    // Native-file body (a flags byte, then the present members). The owner frames it with
    // its presence byte. False when the body could not be written.
    virtual bool write_qlf(std::string& out, QlfStream& file, ErrorHandler& error) const = 0;
    // Factory: reads a body written by write_qlf; empty on failure.
    virtual std::shared_ptr<ParametricData> read_qlf(QlfStream& file, ErrorHandler& error) const = 0;
    // {"function", "kwargs", "random_variables"}; `out` is replaced only on success.
    virtual bool to_json(nlohmann::json& out, Store& store, ErrorHandler& error) const = 0;
    // Factory: reads the object written by to_json; empty on failure. JSON-layer errors
    // (missing members, wrong kinds) are thrown to the owner's reader.
    virtual std::shared_ptr<ParametricData> from_json(const nlohmann::json& value, Store& store,
                                                      ErrorHandler& error) const = 0;
};

// Forms of equals and clone that the owners call.
bool parametric_data_equals(const ParametricData& data, const std::shared_ptr<ParametricData>& other,
                            ErrorHandler& error);
std::shared_ptr<ParametricData> parametric_data_clone(const ParametricData& data, bool deep, CopyMemo& memo);

// Owners' stored forms of an optional recipe, through the configured prototype.
// Native file: a presence byte (0, or 1 followed by the body).
bool write_optional_parametric_data(std::string& out, QlfStream& file, const std::shared_ptr<ParametricData>& data,
                                    ErrorHandler& error);
// False on failure (recorded in the handler); `data` is empty when the byte was 0.
bool read_optional_parametric_data(QlfStream& file, std::shared_ptr<ParametricData>& data, ErrorHandler& error);

// The update arguments of a reference: five dictionaries (technology, component and model
// updates, S-matrix and time-stepper keyword arguments) whose keys are names or (name,
// repetition index) pairs. Same conventions as ParametricData; readers are called on
// global_config.update_kwargs_prototype.
class UpdateKwargs {
public:
    UpdateKwargs() = default;
    UpdateKwargs(const UpdateKwargs&) = delete;
    UpdateKwargs& operator=(const UpdateKwargs&) = delete;
    virtual ~UpdateKwargs();

    virtual std::shared_ptr<UpdateKwargs> clone(bool deep, CopyMemo& memo) const = 0;
    // Every dictionary absent in both or equal in both; an empty `other` is unequal.
    virtual bool equals(const std::shared_ptr<UpdateKwargs>& other) const = 0;
    // The entries that apply to one repetition (index = row * columns + column), keyed by
    // name. Never fails; invalid keys are skipped with a warning.
    virtual std::shared_ptr<UpdateKwargs> for_index(std::uint64_t index) const = 0;
    virtual bool write_qlf(std::string& out, QlfStream& file, ErrorHandler& error) const = 0;
    virtual std::shared_ptr<UpdateKwargs> read_qlf(QlfStream& file, ErrorHandler& error) const = 0;
    virtual bool to_json(nlohmann::json& out, Store& store, ErrorHandler& error) const = 0;
    virtual std::shared_ptr<UpdateKwargs> from_json(const nlohmann::json& value, Store& store,
                                                    ErrorHandler& error) const = 0;
};

}  // namespace zolt

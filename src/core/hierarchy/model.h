#pragma once
// The circuit model of a component: it names itself, copies itself, computes S matrices and
// supplies a default time stepper. Models held by components are shared freely; the
// concrete models (Python-backed ones, lumped models) live beside their host language.
// Only the interface lives with the components that hold it: everything it names is
// declared, not included, so the circuit family builds on components and not the reverse.
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/base_type.h"
#include "core/base/error_handler.h"

struct _object;  // PyObject

namespace zolt {

class Component;
class ParametricData;
class QlfStream;
class SMatrix;
class Store;
class TimeStepper;
struct CopyMemo;

class Model : public BaseType {
public:
    // Assigned explicitly or read from a file; empty otherwise.
    std::shared_ptr<TimeStepper> time_stepper;
    // The recipe that rebuilds the model.
    std::shared_ptr<ParametricData> parametric_data;

    Model() : BaseType(ModelType) {}
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;
    ~Model() override;

    // The base of the names under which components store the model.
    virtual std::string name() const { return "Model"; }
    // Empty on failure (a host-language error pending).
    virtual std::shared_ptr<Model> copy(bool deep, CopyMemo& memo) const = 0;
    // Frequencies in hertz; `kwargs` is a host-language dictionary or null.
    virtual std::shared_ptr<SMatrix> s_matrix(Component* component, const std::vector<double>& frequencies,
                                              bool show_progress, _object* kwargs, ErrorHandler& error) = 0;
    virtual std::shared_ptr<TimeStepper> default_time_stepper() const = 0;
    virtual bool equals(const std::shared_ptr<Model>& other, ErrorHandler& error) const = 0;
    // The payload inside the model's native-file body and JSON object.
    virtual bool write_qlf(std::string& out, QlfStream& file, ErrorHandler& error) const = 0;
    // Factories: called on the configured prototype, they build a new model.
    virtual std::shared_ptr<Model> read_qlf(QlfStream& file, ErrorHandler& error) const = 0;
    virtual bool to_json(nlohmann::json& out, Store& store, ErrorHandler& error) const = 0;
    virtual std::shared_ptr<Model> from_json(const nlohmann::json& value, Store& store,
                                             ErrorHandler& error) const = 0;
    virtual std::shared_ptr<Model> from_legacy_bytes(const std::string& bytes) const = 0;
    // Lumped models answer true (their port map is stored around the payload).
    virtual bool is_lumped() const { return false; }
};

}  // namespace zolt

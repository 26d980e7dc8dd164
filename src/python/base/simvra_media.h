#pragma once
// SimvraBaseModel: the medium that holds one solver-package model object, with its
// serialised bytes cached; and the conversions between media pairs and Python values.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/technology/medium.h"
#include "python/base/python.h"

namespace quarvane {

class SimvraBaseModel : public zolt::Medium {
public:
    // Takes a new reference to `model` when it is not null (the prototype holds none).
    explicit SimvraBaseModel(PyObject* model = nullptr);
    SimvraBaseModel(const SimvraBaseModel&) = delete;
    SimvraBaseModel& operator=(const SimvraBaseModel&) = delete;
    // Drops the model with the interpreter lock taken, unless the interpreter is finalising.
    ~SimvraBaseModel() override;

    // Borrowed; null in the prototype.
    PyObject* model() const { return reinterpret_cast<PyObject*>(python_object); }
    // Fills the byte cache once; false with a Python error pending.
    bool serialize() const;

    std::string to_string(bool full) const override;
    std::shared_ptr<zolt::Medium> clone(bool deep) const override;
    bool equals(const std::shared_ptr<zolt::Medium>& other) const override;
    std::uint64_t hash() const override;
    bool to_json(nlohmann::json& out) const override;
    std::shared_ptr<zolt::Medium> from_json(const nlohmann::json& value) const override;
    bool to_bytes(std::vector<std::uint8_t>& out) const override;
    std::shared_ptr<zolt::Medium> from_bytes(const std::vector<std::uint8_t>& bytes) const override;
    std::shared_ptr<zolt::Medium> from_binary(const std::vector<std::uint8_t>& bytes) const override;

    mutable std::vector<std::uint8_t> bytes;
};

// A new medium holding `model` (none for null); empty with MemoryError.
std::shared_ptr<SimvraBaseModel> make_simvra_medium(PyObject* model);
// Through _simvra_from_bytes; `keep` also caches the data as the medium's bytes.
std::shared_ptr<SimvraBaseModel> simvra_model_from_bytes(const std::uint8_t* data, std::size_t size, bool keep);
// The solver object of a medium; RuntimeError "Missing base model." when there is none.
PyObject* simvra_model_object(const zolt::Medium* medium, bool new_reference);

// A pair from a solver medium or a dict {"optical": …, "electrical": …}; callers test
// PyErr_Occurred() afterwards.
zolt::Media parse_media_by_classification(PyObject* value, const char* name, bool required);
// The solver medium when only the optical slot is set, else a dict of the set slots.
PyObject* media_by_classification_to_dict(const zolt::Media& media);

// Solver-bridge builders (new references, or null with the Python error).
PyObject* material_library_medium(const char* material, const char* variant);
PyObject* medium_from_permittivity(double permittivity);

}  // namespace quarvane

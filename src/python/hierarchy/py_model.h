#pragma once
// PyModel: the core model carried out by an instance of a Python subclass of Model. The
// instance lives in BaseType::python_object with a strong reference (the instance holds its
// PyModel through its ModelObject record, so the two keep each other alive); only the
// prototype made at module start holds none.
#include <memory>
#include <string>

#include "core/hierarchy/model.h"
#include "python/base/python.h"
#include "python/base/wrapper.h"

namespace quarvane {

// The record of a Model instance: empty until the base initialiser ran.
using ModelObject = Wrapper<zolt::Model>;

class PyModel : public zolt::Model {
public:
    // Takes a reference on `instance` when it is not null.
    explicit PyModel(PyObject* instance = nullptr);
    ~PyModel() override;

    PyObject* instance() const { return reinterpret_cast<PyObject*>(python_object); }

    std::string to_string(bool full) const override;
    std::string name() const override;
    std::shared_ptr<zolt::Model> copy(bool deep, zolt::CopyMemo& memo) const override;
    std::shared_ptr<zolt::SMatrix> s_matrix(zolt::Component* component, const std::vector<double>& frequencies,
                                            bool show_progress, _object* kwargs, zolt::ErrorHandler& error) override;
    std::shared_ptr<zolt::TimeStepper> default_time_stepper() const override;
    bool equals(const std::shared_ptr<zolt::Model>& other, zolt::ErrorHandler& error) const override;
    bool write_qlf(std::string& out, zolt::QlfStream& file, zolt::ErrorHandler& error) const override;
    std::shared_ptr<zolt::Model> read_qlf(zolt::QlfStream& file, zolt::ErrorHandler& error) const override;
    bool to_json(nlohmann::json& out, zolt::Store& store, zolt::ErrorHandler& error) const override;
    std::shared_ptr<zolt::Model> from_json(const nlohmann::json& value, zolt::Store& store,
                                           zolt::ErrorHandler& error) const override;
    std::shared_ptr<zolt::Model> from_legacy_bytes(const std::string& bytes) const override;
};

// The `__name__` of the instance's class as UTF-8; empty with a Python error on failure.
// `kind` ("model", "lumped model") names the model in the messages.
std::string python_model_class_name(const zolt::Model& model, const char* kind);
std::string model_class_name(const zolt::Model& model);
// The class name less the `base` suffix ("Model", "LumpedModel"); `base` itself when the
// class has no readable name. Never leaves a Python error.
std::string python_model_short_name(const zolt::Model& model, const char* kind, const std::string& base);
// The copy protocol of Python-backed models: calls the instance's `__copy__` or
// `__deepcopy__`, checks the result is a `required` instance (any model for nullptr), records
// it in the memo and copies the recipe and properties. Empty with a Python error.
std::shared_ptr<zolt::Model> copy_python_model(const zolt::Model& source, bool deep, zolt::CopyMemo& memo,
                                               PyTypeObject* required, const char* kind, const char* base);
// Equality of two Python-backed models: their bare native-file forms match. False, with no
// Python error left, when either cannot be written.
bool same_stored_form(const zolt::Model& model, const std::shared_ptr<zolt::Model>& other, zolt::ErrorHandler& error);
// The stored payload of a Python-backed model: its class name and recipe, as a native-file
// body and as a JSON object. `kind` names the model in the messages; the reader takes the
// whole message for a bad recipe.
bool write_python_model_qlf(const zolt::Model& model, const char* kind, std::string& out, zolt::QlfStream& file,
                            zolt::ErrorHandler& error);
bool python_model_to_json(const zolt::Model& model, const char* kind, nlohmann::json& out, zolt::Store& store,
                          zolt::ErrorHandler& error);
std::shared_ptr<zolt::Model> python_model_from_json(const nlohmann::json& value, zolt::Store& store,
                                                    zolt::ErrorHandler& error, const char* recipe_message);
// The core model of a Model or LumpedModel instance (subtypes included); empty, without an
// error, for anything else or an instance whose base initialiser never ran.
std::shared_ptr<zolt::Model> model_from_python(PyObject* object);
// The model's Python object (new reference); RuntimeError "Missing model class." without one.
PyObject* wrap_model(const std::shared_ptr<zolt::Model>& model);
// The same for lumped models (the lumped-model unit defines it).
PyObject* wrap_lumped_model(const std::shared_ptr<zolt::Model>& model);
// The Python object of any model a component holds: "Invalid model." for an empty pointer,
// "Unknown model type." for a model that is not Python-backed.
PyObject* model_to_python(const std::shared_ptr<zolt::Model>& model);
// A new instance of the registered class `name` called with the recipe's keyword arguments;
// the new recipe takes the loaded recipe's random variables. Empty with a Python error.
std::shared_ptr<zolt::Model> model_from_registry(const std::string& name,
                                                 const std::shared_ptr<zolt::ParametricData>& recipe);
// The S matrix of a Python model: its run is started and polled until it ends; empty with a
// Python error when it fails.
std::shared_ptr<zolt::SMatrix> py_model_s_matrix(PyModel& model, zolt::Component* component,
                                                 const std::vector<double>& frequencies, bool show_progress,
                                                 PyObject* kwargs, zolt::ErrorHandler& error);
// The configured default stepper for the model's class (or for every class); empty without one.
std::shared_ptr<zolt::TimeStepper> py_model_default_time_stepper(const PyModel& model);
// Sets the copied model's time stepper from the source's (deep with a memo dict).
bool copy_model_time_stepper(const std::shared_ptr<zolt::TimeStepper>& source, PyObject* new_object,
                             PyObject* memo);

}  // namespace quarvane

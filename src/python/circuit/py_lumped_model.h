#pragma once
// PyLumpedModel: the lumped model carried out by an instance of a Python subclass of
// LumpedModel, whose `start_mna` returns an MNAMatrix or a runner that delivers one. Like
// PyModel it holds its instance with a strong reference.
#include <memory>
#include <string>

#include "core/circuit/lumped_model.h"
#include "python/base/python.h"
#include "python/base/wrapper.h"

namespace quarvane {

class PyLumpedModel : public zolt::LumpedModel {
public:
    explicit PyLumpedModel(PyObject* instance = nullptr);
    ~PyLumpedModel() override;

    PyObject* instance() const { return reinterpret_cast<PyObject*>(python_object); }

    std::string to_string(bool full) const override;
    std::string name() const override;
    std::shared_ptr<zolt::Model> copy(bool deep, zolt::CopyMemo& memo) const override;
    std::shared_ptr<zolt::TimeStepper> default_time_stepper() const override;
    bool equals(const std::shared_ptr<zolt::Model>& other, zolt::ErrorHandler& error) const override;
    bool write_qlf(std::string& out, zolt::QlfStream& file, zolt::ErrorHandler& error) const override;
    std::shared_ptr<zolt::Model> read_qlf(zolt::QlfStream& file, zolt::ErrorHandler& error) const override;
    bool to_json(nlohmann::json& out, zolt::Store& store, zolt::ErrorHandler& error) const override;
    std::shared_ptr<zolt::Model> from_json(const nlohmann::json& value, zolt::Store& store,
                                           zolt::ErrorHandler& error) const override;
    std::shared_ptr<zolt::MNAMatrix> compute_mna(zolt::Component* component, const std::vector<double>& frequencies,
                                                 bool show_progress, _object* kwargs,
                                                 zolt::ErrorHandler& error) override;
    bool host_error_pending() const override { return PyErr_Occurred() != nullptr; }
};

// The `__name__` of the instance's class; empty with a Python error.
std::string lumped_model_class_name(const zolt::Model& model);
// Fills `target` from a dict of port name -> (signal, impedance) or (signal, reference,
// impedance); false with TypeError.
bool parse_port_map(PyObject* value, zolt::LumpedPortMap& target);
PyObject* port_map_entry_to_python(const zolt::PortMapEntry& entry);
PyObject* port_map_to_python(const zolt::LumpedPortMap& map);
bool add_port_map_to_kwargs(const zolt::LumpedPortMap& map, PyObject* kwargs);

}  // namespace quarvane

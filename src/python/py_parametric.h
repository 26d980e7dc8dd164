#pragma once
// PyParametricData, the rebuild recipe whose members are Python objects, and the attribute
// helpers that every owner type (Component, Technology, Model, LumpedModel, TimeStepper)
// installs as parametric_function, parametric_kwargs and random_variables.
#include <memory>

#include "core/parametric.h"
#include "python/python.h"

namespace quarvane {

class PyParametricData : public zolt::ParametricData {
public:
    // Strong references, each possibly null; Python None is never stored.
    PyObject* function = nullptr;          // a str naming the rebuild function
    PyObject* kwargs = nullptr;            // a dict
    PyObject* random_variables = nullptr;  // a non-empty list of RandomVariable objects

    PyParametricData() = default;
    // Drops the references (taking the interpreter lock) unless the interpreter is finalising.
    ~PyParametricData() override;

    std::shared_ptr<zolt::ParametricData> clone(bool deep, zolt::CopyMemo& memo) const override;
    bool equals(const std::shared_ptr<zolt::ParametricData>& other, zolt::ErrorHandler& error) const override;
    bool write_qlf(std::string& out, zolt::QlfStream& file, zolt::ErrorHandler& error) const override;
    std::shared_ptr<zolt::ParametricData> read_qlf(zolt::QlfStream& file, zolt::ErrorHandler& error) const override;
    bool to_json(nlohmann::json& out, zolt::Store& store, zolt::ErrorHandler& error) const override;
    std::shared_ptr<zolt::ParametricData> from_json(const nlohmann::json& value, zolt::Store& store,
                                                    zolt::ErrorHandler& error) const override;

    // Replaces a member (a new reference is taken; null or None leaves it absent).
    static void replace(PyObject*& slot, PyObject* object);
};

// A new empty recipe; empty with MemoryError.
std::shared_ptr<PyParametricData> make_py_parametric_data();

// The Python-backed recipe in an owner's slot: an empty slot, or one holding a recipe of
// another kind, first receives a new empty PyParametricData. Null with MemoryError.
PyParametricData* parametric_data_in_slot(std::shared_ptr<zolt::ParametricData>& slot);

// The three owner attributes over the owner's recipe slot. Getters return a new reference
// or null with an error; setters 0 or -1 with an error. `owner` is the Python object that
// becomes the parent of the variables read through random_variables.
PyObject* parametric_function_get(std::shared_ptr<zolt::ParametricData>& slot);
int parametric_function_set(std::shared_ptr<zolt::ParametricData>& slot, PyObject* value);
PyObject* parametric_kwargs_get(std::shared_ptr<zolt::ParametricData>& slot);
int parametric_kwargs_set(std::shared_ptr<zolt::ParametricData>& slot, PyObject* value);
PyObject* random_variables_get(std::shared_ptr<zolt::ParametricData>& slot, PyObject* owner);
int random_variables_set(std::shared_ptr<zolt::ParametricData>& slot, PyObject* value);

// The list a recipe stores from an assigned value: None or an empty iterable gives null
// without error; otherwise a new list whose variables have their parent cleared, or null
// with TypeError.
PyObject* random_variable_list_from_iterable(PyObject* value);

}  // namespace quarvane

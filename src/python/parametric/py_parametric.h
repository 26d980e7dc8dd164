#pragma once
// PyParametricData, the rebuild recipe whose members are Python objects, and the attribute
// helpers that every owner type (Component, Technology, Model, LumpedModel, TimeStepper)
// installs as parametric_function, parametric_kwargs and random_variables.
#include <cstdint>
#include <memory>

#include "core/parametric/parametric.h"
#include "python/base/python.h"

namespace zolt {
class Qlf6Stream;
}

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

    // The recipe of a record of the older files: three legacy values (function, keyword
    // arguments, random variables). Empty with the Python error noted in `error`.
    static std::shared_ptr<PyParametricData> from_legacy_objects(zolt::Qlf6Stream& stream, zolt::ErrorHandler& error);
};

// The five update dictionaries of a reference, each a strong reference or null.
class PyUpdateKwargs : public zolt::UpdateKwargs {
public:
    // In stored order: technology_updates, component_updates, model_updates,
    // s_matrix_kwargs, time_stepper_kwargs.
    static constexpr int count = 5;
    PyObject* dictionaries[count] = {};

    PyUpdateKwargs() = default;
    ~PyUpdateKwargs() override;

    std::shared_ptr<zolt::UpdateKwargs> clone(bool deep, zolt::CopyMemo& memo) const override;
    bool equals(const std::shared_ptr<zolt::UpdateKwargs>& other) const override;
    std::shared_ptr<zolt::UpdateKwargs> for_index(std::uint64_t index) const override;
    bool write_qlf(std::string& out, zolt::QlfStream& file, zolt::ErrorHandler& error) const override;
    std::shared_ptr<zolt::UpdateKwargs> read_qlf(zolt::QlfStream& file, zolt::ErrorHandler& error) const override;
    bool to_json(nlohmann::json& out, zolt::Store& store, zolt::ErrorHandler& error) const override;
    std::shared_ptr<zolt::UpdateKwargs> from_json(const nlohmann::json& value, zolt::Store& store,
                                                  zolt::ErrorHandler& error) const override;

    // The update dictionaries of a reference of the older files: four legacy values, the
    // time-stepper arguments left empty. Empty with the Python error noted in `error`.
    static std::shared_ptr<PyUpdateKwargs> from_loaded_objects(zolt::Qlf6Stream& stream, zolt::ErrorHandler& error);
};

// Attribute names of the five dictionaries, in stored order.
extern const char* const update_kwargs_names[PyUpdateKwargs::count];

// A non-empty dict (or subclass) itself, as a new reference; null without error for an
// empty one; null with TypeError "Value assigned to '<name>' must be a dictionary." otherwise.
PyObject* set_update_kwargs_dict(PyObject* value, const char* name);
// The entries of `dictionary` that apply to repetition `index`, keyed by name (new
// reference); null for no dictionary.
PyObject* select_indexed_entries(PyObject* dictionary, std::uint64_t index);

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

#pragma once
// PyRandomVariable, the random variable whose name, parent, distribution and current value
// are Python objects, and its Python type RandomVariable.
#include <memory>

#include "core/parametric/random_variable.h"
#include "python/base/wrapper.h"

namespace quarvane {

class PyRandomVariable : public zolt::RandomVariable {
public:
    // Strong references, each possibly null (read as None). The name is always set on a
    // variable made by the constructor or a reader.
    PyObject* name = nullptr;
    PyObject* parent = nullptr;
    // Normal: (mean, stdev); uniform: (a, b); discrete: (v0, ..., vn) with n >= 1; null for fixed.
    PyObject* value_spec = nullptr;
    // Fixed: the value itself; others: the value set by the last inverse_cdf, or null.
    PyObject* value = nullptr;

    PyRandomVariable() = default;
    PyRandomVariable(const PyRandomVariable&) = delete;
    PyRandomVariable& operator=(const PyRandomVariable&) = delete;
    // Drops the four references (taking the interpreter lock) unless the interpreter is
    // finalising. The record owns its values for its whole life, so a variable held only by
    // the core keeps its name and distribution after its Python object is gone.
    ~PyRandomVariable() override;

    std::string to_string(bool full) const override;
    std::shared_ptr<zolt::RandomVariable> make(const std::string& name, zolt::ErrorHandler& error) const override;
    bool set_value_stdev(double value, double stdev, zolt::ErrorHandler& error) override;
    bool equals(const zolt::RandomVariable& other) const override;
    std::shared_ptr<zolt::RandomVariable> copy(bool deep) const override;

    bool write_qlf(std::string& out, zolt::QlfStream& file, zolt::ErrorHandler& error) const override;
    std::shared_ptr<zolt::RandomVariable> read_qlf(zolt::QlfStream& file, zolt::ErrorHandler& error) const override;
    bool to_json(nlohmann::json& out, zolt::Store& store, zolt::ErrorHandler& error) const override;
    std::shared_ptr<zolt::RandomVariable> from_json(const nlohmann::json& value, zolt::Store& store,
                                                    zolt::ErrorHandler& error) const override;

    // The Python-level operations; each returns -1 (or null) with a Python error set.
    int set_value(PyObject* value, PyObject* stdev);
    int set_values(PyObject* values);
    int set_value_range(PyObject* range);
    int set_value_stdev(double value, double stdev);
    // Sets the current value from a cumulative probability and returns it (new reference).
    PyObject* inverse_cdf(double p);
    // Replaces one of the four references (a new reference is taken to `object`).
    static void replace(PyObject*& slot, PyObject* object);
};

using RandomVariableObject = Wrapper<zolt::RandomVariable>;

// The Python object of a random variable: its current wrapper (new reference) or a new one.
PyObject* wrap_random_variable(const std::shared_ptr<zolt::RandomVariable>& variable);
// The Python-backed variable behind a RandomVariable object; null (no error) otherwise.
PyRandomVariable* py_random_variable_of(PyObject* object);
std::shared_ptr<PyRandomVariable> py_random_variable_share(PyObject* object);
// A new Python-backed variable (fresh identifier, nothing set); empty with MemoryError.
std::shared_ptr<PyRandomVariable> make_py_random_variable();

}  // namespace quarvane

// PyRandomVariable and the Python type RandomVariable.
#include "python/parametric/random_variable_object.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "core/base/config.h"
#include "python/base/module_table.h"
#include "python/base/py_native.h"
#include "python/base/py_ref.h"
#include "python/base/simvra_bridge.h"
#include "python/base/wrapper_registry.h"
#include "store/qlf_stream.h"

namespace quarvane {

namespace {

// Both tables are indexed by the variant number, so their order has to follow the variant
// constants: index 1 is normal, for example. The capitalised words appear in JSON and in str(),
// the lower-case ones in the type attribute. Reordering a table would change the meaning of stored
// JSON or of the attribute.
const char* const variant_words[] = {"Fixed", "Normal", "Uniform", "Discrete"};
const char* const variant_types[] = {"fixed", "normal", "uniform", "discrete"};

// The variant is a plain integer that a file reader may fill with a number outside the tables, so
// code that indexes them or switches on the variant asks here first.
bool valid_variant(std::int32_t variant) { return variant >= 0 && variant <= 3; }

// Returns null with the error set, so that a function returning a Python object can end with a
// single return statement.
PyObject* invalid_variant() {
    PyErr_SetString(PyExc_RuntimeError, "Invalid variable type.");
    return nullptr;
}

// A stored specification is a tuple of 2 items (normal, uniform) or at least 2 (discrete);
// readers restore whatever the file held, so every use checks before reading items.
bool spec_is_valid(const PyRandomVariable& v) {
    // A fixed variable has no specification; what it holds is in value, and a null there reads as
    // None.
    if (v.variant == zolt::RandomVariable::fixed) return true;
    if (!v.value_spec || !PyTuple_Check(v.value_spec)) return false;
    Py_ssize_t size = PyTuple_GET_SIZE(v.value_spec);
    // A tuple (1, 2, 5) passes for discrete but not for normal or uniform, whose two items are
    // read by position.
    return v.variant == zolt::RandomVariable::discrete ? size >= 2 : size == 2;
}

PyObject* invalid_spec() {
    PyErr_SetString(PyExc_RuntimeError, "Invalid value specification.");
    return nullptr;
}

// The result is a borrowed reference in both cases; a caller that hands it to Python has to take
// its own reference.
PyObject* or_none(PyObject* object) { return object ? object : Py_None; }

// Returns a new reference, or null with the Python error pending. The function held by the bridge
// is used when there is one; otherwise the copy module is looked up on each call.
PyObject* python_deepcopy(PyObject* object) {
    if (simvra_bridge.deepcopy) return PyObject_CallOneArg(simvra_bridge.deepcopy, object);
    PyRef module(PyImport_ImportModule("copy"));
    if (!module) return nullptr;
    return PyObject_CallMethod(module.borrow(), "deepcopy", "O", object);
}

// Python equality where an identical object counts as equal and a raising comparison as
// unequal (its error discarded).
bool python_equal(PyObject* a, PyObject* b) {
    // Two absent values are equal, while an absent value differs from a present one, even from
    // None.
    if (!a || !b) return !a && !b;
    int result = PyObject_RichCompareBool(a, b, Py_EQ);
    if (result < 0) {
        PyErr_Clear();
        return false;
    }
    return result == 1;
}

// Records a pending Python error in a core handler, leaving it pending for the binding.
void record_python_error(zolt::ErrorHandler& error, const char* fallback) {
    // Only the fallback text reaches the core handler. The Python exception is left untouched, so
    // a binding that returns null afterwards still raises the original one.
    error.error(fallback);
}

}  // namespace

// The last owner may be core code on a thread that does not hold the interpreter lock, so the lock
// is taken here before any reference is dropped. The members are emptied first, because dropping a
// reference can run Python code.
PyRandomVariable::~PyRandomVariable() {
    PyObject* held[] = {name, parent, value_spec, value};
    name = parent = value_spec = value = nullptr;
    // During finalisation the references are left undropped, since the interpreter can no longer
    // be entered. A record that holds nothing skips the lock altogether.
    if (zolt::interpreter_finalising || !(held[0] || held[1] || held[2] || held[3])) return;
    PyGILState_STATE state = PyGILState_Ensure();
    for (PyObject* object : held) Py_XDECREF(object);
    PyGILState_Release(state);
}

// The order matters. The new object is counted before the old one is released, so assigning an
// object to the slot it already occupies is harmless, and the slot is updated first because
// releasing the old object may run Python code that reads it.
void PyRandomVariable::replace(PyObject*& slot, PyObject* object) {
    PyObject* old = slot;
    Py_XINCREF(object);
    slot = object;
    Py_XDECREF(old);
}

std::string PyRandomVariable::to_string(bool) const { return "RandomVariable"; }

// The result can be empty, and the callers in this file test it before use.
std::shared_ptr<PyRandomVariable> make_py_random_variable() {
    return guarded(std::shared_ptr<PyRandomVariable>{}, [] { return std::make_shared<PyRandomVariable>(); });
}

std::shared_ptr<zolt::RandomVariable> PyRandomVariable::make(const std::string& text, zolt::ErrorHandler& error) const {
    auto variable = make_py_random_variable();
    // Decoding is strict, so text that is not valid UTF-8 fails here. The decoder's new reference
    // goes straight into the name slot without a further count.
    PyObject* name_object = variable ? PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr)
                                     : nullptr;
    if (!name_object) {
        record_python_error(error, "Unable to create random variable.");
        return {};
    }
    // No current value: a variable that set_value_stdev makes normal must read None until a
    // cumulative probability sets it, as one read back from a file does.
    variable->name = name_object;
    return variable;
}

// Any non-zero deviation makes the variable normal and leaves the current value as it was; zero
// makes it fixed. For example (1.5, 0.1) stores the specification (1.5, 0.1), while (1.5, 0.0)
// drops the specification and sets value to 1.5.
int PyRandomVariable::set_value_stdev(double v, double stdev) {
    if (stdev != 0.0) {
        PyRef spec(Py_BuildValue("(dd)", v, stdev));
        // The Python objects are built before any member changes, so a failed allocation leaves
        // the variable as it was.
        if (!spec) return -1;
        variant = normal;
        replace(value_spec, spec.borrow());
        return 0;
    }
    PyRef fixed_value(PyFloat_FromDouble(v));
    if (!fixed_value) return -1;
    // The variant changes before the old objects are released. A fixed variable needs no
    // specification, so Python code run by that release finds a variable that passes
    // spec_is_valid.
    variant = fixed;
    replace(value_spec, nullptr);
    replace(value, fixed_value.borrow());
    return 0;
}

// The form for core callers: it does the same work and turns the -1 status into an entry in the
// core handler, with the Python error still pending.
bool PyRandomVariable::set_value_stdev(double v, double stdev, zolt::ErrorHandler& error) {
    if (set_value_stdev(v, stdev) == 0) return true;
    record_python_error(error, "Unable to set random variable value.");
    return false;
}

// Keeps the objects as given, without converting them to double, so integers and complex numbers
// survive. The argument v must not be null, because it is packed into a tuple or stored as the
// value. A missing or None stdev counts as zero and gives a fixed variable.
int PyRandomVariable::set_value(PyObject* v, PyObject* stdev) {
    bool zero = true;
    if (stdev && stdev != Py_None) {
        // Asking for the truth value handles integers too large for a double. It also covers bool,
        // a subclass of int: False gives a fixed variable and True a normal one.
        if (PyLong_Check(stdev)) {
            int truth = PyObject_IsTrue(stdev);
            if (truth < 0) return -1;
            zero = truth == 0;
        } else if (PyFloat_Check(stdev)) {
            zero = PyFloat_AS_DOUBLE(stdev) == 0.0;
        } else if (PyComplex_Check(stdev)) {
            Py_complex c = PyComplex_AsCComplex(stdev);
            zero = c.real == 0.0 && c.imag == 0.0;
        } else {
            // An object of another type is taken as a non-zero deviation without being asked for
            // its value.
            zero = false;
        }
    }
    if (zero) {
        variant = fixed;
        replace(value_spec, nullptr);
        replace(value, v);
        return 0;
    }
    // The tuple takes its own references to both objects. As in the other setters, it is complete
    // before the variant changes.
    PyRef spec(PyTuple_Pack(2, v, stdev));
    if (!spec) return -1;
    variant = normal;
    replace(value_spec, spec.borrow());
    return 0;
}

// The number of items decides the variant: [4] gives a variable fixed at 4, [1, 2, 5] a discrete
// one with the tuple (1, 2, 5), and an empty sequence is refused.
int PyRandomVariable::set_values(PyObject* values) {
    Py_ssize_t size = values && PySequence_Check(values) ? PySequence_Size(values) : -1;
    if (size <= 0) {
        // A length method that raised has left its own error behind; it is dropped in favour of
        // the TypeError below.
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "'values' must be a sequence with length greater than 0.");
        return -1;
    }
    // A single item becomes a fixed value, which keeps the rule checked by spec_is_valid that a
    // discrete tuple has at least two items.
    if (size == 1) {
        PyRef item(PySequence_GetItem(values, 0));
        if (!item) return -1;
        variant = fixed;
        replace(value_spec, nullptr);
        replace(value, item.borrow());
        return 0;
    }
    PyRef spec(PyTuple_New(size));
    if (!spec) return -1;
    // The size was read once. If the sequence shrinks while its items are fetched, the failing
    // fetch ends the call with the variable unchanged; items added meanwhile are ignored.
    for (Py_ssize_t i = 0; i < size; i++) {
        PyObject* item = PySequence_GetItem(values, i);
        if (!item) return -1;
        // The tuple takes over the new reference to the item. On an early return, releasing the
        // partly filled tuple also releases the items placed so far.
        PyTuple_SET_ITEM(spec.borrow(), i, item);
    }
    variant = discrete;
    replace(value_spec, spec.borrow());
    return 0;
}

// The pair is kept in the order given and its items are neither compared nor converted.
int PyRandomVariable::set_value_range(PyObject* range) {
    Py_ssize_t size = range && PySequence_Check(range) ? PySequence_Size(range) : -1;
    if (size != 2) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "'value_range' must be a sequence with length 2.");
        return -1;
    }
    // Each step runs only if the one before it succeeded, so the first error stays pending and a
    // single test of spec covers all three.
    PyRef a(PySequence_GetItem(range, 0));
    PyRef b(a ? PySequence_GetItem(range, 1) : nullptr);
    PyRef spec(b ? PyTuple_Pack(2, a.borrow(), b.borrow()) : nullptr);
    if (!spec) return -1;
    variant = uniform;
    replace(value_spec, spec.borrow());
    return 0;
}

// Maps a probability to a value, stores that value as the current one and returns a new reference
// to it. A fixed variable returns what it holds, whatever the probability.
PyObject* PyRandomVariable::inverse_cdf(double p) {
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused as well.
    if (!(p >= 0.0 && p <= 1.0)) {
        PyErr_SetString(PyExc_ValueError, "CDF value out of range 0 - 1.");
        return nullptr;
    }
    if (!valid_variant(variant)) return invalid_variant();
    if (!spec_is_valid(*this)) return invalid_spec();
    if (variant == fixed) return Py_NewRef(or_none(value));
    if (variant == discrete) {
        Py_ssize_t n = PyTuple_GET_SIZE(value_spec);
        // Splits 0 to 1 into n equal parts. With four values, 0.3 gives 1.2 and so index 1, and
        // 0.5 gives index 2. A probability of exactly 1 gives index 4, which the next line brings
        // back to 3.
        auto index = static_cast<Py_ssize_t>(static_cast<double>(n) * p);
        if (index >= n) index = n - 1;
        replace(value, PyTuple_GET_ITEM(value_spec, index));
        return Py_NewRef(value);
    }
    // The arithmetic runs Python code, which may replace the sampling parameters: they stay held.
    PyRef spec = PyRef::borrowed(value_spec);
    // Both items are borrowed from the tuple held by spec. For a normal variable low is the mean
    // and high the deviation; for a uniform one they are the two bounds.
    PyObject* low = PyTuple_GET_ITEM(spec.borrow(), 0);
    PyObject* high = PyTuple_GET_ITEM(spec.borrow(), 1);
    PyRef result;
    if (variant == normal) {
        // The largest double below 1 and a floor of 1e-16 keep the quantile finite.
        double clamped = std::min(std::max(p, 1e-16), 0.9999999999999999);
        // The result is the standard normal quantile times the deviation, plus the mean. With mean
        // 10 and deviation 2, a probability of 0.5 gives quantile 0 and the value 10, and about
        // 0.8413 gives quantile 1 and the value 12.
        PyRef z(PyFloat_FromDouble(zolt::normal_quantile(clamped)));
        PyRef product(z ? PyNumber_Multiply(z.borrow(), high) : nullptr);
        if (!product) return nullptr;
        // The old value is dropped only once the product exists. A failing multiplication
        // therefore keeps the old value, while a failing addition leaves the variable reading
        // None.
        replace(value, nullptr);
        result.reset(PyNumber_Add(product.borrow(), low));
    } else {
        // Weights the bounds by 1 - p and p. For the range (2, 6) and p = 0.25 this is 0.75 * 2 +
        // 0.25 * 6 = 3.0. The bounds need only support multiplication by a float and addition.
        PyRef low_weight(PyFloat_FromDouble(1.0 - p));
        PyRef first(low_weight ? PyNumber_Multiply(low_weight.borrow(), low) : nullptr);
        PyRef high_weight(first ? PyFloat_FromDouble(p) : nullptr);
        PyRef second(high_weight ? PyNumber_Multiply(high_weight.borrow(), high) : nullptr);
        if (!second) return nullptr;
        replace(value, nullptr);
        result.reset(PyNumber_Add(first.borrow(), second.borrow()));
    }
    if (!result) return nullptr;
    // The slot takes its own reference, and the one held by result passes to the caller.
    replace(value, result.borrow());
    return result.release();
}

// Compares variant, name, specification and current value, but not the parent. Two variables with
// the same specification therefore differ once they have been set to different values.
bool PyRandomVariable::equals(const zolt::RandomVariable& other_base) const {
    auto* other = dynamic_cast<const PyRandomVariable*>(&other_base);
    if (!other) return false;
    if (other == this) return true;
    // python_equal clears errors raised by comparisons, which would also lose an exception that
    // was already pending on entry. That exception is set aside here and put back afterwards.
    PyObject *type, *error_value, *traceback;
    PyErr_Fetch(&type, &error_value, &traceback);
    bool equal = variant == other->variant && python_equal(name, other->name) &&
                 python_equal(value_spec, other->value_spec) && python_equal(value, other->value);
    PyErr_Restore(type, error_value, traceback);
    return equal;
}

// The name and parent are shared even by a deep copy, since copying the parent would duplicate the
// whole object that owns the variable. Only the specification and the current value are
// duplicated.
std::shared_ptr<zolt::RandomVariable> PyRandomVariable::copy(bool deep) const {
    auto result = make_py_random_variable();
    if (!result) return {};
    result->variant = variant;
    replace(result->name, name);
    replace(result->parent, parent);
    for (auto [source, target] : {std::pair{value_spec, &result->value_spec}, std::pair{value, &result->value}}) {
        // An absent member stays absent in the copy; a null must not reach deepcopy.
        if (!source) continue;
        if (!deep) {
            replace(*target, source);
            continue;
        }
        PyRef copied(python_deepcopy(source));
        // The partly filled copy is discarded, and the error raised by deepcopy stays pending for
        // the caller.
        if (!copied) return {};
        replace(*target, copied.borrow());
    }
    return result;
}

// Writes the variant byte, the name and then one object, the order in which read_qlf takes them
// back. The parent is not written, nor is the current value of a variable that is not fixed, so
// such a variable reads None after loading.
bool PyRandomVariable::write_qlf(std::string& out, zolt::QlfStream& file, zolt::ErrorHandler& error) const {
    zolt::write_qlf_byte(out, static_cast<std::uint8_t>(variant & 0xFF));
    Py_ssize_t size = 0;
    const char* text = "";
    if (name) {
        // The text belongs to the str object and lives as long as it does. The call fails with a
        // Python error for a str that cannot be encoded as UTF-8, such as one with a lone
        // surrogate.
        text = PyUnicode_AsUTF8AndSize(name, &size);
        if (!text) return false;
    }
    zolt::write_qlf_string(out, std::string_view(text, static_cast<std::size_t>(size)));
    // One field serves both cases: the value of a fixed variable, the specification tuple of the
    // others. An absent object is written as None.
    auto holder = make_py_native(or_none(variant == fixed ? value : value_spec));
    return holder && holder->write_qlf(out, file, error);
}

// Builds a new variable and leaves this one untouched, which serves only as the means to reach the
// method.
std::shared_ptr<zolt::RandomVariable> PyRandomVariable::read_qlf(zolt::QlfStream& file, zolt::ErrorHandler& error) const {
    auto result = make_py_random_variable();
    if (!result) return {};
    result->variant = zolt::qlf_read_byte(file);
    std::string text = zolt::qlf_read_string(file);
    // Tested before any Python object is made from what was read, so a truncated stream does not
    // yield a variable with a made-up name.
    if (file.failed()) return {};
    result->name = PyUnicode_DecodeUTF8(text.c_str(), static_cast<Py_ssize_t>(std::strlen(text.c_str())), nullptr);
    if (!result->name) return {};
    PyNative reader;
    std::shared_ptr<PyNative> stored = as_py_native(reader.read_qlf(file, error));
    if (!stored) return {};
    PyObject* object = native_python_object(stored.get(), false);
    if (!object) return {};
    // Mirrors the choice made by write_qlf. The variant has to be set by now, because it decides
    // which member receives the object.
    replace(result->variant == fixed ? result->value : result->value_spec, object);
    return result;
}

namespace {

// One table serves both directions; unknown numbers write "Fixed", unknown names read as 0.
const char* variant_json_name(std::int32_t variant) { return valid_variant(variant) ? variant_words[variant] : "Fixed"; }

// The match is exact and case-sensitive: "Uniform" gives 2, while "uniform" matches nothing. A
// JSON value that is not a string compares unequal to all four words.
std::int32_t variant_from_json(const nlohmann::json& value) {
    for (std::int32_t i = 0; i < 4; i++)
        if (value == variant_words[i]) return i;
    return zolt::RandomVariable::fixed;
}

}  // namespace

// Stores the same three items as write_qlf. The key value_spec holds the value itself when the
// variable is fixed.
bool PyRandomVariable::to_json(nlohmann::json& out, zolt::Store& store, zolt::ErrorHandler& error) const {
    Py_ssize_t size = 0;
    const char* text = "";
    if (name) {
        text = PyUnicode_AsUTF8AndSize(name, &size);
        if (!text) return false;
    }
    auto holder = make_py_native(or_none(variant == fixed ? value : value_spec));
    nlohmann::json spec;
    // On failure the output is left as it was, since it is assigned only after the nested value
    // has been written.
    if (!holder || !holder->to_json(spec, store, error)) return false;
    out = nlohmann::json{{"variant", variant_json_name(variant)},
                         {"name", std::string(text, static_cast<std::size_t>(size))},
                         {"value_spec", std::move(spec)}};
    return true;
}

std::shared_ptr<zolt::RandomVariable> PyRandomVariable::from_json(const nlohmann::json& value_json, zolt::Store& store,
                                                                  zolt::ErrorHandler& error) const {
    auto result = make_py_random_variable();
    if (!result) return {};
    // A missing key, or a name that is not a string, makes the JSON library throw, so this method
    // can end in an exception as well as in an empty pointer.
    result->variant = variant_from_json(value_json.at("variant"));
    const std::string& text = value_json.at("name").get_ref<const std::string&>();
    result->name = PyUnicode_DecodeUTF8(text.c_str(), static_cast<Py_ssize_t>(std::strlen(text.c_str())), nullptr);
    if (!result->name) return {};
    PyNative reader;
    std::shared_ptr<PyNative> stored = as_py_native(reader.from_json(value_json.at("value_spec"), store, error));
    PyObject* object = stored ? native_python_object(stored.get(), false) : nullptr;
    if (!object) return {};
    replace(result->variant == fixed ? result->value : result->value_spec, object);
    return result;
}

// Returns null without setting a Python error, both for objects of another type and for variables
// without a Python-backed record. The pointer is borrowed and stays valid only while something
// keeps the record alive.
PyRandomVariable* py_random_variable_of(PyObject* object) {
    if (!object || !PyObject_TypeCheck(object, &random_variable_type)) return nullptr;
    auto* record = reinterpret_cast<RandomVariableObject*>(object);
    return dynamic_cast<PyRandomVariable*>(record->core.get());
}

// Like py_random_variable_of, but the result shares ownership, so the record outlives the Python
// object if need be.
std::shared_ptr<PyRandomVariable> py_random_variable_share(PyObject* object) {
    if (!object || !PyObject_TypeCheck(object, &random_variable_type)) return {};
    return std::dynamic_pointer_cast<PyRandomVariable>(reinterpret_cast<RandomVariableObject*>(object)->core);
}

PyObject* wrap_random_variable(const std::shared_ptr<zolt::RandomVariable>& variable) {
    return wrap_core<RandomVariableObject>(&random_variable_type, variable);
}

namespace {

// The variable behind self, or null with RuntimeError (never initialised, or not ours).
PyRandomVariable* self_variable(PyObject* self) {
    // Separates the two failures: an object without a record is reported by core_of, and a record
    // of another kind gets its own message below.
    if (!core_of<RandomVariableObject>(self)) return nullptr;
    PyRandomVariable* variable = py_random_variable_of(self);
    if (!variable) PyErr_SetString(PyExc_RuntimeError, "Random variable is not backed by Python values.");
    return variable;
}

// Subclasses of the three owner types are accepted. The argument must not be null: the setter
// rules that out, and the constructor replaces a missing parent with None first.
bool valid_parent(PyObject* parent) {
    return parent == Py_None || PyObject_TypeCheck(parent, &component_type) ||
           PyObject_TypeCheck(parent, &technology_type) || PyObject_TypeCheck(parent, &model_type);
}

// An explicit None counts as not given, so value=None is the same as leaving the argument out.
bool given(PyObject* object) { return object && object != Py_None; }

int random_variable_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"name", "parent", "value", "stdev", "values", "value_range", nullptr};
    PyObject *name = nullptr, *parent = nullptr, *value = nullptr, *stdev = nullptr, *values = nullptr,
             *value_range = nullptr;
    // The name is required, the parent may follow by position, and the other four arguments can be
    // passed only by keyword. The objects received are borrowed references.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|O$OOOO:RandomVariable", const_cast<char**>(keywords), &name,
                                     &parent, &value, &stdev, &values, &value_range))
        return -1;
    if (!PyUnicode_Check(name)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'name' must be a string.");
        return -1;
    }
    if (!parent) parent = Py_None;
    if (!valid_parent(parent)) {
        PyErr_SetString(PyExc_TypeError,
                        "Argument 'parent' must be None, or a Component, Technology, or Model instance.");
        return -1;
    }
    // Ensures that exactly one of the three sources is present, and stdev only next to value. For
    // example values=[1, 2] with stdev=0.1 is refused, as is value=3 with value_range=(0, 1).
    if (!given(value)) {
        if (!given(values) && !given(value_range)) {
            PyErr_SetString(PyExc_RuntimeError, "One of 'value', 'values', or 'value_range' must be specified.");
            return -1;
        }
        if (given(values) && given(value_range)) {
            PyErr_SetString(PyExc_RuntimeError, "Only one of 'value', 'values', or 'value_range' can be specified.");
            return -1;
        }
        if (given(stdev)) {
            PyErr_SetString(PyExc_RuntimeError, "Argument 'stdev' can only be specified with 'value'.");
            return -1;
        }
    } else if (given(values) || given(value_range)) {
        PyErr_SetString(PyExc_RuntimeError, "Only one of 'value', 'values', or 'value_range' can be specified.");
        return -1;
    }
    // The record is completed before set_core installs it. A call to __init__ that fails before
    // then leaves the object with the record it had, and a repeated successful call installs a new
    // record instead of changing one that may be shared.
    auto variable = make_py_random_variable();
    if (!variable) return -1;
    PyRandomVariable::replace(variable->name, name);
    PyRandomVariable::replace(variable->parent, parent);
    // The checks above leave one source, so testing the value first and the range second is enough
    // to pick the right setter.
    int status = given(value)         ? variable->set_value(value, stdev)
                 : !given(value_range) ? variable->set_values(values)
                                       : variable->set_value_range(value_range);
    if (status < 0) return -1;
    set_core<RandomVariableObject>(self, std::shared_ptr<zolt::RandomVariable>(variable));
    return 0;
}

// The keys are the constructor's keyword names, so the dictionary can be passed back to it; repr
// relies on this. Both checks come first because the cases below read tuple items without testing.
PyObject* value_spec_dict(const PyRandomVariable& v) {
    if (!valid_variant(v.variant)) return invalid_variant();
    if (!spec_is_valid(v)) return invalid_spec();
    switch (v.variant) {
        case zolt::RandomVariable::fixed:
            return Py_BuildValue("{sO}", "value", or_none(v.value));
        case zolt::RandomVariable::normal: {
            // Insertion order: value, then stdev.
            PyRef dict(PyDict_New());
            // The dictionary takes its own references, so items borrowed from the tuple can be
            // passed directly.
            if (!dict || PyDict_SetItemString(dict.borrow(), "value", PyTuple_GET_ITEM(v.value_spec, 0)) < 0 ||
                PyDict_SetItemString(dict.borrow(), "stdev", PyTuple_GET_ITEM(v.value_spec, 1)) < 0)
                return nullptr;
            return dict.release();
        }
        case zolt::RandomVariable::uniform:
            return Py_BuildValue("{sO}", "value_range", v.value_spec);
        // Only discrete is left here, since the variant was checked on entry.
        default:
            return Py_BuildValue("{sO}", "values", v.value_spec);
    }
}

PyObject* type_get(PyObject* self, void*) {
    PyRandomVariable* v = self_variable(self);
    if (!v) return nullptr;
    if (!valid_variant(v->variant)) return invalid_variant();
    return PyUnicode_FromString(variant_types[v->variant]);
}

PyObject* value_spec_get(PyObject* self, void*) {
    PyRandomVariable* v = self_variable(self);
    return v ? value_spec_dict(*v) : nullptr;
}

PyObject* name_get(PyObject* self, void*) {
    PyRandomVariable* v = self_variable(self);
    if (!v) return nullptr;
    PyObject* name = or_none(v->name);
    Py_INCREF(name);
    return name;
}

int name_set(PyObject* self, PyObject* value, void*) {
    PyRandomVariable* v = self_variable(self);
    if (!v) return -1;
    // Python signals deletion of an attribute by passing a null value to the setter.
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "Attribute 'name' cannot be deleted.");
        return -1;
    }
    // Keeps the name a str, which the writers depend on when they ask for its UTF-8 text.
    if (!PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "'name' must be a string.");
        return -1;
    }
    PyRandomVariable::replace(v->name, value);
    return 0;
}

// A parent stored as None and one that is absent look the same from Python.
PyObject* parent_get(PyObject* self, void*) {
    PyRandomVariable* v = self_variable(self);
    if (!v) return nullptr;
    PyObject* parent = or_none(v->parent);
    Py_INCREF(parent);
    return parent;
}

int parent_set(PyObject* self, PyObject* value, void*) {
    PyRandomVariable* v = self_variable(self);
    if (!v) return -1;
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "Attribute 'parent' cannot be deleted.");
        return -1;
    }
    if (!valid_parent(value)) {
        PyErr_SetString(PyExc_TypeError, "'parent' must be None, or a Component, Technology, or Model instance.");
        return -1;
    }
    PyRandomVariable::replace(v->parent, value);
    return 0;
}

// For a normal, uniform or discrete variable made by the constructor this is None until set_by_cdf
// has been called; reading it does not draw a value.
PyObject* value_get(PyObject* self, void*) {
    PyRandomVariable* v = self_variable(self);
    if (!v) return nullptr;
    PyObject* value = or_none(v->value);
    Py_INCREF(value);
    return value;
}

PyObject* random_variable_copy(PyObject* self, bool deep) {
    PyRandomVariable* v = self_variable(self);
    if (!v) return nullptr;
    std::shared_ptr<zolt::RandomVariable> copy;
    // The copy runs under a guard so that a C++ exception does not escape into the interpreter. An
    // empty result means the copy failed with a Python error, which the null return below passes
    // on.
    if (!guarded_run([&] { copy = v->copy(deep); })) return nullptr;
    return copy ? wrap_random_variable(copy) : nullptr;
}

PyObject* copy_method(PyObject* self, PyObject*) { return random_variable_copy(self, false); }
PyObject* deepcopy_method(PyObject* self, PyObject*, PyObject*) { return random_variable_copy(self, true); }

// Counts the stored items, repeated ones included: (1, 1, 2) gives 3.
PyObject* size_method(PyObject* self, PyObject*) {
    PyRandomVariable* v = self_variable(self);
    if (!v) return nullptr;
    if (!valid_variant(v->variant)) return invalid_variant();
    if (v->variant == zolt::RandomVariable::fixed) return PyLong_FromLong(1);
    // Normal and uniform variables leave before the specification is checked, so they answer None
    // even if their tuple is malformed.
    if (v->variant != zolt::RandomVariable::discrete) Py_RETURN_NONE;
    if (!spec_is_valid(*v)) return invalid_spec();
    return PyLong_FromSsize_t(PyTuple_GET_SIZE(v->value_spec));
}

PyObject* set_by_cdf_method(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"cdf", nullptr};
    double cdf = 0.0;
    // Python converts the argument to a double, so integers are accepted; the range test is left
    // to inverse_cdf.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "d:set_by_cdf", const_cast<char**>(keywords), &cdf)) return nullptr;
    PyRandomVariable* v = self_variable(self);
    return v ? v->inverse_cdf(cdf) : nullptr;
}

PyObject* random_variable_str(PyObject* self) {
    PyRandomVariable* v = self_variable(self);
    if (!v) return nullptr;
    // Unlike repr, this does not fail for an unknown variant number: the word is left empty.
    const char* word = valid_variant(v->variant) ? variant_words[v->variant] : "";
    PyObject* name = v->name ? v->name : nullptr;
    if (!name) return PyUnicode_FromFormat("%s random variable ''", word);
    return PyUnicode_FromFormat("%s random variable '%S'", word, name);
}

// Shows the specification as keyword arguments, for example RandomVariable('w', **{'value': 1.5,
// 'stdev': 0.1}). An unknown variant or malformed specification raises instead of printing
// something misleading.
PyObject* random_variable_repr(PyObject* self) {
    PyRandomVariable* v = self_variable(self);
    if (!v) return nullptr;
    PyRef spec(value_spec_dict(*v));
    if (!spec) return nullptr;
    return PyUnicode_FromFormat("RandomVariable('%S', **%R)", or_none(v->name), spec.borrow());
}

PyObject* random_variable_richcompare(PyObject* self, PyObject* other, int op) {
    // For orderings and foreign types Python is left to try the other operand. If that declines
    // too, < raises TypeError and == falls back to identity.
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, &random_variable_type)) Py_RETURN_NOTIMPLEMENTED;
    auto* a = core_of<RandomVariableObject>(self);
    auto* b = a ? core_of<RandomVariableObject>(other) : nullptr;
    if (!b) return nullptr;
    // One expression serves both operators: equal variables give True for ==, and for != the
    // comparison of true with false gives False.
    return PyBool_FromLong((*a == *b) == (op == Py_EQ));
}

// An entry with a null setter is read-only, and Python raises AttributeError on assignment. The
// type and value change only through the constructor and set_by_cdf, which keep them consistent
// with the specification.
PyGetSetDef random_variable_getset[] = {
    {"properties", object_properties_get<RandomVariableObject>, object_properties_set<RandomVariableObject>,
     "Properties: Object properties.", nullptr},
    {"_id", object_id_get<RandomVariableObject>, object_id_set<RandomVariableObject>, "Internal object ID.", nullptr},
    {"type", type_get, nullptr, "str: Random variable type (read only).", nullptr},
    {"value_spec", value_spec_get, nullptr,
     "dict[str, object]: Value specification for this variable, interpreted based on the variable type (read "
     "only).",
     nullptr},
    {"name", name_get, name_set, "str: Random variable name.", nullptr},
    {"parent", parent_get, parent_set, "Component | Model | Technology | None: Random variable parent.", nullptr},
    {"value", value_get, nullptr, "object: Current random variable value (read only).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The flags must match each function's real signature, because the casts hide a mismatch from the
// compiler. Functions flagged with keywords receive three arguments, the others two.
PyMethodDef random_variable_methods[] = {
    {"__copy__", copy_method, METH_NOARGS, nullptr},
    {"__deepcopy__", (PyCFunction)(void (*)(void))deepcopy_method, METH_VARARGS | METH_KEYWORDS, nullptr},
    {"size", size_method, METH_NOARGS,
     "size($self)\n--\n\nSize of a countable random variable.\n\nReturns:\n    int | None: Number of possible values "
     "for fixed and discrete variables, None otherwise."},
    {"set_by_cdf", (PyCFunction)(void (*)(void))set_by_cdf_method, METH_VARARGS | METH_KEYWORDS,
     "set_by_cdf($self, cdf)\n--\n\nSet the variable value from a cumulative distribution function value.\n\nArgs:\n"
     "    cdf (float): Value of the cumulative distribution function, in the range 0 to 1.\n\nReturns:\n"
     "    object: New variable value."},
    {nullptr, nullptr, 0, nullptr},
};

// Present only for its constructor, which runs when the library is loaded and ties the core type
// number to the function that wraps such a record.
WrapperRegistration registration(zolt::RandomVariableType, wrap_as<zolt::RandomVariable, wrap_random_variable>);

}  // namespace

// Garbage collection: a variable's parent usually refers back to it (through its recipe or
// an attribute), so the references the record holds are reported while this object is the
// record's only owner. A record shared with the core stays out of it: clearing it would
// change the variable for its other owners.
int random_variable_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* record = reinterpret_cast<RandomVariableObject*>(self);
    // The record is empty until __init__ has succeeded, so the pointer is tested before its owners
    // are counted.
    if (record->core && record->core.use_count() == 1) {
        if (auto* variable = dynamic_cast<PyRandomVariable*>(record->core.get())) {
            Py_VISIT(variable->name);
            Py_VISIT(variable->parent);
            Py_VISIT(variable->value_spec);
            Py_VISIT(variable->value);
        }
    }
    return 0;
}

int random_variable_clear(PyObject* self) {
    auto* record = reinterpret_cast<RandomVariableObject*>(self);
    if (record->core && record->core.use_count() == 1) {
        if (auto* variable = dynamic_cast<PyRandomVariable*>(record->core.get())) {
            // Releasing these three breaks any cycle through the parent or the values. The name is
            // kept, so str() still shows it, and a cleared variable that is not fixed fails
            // spec_is_valid instead of reading a null tuple.
            PyRandomVariable::replace(variable->parent, nullptr);
            PyRandomVariable::replace(variable->value_spec, nullptr);
            PyRandomVariable::replace(variable->value, nullptr);
        }
    }
    return 0;
}

void random_variable_dealloc(PyObject* self) {
    // Must come first: dropping the record can trigger a collection, which must not traverse a
    // half-destroyed object.
    PyObject_GC_UnTrack(self);
    generic_dealloc<RandomVariableObject>(self);
}

PyTypeObject random_variable_type = [] {
    PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "quarvane.monte_carlo.RandomVariable";
    t.tp_basicsize = sizeof(RandomVariableObject);
    // With garbage collection enabled the type has to supply a traverse function. The base-type
    // flag is not set, so Python code cannot subclass it.
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    t.tp_traverse = random_variable_traverse;
    t.tp_clear = random_variable_clear;
    t.tp_doc =
        "RandomVariable(name, parent=None, *, value=None, stdev=None, values=None, value_range=None)\n--\n\n"
        "Random variable for a parametric object.\n\n"
        "Args:\n"
        "    name (str): Name of the parameter of the parent this variable stands for.\n"
        "    parent (Component | Model | Technology | None): Object whose parameter this is.\n"
        "    value (float | int | complex): Mean value of a normal distribution.\n"
        "    stdev (float | int): Standard deviation of the normal distribution.\n"
        "    values (Sequence[float | int | complex]): Discrete set of values.\n"
        "    value_range (Sequence[float | int]): Lower and upper bounds of a uniform distribution.\n\n"
        "Note:\n"
        "    If ``value`` is set without ``stdev``, the variable is fixed at that value.";
    t.tp_new = generic_new<RandomVariableObject>;
    t.tp_dealloc = random_variable_dealloc;
    t.tp_init = random_variable_init;
    t.tp_str = random_variable_str;
    t.tp_repr = random_variable_repr;
    // With this slot set and tp_hash left null, CPython makes instances unhashable, so they cannot
    // be dictionary keys or set members. That fits an equality that changes with the current
    // value.
    t.tp_richcompare = random_variable_richcompare;
    t.tp_methods = random_variable_methods;
    t.tp_getset = random_variable_getset;
    return t;
}();

}  // namespace quarvane

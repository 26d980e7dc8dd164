// PyParametricData and the parametric attributes of owner types.
#include "python/base/module_state.h"
#include "python/parametric/py_parametric.h"

#include <cstring>
#include <new>

#include "core/base/config.h"
#include "core/base/copy_memo.h"
#include "python/base/deepcopy_memo.h"
#include "python/base/module_table.h"
#include "python/base/py_native.h"
#include "python/base/py_ref.h"
#include "python/parametric/random_variable_object.h"
#include "python/base/simvra_bridge.h"
#include "python/base/wrapper.h"
#include "store/qlf_stream.h"

namespace quarvane {

namespace {

// Bits of the byte that PyParametricData::write_qlf puts first. A set bit means that member
// follows, in the order function, kwargs, random_variables; a function with random variables but
// no kwargs gives 1 + 4 = 5. read_qlf depends on the same bits and order, so changing either one
// alone makes stored data misread.
constexpr std::uint8_t function_flag = 1;
constexpr std::uint8_t kwargs_flag = 2;
constexpr std::uint8_t random_variables_flag = 4;

const char* const kwargs_type_message = "Value assigned to 'parametric_kwargs' must be a dictionary.";

// Returns a new reference, or null with the Python error pending. The function held by
// simvra_bridge is preferred; the copy module is imported only when that one is null.
PyObject* python_deepcopy(PyObject* object, PyObject* memo) {
    PyRef deepcopy = PyRef::borrowed(simvra_bridge.deepcopy);
    if (!deepcopy) {
        PyRef module(PyImport_ImportModule("copy"));
        deepcopy.reset(module ? PyObject_GetAttrString(module.borrow(), "deepcopy") : nullptr);
        if (!deepcopy) return nullptr;
    }
    return PyObject_CallFunctionObjArgs(deepcopy.borrow(), object, memo, nullptr);
}

// The memo dictionary of one core copy, filled with the pairs the core copy has made so far
// (so values inside the recipe receive those copies), or a new one.
PyObject* python_memo_of(zolt::CopyMemo& memo) { return python_memo_from_copy_memo(memo); }

// The temporary memo dictionary is released on return, while the caller owns the returned copy.
// Null means a Python exception is pending from building the memo or from the copy itself.
PyObject* deepcopy_with_memo(PyObject* object, zolt::CopyMemo& memo) {
    PyRef dict(python_memo_of(memo));
    if (!dict) return nullptr;
    return python_deepcopy(object, dict.borrow());
}

// Python == where a raising comparison counts as unequal (its error discarded).
bool python_equal(PyObject* a, PyObject* b) {
    if (!a || !b) return !a && !b;
    int result = PyObject_RichCompareBool(a, b, Py_EQ);
    if (result < 0) {
        PyErr_Clear();
        return false;
    }
    return result == 1;
}

// The byte form of a value alone in a fresh in-memory native file: equal contents give equal
// bytes, so insertion order and value types count.
bool native_bytes(PyObject* value, std::string& out, zolt::ErrorHandler& error) {
    auto holder = make_py_native(value);
    if (!holder) return false;
    out = zolt::serialize_object_to_bytes(holder, false, false, error);
    return !error.failed() && !PyErr_Occurred();
}

// Without a NUL, find returns npos and substr keeps the whole input. The bytes "ab\0cd" become
// "ab".
std::string utf8_until_nul(std::string_view bytes) {
    std::size_t end = bytes.find('\0');
    return std::string(bytes.substr(0, end));
}

// Gives a new str reference, or null with a decoding error pending: a null errors argument selects
// strict UTF-8, so malformed bytes are refused rather than replaced.
PyObject* decode_name(std::string_view bytes) {
    std::string text = utf8_until_nul(bytes);
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
}

}  // namespace

// The last shared_ptr may be dropped on a thread that does not hold the GIL, so the GIL is taken
// before any reference count changes. With nothing held, or while the interpreter is finalising,
// Python is not touched at all; in the latter case the references are deliberately not released.
PyParametricData::~PyParametricData() {
    PyObject* held[] = {function, kwargs, random_variables};
    function = kwargs = random_variables = nullptr;
    if (zolt::interpreter_finalising || !(held[0] || held[1] || held[2])) return;
    PyGILState_STATE state = PyGILState_Ensure();
    for (PyObject* object : held) Py_XDECREF(object);
    PyGILState_Release(state);
}

// Takes its own reference to the new object and drops the slot's old one, with None stored as
// null. The increment comes first so that assigning the object already in the slot cannot free it.
// The decrement comes last because it can run arbitrary Python code, which then sees the slot
// already updated.
void PyParametricData::replace(PyObject*& slot, PyObject* object) {
    PyObject* old = slot;
    if (object == Py_None) object = nullptr;
    Py_XINCREF(object);
    slot = object;
    Py_XDECREF(old);
}

// An empty pointer is the failure result; callers test for it before using the data.
std::shared_ptr<PyParametricData> make_py_parametric_data() {
    return guarded(std::shared_ptr<PyParametricData>{}, [] { return std::make_shared<PyParametricData>(); });
}

// The function name is shared even by a deep copy, since a str is immutable. A shallow copy also
// shares the kwargs dictionary and the list, so changing either in place shows through both
// objects. An empty result means failure.
std::shared_ptr<zolt::ParametricData> PyParametricData::clone(bool deep, zolt::CopyMemo& memo) const {
    auto result = make_py_parametric_data();
    if (!result) return {};
    replace(result->function, function);
    if (!deep) {
        replace(result->kwargs, kwargs);
        replace(result->random_variables, random_variables);
        return result;
    }
    for (auto [source, target] :
         {std::pair{kwargs, &result->kwargs}, std::pair{random_variables, &result->random_variables}}) {
        if (!source) continue;
        PyRef copied(deepcopy_with_memo(source, memo));
        if (!copied) return {};
        // replace adds its own reference and PyRef gives up the one from the copy, leaving the
        // target with exactly one.
        replace(*target, copied.borrow());
    }
    return result;
}

// Members are compared in two ways: the function and random variables with Python ==, kwargs by
// their stored bytes. Thus {"a": 1, "b": 2} and {"b": 2, "a": 1}, equal in Python, count as
// different here. The byte comparison runs last and only if the rest matched, as it serializes
// both dictionaries.
bool PyParametricData::equals(const std::shared_ptr<zolt::ParametricData>& other_base,
                              zolt::ErrorHandler& error) const {
    auto* other = dynamic_cast<const PyParametricData*>(other_base.get());
    if (!other) return false;
    if (other == this) return true;
    PyObject *type, *value, *traceback;
    // Sets aside an exception that was already pending. Otherwise the PyErr_Occurred tests below
    // and in native_bytes would blame this comparison for it. It is put back before returning.
    PyErr_Fetch(&type, &value, &traceback);
    bool equal = python_equal(function, other->function) && python_equal(random_variables, other->random_variables);
    if (equal && (kwargs || other->kwargs)) {
        std::string a, b;
        // When only one side has kwargs, the null tests end the chain with false before anything
        // is serialized.
        equal = kwargs && other->kwargs && native_bytes(kwargs, a, error) && native_bytes(other->kwargs, b, error) &&
                a == b;
        if (PyErr_Occurred()) {
            // A value the stored form refuses: reported through the handler, counted as a difference.
            PyObject *t, *v, *tb;
            PyErr_Fetch(&t, &v, &tb);
            PyRef type_held(t), value_held(v), traceback_held(tb);
            PyRef text(v ? PyObject_Str(v) : nullptr);
            // The characters belong to the str in text, so text has to outlive the call to the
            // handler.
            const char* message = text ? PyUnicode_AsUTF8(text.borrow()) : nullptr;
            error.error(message ? message : "Unable to compare parametric keyword arguments.");
            // PyObject_Str or the UTF-8 conversion may itself have raised; that second exception
            // is dropped and the fallback message used.
            PyErr_Clear();
            equal = false;
        }
    }
    PyErr_Restore(type, value, traceback);
    return equal;
}

// Layout: flags byte, then the function string if set, then kwargs and random_variables, each as a
// native object. Unset members take no space beyond their zero bit, so an empty object is the
// single byte 0. On false, out may already hold part of the record.
bool PyParametricData::write_qlf(std::string& out, zolt::QlfStream& file, zolt::ErrorHandler& error) const {
    std::uint8_t flags = (function ? function_flag : 0) | (kwargs ? kwargs_flag : 0) |
                         (random_variables ? random_variables_flag : 0);
    zolt::write_qlf_byte(out, flags);
    if (function) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(function, &size);
        if (!text) return false;
        zolt::write_qlf_string(out, std::string_view(text, static_cast<std::size_t>(size)));
    }
    for (PyObject* member : {kwargs, random_variables}) {
        if (!member) continue;
        auto holder = make_py_native(member);
        if (!holder || !holder->write_qlf(out, file, error)) return false;
    }
    return true;
}

// Called on any instance as a factory: the result is a new object and this one is not changed.
// Members must be consumed in the order write_qlf emits them, because nothing but the flags byte
// tells where one begins.
std::shared_ptr<zolt::ParametricData> PyParametricData::read_qlf(zolt::QlfStream& file,
                                                                 zolt::ErrorHandler& error) const {
    auto result = make_py_parametric_data();
    if (!result) return {};
    std::uint8_t flags = zolt::qlf_read_byte(file);
    if (flags & function_flag) {
        std::string bytes = zolt::qlf_read_string(file);
        if (file.failed()) return {};
        result->function = decode_name(bytes);
        if (!result->function) return {};
    }
    // Serves only to call the virtual reader; each read returns a separate PyNative.
    PyNative reader;
    if (flags & kwargs_flag) {
        std::shared_ptr<PyNative> stored = as_py_native(reader.read_qlf(file, error));
        // The returned object is treated as borrowed: it is not released here, and stored has to
        // stay alive until replace has taken a reference.
        PyObject* value = stored ? native_python_object(stored.get(), false) : nullptr;
        if (!value) return {};
        if (value != Py_None) {
            if (!PyDict_Check(value)) {
                PyErr_SetString(PyExc_TypeError, kwargs_type_message);
                return {};
            }
            replace(result->kwargs, value);
        }
    }
    if (flags & random_variables_flag) {
        std::shared_ptr<PyNative> stored = as_py_native(reader.read_qlf(file, error));
        PyObject* value = stored ? native_python_object(stored.get(), false) : nullptr;
        if (!value) return {};
        // Passing the value through the same check as attribute assignment rejects foreign items
        // and detaches each variable from its parent. The result is already a new reference, so it
        // goes into the slot directly.
        result->random_variables = random_variable_list_from_iterable(value);
        // A null list alone does not mean failure, as None and an empty iterable also give null.
        // Only the pending exception tells them apart.
        if (PyErr_Occurred()) return {};
    }
    return result;
}

// The three keys are written even when members are unset: function becomes null, the other two
// become empty arrays. from_json looks all three up with at(), so it needs them present. out is
// assigned only once everything has succeeded.
bool PyParametricData::to_json(nlohmann::json& out, zolt::Store& store, zolt::ErrorHandler& error) const {
    nlohmann::json function_json = nullptr;
    if (function && PyUnicode_Check(function)) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(function, &size);
        if (!text) return false;
        function_json = std::string(text, static_cast<std::size_t>(size));
    }
    // An array of [key, value] pairs instead of a JSON object, because nlohmann::json sorts object
    // keys by default and the insertion order would be lost. {"w": 2, "a": 3} gives a pair for "w"
    // followed by a pair for "a".
    nlohmann::json kwargs_json = nlohmann::json::array();
    if (kwargs && PyDict_Check(kwargs)) {
        PyObject *key, *value;
        Py_ssize_t position = 0;
        while (PyDict_Next(kwargs, &position, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                PyErr_SetString(PyExc_TypeError, "'parametric_kwargs' keys must be str.");
                return false;
            }
            Py_ssize_t size = 0;
            const char* text = PyUnicode_AsUTF8AndSize(key, &size);
            if (!text) return false;
            auto holder = make_py_native(value);
            nlohmann::json value_json;
            if (!holder || !holder->to_json(value_json, store, error)) return false;
            kwargs_json.push_back(nlohmann::json::array({std::string(text, static_cast<std::size_t>(size)),
                                                         std::move(value_json)}));
        }
    }
    nlohmann::json variables_json = nlohmann::json::array();
    if (random_variables && PySequence_Check(random_variables)) {
        Py_ssize_t count = PySequence_Size(random_variables);
        if (count < 0) return false;
        for (Py_ssize_t i = 0; i < count; i++) {
            PyRef item(PySequence_GetItem(random_variables, i));
            if (!item) return false;
            // The shared pointer keeps the variable alive on its own, so the Python item can be
            // released before serialization starts.
            std::shared_ptr<PyRandomVariable> variable = py_random_variable_share(item.borrow());
            item.reset();
            if (!variable) {
                PyErr_SetString(PyExc_TypeError, "'random_variables' items must be RandomVariable instances.");
                return false;
            }
            variables_json.push_back(zolt::random_variable_to_json(variable, store, error));
        }
    }
    out = nlohmann::json{{"function", std::move(function_json)},
                         {"kwargs", std::move(kwargs_json)},
                         {"random_variables", std::move(variables_json)}};
    return true;
}

namespace {

// Elements of an array, member values of an object, or the value itself.
std::vector<const nlohmann::json*> json_elements(const nlohmann::json& value) {
    std::vector<const nlohmann::json*> elements;
    if (value.is_array() || value.is_object()) {
        for (const auto& element : value) elements.push_back(&element);
    } else {
        elements.push_back(&value);
    }
    return elements;
}

// Null, [] and {} all mean that the member is unset. Other scalars, such as 0, false or an empty
// string, count as present.
bool json_absent(const nlohmann::json& value) {
    return value.is_null() || ((value.is_array() || value.is_object()) && value.empty());
}

}  // namespace

// A missing key makes at() throw instead of returning an empty pointer. A function that is not a
// string is read as unset, and empty kwargs or variables leave their members null.
std::shared_ptr<zolt::ParametricData> PyParametricData::from_json(const nlohmann::json& value, zolt::Store& store,
                                                                  zolt::ErrorHandler& error) const {
    const nlohmann::json& function_json = value.at("function");
    const nlohmann::json& kwargs_json = value.at("kwargs");
    const nlohmann::json& variables_json = value.at("random_variables");
    auto result = make_py_parametric_data();
    if (!result) return {};
    if (function_json.is_string()) {
        result->function = decode_name(function_json.get_ref<const std::string&>());
        if (!result->function) return {};
    }
    if (!json_absent(kwargs_json)) {
        PyObject* dict = PyDict_New();
        if (!dict) return {};
        // Ownership passes to the result at once, so each early return below frees the partly
        // filled dictionary through the destructor.
        result->kwargs = dict;
        PyNative reader;
        for (const nlohmann::json* element : json_elements(kwargs_json)) {
            // Every element has to be a pair with a string first; at() or get_ref throws
            // otherwise. If a key occurs twice, the later value replaces the earlier one.
            const std::string& key = element->at(0).get_ref<const std::string&>();
            std::shared_ptr<PyNative> stored = as_py_native(reader.from_json(element->at(1), store, error));
            PyObject* item = stored ? native_python_object(stored.get(), false) : nullptr;
            if (!item) return {};
            PyRef key_object(decode_name(key));
            // PyDict_SetItem takes its own references, so key_object still releases its own and
            // item stays owned by stored.
            if (!key_object || PyDict_SetItem(dict, key_object.borrow(), item) < 0) return {};
        }
    }
    if (!json_absent(variables_json)) {
        std::vector<const nlohmann::json*> elements = json_elements(variables_json);
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(elements.size()));
        if (!list) return {};
        // The list has its final size but null slots until the loop fills them. Returning early is
        // still fine, since list deallocation accepts null slots, but Python code must not see the
        // list before then.
        result->random_variables = list;
        for (std::size_t i = 0; i < elements.size(); i++) {
            std::shared_ptr<zolt::RandomVariable> variable = zolt::random_variable_from_json(*elements[i], store, error);
            if (!variable || !std::dynamic_pointer_cast<PyRandomVariable>(variable)) return {};
            PyObject* item = wrap_random_variable(variable);
            if (!item) return {};
            // PyList_SET_ITEM steals the reference from wrap_random_variable, so item is not
            // released here.
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
        }
    }
    return result;
}

// Builds a new list, so later changes to the caller's iterable do not reach the stored member.
// Null has two meanings: with an exception pending it is a failure, without one the input was
// null, None or empty. Callers have to check PyErr_Occurred.
PyObject* random_variable_list_from_iterable(PyObject* value) {
    if (!value || value == Py_None) return nullptr;
    PyRef iterator(PyObject_GetIter(value));
    if (!iterator) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError,
                        "Value assigned to 'random_variables' must be an iterable of RandomVariable instances.");
        return nullptr;
    }
    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    // PyIter_Next returns null both at the end and when the iterator raises, which is why the
    // pending exception is tested after the loop.
    while (PyRef item{PyIter_Next(iterator.borrow())}) {
        PyRandomVariable* variable = py_random_variable_of(item.borrow());
        if (!variable) {
            PyErr_SetString(PyExc_TypeError, "Items in 'random_variables' must be instances of RandomVariable.");
            break;
        }
        // Clears the link to any previous owner; random_variables_get sets it to the current owner
        // when the list is next read.
        PyRandomVariable::replace(variable->parent, nullptr);
        if (PyList_Append(list.borrow(), item.borrow()) < 0) break;
    }
    if (PyErr_Occurred() || PyList_GET_SIZE(list.borrow()) == 0) return nullptr;
    return list.release();
}

// Fills the slot on first use, so even reading an attribute creates the data object. A slot
// holding some other ParametricData type is overwritten as well. The returned raw pointer is kept
// alive by the slot and is valid only while the slot still holds it.
PyParametricData* parametric_data_in_slot(std::shared_ptr<zolt::ParametricData>& slot) {
    if (auto* data = dynamic_cast<PyParametricData*>(slot.get())) return data;
    auto data = make_py_parametric_data();
    if (!data) return nullptr;
    slot = data;
    return data.get();
}

PyObject* parametric_function_get(std::shared_ptr<zolt::ParametricData>& slot) {
    PyParametricData* data = parametric_data_in_slot(slot);
    if (!data) return nullptr;
    PyObject* result = data->function ? data->function : Py_None;
    Py_INCREF(result);
    return result;
}

// The type is checked before the slot is touched, so a rejected value leaves the previous name in
// place. As usual for Python setters, 0 is success and -1 means an exception is pending.
int parametric_function_set(std::shared_ptr<zolt::ParametricData>& slot, PyObject* value) {
    PyParametricData* data = parametric_data_in_slot(slot);
    if (!data) return -1;
    if (value && value != Py_None && !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "'parametric_function' must be a string or None.");
        return -1;
    }
    // Deleting the attribute clears the member, as None does.
    PyParametricData::replace(data->function, value);
    return 0;
}

// With kwargs set, the caller gets the stored dictionary itself and can change it in place. When
// unset, the caller gets a fresh dictionary that is not stored, so entries added to it do not
// reach the owner.
PyObject* parametric_kwargs_get(std::shared_ptr<zolt::ParametricData>& slot) {
    PyParametricData* data = parametric_data_in_slot(slot);
    if (!data) return nullptr;
    if (!data->kwargs) return PyDict_New();
    Py_INCREF(data->kwargs);
    return data->kwargs;
}

int parametric_kwargs_set(std::shared_ptr<zolt::ParametricData>& slot, PyObject* value) {
    PyParametricData* data = parametric_data_in_slot(slot);
    if (!data) return -1;
    // Clearing comes before the type check, so after a rejected value the attribute reads as an
    // empty dictionary.
    PyParametricData::replace(data->kwargs, nullptr);
    if (value && value != Py_None) {
        if (!PyDict_Check(value)) {
            PyErr_SetString(PyExc_TypeError, kwargs_type_message);
            return -1;
        }
        PyParametricData::replace(data->kwargs, value);
    }
    return PyErr_Occurred() ? -1 : 0;
}

// Reading the list is also what ties the variables to their owner: each item whose parent differs
// gets owner as its parent. An unset member gives a new empty list that is not stored.
PyObject* random_variables_get(std::shared_ptr<zolt::ParametricData>& slot, PyObject* owner) {
    PyParametricData* data = parametric_data_in_slot(slot);
    if (!data) return nullptr;
    if (!data->random_variables) return PyList_New(0);
    // Holds an extra reference during the loop, because replacing a parent can release objects and
    // run code that changes the member. That reference is then handed to the caller.
    PyRef list = PyRef::borrowed(data->random_variables);
    if (PyList_Check(list.borrow())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.borrow()); i++) {
            PyRandomVariable* variable = py_random_variable_of(PyList_GET_ITEM(list.borrow(), i));
            if (!variable) {
                PyErr_Format(PyExc_TypeError, "Item 'random_variables[%zd]' is not a RandomVariable instance.", i);
                return nullptr;
            }
            if (variable->parent != owner) PyRandomVariable::replace(variable->parent, owner);
        }
    }
    return list.release();
}

int random_variables_set(std::shared_ptr<zolt::ParametricData>& slot, PyObject* value) {
    PyParametricData* data = parametric_data_in_slot(slot);
    if (!data) return -1;
    // The old list is released first because the next line writes the slot directly, without
    // dropping what it held. A failed or empty assignment therefore leaves the member null.
    PyParametricData::replace(data->random_variables, nullptr);
    data->random_variables = random_variable_list_from_iterable(value);
    return PyErr_Occurred() ? -1 : 0;
}

// ---------------------------------------------------------------------------------------
// Reference update arguments

const char* const update_kwargs_names[PyUpdateKwargs::count] = {
    "technology_updates", "component_updates", "model_updates", "s_matrix_kwargs", "time_stepper_kwargs"};

namespace {

// Runs parallel to update_kwargs_names and to the dictionaries array: index 3 is "s_matrix" in
// JSON and "s_matrix_kwargs" in messages. The index is also the bit number in the stored flags, so
// reordering the members changes what existing data means.
const char* const update_json_names[PyUpdateKwargs::count] = {"technology", "component", "model", "s_matrix",
                                                              "time_stepper"};

std::shared_ptr<PyUpdateKwargs> make_py_update_kwargs() {
    return guarded(std::shared_ptr<PyUpdateKwargs>{}, [] { return std::make_shared<PyUpdateKwargs>(); });
}

// Same order of steps as PyParametricData::replace, but None is stored as an object and not turned
// into null.
void replace_member(PyObject*& slot, PyObject* object) {
    PyObject* old = slot;
    Py_XINCREF(object);
    slot = object;
    Py_XDECREF(old);
}

}  // namespace

// Objects without dictionaries are destroyed without taking the GIL. During finalisation the
// references are left alone, as releasing them would need a working interpreter.
PyUpdateKwargs::~PyUpdateKwargs() {
    bool any = false;
    for (PyObject* d : dictionaries) any = any || d;
    if (!any || zolt::interpreter_finalising) return;
    PyGILState_STATE state = PyGILState_Ensure();
    for (PyObject*& d : dictionaries) Py_CLEAR(d);
    PyGILState_Release(state);
}

// Returns a new reference to the same dictionary, not a copy. Null without an exception means the
// dictionary was empty, which is stored as unset; null with TypeError covers deletion, None and
// other types. Callers have to tell these apart with PyErr_Occurred.
PyObject* set_update_kwargs_dict(PyObject* value, const char* name) {
    if (!value || !PyDict_Check(value)) {
        PyErr_Format(PyExc_TypeError, "Value assigned to '%s' must be a dictionary.", name);
        return nullptr;
    }
    if (PyDict_GET_SIZE(value) == 0) return nullptr;
    Py_INCREF(value);
    return value;
}

// Plain string keys apply to every index, while (name, n) applies only to index n and is stored
// under name. For index 2, {"a": x, ("a", 2): y, ("b", 0): z} gives {"a": y}. Entries that land on
// the same name overwrite each other in dictionary order, so with the first two swapped x would
// win. No match gives an empty dictionary, not null.
PyObject* select_indexed_entries(PyObject* dictionary, std::uint64_t index) {
    if (!dictionary) return nullptr;
    PyRef result(PyDict_New());
    if (!result) {
        PyErr_Clear();
        return nullptr;
    }
    if (!PyDict_Check(dictionary)) return result.release();
    PyObject *key, *value;
    Py_ssize_t position = 0;
    while (PyDict_Next(dictionary, &position, &key, &value)) {
        PyObject* target = nullptr;
        if (PyUnicode_Check(key)) {
            target = key;
        } else if (PyTuple_Check(key) && PyTuple_GET_SIZE(key) == 2 && PyUnicode_Check(PyTuple_GET_ITEM(key, 0)) &&
                   PyLong_Check(PyTuple_GET_ITEM(key, 1))) {
            std::size_t item = PyLong_AsSize_t(PyTuple_GET_ITEM(key, 1));
            // The all-ones value is both the error marker and a valid size_t, so only the pending
            // exception shows that the conversion failed.
            if (item == static_cast<std::size_t>(-1) && PyErr_Occurred()) {
                PyErr_Clear();  // negative or too large: never matches
                continue;
            }
            if (item != index) continue;
            target = PyTuple_GET_ITEM(key, 0);
        } else {
            PyRef text(PyObject_Repr(key));
            // A warning turned into an error must not stay pending while the walk goes on.
            if (!text || PyErr_WarnFormat(PyExc_UserWarning, 1,
                                          "Invalid key for reference updates or kwargs dictionary: %U. Keys must be "
                                          "a string or a 2-tuple with string and integer.",
                                          text.borrow()) < 0)
                PyErr_Clear();
            continue;
        }
        if (PyDict_SetItem(result.borrow(), target, value) < 0) {
            PyErr_Clear();
            PyErr_WarnEx(PyExc_UserWarning, "Fatal error creating instance updates and kwargs dictionaries.", 1);
            return nullptr;
        }
    }
    return result.release();
}

// A shallow copy shares the dictionaries, so in-place changes show in both objects; a deep copy
// duplicates them. Unset members stay null either way.
std::shared_ptr<zolt::UpdateKwargs> PyUpdateKwargs::clone(bool deep, zolt::CopyMemo& memo) const {
    auto result = make_py_update_kwargs();
    if (!result) return {};
    for (int i = 0; i < count; i++) {
        if (!dictionaries[i]) continue;
        if (!deep) {
            replace_member(result->dictionaries[i], dictionaries[i]);
            continue;
        }
        PyRef copied(deepcopy_with_memo(dictionaries[i], memo));
        if (!copied || PyErr_Occurred()) return {};
        result->dictionaries[i] = copied.release();
    }
    return result;
}

// Unlike PyParametricData::equals, this uses Python == throughout, so the insertion order of a
// dictionary does not matter. An unset member still differs from an empty dictionary. An exception
// pending on entry is set aside and restored.
bool PyUpdateKwargs::equals(const std::shared_ptr<zolt::UpdateKwargs>& other_base) const {
    auto* other = dynamic_cast<const PyUpdateKwargs*>(other_base.get());
    if (!other) return false;
    if (other == this) return true;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    bool equal = true;
    for (int i = 0; i < count && equal; i++) equal = python_equal(dictionaries[i], other->dictionaries[i]);
    PyErr_Restore(type, value, traceback);
    return equal;
}

// Returns with no exception pending: a member whose selection fails is left null, and the error is
// cleared. Members that are set but have no entry for the index become empty dictionaries, so the
// result can differ from one with unset members.
std::shared_ptr<zolt::UpdateKwargs> PyUpdateKwargs::for_index(std::uint64_t index) const {
    auto result = make_py_update_kwargs();
    if (!result) {
        PyErr_Clear();
        return {};
    }
    for (int i = count - 1; i >= 0; i--) result->dictionaries[i] = select_indexed_entries(dictionaries[i], index);
    PyErr_Clear();
    return result;
}

bool PyUpdateKwargs::write_qlf(std::string& out, zolt::QlfStream& file, zolt::ErrorHandler& error) const {
    // Bit i marks dictionaries[i]. With component and s_matrix set, the byte is 2 + 8 = 10, and
    // those two dictionaries follow in index order.
    std::uint8_t flags = 0;
    for (int i = 0; i < count; i++)
        if (dictionaries[i]) flags |= static_cast<std::uint8_t>(1u << i);
    zolt::write_qlf_byte(out, flags);
    for (PyObject* d : dictionaries) {
        if (!d) continue;
        auto holder = make_py_native(d);
        if (!holder || !holder->write_qlf(out, file, error)) return false;
    }
    return true;
}

std::shared_ptr<zolt::UpdateKwargs> PyUpdateKwargs::read_qlf(zolt::QlfStream& file, zolt::ErrorHandler& error) const {
    auto result = make_py_update_kwargs();
    if (!result) return {};
    std::uint8_t flags = zolt::qlf_read_byte(file);
    if (file.failed()) return {};
    PyNative reader;
    for (int i = 0; i < count; i++) {
        if (!(flags & (1u << i))) continue;
        std::shared_ptr<PyNative> stored = as_py_native(reader.read_qlf(file, error));
        PyObject* value = stored ? native_python_object(stored.get(), false) : nullptr;
        if (!value) return {};
        // The helper's new reference moves straight into the still empty slot. A stored empty
        // dictionary comes back as null without an error, hence the separate check on the next
        // line.
        result->dictionaries[i] = set_update_kwargs_dict(value, update_kwargs_names[i]);
        if (PyErr_Occurred()) return {};
    }
    return result;
}

// Each member gets a key, with null for an unset one. The object is built aside and moved into out
// at the end, so a failure leaves out unchanged.
bool PyUpdateKwargs::to_json(nlohmann::json& out, zolt::Store& store, zolt::ErrorHandler& error) const {
    nlohmann::json result = nlohmann::json::object();
    for (int i = 0; i < count; i++) {
        nlohmann::json member = nullptr;
        if (dictionaries[i]) {
            auto holder = make_py_native(dictionaries[i]);
            if (!holder || !holder->to_json(member, store, error)) return false;
        }
        result[update_json_names[i]] = std::move(member);
    }
    out = std::move(result);
    return true;
}

std::shared_ptr<zolt::UpdateKwargs> PyUpdateKwargs::from_json(const nlohmann::json& value, zolt::Store& store,
                                                              zolt::ErrorHandler& error) const {
    const nlohmann::json* members[count];
    // The first four keys are required, and at() throws if one is missing. Only the last,
    // "time_stepper", may be absent; it is then handled like null and its member stays unset.
    for (int i = 0; i < count - 1; i++) members[i] = &value.at(update_json_names[i]);
    auto found = value.find(update_json_names[count - 1]);
    members[count - 1] = found == value.end() ? nullptr : &*found;
    auto result = make_py_update_kwargs();
    if (!result) return {};
    PyNative reader;
    for (int i = 0; i < count; i++) {
        if (!members[i] || members[i]->is_null()) continue;
        std::shared_ptr<PyNative> stored = as_py_native(reader.from_json(*members[i], store, error));
        PyObject* object = stored ? native_python_object(stored.get(), false) : nullptr;
        if (!object) return {};
        replace_member(result->dictionaries[i], object);
    }
    return result;
}

// Puts an instance of each Python-backed type in the global configuration. Installation stops at
// the first failure, leaving the later prototypes uninstalled, and returns false.
bool install_parametric_prototypes() {
    auto& config = global_config;
    return install_prototype<PyRandomVariable>(config.random_variable_prototype) &&
           install_prototype<PyParametricData>(config.parametric_data_prototype) &&
           install_prototype<PyUpdateKwargs>(config.update_kwargs_prototype);
}

}  // namespace quarvane

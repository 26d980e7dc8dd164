// PyModel: names, copies, comparison and the stored payload of Python-backed models.
#include "python/hierarchy/py_model.h"

#include <cstring>

#include "core/base/config.h"
#include "core/base/copy_memo.h"
#include "core/parametric/parametric.h"
#include "python/base/deepcopy_memo.h"
#include "python/base/module_state.h"
#include "python/base/module_table.h"
#include "python/parametric/py_parametric.h"
#include "python/base/rebuild_errors.h"
#include "store/qlf_stream.h"

namespace quarvane {

// Null is accepted, which is how the prototype without an instance is made.
PyModel::PyModel(PyObject* instance) {
    Py_XINCREF(instance);
    python_object = reinterpret_cast<_object*>(instance);
}

PyModel::~PyModel() {
    PyObject* instance = this->instance();
    // Cleared before the reference is dropped, because releasing the instance can run Python code
    // that must not find it through a half-destroyed model.
    python_object = nullptr;
    // Once the interpreter is finalising, its lock can no longer be taken, so the reference is
    // deliberately left unreleased.
    if (!instance || zolt::interpreter_finalising) return;
    // The last share of a model may be dropped on a thread that does not hold the interpreter
    // lock. Ensure also works when the lock is already held. The other functions here call Python
    // directly and rely on the caller holding it.
    PyGILState_STATE state = PyGILState_Ensure();
    Py_DECREF(instance);
    PyGILState_Release(state);
}

std::string PyModel::to_string(bool) const { return "Abstract model"; }

std::string python_model_class_name(const zolt::Model& model, const char* kind) {
    PyObject* instance = reinterpret_cast<PyObject*>(model.python_object);
    PyObject* type = instance ? PyObject_GetAttrString(instance, "__class__") : nullptr;
    // Reached both for a missing instance and for a failed attribute lookup. Clearing first lets
    // one RuntimeError stand for either case.
    if (!type) {
        PyErr_Clear();
        PyErr_Format(PyExc_RuntimeError, "Unable to get class from %s.", kind);
        return {};
    }
    PyObject* name = PyObject_GetAttrString(type, "__name__");
    Py_DECREF(type);
    if (!name) {
        PyErr_Clear();
        PyErr_Format(PyExc_RuntimeError, "Unable to get attribute '__name__' from %s class.", kind);
        return {};
    }
    Py_ssize_t size = 0;
    // The text belongs to the name object, so it is copied before that object is released. If the
    // name cannot be encoded, text is null and Python's own error stays pending with the empty
    // result.
    const char* text = PyUnicode_AsUTF8AndSize(name, &size);
    std::string result = text ? std::string(text, static_cast<std::size_t>(size)) : std::string();
    Py_DECREF(name);
    return result;
}

std::string model_class_name(const zolt::Model& model) { return python_model_class_name(model, "model"); }

std::string python_model_short_name(const zolt::Model& model, const char* kind, const std::string& base) {
    std::string name = python_model_class_name(model, kind);
    if (PyErr_Occurred()) PyErr_Clear();
    if (name.empty()) return base;
    // The size must be strictly greater, so a class named exactly like the base keeps its name
    // instead of becoming empty. With base "Model", "FilterModel" gives "Filter" and "Model" stays
    // "Model".
    if (name.size() > base.size() && name.compare(name.size() - base.size(), base.size(), base) == 0)
        name.resize(name.size() - base.size());
    return name;
}

std::string PyModel::name() const { return python_model_short_name(*this, "model", "Model"); }

std::shared_ptr<zolt::Model> copy_python_model(const zolt::Model& source, bool deep, zolt::CopyMemo& memo,
                                               PyTypeObject* required, const char* kind, const char* base) {
    PyObject* instance = reinterpret_cast<PyObject*>(source.python_object);
    if (!instance) {
        PyErr_SetString(PyExc_RuntimeError, "Model has no Python object.");
        return nullptr;
    }
    DeepcopyMemoGuard guard;
    // For a deep copy the guard supplies the Python memo dict passed to `__deepcopy__`, so objects
    // reached from both the core and the Python side are copied once.
    memo_guard_init(guard, memo, deep);
    if (deep && !guard.installed) return nullptr;
    const char* method = deep ? "__deepcopy__" : "__copy__";
    PyObject* result = deep ? PyObject_CallMethod(instance, method, "O", guard.installed)
                            : PyObject_CallMethod(instance, method, nullptr);
    // If the Python method raised, result is null, copy stays empty and that exception is left
    // pending. The TypeError below is only for a call that returned an unsuitable object.
    std::shared_ptr<zolt::Model> copy;
    if (result) {
        if (!required || PyObject_TypeCheck(result, required)) copy = model_from_python(result);
        if (!copy)
            PyErr_Format(PyExc_TypeError, "Method '%s' from %s did not return a '%s' subclass.", method, kind, base);
    }
    if (copy) {
        // Recorded before the recipe is cloned, so a recipe that leads back to this model finds
        // the copy instead of starting another. emplace keeps an existing entry, and recorded
        // tells whether this call added it.
        bool recorded = memo.models.emplace(&source, copy).second;
        if (source.parametric_data) {
            copy->parametric_data = parametric_data_clone(*source.parametric_data, deep, memo);
            // A failed recipe clone undoes the copy on both memo sides, so later lookups cannot
            // find a half-finished model. A core entry that was there before is not erased.
            if (!copy->parametric_data) {
                if (recorded) memo.models.erase(&source);
                memo_discard_object(memo, instance);
                copy.reset();
            }
        }
        // Properties are copied last, once nothing can discard the copy any more.
        if (copy) copy->copy_properties(source);
    }
    // The copy's core holds its own reference to the instance, so this one can go.
    Py_XDECREF(result);
    memo_guard_release(guard);
    return copy;
}

// A null required type accepts both plain and lumped model instances.
std::shared_ptr<zolt::Model> PyModel::copy(bool deep, zolt::CopyMemo& memo) const {
    return copy_python_model(*this, deep, memo, nullptr, "model", "Model");
}

std::shared_ptr<zolt::SMatrix> PyModel::s_matrix(zolt::Component* component, const std::vector<double>& frequencies,
                                                 bool show_progress, _object* kwargs, zolt::ErrorHandler& error) {
    return py_model_s_matrix(*this, component, frequencies, show_progress, reinterpret_cast<PyObject*>(kwargs),
                             error);
}

std::shared_ptr<zolt::TimeStepper> PyModel::default_time_stepper() const {
    return py_model_default_time_stepper(*this);
}

// Two models are equal when they have the same class name and stored recipe, not when they are the
// same instance. State kept only as attributes of the Python object does not count.
bool PyModel::equals(const std::shared_ptr<zolt::Model>& other, zolt::ErrorHandler& error) const {
    if (!other || !python_object || !other->python_object) return false;
    auto is_model_instance = [](_object* object) {
        PyObject* o = reinterpret_cast<PyObject*>(object);
        return PyObject_TypeCheck(o, &model_type) || PyObject_TypeCheck(o, &lumped_model_type);
    };
    if (!is_model_instance(python_object) || !is_model_instance(other->python_object)) return false;
    return same_stored_form(*this, other, error);
}

bool same_stored_form(const zolt::Model& model, const std::shared_ptr<zolt::Model>& other, zolt::ErrorHandler& error) {
    // The bare native-file forms: class name, recipe, time stepper; no identifiers.
    // An aliasing pointer: the call only needs the object, not a share of it.
    std::shared_ptr<zolt::BaseType> self(other, const_cast<zolt::Model*>(&model));
    std::string a = zolt::serialize_object_to_bytes(self, false, false, error);
    std::string b = zolt::serialize_object_to_bytes(other, false, false, error);
    // A Python failure while writing means "not equal" to the caller, so the exception is cleared.
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    // The failure test is needed beside the comparison, since two failed writes could leave equal
    // strings.
    return !error.failed() && a == b;
}

// Writes the class name, then one byte, then the recipe only if that byte is 1. PyModel::read_qlf
// reads in the same order, so the two must change together.
bool write_python_model_qlf(const zolt::Model& model, const char* kind, std::string& out, zolt::QlfStream& file,
                            zolt::ErrorHandler& error) {
    std::string name = python_model_class_name(model, kind);
    if (PyErr_Occurred()) return false;
    zolt::write_qlf_string(out, name);
    zolt::write_qlf_byte(out, model.parametric_data ? 1 : 0);
    if (model.parametric_data && !model.parametric_data->write_qlf(out, file, error)) return false;
    return !error.failed();
}

bool PyModel::write_qlf(std::string& out, zolt::QlfStream& file, zolt::ErrorHandler& error) const {
    return write_python_model_qlf(*this, "model", out, file, error);
}

std::shared_ptr<zolt::Model> PyModel::read_qlf(zolt::QlfStream& file, zolt::ErrorHandler& error) const {
    std::string name = zolt::qlf_read_string(file);
    std::uint8_t flag = zolt::qlf_read_byte(file);
    // One test covers both reads above, and it comes before the flag decides whether a recipe
    // follows.
    if (file.failed()) return nullptr;
    std::shared_ptr<zolt::ParametricData> recipe;
    if (flag) {
        // The prototype serves only to reach the virtual reader, which returns a new recipe.
        // Recipes of another class are refused, because model_from_registry needs the keyword
        // arguments held by PyParametricData.
        recipe = global_config.parametric_data_prototype->read_qlf(file, error);
        if (!recipe || !dynamic_cast<PyParametricData*>(recipe.get())) return nullptr;
    }
    return model_from_registry(name, recipe);
}

bool python_model_to_json(const zolt::Model& model, const char* kind, nlohmann::json& out, zolt::Store& store,
                          zolt::ErrorHandler& error) {
    std::string name = python_model_class_name(model, kind);
    if (PyErr_Occurred()) return false;
    // Stays JSON null for a model without recipe, which the reader takes as "no recipe". The
    // output is filled in only after the recipe has been written, so a failure leaves it
    // unchanged.
    nlohmann::json recipe;
    if (model.parametric_data && !model.parametric_data->to_json(recipe, store, error)) {
        error.error("Error serializing " + std::string(kind) + " parametric data.");
        return false;
    }
    out["name"] = name;
    out["parametric_data"] = recipe;
    return true;
}

bool PyModel::to_json(nlohmann::json& out, zolt::Store& store, zolt::ErrorHandler& error) const {
    return python_model_to_json(*this, "model", out, store, error);
}

std::shared_ptr<zolt::Model> python_model_from_json(const nlohmann::json& value, zolt::Store& store,
                                                    zolt::ErrorHandler& error, const char* recipe_message) {
    // Both keys have to be present, with null for a missing recipe: at() throws when a key is
    // absent, and get throws when the name is not a string.
    std::string name = value.at("name").get<std::string>();
    const nlohmann::json& data = value.at("parametric_data");
    std::shared_ptr<zolt::ParametricData> recipe;
    if (!data.is_null()) {
        recipe = global_config.parametric_data_prototype->from_json(data, store, error);
        if (!recipe || !dynamic_cast<PyParametricData*>(recipe.get())) {
            error.error(recipe_message);
            return nullptr;
        }
    }
    return model_from_registry(name, recipe);
}

std::shared_ptr<zolt::Model> PyModel::from_json(const nlohmann::json& value, zolt::Store& store,
                                                zolt::ErrorHandler& error) const {
    return python_model_from_json(value, store, error, "Error parsing component parametric data.");
}

namespace {

// A length of the older files: 7-bit groups, least significant first, holding twice the
// length. False when the input ends first or the value cannot be a length.
bool legacy_length(const std::string& bytes, std::size_t& position, std::size_t& length) {
    // The bytes 0x90 0x03 give 16 + (3 << 7) = 400, which is a length of 200. The single byte 0x0a
    // gives 10, a length of 5.
    std::uint64_t value = 0;
    // Shifts run from 0 to 63, so at most ten bytes are read; a tenth byte that still has its high
    // bit set ends in false.
    for (int shift = 0; shift < 64; shift += 7) {
        if (position >= bytes.size()) return false;
        auto byte = static_cast<unsigned char>(bytes[position++]);
        value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
        if (!(byte & 0x80)) {
            length = static_cast<std::size_t>(value >> 1);
            // Compared with the bytes left rather than by adding to position, which could
            // overflow. A length that passes can be given to substr as it is.
            return length <= bytes.size() - position;
        }
    }
    return false;
}

}  // namespace

// The input is a length, the class name, a second length and the data for the class's
// `from_bytes`. Bytes after the data are ignored.
std::shared_ptr<zolt::Model> PyModel::from_legacy_bytes(const std::string& bytes) const {
    std::size_t position = 0, name_length = 0, data_length = 0;
    std::string name, data;
    bool ok = legacy_length(bytes, position, name_length);
    if (ok) {
        name = bytes.substr(position, name_length);
        position += name_length;
        ok = legacy_length(bytes, position, data_length);
    }
    if (!ok) {
        PyErr_SetString(PyExc_RuntimeError, "Error reading input data.");
        return nullptr;
    }
    data = bytes.substr(position, data_length);
    if (!model_registry || !PyDict_Check(model_registry)) {
        PyErr_SetString(PyExc_RuntimeError, "Model class registry is not a dictionary.");
        return nullptr;
    }
    // This is a borrowed reference, so no path below releases the class.
    PyObject* cls = PyDict_GetItemString(model_registry, name.c_str());
    if (!cls) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_RuntimeError,
                         "Model class '%s' not found in register: use the 'register_model_class' function to "
                         "register the class before loading a qlf file.",
                         name.c_str());
        return nullptr;
    }
    PyObject* from_bytes = PyObject_GetAttrString(cls, "from_bytes");
    if (!from_bytes) {
        PyErr_Clear();
        PyErr_Format(PyExc_AttributeError, "Unable to get method 'from_bytes' from class '%s'.", name.c_str());
        return nullptr;
    }
    if (!PyCallable_Check(from_bytes)) {
        Py_DECREF(from_bytes);
        PyErr_Format(PyExc_AttributeError, "Attribute 'from_bytes' from class '%s' must be callable.", name.c_str());
        return nullptr;
    }
    PyObject* payload = PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size()));
    if (!payload) {
        Py_DECREF(from_bytes);
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Unable to build bytes object from loaded data.");
        return nullptr;
    }
    PyObject* instance = PyObject_CallFunctionObjArgs(from_bytes, payload, nullptr);
    Py_DECREF(payload);
    Py_DECREF(from_bytes);
    // A None result counts as a failed build. An exception raised by the class itself is kept and
    // marked, and the general message is used only when there is none.
    if (!instance || instance == Py_None) {
        Py_XDECREF(instance);
        if (PyErr_Occurred())
            mark_rebuild_error();
        else
            PyErr_Format(PyExc_RuntimeError, "Unable to build model from byte representation for class '%s'.",
                         name.c_str());
        return nullptr;
    }
    auto model = model_from_python(instance);
    // The core model holds its own reference to the instance, so a valid one outlives this
    // release, while an object of the wrong type is dropped here.
    Py_DECREF(instance);
    if (!model) {
        PyErr_Format(PyExc_RuntimeError, "Object created by '%s.from_bytes' must be an instance of 'Model'.",
                     name.c_str());
        return nullptr;
    }
    return model;
}

// The cast relies on Model and LumpedModel instances keeping the core in the same record layout.
std::shared_ptr<zolt::Model> model_from_python(PyObject* object) {
    if (!object || !(PyObject_TypeCheck(object, &model_type) || PyObject_TypeCheck(object, &lumped_model_type)))
        return nullptr;
    return reinterpret_cast<ModelObject*>(object)->core;
}

// Hands out the one existing instance rather than a new wrapper, so Python identity and the
// attributes set on the instance are preserved.
PyObject* wrap_model(const std::shared_ptr<zolt::Model>& model) {
    if (!model || !model->python_object) {
        PyErr_SetString(PyExc_RuntimeError, "Missing model class.");
        return nullptr;
    }
    PyObject* object = reinterpret_cast<PyObject*>(model->python_object);
    Py_INCREF(object);
    return object;
}

PyObject* model_to_python(const std::shared_ptr<zolt::Model>& model) {
    if (!model) {
        PyErr_SetString(PyExc_RuntimeError, "Invalid model.");
        return nullptr;
    }
    // Tested before the PyModel cast, so a lumped model goes to its own wrapper function.
    if (model->is_lumped()) return wrap_lumped_model(model);
    if (dynamic_cast<PyModel*>(model.get())) return wrap_model(model);
    PyErr_SetString(PyExc_RuntimeError, "Unknown model type.");
    return nullptr;
}

std::shared_ptr<zolt::Model> model_from_registry(const std::string& name,
                                                 const std::shared_ptr<zolt::ParametricData>& recipe) {
    if (!model_registry || !PyDict_Check(model_registry)) {
        PyErr_SetString(PyExc_RuntimeError, "Model class registry is not a dictionary.");
        return nullptr;
    }
    PyObject* cls = PyDict_GetItemString(model_registry, name.c_str());
    if (!cls) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_RuntimeError,
                         "Model class '%s' not found in register: use the 'register_model_class' function to "
                         "register the class before loading a qlf file.",
                         name.c_str());
        return nullptr;
    }
    // The cast of an empty recipe gives null, and the class is then called without keyword
    // arguments.
    auto* loaded = dynamic_cast<PyParametricData*>(recipe.get());
    PyObject* kwargs = loaded && loaded->kwargs ? loaded->kwargs : nullptr;
    // PyObject_Call needs a real tuple even without positional arguments, whereas the keyword dict
    // may be null.
    PyObject* empty = PyTuple_New(0);
    if (!empty) return nullptr;
    PyObject* instance = PyObject_Call(cls, empty, kwargs);
    Py_DECREF(empty);
    if (!instance) {
        if (PyErr_Occurred())
            mark_rebuild_error();
        else
            PyErr_Format(PyExc_RuntimeError, "Unable to build model from byte representation for class '%s'.",
                         name.c_str());
        return nullptr;
    }
    auto model = model_from_python(instance);
    if (!model) {
        Py_DECREF(instance);
        PyErr_Format(PyExc_RuntimeError, "Object created by '%s' must be an instance of 'Model'.", name.c_str());
        return nullptr;
    }
    // The constructor received only the keyword arguments, so the random variables are carried
    // over separately. An instance that built no recipe of its own is left as it is.
    if (loaded) {
        if (auto* own = dynamic_cast<PyParametricData*>(model->parametric_data.get()))
            PyParametricData::replace(own->random_variables, loaded->random_variables);
    }
    // The instance stays alive through its core model.
    Py_DECREF(instance);
    return model;
}

// The prototype can work without an instance because read_qlf, from_json and from_legacy_bytes use
// none of the object's own state.
bool install_model_prototype() { return install_prototype<PyModel>(global_config.model_prototype); }

}  // namespace quarvane

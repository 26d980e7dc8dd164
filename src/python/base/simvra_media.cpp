// SimvraBaseModel and the Python forms of media pairs.
#include "python/base/simvra_media.h"

#include <exception>
#include <new>

#include "core/base/config.h"
#include "core/base/text.h"
#include "python/base/module_state.h"
#include "python/base/py_ref.h"
#include "python/base/simvra_bridge.h"
#include "python/base/wrapper.h"
#include "store/store.h"
#include "store/store_scan.h"

namespace quarvane {

// The reference taken here is held in python_object as an _object* and cast back by model(); the
// destructor is what gives it up.
SimvraBaseModel::SimvraBaseModel(PyObject* model) {
    Py_XINCREF(model);
    python_object = reinterpret_cast<_object*>(model);
}

// The finalising test comes before PyGILState_Ensure, because taking the lock in an ending
// interpreter can hang or end the thread; the model is then left unreleased. PyGILState_Ensure
// also works on a thread that already holds the lock, so the last owner may let go from anywhere.
// The field is cleared before Py_DECREF, which can run Python code.
SimvraBaseModel::~SimvraBaseModel() {
    PyObject* held = model();
    python_object = nullptr;
    if (!held || zolt::interpreter_finalising) return;
    PyGILState_STATE state = PyGILState_Ensure();
    Py_DECREF(held);
    PyGILState_Release(state);
}

// An empty vector means "not serialised yet", so the helper runs until it has delivered at least
// one byte and the result is reused from then on. The method is const because only the mutable
// cache changes.
bool SimvraBaseModel::serialize() const {
    if (!bytes.empty()) return true;
    // No Python code runs over a pending error (a Ctrl-C raised by an earlier medium's code).
    if (PyErr_Occurred()) return false;
    if (!import_package_helpers()) return false;
    if (!model()) {
        PyErr_SetString(PyExc_RuntimeError, "Invalid simvra base model: no object.");
        return false;
    }
    PyRef result(PyObject_CallOneArg(package_helpers.simvra_to_bytes, model()));
    if (!result) return false;
    char* data = nullptr;
    Py_ssize_t size = 0;
    // Raises TypeError when the helper returned something other than bytes. The pointer it gives
    // leads into `result`, so the data must be copied before `result` goes out of scope.
    if (PyBytes_AsStringAndSize(result.borrow(), &data, &size) < 0) return false;
    return guarded_run([&] {
        bytes.assign(reinterpret_cast<std::uint8_t*>(data), reinterpret_cast<std::uint8_t*>(data) + size);
    });
}

// Tries the package helper, then the object's repr, then the fixed text "<medium>". The flag is
// ignored, and no failure on the way is reported to the caller.
std::string SimvraBaseModel::to_string(bool) const {
    if (!model()) return "<null>";
    PyRef text;
    if (import_package_helpers()) text.reset(PyObject_CallOneArg(package_helpers.simvra_to_str, model()));
    // Without the package helper (or when it fails) the object's own repr serves.
    if (!text || !PyUnicode_Check(text.borrow())) {
        // The rejected result and the helper's error both go before PyObject_Repr, which must not
        // be called with an exception set.
        text.reset();
        PyErr_Clear();
        text.reset(PyObject_Repr(model()));
    }
    std::string out = "<medium>";
    if (text) {
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(text.borrow(), &size);
        // The UTF-8 buffer belongs to the str object, hence the copy into `out` before `text` is
        // released.
        if (utf8) out.assign(utf8, static_cast<std::size_t>(size));
        text.reset();
    }
    PyErr_Clear();
    return out;
}

// The Python object is duplicated by its own copy(deep=...), while the new medium inherits the
// serialised bytes of the original instead of computing them again. The prototype, which has no
// model, gives null without an error.
std::shared_ptr<zolt::Medium> SimvraBaseModel::clone(bool deep) const {
    if (!model()) return nullptr;
    PyRef copy;
    {
        PyRef method(PyObject_GetAttrString(model(), "copy"));
        if (!method) return nullptr;
        // "O" makes the dictionary take its own reference to True or False, so no count is
        // adjusted by hand.
        PyRef kwargs(Py_BuildValue("{s:O}", "deep", deep ? Py_True : Py_False));
        if (kwargs) copy.reset(PyObject_Call(method.borrow(), simvra_bridge.empty_tuple, kwargs.borrow()));
    }
    // This serialises the original, not the copy: its cache must be filled before it is handed
    // over below.
    if (!copy || !serialize()) return nullptr;
    auto medium = make_simvra_medium(copy.borrow());
    copy.reset();
    if (!medium) return nullptr;
    medium->bytes = bytes;
    return medium;
}

// Equality means equal serialised bytes, so two separate Python objects with the same content
// match. A null pointer or a medium of another class fails the cast and compares unequal, and
// comparing a medium with itself costs no serialisation.
bool SimvraBaseModel::equals(const std::shared_ptr<zolt::Medium>& other) const {
    auto* that = dynamic_cast<const SimvraBaseModel*>(other.get());
    if (!that) return false;
    if (that == this) return true;
    if (!serialize() || !that->serialize()) {
        PyErr_Clear();
        return bytes == that->bytes;
    }
    return bytes == that->bytes;
}

// Built from the same bytes that equals() compares, so equal media hash alike. The added constant
// makes zero bytes count: no bytes give 0, while a single zero byte gives 0x517cc1b727220a95.
std::uint64_t SimvraBaseModel::hash() const {
    if (!serialize()) PyErr_Clear();
    std::uint64_t h = 0;
    for (std::uint8_t b : bytes) h ^= b + 0x517cc1b727220a95ULL + (h << 6) + (h >> 2);
    return h;
}

// Two leading zero bytes mark JSON text, which is embedded as real JSON; other content becomes a
// base64 string. For example, the bytes 00 00 7B 7D come out as the empty object {}, while 01 02
// come out as a string. from_json() tells the two forms apart by whether the value is a string.
bool SimvraBaseModel::to_json(nlohmann::json& out) const {
    if (!serialize()) return false;
    // Bytes shorter than the two-byte mark cannot carry JSON text: they are opaque.
    if (bytes.size() < 2 || bytes[0] != 0 || bytes[1] != 0) {
        out = zolt::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        return true;
    }
    out = nlohmann::json::parse(bytes.begin() + 2, bytes.end());
    return true;
}

std::shared_ptr<zolt::Medium> SimvraBaseModel::from_json(const nlohmann::json& value) const {
    if (value.is_string()) {
        std::string data = zolt::base64_decode(value.get_ref<const std::string&>());
        return simvra_model_from_bytes(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), true);
    }
    // Puts back the two-byte mark that to_json() removed, as the package helper expects the
    // complete serialised form.
    std::string data(2, '\0');
    try {
        // The ignore handler drops invalid UTF-8 bytes, where the default one would throw.
        data += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::ignore);
    } catch (const std::exception& exception) {
        PyErr_SetString(PyExc_RuntimeError, exception.what());
        return nullptr;
    }
    // The bytes are not kept: this compact dump can differ in spacing or key order from what the
    // package writes, and equals() and hash() depend on the exact bytes. serialize() asks the
    // package for them when needed.
    return simvra_model_from_bytes(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), false);
}

bool SimvraBaseModel::to_bytes(std::vector<std::uint8_t>& out) const {
    if (!serialize()) return false;
    out = bytes;
    return true;
}

std::shared_ptr<zolt::Medium> SimvraBaseModel::from_bytes(const std::vector<std::uint8_t>& data) const {
    return simvra_model_from_bytes(data.data(), data.size(), true);
}

std::shared_ptr<zolt::Medium> SimvraBaseModel::from_binary(const std::vector<std::uint8_t>& data) const {
    nlohmann::json value;
    std::string problem;
    // The library's CBOR reader recurses once per nesting level: bound the depth first.
    if (!zolt::scan_cbor(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
                         zolt::store_max_json_depth, problem)) {
        PyErr_SetString(PyExc_RuntimeError, problem.c_str());
        return nullptr;
    }
    try {
        // The two flags demand that the whole input is consumed and that bad input throws; tagged
        // items are refused too. The catch below turns the exception into a RuntimeError.
        value = nlohmann::json::from_cbor(data, true, true, nlohmann::json::cbor_tag_handler_t::error);
    } catch (const std::exception& exception) {
        PyErr_SetString(PyExc_RuntimeError, exception.what());
        return nullptr;
    }
    return from_json(value);
}

// The medium takes its own reference, so the caller still owns the one it passed and must release
// it.
std::shared_ptr<SimvraBaseModel> make_simvra_medium(PyObject* model) {
    return guarded(nullptr, [&] { return std::make_shared<SimvraBaseModel>(model); });
}

// `data` is read twice, for the Python bytes object and again for the cache, so it must stay valid
// throughout the call.
std::shared_ptr<SimvraBaseModel> simvra_model_from_bytes(const std::uint8_t* data, std::size_t size, bool keep) {
    if (!import_package_helpers()) return nullptr;
    PyRef buffer(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data), static_cast<Py_ssize_t>(size)));
    if (!buffer) return nullptr;
    PyRef model(PyObject_CallOneArg(package_helpers.simvra_from_bytes, buffer.borrow()));
    buffer.reset();
    if (!model) return nullptr;
    auto medium = make_simvra_medium(model.borrow());
    model.reset();
    if (medium && keep) {
        if (!guarded_run([&] { medium->bytes.assign(data, data + size); })) return nullptr;
    }
    return medium;
}

// Without new_reference the result is borrowed and lasts only as long as the medium holds it. A
// null medium, one of another class and the prototype all end in the same error.
PyObject* simvra_model_object(const zolt::Medium* medium, bool new_reference) {
    auto* simvra = dynamic_cast<const SimvraBaseModel*>(medium);
    PyObject* model = simvra ? simvra->model() : nullptr;
    if (!model) {
        PyErr_SetString(PyExc_RuntimeError, "Missing base model.");
        return nullptr;
    }
    if (new_reference) Py_INCREF(model);
    return model;
}

namespace {

// The instance check can run Python code and raise; such a failure counts as "no". Until the
// bridge has its base class, nothing qualifies.
bool is_base_model(PyObject* value) {
    if (!simvra_bridge.base_model) return false;
    int result = PyObject_IsInstance(value, simvra_bridge.base_model);
    if (result < 0) PyErr_Clear();
    return result > 0;
}

}  // namespace

// A bare model fills only the optical slot, and an optional None gives an empty pair without an
// error. After an error the pair may be partly filled, so the result alone does not show failure.
zolt::Media parse_media_by_classification(PyObject* value, const char* name, bool required) {
    zolt::Media media;
    if (!value || value == Py_None) {
        if (required) PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", name);
        return media;
    }
    if (is_base_model(value)) {
        media.optical = make_simvra_medium(value);
        return media;
    }
    if (!PyDict_Check(value)) {
        PyErr_Format(PyExc_TypeError, "Argument '%s' is expected to be a Simvra base model or a dictionary.", name);
        return media;
    }
    // The first TypeError of a bad value is held aside while the visit goes on, so that the
    // warnings and instance checks of later items never run with an exception pending.
    PyObject *saved_type = nullptr, *saved_value = nullptr, *saved_traceback = nullptr;
    PyObject *key = nullptr, *item = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(value, &position, &key, &item)) {
        // A key that is not a str gets "" here and goes on to the warning below. Null therefore
        // means only that a str could not be encoded, with the error pending.
        const char* text = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : "";
        if (!text) break;
        std::shared_ptr<zolt::Medium>* slot = nullptr;
        if (PyUnicode_Check(key) && std::string_view(text) == "optical") slot = &media.optical;
        else if (PyUnicode_Check(key) && std::string_view(text) == "electrical") slot = &media.electrical;
        if (!slot) {
            PyRef message(PyUnicode_FromFormat(
                "Key %R in '%s' is invalid and will be ignored. Valid keys are 'optical' and 'electrical' only.", key,
                name));
            if (!message) break;
            const char* utf8 = PyUnicode_AsUTF8(message.borrow());
            // Returns -1 when the warning filters turn the warning into an exception, which then
            // ends the loop.
            int warned = utf8 ? PyErr_WarnEx(PyExc_RuntimeWarning, utf8, 1) : -1;
            message.reset();
            if (warned < 0) break;
            continue;
        }
        if (!is_base_model(item)) {
            // The first TypeError stands; later items are still visited as before.
            if (!saved_type) {
                PyErr_Format(PyExc_TypeError, "Dictionary value '%s[%R]' is expected to be a Simvra base model.",
                             name, key);
                // Fetching clears the error indicator and hands over three references, which
                // PyErr_Restore takes back after the loop. With {"optical": 3, "foo": 1}, the
                // TypeError for "optical" is stored, "foo" still gets its warning, and the
                // TypeError is raised at the end.
                PyErr_Fetch(&saved_type, &saved_value, &saved_traceback);
                if (!saved_type) break;
            }
            continue;
        }
        *slot = make_simvra_medium(item);
        if (!*slot) break;
    }
    if (saved_type) {
        // An error met after the first TypeError gives way to it.
        PyErr_Clear();
        PyErr_Restore(saved_type, saved_value, saved_traceback);
    }
    return media;
}

// Mirrors the parser: an optical medium alone comes back as the bare model, an electrical one
// alone as a dict with one entry, and an empty pair as an empty dict.
PyObject* media_by_classification_to_dict(const zolt::Media& media) {
    if (media.optical && !media.electrical) return simvra_model_object(media.optical.get(), true);
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    for (auto [key, slot] : {std::pair{"optical", &media.optical}, std::pair{"electrical", &media.electrical}}) {
        if (!*slot) continue;
        // Borrowed is enough, since the dict takes its own reference.
        PyObject* model = simvra_model_object(slot->get(), false);
        if (!model || PyDict_SetItemString(dict.borrow(), key, model) < 0) return nullptr;
    }
    return dict.release();
}

// Looks up library[material][variant]; the mapping check between the two steps gives a clear
// TypeError for an entry without variants.
PyObject* material_library_medium(const char* material, const char* variant) {
    PyObject* library = simvra_bridge.material_library;
    if (!library) return nullptr;
    PyRef item(PyMapping_GetItemString(library, material));
    if (!item) return nullptr;
    if (!PyMapping_Check(item.borrow())) {
        PyErr_SetString(PyExc_TypeError, "Material item is not a mapping object.");
        return nullptr;
    }
    return PyMapping_GetItemString(item.borrow(), variant);
}

PyObject* medium_from_permittivity(double permittivity) {
    if (!simvra_bridge.medium) {
        PyErr_SetString(PyExc_RuntimeError, "Solver package not available.");
        return nullptr;
    }
    PyRef kwargs(Py_BuildValue("{s:d}", "permittivity", permittivity));
    if (!kwargs) return nullptr;
    // The value goes by keyword, yet PyObject_Call still needs a tuple for the positional
    // arguments, hence the shared empty one.
    return PyObject_Call(simvra_bridge.medium, simvra_bridge.empty_tuple, kwargs.borrow());
}

}  // namespace quarvane

// Python values inside files of the older format versions, the recipes and update
// dictionaries made of them, and _from_bytes, which turns a byte string of an older release
// back into the value it carries.
#include <memory>
#include <string>

#include "core/base/config.h"
#include "core/paths/expression.h"
#include "core/technology/technology.h"
#include "python/paths/expression_object.h"
#include "python/store/legacy_functions.h"
#include "python/base/module_state.h"
#include "python/parametric/py_parametric.h"
#include "python/base/py_ref.h"
#include "python/base/python.h"
#include "python/parametric/random_variable_object.h"
#include "python/base/simvra_media.h"
#include "python/base/wrapper.h"
#include "store/qlf6_stream.h"

namespace quarvane {

namespace {

// Decodes one tagged value at a time from a Qlf6Stream into a new Python reference, calling itself
// for the items of containers and the parts of random variables. A static installer registers the
// recipe and update-dictionary readers as hooks of the core reader, and both fill their members
// through the same decoder. The bytes function goes the other way round: it loads technologies
// from the byte string and picks the wanted value out of the recipe of a single technology. A
// failure is a null result with a Python error pending, and the hook readers also copy its text
// into the ErrorHandler that the core checks.
PyObject* value_from_loaded(zolt::Qlf6Stream& stream);

// The item count follows directly, without a tag of its own, so the caller must already have
// consumed the tag. The count is checked before it sizes the container, which keeps a damaged
// count from driving the allocation.
PyObject* read_sequence(zolt::Qlf6Stream& stream, bool as_list) {
    std::uint64_t n = stream.read_varint();
    if (!stream.check_count(n, 1)) {
        PyErr_SetString(PyExc_RuntimeError, "File input error.");
        return nullptr;
    }
    // The slots start out null, and lists and tuples accept null slots on destruction, so an early
    // return can drop a half-filled container.
    PyRef result(as_list ? PyList_New(static_cast<Py_ssize_t>(n)) : PyTuple_New(static_cast<Py_ssize_t>(n)));
    if (!result) return nullptr;
    for (std::uint64_t i = 0; i < n; ++i) {
        PyObject* item = value_from_loaded(stream);
        if (!item) return nullptr;
        // Both SET_ITEM macros steal the item, so it is not released here.
        if (as_list) PyList_SET_ITEM(result.borrow(), static_cast<Py_ssize_t>(i), item);
        else PyTuple_SET_ITEM(result.borrow(), static_cast<Py_ssize_t>(i), item);
    }
    return result.release();
}

PyObject* read_object_value(zolt::Qlf6Stream& stream) {
    std::uint8_t subtag = stream.read_byte();
    // The subtag is checked before the read because it also decides the casts below: the object
    // comes back as a void pointer and carries no type to test.
    if (subtag == 0 || subtag == zolt::Qlf6ElectricalSpec || subtag > 19) {
        PyErr_SetString(PyExc_TypeError, "Unrecognized object type: invalid or corrupted file.");
        return nullptr;
    }
    zolt::ErrorHandler error;
    std::shared_ptr<void> object = stream.read_object(subtag, 0, error);
    // An error may sit in the handler or already be pending in Python, so both are tested before
    // the object is looked at.
    if (raise_error_handler(error) || PyErr_Occurred()) return nullptr;
    if (!object) {
        PyErr_SetString(PyExc_RuntimeError, "Referenced object could not be loaded: invalid or corrupted file.");
        return nullptr;
    }
    if (subtag == zolt::Qlf6Medium) return simvra_model_object(static_cast<zolt::Medium*>(object.get()), true);
    // Every other tag holds a BaseType of the class the tag names.
    return wrap_object(std::static_pointer_cast<zolt::BaseType>(object));
}

PyObject* value_from_loaded(zolt::Qlf6Stream& stream) {
    zolt::ErrorHandler depth;
    // Each nested value enters the stream once more, so the stream can refuse nesting that goes
    // too deep. The guard below is created only after a successful enter, which keeps enter and
    // leave paired on every return path.
    if (!stream.enter(depth)) {
        PyErr_SetString(PyExc_RuntimeError, depth.message.c_str());
        return nullptr;
    }
    struct Leave {
        zolt::Qlf6Stream& s;
        ~Leave() { s.leave(); }
    } leave{stream};
    std::uint8_t tag = stream.read_byte();
    // The tag means nothing after a failed read, and must not reach the switch, where 0 would pass
    // for None.
    if (stream.reader().failed()) {
        PyErr_SetString(PyExc_RuntimeError, "File input error.");
        return nullptr;
    }
    // Reads a length and then that many bytes, for tags 5, 6 and 11. On false the Python error is
    // already set, so callers just return null.
    auto bytes_of = [&](std::string& out) {
        std::uint64_t n = stream.read_varint();
        if (!stream.check_count(n, 1)) {
            PyErr_SetString(PyExc_RuntimeError, "File input error.");
            return false;
        }
        out.assign(stream.reader().take(static_cast<std::size_t>(n)));
        return true;
    };
    switch (tag) {
        case 0:
            Py_RETURN_NONE;
        case 1:
            return PyBool_FromLong(stream.read_byte() != 0);
        case 2:
            return PyLong_FromLongLong(stream.read_signed_varint());
        case 3:
            return PyFloat_FromDouble(stream.read_real());
        case 4: {
            // The real part is read in its own statement because C++ leaves the order of argument
            // evaluation open; two reads inside the call could swap the parts.
            double re = stream.read_real();
            return PyComplex_FromDoubles(re, stream.read_real());
        }
        case 5: {
            std::string text;
            if (!bytes_of(text)) return nullptr;
            // The null error mode means strict decoding: bytes that are not valid UTF-8 raise
            // instead of being replaced.
            return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
        }
        case 6: {
            std::string text;
            if (!bytes_of(text)) return nullptr;
            return PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
        }
        case 7: {
            std::uint64_t n = stream.read_varint();
            // The count is checked with 2 here, against 1 for sequences, since each entry consists
            // of two values.
            if (!stream.check_count(n, 2)) {
                PyErr_SetString(PyExc_RuntimeError, "File input error.");
                return nullptr;
            }
            PyRef dict(PyDict_New());
            if (!dict) return nullptr;
            for (std::uint64_t i = 0; i < n; ++i) {
                PyRef key(value_from_loaded(stream));
                // A failed key stops the value from being read, so the one test on value covers
                // both.
                PyRef value(key ? value_from_loaded(stream) : nullptr);
                // The dictionary takes its own references. An unhashable key fails here, and a
                // repeated key keeps the value read last.
                if (!value || PyDict_SetItem(dict.borrow(), key.borrow(), value.borrow()) < 0) return nullptr;
            }
            return dict.release();
        }
        case 8:
            return read_sequence(stream, false);
        case 9:
            return read_sequence(stream, true);
        case 10:
            return read_object_value(stream);
        case 11: {
            std::string data;
            if (!bytes_of(data)) return nullptr;
            const auto& prototype = zolt::global_config_instance().medium_prototype;
            std::vector<std::uint8_t> raw(data.begin(), data.end());
            std::shared_ptr<zolt::Medium> medium;
            // The configured prototype does the decoding: version 3 goes through from_binary,
            // version 4 and up through from_bytes. With no prototype the medium stays empty and
            // ends in the error below.
            if (prototype) medium = stream.version >= 4 ? prototype->from_bytes(raw) : prototype->from_binary(raw);
            // An exception raised while decoding is kept in preference to the general message
            // below.
            if (PyErr_Occurred()) return nullptr;
            if (!medium || !dynamic_cast<SimvraBaseModel*>(medium.get())) {
                PyErr_SetString(PyExc_RuntimeError, "Unable to load medium: invalid or corrupted file.");
                return nullptr;
            }
            return simvra_model_object(medium.get(), true);
        }
        case 12: {
            std::int32_t variant = stream.read_byte();
            // All three parts are read before the variable is made, in the order name, value_spec,
            // value; an early return releases those already read.
            PyRef parts[3];
            for (auto& part : parts) {
                part.reset(value_from_loaded(stream));
                if (!part) return nullptr;
            }
            auto variable =
                guarded(std::shared_ptr<PyRandomVariable>{}, [] { return std::make_shared<PyRandomVariable>(); });
            if (!variable) return nullptr;
            variable->variant = variant;
            // None is held as an absent member.
            PyObject** slots[3] = {&variable->name, &variable->value_spec, &variable->value};
            for (int i = 0; i < 3; ++i) {
                // Releasing moves the reference into the variable. A None stays in its part, which
                // drops it at the end of the case.
                if (parts[i].borrow() != Py_None) *slots[i] = parts[i].release();
            }
            return wrap_random_variable(variable);
        }
        case 13: {
            auto expression = std::make_shared<zolt::Expression>();
            zolt::ErrorHandler error;
            stream.read_expression(*expression, error);
            // A stream that ran short may leave the handler empty, so the failure is copied over,
            // but a more exact error already there is kept.
            if (stream.reader().failed() && !error.failed()) error.error("File input error.");
            if (raise_error_handler(error) || PyErr_Occurred()) return nullptr;
            return wrap_expression(expression);
        }
        case 14: {
            // The stored sequence becomes the positional arguments, so two stored items call
            // re_compile with two arguments.
            PyRef arguments(read_sequence(stream, false));
            if (!arguments) return nullptr;
            return PyObject_Call(re_compile, arguments.borrow(), nullptr);
        }
        default:
            PyErr_SetString(PyExc_RuntimeError,
                            "Unrecognized parametric component data type: invalid or corrupted file.");
            return nullptr;
    }
}

// The static instance registers both hooks during static initialisation, so streams read
// afterwards find them. Code in other static initialisers cannot count on them, as the order
// between source files is not fixed.
struct Installer {
    Installer() {
        zolt::Qlf6Hooks h;
        h.recipe = [](zolt::Qlf6Stream& s, zolt::ErrorHandler& e) -> std::shared_ptr<zolt::ParametricData> {
            return PyParametricData::from_legacy_objects(s, e);
        };
        h.update_kwargs = [](zolt::Qlf6Stream& s, zolt::ErrorHandler& e) -> std::shared_ptr<zolt::UpdateKwargs> {
            return PyUpdateKwargs::from_loaded_objects(s, e);
        };
        zolt::set_qlf6_hooks(h);
    }
} installer;

}  // namespace

PyObject* python_object_from_loaded(zolt::Qlf6Stream& stream) { return value_from_loaded(stream); }

// A pending Python error ends the record: the handler gets its text so that the core
// readers stop, and the Python side keeps the original exception.
void note_legacy_python_error(zolt::ErrorHandler& error) {
    if (!PyErr_Occurred()) return;
    PyObject *type, *value, *trace;
    // Fetching clears the pending error, which is needed before PyObject_Str may run Python code.
    PyErr_Fetch(&type, &value, &trace);
    PyRef text(value ? PyObject_Str(value) : nullptr);
    const char* message = text ? PyUnicode_AsUTF8(text.borrow()) : nullptr;
    error.error(message ? message : "Error reading Python value from legacy qlf stream.");
    // The message points into the text object, so that object is released only after the handler
    // has been given the message.
    text.reset();
    // Converting the value to text can raise an error of its own; it is dropped so that the first
    // exception is the one restored.
    PyErr_Clear();
    PyErr_Restore(type, value, trace);
}

extern const char from_bytes_function_doc[] = "_from_bytes(obj)\n--\n\nInternal use (deprecated).";

PyObject* from_bytes_function(PyObject*, PyObject* args) {
    if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) != 1) {
        PyErr_SetString(PyExc_RuntimeError, "Exactly 1 positional argument expected.");
        return nullptr;
    }
    PyObject* obj = PyTuple_GET_ITEM(args, 0);
    if (!PyBytes_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, "Object to convert must be a bytes instance.");
        return nullptr;
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(obj, &data, &size) < 0) return nullptr;
    std::shared_ptr<const std::string> bytes;
    // The copy can throw on allocation, and a C++ exception must not cross into the interpreter.
    if (!guarded_run([&] { bytes = std::make_shared<const std::string>(data, static_cast<std::size_t>(size)); }))
        return nullptr;
    zolt::ErrorHandler error;
    auto stream = zolt::Qlf6Stream::construct_from_bytes(bytes, zolt::qlf_read_mode, error);
    if (raise_error_handler(error)) return nullptr;
    auto technologies = stream->load_technologies(true, error);
    // Tested before the handler because a failed hook leaves both set; this order keeps the
    // original exception and its type.
    if (PyErr_Occurred()) return nullptr;
    if (raise_error_handler(error)) return nullptr;
    PyRef result;
    // The value travels in the kwargs of a single technology's recipe. Any other number of
    // technologies, a different kind of recipe or a missing key leaves result empty and ends in
    // the error below.
    if (technologies.size() == 1) {
        auto technology = std::static_pointer_cast<zolt::Technology>(technologies[0]);
        auto recipe = std::dynamic_pointer_cast<PyParametricData>(technology->parametric_data);
        if (recipe && recipe->kwargs && PyDict_Check(recipe->kwargs)) {
            PyRef key(PyUnicode_FromStringAndSize("", 0));
            if (!key) return nullptr;
            // The lookup returns a borrowed reference, so result holds its own and outlives the
            // technology. A null without a pending error only means that the key is absent.
            result = PyRef::borrowed(PyDict_GetItemWithError(recipe->kwargs, key.borrow()));
            if (!result && PyErr_Occurred()) return nullptr;
        }
    }
    if (!result) PyErr_SetString(PyExc_RuntimeError, "Invalid byte-representation for Python object.");
    return result.release();
}

// The legacy bodies of the parametric classes: their members are stored as legacy values.
std::shared_ptr<PyParametricData> PyParametricData::from_legacy_objects(zolt::Qlf6Stream& stream,
                                                                        zolt::ErrorHandler& error) {
    auto data = make_py_parametric_data();
    if (!data) {
        note_legacy_python_error(error);
        return nullptr;
    }
    PyObject** slots[3] = {&data->function, &data->kwargs, &data->random_variables};
    // The order of the slots is the order of the values in the stream: function, kwargs,
    // random_variables.
    for (auto slot : slots) {
        PyRef value(python_object_from_loaded(stream));
        if (!value) {
            note_legacy_python_error(error);
            return nullptr;
        }
        // value still drops its own reference at the end of the turn, so the slot must hold a
        // separate one.
        replace(*slot, value.borrow());
    }
    return data;
}

std::shared_ptr<PyUpdateKwargs> PyUpdateKwargs::from_loaded_objects(zolt::Qlf6Stream& stream,
                                                                    zolt::ErrorHandler& error) {
    auto updates = std::make_shared<PyUpdateKwargs>();
    // Always reads four values. A None still takes up its place in the stream but leaves its
    // dictionary slot as constructed, so None, d, None, None fills only index 1.
    for (int i = 0; i < 4; ++i) {
        PyRef value(python_object_from_loaded(stream));
        if (!value) {
            note_legacy_python_error(error);
            return nullptr;
        }
        if (value.borrow() != Py_None) updates->dictionaries[i] = value.release();
    }
    return updates;
}

}  // namespace quarvane

// Module functions of the object store: _export, _import and _store_type.
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "core/base/config.h"
#include "python/base/config_store.h"
#include "python/base/ctrl_c.h"
#include "python/base/module_table.h"
#include "python/hierarchy/py_model.h"
#include "python/base/py_native.h"
#include "python/base/py_ref.h"
#include "python/base/python_value_json.h"
#include "python/base/rebuild_errors.h"
#include "python/base/wrapper.h"
#include "store/store.h"

#if __has_include("python/base/simvra_media.h")
#include "python/base/simvra_bridge.h"
#include "python/base/simvra_media.h"
#define QUARVANE_HAS_SIMVRA_MEDIA 1
#endif

namespace quarvane {

extern const char export_function_doc[] =
    "_export(*args, filename=None, use_json=False)\n--\n\n"
    "Export Quarvane objects.\n\n"
    "Args:\n"
    "    *args (object): Quarvane objects to export.\n"
    "    filename (str | None): Filename to export to. If ``None``, returns\n"
    "      the resulting byte string.\n"
    "    use_json (bool): Flag to set the export format to JSON.\n\n"
    "Returns:\n"
    "    dict[str, object] | tuple[dict[str, object], bytes]: Dictionary of objects\n"
    "    referenced in the exported data, and byte string representation (if\n"
    "    no filename is given).";

extern const char import_function_doc[] =
    "_import(filename=None, byte_repr=None, set_config=False, use_json=False)\n--\n\n"
    "Load the contents of a Quarvane file or byte string.\n\n"
    "Args:\n"
    "    filename (str | None): File path to load.\n"
    "    byte_repr (bytes | None): Byte string representation.\n"
    "    set_config (bool): If ``True``, set :attr:`config` values according\n"
    "      to the values stored in the file (except display configuration).\n"
    "    use_json (bool): Flag to set the import format to JSON.\n\n"
    "Returns:\n"
    "    tuple[list[object], dict[str, object]]: Loaded objects and :attr:`config`\n"
    "    values used when the store was created.";

extern const char store_type_function_doc[] =
    "_store_type(type_id)\n--\n\n"
    "Convert between string and numerical types for quarvane objects.\n\n"
    "Args:\n"
    "    type_id (str | int): Type ID to be converted.\n\n"
    "Returns:\n"
    "    str | int: Converted type ID.";

namespace {

std::shared_ptr<std::stringstream> memory_stream(const std::string& bytes = {}) {
    return std::make_shared<std::stringstream>(bytes, std::ios::in | std::ios::out | std::ios::binary);
}

// The Python view of a stored object, or null with a Python error.
PyObject* python_view(const std::shared_ptr<zolt::BaseType>& object) {
#ifdef QUARVANE_HAS_SIMVRA_MEDIA
    // A medium stands for the solver object it holds.
    if (object && object->type_code == zolt::MediumType)
        return simvra_model_object(static_cast<const zolt::Medium*>(object.get()), true);
#endif
    PyObject* view = wrap_object(object);
    if (!view && !PyErr_Occurred())
        PyErr_Format(PyExc_TypeError, "Invalid object type found: %d.", object ? int(object->type_code) : 0);
    return view;
}

// Messages may quote bytes of a damaged document (the parser's "last read" text, identifiers
// of MessagePack documents): keep them valid UTF-8 so the exception can carry them.
void make_valid_utf8(std::string& text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
        bool valid = length > 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k)
            valid = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
        if (valid && length > 1) {
            // Overlong forms, surrogates and values above U+10FFFF are refused by the decoder too.
            if (!PyRef(PyUnicode_DecodeUTF8(text.data() + i, static_cast<Py_ssize_t>(length), nullptr)))
                PyErr_Clear(), valid = false;
        }
        if (valid) {
            out.append(text, i, length);
            i += length;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", c);
            out += escaped;
            ++i;
        }
    }
    text = std::move(out);
}

bool report(zolt::ErrorHandler& error) {
    make_valid_utf8(error.message);
    return raise_error_handler(error);
}

// Reading a document: an error of another kind left by Python code that a stored value ran
// (a solver package refusing its damaged data, a decoding error) becomes RuntimeError
// "Invalid store document: ..." with the original as its cause, so that a damaged document
// always raises RuntimeError. A TypeError stays: it is how a stored value that Python cannot
// rebuild (an unhashable dict key) is reported; so does the error of a registered class that
// refused its stored keywords.
PyObject* reading_failed() {
    if (!PyErr_Occurred() || rebuild_error_pending() || PyErr_ExceptionMatches(PyExc_RuntimeError) ||
        PyErr_ExceptionMatches(PyExc_MemoryError) || PyErr_ExceptionMatches(PyExc_TypeError) ||
        !PyErr_ExceptionMatches(PyExc_Exception))
        return nullptr;
    PyObject *type, *cause, *trace;
    PyErr_Fetch(&type, &cause, &trace);
    PyErr_NormalizeException(&type, &cause, &trace);
    // Only the cause is chained into the new error.
    PyRef fetched_type(type), fetched_trace(trace);
    if (trace) PyException_SetTraceback(cause, trace);
    PyErr_Format(PyExc_RuntimeError, "Invalid store document: %S", cause);
    PyObject *new_type, *raised, *new_trace;
    PyErr_Fetch(&new_type, &raised, &new_trace);
    PyErr_NormalizeException(&new_type, &raised, &new_trace);
    PyException_SetContext(raised, Py_NewRef(cause));  // steals the new reference
    PyException_SetCause(raised, cause);                // steals the fetched reference
    PyErr_Restore(new_type, raised, new_trace);
    return nullptr;
}

// A registered class's own error, pending while a document is read, is the call's exception
// whatever the handler recorded after it.
bool report_reading(zolt::ErrorHandler& error) { return rebuild_error_pending() || report(error); }

// Writing a document: the handler's error is the call's exception even when Python code
// that a stored value ran left an error (a value JSON cannot hold); that error becomes the
// cause of the RuntimeError. A KeyboardInterrupt stays what it is.
bool report_writing(zolt::ErrorHandler& error) {
    // Ctrl-C in Python code that a stored value ran ends the export as the interrupt it is.
    if (PyErr_Occurred() && PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) return true;
    if (error.level != zolt::ErrorHandler::error_level || !PyErr_Occurred()) return report(error);
    PyObject *type, *cause, *trace;
    PyErr_Fetch(&type, &cause, &trace);
    PyErr_NormalizeException(&type, &cause, &trace);
    if (trace) PyException_SetTraceback(cause, trace);
    Py_XDECREF(type);
    Py_XDECREF(trace);
    report(error);
    PyObject *new_type, *raised, *new_trace;
    PyErr_Fetch(&new_type, &raised, &new_trace);
    PyErr_NormalizeException(&new_type, &raised, &new_trace);
    if (raised) {
        PyException_SetContext(raised, Py_NewRef(cause));  // steals the new reference
        PyException_SetCause(raised, cause);                // steals the fetched reference
    } else {
        Py_DECREF(cause);
    }
    PyErr_Restore(new_type, raised, new_trace);
    return true;
}

// Stores one `_export` argument at top level.
bool export_argument(zolt::Store& store, PyObject* argument, zolt::ErrorHandler& error) {
    std::shared_ptr<zolt::BaseType> object;
    if (is_module_object(argument)) {
        object = module_core_object(argument, nullptr);
        if (!object) return false;
#ifdef QUARVANE_HAS_SIMVRA_MEDIA
    } else if (simvra_bridge.base_model && PyObject_IsInstance(argument, simvra_bridge.base_model) == 1) {
        auto medium = make_simvra_medium(argument);
        if (!medium) return false;
        object = medium;
#endif
    } else {
        auto native = make_py_native(argument);
        if (!native) return false;
        object = native;
    }
    zolt::store_add_object(store, object, true, error);
    if (PyErr_Occurred() && !error.failed()) return false;
    return !report_writing(error);
}

}  // namespace

PyObject* export_function(PyObject*, PyObject* args, PyObject* kwds) {
    PyObject* filename = nullptr;
    bool use_json = false;
    if (kwds) {
        filename = PyDict_GetItemString(kwds, "filename");
        PyObject* flag = PyDict_GetItemString(kwds, "use_json");
        Py_ssize_t expected = (filename ? 1 : 0) + (flag ? 1 : 0);
        if (PyDict_Size(kwds) != expected) {
            PyErr_SetString(PyExc_RuntimeError, "Only 'filename' and 'use_json' are accepted as keyword arguments.");
            return nullptr;
        }
        if (flag) {
            int truth = PyObject_IsTrue(flag);
            if (truth < 0) return nullptr;
            use_json = truth;
        }
    }
    if (filename == Py_None) filename = nullptr;

    zolt::ErrorHandler error;
    std::unique_ptr<zolt::Store> store;
    std::shared_ptr<std::stringstream> memory;
    PyRef path;
    if (filename) {
        PyObject* converted = nullptr;
        if (!PyUnicode_FSConverter(filename, &converted)) return nullptr;
        path.reset(converted);
    }
    const bool made = guarded_run([&] {
        if (path) {
            std::string text(PyBytes_AS_STRING(path.borrow()),
                             static_cast<std::size_t>(PyBytes_GET_SIZE(path.borrow())));
            store = std::make_unique<zolt::Store>(text, zolt::store_write_mode, use_json, error);
        } else {
            memory = memory_stream();
            store = std::make_unique<zolt::Store>(memory, zolt::store_write_mode, use_json, error);
        }
    });
    path.reset();
    if (!made || report(error)) return nullptr;

    // Asked from the adding of the objects to the writing of the file: an interrupted export
    // raises the interrupt and leaves an existing file as it was.
    CtrlCCheck ctrl_c;
    Py_ssize_t count = PyTuple_GET_SIZE(args);
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (!export_argument(*store, PyTuple_GET_ITEM(args, i), error)) {
            // A failed export leaves an existing file as it was, not a partial document.
            store->abandon();
            ctrl_c.raise_if_interrupted();
            return nullptr;
        }
    }

    PyRef objects(PyDict_New());
    if (!objects) {
        store->abandon();
        return nullptr;
    }
    // The views are made before the file replaces the previous one, so that the call only
    // returns once it has: an interrupt after that moment is the interpreter's to raise.
    auto make_views = [&objects](const zolt::StoreCache& stored) {
        for (const auto& [id, object] : stored) {
            if (PyErr_Occurred() || zolt::interrupt_requested()) return false;
            PyRef view(python_view(object));
            PyRef key(view ? text_to_python(id) : nullptr);
            if (!key || PyDict_SetItem(objects.borrow(), key.borrow(), view.borrow()) < 0) return false;
        }
        return true;
    };
    store->write(error, nullptr, make_views);
    store.reset();
    if (ctrl_c.raise_if_interrupted()) return nullptr;
    if (report_writing(error) || PyErr_Occurred()) return nullptr;
    if (!memory) return objects.release();
    std::string bytes = memory->str();
    return Py_BuildValue("(Ny#)", objects.release(), bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
}

PyObject* import_function(PyObject*, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"filename", "byte_repr", "set_config", "use_json", nullptr};
    PyObject* filename = nullptr;
    PyObject* byte_repr = nullptr;
    int set_config = 0, use_json = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|O&Opp:_import", const_cast<char**>(keywords), PyUnicode_FSConverter,
                                     &filename, &byte_repr, &set_config, &use_json))
        return nullptr;
    PyRef filename_bytes(filename);
    if (byte_repr == Py_None) byte_repr = nullptr;
    if ((filename != nullptr) == (byte_repr != nullptr)) {
        PyErr_SetString(PyExc_RuntimeError, "One (and only one) of 'filename' or 'byte_repr' must be set.");
        return nullptr;
    }
    if (!filename && !PyBytes_Check(byte_repr)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'byte_repr' must be a bytes instance.");
        return nullptr;
    }

    zolt::ErrorHandler error;
    std::unique_ptr<zolt::Store> store;
    const bool made = guarded_run([&] {
        if (filename) {
            std::string text(PyBytes_AS_STRING(filename), static_cast<std::size_t>(PyBytes_GET_SIZE(filename)));
            filename_bytes.reset();
            store = std::make_unique<zolt::Store>(text, zolt::store_read_mode, use_json != 0, error);
        } else {
            auto memory = memory_stream(std::string(PyBytes_AS_STRING(byte_repr),
                                                    static_cast<std::size_t>(PyBytes_GET_SIZE(byte_repr))));
            store = std::make_unique<zolt::Store>(memory, zolt::store_read_mode, use_json != 0, error);
        }
    });
    filename_bytes.reset();
    if (!made) return nullptr;
    if (report_reading(error)) return reading_failed();

    PyRef config(apply_config_record(store->config_record, *store, set_config != 0, error));
    std::vector<std::shared_ptr<zolt::BaseType>> loaded;
    // Nothing is built once the record failed (its error, or a pending Python error, is what
    // the caller gets).
    if (config) loaded = zolt::store_load_any(*store, error);
    store->write(error);
    store.reset();
    if (report_reading(error)) {
        config.reset();
        return reading_failed();
    }
    if (!config) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Error deserializing config.");
        return reading_failed();
    }
    if (PyErr_Occurred()) {
        config.reset();
        return reading_failed();
    }
    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& object : loaded) {
        PyRef view(python_view(object));
        if (!view || PyList_Append(list.borrow(), view.borrow()) < 0) return nullptr;
    }
    return Py_BuildValue("(NN)", list.release(), config.release());
}

PyObject* store_type_function(PyObject*, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"type_id", nullptr};
    PyObject* type_id = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:_store_type", const_cast<char**>(keywords), &type_id))
        return nullptr;
    if (PyUnicode_Check(type_id)) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(type_id, &size);
        if (!text) return nullptr;
        std::string_view name(text, static_cast<std::size_t>(size));
        for (unsigned code = zolt::StoreType; code < zolt::type_code_count; ++code)
            if (name == zolt::store_type_name(code)) return PyLong_FromUnsignedLong(code);
    } else if (PyLong_Check(type_id)) {
        long long value = PyLong_AsLongLong(type_id);
        if (value == -1 && PyErr_Occurred()) return nullptr;
        unsigned code = static_cast<std::uint8_t>(value);
        if (code >= zolt::StoreType && code < zolt::type_code_count)
            return PyUnicode_FromString(zolt::store_type_name(code));
    } else {
        PyErr_SetString(PyExc_TypeError, "Expected str or int type.");
        return nullptr;
    }
    PyErr_SetString(PyExc_ValueError, "Invalid 'type_id'.");
    return nullptr;
}

}  // namespace quarvane

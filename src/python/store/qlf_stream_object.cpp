// The Python type QlfStream: a native object file opened for reading or writing.
#include <algorithm>
#include <new>
#include <set>
#include <type_traits>

#include "core/hierarchy/component.h"
#include "core/technology/technology.h"
#include "python/base/config_store.h"
#include "python/base/ctrl_c.h"
#include "python/base/module_table.h"
#include "python/base/properties_object.h"
#include "python/base/py_ref.h"
#include "python/store/qlf_python.h"
#include "python/base/wrapper.h"
#include "store/qlf6_stream.h"

namespace quarvane {

namespace {

// Opens a qlf file for Python and hands out what it holds, or collects objects into a new file.
// Init picks the stream class, reads any stored configuration and fills this record last, so a
// failed init leaves the object closed. The load, contents, data, properties and id methods take
// their own share of the stream through open_stream, which refuses a closed one. Loaded components
// and technologies go through hand_out, which holds them until close. Core calls collect problems
// in an ErrorHandler that is turned into a Python exception afterwards. Close finishes a file,
// while dealloc discards an unfinished write first.
struct QlfStreamObject {
    PyObject_HEAD
    std::shared_ptr<zolt::AbstractQlfStream> stream;
    // id(object) -> object: keeps every loaded component and technology alive until close,
    // so loading one twice through an open stream gives the same Python object.
    PyObject* handed_out;
    // Set when a file is opened for reading; null in write mode and after close, which the getter
    // shows as None.
    PyObject* config;
    // A write that Ctrl-C (or the Python code it ran) ended abandoned the file: a later close
    // says it was not written.
    bool abandoned;
};

QlfStreamObject* record(PyObject* self) { return reinterpret_cast<QlfStreamObject*>(self); }

// Shared by close, dealloc and a repeated init. It raises nothing itself but returns the handler,
// so each caller decides whether to report it. The fields end up empty even when the stream's
// close fails, so a second call finds nothing to do and returns a handler without an error.
zolt::ErrorHandler qlf_stream_object_close(QlfStreamObject* self) {
    zolt::ErrorHandler error;
    if (self->abandoned) error.error("File I/O error.");
    // Reset at once, so that the abandoned write is reported by one close and not by the next.
    self->abandoned = false;
    if (self->stream) {
        self->stream->close(error);
        // The stream's pointer back to this object is not a counted reference. A share taken by
        // open_stream may outlive this record, so the pointer is cleared before the share held
        // here is dropped.
        self->stream->python_object = nullptr;
        self->stream.reset();
    }
    // Dropping the last references can run Python code that comes back to this object; Py_CLEAR
    // empties the field before it releases the value.
    Py_CLEAR(self->handed_out);
    Py_CLEAR(self->config);
    return error;
}

// Ends a write without finishing its file, freeing everything here: the previous file stays
// as it was.
void qlf_stream_object_discard(QlfStreamObject* self) {
    // The cast gives null for an empty pointer and for a legacy stream, so just a current-format
    // stream in write mode is abandoned.
    auto* stream = dynamic_cast<zolt::QlfStream*>(self->stream.get());
    if (stream && stream->mode == zolt::qlf_write_mode) stream->abandon(false);
    // Keeps the close that dealloc runs next from recording an error for the abandoned file.
    self->abandoned = false;
}

// The open stream (a share of it, so that Python code run by a nested step cannot destroy
// it under the caller by closing the object), or empty with "QlfStream instance already closed.".
std::shared_ptr<zolt::AbstractQlfStream> open_stream(PyObject* self) {
    auto stream = record(self)->stream;
    // An object is closed in two ways: it holds no stream (before init, after a failed init or
    // after close), or the stream it holds has its own closed flag set.
    if (!stream || stream->closed) {
        PyErr_SetString(PyExc_RuntimeError, "QlfStream instance already closed.");
        return nullptr;
    }
    return stream;
}

PyObject* qlf_stream_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    // tp_alloc hands back zeroed memory without running C++ constructors, so the shared_ptr is
    // constructed in place. Doing it here rather than in init lets dealloc destroy it even when
    // init failed or never ran.
    new (&record(self)->stream) std::shared_ptr<zolt::AbstractQlfStream>();
    record(self)->handed_out = nullptr;
    record(self)->config = nullptr;
    record(self)->abandoned = false;
    return self;
}

// Only `close` finishes a file: a write stream dropped without it leaves the previous file as
// it was (and its temporary file is removed).
void qlf_stream_dealloc(PyObject* self) {
    // The order matters: closing first would finish the file that should be dropped. The
    // shared_ptr built in qlf_stream_new is then destroyed by hand, before tp_free returns the
    // memory it lives in.
    qlf_stream_object_discard(record(self));
    qlf_stream_object_close(record(self));
    std::destroy_at(&record(self)->stream);
    Py_TYPE(self)->tp_free(self);
}

// Python may call this again on a live object, so the previous stream is closed before the new one
// is opened. The arguments are checked before that: a bad mode leaves the current stream open.
int qlf_stream_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"filename", "mode", "set_config", nullptr};
    PyObject* converted = nullptr;
    const char* mode = "r";
    int set_config = 1;
    // The converter yields a new bytes reference, owned by path_bytes from here on. If a later
    // argument fails to parse, Python calls the converter again to release it, so the early return
    // leaks nothing.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O&|sp:QlfStream", const_cast<char**>(keywords),
                                     PyUnicode_FSConverter, &converted, &mode, &set_config))
        return -1;
    PyRef path_bytes(converted);
    std::string path = fs_path_text(path_bytes.borrow());
    // Exactly one letter is accepted: "rb" fails on its second character, and an empty string
    // fails on the first test, before mode[1] would be read.
    if ((mode[0] != 'r' && mode[0] != 'w') || mode[1] != '\0') {
        PyErr_SetString(PyExc_ValueError, "Argument 'mode' must be one of 'r' or 'w'.");
        return -1;
    }
    // A write abandoned earlier is not reported here, since the caller is opening a new file
    // rather than closing the old one.
    record(self)->abandoned = false;
    zolt::ErrorHandler previous = qlf_stream_object_close(record(self));
    // A failed close of the previous stream ends init with that error. The next line also stops on
    // a Python error left pending when the handler itself did not fail.
    if (raise_error_handler(previous) && previous.failed()) return -1;
    if (PyErr_Occurred()) return -1;

    zolt::ErrorHandler error;
    std::shared_ptr<zolt::AbstractQlfStream> stream;
    const bool ran = guarded_run([&] {
        // Writing uses the current format regardless of what is at the path; reading lets
        // open_qlf_stream choose the class, which the configuration code below tells apart by a
        // cast.
        if (mode[0] == 'w') stream = std::make_shared<zolt::QlfStream>(path, zolt::qlf_write_mode, error);
        else stream = zolt::open_qlf_stream(path, error);
    });
    if (!ran) return -1;
    if (raise_read_error(error) || !stream) return -1;

    PyRef config;
    // Three cases: a legacy file read through its own converter, a current file read through its
    // configuration record, and write mode, where neither branch runs and config stays null.
    if (mode[0] == 'r' && !dynamic_cast<zolt::QlfStream*>(stream.get())) {
        config.reset(legacy_config_to_dict(*stream, set_config != 0));
        if (!config) return -1;
    } else if (auto* current = dynamic_cast<zolt::QlfStream*>(stream.get()); current && mode[0] == 'r') {
        config.reset(config_record_to_dict(*current, set_config != 0, error));
        // The handler's error or a pending Python error is preferred; the general message is set
        // when neither exists, because returning -1 without an exception would itself be an error
        // in Python.
        if (!config) {
            raise_read_error(error);
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Error deserializing config.");
            return -1;
        }
        if (raise_read_error(error)) return -1;
    }
    PyRef handed_out(PyDict_New());
    if (!handed_out) return -1;
    // Stored without taking a reference: a counted one would make the object and its stream keep
    // each other alive, and dealloc would never run. Closing clears it. From here on nothing can
    // fail.
    stream->python_object = reinterpret_cast<_object*>(self);
    record(self)->stream = std::move(stream);
    record(self)->handed_out = handed_out.release();
    record(self)->config = config.release();
    return 0;
}

PyObject* qlf_stream_close(PyObject* self, PyObject*) {
    // Ctrl-C while the index is written, or in Python code the configuration record runs,
    // leaves the previous file as it was.
    CtrlCCheck ctrl_c;
    zolt::ErrorHandler error = qlf_stream_object_close(record(self));
    // An interrupt or a pending Python error comes before the handler's error, so Ctrl-C reaches
    // the caller as the interrupt rather than as the I/O failure it may have caused.
    if (ctrl_c.raise_if_interrupted() || PyErr_Occurred()) return nullptr;
    if (raise_error_handler(error)) return nullptr;
    Py_RETURN_NONE;
}

// Keeps `item` alive until close; true on success.
bool hand_out(PyObject* self, PyObject* item) {
    // The key is the address, so objects that compare equal keep separate entries and unhashable
    // ones can be held. Handing out the same object twice just rewrites its entry. The address
    // cannot be reused meanwhile, because the dictionary owns a reference to the object.
    PyRef key(PyLong_FromVoidPtr(item));
    if (!key) return false;
    return PyDict_SetItem(record(self)->handed_out, key.borrow(), item) == 0;
}

// The wrapped objects, each handed out; null on failure.
PyObject* handed_out_list(PyObject* self, const std::vector<std::shared_ptr<zolt::BaseType>>& objects) {
    PyRef list(qlf_objects_to_python(objects));
    if (!list) {
        // There is no handler to report at this point; the empty one is passed so that a pending
        // Python error still becomes the usual RuntimeError for unreadable files.
        raise_read_error(zolt::ErrorHandler());
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.borrow()); ++i)
        if (!hand_out(self, PyList_GET_ITEM(list.borrow(), i))) return nullptr;
    return list.release();
}

// Keeps, in order, the loaded objects whose name (and version, for technologies) equal the
// given texts; a null text matches any.
template <class T>
void keep_named(std::vector<std::shared_ptr<zolt::BaseType>>& objects, const char* name, const char* version) {
    // True means the object is removed, including one that is not a T. For technologies, name "a"
    // with a null version keeps ("a", "1") and ("a", "2") and removes ("b", "1").
    auto differs = [&](const std::shared_ptr<zolt::BaseType>& object) {
        const auto* item = dynamic_cast<const T*>(object.get());
        if (!item) return true;
        if (name && item->name != name) return true;
        // Decided at compile time, so T needs a version member only when it is Technology.
        if constexpr (std::is_same_v<T, zolt::Technology>)
            if (version && item->version != version) return true;
        return false;
    };
    objects.erase(std::remove_if(objects.begin(), objects.end(), differs), objects.end());
}

PyObject* qlf_stream_load_component(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"name", "only_explicit", nullptr};
    const char* name = nullptr;
    int only_explicit = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|sp:load_component", const_cast<char**>(keywords), &name,
                                     &only_explicit))
        return nullptr;
    auto stream = open_stream(self);
    if (!stream) return nullptr;
    zolt::ErrorHandler error;
    // A legacy file indexes its components by the names listed for them; a version-7 file
    // has no index of names, so its components are read and matched by their own names.
    auto* legacy = dynamic_cast<zolt::Qlf6Stream*>(stream.get());
    std::vector<std::shared_ptr<zolt::BaseType>> components;
    // With a name, only_explicit has no effect: a current file is read in full, so a component
    // stored merely because another object refers to it can be found as well.
    if (name && legacy)
        components = legacy->load_component(name, error);
    else
        components = stream->load_components(name ? false : only_explicit != 0, error);
    if (raise_read_error(error)) return nullptr;
    // The legacy lookup has already selected by name. In a current file, a name that matches
    // nothing gives an empty list, not an error.
    if (name && !legacy) keep_named<zolt::Component>(components, name, nullptr);
    return handed_out_list(self, components);
}

PyObject* qlf_stream_load_technology(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"name", "version", "only_explicit", nullptr};
    const char* name = nullptr;
    const char* version = nullptr;
    int only_explicit = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|ssp:load_technology", const_cast<char**>(keywords), &name,
                                     &version, &only_explicit))
        return nullptr;
    auto stream = open_stream(self);
    if (!stream) return nullptr;
    zolt::ErrorHandler error;
    auto* legacy = dynamic_cast<zolt::Qlf6Stream*>(stream.get());
    std::vector<std::shared_ptr<zolt::BaseType>> technologies;
    // The direct lookup needs both texts. With just one of them, only_explicit still applies and
    // the result is filtered below: name "a" alone finds explicit technologies by default, while
    // name "a" with version "1" searches all of them.
    if (name && version && legacy)
        technologies = legacy->load_technology(name, version, error);
    else
        technologies = stream->load_technologies(name && version ? false : only_explicit != 0, error);
    if (raise_read_error(error)) return nullptr;
    if (!(name && version && legacy)) keep_named<zolt::Technology>(technologies, name, version);
    return handed_out_list(self, technologies);
}

PyObject* qlf_stream_contents(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"only_explicit", nullptr};
    int only_explicit = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|p:contents", const_cast<char**>(keywords), &only_explicit))
        return nullptr;
    auto stream = open_stream(self);
    if (!stream) return nullptr;
    if (stream->mode != zolt::qlf_read_mode) {
        PyErr_SetString(PyExc_RuntimeError, "QlfStream not opened in read mode. Contents unavailable.");
        return nullptr;
    }
    zolt::ErrorHandler error;
    // Sets merge duplicates: two components with the same name appear once, and technologies merge
    // only when both name and version agree.
    std::set<std::string> components;
    std::set<std::pair<std::string, std::string>> technologies;
    if (auto* legacy = dynamic_cast<zolt::Qlf6Stream*>(stream.get())) {
        // Listed from the file's index: nothing is read, so a damaged body does not matter here.
        components = legacy->component_names(only_explicit != 0);
        technologies = legacy->technology_names(only_explicit != 0);
    } else {
        for (const auto& object : stream->load_components(only_explicit != 0, error))
            if (const auto* c = dynamic_cast<const zolt::Component*>(object.get())) components.insert(c->name);
        // Checked before the technologies are loaded, so that reading does not go on with an error
        // already recorded.
        if (raise_read_error(error)) return nullptr;
        for (const auto& object : stream->load_technologies(only_explicit != 0, error))
            if (const auto* t = dynamic_cast<const zolt::Technology*>(object.get()))
                technologies.emplace(t->name, t->version);
    }
    if (raise_read_error(error)) return nullptr;
    PyRef component_names(PySet_New(nullptr));
    // Each step runs only if the one before succeeded, so testing the last result covers both
    // sets. The pairs below are built the same way.
    PyRef technology_names(component_names ? PySet_New(nullptr) : nullptr);
    if (!technology_names) return nullptr;
    for (const std::string& name : components) {
        PyRef text(text_to_python(name));
        if (!text || PySet_Add(component_names.borrow(), text.borrow()) < 0) return nullptr;
    }
    for (const auto& [name, version] : technologies) {
        PyRef first(text_to_python(name));
        PyRef second(first ? text_to_python(version) : nullptr);
        PyRef pair(second ? PyTuple_Pack(2, first.borrow(), second.borrow()) : nullptr);
        if (!pair || PySet_Add(technology_names.borrow(), pair.borrow()) < 0) return nullptr;
    }
    // The N format takes over both references, so they are released here and must not be freed
    // again.
    return Py_BuildValue("{s:N,s:N}", "components", component_names.release(), "technologies",
                         technology_names.release());
}

PyObject* qlf_stream_write(PyObject* self, PyObject* args) {
    auto stream = std::dynamic_pointer_cast<zolt::QlfStream>(record(self)->stream);
    if (!stream || stream->closed) {
        PyErr_SetString(PyExc_RuntimeError, "QlfStream instance already closed.");
        return nullptr;
    }
    if (stream->mode != zolt::qlf_write_mode) {
        PyErr_SetString(PyExc_RuntimeError, "QlfStream must be opened in write mode.");
        return nullptr;
    }
    bool ok = true;
    CtrlCCheck ctrl_c;
    // Stops at the first argument that fails. After an ordinary error the stream stays open with
    // what was written before it; only an interrupt abandons the file.
    for (Py_ssize_t i = 0; ok && i < PyTuple_GET_SIZE(args); ++i)
        ok = write_python_object_to_qlf(*stream, PyTuple_GET_ITEM(args, i));
    // An interrupt shows up either in the check object or as a KeyboardInterrupt raised by Python
    // code during the write, so both are tested.
    if (ctrl_c.interrupted() || (!ok && PyErr_ExceptionMatches(PyExc_KeyboardInterrupt))) {
        // Ctrl-C, in the writing or in Python code it ran, ends the stream without a file but
        // the previous one.
        stream->abandon();
        // Python code run by the write may have closed this object or initialised it again. The
        // flag is set only if the record still holds this stream; otherwise a later close would
        // report a failure for a different file.
        if (record(self)->stream == stream) record(self)->abandoned = true;
        ctrl_c.raise_if_interrupted();
        return nullptr;
    }
    if (!ok) return nullptr;
    // Returning the object allows chained calls such as stream.write(a).write(b).
    return Py_NewRef(self);
}

PyObject* qlf_stream_data(PyObject* self, PyObject*) {
    auto base = open_stream(self);
    if (!base) return nullptr;
    auto stream = std::dynamic_pointer_cast<zolt::QlfStream>(base);
    if (!stream) {
        PyErr_SetString(PyExc_RuntimeError,
                        "This QlfStream uses a older version of the qlf format. It does not support this function.");
        return nullptr;
    }
    // Works on a copy, so the size of the list and the indices stay valid even if loading an
    // object changes the stream's own entries.
    std::vector<zolt::QlfStream::Entry> entries = stream->explicit_list;
    PyRef list(PyList_New(static_cast<Py_ssize_t>(entries.size())));
    if (!list) return nullptr;
    zolt::ErrorHandler error;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        PyRef item(python_object_from_qlf_object(entries[i].location, entries[i].type_code, *stream, error));
        // A null item skips the check in this condition, so the call inside the block is what
        // reports its error. The slots of the list not yet filled are null, which Python accepts
        // when it frees the list.
        if (!item || raise_read_error(error)) {
            item.reset();
            raise_read_error(error);
            return nullptr;
        }
        // Takes over the item's reference, hence the release.
        PyList_SET_ITEM(list.borrow(), static_cast<Py_ssize_t>(i), item.release());
    }
    return list.release();
}

PyObject* qlf_stream_get_properties(PyObject* self, void*) {
    auto stream = open_stream(self);
    if (!stream) return nullptr;
    // Created on first use and kept in the stream, so later accesses wrap the same Properties
    // object.
    if (!stream->properties) stream->properties = std::make_shared<zolt::Properties>();
    return wrap_properties(stream->properties);
}

int qlf_stream_set_properties(PyObject* self, PyObject* value, void*) {
    auto stream = open_stream(self);
    if (!stream) return -1;
    // Python passes a null value for "del stream.properties", which is refused with the same
    // TypeError.
    if (!value || !PyObject_TypeCheck(value, &properties_type)) {
        PyErr_SetString(PyExc_TypeError, "Value must be an instance of 'Properties'.");
        return -1;
    }
    auto* source = core_of<PropertiesObject>(value);
    if (!source) return -1;
    if (!stream->properties) stream->properties = std::make_shared<zolt::Properties>();
    // Copies the contents into the stream's own Properties instead of replacing it, so the stream
    // keeps the object that earlier reads of the attribute wrapped. Assigning that object to
    // itself needs no copy.
    if (stream->properties.get() != source) stream->properties->data = source->data;
    return 0;
}

PyObject* qlf_stream_get_id(PyObject* self, void*) {
    auto stream = open_stream(self);
    return stream ? base_id_get(stream.get()) : nullptr;
}

int qlf_stream_set_id(PyObject* self, PyObject* value, void*) {
    auto stream = open_stream(self);
    return stream ? base_id_set(stream.get(), value) : -1;
}

PyObject* qlf_stream_get_config(PyObject* self, void*) {
    // Unlike properties and _id, this does not require an open stream and never raises for a
    // closed one.
    PyObject* config = record(self)->config;
    return Py_NewRef(config ? config : Py_None);
}

PyObject* qlf_stream_str(PyObject* self) {
    auto& stream = record(self)->stream;
    if (!stream || stream->closed) return PyUnicode_FromString("QlfStream closed");
    return text_to_python(stream->to_string(false));
}

PyObject* qlf_stream_repr(PyObject* self) {
    auto& stream = record(self)->stream;
    if (!stream || stream->closed) return PyUnicode_FromString("QlfStream(...)");
    return text_to_python(stream->to_string(true));
}

// Functions that take keywords have three parameters while PyCFunction has two; the cast through
// void (*)(void) avoids a compiler warning, and the METH_KEYWORDS flag makes Python call them with
// all three.
PyMethodDef qlf_stream_methods[] = {
    {"close", qlf_stream_close, METH_NOARGS, "close($self)\n--\n\nClose the stream."},
    {"contents", (PyCFunction)(void (*)(void))qlf_stream_contents, METH_VARARGS | METH_KEYWORDS,
     "contents($self, only_explicit=True)\n--\n\nIndex of the stream contents."},
    {"load_component", (PyCFunction)(void (*)(void))qlf_stream_load_component, METH_VARARGS | METH_KEYWORDS,
     "load_component($self, name=None, only_explicit=True)\n--\n\nLoad components from this stream."},
    {"load_technology", (PyCFunction)(void (*)(void))qlf_stream_load_technology, METH_VARARGS | METH_KEYWORDS,
     "load_technology($self, name=None, version=None, only_explicit=True)\n--\n\nLoad technologies from this stream."},
    {"write", qlf_stream_write, METH_VARARGS, "write($self, *args)\n--\n\nWrite objects to this qlf stream file."},
    {"data", qlf_stream_data, METH_NOARGS, "data($self)\n--\n\nList of all objects stored in the qlf stream file."},
    {nullptr, nullptr, 0, nullptr},
};

// The null setter makes config read-only: assigning to it raises AttributeError.
PyGetSetDef qlf_stream_getset[] = {
    {"config", qlf_stream_get_config, nullptr,
     "dict[str, object] | None: Configuration present in qlf files (read only).", nullptr},
    {"properties", qlf_stream_get_properties, qlf_stream_set_properties, "Properties: Object properties.", nullptr},
    {"_id", qlf_stream_get_id, qlf_stream_set_id, "Internal object ID.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Filled by a lambda that runs at once, so the slots are set by name and the rest stay zero. Like
// any static type, it needs PyType_Ready before use.
PyTypeObject qlf_stream_type = [] {
    PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "quarvane.QlfStream";
    t.tp_basicsize = sizeof(QlfStreamObject);
    // Without Py_TPFLAGS_BASETYPE, Python code cannot subclass the type, so instances have exactly
    // the layout and dealloc given here.
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc =
        "QlfStream(filename, mode=\"r\", set_config=True)\n--\n\n"
        "Create a QlfStream object for writing or loading qlf files.\n\n"
        "Args:\n    filename: Path to the file.\n    mode: \"r\" to read or \"w\" to write.\n"
        "    set_config: Apply the configuration stored in the file when reading.";
    t.tp_new = qlf_stream_new;
    t.tp_dealloc = qlf_stream_dealloc;
    t.tp_init = qlf_stream_init;
    t.tp_str = qlf_stream_str;
    t.tp_repr = qlf_stream_repr;
    t.tp_methods = qlf_stream_methods;
    t.tp_getset = qlf_stream_getset;
    return t;
}();

}  // namespace quarvane

// Module functions of native object files (write_qlf, load_qlf, load_full_qlf,
// _content_repr) and the dispatchers between Python objects and stored objects.
#include "core/base/config.h"
#include "python/base/config_store.h"
#include "python/base/ctrl_c.h"
#include "python/base/module_state.h"
#include "python/base/module_table.h"
#include "python/hierarchy/py_model.h"
#include "python/base/py_native.h"
#include "python/base/py_ref.h"
#include "python/store/qlf_python.h"
#include "python/base/rebuild_errors.h"
#include "python/base/simvra_bridge.h"
#include "python/base/simvra_media.h"
#include "python/base/wrapper.h"

namespace quarvane {

namespace {

// Carries objects between Python and qlf streams in both directions. Writing looks the object up
// in an ordered type table and stores its core object, with a medium or a Native as the fallback;
// reading goes from a location and type code to a core object and then to its Python wrapper. Core
// calls report through an ErrorHandler while Python calls leave a pending exception, so the module
// functions turn the first into the second after each stage. When a file is loaded, the
// configuration is read before any object.
struct WritableType {
    PyTypeObject* type;
    bool model;
};

// Tested in this order; each test also passes for subtypes.
const WritableType writable_types[] = {
    {&properties_type, false},
    {&expression_type, false},
    {&layer_spec_type, false},
    {&mask_spec_type, false},
    {&extrusion_spec_type, false},
    {&port_spec_type, false},
    {&technology_type, false},
    {&rectangle_type, false},
    {&circle_type, false},
    {&polygon_type, false},
    {&path_type, false},
    {&polyhedron_type, false},
    {&extruded_type, false},
    {&constructive_solid_type, false},
    {&label_type, false},
    {&port_type, false},
    {&fiber_port_type, false},
    {&gaussian_port_type, false},
    {&terminal_type, false},
    {&reference_type, false},
    {&component_type, false},
    {&s_matrix_type, false},
    {&pole_residue_matrix_type, false},
    {&time_domain_model_type, false},
    {&time_series_type, false},
    {&interpolator_type, false},
    {&y_matrix_type, false},
    {&z_matrix_type, false},
    {&mna_matrix_type, false},
    {&model_type, true},
    {&time_stepper_type, false},
    {&random_variable_type, false},
};

// Names the two 3D port kinds itself and leaves the other codes to the store's table. The result
// is the name handed to read_base_object.
const char* loader_name(std::uint8_t code) {
    switch (code) {
        case zolt::FiberPortType: return "FiberPort";
        case zolt::GaussianPortType: return "GaussianPort";
        default: return zolt::store_type_name(code);
    }
}

}  // namespace

// Returns true when a Python error is pending because of the read, and false when the handler
// holds nothing to raise. Callers can therefore return null on true without setting anything.
bool raise_read_error(const zolt::ErrorHandler& error) {
    if (rebuild_error_pending()) return true;
    if (!raise_error_handler(error)) return false;
    // RuntimeError and MemoryError pass unchanged, as do exceptions outside Exception such as
    // KeyboardInterrupt. Others are wrapped: a ValueError saying "bad width" becomes a
    // RuntimeError saying "Invalid qlf file: bad width", with the ValueError as its cause.
    if (PyErr_ExceptionMatches(PyExc_RuntimeError) || PyErr_ExceptionMatches(PyExc_MemoryError) ||
        !PyErr_ExceptionMatches(PyExc_Exception))
        return true;
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    // A fetched error may still be a class with a bare message; chaining needs a real exception
    // instance.
    PyErr_NormalizeException(&type, &value, &trace);
    // Only the value is chained into the new error.
    PyRef fetched_type(type), fetched_trace(trace);
    // The traceback is attached to the value because the separate reference to it is dropped on
    // return.
    if (trace) PyException_SetTraceback(value, trace);
    PyErr_Format(PyExc_RuntimeError, "Invalid qlf file: %S", value);
    PyObject *new_type, *new_value, *new_trace;
    // The new error is fetched again to get at its instance, since cause and context can only be
    // set on that.
    PyErr_Fetch(&new_type, &new_value, &new_trace);
    PyErr_NormalizeException(&new_type, &new_value, &new_trace);
    PyException_SetCause(new_value, value);               // steals the reference to value
    // The cause already took over the one owned reference, so the context needs a second.
    PyException_SetContext(new_value, Py_NewRef(value));  // steals the new reference
    PyErr_Restore(new_type, new_value, new_trace);
    return true;
}

// Expects the bytes object made by PyUnicode_FSConverter; the macros do no type check. The text is
// a copy, so it does not depend on the object's lifetime.
std::string fs_path_text(PyObject* converted) {
    return std::string(PyBytes_AS_STRING(converted), static_cast<std::size_t>(PyBytes_GET_SIZE(converted)));
}

// Stores one object as an explicit entry and returns false with a Python error set. True does not
// prove that something was written, because a model without a core is passed over.
bool write_python_object_to_qlf(zolt::QlfStream& stream, PyObject* object) {
    zolt::ErrorHandler error;
    bool handled = false;
    for (const auto& entry : writable_types) {
        // The first match wins, so a type listed ahead of its own base type is handled by its own
        // entry, and a Python subclass is stored through the entry of its base.
        if (!PyObject_TypeCheck(object, entry.type)) continue;
        // The cast treats every listed type as a Wrapper around a BaseType, so a type may join the
        // table only if it has that layout.
        auto& core = reinterpret_cast<Wrapper<zolt::BaseType>*>(object)->core;
        // A model instance without a core model has nothing to store.
        if (entry.model && !core) return true;
        // Returns false without setting an error here, so it relies on core_of to have raised one.
        if (!core_of<Wrapper<zolt::BaseType>>(object)) return false;
        stream.write_object(core, true, error);
        handled = true;
        break;
    }
    if (!handled && simvra_bridge.base_model && zolt::qlf_body_writer(zolt::MediumType)) {
        // Solver objects are stored as media once media have a stored body.
        int is_model = PyObject_IsInstance(object, simvra_bridge.base_model);
        // The instance check can run Python code and fail with -1, which must not be taken for a
        // yes.
        if (is_model < 0) return false;
        if (is_model) {
            auto medium = make_simvra_medium(object);
            if (!medium) return false;
            stream.write_object(medium, true, error);
            handled = true;
        }
    }
    if (!handled) {
        // Every other value (solver objects too, until media have a stored body) is stored
        // as a Native holding it.
        auto native = make_py_native(object);
        if (!native) return false;
        stream.write_object(native, true, error);
    }
    // The three writing branches share this one check of the handler.
    return !raise_error_handler(error);
}

// A null result may have its reason only in `error`, with no Python error pending, so the caller
// must still run the handler through raise_read_error.
PyObject* python_object_from_qlf_object(std::uint64_t location, std::uint8_t type_code, zolt::QlfStream& stream,
                                        zolt::ErrorHandler& error) {
    // The code comes from the file, so its range is checked before it is used to look up a name or
    // a body version.
    if (type_code < zolt::PropertiesType || type_code >= zolt::type_code_count) {
        PyErr_SetString(PyExc_RuntimeError, "Unsupported type in qlf stream.");
        return nullptr;
    }
    // A 3D port's kind is decided by its body, not by the code listed for it: either code
    // reads either kind.
    const bool port3d = type_code == zolt::FiberPortType || type_code == zolt::GaussianPortType;
    auto object = stream.read_base_object(location, true, loader_name(type_code), error,
                                          port3d ? zolt::qlf_any_port3d : type_code);
    if (!object) return nullptr;
    // With a fiber port code listed and a gaussian port in the body, the read succeeds and the
    // object keeps the kind of its body.
    const bool port3d_read =
        port3d && (object->type_code == zolt::FiberPortType || object->type_code == zolt::GaussianPortType);
    // Outside the 3D ports, the listed code and the type read must agree. This also protects the
    // cast to Medium below, which is chosen by the listed code alone.
    if (object->type_code != type_code && !port3d_read) {
        stream.refuse_type(type_code, zolt::qlf_body_version(type_code), object->type_code, error);
        return nullptr;
    }
    // A stored medium is shown as the solver object it holds.
    PyObject* result = type_code == zolt::MediumType
                           ? simvra_model_object(static_cast<const zolt::Medium*>(object.get()), true)
                           : wrap_object(object);
    // A null without an exception would make the interpreter raise a SystemError, so a message is
    // supplied here.
    if (!result && !PyErr_Occurred())
        PyErr_Format(PyExc_RuntimeError, "Objects of type '%s' are not available in this build.",
                     zolt::store_type_name(type_code));
    return result;
}

PyObject* qlf_objects_to_python(const std::vector<std::shared_ptr<zolt::BaseType>>& objects) {
    return list_of_items(objects.size(), [&](std::size_t i) {
        PyObject* item = wrap_object(objects[i]);
        // As in the single-object case, a missing wrapper must leave an exception behind, here
        // naming the type of the object itself.
        if (!item && !PyErr_Occurred())
            PyErr_Format(PyExc_RuntimeError, "Objects of type '%s' are not available in this build.",
                         zolt::store_type_name(objects[i]->type_code));
        return item;
    });
}

extern const char write_qlf_function_doc[] =
    "write_qlf(filename, *args)\n--\n\nSave a qlf file with Quarvane or other objects.";

PyObject* write_qlf_function(PyObject*, PyObject* args) {
    Py_ssize_t count = PyTuple_GET_SIZE(args);
    if (count < 1) {
        PyErr_SetString(PyExc_TypeError, "write_qlf() missing required argument 'filename' (pos 1)");
        return nullptr;
    }
    PyObject* converted = nullptr;
    if (!PyUnicode_FSConverter(PyTuple_GET_ITEM(args, 0), &converted)) return nullptr;
    zolt::ErrorHandler error;
    // Takes over the converted path, so every later return releases it.
    PyRef path_bytes(converted);
    zolt::QlfStream stream(fs_path_text(converted), zolt::qlf_write_mode, error);
    if (raise_error_handler(error)) return nullptr;
    bool ok = true;
    CtrlCCheck ctrl_c;
    // Stops at the first object that fails; later arguments are not tried.
    for (Py_ssize_t i = 1; ok && i < count; ++i) ok = write_python_object_to_qlf(stream, PyTuple_GET_ITEM(args, i));
    // The exception is only matched when a write failed, because PyErr_ExceptionMatches needs a
    // pending error.
    if (ctrl_c.interrupted() || (!ok && PyErr_ExceptionMatches(PyExc_KeyboardInterrupt))) {
        // Ctrl-C, in the writing or in Python code it ran, leaves no file but the previous one.
        stream.abandon();
        ctrl_c.raise_if_interrupted();
        return nullptr;
    }
    if (!ok) {
        // The objects written so far still get a complete file.
        PyObject *type, *value, *trace;
        // The first failure is set aside while the stream closes, and errors of the close go to a
        // handler nobody reads. With write_qlf(f, a, b, c) and b failing, the file is closed with
        // a, c is never reached, and the error of b is raised.
        PyErr_Fetch(&type, &value, &trace);
        zolt::ErrorHandler ignored;
        stream.close(ignored);
        PyErr_Restore(type, value, trace);
        return nullptr;
    }
    stream.close(error);
    // An interrupt noticed by now takes precedence over an error of the close.
    if (ctrl_c.raise_if_interrupted()) return nullptr;
    if (raise_error_handler(error)) return nullptr;
    Py_RETURN_NONE;
}

extern const char load_qlf_function_doc[] =
    "load_qlf(filename, only_explicit=True, set_config=True)\n--\n\nLoad the contents of a qlf file.\n\n"
    "Args:\n    filename: Path to the file.\n    only_explicit: Load only the objects saved explicitly.\n"
    "    set_config: Apply the stored configuration.\n\nReturns:\n"
    "    Dictionary with keys \"components\" and \"technologies\".";

PyObject* load_qlf_function(PyObject*, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"filename", "only_explicit", "set_config", nullptr};
    PyObject* converted = nullptr;
    int only_explicit = 1, set_config = 1;
    // The p format stores through an int pointer, so both flags have to be int and not bool. If a
    // later argument fails to parse, the converter releases the path itself.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O&|pp:load_qlf", const_cast<char**>(keywords),
                                     PyUnicode_FSConverter, &converted, &only_explicit, &set_config))
        return nullptr;
    zolt::ErrorHandler error;
    PyRef path_bytes(converted);
    auto stream = zolt::open_qlf_stream(fs_path_text(converted), error);
    if (raise_read_error(error) || !stream) return nullptr;
    // The opener returns one of two stream kinds: a QlfStream has a configuration record, and any
    // other stream goes through the legacy reader.
    if (auto* current = dynamic_cast<zolt::QlfStream*>(stream.get())) {
        // The configuration is applied as it is read; the dictionary itself is not kept.
        if (!PyRef(config_record_to_dict(*current, set_config != 0, error))) {
            raise_read_error(error);
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Error deserializing config.");
            return nullptr;
        }
        if (raise_read_error(error)) return nullptr;
    } else if (!PyRef(legacy_config_to_dict(*stream, set_config != 0))) {
        return nullptr;
    }
    auto components = stream->load_components(only_explicit != 0, error);
    if (raise_read_error(error)) return nullptr;
    auto technologies = stream->load_technologies(only_explicit != 0, error);
    if (raise_read_error(error)) return nullptr;
    stream->close(error);
    if (raise_read_error(error)) return nullptr;
    // The stream is let go before any wrapper is made; the vectors of shared pointers keep the
    // loaded objects alive.
    stream.reset();
    PyRef component_list(qlf_objects_to_python(components));
    // Skipped when the component list failed, so the test below covers both lists.
    PyRef technology_list(component_list ? qlf_objects_to_python(technologies) : nullptr);
    if (!technology_list) {
        component_list.reset();
        raise_read_error(error);
        return nullptr;
    }
    // The N format takes over both references, which is why they are released into the call.
    return Py_BuildValue("{s:N,s:N}", "components", component_list.release(), "technologies",
                         technology_list.release());
}

extern const char load_full_qlf_function_doc[] =
    "load_full_qlf(filename, set_config=True)\n--\n\nLoad all the contents of a qlf file.\n\n"
    "Files written by early releases (format versions 1 to 6) are not supported.\n\n"
    "Args:\n    filename: Path to the file.\n    set_config: Apply the stored configuration.\n\n"
    "Returns:\n    Tuple with the objects saved explicitly, in the order they were saved.";

PyObject* load_full_qlf_function(PyObject*, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"filename", "set_config", nullptr};
    PyObject* converted = nullptr;
    int set_config = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O&|p:load_full_qlf", const_cast<char**>(keywords),
                                     PyUnicode_FSConverter, &converted, &set_config))
        return nullptr;
    zolt::ErrorHandler error;
    PyRef path_bytes(converted);
    // Constructs a QlfStream directly instead of using the opener, so there is no legacy path
    // here.
    zolt::QlfStream stream(fs_path_text(converted), zolt::qlf_read_mode, error);
    if (raise_read_error(error)) return nullptr;
    if (!PyRef(config_record_to_dict(stream, set_config != 0, error))) {
        raise_read_error(error);
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Error deserializing config.");
        return nullptr;
    }
    if (raise_read_error(error)) return nullptr;
    // The tuple size and the loop both rest on this copy, which stays the same whatever the reads
    // do to the stream.
    std::vector<zolt::QlfStream::Entry> entries = stream.explicit_list;
    PyRef tuple(PyTuple_New(static_cast<Py_ssize_t>(entries.size())));
    if (!tuple) return nullptr;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        PyRef item(python_object_from_qlf_object(entries[i].location, entries[i].type_code, stream, error));
        // An item is also refused when the read returned an object but left an error in the
        // handler.
        if (!item || raise_read_error(error)) {
            item.reset();
            // Needed again because a null item skips the call in the condition, and the reason may
            // still be only in the handler.
            raise_read_error(error);
            return nullptr;
        }
        // The tuple takes over the item. Slots not yet filled are null, so an early return can
        // drop the tuple.
        PyTuple_SET_ITEM(tuple.borrow(), static_cast<Py_ssize_t>(i), item.release());
    }
    return tuple.release();
}

extern const char content_repr_function_doc[] = "_content_repr(*args, include_config=True)\n--\n\nInternal use.";

PyObject* content_repr_function(PyObject*, PyObject* args, PyObject* kwds) {
    int include_config = 1;
    // Keywords are parsed by hand because all positional arguments are content to be represented.
    if (kwds && PyDict_GET_SIZE(kwds) > 0) {
        PyObject* flag = PyDict_GetItemString(kwds, "include_config");
        // One keyword in total and include_config present means nothing else was passed;
        // include_config=False together with x=1 has size 2 and fails.
        if (PyDict_GET_SIZE(kwds) != 1 || !flag) {
            PyErr_SetString(PyExc_RuntimeError, "Only 'include_config' accepted as keyword argument.");
            return nullptr;
        }
        // Accepts any object with a truth value; evaluating it can raise, which gives -1.
        include_config = PyObject_IsTrue(flag);
        if (include_config < 0) return nullptr;
    }
    // The whole argument tuple goes into one Native, so one call gives one byte string for all its
    // arguments together.
    auto native = make_py_native(args);
    if (!native) return nullptr;
    zolt::ErrorHandler error;
    std::string bytes = zolt::serialize_object_to_bytes(native, false, include_config != 0, error);
    if (raise_error_handler(error)) return nullptr;
    return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
}

}  // namespace quarvane

// JSON form of Python values held by PyNative, and the stored envelope of Native objects in
// store documents ({"data", "type": 5, "type_version"}).
#include <cstring>
#include <limits>
#include <string>

#include "core/base/config.h"
#include "core/base/interrupt.h"
#include "core/base/text.h"
#include "python/base/array_scalars.h"
#include "python/base/module_state.h"
#include "python/base/module_table.h"
#include "python/base/py_native.h"
#include "python/base/python_value_json.h"
#include "python/base/py_ref.h"
#include "python/base/simvra_bridge.h"
#include "python/base/wrapper.h"
#include "store/store.h"
#include "store/store_scan.h"

// The solver-medium holder, when its unit is part of the build; until then solver objects go
// straight through the package's serialiser in the same form.
#if __has_include("python/base/simvra_media.h")
#include "python/base/simvra_media.h"
// Selects the branches that go through a medium object in write_simvra and read_simvra, and lets
// read_module_object hand out a solver object for a stored medium. Without it both functions call
// the package helpers directly.
#define QUARVANE_HAS_SIMVRA_MEDIA 1
#endif

namespace quarvane {

namespace {

using json = nlohmann::json;

// Python nesting accepted when writing. Each level takes at most three JSON levels (a dict
// is an object holding an array of pairs), so written values always stay inside the depth
// that document readers accept.
constexpr int max_value_depth = 150;
// Counts nested values, not JSON levels: a dict costs one here but three in the document. The
// error text in read_value names store_max_json_depth, without the 8 added here.
constexpr unsigned max_read_depth = zolt::store_max_json_depth + 8;

// Used as a PyErr_Format format with the offending value as its single argument, so the text must
// keep exactly one %R and no other percent sign.
const char* const unsupported_message =
    "Parameter type not supported for serialization: %R. Parametric components must only use the following as "
    "parameters: None, bool, int, float, complex, str, bytes, tuple, list, dict, re.Pattern, most quarvane objects, "
    "and simvra objects. Sequence-like types are converted to lists.";

// Replaces whatever Python error is pending. Callers that want to keep a more precise error test
// PyErr_Occurred() first.
void unrecognized() {
    PyErr_SetString(PyExc_RuntimeError, "Unrecognized serialized data type: invalid or corrupted file.");
}

// The module types a value may hold, in the order they are tested, with their codes.
struct ModuleType {
    PyTypeObject* type;
    std::uint8_t code;
};

// The search stops at the first entry that matches, and PyObject_TypeCheck also accepts
// subclasses. A type that derives from another one in the table therefore has to stand before its
// base, or the base's code is reported for it.
const ModuleType* module_types(std::size_t& count) {
    static const ModuleType table[] = {
        {&properties_type, zolt::PropertiesType},
        {&expression_type, zolt::ExpressionType},
        {&layer_spec_type, zolt::LayerSpecType},
        {&mask_spec_type, zolt::MaskSpecType},
        {&extrusion_spec_type, zolt::ExtrusionSpecType},
        {&port_spec_type, zolt::PortSpecType},
        {&technology_type, zolt::TechnologyType},
        {&rectangle_type, zolt::RectangleType},
        {&circle_type, zolt::CircleType},
        {&polygon_type, zolt::PolygonType},
        {&path_type, zolt::PathType},
        {&polyhedron_type, zolt::PolyhedronType},
        {&extruded_type, zolt::ExtrudedType},
        {&constructive_solid_type, zolt::ConstructiveSolidType},
        {&label_type, zolt::LabelType},
        {&port_type, zolt::PortType},
        {&fiber_port_type, zolt::FiberPortType},
        {&gaussian_port_type, zolt::GaussianPortType},
        {&terminal_type, zolt::TerminalType},
        {&reference_type, zolt::ReferenceType},
        {&component_type, zolt::ComponentType},
        {&s_matrix_type, zolt::SMatrixType},
        {&pole_residue_matrix_type, zolt::PoleResidueMatrixType},
        {&time_domain_model_type, zolt::TimeDomainModelType},
        {&time_series_type, zolt::TimeSeriesType},
        {&interpolator_type, zolt::InterpolatorType},
        {&y_matrix_type, zolt::YMatrixType},
        {&z_matrix_type, zolt::ZMatrixType},
        {&mna_matrix_type, zolt::MNAMatrixType},
        {&model_type, zolt::ModelType},
        {&time_stepper_type, zolt::TimeStepperType},
        {&random_variable_type, zolt::RandomVariableType},
    };
    count = sizeof(table) / sizeof(table[0]);
    return table;
}

// The fiber and Gaussian port codes count as interchangeable. A fiber port wrapper holding a core
// object with the Gaussian code passes, while one holding a RectangleType core does not.
bool codes_agree(std::uint8_t held, std::uint8_t expected) {
    if (held == expected) return true;
    auto port3d = [](std::uint8_t c) { return c == zolt::FiberPortType || c == zolt::GaussianPortType; };
    return port3d(held) && port3d(expected);
}

}  // namespace

// The core object behind a Python object of a module type; empty with a Python error when
// the object has none (its initialiser never ran) or is not of a module type.
std::shared_ptr<zolt::BaseType> module_core_object(PyObject* object, std::uint8_t* code_out) {
    std::size_t count = 0;
    const ModuleType* table = module_types(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (!PyObject_TypeCheck(object, table[i].type)) continue;
        // Every wrapper record is the object header followed by the shared pointer of its core
        // object, whose class has zolt::BaseType as its single primary base.
        auto* record = reinterpret_cast<Wrapper<zolt::BaseType>*>(object);
        // A reference into the wrapper record; the return below copies it, so the caller shares
        // ownership and the core object outlives the wrapper if need be.
        const std::shared_ptr<zolt::BaseType>& core = record->core;
        if (!core) {
            PyErr_Format(PyExc_RuntimeError, "'%s' object is not initialized.", Py_TYPE(object)->tp_name);
            return {};
        }
        if (!codes_agree(core->type_code, table[i].code)) {
            PyErr_Format(PyExc_TypeError, "Object of type '%s' holds an unexpected core object.",
                         Py_TYPE(object)->tp_name);
            return {};
        }
        // Reports the table's code, which for the two interchangeable port types can differ from
        // core->type_code. It is written on success only, and callers may pass null.
        if (code_out) *code_out = table[i].code;
        return core;
    }
    PyErr_Format(PyExc_TypeError, "Object of type '%s' is not a quarvane object.", Py_TYPE(object)->tp_name);
    return {};
}

// Looks at the type alone and sets no error. A wrapper whose initialiser never ran still gives
// true here, and module_core_object reports it afterwards.
bool is_module_object(PyObject* object) {
    std::size_t count = 0;
    const ModuleType* table = module_types(count);
    for (std::size_t i = 0; i < count; ++i)
        if (PyObject_TypeCheck(object, table[i].type)) return true;
    return false;
}

namespace {

// Declared ahead because containers recurse through it. On false the walk has to stop at once, and
// `out` may hold a partial value that the caller passes upwards instead of dropping.
bool write_value(PyObject* value, json& out, zolt::Store& store, zolt::ErrorHandler& error, int depth);

// Starts the object form used for values that bare JSON cannot tell apart, such as an integer from
// a float or a tuple from a list. read_tagged dispatches on this "type" member.
json tagged(const char* tag) {
    json object = json::object();
    object["type"] = tag;
    return object;
}

// Integers carry a tag because read_value turns each bare number into a float. The value must fit
// 64 signed bits: 2**63 raises OverflowError and fails the write.
bool write_int64(PyObject* value, json& out) {
    long long number = PyLong_AsLongLong(value);
    // -1 is both a legal value and the conversion's failure mark, so only a pending error tells
    // the two apart.
    if (number == -1 && PyErr_Occurred()) return false;
    out = tagged("integer");
    out["value"] = static_cast<std::int64_t>(number);
    return true;
}

// Cannot fail; it returns true so that callers can return its result directly.
bool write_complex(double real, double imag, json& out) {
    out = tagged("complex");
    out["real"] = real;
    out["imag"] = imag;
    return true;
}

// `sequence` must be a list or a tuple, as the PySequence_Fast macros below do not check it. The
// items are borrowed from it, and the caller keeps it alive during the walk.
bool write_items(PyObject* sequence, json& out, zolt::Store& store, zolt::ErrorHandler& error, int depth) {
    out = json::array();
    Py_ssize_t size = PySequence_Fast_GET_SIZE(sequence);
    PyObject** items = PySequence_Fast_ITEMS(sequence);
    for (Py_ssize_t i = 0; i < size; ++i) {
        json item;
        const bool written = write_value(items[i], item, store, error, depth + 1);
        // A partial value stays in `out`, so that its owner frees it aside (see native_to_json).
        out.push_back(std::move(item));
        if (!written) return false;
    }
    return true;
}

bool write_module_object(PyObject* value, json& out, zolt::Store& store, zolt::ErrorHandler& error) {
    std::uint8_t code = 0;
    auto core = module_core_object(value, &code);
    if (!core) return false;
    // These two are stored once in the store and referred to by id; other module types are
    // embedded whole. read_module_object refuses both codes inline, so they have to be written as
    // references to be readable.
    if (code == zolt::TechnologyType || code == zolt::ComponentType) {
        std::string id = zolt::store_add_object(store, core, false, error);
        out = tagged("quarvane_ref");
        out["id"] = id;
        return true;
    }
    // Looked up by the core object's own code, not by the wrapper's `code`. A fiber port wrapper
    // around a Gaussian core is thus written by the Gaussian codec, which matches the data.
    const zolt::JsonCodec* codec = zolt::json_codec(core->type_code);
    if (!codec || !codec->writer) {
        PyErr_Format(PyExc_TypeError, "Objects of type '%s' cannot be stored yet.", Py_TYPE(value)->tp_name);
        return false;
    }
    out = tagged("quarvane");
    // A Python error raised inside the writer is not tested here. The next write_value call finds
    // it, or the last test in PyNative::to_json does.
    out["data"] = codec->writer(store, core, error);
    return true;
}

// Solver-package objects: their model's JSON value (a JSON document, or Base64 text of
// opaque bytes), through the package's data-only serialiser.
bool write_simvra(PyObject* value, json& out) {
    json serialised;
#ifdef QUARVANE_HAS_SIMVRA_MEDIA
    auto medium = make_simvra_medium(value);
    if (!medium || !medium->to_json(serialised)) return false;
#else
    // The helper is called without a null test because PyNative::to_json has loaded the package
    // helpers before the walk starts.
    PyRef bytes(PyObject_CallOneArg(package_helpers.simvra_to_bytes, value));
    if (!bytes) return false;
    if (!PyBytes_Check(bytes.borrow())) {
        PyErr_SetString(PyExc_TypeError, "The solver serialiser must return bytes.");
        return false;
    }
    std::string_view body(PyBytes_AS_STRING(bytes.borrow()),
                          static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.borrow())));
    bool ok = true;
    // Two leading zero bytes mark JSON text. A body of two zero bytes followed by {"a":1} is 9
    // bytes long, and its last 7 are parsed into an object; a body without the mark is kept whole
    // as Base64 text.
    if (body.size() >= 2 && body[0] == '\0' && body[1] == '\0') {
        std::string_view text = body.substr(2);
        std::size_t end = text.size();
        std::string problem;
        try {
            // Scanned before parsing, with half of the document depth limit, because the value
            // ends up nested inside the levels of the surrounding document.
            if (!zolt::scan_json_text(text, zolt::store_max_json_depth / 2, end, problem))
                throw zolt::StoreFormatError(problem);
            serialised = json::parse(text.begin(), text.end());
        } catch (const std::exception& e) {
            // Scan and parse failures become a Python error here, so the caller sees a plain false
            // like for the other failures in this function.
            PyErr_SetString(PyExc_RuntimeError, e.what());
            ok = false;
        }
    } else {
        serialised = zolt::base64_encode(body);
    }
    // `body` points into this object's buffer and must not be read after this line.
    bytes.reset();
    if (!ok) return false;
#endif
    out = tagged("simvra");
    out["value"] = std::move(serialised);
    return true;
}

PyObject* read_simvra(const json& serialised) {
#ifdef QUARVANE_HAS_SIMVRA_MEDIA
    const auto& prototype = global_config.medium_prototype;
    auto medium = prototype ? prototype->from_json(serialised) : nullptr;
    if (!medium) {
        // Keeps an error already set by the solver package and supplies the general one only when
        // there is none.
        if (!PyErr_Occurred()) unrecognized();
        return nullptr;
    }
    return simvra_model_object(medium.get(), true);
#else
    // The reverse of write_simvra: a JSON string is Base64 of opaque bytes, and other JSON is
    // dumped again behind the two zero bytes that mark it as text.
    std::string bytes = serialised.is_string() ? zolt::base64_decode(serialised.get<std::string>())
                                               : std::string(2, '\0') + serialised.dump();
    // Reading can be the first use of the package helpers, since PyNative::from_json does not load
    // them the way to_json does.
    if (!package_helpers.simvra_from_bytes && !import_package_helpers()) return nullptr;
    PyRef data(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
    if (!data) return nullptr;
    return PyObject_CallOneArg(package_helpers.simvra_from_bytes, data.borrow());
#endif
}

// Numbers of other types: through their complex, float and int conversions.
bool write_number(PyObject* value, json& out) {
    // Tested first so that an imaginary part is not lost. An object that offers __complex__ is
    // stored as complex even when its imaginary part is zero.
    if (PyObject_HasAttrString(value, "__complex__")) {
        Py_complex c = PyComplex_AsCComplex(value);
        if (c.real == -1.0 && PyErr_Occurred()) return false;
        return write_complex(c.real, c.imag, out);
    }
    PyRef as_float(PyNumber_Float(value));
    // A failed conversion just rules out that form. Its error must be cleared before the next
    // Python call, and a leftover one would also make the final test in PyNative::to_json fail.
    if (!as_float) PyErr_Clear();
    PyRef as_int(PyNumber_Long(value));
    if (!as_int) PyErr_Clear();
    bool ok = false;
    if (as_float && as_int) {
        double d = PyFloat_AS_DOUBLE(as_float.borrow());
        long long i = PyLong_AsLongLong(as_int.borrow());
        if (!(i == -1 && PyErr_Occurred())) {
            // Stored as an integer only if nothing is lost. A value converting to 3.0 and 3
            // becomes integer 3; one converting to 2.5 and 2 stays the float 2.5.
            if (static_cast<double>(i) == d) {
                out = tagged("integer");
                out["value"] = static_cast<std::int64_t>(i);
            } else {
                out = d;
            }
            ok = true;
        }
    } else if (as_float) {
        out = PyFloat_AS_DOUBLE(as_float.borrow());
        ok = true;
    } else if (as_int) {
        ok = write_int64(as_int.borrow(), out);
    } else {
        PyErr_Format(PyExc_TypeError, "Numeric type not supported for serialization: %R.", value);
    }
    return ok;
}

bool write_value(PyObject* value, json& out, zolt::Store& store, zolt::ErrorHandler& error, int depth) {
    // Every item of a value of any size asks, so Ctrl-C ends a list of millions at once; an
    // error left by Python code an earlier item ran (Ctrl-C raised there) ends the walk too.
    if (PyErr_Occurred() || zolt::write_interrupted(error)) return false;
    // The outermost value has depth 0 and depth 150 is still accepted. A number inside 150 nested
    // lists is written, inside 151 it is refused. This test is also what ends the walk of a list
    // that contains itself.
    if (depth > max_value_depth) {
        PyErr_Format(PyExc_ValueError,
                     "Value nested too deeply to be stored (more than %d levels), or it contains itself.",
                     max_value_depth);
        return false;
    }
    // A null pointer is written like None, so callers must catch a failed lookup before they call;
    // the sequence loop below does so.
    if (!value || value == Py_None) {
        out = nullptr;
        return true;
    }
    // Has to precede the integer test: bool is a subclass of int, and True would otherwise be
    // stored as integer 1 and come back as an int.
    if (Py_IS_TYPE(value, &PyBool_Type)) {
        out = tagged("bool");
        out["value"] = value == Py_True ? 1 : 0;
        return true;
    }
    // Accepts subclasses of int too, so an IntEnum member is stored as its number and read back as
    // a plain int.
    if (PyLong_Check(value)) return write_int64(value, out);
    if (PyFloat_Check(value)) {
        out = PyFloat_AsDouble(value);
        return true;
    }
    if (PyComplex_Check(value)) return write_complex(PyComplex_RealAsDouble(value), PyComplex_ImagAsDouble(value), out);
    if (PyUnicode_Check(value)) {
        Py_ssize_t size = 0;
        // The buffer belongs to the str object, so it is copied below. A string with lone
        // surrogates has no UTF-8 form and fails here with a Python error.
        const char* text = PyUnicode_AsUTF8AndSize(value, &size);
        if (!text) return false;
        out = std::string(text, static_cast<std::size_t>(size));
        return true;
    }
    if (PyBytes_Check(value)) {
        out = tagged("b64encoded");
        out["value"] = zolt::base64_encode(
            std::string_view(PyBytes_AS_STRING(value), static_cast<std::size_t>(PyBytes_GET_SIZE(value))));
        return true;
    }
    if (PyDict_Check(value)) {
        // An array of pairs, since JSON object keys must be strings while Python keys need not be.
        // {1: 2.5} becomes {"type": "dict", "values": [[{"type": "integer", "value": 1}, 2.5]]},
        // and insertion order is kept.
        json values = json::array();
        PyObject *key, *item;
        Py_ssize_t position = 0;
        while (PyDict_Next(value, &position, &key, &item)) {
            // Keys and items stay alive while the entry is written (a writer may run Python code).
            PyRef held_key = PyRef::borrowed(key);
            PyRef held_item = PyRef::borrowed(item);
            // Both slots exist from the start, so pair[0] and pair[1] are valid targets, and a
            // pair cut short by a failure is still well formed.
            json pair = json::array({nullptr, nullptr});
            const bool written = write_value(held_key.borrow(), pair[0], store, error, depth + 1) &&
                                 write_value(held_item.borrow(), pair[1], store, error, depth + 1);
            values.push_back(std::move(pair));
            if (!written) {
                // The unfinished entries go to the caller instead of being freed here, so that
                // native_to_json can release the whole partial tree in one place.
                out = std::move(values);
                return false;
            }
        }
        out = tagged("dict");
        out["values"] = std::move(values);
        return true;
    }
    // Tagged, unlike a list, which is a bare array; this is how the two types survive a round
    // trip.
    if (PyTuple_Check(value)) {
        json values;
        if (!write_items(value, values, store, error, depth)) {
            out = std::move(values);
            return false;
        }
        out = tagged("tuple");
        out["values"] = std::move(values);
        return true;
    }
    if (PyList_Check(value)) {
        // A snapshot, so item writers that change the list cannot invalidate the walk.
        PyRef items(PySequence_Fast(value, ""));
        if (!items) return false;
        return write_items(items.borrow(), out, store, error, depth);
    }
    // Stands before the sequence and number tests so that a module object offering either protocol
    // is not flattened into a list or a number.
    if (is_module_object(value)) return write_module_object(value, out, store, error);
    if (simvra_bridge.base_model) {
        int is_solver_object = PyObject_IsInstance(value, simvra_bridge.base_model);
        // An instance check can run Python code and so can fail; a negative result leaves its
        // error pending and ends the walk.
        if (is_solver_object < 0) return false;
        if (is_solver_object) return write_simvra(value, out);
    }
    if (re_pattern_type && PyObject_IsInstance(value, re_pattern_type) == 1) {
        PyRef pattern(PyObject_GetAttrString(value, "pattern"));
        // Asked for only when the first lookup succeeded, because Python code must not be called
        // with an error pending.
        PyRef flags(pattern ? PyObject_GetAttrString(value, "flags") : nullptr);
        bool ok = false;
        if (pattern && flags) {
            if (!PyUnicode_Check(pattern.borrow())) {
                PyErr_SetString(PyExc_TypeError, "Only patterns compiled from str can be stored.");
            } else {
                Py_ssize_t size = 0;
                const char* text = PyUnicode_AsUTF8AndSize(pattern.borrow(), &size);
                // When the text is null the number is not computed, and the error of the UTF-8
                // conversion is the one left for the caller.
                long long number = text ? PyLong_AsLongLong(flags.borrow()) : -1;
                if (text && !(number == -1 && PyErr_Occurred())) {
                    out = tagged("regex");
                    out["pattern"] = std::string(text, static_cast<std::size_t>(size));
                    out["flags"] = static_cast<std::int64_t>(number);
                    ok = true;
                }
            }
        }
        return ok;
    }
    {
        // An array library's scalar (NumPy's, or a 0-d array) is stored as the built-in value it holds.
        PyRef plain = builtin_scalar(value);
        if (!plain) return false;
        // Getting the same object back means there was nothing to unwrap. Without this identity
        // test the function would call itself on an unchanged value until the depth limit stopped
        // it.
        if (plain.borrow() != value) return write_value(plain.borrow(), out, store, error, depth + 1);
    }
    // Reached by sequences that are not str, bytes, tuple or list. range(3) is stored as an array
    // of three tagged integers and is read back as a list.
    if (PySequence_Check(value)) {
        Py_ssize_t size = PySequence_Size(value);
        if (size < 0) return false;
        out = json::array();
        for (Py_ssize_t i = 0; i < size; ++i) {
            PyRef item(PySequence_GetItem(value, i));
            json element;
            // The test of `item` comes first because write_value would take a null item for None.
            // If the sequence shrinks during the walk, PySequence_GetItem fails and the write ends
            // with its error.
            const bool written = item && write_value(item.borrow(), element, store, error, depth + 1);
            out.push_back(std::move(element));
            if (!written) return false;
        }
        return true;
    }
    // Comes after the sequence test, so a type that offers both protocols is stored as a list.
    if (PyNumber_Check(value)) return write_number(value, out);
    PyErr_Format(PyExc_TypeError, unsupported_message, value);
    return false;
}

// ---- Reading ----------------------------------------------------------------------------

PyObject* read_value(const json& value, zolt::Store& store, zolt::ErrorHandler& error, unsigned depth);

constexpr const char* boolean_message = "Boolean native values must be encoded as {'type': 'bool', 'value': 0|1}.";

// The items of "values": array elements, object member values, none for null, else itself.
template <class Visit>
bool visit_items(const json& list, Visit visit) {
    // The visitor returns false to stop, and that false becomes the result; nothing to visit
    // counts as success. A lone scalar such as 5 is visited once, as if it were [5].
    if (list.is_null()) return true;
    if (list.is_array() || list.is_object()) {
        for (const json& item : list)
            if (!visit(item)) return false;
        return true;
    }
    return visit(list);
}

// Must count exactly what visit_items visits: read_tagged sizes a tuple with it and then fills the
// slots without a bounds check.
std::size_t item_count(const json& list) {
    if (list.is_null()) return 0;
    if (list.is_array() || list.is_object()) return list.size();
    return 1;
}

// "integer" values: the library's conversion, but a real must fit (truncated toward zero).
long long read_integer(const json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_unsigned()) return static_cast<long long>(value.get<std::uint64_t>());
    return zolt::json_get_int64(value);
}

PyObject* read_module_object(const json& data, zolt::Store& store, zolt::ErrorHandler& error) {
    std::uint8_t code = zolt::json_type_code(data.at("type"));
    // Codes up to StoreType and from type_code_count upwards are refused before the codec lookup.
    // Technologies and components are refused as well, because they are read through a
    // "quarvane_ref" entry.
    if (code <= zolt::StoreType || code == zolt::TechnologyType || code == zolt::ComponentType ||
        code >= zolt::type_code_count) {
        unrecognized();
        return nullptr;
    }
    const zolt::JsonCodec* codec = zolt::json_codec(code);
    if (!codec || !codec->reader) {
        PyErr_Format(PyExc_RuntimeError, "Objects of type '%s' cannot be loaded yet.", zolt::store_type_name(code));
        return nullptr;
    }
    std::shared_ptr<zolt::BaseType> object;
    {
        zolt::Store* context = &store;
        // A codec's reader can lead back here through a new value whose own depth starts again at
        // 0. The count is therefore kept in the store, which nested calls share.
        if (context->object_depth >= zolt::store_max_object_depth) {
            error.error("Stored objects nested too deeply.");
            return nullptr;
        }
        ++context->object_depth;
        try {
            object = codec->reader(store, data, error);
        } catch (...) {
            // Restores the count before passing the exception on; otherwise each failed read would
            // use up one level of the store's limit for good.
            --context->object_depth;
            throw;
        }
        --context->object_depth;
    }
    if (!object) return nullptr;
#ifdef QUARVANE_HAS_SIMVRA_MEDIA
    // A medium stands for the solver object it holds.
    if (code == zolt::MediumType) return simvra_model_object(static_cast<const zolt::Medium*>(object.get()), true);
#endif
    PyObject* result = wrap_object(object);
    // wrap_object's own error is kept if it set one; a null result without an error must not reach
    // the interpreter.
    if (!result && !PyErr_Occurred()) unrecognized();
    return result;
}

PyObject* read_reference(const json& value, zolt::Store& store, zolt::ErrorHandler& error) {
    std::string id = value.at("id").get<std::string>();
    // The type comes from the store's entry for the id, not from the reference, so an id that
    // leads to something other than a technology or component is refused.
    std::uint8_t code = zolt::store_find(store, id, error);
    if (code != zolt::TechnologyType && code != zolt::ComponentType) {
        unrecognized();
        return nullptr;
    }
    auto object = zolt::store_load_object(store, code, id, true,
                                          code == zolt::TechnologyType ? "Technology" : "Component", error);
    if (!object) return nullptr;
    PyObject* result = wrap_object(object);
    if (!result && !PyErr_Occurred()) unrecognized();
    return result;
}

// A part of a complex number: JSON text writes NaN and infinities as null, read back as NaN
// so that such a value does not make its whole document unreadable.
double complex_part(const json& part) {
    return part.is_null() ? std::numeric_limits<double>::quiet_NaN() : zolt::json_get_double(part);
}

PyObject* read_tagged(const json& value, zolt::Store& store, zolt::ErrorHandler& error, unsigned depth) {
    // A missing or mistyped member makes the JSON library throw, here and below. The exception
    // leaves through the callers, and a container under construction is released by its PyRef.
    std::string tag = value.at("type").get<std::string>();
    if (tag == "bool") {
        const json& flag = value.at("value");
        if (flag.is_number_integer()) {
            // Read with the signedness the number is held in, so that a huge unsigned value or a
            // negative one cannot be converted into 0 or 1. The float 1.0 does not get this far
            // and is refused.
            bool is_true = flag.is_number_unsigned() ? flag.get<std::uint64_t>() == 1 : flag.get<std::int64_t>() == 1;
            bool is_false = flag.is_number_unsigned() ? flag.get<std::uint64_t>() == 0 : flag.get<std::int64_t>() == 0;
            if (is_true || is_false) return PyBool_FromLong(is_true);
        }
        error.error("Native bool value must be integer 0 or 1.");
        return nullptr;
    }
    if (tag == "integer") return PyLong_FromLongLong(read_integer(value.at("value")));
    if (tag == "complex")
        return PyComplex_FromDoubles(complex_part(value.at("real")), complex_part(value.at("imag")));
    if (tag == "b64encoded") {
        std::string bytes = zolt::base64_decode(value.at("value").get<std::string>());
        return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    }
    if (tag == "dict") {
        PyRef dict(PyDict_New());
        if (!dict) return nullptr;
        bool ok = visit_items(value.at("values"), [&](const json& item) {
            // Elements after the second are ignored. A repeated key replaces the earlier entry, as
            // in assignment to a dict.
            if (!item.is_array() || item.size() < 2)
                throw zolt::StoreFormatError("Dictionary entries must be arrays of a key and a value.");
            PyRef key(read_value(item[0], store, error, depth + 1));
            if (!key) return false;
            PyRef entry(read_value(item[1], store, error, depth + 1));
            // PyDict_SetItem takes references of its own, so `key` and `entry` release theirs
            // afterwards. A key that cannot be hashed, such as a list, fails here with Python's
            // error.
            return entry && PyDict_SetItem(dict.borrow(), key.borrow(), entry.borrow()) == 0;
        });
        return ok ? dict.release() : nullptr;
    }
    if (tag == "tuple") {
        const json& values = value.at("values");
        PyRef tuple(PyTuple_New(static_cast<Py_ssize_t>(item_count(values))));
        if (!tuple) return nullptr;
        Py_ssize_t index = 0;
        bool ok = visit_items(values, [&](const json& item) {
            // A raw pointer on purpose: PyTuple_SET_ITEM takes over the reference, and a PyRef
            // would release it a second time. If an element fails, the tuple is freed with its
            // remaining slots null, which Python permits.
            PyObject* element = read_value(item, store, error, depth + 1);
            if (!element) return false;
            PyTuple_SET_ITEM(tuple.borrow(), index++, element);
            return true;
        });
        return ok ? tuple.release() : nullptr;
    }
    if (tag == "regex") {
        // Binding the returned temporary to a const reference keeps it alive to the end of this
        // block, so pattern.data() stays valid during the call.
        const std::string& pattern = value.at("pattern").get<std::string>();
        const json& flags = value.at("flags");
        if (!flags.is_number() && !flags.is_boolean())
            throw zolt::StoreFormatError(std::string("type must be number, but is ") + flags.type_name());
        long long flag_value = read_integer(flags);
        // The "s#" format expects a Py_ssize_t length because python.h defines PY_SSIZE_T_CLEAN,
        // and "L" expects a long long. An argument of another width would be read wrongly from the
        // variable argument list.
        PyObject* result =
            re_compile ? PyObject_CallFunction(re_compile, "s#L", pattern.data(), (Py_ssize_t)pattern.size(), flag_value)
                       : nullptr;
        if (!result) unrecognized();
        return result;
    }
    if (tag == "simvra") return read_simvra(value.at("value"));
    if (tag == "quarvane_ref") return read_reference(value, store, error);
    if (tag == "quarvane") {
        const json& data = value.at("data");
        if (!data.is_object()) throw zolt::StoreFormatError(std::string("cannot use at() with ") + data.type_name());
        return read_module_object(data, store, error);
    }
    // Reached by a tag that matches none of the forms above.
    unrecognized();
    return nullptr;
}

PyObject* read_value(const json& value, zolt::Store& store, zolt::ErrorHandler& error, unsigned depth) {
    if (depth > max_read_depth) {
        error.error("Stored data nested too deeply (more than " + std::to_string(zolt::store_max_json_depth) +
                    " levels).");
        return nullptr;
    }
    switch (value.type()) {
        case json::value_t::null: Py_RETURN_NONE;
        // A bare true or false is refused, since the writer stores booleans as tagged 0 or 1.
        case json::value_t::boolean: error.error(boolean_message); return nullptr;
        // Bare numbers all become Python floats, so a stored 3 is read as 3.0. An int needs the
        // "integer" tag.
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float: return PyFloat_FromDouble(value.get<double>());
        case json::value_t::string: {
            const std::string& text = value.get<std::string>();
            PyObject* result = PyUnicode_DecodeUTF8(text.c_str(), static_cast<Py_ssize_t>(strlen(text.c_str())), nullptr);
            if (!result) unrecognized();
            return result;
        }
        case json::value_t::array: {
            PyRef list(PyList_New(0));
            if (!list) return nullptr;
            for (const json& item : value) {
                PyRef element(read_value(item, store, error, depth + 1));
                // PyList_Append adds its own reference, unlike PyTuple_SET_ITEM, so the element
                // stays in a PyRef that releases it on each turn.
                if (!element || PyList_Append(list.borrow(), element.borrow()) < 0) return nullptr;
            }
            return list.release();
        }
        case json::value_t::object: return read_tagged(value, store, error, depth);
        default: break;
    }
    // Binary values (MessagePack can carry them) are not part of the form.
    throw zolt::StoreFormatError("type must be a value, but is binary");
}

}  // namespace

bool PyNative::to_json(nlohmann::json& out, zolt::Store& store, zolt::ErrorHandler& error) const {
    // The walk treats a pending error as its own failure, so it must not start with one left by
    // earlier code.
    if (PyErr_Occurred()) return false;
    // Loaded here, once for the walk, because write_simvra calls the helper without testing it.
    if (!package_helpers.simvra_to_bytes && !import_package_helpers()) return false;
    // The last test catches an error left by the final item, which no later write_value call would
    // notice.
    return write_value(object(), out, store, error, 0) && !PyErr_Occurred();
}

// Does not use the value held by this object, which is why native_from_json can call it on the
// prototype.
std::shared_ptr<zolt::Native> PyNative::from_json(const nlohmann::json& value, zolt::Store& store,
                                                  zolt::ErrorHandler& error) const {
    PyRef read(read_value(value, store, error, 0));
    if (!read) return {};
    // Passes a borrowed pointer; `read` drops its own reference when the function returns.
    return make_py_native(read.borrow());
}

// ---- The stored envelope of Native objects --------------------------------------------------

nlohmann::json native_to_json(zolt::Store& store, const std::shared_ptr<zolt::Native>& native,
                              zolt::ErrorHandler& error) {
    json value;
    // On failure `value` may hold a large partial tree, built up by the writers above for this
    // release.
    if (!native->to_json(value, store, error)) {
        // What an interrupted walk of millions of items made goes at once.
        zolt::release_aside(std::move(value));
        error.error("Error in native object serialization.");
        return nullptr;
    }
    // A Native holding True gives {"data": {"type": "bool", "value": 1}, "type": 5,
    // "type_version": "0.0"}. Only "data" comes from the value itself.
    json envelope = json::object();
    envelope["data"] = std::move(value);
    envelope["type"] = static_cast<int>(native->type_code);
    envelope["type_version"] = "0.0";
    return envelope;
}

std::shared_ptr<zolt::Native> native_from_json(zolt::Store& store, const nlohmann::json& value,
                                               zolt::ErrorHandler& error) {
    if (!zolt::json_check_type(value, zolt::NativeType, error)) return {};
    const json& data = value.at("data");
    const auto& prototype = global_config.native_prototype;
    // Without a registered prototype the result is null and is reported like data that could not
    // be read.
    std::shared_ptr<zolt::Native> native = prototype ? prototype->from_json(data, store, error) : nullptr;
    if (!native) error.error("Error in native object deserialization.");
    return native;
}

namespace {

// Constructed during static initialisation, when the binary holding this unit is loaded, so no
// function has to be called to install the pair.
zolt::JsonCodecRegistration native_codec(zolt::NativeType, native_to_json, native_from_json);

}  // namespace

}  // namespace quarvane

// Python values in native object files: the tagged value form written by PyNative and the
// envelope of stored Native objects (type code 5).
#include <complex>

#include "core/base/config.h"
#include "python/base/array_scalars.h"
#include "python/base/module_state.h"
#include "python/base/module_table.h"
#include "python/base/py_native.h"
#include "python/base/py_ref.h"
#include "python/base/python_value_qlf.h"
#include "python/base/simvra_bridge.h"
#include "python/base/simvra_media.h"
#include "python/base/wrapper.h"
#include "store/qlf_stream.h"

namespace quarvane {

namespace {

// Converts Python values to and from a tagged byte form: one tag byte, then a payload that depends
// on the tag. Writing appends to a string and recurses through write_value for containers; reading
// takes bytes at the file's cursor and recurses through read_value. Module objects are written to
// the file as objects of their own, and the value keeps only their location. The registration near
// the end connects the same code to stored Native objects. Tag numbers are part of the stored
// form, so changing one makes existing files unreadable.
enum ValueTag : std::uint8_t {
    none_tag = 0,
    false_tag = 1,
    true_tag = 2,
    int_tag = 3,
    float_tag = 4,
    complex_tag = 5,
    str_tag = 6,
    bytes_tag = 7,
    dict_tag = 8,
    tuple_tag = 9,
    list_tag = 10,
    set_tag = 11,
    pattern_tag = 12,
    simvra_tag = 13,
    object_tag = 14,
};

constexpr const char* corrupted_message = "Unrecognized serialized data type: invalid or corrupted file.";

// Links a Python type to its core type code and a readable name. The writer tests `type`; the
// reader looks up `name` by `code`.
struct ModuleType {
    PyTypeObject* type;
    std::uint8_t code;
    const char* name;
};

// The module types a value may refer to, in the order they are tested.
const ModuleType* module_types(std::size_t& count) {
    // The writer uses a row only to learn that a value is a module object, so when a subclass also
    // matches its base's row, the stored bytes are the same whichever comes first.
    static const ModuleType table[] = {
        {&properties_type, zolt::PropertiesType, "Properties"},
        {&expression_type, zolt::ExpressionType, "Expression"},
        {&layer_spec_type, zolt::LayerSpecType, "LayerSpec"},
        {&mask_spec_type, zolt::MaskSpecType, "MaskSpec"},
        {&extrusion_spec_type, zolt::ExtrusionSpecType, "ExtrusionSpec"},
        {&port_spec_type, zolt::PortSpecType, "PortSpec"},
        {&technology_type, zolt::TechnologyType, "Technology"},
        {&rectangle_type, zolt::RectangleType, "Rectangle"},
        {&circle_type, zolt::CircleType, "Circle"},
        {&polygon_type, zolt::PolygonType, "Polygon"},
        {&path_type, zolt::PathType, "Path"},
        {&polyhedron_type, zolt::PolyhedronType, "Polyhedron"},
        {&extruded_type, zolt::ExtrudedType, "Extruded"},
        {&constructive_solid_type, zolt::ConstructiveSolidType, "ConstructiveSolid"},
        {&label_type, zolt::LabelType, "Label"},
        {&port_type, zolt::PortType, "Port"},
        {&fiber_port_type, zolt::FiberPortType, "FiberPort"},
        {&gaussian_port_type, zolt::GaussianPortType, "GaussianPort"},
        {&terminal_type, zolt::TerminalType, "Terminal"},
        {&reference_type, zolt::ReferenceType, "Reference"},
        {&component_type, zolt::ComponentType, "Component"},
        {&s_matrix_type, zolt::SMatrixType, "SMatrix"},
        {&pole_residue_matrix_type, zolt::PoleResidueMatrixType, "PoleResidueMatrix"},
        {&time_domain_model_type, zolt::TimeDomainModelType, "TimeDomainModel"},
        {&time_series_type, zolt::TimeSeriesType, "TimeSeries"},
        {&interpolator_type, zolt::InterpolatorType, "Interpolator"},
        {&y_matrix_type, zolt::YMatrixType, "YMatrix"},
        {&z_matrix_type, zolt::ZMatrixType, "ZMatrix"},
        {&mna_matrix_type, zolt::MNAMatrixType, "MNAMatrix"},
        {&model_type, zolt::ModelType, "Model"},
        {&time_stepper_type, zolt::TimeStepperType, "TimeStepper"},
        {&random_variable_type, zolt::RandomVariableType, "RandomVariable"},
    };
    // Derived from the table itself, so adding a row needs no second change here.
    count = sizeof(table) / sizeof(table[0]);
    return table;
}

// Gives the reader the kind name it passes on when loading an object. Native and codes without a
// row give null; solver media have no row in the table, so their name is supplied here.
const char* kind_name_of(std::uint8_t code) {
    if (code == zolt::NativeType) return nullptr;
    if (code == zolt::MediumType) return "Simvra base model";
    std::size_t count;
    const ModuleType* table = module_types(count);
    for (std::size_t i = 0; i < count; ++i)
        if (table[i].code == code) return table[i].name;
    return nullptr;
}

bool write_value(std::string& out, zolt::QlfStream& file, PyObject* value, zolt::ErrorHandler& error);

// Serves tuples and the private list made from a set, whose item arrays stay in place while nested
// writes run. A live list must not be passed, since nested code could resize it. Stops at the
// first failure and leaves the bytes appended so far in `out`.
bool write_items(std::string& out, zolt::QlfStream& file, PyObject* const* items, Py_ssize_t count,
                 zolt::ErrorHandler& error) {
    for (Py_ssize_t i = 0; i < count; ++i)
        if (!write_value(out, file, items[i], error)) return false;
    return true;
}

// Lengths are 32-bit in the file: longer texts are refused rather than cut.
bool write_sized(std::string& out, std::uint8_t tag, const char* data, Py_ssize_t size) {
    // Tested before anything is appended, so a refused text leaves `out` as it was. The largest
    // accepted size is 4294967295 bytes.
    if (static_cast<std::uint64_t>(size) > 0xFFFFFFFFu) {
        PyErr_SetString(PyExc_OverflowError, "Texts and byte strings of 4 GiB or more cannot be stored in a qlf file.");
        return false;
    }
    zolt::write_qlf_byte(out, tag);
    zolt::write_qlf_string(out, std::string_view(data, static_cast<std::size_t>(size)));
    return true;
}

void write_int64(std::string& out, long long value) {
    zolt::write_qlf_byte(out, int_tag);
    zolt::write_qlf_signed_varint(out, value);
}

// INT64_MIN has no exact stored form (it would read back as INT64_MIN + 1): refused.
bool int64_of(PyObject* value, long long& result) {
    result = PyLong_AsLongLong(value);
    // -1 is both a valid int and the error result, so only a pending exception tells them apart.
    // An int outside 64 bits arrives here with OverflowError set.
    if (result == -1 && PyErr_Occurred()) return false;
    if (result == INT64_MIN) {
        PyErr_SetString(PyExc_OverflowError, "int -9223372036854775808 cannot be stored in a qlf file.");
        return false;
    }
    return true;
}

// Last resort for number-like objects that are not built-in numbers. It prefers complex, then
// compares the float and int conversions to choose a form that keeps the value.
bool write_number(std::string& out, PyObject* value) {
    // Tested by attribute, so a type that offers this method is stored as complex even when its
    // imaginary part is zero.
    if (PyObject_HasAttrString(value, "__complex__")) {
        Py_complex c = PyComplex_AsCComplex(value);
        if (PyErr_Occurred()) return false;
        zolt::write_qlf_byte(out, complex_tag);
        zolt::write_qlf_double(out, c.real);
        zolt::write_qlf_double(out, c.imag);
        return true;
    }
    PyRef as_float(PyNumber_Float(value));
    PyObject *float_type = nullptr, *float_value = nullptr, *float_trace = nullptr;
    // Fetching also clears the error indicator, so the int conversion below does not start with an
    // exception pending.
    if (!as_float) PyErr_Fetch(&float_type, &float_value, &float_trace);
    // A value that is no float is tried as an int: the float conversion's error is only released.
    PyRef float_error[] = {PyRef(float_type), PyRef(float_value), PyRef(float_trace)};
    PyRef as_int(PyNumber_Long(value));
    bool ok = false;
    if (as_float && as_int) {
        double d = PyFloat_AS_DOUBLE(as_float.borrow());
        long long i;
        if (int64_of(as_int.borrow(), i)) {
            // The int form is kept when it stands for the same number. A value with float 2.5 and
            // int 2 compares 2.0 with 2.5 and is stored as a float. With int 9007199254740993 and
            // float 9007199254740992.0, the cast rounds to the same double, so the exact int is
            // stored.
            if (static_cast<double>(i) == d) write_int64(out, i);
            else {
                zolt::write_qlf_byte(out, float_tag);
                zolt::write_qlf_double(out, d);
            }
            ok = true;
        }
    } else if (as_float) {
        // Only the int conversion failed, as it may for an infinity. Its error has to go, because
        // write_python_value_qlf treats a pending exception as failure even after a successful
        // write.
        PyErr_Clear();
        zolt::write_qlf_byte(out, float_tag);
        zolt::write_qlf_double(out, PyFloat_AS_DOUBLE(as_float.borrow()));
        ok = true;
    } else if (as_int) {
        long long i;
        if (int64_of(as_int.borrow(), i)) {
            write_int64(out, i);
            ok = true;
        }
    } else {
        // Both conversions failed; the int conversion's error is replaced by one that shows the
        // value.
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "Numeric type not supported for serialization: %R.", value);
    }
    return ok;
}

// Tries the exact built-in kinds first, then module objects, solver models and patterns, and
// finally the looser protocols. The order matters because one object can pass several tests, and
// the first match decides the tag.
bool write_value_inner(std::string& out, zolt::QlfStream& file, PyObject* value, zolt::ErrorHandler& error) {
    // A null pointer is stored like None, so it reads back as None.
    if (!value || value == Py_None) {
        zolt::write_qlf_byte(out, none_tag);
        return true;
    }
    // Must come before the int test: bool is a subclass of int, so True would otherwise be stored
    // as the int 1.
    if (PyBool_Check(value)) {
        zolt::write_qlf_byte(out, value == Py_True ? true_tag : false_tag);
        return true;
    }
    // Subclasses of int pass too and read back as plain ints; the same holds for the other
    // built-in kinds tested by these checks.
    if (PyLong_Check(value)) {
        long long i;
        if (!int64_of(value, i)) return false;
        write_int64(out, i);
        return true;
    }
    if (PyFloat_Check(value)) {
        zolt::write_qlf_byte(out, float_tag);
        zolt::write_qlf_double(out, PyFloat_AsDouble(value));
        return true;
    }
    if (PyComplex_Check(value)) {
        zolt::write_qlf_byte(out, complex_tag);
        zolt::write_qlf_double(out, PyComplex_RealAsDouble(value));
        zolt::write_qlf_double(out, PyComplex_ImagAsDouble(value));
        return true;
    }
    if (PyUnicode_Check(value)) {
        Py_ssize_t size;
        const char* text = PyUnicode_AsUTF8AndSize(value, &size);
        // A str with lone surrogates has no UTF-8 form, and the conversion error is passed on.
        if (!text) return false;
        return write_sized(out, str_tag, text, size);
    }
    if (PyBytes_Check(value)) {
        return write_sized(out, bytes_tag, PyBytes_AS_STRING(value), PyBytes_GET_SIZE(value));
    }
    if (PyTuple_Check(value)) {
        zolt::write_qlf_byte(out, tuple_tag);
        zolt::write_qlf_varint(out, static_cast<std::uint64_t>(PyTuple_GET_SIZE(value)));
        return write_items(out, file, &PyTuple_GET_ITEM(value, 0), PyTuple_GET_SIZE(value), error);
    }
    if (PyList_Check(value)) {
        // Items are fetched one at a time: a nested write may run code that changes the list.
        Py_ssize_t count = PyList_GET_SIZE(value);
        zolt::write_qlf_byte(out, list_tag);
        zolt::write_qlf_varint(out, static_cast<std::uint64_t>(count));
        for (Py_ssize_t i = 0; i < count; ++i) {
            // The count is already in `out`, so a list that shrinks cannot be completed. With a
            // count of 3 and only 2 items left, the pass with i = 2 raises. Items added meanwhile
            // are not stored, as the loop keeps to the first count.
            if (i >= PyList_GET_SIZE(value)) {
                PyErr_SetString(PyExc_RuntimeError, "list changed size during serialization");
                return false;
            }
            PyRef item = PyRef::borrowed(PyList_GET_ITEM(value, i));
            if (!write_value(out, file, item.borrow(), error)) return false;
        }
        return true;
    }
    if (PyDict_Check(value)) {
        PyRef items(PyDict_Items(value));  // a snapshot, safe against changes by nested writes
        if (!items) return false;
        Py_ssize_t count = PyList_GET_SIZE(items.borrow());
        zolt::write_qlf_byte(out, dict_tag);
        // The count is of pairs, not values: {"a": 1} stores count 1 followed by two values, key
        // first. Pairs follow the dict's own order, which reading restores.
        zolt::write_qlf_varint(out, static_cast<std::uint64_t>(count));
        bool ok = true;
        for (Py_ssize_t i = 0; ok && i < count; ++i) {
            PyObject* pair = PyList_GET_ITEM(items.borrow(), i);
            ok = write_value(out, file, PyTuple_GET_ITEM(pair, 0), error) &&
                 write_value(out, file, PyTuple_GET_ITEM(pair, 1), error);
        }
        return ok;
    }
    // A frozenset fails this test and goes on to the later ones. Elements are copied to a private
    // list so that nested writes cannot disturb the iteration; their stored order is the set's
    // iteration order.
    if (PySet_Check(value)) {
        PyRef elements(PySequence_List(value));
        if (!elements) return false;
        const Py_ssize_t size = PyList_GET_SIZE(elements.borrow());
        zolt::write_qlf_byte(out, set_tag);
        zolt::write_qlf_varint(out, static_cast<std::uint64_t>(size));
        return write_items(out, file, &PyList_GET_ITEM(elements.borrow(), 0), size, error);
    }
    std::size_t count;
    const ModuleType* table = module_types(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (!PyObject_TypeCheck(value, table[i].type)) continue;
        zolt::BaseType* core = core_of<Wrapper<zolt::BaseType>>(value);
        if (!core) return false;
        // The object is written first because its location is known only afterwards. Only then are
        // the tag and location appended, so `out` holds a reference and not the object's body.
        std::uint64_t location = file.write_object(reinterpret_cast<Wrapper<zolt::BaseType>*>(value)->core,
                                                   false, error);
        zolt::write_qlf_byte(out, object_tag);
        zolt::write_qlf_varint(out, location);
        return !PyErr_Occurred();
    }
    // The class is null until the bridge has been imported; without it no value can be recognised
    // as a solver model and the test is skipped.
    if (simvra_bridge.base_model) {
        int is_model = PyObject_IsInstance(value, simvra_bridge.base_model);
        if (is_model < 0) return false;
        if (is_model) {
            if (!import_package_helpers()) return false;
            PyRef data(PyObject_CallOneArg(package_helpers.simvra_to_bytes, value));
            if (!data) return false;
            // The helper is Python code and may return anything, while the macros used below do
            // not check the type.
            if (!PyBytes_Check(data.borrow())) {
                PyErr_SetString(PyExc_TypeError, "Solver object serialization did not return bytes.");
                return false;
            }
            return write_sized(out, simvra_tag, PyBytes_AS_STRING(data.borrow()), PyBytes_GET_SIZE(data.borrow()));
        }
    }
    if (re_pattern_type) {
        int is_pattern = PyObject_IsInstance(value, re_pattern_type);
        if (is_pattern < 0) return false;
        if (is_pattern) {
            PyRef pattern(PyObject_GetAttrString(value, "pattern"));
            // Flags are fetched only if the pattern text was, so a first failure stays the pending
            // error and no further call runs on top of it.
            PyRef flags(pattern ? PyObject_GetAttrString(value, "flags") : nullptr);
            bool ok = false;
            Py_ssize_t size;
            const char* text = nullptr;
            long long flag_value = 0;
            if (pattern && flags && PyUnicode_Check(pattern.borrow()) &&
                (text = PyUnicode_AsUTF8AndSize(pattern.borrow(), &size)) && int64_of(flags.borrow(), flag_value)) {
                ok = write_sized(out, pattern_tag, text, size);
                // The flags follow the text without a tag of their own, in the order in which the
                // reader takes them. A str pattern compiled with IGNORECASE has flags 34, as
                // Python adds UNICODE (32) to 2.
                if (ok) zolt::write_qlf_signed_varint(out, flag_value);
            } else if (pattern && flags && !PyUnicode_Check(pattern.borrow())) {
                PyErr_SetString(PyExc_TypeError, "Only patterns compiled from str can be serialized.");
            }
            return ok;
        }
    }
    {
        // An array library's scalar (NumPy's, or a 0-d array) is stored as the built-in value it holds.
        PyRef plain = builtin_scalar(value);
        if (!plain) return false;
        // Getting the same object back means there was nothing to convert. Recursing only on a
        // different object keeps this from calling itself forever on the same value.
        if (plain.borrow() != value) return write_value(out, file, plain.borrow(), error);
    }
    // Tested before numbers because an array can support both protocols and should become a list.
    // The original type is not kept: range(3) is stored as a list of the ints 0, 1 and 2.
    if (PySequence_Check(value)) {
        Py_ssize_t length = PySequence_Length(value);
        if (length < 0) return false;
        zolt::write_qlf_byte(out, list_tag);
        zolt::write_qlf_varint(out, static_cast<std::uint64_t>(length));
        for (Py_ssize_t i = 0; i < length; ++i) {
            PyRef item(PySequence_GetItem(value, i));
            if (!item || !write_value(out, file, item.borrow(), error)) return false;
        }
        return true;
    }
    if (PyNumber_Check(value)) return write_number(out, value);
    PyErr_Format(PyExc_TypeError,
                 "Parameter type not supported for serialization: %R. Parametric components must only use the "
                 "following as parameters: None, bool, int, float, complex, str, bytes, tuple, list, dict, "
                 "re.Pattern, most quarvane objects, and simvra objects. Sequence-like types are converted to "
                 "lists.",
                 value);
    return false;
}

// Self-containing values end in RecursionError instead of exhausting the stack.
bool write_value(std::string& out, zolt::QlfStream& file, PyObject* value, zolt::ErrorHandler& error) {
    // A refused entry has already set RecursionError and must not be matched by a leave call,
    // hence the early return.
    if (Py_EnterRecursiveCall(" while serializing a value to a qlf file")) return false;
    bool ok = write_value_inner(out, file, value, error);
    Py_LeaveRecursiveCall();
    return ok;
}

// Replaces any pending exception with the common message. The null result lets readers return the
// call directly.
PyObject* corrupted() {
    PyErr_SetString(PyExc_RuntimeError, corrupted_message);
    return nullptr;
}

PyObject* read_value(zolt::QlfStream& file, zolt::ErrorHandler& error);

// Our writer never stores an unhashable key or set element: the file is damaged.
void unhashable_is_corrupted() {
    // Only TypeError, the sign of an unhashable value such as a list used as a key, means damage
    // here. Other errors, such as MemoryError, stay pending as they are.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        corrupted();
    }
}

// The Python object of the module object stored at `location`.
PyObject* read_module_object(zolt::QlfStream& file, std::uint64_t location, zolt::ErrorHandler& error) {
    // A location comes straight from the file, so it must be in the index and have a plausible
    // type code before anything is loaded from it.
    std::uint8_t code = file.indexed_type(location);
    if (!file.locations.count(location)) return corrupted();
    // Listed as being read (0) is the cycle the loader reports; other codes must be types.
    if (code == zolt::StoreType || code >= zolt::type_code_count) return corrupted();
    auto object = file.read_base_object(location, true, kind_name_of(code), error);
    if (!object) {
        // A loader that returns nothing without giving a reason would leave the caller with null
        // and no error, so damage is reported instead.
        if (!PyErr_Occurred() && !error.failed()) return corrupted();
        return nullptr;
    }
    // Chooses by the loaded object's own code, not the index entry. Native objects give back the
    // Python value they hold, media give a solver model, and other types get a module wrapper.
    if (object->type_code == zolt::NativeType) {
        auto native = std::dynamic_pointer_cast<zolt::Native>(object);
        return native ? native_python_object(native.get(), true) : corrupted();
    }
    if (object->type_code <= zolt::StoreType || object->type_code >= zolt::type_code_count) return corrupted();
    if (object->type_code == zolt::MediumType) {
        auto medium = std::dynamic_pointer_cast<zolt::Medium>(object);
        return medium ? simvra_model_object(medium.get(), true) : corrupted();
    }
    PyObject* result = wrap_object(object);
    if (!result && !PyErr_Occurred()) return corrupted();
    return result;
}

PyObject* read_sized(zolt::QlfStream& file, std::uint8_t tag) {
    // One check after the take covers both a bad length and data that ends too soon. The bytes are
    // then copied into a new Python object.
    std::string_view bytes = file.reader().take(zolt::qlf_read_varint32(file));
    if (file.failed()) return corrupted();
    PyObject* result = tag == str_tag ? PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr)
                                      : PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    // Invalid UTF-8 in a str ends here and is reported as file damage, not as a decoding error.
    if (!result) {
        PyErr_Clear();
        return corrupted();
    }
    return result;
}

// Reads one tag and rebuilds the matching value, returning a new reference. Numbers are checked
// for a failed read before conversion, so a truncated payload does not pass as a value.
PyObject* read_value_inner(zolt::QlfStream& file, zolt::ErrorHandler& error) {
    std::uint8_t tag = zolt::qlf_read_byte(file);
    if (file.failed()) return corrupted();
    switch (tag) {
        case none_tag: Py_RETURN_NONE;
        case false_tag: Py_RETURN_FALSE;
        case true_tag: Py_RETURN_TRUE;
        case int_tag: {
            std::int64_t v = zolt::qlf_read_signed_varint(file);
            return file.failed() ? corrupted() : PyLong_FromLongLong(v);
        }
        case float_tag: {
            double v = zolt::qlf_read_double(file);
            return file.failed() ? corrupted() : PyFloat_FromDouble(v);
        }
        case complex_tag: {
            double re = zolt::qlf_read_double(file);
            double im = zolt::qlf_read_double(file);
            return file.failed() ? corrupted() : PyComplex_FromDoubles(re, im);
        }
        case str_tag:
        case bytes_tag: return read_sized(file, tag);
        case dict_tag: {
            std::uint64_t count = zolt::qlf_read_varint(file);
            // A pair takes at least two bytes, one tag for the key and one for the value, so a
            // count the remaining data cannot hold is refused before the loop starts.
            if (!file.check_count(count, 2)) return corrupted();
            PyRef dict(PyDict_New());
            if (!dict) return nullptr;
            for (std::uint64_t i = 0; i < count; ++i) {
                PyObject* raw_key = read_value(file, error);
                // Keys repeat across many dicts: share one str per short key text.
                if (raw_key && PyUnicode_CheckExact(raw_key) && PyUnicode_GET_LENGTH(raw_key) <= 64)
                    PyUnicode_InternInPlace(&raw_key);
                // Ownership passes to the PyRef only now, because interning may swap the pointer
                // for the shared str.
                PyRef key(raw_key);
                // The value is read only if the key was. A null item therefore covers both
                // failures, with the error of the one that failed.
                PyRef item(key ? read_value(file, error) : nullptr);
                if (!item) return nullptr;
                // The dict takes references of its own, so both PyRefs still release theirs. If a
                // key occurs twice, the later value wins.
                if (PyDict_SetItem(dict.borrow(), key.borrow(), item.borrow()) < 0) {
                    unhashable_is_corrupted();
                    return nullptr;
                }
            }
            return dict.release();
        }
        case tuple_tag:
        case list_tag: {
            std::uint64_t count = zolt::qlf_read_varint(file);
            // Each item has at least its tag byte. This check also bounds the allocation below,
            // which reserves all slots at once.
            if (!file.check_count(count, 1)) return corrupted();
            Py_ssize_t n = static_cast<Py_ssize_t>(count);
            PyRef sequence(tag == tuple_tag ? PyTuple_New(n) : PyList_New(n));
            if (!sequence) return nullptr;
            for (Py_ssize_t i = 0; i < n; ++i) {
                PyObject* item = read_value(file, error);
                if (!item) return nullptr;
                // These macros take over the item's reference, so it is not released here. If a
                // later item fails, the partly filled container is freed, and its empty slots are
                // harmless.
                if (tag == tuple_tag) PyTuple_SET_ITEM(sequence.borrow(), i, item);
                else PyList_SET_ITEM(sequence.borrow(), i, item);
            }
            return sequence.release();
        }
        case set_tag: {
            std::uint64_t count = zolt::qlf_read_varint(file);
            if (!file.check_count(count, 1)) return corrupted();
            PyRef set(PySet_New(nullptr));
            if (!set) return nullptr;
            for (std::uint64_t i = 0; i < count; ++i) {
                PyRef element(read_value(file, error));
                if (!element) return nullptr;
                // Adding an equal element again leaves the set unchanged, so the result can be
                // smaller than the count.
                if (PySet_Add(set.borrow(), element.borrow()) < 0) {
                    unhashable_is_corrupted();
                    return nullptr;
                }
            }
            return set.release();
        }
        case pattern_tag: {
            std::string_view bytes = file.reader().take(zolt::qlf_read_varint32(file));
            std::size_t nul = bytes.find('\0');
            if (nul != std::string_view::npos) bytes = bytes.substr(0, nul);
            std::int64_t flags = zolt::qlf_read_signed_varint(file);
            // Accepted flags fit in nine bits, 0 to 511, which covers Python's documented flags.
            // Anything outside is treated as damage before it reaches the compiler.
            if (file.failed() || !re_compile || flags < 0 || flags > 511) return corrupted();
            // re.DEBUG would print the compiled program while the file loads: dropped.
            flags &= ~std::int64_t{128};
            PyRef pattern(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr));
            if (!pattern) {
                PyErr_Clear();
                return corrupted();
            }
            PyObject* result =
                PyObject_CallFunction(re_compile, "OL", pattern.borrow(), static_cast<long long>(flags));
            pattern.reset();
            // A text that does not compile, or flags that do not suit a str pattern, count as
            // damage.
            if (!result) {
                PyErr_Clear();
                return corrupted();
            }
            return result;
        }
        case simvra_tag: {
            std::string_view bytes = file.reader().take(zolt::qlf_read_varint32(file));
            if (file.failed()) return corrupted();
            if (!import_package_helpers()) return nullptr;
            // The solver package's data-only deserialiser: nothing from the file is executed.
            PyRef data(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
            if (!data) return nullptr;
            PyObject* result = PyObject_CallOneArg(package_helpers.simvra_from_bytes, data.borrow());
            data.reset();
            // Running out of memory says nothing about the file, so that error is kept; any other
            // failure of the helper is reported as damage.
            if (!result && !PyErr_ExceptionMatches(PyExc_MemoryError)) {
                PyErr_Clear();
                return corrupted();
            }
            return result;
        }
        case object_tag: {
            std::uint64_t location = zolt::qlf_read_varint(file);
            if (file.failed()) return corrupted();
            return read_module_object(file, location, error);
        }
        default: return corrupted();
    }
}

PyObject* read_value(zolt::QlfStream& file, zolt::ErrorHandler& error) {
    // Bounds the depth, so that a damaged file made of lists nested in lists cannot exhaust the
    // stack. Leaving is paired only with a successful entry, and the reason is copied into a
    // Python error for callers that look there.
    if (!file.enter_nesting(error)) {
        PyErr_SetString(PyExc_RuntimeError, error.message.c_str());
        return nullptr;
    }
    PyObject* value = read_value_inner(file, error);
    file.leave_nesting();
    return value;
}

// The envelope of a stored Native: header (type 5, version 0, no properties kept), value.
bool write_native_body(std::string& out, zolt::QlfStream& file, const std::shared_ptr<zolt::BaseType>& object,
                       zolt::ErrorHandler& error) {
    // The cast relies on the registration below, which ties this function to the Native type code.
    auto& native = static_cast<const zolt::Native&>(*object);
    file.write_object_header(out, object, 0, error);
    return native.write_qlf(out, file, error);
}

std::shared_ptr<zolt::BaseType> read_native_body(zolt::QlfStream& file, zolt::ErrorHandler& error) {
    std::shared_ptr<zolt::Properties> ignored;
    // Type and version must match what write_native_body stores. Properties found in the header
    // are read to move past them, then dropped.
    if (!file.read_object_header(zolt::NativeType, 0, ignored, error)) return nullptr;
    if (!global_config.native_prototype) return nullptr;
    // The core library knows only the Native interface, so an existing instance serves as a
    // factory: its virtual read_qlf builds the new object and uses none of its own value.
    return global_config.native_prototype->read_qlf(file, error);
}

// Constructed during static initialisation, which registers both functions without an explicit
// call.
zolt::QlfBodyRegistration registration(zolt::NativeType, write_native_body, read_native_body);

}  // namespace

bool write_python_value_qlf(std::string& out, zolt::QlfStream& file, PyObject* value, zolt::ErrorHandler& error) {
    // An error already pending would be mistaken for a failure of this write, since success is
    // judged below by the absence of one.
    if (PyErr_Occurred()) return false;
    if (!import_package_helpers()) return false;
    return write_value(out, file, value, error) && !PyErr_Occurred();
}

PyObject* read_python_value_qlf(zolt::QlfStream& file, zolt::ErrorHandler& error) {
    PyRef value(read_value(file, error));
    // A pending error overrides a value that was built; the PyRef then releases that value.
    if (PyErr_Occurred()) return nullptr;
    return value.release();
}

bool PyNative::write_qlf(std::string& out, zolt::QlfStream& file, zolt::ErrorHandler& error) const {
    return write_python_value_qlf(out, file, object(), error);
}

std::shared_ptr<zolt::Native> PyNative::read_qlf(zolt::QlfStream& file, zolt::ErrorHandler& error) const {
    PyRef value(read_python_value_qlf(file, error));
    // An empty pointer tells the loader that reading failed; the reason is in the Python error or
    // in `error`.
    if (!value) return {};
    return make_py_native(value.borrow());
}

}  // namespace quarvane

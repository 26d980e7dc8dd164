// The Python type Properties: dictionary-like and attribute access to a property bag.
#include "python/base/properties_object.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "python/base/array_scalars.h"
#include "python/base/iterator_object.h"
#include "python/base/py_ref.h"
#include "python/base/whole_copy.h"
#include "python/base/wrapper_registry.h"

namespace quarvane {

namespace {

// Shared by refuse_kind and real_value, so a value of the wrong kind gives the same TypeError
// whether it is refused up front or fails its float conversion.
const char kinds_message[] =
    "Only objects of type int, float, str, bytes, or sequences of those can be set as properties.";
const char missing_key_message[] = "Key not found in properties.";

// UTF-8 bytes of a str up to its first NUL character.
bool str_bytes(PyObject* text, std::string& out) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (!utf8) return false;
    // The search covers exactly size bytes, so "ab\0cd" is stored as "ab", and as a key it names
    // the same entry as "ab". A str with lone surrogates has no UTF-8 form and has already failed
    // above.
    const void* nul = std::memchr(utf8, 0, static_cast<std::size_t>(size));
    out.assign(utf8, nul ? static_cast<const char*>(nul) - utf8 : size);
    return true;
}

bool key_from_python(PyObject* key, std::string& out) {
    if (!PyUnicode_Check(key)) {
        PyErr_SetString(PyExc_TypeError, "Property keys must be of type 'str'.");
        return false;
    }
    return str_bytes(key, out);
}

// Unlike str_bytes this keeps the whole length, embedded NULs included: passing a size pointer is
// what makes PyBytes_AsStringAndSize accept them.
bool bytes_value(PyObject* object, std::string& out) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(object, &data, &size) < 0) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Error converting bytes object.");
        return false;
    }
    out.assign(data, static_cast<std::size_t>(size));
    return true;
}

bool real_value(PyObject* object, double& out) {
    out = PyFloat_AsDouble(object);
    // -1.0 is both a legal value and the failure mark of PyFloat_AsDouble, so only a pending
    // Python error tells the two apart.
    if (out == -1.0 && PyErr_Occurred()) {
        // A float subclass keeps the error of its own conversion.
        if (!PyFloat_Check(object)) PyErr_SetString(PyExc_TypeError, kinds_message);
        return false;
    }
    return true;
}

// Always returns false, so a converter can set the error and fail in a single return statement.
bool refuse_kind() {
    PyErr_SetString(PyExc_TypeError, kinds_message);
    return false;
}

// int, str or bytes as in the top-level rules, anything else a real. A scalar of an array
// library counts as the built-in value it holds; complex values and sequences have no real
// value of their own (a float conversion would drop the imaginary part or read a one-item
// array as its item), so they are refused as the other kinds are.
bool scalar_from_python(PyObject* value, zolt::PropertyScalar& out) {
    PyRef plain = builtin_scalar(value);
    if (!plain) return false;
    PyObject* object = plain.borrow();
    if (PyLong_Check(object)) {
        long long value = PyLong_AsLongLong(object);
        // An int outside the signed 64-bit range, such as 2**63, fails here with the OverflowError
        // of PyLong_AsLongLong instead of falling through to a rounded real.
        if (value == -1 && PyErr_Occurred()) return false;
        out = static_cast<std::int64_t>(value);
        return true;
    }
    // Must come before the sequence test below, since str and bytes are sequences too. Both end up
    // as plain bytes, so the kind is not remembered: "a" and b"a" are stored alike and both read
    // back as b"a".
    if (PyUnicode_Check(object) || PyBytes_Check(object)) {
        std::string text;
        if (!(PyUnicode_Check(object) ? str_bytes(object, text) : bytes_value(object, text))) return false;
        out = std::move(text);
        return true;
    }
    if (PyComplex_Check(object) || PySequence_Check(object)) return refuse_kind();
    double real;
    if (!real_value(object, real)) return false;
    out = real;
    return true;
}

// Tells values to be split into items from those stored whole. Without the str and bytes
// exclusions "abc" would be taken apart into three one-letter values.
bool is_sequence_value(PyObject* object) {
    return !PyLong_Check(object) && !PyUnicode_Check(object) && !PyBytes_Check(object) && PySequence_Check(object);
}

// Room for `size` items; a lazy sequence claiming an impossible length is an allocation failure.
template <class T>
void reserve_items(std::vector<T>& items, Py_ssize_t size) {
    // The callers have already refused a negative size, so the cast cannot wrap. Without this test
    // reserve would throw std::length_error rather than std::bad_alloc.
    if (static_cast<std::size_t>(size) > items.max_size()) throw std::bad_alloc();
    items.reserve(static_cast<std::size_t>(size));
}

// One item of an assigned sequence: a scalar, or an array made from a nested sequence.
bool value_from_python(PyObject* value, zolt::PropertyValue& out) {
    PyRef plain = builtin_scalar(value);
    if (!plain) return false;
    PyObject* object = plain.borrow();
    if (is_sequence_value(object)) {
        Py_ssize_t size = PySequence_Size(object);
        if (size < 0) return false;
        std::vector<zolt::PropertyScalar> array;
        reserve_items(array, size);
        // The size is read once, but fetching and converting items can run Python code. If the
        // sequence shrinks meanwhile, PySequence_GetItem fails and the whole conversion fails with
        // it.
        for (Py_ssize_t i = 0; i < size; ++i) {
            PyRef item(PySequence_GetItem(object, i));
            zolt::PropertyScalar scalar;
            // Items of a nested sequence must be scalars, which limits the depth to two: [[1, 2]]
            // is accepted, while in [[[1]]] the innermost list reaches scalar_from_python and is
            // refused with TypeError.
            if (!item || !scalar_from_python(item.borrow(), scalar)) return false;
            array.push_back(std::move(scalar));
        }
        out = std::move(array);
        return true;
    }
    zolt::PropertyScalar scalar;
    if (!scalar_from_python(object, scalar)) return false;
    // PropertyScalar and PropertyValue are different variants, so the active alternative is moved
    // across by its type: an integer stays an integer, a real a real, and text is moved rather
    // than copied.
    std::visit([&out](auto&& v) { out = std::move(v); }, std::move(scalar));
    return true;
}

}  // namespace

// The outer sequence becomes the list and each item one value: 5 gives one integer, [1, [2, 3]]
// gives an integer and an array, and [[1, 2]] gives a single array. An empty sequence gives an
// empty list. The work runs inside guarded because reserving and growing the vectors can throw.
bool property_values_from_python(PyObject* object, zolt::PropertyList& out) {
    out.clear();
    return guarded(false, [&] {
        PyRef plain = builtin_scalar(object);
        if (!plain) return false;
        if (!is_sequence_value(plain.borrow())) {
            // The slot is added first and filled in place, so a failed conversion leaves a default
            // value at the end of the list. That is why assign_key converts into a local list.
            out.emplace_back();
            return value_from_python(plain.borrow(), out.back());
        }
        Py_ssize_t size = PySequence_Size(plain.borrow());
        if (size < 0) return false;
        reserve_items(out, size);
        for (Py_ssize_t i = 0; i < size; ++i) {
            PyRef item(PySequence_GetItem(plain.borrow(), i));
            if (!item) return false;
            out.emplace_back();
            if (!value_from_python(item.borrow(), out.back())) return false;
        }
        return true;
    });
}

namespace {

PyObject* scalar_to_python(const zolt::PropertyScalar& value) {
    // The case numbers follow the order of the variant's alternatives: integer, real, text.
    // Reordering them in the core type would break this switch and the one in
    // property_value_to_python.
    switch (value.index()) {
        case 0: return PyLong_FromLongLong(std::get<0>(value));
        case 1: return PyFloat_FromDouble(std::get<1>(value));
        default: {
            const std::string& text = std::get<2>(value);
            return PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
        }
    }
}

}  // namespace

PyObject* property_value_to_python(const zolt::PropertyValue& value) {
    switch (value.index()) {
        case 0: return PyLong_FromLongLong(std::get<0>(value));
        case 1: return PyFloat_FromDouble(std::get<1>(value));
        case 2: {
            const std::string& text = std::get<2>(value);
            return PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
        }
        default: {
            const auto& array = std::get<3>(value);
            PyRef tuple(PyTuple_New(static_cast<Py_ssize_t>(array.size())));
            if (!tuple) return nullptr;
            for (std::size_t i = 0; i < array.size(); ++i) {
                PyObject* item = scalar_to_python(array[i]);
                // On failure the PyRef frees the half-filled tuple; slots not yet set are null,
                // which tuple deallocation accepts. PyTuple_SET_ITEM takes over the reference to
                // the item, so it must not be released here as well.
                if (!item) return nullptr;
                PyTuple_SET_ITEM(tuple.borrow(), static_cast<Py_ssize_t>(i), item);
            }
            return tuple.release();
        }
    }
}

PyObject* property_list_to_python(const zolt::PropertyList& list) {
    // A list of one value is returned bare, so x = [5] reads back as 5 and x = [[1, 2]] as (1, 2),
    // the same as x = [1, 2]. An empty list gives an empty tuple.
    if (list.size() == 1) return property_value_to_python(list.front());
    PyRef tuple(PyTuple_New(static_cast<Py_ssize_t>(list.size())));
    if (!tuple) return nullptr;
    for (std::size_t i = 0; i < list.size(); ++i) {
        PyObject* item = property_value_to_python(list[i]);
        if (!item) return nullptr;
        PyTuple_SET_ITEM(tuple.borrow(), static_cast<Py_ssize_t>(i), item);
    }
    return tuple.release();
}

namespace {

// The key's converted values, or null: with KeyError when missing and `raise_missing`,
// with no error when missing otherwise.
PyObject* property_lookup(const zolt::Properties& bag, const std::string& key, bool raise_missing) {
    auto found = bag.data.find(key);
    if (found == bag.data.end()) {
        if (raise_missing) PyErr_SetString(PyExc_KeyError, missing_key_message);
        return nullptr;
    }
    return property_list_to_python(found->second);
}

// Follows the slot convention of Python, where a null value means deletion. Erasing a key that is
// absent also returns 0, so deleting an unknown key raises nothing.
int assign_key(zolt::Properties& bag, const std::string& key, PyObject* value) {
    if (!value) {
        bag.data.erase(key);
        return 0;
    }
    // The conversion is finished before the map is touched. A refused value therefore leaves the
    // old entry as it was, and no reference into the map is held while Python code may run and
    // change it.
    zolt::PropertyList list;
    if (!property_values_from_python(value, list)) return -1;
    if (!guarded_run([&] { bag.data[key] = std::move(list); })) return -1;
    return 0;
}

// The bag of a record, made when it holds none (only add_gds_property does that).
zolt::Properties* ensure_bag(PyObject* self) {
    auto* record = reinterpret_cast<PropertiesObject*>(self);
    if (!record->core) {
        if (!guarded_run([&] { set_core<PropertiesObject>(self, std::make_shared<zolt::Properties>()); }))
            return nullptr;
    }
    return record->core.get();
}

int properties_init(PyObject* self, PyObject* args, PyObject* kwds) {
    if (args && PyTuple_GET_SIZE(args) > 0) {
        PyErr_SetString(PyExc_RuntimeError, "Only keyword arguments are allowed in initializer.");
        return -1;
    }
    std::shared_ptr<zolt::Properties> bag;
    if (!guarded_run([&] { bag = std::make_shared<zolt::Properties>(); })) return -1;
    if (kwds) {
        PyObject *key, *value;
        Py_ssize_t position = 0;
        while (PyDict_Next(kwds, &position, &key, &value)) {
            std::string name;
            if (!key_from_python(key, name) || assign_key(*bag, name, value) < 0) return -1;
        }
    }
    // The new bag is installed only once every keyword has been converted, so a failing call keeps
    // the previous one. A second __init__ replaces the contents and does not merge into them.
    set_core<PropertiesObject>(self, std::move(bag));
    return 0;
}

Py_ssize_t properties_length(PyObject* self) {
    auto* bag = core_of<PropertiesObject>(self);
    return bag ? static_cast<Py_ssize_t>(bag->data.size()) : -1;
}

PyObject* properties_subscript(PyObject* self, PyObject* key) {
    auto* bag = core_of<PropertiesObject>(self);
    std::string name;
    if (!bag || !key_from_python(key, name)) return nullptr;
    return property_lookup(*bag, name, true);
}

// The conversion may run Python code that re-initialises this object and drops its bag,
// so assignments hold their own share of the bag until they are done.
std::shared_ptr<zolt::Properties> shared_bag(PyObject* self) {
    return core_of<PropertiesObject>(self) ? reinterpret_cast<PropertiesObject*>(self)->core : nullptr;
}

int properties_ass_subscript(PyObject* self, PyObject* key, PyObject* value) {
    auto bag = shared_bag(self);
    std::string name;
    if (!bag || !key_from_python(key, name)) return -1;
    return assign_key(*bag, name, value);
}

// Keys hide attributes of the same name; a name that is neither raises the key error.
PyObject* properties_getattro(PyObject* self, PyObject* name) {
    auto* record = reinterpret_cast<PropertiesObject*>(self);
    std::string key;
    // The bag is searched before the type, so after bag["keys"] = 1 the expression bag.keys gives
    // 1 and not the method. An object without a bag goes straight to the ordinary attribute
    // lookup.
    if (record->core && PyUnicode_Check(name)) {
        if (!str_bytes(name, key)) return nullptr;
        auto found = record->core->data.find(key);
        if (found != record->core->data.end()) return property_list_to_python(found->second);
    }
    PyObject* attribute = PyObject_GenericGetAttr(self, name);
    // Without a bag the AttributeError of the ordinary lookup is left in place; with one it is
    // replaced by the KeyError below.
    if (attribute || !record->core) return attribute;
    PyErr_SetString(PyExc_KeyError, missing_key_message);
    return nullptr;
}

int properties_setattro(PyObject* self, PyObject* name, PyObject* value) {
    auto bag = shared_bag(self);
    std::string key;
    if (!bag || !key_from_python(name, key)) return -1;
    // Every value that converts becomes a property, even when the type has an attribute of that
    // name. Deletion ends here too, because assign_key does not fail for a null value.
    if (assign_key(*bag, key, value) == 0) return 0;
    PyObject *type, *error, *trace;
    // The conversion error is set aside because PyObject_GenericSetAttr should not run with an
    // error pending. If it succeeds the PyRefs drop that error; if it fails, its own error is
    // cleared and the conversion error, which explains the refusal, is raised again.
    PyErr_Fetch(&type, &error, &trace);
    PyRef held_type(type), held_error(error), held_trace(trace);
    if (PyObject_GenericSetAttr(self, name, value) == 0) return 0;
    PyErr_Clear();
    PyErr_Restore(held_type.release(), held_error.release(), held_trace.release());
    return -1;
}

PyObject* properties_keys(PyObject* self, PyObject*) {
    auto* bag = core_of<PropertiesObject>(self);
    if (!bag) return nullptr;
    PyRef iterator(new_iterator());
    if (!iterator) return nullptr;
    auto* items = reinterpret_cast<IteratorObject*>(iterator.borrow())->items;
    if (!guarded_run([&] {
            // The keys are gathered at the time of the call, so changing the bag during the loop
            // does not invalidate a map iterator. Keys added later are not seen.
            items->reserve(bag->data.size());
            for (const auto& entry : bag->data) items->push_back(entry.first);
        }))
        return nullptr;
    return iterator.release();
}

PyObject* properties_iter(PyObject* self) { return properties_keys(self, nullptr); }

PyObject* properties_copy(PyObject* self, PyObject*) {
    auto* bag = core_of<PropertiesObject>(self);
    if (!bag) return nullptr;
    std::shared_ptr<zolt::Properties> copy;
    if (!guarded_run([&] { copy = zolt::Properties::copy(*bag); })) return nullptr;
    return wrap_properties(copy);
}

// The memo is accepted and ignored: a bag holds no objects to share.
constexpr auto properties_deepcopy = deepcopy_by_copy<properties_copy>;

PyObject* properties_get(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"key", "default", nullptr};
    const char* key = nullptr;
    PyObject* fallback = Py_None;
    // The "s" format refuses a key with an embedded NUL by ValueError, whereas subscripting cuts
    // the key at that character. The pointer belongs to the str in the arguments and is valid only
    // during this call.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "s|O:get", const_cast<char**>(keywords), &key, &fallback))
        return nullptr;
    auto* bag = core_of<PropertiesObject>(self);
    if (!bag) return nullptr;
    PyObject* value = property_lookup(*bag, key, false);
    // A null result has two meanings: with an error pending the conversion failed, and that must
    // reach the caller; with none the key is missing and the default applies.
    if (value || PyErr_Occurred()) return value;
    // The parsed default, like the initial None, is a borrowed reference, while the caller expects
    // to own the result.
    Py_INCREF(fallback);
    return fallback;
}

PyObject* properties_add_gds_property(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"attribute", "value", nullptr};
    long long attribute = 0;
    PyObject* value = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "LO:add_gds_property", const_cast<char**>(keywords), &attribute,
                                     &value))
        return nullptr;
    if (attribute < 0) {
        PyErr_SetString(PyExc_ValueError, "Argument 'attribute' cannot be negative.");
        return nullptr;
    }
    std::string text;
    if (PyBytes_Check(value)) {
        if (!bytes_value(value, text)) return nullptr;
    } else if (PyUnicode_Check(value)) {
        if (!str_bytes(value, text)) return nullptr;
    } else {
        PyErr_SetString(PyExc_TypeError, "Argument 'value' must be a str or bytes instance.");
        return nullptr;
    }
    // The bag is made only after all arguments have been accepted, so a refused call does not give
    // an empty object a bag.
    zolt::Properties* bag = ensure_bag(self);
    if (!bag) return nullptr;
    if (!guarded_run([&] { bag->add_gds_property(attribute, std::move(text)); })) return nullptr;
    Py_INCREF(self);
    return self;
}

PyObject* properties_richcompare(PyObject* self, PyObject* other, int op) {
    return generic_richcompare<PropertiesObject>(self, other, op);
}

// The functions taking keywords have three parameters and are cast to fit the table. METH_KEYWORDS
// is what makes the interpreter pass the third one, so the flags must match each signature.
PyMethodDef properties_methods[] = {
    {"copy", properties_copy, METH_NOARGS, "copy($self)\n--\n\nCreate a copy of these properties."},
    {"__copy__", properties_copy, METH_NOARGS, "__copy__($self)\n--\n\nCreate a copy of these properties."},
    {"__deepcopy__", (PyCFunction)(void (*)(void))properties_deepcopy, METH_VARARGS | METH_KEYWORDS,
     "__deepcopy__($self, memo)\n--\n\nCreate a copy of these properties."},
    {"keys", properties_keys, METH_NOARGS, "keys($self)\n--\n\nReturn the keys for these properties."},
    {"add_gds_property", (PyCFunction)(void (*)(void))properties_add_gds_property, METH_VARARGS | METH_KEYWORDS,
     "add_gds_property($self, attribute, value)\n--\n\nSet a property compatible with GDSII layouts.\n\n"
     "Args:\n    attribute (int): Property number.\n    value (str or bytes): Property value.\n\n"
     "Returns:\n    This object.\n\n"
     "Note:\n    GDSII properties are stored under the \"S_GDS_PROPERTY\" key. GDSII files carry\n"
     "    properties only on geometrical structures, labels and references, not on\n"
     "    components (cells)."},
    {"get", (PyCFunction)(void (*)(void))properties_get, METH_VARARGS | METH_KEYWORDS,
     "get($self, key, default=None)\n--\n\nReturn the value for key if key is in properties, else default."},
    {nullptr, nullptr, 0, nullptr},
};

// There is no sequence protocol beside this one. So "key in bag" walks the iterator from
// properties_iter, and a Properties object given as a property value does not count as a sequence.
PyMappingMethods properties_mapping = {properties_length, properties_subscript, properties_ass_subscript};

WrapperRegistration registration(zolt::PropertiesType, wrap_as<zolt::Properties, wrap_properties>);

}  // namespace

PyObject* wrap_properties(const std::shared_ptr<zolt::Properties>& bag) {
    return wrap_core<PropertiesObject>(&properties_type, bag);
}

// Fields not assigned here stay zero until the type is readied. Py_TPFLAGS_BASETYPE is not among
// the flags, so Python code cannot derive from this type.
PyTypeObject properties_type = [] {
    PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "quarvane.Properties";
    t.tp_basicsize = sizeof(PropertiesObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc =
        "Properties(**kwargs)\n--\n\nProperties container.\n\n"
        "Args:\n    **kwargs: Property values. Accepted types are int, float, str, bytes and\n"
        "      sequences of those. Sequences of length 1 are replaced by their contents, and\n"
        "      strings are stored as bytes in UTF-8.";
    t.tp_new = generic_new<PropertiesObject>;
    t.tp_dealloc = generic_dealloc<PropertiesObject>;
    t.tp_init = properties_init;
    t.tp_str = generic_str<PropertiesObject>;
    t.tp_repr = generic_repr<PropertiesObject>;
    t.tp_getattro = properties_getattro;
    t.tp_setattro = properties_setattro;
    t.tp_richcompare = properties_richcompare;
    t.tp_iter = properties_iter;
    t.tp_as_mapping = &properties_mapping;
    t.tp_methods = properties_methods;
    return t;
}();

}  // namespace quarvane

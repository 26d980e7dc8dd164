// The Python type LayerSpec, and the layer and colour converters that LayerSpec, MaskSpec and
// PortSpec share.
#include "python/technology/layer_spec_object.h"

#include <cstring>
#include <string>
#include <string_view>

#include "core/technology/mask_parser.h"
#include "store/layer_spec_forms.h"
#include "python/base/module_state.h"
#include "python/base/module_table.h"
#include "python/base/py_ref.h"
#include "python/base/whole_copy.h"
#include "python/base/wrapper_registry.h"

namespace quarvane {

namespace {

// The %s takes the argument name that the caller passed to layer_spec_layer_arg, so the text names
// the argument the user wrote.
const char layer_type_message[] = "'%s' must be a sequence of 2 non-negative integers or layer name.";

// Pairs a colour name with the index handed to default_layer_color. Two names may share an index:
// "grey" and "gray" are both 8.
struct ColorName {
    const char* name;
    int index;
};
// Searched from the top with an exact, case-sensitive comparison. "Red" is therefore not found
// here and goes on to parse_color, which refuses it at color[0] because 'R' is not a hexadecimal
// digit.
const ColorName color_names[] = {
    {"blue", 0},    {"red", 1},  {"yellow", 2}, {"purple", 3}, {"green", 4},
    {"orange", 5},  {"cyan", 6}, {"magenta", 7}, {"grey", 8},  {"gray", 8},
};

// "Argument 'pattern' must be one of 'solid', 'hollow', …, or ':'."; the constructor's list
// names the empty pattern after 'hollow'.
std::string pattern_message(bool with_empty) {
    std::string text = "Argument 'pattern' must be one of ";
    bool first = true;
    // The separator goes in front of a name, so the first one has none. The last name also gets
    // "or " after its comma, which gives "..., or ':'".
    auto add = [&](std::string_view name, bool last) {
        if (!first) text += ", ";
        if (last) text += "or ";
        text += '\'';
        text += name;
        text += '\'';
        first = false;
    };
    for (std::uint32_t code = 0; code < zolt::layer_pattern_count; ++code) {
        add(zolt::layer_pattern_name(code), code + 1 == zolt::layer_pattern_count);
        // The empty name is added with last=false, since the "or " belongs to the name with the
        // highest code, wherever the empty one is placed.
        if (code == zolt::HollowPattern && with_empty) add("", false);
    }
    text += '.';
    return text;
}

// Copies the bytes out because the buffer belongs to the str object and goes away with it. The
// explicit size keeps embedded null characters. False leaves the interpreter's error set, for
// example for a lone surrogate that UTF-8 cannot encode.
bool str_utf8(PyObject* object, std::string& out) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(object, &size);
    if (!text) return false;
    out.assign(text, static_cast<std::size_t>(size));
    return true;
}

// Value of one hexadecimal digit in either case, so 'b' and 'B' both give 11. The result is -1 for
// any other character, which parse_color tests before it uses the value.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An unsigned integer from a Python int, keeping the low 32 bits. False, with the
// interpreter's error, for a negative number or anything that is not an int.
bool unsigned_low32(PyObject* item, std::uint32_t& out) {
    if (!PyLong_Check(item)) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return false;
    }
    // Py_False is an int equal to 0, so this tests item < 0 without creating a zero object. It has
    // to come before the masking call below, which would turn -1 into a large positive number
    // instead of failing.
    int negative = PyObject_RichCompareBool(item, Py_False, Py_LT);
    if (negative < 0) return false;
    if (negative) {
        PyErr_SetString(PyExc_OverflowError, "can't convert negative int to unsigned");
        return false;
    }
    unsigned long long value = PyLong_AsUnsignedLongLongMask(item);
    // The all-ones value is also a legal result, for 2^64 - 1, so it counts as a failure only when
    // an exception is pending.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    // Higher bits are dropped without an error: 2^32 + 5 is stored as 5.
    out = static_cast<std::uint32_t>(value);
    return true;
}

// The array gets its own copy of the four RGBA bytes. Changing an element of the returned array
// leaves the specification as it was; a new colour has to be assigned to the attribute.
PyObject* color_to_array(const zolt::Color& color) {
    npy_intp size = 4;
    PyObject* array = PyArray_SimpleNew(1, &size, NPY_UINT8);
    if (!array) {
        PyErr_SetString(PyExc_MemoryError, "Unable to create return array.");
        return nullptr;
    }
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)), color.data(), 4);
    return array;
}

// ---- LayerSpec ----------------------------------------------------------------------------

int layer_spec_init(PyObject* self, PyObject* args, PyObject* kwds) {
    // Converts all the arguments into locals and calls set_core last, so a bad argument leaves the
    // object's core as it was. The layer comes first because the default colour and the default
    // pattern are both looked up from it.
    static const char* keywords[] = {"layer", "description", "color", "pattern", nullptr};
    PyObject* layer_object = nullptr;
    const char* description = nullptr;
    PyObject* color_object = nullptr;
    const char* pattern_text = "";
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "Os|Os:LayerSpec", const_cast<char**>(keywords), &layer_object,
                                     &description, &color_object, &pattern_text))
        return -1;
    zolt::Layer layer;
    if (!layer_spec_layer_arg(layer_object, nullptr, "layer", true, layer)) return -1;
    zolt::Color color{};
    bool named = false;
    // Three sources of colour: missing or None takes the layer's default with index -1, a known
    // name takes its index from the table, and anything else is left to parse_color. The flag
    // records that one of the first two has already filled the colour.
    if (!color_object || color_object == Py_None) {
        color = zolt::default_layer_color(layer, -1);
        named = true;
    } else if (PyUnicode_Check(color_object)) {
        std::string text;
        if (!str_utf8(color_object, text)) return -1;
        for (const auto& entry : color_names) {
            if (text == entry.name) {
                color = zolt::default_layer_color(layer, entry.index);
                named = true;
                break;
            }
        }
    }
    if (!named && !parse_color(color_object, color)) return -1;
    std::uint32_t pattern = 0;
    // An empty pattern, which is also the value when the argument is missing, means the default
    // pattern of the layer.
    if (pattern_text[0] == '\0') {
        pattern = zolt::default_layer_pattern(layer);
    } else if (!zolt::layer_pattern_from_name(pattern_text, pattern)) {
        PyErr_SetString(PyExc_ValueError, pattern_message(true).c_str());
        return -1;
    }
    // Allocating the record and copying the description can throw, and a C++ exception must not
    // pass through the interpreter's C frames. A false result becomes the -1 that tp_init uses for
    // failure.
    const bool ran = guarded_run([&] {
        set_core<LayerSpecObject>(self, std::make_shared<zolt::LayerSpec>(layer, description, color, pattern));
    });
    if (!ran) return -1;
    return 0;
}

PyObject* layer_spec_layer_get(PyObject* self, void*) {
    // A null core ends the getter with a null result, so the Python error has to be set by
    // core_of. The other accessors of this type rely on the same thing.
    auto* spec = core_of<LayerSpecObject>(self);
    return spec ? layer_to_tuple(spec->layer) : nullptr;
}

int layer_spec_layer_set(PyObject* self, PyObject* value, void*) {
    auto* spec = core_of<LayerSpecObject>(self);
    if (!spec || refuse_deletion(value, "layer")) return -1;
    zolt::Layer layer;
    // Converts into a local because layer_spec_layer_arg resets its output to (0, 0) before it
    // looks at the object. Passing spec->layer directly would lose the old layer on a bad value.
    // Colour and pattern keep their values; the defaults of the new layer are not applied.
    if (!layer_spec_layer_arg(value, nullptr, "layer", true, layer)) return -1;
    spec->layer = layer;
    return 0;
}

PyObject* layer_spec_description_get(PyObject* self, void*) {
    auto* spec = core_of<LayerSpecObject>(self);
    // With "replace", stored bytes that are not valid UTF-8 come back as replacement characters,
    // so reading the attribute does not raise for them.
    return spec ? PyUnicode_DecodeUTF8(spec->description.data(), static_cast<Py_ssize_t>(spec->description.size()),
                                       "replace")
                : nullptr;
}

int layer_spec_description_set(PyObject* self, PyObject* value, void*) {
    auto* spec = core_of<LayerSpecObject>(self);
    if (!spec || refuse_deletion(value, "description")) return -1;
    if (!PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "Argument 'description' must be str, not %.200s.", Py_TYPE(value)->tp_name);
        return -1;
    }
    std::string text;
    // The text is completed in a local first, so a str that cannot be encoded leaves the old
    // description in place.
    if (!str_utf8(value, text)) return -1;
    spec->description = std::move(text);
    return 0;
}

PyObject* layer_spec_color_get(PyObject* self, void*) {
    auto* spec = core_of<LayerSpecObject>(self);
    return spec ? color_to_array(spec->color) : nullptr;
}

int layer_spec_color_set(PyObject* self, PyObject* value, void*) {
    auto* spec = core_of<LayerSpecObject>(self);
    if (!spec || refuse_deletion(value, "color")) return -1;
    zolt::Color color;
    // Takes hexadecimal strings and sequences of ints. The colour names and the None default are
    // handled in the constructor, not here: None ends in parse_color's ValueError.
    if (!parse_color(value, color)) return -1;
    spec->color = color;
    return 0;
}

PyObject* layer_spec_pattern_get(PyObject* self, void*) {
    auto* spec = core_of<LayerSpecObject>(self);
    if (!spec) return nullptr;
    std::string_view name = zolt::layer_pattern_name(spec->pattern);
    return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
}

int layer_spec_pattern_set(PyObject* self, PyObject* value, void*) {
    auto* spec = core_of<LayerSpecObject>(self);
    if (!spec || refuse_deletion(value, "pattern")) return -1;
    if (!PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'pattern' must be a string.");
        return -1;
    }
    std::string text;
    if (!str_utf8(value, text)) return -1;
    std::uint32_t code = 0;
    if (!zolt::layer_pattern_from_name(text, code)) {
        // The message leaves out the empty name, because this setter does not look up the layer's
        // default pattern as the constructor does.
        PyErr_SetString(PyExc_ValueError, pattern_message(false).c_str());
        return -1;
    }
    spec->pattern = code;
    return 0;
}

// One function serves both copy() and __copy__. The lambda copies the core record through the
// memo, and wrap_layer_spec turns the result into a Python object.
constexpr auto layer_spec_copy = whole_copy<
    LayerSpecObject, [](zolt::LayerSpec& spec, zolt::CopyMemo& memo) { return spec.copy(memo); }, wrap_layer_spec>;

constexpr auto layer_spec_deepcopy = deepcopy_by_copy<layer_spec_copy>;

// The interpreter reads entries until it meets a null name, so the empty entry must stay last. The
// macro before it adds _id and properties, with setters that refuse deletion.
PyGetSetDef layer_spec_getset[] = {
    {"layer", layer_spec_layer_get, layer_spec_layer_set, "tuple[int, int]: Layer and datatype tuple.", nullptr},
    {"description", layer_spec_description_get, layer_spec_description_set, "str: LayerSpec description.",
     nullptr},
    {"color", layer_spec_color_get, layer_spec_color_set, "ndarray: Layer display color.", nullptr},
    {"pattern", layer_spec_pattern_get, layer_spec_pattern_set, "str: Layer display pattern.", nullptr},
    QUARVANE_SPEC_COMMON_GETSET(LayerSpecObject),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// __deepcopy__ takes keywords and so has three parameters, while PyCFunction has two. The cast
// through void (*)(void) lets it fit the table, and METH_KEYWORDS tells the interpreter to call it
// with all three.
PyMethodDef layer_spec_methods[] = {
    {"copy", layer_spec_copy, METH_NOARGS,
     "copy($self)\n--\n\nCreate a copy of this layer specification.\n\nReturns:\n    LayerSpec: New copy."},
    {"__copy__", layer_spec_copy, METH_NOARGS, "__copy__($self)\n--\n\nCreate a copy of this layer specification."},
    {"__deepcopy__", (PyCFunction)(void (*)(void))layer_spec_deepcopy, METH_VARARGS | METH_KEYWORDS,
     "__deepcopy__($self, memo)\n--\n\nCreate a copy of this layer specification."},
    {nullptr, nullptr, 0, nullptr},
};

// Runs during static initialisation, when this module is loaded, and ties the LayerSpecType tag to
// the function that wraps such a record.
WrapperRegistration registration(zolt::LayerSpecType, wrap_as<zolt::LayerSpec, wrap_layer_spec>);

}  // namespace

PyTypeObject layer_spec_type = [] {
    PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "quarvane.LayerSpec";
    t.tp_basicsize = sizeof(LayerSpecObject);
    // Without Py_TPFLAGS_BASETYPE, Python code cannot derive a class from this type.
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc =
        "LayerSpec(layer, description, color=None, pattern=\"\")\n--\n\n"
        "Layer specification.\n\n"
        "Mainly used to create layers for a :class:`Technology`.\n\n"
        "Args:\n"
        "    layer: Layer and datatype tuple (two non-negative integers) or the name of a layer\n"
        "      in the default technology.\n"
        "    description: Layer description.\n"
        "    color: Display color: None for the default color of the layer, a color name (blue,\n"
        "      red, yellow, purple, green, orange, cyan, magenta, grey or gray), a string of 3, 4,\n"
        "      6 or 8 hexadecimal digits (RGB, RGBA, RRGGBB or RRGGBBAA, optional '#' prefix), or\n"
        "      a sequence of 3 or 4 integers from 0 to 255.\n"
        "    pattern: Display pattern, one of 'solid', 'hollow', '\\\\', '\\\\\\\\', '/', '//', '|',\n"
        "      '||', '-', '=', 'x', 'xx', '+', '++', '.' or ':'; empty for the default pattern\n"
        "      of the layer.";
    t.tp_new = generic_new<LayerSpecObject>;
    t.tp_dealloc = generic_dealloc<LayerSpecObject>;
    t.tp_init = layer_spec_init;
    t.tp_str = generic_str<LayerSpecObject>;
    t.tp_repr = generic_repr<LayerSpecObject>;
    t.tp_richcompare = generic_richcompare<LayerSpecObject>;
    t.tp_methods = layer_spec_methods;
    t.tp_getset = layer_spec_getset;
    return t;
}();

// Passes on the shared pointer itself, with no copy of the record. A caller that needs an
// independent object has to copy the core first.
PyObject* wrap_layer_spec(const std::shared_ptr<zolt::LayerSpec>& spec) {
    return wrap_core<LayerSpecObject>(&layer_spec_type, spec);
}

// ---- Shared converters --------------------------------------------------------------------

bool refuse_deletion(PyObject* value, const char* name) {
    // Python calls a setter with a null value for "del spec.color". True means refused, with the
    // error set, so setters test this before they touch the value and return -1.
    if (value) return false;
    PyErr_Format(PyExc_TypeError, "Attribute '%s' cannot be deleted.", name);
    return true;
}

// The result is a plain pointer into the wrapper's shared core. It stays usable while something
// keeps that core alive, so callers hold a reference to the Python object until they have finished
// with it.
const zolt::Technology* technology_core_of(PyObject* object) {
    if (!object || !PyObject_TypeCheck(object, &technology_type)) return nullptr;
    return reinterpret_cast<Wrapper<zolt::Technology>*>(object)->core.get();
}

bool layer_spec_layer_arg(PyObject* object, PyObject* technology, const char* name, bool required,
                          zolt::Layer& layer) {
    layer = zolt::Layer{};
    if (!object || object == Py_None) {
        if (!required) return true;
        PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", name);
        return false;
    }
    // Strings must be handled before the sequence test below. A str is a sequence too, and a
    // two-character layer name would otherwise be read as a pair.
    if (PyUnicode_Check(object)) {
        std::string text;
        if (!str_utf8(object, text)) return false;
        PyRef owner = technology ? PyRef::borrowed(technology) : PyRef(config_default_technology());
        if (!owner) return false;
        const zolt::Technology* core = technology_core_of(owner.borrow());
        // An object that is not a Technology gives a null core, which is reported in the same way
        // as a name that was not found.
        bool found = core && zolt::technology_find_layer(*core, text, layer);
        // The lookup is over, so core is no longer needed. Dropping the reference before the error
        // is set means that no deallocation runs here with an exception pending.
        owner.reset();
        if (!found) {
            PyErr_SetString(PyExc_ValueError, "Layer name not found in technology.");
            return false;
        }
        return true;
    }
    if (PySequence_Check(object)) {
        Py_ssize_t size = PySequence_Size(object);
        if (size < 0) return false;
        // A sequence of another length falls through to the TypeError at the end, which describes
        // both accepted forms.
        if (size == 2) {
            std::uint32_t values[2];
            for (Py_ssize_t i = 0; i < 2; ++i) {
                PyRef item(PySequence_GetItem(object, i));
                if (!item) return false;
                bool ok = unsigned_low32(item.borrow(), values[i]);
                item.reset();
                if (!ok) {
                    // The TypeError or OverflowError from the conversion is replaced by a
                    // RuntimeError that gives the position: (1, -2) passed as 'layer' reports
                    // 'layer[1]'.
                    PyErr_Clear();
                    PyErr_Format(PyExc_RuntimeError, "Error converting '%s[%zu]' to positive integer.", name,
                                 static_cast<std::size_t>(i));
                    return false;
                }
            }
            layer = zolt::Layer{values[0], values[1]};
            return true;
        }
    }
    PyErr_Format(PyExc_TypeError, layer_type_message, name);
    return false;
}

PyObject* layer_to_tuple(const zolt::Layer& layer) {
    // The format code k reads an unsigned long from the variable arguments, so the 32-bit fields
    // have to be widened explicitly.
    return Py_BuildValue("(kk)", static_cast<unsigned long>(layer.layer), static_cast<unsigned long>(layer.datatype));
}

bool parse_color(PyObject* object, zolt::Color& color) {
    // Starts as opaque white, so a colour given without alpha keeps 255 there. The caller's colour
    // is written only after all the digits or components have passed.
    zolt::Color result{255, 255, 255, 255};
    if (object && PyUnicode_Check(object)) {
        std::string text;
        if (!str_utf8(object, text)) return false;
        std::string_view digits(text);
        if (!digits.empty() && digits.front() == '#') digits.remove_prefix(1);
        // Counts UTF-8 bytes after the optional '#'. The index in the error below is counted the
        // same way: "#12g" reports color[2].
        std::size_t n = digits.size();
        if (n != 3 && n != 4 && n != 6 && n != 8) {
            PyErr_SetString(PyExc_ValueError,
                            "String length invalid: 'color' format must match one of 'RGB', 'RGBA', 'RRGGBB', or "
                            "'RRGGBBAA' (3, 4, 6 or 8 hexadecimal digits) with an optional '#' prefix.");
            return false;
        }
        int values[8];
        for (std::size_t i = 0; i < n; ++i) {
            values[i] = hex_digit(digits[i]);
            if (values[i] < 0) {
                PyErr_Format(PyExc_ValueError,
                             "Character 'color[%d]' is not a valid hexadecimal digit (0-9, a-f, A-F).",
                             static_cast<int>(i));
                return false;
            }
        }
        if (n <= 4) {
            // One digit stands for itself doubled, and 17 * v equals 16 * v + v. "f80" gives 255,
            // 136, 0.
            for (std::size_t i = 0; i < n; ++i) result[i] = static_cast<std::uint8_t>(17 * values[i]);
        } else {
            // Two digits make one component, high digit first: "1e90ff" gives 30, 144, 255, and an
            // eight-digit string also sets alpha.
            for (std::size_t i = 0; i < n / 2; ++i)
                result[i] = static_cast<std::uint8_t>(16 * values[2 * i] + values[2 * i + 1]);
        }
        color = result;
        return true;
    }
    if (object && PySequence_Check(object)) {
        Py_ssize_t size = PySequence_Size(object);
        if (size < 0) return false;
        if (size != 3 && size != 4) {
            PyErr_SetString(PyExc_ValueError, "Tuple 'color' must have 3 (RGB) of 4 (RGBA) color components.");
            return false;
        }
        for (Py_ssize_t i = 0; i < size; ++i) {
            PyRef item(PySequence_GetItem(object, i));
            if (!item) return false;
            // 256 marks a component as invalid. Items that are not ints keep it, and ints that are
            // negative or too large for the conversion are set back to it, so these cases share
            // the range error below.
            unsigned long value = 256;
            if (PyLong_Check(item.borrow())) {
                value = PyLong_AsUnsignedLong(item.borrow());
                if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
                    PyErr_Clear();
                    value = 256;
                }
            }
            item.reset();
            if (value > 255) {
                PyErr_Format(PyExc_ValueError, "Component 'color[%d]' outside valid range [0-255].",
                             static_cast<int>(i));
                return false;
            }
            result[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
        }
        color = result;
        return true;
    }
    PyErr_SetString(PyExc_ValueError, "Argument 'color' must be a color string or tuple.");
    return false;
}

}  // namespace quarvane

// The Python type MaskSpec: constructor, attributes, number protocol, parse and format.
#include "python/technology/mask_spec_object.h"

#include <cmath>
#include <map>
#include <set>
#include <string>

#include "core/technology/mask_parser.h"
#include "store/mask_spec_forms.h"
#include "python/base/converters.h"
#include "python/technology/layer_spec_object.h"
#include "python/base/module_state.h"
#include "python/base/module_table.h"
#include "python/base/py_ref.h"
#include "python/base/whole_copy.h"
#include "python/base/wrapper_registry.h"

namespace quarvane {

namespace {

const char operation_message[] = "Argument 'operation' must be one of '+', '*', '-', or '^'.";
// Used when a value is neither a single mask nor iterable. items_message is for an iterable that
// holds an unusable element.
const char operands_message[] = "Operands must be either a layer, a MaskSpec, or an iterable of those.";
const char items_message[] = "All items in 'operands' must be MaskSpec instances or layers.";
const char binary_message[] = "Operation can only be performed between MaskSpec instances and layers.";
const char dilation_message[] = "Dilation operation can only be performed between MaskSpec instances and a number.";
const char technology_message[] = "Argument 'technology' must be a Technology instance.";

// Database lengths stay within ±2^62.
constexpr double max_database = 4611686018427387904.0;

// The NaN and infinity test and the inclusive bound come before the conversion to a 64-bit
// integer, whose result would not be defined for such values. 2^62 itself is accepted and still
// fits in 64 signed bits.
bool finite_length(double scaled, const char* name) {
    if (std::isfinite(scaled) && std::fabs(scaled) <= max_database) return true;
    PyErr_Format(PyExc_ValueError, "Argument '%s' must be a finite length within the database range.", name);
    return false;
}

// A complex number or a sequence of exactly two numbers.
bool vector2_from_python(PyObject* object, const char* name, bool required, double out[2]) {
    // A missing or None value that is not required leaves (0, 0) and succeeds. After a failure the
    // first element may already hold a converted number, so callers must not use the output then.
    out[0] = out[1] = 0.0;
    if (!object || object == Py_None) {
        if (!required) return true;
        PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", name);
        return false;
    }
    // A complex value supplies both coordinates: 3+4j gives x = 3 and y = 4.
    if (PyComplex_Check(object)) {
        out[0] = PyComplex_RealAsDouble(object);
        out[1] = PyComplex_ImagAsDouble(object);
        return !PyErr_Occurred();
    }
    // Strings are sequences as well, but they are kept out here and get the TypeError at the end.
    if (PySequence_Check(object) && !PyUnicode_Check(object)) {
        Py_ssize_t size = PySequence_Size(object);
        if (size < 0) return false;
        if (size == 2) {
            for (Py_ssize_t i = 0; i < 2; ++i) {
                PyRef item(PySequence_GetItem(object, i));
                if (!item) return false;
                double value = PyFloat_AsDouble(item.borrow());
                item.reset();
                // -1.0 is an ordinary coordinate as well as PyFloat_AsDouble's error value, so the
                // pending exception decides. That exception is replaced by one that names the
                // failing item.
                if (value == -1.0 && PyErr_Occurred()) {
                    PyErr_Clear();
                    PyErr_Format(PyExc_RuntimeError, "Error parsing item '%s[%zu]'.", name,
                                 static_cast<std::size_t>(i));
                    return false;
                }
                out[i] = value;
            }
            return true;
        }
    }
    PyErr_Format(PyExc_TypeError, "'%s' must be a sequence of %zu numbers.", name, static_cast<std::size_t>(2));
    return false;
}

bool translation_from_python(PyObject* object, bool required, std::int64_t out[2]) {
    double values[2];
    if (!vector2_from_python(object, "translation", required, values)) return false;
    for (int i = 0; i < 2; ++i) {
        double scaled = in_database_units(values[i]);
        // Has to pass before llround, which has no defined result for a value outside the 64-bit
        // range.
        if (!finite_length(scaled, "translation")) return false;
        out[i] = std::llround(scaled);
    }
    return true;
}

bool operation_from_text(const char* text, std::int32_t& operation) {
    // Accepts exactly one character, so "" and "++" are both refused. Testing text[0] first keeps
    // text[1] from being read past the end of an empty string.
    if (text[0] == '\0' || text[1] != '\0' || !zolt::mask_operation_from_char(text[0], operation)) {
        PyErr_SetString(PyExc_ValueError, operation_message);
        return false;
    }
    return true;
}

bool mask_operands_from_python(PyObject* value, std::vector<zolt::MaskSpec>& list) {
    list.clear();
    zolt::MaskSpec single;
    // The single-mask reading goes first, so (1, 0) is one layer and not an iterable of two items.
    // ((1, 0), (2, 0)) fails as a layer because its items are not ints, and is then read below as
    // two layers.
    if (mask_spec_from_python(value, single)) {
        list.push_back(std::move(single));
        return true;
    }
    // The failed attempt left an exception set. It must be cleared before the iteration calls, or
    // the check after the loop would take it for an iteration error.
    PyErr_Clear();
    PyRef iterator(PyObject_GetIter(value));
    if (!iterator) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, operands_message);
        return false;
    }
    // The loop ends on a null item, which means either the end or an error raised by the iterator;
    // the check after the loop tells them apart. An empty iterable is accepted and gives an empty
    // list.
    while (PyRef item{PyIter_Next(iterator.borrow())}) {
        zolt::MaskSpec mask;
        bool ok = mask_spec_from_python(item.borrow(), mask);
        item.reset();
        if (!ok) {
            iterator.reset();
            list.clear();
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, items_message);
            return false;
        }
        list.push_back(std::move(mask));
    }
    iterator.reset();
    // An exception raised by the iterator itself is passed on unchanged, unlike the conversion
    // errors above, which are replaced by fixed messages.
    if (PyErr_Occurred()) {
        list.clear();
        return false;
    }
    return true;
}

PyObject* mask_spec_list_to_python(const std::vector<zolt::MaskSpec>& list) {
    // Each list element wraps its own copy of the operand. Editing an element, or appending to the
    // list, leaves the mask unchanged; the list has to be assigned back to the attribute.
    return list_of_items(list.size(),
                         [&](std::size_t i) { return wrap_mask_spec(std::make_shared<zolt::MaskSpec>(list[i])); });
}

// A new Python mask around `mask`, after the depth check.
PyObject* new_mask_object(zolt::MaskSpec&& mask) {
    // Checks the depth before the mask is moved into shared storage, so a mask nested too deeply
    // never becomes a Python object here.
    if (!check_mask_depth(mask)) return nullptr;
    return guarded(nullptr, [&] { return wrap_mask_spec(std::make_shared<zolt::MaskSpec>(std::move(mask))); });
}

// ---- Constructor and attributes -----------------------------------------------------------

int mask_spec_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"operand1", "operand2", "operation", "dilation", "translation", nullptr};
    PyObject* first_object = nullptr;
    PyObject* second_object = nullptr;
    const char* operation_text = nullptr;
    double dilation = 0.0;
    PyObject* translation_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|OOsdO:MaskSpec", const_cast<char**>(keywords), &first_object,
                                     &second_object, &operation_text, &dilation, &translation_object))
        return -1;
    // The operation text is checked before the operands are looked at, so a bad one fails even
    // when both operands are missing.
    std::int32_t operation = zolt::Union;
    if (operation_text && !operation_from_text(operation_text, operation)) return -1;
    bool none1 = !first_object || first_object == Py_None;
    bool none2 = !second_object || second_object == Py_None;
    // Building the operand lists and the mask allocates memory and may throw, so the work runs
    // inside guarded, with -1 as the result on failure.
    return guarded(-1, [&] {
        // Without operands the object gets a default-constructed mask.
        if (none1 && none2) {
            set_core<MaskSpecObject>(self, std::make_shared<zolt::MaskSpec>());
            return 0;
        }
        std::vector<zolt::MaskSpec> first, second;
        if (!none1 && !mask_operands_from_python(first_object, first)) return -1;
        if (!none2 && !mask_operands_from_python(second_object, second)) return -1;
        double scaled = in_database_units(dilation);
        if (!finite_length(scaled, "dilation")) return -1;
        std::int64_t translation[2];
        // The translation is not required here, so a missing value and None both give (0, 0). The
        // attribute's setter asks for a value instead.
        if (!translation_from_python(translation_object, false, translation)) return -1;
        auto mask = std::make_shared<zolt::MaskSpec>(std::move(first), std::move(second), operation,
                                                     static_cast<std::int64_t>(scaled), translation[0],
                                                     translation[1]);
        // set_core comes after the depth check, so a rejected mask does not reach the object and
        // an earlier core stays in place.
        if (!check_mask_depth(*mask)) return -1;
        set_core<MaskSpecObject>(self, std::move(mask));
        return 0;
    });
}

// Which selects the operand at compile time, so one body serves operand1 and operand2. The
// returned list is new on each read.
template <int Which>
PyObject* mask_spec_operand_get(PyObject* self, void*) {
    auto* mask = core_of<MaskSpecObject>(self);
    if (!mask) return nullptr;
    return mask_spec_list_to_python(Which == 1 ? mask->operand1 : mask->operand2);
}

template <int Which>
int mask_spec_operand_set(PyObject* self, PyObject* value, void*) {
    auto* mask = core_of<MaskSpecObject>(self);
    if (!mask || refuse_deletion(value, Which == 1 ? "operand1" : "operand2")) return -1;
    std::vector<zolt::MaskSpec> list;
    if (!mask_operands_from_python(value, list)) return -1;
    // The edit is made on a copy, which is normalized and checked for depth before it replaces the
    // mask. A rejected operand therefore leaves the mask as it was. Assigning a mask to its own
    // operand works too, because the list holds copies.
    zolt::MaskSpec edited(*mask);
    (Which == 1 ? edited.operand1 : edited.operand2) = std::move(list);
    edited.normalize();
    if (!check_mask_depth(edited)) return -1;
    *mask = std::move(edited);
    return 0;
}

PyObject* mask_spec_operation_get(PyObject* self, void*) {
    auto* mask = core_of<MaskSpecObject>(self);
    if (!mask) return nullptr;
    char c = zolt::mask_operation_char(mask->operation);
    return PyUnicode_FromStringAndSize(&c, 1);
}

int mask_spec_operation_set(PyObject* self, PyObject* value, void*) {
    auto* mask = core_of<MaskSpecObject>(self);
    if (!mask || refuse_deletion(value, "operation")) return -1;
    if (!PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "Argument 'operation' must be str, not %.200s.", Py_TYPE(value)->tp_name);
        return -1;
    }
    const char* text = PyUnicode_AsUTF8(value);
    if (!text) return -1;
    // Stays unset when the text is refused, and the setter returns before reading it, so the mask
    // keeps its old operation.
    std::int32_t operation;
    if (!operation_from_text(text, operation)) return -1;
    mask->operation = operation;
    // normalize also follows changes to the operands and the dilation, so code that adds another
    // way to change these fields should call it as well.
    mask->normalize();
    return 0;
}

PyObject* mask_spec_dilation_get(PyObject* self, void*) {
    auto* mask = core_of<MaskSpecObject>(self);
    return mask ? PyFloat_FromDouble(from_database_units(mask->dilation)) : nullptr;
}

int mask_spec_dilation_set(PyObject* self, PyObject* value, void*) {
    auto* mask = core_of<MaskSpecObject>(self);
    if (!mask || refuse_deletion(value, "dilation")) return -1;
    double dilation = PyFloat_AsDouble(value);
    // -1.0 is also a valid dilation, one that shrinks the mask, so only a pending exception marks
    // a failure.
    if (dilation == -1.0 && PyErr_Occurred()) return -1;
    double scaled = in_database_units(dilation);
    if (!finite_length(scaled, "dilation")) return -1;
    // The range check above has already refused values that llround could not represent.
    mask->dilation = std::llround(scaled);
    mask->normalize();
    return 0;
}

PyObject* mask_spec_translation_get(PyObject* self, void*) {
    auto* mask = core_of<MaskSpecObject>(self);
    if (!mask) return nullptr;
    // Stored integers count steps of 0.00001, so 150000 is returned as 1.5. The result is a
    // separate array, and changing its elements does not move the mask.
    return pair_to_array(static_cast<double>(mask->translation[0]) * 0.00001,
                         static_cast<double>(mask->translation[1]) * 0.00001);
}

int mask_spec_translation_set(PyObject* self, PyObject* value, void*) {
    auto* mask = core_of<MaskSpecObject>(self);
    if (!mask || refuse_deletion(value, "translation")) return -1;
    std::int64_t translation[2];
    // Both coordinates are converted into a local first, so a bad second one does not leave the
    // mask half moved. None is refused here with a TypeError.
    if (!translation_from_python(value, true, translation)) return -1;
    mask->translation[0] = translation[0];
    mask->translation[1] = translation[1];
    return 0;
}

PyObject* mask_spec_layer_get(PyObject* self, void*) {
    auto* mask = core_of<MaskSpecObject>(self);
    if (!mask) return nullptr;
    // Only a mask that stands directly for a layer has one to report; the other kinds return None.
    if (mask->mask_type != zolt::LayerMask) Py_RETURN_NONE;
    return layer_to_tuple(mask->layer);
}

// ---- Methods ------------------------------------------------------------------------------

constexpr auto mask_spec_copy = whole_copy<
    MaskSpecObject,
    [](zolt::MaskSpec& mask, zolt::CopyMemo& memo) { return zolt::MaskSpec::deep_copy(mask, memo); }, wrap_mask_spec>;

// Built on the copy function above, so __deepcopy__ duplicates the mask in the same way as copy().
constexpr auto mask_spec_deepcopy = deepcopy_by_copy<mask_spec_copy>;

PyObject* layer_set_to_python(const std::set<zolt::Layer>& layers) {
    PyRef result(PySet_New(nullptr));
    if (!result) return nullptr;
    for (const auto& layer : layers) {
        PyRef item(layer_to_tuple(layer));
        // PySet_Add takes its own reference, so the tuple is released at the end of each pass. On
        // failure the partly filled set is released by its PyRef.
        if (!item || PySet_Add(result.borrow(), item.borrow()) < 0) return nullptr;
    }
    return result.release();
}

PyObject* mask_spec_get_layers(PyObject* self, PyObject*) {
    auto* mask = core_of<MaskSpecObject>(self);
    if (!mask) return nullptr;
    // The set merges repeated layers, so a layer used in several sub-masks is listed once.
    std::set<zolt::Layer> layers;
    zolt::collect_mask_layers(*mask, layers);
    return layer_set_to_python(layers);
}

PyObject* mask_spec_uses_translation(PyObject* self, PyObject*) {
    auto* mask = core_of<MaskSpecObject>(self);
    if (!mask) return nullptr;
    return PyBool_FromLong(mask->uses_translation());
}

// A technology argument: a Technology (new reference), or the configured default for None.
PyObject* technology_argument(PyObject* technology) {
    if (technology && technology != Py_None) {
        // Subclasses of Technology pass too. Any other object is an error; it does not fall back
        // to the default.
        if (!PyObject_TypeCheck(technology, &technology_type)) {
            PyErr_SetString(PyExc_TypeError, technology_message);
            return nullptr;
        }
        // Makes this branch return an owned reference, as the default branch does, so callers
        // release the result in the same way whichever was taken.
        Py_INCREF(technology);
        return technology;
    }
    return config_default_technology();
}

PyObject* mask_spec_parse(PyObject*, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"expression", "technology", nullptr};
    const char* text = nullptr;
    PyObject* technology = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "s|O:parse", const_cast<char**>(keywords), &text, &technology))
        return nullptr;
    std::string_view expression(text);
    // The default technology is only needed (and only installed) when the text names layers.
    PyRef owner;
    bool explicit_technology = technology && technology != Py_None;
    // Layer names are written in quotes, so a quote character shows that a technology is needed.
    // "(1, 0) + (2, 0)" has none and leaves the default technology alone, while "'core' * (1, 0)"
    // looks it up. A technology that was passed explicitly is type-checked in either case.
    if (explicit_technology || expression.find_first_of("'\"") != std::string_view::npos) {
        owner.reset(technology_argument(technology));
        if (!owner) return nullptr;
    }
    zolt::ErrorHandler error;
    zolt::MaskSpec mask;
    {
        // The inner block ends the parser's life before the error is raised or the mask is
        // wrapped. Whatever is needed later is copied into error or built into mask first.
        zolt::MaskExpressionParser parser;
        zolt::parse_mask_expression(parser, expression, owner ? technology_core_of(owner.borrow()) : nullptr);
        // The technology can go at this point: it was needed for the parsing, and build_mask_spec
        // works from the parsed tree alone.
        owner.reset();
        if (parser.status.failed()) {
            error = parser.status;
        } else {
            // The root is dereferenced only after the status test, so a failed parse never reaches
            // this call. Building can still fail, and reports that through error.
            zolt::build_mask_spec(*parser.root, mask, error);
        }
    }
    if (raise_error_handler(error)) return nullptr;
    return new_mask_object(std::move(mask));
}

// One item of a layer-name key, kept in 32 bits.
bool key_item(PyObject* key, Py_ssize_t index, std::uint32_t& out) {
    PyRef item(PySequence_GetItem(key, index));
    // Stays false unless all the steps succeed, so a missing item, a wrong type, a negative number
    // and a failed comparison meet in one message. That message gives the position in the key, 0
    // or 1.
    bool ok = false;
    if (item && PyLong_Check(item.borrow())) {
        PyRef zero(PyLong_FromLong(0));
        int negative = zero ? PyObject_RichCompareBool(item.borrow(), zero.borrow(), Py_LT) : -1;
        // 0 means not negative; 1 (negative) and -1 (the comparison failed) both leave ok false.
        if (negative == 0) {
            unsigned long long value = PyLong_AsUnsignedLongLongMask(item.borrow());
            ok = !(value == static_cast<unsigned long long>(-1) && PyErr_Occurred());
            // Keeps the low 32 bits, as for layer arguments: 2^32 + 3 becomes 3.
            out = static_cast<std::uint32_t>(value);
        }
    }
    item.reset();
    if (!ok) {
        PyErr_Clear();
        PyErr_Format(PyExc_RuntimeError, "Error converting item %zu from layer sequence to positive integer.",
                     static_cast<std::size_t>(index));
    }
    return ok;
}

// The Python repr adds the quotes and escapes that a layer name has in an expression: the name
// core becomes 'core'. A name that contains a single quote may come out in double quotes, and
// mask_spec_parse looks for either kind.
bool repr_text(PyObject* object, std::string& out) {
    PyRef repr(PyObject_Repr(object));
    if (!repr) return false;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(repr.borrow(), &size);
    if (text) out.assign(text, static_cast<std::size_t>(size));
    return text != nullptr;
}

PyObject* mask_spec_format(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"layer_names", "technology", nullptr};
    PyObject* layer_names = nullptr;
    PyObject* technology = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|OO:format", const_cast<char**>(keywords), &layer_names,
                                     &technology))
        return nullptr;
    auto* mask = core_of<MaskSpecObject>(self);
    if (!mask) return nullptr;
    std::map<zolt::Layer, std::string> names;
    // A dictionary takes the place of the technology completely: the technology argument is then
    // not even type-checked. An empty dictionary also counts as given, so it yields no names and
    // does not fall back to the default technology.
    if (layer_names && layer_names != Py_None) {
        if (!PyDict_Check(layer_names)) {
            PyErr_SetString(PyExc_TypeError, "Argument 'layer_names' must be a dictionary.");
            return nullptr;
        }
        PyObject *key, *value;
        Py_ssize_t position = 0;
        // PyDict_Next gives borrowed references, so key and value are not released here.
        while (PyDict_Next(layer_names, &position, &key, &value)) {
            if (!PySequence_Check(key) || PySequence_Size(key) != 2 || !PyUnicode_Check(value)) {
                // PySequence_Size returns -1 with its own exception when it fails; that is cleared
                // so that the TypeError below is the one reported.
                PyErr_Clear();
                PyErr_SetString(PyExc_TypeError,
                                "Argument 'layer_names' must be a dictionary mapping layer tuples to strings.");
                return nullptr;
            }
            zolt::Layer layer;
            if (!key_item(key, 0, layer.layer) || !key_item(key, 1, layer.datatype)) return nullptr;
            // Different keys can become the same layer once their items are cut to 32 bits, such
            // as (1, 0) and (2^32 + 1, 0). The first one met keeps its name.
            if (names.count(layer)) continue;
            std::string text;
            if (!repr_text(value, text)) return nullptr;
            names.emplace(layer, std::move(text));
        }
    } else {
        std::vector<std::pair<std::string, zolt::Layer>> layers;
        {
            // The reference lives in this inner block only. The names are copied into layers, so
            // the loop below does not depend on the technology staying alive.
            PyRef owner(technology_argument(technology));
            if (!owner) return nullptr;
            const zolt::Technology* core = technology_core_of(owner.borrow());
            if (core) layers = zolt::technology_layer_list(*core);
        }
        for (const auto& [name, layer] : layers) {
            // When several names stand for the same layer, the first in the technology's list is
            // used.
            if (names.count(layer)) continue;
            // Names are stored as bytes, so they are decoded first to give repr_text a str to
            // quote. Invalid bytes become replacement characters and do not raise.
            PyRef text_object(PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "replace"));
            if (!text_object) return nullptr;
            std::string text;
            if (!repr_text(text_object.borrow(), text)) return nullptr;
            names.emplace(layer, std::move(text));
        }
    }
    std::string out = mask->print(names, false, false);
    return PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "replace");
}

// ---- Number protocol ----------------------------------------------------------------------

// Right operand first, then left, as the operators convert them.
bool binary_operands(PyObject* left, PyObject* right, zolt::MaskSpec& a, zolt::MaskSpec& b) {
    // Either side may be a plain layer, because Python also calls this type's slot when the mask
    // is on the right: in (1, 0) + mask the left operand arrives as a tuple. Once converted, a and
    // b are copies, so the operators do not change their operands.
    if (mask_spec_from_python(right, b) && mask_spec_from_python(left, a)) return true;
    PyErr_Clear();
    // Raises instead of returning NotImplemented, so a failed conversion ends the operation here
    // and Python does not try the other operand's own method.
    PyErr_SetString(PyExc_RuntimeError, binary_message);
    return false;
}

template <std::int32_t Operation>
PyObject* mask_spec_combine(PyObject* left, PyObject* right) {
    zolt::MaskSpec a, b;
    if (!binary_operands(left, right, a, b)) return nullptr;
    return guarded(nullptr, [&]() -> PyObject* {
        // Difference has its own core function; the other three operations share mask_combine,
        // which receives the operation as an argument. Both results go through the depth check in
        // new_mask_object.
        if (Operation == zolt::Difference) return new_mask_object(zolt::mask_subtract(a, b));
        return new_mask_object(zolt::mask_combine(a, b, Operation));
    });
}

PyObject* mask_spec_power(PyObject* base, PyObject* exponent, PyObject*) {
    zolt::MaskSpec a;
    // The base need not be a mask: 2 ** mask arrives here with 2 as the base, which is not a layer
    // either, so it gives the dilation message.
    if (!mask_spec_from_python(base, a)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, dilation_message);
        return nullptr;
    }
    double d = PyFloat_AsDouble(exponent);
    // mask ** -1 is valid and shrinks the mask, so -1.0 alone does not signal a failure.
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, dilation_message);
        return nullptr;
    }
    double scaled = in_database_units(d);
    if (!finite_length(scaled, "dilation")) return nullptr;
    return guarded(nullptr, [&] { return new_mask_object(zolt::mask_dilate(a, static_cast<std::int64_t>(scaled))); });
}

PyObject* mask_spec_negative(PyObject* self) {
    auto* mask = core_of<MaskSpecObject>(self);
    if (!mask) return nullptr;
    // Unary minus builds a new inverted mask and leaves the operand as it is.
    return guarded(nullptr, [&] { return new_mask_object(zolt::invert_mask_spec(*mask)); });
}

// Starts from zeroed slots, so the unlisted operators stay unsupported. The in-place slots are
// among them, which makes "a += b" fall back to nb_add and bind a new mask to a, leaving the old
// object unchanged.
PyNumberMethods mask_spec_number = [] {
    PyNumberMethods n = {};
    n.nb_add = mask_spec_combine<zolt::Union>;
    n.nb_subtract = mask_spec_combine<zolt::Difference>;
    n.nb_multiply = mask_spec_combine<zolt::Intersection>;
    n.nb_power = mask_spec_power;
    n.nb_negative = mask_spec_negative;
    n.nb_xor = mask_spec_combine<zolt::SymmetricDifference>;
    return n;
}();

// The layer entry has a null setter, which makes the interpreter refuse assignment and deletion.
// The entry with a null name ends the table and must stay last.
PyGetSetDef mask_spec_getset[] = {
    {"operand1", mask_spec_operand_get<1>, mask_spec_operand_set<1>, "list[MaskSpec]: First operand for this mask.",
     nullptr},
    {"operand2", mask_spec_operand_get<2>, mask_spec_operand_set<2>,
     "list[MaskSpec]: Second operand for this mask.", nullptr},
    {"operation", mask_spec_operation_get, mask_spec_operation_set,
     "Literal[\"+\", \"*\", \"-\", \"^\"]: Mask generation operation.", nullptr},
    {"dilation", mask_spec_dilation_get, mask_spec_dilation_set, "float: Mask dilation.", nullptr},
    {"translation", mask_spec_translation_get, mask_spec_translation_set, "ndarray: Mask translation.", nullptr},
    {"layer", mask_spec_layer_get, nullptr, "tuple[int, int] | None: Mask layer (read only).", nullptr},
    QUARVANE_SPEC_COMMON_GETSET(MaskSpecObject),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// parse is marked METH_STATIC, so it is called on the type without an instance and receives no
// self. The functions that take keywords are cast because they have one parameter more than
// PyCFunction.
PyMethodDef mask_spec_methods[] = {
    {"copy", mask_spec_copy, METH_NOARGS,
     "copy($self)\n--\n\nCreate a copy of this mask specification.\n\nReturns:\n    MaskSpec: New copy."},
    {"__copy__", mask_spec_copy, METH_NOARGS, "__copy__($self)\n--\n\nCreate a copy of this mask specification."},
    {"__deepcopy__", (PyCFunction)(void (*)(void))mask_spec_deepcopy, METH_VARARGS | METH_KEYWORDS,
     "__deepcopy__($self, memo)\n--\n\nCreate a copy of this mask specification."},
    {"get_layers", mask_spec_get_layers, METH_NOARGS,
     "get_layers($self)\n--\n\nGet the set of all layers referenced by this mask specification.\n\n"
     "Returns:\n    set[tuple[int, int]]: Layers used by the mask."},
    {"uses_translation", mask_spec_uses_translation, METH_NOARGS,
     "uses_translation($self)\n--\n\nCheck whether this mask or sub-masks use any translation.\n\n"
     "Returns:\n    bool: True when a translation is used."},
    {"format", (PyCFunction)(void (*)(void))mask_spec_format, METH_VARARGS | METH_KEYWORDS,
     "format($self, layer_names=None, technology=None)\n--\n\nFormat this mask as an expression.\n\n"
     "Args:\n    layer_names: Dictionary mapping layer tuples to names.\n"
     "    technology: Technology whose layer names are used when 'layer_names' is not given\n"
     "      (default: the configured default technology).\n\n"
     "Returns:\n    str: Mask expression."},
    {"parse", (PyCFunction)(void (*)(void))mask_spec_parse, METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "parse(expression, technology=None)\n--\n\nCreate a mask specification from an expression.\n\n"
     "Expressions combine layers, written as '(layer, datatype)' tuples or quoted layer names of\n"
     "the technology, with the operators '+' (union), '*' (intersection), '-' (difference),\n"
     "'^' (symmetric difference), a prefix '-' (inversion within the bounds '()'), '**d'\n"
     "(dilation by d) and '@(x, y)' (translation).\n\n"
     "Args:\n    expression: Mask expression.\n"
     "    technology: Technology for layer names (default: the configured default technology).\n\n"
     "Returns:\n    MaskSpec: New mask specification."},
    {nullptr, nullptr, 0, nullptr},
};

// Constructed when the module is loaded; it ties the MaskSpecType tag to the function that wraps
// such a record.
WrapperRegistration registration(zolt::MaskSpecType, wrap_as<zolt::MaskSpec, wrap_mask_spec>);

}  // namespace

PyTypeObject mask_spec_type = [] {
    PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "quarvane.MaskSpec";
    t.tp_basicsize = sizeof(MaskSpecObject);
    // Py_TPFLAGS_BASETYPE is not set, so Python code cannot subclass this type.
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc =
        "MaskSpec(operand1=None, operand2=None, operation=\"+\", dilation=0, translation=(0, 0))\n--\n\n"
        "Mask specification.\n\n"
        "A mask is derived from layers: the union of the masks in 'operand1' is combined with the\n"
        "union of those in 'operand2' by the operation, then grown (or shrunk, for a negative value)\n"
        "by the dilation and moved by the translation. Without operands the mask stands for the\n"
        "bounds of the component.\n\n"
        "Args:\n"
        "    operand1: Layer, mask specification or iterable of those.\n"
        "    operand2: Layer, mask specification or iterable of those.\n"
        "    operation: One of '+' (union), '*' (intersection), '-' (difference) or '^'\n"
        "      (symmetric difference).\n"
        "    dilation: Dilation distance.\n"
        "    translation: Translation vector.";
    t.tp_new = generic_new<MaskSpecObject>;
    t.tp_dealloc = generic_dealloc<MaskSpecObject>;
    t.tp_init = mask_spec_init;
    t.tp_str = generic_str<MaskSpecObject>;
    t.tp_repr = generic_repr<MaskSpecObject>;
    // Masks can be changed through their setters and are compared by tp_richcompare, so hash()
    // raises TypeError and a mask cannot be a dictionary key or a set member.
    t.tp_hash = PyObject_HashNotImplemented;
    t.tp_richcompare = generic_richcompare<MaskSpecObject>;
    // The number table is referenced by address, so it needs static storage that lasts as long as
    // the type.
    t.tp_as_number = &mask_spec_number;
    t.tp_methods = mask_spec_methods;
    t.tp_getset = mask_spec_getset;
    return t;
}();

PyObject* wrap_mask_spec(const std::shared_ptr<zolt::MaskSpec>& mask) {
    // The new wrapper is given the caller's shared pointer, not a copy of the mask. Callers that
    // must not expose their own record make a new one first, as mask_spec_list_to_python does.
    return wrap_core<MaskSpecObject>(&mask_spec_type, mask);
}

bool mask_spec_from_python(PyObject* value, zolt::MaskSpec& mask) {
    if (value && PyObject_TypeCheck(value, &mask_spec_type)) {
        auto* core = core_of<MaskSpecObject>(value);
        if (!core) return false;
        // Copies the core, so the caller can move or edit the result without touching the Python
        // object it came from.
        mask = zolt::MaskSpec(*core);
        return true;
    }
    zolt::Layer layer;
    // Anything that is not a MaskSpec is read as a layer. A name is looked up in the default
    // technology, since none is passed, and None is refused. On failure the output mask is
    // untouched and an exception is pending, which callers may replace with their own.
    if (!layer_spec_layer_arg(value, nullptr, "layer", true, layer)) return false;
    mask = zolt::MaskSpec(layer);
    return true;
}

bool check_mask_depth(const zolt::MaskSpec& mask) {
    // The limit itself is allowed. The constructor, the operand setters and new_mask_object all
    // call this before they store or return a mask, and a new way of nesting masks should do the
    // same.
    if (zolt::mask_depth(mask) <= zolt::mask_max_depth) return true;
    PyErr_SetString(PyExc_RuntimeError, zolt::mask_too_deep_message().c_str());
    return false;
}

}  // namespace quarvane

// The Python type ExtrusionSpec: constructor, attributes, copies and medium look-up.
#include "python/technology/extrusion_spec_object.h"

#include <cmath>
#include <cstring>
#include <set>
#include <string>

#include "python/base/converters.h"
#include "python/technology/layer_spec_object.h"
#include "python/technology/mask_spec_object.h"
#include "python/base/module_table.h"
#include "python/base/py_ref.h"
#include "python/base/simvra_media.h"
#include "python/base/wrapper_registry.h"
#include "store/extrusion_spec_forms.h"

namespace quarvane {

namespace {

const char reference_message[] =
    "Argument 'reference' must be a coordinate value or one of 'top', 'middle', or 'bottom'.";

// This is 2 to the power 62, exactly representable as a double and half of the positive 64-bit
// range, so std::llround in to_database cannot overflow.
constexpr double max_database = 4611686018427387904.0;

// Converts a length to whole database units, refusing NaN, infinities and values beyond
// max_database with a ValueError that names the argument. `out` is written only on success.
bool to_database(double value, const char* name, std::int64_t& out) {
    double scaled = in_database_units(value);
    if (!(std::isfinite(scaled) && std::fabs(scaled) <= max_database)) {
        PyErr_Format(PyExc_ValueError, "Argument '%s' must be a finite length within the database range.", name);
        return false;
    }
    out = std::llround(scaled);
    return true;
}

// Accepts a complex number or a sequence of two numbers and writes them in database units. It does
// not compare the two; the constructor does that itself.
bool limits_from_python(PyObject* object, std::int64_t out[2]) {
    if (!object || object == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'limits' cannot be 'None'.");
        return false;
    }
    double values[2];
    // The real part is the first limit and the imaginary part the second, so 1+2j means the same
    // as (1, 2). This is tested first because a complex number is not a sequence.
    if (PyComplex_Check(object)) {
        values[0] = PyComplex_RealAsDouble(object);
        values[1] = PyComplex_ImagAsDouble(object);
    } else if (PySequence_Check(object) && !PyUnicode_Check(object) && PySequence_Size(object) == 2) {
        for (Py_ssize_t i = 0; i < 2; ++i) {
            PyRef item(PySequence_GetItem(object, i));
            if (!item) return false;
            values[i] = PyFloat_AsDouble(item.borrow());
            item.reset();
            // -1.0 is both PyFloat_AsDouble's error marker and a valid coordinate, so only a
            // pending exception tells them apart. The conversion error is then replaced by one
            // that names the item, such as 'limits[1]'.
            if (values[i] == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                PyErr_Format(PyExc_RuntimeError, "Error parsing item '%s[%zu]'.", "limits", static_cast<std::size_t>(i));
                return false;
            }
        }
    } else {
        // PySequence_Size may have raised while the condition above was tested; that exception is
        // dropped in favour of the TypeError. Text also ends up here, since a two-character string
        // would otherwise count as a pair.
        if (PyErr_Occurred()) PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "'%s' must be a sequence of %zu numbers.", "limits", static_cast<std::size_t>(2));
        return false;
    }
    return to_database(values[0], "limits", out[0]) && to_database(values[1], "limits", out[1]);
}

// A named position resolved against `spec`'s limits, or a coordinate.
bool reference_from_python(PyObject* object, const zolt::ExtrusionSpec& spec, std::int64_t& out) {
    // Names are matched exactly, including case, and turned into a coordinate at once using the
    // limits `spec` has now. The spec must therefore have its limits before this is called.
    if (PyUnicode_Check(object)) {
        // Null when the string cannot be encoded as UTF-8; the exception is already set.
        const char* text = PyUnicode_AsUTF8(object);
        if (!text) return false;
        if (std::strcmp(text, "bottom") == 0)
            out = spec.named_reference(zolt::ReferenceBottom);
        else if (std::strcmp(text, "middle") == 0)
            out = spec.named_reference(zolt::ReferenceMiddle);
        else if (std::strcmp(text, "top") == 0)
            out = spec.named_reference(zolt::ReferenceTop);
        else {
            PyErr_SetString(PyExc_ValueError, reference_message);
            return false;
        }
        return true;
    }
    // Anything but text must convert to a float. An object that does not keeps the TypeError
    // raised by PyFloat_AsDouble.
    double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) return false;
    return to_database(value, "reference", out);
}

// Builds a complete core spec in a local pointer and hands it to `self` as the last step. An error
// on the way, also when __init__ is called a second time, leaves the object with the core it had.
int extrusion_spec_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"mask_spec", "medium", "limits", "sidewall_angle", "reference", nullptr};
    PyObject* mask_object = nullptr;
    PyObject* medium_object = nullptr;
    PyObject* limits_object = nullptr;
    double angle = 0.0;
    PyObject* reference_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOO|dO:ExtrusionSpec", const_cast<char**>(keywords), &mask_object,
                                     &medium_object, &limits_object, &angle, &reference_object))
        return -1;
    std::int64_t limits[2];
    if (!limits_from_python(limits_object, limits)) return -1;
    // The comparison is made after rounding to database units, so two different limits that round
    // to the same unit are refused as well.
    if (!(limits[0] < limits[1])) {
        PyErr_SetString(PyExc_ValueError, "Inconsistent extrusion limits: 'limits[0]' must be less than 'limits[1]'.");
        return -1;
    }
    // The lambda's result becomes the return value of tp_init, and -1 is the value given back when
    // C++ code throws.
    return guarded(-1, [&] {
        std::shared_ptr<zolt::MaskSpec> mask;
        // None stands for a default-constructed mask. Unlike the mask_spec setter, the constructor
        // does not take a bare layer tuple.
        if (mask_object == Py_None) {
            mask = std::make_shared<zolt::MaskSpec>();
        } else if (PyObject_TypeCheck(mask_object, &mask_spec_type)) {
            // A MaskSpec object without a core is refused before its pointer is shared.
            if (!core_of<MaskSpecObject>(mask_object)) return -1;
            // The pointer is shared, not the contents copied, so later changes to that MaskSpec
            // also show in this extrusion.
            mask = reinterpret_cast<MaskSpecObject*>(mask_object)->core;
        } else {
            PyErr_SetString(PyExc_TypeError, "Argument 'mask_spec' must be an instance of MaskSpec.");
            return -1;
        }
        zolt::Media media = parse_media_by_classification(medium_object, "medium", false);
        // The media come back by value, so an error can be seen only through the pending
        // exception.
        if (PyErr_Occurred()) return -1;
        // The last argument is the reference. It starts at the upper limit, which is what the
        // documented default "top" means, and stays there when no reference is given.
        auto spec = std::make_shared<zolt::ExtrusionSpec>(std::move(mask), std::move(media), limits[0], limits[1],
                                                           angle, limits[1]);
        // The reference is read last because a name such as 'middle' needs the limits of the
        // finished spec. Writing straight into spec->reference does no harm on failure, as the
        // spec is still local.
        if (reference_object && !reference_from_python(reference_object, *spec, spec->reference)) return -1;
        set_core<ExtrusionSpecObject>(self, std::move(spec));
        return 0;
    });
}

// A missing mask is created and stored in the spec before wrapping. Wrapping a temporary one
// instead would lose the changes made through the returned object.
PyObject* extrusion_spec_mask_get(PyObject* self, void*) {
    auto* spec = core_of<ExtrusionSpecObject>(self);
    if (!spec) return nullptr;
    if (!spec->mask_spec) spec->mask_spec = std::make_shared<zolt::MaskSpec>();
    return wrap_mask_spec(spec->mask_spec);
}

// Takes a MaskSpec, whose core is then shared with this spec, or a layer, which is wrapped in a
// new mask. The old mask is replaced only after the value has been accepted.
int extrusion_spec_mask_set(PyObject* self, PyObject* value, void*) {
    auto* spec = core_of<ExtrusionSpecObject>(self);
    if (!spec || refuse_deletion(value, "mask_spec")) return -1;
    if (PyObject_TypeCheck(value, &mask_spec_type)) {
        if (!core_of<MaskSpecObject>(value)) return -1;
        spec->mask_spec = reinterpret_cast<MaskSpecObject*>(value)->core;
        return 0;
    }
    zolt::Layer layer;
    if (!layer_spec_layer_arg(value, nullptr, "mask_spec", true, layer)) {
        // The layer parser's error speaks only of layers, so it is replaced by a message that
        // names both accepted forms.
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "Argument 'mask_spec' must be either a layer tuple or an instance of MaskSpec.");
        return -1;
    }
    spec->mask_spec = std::make_shared<zolt::MaskSpec>(layer);
    return 0;
}

PyObject* extrusion_spec_medium_get(PyObject* self, void*) {
    auto* spec = core_of<ExtrusionSpecObject>(self);
    return spec ? media_by_classification_to_dict(spec->media) : nullptr;
}

// The value is parsed into a local first and moved in once no exception is pending, so a bad value
// leaves the current media unchanged.
int extrusion_spec_medium_set(PyObject* self, PyObject* value, void*) {
    auto* spec = core_of<ExtrusionSpecObject>(self);
    if (!spec || refuse_deletion(value, "medium")) return -1;
    zolt::Media media = parse_media_by_classification(value, "medium", false);
    if (PyErr_Occurred()) return -1;
    spec->media = std::move(media);
    return 0;
}

// The limits are stored as integers, so what is read back is the value rounded to the database
// grid and may differ slightly from what was assigned.
PyObject* extrusion_spec_limits_get(PyObject* self, void*) {
    auto* spec = core_of<ExtrusionSpecObject>(self);
    if (!spec) return nullptr;
    return pair_to_array(from_database_units(spec->limits[0]),
                         from_database_units(spec->limits[1]));
}

int extrusion_spec_limits_set(PyObject* self, PyObject* value, void*) {
    auto* spec = core_of<ExtrusionSpecObject>(self);
    if (!spec || refuse_deletion(value, "limits")) return -1;
    std::int64_t limits[2];
    if (!limits_from_python(value, limits)) return -1;
    // Both limits are converted before the spec is touched, so a bad second item cannot leave it
    // half updated.
    spec->set_limits(limits[0], limits[1]);
    return 0;
}

PyObject* extrusion_spec_angle_get(PyObject* self, void*) {
    auto* spec = core_of<ExtrusionSpecObject>(self);
    return spec ? PyFloat_FromDouble(spec->sidewall_angle) : nullptr;
}

// The angle is stored in degrees as given. As -1 is a valid angle, the error test also needs a
// pending exception.
int extrusion_spec_angle_set(PyObject* self, PyObject* value, void*) {
    auto* spec = core_of<ExtrusionSpecObject>(self);
    if (!spec || refuse_deletion(value, "sidewall_angle")) return -1;
    double angle = PyFloat_AsDouble(value);
    if (angle == -1.0 && PyErr_Occurred()) return -1;
    spec->sidewall_angle = angle;
    return 0;
}

// The setter stores just a coordinate, so a name returned here comes from reference_code() and not
// from a record of what was assigned. A reference that matches no name is returned as a float in
// user units.
PyObject* extrusion_spec_reference_get(PyObject* self, void*) {
    auto* spec = core_of<ExtrusionSpecObject>(self);
    if (!spec) return nullptr;
    switch (spec->reference_code()) {
        case zolt::ReferenceBottom: return PyUnicode_FromString("bottom");
        case zolt::ReferenceTop: return PyUnicode_FromString("top");
        case zolt::ReferenceMiddle: return PyUnicode_FromString("middle");
        default: return PyFloat_FromDouble(from_database_units(spec->reference));
    }
}

// A name is resolved against the limits at the moment of assignment. The result goes through a
// local so that an invalid value keeps the old reference.
int extrusion_spec_reference_set(PyObject* self, PyObject* value, void*) {
    auto* spec = core_of<ExtrusionSpecObject>(self);
    if (!spec || refuse_deletion(value, "reference")) return -1;
    std::int64_t reference;
    if (!reference_from_python(value, *spec, reference)) return -1;
    spec->reference = reference;
    return 0;
}

// Shared by copy(), __copy__ and __deepcopy__. The shallow form uses the C++ copy constructor, so
// the new spec points to the same mask and a change to that mask shows in both. The deep form
// copies the mask too.
PyObject* copy_of(zolt::ExtrusionSpec& spec, bool deep) {
    std::shared_ptr<zolt::ExtrusionSpec> copy;
    const bool ran = guarded_run([&] {
        if (deep) {
            // The memo lives for this one copy and is destroyed as soon as the copy is made;
            // nothing is remembered between calls.
            zolt::CopyMemo memo;
            copy = zolt::ExtrusionSpec::deep_copy(spec, memo);
            zolt::copy_memo_destroy(memo);
        } else {
            copy = std::make_shared<zolt::ExtrusionSpec>(spec);
        }
    });
    if (!ran) return nullptr;
    return wrap_extrusion_spec(copy);
}

PyObject* extrusion_spec_copy(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"deep", nullptr};
    int deep = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|p:copy", const_cast<char**>(keywords), &deep)) return nullptr;
    auto* spec = core_of<ExtrusionSpecObject>(self);
    return spec ? copy_of(*spec, deep != 0) : nullptr;
}

PyObject* extrusion_spec_shallow_copy(PyObject* self, PyObject*) {
    auto* spec = core_of<ExtrusionSpecObject>(self);
    return spec ? copy_of(*spec, false) : nullptr;
}

// Python passes its own memo dictionary, which is not read here; copy_of starts a new C++ memo for
// each call.
PyObject* extrusion_spec_deepcopy(PyObject* self, PyObject*, PyObject*) {
    auto* spec = core_of<ExtrusionSpecObject>(self);
    return spec ? copy_of(*spec, true) : nullptr;
}

PyObject* extrusion_spec_get_medium(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"classification", nullptr};
    const char* classification = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "s:get_medium", const_cast<char**>(keywords), &classification))
        return nullptr;
    auto* spec = core_of<ExtrusionSpecObject>(self);
    if (!spec) return nullptr;
    // Position in the spec's media: 0 is optical and 1 electrical. The branches below either set
    // it or return, so it is never read uninitialised.
    unsigned index;
    if (std::strcmp(classification, "optical") == 0)
        index = 0;
    else if (std::strcmp(classification, "electrical") == 0)
        index = 1;
    else {
        PyErr_SetString(PyExc_ValueError, "Argument 'classification' must be one of 'electrical' or 'optical'.");
        return nullptr;
    }
    auto medium = spec->media.get(index);
    // The cast gives null both for an empty slot and for a medium that is not backed by a solver
    // object; either is reported as not available. `simvra` points into the object held by
    // `medium`, so `medium` must stay in scope until the return.
    auto* simvra = dynamic_cast<SimvraBaseModel*>(medium.get());
    if (!simvra || !simvra->model()) {
        PyErr_Format(PyExc_RuntimeError, "Medium for classification '%s' is not available.", classification);
        return nullptr;
    }
    return simvra_model_object(simvra, true);
}

PyObject* extrusion_spec_mask_layers(PyObject* self, PyObject*) {
    auto* spec = core_of<ExtrusionSpecObject>(self);
    if (!spec) return nullptr;
    // The set removes duplicates, so a layer used several times in a mask expression is converted
    // only once. Without a mask the result is an empty Python set.
    std::set<zolt::Layer> layers;
    if (spec->mask_spec) zolt::collect_mask_layers(*spec->mask_spec, layers);
    PyRef result(PySet_New(nullptr));
    if (!result) return nullptr;
    for (const auto& layer : layers) {
        // PySet_Add takes its own reference, so each tuple is held in a PyRef that drops ours
        // after the insertion or on failure.
        PyRef item(layer_to_tuple(layer));
        if (!item || PySet_Add(result.borrow(), item.borrow()) < 0) return nullptr;
    }
    return result.release();
}

// Each row pairs a getter with its setter. Deleting an attribute calls the setter with a null
// value, which is why the setters call refuse_deletion before using it. The row of null pointers
// ends the table and must stay last.
PyGetSetDef extrusion_spec_getset[] = {
    {"mask_spec", extrusion_spec_mask_get, extrusion_spec_mask_set, "MaskSpec: Extrusion mask specification.",
     nullptr},
    {"medium", extrusion_spec_medium_get, extrusion_spec_medium_set,
     "MediumType | dict[Literal['optical', 'electrical'], MediumType]: Extrusion medium.", nullptr},
    {"limits", extrusion_spec_limits_get, extrusion_spec_limits_set, "ndarray: Extrusion limits.", nullptr},
    {"sidewall_angle", extrusion_spec_angle_get, extrusion_spec_angle_set,
     "float: Extrusion sidewall_angle (in degrees).", nullptr},
    {"reference", extrusion_spec_reference_get, extrusion_spec_reference_set,
     "Literal['top', 'bottom', 'middle'] | float: Extrusion reference position.", nullptr},
    QUARVANE_SPEC_COMMON_GETSET(ExtrusionSpecObject),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Functions flagged METH_KEYWORDS take three arguments and are cast through void (*)(void) to fit
// the two-argument PyCFunction type. The flag must match the function's real signature, since
// CPython picks the call form from it. The null row ends the table.
PyMethodDef extrusion_spec_methods[] = {
    {"copy", (PyCFunction)(void (*)(void))extrusion_spec_copy, METH_VARARGS | METH_KEYWORDS,
     "copy($self, deep=False)\n--\n\nCreate a copy of this extrusion specification.\n\n"
     "Args:\n    deep: Also copy the mask specification; a shallow copy shares it.\n\n"
     "Returns:\n    ExtrusionSpec: New copy."},
    {"__copy__", extrusion_spec_shallow_copy, METH_NOARGS, "__copy__($self)\n--\n\nShallow copy."},
    {"__deepcopy__", (PyCFunction)(void (*)(void))extrusion_spec_deepcopy, METH_VARARGS | METH_KEYWORDS,
     "__deepcopy__($self, memo)\n--\n\nDeep copy."},
    {"get_medium", (PyCFunction)(void (*)(void))extrusion_spec_get_medium, METH_VARARGS | METH_KEYWORDS,
     "get_medium($self, classification)\n--\n\nMedium used for a frequency classification.\n\n"
     "Args:\n    classification: 'optical' or 'electrical'.\n\nReturns:\n    Medium of the extruded solids."},
    {"extrude", (PyCFunction)(void (*)(void))extrusion_spec_extrude, METH_VARARGS | METH_KEYWORDS,
     "extrude($self, *structures, extrusion_tolerance=0, classification='optical')\n--\n\n"
     "Extrude planar structures according to this specification.\n\n"
     "The mask specification is not applied: the structures are extruded as given.\n\n"
     "Args:\n    *structures: Planar structures, or iterators over planar structures.\n"
     "    extrusion_tolerance (float): Tolerance of the extrusion of sloped walls; 0 for the\n"
     "      configured tolerance.\n"
     "    classification: 'optical' or 'electrical'.\n\n"
     "Returns:\n    list[Extruded | Polyhedron]: Extruded solids."},
    {"mask_layers", extrusion_spec_mask_layers, METH_NOARGS,
     "mask_layers($self)\n--\n\nSet of layers used by the mask specification.\n\nReturns:\n    set[tuple[int, int]]"},
    {nullptr, nullptr, 0, nullptr},
};

// Its constructor runs during static initialisation, so the wrapper for ExtrusionSpecType is
// registered when the module is loaded, without an explicit call.
WrapperRegistration registration(zolt::ExtrusionSpecType, wrap_as<zolt::ExtrusionSpec, wrap_extrusion_spec>);

}  // namespace

// The lambda fills a zeroed type object by field name, so the order of PyTypeObject's members does
// not matter. Slots left at zero are for PyType_Ready to inherit or complete, which has to run
// before the type is used.
PyTypeObject extrusion_spec_type = [] {
    PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "quarvane.ExtrusionSpec";
    t.tp_basicsize = sizeof(ExtrusionSpecObject);
    // Without Py_TPFLAGS_BASETYPE, Python code cannot derive a class from this type.
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc =
        "ExtrusionSpec(mask_spec, medium, limits, sidewall_angle=0, reference=\"top\")\n--\n\n"
        "Extrusion specification.\n\n"
        "Args:\n"
        "    mask_spec: Mask specification of the extruded area (None for the component bounds).\n"
        "    medium: Medium of the extruded solids, or a dictionary with keys 'optical' and\n"
        "      'electrical'.\n"
        "    limits: Lower and upper extrusion limits.\n"
        "    sidewall_angle: Sidewall angle in degrees; positive angles widen the solid below\n"
        "      the reference.\n"
        "    reference: Height where the outline is kept: 'top', 'middle', 'bottom' or a\n"
        "      coordinate.";
    // Creation and initialisation are separate steps: __new__ alone does not run
    // extrusion_spec_init, so methods test the result of core_of before using it.
    t.tp_new = generic_new<ExtrusionSpecObject>;
    t.tp_dealloc = generic_dealloc<ExtrusionSpecObject>;
    t.tp_init = extrusion_spec_init;
    t.tp_str = generic_str<ExtrusionSpecObject>;
    t.tp_repr = generic_repr<ExtrusionSpecObject>;
    // Specs are mutable and have their own comparison, so a hash could change while the object
    // sits in a set or dictionary. hash() therefore raises a TypeError.
    t.tp_hash = PyObject_HashNotImplemented;
    t.tp_richcompare = generic_richcompare<ExtrusionSpecObject>;
    t.tp_methods = extrusion_spec_methods;
    t.tp_getset = extrusion_spec_getset;
    return t;
}();

PyObject* wrap_extrusion_spec(const std::shared_ptr<zolt::ExtrusionSpec>& spec) {
    return wrap_core<ExtrusionSpecObject>(&extrusion_spec_type, spec);
}

}  // namespace quarvane

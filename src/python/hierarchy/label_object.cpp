// The Python type Label.
#include "python/hierarchy/label_object.h"

#include <new>

#include "core/base/copy_memo.h"
#include "python/base/converters.h"
#include "python/base/module_table.h"
#include "python/hierarchy/placement_attributes.h"
#include "python/hierarchy/placement_methods.h"
#include "python/base/py_ref.h"
#include "python/base/whole_copy.h"
#include "python/base/wrapper_registry.h"

namespace quarvane {

namespace {

const char* anchor_message = "Argument 'anchor' must be one of 'NW', 'N', 'NE', 'W', 'O', 'E', 'SW', 'S', 'SE'.";

bool parse_anchor(const char* text, std::int32_t& code) {
    if (zolt::anchor_from_name(text, code)) return true;
    PyErr_SetString(PyExc_ValueError, anchor_message);
    return false;
}

int label_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"text", "origin", "anchor", "rotation", "scaling", "x_reflection", nullptr};
    const char* text = "";
    PyObject* origin_object = nullptr;
    const char* anchor_text = nullptr;
    double rotation = 0.0, scaling = 1.0;
    int x_reflection = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|sOsddp:Label", const_cast<char**>(keywords), &text, &origin_object,
                                     &anchor_text, &rotation, &scaling, &x_reflection))
        return -1;
    if (!finite_number(rotation, "rotation") || !finite_number(scaling, "scaling")) return -1;
    zolt::IntVector origin;
    if (!parse_database_point(origin_object, "origin", false, origin)) return -1;
    std::int32_t anchor = zolt::AnchorNW;
    if (anchor_text && !parse_anchor(anchor_text, anchor)) return -1;
    const bool ran = guarded_run([&] {
        set_core<LabelObject>(self,
                              std::make_shared<zolt::Label>(text, origin, anchor, rotation, scaling, x_reflection != 0));
    });
    if (!ran) return -1;
    return 0;
}

int refuse_deletion(PyObject* value, const char* name) {
    if (value) return 0;
    PyErr_Format(PyExc_TypeError, "Attribute '%s' cannot be deleted.", name);
    return -1;
}

PyObject* label_text_get(PyObject* self, void*) {
    auto* label = core_of<LabelObject>(self);
    if (!label) return nullptr;
    return text_before_nul_to_python(label->text);
}

int label_text_set(PyObject* self, PyObject* value, void*) {
    auto label = placement_share<LabelObject>(self);
    if (!label || refuse_deletion(value, "text")) return -1;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    if (!text) return -1;
    label->text.assign(text, static_cast<std::size_t>(size));
    return 0;
}

PyObject* label_anchor_get(PyObject* self, void*) {
    auto* label = core_of<LabelObject>(self);
    return label ? PyUnicode_FromString(zolt::anchor_name(label->anchor)) : nullptr;
}

int label_anchor_set(PyObject* self, PyObject* value, void*) {
    auto label = placement_share<LabelObject>(self);
    if (!label || refuse_deletion(value, "anchor")) return -1;
    const char* text = PyUnicode_AsUTF8(value);
    std::int32_t anchor = 0;
    if (!text || !parse_anchor(text, anchor)) return -1;
    label->anchor = anchor;
    return 0;
}

PyObject* label_copy(PyObject* self, PyObject*) {
    auto label = placement_share<LabelObject>(self);
    if (!label) return nullptr;
    zolt::CopyMemo memo;
    std::shared_ptr<zolt::Label> copy;
    if (!guarded_run([&] { copy = zolt::Label::copy(label, memo); })) return nullptr;
    zolt::copy_memo_destroy(memo);
    return wrap_label(copy);
}

constexpr auto label_deepcopy = deepcopy_by_copy<label_copy>;

PyGetSetDef label_getset[] = {
    // Table order: properties first, then _id.
    {"properties", object_properties_get<LabelObject>, object_properties_set<LabelObject>, "Properties: Object properties.",
     nullptr},
    {"_id", object_id_get<LabelObject>, object_id_set<LabelObject>, "Internal object ID.", nullptr},
    {"text", label_text_get, label_text_set, "str: Label text.", nullptr},
    {"origin", placement_origin_get<LabelObject>, placement_origin_set<LabelObject>, "ndarray: Label origin.",
     nullptr},
    {"anchor", label_anchor_get, label_anchor_set,
     "Literal['NW', 'N', 'NE', 'W', 'O', 'E', 'SW', 'S', 'SE']: Label anchor.", nullptr},
    {"rotation", placement_real_get<LabelObject, &zolt::Label::rotation>,
     placement_real_set<LabelObject, &zolt::Label::rotation, refuse_deletion>,
     "float: Label rotation.", nullptr},
    {"scaling", placement_real_get<LabelObject, &zolt::Label::scaling>,
     placement_real_set<LabelObject, &zolt::Label::scaling, refuse_deletion>, "float: Label scaling.",
     nullptr},
    {"x_reflection", placement_x_reflection_get<LabelObject>,
     placement_x_reflection_set<LabelObject, refuse_deletion>, "Label x_reflection.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef label_methods[] = {
    {"add_gds_property", (PyCFunction)(void (*)(void))object_add_gds_property<LabelObject>,
     METH_VARARGS | METH_KEYWORDS,
     "add_gds_property($self, attribute, value)\n--\n\nAdd a custom property to this object compatible with GDSII files.\n\n"
     "Args:\n    attribute (int): Property number.\n    value (str): Property value."},
    {"copy", label_copy, METH_NOARGS, "copy($self)\n--\n\nCreate a copy of this label.\n\nReturns:\n    Label: New copy."},
    {"__copy__", label_copy, METH_NOARGS, "__copy__($self)\n--\n\nCreate a copy of this label.\n\nReturns:\n    Label: New copy."},
    {"__deepcopy__", (PyCFunction)(void (*)(void))label_deepcopy, METH_VARARGS | METH_KEYWORDS, nullptr},
    QUARVANE_PLACEMENT_METHODS(LabelObject, "label"),
    {nullptr, nullptr, 0, nullptr},
};

WrapperRegistration registration(zolt::LabelType, wrap_as<zolt::Label, wrap_label>);

}  // namespace

PyObject* wrap_label(const std::shared_ptr<zolt::Label>& label) { return wrap_core<LabelObject>(&label_type, label); }

bool is_label(PyObject* object) { return PyObject_TypeCheck(object, &label_type); }

std::shared_ptr<zolt::Label> label_core_of(PyObject* object) {
    if (!is_label(object)) return nullptr;
    return reinterpret_cast<LabelObject*>(object)->core;
}

PyTypeObject label_type = [] {
    PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "quarvane.Label";
    t.tp_basicsize = sizeof(LabelObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc =
        "Label(text=\"\", origin=(0, 0), anchor=\"NW\", rotation=0, scaling=1, x_reflection=False)\n--\n\n"
        "Text label.\n\nArgs:\n    text (str): Label text.\n"
        "    origin (Sequence[float] | complex): Label position.\n"
        "    anchor (Literal['NW', 'N', 'NE', 'W', 'O', 'E', 'SW', 'S', 'SE']): Anchor point for text alignment.\n"
        "    rotation (float): Rotation (in degrees) of this label.\n"
        "    scaling (float): Label scaling factor.\n"
        "    x_reflection (bool): Flag controlling mirroring across the x axis.";
    t.tp_new = generic_new<LabelObject>;
    t.tp_dealloc = generic_dealloc<LabelObject>;
    t.tp_init = label_init;
    t.tp_str = generic_str<LabelObject>;
    t.tp_repr = generic_repr<LabelObject>;
    t.tp_richcompare = generic_richcompare<LabelObject>;
    t.tp_methods = label_methods;
    t.tp_getset = label_getset;
    return t;
}();

}  // namespace quarvane

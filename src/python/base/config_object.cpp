// The Python type Config: the single object `config`, a view of global_config.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "core/base/config.h"
#include "core/base/text.h"
#include "python/base/module_state.h"
#include "python/base/module_table.h"
#include "python/base/py_native.h"
#include "python/base/py_ref.h"
#include "python/base/wrapper.h"

namespace quarvane {

namespace {

using TechnologyRecord = Wrapper<zolt::Technology>;

const char default_technology_warning[] =
    "Setting default technology to a basic default. Set 'quarvane.config.default_technology' to the desired "
    "technology.";

// v × 100000 + 0.5 truncated toward zero; anything not representable counts as too small.
std::int64_t scale_length(double value) {
    double scaled = value * zolt::db_per_unit + 0.5;
    if (!(scaled >= -9223372036854775808.0 && scaled < 9223372036854775808.0))
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(scaled);
}

// Deleting an attribute is refused as a failed conversion of the missing value.
bool refuse_delete(PyObject* value, const char* name) {
    if (value) return false;
    PyErr_Format(PyExc_TypeError, "Attribute '%s' cannot be deleted.", name);
    return true;
}

PyObject* grid_get(PyObject*, void*) { return PyFloat_FromDouble(global_config.grid / zolt::db_per_unit); }

int grid_set(PyObject*, PyObject* value, void*) {
    if (refuse_delete(value, "grid")) return -1;
    double v = PyFloat_AsDouble(value);
    if (v == -1.0 && PyErr_Occurred()) return -1;
    std::int64_t grid = scale_length(v);
    if (grid <= 3) {
        if (PyErr_WarnEx(PyExc_RuntimeWarning, "Grid value too small. Resetting to minimal value.", 1) < 0)
            return -1;
        grid = 4;
    }
    global_config.grid = grid;
    return 0;
}

PyObject* tolerance_get(PyObject*, void*) {
    return PyFloat_FromDouble(global_config.tolerance / zolt::db_per_unit);
}

int tolerance_set(PyObject*, PyObject* value, void*) {
    if (refuse_delete(value, "tolerance")) return -1;
    double v = PyFloat_AsDouble(value);
    if (v == -1.0 && PyErr_Occurred()) return -1;
    std::int64_t tolerance = scale_length(v);
    if (tolerance <= 0) {
        PyErr_SetString(PyExc_ValueError,
                        "Tolerance must be a positive number after conversion. Please increase the desired value.");
        return -1;
    }
    global_config.tolerance = tolerance;
    return 0;
}

PyObject* mesh_refinement_get(PyObject*, void*) { return PyFloat_FromDouble(global_config.default_mesh_refinement); }

int mesh_refinement_set(PyObject*, PyObject* value, void*) {
    if (refuse_delete(value, "default_mesh_refinement")) return -1;
    double v = PyFloat_AsDouble(value);
    if (v == -1.0 && PyErr_Occurred()) return -1;
    if (0 >= v) {  // a NaN passes, as it always has
        PyErr_SetString(PyExc_RuntimeError, "The default mesh_refinement must be positive.");
        return -1;
    }
    global_config.default_mesh_refinement = v;
    return 0;
}

PyObject* default_technology_get(PyObject*, void*) { return config_default_technology(); }

int default_technology_set(PyObject*, PyObject* value, void*) {
    if (!value || !PyObject_TypeCheck(value, &technology_type)) {
        PyErr_SetString(PyExc_TypeError, "The default technology must be an instance of the Technology class.");
        return -1;
    }
    auto* record = reinterpret_cast<TechnologyRecord*>(value);
    if (!record->core) {
        PyErr_Format(PyExc_RuntimeError, "'%s' object is not initialized.", Py_TYPE(value)->tp_name);
        return -1;
    }
    global_config.default_technology = record->core;
    return 0;
}

// The two dictionaries: the record holds the very dict assigned, through a new PyNative.
template <std::shared_ptr<zolt::Native> zolt::Config::*member>
PyObject* dict_get(PyObject*, void*) {
    return native_python_object((global_config.*member).get(), true);
}

template <std::shared_ptr<zolt::Native> zolt::Config::*member>
int dict_set(PyObject*, PyObject* value, void* closure) {
    const char* name = static_cast<const char*>(closure);
    if (!value || !PyDict_CheckExact(value)) {
        PyErr_Format(PyExc_RuntimeError, "'%s' must be a dictionary.", name);
        return -1;
    }
    auto holder = make_py_native(value);
    if (!holder) return -1;
    global_config.*member = std::move(holder);
    return 0;
}

PyObject* reference_depth_get(PyObject*, void*) { return PyLong_FromLongLong(global_config.svg_reference_depth); }

int reference_depth_set(PyObject*, PyObject* value, void*) {
    if (refuse_delete(value, "svg_reference_depth")) return -1;
    long long depth = PyLong_AsLongLong(value);
    if (depth == -1 && PyErr_Occurred()) return -1;
    global_config.svg_reference_depth = depth;
    return 0;
}

PyObject* label_scaling_get(PyObject*, void*) { return PyFloat_FromDouble(global_config.svg_label_scaling); }

int label_scaling_set(PyObject*, PyObject* value, void*) {
    if (refuse_delete(value, "svg_label_scaling")) return -1;
    double v = PyFloat_AsDouble(value);
    if (v == -1.0 && PyErr_Occurred()) return -1;
    global_config.svg_label_scaling = v == 0.0 ? -1.0 : v;
    return 0;
}

template <bool zolt::Config::*member>
PyObject* switch_get(PyObject*, void*) {
    return PyBool_FromLong(global_config.*member);
}

template <bool zolt::Config::*member>
int switch_set(PyObject*, PyObject* value, void*) {
    if (value != Py_True && value != Py_False) {
        PyErr_SetString(PyExc_RuntimeError, "Expected 'True' or 'False'.");
        return -1;
    }
    global_config.*member = value == Py_True;
    return 0;
}

#define QUARVANE_SWITCH(name, doc) \
    {#name, switch_get<&zolt::Config::name>, switch_set<&zolt::Config::name>, doc, nullptr}

PyGetSetDef config_getset[] = {
    {"grid", grid_get, grid_set, "float: Grid for snapping vertices from 2D structures.", nullptr},
    {"tolerance", tolerance_get, tolerance_set,
     "float: Tolerance for geometry discretization (e.g. setting the number of straight segments that make up a "
     "curve).",
     nullptr},
    {"default_mesh_refinement", mesh_refinement_get, mesh_refinement_set,
     "float: Default mesh refinement for Simvra grids.", nullptr},
    {"default_technology", default_technology_get, default_technology_set,
     "Technology: Default technology for new components.", nullptr},
    {"default_time_steppers", dict_get<&zolt::Config::default_time_steppers>,
     dict_set<&zolt::Config::default_time_steppers>,
     "TimeStepper: Default time stepper for models without a time stepper.",
     const_cast<char*>("default_time_steppers")},
    {"default_kwargs", dict_get<&zolt::Config::default_kwargs>, dict_set<&zolt::Config::default_kwargs>,
     "dict[str, object]: Default kwargs for internal parametric components.", const_cast<char*>("default_kwargs")},
    {"svg_reference_depth", reference_depth_get, reference_depth_set,
     "int: Depth of references to display. References below this depth are shown as bounding boxes. A negative "
     "value removes the limit.",
     nullptr},
    QUARVANE_SWITCH(svg_reference_names, "bool: Show reference names in svg representations."),
    QUARVANE_SWITCH(svg_reference_ports, "bool: Show reference ports in svg representations."),
    QUARVANE_SWITCH(svg_reference_port_names, "bool: Show reference port names in svg representations."),
    QUARVANE_SWITCH(svg_reference_labels, "bool: Show reference labels in svg representations."),
    QUARVANE_SWITCH(svg_ports, "bool: Show ports in svg representations."),
    QUARVANE_SWITCH(svg_port_names, "bool: Show port names in svg representations."),
    QUARVANE_SWITCH(svg_labels, "bool: Show labels in svg representations."),
    {"svg_label_scaling", label_scaling_get, label_scaling_set,
     "float: Label scaling (positive values scale proportionally to :attr:`Label.scaling` and negative values are "
     "used as absolute factors).",
     nullptr},
    QUARVANE_SWITCH(svg_virtual_connections, "bool: Show virtual connections in svg representations."),
    QUARVANE_SWITCH(use_local_mode_solver,
                    "bool: Flag controlling the use of Simvra's local ModeSolver instead of the remote one."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef QUARVANE_SWITCH

int config_init(PyObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_RuntimeError,
                    "The config class cannot be instantiated. Use 'quarvane.config' to control the module "
                    "configuration.");
    return -1;
}

void config_dealloc(PyObject* self) { Py_TYPE(self)->tp_free(self); }

// Appends str() of a held dict in UTF-8.
bool append_dict_text(std::string& out, const std::shared_ptr<zolt::Native>& holder) {
    PyObject* dict = native_python_object(holder.get(), false);
    if (!dict) return false;
    PyRef text(PyObject_Str(dict));
    if (!text) return false;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.borrow(), &size);
    if (utf8) out.append(utf8, static_cast<std::size_t>(size));
    return utf8 != nullptr;
}

// Name, or "Unnamed technology", then a blank and the version when there is one.
bool append_technology_text(std::string& out) {
    if (!global_config.default_technology) {
        out += "(unset)";
        return true;
    }
    PyRef technology(wrap_technology(global_config.default_technology));
    if (!technology) return false;
    std::string parts[2];
    const char* names[2] = {"name", "version"};
    for (int i = 0; i < 2; ++i) {
        PyRef value(PyObject_GetAttrString(technology.borrow(), names[i]));
        if (!value) return false;
        PyRef text(PyObject_Str(value.borrow()));
        value.reset();
        Py_ssize_t size = 0;
        const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.borrow(), &size) : nullptr;
        if (!utf8) return false;
        parts[i].assign(utf8, static_cast<std::size_t>(size));
    }
    technology.reset();
    out += parts[0].empty() ? "Unnamed technology" : parts[0];
    if (!parts[1].empty()) out += " " + parts[1];
    return true;
}

PyObject* config_repr(PyObject*) {
    std::string out = "Current configuration:\n- grid: ";
    zolt::print_double(out, global_config.grid / zolt::db_per_unit);
    out += "\n- tolerance: ";
    zolt::print_double(out, global_config.tolerance / zolt::db_per_unit);
    out += "\n- default mesh refinement: ";
    zolt::print_double(out, global_config.default_mesh_refinement);
    out += "\n- default technology: ";
    if (!append_technology_text(out)) return nullptr;
    out += "\n- default time steppers: ";
    if (!append_dict_text(out, global_config.default_time_steppers)) return nullptr;
    out += "\n- default kwargs: ";
    if (!append_dict_text(out, global_config.default_kwargs)) return nullptr;
    out += "\n- use local mode solver: ";
    out += global_config.use_local_mode_solver ? "True" : "False";
    return text_to_python(out);
}

}  // namespace

PyObject* config_default_technology() {
    if (global_config.default_technology) return wrap_technology(global_config.default_technology);
    PyRef args(PyTuple_New(0));
    if (!args) return nullptr;
    PyRef technology(basic_technology_function(nullptr, args.borrow(), nullptr));
    args.reset();
    if (!technology) return nullptr;
    auto* record = reinterpret_cast<TechnologyRecord*>(technology.borrow());
    if (!PyObject_TypeCheck(technology.borrow(), &technology_type) || !record->core) {
        PyErr_SetString(PyExc_TypeError, "The default technology must be an instance of the Technology class.");
        return nullptr;
    }
    if (PyErr_WarnEx(PyExc_RuntimeWarning, default_technology_warning, 1) < 0) return nullptr;
    global_config.default_technology = record->core;
    return technology.release();  // the wrapper of the stored technology
}

PyObject* get_default_kwarg(const char* key, const char* group, bool required) {
    PyRef dict(global_config.default_kwargs ? native_python_object(global_config.default_kwargs.get(), true)
                                            : nullptr);
    if (!dict) PyErr_Clear();
    // Look-up errors (a key whose comparison raises, say) count as a miss.
    auto lookup = [](PyObject* mapping, const char* name) {
        return PyRef::borrowed(PyDict_GetItemString(mapping, name));  // borrowed, errors suppressed
    };
    PyRef value;
    if (dict && PyDict_Check(dict.borrow())) {
        if (group) {
            PyRef inner = lookup(dict.borrow(), group);
            if (inner && PyDict_Check(inner.borrow())) value = lookup(inner.borrow(), key);
        }
        if (!value) value = lookup(dict.borrow(), key);
    }
    dict.reset();
    if (value || !required) return value.release();
    if (group)
        PyErr_Format(PyExc_RuntimeError,
                     "Please set 'config.default_kwargs[\"%s\"][\"%s\"]' or 'config.default_kwargs[\"%s\"]' before "
                     "trying to use it.",
                     group, key, key);
    else
        PyErr_Format(PyExc_RuntimeError, "Please set 'config.default_kwargs[\"%s\"]' before trying to use it.", key);
    return nullptr;
}

PyTypeObject config_type = [] {
    PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "quarvane.Config";
    t.tp_basicsize = sizeof(PyObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc =
        "Config()\n--\n\nGlobal configuration is accessible as :attr:`config`. Do not instantiate\nthis class "
        "directly.";
    t.tp_dealloc = config_dealloc;
    t.tp_init = config_init;
    t.tp_repr = config_repr;
    t.tp_str = config_repr;
    t.tp_getset = config_getset;
    return t;
}();

}  // namespace quarvane

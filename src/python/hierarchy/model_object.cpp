// The Python type Model: the base class of circuit models written in Python. Its
// initialiser creates the PyModel behind an instance and records the keyword arguments that
// rebuild it; copies rebuild an instance from them. The simulation members (s_matrix,
// estimate_cost, setup_time_stepper, update, time_stepper) belong to the circuit-model unit
// and are reached through model_methods.h.
#include <new>

#include "core/base/copy_memo.h"
#include "python/base/deepcopy_memo.h"
#include "python/hierarchy/model_methods.h"
#include "python/base/module_state.h"
#include "python/base/module_table.h"
#include "python/hierarchy/py_model.h"
#include "python/parametric/py_parametric.h"
#include "python/base/py_ref.h"
#include "python/geometry/structure_methods.h"

namespace quarvane {

namespace {

PyObject* not_initialized(const char* name) {
    PyErr_Format(PyExc_RuntimeError,
                 "Model instance is not initialized in '%s'. Ensure derived __init__ calls super().__init__(...).",
                 name);
    return nullptr;
}

int model_init(PyObject* self, PyObject* args, PyObject* kwds) {
    if (args && PyTuple_GET_SIZE(args) > 0) {
        PyErr_SetString(PyExc_RuntimeError,
                        "'Model.__init__()' takes no positional arguments. Use keyword arguments only in "
                        "'super().__init__(...)'.");
        return -1;
    }
    auto* record = reinterpret_cast<ModelObject*>(self);
    if (!guarded_run([&] { if (!record->core) record->core = std::make_shared<PyModel>(self); })) return -1;
    zolt::Model& model = *record->core;
    auto* recipe = dynamic_cast<PyParametricData*>(model.parametric_data.get());
    if (!recipe) {
        auto fresh = make_py_parametric_data();
        if (!fresh) return -1;
        recipe = fresh.get();
        model.parametric_data = std::move(fresh);
    }
    if (!recipe->function) {
        PyRef name(PyUnicode_FromString("__init__"));
        if (!name) return -1;
        PyParametricData::replace(recipe->function, name.borrow());
    }
    PyRef kwargs = kwds ? PyRef::borrowed(kwds) : PyRef(PyDict_New());
    if (!kwargs) return -1;
    PyRef old(recipe->kwargs);
    recipe->kwargs = kwargs.release();
    return 0;
}

void model_dealloc(PyObject* self) {
    auto* record = reinterpret_cast<ModelObject*>(self);
    if (record->core && record->core->python_object == reinterpret_cast<_object*>(self))
        record->core->python_object = nullptr;
    std::destroy_at(&record->core);
    Py_TYPE(self)->tp_free(self);
}

PyObject* model_str(PyObject* self) { return PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "__name__"); }

PyObject* model_repr(PyObject* self) {
    PyRef name(model_str(self));
    if (!name) return nullptr;
    if (!PyUnicode_Check(name.borrow())) {
        PyErr_SetString(PyExc_RuntimeError, "Invalid model class name.");
        return nullptr;
    }
    std::string text = PyUnicode_AsUTF8(name.borrow());
    name.reset();
    text += "(";
    auto& core = reinterpret_cast<ModelObject*>(self)->core;
    auto* recipe = core ? dynamic_cast<PyParametricData*>(core->parametric_data.get()) : nullptr;
    if (!recipe || !recipe->kwargs) return PyUnicode_FromString((text + "<uninitialized>)").c_str());
    if (!PyDict_Check(recipe->kwargs)) {
        PyErr_SetString(PyExc_RuntimeError, "Invalid 'parametric_kwargs' in model.");
        return nullptr;
    }
    PyRef kwargs = PyRef::borrowed(recipe->kwargs);
    Py_ssize_t position = 0;
    PyObject *key, *value;
    bool first = true;
    while (PyDict_Next(kwargs.borrow(), &position, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            PyErr_SetString(PyExc_RuntimeError, "Invalid 'parametric_kwargs' key in model.");
            return nullptr;
        }
        PyRef shown(PyObject_CallMethod(value, "__repr__", nullptr));
        if (!shown || !PyUnicode_Check(shown.borrow())) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Invalid value repr.");
            return nullptr;
        }
        if (!first) text += ", ";
        first = false;
        text += PyUnicode_AsUTF8(key);
        text += "=";
        text += PyUnicode_AsUTF8(shown.borrow());
    }
    kwargs.reset();
    return PyUnicode_FromString((text + ")").c_str());
}

PyObject* model_richcompare(PyObject* self, PyObject* other, int op) {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    auto core = reinterpret_cast<ModelObject*>(self)->core;
    if (!core) return PyBool_FromLong(op == Py_NE);
    auto other_model = model_from_python(other);
    if (!other_model) Py_RETURN_NOTIMPLEMENTED;
    zolt::ErrorHandler error;
    bool equal = core == other_model || core->equals(other_model, error);
    if (raise_error_handler(error)) return nullptr;
    return PyBool_FromLong(equal == (op == Py_EQ));
}

PyObject* rebuild(PyObject* self, PyObject* memo, const char* name) {
    auto core = reinterpret_cast<ModelObject*>(self)->core;
    if (!core) return not_initialized(name);
    auto* recipe = dynamic_cast<PyParametricData*>(core->parametric_data.get());
    if (!recipe || !recipe->kwargs) {
        PyErr_SetString(PyExc_RuntimeError, "Missing parametric data in model.");
        return nullptr;
    }
    PyRef kwargs = memo ? PyRef(call_python_deepcopy(recipe->kwargs, memo)) : PyRef::borrowed(recipe->kwargs);
    if (!kwargs) return nullptr;
    PyRef copy;
    {
        PyRef empty(PyTuple_New(0));
        if (empty)
            copy.reset(PyObject_Call(reinterpret_cast<PyObject*>(Py_TYPE(self)), empty.borrow(), kwargs.borrow()));
    }
    kwargs.reset();
    if (!copy || !copy_model_time_stepper(core->time_stepper, copy.borrow(), memo)) return nullptr;
    return copy.release();
}

PyObject* model_copy(PyObject* self, PyObject*) { return rebuild(self, nullptr, "__copy__"); }

PyObject* model_deepcopy(PyObject* self, PyObject* args, PyObject* kwds) {
    if (!reinterpret_cast<ModelObject*>(self)->core) return not_initialized("__deepcopy__");
    PyRef memo(parse_deepcopy_memo(args, kwds));
    if (!memo) return nullptr;
    return rebuild(self, memo.borrow(), "__deepcopy__");
}

PyObject* model_transform(PyObject* self, PyObject*, PyObject*) {
    Py_INCREF(self);
    return self;
}

PyObject* model_start(PyObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_NotImplementedError, "Classes derived from Model must implement a 'start' method.");
    return nullptr;
}

PyObject* model_autograd_smatrix(PyObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_NotImplementedError,
                    "Classes derived from Model must implement an 'autograd_smatrix' method for autograd.");
    return nullptr;
}

template <PyObject* (*get)(zolt::BaseType*)>
PyObject* checked_get(PyObject* self, void* closure) {
    auto& core = reinterpret_cast<ModelObject*>(self)->core;
    if (!core) return not_initialized(static_cast<const char*>(closure));
    return get(core.get());
}

template <int (*set)(zolt::BaseType*, PyObject*)>
int checked_set(PyObject* self, PyObject* value, void* closure) {
    auto core = reinterpret_cast<ModelObject*>(self)->core;
    if (!core) return not_initialized(static_cast<const char*>(closure)), -1;
    return set(core.get(), value);
}

// The recipe attributes work on the record's slot; an uninitialised instance has none to
// attach to.
std::shared_ptr<zolt::ParametricData>* recipe_slot(PyObject* self, const char* name) {
    auto& core = reinterpret_cast<ModelObject*>(self)->core;
    if (!core) return not_initialized(name), nullptr;
    return &core->parametric_data;
}

PyObject* function_get(PyObject* self, void*) {
    auto* slot = recipe_slot(self, "parametric_function");
    return slot ? parametric_function_get(*slot) : nullptr;
}
int function_set(PyObject* self, PyObject* value, void*) {
    auto* slot = recipe_slot(self, "parametric_function");
    return slot ? parametric_function_set(*slot, value) : -1;
}
PyObject* kwargs_get(PyObject* self, void*) {
    auto* slot = recipe_slot(self, "parametric_kwargs");
    return slot ? parametric_kwargs_get(*slot) : nullptr;
}
int kwargs_set(PyObject* self, PyObject* value, void*) {
    auto* slot = recipe_slot(self, "parametric_kwargs");
    return slot ? parametric_kwargs_set(*slot, value) : -1;
}
PyObject* variables_get(PyObject* self, void*) {
    auto* slot = recipe_slot(self, "random_variables");
    return slot ? random_variables_get(*slot, self) : nullptr;
}
int variables_set(PyObject* self, PyObject* value, void*) {
    auto* slot = recipe_slot(self, "random_variables");
    return slot ? random_variables_set(*slot, value) : -1;
}

PyGetSetDef model_getset[] = {
    {"properties", checked_get<base_properties_get>, checked_set<base_properties_set>,
     "Properties: Object properties.", const_cast<char*>("properties")},
    {"_id", checked_get<base_id_get>, checked_set<base_id_set>, "Internal object ID.", const_cast<char*>("_id")},
    {"time_stepper", model_time_stepper_get, model_time_stepper_set,
     "TimeStepper | None: Time stepper associated with this model.", nullptr},
    {"parametric_function", function_get, function_set, "str: Function used to update the model.", nullptr},
    {"parametric_kwargs", kwargs_get, kwargs_set, "dict[str, object]: Keyword arguments used to update the model.",
     nullptr},
    {"random_variables", variables_get, variables_set,
     "list[RandomVariable]: Random variables associated to the model's parameters.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Short for the keyword-method slots of the table below.
#define K QUARVANE_KEYWORD_METHOD

PyMethodDef model_methods[] = {
    {"__copy__", model_copy, METH_NOARGS, "__copy__(self)"},
    {"__deepcopy__", K(model_deepcopy), "__deepcopy__(self, memo=None)"},
    {"transform", K(model_transform),
     "transform($self, translation=(0, 0), rotation=0, scaling=1, x_reflection=False)\n--\n\n"
     "Transform model-specific geometry settings; the base class changes nothing.\n\nReturns:\n    Model: This "
     "model."},
    {"s_matrix", K(model_s_matrix), model_s_matrix_doc},
    {"estimate_cost", K(model_estimate_cost), model_estimate_cost_doc},
    {"start", K(model_start),
     "start($self, component, frequencies, **kwargs)\n--\n\nStart computing the S matrix of a component.\n\n"
     "Returns either the S matrix itself, or an object with the attributes 'status' (a dict with\n"
     "'progress', 0 to 100, and 'message', one of 'running', 'success' or 'error') and 's_matrix'.\n"
     "Once 'start' returns, its arguments may change: a run that continues works on copies."},
    {"autograd_smatrix", K(model_autograd_smatrix),
     "autograd_smatrix($self, *, component, traced_params, frequencies, component_for_params, param_names, "
     "show_progress=True, model_kwargs=None)\n--\n\nCompute an autograd-compatible S matrix for traced parameters."},
    {"setup_time_stepper", K(model_setup_time_stepper), model_setup_time_stepper_doc},
    {"update", K(model_update), model_update_doc},
    {nullptr, nullptr, 0, nullptr},
};

#undef K

}  // namespace

PyObject* register_model_class_function(PyObject*, PyObject* args) {
    Py_ssize_t count = PyTuple_GET_SIZE(args);
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* cls = PyTuple_GET_ITEM(args, i);
        int subclass = PyObject_IsSubclass(cls, reinterpret_cast<PyObject*>(&model_type));
        if (subclass < 0) return nullptr;
        if (!subclass) {
            PyErr_Format(PyExc_TypeError, "Argument %zd is not a subclass of 'Model'.", i);
            return nullptr;
        }
        PyRef name(PyObject_GetAttrString(cls, "__name__"));
        if (!name) return nullptr;
        if (model_registry && PyDict_SetItem(model_registry, name.borrow(), cls) < 0) return nullptr;
    }
    Py_RETURN_NONE;
}

extern const char register_model_class_function_doc[] =
    "register_model_class(*model_classes)\n--\n\nRegister model classes so that stored models can be loaded.\n\n"
    "Args:\n    *model_classes: Subclasses of Model.";

PyTypeObject model_type = [] {
    PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "quarvane.Model";
    t.tp_basicsize = sizeof(ModelObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    t.tp_doc =
        "Model(**kwargs)\n--\n\nAbstract model class to calculate a component's S matrix.\n\n"
        "Derive from Model and implement 'start'. The derived __init__ must call super().__init__ with all\n"
        "its parameters as keyword arguments: an update calls __init__ again with the new values. A class\n"
        "that needs another update function replaces 'parametric_kwargs' (and 'parametric_function') with\n"
        "that function's keywords, the function updating the model and 'parametric_kwargs' in place.\n"
        "Register the class with 'register_model_class' before loading it from a qlf file. 's_matrix',\n"
        "'setup_time_stepper', 'update', 'time_stepper', 'parametric_function', 'parametric_kwargs' and\n"
        "'random_variables' are never redefined by a subclass.";
    t.tp_new = generic_new<ModelObject>;
    t.tp_dealloc = model_dealloc;
    t.tp_init = model_init;
    t.tp_str = model_str;
    t.tp_repr = model_repr;
    t.tp_richcompare = model_richcompare;
    t.tp_methods = model_methods;
    t.tp_getset = model_getset;
    return t;
}();

}  // namespace quarvane

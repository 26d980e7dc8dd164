// The Python type TimeStepper, base of the time steppers written in Python.
#include <new>

#include "core/base/config.h"
#include "core/base/copy_memo.h"
#include "core/hierarchy/component.h"
#include "python/hierarchy/py_model.h"
#include "python/parametric/py_parametric.h"
#include "python/base/py_ref.h"
#include "python/circuit/py_time_stepper.h"
#include "python/circuit/time_series_object.h"
#include "python/base/wrapper_registry.h"
#include "python/base/module_table.h"

namespace quarvane {

namespace {

const char* const missing_recipe = "Missing parametric data in time stepper.";

// A wrapper can hold a core that is some other kind of zolt::TimeStepper, hence the dynamic cast.
// The result is null both for a missing core and for a core of another class, and callers return
// at once on null.
PyTimeStepper* stepper_of(PyObject* self) {
    auto* core = core_of<TimeStepperObject>(self);
    return core ? dynamic_cast<PyTimeStepper*>(core) : nullptr;
}

// The recipe of a stepper with its keyword dictionary; null with RuntimeError otherwise.
PyParametricData* recipe_of(PyObject* self, bool need_function) {
    auto* stepper = stepper_of(self);
    if (!stepper) return nullptr;
    auto* recipe = dynamic_cast<PyParametricData*>(stepper->parametric_data.get());
    // The function name is demanded by 'update' alone, which has to look the method up. Copying
    // and the repr need just the keyword dictionary, since they go through the object's type.
    if (!recipe || !recipe->kwargs || (need_function && !recipe->function)) {
        PyErr_SetString(PyExc_RuntimeError, missing_recipe);
        return nullptr;
    }
    return recipe;
}

// ----- life cycle

int time_stepper_init(PyObject* self, PyObject* args, PyObject* kwds) {
    // The keyword dictionary received here becomes the recipe that 'update', the copies and the
    // repr replay. A positional value has no name to be stored under and would be missing from
    // each of them, so it is refused.
    if (PyTuple_GET_SIZE(args) > 0) {
        PyErr_SetString(PyExc_RuntimeError,
                        "'TimeStepper.__init__()' takes no positional arguments. Use keyword arguments only in "
                        "'super().__init__(...)'.");
        return -1;
    }
    auto* record = reinterpret_cast<TimeStepperObject*>(self);
    // '__init__' can run again on a live object, for one when 'update' calls it. The core is then
    // kept, so C++ owners that share it go on seeing the same stepper, and just the recipe below
    // changes.
    if (!record->core) {
        std::shared_ptr<PyTimeStepper> stepper;
        if (!guarded_run([&] { stepper = std::make_shared<PyTimeStepper>(); })) return -1;
        // This closes a cycle: the wrapper holds the core through its shared pointer, and the core
        // holds the wrapper through this reference. Neither count can reach zero by itself, so the
        // pair depends on the traverse and clear functions below.
        Py_INCREF(self);  // the stepper owns its Python object
        stepper->python_object = reinterpret_cast<_object*>(self);
        record->core = std::move(stepper);
    }
    PyParametricData* recipe = parametric_data_in_slot(record->core->parametric_data);
    if (!recipe) return -1;
    // A name already in the recipe survives a repeated '__init__'. The default "__init__" makes
    // 'update' run the subclass's own initializer again.
    if (!recipe->function) {
        PyRef name(PyUnicode_FromString("__init__"));
        if (!name) return -1;
        PyParametricData::replace(recipe->function, name.borrow());
    }
    // For a subclass that calls super().__init__(a=1, b=2) the recipe is {'a': 1, 'b': 2}. A call
    // without keywords stores an empty dictionary rather than null, because recipe_of takes null
    // for a missing recipe.
    PyRef kwargs = kwds ? PyRef::borrowed(kwds) : PyRef(PyDict_New());
    if (!kwargs) return -1;
    // The old dictionary is released when this function returns, after the new one is in place.
    // Dropping its values can run Python code, which then finds a valid recipe.
    PyRef old(recipe->kwargs);
    recipe->kwargs = kwargs.release();
    return 0;
}

// The stepper's reference to its own wrapper is visible to the collector only while this
// wrapper is the stepper's sole owner: then the pair is a cycle that nothing else holds.
bool owns_itself(PyObject* self) {
    // Example: if a model shares the core, use_count() is 2 and the answer is false. The collector
    // then sees a reference it can't account for and leaves the wrapper alive, as it must while
    // C++ can still reach it.
    auto* record = reinterpret_cast<TimeStepperObject*>(self);
    return record->core && record->core.use_count() == 1 &&
           record->core->python_object == reinterpret_cast<_object*>(self);
}

// Visiting self reports the core's reference to the wrapper. With a reference count of 1 made up
// of that reference alone, the collector subtracts 1, arrives at 0 and may treat the pair as
// garbage.
int time_stepper_traverse(PyObject* self, visitproc visit, void* arg) {
    // Subclasses' traversal visits their heap type; the base type is static.
    if (owns_itself(self)) Py_VISIT(self);
    return 0;
}

int time_stepper_clear(PyObject* self) {
    if (owns_itself(self)) {
        auto& core = reinterpret_cast<TimeStepperObject*>(self)->core;
        // The pointer goes to null before the reference is given up, so that the core no longer
        // claims a wrapper it has stopped owning. A second clear then finds owns_itself false and
        // can't release the reference twice.
        core->python_object = nullptr;
        Py_DECREF(self);  // the collector holds its own reference while it clears
    }
    return 0;
}

void time_stepper_dealloc(PyObject* self) {
    // Untracking comes first: a collection that starts while the members are being destroyed must
    // not traverse this half-dead object.
    PyObject_GC_UnTrack(self);
    auto* record = reinterpret_cast<TimeStepperObject*>(self);
    // The reference count is already zero here, so the pointer is just nulled and nothing is
    // released. A core with other owners outlives the wrapper and would otherwise keep a dangling
    // pointer to it.
    if (record->core && record->core->python_object == reinterpret_cast<_object*>(self))
        record->core->python_object = nullptr;
    // The counterpart of the placement new in time_stepper_new. tp_free returns raw memory and
    // runs no C++ destructor, so without this line the share of the core would leak.
    std::destroy_at(&record->core);
    // A subclass's own deallocator releases its heap type after this returns.
    Py_TYPE(self)->tp_free(self);
}

PyObject* time_stepper_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    // tp_alloc delivers zeroed bytes, not a constructed C++ object, so the shared pointer's
    // lifetime has to be started by hand. It stays empty until '__init__' runs; a subclass that
    // skips super().__init__ therefore has no core.
    if (self) new (&reinterpret_cast<TimeStepperObject*>(self)->core) std::shared_ptr<zolt::TimeStepper>();
    return self;
}

// ----- methods

PyObject* time_stepper_setup(PyObject* self, PyObject* args, PyObject* kwds) {
    auto* stepper = stepper_of(self);
    if (!stepper) return nullptr;
    // Holds the core while setup runs Python code that could drop the wrapper's share. The extra
    // owner also makes owns_itself false, so the collector can't take the pair apart in the
    // meantime.
    std::shared_ptr<zolt::TimeStepper> keep = reinterpret_cast<TimeStepperObject*>(self)->core;
    // The known keywords are removed from a copy, leaving the caller's dictionary as it was.
    // Example: setup(c, 1e-12, carrier_frequency=2e14, gain=3) leaves {'gain': 3} to be passed on.
    // Without keywords kwargs stays null.
    PyRef kwargs(kwds ? PyDict_Copy(kwds) : nullptr);
    if (kwds && !kwargs) return nullptr;
    // Takes a keyword out of the remaining ones.
    auto take = [&](const char* name) -> PyRef {
        if (!kwargs) return PyRef();
        // The dictionary lends its value, so a reference is taken before the entry is deleted; the
        // deletion might otherwise free the object.
        PyRef value = PyRef::borrowed(PyDict_GetItemString(kwargs.borrow(), name));
        if (value) PyDict_DelItemString(kwargs.borrow(), name);
        return value;
    };
    double carrier_frequency = 0.0;
    int show_progress = 1;
    if (kwargs) {
        if (PyRef value = take("carrier_frequency")) {
            carrier_frequency = PyFloat_AsDouble(value.borrow());
            // PyFloat_AsDouble returns -1.0 on failure, which is also a possible input. The
            // pending error tells them apart: a real -1.0 goes on to the range check and gets the
            // ValueError.
            if (carrier_frequency == -1.0 && PyErr_Occurred()) return nullptr;
            if (carrier_frequency < 0.0) {
                PyErr_SetString(PyExc_ValueError, "'carrier_frequency' cannot be negative.");
                return nullptr;
            }
        }
        if (PyRef value = take("show_progress")) {
            show_progress = PyObject_IsTrue(value.borrow());
            if (show_progress < 0) return nullptr;
        }
    }
    Py_ssize_t count = PyTuple_GET_SIZE(args);
    double time_step = 0.0;
    if (count >= 2) {
        time_step = PyFloat_AsDouble(PyTuple_GET_ITEM(args, 1));
    } else if (PyRef value = take("time_step")) {
        time_step = PyFloat_AsDouble(value.borrow());
    } else {
        // The time step is examined before the component, so a call with neither argument reports
        // 'time_step' as the missing one.
        PyErr_SetString(PyExc_RuntimeError, "Missing required argument 'time_step'.");
        return nullptr;
    }
    if (time_step == -1.0 && PyErr_Occurred()) return nullptr;
    if (time_step <= 0.0) {
        PyErr_SetString(PyExc_ValueError, "'time_step' must be positive.");
        return nullptr;
    }
    PyRef component = count >= 1 ? PyRef::borrowed(PyTuple_GET_ITEM(args, 0)) : take("component");
    if (!component) {
        PyErr_SetString(PyExc_RuntimeError, "Missing required argument 'component'.");
        return nullptr;
    }
    // This check is what permits the cast below: an object of an unrelated type would have its
    // memory read as a wrapper record.
    if (!PyObject_TypeCheck(component.borrow(), &component_type)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'component' must be a Component instance.");
        return nullptr;
    }
    // Every wrapper record is the header followed by the share of its core object.
    std::shared_ptr<zolt::BaseType> core = reinterpret_cast<Wrapper<zolt::BaseType>*>(component.borrow())->core;
    // From here on the shared pointer alone keeps the component alive; its Python wrapper isn't
    // needed during setup.
    component.reset();
    if (!core) {
        PyErr_SetString(PyExc_RuntimeError, "Undefined component.");
        return nullptr;
    }
    if (!keep->setup(*core, show_progress != 0, reinterpret_cast<_object*>(kwargs.borrow()), time_step,
                     carrier_frequency))
        return nullptr;
    return Py_NewRef(self);
}

// Accepts whatever arguments it is given and does nothing, so a stepper without internal state can
// be set up without overriding it.
PyObject* time_stepper_setup_state(PyObject*, PyObject*, PyObject*) { Py_RETURN_NONE; }

PyObject* time_stepper_reset(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyObject* time_stepper_step_single(PyObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_NotImplementedError, "Classes derived from TimeStepper must implement a 'step_single' method.");
    return nullptr;
}

PyObject* time_stepper_step(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"inputs", "steps", "time_step", "show_progress", nullptr};
    PyObject* inputs = Py_None;
    long long steps = 0;
    double time_step = 0.0;
    int show_progress = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|OLdp:step", const_cast<char**>(keywords), &inputs, &steps,
                                     &time_step, &show_progress))
        return nullptr;
    // Called just for its check, so that an object without a usable core is turned down before the
    // input series is built. The loop itself starts from the Python object.
    if (!stepper_of(self)) return nullptr;
    std::shared_ptr<zolt::TimeSeries> series =
        step_input_series(inputs, steps, time_step, "Argument 'inputs' must be a TimeSeries instance.");
    if (!series) return nullptr;
    return run_time_stepper_loop(self, *series, show_progress != 0);
}

PyObject* time_stepper_update(PyObject* self, PyObject* args, PyObject* kwds) {
    PyParametricData* recipe = recipe_of(self, true);
    if (!recipe) return nullptr;
    // Holds the name during the lookup, since a subclass's attribute hooks can run code that
    // replaces it in the recipe.
    PyRef method(PyObject_GetAttr(self, PyRef::borrowed(recipe->function).borrow()));
    if (!method) return nullptr;
    // New keywords are laid over a copy of the stored ones. Example: with {'a': 1, 'b': 2} stored,
    // update(b=5) calls the method with a=1, b=5. The stored dictionary isn't edited here, so a
    // failing merge leaves it unchanged.
    PyRef merged(PyDict_Copy(recipe->kwargs));
    if (!merged || (kwds && PyDict_Update(merged.borrow(), kwds) < 0)) return nullptr;
    if (!PyRef(PyObject_Call(method.borrow(), args, merged.borrow()))) return nullptr;
    return Py_NewRef(self);
}

// Goes through the object's own type, so copying a subclass instance runs the subclass's
// '__init__' and yields the same class. The copy is rebuilt from its keywords; state gathered
// while stepping isn't carried over.
PyObject* call_type_with(PyObject* self, PyObject* kwargs) {
    PyRef empty(PyTuple_New(0));
    return empty ? PyObject_Call(reinterpret_cast<PyObject*>(Py_TYPE(self)), empty.borrow(), kwargs) : nullptr;
}

PyObject* time_stepper_copy(PyObject* self, PyObject*) {
    PyParametricData* recipe = recipe_of(self, false);
    if (!recipe) return nullptr;
    return call_type_with(self, PyRef::borrowed(recipe->kwargs).borrow());
}

PyObject* time_stepper_deepcopy(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"memo", nullptr};
    PyObject* memo = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|O:__deepcopy__", const_cast<char**>(keywords), &memo))
        return nullptr;
    if (memo != Py_None && !PyDict_Check(memo)) {
        PyErr_SetString(PyExc_TypeError, "Deepcopy memo must be a dictionary.");
        return nullptr;
    }
    PyParametricData* recipe = recipe_of(self, false);
    if (!recipe) return nullptr;
    PyRef dict = memo == Py_None ? PyRef(PyDict_New()) : PyRef::borrowed(memo);
    if (!dict) return nullptr;
    PyRef copy_module(PyImport_ImportModule("copy"));
    // Passing the caller's memo on lets a value that also occurs elsewhere in an outer deepcopy be
    // duplicated once and stay shared between the copies.
    PyRef copied(copy_module ? PyObject_CallMethod(copy_module.borrow(), "deepcopy", "OO", recipe->kwargs,
                                                   dict.borrow())
                             : nullptr);
    if (!copied) return nullptr;
    return call_type_with(self, copied.borrow());
}

// ----- text forms and comparison

PyObject* time_stepper_str(PyObject* self) {
    PyRef name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "__name__"));
    // A metaclass can supply a '__name__' that isn't a string. If the lookup itself failed, this
    // test is skipped and the release below returns null with the error still set.
    if (name && !PyUnicode_Check(name.borrow())) {
        PyErr_SetString(PyExc_RuntimeError, "Invalid time stepper class name.");
        return nullptr;
    }
    return name.release();
}

PyObject* time_stepper_repr(PyObject* self) {
    PyRef name(time_stepper_str(self));
    if (!name) return nullptr;
    const char* class_name = PyUnicode_AsUTF8(name.borrow());
    if (!class_name) return nullptr;
    // The UTF-8 buffer belongs to the name object, so the characters are copied before that object
    // is released.
    std::string text = class_name;
    name.reset();
    PyParametricData* recipe = recipe_of(self, false);
    if (!recipe) return nullptr;
    if (!PyDict_Check(recipe->kwargs)) {
        PyErr_SetString(PyExc_RuntimeError, "Invalid 'parametric_kwargs' in time stepper.");
        return nullptr;
    }
    text += "(";
    // The items are a snapshot: a __repr__ below may replace the recipe.
    PyRef items(PyDict_Items(PyRef::borrowed(recipe->kwargs).borrow()));
    if (!items) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.borrow()); ++i) {
        PyObject* key = PyTuple_GET_ITEM(PyList_GET_ITEM(items.borrow(), i), 0);
        PyObject* value = PyTuple_GET_ITEM(PyList_GET_ITEM(items.borrow(), i), 1);
        if (!PyUnicode_Check(key)) {
            PyErr_SetString(PyExc_RuntimeError, "Invalid 'parametric_kwargs' key in time stepper.");
            return nullptr;
        }
        // Called directly, as the models do, so that a result other than a string gets this
        // system's own error rather than the interpreter's.
        PyRef shown(PyObject_CallMethod(value, "__repr__", nullptr));
        if (!shown) return nullptr;
        const char* key_text = PyUnicode_AsUTF8(key);
        const char* value_text = PyUnicode_Check(shown.borrow()) ? PyUnicode_AsUTF8(shown.borrow()) : nullptr;
        if (!key_text || !value_text) {
            // A string that can't be encoded as UTF-8 has already set an error, which is kept. A
            // '__repr__' result that isn't a string has set none, so one is supplied.
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Invalid value repr.");
            return nullptr;
        }
        if (i) text += ", ";
        text += key_text;
        text += "=";
        text += value_text;
    }
    text += ")";
    return text_to_python(text);
}

PyObject* time_stepper_richcompare(PyObject* self, PyObject* other, int op) {
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, &time_stepper_type)) Py_RETURN_NOTIMPLEMENTED;
    auto* a = stepper_of(self);
    if (!a || !stepper_of(other)) return nullptr;
    std::shared_ptr<zolt::TimeStepper> keep_a = reinterpret_cast<TimeStepperObject*>(self)->core;
    std::shared_ptr<zolt::TimeStepper> keep_b = reinterpret_cast<TimeStepperObject*>(other)->core;
    zolt::ErrorHandler error;
    // Two wrappers of one core are equal without a call to equals. The error is tested before the
    // result is used, because a failed comparison has no meaningful answer.
    bool equal = keep_a == keep_b || keep_a->equals(keep_b, error);
    if (raise_error_handler(error)) return nullptr;
    // Example: for equal steppers and '!=', equal is true and (op == Py_EQ) is false, so the
    // result is False.
    return PyBool_FromLong(equal == (op == Py_EQ));
}

// ----- attributes

template <PyObject* (*Get)(std::shared_ptr<zolt::ParametricData>&)>
PyObject* recipe_get(PyObject* self, void*) {
    if (!core_of<TimeStepperObject>(self)) return nullptr;
    return Get(reinterpret_cast<TimeStepperObject*>(self)->core->parametric_data);
}

template <int (*Set)(std::shared_ptr<zolt::ParametricData>&, PyObject*)>
int recipe_set(PyObject* self, PyObject* value, void*) {
    if (!core_of<TimeStepperObject>(self)) return -1;
    // Storing a new value can release the old one and run Python code; this share keeps the slot
    // that Set writes to alive until it returns.
    auto keep = reinterpret_cast<TimeStepperObject*>(self)->core;
    return Set(keep->parametric_data, value);
}

// Kept apart from recipe_get because this getter also needs the Python object, which that
// template's signature doesn't pass.
PyObject* random_variables_of(PyObject* self, void*) {
    if (!core_of<TimeStepperObject>(self)) return nullptr;
    return random_variables_get(reinterpret_cast<TimeStepperObject*>(self)->core->parametric_data, self);
}

// The flags must match the C signatures: METH_KEYWORDS functions take three parameters, and the
// casts hide a mismatch from the compiler. The part of each text before "--" is what Python reads
// as the signature.
PyMethodDef methods[] = {
    {"setup", (PyCFunction)(void (*)(void))time_stepper_setup, METH_VARARGS | METH_KEYWORDS,
     "setup($self, component, time_step, *, carrier_frequency=0, show_progress=True, **kwargs)\n--\n\n"
     "Initialize the time stepper for a component.\n\n"
     "Calls 'setup_state' with the component, the time step, the carrier frequency, the\n"
     "progress flag and the remaining keyword arguments, and waits for a status object it\n"
     "returns to report success.\n\n"
     "Returns:\n"
     "    TimeStepper: This time stepper."},
    {"setup_state", (PyCFunction)(void (*)(void))time_stepper_setup_state, METH_VARARGS | METH_KEYWORDS,
     "setup_state($self, *, component, time_step, carrier_frequency, show_progress, **kwargs)\n--\n\n"
     "Initialize internal state. Derived classes may override it; the result may be None or a\n"
     "status object whose 'status' dict reports the progress of a run."},
    {"reset", time_stepper_reset, METH_NOARGS, "reset($self)\n--\n\nReset internal state."},
    {"step_single", (PyCFunction)(void (*)(void))time_stepper_step_single, METH_VARARGS | METH_KEYWORDS,
     "step_single($self, inputs, outputs, time_index, update_state, shutdown)\n--\n\n"
     "Compute the outputs of one time step into the pre-allocated 'outputs' array. Derived\n"
     "classes must implement it."},
    {"step", (PyCFunction)(void (*)(void))time_stepper_step, METH_VARARGS | METH_KEYWORDS,
     "step($self, inputs=None, steps=0, time_step=0, show_progress=True)\n--\n\n"
     "Compute the outputs for multiple time steps.\n\n"
     "With 'inputs' None, zero inputs are used for 'steps' time steps of 'time_step' seconds.\n"
     "Not thread-safe: never step one instance from several threads at once.\n\n"
     "Returns:\n"
     "    TimeSeries: Outputs."},
    {"update", (PyCFunction)(void (*)(void))time_stepper_update, METH_VARARGS | METH_KEYWORDS,
     "update($self, *args, **kwargs)\n--\n\nRe-initialize this time stepper with updated keyword arguments."},
    {"__copy__", time_stepper_copy, METH_NOARGS, "__copy__($self)\n--\n\nShallow copy."},
    {"__deepcopy__", (PyCFunction)(void (*)(void))time_stepper_deepcopy, METH_VARARGS | METH_KEYWORDS,
     "__deepcopy__($self, memo=None)\n--\n\nDeep copy."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    QUARVANE_COMMON_GETSET(TimeStepperObject),
    {"parametric_function", recipe_get<parametric_function_get>, recipe_set<parametric_function_set>,
     "str: Function used to create this object.", nullptr},
    {"parametric_kwargs", recipe_get<parametric_kwargs_get>, recipe_set<parametric_kwargs_set>,
     "dict: Keyword arguments used to create this object.", nullptr},
    {"random_variables", random_variables_of, recipe_set<random_variables_set>,
     "list[RandomVariable]: Random variables of the keyword arguments.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject make_type() {
    PyTypeObject type{PyVarObject_HEAD_INIT(nullptr, 0)};
    type.tp_name = "quarvane.TimeStepper";
    type.tp_basicsize = sizeof(TimeStepperObject);
    type.tp_dealloc = time_stepper_dealloc;
    type.tp_repr = time_stepper_repr;
    type.tp_str = time_stepper_str;
    // Equality goes by equals instead of identity, so an identity hash could differ for equal
    // steppers. Instances therefore can't be dictionary keys or set members unless a subclass
    // defines '__hash__'.
    type.tp_hash = PyObject_HashNotImplemented;
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    type.tp_doc =
        "TimeStepper(**kwargs)\n--\n\n"
        "Base class of time steppers.\n\n"
        "Derived classes provide 'keys' (a tuple of the keys of the time series they read and\n"
        "write, usually 'port_name@mode_index') and 'step_single', which computes the outputs of\n"
        "one time step into a pre-allocated array; they may override 'setup_state' and 'reset'.\n"
        "Their '__init__' must call 'super().__init__' with all their parameters as keyword\n"
        "arguments, and they must not redefine 'step', 'setup', 'update', 'parametric_function'\n"
        "or 'parametric_kwargs'. Time steppers are not thread-safe.";
    type.tp_traverse = time_stepper_traverse;
    type.tp_clear = time_stepper_clear;
    type.tp_richcompare = time_stepper_richcompare;
    type.tp_methods = methods;
    type.tp_getset = getset;
    type.tp_init = time_stepper_init;
    type.tp_alloc = PyType_GenericAlloc;
    type.tp_new = time_stepper_new;
    // Must stay paired with Py_TPFLAGS_HAVE_GC and PyType_GenericAlloc: such objects are allocated
    // with a collector header in front, and a plain free would be given the wrong address.
    type.tp_free = PyObject_GC_Del;
    return type;
}

}  // namespace

// Filled in during static initialization, so static initializers in other source files can't count
// on its fields being set.
PyTypeObject time_stepper_type = make_type();

namespace {
WrapperRegistration registration(zolt::TimeStepperType, wrap_as<zolt::TimeStepper, wrap_time_stepper>);
}  // namespace

// ----- time steppers of models

std::shared_ptr<zolt::TimeStepper> set_up_time_stepper_copy(const std::shared_ptr<zolt::TimeStepper>& stepper,
                                                            zolt::Component* component, bool show_progress,
                                                            PyObject* kwargs, double time_step,
                                                            double carrier_frequency) {
    if (!component) {
        PyErr_SetString(PyExc_RuntimeError, "Undefined component.");
        return nullptr;
    }
    // Setup is done on a copy, so the model's own stepper isn't the one set up. The memo is
    // destroyed before the result is tested, which releases it whether or not the copy succeeded.
    zolt::CopyMemo memo;
    std::shared_ptr<zolt::TimeStepper> copy = stepper->copy(false, memo);
    zolt::copy_memo_destroy(memo);
    if (!copy) return nullptr;
    if (!copy->setup(*component, show_progress, reinterpret_cast<_object*>(kwargs), time_step, carrier_frequency))
        return nullptr;
    return copy;
}

bool copy_model_time_stepper(const std::shared_ptr<zolt::TimeStepper>& source, PyObject* new_object, PyObject* memo) {
    // Having no stepper to copy counts as success, and the new model is left untouched.
    if (!source) return true;
    auto model = model_from_python(new_object);
    // The object may come from a Python-level copy method, which can return something other than a
    // model.
    if (!model) {
        PyErr_SetString(PyExc_TypeError, "Model copy did not return a model.");
        return false;
    }
    zolt::CopyMemo copy_memo;
    copy_memo.python_memo = reinterpret_cast<_object*>(memo);
    // The presence of a Python memo selects the depth: null asks for a shallow copy, a dictionary
    // for a deep one that shares it. If the copy fails, the new model is left without a stepper
    // and the result is false.
    model->time_stepper = source->copy(memo != nullptr, copy_memo);
    zolt::copy_memo_destroy(copy_memo);
    return model->time_stepper != nullptr;
}

}  // namespace quarvane

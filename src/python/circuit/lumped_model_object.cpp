// The Python types LumpedModel (a subtype of Model whose subclasses return MNA stamps from
// `start_mna`) and LumpedModelRunner (the run that `LumpedModel.start` returns).
#include "core/hierarchy/component.h"
#include "python/hierarchy/component_object.h"
#include "python/base/converters.h"
#include "python/base/deepcopy_memo.h"
#include "python/hierarchy/model_methods.h"
#include "python/hierarchy/model_runs.h"
#include "python/base/module_table.h"
#include "python/circuit/py_lumped_model.h"
#include "python/hierarchy/py_model.h"
#include "python/parametric/py_parametric.h"
#include "python/base/py_ref.h"
#include "python/circuit/s_matrix_object.h"
#include "python/circuit/terminal_matrix_object.h"

namespace quarvane {

// Implements LumpedModel, whose Python subclasses supply an MNA stamp, and the runner that holds
// one started computation. The initialiser creates the core object and records the keyword
// arguments as a recipe, from which copying rebuilds a model and `repr` prints one; the port map
// is kept apart from the recipe, in the core object. `start` calls the subclass's `start_mna` and
// puts the outcome in a runner, which turns it into an S matrix when that is first asked for.
// Methods that need the core object get it through `lumped_core`, so a subclass that skipped
// `super().__init__` gets an explanatory error.
PyObject* call_lumped_model_start_mna(const zolt::Model& model, zolt::Component* component,
                                      const std::vector<double>& frequencies, PyObject* kwargs);
// False has two meanings that callers must separate: with a Python exception pending the read
// failed, and without one there is no matrix to give, which the runner's getters show as None.
bool lumped_run_mna_matrix(PyObject* result, std::shared_ptr<zolt::MNAMatrix>& out);
PyObject* wrap_time_stepper(const std::shared_ptr<zolt::TimeStepper>& stepper);
// Shares its name with the Python-level method called in `lumped_model_setup_time_stepper`; the
// argument lists pick the overload.
std::shared_ptr<zolt::TimeStepper> model_setup_time_stepper(zolt::Model& model, zolt::Component* component,
                                                            double time_step, double carrier_frequency,
                                                            bool show_progress, PyObject* kwargs,
                                                            zolt::ErrorHandler& error);

namespace {

using TimeStepperRecord = Wrapper<zolt::TimeStepper>;

// One started computation. The memory comes from PyObject_New, which runs no C++ constructors, so
// `lumped_model_start` builds the two shared pointers in place and `runner_dealloc` destroys them
// by hand; a new C++ member needs both steps as well.
struct LumpedModelRunnerObject {
    PyObject_HEAD
    std::shared_ptr<zolt::LumpedModel> model;
    // Held so that the ports can still be attached when the S matrix is made, possibly long after
    // `start` returned.
    std::shared_ptr<zolt::Component> component;
    // Owned reference to what `start_mna` returned: an MNAMatrix, or an object with `status` and
    // `mna_matrix` attributes.
    PyObject* result;
    // Owned reference to the S matrix, null until the first successful read of the attribute.
    PyObject* s_matrix;
};

// The core object as a lumped model, or null with RuntimeError. The dynamic cast gives null both
// for an empty record and for a core object of another class, so one test covers both; `name`
// tells the user which member was reached. The pointer is borrowed from the record.
PyLumpedModel* lumped_core(PyObject* self, const char* name) {
    auto* core = dynamic_cast<PyLumpedModel*>(reinterpret_cast<ModelObject*>(self)->core.get());
    if (!core)
        PyErr_Format(PyExc_RuntimeError,
                     "LumpedModel instance is not initialized in '%s'. Ensure derived __init__ calls "
                     "super().__init__(...).",
                     name);
    return core;
}

// Creates the core object on the first call and keeps it on later ones, so shares held elsewhere,
// by a runner for instance, still refer to this model after a second `__init__`. Positional
// arguments are refused because the recipe stores names with values and a copy is made from
// keywords alone.
int lumped_model_init(PyObject* self, PyObject* args, PyObject* kwds) {
    if (args && PyTuple_GET_SIZE(args) > 0) {
        PyErr_SetString(PyExc_RuntimeError,
                        "'LumpedModel.__init__()' takes no positional arguments. Use keyword arguments only in "
                        "'super().__init__(...)'.");
        return -1;
    }
    auto* record = reinterpret_cast<ModelObject*>(self);
    if (!guarded_run([&] { if (!record->core) record->core = std::make_shared<PyLumpedModel>(self); })) return -1;
    auto* core = static_cast<PyLumpedModel*>(record->core.get());
    PyRef kwargs(kwds ? Py_NewRef(kwds) : PyDict_New());
    if (!kwargs) return -1;
    // The port map leaves the keyword arguments here and lives in the core object, where the
    // `port_map` attribute can change it. Were it recorded as well, a copy could be built from an
    // outdated map and `repr` would print it twice.
    if (PyRef value = PyRef::borrowed(PyDict_GetItemString(kwargs.borrow(), "port_map"))) {
        // Copied before the deletion, so the dictionary passed in by the caller keeps its
        // `port_map` entry.
        kwargs.reset(PyDict_Copy(kwargs.borrow()));
        if (!kwargs || PyDict_DelItemString(kwargs.borrow(), "port_map") < 0) return -1;
        // None leaves the map of the core object as it is: empty for a new model, the earlier one
        // when `__init__` runs again.
        if (value.borrow() != Py_None) {
            zolt::LumpedPortMap map;
            if (!parse_port_map(value.borrow(), map)) return -1;
            core->port_map = std::move(map);
        }
    }
    PyParametricData* recipe = parametric_data_in_slot(core->parametric_data);
    if (!recipe) return -1;
    if (!recipe->function) {
        PyRef name(PyUnicode_FromString("__init__"));
        if (!name) return -1;
        PyParametricData::replace(recipe->function, name.borrow());
    }
    // Recorded last, after the port map has been parsed, so a failed second call leaves the
    // earlier keyword arguments in the recipe.
    PyParametricData::replace(recipe->kwargs, kwargs.borrow());
    return 0;
}

// Stands in for the method a subclass has to supply, so a class without its own `start_mna` fails
// with a clear message when a computation is started.
PyObject* lumped_model_start_mna(PyObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_NotImplementedError, "Classes derived from LumpedModel must implement a 'start_mna' method.");
    return nullptr;
}

// The frequencies and the component of start and s_matrix, checked in that order.
bool run_arguments(PyObject* component_object, PyObject* frequencies_object, std::vector<double>& frequencies,
                   std::shared_ptr<zolt::Component>& component) {
    // The vector carries no sign of failure, so the error indicator is read before the test for an
    // empty sequence; otherwise a conversion error would be hidden by the message about emptiness.
    frequencies = parse_real_sequence(frequencies_object, "frequencies", true);
    if (PyErr_Occurred()) return false;
    if (frequencies.empty()) {
        PyErr_SetString(PyExc_RuntimeError, "Argument 'frequencies' cannot be empty.");
        return false;
    }
    component = component_core_of(component_object);
    if (!component) {
        PyErr_SetString(PyExc_TypeError, "'component' must be a Component instance.");
        return false;
    }
    return true;
}

// Starts a computation and wraps its outcome in a runner. The component and the frequencies are
// read from the positional arguments alone, and the keywords go on to `start_mna` as they are.
PyObject* lumped_model_start(PyObject* self, PyObject* args, PyObject* kwds) {
    auto* core = lumped_core(self, "start");
    if (!core) return nullptr;
    PyObject* component_object = nullptr;
    PyObject* frequencies_object = nullptr;
    if (!PyArg_ParseTuple(args, "OO:start", &component_object, &frequencies_object)) return nullptr;
    std::vector<double> frequencies;
    std::shared_ptr<zolt::Component> component;
    if (!run_arguments(component_object, frequencies_object, frequencies, component)) return nullptr;
    // Tested before `start_mna` is called, so a model that could never give an S matrix does not
    // begin a computation that may be long.
    if (core->port_map.empty()) {
        PyErr_SetString(PyExc_RuntimeError, "LumpedModel.start() requires a non-empty port_map.");
        return nullptr;
    }
    PyRef result(call_lumped_model_start_mna(*core, component.get(), frequencies, kwds));
    if (!result) return nullptr;
    // No step after this allocation returns early. That matters because `runner_dealloc` destroys
    // both shared pointers, and they must have been built before the object can be released.
    auto* runner = PyObject_New(LumpedModelRunnerObject, &lumped_model_runner_type);
    if (!runner) return nullptr;
    // The static cast is sound because `lumped_core` has already established the class of this
    // core object. The runner shares the model instead of copying it, so it sees later changes to
    // the port map.
    new (&runner->model) std::shared_ptr<zolt::LumpedModel>(
        std::static_pointer_cast<zolt::LumpedModel>(reinterpret_cast<ModelObject*>(self)->core));
    new (&runner->component) std::shared_ptr<zolt::Component>(std::move(component));
    // The reference passes from `result` to the runner, which drops it in `runner_dealloc`. If the
    // allocation above fails, `result` still owns it and releases it.
    runner->result = result.release();
    runner->s_matrix = nullptr;
    return reinterpret_cast<PyObject*>(runner);
}

PyObject* lumped_model_s_matrix(PyObject* self, PyObject* args, PyObject* kwds) {
    auto* core = lumped_core(self, "s_matrix");
    if (!core) return nullptr;
    // A share of its own for the whole call: parsing the arguments and running the model can
    // execute Python code, and the core object has to outlive that.
    auto keep = reinterpret_cast<ModelObject*>(self)->core;
    static const char* keywords[] = {"component", "frequencies", "show_progress", "model_kwargs", nullptr};
    PyObject* component_object = nullptr;
    PyObject* frequencies_object = nullptr;
    int show_progress = 1;
    PyObject* kwargs = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO|pO:s_matrix", const_cast<char**>(keywords), &component_object,
                                     &frequencies_object, &show_progress, &kwargs))
        return nullptr;
    std::vector<double> frequencies;
    std::shared_ptr<zolt::Component> component;
    if (!run_arguments(component_object, frequencies_object, frequencies, component)) return nullptr;
    zolt::ErrorHandler error;
    // Goes through the model's own `s_matrix`, without a runner, so nothing is cached and each
    // call computes anew.
    auto s = keep->s_matrix(component.get(), frequencies, show_progress != 0, kwargs, error);
    if (raise_error_handler(error)) return nullptr;
    if (!s) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "LumpedModel does not provide an MNA matrix.");
        return nullptr;
    }
    return wrap_s_matrix(s);
}

PyObject* lumped_model_setup_time_stepper(PyObject* self, PyObject* args, PyObject* kwds) {
    // Checks the record first, so an uninitialised model gets the message about `super().__init__`
    // before the general method for models takes over.
    if (!lumped_core(self, "setup_time_stepper")) return nullptr;
    return model_setup_time_stepper(self, args, kwds);
}

PyObject* lumped_model_update(PyObject* self, PyObject* args, PyObject* kwds) {
    if (!lumped_core(self, "update")) return nullptr;
    return update_model_parameters(reinterpret_cast<ModelObject*>(self)->core, args, kwds);
}

// Builds a copy by calling the class again with the recorded keyword arguments, which runs the
// subclass's `__init__` and whatever it sets up. A null `memo` asks for a shallow copy, in which
// the argument values are shared; otherwise they are deep-copied with that memo. Attributes set on
// the instance afterwards are not carried over.
PyObject* rebuild(PyObject* self, PyObject* memo, const char* name) {
    auto* core = lumped_core(self, name);
    if (!core) return nullptr;
    auto* recipe = dynamic_cast<PyParametricData*>(core->parametric_data.get());
    if (!recipe || !recipe->kwargs) {
        PyErr_SetString(PyExc_RuntimeError, "Missing parametric data in lumped model.");
        return nullptr;
    }
    PyRef kwargs(memo ? call_python_deepcopy(recipe->kwargs, memo) : PyDict_Copy(recipe->kwargs));
    if (!kwargs) return nullptr;
    // The current port map is added to the copied dictionary, so a map assigned after construction
    // reaches the new model and the recipe of this one stays unchanged.
    if (!PyDict_Check(kwargs.borrow()) || !add_port_map_to_kwargs(core->port_map, kwargs.borrow())) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Missing parametric data in lumped model.");
        return nullptr;
    }
    PyRef empty(PyTuple_New(0));
    // The type of `self` is called, not LumpedModel, so a subclass yields its own kind. The
    // positional tuple is empty because `lumped_model_init` refuses anything else.
    PyRef copy(empty ? PyObject_Call(reinterpret_cast<PyObject*>(Py_TYPE(self)), empty.borrow(), kwargs.borrow())
                     : nullptr);
    empty.reset();
    kwargs.reset();
    // The time stepper is not part of the recipe, so it has to be transferred in a step of its
    // own.
    if (!copy || !copy_model_time_stepper(core->time_stepper, copy.borrow(), memo)) return nullptr;
    return copy.release();
}

PyObject* lumped_model_copy(PyObject* self, PyObject*) { return rebuild(self, nullptr, "__copy__"); }

PyObject* lumped_model_deepcopy(PyObject* self, PyObject* args, PyObject* kwds) {
    if (!lumped_core(self, "__deepcopy__")) return nullptr;
    // The parsed memo is an owned reference, held until the rebuild ends because the nested copies
    // use it.
    PyRef memo(parse_deepcopy_memo(args, kwds));
    if (!memo) return nullptr;
    return rebuild(self, memo.borrow(), "__deepcopy__");
}

PyObject* port_map_get(PyObject* self, void*) {
    auto* core = lumped_core(self, "port_map");
    return core ? port_map_to_python(core->port_map) : nullptr;
}

int port_map_set(PyObject* self, PyObject* value, void*) {
    auto* core = lumped_core(self, "port_map");
    if (!core) return -1;
    // Parsed into a local map first, so a bad value leaves the model's present map untouched.
    zolt::LumpedPortMap map;
    if (!parse_port_map(value, map)) return -1;
    core->port_map = std::move(map);
    return 0;
}

PyObject* time_stepper_get(PyObject* self, void*) {
    auto* core = lumped_core(self, "time_stepper");
    if (!core) return nullptr;
    // The stepper assigned to the model comes first and the default is asked for when there is
    // none. The default is returned without being assigned here.
    auto stepper = core->time_stepper ? core->time_stepper : core->default_time_stepper();
    if (!stepper) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "No default time stepper defined.");
        return nullptr;
    }
    return wrap_time_stepper(stepper);
}

int time_stepper_set(PyObject* self, PyObject* value, void*) {
    auto* core = lumped_core(self, "time_stepper");
    if (!core) return -1;
    // `del model.time_stepper` arrives as a null value and does the same as assigning None: the
    // model goes back to its default stepper.
    if (!value || value == Py_None) {
        core->time_stepper.reset();
        return 0;
    }
    if (!PyObject_TypeCheck(value, &time_stepper_type) || !reinterpret_cast<TimeStepperRecord*>(value)->core) {
        PyErr_SetString(PyExc_TypeError, "'time_stepper' must be an instance of the TimeStepper class or None.");
        return -1;
    }
    // The model shares the stepper's core object, so the assigned stepper and the model's are one
    // and the same, not copies.
    core->time_stepper = reinterpret_cast<TimeStepperRecord*>(value)->core;
    return 0;
}

PyObject* id_get(PyObject* self, void*) {
    // This accessor and the three after it go through `lumped_core` and not the shared `core_of`
    // templates, which gives the error that names the attribute and points to `super().__init__`.
    auto* core = lumped_core(self, "_id");
    return core ? base_id_get(core) : nullptr;
}
int id_set(PyObject* self, PyObject* value, void*) {
    auto* core = lumped_core(self, "_id");
    return core ? base_id_set(core, value) : -1;
}
PyObject* properties_get(PyObject* self, void*) {
    auto* core = lumped_core(self, "properties");
    return core ? base_properties_get(core) : nullptr;
}
int properties_set(PyObject* self, PyObject* value, void*) {
    auto* core = lumped_core(self, "properties");
    return core ? base_properties_set(core, value) : -1;
}

// The class name of the instance, so a subclass shows its own. No core object is needed, which
// lets `repr` use it on an uninitialised model.
PyObject* lumped_model_str(PyObject* self) {
    return PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "__name__");
}

// Writes the model as a constructor call: keyword arguments r=50.0 and c=1e-12 give `Name(r=50.0,
// c=1e-12)`, with `port_map=...` at the end when the map is not empty. An uninitialised model
// gives `Name(<uninitialized>)` instead of an error, which keeps it printable while debugging;
// that is why the cast is done here and not through `lumped_core`.
PyObject* lumped_model_repr(PyObject* self) {
    PyRef name(lumped_model_str(self));
    if (!name || !PyUnicode_Check(name.borrow())) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Invalid lumped model class name.");
        else if (!name) {
            PyErr_Clear();
            PyErr_SetString(PyExc_RuntimeError, "Invalid lumped model class name.");
        }
        return nullptr;
    }
    const char* class_name = PyUnicode_AsUTF8(name.borrow());
    if (!class_name) return nullptr;
    // The characters belong to the Python string, so they are copied before `name` lets go of it.
    std::string text = class_name;
    name.reset();
    text += "(";
    auto* core = dynamic_cast<PyLumpedModel*>(reinterpret_cast<ModelObject*>(self)->core.get());
    auto* recipe = core ? dynamic_cast<PyParametricData*>(core->parametric_data.get()) : nullptr;
    if (!recipe) return PyUnicode_FromString((text + "<uninitialized>)").c_str());
    if (!recipe->kwargs || !PyDict_Check(recipe->kwargs)) {
        PyErr_SetString(PyExc_RuntimeError, "Invalid 'parametric_kwargs' in lumped model.");
        return nullptr;
    }
    // The items are a snapshot: a __repr__ below may change or replace the dictionary.
    PyRef items(PyDict_Items(recipe->kwargs));
    if (!items) return nullptr;
    bool first = true;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.borrow()); ++i) {
        // Key and value are borrowed from the snapshot list, which stays alive through the loop
        // and keeps them valid while `__repr__` runs.
        PyObject* key = PyTuple_GET_ITEM(PyList_GET_ITEM(items.borrow(), i), 0);
        PyObject* value = PyTuple_GET_ITEM(PyList_GET_ITEM(items.borrow(), i), 1);
        if (!PyUnicode_Check(key)) {
            PyErr_SetString(PyExc_RuntimeError, "Invalid 'parametric_kwargs' key in lumped model.");
            return nullptr;
        }
        PyRef shown(PyObject_CallMethod(value, "__repr__", nullptr));
        const char* key_text = PyUnicode_AsUTF8(key);
        const char* value_text = shown && PyUnicode_Check(shown.borrow()) ? PyUnicode_AsUTF8(shown.borrow()) : nullptr;
        if (!key_text || !value_text) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Invalid value repr.");
            return nullptr;
        }
        if (!first) text += ", ";
        first = false;
        text += key_text;
        text += "=";
        text += value_text;
    }
    // The map is read from the core object, since the initialiser took it out of the recorded
    // arguments. `first` is still true when there were none, which avoids a leading comma.
    if (!core->port_map.empty()) {
        PyRef map(port_map_to_python(core->port_map));
        PyRef shown(map ? PyObject_Repr(map.borrow()) : nullptr);
        const char* shown_text = shown ? PyUnicode_AsUTF8(shown.borrow()) : nullptr;
        if (!shown_text) return nullptr;
        if (!first) text += ", ";
        text += "port_map=";
        text += shown_text;
    }
    text += ")";
    return PyUnicode_FromString(text.c_str());
}

PyObject* lumped_model_richcompare(PyObject* self, PyObject* other, int op) {
    // Any lumped model is accepted on the right, whatever its subclass; whether two classes can be
    // equal is left to `equals`. Ordering comparisons and other types give NotImplemented, so
    // Python can try the other operand.
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, &lumped_model_type)) Py_RETURN_NOTIMPLEMENTED;
    auto a = reinterpret_cast<ModelObject*>(self)->core;
    auto b = reinterpret_cast<ModelObject*>(other)->core;
    // An uninitialised model on either side counts as unequal: `==` gives False and `!=` gives
    // True, without an exception.
    if (!a || !b) return PyBool_FromLong(op == Py_NE);
    zolt::ErrorHandler error;
    bool equal = a == b || a->equals(b, error);
    if (raise_error_handler(error)) return nullptr;
    // One comparison serves both operators. For unequal models, `!=` compares false with false and
    // gives True, while `==` compares false with true and gives False.
    return PyBool_FromLong(equal == (op == Py_EQ));
}

// Functions that take keywords have three parameters, unlike the PyCFunction type of the field,
// hence the cast through `void (*)(void)`; the flags tell Python which form to call and must match
// the function. The part of each text before `--` is read by Python as the signature. The null
// entry ends the table.
PyMethodDef lumped_model_methods[] = {
    {"start_mna", (PyCFunction)(void (*)(void))lumped_model_start_mna, METH_VARARGS | METH_KEYWORDS,
     "start_mna($self, component, frequencies, **kwargs)\n--\n\n"
     "Compute the MNA stamp of a component.\n\n"
     "Returns an MNAMatrix, or a runner object with the attributes 'status' (a dict with\n"
     "'progress' from 0 to 100 and 'message', one of 'running', 'success' or 'error') and\n"
     "'mna_matrix' (the MNAMatrix once the run succeeded). Terminal names starting with '_' are\n"
     "reserved for auxiliary branch currents."},
    {"start", (PyCFunction)(void (*)(void))lumped_model_start, METH_VARARGS | METH_KEYWORDS,
     "start($self, component, frequencies, **kwargs)\n--\n\nStart a computation and return a LumpedModelRunner."},
    {"s_matrix", (PyCFunction)(void (*)(void))lumped_model_s_matrix, METH_VARARGS | METH_KEYWORDS,
     "s_matrix($self, component, frequencies, show_progress=True, model_kwargs={})\n--\n\n"
     "Compute the S matrix of a component from its MNA stamp and the port map."},
    {"setup_time_stepper", (PyCFunction)(void (*)(void))lumped_model_setup_time_stepper, METH_VARARGS | METH_KEYWORDS,
     "setup_time_stepper($self, component, time_step, carrier_frequency=0, show_progress=True, "
     "time_stepper_kwargs={})\n--\n\nSet up a time stepper for time-domain simulation."},
    {"update", (PyCFunction)(void (*)(void))lumped_model_update, METH_VARARGS | METH_KEYWORDS,
     "update($self, *args, **kwargs)\n--\n\nUpdate the model with new keyword arguments."},
    {"__copy__", lumped_model_copy, METH_NOARGS, "__copy__($self)\n--\n\nCreate a copy of this model."},
    {"__deepcopy__", (PyCFunction)(void (*)(void))lumped_model_deepcopy, METH_VARARGS | METH_KEYWORDS,
     "__deepcopy__($self, memo=None)\n--\n\nCreate a deep copy of this model."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef lumped_model_getset[] = {
    {"port_map", port_map_get, port_map_set,
     "dict[str, tuple[str, complex] | tuple[str, str, complex]] | None: Mapping from port names to "
     "(signal_terminal, impedance) or (signal_terminal, reference_terminal, impedance) tuples.",
     nullptr},
    {"time_stepper", time_stepper_get, time_stepper_set,
     "TimeStepper | None: Time stepper associated with this model.", nullptr},
    {"properties", properties_get, properties_set, "Properties: Object properties.", nullptr},
    {"_id", id_get, id_set, "Internal object ID.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ----- runner

void runner_dealloc(PyObject* self) {
    auto* runner = reinterpret_cast<LumpedModelRunnerObject*>(self);
    // PyObject_Free releases raw memory without running destructors, so the two shares are given
    // up here first.
    std::destroy_at(&runner->model);
    std::destroy_at(&runner->component);
    Py_XDECREF(runner->result);
    Py_XDECREF(runner->s_matrix);
    PyObject_Free(self);
}

PyObject* runner_status_get(PyObject* self, void*) {
    auto* runner = reinterpret_cast<LumpedModelRunnerObject*>(self);
    // A result that is already a matrix has no status of its own, so a finished one is made up.
    // Once the S matrix is cached the same answer is given without asking the underlying runner;
    // until then its `status` attribute is passed on as it is.
    if (runner->s_matrix || PyObject_TypeCheck(runner->result, &mna_matrix_type))
        return Py_BuildValue("{s:s,s:d}", "message", "success", "progress", 100.0);
    return PyObject_GetAttrString(runner->result, "status");
}

PyObject* runner_mna_matrix_get(PyObject* self, void*) {
    auto* runner = reinterpret_cast<LumpedModelRunnerObject*>(self);
    std::shared_ptr<zolt::MNAMatrix> mna;
    // The result is read at each access, so None can turn into a matrix on a later read while a
    // run is in progress.
    if (!lumped_run_mna_matrix(runner->result, mna)) {
        if (PyErr_Occurred()) return nullptr;
        Py_RETURN_NONE;
    }
    return wrap_mna_matrix(mna);
}

PyObject* runner_s_matrix_get(PyObject* self, void*) {
    auto* runner = reinterpret_cast<LumpedModelRunnerObject*>(self);
    // The conversion is done once, and later reads return the same object. A port map changed
    // after `start` counts if the change comes before the first successful read, and has no effect
    // after it.
    if (runner->s_matrix) return Py_NewRef(runner->s_matrix);
    std::shared_ptr<zolt::MNAMatrix> mna;
    if (!lumped_run_mna_matrix(runner->result, mna)) {
        if (PyErr_Occurred()) return nullptr;
        // Nothing is cached on this path, so the attribute can be polled until the run has
        // finished.
        Py_RETURN_NONE;
    }
    zolt::ErrorHandler error;
    auto s = zolt::LumpedModel::mna_to_s_matrix(mna, runner->model->port_map, error);
    if (raise_error_handler(error)) return nullptr;
    if (!s) Py_RETURN_NONE;
    // Done before wrapping, so the cached object already carries the component's ports.
    if (runner->component) zolt::attach_component_ports(*s, *runner->component, runner->model->port_map);
    runner->s_matrix = wrap_s_matrix(s);
    // The runner keeps the reference it got from wrapping and the caller receives a new one. If
    // wrapping failed, the field stays null and the next read tries again.
    return runner->s_matrix ? Py_NewRef(runner->s_matrix) : nullptr;
}

// The null setters make the three attributes read-only from Python.
PyGetSetDef runner_getset[] = {
    {"status", runner_status_get, nullptr, "Runner status", nullptr},
    {"mna_matrix", runner_mna_matrix_get, nullptr, "Computed MNA matrix", nullptr},
    {"s_matrix", runner_s_matrix_get, nullptr, "Computed S matrix", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// The record is a plain ModelObject without added fields, which is what allows the functions above
// to cast `self` to it. The base-type flag is essential here, since the class is meant to be
// derived from in Python.
PyTypeObject lumped_model_type = [] {
    PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "quarvane.LumpedModel";
    t.tp_basicsize = sizeof(ModelObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    t.tp_doc =
        "LumpedModel(*, port_map=None, **kwargs)\n--\n\n"
        "Abstract lumped model: the S matrix of a component from its modified nodal analysis (MNA)\n"
        "stamp.\n\n"
        "A derived class must:\n"
        "  1. call 'super().__init__(port_map=..., **kwargs)' with all its parameters as keyword\n"
        "     arguments;\n"
        "  2. implement 'start_mna(component, frequencies, **kwargs)', returning an MNAMatrix or a\n"
        "     runner with 'status' and 'mna_matrix' attributes;\n"
        "  3. give a port map;\n"
        "  4. be registered with 'register_model_class' before it is loaded from a file.\n\n"
        "Port map entries are (signal_terminal, impedance) for ports referenced to ground, or\n"
        "(signal_terminal, reference_terminal, impedance) for differential ports.\n\n"
        "Example (an RC low-pass filter)::\n\n"
        "    class RCFilterLumpedModel(LumpedModel):\n"
        "        def __init__(self, r=50.0, c=1e-12, **kwargs):\n"
        "            super().__init__(r=r, c=c, port_map={'P0': ('in', 50), 'P1': ('out', 50)}, **kwargs)\n"
        "            self.r, self.c = r, c\n\n"
        "        def start_mna(self, component, frequencies, **kwargs):\n"
        "            g = numpy.full(len(frequencies), 1 / self.r)\n"
        "            y = 2j * numpy.pi * numpy.asarray(frequencies) * self.c\n"
        "            return MNAMatrix(frequencies, {('in', 'in'): g, ('in', 'out'): -g,\n"
        "                                           ('out', 'in'): -g, ('out', 'out'): g + y})";
    t.tp_init = lumped_model_init;
    t.tp_str = lumped_model_str;
    t.tp_repr = lumped_model_repr;
    t.tp_richcompare = lumped_model_richcompare;
    t.tp_methods = lumped_model_methods;
    t.tp_getset = lumped_model_getset;
    return t;
}();

// Without the base-type flag Python code cannot derive from the runner. The size must be that of
// the full record, because PyObject_New allocates by it, and PyObject_Free in `runner_dealloc` is
// its counterpart.
PyTypeObject lumped_model_runner_type = [] {
    PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "quarvane.LumpedModelRunner";
    t.tp_basicsize = sizeof(LumpedModelRunnerObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc = "LumpedModel computation runner";
    t.tp_dealloc = runner_dealloc;
    t.tp_getset = runner_getset;
    return t;
}();

}  // namespace quarvane

// The Python type TimeDomainModel.
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <new>
#include <unordered_map>

#include "core/circuit/time_domain_model.h"
#include "python/base/py_ref.h"
#include "python/circuit/py_time_stepper.h"
#include "python/circuit/time_series_object.h"
#include "python/base/whole_copy.h"
#include "python/base/wrapper_registry.h"
#include "python/base/module_table.h"

namespace quarvane {

using TimeDomainModelObject = Wrapper<zolt::TimeDomainModel>;

// Puts a core TimeDomainModel behind a Python type whose record holds a share of it. The
// constructor checks its arguments and builds the core from a pole-residue matrix and a time step;
// samples then advance it one at a time through caller-supplied arrays, or as a whole series
// through a loop that can bypass Python for each sample. Both ways change the state kept in the
// one core object, which 'reset' clears. Core failures come back in an ErrorHandler, which has to
// be turned into a Python error before returning. The type object and the registration of its wrap
// function are set up at load time.
PyObject* wrap_time_domain_model(const std::shared_ptr<zolt::TimeDomainModel>& model);

namespace {

// Shared by 'step_single' and 'step'. A step of 0 passes the checks of the constructor and of the
// setter here, so both stepping methods have to test for it themselves.
const char* const zero_step_message = "Time-stepping requires the attribute 'time_step' to be positive.";

// Expects an object already checked to be a PoleResidueMatrix, since the cast to a wrapper record
// is unchecked. Returns an empty pointer with a Python error set when there is no usable core.
std::shared_ptr<zolt::PoleResidueMatrix> matrix_of(PyObject* object) {
    // Every wrapper record is the header followed by the share of its core object.
    const auto& core = reinterpret_cast<Wrapper<zolt::BaseType>*>(object)->core;
    // The cast gives an empty pointer for an empty share as well as for a core of another class,
    // so one test covers both.
    auto matrix = std::dynamic_pointer_cast<zolt::PoleResidueMatrix>(core);
    if (!matrix) PyErr_Format(PyExc_RuntimeError, "'%s' object is not initialized.", Py_TYPE(object)->tp_name);
    return matrix;
}

// The order is type check, value check, core construction, then storing. The Python object is
// touched last, so a failed call leaves whatever core it had before.
int time_domain_model_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"pole_residue_matrix", "time_step", nullptr};
    PyObject* matrix_object = nullptr;
    double time_step = 0.0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "Od:TimeDomainModel", const_cast<char**>(keywords), &matrix_object,
                                     &time_step))
        return -1;
    // Has to come before matrix_of, which reinterprets the object's memory without looking at its
    // type.
    if (!PyObject_TypeCheck(matrix_object, &pole_residue_matrix_type)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'pole_residue_matrix' must be a PoleResidueMatrix instance.");
        return -1;
    }
    // Zero is let through: such a model can be built and inspected, and gets a usable step later
    // through the 'time_step' attribute.
    if (time_step < 0.0) {
        PyErr_SetString(PyExc_ValueError, "Cannot have negative 'time_step'.");
        return -1;
    }
    auto matrix = matrix_of(matrix_object);
    if (!matrix) return -1;
    zolt::ErrorHandler error;
    std::shared_ptr<zolt::TimeDomainModel> model;
    // Two ways to fail are handled apart: a C++ exception makes guarded_run return false, while a
    // problem the core reports itself ends up in 'error' and is raised below.
    if (!guarded_run([&] { model = std::make_shared<zolt::TimeDomainModel>(std::move(matrix), time_step, error); }))
        return -1;
    if (raise_error_handler(error)) return -1;
    // 'model' is complete and free of errors here. Calling __init__ again on a live object
    // replaces its core in the same way, which is why the stepping methods take their own share.
    set_core<TimeDomainModelObject>(self, std::move(model));
    return 0;
}

// ----- arrays

bool check_array(PyObject* object, std::size_t count, bool input) {
    // The tests run from general to specific: the numpy macros below read fields of the array
    // record, so nothing but a real array may reach them.
    if (!PyArray_Check(object)) {
        PyErr_SetString(PyExc_TypeError,
                        input ? "Argument 'inputs' must be a numpy array." : "Argument 'outputs' must be a numpy array.");
        return false;
    }
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    if (PyArray_NDIM(array) != 1) {
        PyErr_SetString(PyExc_ValueError,
                        input ? "Input array must be 1-dimensional." : "Output array 'outputs' must be 1-dimensional.");
        return false;
    }
    // The core gets bare pointers without a length, so the size must match exactly. With 2 keys,
    // an array of 3 fails with "(3) must match number of ports (2)".
    if (static_cast<std::size_t>(PyArray_SIZE(array)) != count) {
        PyErr_Format(PyExc_ValueError,
                     input ? "Input array size (%zd) must match number of ports (%zu)."
                           : "Output array 'outputs' size (%zd) must match number of ports (%zu).",
                     static_cast<Py_ssize_t>(PyArray_SIZE(array)), count);
        return false;
    }
    // Nothing is converted, because the core works directly in the caller's memory. A float64
    // array has 8 bytes per element where 16 are read, so it would be overrun.
    if (PyArray_TYPE(array) != NPY_COMPLEX128) {
        PyErr_SetString(PyExc_TypeError,
                        input ? "Input array must be complex (np.complex128). Use array.astype(complex) to convert "
                                "to complex128."
                              : "Output array 'outputs' must be complex (np.complex128). Use array.astype(complex) "
                                "to convert from float64.");
        return false;
    }
    // A strided view such as a[::2] has the right size and type, but its elements are not
    // adjacent, and the core would read the skipped ones.
    if (!PyArray_IS_C_CONTIGUOUS(array)) {
        PyErr_SetString(PyExc_ValueError,
                        input ? "Input array must be contiguous." : "Output array 'outputs' must be contiguous.");
        return false;
    }
    // Inputs may be read-only; the output buffer is written in place.
    if (!input && !PyArray_ISWRITEABLE(array)) {
        PyErr_SetString(PyExc_ValueError, "Output array 'outputs' must be writeable.");
        return false;
    }
    return true;
}

// Common end of both single-step entries. Type, size and layout of the two arrays must have been
// checked by the caller. The results go into the buffer of 'outputs', so success returns None.
PyObject* run_step(zolt::TimeDomainModel& model, PyObject* inputs, PyObject* outputs, bool update_state) {
    zolt::ErrorHandler error;
    model.step_single(static_cast<const std::complex<double>*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(inputs))),
                      static_cast<std::complex<double>*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(outputs))),
                      update_state, error);
    if (raise_error_handler(error)) return nullptr;
    Py_RETURN_NONE;
}

// 'time_index' and 'shutdown' are parsed and then ignored; they keep the call signature.
// 'update_state' accepts any object with a truth value.
PyObject* time_domain_model_step_single(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"inputs", "outputs", "time_index", "update_state", "shutdown", nullptr};
    PyObject *inputs = nullptr, *outputs = nullptr;
    long long time_index = 0;
    int update_state = 1, shutdown = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO|Lpp:step_single", const_cast<char**>(keywords), &inputs,
                                     &outputs, &time_index, &update_state, &shutdown))
        return nullptr;
    // core_of sets the error for an object without a core; after this line the core pointer is
    // known to be non-null.
    if (!core_of<TimeDomainModelObject>(self)) return nullptr;
    // Own share of the model, so that it lives to the end of the call even if the object is given
    // another core meanwhile.
    std::shared_ptr<zolt::TimeDomainModel> model = reinterpret_cast<TimeDomainModelObject*>(self)->core;
    if (model->time_step == 0.0) {
        PyErr_SetString(PyExc_TypeError, zero_step_message);
        return nullptr;
    }
    if (!check_array(inputs, model->keys.size(), true) || !check_array(outputs, model->keys.size(), false))
        return nullptr;
    return run_step(*model, inputs, outputs, update_state != 0);
}

// The fast entry skips argument parsing; it still refuses arrays it would read or write out of
// bounds (a few comparisons per call).
PyObject* time_domain_model_step_single_unchecked(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    // A plain pointer without a share: no arguments are converted here, which is where Python code
    // could otherwise run and replace the core.
    auto* model = core_of<TimeDomainModelObject>(self);
    if (!model) return nullptr;
    if (nargs != 5) {
        PyErr_SetString(PyExc_TypeError, "_step_single_unchecked takes exactly 5 positional arguments.");
        return nullptr;
    }
    // Total size and contiguity bound the memory that is touched, so the number of dimensions is
    // not tested: a 1x2 array passes for 2 keys.
    const std::size_t count = model->keys.size();
    for (int i = 0; i < 2; ++i) {
        PyObject* object = args[i];
        auto* array = reinterpret_cast<PyArrayObject*>(object);
        // PyArray_Check must stay first: the short circuit keeps the other macros away from
        // objects that are not arrays. Index 0 is the input, index 1 the output, which must also
        // be writeable.
        if (!PyArray_Check(object) || PyArray_TYPE(array) != NPY_COMPLEX128 || !PyArray_IS_C_CONTIGUOUS(array) ||
            static_cast<std::size_t>(PyArray_SIZE(array)) != count || (i == 1 && !PyArray_ISWRITEABLE(array))) {
            PyErr_SetString(PyExc_ValueError,
                            "'_step_single_unchecked' needs contiguous complex128 arrays of the model's key count "
                            "(the output writeable).");
            return nullptr;
        }
    }
    // Compared by identity: the object True advances the state, any other value, even the integer
    // 1, leaves it as it is. args[2] and args[4] are not looked at.
    return run_step(*model, args[0], args[1], args[3] == Py_True);
}

// Whether `step_single` of this object is this type's own method, so that the loop can call
// the core directly: the same arrays, checks and results without a Python call per sample.
bool is_own_step_single(PyObject* self, PyObject* method);

// Steps with the state update on and without any check, so the object must have a core and both
// buffers must hold one value per key. False means that a Python error is set.
bool direct_step(PyObject* self, const std::complex<double>* inputs, std::complex<double>* outputs) {
    zolt::ErrorHandler error;
    reinterpret_cast<TimeDomainModelObject*>(self)->core->step_single(inputs, outputs, true, error);
    return !raise_error_handler(error);
}

// Handed to the stepping loop: the first function decides whether the shortcut applies to an
// object, the second takes one step.
const DirectStepper direct_stepper = {is_own_step_single, direct_step};

// Builds or accepts the input series, makes sure it fits the model's time step and leaves the
// iteration to run_time_stepper_loop.
PyObject* time_domain_model_step(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"inputs", "steps", "time_step", "show_progress", nullptr};
    PyObject* inputs = Py_None;
    long long steps = 0;
    double time_step = 0.0;
    int show_progress = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|OLdp:step", const_cast<char**>(keywords), &inputs, &steps,
                                     &time_step, &show_progress))
        return nullptr;
    if (!core_of<TimeDomainModelObject>(self)) return nullptr;
    std::shared_ptr<zolt::TimeDomainModel> model = reinterpret_cast<TimeDomainModelObject*>(self)->core;
    // Also keeps the relative tolerance below meaningful, as it is a fraction of this value.
    if (model->time_step == 0.0) {
        PyErr_SetString(PyExc_TypeError, zero_step_message);
        return nullptr;
    }
    std::shared_ptr<zolt::TimeSeries> series =
        step_input_series(inputs, steps, time_step, "Argument 'inputs' must be a TimeSeries instance or None.");
    if (!series) return nullptr;
    // The model's recursion holds coefficients for its own time step: samples of another step
    // would come out as the model's answer at the wrong times. Steps equal but for rounding pass.
    if (!(std::fabs(series->time_step - model->time_step) <= 1e-9 * model->time_step)) {
        // PyErr_Format has no conversion for floating point, so the numbers are made into text
        // first. to_chars gives the shortest text that reads back as the same double, at most 24
        // characters, and writes no terminator; one byte is held back for it.
        char given[32], own[32];
        *std::to_chars(given, given + sizeof given - 1, series->time_step).ptr = '\0';
        *std::to_chars(own, own + sizeof own - 1, model->time_step).ptr = '\0';
        PyErr_Format(PyExc_ValueError,
                     "The time step of the inputs (%s s) differs from the model's time step (%s s): set the model's "
                     "'time_step' first.",
                     given, own);
        return nullptr;
    }
    // Passes the Python object and not the core, since the loop has to look up 'step_single' on it
    // before it can take the direct path.
    return run_time_stepper_loop(self, *series, show_progress != 0, &direct_stepper);
}

// Returns the object itself as a new reference, so calls can be chained, as in
// model.reset().step(...).
PyObject* time_domain_model_reset(PyObject* self, PyObject*) {
    auto* model = core_of<TimeDomainModelObject>(self);
    if (!model) return nullptr;
    model->reset();
    Py_INCREF(self);
    return self;
}

PyObject* time_domain_model_copy(PyObject* self, PyObject*) {
    auto* model = core_of<TimeDomainModelObject>(self);
    if (!model) return nullptr;
    return guarded(nullptr, [&] { return wrap_time_domain_model(model->copy()); });
}

// The same operation as 'copy', wrapped to accept the 'memo' argument that Python's copy module
// passes.
constexpr auto time_domain_model_deepcopy = deepcopy_by_copy<time_domain_model_copy>;

// NotImplemented lets Python try the other operand. For == and != it then falls back to identity,
// so comparing with a foreign object gives a plain answer and no error; <, > and the like raise
// TypeError.
PyObject* time_domain_model_richcompare(PyObject* self, PyObject* other, int op) {
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, &time_domain_model_type)) Py_RETURN_NOTIMPLEMENTED;
    return generic_richcompare<TimeDomainModelObject>(self, other, op);
}

// ----- attributes

PyObject* matrix_get(PyObject* self, void*) {
    auto* model = core_of<TimeDomainModelObject>(self);
    return model ? wrap_object(model->pole_residue_matrix) : nullptr;
}

PyObject* time_step_get(PyObject* self, void*) {
    auto* model = core_of<TimeDomainModelObject>(self);
    return model ? PyFloat_FromDouble(model->time_step) : nullptr;
}

int time_step_set(PyObject* self, PyObject* value, void*) {
    if (!core_of<TimeDomainModelObject>(self)) return -1;
    // Taken before the value is converted: PyFloat_AsDouble can run a __float__ method, and that
    // code could replace the core of this object.
    std::shared_ptr<zolt::TimeDomainModel> model = reinterpret_cast<TimeDomainModelObject*>(self)->core;
    // Python passes a null value for 'del model.time_step'. It is mapped to -1.0 with an error
    // set, the same signal PyFloat_AsDouble uses for failure, so one test below serves both cases.
    double step = value ? PyFloat_AsDouble(value) : -1.0;
    if (!value) PyErr_SetString(PyExc_TypeError, "must be real number, not NoneType");
    // -1.0 alone proves nothing: assigning a real -1.0 sets no error, passes this line and is
    // refused as negative by the next test.
    if (step == -1.0 && PyErr_Occurred()) return -1;
    if (step < 0.0) {
        PyErr_SetString(PyExc_ValueError, "Cannot have negative 'time_step'.");
        return -1;
    }
    zolt::ErrorHandler error;
    // Goes through the core's setter, not the plain field, because the recursion coefficients
    // belong to a particular time step.
    if (!guarded_run([&] { model->set_time_step(step, error); })) return -1;
    return raise_error_handler(error) ? -1 : 0;
}

// The order of the tuple is the order of the elements in the arrays of 'step_single'.
PyObject* keys_get(PyObject* self, void*) {
    auto* model = core_of<TimeDomainModelObject>(self);
    if (!model) return nullptr;
    PyRef keys(PyTuple_New(static_cast<Py_ssize_t>(model->keys.size())));
    if (!keys) return nullptr;
    for (std::size_t i = 0; i < model->keys.size(); ++i) {
        PyObject* name = text_to_python(model->keys[i]);
        if (!name) return nullptr;
        // PyTuple_SET_ITEM takes over the reference, so 'name' must not be released. If a later
        // name fails, PyRef drops the tuple, whose unfilled slots are null and are skipped.
        PyTuple_SET_ITEM(keys.borrow(), static_cast<Py_ssize_t>(i), name);
    }
    return keys.release();
}

// The casts through void (*)(void) store functions with other parameter lists in the one pointer
// type of the table. Python picks the real call form from the METH_ flags, so flags and function
// signature must be changed together.
PyMethodDef methods[] = {
    {"copy", time_domain_model_copy, METH_NOARGS, "copy($self)\n--\n\nCreate a copy of this time-domain model."},
    {"__copy__", time_domain_model_copy, METH_NOARGS, "__copy__($self)\n--\n\nCreate a copy of this time-domain model."},
    {"__deepcopy__", (PyCFunction)(void (*)(void))time_domain_model_deepcopy, METH_VARARGS | METH_KEYWORDS,
     "__deepcopy__($self, memo=None)\n--\n\nCreate a copy of this time-domain model."},
    {"step_single", (PyCFunction)(void (*)(void))time_domain_model_step_single, METH_VARARGS | METH_KEYWORDS,
     "step_single($self, inputs, outputs, time_index=0, update_state=True, shutdown=False)\n--\n\n"
     "Compute the output for a single time step using array-based API.\n\n"
     "Args:\n"
     "    inputs (ndarray): Contiguous complex128 inputs in the order of 'keys'.\n"
     "    outputs (ndarray): Contiguous complex128 array that receives the outputs.\n"
     "    time_index (int): Not used.\n"
     "    update_state (bool): Advance the model state (otherwise the state is left as it is).\n"
     "    shutdown (bool): Not used.\n\n"
     "Not thread-safe: never call it concurrently on one model, even with 'update_state'\n"
     "False; use a separate model per thread, for example made with 'copy'."},
    {"_step_single_unchecked", (PyCFunction)(void (*)(void))time_domain_model_step_single_unchecked, METH_FASTCALL,
     "_step_single_unchecked($self, inputs, outputs, time_index, update_state, shutdown)\n--\n\n"
     "Equivalent of 'step_single' using METH_FASTCALL.\n\n"
     "Skips all argument parsing: the caller must pass exactly these five arguments, with\n"
     "contiguous complex128 input and output arrays of the right size."},
    {"step", (PyCFunction)(void (*)(void))time_domain_model_step, METH_VARARGS | METH_KEYWORDS,
     "step($self, inputs=None, steps=0, time_step=0, show_progress=True)\n--\n\n"
     "Compute the outputs for multiple time steps.\n\n"
     "With 'inputs' None, zero inputs are used for 'steps' time steps of 'time_step' seconds.\n"
     "Not thread-safe: never step one model from several threads at once.\n\n"
     "Returns:\n"
     "    TimeSeries: Outputs."},
    {"reset", time_domain_model_reset, METH_NOARGS, "reset($self)\n--\n\nReset the internal model state."},
    {nullptr, nullptr, 0, nullptr},
};

// A null setter makes an attribute read-only: assigning to it raises AttributeError.
PyGetSetDef getset[] = {
    QUARVANE_COMMON_GETSET(TimeDomainModelObject),
    {"pole_residue_matrix", matrix_get, nullptr, "PoleResidueMatrix: Underlying pole-residue matrix (read only).",
     nullptr},
    {"time_step", time_step_get, time_step_set, "float: Time step.", nullptr},
    {"keys", keys_get, nullptr, "tuple[str]: input/output array keys (read only).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// True when 'method' is the built-in bound to this very object and backed by the C function above.
// The step_single of another model fails on the self test, and '_step_single_unchecked' of the
// same model fails on the function pointer.
bool is_own_step_single(PyObject* self, PyObject* method) {
    if (!PyCFunction_Check(method) || PyCFunction_GET_SELF(method) != self) return false;
    return reinterpret_cast<PyCFunctionObject*>(method)->m_ml->ml_meth ==
           reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(time_domain_model_step_single));
}

// Fills in the slots used and leaves the rest zero. Python requires PyType_Ready on the resulting
// object before instances are made.
PyTypeObject make_type() {
    PyTypeObject type{PyVarObject_HEAD_INIT(nullptr, 0)};
    type.tp_name = "quarvane.TimeDomainModel";
    type.tp_basicsize = sizeof(TimeDomainModelObject);
    type.tp_dealloc = generic_dealloc<TimeDomainModelObject>;
    type.tp_repr = generic_repr<TimeDomainModelObject>;
    type.tp_str = generic_str<TimeDomainModelObject>;
    // Equality compares content and the model is mutable, so a hash could not stay valid;
    // instances cannot be dictionary keys or set members.
    type.tp_hash = PyObject_HashNotImplemented;
    // Without Py_TPFLAGS_BASETYPE no Python class can derive from this type, so its instances have
    // exactly the record layout given by tp_basicsize.
    type.tp_flags = Py_TPFLAGS_DEFAULT;
    type.tp_doc =
        "TimeDomainModel(pole_residue_matrix, time_step)\n--\n\n"
        "Time-domain model based on a pole-residue representation of an S matrix.\n\n"
        "Args:\n"
        "    pole_residue_matrix (PoleResidueMatrix): Model to discretise (shared, not copied).\n"
        "    time_step (float): Time step, in seconds.\n\n"
        "Note:\n"
        "    Time-domain models cannot be added to components: component models are only those\n"
        "    that compute frequency-domain S parameters.";
    type.tp_richcompare = time_domain_model_richcompare;
    type.tp_methods = methods;
    type.tp_getset = getset;
    type.tp_init = time_domain_model_init;
    type.tp_new = generic_new<TimeDomainModelObject>;
    return type;
}

}  // namespace

PyTypeObject time_domain_model_type = make_type();

PyObject* wrap_time_domain_model(const std::shared_ptr<zolt::TimeDomainModel>& model) {
    return wrap_core<TimeDomainModelObject>(&time_domain_model_type, model);
}

namespace {
// Constructed for its side effect at load time: it ties the core's type tag to the wrap function
// above.
WrapperRegistration registration(zolt::TimeDomainModelType, wrap_as<zolt::TimeDomainModel, wrap_time_domain_model>);
}

}  // namespace quarvane

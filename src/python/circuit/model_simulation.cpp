// The simulation members of Model: the start-and-poll road behind PyModel::s_matrix with its
// progress output, cost estimates, updates and the time-stepper attribute.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "core/base/config.h"
#include "core/hierarchy/model.h"
#include "core/hierarchy/component.h"
#include "python/hierarchy/component_object.h"
#include "python/base/converters.h"
#include "python/hierarchy/model_methods.h"
#include "python/hierarchy/model_runs.h"
#include "python/base/module_state.h"
#include "python/base/module_table.h"
#include "python/hierarchy/py_model.h"
#include "python/base/py_native.h"
#include "python/parametric/py_parametric.h"
#include "python/base/py_ref.h"
#include "python/circuit/py_time_stepper.h"
#include "python/circuit/s_matrix_object.h"
#include "python/base/wrapper_registry.h"

namespace quarvane {

namespace {

using TimeStepperRecord = Wrapper<zolt::TimeStepper>;

// The escaped backslash is one character, so there are four frames, with indexes 0 to 3. The mask
// in write_progress_running and the modulus in poll_pause both depend on that count.
constexpr char spinner_text[] = "-\\|/";

// Always returns null, so a caller can return its result directly.
PyObject* not_initialized(const char* name) {
    PyErr_Format(PyExc_RuntimeError,
                 "Model instance is not initialized in '%s'. Ensure derived __init__ calls super().__init__(...).",
                 name);
    return nullptr;
}

// The returned shared pointer keeps the core alive while the caller runs Python code, even if that
// code drops or replaces the core held by the object. A null result comes with an exception
// already set. The cast is unchecked, so self must be a Model instance.
std::shared_ptr<zolt::Model> initialized_model(PyObject* self, const char* name) {
    auto model = reinterpret_cast<ModelObject*>(self)->core;
    if (!model) not_initialized(name);
    return model;
}

PyObject* frequencies_array(const std::vector<double>& frequencies) { return real_values_to_array(frequencies); }

// Stored models come back as the instances of their registered classes.
WrapperRegistration model_registration(zolt::ModelType, wrap_as<zolt::Model, model_to_python>);

}  // namespace

// The flush is needed because running progress lines end in a carriage return, not a newline, and
// would otherwise sit in the buffer of a line-buffered stdout.
void write_progress(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

void write_progress_running(double progress, int spinner) {
    // Truncated toward zero, clamped; a value that is not a number shows as 0.
    int shown = 0;
    // Both limits are tested before the cast, since converting an out-of-range double to int is
    // undefined. 42.9 shows as 42, 250.0 as 100 and -5.0 as 0; a NaN fails both comparisons and
    // keeps the initial 0.
    if (progress >= 100.0) shown = 100;
    else if (progress > 0.0) shown = static_cast<int>(progress);
    // The longest text is 17 characters, as in "Progress: 100% |" plus the carriage return, so it
    // is never cut.
    char line[64];
    std::snprintf(line, sizeof line, "Progress: %d%% %c\r", shown, spinner_text[spinner & 3]);
    write_progress(line);
}

bool poll_pause(double progress, int& spinner, bool show_progress) {
    // Other Python threads can run during the wait, including one that moves the run forward.
    // Nothing up to the end of this block may touch Python objects; the progress output uses only
    // C stdio.
    Py_BEGIN_ALLOW_THREADS
    spinner = (spinner + 1) % 4;
    if (show_progress) write_progress_running(progress, spinner);
    // A signal ends nanosleep early with EINTR, and the loop then sleeps for just the time left.
    // Ctrl-C is therefore acted on after the pause, at most about 0.3 seconds later.
    timespec wait{0, 300000000L}, left{};
    while (nanosleep(&wait, &left) != 0 && errno == EINTR) wait = left;
    // The interpreter lock must be held again before PyErr_CheckSignals, which may run Python
    // signal handlers.
    Py_END_ALLOW_THREADS
    // A run that never ends can still be stopped with Ctrl-C.
    return PyErr_CheckSignals() == 0;
}

// Calls the named method on the model's Python object as method(component, frequencies, **kwargs).
// Returns a new reference, or null with an exception set. The model's python_object must not be
// null here; call_model_start_checked tests that first.
PyObject* call_model_method(const zolt::Model& model, const char* method, zolt::Component* component,
                            const std::vector<double>& frequencies, PyObject* kwargs) {
    PyObject* component_object = component ? reinterpret_cast<PyObject*>(component->python_object) : nullptr;
    if (!component_object) {
        PyErr_SetString(PyExc_RuntimeError, "Missing component.");
        return nullptr;
    }
    PyObject* array = frequencies_array(frequencies);
    if (!array) return nullptr;
    // "O" adds a reference to the component object, while "N" hands over the one held in array, so
    // array must not be released afterwards.
    PyRef args(Py_BuildValue("(ON)", component_object, array));
    if (!args) return nullptr;
    // A null kwargs means no extra arguments, but None or a dict subclass is refused.
    if (kwargs && !PyDict_CheckExact(kwargs)) {
        PyErr_SetString(PyExc_TypeError, "Extra arguments must be passed as a keyword arguments dict.");
        return nullptr;
    }
    // Looking the method up as an attribute lets an override in a Python subclass take effect.
    PyRef start(PyObject_GetAttrString(reinterpret_cast<PyObject*>(model.python_object), method));
    return start ? PyObject_Call(start.borrow(), args.borrow(), kwargs) : nullptr;
}

PyObject* call_model_start(const zolt::Model& model, zolt::Component* component,
                           const std::vector<double>& frequencies, PyObject* kwargs) {
    return call_model_method(model, "start", component, frequencies, kwargs);
}

// Variant for callers that cannot vouch for the model. When the model has no Python object, the
// component and kwargs are still tested first, so a bad argument gives the same message as it does
// in call_model_method.
PyObject* call_model_start_checked(const std::shared_ptr<zolt::Model>& model, zolt::Component* component,
                                   const std::vector<double>& frequencies, PyObject* kwargs) {
    if (!model) {
        PyErr_SetString(PyExc_RuntimeError, "Model instance is not initialized.");
        return nullptr;
    }
    if (!model->python_object) {
        if (!component || !component->python_object) {
            PyErr_SetString(PyExc_RuntimeError, "Missing component.");
        } else if (kwargs && !PyDict_CheckExact(kwargs)) {
            PyErr_SetString(PyExc_TypeError, "Extra arguments must be passed as a keyword arguments dict.");
        } else {
            PyErr_SetString(PyExc_RuntimeError, "Model has no Python object.");
        }
        return nullptr;
    }
    return call_model_start(*model, component, frequencies, kwargs);
}

// Reads one snapshot of a run. True means message is filled in; false means an exception is set.
// The text of message is not checked against the known states, which is left to the polling loops.
// If tasks is given, it receives a new reference that the caller must release, or null if there is
// none.
bool read_run_status(PyObject* run, bool (*finished)(PyObject*), const char* kind, std::string& message,
                     double* progress, PyObject** tasks) {
    if (tasks) *tasks = nullptr;
    // A run that is already a result needs no status attribute: it counts as success at 100
    // percent and has no tasks.
    if (finished(run)) {
        message = "success";
        if (progress) *progress = 100.0;
        return true;
    }
    PyRef owned_status(PyObject_GetAttrString(run, "status"));
    if (!owned_status) return false;
    PyObject* status = owned_status.borrow();
    // Stays false in each failing branch. The branch with an empty body is one of them:
    // PyFloat_AsDouble has already set the exception there. Since -1.0 can also be a real value,
    // only the pending exception tells the two apart.
    bool ok = false;
    if (!PyDict_Check(status)) {
        PyErr_Format(PyExc_TypeError, "%s status must be a dictionary.", kind);
    } else {
        // Both values are borrowed from the dictionary and stay valid because owned_status holds
        // it. The progress key is required even when the caller passes no progress pointer; only
        // its numeric check is skipped then.
        PyObject* text = PyDict_GetItemString(status, "message");
        PyObject* value = PyDict_GetItemString(status, "progress");
        if (!text || !value) {
            PyErr_Format(PyExc_RuntimeError, "%s status dictionary must contain keys 'message' and 'progress'.", kind);
        } else if (progress && !PyNumber_Check(value)) {
            PyErr_Format(PyExc_TypeError, "%s status 'progress' must be a number in the range 0-100.", kind);
        } else if (progress && (*progress = PyFloat_AsDouble(value)) == -1.0 && PyErr_Occurred()) {
        } else if (!PyUnicode_Check(text)) {
            PyErr_Format(PyExc_RuntimeError, "%s status 'message' must be one of 'success', 'error', or 'running'.",
                         kind);
        } else if (const char* utf8 = PyUnicode_AsUTF8(text)) {
            // Copied, because the UTF-8 buffer belongs to the Python string, which may go away
            // with the status.
            message = utf8;
            ok = true;
            // Takes its own reference, since the status dictionary may be freed when this function
            // returns.
            if (tasks) *tasks = PyRef::borrowed(PyDict_GetItemString(status, "tasks")).release();
        }
    }
    return ok;
}

// With is_s_matrix as the test, a start method may return an SMatrix directly instead of a run
// object to be polled.
bool read_model_status(PyObject* run, std::string& message, double* progress, PyObject** tasks) {
    return read_run_status(run, is_s_matrix, "Model", message, progress, tasks);
}

// Both successful paths return a new reference, so the caller releases the result the same way
// whether the run was itself the matrix or only carried one.
PyObject* model_result_s_matrix(PyObject* run) {
    if (is_s_matrix(run)) return Py_NewRef(run);
    PyRef result(PyObject_GetAttrString(run, "s_matrix"));
    if (!result) return nullptr;
    if (!is_s_matrix(result.borrow())) {
        PyErr_SetString(PyExc_TypeError, "Attribute 's_matrix' from model result is not an SMatrix instance.");
        return nullptr;
    }
    return result.release();
}

// Turns a failed run into a RuntimeError, using the most specific source found: the "error" entry
// of the status, then the errors of its tasks, then the bare text.
void raise_model_run_error(const char* text, PyObject* run) {
    PyRef status(PyObject_GetAttrString(run, "status"));
    if (!status || !PyDict_Check(status.borrow())) {
        // A failed attribute lookup leaves its own exception, which gives way to the general
        // message.
        PyErr_Clear();
        PyErr_Format(PyExc_RuntimeError, "%s.", text);
        return;
    }
    if (PyObject* error = PyDict_GetItemString(status.borrow(), "error")) {
        PyErr_Format(PyExc_RuntimeError, "%s: %S", text, error);
        return;
    }
    std::string lines;
    PyObject* tasks = PyDict_GetItemString(status.borrow(), "tasks");
    if (tasks && PyDict_Check(tasks)) {
        PyObject* name;
        PyObject* task;
        Py_ssize_t position = 0;
        while (PyDict_Next(tasks, &position, &name, &task)) {
            PyObject* error = PyDict_Check(task) ? PyDict_GetItemString(task, "error") : nullptr;
            if (!error) continue;
            // str() runs Python code, which may change the dictionary: hold what it reads.
            PyRef held_name = PyRef::borrowed(name), held_error = PyRef::borrowed(error);
            PyRef name_text(PyObject_Str(name));
            PyRef error_text(name_text ? PyObject_Str(error) : nullptr);
            const char* a = name_text ? PyUnicode_AsUTF8(name_text.borrow()) : nullptr;
            const char* b = error_text ? PyUnicode_AsUTF8(error_text.borrow()) : nullptr;
            // Each line starts with a newline, so a task "a" with the error "bad" yields "Model
            // run resulted in error: ", then "Error from task a: bad" on the next line. A task
            // whose name or error cannot be turned into text is skipped, so the others are still
            // reported.
            if (a && b) lines += std::string("\nError from task ") + a + ": " + b;
            else PyErr_Clear();
        }
    }
    // The tasks dictionary is borrowed from the status, so it must not be used from here on.
    status.reset();
    if (lines.empty()) PyErr_Format(PyExc_RuntimeError, "%s.", text);
    else PyErr_Format(PyExc_RuntimeError, "%s: %s", text, lines.c_str());
}

// Calls the model's stored parametric function again with updated arguments. The function's own
// return value is dropped; success gives a new reference to the model's Python object.
PyObject* update_model_parameters(const std::shared_ptr<zolt::Model>& model, PyObject* args, PyObject* kwargs) {
    if (!model) {
        PyErr_SetString(PyExc_RuntimeError, "Model instance is not initialized.");
        return nullptr;
    }
    // Gives null both for a model without parametric data and for data of another kind.
    auto* recipe = dynamic_cast<PyParametricData*>(model->parametric_data.get());
    if (!recipe || !recipe->function || !recipe->kwargs) {
        PyErr_SetString(PyExc_RuntimeError, "Missing parametric data in model.");
        return nullptr;
    }
    PyObject* instance = reinterpret_cast<PyObject*>(model->python_object);
    if (!instance) {
        PyErr_SetString(PyExc_RuntimeError, "Model has no Python object.");
        return nullptr;
    }
    // Keep the instance and the recipe's values alive: the update function replaces them.
    PyRef held = PyRef::borrowed(instance);
    // The recipe stores the name of the function, which is looked up on the instance.
    PyRef method(PyObject_GetAttr(instance, recipe->function));
    // Works on a copy, so the call's arguments do not leak into the stored recipe. New values win:
    // stored {w: 1, h: 2} updated with w=3 calls the function with w=3, h=2.
    PyRef merged(method ? PyDict_Copy(recipe->kwargs) : nullptr);
    if (merged && kwargs && PyDict_Update(merged.borrow(), kwargs) < 0) merged.reset();
    // PyObject_Call needs a tuple even when there are no positional arguments.
    PyRef empty(merged && !args ? PyTuple_New(0) : nullptr);
    if (merged && !args && !empty) return nullptr;
    // A failure in the lookup, copy or merge leaves merged null, which skips the call and returns
    // with the earlier exception still set.
    PyRef result(merged ? PyObject_Call(method.borrow(), args ? args : empty.borrow(), merged.borrow()) : nullptr);
    if (!result) return nullptr;
    return held.release();
}

// Starts a run and polls it until it ends. Failures are reported as a null result with a Python
// exception pending, not through the error handler, so the caller has to look at both.
std::shared_ptr<zolt::SMatrix> py_model_s_matrix(PyModel& model, zolt::Component* component,
                                                 const std::vector<double>& frequencies, bool show_progress,
                                                 PyObject* kwargs, zolt::ErrorHandler&) {
    if (show_progress) write_progress("Starting\xe2\x80\xa6\r");
    PyRef owned_run(call_model_start(model, component, frequencies, kwargs));
    if (!owned_run) return nullptr;
    PyObject* run = owned_run.borrow();
    int spinner = 0;
    std::shared_ptr<zolt::SMatrix> result;
    for (;;) {
        std::string message;
        double progress = 0.0;
        // Leaves the loop with the exception from the status read still set and result null.
        if (!read_model_status(run, message, &progress, nullptr)) break;
        if (message == "running") {
            // An interrupt only ends the waiting here; no cancel request is sent to the run.
            if (!poll_pause(progress, spinner, show_progress)) break;
            continue;
        }
        if (message == "success") {
            // The space before the newline wipes the spinner character left by a two-digit
            // progress line.
            if (show_progress) write_progress("Progress: 100% \n");
            PyRef s(model_result_s_matrix(run));
            // The shared pointer keeps the matrix core alive after the Python run object is
            // released.
            if (s) result = s_matrix_core_of(s.borrow());
            break;
        }
        if (show_progress) write_progress("Progress: error\n");
        if (message == "error") {
            // An exception that is already pending is kept, as it is closer to the cause.
            if (!PyErr_Occurred()) raise_model_run_error("Model run resulted in error", run);
        } else {
            PyErr_Format(PyExc_RuntimeError,
                         "Model status 'message' must be one of 'success', 'error', or 'running' (found '%s').",
                         message.c_str());
        }
        break;
    }
    return result;
}

// Looks in the configured dictionary under the model's class name first, then under "*". Returns
// null without raising when the configuration is not a dictionary or neither entry is usable.
std::shared_ptr<zolt::TimeStepper> py_model_default_time_stepper(const PyModel& model) {
    PyObject* steppers = native_python_object(global_config.default_time_steppers, false);
    if (!steppers || !PyDict_Check(steppers)) return nullptr;
    std::string name = model_class_name(model);
    // Failing to get a class name is not fatal; the lookup can still fall back to "*".
    if (PyErr_Occurred()) PyErr_Clear();
    // An entry of the wrong type or without a core gives null, just like a missing one, so a bad
    // entry for the class also falls through to "*".
    auto entry = [&](const char* key) -> std::shared_ptr<zolt::TimeStepper> {
        PyObject* value = PyDict_GetItemString(steppers, key);
        if (!value || !PyObject_TypeCheck(value, &time_stepper_type)) return nullptr;
        return reinterpret_cast<TimeStepperRecord*>(value)->core;
    };
    if (!name.empty())
        if (auto stepper = entry(name.c_str())) return stepper;
    return entry("*");
}

PyObject* model_s_matrix(PyObject* self, PyObject* args, PyObject* kwds) {
    auto model = initialized_model(self, "s_matrix");
    if (!model) return nullptr;
    static const char* keywords[] = {"component", "frequencies", "show_progress", "model_kwargs", nullptr};
    PyObject* component_object = nullptr;
    PyObject* frequencies_object = nullptr;
    int show_progress = 1;
    PyObject* kwargs = nullptr;
    // "p" stores the truth value of the argument in an int, so show_progress cannot be a bool.
    // Omitted optional arguments keep their initial values: progress on, kwargs null.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO|pO:s_matrix", const_cast<char**>(keywords), &component_object,
                                     &frequencies_object, &show_progress, &kwargs))
        return nullptr;
    std::vector<double> frequencies = parse_real_sequence(frequencies_object, "frequencies", true);
    // The parser returns a plain vector, so failure shows only as a pending exception. Testing
    // that before emptiness keeps the parser's message.
    if (PyErr_Occurred()) return nullptr;
    if (frequencies.empty()) {
        PyErr_SetString(PyExc_RuntimeError, "Argument 'frequencies' cannot be empty.");
        return nullptr;
    }
    auto component = component_core_of(component_object);
    if (!component) {
        PyErr_SetString(PyExc_TypeError, "'component' must be a Component instance.");
        return nullptr;
    }
    zolt::ErrorHandler error;
    auto s = model->s_matrix(component.get(), frequencies, show_progress != 0, kwargs, error);
    // Errors in the handler come first; after that, a null matrix may already have its Python
    // exception set.
    if (raise_error_handler(error)) return nullptr;
    if (!s) {
        // Returning null to Python with no exception set would surface as a SystemError, so one is
        // supplied.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Model did not return an S matrix.");
        return nullptr;
    }
    return wrap_s_matrix(s);
}

// Runs start in cost estimation mode, polls without output and adds up the costs of the tasks. No
// S matrix is read from the run.
PyObject* model_estimate_cost(PyObject* self, PyObject* args, PyObject* kwds) {
    // Working on a copy leaves the passed dictionary unchanged. A cost_estimation value given by
    // the caller is overwritten with True.
    PyRef kwargs(kwds ? PyDict_Copy(kwds) : PyDict_New());
    if (!kwargs || PyDict_SetItemString(kwargs.borrow(), "cost_estimation", Py_True) < 0) return nullptr;
    PyRef start(PyObject_GetAttrString(self, "start"));
    PyRef owned_run(start ? PyObject_Call(start.borrow(), args, kwargs.borrow()) : nullptr);
    start.reset();
    kwargs.reset();
    if (!owned_run) return nullptr;
    PyObject* run = owned_run.borrow();
    PyObject* result = nullptr;
    for (;;) {
        std::string message;
        PyObject* tasks_out = nullptr;
        const bool read = read_model_status(run, message, nullptr, &tasks_out);
        // Takes over the reference from read_model_status, so each pass of the loop releases its
        // own tasks, also on continue and break.
        PyRef tasks_held(tasks_out);
        PyObject* tasks = tasks_held.borrow();
        if (!read) break;
        if (message == "running") {
            int spinner = 0;
            if (!poll_pause(0.0, spinner, false)) break;
            continue;
        }
        if (message == "success") {
            // Tasks without an estimated cost add nothing: costs of 0.25, none and 0.5 give 0.75.
            // A run without tasks, such as a start that returns an SMatrix at once, gives 0.0.
            double sum = 0.0;
            bool ok = true;
            if (tasks && PyDict_Check(tasks)) {
                PyObject* name;
                PyObject* task;
                Py_ssize_t position = 0;
                while (ok && PyDict_Next(tasks, &position, &name, &task)) {
                    PyObject* cost = PyDict_Check(task) ? PyDict_GetItemString(task, "estimated_cost") : nullptr;
                    if (!cost) continue;
                    double value = PyFloat_AsDouble(cost);
                    // A cost of exactly -1.0 is accepted; only a failed conversion stops the sum
                    // and leaves result null.
                    if (value == -1.0 && PyErr_Occurred()) ok = false;
                    else sum += value;
                }
            }
            if (ok) result = PyFloat_FromDouble(sum);
            break;
        }
        if (message == "error") {
            if (!PyErr_Occurred()) raise_model_run_error("Model run resulted in error", run);
        } else {
            PyErr_Format(PyExc_RuntimeError,
                         "Model status 'message' must be one of 'success', 'error', or 'running' (found '%s').",
                         message.c_str());
        }
        break;
    }
    return result;
}

PyObject* model_update(PyObject* self, PyObject* args, PyObject* kwds) {
    auto model = initialized_model(self, "update");
    if (!model) return nullptr;
    return update_model_parameters(model, args, kwds);
}

PyObject* model_time_stepper_get(PyObject* self, void*) {
    auto model = initialized_model(self, "time_stepper");
    if (!model) return nullptr;
    // The default is looked up on each read and not stored by this getter, so the model itself
    // still has no stepper of its own.
    auto stepper = model->time_stepper ? model->time_stepper : model->default_time_stepper();
    if (!stepper) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "No default time stepper defined.");
        return nullptr;
    }
    return wrap_time_stepper(stepper);
}

int model_time_stepper_set(PyObject* self, PyObject* value, void*) {
    auto model = initialized_model(self, "time_stepper");
    if (!model) return -1;
    // Python passes a null value for "del model.time_stepper". Deleting and assigning None both
    // clear the model's own stepper, after which the default applies again.
    if (!value || value == Py_None) {
        model->time_stepper.reset();
        return 0;
    }
    if (!PyObject_TypeCheck(value, &time_stepper_type) || !reinterpret_cast<TimeStepperRecord*>(value)->core) {
        PyErr_SetString(PyExc_TypeError, "'time_stepper' must be an instance of the TimeStepper class or None.");
        return -1;
    }
    // The model shares the core with the assigned Python object instead of copying it.
    model->time_stepper = reinterpret_cast<TimeStepperRecord*>(value)->core;
    return 0;
}

// A const array at namespace scope has internal linkage by default; extern makes this text and the
// ones below visible to other source files.
extern const char model_s_matrix_doc[] =
    "s_matrix($self, component, frequencies, show_progress=True, model_kwargs={})\n--\n\n"
    "Compute the S matrix of a component with this model.\n\n"
    "Args:\n    component (Component): Component to simulate.\n    frequencies (Sequence[float]): Frequencies.\n"
    "    show_progress (bool): Show the progress of the run.\n"
    "    model_kwargs (dict): Keyword arguments passed to 'start'.\n\nReturns:\n    SMatrix: Result.";
extern const char model_estimate_cost_doc[] =
    "estimate_cost($self, *args, **kwargs)\n--\n\nEstimate the cost of a run: 'start' is called with\n"
    "'cost_estimation=True' and the 'estimated_cost' values of its tasks are added up.\n\n"
    "Returns:\n    float: Estimated cost.";
extern const char model_update_doc[] =
    "update($self, *args, **kwargs)\n--\n\nUpdate the model by calling its parametric function with the stored\n"
    "keyword arguments updated by 'kwargs'.\n\nReturns:\n    Model: This model.";

}  // namespace quarvane

namespace quarvane {

// The stepper a model sets up: its own, or else its default one; a copy of it is set up for
// the component.
std::shared_ptr<zolt::TimeStepper> model_setup_time_stepper(zolt::Model& model, zolt::Component* component,
                                                            double time_step, double carrier_frequency,
                                                            bool show_progress, PyObject* kwargs,
                                                            zolt::ErrorHandler& error) {
    auto stepper = model.time_stepper ? model.time_stepper : model.default_time_stepper();
    if (!stepper) {
        // Recorded in the handler and not raised, so the Python wrapper below has to convert it.
        error.error("No default time stepper provided.");
        return nullptr;
    }
    // The time step and carrier frequency come last here, unlike in this function's own parameter
    // list.
    return set_up_time_stepper_copy(stepper, component, show_progress, kwargs, time_step, carrier_frequency);
}

PyObject* model_setup_time_stepper(PyObject* self, PyObject* args, PyObject* kwds) {
    auto model = reinterpret_cast<ModelObject*>(self)->core;
    // PyErr_Format always returns null, which makes this a one-statement error return.
    if (!model)
        return PyErr_Format(PyExc_RuntimeError,
                            "Model instance is not initialized in '%s'. Ensure derived __init__ calls "
                            "super().__init__(...).",
                            "setup_time_stepper");
    static const char* keywords[] = {"component", "time_step", "carrier_frequency", "show_progress",
                                     "time_stepper_kwargs", nullptr};
    PyObject* component_object = nullptr;
    double time_step = 0.0, carrier = 0.0;
    int show_progress = 1;
    PyObject* kwargs = nullptr;
    // component and time_step are required; an omitted carrier_frequency stays 0.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "Od|dpO:setup_time_stepper", const_cast<char**>(keywords),
                                     &component_object, &time_step, &carrier, &show_progress, &kwargs))
        return nullptr;
    auto component = component_core_of(component_object);
    if (!component) {
        PyErr_SetString(PyExc_TypeError, "'component' must be a Component instance.");
        return nullptr;
    }
    zolt::ErrorHandler error;
    auto stepper = model_setup_time_stepper(*model, component.get(), time_step, carrier, show_progress != 0, kwargs,
                                            error);
    // Must come before the null test: a missing default stepper is recorded only in the handler,
    // and a plain null return would then carry no exception.
    if (raise_error_handler(error)) return nullptr;
    if (!stepper) return nullptr;
    return wrap_time_stepper(stepper);
}

extern const char model_setup_time_stepper_doc[] =
    "setup_time_stepper($self, component, time_step, carrier_frequency=0, show_progress=True, "
    "time_stepper_kwargs={})\n--\n\nSet up a time stepper for time-domain simulation.\n\n"
    "The model's time stepper (or the configured default for its class) is copied and the copy\n"
    "is set up for the component.\n\nReturns:\n    TimeStepper: The set-up copy.";

}  // namespace quarvane

// PyTimeStepper: setup with polling, copies, equality, stored payloads, the class registry
// and the stepping loop.
#include "python/circuit/py_time_stepper.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <new>
#include <unordered_map>
#include <vector>

#include "core/base/config.h"
#include "core/base/copy_memo.h"
#include "python/parametric/py_parametric.h"
#include "python/base/py_ref.h"
#include "python/base/rebuild_errors.h"
#include "python/circuit/time_series_object.h"
#include "store/qlf_stream.h"
#include "store/store.h"
#include "store/time_forms.h"
#include "python/hierarchy/model_runs.h"
#include "python/base/module_state.h"
#include "python/base/module_table.h"

namespace quarvane {

namespace {

// Raised by `time_stepper_from_registry` when it has no recipe to rebuild from. A stepper without
// parametric data can still be written, since both writers accept a missing recipe, but loading it
// back ends here.
const char* const missing_recipe = "Missing parametric data in time stepper.";

// The explicit flush matters because progress lines end in a carriage return, which does not push
// out a line-buffered stdout.
void print_progress(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// Sleeps the whole interval, resuming after a signal for the time that remains.
void sleep_seconds(double seconds) {
    // The seconds field stays 0, so the interval has to be below one second: 0.3 becomes 300000000
    // ns, while 1.0 would exceed what `nanosleep` accepts in the nanosecond field and return
    // without sleeping.
    timespec request{0, static_cast<long>(seconds * 1e9)};
    timespec remaining{};
    while (nanosleep(&request, &remaining) != 0 && errno == EINTR) request = remaining;
}

// Gives null for a null pointer and for steppers of another class, so callers can test kind and
// presence at once.
PyTimeStepper* py_stepper(const zolt::TimeStepper* stepper) {
    return const_cast<PyTimeStepper*>(dynamic_cast<const PyTimeStepper*>(stepper));
}

// Records a pending Python error's text in a handler (the error stays pending).
void note_python_error(zolt::ErrorHandler& error, const char* fallback) {
    // Without a pending error the fallback text is recorded, so the handler always receives a
    // message from this function.
    if (!PyErr_Occurred()) {
        error.error(fallback);
        return;
    }
    PyObject *type, *value, *trace;
    // Fetching takes the error out of the interpreter, since `PyObject_Str` may run Python code
    // and should not do so with an exception set.
    PyErr_Fetch(&type, &value, &trace);
    {
        // The inner scope releases `text` before the error is restored. `utf8` points into that
        // string, so it may only be used inside the braces.
        PyRef text(value ? PyObject_Str(value) : nullptr);
        const char* utf8 = text ? PyUnicode_AsUTF8(text.borrow()) : nullptr;
        error.error(utf8 ? utf8 : fallback);
    }
    // Drops a second error that may have come from turning the first one into text. The restore
    // that follows takes over the three fetched references, so they are not released here.
    PyErr_Clear();
    PyErr_Restore(type, value, trace);
}

}  // namespace

PyTimeStepper::~PyTimeStepper() {
    PyObject* held = object();
    // The pointer is cleared before the reference is dropped, because the release can run Python
    // code, which must not find the instance through this half-destroyed object.
    python_object = nullptr;
    std::shared_ptr<zolt::ParametricData> recipe = std::move(parametric_data);
    // Once the interpreter is shutting down its API may not be used, so the reference to the
    // instance is deliberately left unreleased.
    if (zolt::interpreter_finalising) {
        // The recipe's own destructor knows the flag too.
        return;
    }
    if (held) {
        // The last owner may let go on a thread that does not hold the GIL, so it is acquired just
        // for the release. Ensure also works when this thread already holds it.
        PyGILState_STATE state = PyGILState_Ensure();
        Py_DECREF(held);
        PyGILState_Release(state);
    }
}

std::string PyTimeStepper::to_string(bool) const { return "Abstract time stepper"; }

// Delegates to the instance's own `__copy__` or `__deepcopy__`, then takes the core out of the
// object returned and adds the recipe and properties. An empty result comes with a Python error
// set.
std::shared_ptr<zolt::TimeStepper> PyTimeStepper::copy(bool deep, zolt::CopyMemo& memo) const {
    PyObject* self = object();
    if (!self) {
        PyErr_SetString(PyExc_RuntimeError, "Missing time stepper class.");
        return {};
    }
    // A deep copy needs the Python memo of the copy memo; make one for this call if none. It is
    // this call's alone, so the copy memo forgets it on every way out.
    struct OwnMemo {
        // The destructor body runs before the members are destroyed, so the copy memo loses its
        // pointer while the dict is still alive. When the caller supplied the Python memo, `dict`
        // is empty and that memo is left in place.
        zolt::CopyMemo& memo;
        PyRef dict;
        ~OwnMemo() {
            if (dict) memo.python_memo = nullptr;
        }
    } own_memo{memo, PyRef()};
    if (deep && !memo.python_memo) {
        own_memo.dict.reset(PyDict_New());
        if (!own_memo.dict) return {};
        memo.python_memo = reinterpret_cast<_object*>(own_memo.dict.borrow());
    }
    PyObject* python_memo = reinterpret_cast<PyObject*>(memo.python_memo);
    const char* method = deep ? "__deepcopy__" : "__copy__";
    PyRef result(deep ? PyObject_CallMethod(self, method, "O", python_memo) : PyObject_CallMethod(self, method, nullptr));
    if (!result) return {};
    // User code may override the copy methods and return anything, so the type must be checked
    // before the cast to `TimeStepperObject` below.
    if (!PyObject_TypeCheck(result.borrow(), &time_stepper_type)) {
        PyErr_Format(PyExc_TypeError, "Method '%s' from time-stepper did not return a 'TimeStepper' subclass.", method);
        return {};
    }
    // This shares ownership of the core, so it stays valid after `result` drops its reference to
    // the Python object.
    std::shared_ptr<zolt::TimeStepper> copy = reinterpret_cast<TimeStepperObject*>(result.borrow())->core;
    if (!copy) {
        PyErr_Format(PyExc_RuntimeError, "'%s' object is not initialized.", Py_TYPE(result.borrow())->tp_name);
        return {};
    }
    // Entered before the recipe is cloned, so the clone, which receives the same memo, can already
    // find this copy. `emplace` keeps an entry that is already there, and `made_entry` records
    // whether a failure has to undo it.
    bool made_entry = memo.time_steppers.emplace(this, copy).second;
    if (parametric_data) {
        auto recipe = zolt::parametric_data_clone(*parametric_data, deep, memo);
        if (!recipe) {
            if (made_entry) memo.time_steppers.erase(this);
            // `copy.deepcopy` records finished copies in its memo under the id of the original,
            // which is the object's address. Removing that key keeps a later lookup with the same
            // memo from returning a copy that has no recipe.
            if (python_memo && PyDict_Check(python_memo)) {
                PyObject *type, *value, *trace;
                // The clone's error is put aside because deleting the key may raise a KeyError of
                // its own. That one is cleared and the first error is restored for the caller.
                PyErr_Fetch(&type, &value, &trace);
                PyRef key(PyLong_FromVoidPtr(self));
                if (!key || PyDict_DelItem(python_memo, key.borrow()) < 0) PyErr_Clear();
                PyErr_Restore(type, value, trace);
            }
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Error copying time stepper.");
            return {};
        }
        copy->parametric_data = std::move(recipe);
    }
    copy->copy_properties(*this);
    return copy;  // the copy holds its Python object itself
}

// Calls the instance's `setup_state` with keyword arguments only. It either returns None, meaning
// setup is complete, or a runner whose status is polled until it reports success or an error.
// False means a Python error is set.
bool PyTimeStepper::setup(zolt::BaseType& component, bool show_progress, _object* kwargs_object, double time_step,
                          double carrier_frequency) {
    PyObject* self = object();
    PyObject* component_object = reinterpret_cast<PyObject*>(component.python_object);
    if (!self) {
        PyErr_SetString(PyExc_RuntimeError, "Missing time stepper class.");
        return false;
    }
    if (!component_object) {
        PyErr_SetString(PyExc_RuntimeError, "Undefined component.");
        return false;
    }
    PyRef kwargs(Py_BuildValue("{sOsdsdsO}", "component", component_object, "time_step", time_step,
                               "carrier_frequency", carrier_frequency, "show_progress",
                               show_progress ? Py_True : Py_False));
    if (!kwargs) return false;
    PyObject* extra = reinterpret_cast<PyObject*>(kwargs_object);
    if (extra) {
        if (!PyDict_Check(extra)) {
            PyErr_SetString(PyExc_TypeError, "'kwargs' must be a dictionary.");
            return false;
        }
        // With override 0 the merge keeps existing keys, so the caller's extras can add arguments
        // but not replace `component`, `time_step`, `carrier_frequency` or `show_progress`.
        if (PyDict_Merge(kwargs.borrow(), extra, 0) < 0) return false;
    }
    PyRef method(PyObject_GetAttrString(self, "setup_state"));
    // Each step runs only if the one before it succeeded, so the first error stays pending and a
    // single test of `run` covers all three.
    PyRef empty(method ? PyTuple_New(0) : nullptr);
    PyRef run(empty ? PyObject_Call(method.borrow(), empty.borrow(), kwargs.borrow()) : nullptr);
    if (!run) return false;
    if (run.borrow() == Py_None) return true;
    static const char spinner[] = {'/', '|', '\\', '-'};
    unsigned turn = 0;
    for (;;) {
        std::string message;
        double progress = 0.0;
        // Each round reads the status afresh; `message` and `progress` are reset at the top of the
        // loop, so a runner that reports no progress does not inherit the last value.
        if (!read_model_status(run.borrow(), message, &progress, nullptr)) return false;
        if (message == "success") {
            if (show_progress) print_progress("Progress: 100% \n");
            return true;
        }
        if (message == "running") {
            // Limits the percentage to 0 to 100 before the cast to int. The negated comparison
            // also sends NaN to 0; 42.9 shows as 42, and 250 shows as 100.
            int shown = !(progress > 0.0) ? 0 : progress >= 100.0 ? 100 : static_cast<int>(progress);
            char line[64];
            std::snprintf(line, sizeof line, "Progress: %d%% %c\r", shown, spinner[turn++ % 4]);
            // The GIL is released while printing and sleeping so that other Python threads,
            // perhaps the ones doing the setup, can run. Nothing up to the matching end macro may
            // touch Python objects.
            Py_BEGIN_ALLOW_THREADS
            if (show_progress) print_progress(line);
            sleep_seconds(0.3);
            Py_END_ALLOW_THREADS
            // Ctrl-C during a long setup ends it.
            if (PyErr_CheckSignals() < 0) return false;
            continue;
        }
        if (show_progress) print_progress("Progress: error\n");
        if (message == "error") {
            // An error raised while the status was read is kept; otherwise one is built from the
            // runner.
            if (!PyErr_Occurred()) raise_model_run_error("Time stepper setup resulted in error", run.borrow());
        } else {
            PyErr_Format(PyExc_RuntimeError,
                         "Time stepper status 'message' must be one of 'success', 'error', or 'running' (found '%s').",
                         message.c_str());
        }
        return false;
    }
}

// Two steppers are equal when their serialized bytes match, so what counts is what gets stored,
// not object identity. A stepper of another class, or one without a Python object, compares
// unequal.
bool PyTimeStepper::equals(const std::shared_ptr<zolt::TimeStepper>& other, zolt::ErrorHandler& error) const {
    auto* that = py_stepper(other.get());
    if (!that || !object() || !that->object()) return false;
    if (!PyObject_TypeCheck(object(), &time_stepper_type) || !PyObject_TypeCheck(that->object(), &time_stepper_type))
        return false;
    // Equality never raises: a Python error met while writing becomes the handler's message.
    std::shared_ptr<zolt::TimeStepper> self_share = reinterpret_cast<TimeStepperObject*>(object())->core;
    if (!self_share) return false;
    // The core held by the instance is used because serializing needs a shared pointer, which
    // `this` alone cannot supply.
    std::string a = zolt::serialize_time_stepper_to_bytes(self_share, error);
    // `note_python_error` leaves the error pending, so it is cleared here before more Python code
    // runs for the second stepper.
    if (PyErr_Occurred()) note_python_error(error, "Unable to compare time steppers."), PyErr_Clear();
    std::string b = zolt::serialize_time_stepper_to_bytes(other, error);
    if (PyErr_Occurred()) note_python_error(error, "Unable to compare time steppers."), PyErr_Clear();
    // Two failed writes could both yield empty strings, which would match, so a failed handler
    // rules out equality first.
    return !error.failed() && a == b;
}

// Writes the class name, then the optional recipe; `read_qlf` consumes them in that order, so both
// must change together.
bool PyTimeStepper::write_qlf(std::string& out, zolt::QlfStream& file, zolt::ErrorHandler& error) const {
    std::string name = time_stepper_class_name(*this);
    // An empty name alone does not tell failure from a class whose name is empty, so the pending
    // error is the test. It requires that no error was pending on entry.
    if (PyErr_Occurred()) return false;
    zolt::write_qlf_string(out, name);
    return zolt::write_optional_parametric_data(out, file, parametric_data, error);
}

// Uses no state of the object it is called on, so a single prototype can serve all loads. The new
// stepper comes from the class registry.
std::shared_ptr<zolt::TimeStepper> PyTimeStepper::read_qlf(zolt::QlfStream& file, zolt::ErrorHandler& error) const {
    std::string name = zolt::qlf_read_string(file);
    std::shared_ptr<zolt::ParametricData> recipe;
    if (file.failed() || !zolt::read_optional_parametric_data(file, recipe, error)) return {};
    if (recipe && !dynamic_cast<PyParametricData*>(recipe.get())) return {};
    auto stepper = time_stepper_from_registry(name, recipe);
    // The message is copied to the handler while the Python error stays pending for the caller.
    if (!stepper) note_python_error(error, "Unable to build time stepper.");
    return stepper;
}

bool PyTimeStepper::to_json(nlohmann::json& out, zolt::Store& store, zolt::ErrorHandler& error) const {
    std::string name = time_stepper_class_name(*this);
    if (PyErr_Occurred()) return false;
    // Stays JSON null when there is no recipe, which `from_json` recognises and leaves as an empty
    // pointer.
    nlohmann::json recipe = nullptr;
    if (parametric_data && !parametric_data->to_json(recipe, store, error)) {
        error.error("Error serializing time stepper parametric data.");
        return false;
    }
    out = nlohmann::json::object();
    out["name"] = name;
    out["parametric_data"] = std::move(recipe);
    return true;
}

std::shared_ptr<zolt::TimeStepper> PyTimeStepper::from_json(const nlohmann::json& value, zolt::Store& store,
                                                            zolt::ErrorHandler& error) const {
    // `at` throws when the key is absent, and `get_ref` throws when the value is not a string;
    // neither exception is caught here.
    const std::string& name = value.at("name").get_ref<const std::string&>();
    const nlohmann::json& recipe_json = value.at("parametric_data");
    std::shared_ptr<zolt::ParametricData> recipe;
    if (!recipe_json.is_null()) {
        const auto& prototype = global_config.parametric_data_prototype;
        recipe = prototype ? prototype->from_json(recipe_json, store, error) : nullptr;
        // The registry needs the keyword arguments that `PyParametricData` holds, so a recipe of
        // any other kind is refused, as is one that failed to parse.
        if (!recipe || !dynamic_cast<PyParametricData*>(recipe.get())) {
            error.error("Error parsing component parametric data.");
            return {};
        }
    }
    auto stepper = time_stepper_from_registry(name, recipe);
    if (!stepper) note_python_error(error, "Unable to build time stepper.");
    return stepper;
}

// Returns a new reference to the instance the core already belongs to, so wrapping the same
// stepper twice yields the same Python object. An empty pointer becomes None.
PyObject* wrap_time_stepper(const std::shared_ptr<zolt::TimeStepper>& stepper) {
    if (!stepper) Py_RETURN_NONE;
    PyObject* self = reinterpret_cast<PyObject*>(stepper->python_object);
    if (!self) {
        PyErr_SetString(PyExc_RuntimeError, "Missing time stepper class.");
        return nullptr;
    }
    Py_INCREF(self);
    return self;
}

PyObject* time_stepper_registry_dict() {
    if (!time_stepper_registry) {
        PyErr_SetString(PyExc_RuntimeError, "Time stepper registry is invalid.");
        return nullptr;
    }
    // Handing out a new reference keeps the dict alive for the caller while other Python code
    // runs.
    return Py_NewRef(time_stepper_registry);
}

// The result is the bare `__name__`, without its module, so two classes with the same name in
// different modules map to one registry key.
std::string time_stepper_class_name(const zolt::TimeStepper& stepper) {
    PyObject* self = reinterpret_cast<PyObject*>(stepper.python_object);
    if (!self) {
        PyErr_SetString(PyExc_RuntimeError, "Missing time stepper class.");
        return {};
    }
    PyRef type(PyObject_GetAttrString(self, "__class__"));
    if (!type) {
        PyErr_SetString(PyExc_RuntimeError, "Unable to get class from time stepper.");
        return {};
    }
    PyRef name(PyObject_GetAttrString(type.borrow(), "__name__"));
    if (!name) {
        PyErr_SetString(PyExc_RuntimeError, "Unable to get attribute '__name__' from time stepper class.");
        return {};
    }
    Py_ssize_t size = 0;
    // The explicit size keeps embedded null characters. If `__name__` is not a string, the call
    // sets a TypeError and an empty string is returned.
    const char* text = PyUnicode_AsUTF8AndSize(name.borrow(), &size);
    return text ? std::string(text, static_cast<std::size_t>(size)) : std::string();
}

// Rebuilds a stepper by calling the registered class with the stored keyword arguments, so loading
// runs the class's constructor. Returns empty with a Python error set.
std::shared_ptr<zolt::TimeStepper> time_stepper_from_registry(const std::string& name,
                                                              const std::shared_ptr<zolt::ParametricData>& recipe) {
    PyRef registry(time_stepper_registry_dict());
    if (!registry) return {};
    // Bytes that are not valid UTF-8 become replacement characters instead of raising, so a
    // damaged name normally ends as a class that is not found.
    PyRef key(PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "replace"));
    // The dict lookup yields a borrowed reference, hence the `borrowed` wrapper. A null result
    // means either a pending error or a missing key, which the next test tells apart.
    PyRef cls = PyRef::borrowed(key ? PyDict_GetItemWithError(registry.borrow(), key.borrow()) : nullptr);
    if (!cls) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_RuntimeError,
                         "TimeStepper class '%s' not found in register: use the 'register_time_stepper_class' function "
                         "to register the class before loading a qlf file.",
                         name.c_str());
        return {};
    }
    auto* loaded = dynamic_cast<PyParametricData*>(recipe.get());
    if (!loaded) {
        PyErr_SetString(PyExc_RuntimeError, missing_recipe);
        return {};
    }
    PyRef empty(PyTuple_New(0));
    // A null `kwargs` is allowed by `PyObject_Call` and means a call without arguments.
    PyRef result(empty ? PyObject_Call(cls.borrow(), empty.borrow(), loaded->kwargs) : nullptr);
    if (!result) {
        if (PyErr_Occurred())
            mark_rebuild_error();
        else
            PyErr_Format(PyExc_RuntimeError,
                         "Unable to build time stepper from byte representation for class '%s'.", name.c_str());
        return {};
    }
    if (!PyObject_TypeCheck(result.borrow(), &time_stepper_type)) {
        PyErr_Format(PyExc_RuntimeError, "Object created by '%s' must be an instance of 'TimeStepper'.", name.c_str());
        return {};
    }
    // A subclass whose `__init__` never reached the base class passes the type check but has no
    // core, so this is tested separately.
    std::shared_ptr<zolt::TimeStepper> stepper = reinterpret_cast<TimeStepperObject*>(result.borrow())->core;
    if (!stepper) {
        PyErr_Format(PyExc_RuntimeError, "'%s' object is not initialized.", Py_TYPE(result.borrow())->tp_name);
        return {};
    }
    PyParametricData* own = parametric_data_in_slot(stepper->parametric_data);
    if (!own) return {};
    // The constructor received the keyword arguments alone, so the random variables of the loaded
    // recipe are moved onto the new stepper's own recipe afterwards.
    PyParametricData::replace(own->random_variables, loaded->random_variables);
    return stepper;  // the stepper holds its Python object
}

// The single row of zeros exists to carry the number of steps: 5 steps give a 1 by 5 matrix. No
// key is assigned to that row.
std::shared_ptr<zolt::TimeSeries> zero_input_series(long long steps, double time_step) {
    auto series = std::make_shared<zolt::TimeSeries>();
    series->time_step = time_step;
    series->values.setZero(1, static_cast<Eigen::Index>(steps));
    return series;
}

// With None, zeros are generated from `steps` and `time_step`; given a `TimeSeries`, both numbers
// are ignored and the series is shared, not copied. A null result comes with a Python error.
std::shared_ptr<zolt::TimeSeries> step_input_series(PyObject* inputs, long long steps, double time_step,
                                                    const char* type_message) {
    if (inputs == Py_None) {
        if (steps < 0) {
            PyErr_SetString(PyExc_ValueError, "The number of time steps cannot be negative.");
            return nullptr;
        }
        // Written as a negated comparison so that NaN is refused along with zero and negative
        // values.
        if (!(time_step > 0.0)) {
            PyErr_SetString(PyExc_ValueError, "The duration of the time step must be positive.");
            return nullptr;
        }
        return guarded(nullptr, [&] { return zero_input_series(steps, time_step); });
    }
    if (PyObject_TypeCheck(inputs, &time_series_type)) {
        std::shared_ptr<zolt::TimeSeries> series = reinterpret_cast<TimeSeriesObject*>(inputs)->core;
        // An instance never initialised: core_of raises the usual error.
        if (!series) core_of<TimeSeriesObject>(inputs);
        return series;
    }
    PyErr_SetString(PyExc_TypeError, type_message);
    return nullptr;
}

namespace {

// The two arrays handed to step_single, checked again after every call: Python code may
// have resized them or changed their type, and the loop reads and writes their memory.
bool arrays_intact(PyArrayObject* array, npy_intp size) {
    // `PyArray_ISCARRAY` demands contiguous, aligned, writable memory in native byte order, which
    // the plain `x[i]` and `y[i]` indexing in the loop relies on.
    if (PyArray_NDIM(array) == 1 && PyArray_DIM(array, 0) == size && PyArray_TYPE(array) == NPY_COMPLEX128 &&
        PyArray_ISCARRAY(array))
        return true;
    PyErr_SetString(PyExc_RuntimeError, "'step_single' must not change the shape or type of its arrays.");
    return false;
}

}  // namespace

// Matches input rows to the object's `keys`, then steps once per time column, through `direct`
// when it applies and otherwise through Python's `step_single`. Returns a new time series, or null
// with a Python error. With zero steps the outputs are empty.
PyObject* run_time_stepper_loop(PyObject* object, const zolt::TimeSeries& inputs, bool show_progress,
                                const DirectStepper* direct) {
    if (show_progress) print_progress("Starting\xE2\x80\xA6\r");
    PyRef keys(PyObject_GetAttrString(object, "keys"));
    if (!keys) return nullptr;
    if (!PyTuple_Check(keys.borrow())) {
        PyErr_SetString(PyExc_TypeError, "'keys' must return a tuple.");
        return nullptr;
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(keys.borrow());
    std::vector<std::string> names;
    std::unordered_map<std::string, Py_ssize_t> positions;
    // Holds the input row for each key, or -1 for a key with no input. With keys (a, b, c) and
    // input keys (c, x) it becomes (-1, -1, 0), and x goes to `ignored`.
    std::vector<std::int64_t> source(static_cast<std::size_t>(n), -1);
    std::vector<std::string> ignored;
    std::map<std::string, std::vector<std::complex<double>>> outputs_by_key;
    const std::int64_t steps = inputs.steps();
    PyRef in_array, out_array, step_single;
    PyObject* result = nullptr;
    try {
        names.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PyTuple_GET_ITEM(keys.borrow(), i);
            if (!PyUnicode_Check(item)) {
                PyErr_SetString(PyExc_TypeError, "Keys must be strings.");
                return nullptr;
            }
            Py_ssize_t size = 0;
            const char* text = PyUnicode_AsUTF8AndSize(item, &size);
            if (!text) return nullptr;
            names.emplace_back(text, static_cast<std::size_t>(size));
            // A repeated key keeps its last position, so only that slot receives the input. All
            // its slots share one output vector, where the last slot written wins.
            positions[names.back()] = i;
        }
        keys.reset();
        // The second bound stops at the rows that exist, so surplus key names never index past the
        // matrix.
        for (std::size_t j = 0; j < inputs.keys.size() && static_cast<std::int64_t>(j) < inputs.rows(); ++j) {
            auto found = positions.find(inputs.keys[j]);
            if (found != positions.end()) source[static_cast<std::size_t>(found->second)] = static_cast<std::int64_t>(j);
            else ignored.push_back(inputs.keys[j]);
        }
        if (!ignored.empty()) {
            std::string text = "Input keys not in 'keys' are being ignored: [";
            for (std::size_t j = 0; j < ignored.size(); ++j) text += (j ? ", " : "") + ignored[j];
            text += "]";
            // Under a warnings filter that turns warnings into errors this call fails with an
            // exception set, and the run stops before its first step.
            if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) < 0) return nullptr;
        }
        npy_intp dimension = n;
        in_array.reset(PyArray_ZEROS(1, &dimension, NPY_COMPLEX128, 0));
        out_array.reset(in_array ? PyArray_ZEROS(1, &dimension, NPY_COMPLEX128, 0) : nullptr);
        step_single.reset(out_array ? PyObject_GetAttrString(object, "step_single") : nullptr);
        // The empty runtime error is only a way out to the handlers below; the real cause is the
        // Python error already pending.
        if (!step_single) throw std::runtime_error("");
        for (const std::string& name : names) outputs_by_key[name].assign(static_cast<std::size_t>(steps), {});
        std::vector<std::vector<std::complex<double>>*> targets(static_cast<std::size_t>(n));
        // Map nodes do not move, so these pointers stay valid and spare a string lookup per key
        // and step.
        for (Py_ssize_t i = 0; i < n; ++i) targets[static_cast<std::size_t>(i)] = &outputs_by_key[names[static_cast<std::size_t>(i)]];

        const bool native = direct && direct->applies(object, step_single.borrow());
        using Clock = std::chrono::steady_clock;
        // Starting at the current time makes the first step report at once; later reports come at
        // least 500 ms apart.
        Clock::time_point next_report = Clock::now();
        bool warned = false;
        auto* in = reinterpret_cast<PyArrayObject*>(in_array.borrow());
        auto* out = reinterpret_cast<PyArrayObject*>(out_array.borrow());
        for (std::int64_t t = 0; t < steps; ++t) {
            Clock::time_point now = Clock::now();
            if (show_progress && now >= next_report) {
                char line[64];
                std::snprintf(line, sizeof line, "Progress: %llu/%llu\r", static_cast<unsigned long long>(t),
                              static_cast<unsigned long long>(steps));
                print_progress(line);
                next_report = now + std::chrono::milliseconds(500);
            }
            if (!native && (!arrays_intact(in, n) || !arrays_intact(out, n))) throw std::runtime_error("");
            // The data pointers are fetched anew each step, since Python code may have made the
            // arrays' memory move during the previous call.
            auto* x = static_cast<std::complex<double>*>(PyArray_DATA(in));
            auto* y = static_cast<std::complex<double>*>(PyArray_DATA(out));
            for (Py_ssize_t i = 0; i < n; ++i) {
                std::int64_t row = source[static_cast<std::size_t>(i)];
                // The outputs are zeroed as well, so an entry that a step leaves unwritten records
                // 0 and not the value of the step before.
                x[i] = row < 0 ? std::complex<double>() : inputs.values(static_cast<Eigen::Index>(row), static_cast<Eigen::Index>(t));
                y[i] = {};
            }
            // The poll below first fires at t = 65535 and then every 65536 steps, which keeps its
            // cost small against the native step.
            if (native) {
                // No Python code runs here, so interrupts are polled now and then.
                if ((t & 0xffff) == 0xffff && PyErr_CheckSignals() < 0) throw std::runtime_error("");
                if (!direct->step(object, x, y)) throw std::runtime_error("");
                for (Py_ssize_t i = 0; i < n; ++i) (*targets[static_cast<std::size_t>(i)])[static_cast<std::size_t>(t)] = y[i];
                continue;
            }
            // The index passed on continues from the series' own start: with `time_index` 100, the
            // step t = 3 is called with 103.
            PyRef index(PyLong_FromLongLong(t + inputs.time_index));
            if (!index) throw std::runtime_error("");
            // The last argument is true just for the final step. The two arrays are the same
            // objects throughout, so an implementation that keeps a reference sees them
            // overwritten.
            PyRef returned(PyObject_CallFunctionObjArgs(step_single.borrow(), in_array.borrow(), out_array.borrow(),
                                                        index.borrow(), Py_True, t == steps - 1 ? Py_True : Py_False,
                                                        nullptr));
            if (!returned) throw std::runtime_error("");
            // Results are read from the outputs array, so a returned array would be lost
            // unnoticed. The flag limits the warning to one per run.
            if (!warned && returned.borrow() != Py_None && PyArray_Check(returned.borrow())) {
                warned = true;
                if (PyErr_WarnEx(PyExc_RuntimeWarning,
                                 "'step_single' returned an array, but return values are ignored. The 'step_single' "
                                 "method must write results directly into the provided 'outputs' array (in-place "
                                 "modification) and should not return anything. Use 'np.copyto(outputs, result)' to "
                                 "copy data into the outputs array.",
                                 1) < 0)
                    throw std::runtime_error("");
            }
            // Only the outputs are read back now; the inputs array is checked at the top of the
            // next step, before it is written again.
            if (!arrays_intact(out, n)) throw std::runtime_error("");
            y = static_cast<std::complex<double>*>(PyArray_DATA(out));
            for (Py_ssize_t i = 0; i < n; ++i) (*targets[static_cast<std::size_t>(i)])[static_cast<std::size_t>(t)] = y[i];
        }
        in_array.reset();
        out_array.reset();
        step_single.reset();
        result = wrap_time_series(std::make_shared<zolt::TimeSeries>(outputs_by_key, inputs.time_index, inputs.time_step));
    } catch (const std::bad_alloc&) {
        // Failed allocations become a Python MemoryError, so no C++ exception of these kinds
        // crosses into the interpreter. A vector size beyond the maximum raises the length error
        // handled next.
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        PyErr_NoMemory();
    } catch (const std::runtime_error&) {
        // A Python error is pending.
    }
    // The final line is printed only when a result exists, and its newline ends the line that the
    // carriage returns kept overwriting.
    if (result && show_progress) {
        char line[64];
        std::snprintf(line, sizeof line, "Progress: %llu/%llu\n", static_cast<unsigned long long>(steps),
                      static_cast<unsigned long long>(steps));
        print_progress(line);
    }
    return result;
}

bool install_time_stepper_prototype() {
    return install_prototype<PyTimeStepper>(global_config.time_stepper_prototype);
}

}  // namespace quarvane

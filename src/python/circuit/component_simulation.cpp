// Component.s_matrix: the S matrix of a component through its active model.
#include "core/circuit/delay_estimation.h"
#include "core/circuit/lumped_model.h"
#include "core/hierarchy/component.h"
#include "python/hierarchy/component_methods.h"
#include "python/hierarchy/component_object.h"
#include "python/base/converters.h"
#include "python/circuit/s_matrix_object.h"

namespace quarvane {

// Implements the `s_matrix` and `setup_time_stepper` methods of Component, which check their
// Python arguments, hand the work to a model of the component and wrap the result. Both take the
// component's core object from `self` after parsing and collect core failures in an ErrorHandler,
// which becomes a Python exception before the result is looked at. The S matrix path leaves the
// choice of model to `zolt::component_s_matrix`; the time stepper path chooses between electrical
// and optical here and calls `active_model` itself.
PyObject* component_s_matrix(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"frequencies", "show_progress", "model_kwargs", nullptr};
    PyObject* frequencies_object = nullptr;
    int show_progress = 1;
    PyObject* kwargs = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|pO:s_matrix", const_cast<char**>(keywords), &frequencies_object,
                                     &show_progress, &kwargs))
        return nullptr;
    // Taken before the frequencies are read, because converting a Python sequence may run Python
    // code; the local share keeps the core object alive until the call ends.
    auto component = component_core_of(self);
    if (!component) {
        PyErr_SetString(PyExc_RuntimeError, "'Component' object is not initialized.");
        return nullptr;
    }
    std::vector<double> frequencies = parse_real_sequence(frequencies_object, "frequencies", true);
    // The parser returns a plain vector, so a failure shows in Python's error indicator and has to
    // be told apart from a sequence that is really empty, which gets its own message below.
    if (PyErr_Occurred()) return nullptr;
    if (frequencies.empty()) {
        PyErr_SetString(PyExc_RuntimeError, "Argument 'frequencies' cannot be empty.");
        return nullptr;
    }
    // An omitted argument leaves `kwargs` null and passes; an explicit None is not a dict and is
    // refused, as is a dict subclass. The key check sets its own TypeError, which is cleared so
    // that both failures give the same message.
    if (kwargs && (!PyDict_CheckExact(kwargs) || !PyArg_ValidateKeywordArguments(kwargs))) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "Extra arguments must be passed as a keyword arguments dict with string keys.");
        return nullptr;
    }
    zolt::ErrorHandler error;
    auto s = zolt::component_s_matrix(*component, frequencies, show_progress != 0, kwargs, error);
    // Comes before the null test so that an error from the core, or an exception raised by Python
    // code in the model, is reported instead of the general message below.
    if (raise_error_handler(error)) return nullptr;
    if (!s) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "The active model did not return an S matrix.");
        return nullptr;
    }
    return wrap_s_matrix(s);
}

std::shared_ptr<zolt::TimeStepper> model_setup_time_stepper(zolt::Model& model, zolt::Component* component,
                                                            double time_step, double carrier_frequency,
                                                            bool show_progress, PyObject* kwargs,
                                                            zolt::ErrorHandler& error);
PyObject* wrap_time_stepper(const std::shared_ptr<zolt::TimeStepper>& stepper);

// The kind of model follows from the carrier or, when that is 0, from the sampling rate. A carrier
// of 193e12 Hz selects the optical model whatever the time step; without a carrier, a step of
// 1e-12 s samples at 1 THz and selects the electrical one, and a step of 1e-14 s samples at 100
// THz and selects the optical one.
PyObject* component_setup_time_stepper(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"time_step", "carrier_frequency", "show_progress", "time_stepper_kwargs",
                                     nullptr};
    double time_step = 0.0, carrier = 0.0;
    int show_progress = 1;
    PyObject* kwargs = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "d|dpO:setup_time_stepper", const_cast<char**>(keywords), &time_step,
                                     &carrier, &show_progress, &kwargs))
        return nullptr;
    auto component = component_core_of(self);
    if (!component) {
        PyErr_SetString(PyExc_RuntimeError, "'Component' object is not initialized.");
        return nullptr;
    }
    // Electrical for a carrier below 6 THz or, without a carrier, a sampling rate below it.
    bool electrical = carrier > 0.0 ? carrier < zolt::electrical_frequency_limit
                                    : 1.0 / time_step < zolt::electrical_frequency_limit;
    zolt::ErrorHandler error;
    std::shared_ptr<zolt::TimeStepper> stepper;
    if (auto model = component->active_model(electrical)) {
        stepper = model_setup_time_stepper(*model, component.get(), time_step, carrier, show_progress != 0, kwargs,
                                           error);
    } else {
        // Recorded in the handler, not raised at once, so a component without a model leaves
        // through the same check as a failed set-up.
        error.error(electrical ? "No active electrical model found in component '" + component->name + "'."
                               : "No active model found in component '" + component->name + "'.");
    }
    if (raise_error_handler(error) || !stepper) return nullptr;
    return wrap_time_stepper(stepper);
}

// `extern` gives the text external linkage; a const array at namespace scope would otherwise be
// visible in this translation unit alone.
extern const char component_setup_time_stepper_doc[] =
    "setup_time_stepper($self, time_step, carrier_frequency=0, show_progress=True, time_stepper_kwargs={})\n--\n\n"
    "Initialize a time stepper for this component using its active model.\n\n"
    "Args:\n    time_step (float): Time step (in seconds).\n"
    "    carrier_frequency (float): Carrier frequency (in Hz).\n"
    "    show_progress (bool): Show the progress of the set-up.\n"
    "    time_stepper_kwargs (dict[str, object]): Keyword arguments passed to the time stepper.\n\n"
    "Returns:\n    TimeStepper: The set-up time stepper.";

extern const char component_s_matrix_doc[] =
    "s_matrix($self, frequencies, show_progress=True, model_kwargs={})\n--\n\n"
    "Compute the S matrix for this component using its active model.\n\n"
    "The active electrical model is used when any frequency is below 6 THz, the active optical\n"
    "model otherwise.\n\n"
    "Args:\n    frequencies (Sequence[float]): Frequencies (in Hz).\n"
    "    show_progress (bool): Show the progress of the run.\n"
    "    model_kwargs (dict[str, object]): Keyword arguments passed to the model.\n\n"
    "Returns:\n    SMatrix: Result.";

}  // namespace quarvane

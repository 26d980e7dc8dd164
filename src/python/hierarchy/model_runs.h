#pragma once
// The run protocol of Python-backed models: `start` returns the result at once or a runner
// whose `status` dict ("message", "progress", optionally "tasks" and "error") is polled every
// 0.3 s with the interpreter lock released, until "success" or "error".
#include <memory>
#include <string>
#include <vector>

#include "core/circuit/s_matrix.h"
#include "python/base/python.h"

namespace zolt {
class Component;
class Model;
}  // namespace zolt

namespace quarvane {

// The result of `model.<method>(component, frequencies, **kwargs)` (new reference), or null
// with a Python error.
PyObject* call_model_method(const zolt::Model& model, const char* method, zolt::Component* component,
                            const std::vector<double>& frequencies, PyObject* kwargs);
// The run object of `model.start(component, frequencies, **kwargs)` (new reference), or null
// with a Python error.
PyObject* call_model_start(const zolt::Model& model, zolt::Component* component,
                           const std::vector<double>& frequencies, PyObject* kwargs);
// The same, refusing an empty model pointer or a model without Python object.
PyObject* call_model_start_checked(const std::shared_ptr<zolt::Model>& model, zolt::Component* component,
                                   const std::vector<double>& frequencies, PyObject* kwargs);
// The status of a run: "success" at once for an SMatrix. `progress` and `tasks` (a new
// reference or null) are read only when asked for. False with a Python error.
bool read_model_status(PyObject* run, std::string& message, double* progress, PyObject** tasks);
// The same for any run whose result is recognised by `finished`; `kind` ("Model",
// "LumpedModel") names the status in the messages.
bool read_run_status(PyObject* run, bool (*finished)(PyObject*), const char* kind, std::string& message,
                     double* progress, PyObject** tasks);
// The run's SMatrix (new reference), or null with a Python error.
PyObject* model_result_s_matrix(PyObject* run);
// Always leaves a RuntimeError built from `text` and the run's status.
void raise_model_run_error(const char* text, PyObject* run);
// Calls the model's update function with the stored keyword arguments updated by `kwargs`;
// the model's Python object (new reference) or null with a Python error.
PyObject* update_model_parameters(const std::shared_ptr<zolt::Model>& model, PyObject* args, PyObject* kwargs);

// Progress lines written straight to the process's standard output.
void write_progress(const char* text);
// "Progress: N% c\r" with N clamped into 0..100 and c the spinner character at `spinner`.
void write_progress_running(double progress, int spinner);
// Sleeps one poll interval with the interpreter lock released (the caller holds it); false
// with KeyboardInterrupt (or another signal handler's error) pending when interrupted.
bool poll_pause(double progress, int& spinner, bool show_progress);

}  // namespace quarvane

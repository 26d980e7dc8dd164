// PyLumpedModel: names, copies, comparison, stored payload and the polled stamp run.
#include "python/circuit/py_lumped_model.h"

#include "core/base/config.h"
#include "core/base/copy_memo.h"
#include "core/hierarchy/component.h"
#include "core/parametric/parametric.h"
#include "python/base/deepcopy_memo.h"
#include "python/hierarchy/model_runs.h"
#include "python/base/module_table.h"
#include "python/hierarchy/py_model.h"
#include "python/parametric/py_parametric.h"
#include "python/base/py_ref.h"
#include "python/circuit/s_matrix_object.h"
#include "python/circuit/terminal_matrix_object.h"
#include "store/qlf_stream.h"

namespace quarvane {

namespace {

// Connects lumped models written as Python classes to the core: the C++ object owns a reference to
// the Python instance, and naming, copying, storage and computation go through that instance or
// through helpers for Python models. A computation calls start_mna() once and, unless that yields
// a matrix directly, polls the returned runner until it succeeds or fails. Port maps are converted
// in both directions, with a two-item tuple standing for a terminal referred to ground. Failures
// in Python stay pending as exceptions, while a wrong kind of result is reported to the
// ErrorHandler. Callers need the GIL for the conversions and the run; the destructor acquires it
// itself.
bool is_lumped_instance(_object* object) {
    return object && PyObject_TypeCheck(reinterpret_cast<PyObject*>(object), &lumped_model_type);
}

}  // namespace

// Takes a reference of its own, so the caller keeps the one it passed; null is accepted. The GIL
// must be held because the reference count changes here.
PyLumpedModel::PyLumpedModel(PyObject* instance) {
    Py_XINCREF(instance);
    python_object = reinterpret_cast<_object*>(instance);
}

PyLumpedModel::~PyLumpedModel() {
    PyObject* instance = this->instance();
    // Cleared before the reference is dropped: Py_DECREF may run Python finalisers, and these must
    // not find the dying instance through this model.
    python_object = nullptr;
    // During interpreter shutdown the reference is abandoned on purpose, as asking for the GIL at
    // that point can hang or end the thread.
    if (!instance || zolt::interpreter_finalising) return;
    // The last owner of the model may be a thread without the GIL. PyGILState_Ensure also works
    // when the thread already holds it.
    PyGILState_STATE state = PyGILState_Ensure();
    Py_DECREF(instance);
    PyGILState_Release(state);
}

std::string PyLumpedModel::to_string(bool) const { return "Abstract lumped model"; }

std::string lumped_model_class_name(const zolt::Model& model) {
    return python_model_class_name(model, "lumped model");
}

std::string PyLumpedModel::name() const { return python_model_short_name(*this, "lumped model", "LumpedModel"); }

std::shared_ptr<zolt::Model> PyLumpedModel::copy(bool deep, zolt::CopyMemo& memo) const {
    return copy_python_model(*this, deep, memo, &lumped_model_type, "lumped model", "LumpedModel");
}

std::shared_ptr<zolt::TimeStepper> PyLumpedModel::default_time_stepper() const {
    // The look-up only reads the class name of the Python object.
    PyModel view(nullptr);
    // The view borrows the pointer without taking a reference, so it has to be detached again
    // before it goes out of scope.
    view.python_object = python_object;
    auto stepper = py_model_default_time_stepper(view);
    view.python_object = nullptr;
    return stepper;
}

bool PyLumpedModel::equals(const std::shared_ptr<zolt::Model>& other, zolt::ErrorHandler& error) const {
    if (!other || !dynamic_cast<PyLumpedModel*>(other.get())) return false;
    // Both sides must wrap live instances of the lumped model type before their stored forms are
    // compared; a null Python object gives false.
    if (!is_lumped_instance(python_object) || !is_lumped_instance(other->python_object)) return false;
    return same_stored_form(*this, other, error);
}

bool PyLumpedModel::write_qlf(std::string& out, zolt::QlfStream& file, zolt::ErrorHandler& error) const {
    return write_python_model_qlf(*this, "lumped model", out, file, error);
}

std::shared_ptr<zolt::Model> PyLumpedModel::read_qlf(zolt::QlfStream& file, zolt::ErrorHandler& error) const {
    // The configured prototype does the decoding and this object's own state plays no part.
    // Without a prototype the result is null.
    return global_config.model_prototype ? global_config.model_prototype->read_qlf(file, error) : nullptr;
}

bool PyLumpedModel::to_json(nlohmann::json& out, zolt::Store& store, zolt::ErrorHandler& error) const {
    return python_model_to_json(*this, "lumped model", out, store, error);
}

std::shared_ptr<zolt::Model> PyLumpedModel::from_json(const nlohmann::json& value, zolt::Store& store,
                                                      zolt::ErrorHandler& error) const {
    return python_model_from_json(value, store, error, "Error parsing lumped model parametric data.");
}

namespace {

bool is_mna_matrix(PyObject* object) { return PyObject_TypeCheck(object, &mna_matrix_type); }

}  // namespace

PyObject* call_lumped_model_start_mna(const zolt::Model& model, zolt::Component* component,
                                      const std::vector<double>& frequencies, PyObject* kwargs) {
    return call_model_method(model, "start_mna", component, frequencies, kwargs);
}

bool read_lumped_model_status(PyObject* result, std::string& message, double* progress, PyObject** tasks) {
    return read_run_status(result, is_mna_matrix, "LumpedModel", message, progress, tasks);
}

// Accepts either a matrix itself or a runner carrying one in `mna_matrix`. False may come with or
// without a Python error, and the caller must tell the two apart.
bool lumped_run_mna_matrix(PyObject* result, std::shared_ptr<zolt::MNAMatrix>& out) {
    if (auto core = mna_matrix_core_of(result)) {
        out = std::move(core);
        return true;
    }
    PyRef value(PyObject_GetAttrString(result, "mna_matrix"));
    if (!value) {
        // A missing attribute is an ordinary "no matrix" and is cleared. Other exceptions, for
        // instance one raised inside a property, stay pending so that the caller reports the real
        // cause.
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
        return false;
    }
    out = mna_matrix_core_of(value.borrow());
    return out != nullptr;
}

std::shared_ptr<zolt::MNAMatrix> PyLumpedModel::compute_mna(zolt::Component* component,
                                                            const std::vector<double>& frequencies,
                                                            bool show_progress, _object* kwargs,
                                                            zolt::ErrorHandler& error) {
    if (show_progress) write_progress("Starting...\r");
    // `held` keeps the runner alive for the whole polling loop, in which `result` is a borrowed
    // pointer.
    PyRef held(call_model_method(*this, "start_mna", component, frequencies, reinterpret_cast<PyObject*>(kwargs)));
    if (!held) return nullptr;
    PyObject* result = held.borrow();
    std::shared_ptr<zolt::MNAMatrix> mna;
    // A model may compute at once and return the matrix itself, in which case there is no status
    // to poll.
    if (auto direct = mna_matrix_core_of(result)) {
        if (show_progress) write_progress("Progress: 100% \n");
        return direct;
    }
    int spinner = 0;
    for (;;) {
        std::string message;
        double progress = 0.0;
        // Leaving the loop here, or when poll_pause returns false, gives a null matrix.
        if (!read_lumped_model_status(result, message, &progress, nullptr)) break;
        if (message == "running") {
            if (!poll_pause(progress, spinner, show_progress)) break;
            continue;
        }
        if (message == "success") {
            if (show_progress) write_progress("Progress: 100% \n");
            // The handler gets the generic message when no Python exception is pending; otherwise
            // that exception already explains the failure.
            if (!lumped_run_mna_matrix(result, mna) && !PyErr_Occurred())
                error.error("start_mna() must return an MNAMatrix or a runner with an 'mna_matrix' attribute.");
            break;
        }
        if (show_progress) write_progress("Progress: error\n");
        if (message == "error") {
            // An exception that is already pending is kept, as it says more than the text composed
            // here.
            if (!PyErr_Occurred()) {
                PyRef status(PyObject_GetAttrString(result, "status"));
                // `detail` is borrowed from the status dict, so `status` has to stay in scope
                // until the message is formatted. With {"message": "error", "error": "no
                // convergence"} the exception reads "LumpedModel run resulted in error: no
                // convergence".
                PyObject* detail =
                    status && PyDict_Check(status.borrow()) ? PyDict_GetItemString(status.borrow(), "error") : nullptr;
                // Failing to read the status again is not the error to report; the shorter message
                // without detail is used instead.
                if (!status) PyErr_Clear();
                if (detail)
                    PyErr_Format(PyExc_RuntimeError, "%s: %S", "LumpedModel run resulted in error", detail);
                else
                    PyErr_Format(PyExc_RuntimeError, "%s.", "LumpedModel run resulted in error");
            }
        } else {
            PyErr_Format(PyExc_RuntimeError,
                         "LumpedModel status 'message' must be one of 'success', 'error', or 'running' (found '%s').",
                         message.c_str());
        }
        break;
    }
    return mna;
}

// Null and None mean "not given" and succeed with `target` untouched. Accepted entries are written
// one by one and replace those of the same name, while names absent from the dict keep their
// entries. A false result comes with a Python error set.
bool parse_port_map(PyObject* value, zolt::LumpedPortMap& target) {
    if (!value || value == Py_None) return true;
    if (!PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "'port_map' must be a dict.");
        return false;
    }
    PyObject* key;
    PyObject* item;
    Py_ssize_t position = 0;
    const char* tuple_message =
        "'port_map' values must be tuples of (signal_terminal, impedance) or (signal_terminal, reference_terminal, "
        "impedance).";
    while (PyDict_Next(value, &position, &key, &item)) {
        if (!PyUnicode_Check(key)) {
            PyErr_SetString(PyExc_TypeError, "'port_map' keys must be strings (port names).");
            return false;
        }
        if (!PyTuple_Check(item) || (PyTuple_GET_SIZE(item) != 2 && PyTuple_GET_SIZE(item) != 3)) {
            PyErr_SetString(PyExc_TypeError, tuple_message);
            return false;
        }
        // The tuple length selects the form: ("in", 50) is a terminal against ground, ("p", "n",
        // 100) a differential pair. The impedance is the last item in both.
        bool differential = PyTuple_GET_SIZE(item) == 3;
        PyObject* signal = PyTuple_GET_ITEM(item, 0);
        PyObject* reference = differential ? PyTuple_GET_ITEM(item, 1) : nullptr;
        PyObject* impedance = PyTuple_GET_ITEM(item, differential ? 2 : 1);
        if (!PyUnicode_Check(signal)) {
            PyErr_SetString(PyExc_TypeError, "'port_map' signal terminal must be a string.");
            return false;
        }
        if (differential && reference == Py_None) {
            PyErr_SetString(PyExc_TypeError, "Differential port_map entries must use a non-empty reference terminal string.");
            return false;
        }
        if (differential && !PyUnicode_Check(reference)) {
            PyErr_SetString(PyExc_TypeError, "'port_map' reference terminal must be a string or None.");
            return false;
        }
        const char* impedance_message = "'port_map' impedance must be a number (float or complex).";
        if (!PyNumber_Check(impedance)) {
            PyErr_SetString(PyExc_TypeError, impedance_message);
            return false;
        }
        Py_complex z = PyComplex_AsCComplex(impedance);
        // A real part of -1.0 signals failure only together with a pending exception, so an
        // impedance of -1 is accepted.
        if (z.real == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, impedance_message);
            return false;
        }
        std::string name;
        zolt::PortMapEntry entry;
        if (!python_text(key, name) || !python_text(signal, entry.signal) ||
            (differential && !python_text(reference, entry.reference)))
            return false;
        // The marker stands in for the reference that a two-item tuple does not have.
        if (!differential) entry.reference = zolt::ground_terminal_marker;
        entry.impedance = {z.real, z.imag};
        target[name] = std::move(entry);
    }
    return true;
}

PyObject* port_map_entry_to_python(const zolt::PortMapEntry& entry) {
    // An impedance without imaginary part becomes a float, so 50+0j comes back as 50.0, while
    // 50+5j stays complex.
    PyObject* impedance = entry.impedance.imag() == 0.0 ? PyFloat_FromDouble(entry.impedance.real())
                                                        : PyComplex_FromDoubles(entry.impedance.real(), entry.impedance.imag());
    if (!impedance) return nullptr;
    // Mirrors the two tuple forms that parse_port_map reads. The "N" format hands the reference to
    // `impedance` over to the tuple, so it must not be released here.
    if (entry.grounded())
        return Py_BuildValue("(s#N)", entry.signal.data(), static_cast<Py_ssize_t>(entry.signal.size()), impedance);
    return Py_BuildValue("(s#s#N)", entry.signal.data(), static_cast<Py_ssize_t>(entry.signal.size()),
                         entry.reference.data(), static_cast<Py_ssize_t>(entry.reference.size()), impedance);
}

PyObject* port_map_to_python(const zolt::LumpedPortMap& map) {
    // An empty map is shown as None, which parse_port_map takes as "not given".
    if (map.empty()) Py_RETURN_NONE;
    PyRef result(PyDict_New());
    if (!result) return nullptr;
    for (const auto& [name, entry] : map) {
        PyRef value(port_map_entry_to_python(entry));
        if (!value || !dict_set_text(result.borrow(), name, value.borrow())) return nullptr;
    }
    return result.release();
}

bool add_port_map_to_kwargs(const zolt::LumpedPortMap& map, PyObject* kwargs) {
    // With an empty map the key is left out altogether, so the called Python method sees its own
    // default and not an explicit None.
    if (map.empty()) return true;
    PyRef value(port_map_to_python(map));
    return value && PyDict_SetItemString(kwargs, "port_map", value.borrow()) == 0;
}

PyObject* wrap_lumped_model(const std::shared_ptr<zolt::Model>& model) {
    if (!model) {
        PyErr_SetString(PyExc_RuntimeError, "Invalid lumped model.");
        return nullptr;
    }
    if (!model->python_object) {
        PyErr_SetString(PyExc_RuntimeError, "Missing lumped model class.");
        return nullptr;
    }
    // Hands out the instance the model was built around, with a new reference, so Python gets back
    // the same object and its attributes.
    return Py_NewRef(reinterpret_cast<PyObject*>(model->python_object));
}

}  // namespace quarvane

// The module function pole_residue_fit.
#include <cmath>
#include <string>

#include "core/circuit/delay_estimation.h"
#include "core/circuit/pole_residue_fit.h"
#include "core/base/interrupt.h"
#include "python/base/converters.h"
#include "python/base/ctrl_c.h"
#include "python/base/module_table.h"
#include "python/base/py_ref.h"
#include "python/base/without_gil.h"
#include "python/circuit/pole_residue_matrix_object.h"
#include "python/circuit/s_matrix_object.h"

namespace quarvane {

namespace {

// Provides the Python function that fits a pole-residue model to an S matrix. All arguments are
// turned into core values while the interpreter lock is held; the fit then runs without it, so
// nothing in that stretch may touch Python except through `with_gil`. Warnings travel back from
// the fit through a callback that issues them as Python warnings, and a warning turned into an
// exception is reported to the fit as false. Once the lock is held again, the possible outcomes
// are checked in a fixed order before the model and its error are returned as a tuple.
constexpr const char* delays_type_message =
    "Argument 'delays' must be a mapping of port tuples to values, a single number, or 'auto'.";

// Fills `out` from the `delays` argument and returns false with a Python exception set on failure.
// A number is spread over the elements of the matrix: 2e-12 gives an entry of 2e-12 for each key,
// while 0 leaves the map empty, just as an omitted argument does.
bool parse_fit_delays(PyObject* delays, const zolt::SMatrix& s_matrix, zolt::DelayMap& out) {
    if (!delays) return true;
    if (PyUnicode_Check(delays)) {
        // Strings are settled before the number conversion below, and any text other than "auto"
        // gets the same TypeError as an unsupported type.
        if (PyUnicode_CompareWithASCIIString(delays, "auto") != 0) {
            PyErr_SetString(PyExc_TypeError, delays_type_message);
            return false;
        }
        zolt::estimate_delays_lossless(s_matrix, out);
        return true;
    }
    if (PyDict_Check(delays)) return parse_delay_dict(delays, out);
    double value = PyFloat_AsDouble(delays);
    // -1.0 is both the failure value of PyFloat_AsDouble and a legal result, so the error
    // indicator decides. A real -1.0 passes here and is refused as negative by the next test, with
    // ValueError in place of TypeError.
    if (value == -1.0 && PyErr_Occurred()) {
        PyErr_SetString(PyExc_TypeError, delays_type_message);
        return false;
    }
    if (value < 0.0 || std::isinf(value)) {
        PyErr_SetString(PyExc_ValueError, "Delays cannot be negative.");
        return false;
    }
    if (value > 0.0)
        for (const auto& [key, values] : s_matrix.elements) out.emplace(key, value);
    return true;
}

// False when the user's warning filters turn the warning into an exception, which is then pending;
// the caller has to stop and let it through.
bool warn(const char* text) { return PyErr_WarnEx(PyExc_RuntimeWarning, text, 1) == 0; }

}  // namespace

// The defaults in this signature are text for `help()`; the values in force are the initialisers
// in the function below, so a change to one has to be made in both.
extern const char pole_residue_fit_function_doc[] =
    "pole_residue_fit(s_matrix, initial_poles=(), min_poles=0, max_poles=30, loss_factor=1e-3, "
    "rms_error_tolerance=1e-4, max_iterations=100, max_stale_iterations=3, real=False, passive=True, "
    "feedthrough=False, delays=0, stable=True, silence_warnings=False)\n--\n\n"
    "Fit a pole-residue model to an S matrix by vector fitting.\n\n"
    "Without initial poles, the number of poles grows from 'min_poles' to 'max_poles' until the RMS error\n"
    "reaches 'rms_error_tolerance'.\n\n"
    "The fit works in s = -i 2 pi f: conjugate data from files written for exp(+jwt), as most\n"
    "Touchstone files are, or the fit needs many times the poles.\n\n"
    "Args:\n"
    "    s_matrix (SMatrix): Data to fit.\n"
    "    initial_poles (Sequence[complex]): Starting poles in the variable -i 2 pi f for a single fit.\n"
    "    min_poles (int): Smallest number of poles tried.\n"
    "    max_poles (int): Largest number of poles tried.\n"
    "    loss_factor (float): Ratio of real to imaginary part of generated starting poles.\n"
    "    rms_error_tolerance (float): Error at which the search stops.\n"
    "    max_iterations (int): Maximal number of pole relocations per fit.\n"
    "    max_stale_iterations (int): Relocations without improvement before a fit stops.\n"
    "    real (bool): Fit a real-valued system (conjugate pole pairs).\n"
    "    passive (bool): Enforce passivity of every improving candidate, on the response as it is\n"
    "        evaluated: where delays differ between elements, they take part.\n"
    "    feedthrough (bool): Fit a constant term.\n"
    "    delays (dict | float | str): Delay per element in seconds, one for all, or 'auto'.\n"
    "    stable (bool): Keep the poles in the stable half-plane.\n"
    "    silence_warnings (bool): Issue no warnings.\n\n"
    "Returns:\n"
    "    tuple[PoleResidueMatrix, float]: The model and its RMS error over the data's elements.";

// Arguments are checked from the cheapest assumption on: the matrix first, since the delays need
// its elements, then the poles and counts, then the limits that matter to a search alone.
PyObject* pole_residue_fit_function(PyObject*, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"s_matrix",  "initial_poles",        "min_poles",           "max_poles",
                                     "loss_factor", "rms_error_tolerance", "max_iterations",      "max_stale_iterations",
                                     "real",      "passive",              "feedthrough",         "delays",
                                     "stable",    "silence_warnings",     nullptr};
    PyObject* s_object = nullptr;
    PyObject* initial = nullptr;
    PyObject* delays = nullptr;
    // The variable types are tied to the format string, because the parser writes through bare
    // pointers: `l` needs a long, `d` a double and `p` an int. The initial values stay in place
    // for arguments the caller omits.
    long min_poles = 0, max_poles = 30, max_iterations = 100, max_stale = 3;
    double loss_factor = 1e-3, tolerance = 1e-4;
    int real = 0, passive = 1, feedthrough = 0, stable = 1, silence = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|OllddllpppOpp:pole_residue_fit", const_cast<char**>(keywords),
                                     &s_object, &initial, &min_poles, &max_poles, &loss_factor, &tolerance,
                                     &max_iterations, &max_stale, &real, &passive, &feedthrough, &delays, &stable,
                                     &silence))
        return nullptr;
    // The type is tested before the record is read as an S matrix. An SMatrix without a core
    // object ends in the same TypeError.
    auto s_matrix = is_s_matrix(s_object) ? s_matrix_core_of(s_object) : nullptr;
    if (!s_matrix) {
        PyErr_SetString(PyExc_TypeError, "Argument 's_matrix' must be an SMatrix instance.");
        return nullptr;
    }
    zolt::PoleResidueFitOptions options;
    if (initial) {
        options.initial_poles = parse_complex_sequence(initial, "initial_poles", true);
        if (PyErr_Occurred()) return nullptr;
    }
    if (min_poles < 0 || max_poles < 0 || max_iterations < 0 || max_stale < 0) {
        PyErr_SetString(PyExc_ValueError,
                        "Arguments 'min_poles', 'max_poles', 'max_iterations', and 'max_stale_iterations' cannot be "
                        "negative.");
        return nullptr;
    }
    zolt::DelayMap delay_map;
    if (!parse_fit_delays(delays, *s_matrix, delay_map)) return nullptr;
    // These limits concern the search over pole counts, so starting poles switch them off:
    // `min_poles=5, max_poles=3` is refused without initial poles and accepted with them. An empty
    // sequence counts as none, which is why the parsed vector is tested and not the argument.
    if (options.initial_poles.empty()) {
        if (min_poles > max_poles) {
            PyErr_SetString(PyExc_TypeError, "'min_poles' cannot be greater than 'max_poles'.");
            return nullptr;
        }
        if (s_matrix->frequencies.size() < 2) {
            PyErr_SetString(PyExc_ValueError, "At least 2 frequencies are required.");
            return nullptr;
        }
    }
    options.min_poles = min_poles;
    options.max_poles = max_poles;
    options.loss_factor = loss_factor;
    options.rms_error_tolerance = tolerance;
    options.max_iterations = max_iterations;
    options.max_stale_iterations = max_stale;
    options.real = real;
    options.passive = passive;
    options.feedthrough = feedthrough;
    options.stable = stable;

    const std::size_t frequency_count = s_matrix->frequencies.size();
    // Declared ahead of `tell`, which captures it by reference: the fit writes it, and the
    // tolerance warning shows the value it has at that moment.
    double error = 0.0;
    // Turns a warning of the fit into a Python one. The result is true when the fit may take the
    // warning as given, and false when a Python exception is pending. It uses the Python API
    // throughout, so the lock must be held when it runs.
    auto tell = [&](zolt::FitWarning kind, const zolt::PoleResidueFitReport& report) {
        if (silence) return true;
        switch (kind) {
            case zolt::FitWarning::poles_reflected:
                return warn("Initial poles with positive real part are anti-causal in the 's = -i h f' convention "
                            "(see 'PoleResidueMatrix') and were reflected onto the stable half-plane. If they come "
                            "from the 'exp(+i omega t)' convention, negate the poles and conjugate the S matrix "
                            "data.");
            case zolt::FitWarning::conjugates_added:
                return warn("If 'real=True', 'initial_poles' must come in conjugate pairs. Adding conjugates of "
                            "provided ones.");
            case zolt::FitWarning::max_poles_lowered:
                return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                                        "'max_poles' can be at most %zu due to the number of frequencies (%zu).",
                                        report.max_poles_limit, frequency_count) == 0;
            case zolt::FitWarning::rank_deficient:
                return warn("Rank-deficient least-squares system in the vector fit: the poles are not determined "
                            "by the data alone.");
            case zolt::FitWarning::not_passive:
                return warn("Passivity enforcement failed: result is not passive.");
            case zolt::FitWarning::no_passive_poles: {
                // PyErr_WarnFormat has no conversion for a C double, so the number is made a
                // Python float and printed with `%S`. Making it can fail for lack of memory, which
                // counts as a failed warning.
                PyRef value(PyFloat_FromDouble(report.best_error_with_poles));
                if (!value) return false;
                return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                                        "No passive model with poles was found: the best RMS error reached with "
                                        "poles is %S, before enforcement.",
                                        value.borrow()) == 0;
            }
            case zolt::FitWarning::tolerance_missed: {
                PyRef value(PyFloat_FromDouble(error));
                if (!value) return false;
                return PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "Desired RMS error tolerance not reached: %S.",
                                        value.borrow()) == 0;
            }
        }
        return true;
    };
    std::shared_ptr<zolt::PoleResidueMatrix> model;
    zolt::PoleResidueFitReport report;
    zolt::ErrorHandler handler;
    bool ok = false;
    // The matrix's core never changes once made, and the fit holds its own share of it: other
    // Python threads run while it works. Its warnings are given, and Ctrl-C asked for, with the
    // lock taken for the moment.
    CtrlCCheck ctrl_c;
    // Running out of memory is noted in a flag, because PyErr_NoMemory needs the lock and the
    // catch block still runs without it.
    bool out_of_memory = false;
    {
        // The inner braces set the length of the unlocked stretch: the destructor of `unlocked`
        // runs at their end, before the first Python call below. Moving any of those checks inside
        // would use the interpreter without its lock.
        WithoutGil unlocked;
        try {
            ok = zolt::pole_residue_fit(
                *s_matrix, options, delay_map, model, error, report, handler,
                [] { return zolt::interrupt_requested_coarse(); },
                [&](zolt::FitWarning kind, const zolt::PoleResidueFitReport& at) {
                    // The fit calls this from the unlocked stretch, so the lock is taken around
                    // `tell`. An exception raised there stays pending in this thread until the
                    // check after the fit finds it.
                    return with_gil([&] { return tell(kind, at); });
                });
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
        }
    }
    // The order of these checks decides which outcome the caller sees. An interrupt comes first,
    // then lack of memory, then an exception left by a warning, then errors from the core; the
    // general failure message is kept for a fit that returned false without any of them.
    if (ctrl_c.raise_if_interrupted()) return nullptr;
    if (out_of_memory) return PyErr_NoMemory();
    if (PyErr_Occurred()) return nullptr;
    if (raise_error_handler(handler)) return nullptr;
    if (!ok) {
        PyErr_SetString(PyExc_RuntimeError, "Vector fit failed.");
        return nullptr;
    }
    PyObject* wrapped = wrap_pole_residue_matrix(model);
    if (!wrapped) return nullptr;
    // `N` hands the reference in `wrapped` over to the tuple, so it must not be released here; `O`
    // would add a second reference and leak the model's object.
    PyObject* result = Py_BuildValue("(Nd)", wrapped, error);
    return result;
}

}  // namespace quarvane

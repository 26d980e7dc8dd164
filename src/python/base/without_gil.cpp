#include "python/base/without_gil.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace quarvane {

namespace {

// The clock is read once per this many items.
constexpr std::uint32_t items_per_clock_read = 16;

thread_local std::int64_t next_share_ns = 0;
thread_local std::uint32_t items = 0;

// Set by the exit step, on the thread that runs it (which goes on taking the lock as it needs).
std::atomic<bool> leaving{false};
std::atomic<std::thread::id> leaving_thread{};
// Threads between the decision to take the lock and having it.
std::atomic<int> taking{0};

// How long the lock is held between pauses: twice the interpreter's switch interval. A thread
// that wants the lock asks for it once it has waited that interval without a switch, and each
// pause, where the lock is free for a moment, starts its wait anew: pauses as often as the
// interval would keep it from ever asking. Read once, with the lock held.
std::int64_t share_interval_ns() {
    static const std::int64_t interval = [] {
        double seconds = 0.005;
        PyObject* get = PySys_GetObject("getswitchinterval");  // borrowed
        if (get) {
            PyObject* value = PyObject_CallNoArgs(get);
            if (value && PyFloat_Check(value)) seconds = PyFloat_AS_DOUBLE(value);
            Py_XDECREF(value);
            PyErr_Clear();
        }
        if (!(seconds > 0.0005)) seconds = 0.0005;
        if (seconds > 1) seconds = 1;
        return static_cast<std::int64_t>(2e9 * seconds);
    }();
    return interval;
}

[[noreturn]] void stay_here() noexcept {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// The exit step, with the lock held: the threads on their way to the lock get it now, while the
// interpreter still runs, and go on from there to their next release.
PyObject* settle(PyObject*, PyObject*) {
    leaving_thread.store(std::this_thread::get_id());
    leaving.store(true);
    while (taking.load() != 0) {
        Py_BEGIN_ALLOW_THREADS
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Py_END_ALLOW_THREADS
    }
    Py_RETURN_NONE;
}

PyMethodDef settle_method = {"_settle_threads", settle, METH_NOARGS, nullptr};

}  // namespace

bool holds_gil() noexcept {
    // PyGILState_Check answers yes on every thread of a process that has ever made a
    // subinterpreter.
    PyThreadState* mine = PyGILState_GetThisThreadState();
#if PY_VERSION_HEX >= 0x030D0000
    return mine != nullptr && mine == PyThreadState_GetUnchecked();
#else
    return mine != nullptr && mine == _PyThreadState_UncheckedGet();
#endif
}

TakingGil::TakingGil() noexcept {
    // Counted before the question, so that the exit step either sees this thread on its way or
    // this thread sees the exit. The thread that runs the exit step goes on to end the
    // interpreter, and may take the lock as it needs (a call made by a finalizer).
    taking.fetch_add(1);
    if (leaving.load() && leaving_thread.load() != std::this_thread::get_id()) {
        taking.fetch_sub(1);
        stay_here();
    }
}

TakingGil::~TakingGil() { taking.fetch_sub(1); }

bool settle_threads_at_exit() {
    PyObject* atexit = PyImport_ImportModule("atexit");
    if (!atexit) return false;
    PyObject* step = PyCFunction_New(&settle_method, nullptr);
    PyObject* done = step ? PyObject_CallMethod(atexit, "register", "O", step) : nullptr;
    Py_XDECREF(done);
    Py_XDECREF(step);
    Py_DECREF(atexit);
    return done != nullptr;
}

void let_other_threads_run() noexcept {
    if (++items < items_per_clock_read) return;
    items = 0;
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    if (now < next_share_ns) return;
    // The first call of a loop only starts the count.
    if (next_share_ns != 0) {
        PyThreadState* state = PyEval_SaveThread();
        TakingGil taking;
        PyEval_RestoreThread(state);
    }
    next_share_ns = now + share_interval_ns();
}

}  // namespace quarvane

#include "python/base/without_gil.h"

#include <chrono>
#include <cstdint>

namespace quarvane {

namespace {

// The clock is read once per this many items.
constexpr std::uint32_t items_per_clock_read = 16;

thread_local std::int64_t next_share_ns = 0;
thread_local std::uint32_t items = 0;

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

}  // namespace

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
        PyEval_RestoreThread(state);
    }
    next_share_ns = now + share_interval_ns();
}

}  // namespace quarvane

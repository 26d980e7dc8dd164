#pragma once
// Other Python threads run while this one waits on long core work. Released only around work
// that touches no Python object: its inputs were converted (or copied) beforehand, and its
// results, warnings and errors are made into Python objects once the lock is held again. A
// `CtrlCCheck` made before still answers Ctrl-C: its check takes the lock for a moment.
#include "python/base/python.h"

namespace quarvane {

// True when this thread holds the interpreter lock.
bool holds_gil() noexcept;

// Brackets every taking of the lock by a thread that does not hold it (the end of a release, a
// Ctrl-C check). Once the interpreter ends, taking the lock ends the calling thread where it
// stands (a daemon thread still at work as the program leaves), unwinding frames that must not
// be unwound: the work's, the check's. So from the program's exit on (see
// `settle_threads_at_exit`) another thread that would take the lock here stays here instead,
// holding nothing of the interpreter, until the process is gone.
class TakingGil {
public:
    TakingGil() noexcept;
    ~TakingGil();
    TakingGil(const TakingGil&) = delete;
    TakingGil& operator=(const TakingGil&) = delete;
};

// `f()` with the lock held, on a thread that holds it or not (a callback of core work that runs
// without it: a warning to give, a check for Ctrl-C).
template <class F>
auto with_gil(F&& f) {
    PyGILState_STATE state;
    if (holds_gil()) {
        state = PyGILState_Ensure();
    } else {
        TakingGil taking;
        state = PyGILState_Ensure();
    }
    struct Release {
        PyGILState_STATE state;
        ~Release() { PyGILState_Release(state); }
    } release{state};
    return f();
}

// Registers the exit step (with `atexit`, so that it runs before the interpreter begins to end)
// that lets the threads already on their way to the lock take it and bars every later one.
// False with a Python error.
bool settle_threads_at_exit();

class WithoutGil {
public:
    // Made where the lock is already released (a wait inside another), it does nothing, and
    // its end leaves the lock as it found it.
    WithoutGil() noexcept : state_(holds_gil() ? PyEval_SaveThread() : nullptr) {}
    ~WithoutGil() { reacquire(); }
    WithoutGil(const WithoutGil&) = delete;
    WithoutGil& operator=(const WithoutGil&) = delete;

    // The lock held again before the scope ends (to build the results).
    void reacquire() noexcept {
        if (!state_) return;
        TakingGil taking;
        PyEval_RestoreThread(state_);
        state_ = nullptr;
    }

private:
    PyThreadState* state_;
};

// For loops that hold the lock for a long time to make or read many Python objects (wrapping a
// large result, reading a long list of operands): called between whole items, it lets the lock
// go for a moment every few milliseconds, so that a waiting thread takes its turn. Only where
// nothing half-done is visible to Python.
void let_other_threads_run() noexcept;

}  // namespace quarvane

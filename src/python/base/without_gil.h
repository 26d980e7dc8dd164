#pragma once
// Other Python threads run while this one waits on long core work. Released only around work
// that touches no Python object: its inputs were converted (or copied) beforehand, and its
// results, warnings and errors are made into Python objects once the lock is held again. A
// `CtrlCCheck` made before still answers Ctrl-C: its check takes the lock for a moment.
#include "python/base/python.h"

namespace quarvane {

class WithoutGil {
public:
    // Made where the lock is already released (a wait inside another), it does nothing, and
    // its end leaves the lock as it found it.
    WithoutGil() noexcept : state_(PyGILState_Check() ? PyEval_SaveThread() : nullptr) {}
    ~WithoutGil() { reacquire(); }
    WithoutGil(const WithoutGil&) = delete;
    WithoutGil& operator=(const WithoutGil&) = delete;

    // The lock held again before the scope ends (to build the results).
    void reacquire() noexcept {
        if (state_) PyEval_RestoreThread(state_);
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

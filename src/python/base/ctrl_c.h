#pragma once
// Ctrl-C during core work that runs for seconds (a large layout, a viewport open, a network
// conversion). The core asks `zolt::interrupt_requested()` in its long loops; a `CtrlCCheck`
// made by the binding answers by taking the interpreter lock for a moment and running the
// pending signal handlers. When a handler raises (KeyboardInterrupt for Ctrl-C), the error is
// kept aside, the core unwinds and drops what it made, and the binding raises that error.
#include "core/base/interrupt.h"
#include "python/base/py_ref.h"
#include "python/base/python.h"
#include "python/base/without_gil.h"

namespace quarvane {

class CtrlCCheck {
public:
    // Made and destroyed on the thread that runs the work, with the interpreter lock held; the
    // work itself may run with the lock released or held.
    CtrlCCheck() noexcept : scope_(&CtrlCCheck::check, this) {}
    CtrlCCheck(const CtrlCCheck&) = delete;
    CtrlCCheck& operator=(const CtrlCCheck&) = delete;

    bool interrupted() const noexcept { return scope_.interrupted(); }

    // With the lock held, after the work: true when a signal handler ended it, with the
    // handler's error pending again (and any error the interrupted work set replaced by it).
    bool raise_if_interrupted() noexcept {
        if (!scope_.interrupted()) return false;
        if (type_) {
            PyErr_Restore(type_.release(), value_.release(), traceback_.release());
        } else if (!PyErr_Occurred()) {
            PyErr_SetNone(PyExc_KeyboardInterrupt);
        }
        return true;
    }

private:
    static bool check(void* context) noexcept {
        auto* self = static_cast<CtrlCCheck*>(context);
        return with_gil([self] {
            // Python code that the work ran (a callback, a value's own serialisation) left an
            // error, a KeyboardInterrupt of its own perhaps: the call fails with it, so the work
            // stops, and no handler may run while it is pending.
            if (PyErr_Occurred()) return true;
            if (PyErr_CheckSignals() >= 0) return false;
            PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
            PyErr_Fetch(&type, &value, &traceback);
            PyRef fetched_type(type), fetched_value(value), fetched_traceback(traceback);
            // The first interrupt is the one raised; a later one is dropped here.
            if (!self->type_) {
                self->type_ = std::move(fetched_type);
                self->value_ = std::move(fetched_value);
                self->traceback_ = std::move(fetched_traceback);
            }
            return true;
        });
    }

    PyRef type_, value_, traceback_;
    zolt::InterruptCheckScope scope_;
};

}  // namespace quarvane

#pragma once
// Stopping long work on request (Ctrl-C). A loop that can run for seconds asks
// `interrupt_requested()` once per unit of work; the caller that started the work installs the
// question to put for the current thread with an `InterruptCheckScope`. Asking is cheap: the
// installed check runs at most every few milliseconds, and once it has said yes every later
// question in the scope answers yes, so nested loops all unwind. Without a scope nothing is
// ever interrupted.
#include <cstdint>

namespace zolt {

// The message of work that ended because it was interrupted.
inline constexpr const char* interrupted_message = "Interrupted.";

class InterruptCheckScope {
public:
    // `check(context)` answers whether the work must stop; it is called on the thread that
    // installed it.
    using Check = bool (*)(void* context);
    InterruptCheckScope(Check check, void* context) noexcept;
    ~InterruptCheckScope();
    InterruptCheckScope(const InterruptCheckScope&) = delete;
    InterruptCheckScope& operator=(const InterruptCheckScope&) = delete;

    bool interrupted() const noexcept { return interrupted_; }

private:
    friend bool interrupt_requested() noexcept;
    friend bool interrupt_requested_coarse() noexcept;
    Check check_;
    void* context_;
    InterruptCheckScope* previous_;
    std::int64_t next_check_ns_ = 0;
    std::uint32_t calls_ = 0;
    bool interrupted_ = false;
};

// True when the work running on this thread must stop.
bool interrupt_requested() noexcept;

// The same for loops whose every unit of work may take a millisecond or more (a network joined
// connection by connection, a dense matrix inverted frequency by frequency): the clock is read at
// every question, so that the check still runs every few milliseconds.
bool interrupt_requested_coarse() noexcept;

}  // namespace zolt

#pragma once
// Stopping long work on request (Ctrl-C). A loop that can run for seconds asks
// `interrupt_requested()` once per unit of work; the caller that started the work installs the
// question to put for the current thread with an `InterruptCheckScope`. Asking is cheap: the
// installed check runs at most every few milliseconds, and once it has said yes every later
// question in the scope answers yes, so nested loops all unwind. Without a scope nothing is
// ever interrupted.
#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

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

// A library call that runs for seconds and cannot ask (a polygon engine's sweep) runs on a thread
// of its own while this thread asks every few milliseconds. True when `work` ran to its end
// (what it threw is thrown here); false when the scope said stop first: the work is then left to
// end on its own thread, unwatched, and its result dropped there, so it must own everything it
// touches (nothing of the caller's stack, nothing a caller may change once this returns). On the
// work's thread `interrupt_requested()` answers whether its caller has left, so the work's own
// loops stop early. Without a scope, or without a thread to spare, the work runs here. The
// scope's check is put on this thread only, so a caller may let go of what the check takes
// back for its question (the interpreter lock) for the whole wait.
bool run_asking(std::function<void()> work);

// Frees `value` on a thread of its own: the millions of copies an interrupted walk made go
// without keeping Ctrl-C waiting. Only for values that hold nothing of the interpreter.
template <class T>
void release_aside(T&& value) {
    auto held = std::make_shared<std::decay_t<T>>(std::forward<T>(value));
    try {
        std::thread([held = std::move(held)]() mutable { held.reset(); }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: freed here.
    }
}

}  // namespace zolt

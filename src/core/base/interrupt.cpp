#include "core/base/interrupt.h"

#include <chrono>

namespace zolt {

namespace {

thread_local InterruptCheckScope* current_scope = nullptr;

// Often enough that Ctrl-C feels immediate, rarely enough that the check costs nothing.
constexpr std::int64_t check_interval_ns = 20000000;
// The clock is read once per this many questions.
constexpr std::uint32_t calls_per_clock_read = 32;

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

InterruptCheckScope::InterruptCheckScope(Check check, void* context) noexcept
    : check_(check), context_(context), previous_(current_scope) {
    current_scope = this;
}

InterruptCheckScope::~InterruptCheckScope() { current_scope = previous_; }

bool interrupt_requested() noexcept {
    InterruptCheckScope* scope = current_scope;
    if (scope == nullptr) return false;
    if (scope->interrupted_) return true;
    if (++scope->calls_ < calls_per_clock_read && scope->next_check_ns_ != 0) return false;
    return interrupt_requested_coarse();
}

bool interrupt_requested_coarse() noexcept {
    InterruptCheckScope* scope = current_scope;
    if (scope == nullptr) return false;
    if (scope->interrupted_) return true;
    scope->calls_ = 0;
    const std::int64_t now = now_ns();
    if (now < scope->next_check_ns_) return false;
    scope->next_check_ns_ = now + check_interval_ns;
    scope->interrupted_ = scope->check_ != nullptr && scope->check_(scope->context_);
    return scope->interrupted_;
}

}  // namespace zolt

#include "core/base/interrupt.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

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

// What the caller and the work's thread share; whichever ends last frees it.
struct Handoff {
    std::function<void()> work;
    std::exception_ptr thrown;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::atomic<bool> left{false};
};

bool caller_left(void* context) { return static_cast<Handoff*>(context)->left.load(std::memory_order_relaxed); }

// How long the caller sleeps between questions at most; the scope's own interval bounds how
// often it is actually put.
constexpr auto wait_step = std::chrono::milliseconds(2);

void run_handoff(Handoff& handoff) {
    InterruptCheckScope scope(&caller_left, &handoff);
    try {
        handoff.work();
    } catch (...) {
        handoff.thrown = std::current_exception();
    }
    // What the work owns goes here, on its own thread, also when nobody waits.
    handoff.work = nullptr;
}

// The threads the work runs on, kept once made: a thread made for each call would cost a fresh
// stack and allocation arena every time. One whose caller has left is lent again only once
// that work has ended.
struct AskingWorker {
    std::mutex mutex;
    std::condition_variable wake;
    std::shared_ptr<Handoff> job;
};

struct AskingWorkers {
    std::mutex mutex;
    std::vector<AskingWorker*> idle;
    std::size_t made = 0;

    // Never freed: idle workers wait until the process ends.
    static AskingWorkers& get() {
        static AskingWorkers* const workers = [] {
            auto* all = new AskingWorkers;
            pthread_atfork(nullptr, nullptr, &AskingWorkers::forked);
            return all;
        }();
        return *workers;
    }

    // In the child of a fork, which has none of its parent's threads: the idle workers are
    // forgotten, and the lock, which a parent's thread may have held, is made anew.
    static void forked() {
        AskingWorkers& all = get();
        new (&all.mutex) std::mutex;
        new (&all.idle) std::vector<AskingWorker*>;
        all.made = 0;
    }

    static void serve(AskingWorker* worker) {
        for (;;) {
            std::shared_ptr<Handoff> job;
            {
                std::unique_lock<std::mutex> lock(worker->mutex);
                worker->wake.wait(lock, [worker] { return worker->job != nullptr; });
                job = std::move(worker->job);
            }
            run_handoff(*job);
            {
                std::lock_guard<std::mutex> lock(job->mutex);
                job->done = true;
                job->finished.notify_all();
            }
            job.reset();
            AskingWorkers& all = get();
            std::lock_guard<std::mutex> lock(all.mutex);
            all.idle.push_back(worker);  // room was reserved when the worker was made
        }
    }

    // False when no thread could be had.
    bool lend(const std::shared_ptr<Handoff>& job) {
        AskingWorker* worker = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!idle.empty()) {
                worker = idle.back();
                idle.pop_back();
            }
        }
        if (!worker) {
            try {
                auto fresh = std::make_unique<AskingWorker>();
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    idle.reserve(made + 1);
                    ++made;
                }
                std::thread(&AskingWorkers::serve, fresh.get()).detach();
                worker = fresh.release();
            } catch (...) {
                return false;
            }
        }
        {
            std::lock_guard<std::mutex> lock(worker->mutex);
            worker->job = job;
        }
        worker->wake.notify_one();
        return true;
    }
};

}  // namespace

bool run_asking(std::function<void()> work) {
    if (current_scope == nullptr) {
        work();
        return true;
    }
    if (current_scope->interrupted()) return false;
    auto handoff = std::make_shared<Handoff>();
    handoff->work = std::move(work);
    if (!AskingWorkers::get().lend(handoff)) {
        // No thread to be had: the work runs here, unwatched, as without a scope.
        std::function<void()> here = std::move(handoff->work);
        here();
        return true;
    }
    std::unique_lock<std::mutex> lock(handoff->mutex);
    while (!handoff->done) {
        handoff->finished.wait_for(lock, wait_step);
        if (handoff->done) break;
        lock.unlock();
        const bool stop = interrupt_requested_coarse();
        lock.lock();
        if (stop && !handoff->done) {
            handoff->left.store(true, std::memory_order_relaxed);
            return false;
        }
    }
    if (handoff->thrown) std::rethrow_exception(handoff->thrown);
    return true;
}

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

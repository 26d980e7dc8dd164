#include "core/base/task_pool.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <new>

namespace zolt {

TaskPool::TaskPool(unsigned threads) {
    for (unsigned k = 1; k < threads; ++k) workers.emplace_back([this] { work(); });
}

TaskPool::~TaskPool() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    for (std::thread& t : workers) t.join();
}

// Claims indices one at a time, so long tasks do not hold up a fixed share of the batch.
void TaskPool::drain() {
    std::unique_lock<std::mutex> lock(mutex);
    while (next < count) {
        const std::size_t i = next++;
        const std::function<void(std::size_t)>& task = *current;
        lock.unlock();
        task(i);
        lock.lock();
    }
}

void TaskPool::work() {
    std::uint64_t seen = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [&] { return stopping || generation != seen; });
            if (stopping) return;
            seen = generation;
            ++busy;
        }
        drain();
        {
            std::lock_guard<std::mutex> lock(mutex);
            --busy;
        }
        finished.notify_all();
    }
}

void TaskPool::run(std::size_t n, const std::function<void(std::size_t)>& task) {
    start(n, task);
    wait();
}

void TaskPool::start(std::size_t n, const std::function<void(std::size_t)>& task) {
    if (workers.empty()) {
        for (std::size_t i = 0; i < n; ++i) task(i);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        current = &task;
        count = n;
        next = 0;
        ++generation;
    }
    wake.notify_all();
}

void TaskPool::wait() {
    if (workers.empty()) return;
    drain();
    // Every index is claimed; wait for the workers still inside a task of this batch.
    std::unique_lock<std::mutex> lock(mutex);
    finished.wait(lock, [&] { return busy == 0; });
    current = nullptr;
    count = 0;
    next = 0;
}

namespace {

// The pools no lease holds. Never freed: idle workers wait on their pool until the process
// ends, and nothing joins them while the interpreter shuts down.
struct IdlePools {
    std::mutex mutex;
    std::vector<TaskPool*> pools;
    // The process the pools' threads belong to: a child made by fork has none of them, so it
    // forgets (and never touches) what its parent kept.
    pid_t owner = 0;
};

IdlePools& idle_pools() {
    static IdlePools* const idle = new IdlePools;
    return *idle;
}

// More pools than this at rest at once are not kept (each holds its threads).
constexpr std::size_t most_idle_pools = 4;

}  // namespace

PoolLease::PoolLease(unsigned threads) : held(nullptr) {
    IdlePools& idle = idle_pools();
    {
        std::lock_guard<std::mutex> lock(idle.mutex);
        const pid_t self = ::getpid();
        if (idle.owner != self) {
            idle.pools.clear();
            idle.owner = self;
        }
        for (std::size_t k = idle.pools.size(); k-- > 0;) {
            if (idle.pools[k]->threads() != std::max(1u, threads)) continue;
            held = idle.pools[k];
            idle.pools.erase(idle.pools.begin() + static_cast<long>(k));
            break;
        }
    }
    if (!held) held = new TaskPool(threads);
}

PoolLease::~PoolLease() {
    IdlePools& idle = idle_pools();
    TaskPool* spent = held;
    {
        std::lock_guard<std::mutex> lock(idle.mutex);
        if (idle.owner != ::getpid()) {
            // Leased before a fork, returned in the child: its threads are the parent's.
            return;
        }
        // The pool used last is the likeliest to be asked for next: the oldest gives way.
        try {
            idle.pools.reserve(most_idle_pools);
            if (idle.pools.size() >= most_idle_pools) {
                spent = idle.pools.front();
                idle.pools.erase(idle.pools.begin());
            } else {
                spent = nullptr;
            }
            idle.pools.push_back(held);
        } catch (const std::bad_alloc&) {
            // Not kept: freed below.
            spent = held;
        }
    }
    delete spent;
}

void run_in_pieces(TaskPool* pool, std::size_t count, std::size_t piece,
                   const std::function<void(std::size_t, std::size_t)>& work) {
    const std::size_t pieces = (count + piece - 1) / piece;
    if (!pool || pieces < 2) {
        work(0, count);
        return;
    }
    std::vector<std::exception_ptr> failures(pieces);
    pool->run(pieces, [&](std::size_t k) {
        try {
            work(k * piece, std::min(count, (k + 1) * piece));
        } catch (...) {
            failures[k] = std::current_exception();
        }
    });
    for (const auto& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

unsigned default_pool_threads(unsigned limit) {
    // Asking the system reads a file each time.
    static const unsigned cores = std::thread::hardware_concurrency();
    return std::max(1u, std::min(cores == 0 ? 1u : cores, limit));
}

}  // namespace zolt

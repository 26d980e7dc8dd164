#include "core/base/task_pool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <new>
#include <system_error>

namespace zolt {

namespace {

// Forks so far, counted in the child: what was made before a fork belongs to the parent.
std::atomic<unsigned> fork_count{0};

}  // namespace

// A thread the process keeps: it serves one pool at a time, then waits to be lent again.
struct PoolWorker {
    std::mutex mutex;
    std::condition_variable wake;
    TaskPool* pool = nullptr;
};

// Every worker the process has made, and those no pool holds. Never freed: idle workers wait
// until the process ends, and nothing joins them while the interpreter shuts down.
struct PoolWorkers {
    std::mutex mutex;
    std::vector<PoolWorker*> idle;
    std::size_t made = 0;

    static PoolWorkers& get() {
        static PoolWorkers* const workers = [] {
            auto* made = new PoolWorkers;
            pthread_atfork(nullptr, nullptr, &PoolWorkers::forked);
            return made;
        }();
        return *workers;
    }

    // In the child of a fork, which has none of its parent's threads: the workers it inherited
    // are forgotten (never touched), and the lock, which a parent's thread may have held, is
    // made anew. The child runs on this thread alone here.
    static void forked() {
        fork_count.fetch_add(1, std::memory_order_relaxed);
        PoolWorkers& workers = get();
        new (&workers.mutex) std::mutex;
        new (&workers.idle) std::vector<PoolWorker*>;
        workers.made = 0;
    }

    // `count` workers for `pool`, idle ones first; the rest are made (and kept).
    void lend(TaskPool& pool, unsigned count) {
        std::vector<PoolWorker*> taken;
        taken.reserve(count);
        {
            std::lock_guard<std::mutex> lock(mutex);
            while (taken.size() < count && !idle.empty()) {
                taken.push_back(idle.back());
                idle.pop_back();
            }
        }
        try {
            while (taken.size() < count) {
                auto worker = std::make_unique<PoolWorker>();
                {
                    // Room for every worker there is, so that going idle never allocates: counted
                    // before the thread starts, so that two pools made at once reserve for both.
                    std::lock_guard<std::mutex> lock(mutex);
                    idle.reserve(made + 1);
                    ++made;
                }
                try {
                    std::thread(&PoolWorkers::serve, this, worker.get()).detach();
                } catch (const std::system_error&) {
                    // No thread to be had (its stack does not fit, or the system's limit is
                    // reached): the pool works with the threads it has, as any count gives
                    // the same answer; a pool of none fails as it is made.
                    if (taken.empty()) throw;
                    break;
                }
                taken.push_back(worker.release());
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex);
            for (PoolWorker* worker : taken) idle.push_back(worker);
            throw;
        }
        count = static_cast<unsigned>(taken.size());
        pool.helpers = count;
        pool.attached = count;
        for (PoolWorker* worker : taken) {
            {
                std::lock_guard<std::mutex> lock(worker->mutex);
                worker->pool = &pool;
            }
            worker->wake.notify_one();
        }
    }

    void serve(PoolWorker* worker) {
        for (;;) {
            TaskPool* pool = nullptr;
            {
                std::unique_lock<std::mutex> lock(worker->mutex);
                worker->wake.wait(lock, [worker] { return worker->pool != nullptr; });
                pool = worker->pool;
                worker->pool = nullptr;
            }
            pool->work();
            {
                // Idle again before the pool lets go of it: a pool made as this one goes finds
                // it. The room was reserved when it was made.
                std::lock_guard<std::mutex> lock(mutex);
                idle.push_back(worker);
            }
            // The last this worker touches of its pool, which may be freed as soon as the lock
            // is let go.
            std::lock_guard<std::mutex> lock(pool->mutex);
            if (--pool->attached == 0) pool->finished.notify_all();
        }
    }
};

TaskPool::TaskPool(unsigned threads) {
    if (threads <= 1) return;
    PoolWorkers& workers = PoolWorkers::get();
    forks = fork_count.load(std::memory_order_relaxed);
    workers.lend(*this, threads - 1);
}

bool TaskPool::inherited() const { return helpers != 0 && forks != fork_count.load(std::memory_order_relaxed); }

TaskPool::~TaskPool() {
    if (helpers == 0) return;
    if (inherited()) {
        // None of the workers will ever leave, and the signals may count the parent's waiters
        // (their destruction would wait for them): they are made anew, holding nothing.
        new (&mutex) std::mutex;
        new (&wake) std::condition_variable;
        new (&finished) std::condition_variable;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    std::unique_lock<std::mutex> lock(mutex);
    finished.wait(lock, [this] { return attached == 0; });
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
    // An inherited pool runs its batches on the caller, as a pool without workers does.
    if (helpers == 0 || inherited()) {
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
    if (helpers == 0 || inherited()) return;
    drain();
    // Every index is claimed; wait for the workers still inside a task of this batch.
    std::unique_lock<std::mutex> lock(mutex);
    finished.wait(lock, [&] { return busy == 0; });
    current = nullptr;
    count = 0;
    next = 0;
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

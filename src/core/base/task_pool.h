#pragma once
// A fixed set of worker threads that run one indexed batch of tasks at a time, the calling
// thread taking its share. Tasks must not throw; each writes only its own slot of the result,
// so a batch gives the same results however it is spread over the threads. On the workers
// `interrupt_requested()` answers what it answers on the caller's thread, which asks while it
// waits for them.
// The workers are lent by the process, which keeps every thread it has made: a pool made after
// another has gone runs on that pool's threads, so reads and their phases start no threads of
// their own after the first.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zolt {

class TaskPool {
public:
    // `threads` counts the caller: 1 runs every task on the calling thread.
    explicit TaskPool(unsigned threads);
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // One in a pool that a child of fork inherited: its batches run on the caller.
    unsigned threads() const { return inherited() ? 1 : helpers + 1; }
    // Calls task(i) once for every i < count and returns when all calls have returned.
    void run(std::size_t count, const std::function<void(std::size_t)>& task);
    // The same split in two: start hands the batch to the workers and returns at once (the task
    // must stay alive until wait returns); wait takes its share of what is left and returns when
    // the batch is done. Without workers start does the whole batch itself.
    void start(std::size_t count, const std::function<void(std::size_t)>& task);
    void wait();

private:
    friend struct PoolWorkers;
    void work();
    void drain();
    static bool caller_stopped(void* pool);

    std::mutex mutex;
    std::condition_variable wake, finished;
    const std::function<void(std::size_t)>* current = nullptr;
    std::size_t count = 0;
    std::size_t next = 0;
    std::size_t busy = 0;
    std::uint64_t generation = 0;
    bool stopping = false;
    // The caller's scope said stop during the batch.
    std::atomic<bool> stop_asked{false};
    // Workers lent to this pool, and how many of them are still inside its loop.
    unsigned helpers = 0;
    unsigned attached = 0;
    // The count of forks when the pool was made: a pool a child of fork inherits has none of
    // its workers, and its locks and signals may hold the parent's waiters.
    unsigned forks = 0;
    bool inherited() const;
};

// Calls work(first, last) over [0, count) in pieces of `piece`, on `pool` when there is one and
// more than one piece, otherwise on the calling thread. Tasks must not throw: what a piece
// throws is carried out, and the lowest piece's exception rethrown, as one thread would have
// met it first.
void run_in_pieces(TaskPool* pool, std::size_t count, std::size_t piece,
                   const std::function<void(std::size_t, std::size_t)>& work);

// The CPUs this process may run on: those of the calling thread's affinity mask, fewer when a
// CPU quota of its control group (cgroup v2's cpu.max, v1's cfs quota over period, rounded up)
// allows less; at least 1. A container or a CI job limited to two CPUs gets 2, however many the
// machine has.
unsigned allowed_cpus();

// The number of threads a pool gets by default: one per allowed CPU, at most `limit`.
unsigned default_pool_threads(unsigned limit);

// The CPUs the quotas of the process's control group and of its parents allow, rounded up; 0
// where none is set. Every path read is prefixed with `root` ("" for the system's own files), so
// a test can lay out a tree of its own.
unsigned cgroup_cpu_limit(const std::string& root);

}  // namespace zolt

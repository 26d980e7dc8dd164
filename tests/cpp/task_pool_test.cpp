// The fixed worker pool: every index of a batch runs exactly once, batch after batch.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <vector>

#include "core/base/task_pool.h"

using namespace zolt;

TEST(TaskPool, EveryIndexRunsOnceInEveryBatch) {
    for (unsigned threads : {1u, 2u, 7u}) {
        TaskPool pool(threads);
        EXPECT_EQ(pool.threads(), threads);
        for (std::size_t count : {0u, 1u, 3u, 1000u, 5u}) {
            std::vector<std::atomic<int>> runs(count);
            const std::function<void(std::size_t)> task = [&](std::size_t i) { runs[i]++; };
            if (count % 2) {
                pool.run(count, task);
            } else {
                // Started batches run while the caller does something else.
                pool.start(count, task);
                pool.wait();
            }
            for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << threads << " " << count << " " << i;
        }
    }
}

// Leases hand out the pools the process keeps: one lease after another gets the same threads,
// leases at once get pools of their own, and a pool of another size is never lent.
TEST(PoolLease, ThreadsServeOneLeaseAfterAnother) {
    struct Step {
        unsigned threads;
        bool same_as_first;  // the pool of the first lease of 3 threads, returned by now
    };
    const std::vector<Step> steps = {{3, true}, {3, true}, {5, false}, {3, true}};
    const TaskPool* first = nullptr;
    {
        PoolLease lease(3);
        first = &lease.pool();
    }
    for (const Step& step : steps) {
        PoolLease lease(step.threads);
        EXPECT_EQ(lease.pool().threads(), step.threads);
        EXPECT_EQ(&lease.pool() == first, step.same_as_first) << step.threads;
        // While it is held, no other lease gets it.
        PoolLease beside(step.threads);
        EXPECT_NE(&beside.pool(), &lease.pool());
        std::vector<std::atomic<int>> runs(100);
        lease.pool().run(runs.size(), [&](std::size_t i) { runs[i]++; });
        beside.pool().run(runs.size(), [&](std::size_t i) { runs[i]++; });
        for (auto& r : runs) EXPECT_EQ(r.load(), 2);
    }
}

// A child made by fork has none of its parent's threads: a pool kept by the parent must not be
// lent there (its batches would never run). The child runs in a process of its own.
TEST(PoolLease, AForkedChildMakesItsOwnThreads) {
    { PoolLease warm(4); }
    EXPECT_EXIT(
        {
            // Two tasks at once only happen on a pool with live workers (each task waits up to
            // two seconds for a second one to join it).
            PoolLease lease(4);
            std::atomic<int> active{0};
            std::atomic<int> peak{0};
            lease.pool().run(4, [&](std::size_t) {
                const int now = ++active;
                int seen = peak.load();
                while (seen < now && !peak.compare_exchange_weak(seen, now)) {
                }
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
                while (peak.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
                --active;
            });
            std::exit(peak.load() >= 2 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

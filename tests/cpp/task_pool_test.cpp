// The fixed worker pool: every index of a batch runs exactly once, batch after batch.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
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

namespace {

// The threads that ran a batch of `count` tasks, each of which waits until `at_once` tasks have
// run side by side, so that the batch spreads over that many threads. The wait ends at once when
// the pool works; its bound (a minute, for a loaded machine that is slow to start threads) only
// keeps a broken pool from holding the run forever.
std::set<std::thread::id> batch_threads(TaskPool& pool, std::size_t count, int at_once) {
    std::mutex mutex;
    std::set<std::thread::id> ids;
    std::atomic<int> started{0};
    pool.run(count, [&](std::size_t) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ids.insert(std::this_thread::get_id());
        }
        ++started;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (started.load() < at_once && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    });
    return ids;
}

}  // namespace

// A pool made after another has gone runs on the same threads; pools alive at once never
// share a worker; each pool has as many threads as it was made with.
TEST(TaskPool, PoolsOneAfterAnotherShareTheirWorkers) {
    std::set<std::thread::id> first;
    {
        TaskPool pool(4);
        first = batch_threads(pool, 4, 4);
        first.erase(std::this_thread::get_id());
        ASSERT_EQ(first.size(), 3u);
    }
    for (unsigned threads : {4u, 3u, 2u}) {
        TaskPool pool(threads);
        ASSERT_EQ(pool.threads(), threads);
        std::set<std::thread::id> ids = batch_threads(pool, threads, static_cast<int>(threads));
        ids.erase(std::this_thread::get_id());
        EXPECT_EQ(ids.size(), threads - 1);
        for (const auto& id : ids) EXPECT_TRUE(first.count(id)) << threads;
        // Another pool beside this one gets workers of its own.
        TaskPool beside(3);
        std::set<std::thread::id> other = batch_threads(beside, 3, 3);
        other.erase(std::this_thread::get_id());
        EXPECT_EQ(other.size(), 2u);
        for (const auto& id : other) EXPECT_FALSE(ids.count(id)) << threads;
    }
}

// A child made by fork has none of its parent's threads: the workers the parent kept must not
// be lent there (a batch would run on the caller alone). The child runs in a process of its own.
TEST(TaskPool, AForkedChildMakesWorkersOfItsOwn) {
    { TaskPool warm(4); }
    EXPECT_EXIT(
        {
            TaskPool pool(4);
            std::set<std::thread::id> ids = batch_threads(pool, 4, 2);
            std::exit(ids.size() >= 2 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

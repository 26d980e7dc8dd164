// The fixed worker pool: every index of a batch runs exactly once, batch after batch.
#include <gtest/gtest.h>

#include <atomic>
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

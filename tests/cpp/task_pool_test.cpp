// The fixed worker pool: every index of a batch runs exactly once, batch after batch.
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/task_pool.h"
#include "scratch_folder.h"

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

namespace {

// A process's view of its control groups, as the files the system shows: the mounts, the
// process's groups, and each group folder's quota files.
struct CgroupCase {
    std::string name, mountinfo, groups;
    std::vector<std::pair<const char*, const char*>> files;  // path under the root, contents
    unsigned limit;
};

const char v2_mount[] = "30 25 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
const char v1_mounts[] =
    "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
    "39 36 0:35 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n";

}  // namespace

TEST(AllowedCpus, QuotasOfTheProcessGroupAndItsParentsBoundTheCount) {
    const std::vector<CgroupCase> cases = {
        {"v2 without a quota", v2_mount, "0::/job\n", {{"/sys/fs/cgroup/job/cpu.max", "max 100000\n"}}, 0},
        {"v2 one and a half CPUs round up", v2_mount, "0::/job\n",
         {{"/sys/fs/cgroup/job/cpu.max", "150000 100000\n"}}, 2},
        {"v2 a parent's smaller quota", v2_mount, "0::/ci/job\n",
         {{"/sys/fs/cgroup/ci/job/cpu.max", "800000 100000\n"}, {"/sys/fs/cgroup/ci/cpu.max", "200000 100000\n"}},
         2},
        {"v2 a namespace's own top", v2_mount, "0::/\n", {{"/sys/fs/cgroup/cpu.max", "300000 100000\n"}}, 3},
        {"v2 less than one CPU", v2_mount, "0::/job\n", {{"/sys/fs/cgroup/job/cpu.max", "20000 100000\n"}}, 1},
        {"v1 without a quota", v1_mounts, "5:cpuset:/\n4:cpu,cpuacct:/job\n",
         {{"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "-1\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
         0},
        {"v1 quota over period", v1_mounts, "5:cpuset:/\n4:cpu,cpuacct:/job\n",
         {{"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "400000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
         4},
        // A container without a cgroup namespace: its group is named from the host's root, and
        // only that group is mounted.
        {"v1 mounted from the group itself",
         "37 36 0:33 /docker/abc /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n", "3:cpu:/docker/abc\n",
         {{"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "200000\n"}, {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
         2},
        // The cpuset hierarchy holds no quota, and a controller whose name only begins with "cpu"
        // is not the quota's.
        {"v1 other controllers", v1_mounts, "5:cpuset:/job\n",
         {{"/sys/fs/cgroup/cpuset/job/cpu.cfs_quota_us", "100000\n"},
          {"/sys/fs/cgroup/cpuset/job/cpu.cfs_period_us", "100000\n"}},
         0},
        {"hybrid: the smaller of both",
         std::string(v1_mounts) + "50 36 0:40 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n",
         "4:cpu,cpuacct:/job\n0::/job\n",
         {{"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "600000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"},
          {"/sys/fs/cgroup/unified/job/cpu.max", "500000 100000\n"}},
         5},
        {"no control groups", "", "", {}, 0},
        {"unreadable quota", v2_mount, "0::/job\n", {{"/sys/fs/cgroup/job/cpu.max", "lots\n"}}, 0},
    };
    for (const CgroupCase& c : cases) {
        zolt::test::ScratchFolder folder;
        const std::filesystem::path root = folder.path();
        const auto write = [&root](const std::string& path, const std::string& text) {
            const std::filesystem::path file = root / path.substr(1);
            std::filesystem::create_directories(file.parent_path());
            std::ofstream(file) << text;
        };
        write("/proc/self/mountinfo", c.mountinfo);
        write("/proc/self/cgroup", c.groups);
        for (const auto& [path, text] : c.files) write(path, text);
        EXPECT_EQ(cgroup_cpu_limit(root.string()), c.limit) << c.name;
    }
}

// Narrowed to one or two CPUs, the process sizes its pools to them, however many the machine
// has. In a child, which may narrow its mask freely.
TEST(AllowedCpus, PoolsFollowTheAffinityMask) {
    cpu_set_t mask;
    ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &mask)) cpus.push_back(cpu);
    ASSERT_GE(allowed_cpus(), 1u);
    EXPECT_LE(allowed_cpus(), cpus.size());
    for (std::size_t keep : {std::size_t{1}, std::size_t{2}}) {
        if (cpus.size() < keep) continue;
        EXPECT_EXIT(
            {
                cpu_set_t narrow;
                CPU_ZERO(&narrow);
                for (std::size_t k = 0; k < keep; ++k) CPU_SET(cpus[k], &narrow);
                if (sched_setaffinity(0, sizeof narrow, &narrow) != 0) std::exit(2);
                const bool ok = allowed_cpus() >= 1 && allowed_cpus() <= keep && default_pool_threads(8) <= keep &&
                                default_pool_threads(1) == 1;
                std::exit(ok ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << keep;
    }
}

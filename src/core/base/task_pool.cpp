#include "core/base/task_pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <system_error>

#include "core/base/interrupt.h"

namespace zolt {

namespace {

// Forks so far, counted in the child: what was made before a fork belongs to the parent.
std::atomic<unsigned> fork_count{0};

// A caller whose batch is still running after this long starts asking its own question
// (Ctrl-C); batches that end sooner never put it, which costs a small call the interpreter lock.
constexpr auto caller_asks_after = std::chrono::milliseconds(2);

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
        {
            // The tasks ask whether to stop as they would on the caller's thread: the caller
            // asks its own question while it waits and passes the answer on.
            InterruptCheckScope scope(&TaskPool::caller_stopped, this);
            drain();
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            --busy;
        }
        finished.notify_all();
    }
}

bool TaskPool::caller_stopped(void* pool) {
    return static_cast<TaskPool*>(pool)->stop_asked.load(std::memory_order_relaxed);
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
        stop_asked.store(false, std::memory_order_relaxed);
        ++generation;
    }
    wake.notify_all();
}

void TaskPool::wait() {
    if (helpers == 0 || inherited()) return;
    drain();
    // Every index is claimed; wait for the workers still inside a task of this batch.
    std::unique_lock<std::mutex> lock(mutex);
    while (!finished.wait_for(lock, caller_asks_after, [&] { return busy == 0; })) {
        lock.unlock();
        if (interrupt_requested_coarse()) stop_asked.store(true, std::memory_order_relaxed);
        lock.lock();
    }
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

namespace {

// The whole of a small system file; empty when it cannot be read.
std::string read_small_file(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    return text.str();
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = text.find(separator, from);
        parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) return parts;
        from = at + 1;
    }
}

bool has_token(const std::string& list, const char* token) {
    for (const std::string& part : split(list, ','))
        if (part == token) return true;
    return false;
}

// CPUs of `quota` over `period` microseconds, rounded up: 1.5 CPUs keep two threads busy part
// of the time, one thread would leave half a CPU unused. 0 for no quota.
unsigned quota_cpus(long long quota, long long period) {
    if (quota <= 0 || period <= 0) return 0;
    const long long cpus = (quota + period - 1) / period;
    return static_cast<unsigned>(std::min<long long>(cpus, 1 << 20));
}

// cgroup v2: "max 100000" or "200000 100000".
unsigned v2_limit(const std::string& folder) {
    std::istringstream in(read_small_file(folder + "/cpu.max"));
    std::string quota;
    long long period = 0;
    if (!(in >> quota >> period) || quota == "max") return 0;
    char* end = nullptr;
    const long long value = std::strtoll(quota.c_str(), &end, 10);
    return *end == 0 ? quota_cpus(value, period) : 0;
}

// cgroup v1: a quota of -1 is none.
unsigned v1_limit(const std::string& folder) {
    long long quota = 0, period = 0;
    std::istringstream quota_in(read_small_file(folder + "/cpu.cfs_quota_us"));
    std::istringstream period_in(read_small_file(folder + "/cpu.cfs_period_us"));
    if (!(quota_in >> quota) || !(period_in >> period)) return 0;
    return quota_cpus(quota, period);
}

// A hierarchy's mount: where it is mounted, and which of its groups is the mount's top.
struct CgroupMount {
    std::string point, top;
};

// The group's folder and each of its parents up to the mount's top: a parent's quota bounds its
// children's. The smallest limit found, 0 for none.
unsigned walk_up(const std::string& root, const CgroupMount& mount, std::string group,
                 unsigned (*limit)(const std::string&)) {
    // Outside a cgroup namespace the process's group is named from the hierarchy's root, and the
    // mount may show only a part of it.
    if (mount.top != "/" && group.compare(0, mount.top.size(), mount.top) == 0 &&
        (group.size() == mount.top.size() || group[mount.top.size()] == '/'))
        group.erase(0, mount.top.size());
    while (group.size() > 1 && group.back() == '/') group.pop_back();
    unsigned smallest = 0;
    for (;;) {
        const std::string folder = root + mount.point + (group == "/" ? "" : group);
        const unsigned found = limit(folder);
        if (found != 0 && (smallest == 0 || found < smallest)) smallest = found;
        if (group.empty() || group == "/") return smallest;
        const std::size_t slash = group.rfind('/');
        group = slash == 0 || slash == std::string::npos ? "/" : group.substr(0, slash);
    }
}

// The affinity mask's count; 0 when the system will not say.
unsigned affinity_cpus() {
    // A machine may have more CPUs than a cpu_set_t holds: the set grows until the call fits.
    for (int size = 1024; size <= (1 << 20); size *= 2) {
        cpu_set_t* set = CPU_ALLOC(size);
        if (!set) return 0;
        const std::size_t bytes = CPU_ALLOC_SIZE(size);
        const bool ok = sched_getaffinity(0, bytes, set) == 0;
        const int error = errno;
        const int count = ok ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (ok) return static_cast<unsigned>(count);
        if (error != EINVAL) return 0;
    }
    return 0;
}

}  // namespace

unsigned cgroup_cpu_limit(const std::string& root) {
    CgroupMount v2, v1;
    bool have_v2 = false, have_v1 = false;
    // mountinfo: "id parent major:minor top point options [tags] - type source super-options".
    for (const std::string& line : split(read_small_file(root + "/proc/self/mountinfo"), '\n')) {
        const std::size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream head(line.substr(0, dash)), tail(line.substr(dash + 3));
        std::string id, parent, device, top, point, type, source, options;
        if (!(head >> id >> parent >> device >> top >> point) || !(tail >> type >> source >> options)) continue;
        if (type == "cgroup2" && !have_v2) {
            v2 = {point, top};
            have_v2 = true;
        } else if (type == "cgroup" && !have_v1 && has_token(options, "cpu")) {
            v1 = {point, top};
            have_v1 = true;
        }
    }
    unsigned smallest = 0;
    const auto take = [&smallest](unsigned found) {
        if (found != 0 && (smallest == 0 || found < smallest)) smallest = found;
    };
    // /proc/self/cgroup: "hierarchy:controllers:group"; v2's line is "0::group".
    for (const std::string& line : split(read_small_file(root + "/proc/self/cgroup"), '\n')) {
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string hierarchy = line.substr(0, first), controllers = line.substr(first + 1, second - first - 1);
        const std::string group = line.substr(second + 1);
        if (group.empty() || group[0] != '/') continue;
        if (hierarchy == "0" && controllers.empty()) {
            if (have_v2) take(walk_up(root, v2, group, &v2_limit));
        } else if (have_v1 && has_token(controllers, "cpu")) {
            take(walk_up(root, v1, group, &v1_limit));
        }
    }
    return smallest;
}


unsigned allowed_cpus() {
    // The quota is read once (a few files), the mask at each call (one system call): a program
    // may narrow its own mask as it goes, a quota is the container's.
    static const unsigned quota = [] {
        try {
            return cgroup_cpu_limit("");
        } catch (const std::exception&) {
            return 0u;
        }
    }();
    unsigned cpus = affinity_cpus();
    if (cpus == 0) cpus = std::thread::hardware_concurrency();
    if (quota != 0 && (cpus == 0 || quota < cpus)) cpus = quota;
    return std::max(1u, cpus);
}

unsigned default_pool_threads(unsigned limit) { return std::max(1u, std::min(allowed_cpus(), limit)); }

}  // namespace zolt

/*
 * Buffers shape origins in memory up to a byte limit, then moves them to a temporary file that can
 * be read back in blocks. append_origin drives this: the first origin over the limit creates the
 * file and writes out what was buffered, and from then on records go straight to it.
 * create_spill_file and close_spill_file work as a pair through a per-thread registry, so a named
 * file must be closed on the thread that created it, or it stays on disk.
 */
#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <unordered_map>

#include "layout/builder/compact_builder.h"

namespace zolt::layout {

namespace {

// Shared by the threads, so they never draw the same count for a file name; the random part helps
// to tell processes apart.
std::atomic<std::uint64_t> spill_counter{0};

// Named files of this thread; files still listed when the thread ends are left in place.
std::unordered_map<std::FILE*, std::string>& spill_registry() {
    thread_local std::unordered_map<std::FILE*, std::string> registry;
    return registry;
}

struct SpillRecord {
    std::uint64_t group;
    std::int64_t x;
    std::int64_t y;
};
static_assert(sizeof(SpillRecord) == 24);

}  // namespace

std::FILE* create_spill_file(const std::string& directory) {
    if (directory.empty()) return std::tmpfile();
    std::random_device device("default");
    std::mt19937_64 generator(device());
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::uint64_t counter = spill_counter.fetch_add(1);
        const std::uint64_t random = generator();
        const std::string path =
            directory + "/quarvane_" + std::to_string(counter) + "_" + std::to_string(random) + ".tmp";
        // Mode x makes the open fail if the path exists, so an existing file is not truncated;
        // another name is then tried, up to 8 in all.
        std::FILE* file = std::fopen(path.c_str(), "w+bx");
        if (file) {
            spill_registry().emplace(file, path);
            return file;
        }
    }
    return nullptr;
}

void close_spill_file(std::FILE* file) {
    if (file) std::fclose(file);
    auto& registry = spill_registry();
    const auto entry = registry.find(file);
    if (entry == registry.end()) return;
    std::remove(entry->second.c_str());
    registry.erase(entry);
}

bool CompactZoltBuilder::append_origin(std::uint64_t group, std::int64_t x, std::int64_t y) {
    // Counted for buffered and spilled origins alike, because the spilled compaction uses this
    // number to know where a group's records end.
    ++group_counts[group];
    auto write = [this](std::uint64_t g, std::int64_t px, std::int64_t py) {
        const SpillRecord record{g, px, py};
        if (std::fwrite(&record, sizeof record, 1, spill_file) != 1) {
            error.error("Unable to write compact-layout spill file");
            return false;
        }
        ++spill_record_count;
        return true;
    };
    if (spill_file) return write(group, x, y);
    if (buffered_origin_bytes + 16 <= max_buffered_origin_bytes) {
        shape_groups[group].origins.emplace_back(x, y);
        buffered_origin_bytes += 16;
        return true;
    }
    // Cleared so that a stale errno is not reported; EIO stands in when creation fails without
    // setting one.
    errno = 0;
    spill_file = create_spill_file(temp_dir);
    if (!spill_file) {
        error.error(std::string("Unable to create compact-layout spill file: ") + std::strerror(errno ? errno : EIO));
        return false;
    }
    for (std::uint64_t g = 0; g < shape_groups.size(); ++g) {
        for (const IntVector& p : shape_groups[g].origins)
            if (!write(g, p.x, p.y)) return false;
        // Swapping with an empty vector frees the capacity, which clear() would keep.
        std::vector<IntVector>().swap(shape_groups[g].origins);
    }
    buffered_origin_bytes = 0;
    return write(group, x, y);
}

// Reads the spill file from its start, calling visit(group, x, y) for every record.
template <typename Visit>
bool read_spill_records(std::FILE* file, ErrorHandler& error, Visit&& visit) {
    if (std::fflush(file) != 0 || std::fseek(file, 0, SEEK_SET) != 0) {
        error.error("Unable to read compact-layout spill file");
        return false;
    }
    SpillRecord block[4096];
    for (;;) {
        const std::size_t n = std::fread(block, sizeof(SpillRecord), 4096, file);
        for (std::size_t i = 0; i < n; ++i)
            if (!visit(block[i].group, block[i].x, block[i].y)) return false;
        // A short block means the end or a read error, and ferror tells them apart.
        if (n < 4096) {
            if (std::ferror(file)) {
                error.error("Unable to read compact-layout spill file");
                return false;
            }
            return true;
        }
    }
}

bool read_builder_spill(CompactZoltBuilder& builder,
                        const std::function<bool(std::uint64_t, std::int64_t, std::int64_t)>& visit) {
    return read_spill_records(builder.spill_file, builder.error, visit);
}

}  // namespace zolt::layout

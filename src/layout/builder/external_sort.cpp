// External sort of spilled origins by (group, y, x): sorted runs on temporary files, merged
// with one small read buffer per run.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <queue>

#include "layout/builder/lattice.h"

namespace zolt::layout {

namespace {

struct OriginRecord {
    std::uint64_t group;
    std::int64_t x;
    std::int64_t y;
};

bool record_less(const OriginRecord& a, const OriginRecord& b) {
    if (a.group != b.group) return a.group < b.group;
    if (a.y != b.y) return a.y < b.y;
    return a.x < b.x;
}

// 4 Mi records of 24 bytes per run; at most this many origins of one group are recovered at once.
constexpr std::size_t run_records = std::size_t{1} << 22;
constexpr std::size_t merge_buffer_records = 8192;

struct RunReader {
    std::FILE* file = nullptr;
    std::vector<OriginRecord> buffer;
    std::size_t next = 0;

    bool fill(ErrorHandler& error) {
        buffer.resize(merge_buffer_records);
        const std::size_t got = std::fread(buffer.data(), sizeof(OriginRecord), buffer.size(), file);
        if (got < buffer.size() && std::ferror(file)) {
            error.error("Unable to read compact-layout run file");
            return false;
        }
        buffer.resize(got);
        next = 0;
        return true;
    }
};

class RunFiles {
public:
    std::vector<std::FILE*> files;
    ~RunFiles() {
        for (std::FILE* file : files) close_spill_file(file);
    }
};

}  // namespace

bool recover_spilled_lattices(CompactZoltBuilder& builder, const std::unordered_set<std::uint64_t>& selected) {
    ErrorHandler& error = builder.error;
    RunFiles runs;
    std::vector<OriginRecord> buffer;
    auto write_run = [&]() {
        std::sort(buffer.begin(), buffer.end(), record_less);
        errno = 0;
        std::FILE* file = create_spill_file(builder.temp_dir);
        if (!file) {
            error.error(std::string("Unable to create compact-layout spill file: ") + std::strerror(errno ? errno : EIO));
            return false;
        }
        runs.files.push_back(file);
        if (!buffer.empty() && std::fwrite(buffer.data(), sizeof(OriginRecord), buffer.size(), file) != buffer.size()) {
            error.error("Unable to write compact-layout run file");
            return false;
        }
        if (std::fflush(file) != 0 || std::fseek(file, 0, SEEK_SET) != 0) {
            error.error("Unable to write compact-layout run file");
            return false;
        }
        buffer.clear();
        return true;
    };
    const bool read = read_builder_spill(builder, [&](std::uint64_t g, std::int64_t x, std::int64_t y) {
        if (!builder.group_remap.empty()) g = builder.group_remap[g];
        if (!selected.count(builder.group_cells[g])) return true;
        if (buffer.capacity() == 0) buffer.reserve(std::min<std::uint64_t>(builder.spill_record_count, run_records));
        buffer.push_back(OriginRecord{g, x, y});
        return buffer.size() < run_records || write_run();
    });
    if (!read) return false;

    // Collectors per cell: the groups of one cell need not be adjacent in group order.
    std::map<std::uint64_t, LatticeCollector> collectors;
    std::uint64_t current = UINT64_MAX;
    std::vector<IntVector> origins;
    auto finish_group = [&]() {
        if (current == UINT64_MAX || origins.empty()) return true;
        const std::uint64_t cell = builder.group_cells[current];
        const bool ok = recover_group(builder, cell, current, std::move(origins), collectors[cell], selected);
        origins = {};
        return ok;
    };
    auto take = [&](const OriginRecord& r) {
        if (r.group != current || origins.size() >= run_records) {
            if (!finish_group()) return false;
            current = r.group;
        }
        origins.push_back(IntVector{r.x, r.y});
        return true;
    };
    if (runs.files.empty()) {
        std::sort(buffer.begin(), buffer.end(), record_less);
        for (const OriginRecord& r : buffer)
            if (!take(r)) return false;
        std::vector<OriginRecord>().swap(buffer);
    } else {
        if (!buffer.empty() && !write_run()) return false;
        std::vector<OriginRecord>().swap(buffer);
        std::vector<RunReader> readers(runs.files.size());
        using Head = std::pair<OriginRecord, std::size_t>;
        auto later = [](const Head& a, const Head& b) { return record_less(b.first, a.first); };
        std::priority_queue<Head, std::vector<Head>, decltype(later)> heads(later);
        for (std::size_t i = 0; i < readers.size(); ++i) {
            readers[i].file = runs.files[i];
            if (!readers[i].fill(error)) return false;
            if (!readers[i].buffer.empty()) heads.push({readers[i].buffer[readers[i].next++], i});
        }
        while (!heads.empty()) {
            const auto [record, i] = heads.top();
            heads.pop();
            if (!take(record)) return false;
            RunReader& reader = readers[i];
            if (reader.next == reader.buffer.size() && !reader.fill(error)) return false;
            if (reader.next < reader.buffer.size()) heads.push({reader.buffer[reader.next++], i});
        }
    }
    if (!finish_group()) return false;
    for (auto& [cell, collector] : collectors)
        if (!flush_geometry_lattices(builder, cell, collector)) return false;
    return true;
}

}  // namespace zolt::layout

// External sorts of the spilled compaction: sorted runs of at most 4 MiB on temporary files,
// combined by merges of up to 16 runs at a time as a counter in base 16 carries, so memory
// stays one run (or sixteen small read buffers) whatever the number of records, and each record
// is rewritten about log16 of the run count times.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "layout/builder/lattice.h"

namespace zolt::layout {

namespace {

constexpr std::uint64_t sort_run_bytes = std::uint64_t{1} << 22;
constexpr std::size_t merge_buffer_records = 4096;
constexpr std::size_t merge_ways = 16;
constexpr std::size_t carry_levels = 64;

void fail(ErrorHandler& error, const char* name, const char* what) { error.error(std::string(name) + what); }

// Reads one run through a buffer of 4096 records.
template <class Record>
class RunReader {
public:
    explicit RunReader(std::FILE* file) : file_(file), buffer_(merge_buffer_records) {}

    // False at the end of the run, or on a read error (then `failed` is set).
    bool next(Record& record) {
        if (next_ == filled_) {
            filled_ = std::fread(buffer_.data(), sizeof(Record), buffer_.size(), file_);
            next_ = 0;
            if (filled_ == 0) {
                failed = std::ferror(file_) != 0;
                return false;
            }
        }
        record = buffer_[next_++];
        return true;
    }

    bool failed = false;

private:
    std::FILE* file_;
    std::vector<Record> buffer_;
    std::size_t next_ = 0;
    std::size_t filled_ = 0;
};

// Sorted runs held open in input order; whatever is still held is closed (and so removed) with it.
struct HeldRuns {
    std::vector<std::FILE*> files;
    HeldRuns() = default;
    HeldRuns(const HeldRuns&) = delete;
    HeldRuns& operator=(const HeldRuns&) = delete;
    ~HeldRuns() { clear(); }
    void clear() {
        for (std::FILE* file : files) close_spill_file(file);
        files.clear();
    }
};

// Merges `runs` (in input order, at most merge_ways) into one new run; the inputs are closed
// whatever the outcome.
template <class Record, class Less>
std::FILE* merge_runs(HeldRuns& runs, const Less& less, ErrorHandler& error, const char* name,
                      const std::string& temp_dir) {
    struct Closer {
        HeldRuns& runs;
        ~Closer() { runs.clear(); }
    } closer{runs};
    HeldSpillFile output(create_spill_file(temp_dir));
    if (!output.file) {
        fail(error, name, ": unable to create merge output");
        return nullptr;
    }
    const std::size_t ways = runs.files.size();
    std::vector<RunReader<Record>> readers;
    readers.reserve(ways);
    for (std::FILE* file : runs.files) readers.emplace_back(file);
    // A heap of the inputs by their next record; of equal records the earlier input's goes first.
    struct Head {
        Record record;
        std::size_t input;
    };
    auto later = [&less](const Head& a, const Head& b) {
        if (less(b.record, a.record)) return true;
        if (less(a.record, b.record)) return false;
        return a.input > b.input;
    };
    std::vector<Head> heads;
    heads.reserve(ways);
    for (std::size_t i = 0; i < ways; ++i) {
        Head head{Record{}, i};
        if (readers[i].next(head.record)) heads.push_back(head);
        if (readers[i].failed) {
            fail(error, name, ": unable to read sorted run");
            return nullptr;
        }
    }
    std::make_heap(heads.begin(), heads.end(), later);
    std::vector<Record> out;
    out.reserve(merge_buffer_records);
    auto flush = [&]() {
        if (!out.empty() && std::fwrite(out.data(), sizeof(Record), out.size(), output.file) != out.size()) {
            fail(error, name, ": unable to write merge output");
            return false;
        }
        out.clear();
        return true;
    };
    while (!heads.empty()) {
        if (error.failed() || load_interrupted(error)) return nullptr;
        std::pop_heap(heads.begin(), heads.end(), later);
        Head& head = heads.back();
        out.push_back(head.record);
        if (out.size() == merge_buffer_records && !flush()) return nullptr;
        if (readers[head.input].next(head.record)) {
            std::push_heap(heads.begin(), heads.end(), later);
        } else {
            if (readers[head.input].failed) {
                fail(error, name, ": unable to read sorted run");
                return nullptr;
            }
            heads.pop_back();
        }
    }
    if (!flush()) return nullptr;
    if (std::fflush(output.file) != 0 || std::fseek(output.file, 0, SEEK_SET) != 0) {
        fail(error, name, ": unable to rewind merge output");
        return nullptr;
    }
    return output.release();
}

template <class Record, class Less>
std::FILE* external_sort(std::FILE* input, std::uint64_t count, const Less& less, ErrorHandler& error,
                         const char* name, const std::string& temp_dir, std::uint64_t run_limit) {
    if (run_limit == 0) run_limit = sort_run_bytes / sizeof(Record);
    if (std::fflush(input) != 0 || std::fseek(input, 0, SEEK_SET) != 0) {
        fail(error, name, ": unable to rewind input");
        return nullptr;
    }
    // levels[k] holds fewer than merge_ways runs of merge_ways^k sorted runs each, earliest first;
    // a level that fills is merged into one run of the next.
    std::array<HeldRuns, carry_levels> levels;
    std::uint64_t remaining = count;
    while (remaining > 0) {
        if (load_interrupted(error)) return nullptr;
        HeldSpillFile run;
        {
            std::vector<Record> chunk(static_cast<std::size_t>(std::min(remaining, run_limit)));
            if (std::fread(chunk.data(), sizeof(Record), chunk.size(), input) != chunk.size()) {
                fail(error, name, ": unable to read sort input");
                return nullptr;
            }
            std::sort(chunk.begin(), chunk.end(), less);
            run.reset(create_spill_file(temp_dir));
            if (!run.file || std::fwrite(chunk.data(), sizeof(Record), chunk.size(), run.file) != chunk.size() ||
                std::fflush(run.file) != 0 || std::fseek(run.file, 0, SEEK_SET) != 0) {
                fail(error, name, ": unable to create sorted run");
                return nullptr;
            }
            remaining -= chunk.size();
        }
        levels[0].files.push_back(run.release());
        for (std::size_t k = 0; levels[k].files.size() == merge_ways; ++k) {
            if (k + 1 == carry_levels) {
                fail(error, name, ": sort input exceeds supported record count");
                return nullptr;
            }
            std::FILE* merged = merge_runs<Record>(levels[k], less, error, name, temp_dir);
            if (!merged) return nullptr;
            levels[k + 1].files.push_back(merged);
        }
    }
    // What the levels still hold, earliest records first: the highest level's runs, then the
    // next, merged merge_ways at a time into the first.
    HeldRuns rest;
    for (std::size_t k = carry_levels; k-- > 0;) {
        for (std::FILE*& file : levels[k].files) {
            rest.files.push_back(file);
            file = nullptr;
        }
        levels[k].files.clear();
    }
    while (rest.files.size() > 1) {
        HeldRuns group;
        const std::size_t take = std::min(rest.files.size(), merge_ways);
        group.files.assign(rest.files.begin(), rest.files.begin() + static_cast<std::ptrdiff_t>(take));
        rest.files.erase(rest.files.begin(), rest.files.begin() + static_cast<std::ptrdiff_t>(take));
        std::FILE* merged = merge_runs<Record>(group, less, error, name, temp_dir);
        if (!merged) return nullptr;
        rest.files.insert(rest.files.begin(), merged);
    }
    if (rest.files.empty()) {
        std::FILE* empty = create_spill_file(temp_dir);
        if (!empty) {
            fail(error, name, ": unable to create empty sort output");
            return nullptr;
        }
        return empty;
    }
    std::FILE* result = rest.files.front();
    rest.files.clear();
    return result;
}

}  // namespace

bool origin_less(const OriginRecord& a, const OriginRecord& b, int pass) {
    if (pass == 0) return a.y != b.y ? a.y < b.y : a.x < b.x;
    return a.x != b.x ? a.x < b.x : a.y < b.y;
}

std::FILE* sort_spill_file(std::FILE* input, std::uint64_t count, const std::vector<std::uint64_t>& group_remap,
                           ErrorHandler& error, const std::string& temp_dir, std::uint64_t run_limit) {
    auto group = [&](const SpilledOrigin& r) { return group_remap.empty() ? r.group : group_remap[r.group]; };
    auto less = [&](const SpilledOrigin& a, const SpilledOrigin& b) {
        const std::uint64_t ga = group(a);
        const std::uint64_t gb = group(b);
        if (ga != gb) return ga < gb;
        return a.y != b.y ? a.y < b.y : a.x < b.x;
    };
    return external_sort<SpilledOrigin>(input, count, less, error, "compact spill sort", temp_dir, run_limit);
}

std::FILE* sort_origins(std::FILE* input, std::uint64_t count, int pass, const char* name, ErrorHandler& error,
                        const std::string& temp_dir, std::uint64_t run_limit) {
    auto less = [pass](const OriginRecord& a, const OriginRecord& b) { return origin_less(a, b, pass); };
    return external_sort<OriginRecord>(input, count, less, error, name, temp_dir, run_limit);
}

std::FILE* sort_row_runs(std::FILE* input, std::uint64_t count, ErrorHandler& error, const std::string& temp_dir,
                         std::uint64_t run_limit) {
    auto less = [](const RowRunRecord& a, const RowRunRecord& b) {
        if (a.start != b.start) return a.start < b.start;
        if (a.count != b.count) return a.count < b.count;
        if (a.step != b.step) return a.step < b.step;
        return a.cross < b.cross;
    };
    return external_sort<RowRunRecord>(input, count, less, error, "compact row-run sort", temp_dir, run_limit);
}

}  // namespace zolt::layout

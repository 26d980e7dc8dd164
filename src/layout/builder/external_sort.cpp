// External sorts of the spilled compaction: sorted runs of at most 16 MiB on temporary files,
// combined by two-way merges through carry slots as when 1 is added to a binary counter, so
// memory stays one run plus three small buffers whatever the number of records.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "layout/builder/lattice.h"

namespace zolt::layout {

namespace {

constexpr std::uint64_t sort_run_bytes = std::uint64_t{1} << 24;
constexpr std::size_t merge_buffer_records = 4096;
constexpr std::size_t carry_slots = 64;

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

template <class Record, class Less>
std::FILE* merge_runs(std::FILE* first, std::FILE* second, const Less& less, ErrorHandler& error, const char* name,
                      const std::string& temp_dir) {
    HeldSpillFile output(create_spill_file(temp_dir));
    if (!output.file) {
        fail(error, name, ": unable to create merge output");
        return nullptr;
    }
    RunReader<Record> a(first);
    RunReader<Record> b(second);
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
    auto emit = [&](const Record& record) {
        out.push_back(record);
        return out.size() < merge_buffer_records || flush();
    };
    Record ra{};
    Record rb{};
    bool has_a = a.next(ra);
    bool has_b = b.next(rb);
    while (has_a || has_b) {
        if (a.failed || b.failed) {
            fail(error, name, ": unable to read sorted run");
            return nullptr;
        }
        if (error.failed() || load_interrupted(error)) return nullptr;
        // Equal records: the first input's goes first.
        if (has_a && (!has_b || !less(rb, ra))) {
            if (!emit(ra)) return nullptr;
            has_a = a.next(ra);
        } else {
            if (!emit(rb)) return nullptr;
            has_b = b.next(rb);
        }
    }
    if (a.failed || b.failed) {
        fail(error, name, ": unable to read sorted run");
        return nullptr;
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
    std::array<HeldSpillFile, carry_slots> slots;
    // Merges two held runs into a new one; both inputs are closed whatever the outcome.
    auto merge = [&](HeldSpillFile& first, HeldSpillFile& second) {
        std::FILE* merged = merge_runs<Record>(first.file, second.file, less, error, name, temp_dir);
        first.reset();
        second.reset();
        return merged;
    };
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
        std::size_t k = 0;
        while (k < carry_slots && slots[k].file) {
            std::FILE* merged = merge(slots[k], run);
            if (!merged) return nullptr;
            run.reset(merged);
            ++k;
        }
        if (k == carry_slots) {
            fail(error, name, ": sort input exceeds supported record count");
            return nullptr;
        }
        slots[k].reset(run.release());
    }
    HeldSpillFile result;
    for (HeldSpillFile& slot : slots) {
        if (!slot.file) continue;
        if (!result.file) {
            result.reset(slot.release());
            continue;
        }
        std::FILE* merged = merge(result, slot);
        if (!merged) return nullptr;
        result.reset(merged);
    }
    if (!result.file) {
        result.reset(create_spill_file(temp_dir));
        if (!result.file) {
            fail(error, name, ": unable to create empty sort output");
            return nullptr;
        }
    }
    return result.release();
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

#pragma once
// Recovery of exact rectangular repetitions from the shape groups of a compact import: every
// group's instance origins become lattices (array references, or synthetic cells for repeated
// geometry) and the single instances that no lattice covers.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <map>
#include <optional>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "core/base/interrupt.h"
#include "layout/builder/compact_builder.h"

namespace zolt::layout {

// True, with the interrupted message recorded, once Ctrl-C asks the load to stop: the compaction
// streams every record of a large layout through its files several times.
inline bool load_interrupted(ErrorHandler& error) {
    if (!interrupt_requested()) return false;
    if (!error.failed()) error.error(interrupted_message);
    return true;
}

// Instance (i, j) lies at (x0 + i dx, y0 + j dy); a step is 0 along an axis of one instance.
struct Lattice {
    std::int64_t x0 = 0;
    std::int64_t y0 = 0;
    std::uint32_t nx = 1;
    std::uint32_t ny = 1;
    std::int64_t dx = 0;
    std::int64_t dy = 0;
};

// Ordered by nx, ny (unsigned), then dx, dy (signed).
using LatticeForm = std::tuple<std::uint32_t, std::uint32_t, std::int64_t, std::int64_t>;

struct LatticeEntry {
    std::uint64_t group = 0;
    std::int64_t x0 = 0;
    std::int64_t y0 = 0;
};

// The geometry lattices of one cell, gathered by form until they are emitted together.
struct LatticeCollector {
    std::map<LatticeForm, std::vector<LatticeEntry>> entries;
    std::uint64_t pending = 0;
};

// a - b when it lies in [1, 2^63 - 1].
std::optional<std::int64_t> positive_step(std::int64_t a, std::int64_t b);
// (nx - 1) dx and (ny - 1) dy both fit signed 64 bits.
bool lattice_extent_fits(std::uint32_t nx, std::uint32_t ny, std::int64_t dx, std::int64_t dy);

// Rows along x stacked along y (pass 0), then the same with the axes exchanged (pass 1), over
// the origins not yet covered; found lattices are appended and their origins marked.
void find_lattices(const std::vector<IntVector>& origins, std::vector<char>& covered, std::vector<Lattice>& found);

bool recover_lattices(CompactZoltBuilder& builder, const std::vector<char>& selected);
// The same once the origins have spilled, by the same rules: the spill file is sorted by group,
// and each group's origins go through two lattice passes on temporary files, so memory stays
// bounded whatever the number of origins of one group.
bool finish_spilled_compaction(CompactZoltBuilder& builder, const std::vector<char>& cells);

// Closes (and so removes) the temporary file it holds unless it is released.
struct HeldSpillFile {
    std::FILE* file = nullptr;
    HeldSpillFile() = default;
    explicit HeldSpillFile(std::FILE* f) : file(f) {}
    HeldSpillFile(const HeldSpillFile&) = delete;
    HeldSpillFile& operator=(const HeldSpillFile&) = delete;
    ~HeldSpillFile() { reset(); }
    void reset(std::FILE* f = nullptr) {
        if (file) close_spill_file(file);
        file = f;
    }
    std::FILE* release() {
        std::FILE* f = file;
        file = nullptr;
        return f;
    }
};

// Records of the temporary files, in native byte order.
struct SpilledOrigin {
    std::uint64_t group;
    std::int64_t x;
    std::int64_t y;
};
struct OriginRecord {
    std::int64_t x;
    std::int64_t y;
};
// A run of `count` (at least 2) origins at u = start + i step along a line of constant v = cross.
struct RowRunRecord {
    std::int64_t start;
    std::int64_t cross;
    std::int64_t step;
    std::uint64_t count;
};
static_assert(sizeof(SpilledOrigin) == 24 && sizeof(OriginRecord) == 16 && sizeof(RowRunRecord) == 32);

// Row order (y, then x) in pass 0, column order (x, then y) in pass 1.
bool origin_less(const OriginRecord& a, const OriginRecord& b, int pass);

// Sorted copies of `count` records of `input` on a new temporary file positioned at its start,
// or null with the error recorded; the input stays open. A run limit of 0 is the sort's own
// (16 MiB of records); tests pass smaller ones to exercise the merges.
std::FILE* sort_spill_file(std::FILE* input, std::uint64_t count, const std::vector<std::uint64_t>& group_remap,
                           ErrorHandler& error, const std::string& temp_dir, std::uint64_t run_limit = 0);
std::FILE* sort_origins(std::FILE* input, std::uint64_t count, int pass, const char* name, ErrorHandler& error,
                        const std::string& temp_dir, std::uint64_t run_limit = 0);
std::FILE* sort_row_runs(std::FILE* input, std::uint64_t count, ErrorHandler& error, const std::string& temp_dir,
                         std::uint64_t run_limit = 0);

using LatticeHandler = std::function<bool(const Lattice&)>;
// One lattice pass over the `count` origins of `input` (pass 0: rows along x stacked along y;
// pass 1: the axes exchanged). Each lattice found goes to `handler`; the origins it did not
// cover come back in `leftovers` (positioned at its start, in pass order), `leftover_count` of
// them. `sorted` declares the input already in pass order.
bool extract_lattices(std::FILE* input, std::uint64_t count, int pass, bool sorted, const LatticeHandler& handler,
                      ErrorHandler& error, const std::string& temp_dir, std::FILE*& leftovers,
                      std::uint64_t& leftover_count);

// Lattices and single instances of one group's origins (file units for placement groups).
bool recover_group(CompactZoltBuilder& builder, std::uint64_t cell, std::uint64_t group,
                   std::vector<IntVector> origins, LatticeCollector& collector,
                   const std::vector<char>& selected);
bool add_single_instance(CompactZoltBuilder& builder, std::uint64_t cell, std::uint64_t group,
                         const std::shared_ptr<Component>& target, std::int64_t x, std::int64_t y);
bool collect_geometry_lattice(CompactZoltBuilder& builder, std::uint64_t cell, std::uint64_t group,
                              const Lattice& lattice, LatticeCollector& collector);
bool flush_geometry_lattices(CompactZoltBuilder& builder, std::uint64_t cell, LatticeCollector& collector);

// One synthetic cell for the shapes of every entry at their relative offsets, shared by every
// identical composite of the import, placed by one array reference of the given form.
bool emit_composite_lattices(CompactZoltBuilder& builder, std::uint64_t cell, const LatticeForm& form,
                             std::vector<LatticeEntry> entries);
// "_QUARVANE_COMPACT_" and the 16 hexadecimal digits of the composite key's hash.
std::string synthetic_cell_name(const std::string& composite_key);

}  // namespace zolt::layout

#pragma once
// Recovery of exact rectangular repetitions from the shape groups of a compact import: every
// group's instance origins become lattices (array references, or synthetic cells for repeated
// geometry) and the single instances that no lattice covers.
#include <cstdint>
#include <map>
#include <optional>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "layout/builder/compact_builder.h"

namespace zolt::layout {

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

bool recover_lattices(CompactZoltBuilder& builder, const std::unordered_set<std::uint64_t>& selected);
// The same once the origins have spilled: they are sorted by group on temporary files, in runs
// of bounded size merged back, and each group is recovered from its sorted stream in chunks of
// bounded size, so the memory of the import stays bounded whatever the file holds.
bool recover_spilled_lattices(CompactZoltBuilder& builder, const std::unordered_set<std::uint64_t>& selected);
// Lattices and single instances of one group's origins (file units for placement groups).
bool recover_group(CompactZoltBuilder& builder, std::uint64_t cell, std::uint64_t group,
                   std::vector<IntVector> origins, LatticeCollector& collector,
                   const std::unordered_set<std::uint64_t>& selected);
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

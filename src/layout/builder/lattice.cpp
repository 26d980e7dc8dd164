/*
 * Turns the instance origins of a shape group into lattices plus leftover single instances and
 * adds both to the cell that owns the group. recover_lattices walks the selected cells, or hands
 * over to finish_spilled_compaction once origins are on disk. For a group, recover_group scales
 * placement origins, runs find_lattices and reads back the covered flags, so an origin ends up
 * either in a lattice or as a single. Placement lattices become array references at once, while
 * geometry lattices wait in a LatticeCollector. That collector serves one cell and must be flushed
 * before the next cell starts.
 */
#include "layout/builder/lattice.h"

#include <algorithm>
#include <numeric>

#include "core/hierarchy/component.h"
#include "core/hierarchy/reference.h"

namespace zolt::layout {

namespace {

using Int128 = __int128;

bool fits64(Int128 v) { return v >= INT64_MIN && v <= INT64_MAX; }

// Members are indexes into the origins, kept so that coverage can be marked later; step stays 0
// until a second member fixes it.
struct RowRun {
    std::int64_t start = 0;
    std::int64_t cross = 0;
    std::int64_t step = 0;
    std::vector<std::uint32_t> members;
};

// One pass over the uncovered origins with (u, v) = (x, y) when `swap` is false, else (y, x).
void lattice_pass(const std::vector<IntVector>& origins, std::vector<char>& covered, bool swap,
                  std::vector<Lattice>& found) {
    auto u = [&](std::uint32_t i) { return swap ? origins[i].y : origins[i].x; };
    auto v = [&](std::uint32_t i) { return swap ? origins[i].x : origins[i].y; };
    std::vector<std::uint32_t> order;
    for (std::uint32_t i = 0; i < origins.size(); ++i)
        if (!covered[i]) order.push_back(i);
    // Puts the origins of one row side by side with rising u, which the single scan below relies
    // on. Equal origins become neighbours at distance 0.
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return v(a) != v(b) ? v(a) < v(b) : u(a) < u(b);
    });
    std::vector<RowRun> runs;
    RowRun run;
    auto close = [&]() {
        // A run of one is dropped and its origin stays uncovered, so the other pass or the
        // single-instance path can still take it.
        if (run.members.size() >= 2) runs.push_back(std::move(run));
        run = RowRun{};
    };
    for (std::size_t k = 0; k < order.size(); ++k) {
        const std::uint32_t i = order[k];
        if (!run.members.empty() && v(run.members.back()) == v(i)) {
            // The second member sets the step and later ones must repeat it. With u = 0, 10, 20,
            // 25, 30 the scan closes {0, 10, 20} at step 10, because 25 is just 5 further, then
            // builds {25, 30} at step 5. A duplicate has no positive step, so it starts a new run.
            const auto d = positive_step(u(i), u(run.members.back()));
            if (d && run.members.size() == 1) {
                run.step = *d;
                run.members.push_back(i);
                continue;
            }
            if (d && *d == run.step) {
                run.members.push_back(i);
                continue;
            }
        }
        close();
        run.start = u(i);
        run.cross = v(i);
        run.members.push_back(i);
    }
    close();
    // Stacking compares neighbours, so runs of equal start, length and step must come together,
    // with cross rising among them.
    std::sort(runs.begin(), runs.end(), [](const RowRun& a, const RowRun& b) {
        if (a.start != b.start) return a.start < b.start;
        if (a.members.size() != b.members.size()) return a.members.size() < b.members.size();
        if (a.step != b.step) return a.step < b.step;
        return a.cross < b.cross;
    });
    std::size_t first = 0;
    std::int64_t pitch = 0;
    auto finish = [&](std::size_t end) {
        const std::uint64_t k = end - first;
        const RowRun& head = runs[first];
        const std::uint64_t n = head.members.size();
        // A run has at least 2 members, so the smallest accepted shapes are 2 by 2 and 4 by 1; a
        // lone row of three stays uncovered.
        if (n * k <= 3) return;
        Lattice lattice;
        const std::int64_t q = k == 1 ? 0 : pitch;
        if (!swap) {
            lattice = {head.start, head.cross, static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(k), head.step, q};
        } else {
            // In the swapped pass runs go along y, so run length and step become ny and dy, and
            // cross becomes x0.
            lattice = {head.cross, head.start, static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(n), q, head.step};
        }
        // A step fits 64 bits, yet the whole span may not when origins lie near both ends of the
        // range. Such a stack is not recorded and its origins stay uncovered.
        if (!lattice_extent_fits(lattice.nx, lattice.ny, lattice.dx, lattice.dy)) return;
        found.push_back(lattice);
        for (std::size_t r = first; r < end; ++r)
            for (const std::uint32_t i : runs[r].members) covered[i] = 1;
    };
    // The index goes one past the last run so that the final stack is finished too. Equal runs at
    // cross 0, 5, 10, 12 give a stack of three at pitch 5, and 12 opens a new one.
    for (std::size_t r = 1; r <= runs.size(); ++r) {
        if (r < runs.size()) {
            const RowRun& a = runs[r - 1];
            const RowRun& b = runs[r];
            if (a.start == b.start && a.members.size() == b.members.size() && a.step == b.step) {
                const auto d = positive_step(b.cross, a.cross);
                if (d && (r - first == 1 || *d == pitch)) {
                    pitch = *d;
                    continue;
                }
            }
        }
        if (!runs.empty()) finish(r);
        first = r;
        pitch = 0;
    }
}

}  // namespace

std::optional<std::int64_t> positive_step(std::int64_t a, std::int64_t b) {
    // The difference of two 64-bit values can need 65 bits, so it is taken in 128 bits before the
    // range test.
    const Int128 d = static_cast<Int128>(a) - b;
    if (d < 1 || d > INT64_MAX) return std::nullopt;
    return static_cast<std::int64_t>(d);
}

bool lattice_extent_fits(std::uint32_t nx, std::uint32_t ny, std::int64_t dx, std::int64_t dy) {
    // A count of 0 is given extent 0; without that test the unsigned nx - 1 would wrap to
    // 4294967295.
    return fits64(static_cast<Int128>(nx == 0 ? 0 : nx - 1) * dx) && fits64(static_cast<Int128>(ny == 0 ? 0 : ny - 1) * dy);
}

void find_lattices(const std::vector<IntVector>& origins, std::vector<char>& covered, std::vector<Lattice>& found) {
    if (origins.size() < 4) return;
    // Both calls share the flags, so the second sees what the first left. Origins (0, 0), (0, 5),
    // (0, 10), (0, 15) form no row in the first pass, and the second finds a 1 by 4 lattice with
    // dy = 5.
    lattice_pass(origins, covered, false, found);
    lattice_pass(origins, covered, true, found);
}

// A placement group gets a 1 by 1 reference to target. Otherwise a shape is built at (x, y) and
// stored under its layer, and target is not used.
bool add_single_instance(CompactZoltBuilder& builder, std::uint64_t cell, std::uint64_t group,
                         const std::shared_ptr<Component>& target, std::int64_t x, std::int64_t y) {
    const ShapeGroup& shape = builder.shape_groups[group];
    if (shape.placement) {
        builder.add_reference(cell, target, x, y, shape.rotation, shape.magnification, shape.x_reflection != 0,
                              shape.properties, 1, 1, 0, 0);
        return true;
    }
    std::shared_ptr<Structure> structure;
    if (!materialize_shape(shape, x, y, structure, true, builder.error)) return false;
    builder.cells[cell].component->structures[shape.layer].push_back(std::move(structure));
    return true;
}

bool flush_geometry_lattices(CompactZoltBuilder& builder, std::uint64_t cell, LatticeCollector& collector) {
    for (auto& [form, entries] : collector.entries)
        if (!emit_composite_lattices(builder, cell, form, std::move(entries))) return false;
    // The entry vectors have been moved from, so the map is emptied before more lattices are
    // collected.
    collector.entries.clear();
    collector.pending = 0;
    return true;
}

bool collect_geometry_lattice(CompactZoltBuilder& builder, std::uint64_t cell, std::uint64_t group,
                              const Lattice& lattice, LatticeCollector& collector) {
    collector.entries[LatticeForm{lattice.nx, lattice.ny, lattice.dx, lattice.dy}].push_back(
        LatticeEntry{group, lattice.x0, lattice.y0});
    // The limit counts lattices over all forms of the cell, so one form may be emitted in several
    // batches.
    if (++collector.pending >= 4096) return flush_geometry_lattices(builder, cell, collector);
    return true;
}

bool recover_group(CompactZoltBuilder& builder, std::uint64_t cell, std::uint64_t g, std::vector<IntVector> origins,
                   LatticeCollector& collector, const std::vector<char>& selected) {
    const ShapeGroup& group = builder.shape_groups[g];
    std::shared_ptr<Component> target;
    if (group.placement) {
        target = builder.find_target_component(group.target_id, selected);
        // With no target there is nothing to reference, so the group is skipped and this counts as
        // success.
        if (!target) return true;
        // Scaling comes before the search, so lattice origins and steps are already in the units
        // the references take.
        for (IntVector& origin : origins)
            if (!builder.scale_coordinate(origin.x, origin.x, "GDSII SREF coordinate") ||
                !builder.scale_coordinate(origin.y, origin.y, "GDSII SREF coordinate"))
                return false;
    }
    std::vector<char> covered(origins.size(), 0);
    std::vector<Lattice> lattices;
    find_lattices(origins, covered, lattices);
    for (const Lattice& lattice : lattices) {
        if (group.placement)
            builder.add_reference(cell, target, lattice.x0, lattice.y0, group.rotation, group.magnification,
                                  group.x_reflection != 0, group.properties, lattice.nx, lattice.ny, lattice.dx,
                                  lattice.dy);
        else if (!collect_geometry_lattice(builder, cell, g, lattice, collector))
            return false;
    }
    for (std::size_t i = 0; i < origins.size(); ++i)
        if (!covered[i] && !add_single_instance(builder, cell, g, target, origins[i].x, origins[i].y)) return false;
    return true;
}

bool recover_lattices(CompactZoltBuilder& builder, const std::vector<char>& selected) {
    if (builder.spill_file) return finish_spilled_compaction(builder, selected);
    for (std::uint64_t cell = 0; cell < selected.size(); ++cell) {
        if (!selected[cell]) continue;
        LatticeCollector collector;
        for (const std::uint64_t g : builder.cells[cell].groups) {
            if (load_interrupted(builder.error)) return false;
            // Moving the origins out lets their memory go as soon as this group is done.
            std::vector<IntVector> origins = std::move(builder.shape_groups[g].origins);
            builder.shape_groups[g].origins = {};
            if (!recover_group(builder, cell, g, std::move(origins), collector, selected)) return false;
        }
        if (!flush_geometry_lattices(builder, cell, collector)) return false;
    }
    return true;
}

}  // namespace zolt::layout

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <functional>
#include <malloc.h>
#include <map>
#include <mutex>
#include <new>
#include <unordered_map>

#include "core/base/heap_steps.h"
#include "core/base/interrupt.h"
#include "core/base/task_pool.h"
#include "core/base/text.h"
#include "core/hierarchy/component.h"
#include "core/hierarchy/reference.h"
#include "layout/builder/compact_builder.h"
#include "layout/builder/lattice.h"
#include "layout/gds/gds_reader.h"
#include "layout/read_layout.h"

namespace zolt::layout {

namespace {

// Hands the heaps' free memory back to the system. The address sanitizer's allocator is not the C
// library's, whose trim would then walk heaps that were never set up.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool own_allocator = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool own_allocator = false;
#else
constexpr bool own_allocator = true;
#endif
#else
constexpr bool own_allocator = true;
#endif

void give_back_memory() {
    if (own_allocator) malloc_trim(0);
}

constexpr std::uint64_t instance_bound = 1u << 24;

const char* position_label(const Placement& placement, std::uint32_t i, std::uint32_t j, std::uint64_t k) {
    if (placement.record_kind == Placement::GdsAref) return "GDSII AREF origin";
    if (placement.record_kind == Placement::OasisPlacement)
        return i == 0 && j == 0 && k == 0 ? "OASIS placement coordinate"
                                           : "OASIS repetition endpoint exceeds the coordinate range";
    return "GDSII SREF coordinate";
}

}  // namespace

bool CompactZoltBuilder::instance_position(const Placement& placement, std::uint32_t i, std::uint32_t j,
                                           std::uint64_t k, std::int64_t& x, std::int64_t& y,
                                           ErrorHandler& error) const {
    const char* label = position_label(placement, i, j, k);
    const Repetition& r = placement.repetition;
    // Machine integers where nothing can overflow: coordinates below 2^40 and divisors below
    // 2^20 keep the numerators below 2^94.
    auto small = [](long v) { return v > -(1L << 40) && v < (1L << 40); };
    if (r.kind != Repetition::Explicit && small(placement.origin.x) && small(placement.origin.y) &&
        small(r.column_step.x) && small(r.column_step.y) && small(r.row_step.x) && small(r.row_step.y) &&
        r.step_divisors[0] > 0 && r.step_divisors[0] < (1u << 20) && r.step_divisors[1] > 0 &&
        r.step_divisors[1] < (1u << 20)) {
        using Int128 = __int128;
        const Int128 d1 = r.step_divisors[0];
        const Int128 d2 = r.step_divisors[1];
        const Int128 d = d1 * d2;
        auto scaled = [&](long o, long c, long w, std::int64_t& out) {
            const Int128 n = static_cast<Int128>(o) * d + static_cast<Int128>(i) * c * d2 +
                             static_cast<Int128>(j) * w * d1;
            // An instance on a whole file coordinate scales like any other coordinate.
            if (n % d == 0) return scale_coordinate_into(static_cast<std::int64_t>(n / d), out, label, error);
            if (scale_numerator == 0) return scale_rational_coordinate(BigInt(n), BigInt(d), scale, out, error, label);
            const Int128 m = d * scale_denominator;
            const Int128 p = n * scale_numerator;
            const Int128 a = p < 0 ? -p : p;
            Int128 q = a / m;
            if (2 * (a - q * m) >= m) ++q;
            if (p < 0) q = -q;
            if (q < INT64_MIN || q > INT64_MAX) {
                error.error(std::string(label) + ": scaled value is outside the coordinate range");
                return false;
            }
            out = static_cast<std::int64_t>(q);
            return true;
        };
        return scaled(placement.origin.x, r.column_step.x, r.row_step.x, x) &&
               scaled(placement.origin.y, r.column_step.y, r.row_step.y, y);
    }
    BigInt X;
    BigInt Y;
    BigInt D = 1;
    if (r.kind == Repetition::Explicit) {
        if (k >= r.displacements.size()) return false;
        X = BigInt(placement.origin.x) + r.displacements[k].x;
        Y = BigInt(placement.origin.y) + r.displacements[k].y;
    } else {
        const BigInt d1 = r.step_divisors[0];
        const BigInt d2 = r.step_divisors[1];
        D = d1 * d2;
        if (D == 0) return false;
        X = BigInt(placement.origin.x) * D + BigInt(i) * r.column_step.x * d2 + BigInt(j) * r.row_step.x * d1;
        Y = BigInt(placement.origin.y) * D + BigInt(i) * r.column_step.y * d2 + BigInt(j) * r.row_step.y * d1;
    }
    return scale_rational_coordinate(X, D, scale, x, error, label) &&
           scale_rational_coordinate(Y, D, scale, y, error, label);
}

std::uint32_t CompactZoltBuilder::intern_target(std::string& name) {
    // Runs of placements name one target: the last name is asked first.
    if (last_target_id != UINT32_MAX && target_names[last_target_id] == name) return last_target_id;
    last_target_id = intern_target_slot(name, std::hash<std::string>{}(name));
    return last_target_id;
}

void CompactZoltBuilder::resize_target_slots(std::size_t size) {
    std::vector<TargetSlot> slots(size);
    const std::size_t mask = slots.size() - 1;
    for (const TargetSlot& slot : target_slots) {
        if (slot.id == 0) continue;
        std::size_t i = slot.hash & mask;
        while (slots[i].id != 0) i = (i + 1) & mask;
        slots[i] = slot;
    }
    target_slots = std::move(slots);
}

void CompactZoltBuilder::reserve_targets(std::size_t names) {
    std::size_t size = std::max<std::size_t>(64, target_slots.size());
    while (10 * (names + 1) > 7 * size) size *= 2;
    if (size > target_slots.size()) resize_target_slots(size);
}

std::uint32_t CompactZoltBuilder::intern_target_slot(std::string& name, std::uint64_t full_hash) {
    // Kept at most 70% full: linear probing stays short, and the table small.
    if (10 * (target_names.size() + 1) > 7 * target_slots.size())
        resize_target_slots(std::max<std::size_t>(64, 2 * target_slots.size()));
    // The table never reaches 2^32 slots: the low half of the hash indexes all of it.
    const auto hash = static_cast<std::uint32_t>(full_hash);
    const std::size_t mask = target_slots.size() - 1;
    const std::size_t head = std::min(name.size(), TargetSlot::head_size);
    const bool huge = name.size() >= UINT32_MAX;
    std::size_t i = hash & mask;
    while (target_slots[i].id != 0) {
        const TargetSlot& slot = target_slots[i];
        // The length is kept in 32 bits: names of 4 GiB or more are always compared in full.
        if (slot.hash == hash && slot.size == static_cast<std::uint32_t>(name.size()) &&
            std::memcmp(slot.head, name.data(), head) == 0) {
            const std::uint32_t id = slot.id - 1;
            // A slot of a name of 4 GiB or more has no tail whatever its size field says.
            if (huge || slot.tail == TargetSlot::no_tail) {
                if (target_names[id] == name) return id;
            } else if (name.size() <= TargetSlot::head_size ||
                       std::memcmp(target_tails.data() + slot.tail, name.data() + TargetSlot::head_size,
                                   name.size() - TargetSlot::head_size) == 0) {
                return id;
            }
        }
        i = (i + 1) & mask;
    }
    const auto id = static_cast<std::uint32_t>(target_names.size());
    TargetSlot& slot = target_slots[i];
    slot.hash = hash;
    slot.id = id + 1;
    slot.size = static_cast<std::uint32_t>(name.size());
    std::memcpy(slot.head, name.data(), head);
    if (huge) {
        slot.tail = TargetSlot::no_tail;
    } else if (name.size() > TargetSlot::head_size) {
        const std::size_t rest = name.size() - TargetSlot::head_size;
        if (target_tails.size() + rest >= UINT32_MAX) {
            slot.tail = TargetSlot::no_tail;
        } else {
            slot.tail = static_cast<std::uint32_t>(target_tails.size());
            target_tails.append(name, TargetSlot::head_size, std::string::npos);
        }
    }
    target_names.push_back(std::move(name));
    return id;
}

std::vector<std::uint32_t> CompactZoltBuilder::reindex_targets() {
    std::vector<std::string> names = std::move(target_names);
    target_names.clear();
    target_names.reserve(names.size());
    // The table held these names already: emptied at its size, it takes them again without
    // growing step by step.
    std::fill(target_slots.begin(), target_slots.end(), TargetSlot{});
    target_tails.clear();
    last_target_id = UINT32_MAX;
    std::vector<std::uint32_t> remap(names.size());
    for (std::uint32_t t = 0; t < names.size(); ++t) {
        const std::uint64_t hash = std::hash<std::string>{}(names[t]);
        remap[t] = intern_target_slot(names[t], hash);
    }
    return remap;
}

void CompactZoltBuilder::resolve_names(std::vector<std::uint64_t>& out, TaskPool* pool) const {
    out.assign(target_names.size(), UINT64_MAX);
    auto resolve = [this, &out](std::size_t first, std::size_t last) {
        for (std::size_t t = first; t < last; ++t) {
            const auto entry = cell_by_name.find(target_names[t]);
            if (entry != cell_by_name.end()) out[t] = entry->second;
        }
    };
    // Each name's slot is its own: lookups side by side give what one thread gives.
    constexpr std::size_t batch = 1024;
    const std::size_t n = target_names.size();
    if (!pool || n < 2 * batch) {
        resolve(0, n);
        return;
    }
    pool->run((n + batch - 1) / batch, [&](std::size_t b) { resolve(b * batch, std::min(n, (b + 1) * batch)); });
}

void CompactZoltBuilder::resolve_targets(TaskPool* pool) {
    if (!compact && resolved_cache_cells == cells.size() && resolved_cache_targets == target_names.size()) {
        target_cells = std::move(resolved_cache);
    } else {
        resolve_names(target_cells, pool);
    }
    resolved_cache.clear();
    resolved_cache_cells = SIZE_MAX;
}

void CompactZoltBuilder::collect_dependencies(std::uint64_t start, std::vector<char>& selected) const {
    // An explicit stack: placement chains in a file can be arbitrarily deep.
    std::vector<std::uint64_t> stack{start};
    while (!stack.empty()) {
        const std::uint64_t cell = stack.back();
        stack.pop_back();
        if (selected[cell]) continue;
        selected[cell] = 1;
        auto visit = [&](std::uint32_t target) {
            const std::uint64_t t = target_cells[target];
            if (t != UINT64_MAX && !selected[t]) stack.push_back(t);
        };
        const CompactCell& c = cells[cell];
        for (std::uint64_t p : c.placement_indices) visit(placement_targets[p]);
        for (std::uint64_t g : c.groups)
            if (shape_groups[g].placement) visit(shape_groups[g].target_id);
    }
}

std::shared_ptr<Component> CompactZoltBuilder::find_target_component(std::uint32_t target,
                                                                     const std::vector<char>& selected) {
    const std::uint64_t cell = target_cell(target, selected);
    if (cell != UINT64_MAX) return cells[cell].component;
    warnings.push_back(missing_target_warning(target_names[target]));
    return nullptr;
}

void CompactZoltBuilder::add_reference(std::uint64_t cell, const std::shared_ptr<Component>& target, std::int64_t x,
                                       std::int64_t y, double rotation, double magnification, bool x_reflection,
                                       const std::shared_ptr<Properties>& properties, std::uint32_t columns,
                                       std::uint32_t rows, std::int64_t spacing_x, std::int64_t spacing_y) const {
    auto reference = std::make_shared<Reference>(target);
    reference->origin = {x, y};
    reference->rotation = rotation;
    reference->scaling = magnification;
    reference->x_reflection = x_reflection;
    reference->repetition.columns = columns;
    reference->repetition.rows = rows;
    reference->repetition.spacing = {spacing_x, spacing_y};
    if (properties) reference->properties = Properties::copy(*properties);
    cells[cell].component->references.push_back(std::move(reference));
}

bool CompactZoltBuilder::expand_shape_groups(const std::vector<char>& selected) {
    auto place = [&](std::uint64_t g, std::int64_t x, std::int64_t y) {
        if (!group_remap.empty()) g = group_remap[g];
        const std::uint64_t cell = group_cells[g];
        if (!selected[cell]) return true;
        const ShapeGroup& group = shape_groups[g];
        if (!group.placement) {
            std::shared_ptr<Structure> structure;
            if (!materialize_shape(group, x, y, structure, true, error)) return false;
            cells[cell].component->structures[group.layer].push_back(std::move(structure));
            return true;
        }
        const std::shared_ptr<Component> target = find_target_component(group.target_id, selected);
        if (!target) return true;
        std::int64_t px = 0;
        std::int64_t py = 0;
        if (!scale_rational_coordinate(x, 1, scale, px, error, "GDSII SREF coordinate") ||
            !scale_rational_coordinate(y, 1, scale, py, error, "GDSII SREF coordinate"))
            return false;
        add_reference(cell, target, px, py, group.rotation, group.magnification, group.x_reflection != 0,
                      group.properties, 1, 1, 0, 0);
        return true;
    };
    if (spill_file) return read_builder_spill(*this, place);
    for (const CompactCell& cell : cells) {
        if (!selected[static_cast<std::uint64_t>(&cell - cells.data())]) continue;
        for (std::uint64_t g : cell.groups)
            for (const IntVector& origin : shape_groups[g].origins)
                if (!place(g, origin.x, origin.y)) return false;
    }
    return true;
}

// An array placement stays one reference when its scaled instances are exactly evenly spaced
// along the axes.
bool CompactZoltBuilder::keep_lattice(const Placement& placement, std::uint64_t cell,
                                      const std::shared_ptr<Component>& target, bool& kept,
                                      ErrorHandler& handler) const {
    kept = false;
    const Repetition& r = placement.repetition;
    bool transposed = false;
    if (!lattice_axes(r, transposed)) return true;
    const std::uint32_t ref_columns = transposed ? r.rows : r.columns;
    const std::uint32_t ref_rows = transposed ? r.columns : r.rows;
    auto at = [&](std::uint32_t along_columns, std::uint32_t along_rows, std::int64_t& x, std::int64_t& y) {
        // (k along the reference's columns, l along its rows) -> placement indices.
        return transposed ? instance_position(placement, along_rows, along_columns, 0, x, y, handler)
                          : instance_position(placement, along_columns, along_rows, 0, x, y, handler);
    };
    using Int128 = __int128;
    // Whole steps of whole file coordinates inside the builder's exact integer factor scale to
    // an evenly spaced lattice: checking both ends of each axis is then the whole test.
    if (scale_factor != 0 && r.step_divisors[0] > 0 && r.step_divisors[1] > 0 &&
        r.column_step.x % r.step_divisors[0] == 0 && r.column_step.y % r.step_divisors[0] == 0 &&
        r.row_step.x % r.step_divisors[1] == 0 && r.row_step.y % r.step_divisors[1] == 0) {
        const Int128 cx = r.column_step.x / static_cast<long>(r.step_divisors[0]);
        const Int128 cy = r.column_step.y / static_cast<long>(r.step_divisors[0]);
        const Int128 rx = r.row_step.x / static_cast<long>(r.step_divisors[1]);
        const Int128 ry = r.row_step.y / static_cast<long>(r.step_divisors[1]);
        const Int128 ex = placement.origin.x + (r.columns - 1) * cx + (r.rows - 1) * rx;
        const Int128 ey = placement.origin.y + (r.columns - 1) * cy + (r.rows - 1) * ry;
        auto in_fast = [this](Int128 v) { return v >= scale_fast_min && v <= scale_fast_max; };
        if (in_fast(placement.origin.x) && in_fast(placement.origin.y) && in_fast(ex) && in_fast(ey) &&
            in_fast(placement.origin.x + (r.columns - 1) * cx) && in_fast(placement.origin.y + (r.rows - 1) * ry) &&
            in_fast(placement.origin.x + (r.rows - 1) * rx) && in_fast(placement.origin.y + (r.columns - 1) * cy)) {
            const Int128 q = scale_factor;
            const Int128 spacing_x = (transposed ? rx : cx) * q;
            const Int128 spacing_y = (transposed ? cy : ry) * q;
            auto fits64 = [](Int128 v) { return v >= INT64_MIN && v <= INT64_MAX; };
            if (fits64(spacing_x) && fits64(spacing_y) && fits64(static_cast<Int128>(ref_columns - 1) * spacing_x) &&
                fits64(static_cast<Int128>(ref_rows - 1) * spacing_y)) {
                add_reference(cell, target, placement.origin.x * scale_factor, placement.origin.y * scale_factor,
                              placement.rotation, placement.magnification, placement.x_reflection != 0,
                              placement.properties, ref_columns, ref_rows, static_cast<std::int64_t>(spacing_x),
                              static_cast<std::int64_t>(spacing_y));
                kept = true;
                return true;
            }
        }
    }
    std::int64_t x0 = 0;
    std::int64_t y0 = 0;
    std::int64_t sx = 0;
    std::int64_t sy = 0;
    const GridSpacing spacing = grid_spacing(at, ref_columns, ref_rows, x0, y0, sx, sy);
    if (spacing == GridSpacing::failed) return false;
    if (spacing == GridSpacing::uneven) return true;
    add_reference(cell, target, x0, y0, placement.rotation, placement.magnification, placement.x_reflection != 0,
                  placement.properties, ref_columns, ref_rows, sx, sy);
    kept = true;
    return true;
}

namespace {

// References of the selected components that close a cycle are dropped, found by a depth-first
// walk with an explicit stack; returns the texts of the dropped placements.
std::vector<std::string> break_reference_cycles(const std::vector<std::shared_ptr<Component>>& components) {
    std::vector<std::string> dropped;
    std::unordered_map<const Component*, int> state;  // 1 on the walk's path, 2 finished
    // A component is on the walk's path at most once, so only its own frame touches its list:
    // the references it keeps move down over those it drops, and the list is cut once when the
    // frame ends. Erasing each one where it stands made a cell that places itself n times cost
    // n^2 moves, seconds for a few hundred bytes of file.
    struct Frame {
        Component* component;
        std::size_t next;
        std::size_t kept;
    };
    for (const auto& root : components) {
        if (state[root.get()] != 0) continue;
        std::vector<Frame> stack{{root.get(), 0, 0}};
        state[root.get()] = 1;
        while (!stack.empty()) {
            Frame& frame = stack.back();
            auto& references = frame.component->references;
            if (frame.next >= references.size()) {
                references.erase(references.begin() + static_cast<long>(frame.kept), references.end());
                state[frame.component] = 2;
                stack.pop_back();
                continue;
            }
            Component* child = references[frame.next]->component.get();
            if (child && state[child] == 1) {
                dropped.push_back("'" + child->name + "' in '" + frame.component->name + "'");
                references[frame.next++].reset();
                continue;
            }
            if (frame.kept != frame.next) references[frame.kept] = std::move(references[frame.next]);
            ++frame.kept;
            ++frame.next;
            if (child && state[child] == 0) {
                state[child] = 1;
                stack.push_back({child, 0, 0});
            }
        }
    }
    return dropped;
}

}  // namespace

namespace {

constexpr const char* instance_bound_message = "layout expanded instance count exceeds configured bound";

// Where a placement was read: its record (GDSII record type or OASIS record id) and byte.
struct PlacementPlace {
    std::uint64_t record = 0;
    std::uint64_t position = 0;
    bool known = false;
};

PlacementPlace place_of(const Placement& placement) {
    const std::uint64_t record = placement.record_kind == Placement::GdsAref   ? 11
                                 : placement.record_kind == Placement::GdsSref ? 10
                                                                               : 17;
    return {record, placement.source, true};
}

// `message` in the context of the placement's record, as the reader names it.
std::string placement_text(const CompactZoltBuilder& builder, const PlacementPlace& place, std::string message) {
    ErrorHandler where;
    where.level = ErrorHandler::error_level;
    where.message = std::move(message);
    if (place.known && builder.describe_element_failure) {
        ElementOrigin origin;
        origin.record = place.record;
        origin.position = place.position;
        builder.describe_element_failure(where, origin);
    }
    return std::move(where.message);
}

// The refusal of a placement's expansion, naming the file and the placement's byte.
std::string instance_bound_text(const CompactZoltBuilder& builder, const PlacementPlace& place) {
    return placement_text(builder, place, instance_bound_message);
}

// What the build of one cell's placements leaves for the merge, which takes the cells in order
// and so gives the warnings, budget refusals and first error of a build on one thread.
struct CellBuild {
    struct Demand {
        std::size_t warnings;  // made before the demand
        std::uint64_t count;
        PlacementPlace place;  // of the placement whose expansion it is
    };
    std::vector<std::string> warnings;
    // The expanded references the cell's placements took from the shared budget, in order: the
    // merge takes them again from the budget of a build in cell order, which refuses the first
    // one a build on one thread would refuse, without building the cell again.
    std::vector<Demand> demands;
    // The demand the shared budget refused, if any; the build stopped there.
    bool budget_stop = false;
    Demand stop{0, 0, {}};
    // A failure of the cell's own (the build stopped there too).
    ErrorHandler error;
    std::size_t warnings_at_error = 0;
    std::size_t references_before = 0;
    bool built = false;
};

// The references the builds have expanded so far: a build stops before it would pass the
// file's budget, so builds side by side never hold more than one build would.
struct InstanceBudget {
    std::atomic<std::uint64_t> taken;
    explicit InstanceBudget(std::uint64_t start) : taken(start) {}
    bool take(std::uint64_t count) {
        std::uint64_t now = taken.load(std::memory_order_relaxed);
        do {
            // The test of a build on one thread, to the bit.
            if (CompactZoltBuilder::file_instance_budget - now < count) return false;
        } while (!taken.compare_exchange_weak(now, now + count, std::memory_order_relaxed));
        return true;
    }
};

// What one reference of a placement takes on the heap: the object with its counts, and a copy
// of the placement's properties (the bag, and about a node per entry).
std::size_t reference_bytes(const Placement& placement) {
    std::size_t bytes = sizeof(Reference) + 2 * sizeof(void*);
    if (placement.properties)
        bytes += sizeof(Properties) + 2 * sizeof(void*) +
                 placement.properties->data.size() * (sizeof(std::string) + sizeof(PropertyList) + 4 * sizeof(void*)) +
                 placement.properties->data.bucket_count() * sizeof(void*);
    return bytes;
}

// The references of one cell's placements; reads the builder and writes only that cell's
// component. With `steps`, the thread's heap grows ahead of the references in steps rather
// than a page at a time.
void build_cell(const CompactZoltBuilder& builder, std::uint64_t cell, const std::vector<char>& selected,
                InstanceBudget& budget, CellBuild& out, HeapSteps* steps) {
    out.built = true;
    auto& references = builder.cells[cell].component->references;
    out.references_before = references.size();
    // About one reference per placement: arrays mostly stay one reference each.
    const std::size_t placement_count = builder.cells[cell].placement_indices.size();
    if (steps) steps->ahead(placement_count * sizeof(std::shared_ptr<Reference>));
    references.reserve(references.size() + placement_count);
    auto fail = [&](std::string text) {
        if (!out.error.failed()) out.warnings_at_error = out.warnings.size();
        out.error.error(std::move(text));
    };
    // One budget of expanded references for the whole file, beside the bound per placement.
    auto within_budget = [&](std::uint64_t count, const Placement& placement) {
        if (count > instance_bound) {
            fail(instance_bound_text(builder, place_of(placement)));
            return false;
        }
        const CellBuild::Demand demand{out.warnings.size(), count, place_of(placement)};
        if (!budget.take(count)) {
            out.budget_stop = true;
            out.stop = demand;
            return false;
        }
        out.demands.push_back(demand);
        return true;
    };
    // A placement that cannot be placed is named by its record, file and byte.
    auto in_context = [&](const Placement& placement) {
        if (out.error.failed())
            out.error.message = placement_text(builder, place_of(placement), std::move(out.error.message));
    };
    // The placement being expanded when memory runs out names where the build stopped.
    PlacementPlace current;
    try {
        for (std::uint64_t index : builder.cells[cell].placement_indices) {
            if (interrupt_requested()) {
                fail(interrupted_message);
                return;
            }
            const Placement& placement = builder.placements[index];
            current = place_of(placement);
            const std::uint32_t name = builder.placement_targets[index];
            const std::uint64_t target_cell = builder.target_cell(name, selected);
            if (target_cell == UINT64_MAX) {
                out.warnings.push_back(CompactZoltBuilder::missing_target_warning(builder.target_names[name]));
                continue;
            }
            const std::shared_ptr<Component>& target = builder.cells[target_cell].component;
            const Repetition& r = placement.repetition;
            const std::size_t bytes = steps ? reference_bytes(placement) : 0;
            auto single = [&](std::uint32_t i, std::uint32_t j, std::uint64_t k) {
                std::int64_t x = 0;
                std::int64_t y = 0;
                if (!builder.instance_position(placement, i, j, k, x, y, out.error)) {
                    out.warnings_at_error = out.warnings.size();
                    in_context(placement);
                    return false;
                }
                if (steps) steps->ahead(bytes);
                builder.add_reference(cell, target, x, y, placement.rotation, placement.magnification,
                                      placement.x_reflection != 0, placement.properties, 1, 1, 0, 0);
                return true;
            };
            if (r.kind == Repetition::Explicit) {
                if (!within_budget(r.displacements.size(), placement)) return;
                for (std::uint64_t k = 0; k < r.displacements.size(); ++k)
                    if (!single(0, 0, k)) return;
            } else if (r.kind == Repetition::Grid) {
                bool kept = false;
                if (steps) steps->ahead(bytes);
                if (!builder.keep_lattice(placement, cell, target, kept, out.error)) {
                    out.warnings_at_error = out.warnings.size();
                    in_context(placement);
                    return;
                }
                if (kept) continue;
                if (!within_budget(std::uint64_t{r.columns} * r.rows, placement)) return;
                for (std::uint32_t i = 0; i < r.columns; ++i)
                    for (std::uint32_t j = 0; j < r.rows; ++j)
                        if (!single(i, j, 0)) return;
            } else if (!single(0, 0, 0)) {
                return;
            }
        }
    } catch (const ReadOutOfMemory&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw ReadOutOfMemory(placement_text(
            builder, current, out_of_memory_after(references.size() - out.references_before, "references")));
    }
}

enum class Merged { ok, failed, redo };

// Takes one cell's build into the builder as a build on one thread would have left it, with
// `expanded` the references expanded by the cells before. A refusal by the shared budget that
// this order would not have made asks for the cell to be built again (`expanded` is then as it
// was).
Merged merge_cell(CompactZoltBuilder& builder, CellBuild& build, std::uint64_t& expanded) {
    auto take_warnings = [&](std::size_t count) {
        for (std::size_t w = 0; w < count; ++w) builder.warnings.push_back(std::move(build.warnings[w]));
    };
    auto refuse = [&](const CellBuild::Demand& demand) {
        if (CompactZoltBuilder::file_instance_budget - expanded >= demand.count) return false;
        take_warnings(demand.warnings);
        builder.error.error(instance_bound_text(builder, demand.place));
        return true;
    };
    const std::uint64_t before = expanded;
    for (const CellBuild::Demand& demand : build.demands) {
        if (refuse(demand)) return Merged::failed;
        expanded += demand.count;
    }
    if (build.budget_stop) {
        if (refuse(build.stop)) return Merged::failed;
        expanded = before;
        return Merged::redo;
    }
    if (build.error.failed()) {
        take_warnings(build.warnings_at_error);
        builder.error.error(std::move(build.error.message));
        return Merged::failed;
    }
    if (build.error.level == ErrorHandler::warning_level) builder.error.warning(std::move(build.error.message));
    take_warnings(build.warnings.size());
    return Merged::ok;
}

// The placements' chunks, each freed once the builds of all the cells that read it are done,
// so that the build's references take the place of the placements used up rather than come
// on top of all of them.
class PlacementUses {
public:
    // Counts how often the cells of `order` read each chunk (on `pool` when there is one).
    PlacementUses(const CompactZoltBuilder& builder, const std::vector<std::uint64_t>& order, TaskPool* pool) {
        const std::size_t chunks = builder.placements.chunk_count();
        if (chunks == 0) return;
        uses = std::make_unique<std::atomic<std::uint32_t>[]>(chunks);
        for (std::size_t c = 0; c < chunks; ++c) uses[c].store(0, std::memory_order_relaxed);
        run_in_pieces(pool, order.size(), 1024, [&](std::size_t first, std::size_t last) {
            for (std::size_t i = first; i < last; ++i)
                for (std::uint64_t p : builder.cells[order[i]].placement_indices)
                    uses[p / PlacementStore::chunk_size].fetch_add(1, std::memory_order_relaxed);
        });
    }
    // Once no build will read the cell's placements again.
    void built(CompactZoltBuilder& builder, std::uint64_t cell) {
        if (!uses) return;
        for (std::uint64_t p : builder.cells[cell].placement_indices) {
            const std::size_t c = p / PlacementStore::chunk_size;
            // The last reader frees the chunk, after every other reader's reads.
            if (uses[c].fetch_sub(1, std::memory_order_acq_rel) == 1) builder.placements.release_chunk(c);
        }
    }

private:
    std::unique_ptr<std::atomic<std::uint32_t>[]> uses;
};

// The pool of the build, or null when it runs on this thread.
TaskPool* build_pool(const CompactZoltBuilder& builder) {
    // Imports of bounded memory build on this thread, as they read.
    if (builder.compact || builder.placements.size() < builder.parallel_build_placements) return nullptr;
    return builder.phase_pool();
}

// The references of the selected cells' placements, built side by side when there are many;
// false after a failure (recorded in the builder's handler).
// The `beside_count` jobs of `beside`, when given, run on the pool beside the cells' builds (they
// must read only what the builds do not write); `beside_failures` holds what each threw.
// With `give_back` the free memory of every heap goes back to the system from jobs of their
// own among the builds.
// `builds` keeps what the builds side by side leave, a list per task (each made and first
// touched on the thread that builds it).
bool build_placements(CompactZoltBuilder& builder, const std::vector<std::uint64_t>& order,
                      const std::vector<char>& selected, TaskPool* pool,
                      std::vector<std::vector<CellBuild>>& builds, const std::function<void()>* beside,
                      std::size_t beside_count, std::exception_ptr* beside_failures, bool give_back) {
    const std::size_t n = order.size();
    std::uint64_t expanded = builder.expanded_instances;
    std::size_t merged = 0;
    PlacementUses uses(builder, order, pool);
    if (pool) {
        InstanceBudget budget(expanded);
        // The first cell whose build stopped: later cells need not be built.
        std::atomic<std::size_t> first_stop{n};
        // Runs of cells of about `chunk` placements in all are one task each: one claim of the
        // pool's lock per cell would cost more than most cells' builds.
        constexpr std::size_t chunk = 256;
        std::vector<std::size_t> starts;
        std::vector<std::size_t> weights;
        std::size_t weight = chunk;
        for (std::size_t i = 0; i < n; ++i) {
            if (weight >= chunk) {
                if (!starts.empty()) weights.push_back(weight);
                starts.push_back(i);
                weight = 0;
            }
            weight += 1 + builder.cells[order[i]].placement_indices.size();
        }
        if (!starts.empty()) weights.push_back(weight);
        starts.push_back(n);
        const std::size_t chunks = starts.size() - 1;
        // The heavy tasks (a cell of many placements is a task of its own) are taken first, so
        // that none of them is left to run alone at the end; the rest in order, so that the
        // placements of the first tasks can be freed while the later ones build.
        std::vector<std::size_t> heaviest(chunks);
        for (std::size_t c = 0; c < chunks; ++c) heaviest[c] = c;
        auto heavy = [&weights](std::size_t c) { return weights[c] >= 2 * chunk ? weights[c] : 0; };
        std::stable_sort(heaviest.begin(), heaviest.end(),
                         [&heavy](std::size_t a, std::size_t b) { return heavy(a) > heavy(b); });
        // A task that built all its cells frees their placements as it ends: the merge never
        // builds such a cell again (it takes the cell's demands again instead), while the builds
        // after it make their references, on the threads whose heaps the placements came from.
        // Only the cells of a task that stopped, and those never built, are built again here;
        // their placements are kept, and what is left when the builds end goes with the rest.
        auto finished = [&](std::size_t c) {
            for (std::size_t i = starts[c]; i < starts[c + 1]; ++i) uses.built(builder, order[i]);
        };
        builds.assign(chunks, {});
        // The build of cell i, null when its task made none.
        auto build_of = [&](std::size_t i) -> CellBuild* {
            const std::size_t c = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), i) -
                                                           starts.begin()) - 1;
            std::vector<CellBuild>& list = builds[c];
            return i - starts[c] < list.size() ? &list[i - starts[c]] : nullptr;
        };
        // What a task threw (memory running out) and at which cell, by chunk: it comes out
        // where a build on one thread would have met it.
        std::vector<std::exception_ptr> failures(chunks);
        std::vector<std::size_t> failed_at(chunks, n);
        // The jobs beside come first, so that they end about when the builds do.
        const std::size_t extra = beside ? beside_count : 0;
        // With `give_back`, two jobs among the builds, taken when a third and two thirds of the
        // builds' weight are taken: by then the placements of most cells before them are freed
        // (into the heaps of the threads that read them, which the builds do not allocate
        // from), and the heaps the builds grow are not yet at their peak. Job numbers, in order.
        std::vector<std::size_t> give_backs;
        if (give_back) {
            std::size_t total = 0;
            for (const std::size_t w : weights) total += w;
            std::size_t taken = 0;
            for (std::size_t k = 0; k < chunks && give_backs.size() < 2; ++k) {
                taken += weights[heaviest[k]];
                if (3 * taken >= (give_backs.size() + 1) * total)
                    give_backs.push_back(extra + k + 1 + give_backs.size());
            }
        }
        // A give-back walks every heap and takes longer than the builds after it: with a release
        // it runs on a thread of its own, so that the build does not wait for it.
        struct GiveBack {
            ~GiveBack() { give_back_memory(); }
        };
        std::mutex release_lock;
        pool->run(chunks + extra + give_backs.size(), [&](std::size_t k) {
            std::size_t earlier = 0;
            for (const std::size_t g : give_backs) {
                if (k == g) {
                    if (builder.deferred_release) {
                        try {
                            std::lock_guard<std::mutex> lock(release_lock);
                            builder.deferred_release->release(std::make_unique<GiveBack>());
                            return;
                        } catch (const std::bad_alloc&) {
                            // Given back here.
                        }
                    }
                    give_back_memory();
                    return;
                }
                if (k > g) ++earlier;
            }
            k -= earlier;
            if (k < extra) {
                try {
                    beside[k]();
                } catch (...) {
                    beside_failures[k] = std::current_exception();
                }
                return;
            }
            const std::size_t c = heaviest[k - extra];
            std::size_t i = starts[c];
            HeapSteps steps;
            try {
                std::vector<CellBuild>& list = builds[c];
                list.resize(starts[c + 1] - starts[c]);
                for (; i < starts[c + 1]; ++i) {
                    if (first_stop.load(std::memory_order_relaxed) < i) return;
                    CellBuild& build = list[i - starts[c]];
                    build_cell(builder, order[i], selected, budget, build, &steps);
                    if (build.budget_stop || build.error.failed()) {
                        std::size_t now = first_stop.load(std::memory_order_relaxed);
                        while (i < now && !first_stop.compare_exchange_weak(now, i, std::memory_order_relaxed)) {
                        }
                        return;
                    }
                }
                finished(c);
            } catch (...) {
                failures[c] = std::current_exception();
                failed_at[c] = i;
                // The cells after it are not built: the read ends there.
                std::size_t now = first_stop.load(std::memory_order_relaxed);
                while (i < now && !first_stop.compare_exchange_weak(now, i, std::memory_order_relaxed)) {
                }
            }
        });
        std::size_t throw_at = n;
        std::exception_ptr thrown;
        for (std::size_t c = 0; c < chunks && !thrown; ++c)
            if (failures[c]) {
                thrown = failures[c];
                throw_at = failed_at[c];
            }
        // A cell whose build stopped at a refusal that this order would not have made, and a
        // cell never built, is built again on this thread, once what its build made is undone;
        // every other build is merged as it is.
        for (; merged < n; ++merged) {
            if (merged == throw_at) std::rethrow_exception(thrown);
            CellBuild* build = build_of(merged);
            if (build && build->built) {
                const Merged m = merge_cell(builder, *build, expanded);
                if (m == Merged::failed) return false;
                if (m == Merged::ok) continue;
                auto& references = builder.cells[order[merged]].component->references;
                references.erase(references.begin() + static_cast<long>(build->references_before), references.end());
            }
            InstanceBudget budget(expanded);
            CellBuild alone;
            build_cell(builder, order[merged], selected, budget, alone, nullptr);
            const Merged m = merge_cell(builder, alone, expanded);
            if (m != Merged::ok) {
                // With the budget taken in this order a refusal is always real.
                if (m == Merged::redo) builder.error.error(instance_bound_text(builder, alone.stop.place));
                return false;
            }
            uses.built(builder, order[merged]);
        }
    }
    for (; merged < n; ++merged) {
        InstanceBudget budget(expanded);
        CellBuild build;
        build_cell(builder, order[merged], selected, budget, build, nullptr);
        if (merge_cell(builder, build, expanded) != Merged::ok) {
            // With the budget taken in this order a refusal is always real; never a silent stop.
            builder.error.error(instance_bound_text(builder, build.stop.place));
            return false;
        }
        uses.built(builder, order[merged]);
    }
    builder.expanded_instances = expanded;
    return true;
}

// Keys over every cell of the file, whatever a load selects; the synthetic cells made later keep
// clear of them.
void make_cell_keys(CompactZoltBuilder& builder) {
    std::vector<const std::string*> escaped;
    for (const auto& entry : builder.cell_by_unique_name)
        if (!utf8_valid(entry.first)) escaped.push_back(&entry.first);
    builder.cell_keys = escaped_cell_keys(
        std::move(escaped), [&builder](const std::string& text) { return builder.cell_by_unique_name.count(text) != 0; });
    for (const auto& entry : builder.cell_keys) builder.used_cell_names.insert(entry.second);
}

std::unordered_map<std::string, std::shared_ptr<Component>> build_selected_components(CompactZoltBuilder& builder) {
    std::unordered_map<std::string, std::shared_ptr<Component>> result;
    TaskPool* const pool = build_pool(builder);
    builder.resolve_targets(pool);
    make_cell_keys(builder);
    std::vector<char> selected(builder.cells.size(), 0);
    if (builder.cell_name_filter.empty()) {
        std::fill(selected.begin(), selected.end(), 1);
    } else {
        // A name that no cell has by its bytes may be the key of a name that is not UTF-8.
        std::unordered_map<std::string, std::uint64_t> keyed;
        for (const auto& [name, key] : builder.cell_keys) keyed.emplace(key, builder.cell_by_unique_name.at(name));
        for (const std::string& name : builder.cell_name_filter) {
            const auto entry = builder.cell_by_unique_name.find(name);
            if (entry != builder.cell_by_unique_name.end()) {
                builder.collect_dependencies(entry->second, selected);
                continue;
            }
            const auto found = keyed.find(name);
            if (found != keyed.end()) builder.collect_dependencies(found->second, selected);
        }
    }
    if (builder.compact && !recover_lattices(builder, selected)) return {};
    // Cells in handle order, so that repeated warnings come out the same on every run.
    std::vector<std::uint64_t> order;
    for (std::uint64_t c = 0; c < selected.size(); ++c)
        if (selected[c]) order.push_back(c);
    // What the build leaves that nothing after it reads: freed beside the caller's work when
    // there is a release, not here.
    struct Spent {
        std::vector<std::vector<CellBuild>> builds;
        PlacementStore placements;
        std::vector<char> selected;
        std::vector<std::uint64_t> order;
        std::unique_ptr<CellEdges> edges;
    };
    auto spent = std::make_unique<Spent>();
    struct Release {
        CompactZoltBuilder& builder;
        std::unique_ptr<Spent>& spent;
        ~Release() {
            if (!builder.deferred_release || !spent) return;
            try {
                builder.deferred_release->release(std::move(spent));
            } catch (const std::bad_alloc&) {
                // Short of memory: freed here.
            }
        }
    } release{builder, spent};
    // The table of the result reads the cells' names and components, which the builds leave as
    // they are: it is filled beside them.
    auto fill_result = [&] {
        result.reserve(order.size() + builder.compact_components.size());
        for (std::uint64_t cell : order) result[builder.cells[cell].unique_name] = builder.cells[cell].component;
    };
    const std::function<void()> beside[] = {fill_result};
    std::exception_ptr beside_failures[std::size(beside)];
    // Memory the read freed, and the placements the build frees, stay with the allocator in
    // heaps the build's threads mostly do not allocate from: they are given back during it.
    const bool built = build_placements(builder, order, selected, pool, spent->builds, pool ? beside : nullptr,
                                        std::size(beside), beside_failures, builder.give_back_during_build);
    const bool filled = pool != nullptr;
    // Nothing after the placements' build reads them.
    if (builder.deferred_release) spent->placements.swap(builder.placements);
    if (!built) return {};
    if (builder.error.failed()) return {};
    for (const std::exception_ptr& failure : beside_failures)
        if (failure) std::rethrow_exception(failure);
    if (builder.detect_reference_cycles) {
        spent->edges = std::make_unique<CellEdges>(builder.cells.size());
        CellEdges& edges = *spent->edges;
        // A build that ends well has placed every placement whose target resolves.
        auto visit = [&](std::uint64_t cell, auto&& edge) {
            for (std::uint64_t p : builder.cells[cell].placement_indices) {
                const std::uint64_t t = builder.target_cell(builder.placement_targets[p], selected);
                if (t != UINT64_MAX) edge(t);
            }
            for (std::uint64_t g : builder.cells[cell].groups) {
                if (!builder.shape_groups[g].placement) continue;
                const std::uint64_t t = builder.target_cell(builder.shape_groups[g].target_id, selected);
                if (t != UINT64_MAX) edge(t);
            }
        };
        if (pool) {
            edges.collect_in_pieces(order, pool, visit);
        } else {
            std::size_t most = 0;
            for (std::uint64_t cell : order)
                most += builder.cells[cell].placement_indices.size() + builder.cells[cell].groups.size();
            edges.collect(order, most, visit);
        }
        if (edges.acyclic_count(order) < order.size()) {
            builder.warnings.emplace_back("reference cycle detected");
            // A hierarchy with a cycle cannot be walked, copied or written: the references that
            // close a cycle are dropped, and the warning names them.
            std::vector<std::shared_ptr<Component>> roots;
            for (std::uint64_t cell : order) roots.push_back(builder.cells[cell].component);
            std::string text = "references that closed a cycle were removed:";
            bool first = true;
            for (const std::string& item : break_reference_cycles(roots)) {
                text += first ? " " : ", ";
                text += item;
                first = false;
            }
            builder.warnings.push_back(std::move(text));
        }
    }
    if (!filled) fill_result();
    for (const auto& [key, component] : builder.compact_components) result[component->name] = component;
    spent->selected = std::move(selected);
    spent->order = std::move(order);
    return result;
}

}  // namespace

std::unordered_map<std::string, std::shared_ptr<Component>> build_components(CompactZoltBuilder& builder) {
    std::unordered_map<std::string, std::shared_ptr<Component>> result = build_selected_components(builder);
    if (builder.error.failed()) {
        // A build that fails part-way can leave references that close a cycle (a cell that
        // places itself is only found once its placements exist): nothing would ever free
        // such components, so every reference the builder made is dropped.
        for (CompactCell& cell : builder.cells)
            if (cell.component) cell.component->references.clear();
        for (auto& entry : builder.compact_components)
            if (entry.second) entry.second->references.clear();
        result.clear();
    }
    return result;
}

}  // namespace zolt::layout

// Record reads of a file-backed scene: each record is decoded from the chunk that holds it, once
// that chunk has passed its digest and the structure rules of its section. Implicit rectangles
// own logical coordinates, ring ends, mesh vertices, triangles and edges that the file does not
// store; those are made from the rectangle's bounds and corner code.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <thread>

#include "core/base/interrupt.h"
#include "viewport/viewport_digest_writer.h"
#include "viewport/viewport_geometry.h"
#include "viewport/viewport_sidecar.h"
#include "viewport/viewport_sidecar_access.h"
#include "viewport/viewport_sidecar_format.h"

namespace zolt {

namespace {

using namespace sidecar_format;
using Access = ViewportSceneFileAccess;

// Stands for "no node" in bin heads and node links, and serves as the largest value in the
// overflow tests and as a search key above real indices.
constexpr std::uint64_t all_ones = ~std::uint64_t{0};

// Unpacks one fixed-layout record by byte offset. The fields are written even when the result is
// false, so a caller must drop the record on failure. Source types above 3 are refused here; the
// checks that need the scene's tables are made in check_geometry_chunk.
bool decode_geometry(const std::uint8_t* p, ViewportGeometryRecord& g, std::uint32_t& flags) {
    g.cell = load_u64(p);
    g.layer = load_u64(p + 8);
    g.source_type = load_u32(p + 16);
    flags = load_u32(p + 20);
    for (int k = 0; k < 4; ++k) box_coordinate(g.bounds, k) = static_cast<std::int64_t>(load_u64(p + 24 + 8 * k));
    g.coordinate_range = {load_u64(p + 56), load_u64(p + 64)};
    g.ring_range = {load_u64(p + 72), load_u64(p + 80)};
    g.mesh_vertex_range = {load_u64(p + 88), load_u64(p + 96)};
    g.triangle_range = {load_u64(p + 104), load_u64(p + 112)};
    g.edge_range = {load_u64(p + 120), load_u64(p + 128)};
    g.source_tag = load_u64(p + 136);
    // Bit 0 marks an implicit rectangle and the bits above it count the implicit rectangles before
    // this record. Flags of 7 mean a rectangle with three others ahead of it.
    g.implicit_rectangle = (flags & 1u) != 0;
    g.corner_code = 0;
    // For an implicit rectangle the stored coordinate count is really the corner code. It is moved
    // out and replaced by the logical count of four here, so that later range checks and running
    // sums see a true count.
    if (g.implicit_rectangle) {
        g.corner_code = g.coordinate_range.count;
        g.coordinate_range.count = 4;
    }
    return g.source_type <= 3;
}

// Decodes the whole record first and judges it in the return expression. A false result means a
// field has an illegal code, a nonzero reserved word, or a NaN or infinity that would spoil later
// placement arithmetic.
bool decode_placement(const std::uint8_t* p, ViewportPlacementRecord& r) {
    r.parent_cell = load_u64(p);
    r.child_cell = load_u64(p + 8);
    r.origin = {static_cast<std::int64_t>(load_u64(p + 16)), static_cast<std::int64_t>(load_u64(p + 24))};
    r.rotation = load_f64(p + 32);
    r.scaling = load_f64(p + 40);
    // The full word is kept beside the bool because a value such as 2 would otherwise turn
    // silently into "no reflection" instead of being refused.
    const std::uint64_t reflection = load_u64(p + 48);
    r.x_reflection = reflection == 1;
    r.columns = load_u32(p + 56);
    r.rows = load_u32(p + 60);
    r.spacing = {static_cast<std::int64_t>(load_u64(p + 64)), static_cast<std::int64_t>(load_u64(p + 72))};
    r.repetition_kind = load_u32(p + 80);
    const std::uint32_t reserved = load_u32(p + 84);
    r.displacement = {load_f64(p + 88), load_f64(p + 96)};
    r.column_step = {load_f64(p + 104), load_f64(p + 112)};
    r.row_step = {load_f64(p + 120), load_f64(p + 128)};
    r.point_range = {load_u64(p + 136), load_u64(p + 144)};
    r.source_tag = load_u64(p + 152);
    return reflection <= 1 && r.repetition_kind <= 1 && reserved == 0 && std::isfinite(r.rotation) &&
           std::isfinite(r.scaling) && std::isfinite(r.displacement[0]) && std::isfinite(r.displacement[1]) &&
           std::isfinite(r.column_step[0]) && std::isfinite(r.column_step[1]) && std::isfinite(r.row_step[0]) &&
           std::isfinite(r.row_step[1]);
}

// Compares by subtraction because first + count could wrap around. With a count of 10, {8, 2} and
// {10, 0} pass while {8, 3} fails.
bool range_inside(const ViewportRecordRange& range, std::uint64_t count) {
    return range.first <= count && range.count <= count - range.first;
}

// The range among `size` consecutive ranges (`range_of(i)`) that holds `index`. Empty ranges
// share their first index with the next range, so the last range starting at or before
// `index` is the only candidate.
template <class RangeOf>
bool find_owner(std::uint64_t size, std::uint64_t index, RangeOf&& range_of, std::uint64_t& owner) {
    // Upper-bound search: low ends one past the last range that starts at or before the index. For
    // ranges {0, 3}, {3, 0}, {3, 2} and index 3 it ends at 3, so the owner is range 2 and the
    // empty range 1 is skipped.
    std::uint64_t low = 0, high = size;
    while (low < high) {
        const std::uint64_t mid = low + (high - low) / 2;
        if (range_of(mid).first <= index)
            low = mid + 1;
        else
            high = mid;
    }
    // The index lies before the first range, or there are no ranges; low - 1 would wrap.
    if (low == 0) return false;
    owner = low - 1;
    const ViewportRecordRange r = range_of(owner);
    // The search has shown that r.first is at most the index, so the subtraction cannot wrap. An
    // index past the end of the candidate gives false, although owner has been written by then.
    return index - r.first < r.count;
}

// The lower bound is inclusive and the upper one strict because -2^63 fits a signed 64-bit integer
// and 2^63 does not. Infinities and NaN are turned away before rounding.
bool rounds_into_int64(long double v) {
    if (!std::isfinite(v)) return false;
    const long double r = std::round(v);
    return r >= -9223372036854775808.0L && r < 9223372036854775808.0L;
}

// The tables that implicit rectangles take part in, with what one rectangle owns of each.
enum class Table { coordinates, ring_ends, mesh_vertices, triangles, edges };

// The record size is in bytes. The per_implicit figure is the number of logical rows a rectangle
// adds without storing them, so a stored index is the logical index minus rectangles before it
// times per_implicit: with 3 rectangles ahead, logical coordinate 20 is stored row 8.
struct TableFacts {
    std::uint32_t section;
    std::uint64_t record_size;
    std::uint64_t per_implicit;
};

TableFacts facts_of(Table t) {
    switch (t) {
    case Table::coordinates: return {section_coordinates, 16, 4};
    case Table::ring_ends: return {section_ring_ends, 8, 1};
    case Table::mesh_vertices: return {section_mesh_vertices, 16, 4};
    case Table::triangles: return {section_triangles, 24, 2};
    case Table::edges: return {section_edges, 16, 4};
    }
    // Reached just for a value outside the enumerators; it keeps a defined result with a nonzero
    // per_implicit, by which other code divides.
    return {section_coordinates, 16, 4};
}

const ViewportRecordRange& range_of(const ViewportGeometryRecord& g, Table t) {
    switch (t) {
    case Table::coordinates: return g.coordinate_range;
    case Table::ring_ends: return g.ring_range;
    case Table::mesh_vertices: return g.mesh_vertex_range;
    case Table::triangles: return g.triangle_range;
    case Table::edges: return g.edge_range;
    }
    return g.coordinate_range;
}

// Rows as callers number them, with those of implicit rectangles included. Public indices are
// bounded by this count, file rows by stored_count.
std::uint64_t logical_count(const ViewportSceneCounts& c, Table t) {
    switch (t) {
    case Table::coordinates: return c.coordinates;
    case Table::ring_ends: return c.ring_ends;
    case Table::mesh_vertices: return c.mesh_vertices;
    case Table::triangles: return c.triangles;
    case Table::edges: return c.edges;
    }
    return 0;
}

// Rows the file really holds for the table, without those implied by rectangles. A logical index
// has to be shifted down before it is compared with this count.
std::uint64_t stored_count(const ViewportSceneCounts& c, Table t) {
    switch (t) {
    case Table::coordinates: return c.stored_coordinates;
    case Table::ring_ends: return c.stored_ring_ends;
    case Table::mesh_vertices: return c.stored_mesh_vertices;
    case Table::triangles: return c.stored_triangles;
    case Table::edges: return c.stored_edges;
    }
    return 0;
}

struct ExpandedHit {
    const ViewportGeometryRecord* owner = nullptr;
    std::uint64_t offset = 0;             // position inside the owner's range
    const std::uint8_t* bytes = nullptr;  // the stored record; null for an implicit rectangle
};

// The running counter of a geometry chunk that numbers `table` (implicit rectangles are [0]).
constexpr int counter_of(Table t) { return static_cast<int>(t) + 1; }

std::uint64_t per_implicit_of(Table t) { return facts_of(t).per_implicit; }

// The last record of a decoded geometry chunk whose `key(record, implicit_before)` is at most
// `index`; the keys grow with the record index.
template <class Key>
std::uint64_t last_at_or_below(const ViewportChunk& chunk, std::uint64_t index, Key&& key) {
    // The key receives both the record and its implicit count, so the same search works for
    // logical and for stored indices. With keys 0, 4, 4, 8 and index 5 it returns 3, which means
    // record 2, the later of the two equal keys.
    std::uint64_t low = 0, high = chunk.count;
    while (low < high) {
        const std::uint64_t mid = low + (high - low) / 2;
        if (key(chunk.geometry[mid], chunk.implicit_before[mid]) <= index)
            low = mid + 1;
        else
            high = mid;
    }
    return low;  // one past the record; 0 when none
}

// What a thread last found for each table: rows are mostly read in order, owner after owner,
// so most lookups land in the owner (and the stored chunk) of the lookup before.
struct LookupMemo {
    // Zero means an empty memo. Serials handed out by next_viewport_validation_serial start at 1,
    // so an empty memo matches no scene.
    std::uint64_t serial = 0;
    // Points into the decoded records of a checked geometry chunk, so it may be followed only
    // while the serial matches the scene being read.
    const ViewportGeometryRecord* owner = nullptr;
    std::uint64_t first = 0, count = 0;  // the owner's logical range of the table
    std::uint64_t shift = 0;             // logical minus stored index, for a stored owner
    // Kept when the owner changes, since neighbouring owners often have their rows in the same
    // stored chunk; stored_row tests its bounds before using it.
    const ViewportChunk* stored = nullptr;
};

// One slot per table, indexed by the enumerator. Being per thread, the memos need no lock, and
// reading coordinates does not push out what was found for triangles.
thread_local std::array<LookupMemo, 5> lookup_memo;

// The stored bytes of stored row `s`, from the memo's chunk when it holds the row.
const std::uint8_t* stored_row(const ViewportScene& scene, const TableFacts& facts, std::uint64_t s, LookupMemo& memo) {
    // The lower bound is tested before the subtraction so that a row ahead of the chunk cannot
    // wrap. A chunk that could not be had leaves null in the memo, and the next call asks again.
    if (memo.stored == nullptr || s < memo.stored->first || s - memo.stored->first >= memo.stored->count) {
        memo.stored = Access::chunk(scene, facts.section, chunk_records, s);
        if (memo.stored == nullptr) return nullptr;
    }
    // Row bytes are still present here because Access::chunk frees the raw bytes of geometry and
    // placement chunks alone.
    return memo.stored->bytes.get() + (s - memo.stored->first) * facts.record_size;
}

// Logical record `i` of `table`: the geometry chunk whose counters hold `i` (found in the chunk
// directory), the owning record inside it (found among the chunk's decoded records), then the
// implied record of an implicit rectangle or the stored bytes of its checked chunk.
bool expanded_lookup(const ViewportScene& scene, Table table, std::uint64_t i, ExpandedHit& hit) {
    const std::uint64_t count = logical_count(scene.counts, table);
    // An index past the logical table is treated as damage to the scene, not as a harmless miss.
    // The scene must have validation state, which is dereferenced just below.
    if (i >= count) {
        scene.mark_invalid();
        return false;
    }
    const ViewportSceneValidation& v = *scene.validation;
    const TableFacts facts = facts_of(table);
    LookupMemo& memo = lookup_memo[static_cast<std::size_t>(table)];
    // The memo is used when it belongs to this scene and its owner holds the index. Once a chunk
    // has failed, the memo is passed over so that the lookup goes on to Access::chunk, which
    // refuses the scene.
    if (memo.serial == v.serial && i - memo.first < memo.count && i >= memo.first &&
        v.failed.load(std::memory_order_acquire) == 0) {
        hit.owner = memo.owner;
        hit.offset = i - memo.first;
        if (memo.owner->implicit_rectangle) return true;
        // The shift was proved to fit the owner's entire range when the memo was filled, so this
        // subtraction cannot wrap.
        hit.bytes = stored_row(scene, facts, i - memo.shift, memo);
        return hit.bytes != nullptr;
    }
    if (memo.serial != v.serial) memo = LookupMemo{};  // its pointers belong to another scene
    const int t = counter_of(table);
    const std::vector<ViewportChunk*>& list = v.sections[section_geometry];
    // Finds the last chunk whose starting counter for this table is at most the index. Chunks that
    // add no rows to the table share their counter with the next one, and the later chunk wins.
    const auto it = std::upper_bound(list.begin(), list.end(), i,
                                     [t](std::uint64_t r, const ViewportChunk* c) { return r < c->start[t]; });
    if (it == list.begin()) {
        scene.mark_invalid();
        return false;
    }
    // Asks by the chunk's own first record, so the search inside Access::chunk lands on the same
    // chunk and runs its check if that is still due. Its decoded records may not be read before
    // this.
    const ViewportChunk* chunk = Access::chunk(scene, section_geometry, chunk_records, (*(it - 1))->first);
    if (chunk == nullptr) return false;
    const std::uint64_t k =
        last_at_or_below(*chunk, i, [table](const ViewportGeometryRecord& g, std::uint32_t) {
            return range_of(g, table).first;
        });
    // The test for zero comes first because k - 1 would wrap. The rest catches an index that falls
    // behind the end of the candidate's range.
    if (k == 0 || i - range_of(chunk->geometry[k - 1], table).first >= range_of(chunk->geometry[k - 1], table).count) {
        scene.mark_invalid();
        return false;
    }
    const ViewportGeometryRecord& g = chunk->geometry[k - 1];
    hit.owner = &g;
    hit.offset = i - range_of(g, table).first;
    if (g.implicit_rectangle) {
        // The offset later selects a bit field of the corner code, so a range longer than a
        // rectangle can supply is refused before an offset is taken from it.
        const std::uint64_t implied = table == Table::ring_ends ? 1u : table == Table::triangles ? 2u : 4u;
        if (range_of(g, table).count > implied) {
            scene.mark_invalid();
            return false;
        }
        memo.serial = v.serial;
        memo.owner = &g;
        memo.first = range_of(g, table).first;
        memo.count = range_of(g, table).count;
        // Rectangles have no stored rows; a memo hit returns before the shift would be used.
        memo.shift = 0;
        return true;
    }
    // Rows of the rectangles ahead are missing from the file. With 5 rectangles before a plain
    // owner, the triangle shift is 10 and logical triangle 13 is stored row 3.
    const std::uint64_t shift = std::uint64_t{chunk->implicit_before[k - 1]} * facts.per_implicit;
    const ViewportRecordRange& r = range_of(g, table);
    // Every row of a stored owner must have a stored index, so the memo needs no check per row.
    if (shift > r.first || r.count > stored_count(scene.counts, table) ||
        r.first - shift > stored_count(scene.counts, table) - r.count) {
        scene.mark_invalid();
        return false;
    }
    memo.serial = v.serial;
    memo.owner = &g;
    memo.first = r.first;
    memo.count = r.count;
    memo.shift = shift;
    hit.bytes = stored_row(scene, facts, i - shift, memo);
    return hit.bytes != nullptr;
}

// The plain geometry whose stored range of `table` holds stored index `s` (implicit rectangles
// store nothing and are passed over), with its stored first index. The geometry chunk comes
// from the chunk directory's counters, the record from the chunk's decoded records.
bool stored_owner(const ViewportScene& scene, Table table, std::uint64_t s, const ViewportGeometryRecord*& owner,
                  std::uint64_t& stored_first) {
    // Works on stored indices, unlike expanded_lookup, because the chunk checks walk rows as they
    // lie in the file.
    const std::uint64_t per = per_implicit_of(table);
    const int t = counter_of(table);
    // Stored first index of what starts at a logical index with `before` implicit rectangles
    // ahead of it; a damaged directory or record that would go below 0 is refused.
    auto stored_at = [per](std::uint64_t logical, std::uint64_t before, std::uint64_t& out) {
        // The division guards the product against overflow, and the second test guards the
        // subtraction against going below zero. For coordinates, logical 100 with 20 rectangles
        // before it gives stored index 20.
        if (before > all_ones / per || before * per > logical) return false;
        out = logical - before * per;
        return true;
    };
    const std::vector<ViewportChunk*>& list = scene.validation->sections[section_geometry];
    std::size_t low = 0, high = list.size();
    // First narrows to a chunk with the directory counters alone, where slot 0 counts the
    // rectangles ahead and slot t the logical rows. No record is decoded until the chunk is known.
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        std::uint64_t first = 0;
        if (!stored_at(list[mid]->start[t], list[mid]->start[0], first)) {
            scene.mark_invalid();
            return false;
        }
        if (first <= s)
            low = mid + 1;
        else
            high = mid;
    }
    // Plain false without marking the scene: the caller is a chunk check, which then fails, and
    // Access::chunk records that failure for the scene.
    if (low == 0) return false;
    // This may load a geometry chunk in the middle of another section's check. That nesting ends
    // here because the geometry check reads no other chunk.
    const ViewportChunk* chunk = Access::chunk(scene, section_geometry, chunk_records, list[low - 1]->first);
    if (chunk == nullptr) return false;
    bool damaged = false;
    // A rectangle and the plain record after it have the same stored first index, and the later
    // one wins. A rectangle at coordinate 8 with 2 before it gives 0, and so does the plain record
    // at 12 with 3 before it, so rectangles drop out of the search.
    const std::uint64_t k = last_at_or_below(*chunk, s, [&](const ViewportGeometryRecord& g, std::uint32_t before) {
        std::uint64_t first = 0;
        if (!stored_at(range_of(g, table).first, before, first)) damaged = true;
        // The search cannot be stopped from inside the key, so damage is noted in the flag and the
        // largest key steers the search to its end.
        return damaged ? all_ones : first;
    });
    if (damaged) {
        scene.mark_invalid();
        return false;
    }
    if (k == 0) return false;
    const ViewportGeometryRecord& g = chunk->geometry[k - 1];
    std::uint64_t first = 0;
    // The result needs no test: the search accepted this very record, so its subtraction has
    // already succeeded.
    stored_at(range_of(g, table).first, chunk->implicit_before[k - 1], first);
    // A rectangle stores nothing, and a size of zero makes the membership test below fail for it.
    const std::uint64_t size = g.implicit_rectangle ? 0 : range_of(g, table).count;
    if (!range_inside({first, size}, stored_count(scene.counts, table))) {
        scene.mark_invalid();
        return false;
    }
    if (s - first >= size) return false;
    owner = &g;
    stored_first = first;
    return true;
}

// The owner of consecutive stored rows: a chunk's rows mostly share their owner with the row
// before, so the search runs once per owner.
struct OwnerCache {
    // Null means nothing is cached. Otherwise this is a plain geometry, because stored_owner does
    // not return rectangles.
    const ViewportGeometryRecord* owner = nullptr;
    std::uint64_t first = 0, size = 0;

    bool find(const ViewportScene& scene, Table table, std::uint64_t s) {
        // Consecutive rows of one owner stop here. The comparison with first comes before the
        // subtraction so that a smaller row cannot wrap into the range.
        if (owner != nullptr && s >= first && s - first < size) return true;
        owner = nullptr;
        if (!stored_owner(scene, table, s, owner, first)) {
            owner = nullptr;
            return false;
        }
        // The logical count equals the stored size for a plain geometry, so it can bound stored
        // rows directly.
        size = range_of(*owner, table).count;
        return true;
    }
};

// Takes the index counted over the section, not within the chunk, and the record size in bytes. It
// makes no bounds check: the index must lie in the chunk and the chunk must still have its raw
// bytes.
const std::uint8_t* record_at(const ViewportChunk& chunk, std::uint64_t index, std::uint64_t size) {
    return chunk.bytes.get() + (index - chunk.first) * size;
}

// A stored value of the previous record, which may sit in the previous chunk (checked first).
bool previous_stored(const ViewportScene& scene, const ViewportChunk& chunk, std::uint64_t index,
                     std::uint64_t record_size, const std::uint8_t*& out) {
    // The caller must have ruled out the first row of an owner, so a preceding record exists and
    // index - 1 does not wrap.
    if (index > chunk.first) {
        out = record_at(chunk, index - 1, record_size);
        return true;
    }
    std::uint32_t kind = chunk.kind;
    std::uint64_t key = index - 1;
    // Access::chunk numbers nodes from zero and adds the grid items itself. With 100 items, the
    // record before 130 is 129, asked for as node 29; the section index 129 is still what
    // record_at needs.
    if (chunk.section == section_grid && kind == chunk_grid_nodes) key -= scene.counts.grid_items;
    const ViewportChunk* before = Access::chunk(scene, chunk.section, kind, key);
    if (before == nullptr) return false;
    out = record_at(*before, index - 1, record_size);
    return true;
}

// Checks a geometry chunk and keeps its records decoded in the chunk.
bool check_geometry_chunk(const ViewportScene& scene, ViewportChunk& chunk) {
    // Seeded from the directory and compared with the chunk's end counters at the bottom. This
    // ties the records to the directory without reading the neighbouring chunks.
    std::array<std::uint64_t, 6> running = chunk.start;  // implicit, coordinates, rings, mesh, triangles, edges
    const ViewportSceneCounts& c = scene.counts;
    const std::array<std::uint64_t, 5> limits{c.coordinates, c.ring_ends, c.mesh_vertices, c.triangles, c.edges};
    const std::size_t n = static_cast<std::size_t>(chunk.count);
    chunk.geometry.reset(new (std::nothrow) ViewportGeometryRecord[n]);
    chunk.implicit_before.reset(new (std::nothrow) std::uint32_t[n]);
    // A failed allocation counts as a failed check, and so closes the scene just as damaged data
    // does.
    if (!chunk.geometry || !chunk.implicit_before) return false;
    for (std::uint64_t k = 0; k < chunk.count; ++k) {
        const std::uint64_t r = chunk.first + k;
        ViewportGeometryRecord& g = chunk.geometry[k];
        std::uint32_t flags = 0;
        if (!decode_geometry(chunk.bytes.get() + k * geometry_record_size, g, flags)) return false;
        chunk.implicit_before[k] = flags >> 1;
        std::uint64_t cell = 0;
        // The cell table decides which cell owns record r; the cell named in the record must agree
        // with it.
        if (!find_owner(scene.cells.size(), r, [&](std::uint64_t i) { return scene.cells[i].geometry_range; }, cell) ||
            cell != g.cell)
            return false;
        if (g.layer >= scene.layers.size() || cell >= scene.cell_layer_lists.size()) return false;
        // The list must be ascending for the binary search. A geometry on a layer its cell does
        // not list would be missed by code that trusts the list.
        const std::vector<std::uint64_t>& list = scene.cell_layer_lists[cell];  // ascending
        if (!std::binary_search(list.begin(), list.end(), g.layer)) return false;
        if (g.bounds.min.x > g.bounds.max.x || g.bounds.min.y > g.bounds.max.y) return false;
        // The count of rectangles has 31 bits above the marker bit. The limit keeps 2 * running +
        // 1 at or below 0xffffffff, so the comparison is exact.
        if (running[0] > 0x7fffffffu || flags != 2 * running[0] + (g.implicit_rectangle ? 1u : 0u)) return false;
        const ViewportRecordRange* ranges[5] = {&g.coordinate_range, &g.ring_range, &g.mesh_vertex_range,
                                                &g.triangle_range, &g.edge_range};
        // Ranges must follow one another without gap or overlap, which is what the binary searches
        // by first index depend on. For rectangles the coordinate count was already set to four by
        // decode_geometry.
        for (int t = 0; t < 5; ++t)
            if (ranges[t]->first != running[t + 1] || !range_inside(*ranges[t], limits[t])) return false;
        // Plain geometry may have flat bounds, but a rectangle needs a positive width and height,
        // since its corners and triangles are made from them. The fixed counts match what facts_of
        // says one rectangle owns.
        if (g.implicit_rectangle) {
            if (!(g.bounds.min.x < g.bounds.max.x && g.bounds.min.y < g.bounds.max.y) || g.ring_range.count != 1 ||
                g.mesh_vertex_range.count != 4 || g.triangle_range.count != 2 || g.edge_range.count != 4 ||
                !is_valid_rect_corner_code(g.corner_code))
                return false;
            // Raised after the flags were compared, because the flags count the rectangles before
            // this record and not the record itself.
            ++running[0];
        }
        // The sums cannot wrap, since the ranges were just shown to end inside their tables.
        for (int t = 0; t < 5; ++t) running[t + 1] += ranges[t]->count;
    }
    return running == chunk.end;
}

// Checks a placement chunk and keeps its records decoded in the chunk.
bool check_placement_chunk(const ViewportScene& scene, ViewportChunk& chunk) {
    // Counts repetition points, the one table that placements share out among themselves.
    std::uint64_t running = chunk.start[0];
    chunk.placements.reset(new (std::nothrow) ViewportPlacementRecord[static_cast<std::size_t>(chunk.count)]);
    if (!chunk.placements) return false;
    for (std::uint64_t k = 0; k < chunk.count; ++k) {
        const std::uint64_t r = chunk.first + k;
        ViewportPlacementRecord& p = chunk.placements[k];
        if (!decode_placement(chunk.bytes.get() + k * placement_record_size, p)) return false;
        std::uint64_t parent = 0;
        if (!find_owner(scene.cells.size(), r, [&](std::uint64_t i) { return scene.cells[i].placement_range; },
                        parent) ||
            parent != p.parent_cell)
            return false;
        // Depth must grow strictly from parent to child. That rules out a cell that contains
        // itself, directly or through others, so a walk down the hierarchy ends.
        if (p.child_cell >= scene.cells.size() || p.child_cell >= scene.cell_depth.size() ||
            parent >= scene.cell_depth.size() || !(scene.cell_depth[parent] < scene.cell_depth[p.child_cell]))
            return false;
        // Zero and negative scaling are refused. The point range must start at the running count
        // even when it is empty.
        if (!(p.scaling > 0) || p.point_range.first != running) return false;
        if (p.repetition_kind == 0) {
            if (p.point_range.count != 0 || p.columns == 0 || p.rows == 0) return false;
            // Positions depend linearly on column and row, so the four corners of the array bound
            // the positions between them. With displacement 1, step 5 and 10 columns, the far
            // corner tested is 1 + 9 * 5 = 46.
            for (int a = 0; a < 2; ++a)
                for (int b = 0; b < 2; ++b) {
                    const long double i = a ? p.columns - 1.0L : 0.0L, j = b ? p.rows - 1.0L : 0.0L;
                    const long double x = static_cast<long double>(p.displacement[0]) + i * p.column_step[0] +
                                          j * p.row_step[0];
                    const long double y = static_cast<long double>(p.displacement[1]) + i * p.column_step[1] +
                                          j * p.row_step[1];
                    if (!rounds_into_int64(x) || !rounds_into_int64(y)) return false;
                }
        } else {
            // This kind lists its positions: one point per column in a single row.
            if (p.point_range.count != p.columns || p.rows != 1 ||
                !range_inside(p.point_range, scene.counts.repetition_points))
                return false;
            running += p.point_range.count;
        }
    }
    // The points used by this chunk must end exactly where the directory says, so the next chunk
    // can start from its own counter.
    return running == chunk.start[0] + (chunk.end[0] - chunk.start[0]) && running == chunk.end[0];
}

// Ring ends are scene-wide coordinate indices, one past the ring's last coordinate. They must rise
// strictly inside the owner and the last must close its range. An owner with coordinates {10, 7}
// and two rings may store 14 and 17.
bool check_ring_end_chunk(const ViewportScene& scene, const ViewportChunk& chunk) {
    OwnerCache cache;
    for (std::uint64_t k = 0; k < chunk.count; ++k) {
        const std::uint64_t l = chunk.first + k;
        if (!cache.find(scene, Table::ring_ends, l) || cache.owner->ring_range.count == 0) return false;
        const ViewportGeometryRecord& owner = *cache.owner;
        const std::uint64_t first_stored = cache.first;
        const std::uint64_t end = load_u64(record_at(chunk, l, 8));
        const std::uint64_t first = owner.coordinate_range.first;
        const std::uint64_t limit = first + owner.coordinate_range.count;
        std::uint64_t previous = first;
        // The first ring is measured from the owner's first coordinate, a later one from the end
        // before it. That end may lie in the previous chunk, which is why Access::chunk checks
        // ring end chunks in ascending order.
        if (l != first_stored) {
            const std::uint8_t* before = nullptr;
            if (!previous_stored(scene, chunk, l, 8, before)) return false;
            previous = load_u64(before);
        }
        // The strict comparison refuses empty rings.
        if (!(previous < end && end <= limit)) return false;
        // A last ring that stopped early would leave coordinates of the owner in no ring.
        if (l - first_stored == owner.ring_range.count - 1 && end != limit) return false;
    }
    return true;
}

// Width is the number of 8-byte vertex ids in a row: three for triangles, two for edges. The ids
// are scene-wide and must fall within the mesh vertices of the row's owner, so an owner with
// vertices {40, 6} accepts 40 to 45.
bool check_index_chunk(const ViewportScene& scene, const ViewportChunk& chunk, Table table, unsigned width) {
    const std::uint64_t size = width * 8u;
    OwnerCache cache;
    for (std::uint64_t k = 0; k < chunk.count; ++k) {
        const std::uint64_t s = chunk.first + k;
        if (!cache.find(scene, table, s) || cache.owner->mesh_vertex_range.count == 0) return false;
        const ViewportGeometryRecord& owner = *cache.owner;
        const std::uint8_t* p = record_at(chunk, s, size);
        for (unsigned j = 0; j < width; ++j) {
            const std::uint64_t id = load_u64(p + 8 * j);
            if (id < owner.mesh_vertex_range.first || id - owner.mesh_vertex_range.first >= owner.mesh_vertex_range.count)
                return false;
        }
    }
    return true;
}

// A head is a node number counted from zero, not a record index of the section. It has to belong
// to the same grid as the bin, or be all_ones for a bin without nodes.
bool check_bin_head_chunk(const ViewportScene& scene, const ViewportChunk& chunk) {
    for (std::uint64_t k = 0; k < chunk.count; ++k) {
        const std::uint64_t r = chunk.first + k;
        std::uint64_t grid = 0;
        if (!find_owner(scene.cell_grids.size(), r, [&](std::uint64_t i) { return scene.cell_grids[i].bin_range; },
                        grid))
            return false;
        const std::uint64_t head = load_u64(record_at(chunk, r, 8));
        const ViewportRecordRange& nodes = scene.cell_grids[grid].node_range;
        if (head != all_ones && (head < nodes.first || head - nodes.first >= nodes.count)) return false;
    }
    return true;
}

// Nodes follow the grid items in the same section, so a node number is its record index minus the
// item count. Links and grid ranges use node numbers, while record_at needs the record index.
bool check_node_chunk(const ViewportScene& scene, const ViewportChunk& chunk) {
    const std::uint64_t items = scene.counts.grid_items;
    for (std::uint64_t k = 0; k < chunk.count; ++k) {
        const std::uint64_t record = chunk.first + k;
        if (record < items) return false;
        const std::uint64_t r = record - items;
        std::uint64_t cell = 0;
        // The number of the grid is used as the number of its cell, which rests on the equal table
        // sizes that validate_cell_table demands.
        if (!find_owner(scene.cell_grids.size(), r, [&](std::uint64_t i) { return scene.cell_grids[i].node_range; },
                        cell) ||
            cell >= scene.cells.size())
            return false;
        const ViewportRecordRange& nodes = scene.cell_grids[cell].node_range;
        const ViewportRecordRange& geometry = scene.cells[cell].geometry_range;
        const std::uint8_t* p = record_at(chunk, record, 16);
        const std::uint64_t g = load_u64(p), next = load_u64(p + 8);
        if (g < geometry.first || g - geometry.first >= geometry.count) return false;
        // A link may lead only to a lower node of the same grid. A chain therefore goes strictly
        // downward and must end, with no loop to detect while walking.
        if (next != all_ones && (next < nodes.first || next >= r)) return false;
        // The first node names the cell's first geometry, the last node its last, and a step rises
        // by at most one. Together these leave no geometry of the cell out: with geometries 5 to
        // 7, the sequence 5, 5, 6, 7 passes and 5, 7 fails.
        if (r == nodes.first) {
            if (g != geometry.first) return false;
        } else {
            const std::uint8_t* before = nullptr;
            if (!previous_stored(scene, chunk, record, 16, before)) return false;
            if (g > load_u64(before) + 1) return false;
        }
        if (r == nodes.first + nodes.count - 1 && g != geometry.first + geometry.count - 1) return false;
    }
    return true;
}

// Removes the cache file behind a scene whose chunk failed its check, once, and only while
// the name still stands for the file the scene holds open (a newer sidecar published under the
// same name stays).
void discard_damaged_sidecar(ViewportSceneValidation& v) {
    // The exchange stands last so that the flag is set only when there is an entry and an open
    // file to act on. When several threads fail at once, one of them goes on.
    if (!v.discard_entry.valid() || !v.file || v.file->descriptor < 0 || v.discarded.exchange(true)) return;
    remove_cache_entry_holding(v.discard_entry, v.file->descriptor);
}

}  // namespace

// Finds the chunk that holds a record and returns it once checked. State 0 is unchecked, 1 is
// being checked by some thread, 2 has passed and 3 has failed. The first caller does the work, and
// later callers take the result. One failed chunk closes the whole scene: from then on this
// returns null for good chunks too.
const ViewportChunk* ViewportSceneFileAccess::chunk(const ViewportScene& scene, std::uint32_t section,
                                                    std::uint32_t kind, std::uint64_t index) {
    ViewportSceneValidation* v = scene.validation.get();
    if (v == nullptr || section < section_source || section > section_count) return nullptr;
    std::uint64_t record = index;
    // Callers count nodes from zero, but the directory counts them after the grid items. With 100
    // items, node 29 becomes record 129. The test before the addition keeps it from wrapping.
    if (section == section_grid && kind == chunk_grid_nodes) {
        if (record > all_ones - scene.counts.grid_items) {
            scene.mark_invalid();
            return nullptr;
        }
        record += scene.counts.grid_items;
    }
    const std::vector<ViewportChunk*>& list = v->sections[section];
    // The directory is ascending by first record, so the chunk before the upper bound is the only
    // one that can hold the record.
    const auto it = std::upper_bound(list.begin(), list.end(), record,
                                     [](std::uint64_t r, const ViewportChunk* c) { return r < c->first; });
    if (v->failed.load(std::memory_order_acquire) != 0) return nullptr;
    if (it == list.begin()) {
        scene.mark_invalid();
        return nullptr;
    }
    ViewportChunk* found = *(it - 1);
    // Catches a record in a gap or past the last chunk, and one that belongs to the other kind of
    // grid data.
    if (found->kind != kind || record - found->first >= found->count) {
        scene.mark_invalid();
        return nullptr;
    }
    // The acquire load pairs with the release store of 2, so the bytes and decoded records written
    // before it are visible without a lock. The failure flag is read again because another chunk
    // may have failed since.
    if (found->state.load(std::memory_order_acquire) == 2)
        return v->failed.load(std::memory_order_acquire) != 0 ? nullptr : found;
    // Ring ends and grid nodes compare with the record before them, which may sit in the chunk
    // before. The unchecked chunks before this one are checked first, lowest first, so that each
    // of those checks finds its predecessor done and no check nests deeper than one level, however
    // many chunks a file has.
    const std::size_t position = static_cast<std::size_t>(it - list.begin()) - 1;
    if ((section == section_ring_ends || (section == section_grid && kind == chunk_grid_nodes)) && position > 0 &&
        list[position - 1]->state.load(std::memory_order_acquire) == 0) {
        std::size_t lowest = position - 1;
        // Walks back over unchecked chunks of the same kind and stops at one already checked or in
        // progress.
        while (lowest > 0 && list[lowest - 1]->kind == kind &&
               list[lowest - 1]->state.load(std::memory_order_acquire) == 0)
            --lowest;
        for (std::size_t k = lowest; k < position; ++k) {
            // The walk starts at the direct predecessor without testing its kind. For the first
            // node chunk that predecessor may hold bin heads, which nodes are not compared with.
            if (list[k]->kind != kind) continue;
            // The recursive call adds the grid items again, so they are taken off here.
            const std::uint64_t key =
                section == section_grid ? list[k]->first - scene.counts.grid_items : list[k]->first;
            if (chunk(scene, section, kind, key) == nullptr) return nullptr;
        }
    }
    for (;;) {
        if (v->failed.load(std::memory_order_acquire) != 0) return nullptr;
        const std::uint8_t state = found->state.load(std::memory_order_acquire);
        if (state == 2) return v->failed.load(std::memory_order_acquire) != 0 ? nullptr : found;
        if (state == 3) return nullptr;
        // Another thread is checking this chunk. Waiting for its result avoids reading and
        // checking the same bytes twice.
        if (state == 1) {
            std::this_thread::yield();
            continue;
        }
        std::uint8_t expected = 0;
        // Exactly one thread moves the state from 0 to 1. The others go round again and act on the
        // state they then find.
        if (!found->state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel, std::memory_order_acquire))
            continue;
        // This thread checks the chunk. Every path below publishes 2 or 3, so no waiter spins on.
        bool ok = false;
        // An exception from a check, such as a failed allocation, must not leave the state at 1,
        // or waiting threads would never return.
        try {
            found->bytes.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(found->size)]);
            // The order matters: the digest is compared over the raw bytes before check_records
            // decodes them, and a short read or failed allocation stops the chain earlier.
            ok = found->bytes != nullptr && v->file != nullptr &&
                 v->file->read(found->file_offset, found->size, found->bytes.get()) &&
                 viewport_fnv1a(found->bytes.get(), static_cast<std::size_t>(found->size)) == found->digest &&
                 check_records(scene, *found);
        } catch (...) {
            ok = false;
        }
        if (ok) {
            // Done before the state is published, because readers may use the chunk as soon as
            // they see 2.
            if (section == section_geometry || section == section_placements) found->bytes.reset();  // decoded instead
            found->state.store(2, std::memory_order_release);
            return v->failed.load(std::memory_order_acquire) != 0 ? nullptr : found;
        }
        // The scene-wide flag goes up before state 3, so a thread that sees the failed chunk also
        // sees the failed scene.
        v->failed.store(1, std::memory_order_release);
        found->state.store(3, std::memory_order_release);
        discard_damaged_sidecar(*v);
        return nullptr;
    }
}

// Runs while the chunk is in state 1, so a single thread writes the decoded arrays. The ring end,
// triangle and edge checks load geometry chunks to find owners, while the geometry and placement
// checks need just the scene's in-memory tables.
bool ViewportSceneFileAccess::check_records(const ViewportScene& scene, ViewportChunk& chunk) {
    switch (chunk.section) {
    case section_geometry: return check_geometry_chunk(scene, chunk);
    case section_placements: return check_placement_chunk(scene, chunk);
    case section_ring_ends: return check_ring_end_chunk(scene, chunk);
    case section_mesh_vertices:
        for (std::uint64_t k = 0; k < chunk.count; ++k) {
            const std::uint8_t* p = chunk.bytes.get() + 16 * k;
            if (!std::isfinite(load_f64(p)) || !std::isfinite(load_f64(p + 8))) return false;
        }
        return true;
    case section_triangles: return check_index_chunk(scene, chunk, Table::triangles, 3);
    case section_edges: return check_index_chunk(scene, chunk, Table::edges, 2);
    case section_grid:
        // The grid section holds two record layouts, and the chunk's kind tells 8-byte bin heads
        // from 16-byte nodes.
        return chunk.kind == chunk_grid_items ? check_bin_head_chunk(scene, chunk) : check_node_chunk(scene, chunk);
    default: return true;  // coordinates and repetition points: the digest is the check
    }
}

// Returns a pointer into the chunk's decoded array instead of a copy. The implicit count is
// written on success alone and turns the record's logical first indices into stored ones.
const ViewportGeometryRecord* ViewportSceneFileAccess::geometry_at(const ViewportScene& scene, std::uint64_t index,
                                                                   std::uint64_t& implicit_before) {
    if (index >= scene.counts.geometries) {
        scene.mark_invalid();
        return nullptr;
    }
    const ViewportChunk* found = chunk(scene, 5, 0, index);
    if (found == nullptr) return nullptr;
    implicit_before = found->implicit_before[index - found->first];
    return &found->geometry[index - found->first];
}

// The copying form of geometry_at. On failure both outputs keep their old values.
bool ViewportSceneFileAccess::stored_geometry(const ViewportScene& scene, std::uint64_t index,
                                              ViewportGeometryRecord& record, std::uint64_t& implicit_before) {
    const ViewportGeometryRecord* found = geometry_at(scene, index, implicit_before);
    if (found == nullptr) return false;
    record = *found;
    return true;
}

// Distinct serials let a thread's lookup memo tell scenes apart even if a new validation object
// reuses an old address. Relaxed order is enough, since nothing but the uniqueness of the number
// matters.
std::uint64_t next_viewport_validation_serial() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

// A scene without validation state has no chunks to check and answers true, whereas Access::chunk
// would answer null for it.
bool ViewportScene::validate_chunk(std::uint32_t section, std::uint32_t kind, std::uint64_t index) const {
    if (!validation) return true;
    return Access::chunk(*this, section, kind, index) != nullptr;
}

ViewportGeometryRecord ViewportSceneFileAccess::geometry_record(const ViewportScene& scene, std::uint64_t index) {
    ViewportGeometryRecord record;
    std::uint64_t implicit_before = 0;
    if (!stored_geometry(scene, index, record, implicit_before)) return {};
    return record;
}

// Reads the decoded array, because the raw bytes were freed after the check. A failure gives the
// scene's empty placement, so the caller still gets a record to work with.
ViewportPlacementRecord ViewportSceneFileAccess::placement_record(const ViewportScene& scene, std::uint64_t index) {
    if (index >= scene.counts.placements) {
        scene.mark_invalid();
        return scene.empty_placement();
    }
    const ViewportChunk* found = chunk(scene, 6, 0, index);
    if (found == nullptr) return scene.empty_placement();
    return found->placements[index - found->first];
}

namespace {

// The corner code packs two-bit corner numbers: bits 0 to 7 for the coordinates, 8 to 15 for the
// mesh vertices, 16 to 27 for two triangles and 28 to 43 for four edges. Coordinate 3 is read from
// bits 6 and 7.
ViewportIntPoint coordinate_of(const ExpandedHit& hit) {
    if (hit.bytes == nullptr) return rect_corner(hit.owner->bounds, (hit.owner->corner_code >> (2 * hit.offset)) & 3u);
    return {static_cast<std::int64_t>(load_u64(hit.bytes)), static_cast<std::int64_t>(load_u64(hit.bytes + 8))};
}

// A rectangle has one ring, which ends after its four coordinates: with a first coordinate of 12
// the end is 16.
std::uint64_t ring_end_of(const ExpandedHit& hit) {
    if (hit.bytes == nullptr) return hit.owner->coordinate_range.first + hit.owner->coordinate_range.count;
    return load_u64(hit.bytes);
}

// Mesh vertices have their own corner order in the code, so vertex k need not be the same corner
// as coordinate k. Vertex 1 comes from bits 10 and 11.
ViewportRealPoint mesh_vertex_of(const ExpandedHit& hit) {
    if (hit.bytes == nullptr) {
        const ViewportIntPoint q = rect_corner(hit.owner->bounds, (hit.owner->corner_code >> (8 + 2 * hit.offset)) & 3u);
        return {static_cast<double>(q[0]), static_cast<double>(q[1])};
    }
    return {load_f64(hit.bytes), load_f64(hit.bytes + 8)};
}

// A triangle takes six bits, two for each corner. The last corner of triangle 1 is at bit 16 + 6 +
// 4 = 26. The two-bit value picks one of the rectangle's four mesh vertices, and the base makes it
// a scene-wide index.
ViewportTriangle triangle_of(const ExpandedHit& hit) {
    if (hit.bytes == nullptr) {
        const std::uint64_t base = hit.owner->mesh_vertex_range.first, code = hit.owner->corner_code;
        ViewportTriangle t;
        for (unsigned j = 0; j < 3; ++j) t[j] = base + ((code >> (16 + 6 * hit.offset + 2 * j)) & 3u);
        return t;
    }
    return {load_u64(hit.bytes), load_u64(hit.bytes + 8), load_u64(hit.bytes + 16)};
}

// An edge takes four bits, two for each end: edge 2 reads bits 36 and 38 onward. Like triangles,
// edges hold scene-wide mesh vertex indices.
ViewportEdge edge_of(const ExpandedHit& hit) {
    if (hit.bytes == nullptr) {
        const std::uint64_t base = hit.owner->mesh_vertex_range.first, code = hit.owner->corner_code;
        return {base + ((code >> (28 + 4 * hit.offset)) & 3u), base + ((code >> (30 + 4 * hit.offset)) & 3u)};
    }
    return {load_u64(hit.bytes), load_u64(hit.bytes + 8)};
}

// A whole table in index order, walking the geometry records once instead of searching for the
// owner of every row. Rows the walk cannot produce (a damaged scene) come from the accessor,
// which then returns its fallback value.
template <class T, class Of, class Read>
void fill_rows(const ViewportScene& scene, Table table, std::vector<T>& out, Of&& of, Read&& read) {
    // The output must be empty on entry, since its size serves as the next logical index
    // throughout.
    const std::uint64_t count = logical_count(scene.counts, table);
    const TableFacts facts = facts_of(table);
    const std::uint64_t stored = stored_count(scene.counts, table);
    out.reserve(static_cast<std::size_t>(count));
    bool ok = true;
    const ViewportChunk* chunk = nullptr;  // the checked chunk of the last stored row
    for (std::uint64_t g = 0; ok && g < scene.geometry_count() && out.size() < count; ++g) {
        ExpandedHit hit;
        std::uint64_t n = 0;
        hit.owner = Access::geometry_at(scene, g, n);
        if (hit.owner == nullptr) break;
        const ViewportRecordRange& r = range_of(*hit.owner, table);
        // Starting exactly at the current size keeps row i at position i. The division guards the
        // shift below against overflow, and the last test keeps offsets within the fields of the
        // corner code.
        if (r.first != out.size() || !range_inside(r, count) || n > all_ones / facts.per_implicit ||
            (hit.owner->implicit_rectangle &&
             r.count > (table == Table::ring_ends ? 1u : table == Table::triangles ? 2u : 4u))) {
            scene.mark_invalid();
            break;
        }
        const std::uint64_t shift = n * facts.per_implicit;
        for (std::uint64_t k = 0; k < r.count; ++k) {
            hit.offset = k;
            hit.bytes = nullptr;
            if (!hit.owner->implicit_rectangle) {
                const std::uint64_t i = r.first + k;
                // The logical index is shifted past the rows that rectangles left out of the file,
                // and must then fall inside the stored table.
                if (shift > i || i - shift >= stored) {
                    scene.mark_invalid();
                    // The break leaves just the inner loop; the flag ends the walk over the
                    // geometries as well.
                    ok = false;
                    break;
                }
                const std::uint64_t stored_index = i - shift;
                // Rows come in ascending order, so the chunk is asked for again only when a row
                // leaves it.
                if (chunk == nullptr || stored_index < chunk->first || stored_index - chunk->first >= chunk->count) {
                    chunk = Access::chunk(scene, facts.section, chunk_records, stored_index);
                    if (chunk == nullptr) {
                        ok = false;
                        break;
                    }
                }
                hit.bytes = chunk->bytes.get() + (stored_index - chunk->first) * facts.record_size;
            }
            out.push_back(of(hit));
        }
    }
    while (out.size() < count) out.push_back(read(out.size()));
}

}  // namespace

// The fallback {0, 0} is also a possible coordinate, so a failed read shows in the state of the
// scene and not in the value.
ViewportIntPoint ViewportSceneFileAccess::coordinate(const ViewportScene& scene, std::uint64_t index) {
    ExpandedHit hit;
    if (!expanded_lookup(scene, Table::coordinates, index, hit)) return {0, 0};
    return coordinate_of(hit);
}

// Zero is returned on failure. A checked stored ring end is at least 1, because it must exceed the
// owner's first coordinate.
std::uint64_t ViewportSceneFileAccess::ring_end(const ViewportScene& scene, std::uint64_t index) {
    ExpandedHit hit;
    if (!expanded_lookup(scene, Table::ring_ends, index, hit)) return 0;
    return ring_end_of(hit);
}

ViewportRealPoint ViewportSceneFileAccess::mesh_vertex(const ViewportScene& scene, std::uint64_t index) {
    ExpandedHit hit;
    if (!expanded_lookup(scene, Table::mesh_vertices, index, hit)) return {0.0, 0.0};
    return mesh_vertex_of(hit);
}

// The fallback names vertex 0 three times, a triangle without area.
ViewportTriangle ViewportSceneFileAccess::triangle(const ViewportScene& scene, std::uint64_t index) {
    ExpandedHit hit;
    if (!expanded_lookup(scene, Table::triangles, index, hit)) return {0, 0, 0};
    return triangle_of(hit);
}

ViewportEdge ViewportSceneFileAccess::edge(const ViewportScene& scene, std::uint64_t index) {
    ExpandedHit hit;
    if (!expanded_lookup(scene, Table::edges, index, hit)) return {0, 0};
    return edge_of(hit);
}

// The element type of the vector selects the table. Each overload pairs the walk's converter with
// the single-row accessor that supplies the rows the walk could not.
void ViewportSceneFileAccess::fill(const ViewportScene& scene, std::vector<ViewportIntPoint>& out) {
    fill_rows(scene, Table::coordinates, out, coordinate_of, [&](std::uint64_t i) { return coordinate(scene, i); });
}
// A vector of plain 64-bit integers means ring ends, the one table here whose rows are single
// integers.
void ViewportSceneFileAccess::fill(const ViewportScene& scene, std::vector<std::uint64_t>& out) {
    fill_rows(scene, Table::ring_ends, out, ring_end_of, [&](std::uint64_t i) { return ring_end(scene, i); });
}
void ViewportSceneFileAccess::fill(const ViewportScene& scene, std::vector<ViewportRealPoint>& out) {
    fill_rows(scene, Table::mesh_vertices, out, mesh_vertex_of, [&](std::uint64_t i) { return mesh_vertex(scene, i); });
}
void ViewportSceneFileAccess::fill(const ViewportScene& scene, std::vector<ViewportTriangle>& out) {
    fill_rows(scene, Table::triangles, out, triangle_of, [&](std::uint64_t i) { return triangle(scene, i); });
}
void ViewportSceneFileAccess::fill(const ViewportScene& scene, std::vector<ViewportEdge>& out) {
    fill_rows(scene, Table::edges, out, edge_of, [&](std::uint64_t i) { return edge(scene, i); });
}

// Repetition points have no implied rows, so the index is used as the stored one directly.
ViewportIntPoint ViewportSceneFileAccess::repetition_point(const ViewportScene& scene, std::uint64_t index) {
    if (index >= scene.counts.repetition_points) {
        scene.mark_invalid();
        return {0, 0};
    }
    const ViewportChunk* found = chunk(scene, 14, 0, index);
    if (found == nullptr) return {0, 0};
    const std::uint8_t* p = record_at(*found, index, 16);
    return {static_cast<std::int64_t>(load_u64(p)), static_cast<std::int64_t>(load_u64(p + 8))};
}

// Returns the head node of a bin. An empty bin is stored as all_ones, which becomes -1 here, so a
// failed read looks like an empty bin and a walk does not start.
std::int64_t ViewportSceneFileAccess::grid_item(const ViewportScene& scene, std::uint64_t index) {
    if (index >= scene.counts.grid_items) {
        scene.mark_invalid();
        return -1;
    }
    const ViewportChunk* found = chunk(scene, 15, 1, index);
    if (found == nullptr) return -1;
    return static_cast<std::int64_t>(load_u64(record_at(*found, index, 8)));
}

// The index is a node number. A failed read gives a link of -1, the same as the end of a chain, so
// a walk along the links stops.
ViewportGridNode ViewportSceneFileAccess::grid_bin(const ViewportScene& scene, std::uint64_t index) {
    if (index >= scene.counts.grid_nodes) {
        scene.mark_invalid();
        return {0, -1};
    }
    const ViewportChunk* found = chunk(scene, 15, 2, index);
    if (found == nullptr) return {0, -1};
    // Access::chunk added the grid items by itself, but record_at works with section indices, so
    // they are added here.
    const std::uint8_t* p = record_at(*found, index + scene.counts.grid_items, 16);
    return {static_cast<std::int64_t>(load_u64(p)), static_cast<std::int64_t>(load_u64(p + 8))};
}

// Checks that the cells divide the geometries, placements, labels, ports and connections among
// themselves in order, without gap or overlap. The searches for the owning cell in the chunk
// checks rest on this. Ranges {0, 3}, {3, 0}, {3, 2} over five records pass.
bool ViewportScene::validate_cell_table(const std::string& top_name) const {
    if (cells.empty() || top_cell >= cells.size() || cells[top_cell].name != top_name) return false;
    // Grids and layer lists are looked up by cell number, so both tables need one entry per cell.
    if (cell_grids.size() != cells.size() || cell_layer_lists.size() != cells.size()) return false;
    std::uint64_t next[5] = {0, 0, 0, 0, 0};
    const std::uint64_t limits[5] = {geometry_count(), placement_count(), labels.size(), ports.size(),
                                     connections.size()};
    for (std::uint64_t c = 0; c < cells.size(); ++c) {
        // An interrupt gives the same false as a bad table, so the result alone does not show
        // which it was.
        if (interrupt_requested()) return false;
        const ViewportCellRecord& cell = cells[c];
        const ViewportRecordRange* ranges[5] = {&cell.geometry_range, &cell.placement_range, &cell.label_range,
                                                &cell.port_range, &cell.connection_range};
        for (int t = 0; t < 5; ++t) {
            if (ranges[t]->first != next[t] || !range_inside(*ranges[t], limits[t])) return false;
            next[t] += ranges[t]->count;
        }
        // The range was shown to lie inside the label table just above, so these indices need no
        // further test; the same holds for the ports below.
        for (std::uint64_t l = cell.label_range.first; l < cell.label_range.end(); ++l)
            if (labels[l].cell != c || labels[l].layer >= layers.size()) return false;
        for (std::uint64_t p = cell.port_range.first; p < cell.port_range.end(); ++p) {
            const ViewportPortRecord& port = ports[p];
            if (port.cell != c || port.kind > 2) return false;
            for (double v : port.input_vector)
                if (!std::isfinite(v)) return false;
        }
    }
    // Consecutive ranges could still stop short, so the last one must end at the end of its table.
    // Otherwise trailing records would belong to no cell.
    for (int t = 0; t < 5; ++t)
        if (next[t] != limits[t]) return false;
    return true;
}

}  // namespace zolt

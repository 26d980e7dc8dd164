#pragma once
// Cells parsed side by side. A skim over the top-level records (lengths and integers only,
// CBLOCKs stepped over by their compressed count) finds where cells begin; runs of cells are
// then parsed on the task pool, each into a recording sink, and replayed into the real sink in
// file order by the reader, which uses a run only when it arrives at its first byte itself.
// The skim is a hint: a file it frames wrongly only loses the runs the reader does not meet.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/heap_steps.h"
#include "core/base/task_pool.h"
#include "layout/event_sink.h"

namespace zolt::layout {

// Bytes of the file a run of cells holds at least (but its last cell is whole): a run's events
// take tens of times its bytes until they are replayed, and a batch of runs per thread is held.
inline constexpr std::uint64_t oasis_cell_run_bytes = std::uint64_t{1} << 13;

inline constexpr std::uint32_t no_name_request = UINT32_MAX;

struct OasRecordedEvent {
    enum Kind : std::uint8_t { BeginCell, Polygon, PreparedPolygon, Circle, Path, PreparedPath, Label, Place, Draft };
    Kind kind = BeginCell;
    bool flag = false;
    Layer layer;
    std::int32_t code = 0;
    std::int64_t width = 0;
    std::int64_t begin_extension = 0;
    std::int64_t end_extension = 0;
    std::int64_t x = 0, y = 0, radius = 0;
    std::uint64_t source = 0;
    // The name request of its run whose answer the event's name takes (the text of a cell or a
    // label, the target of a placement), or none when the name is final already.
    std::uint32_t name_request = no_name_request;
    // Place: how many placements of the batch, from `index` on, the event stands for (placements
    // in a row are one event; each keeps its origin in the sink's placement_origins).
    std::uint32_t count = 1;
    ElementOrigin origin;
    std::vector<IntVector> points;
    std::string text;
    std::shared_ptr<Properties> properties;
    // A shape converted ahead, or the component made ahead for a cell.
    std::shared_ptr<void> prepared;
    // Null for a single element.
    std::shared_ptr<const Repetition> repetition;
    // A placement's index in its sink's batch, a draft's in its drafts.
    std::size_t index = 0;
};

// Records what a reader delivers. On the recording thread, what the real sink (`preparer`)
// lets readers do there is done: cells' components are made, shapes without repetition are
// converted and, as long as they convert cleanly, gathered in drafts of their cell, labels of
// final texts too; placements are gathered in one batch, their targets numbered by name.
class OasRecordingSink : public detail::EventSink {
public:
    using CellDraft = detail::EventSink::CellDraft;

    const detail::EventSink* preparer = nullptr;
    std::vector<OasRecordedEvent> events;
    PlacementBatch placements;
    // The origin of each placement, by its index in the batch.
    std::vector<ElementOrigin> placement_origins;
    std::vector<std::unique_ptr<CellDraft>> drafts;
    // Grows the recording thread's heap ahead of what an element takes there (its event,
    // converted shape, placement and target name), and of whatever else the run's reader is
    // about to allocate in numbers.
    HeapSteps heap;

    // Ends the draft in progress: an event adds it where it stands, unless it holds nothing.
    void close_draft();

    bool set_scale(const Rational&) override { return true; }
    std::uint64_t begin_cell(std::string name) override;
    bool add_polygon(std::uint64_t cell, bool is_box, Layer layer, std::vector<IntVector>& points,
                     const Repetition& repetition, const std::shared_ptr<Properties>& properties,
                     std::uint64_t source) override;
    bool add_circle(std::uint64_t cell, Layer layer, std::int64_t x, std::int64_t y, std::int64_t radius,
                    const Repetition& repetition, const std::shared_ptr<Properties>& properties,
                    std::uint64_t source) override;
    bool add_path(std::uint64_t cell, Layer layer, std::vector<IntVector>& points, std::int64_t width,
                  bool width_scales, std::int32_t path_type, std::int64_t begin_extension,
                  std::int64_t end_extension, const Repetition& repetition,
                  const std::shared_ptr<Properties>& properties, std::uint64_t source) override;
    bool add_label(std::uint64_t cell, Layer layer, std::vector<IntVector>& points, std::string text,
                   std::int32_t anchor, double rotation, double magnification, bool x_reflection,
                   const Repetition& repetition, const std::shared_ptr<Properties>& properties,
                   std::uint64_t source) override;
    bool add_placement(Placement& placement) override;
    void set_cell_properties(std::uint64_t, std::shared_ptr<Properties>&&) override {}
    void rename_cells(const std::unordered_map<std::string, std::string>&) override {}

private:
    detail::DraftInProgress draft;

    OasRecordedEvent& next(OasRecordedEvent::Kind kind);
    // The draft that takes the next element, null when the sink takes none.
    CellDraft* open_draft();
};

// Delivers one event that `recorded` holds to `sink` for `cell`; the event's names must be final
// already. The sink's element_origin is set to each element's before it is delivered, so on a
// failure it names the element that failed.
bool replay_oasis_event(detail::EventSink& sink, std::uint64_t cell, OasRecordedEvent& event,
                        OasRecordingSink& recorded);

// A top-level record the skim stepped over; for a CBLOCK, where its payload begins and its counts.
struct OasTopRecord {
    std::uint64_t position = 0;
    std::uint64_t id = 0;
    std::uint64_t payload = 0;
    std::uint64_t compressed = 0;
    std::uint64_t uncompressed = 0;
};

// Runs of cells (first byte, end byte), from `from` (a record boundary at the top level) on. A
// run begins at a top-level CELL record and holds whole cells, at least `run_bytes` of them
// unless a name record or END ends it; it ends at the next run's CELL record, or at that name
// record or END. Every top-level record of a run but its first is part of a cell, and the
// record at its end is one whose parse begins by closing the element before. With `records`,
// every top-level record stepped over is listed there, and `complete` says whether the skim
// framed them all up to END.
std::vector<std::pair<std::uint64_t, std::uint64_t>> skim_oasis_cells(const std::uint8_t* data, std::uint64_t size,
                                                                      std::uint64_t from, std::uint64_t run_bytes,
                                                                      std::vector<OasTopRecord>* records = nullptr,
                                                                      bool* complete = nullptr);

// One name table (CELLNAME, TEXTSTRING, PROPNAME or PROPSTRING) as the whole file defines it.
class OasEarlyTable {
public:
    const std::string* find(std::uint64_t reference) const {
        if (reference < dense.size()) return given[reference] ? &dense[reference] : nullptr;
        const auto found = sparse.find(reference);
        return found != sparse.end() ? &found->second : nullptr;
    }
    std::size_t size() const { return count; }

private:
    friend class OasNameScan;
    std::vector<std::string> dense;
    std::vector<char> given;
    std::unordered_map<std::uint64_t, std::string> sparse;
    std::size_t count = 0;
};

// Reads the four name tables of a file held whole in memory on threads of its own, so that
// names a file gives only after its cells are known before them. A table is given only when
// the file holds it whole in one place, the place its offset says, and every record of the
// file frames cleanly: then what the table holds is what a read from the first byte ends with,
// should that read succeed. Any doubt leaves the table out, and its names come late as ever.
class OasNameScan {
public:
    // Makes, on the scan's threads, what a reader will take of one CBLOCK that holds nothing but
    // CELLNAME records, their properties and padding, once the table of cell names is vouched
    // for: `block` is the block inflated, `position` the CBLOCK's first byte in the file and
    // `tables` the four tables as the scan gives them. Null: the reader parses the block itself.
    using Prepare = std::function<std::shared_ptr<void>(const std::vector<std::uint8_t>& block, std::uint64_t position,
                                                        const OasEarlyTable* const (&tables)[4])>;

    // The records from `from` (a record boundary at the top level) on; offsets[t] of the
    // tables in the order above (0: none).
    OasNameScan(const std::uint8_t* data, std::uint64_t size, std::uint64_t from, const std::uint64_t (&offsets)[4],
                unsigned threads, Prepare prepare = {});
    // The same, for records a skim from `from` listed already (`complete` as it said): the
    // scan's threads go straight to the blocks.
    OasNameScan(const std::uint8_t* data, std::uint64_t size, std::uint64_t from, const std::uint64_t (&offsets)[4],
                unsigned threads, std::vector<OasTopRecord>&& records, bool complete, Prepare prepare = {});
    ~OasNameScan();
    OasNameScan(const OasNameScan&) = delete;
    OasNameScan& operator=(const OasNameScan&) = delete;

    // Null while the scan runs, and for a table it could not vouch for.
    const OasEarlyTable* table(std::size_t t) const {
        return finished.load(std::memory_order_acquire) && usable[t] ? &tables[t] : nullptr;
    }
    bool done() const { return finished.load(std::memory_order_acquire); }
    // Waits for the scan (for tests and for the reader's end).
    void wait();
    // What `prepare` made of the block of cell names at `position`, once the scan is waited
    // for; null when it made nothing there.
    std::shared_ptr<void> prepared(std::uint64_t position) const;

private:
    struct NameRecord {
        std::uint8_t table = 0;
        bool implicit = true;
        std::uint64_t reference = 0;
        std::string text;
    };
    struct Block {
        bool ok = false;
        // Whether it holds any record but names of one table, properties and padding.
        bool mixed = false;
        std::vector<NameRecord> names;
        // The block inflated, kept when it holds cell names alone, for `prepare`.
        std::vector<std::uint8_t> kept;
    };

    const std::uint8_t* data;
    std::uint64_t size;
    std::uint64_t from;
    std::once_flag framed_once;
    // Whether the skim framed every record up to END (then the lists below hold them).
    bool framed = false;
    // Whether `records` came framed, and `complete` is what their skim said.
    bool given_records = false;
    bool given_complete = false;
    std::vector<OasTopRecord> records;
    std::uint64_t offsets[4];
    std::vector<std::size_t> block_of;
    std::vector<Block> blocks;
    std::vector<std::size_t> block_records;
    std::atomic<std::size_t> remaining{0};
    // Bytes of blocks kept for `prepare`, bounded so that a file of huge blocks is not held twice.
    std::atomic<std::uint64_t> kept_bytes{0};
    std::atomic<bool> finished{false};
    bool usable[4] = {};
    OasEarlyTable tables[4];
    std::function<void(std::size_t)> task;
    Prepare prepare;
    // The blocks `prepare` made something of, by position.
    std::vector<std::pair<std::uint64_t, std::shared_ptr<void>>> prepared_blocks;
    std::size_t pieces = 0;
    TaskPool pool;
    bool waited = false;

    void start();
    void frame();
    void scan_piece(std::size_t piece);
    void assemble();
    void prepare_blocks();
};

}  // namespace zolt::layout

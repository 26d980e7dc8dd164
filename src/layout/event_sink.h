#pragma once
// The contract between layout readers and whatever they fill: readers parse a file and hand
// its units, cells, elements and placements to an EventSink, one event at a time. Coordinates
// are in the file's own database unit; the sink scales them with the factor of set_scale.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base/error_handler.h"
#include "core/base/properties.h"
#include "core/geometry/vector.h"
#include "core/technology/layer.h"
#include "layout/values.h"

namespace zolt::layout {

// How an element or placement repeats. A GDSII array gives the total displacement to its last
// column and row, with the counts as divisors; OASIS gives exact steps with divisors 1.
struct Repetition {
    enum Kind : std::uint32_t { None = 0, Grid = 1, Explicit = 2 };
    std::uint32_t kind = None;
    std::uint32_t columns = 1;
    std::uint32_t rows = 1;
    IntVector column_step{0, 0};
    IntVector row_step{0, 0};
    std::uint32_t step_divisors[2] = {1, 1};
    // Grid only: the placement's rotation is a multiple of 90 degrees.
    std::uint8_t right_angle = 1;
    // Explicit only: displacement of every instance, the first at the element itself.
    std::vector<IntVector> displacements;
};

// How a path ends, numbered as GDSII's PATHTYPE: flush, round, extended by half the width, or
// extended by the begin and end extensions given with the path.
enum PathEnds : std::int32_t { PathFlush = 0, PathRound = 1, PathHalfWidth = 2, PathExtended = 4 };

struct Placement {
    enum RecordKind : std::uint32_t { GdsSref = 0, GdsAref = 1, OasisPlacement = 2 };
    std::uint64_t cell = 0;
    std::string target;
    IntVector origin{0, 0};
    Repetition repetition;
    double rotation = 0.0;
    double magnification = 1.0;
    std::uint8_t x_reflection = 0;
    std::uint32_t record_kind = GdsSref;
    std::shared_ptr<Properties> properties;
    std::uint64_t source = 0;
};

// Placements in chunks of `chunk_size` slots that never move: index i is slot i % chunk_size of
// chunk i / chunk_size, so a lookup is two loads. A chunk of many is one allocation (a growing
// vector would move them all and touch twice their memory). Placements made on another thread
// join as whole chunks (append), from the next chunk boundary on: the slots left free before
// it are indices that hold no placement.
class PlacementChunks {
public:
    static constexpr std::size_t chunk_size = 256;
    PlacementChunks() = default;
    PlacementChunks(const PlacementChunks&) = delete;
    PlacementChunks& operator=(const PlacementChunks&) = delete;
    PlacementChunks(PlacementChunks&& other) noexcept { swap(other); }
    PlacementChunks& operator=(PlacementChunks&& other) noexcept {
        if (this != &other) {
            clear();
            swap(other);
        }
        return *this;
    }
    ~PlacementChunks() { clear(); }
    // One past the last index in use (free slots included).
    std::size_t size() const { return count; }
    bool empty() const { return count == 0; }
    // How many placements are held.
    std::size_t held() const;
    Placement& operator[](std::size_t i) { return chunks[i / chunk_size].data[i % chunk_size]; }
    const Placement& operator[](std::size_t i) const { return chunks[i / chunk_size].data[i % chunk_size]; }
    // Index of the placement, in full chunks: what fills an index space on one thread.
    std::size_t push_back(Placement&& placement) { return put(std::move(placement), chunk_size); }
    // The same, with a new chunk starting small and doubling up to a full one: what a part of a
    // file collects, since most parts hold few placements.
    std::size_t push_back_growing(Placement&& placement) { return put(std::move(placement), first_growing); }
    // Where a new chunk of push_back_growing starts (up to a full one): a holder that calls fit
    // once it is filled starts full, so that its chunk is not copied at every doubling.
    void grow_from(std::size_t capacity) { first_growing = std::clamp<std::size_t>(capacity, 1, chunk_size); }
    // Takes every placement of `other` (left empty), its first at the returned index.
    std::size_t append(PlacementChunks&& other);
    // Gives back the slots the last chunk holds no placement in, once no more are added: chunks
    // that another holder takes whole keep their capacity as long as it keeps them.
    void fit();
    void swap(PlacementChunks& other) noexcept {
        chunks.swap(other.chunks);
        std::swap(count, other.count);
    }
    void clear();
    // Chunks by number (index i is in chunk i / chunk_size).
    std::size_t chunk_count() const { return chunks.size(); }
    // Frees chunk c and its placements once nothing reads them any more; its indices stay, as
    // slots that hold none. Chunks of different numbers may be freed side by side, while other
    // chunks are read.
    void release_chunk(std::size_t c);

private:
    struct Chunk {
        Placement* data = nullptr;
        std::uint32_t capacity = 0;
        std::uint32_t used = 0;
    };
    static Placement* allocate(std::size_t n) {
        return static_cast<Placement*>(::operator new(n * sizeof(Placement), std::align_val_t(alignof(Placement))));
    }
    static void release(Placement* data) { ::operator delete(data, std::align_val_t(alignof(Placement))); }
    std::size_t put(Placement&& placement, std::size_t first_capacity);
    std::vector<Chunk> chunks;
    std::size_t count = 0;
    std::size_t first_growing = 16;
};

// The placements of one part of a file, collected on the thread that parsed the part, with
// their targets numbered among the part's own distinct names; handed to a sink in one piece
// (EventSink::add_batch_placement) so that its thread only records where each one belongs.
class PlacementBatch {
public:
    static constexpr std::uint32_t no_number = UINT32_MAX;
    // Any thread that owns the batch. The number of a target name in `names`, adding it.
    std::uint32_t name_number(std::string&& name);
    // Adds the placement with its target's number (its `target` text is not read); its index.
    std::size_t add(Placement&& placement, std::uint32_t number) {
        const std::size_t k = placements.push_back_growing(std::move(placement));
        numbers.resize(k, no_number);
        numbers.push_back(number);
        return k;
    }
    // The same, numbering the placement's own target text (which it takes).
    std::size_t add(Placement&& placement) {
        const std::uint32_t number = name_number(std::move(placement.target));
        placement.target.clear();
        return add(std::move(placement), number);
    }
    std::size_t size() const { return placements.size(); }
    std::size_t held() const { return placements.held(); }
    Placement& operator[](std::size_t k) { return placements[k]; }
    std::uint32_t number(std::size_t k) const { return numbers[k]; }

    // Distinct target names by number, and the std::hash of each (taken where the batch was
    // made, so that the sink's thread need not). A reader that adds no more placements may still
    // change a name (one it can only resolve on its own thread) with set_name, until the first
    // placement of the batch reaches the sink.
    std::vector<std::string> names;
    std::vector<std::uint64_t> hashes;
    void set_name(std::uint32_t number, std::string name) {
        hashes[number] = std::hash<std::string>{}(name);
        names[number] = std::move(name);
    }

    // Kept by the sink that takes the batch: where it put the placements, and its own number
    // of each name (no_number until asked).
    std::uint64_t sink_base = UINT64_MAX;
    std::vector<std::uint32_t> sink_numbers;
    PlacementChunks placements;

private:
    std::vector<std::uint32_t> numbers;
    // Open addressing over `names`: each slot holds a number + 1 (0 when free), compared by its
    // hash first. One allocation for all names, where a node per name would grow the heap of the
    // thread that parses the part a few bytes at a time.
    std::vector<std::uint32_t> slots;
    std::uint32_t last = no_number;
};

// Where an element was read, in the terms of its reader's messages: the record that opens it and
// its byte in the file, and for a record inside a compressed block, the block's byte in the file
// and the record's byte in the block's decompressed data.
struct ElementOrigin {
    std::uint64_t record = 0;
    std::uint64_t position = 0;
    bool in_block = false;
    std::uint64_t block_position = 0;
    std::uint64_t block_offset = 0;
};

namespace detail {

// Every element operation answers true to go on; false means the sink refused the event and
// recorded an error (level 2), and the reader stops.
class EventSink {
public:
    // Texts in order of appearance, repeats allowed; report_warnings shows each once.
    std::vector<std::string> warnings;

    // A sink may convert an element only after later ones have arrived, and find its failure
    // then. So the reader names the element it delivers in `element_origin`, and gives in
    // `describe_element_failure` the way to put the handler's message in an element's context,
    // as it does for an element that fails at once. A sink that reports a deferred failure that
    // way sets `failure_described`, and the reader adds no context of its own.
    ElementOrigin element_origin;
    std::function<void(ErrorHandler&, const ElementOrigin&)> describe_element_failure;
    bool failure_described = false;

    virtual ~EventSink() = default;
    // Internal units (1e-5 micrometre) per file database unit.
    virtual bool set_scale(const Rational& scale) = 0;
    virtual std::uint64_t begin_cell(std::string name) = 0;
    // Closed polygon without the repeated closing vertex; the sink may take the points.
    virtual bool add_polygon(std::uint64_t cell, bool is_box, Layer layer, std::vector<IntVector>& points,
                             const Repetition& repetition, const std::shared_ptr<Properties>& properties,
                             std::uint64_t source) = 0;
    virtual bool add_circle(std::uint64_t cell, Layer layer, std::int64_t x, std::int64_t y,
                            std::int64_t radius, const Repetition& repetition,
                            const std::shared_ptr<Properties>& properties, std::uint64_t source) = 0;
    // path_type is one of PathEnds.
    virtual bool add_path(std::uint64_t cell, Layer layer, std::vector<IntVector>& points, std::int64_t width,
                          bool width_scales, std::int32_t path_type, std::int64_t begin_extension,
                          std::int64_t end_extension, const Repetition& repetition,
                          const std::shared_ptr<Properties>& properties, std::uint64_t source) = 0;
    // anchor = vertical * 4 + horizontal (vertical 0 top, 1 middle, 2 bottom).
    virtual bool add_label(std::uint64_t cell, Layer layer, std::vector<IntVector>& points, std::string text,
                           std::int32_t anchor, double rotation, double magnification, bool x_reflection,
                           const Repetition& repetition, const std::shared_ptr<Properties>& properties,
                           std::uint64_t source) = 0;
    virtual bool add_placement(Placement& placement) = 0;
    virtual void set_cell_properties(std::uint64_t cell, std::shared_ptr<Properties>&& properties) = 0;
    virtual void rename_cells(const std::unordered_map<std::string, std::string>& renames) = 0;
    virtual bool has_dependency_cycle() const { return false; }

    // A sink may split a polygon's conversion in two, so that readers can do the costly part on
    // other threads: prepare_polygon reads only what set_scale and the sink's construction fixed
    // and may run on any thread; commit_polygon, on the reader's thread and in file order, adds
    // the result (or records its failure) as add_polygon with a single repetition would.
    virtual bool prepares_polygons() const { return false; }
    virtual std::shared_ptr<void> prepare_polygon(bool is_box, Layer layer, std::vector<IntVector>& points,
                                                  const std::shared_ptr<Properties>& properties) const {
        (void)is_box, (void)layer, (void)points, (void)properties;
        return nullptr;
    }
    virtual bool commit_polygon(std::uint64_t cell, std::shared_ptr<void>& prepared) {
        (void)cell, (void)prepared;
        return false;
    }
    // A sink that keeps the memory of an import bounded (whatever the file's size) asks readers
    // not to hold parts of the file parsed ahead of it.
    virtual bool bounded_memory() const { return false; }

    // The same for a path with a single repetition.
    virtual bool prepares_paths() const { return false; }
    virtual std::shared_ptr<void> prepare_path(Layer layer, std::vector<IntVector>& points, std::int64_t width,
                                               bool width_scales, std::int32_t path_type,
                                               std::int64_t begin_extension, std::int64_t end_extension,
                                               const std::shared_ptr<Properties>& properties) const {
        (void)layer, (void)points, (void)width, (void)width_scales, (void)path_type, (void)begin_extension,
            (void)end_extension, (void)properties;
        return nullptr;
    }
    virtual bool commit_path(std::uint64_t cell, std::shared_ptr<void>& prepared) {
        (void)cell, (void)prepared;
        return false;
    }

    // A reader that knows about how many cells follow (at most `count`, from the file's own
    // framing, so never more than its bytes allow) says so before the first: the sink may make
    // room for them in one step. Any thread that delivers events, before it delivers them.
    virtual void expect_cells(std::uint64_t count) { (void)count; }

    // Work a reader does on its other threads, taken here on the reader's thread. Every call
    // below has a fallback through the calls above, so a sink needs none of them; a sink that
    // takes the work does what the fallback would, at less cost on the reader's thread.
    //
    // prepare_cell may run on any thread (it reads only what the sink's construction fixed);
    // its result goes to begin_prepared_cell, which stands for begin_cell on the reader's
    // thread, in file order (naming and renaming of duplicates happen there). Null is allowed.
    virtual std::shared_ptr<void> prepare_cell() const { return nullptr; }
    virtual std::uint64_t begin_prepared_cell(std::string name, std::shared_ptr<void>& prepared) {
        prepared.reset();
        return begin_cell(std::move(name));
    }
    // The same for a cell whose name is known where it is made: the sink may give the cell that
    // name there. begin_named_cell stands for begin_prepared_cell given that very name and the
    // token of prepare_named_cell (or null); only renaming a duplicate is then left to its thread.
    virtual std::shared_ptr<void> prepare_named_cell(const std::string& name) const {
        (void)name;
        return prepare_cell();
    }
    virtual std::uint64_t begin_named_cell(std::string name, std::shared_ptr<void>& prepared) {
        return begin_prepared_cell(std::move(name), prepared);
    }

    // Placement k of a batch, as add_placement(placement of `cell`) would take it; on the
    // reader's thread in file order. Each placement of a batch is given at most once; the
    // sink may take the whole batch at the first call (so the reader keeps it, unchanged,
    // until the sink is done or the read ends, and frees it wherever it likes).
    virtual bool add_batch_placement(std::uint64_t cell, PlacementBatch& batch, std::size_t k) {
        Placement& placement = batch[k];
        placement.cell = cell;
        placement.target = batch.names[batch.number(k)];
        return add_placement(placement);
    }
    // Placements first .. first + count - 1 of a batch, in order, as add_batch_placement takes
    // them one at a time, element_origin set to origins[k] before placement k.
    virtual bool add_batch_placements(std::uint64_t cell, PlacementBatch& batch, std::size_t first,
                                      std::size_t count, const std::vector<ElementOrigin>& origins) {
        for (std::size_t k = first; k < first + count; ++k) {
            element_origin = origins[k];
            if (!add_batch_placement(cell, batch, k)) return false;
        }
        return true;
    }

    // Elements of one cell converted on any thread into a draft, in order, that joins the cell
    // later on the reader's thread (add_draft, in file order, adding after what the cell holds).
    // make_draft may return null: the sink takes no drafts. A draft_ call answers true when the
    // element is in the draft (what it was given may be taken) and false when the draft does not
    // take it (a failed conversion, one with a warning, a kind it does not draft): then nothing
    // was taken, and the reader delivers the element the usual way, in order, after adding the
    // draft so far; the element then fails or warns as it would have. Calls on one draft come
    // from one thread at a time.
    class CellDraft {
    public:
        virtual ~CellDraft() = default;
        virtual bool empty() const = 0;
        // Whether the draft (from make_cell_draft) holds its elements in the cell made ahead
        // itself: adding it to that cell does nothing, so a reader may leave that call out.
        virtual bool fills_cell() const { return false; }
    };
    virtual std::unique_ptr<CellDraft> make_draft() const { return nullptr; }
    // A draft of the first elements of the cell that `prepared_cell` (from prepare_cell) will
    // begin: the sink may put them into that cell itself, so that adding the draft costs its
    // thread nothing. The draft is added (if at all) after begin_prepared_cell took the token,
    // to the cell it began, and before any other element of that cell.
    virtual std::unique_ptr<CellDraft> make_cell_draft(const std::shared_ptr<void>& prepared_cell) const {
        (void)prepared_cell;
        return make_draft();
    }
    // `prepared` comes from prepare_polygon or prepare_path.
    virtual bool draft_polygon(CellDraft& draft, std::shared_ptr<void>& prepared) const {
        (void)draft, (void)prepared;
        return false;
    }
    virtual bool draft_path(CellDraft& draft, std::shared_ptr<void>& prepared) const {
        (void)draft, (void)prepared;
        return false;
    }
    // A circle of a single repetition (centre and radius as add_circle takes them).
    virtual bool draft_circle(CellDraft& draft, Layer layer, std::int64_t x, std::int64_t y, std::int64_t radius,
                              const std::shared_ptr<Properties>& properties) const {
        (void)draft, (void)layer, (void)x, (void)y, (void)radius, (void)properties;
        return false;
    }
    // A label of a single repetition.
    virtual bool draft_label(CellDraft& draft, Layer layer, std::vector<IntVector>& points, std::string& text,
                             std::int32_t anchor, double rotation, double magnification, bool x_reflection,
                             const std::shared_ptr<Properties>& properties) const {
        (void)draft, (void)layer, (void)points, (void)text, (void)anchor, (void)rotation, (void)magnification,
            (void)x_reflection, (void)properties;
        return false;
    }
    virtual void add_draft(std::uint64_t cell, CellDraft& draft) { (void)cell, (void)draft; }

    // One warning listing each distinct text once, unless the handler holds anything already.
    void report_warnings(ErrorHandler& error) const;
};

// The draft a recording sink fills on a worker, ended by any element delivered another way and
// by a new cell. The first elements of a cell begun in the same stretch go straight into the
// component made ahead for it; a draft into a component is never taken up again, as what the
// cell gets after it comes after what that component holds.
class DraftInProgress {
public:
    // The cell begun last, with the component made ahead for it (null when none was made).
    void cell_begun(std::shared_ptr<void> component) { cell_made = std::move(component); }
    // The draft that takes the next element, null when `preparer` (null: none) takes none.
    EventSink::CellDraft* open(const EventSink* preparer) {
        if (!draft && !no_drafts && preparer) {
            into_cell = cell_made != nullptr;
            draft = cell_made ? preparer->make_cell_draft(cell_made) : preparer->make_draft();
            no_drafts = !draft;
        }
        cell_made.reset();
        return draft.get();
    }
    // Ends the draft so far: a draft whose elements must still join their cell on the reader's
    // thread, or null when there is none (a draft whose elements sit in the cell made ahead
    // needs no event at all).
    std::unique_ptr<EventSink::CellDraft> close() {
        cell_made.reset();
        if (!draft) return nullptr;
        const bool into = into_cell;
        into_cell = false;
        if (into && (draft->empty() || draft->fills_cell())) {
            draft.reset();
            return nullptr;
        }
        // An empty draft of its own waits for the next element.
        if (draft->empty()) return nullptr;
        return std::move(draft);
    }

private:
    std::unique_ptr<EventSink::CellDraft> draft;
    bool into_cell = false;
    bool no_drafts = false;
    std::shared_ptr<void> cell_made;
};

}  // namespace detail

// The empty repetition of a single element.
inline const Repetition& single_repetition() {
    static const Repetition none;
    return none;
}

}  // namespace zolt::layout

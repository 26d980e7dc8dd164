#pragma once
// The strict OASIS reader: reads one file front to back, compressed blocks included, checks
// every rule it can test and delivers the layout into an event sink. Elements reach the sink
// one record late, with the properties that followed them; names that are defined only later
// in the file travel as placeholders and are fixed through one rename map at the end.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/base/error_handler.h"
#include "core/base/properties.h"
#include "layout/event_sink.h"
#include "layout/oasis/oasis_ahead.h"
#include "layout/oasis/oasis_cells.h"
#include "layout/oasis/oasis_element_queue.h"
#include "layout/oasis/oasis_inputs.h"
#include "layout/oasis/oasis_values.h"

namespace zolt {
class DeferredRelease;
}

namespace zolt::layout {

// A name table takes its references either all implicitly (numbered in order) or all explicitly;
// its first record decides which.
enum class OasTableMode : std::uint8_t { unset, implicit_references, explicit_references };

struct OasNameTable {
    std::string name;
    bool unique_values = true;
    OasTableMode mode = OasTableMode::unset;
    std::uint64_t count = 0;
    std::unordered_map<std::uint64_t, std::string> entries;
    std::unordered_map<std::string, std::uint64_t> references;
    std::unordered_map<std::uint64_t, std::string> placeholders;
    // The name oas_placeholder_name gave for each small reference (null when not asked yet):
    // once given it never changes, and files ask for one reference many times.
    std::vector<const std::string*> answers;
    // Names the whole file gives, known before the records that give them (null: none yet).
    const OasEarlyTable* early = nullptr;
    // While names may come early: each reference a placeholder was given for, or would have
    // been had its name not been known, in the order asked (repeats allowed).
    bool logs_uses = false;
    std::vector<std::uint64_t> late_uses;
    // Whether the entries of this implicit table are those read ahead (entries then holds
    // only those that read otherwise).
    bool answered_ahead = false;

    // The name the table's records gave `reference` so far, null if none.
    const std::string* known(std::uint64_t reference) const {
        const auto entry = entries.find(reference);
        if (entry != entries.end()) return &entry->second;
        return answered_ahead && reference < count ? early->find(reference) : nullptr;
    }

    bool add_entry(bool implicit, std::uint64_t reference, const std::string& text,
                   std::unordered_map<std::string, std::string>& rename_map, ErrorHandler& error);
};

std::string oas_placeholder_name(OasNameTable& table, std::uint64_t reference, std::uint64_t& serial);

// The entries of each property bag in the order they came, kept beside the bags so that late
// names can be put in them at the end. A bag takes all its entries before the next bag takes
// any, so a bag is looked up only against the last one.
class OasPropertyEntries {
public:
    using Entries = std::vector<std::pair<std::string, PropertyValue>>;

    Entries& operator[](const Properties* bag);
    void append(const Properties* bag, Entries&& entries) { bags.emplace_back(bag, std::move(entries)); }
    // Matches the entries to `order`, the bags in the order they were made; then at(i) holds
    // the entries of order[i] (of every place it took them, should a file break the rule).
    void line_up(const std::vector<std::shared_ptr<Properties>>& order);
    Entries& at(std::size_t i) { return bags[slot_of.empty() ? i : slot_of[i]].second; }
    void reserve(std::size_t count) { bags.reserve(count); }
    void clear();

private:
    std::vector<std::pair<const Properties*, Entries>> bags;
    std::vector<std::size_t> slot_of;
};

struct OasModalState {
    bool xy_mode_defined = false;
    bool xy_absolute = true;
    std::int64_t placement_x = 0, placement_y = 0;
    std::int64_t text_x = 0, text_y = 0;
    std::int64_t geometry_x = 0, geometry_y = 0;
    std::optional<std::string> placement_cell;
    // The cell reference that placement_cell was taken from, none when it came as a name.
    std::optional<std::uint64_t> placement_cell_reference;
    std::optional<std::string> text_string;
    std::optional<std::uint32_t> layer, datatype, textlayer, texttype;
    std::optional<std::uint64_t> geometry_w, geometry_h;
    std::optional<std::vector<IntVector>> polygon_point_list, path_point_list;
    std::optional<std::uint64_t> path_halfwidth;
    std::optional<std::int64_t> path_start_extension, path_end_extension;
    std::optional<std::uint64_t> ctrapezoid_type;
    std::optional<std::uint64_t> circle_radius;
    std::shared_ptr<const Repetition> repetition;
    std::optional<std::string> last_property_name;
    std::optional<std::vector<PropertyScalar>> last_value_list;
};

class OasReader {
public:
    using Attach = std::function<bool(std::shared_ptr<Properties>)>;

    OasReader(std::string path, InputStream& file, std::shared_ptr<Properties>& library_properties,
              detail::EventSink& sink, ErrorHandler& error);
    ~OasReader();
    OasReader(const OasReader&) = delete;
    OasReader& operator=(const OasReader&) = delete;

    bool parse_start();
    // CBLOCKs are then inflated on `threads` threads ahead of the parser, out of `data`, which
    // must be the whole file that the reader's input starts at.
    void inflate_ahead(const std::uint8_t* data, std::uint64_t size, unsigned threads, std::uint64_t window_bytes);
    bool inflated_ahead() const { return ahead && ahead->handed_out(); }
    // Runs of cells of at least `run_bytes` are then parsed side by side on the same threads.
    void parse_cells_ahead(std::uint64_t run_bytes) { cell_run_bytes = run_bytes; }
    // True once a run of cells parsed elsewhere was replayed.
    bool cells_parsed_ahead() const { return runs_taken != 0; }
    // What the read leaves behind at its end is then freed on threads of `release` (which must
    // outlive the reader), if not null.
    void release_through(DeferredRelease* release) { deferred_release = release; }
    // The validation sums are then taken at END from `data`, the whole file that the reader's
    // input starts at, rather than from every byte as it passes.
    void sum_at_end(const std::uint8_t* data, std::uint64_t size);

private:
    struct PropertyTarget {
        bool valid = false;
        OasRecordContext context;
        std::shared_ptr<Properties> properties;
        Attach attach;
    };
    struct CellEntry {
        std::uint64_t cell = 0;
        std::string name;
        std::shared_ptr<Properties> properties;
        std::uint64_t sequence = 0;
    };
    struct CellNameEntry {
        std::string name;
        std::shared_ptr<Properties> properties;
        std::uint64_t sequence = 0;
    };

    // A name a run of cells asked for by number (or a property string by its text): the
    // reader the run is replayed into resolves it as it would have, in the same order.
    // Runs ask names by the hundred and keep them until they are replayed: a request is small,
    // and the rare text of a property string is kept beside them.
    struct NameRequest {
        // Table 4 (a property string by its text): the text's index in request_texts.
        std::uint64_t reference = 0;
        std::uint8_t table = 0;
        // The run took the name from the names known early: the request only says where the
        // reader would have asked for it.
        bool early = false;
    };
    struct CellRun;
    class CellRuns;
    // A CELLNAME record of a block of cell names parsed on the name scan's threads.
    struct TableRecord {
        bool implicit = true;
        std::uint64_t reference = 0;
        std::uint64_t offset = 0;
    };
    struct TableBlock;

    OasPhysicalInput physical_input;
    std::string path;
    std::shared_ptr<Properties>* library_properties;
    detail::EventSink* sink;
    ErrorHandler* error;
    Rational scale;
    OasModalState modal;
    PropertyTarget property_target;
    OasRecordContext end_context;
    OasNameTable cellnames{"CELLNAME", true}, textstrings{"TEXTSTRING", true}, propnames{"PROPNAME", true},
        propstrings{"PROPSTRING", false}, xnames{"XNAME", false};
    std::unordered_map<std::string, std::string> rename_map;
    std::unordered_map<std::string, std::string> property_string_names;
    std::vector<CellEntry> cells;
    std::vector<CellNameEntry> cellname_properties;
    std::vector<std::shared_ptr<Properties>> property_bags;
    OasPropertyEntries property_entries;
    std::vector<std::pair<std::uint64_t, std::uint8_t>> propstring_uses;
    // The name of each PROPSTRING reference that the table defined already (null for the others),
    // held by property_string_names: elements name the same few strings again and again.
    std::vector<const std::string*> propstring_names;
    std::uint64_t table_offsets[6][2] = {};
    std::uint64_t placeholder_serial = 0;
    std::uint64_t string_bytes = 0;
    std::uint64_t property_count = 0;
    std::uint64_t property_value_count = 0;
    std::uint64_t cblock_bytes = 0;
    // The record being read and the shape records read (RECTANGLE to CIRCLE) before it, for the
    // message of a read that ran out of memory.
    OasRecordContext reading{};
    std::uint64_t shapes_read = 0;
    std::uint64_t cell_sequence = 0;
    std::uint64_t current_cell = 0;
    bool in_cell = false;
    bool tables_in_end = false;
    bool end_seen = false;
    std::uint64_t ignored_name_metadata = 0;
    const std::uint8_t* whole_data = nullptr;
    std::uint64_t whole_size = 0;
    const std::uint8_t* summed_data = nullptr;
    std::uint64_t summed_size = 0;
    unsigned ahead_threads = 1;
    std::uint64_t ahead_window_bytes = 0;
    std::unique_ptr<OasCblockAhead> ahead;
    // A reader that parses one run of cells for another: it stops at `run_stop`, and refuses
    // whatever needs the state of the file before the run (name records, END).
    bool run_mode = false;
    bool run_done = false;
    std::uint64_t run_stop = 0;
    std::vector<NameRequest> name_requests;
    std::vector<std::string> request_texts;
    // The heap steps of the run's recording thread, for what the run's reader allocates there.
    HeapSteps* run_heap = nullptr;
    std::uint64_t cell_run_bytes = 0;
    bool cells_planned = false;
    // Off when runs of cells hold most of the file: their workers inflate their own blocks.
    bool blocks_ahead = true;
    std::uint64_t runs_taken = 0;
    // The name tables read ahead, and whether their names were put in the tables yet. Runs of
    // cells read them, so they outlive the runs.
    std::unique_ptr<OasNameScan> name_scan;
    bool early_installed = false;
    std::unique_ptr<CellRuns> cell_runs;
    DeferredRelease* deferred_release = nullptr;
    // The early names of the four tables for a run's reader (null: ask the reader).
    const OasEarlyTable* run_early[4] = {};
    // A run's reader that parses a block of cell names for another: it takes CELLNAME records,
    // their properties and padding, and notes each CELLNAME record in table_records.
    bool table_mode = false;
    std::vector<TableRecord> table_records;

    bool report_record_error(const OasRecordContext& context);
    bool record_error(const OasRecordContext& context, std::string_view message);
    void reset_modal_variables(bool xy_mode_defined);
    bool flush_pending_properties();
    bool set_property_target(const OasRecordContext& context, Attach attach);

    bool read_uint32(InputStream& input, std::uint32_t& value, std::string_view what);
    bool read_string(InputStream& input, char kind, std::string& value, std::string_view what);
    bool read_xy(InputStream& input, std::uint8_t info, std::uint8_t x_mask, std::uint8_t y_mask, std::int64_t& x,
                 std::int64_t& y);
    bool read_table_offsets(InputStream& input, const OasRecordContext& context);
    bool read_layer_datatype(InputStream& input, std::uint8_t info);
    bool read_repetition_if(InputStream& input, bool present, std::shared_ptr<const Repetition>& repetition);

    // Elements wait in the queue for the sink while the records after them are decoded, when
    // the sink prepares shapes and the read has threads to spare.
    std::unique_ptr<OasElementQueue> element_queue;
    bool element_queue_checked = false;
    // Set while an element record closes the one before it: that one may wait in the queue.
    bool element_flush = false;
    // The point list being read, swapped with the modal one once it is whole.
    std::vector<IntVector> point_scratch;
    // A modal point list that is, for now, only its bytes: shapes the queue takes decode it on
    // the pool; the reader decodes it itself only where it needs the points.
    struct HeldPointList {
        bool deferred = false;
        std::uint64_t position = 0;
        std::uint64_t points = 0;
        std::vector<std::uint8_t> bytes;
    };
    HeldPointList held_polygon_list, held_path_list;
    // Reads a point list into the modal one (or its bytes, when its shape may go to the queue).
    bool read_point_list(InputStream& input, bool polygon);
    // The modal list decoded, if it was held as bytes; false with its error.
    bool decode_held_list(bool polygon);
    // Queues a polygon's or path's element, its points still the modal list's bytes when `deferred`.
    bool hold_shape(const OasRecordContext& context, OasQueuedElement& element, bool polygon, bool deferred,
                    std::uint64_t count);
    // The points of a shape the reader delivers itself, out of the queue's slot (when there is
    // one) and the modal list held as bytes; false with its error.
    bool take_shape_points(bool polygon, bool deferred, OasQueuedElement* slot, std::vector<IntVector>& own);
    std::uint64_t modal_list_points(bool polygon) const;
    // Reports the error held for the record, unless its point list (held as bytes) or, when
    // `moved`, the list moved to the record's position fails first, as it does on one thread.
    bool list_error_first(const OasRecordContext& context, bool polygon, bool moved);
    // The queue's slot for the record's element, or null when elements are not queued (or, for
    // a `shape`, when the sink prepares none).
    OasQueuedElement* queue_slot(bool shape);
    bool queues_elements();
    bool flush_into_queue();
    // Closes the element before and makes `element` the one that takes the next properties.
    bool hold_element(const OasRecordContext& context, OasQueuedElement& element,
                      const HeldPointList* list = nullptr);
    // Once the read failed: the elements queued before the failure join the sink, and the
    // first of them that fails takes the failure's place.
    void settle_elements_after_failure();
    // The records of the file from the reader's input, the same for an exception.
    bool parse_records_in_order();

    bool parse_records(InputStream& input, bool in_cblock, std::uint64_t cblock_position);
    bool parse_cblock(InputStream& input, const OasRecordContext& context);
    // What a reader of the block of cell names in `block` (at `position`) leaves behind, made
    // with the names of `tables` on a thread of the name scan; null when the block reads
    // otherwise than by those names alone (this reader then parses it).
    std::shared_ptr<void> prepare_table_block(const std::vector<std::uint8_t>& block, std::uint64_t position,
                                              const OasEarlyTable* const (&tables)[4]) const;
    // Takes the block of cell names at `context` (its payload of `compressed` bytes next in the
    // input) as the name scan prepared it, when the names it was made with are the ones this
    // read gives; `taken` says whether it was, and false is the block's first failure.
    bool take_table_block(const OasRecordContext& context, std::uint64_t compressed, bool& taken);
    bool parse_end(InputStream& input, const OasRecordContext& context);
    bool finish();
    bool parse_cell(InputStream& input, const OasRecordContext& context);
    bool parse_placement(InputStream& input, const OasRecordContext& context);
    bool parse_text(InputStream& input, const OasRecordContext& context);
    bool parse_rectangle(InputStream& input, const OasRecordContext& context);
    bool parse_polygon(InputStream& input, const OasRecordContext& context);
    bool parse_path(InputStream& input, const OasRecordContext& context);
    bool parse_trapezoid(InputStream& input, const OasRecordContext& context);
    bool parse_ctrapezoid(InputStream& input, const OasRecordContext& context);
    bool parse_circle(InputStream& input, const OasRecordContext& context);
    bool parse_name(InputStream& input, const OasRecordContext& context);
    bool parse_property(InputStream& input, const OasRecordContext& context);
    // Keeps what the end of the read needs of an entry that `bag` (the target's, just made when
    // `fresh`) takes next.
    void keep_property_entry(const std::shared_ptr<Properties>& bag, bool fresh, const std::string& name,
                             const PropertyValue& value);
    bool read_property_value(InputStream& input, PropertyScalar& value);
    bool read_layername_interval(InputStream& input);
    bool deliver_polygon(const OasRecordContext& context, bool is_box, std::vector<IntVector> ring,
                         std::shared_ptr<const Repetition> repetition);
    std::string property_string_name(const std::string& text);
    // The same, held by the reader's map of property strings, or `text` itself when the text
    // is its own name.
    const std::string& property_string_in(const std::string& text);
    std::string table_name(OasNameTable& table, std::uint64_t reference);
    // Calls work(first, last) over pieces of [0, count) that touch nothing in common, on the
    // pool of the cell runs when there is one.
    void spread_work(std::size_t count, const std::function<void(std::size_t, std::size_t)>& work);
    // Frees `garbage` on the pool of the cell runs (there must be one) while the reader goes on.
    void discard_on_pool(std::shared_ptr<void> garbage);
    // Waits for the runs of cells still parsed (for nothing, by now) to stop.
    void settle_cell_runs();
    // The runs of cells, their pool and the runs not freed yet, to be freed elsewhere.
    std::shared_ptr<void> take_cell_runs();
    void plan_cell_runs(std::uint64_t from);
    // Puts the names read ahead in the tables, once the scan is done.
    void install_early_names();
    // Where the file says its tables are (CELLNAME, TEXTSTRING, PROPNAME, PROPSTRING), read
    // from END for a file that keeps them there; false when END does not read so.
    bool peek_table_offsets(std::uint64_t (&offsets)[4]) const;
    // Replays the run that begins at `start` when one was parsed there and holds; `taken` says
    // whether it was, and false is the first failure of its replay.
    bool take_cell_run(std::uint64_t start, bool& taken);
    // Moves the physical input `count` bytes on (the bytes of a run replayed), as reading them
    // would; false with its error.
    bool pass_run_bytes(std::uint64_t count);
    // The file in memory, which the physical input reads from once it skipped bytes.
    std::unique_ptr<MemoryInputStream> skip_source;
    void parse_cell_run(CellRun& run, const detail::EventSink& real_sink) const;
};

// Reads an OASIS file from `file` (positioned at its first byte) into `sink`; what the reader
// leaves at the end goes to `release`, when given, to be freed on other threads.
bool read_oasis_stream(const std::string& path, InputStream& file, detail::EventSink& sink,
                       std::shared_ptr<Properties>& library_properties, ErrorHandler& error,
                       DeferredRelease* release = nullptr);
// The same with CBLOCKs inflated on `threads` threads (1: all on this one) in windows of at
// most `window_bytes` decompressed bytes, and runs of cells of at least `run_bytes` parsed on
// them, when the file is held whole in memory.
bool read_oasis_parallel(const std::string& path, InputStream& file, detail::EventSink& sink,
                         std::shared_ptr<Properties>& library_properties, ErrorHandler& error, unsigned threads,
                         std::uint64_t window_bytes, std::uint64_t run_bytes = oasis_cell_run_bytes,
                         DeferredRelease* release = nullptr);

}  // namespace zolt::layout

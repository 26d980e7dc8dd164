#include "layout/gds/gds_reader.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>

#include "core/base/config.h"
#include "core/base/heap_steps.h"
#include "core/base/interrupt.h"
#include "core/base/task_pool.h"
#include "layout/gds/gds_records.h"
#include "layout/record_diagnostics.h"

namespace zolt::layout {

namespace {

constexpr std::uint64_t max_element_points = 1u << 24;

inline std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline std::uint64_t be64(const std::uint8_t* p) {
    return (std::uint64_t{be32(p)} << 32) | be32(p + 4);
}

// Records that the reader accepts, counts and otherwise ignores.
bool is_tallied(unsigned type) {
    return type == GdsSpacing || (type >= GdsUinteger && type <= GdsFonts) ||
           (type >= GdsGenerations && type <= GdsLinkkeys) || type == GdsPlex ||
           (type >= GdsTapenum && type <= GdsLibsecur);
}

bool is_element_start(unsigned type) {
    return type == GdsBoundary || type == GdsPath || type == GdsSref || type == GdsAref ||
           type == GdsText || type == GdsTextnode || type == GdsNode || type == GdsBox;
}

// Writers pad strings to an even length, some with more than one NUL (a two-letter name as
// "BB\0\0"): every trailing NUL is padding, or the name would not round-trip to a format that
// refuses control characters in names.
std::size_t unpadded_size(const GdsRecord& record) {
    std::size_t n = record.payload.size();
    while (n > 0 && record.payload[n - 1] == 0) --n;
    return n;
}

std::string record_text(const GdsRecord& record) {
    return std::string(reinterpret_cast<const char*>(record.payload.data()), unpadded_size(record));
}

// Nearest double of a rational whose denominator is a power of two (every decoded GDSII real).
double rational_to_double(const Rational& value) {
    const BigInt& d = value.denominator;
    if ((d & (d - 1)) == 0) {
        const int shift = static_cast<int>(boost::multiprecision::msb(d));
        return std::ldexp(static_cast<double>(value.numerator), -shift);
    }
    return value.to_double();
}

struct Element {
    unsigned kind = 0;
    unsigned opening_type = 0;
    std::uint64_t opening_position = 0;
    std::uint32_t layer = 0;
    bool layer_seen = false;
    std::uint32_t type_value = 0;
    bool type_seen = false;
    std::uint64_t width = 0;
    bool width_scales = true;
    bool width_seen = false;
    std::int32_t path_type = 0;
    bool path_type_seen = false;
    std::int64_t begin_extension = 0;
    std::int64_t end_extension = 0;
    bool begin_seen = false;
    bool end_seen = false;
    std::vector<IntVector> points;
    bool xy_seen = false;
    bool xy_closed = false;
    std::uint32_t columns = 0;
    std::uint32_t rows = 0;
    bool colrow_seen = false;
    std::string target;
    bool sname_seen = false;
    std::string text;
    bool string_seen = false;
    std::int32_t anchor = 0;
    bool presentation_seen = false;
    bool x_reflection = false;
    bool strans_seen = false;
    double magnification = 1.0;
    bool mag_seen = false;
    double rotation = 0.0;
    bool angle_seen = false;
    std::uint16_t pending_attribute = 0;
    bool propattr_pending = false;
    std::vector<std::pair<std::uint64_t, std::string>> property_pairs;

    // Defaults again, keeping the point storage.
    void reset(unsigned new_kind, unsigned type, std::uint64_t position) {
        std::vector<IntVector> keep = std::move(points);
        keep.clear();
        *this = Element{};
        points = std::move(keep);
        kind = new_kind;
        opening_type = type;
        opening_position = position;
    }

    unsigned own_type_record() const {
        switch (kind) {
            case GdsBox: return GdsBoxtype;
            case GdsText: return GdsTexttype;
            case GdsNode:
            case GdsTextnode: return GdsNodetype;
            default: return GdsDatatype;
        }
    }
};

// Events of one part of a file, kept in order so that they reach the real sink in file order
// after the part was parsed on another thread. Polygons and paths are converted here as far as
// the real sink allows without its state. An event is small: what only some kinds carry lives
// beside the events, in the part's own arrays, so the replay walks a compact array and a part
// is freed without one free per event.
struct RecordedEvent {
    enum Kind : std::uint8_t { BeginCell, Polygon, PreparedPolygon, Path, PreparedPath, Label, Place, Warning, Draft };
    Kind kind = Warning;
    // The opening record and its byte: all that an element's origin holds in a GDSII file.
    std::uint32_t record = 0;
    std::uint64_t position = 0;
    // Into the part's texts (cells, warnings), placements, elements or drafts, by kind.
    std::size_t index = 0;
    // A converted element, or a cell's component made ahead.
    std::shared_ptr<void> prepared;

    ElementOrigin origin() const { return ElementOrigin{record, position}; }
};

// Elements converted on the workers are many small allocations; the heap is grown ahead of
// them about 64 events at a time.
constexpr std::size_t heap_step_events = 64;

// An element the sink does not prepare, as the reader delivered it.
struct RecordedElement {
    bool flag = false;
    Layer layer;
    std::int32_t code = 0;
    std::int64_t width = 0;
    std::int64_t begin_extension = 0;
    std::int64_t end_extension = 0;
    double rotation = 0.0;
    double magnification = 1.0;
    std::uint64_t source = 0;
    std::vector<IntVector> points;
    std::string text;
    std::shared_ptr<Properties> properties;
};

class RecordingSink : public detail::EventSink {
public:
    const detail::EventSink* preparer = nullptr;
    std::vector<RecordedEvent> events;
    std::vector<std::string> texts;
    PlacementBatch placements;
    std::vector<RecordedElement> elements;
    // Runs of converted elements of one cell, each replayed as one event.
    std::vector<std::unique_ptr<CellDraft>> drafts;

    RecordedEvent& next(RecordedEvent::Kind kind, std::size_t index = 0) {
        grow_heap_in_steps();
        RecordedEvent& event = events.emplace_back();
        event.kind = kind;
        event.record = static_cast<std::uint32_t>(element_origin.record);
        event.position = element_origin.position;
        event.index = index;
        return event;
    }
    void text_event(RecordedEvent::Kind kind, std::string text) {
        texts.push_back(std::move(text));
        next(kind, texts.size() - 1);
    }
    RecordedElement& element_event(RecordedEvent::Kind kind) {
        close_draft();
        RecordedElement& element = elements.emplace_back();
        next(kind, elements.size() - 1);
        return element;
    }
    void close_draft() {
        if (std::unique_ptr<CellDraft> ended = draft.close()) {
            drafts.push_back(std::move(ended));
            next(RecordedEvent::Draft, drafts.size() - 1);
        }
    }
    CellDraft* open_draft() { return draft.open(preparer); }
    // Elements the draft took are counted as events are, for the steps of the heap.
    void drafted() { grow_heap_in_steps(); }

    // Units come before every structure, and parts start at a structure or inside one.
    bool set_scale(const Rational&) override { return true; }
    std::uint64_t begin_cell(std::string name) override {
        close_draft();
        std::shared_ptr<void> component = preparer ? preparer->prepare_named_cell(name) : nullptr;
        text_event(RecordedEvent::BeginCell, std::move(name));
        draft.cell_begun(component);
        events.back().prepared = std::move(component);
        return 0;
    }
    bool add_polygon(std::uint64_t, bool is_box, Layer layer, std::vector<IntVector>& points,
                     const Repetition& repetition, const std::shared_ptr<Properties>& properties,
                     std::uint64_t source) override {
        if (preparer && preparer->prepares_polygons() && repetition.kind == Repetition::None) {
            // Converted before it is recorded: a conversion that throws leaves no event without
            // its result behind, to be replayed before the exception is.
            std::shared_ptr<void> prepared = preparer->prepare_polygon(is_box, layer, points, properties);
            if (CellDraft* into = open_draft(); into && preparer->draft_polygon(*into, prepared)) {
                drafted();
                return true;
            }
            close_draft();
            next(RecordedEvent::PreparedPolygon).prepared = std::move(prepared);
            return true;
        }
        RecordedElement& element = element_event(RecordedEvent::Polygon);
        element.flag = is_box;
        element.layer = layer;
        element.properties = properties;
        element.source = source;
        element.points = std::move(points);
        return true;
    }
    bool add_circle(std::uint64_t, Layer, std::int64_t, std::int64_t, std::int64_t, const Repetition&,
                    const std::shared_ptr<Properties>&, std::uint64_t) override {
        return true;
    }
    bool add_path(std::uint64_t, Layer layer, std::vector<IntVector>& points, std::int64_t width, bool width_scales,
                  std::int32_t path_type, std::int64_t begin_extension, std::int64_t end_extension,
                  const Repetition& repetition, const std::shared_ptr<Properties>& properties,
                  std::uint64_t source) override {
        if (preparer && preparer->prepares_paths() && repetition.kind == Repetition::None) {
            std::shared_ptr<void> prepared = preparer->prepare_path(layer, points, width, width_scales, path_type,
                                                                    begin_extension, end_extension, properties);
            if (CellDraft* into = open_draft(); into && preparer->draft_path(*into, prepared)) {
                drafted();
                return true;
            }
            close_draft();
            next(RecordedEvent::PreparedPath).prepared = std::move(prepared);
            return true;
        }
        RecordedElement& element = element_event(RecordedEvent::Path);
        element.layer = layer;
        element.points = std::move(points);
        element.width = width;
        element.flag = width_scales;
        element.code = path_type;
        element.begin_extension = begin_extension;
        element.end_extension = end_extension;
        element.properties = properties;
        element.source = source;
        return true;
    }
    bool add_label(std::uint64_t, Layer layer, std::vector<IntVector>& points, std::string text, std::int32_t anchor,
                   double rotation, double magnification, bool x_reflection, const Repetition& repetition,
                   const std::shared_ptr<Properties>& properties, std::uint64_t source) override {
        if (repetition.kind == Repetition::None) {
            CellDraft* into = open_draft();
            if (into && preparer->draft_label(*into, layer, points, text, anchor, rotation, magnification,
                                              x_reflection, properties)) {
                drafted();
                return true;
            }
        }
        RecordedElement& element = element_event(RecordedEvent::Label);
        element.layer = layer;
        element.points = std::move(points);
        element.text = std::move(text);
        element.code = anchor;
        element.rotation = rotation;
        element.magnification = magnification;
        element.flag = x_reflection;
        element.properties = properties;
        element.source = source;
        return true;
    }
    bool add_placement(Placement& placement) override {
        const std::size_t k = placements.add(std::move(placement));
        next(RecordedEvent::Place, k);
        return true;
    }
    void set_cell_properties(std::uint64_t, std::shared_ptr<Properties>&&) override {}
    void rename_cells(const std::unordered_map<std::string, std::string>&) override {}

private:
    detail::DraftInProgress draft;
    HeapSteps heap;

    void grow_heap_in_steps() { heap.ahead(heap_step_bytes / heap_step_events); }
};

// The look-ahead of a reader of a part of a file held whole, one of many reading at once.
constexpr std::size_t memory_prefetch_bytes = 8192;

class GdsReader {
public:
    GdsReader(InputStream& stream_, const std::string& source_, std::shared_ptr<Properties>& library_,
              detail::EventSink& sink_, ErrorHandler& error_)
        : stream(stream_), source(source_), library_properties(library_), sink(sink_), error(error_) {
        sink.describe_element_failure = [file = source](ErrorHandler& handler, const ElementOrigin& origin) {
            std::string message = std::move(handler.message);
            handler.level = ErrorHandler::ok_level;
            handler.message.clear();
            set_gds_record_error(handler, file, static_cast<unsigned>(origin.record), origin.position,
                                 "element conversion", message);
        };
    }

    enum State { ExpectHeader, ExpectBgnlib, ExpectLibname, ExpectUnits, Library, ExpectStrname, Structure };

    // Reads until ENDLIB and its trailing zeros (`finished`), or until the first record at or
    // after `stop_at` that begins where no element is open; false on the first error.
    bool run(std::uint64_t stop_at = UINT64_MAX);
    // Between structures, or inside one between elements: where a part of the file may begin.
    bool at_boundary() const { return state == Library || (state == Structure && !element_open); }

    // Set when the reader parses a part of the file for a recording sink.
    RecordingSink* recorder = nullptr;
    // Whether Ctrl-C is asked for while reading on.
    bool asks_interrupts = true;
    // Bytes the look-ahead takes at a time: a file read on one thread wants few large reads, a
    // part read on each of many threads at once a small block each.
    std::size_t prefetch_bytes = 65536;
    bool finished = false;
    State state = ExpectHeader;
    std::uint64_t cell = 0;
    // Cells begun here, read or replayed.
    std::uint64_t cells_begun = 0;
    // Shapes (BOUNDARY, PATH, BOX) begun here, for the message of a read out of memory.
    std::uint64_t shapes_read = 0;
    std::map<std::uint8_t, std::uint64_t> tally;
    bool element_open = false;

    // The events of a part, parsed elsewhere, into the real sink; false at the first failure
    // (with the message a reading on this thread gives).
    bool replay(RecordingSink& part);

    // Memory ran out at `position`: the exception that ends the read, naming the file, the byte
    // and the shapes read up to it (one already named stays).
    [[noreturn]] void out_of_memory(unsigned record_type, std::uint64_t position) const {
        try {
            throw;
        } catch (const ReadOutOfMemory&) {
            throw;
        } catch (...) {
        }
        ErrorHandler where;
        set_gds_record_error(where, source, record_type, position, element_open ? "current element" : "",
                             out_of_memory_after(shapes_read, "shapes"));
        throw ReadOutOfMemory(std::move(where.message));
    }

private:
    bool run_records(std::uint64_t stop_at);

    InputStream& stream;
    const std::string& source;
    std::shared_ptr<Properties>& library_properties;
    detail::EventSink& sink;
    ErrorHandler& error;

    GdsRecord record;
    Element element;

    void warn(std::string text) {
        if (recorder)
            recorder->text_event(RecordedEvent::Warning, std::move(text));
        else
            sink.warnings.push_back(std::move(text));
    }

    bool fail(std::string_view context, std::string_view message) {
        set_gds_record_error(error, source, record, context, message);
        return false;
    }
    bool fail_opening(std::string_view context, std::string_view message) {
        set_gds_record_error(error, source, element.opening_type, element.opening_position, context, message);
        return false;
    }
    // Moves the handler's message behind the record context.
    bool rewrap(unsigned type, std::uint64_t position, std::string_view context, std::string fallback) {
        std::string message = error.message.empty() ? std::move(fallback) : error.message;
        error.level = ErrorHandler::ok_level;
        error.message.clear();
        set_gds_record_error(error, source, type, position, context, message);
        return false;
    }
    bool is(std::uint8_t data_type, std::size_t size) const {
        return record.data_type == data_type && record.payload.size() == size;
    }

    bool units();
    bool structure_record();
    bool element_record();
    bool end_element();
    bool deliver();
    bool end_library();
    bool read_tag(std::uint32_t& value) {
        if (is(GdsInt16, 2)) {
            value = be16(record.payload.data());
            return true;
        }
        if (is(GdsInt32, 4)) {
            value = be32(record.payload.data());
            return true;
        }
        return fail("current element", "tag record must use a 2-byte or 4-byte integer");
    }
};

bool GdsReader::run(std::uint64_t stop_at) {
    try {
        return run_records(stop_at);
    } catch (const std::bad_alloc&) {
        out_of_memory(record.record_type, record.position);
    }
}

bool GdsReader::run_records(std::uint64_t stop_at) {
    // Records are a few bytes each: whenever the look-ahead runs dry it is refilled in one
    // large block, so that most records are served from memory. Refilling only an empty
    // look-ahead keeps it bounded by the block.
    for (;;) {
        if (stream.position >= stop_at && at_boundary()) return true;
        if (stream.buffer.size() == stream.buffer_offset) {
            if (asks_interrupts && interrupt_requested()) {
                error.error(interrupted_message);
                return false;
            }
            if (!stream.fill(prefetch_bytes, error)) {
                if (error.failed() && error.message.find(source) == std::string::npos)
                    error.message = source + ": " + error.message;
                return false;
            }
        }
        if (!read_gds_record(stream, record, error)) {
            if (error.failed() && error.message.find(source) == std::string::npos)
                error.message = source + ": " + error.message;
            return false;
        }
        const unsigned type = record.record_type;
        switch (state) {
            case ExpectHeader:
                if (type != GdsHeader || !is(GdsInt16, 2)) return fail("library", "expected HEADER");
                state = ExpectBgnlib;
                break;
            case ExpectBgnlib:
                if (type != GdsBgnlib || !is(GdsInt16, gds_timestamps_size)) return fail("library", "expected BGNLIB");
                state = ExpectLibname;
                break;
            case ExpectLibname:
                if (type == GdsLibdirsize || type == GdsSrfname || type == GdsLibsecur) {
                    ++tally[type];
                } else if (type == GdsLibname && record.data_type == GdsAscii) {
                    state = ExpectUnits;
                } else {
                    return fail("library", "expected LIBNAME");
                }
                break;
            case ExpectUnits:
                if (type == GdsReflibs || type == GdsFonts || type == GdsGenerations || type == GdsAttrtable ||
                    type == GdsFormat || type == GdsMask || type == GdsEndmasks) {
                    ++tally[type];
                } else if (type == GdsUnits && is(GdsReal8, 16)) {
                    if (!units()) return false;
                } else {
                    return fail("library", "expected UNITS");
                }
                break;
            case Library:
                if (type == GdsBgnstr) {
                    if (!is(GdsInt16, gds_timestamps_size)) return fail("library", "invalid BGNSTR");
                    state = ExpectStrname;
                } else if (type == GdsEndlib) {
                    return end_library();
                } else if (is_tallied(type)) {
                    ++tally[type];
                } else {
                    return fail("library/cell", "unexpected library record");
                }
                break;
            case ExpectStrname:
                if (type != GdsStrname || record.data_type != GdsAscii) return fail("structure", "expected STRNAME");
                cell = sink.begin_cell(record_text(record));
                ++cells_begun;
                state = Structure;
                break;
            case Structure:
                if (!(element_open ? element_record() : structure_record())) return false;
                break;
        }
    }
}

bool GdsReader::units() {
    Rational user_unit;
    Rational meters;
    const std::uint8_t* p = record.payload.data();
    if (!decode_gds_real(be64(p), user_unit, error) || !decode_gds_real(be64(p + 8), meters, error) ||
        !user_unit.positive() || !meters.positive())
        return rewrap(record.record_type, record.position, "library UNITS", "units must be positive");
    static const BigInt e11 = boost::multiprecision::pow(BigInt(10), 11);
    Rational scale;
    if (!reduce_rational(meters.numerator * e11, meters.denominator, scale, error, "GDSII unit scale"))
        return false;
    if (!grid_serves_scale(scale, global_config.grid)) warn(grid_unit_warning);
    if (!sink.set_scale(scale)) return false;
    library_properties = make_properties();
    state = Library;
    return true;
}

bool GdsReader::structure_record() {
    const unsigned type = record.record_type;
    if (is_element_start(type)) {
        if (record.data_type != GdsNoData || !record.payload.empty())
            return fail("structure", "element-start record must have no payload");
        element.reset(type, type, record.position);
        element_open = true;
        if (type == GdsBoundary || type == GdsPath || type == GdsBox) ++shapes_read;
        return true;
    }
    if (type == GdsEndstr) {
        if (record.data_type != GdsNoData || !record.payload.empty()) return fail("structure", "invalid ENDSTR");
        state = Library;
        return true;
    }
    if (is_tallied(type)) {
        ++tally[type];
        return true;
    }
    return fail("library/cell", "unexpected or geometry-bearing record");
}

bool GdsReader::element_record() {
    const unsigned type = record.record_type;
    Element& e = element;
    if (e.xy_seen && type != GdsXy) e.xy_closed = true;
    if (type == GdsEndel) return end_element();
    if (e.propattr_pending) {
        if (type != GdsPropvalue)
            return fail("current element", "PROPATTR must be immediately followed by PROPVALUE");
        if (record.data_type != GdsAscii) return fail("current element", "invalid PROPVALUE");
        // Stored values end in exactly one NUL, whatever padding the writer used.
        std::string value(reinterpret_cast<const char*>(record.payload.data()), unpadded_size(record));
        value.push_back('\0');
        e.property_pairs.emplace_back(e.pending_attribute, std::move(value));
        e.propattr_pending = false;
        return true;
    }
    const unsigned kind = e.kind;
    const bool reference = kind == GdsSref || kind == GdsAref;
    const bool transformable = reference || kind == GdsText;
    const std::uint8_t* p = record.payload.data();
    switch (type) {
        case GdsLayer: {
            std::uint32_t value = 0;
            if (!read_tag(value)) return false;
            if (e.layer_seen) return fail("current element", "duplicate LAYER");
            e.layer = value;
            e.layer_seen = true;
            return true;
        }
        case GdsDatatype:
        case GdsTexttype:
        case GdsNodetype:
        case GdsBoxtype: {
            std::uint32_t value = 0;
            if (!read_tag(value)) return false;
            if (type != e.own_type_record() || e.type_seen)
                return fail("current element", "unexpected or duplicate element type record");
            e.type_value = value;
            e.type_seen = true;
            return true;
        }
        case GdsWidth: {
            if ((kind != GdsPath && kind != GdsText) || e.width_seen || !is(GdsInt32, 4))
                return fail("element", "invalid WIDTH");
            const auto value = static_cast<std::int32_t>(be32(p));
            e.width = value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(static_cast<std::int64_t>(value))
                                : static_cast<std::uint64_t>(value);
            e.width_scales = value >= 0;
            e.width_seen = true;
            return true;
        }
        case GdsXy: {
            if (e.xy_closed) return fail("current element", "late XY record is not adjacent to the coordinate sequence");
            const std::size_t size = record.payload.size();
            if (record.data_type != GdsInt32 || size == 0 || size % 8 != 0 || size > 65535)
                return fail("current element", "XY must contain 1 to 8191 complete coordinate pairs");
            const std::size_t pairs = size / 8;
            if (e.points.size() + pairs > max_element_points)
                return fail("current element", "logical XY count exceeds configured bound");
            e.points.reserve(e.points.size() + pairs);
            for (std::size_t i = 0; i < pairs; ++i, p += 8)
                e.points.emplace_back(static_cast<std::int32_t>(be32(p)), static_cast<std::int32_t>(be32(p + 4)));
            e.xy_seen = true;
            return true;
        }
        case GdsSname:
            if (!reference || e.sname_seen || record.data_type != GdsAscii) return fail("reference", "invalid SNAME");
            e.target = record_text(record);
            e.sname_seen = true;
            return true;
        case GdsColrow:
            if (kind != GdsAref || e.colrow_seen || !is(GdsInt16, 4)) return fail("AREF", "invalid COLROW");
            e.columns = be16(p);
            e.rows = be16(p + 2);
            if (e.columns == 0 || e.rows == 0) return fail("AREF", "columns and rows must be positive");
            e.colrow_seen = true;
            return true;
        case GdsPresentation: {
            if (kind != GdsText || e.presentation_seen || !is(GdsBitArray, 2))
                return fail("TEXT", "invalid PRESENTATION");
            const unsigned bits = be16(p) & 15u;
            if ((bits & 3u) == 3u || (bits >> 2) == 3u) return fail("TEXT", "invalid presentation anchor");
            e.anchor = static_cast<std::int32_t>(bits);
            e.presentation_seen = true;
            return true;
        }
        case GdsString:
            if (kind != GdsText || e.string_seen || record.data_type != GdsAscii) return fail("TEXT", "invalid STRING");
            e.text = record_text(record);
            e.string_seen = true;
            return true;
        case GdsStrans: {
            if (!transformable || e.strans_seen || !is(GdsBitArray, 2)) return fail("transform", "invalid STRANS");
            const unsigned bits = be16(p);
            e.x_reflection = (bits & gds_strans_reflection) != 0;
            if (bits & (gds_strans_absolute_magnification | gds_strans_absolute_angle))
                warn("absolute GDSII magnification/rotation flags were ignored");
            e.strans_seen = true;
            return true;
        }
        case GdsMag:
        case GdsAngle: {
            const bool mag = type == GdsMag;
            if (!transformable || (mag ? e.mag_seen : e.angle_seen) || !is(GdsReal8, 8))
                return fail("transform", "invalid real transform");
            Rational value;
            if (!decode_gds_real(be64(p), value, error))
                return rewrap(record.record_type, record.position, "transform", "invalid real transform");
            if (mag) {
                if (!value.positive()) return fail("transform", "magnification must be positive");
                e.magnification = rational_to_double(value);
                e.mag_seen = true;
            } else {
                e.rotation = rational_to_double(value);
                e.angle_seen = true;
            }
            return true;
        }
        case GdsPathtype: {
            if ((kind != GdsPath && kind != GdsText) || e.path_type_seen || !is(GdsInt16, 2))
                return fail("element", "invalid PATHTYPE");
            const std::uint16_t value = be16(p);
            if (kind == GdsPath && value != PathFlush && value != PathRound && value != PathHalfWidth &&
                value != PathExtended)
                return fail("PATH", "unsupported PATHTYPE");
            e.path_type = value;
            e.path_type_seen = true;
            return true;
        }
        case GdsPropattr:
            if (!is(GdsInt16, 2)) return fail("current element", "invalid PROPATTR");
            e.pending_attribute = be16(p);
            e.propattr_pending = true;
            return true;
        case GdsPropvalue: return fail("current element", "invalid PROPVALUE");
        case GdsBgnextn:
        case GdsEndextn: {
            const bool begin = type == GdsBgnextn;
            if (kind != GdsPath || (begin ? e.begin_seen : e.end_seen) || !is(GdsInt32, 4))
                return fail("PATH", "invalid path extension");
            const auto value = static_cast<std::int32_t>(be32(p));
            (begin ? e.begin_extension : e.end_extension) = value;
            (begin ? e.begin_seen : e.end_seen) = true;
            return true;
        }
        default:
            if (is_tallied(type)) {
                ++tally[static_cast<std::uint8_t>(type)];
                return true;
            }
            return fail("current element", "unknown or invalid geometry-bearing record");
    }
}

bool GdsReader::end_element() {
    Element& e = element;
    if (record.data_type != GdsNoData || !record.payload.empty()) return fail("current element", "invalid ENDEL");
    if (e.propattr_pending) return fail("current element", "PROPATTR is missing its PROPVALUE");
    const std::size_t n = e.points.size();
    switch (e.kind) {
        case GdsSref:
            if (!e.sname_seen || !e.xy_seen) return fail_opening("element", "missing required element field");
            if (n != 1) return fail_opening("element", "element must contain exactly 1 point");
            break;
        case GdsAref:
            if (!e.sname_seen || !e.xy_seen || !e.colrow_seen)
                return fail_opening("element", "missing required element field");
            if (n != 3) return fail_opening("AREF", "AREF must contain exactly 3 control points");
            break;
        case GdsText:
            if (!e.layer_seen || !e.type_seen || !e.xy_seen || !e.string_seen)
                return fail_opening("element", "missing required element field");
            if (n != 1) return fail_opening("element", "element must contain exactly 1 point");
            break;
        default:
            if (!e.layer_seen || !e.type_seen || !e.xy_seen)
                return fail_opening("element", "missing required element field");
            if (e.kind == GdsBoundary || e.kind == GdsBox) {
                if (n < 4 || e.points.front() != e.points.back())
                    return fail_opening("area element", "polygon is not closed or has fewer than three vertices");
                if (e.kind == GdsBox && n != 5) return fail_opening("BOX", "BOX must contain 5 points");
            }
            if (e.kind == GdsPath) {
                if (e.path_type == PathExtended && (!e.begin_seen || !e.end_seen))
                    return fail_opening("PATH", "PATHTYPE 4 requires BGNEXTN and ENDEXTN");
                if (e.path_type != PathExtended && (e.begin_seen || e.end_seen))
                    return fail_opening("PATH", "path extensions require PATHTYPE 4");
            }
    }
    if (!deliver()) return false;
    element_open = false;
    return true;
}

bool GdsReader::deliver() {
    Element& e = element;
    std::shared_ptr<Properties> properties;
    if (!e.property_pairs.empty()) {
        properties = make_properties();
        PropertyList& list = properties->data[gds_property_key];
        std::vector<std::uint64_t> taken;
        for (auto it = e.property_pairs.rbegin(); it != e.property_pairs.rend(); ++it) {
            bool seen = false;
            for (std::uint64_t a : taken) seen = seen || a == it->first;
            if (seen) continue;
            taken.push_back(it->first);
            list.emplace_back(std::vector<PropertyScalar>{static_cast<std::int64_t>(it->first), std::move(it->second)});
        }
    }
    const Layer layer{e.layer, e.type_value};
    const Repetition& single = single_repetition();
    sink.element_origin = ElementOrigin{e.opening_type, e.opening_position};
    bool ok = true;
    switch (e.kind) {
        case GdsBoundary:
        case GdsBox:
            e.points.pop_back();
            ok = sink.add_polygon(cell, e.kind == GdsBox, layer, e.points, single, properties, e.opening_position);
            break;
        case GdsPath:
            ok = sink.add_path(cell, layer, e.points, static_cast<std::int64_t>(e.width), e.width_scales,
                               e.path_type, e.begin_extension, e.end_extension, single, properties,
                               e.opening_position);
            break;
        case GdsText:
            ok = sink.add_label(cell, layer, e.points, std::move(e.text), e.anchor, e.rotation, e.magnification,
                                e.x_reflection, single, properties, e.opening_position);
            break;
        case GdsNode:
        case GdsTextnode:
            ok = sink.add_label(cell, layer, e.points, std::string(), 0, 0.0, 1.0, false, single, properties,
                                e.opening_position);
            break;
        default: {
            Placement placement;
            placement.cell = cell;
            placement.target = std::move(e.target);
            placement.origin = e.points[0];
            placement.rotation = e.rotation;
            placement.magnification = e.magnification;
            placement.x_reflection = e.x_reflection;
            placement.record_kind = e.kind == GdsAref ? Placement::GdsAref : Placement::GdsSref;
            placement.properties = properties;
            placement.source = e.opening_position;
            if (e.kind == GdsAref) {
                Repetition& r = placement.repetition;
                r.kind = Repetition::Grid;
                r.columns = e.columns;
                r.rows = e.rows;
                r.column_step = e.points[1] - e.points[0];
                r.row_step = e.points[2] - e.points[0];
                r.step_divisors[0] = e.columns;
                r.step_divisors[1] = e.rows;
                const double k = std::round(e.rotation / 90.0);
                r.right_angle = std::fabs(k * 90.0 - e.rotation) < 1e-16;
            }
            ok = sink.add_placement(placement);
        }
    }
    if (!ok || error.failed()) {
        if (sink.failure_described) return false;
        return rewrap(e.opening_type, e.opening_position, "element conversion", std::string());
    }
    return true;
}

bool GdsReader::end_library() {
    if (record.data_type != GdsNoData || !record.payload.empty()) return fail("library", "invalid ENDLIB");
    std::uint8_t block[4096];
    for (;;) {
        const std::uint64_t start = stream.position;
        std::uint64_t got = 0;
        if (!stream.read(block, sizeof block, got, error)) return false;
        if (got == 0) break;
        for (std::uint64_t i = 0; i < got; ++i) {
            if (block[i] != 0) {
                set_gds_record_error(error, source, 0, start + i, "after ENDLIB", "nonzero trailing tape data");
                return false;
            }
        }
    }
    if (!tally.empty()) {
        std::string text = "ignored geometry-neutral GDSII records:";
        for (const auto& [type, count] : tally) {
            text += ' ';
            text += gds_record_name(type);
            text += '=';
            text += std::to_string(count);
        }
        warn(std::move(text));
    }
    finished = true;
    return true;
}

bool GdsReader::replay(RecordingSink& part) {
    for (RecordedEvent& event : part.events) {
        bool ok = true;
        switch (event.kind) {
            case RecordedEvent::BeginCell:
                cell = sink.begin_named_cell(std::move(part.texts[event.index]), event.prepared);
                ++cells_begun;
                continue;
            case RecordedEvent::Warning: sink.warnings.push_back(std::move(part.texts[event.index])); continue;
            case RecordedEvent::Draft: sink.add_draft(cell, *part.drafts[event.index]); continue;
            default: break;
        }
        sink.element_origin = event.origin();
        switch (event.kind) {
            case RecordedEvent::PreparedPolygon: ok = sink.commit_polygon(cell, event.prepared); break;
            case RecordedEvent::PreparedPath: ok = sink.commit_path(cell, event.prepared); break;
            case RecordedEvent::Polygon: {
                RecordedElement& e = part.elements[event.index];
                ok = sink.add_polygon(cell, e.flag, e.layer, e.points, single_repetition(), e.properties, e.source);
                break;
            }
            case RecordedEvent::Path: {
                RecordedElement& e = part.elements[event.index];
                ok = sink.add_path(cell, e.layer, e.points, e.width, e.flag, e.code, e.begin_extension,
                                   e.end_extension, single_repetition(), e.properties, e.source);
                break;
            }
            case RecordedEvent::Label: {
                RecordedElement& e = part.elements[event.index];
                ok = sink.add_label(cell, e.layer, e.points, std::move(e.text), e.code, e.rotation, e.magnification,
                                    e.flag, single_repetition(), e.properties, e.source);
                break;
            }
            default: ok = sink.add_batch_placement(cell, part.placements, event.index);
        }
        // What the sink left of an event (a converted shape's shell) is freed with the part,
        // off this thread.
        if (!ok || error.failed()) {
            if (sink.failure_described) return false;
            return rewrap(event.record, event.position, "element conversion", std::string());
        }
    }
    return true;
}

// One part of the file: it begins at a structure (the reader between structures) or at an
// element inside one, and ends where the next part begins.
struct GdsPart {
    std::uint64_t start = 0;
    std::uint64_t stop = 0;
    GdsReader::State assumed = GdsReader::Library;
    RecordingSink sink;
    ErrorHandler error;
    bool ok = false;
    bool finished = false;
    GdsReader::State end_state = GdsReader::Library;
    std::uint64_t end_position = 0;
    std::map<std::uint8_t, std::uint64_t> tally;
    std::uint64_t shapes = 0;
    // What a part threw (memory running out): thrown again on the reader's thread, in order.
    std::exception_ptr thrown;
};

using PartStart = std::pair<std::uint64_t, GdsReader::State>;

// Record headers alone: the offsets where parts may begin. A part begins at a BGNSTR, or at
// an element that follows an ENDEL inside a structure, once the part before it holds at least
// `part_bytes`. The walk ends at ENDLIB or at the first header the file cannot frame (it is
// then `over`); what follows is the reader's own business (and error). It hands out one start
// at a time, so that parts are parsed while it walks on. A walk of a range of the file stops
// at the first record at or after `limit` (`end` is then that record), and may note the
// records it meets before `noted_limit`, with the BGNSTR count before each.
class PartWalk {
public:
    PartWalk(const std::uint8_t* data_, std::uint64_t size_, std::uint64_t part_bytes_, std::uint64_t offset_ = 0,
             std::uint64_t limit_ = UINT64_MAX)
        : data(data_), size(size_), part_bytes(part_bytes_), limit(limit_), offset(offset_) {}

    // The next start; false once the walk has ended (at `end`), or when `stop` was raised.
    bool next(PartStart& start, const std::atomic<bool>* stop = nullptr) {
        std::uint32_t records = 0;
        while (!done) {
            if (offset >= limit) {
                end = offset;
                done = true;
                return false;
            }
            // A file of few starts (one long run of ignored records) is still let go of soon.
            if (stop && (++records & 4095) == 0 && stop->load(std::memory_order_relaxed)) break;
            const std::uint64_t at = offset;
            if (noted && at < noted_limit) noted->emplace_back(at, structures);
            if (size - at < 4) break;
            const std::uint64_t length = be16(data + at);
            const unsigned type = data[at + 2];
            if (length < 4 || (length & 1) || length > size - at || type == GdsEndlib) break;
            bool found = false;
            if (type == GdsBgnstr) {
                if (!any || at - last_start >= part_bytes) {
                    start = {at, GdsReader::Library};
                    found = true;
                }
                inside = true;
                ++structures;
            } else if (type == GdsEndstr) {
                inside = false;
            } else if (inside && previous == GdsEndel && is_element_start(type) && any &&
                       at - last_start >= part_bytes) {
                start = {at, GdsReader::Structure};
                found = true;
            }
            previous = type;
            offset += length;
            if (found) {
                any = true;
                last_start = at;
                return true;
            }
        }
        done = true;
        over = true;
        end = offset;
        return false;
    }

    // BGNSTR records met so far, and where the walk ended.
    std::uint64_t structures = 0;
    std::uint64_t end = 0;
    bool over = false;
    // The records met before `noted_limit` (when `noted` is set), each with the BGNSTRs before it.
    std::vector<std::pair<std::uint64_t, std::uint64_t>>* noted = nullptr;
    std::uint64_t noted_limit = 0;
    // What the rule for starts knows of the records before (a walk begun inside the file
    // assumes it is inside a structure, and waits a part's bytes before its first start).
    bool inside = false;
    bool any = false;
    unsigned previous = 0;
    std::uint64_t last_start = 0;

    const std::uint8_t* const data;
    const std::uint64_t size;
    const std::uint64_t part_bytes;
    std::uint64_t limit;

private:
    std::uint64_t offset = 0;
    bool done = false;
};

// The data types a record type comes with, a bit each (tags as 16 or 32 bits); the records
// the reader only counts take any. A guess at where records begin, so it may be strict.
constexpr std::uint8_t record_data_types[gds_record_type_count] = {
    1 << GdsInt16, 1 << GdsInt16, 1 << GdsAscii, 1 << GdsReal8, 1 << GdsNoData, 1 << GdsInt16,          // 0-5
    1 << GdsAscii, 1 << GdsNoData, 1 << GdsNoData, 1 << GdsNoData, 1 << GdsNoData, 1 << GdsNoData,       // 6-11
    1 << GdsNoData, 12, 12, 1 << GdsInt32, 1 << GdsInt32, 1 << GdsNoData,                               // 12-17
    1 << GdsAscii, 1 << GdsInt16, 1 << GdsNoData, 1 << GdsNoData, 12, 1 << GdsBitArray,                 // 18-23
    0x7f, 1 << GdsAscii, 1 << GdsBitArray, 1 << GdsReal8, 1 << GdsReal8, 0x7f,                          // 24-29
    0x7f, 1 << GdsAscii, 1 << GdsAscii, 1 << GdsInt16, 1 << GdsInt16, 1 << GdsAscii,                    // 30-35
    0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f,                                                                 // 36-41
    12, 1 << GdsInt16, 1 << GdsAscii, 1 << GdsNoData, 12, 0x7f,                                         // 42-47
    1 << GdsInt32, 1 << GdsInt32, 0x7f, 0x7f, 0x7f, 0x7f,                                               // 48-53
    0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f,                                                                 // 54-59
};

// The first offset from `from` on, below `before`, where a chain of plausible record headers
// begins (sixteen of them, or fewer that end the file or the library); `before` when none
// does. Records begin at even offsets, and a record without data is four bytes long.
std::uint64_t plausible_record(const std::uint8_t* data, std::uint64_t size, std::uint64_t from,
                               std::uint64_t before) {
    constexpr int enough = 16;
    for (std::uint64_t at = from + (from & 1); at < before; at += 2) {
        std::uint64_t p = at;
        int headers = 0;
        for (; headers < enough; ++headers) {
            if (p == size) {
                headers = enough;
                break;
            }
            if (size - p < 4) break;
            const std::uint64_t length = be16(data + p);
            const unsigned type = data[p + 2];
            const unsigned data_type = data[p + 3];
            if (length < 4 || (length & 1) || length > size - p || type >= gds_record_type_count ||
                data_type > GdsAscii || !(record_data_types[type] & (1u << data_type)) ||
                ((data_type == GdsNoData) != (length == 4)))
                break;
            if (type == GdsEndlib) {
                headers = enough;
                break;
            }
            p += length;
        }
        if (headers == enough) return at;
    }
    return before;
}

// A range of the file walked on its own, from where a chain of records seems to begin. Its
// starts hold once the walk of the range before lands on one of the records noted here: from
// that record on, the two chains are one.
struct RangeWalk {
    std::uint64_t begin = 0;
    std::uint64_t limit = 0;
    bool done = false;
    std::vector<PartStart> starts;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> noted;
    std::uint64_t structures = 0;
    std::uint64_t end = 0;
    bool over = false;
    bool inside = false;
    unsigned previous = 0;
    std::uint64_t last_start = 0;
    // Out of memory while walking: the range is walked again in order.
    bool failed = false;
};

// Records are at most this long: the walk of a range lands within it past the range's end.
constexpr std::uint64_t longest_record = 65536;

void parse_part(GdsPart& part, const InputStream& file, const std::string& source,
                const detail::EventSink& real_sink) {
    // Tasks of the pool must not throw: what a part throws (memory running out) is kept.
    try {
        // Read through the page cache, not the mapping: each thread parsing would otherwise
        // hold the pages it reads resident until they are given back.
        PositionedInputStream input(file, part.start);
        std::shared_ptr<Properties> unused;
        part.sink.preparer = &real_sink;
        GdsReader reader(input, source, unused, part.sink, part.error);
        reader.recorder = &part.sink;
        // The reader's thread asks for Ctrl-C between parts, also of those it parses itself.
        reader.asks_interrupts = false;
        reader.prefetch_bytes = memory_prefetch_bytes;
        reader.state = part.assumed;
        part.ok = reader.run(part.stop);
        part.sink.close_draft();
        part.finished = reader.finished;
        part.end_state = reader.state;
        part.end_position = input.position;
        part.tally = std::move(reader.tally);
        part.shapes = reader.shapes_read;
    } catch (...) {
        part.thrown = std::current_exception();
        part.ok = false;
        // What was converted before the throw joins its cell first, as on one thread.
        try {
            part.sink.close_draft();
        } catch (...) {
        }
    }
}

// Parts parsed ahead on the pool, continuously, while the reader's thread takes them one by
// one in file order. The walk over the headers runs on the workers ahead of them, the file
// cut in ranges walked side by side, and a part begins once the walk has found where it ends. At most `window` parts past the one the
// reader takes are parsed ahead, so that what waits stays a small multiple of the parts'
// bytes; the storage of a part the reader is done with is freed by a worker, not by the
// reader's thread, which is the one every other thread waits for.
class PartPipeline {
public:
    // `walk` has found `first`; the file after it is cut into ranges of at least `range_bytes`,
    // one per worker at most.
    PartPipeline(TaskPool& pool_, InputStream& stream_, PartWalk& walk_, const PartStart& first,
                 std::uint64_t range_bytes, const std::uint8_t* data_, std::uint64_t size_, const std::string& source_,
                 const detail::EventSink& sink_, std::size_t window_)
        : pool(pool_), stream(stream_), walk(walk_), data(data_), size(size_), source(source_), sink(sink_),
          window(window_), wake_step(std::max<std::size_t>(1, window_ / 4)) {
        starts.push_back(first);
        slots.emplace_back();
        const std::uint64_t span = size - first.first;
        const std::uint64_t count =
            std::max<std::uint64_t>(1, std::min<std::uint64_t>(pool.threads() - 1, span / std::max<std::uint64_t>(range_bytes, 16)));
        ranges.resize(count - 1);
        for (std::uint64_t k = 1; k < count; ++k) {
            std::uint64_t begin = first.first + span / count * k;
            ranges[k - 1].begin = begin + (begin & 1);
        }
        for (std::size_t k = 0; k < ranges.size(); ++k)
            ranges[k].limit = k + 1 < ranges.size() ? ranges[k + 1].begin : UINT64_MAX;
        walk.limit = ranges.empty() ? UINT64_MAX : ranges[0].begin;
        spent.reserve(window);
        pool.start(pool.threads() - 1, loop);
    }
    ~PartPipeline() { stop(); }
    PartPipeline(const PartPipeline&) = delete;
    PartPipeline& operator=(const PartPipeline&) = delete;

    // Where part i begins, once the walk has found it; false when the walk ended before it.
    // `structures` is the BGNSTR count of the whole walk once it has ended (`walked`).
    bool start_of(std::size_t i, PartStart& start, bool& walked, std::uint64_t& structures) {
        std::unique_lock<std::mutex> lock(mutex);
        if (i >= starts.size() && walking) {
            reader_waits = true;
            parsed.wait(lock, [&] { return i < starts.size() || !walking; });
            reader_waits = false;
        }
        walked = !walking;
        structures = walked_structures;
        if (i >= starts.size()) return false;
        start = starts[i];
        return true;
    }

    // Part i, parsed (on this thread when no worker has begun it); null when it could not be
    // made, and the reader then goes on by itself.
    std::unique_ptr<GdsPart> take(std::size_t i) {
        std::unique_lock<std::mutex> lock(mutex);
        taken = i + 1;
        if (slots[i].status == Slot::Waiting && !stop_known(i)) {
            // The walk has not yet found where the part ends (or a worker begins it meanwhile).
            reader_waits = true;
            parsed.wait(lock, [&] { return slots[i].status != Slot::Waiting || stop_known(i); });
            reader_waits = false;
        }
        if (slots[i].status == Slot::Waiting) {
            // Parts are begun in order and every earlier one is taken or dropped: i is the next.
            slots[i].status = Slot::Parsing;
            next = i + 1;
            const PartStart start = starts[i];
            const std::uint64_t end = stop_of(i);
            const bool more = wanted();
            lock.unlock();
            if (more) wake.notify_one();
            return make(start, end);
        }
        if (wanted()) wake.notify_one();
        if (slots[i].status != Slot::Parsed) {
            reader_waits = true;
            parsed.wait(lock, [&] { return slots[i].status == Slot::Parsed; });
            reader_waits = false;
        }
        slots[i].status = Slot::Done;
        return std::move(slots[i].part);
    }

    // Part i is not used: the reader did not arrive at its start in the state it assumed.
    void drop(std::size_t i) {
        std::unique_ptr<GdsPart> unused;
        bool more = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            taken = i + 1;
            Slot& slot = slots[i];
            if (slot.status == Slot::Waiting) {
                next = i + 1;
                slot.status = Slot::Done;
            } else if (slot.status == Slot::Parsing) {
                slot.unwanted = true;
            } else {
                unused = std::move(slot.part);
                slot.status = Slot::Done;
            }
            more = wanted();
        }
        if (more) wake.notify_one();
        hand_over(std::move(unused));
    }

    // A part the reader is done with, and the offset before which the file is no longer read
    // (0: unchanged). A worker frees the one and gives the pages of the other back: both cost
    // the reader's thread, and giving pages back interrupts every thread of the process.
    void hand_over(std::unique_ptr<GdsPart> part, std::uint64_t release = 0) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (part && spent.size() < spent.capacity()) {
                spent.push_back(std::move(part));
                part = nullptr;
            }
            release_to = std::max(release_to, release);
        }
        // When the workers lag behind, a part is freed here rather than held without bound.
        part.reset();
        // A worker frees spent parts whenever it has no part to begin, and workers are woken
        // as parts may begin: waking one more for every part would cost this thread a call
        // into the kernel each time.
        if (release) wake.notify_one();
    }

    // Nothing runs on the pool once this returns; parts parsed ahead and not taken are freed.
    void stop() {
        if (stopped) return;
        stopped = true;
        walk_stop.store(true, std::memory_order_relaxed);
        range_stop.store(true, std::memory_order_relaxed);
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        pool.wait();
        spent.clear();
        for (Slot& slot : slots) slot.part.reset();
        if (release_to > released) stream.release_before(release_to);
    }

private:
    struct Slot {
        enum Status : std::uint8_t { Waiting, Parsing, Parsed, Done };
        Status status = Waiting;
        // Dropped by the reader while a worker parses it: the worker frees it.
        bool unwanted = false;
        std::unique_ptr<GdsPart> part;
    };

    // A part ends where the next begins, or where the walk ended.
    bool stop_known(std::size_t i) const { return i + 1 < starts.size() || !walking; }
    std::uint64_t stop_of(std::size_t i) const { return i + 1 < starts.size() ? starts[i + 1].first : walk_end; }
    bool may_begin() const { return next < starts.size() && next < taken + window && stop_known(next); }
    bool may_release() const { return release_to > released && !releasing; }
    // Whether the reader wakes a worker: only for a step of parts at a time while enough are
    // parsed ahead, and a worker that begins one wakes the next (`chained`), so that this
    // thread calls into the kernel once per step and not once per part.
    bool wanted() const {
        if (idle == 0 || !may_begin()) return false;
        return next - taken <= wake_step || taken + window - next >= wake_step;
    }
    bool chained() const { return idle > 0 && may_begin(); }

    std::unique_ptr<GdsPart> make(const PartStart& start, std::uint64_t end) const noexcept {
        std::unique_ptr<GdsPart> part;
        try {
            part = std::make_unique<GdsPart>();
        } catch (...) {
            return nullptr;
        }
        part->start = start.first;
        part->assumed = start.second;
        part->stop = end;
        parse_part(*part, stream, source, sink);
        return part;
    }

    // A start found, with its slot; false when memory ran out (the walk then ends there).
    bool publish(const PartStart& start) {
        try {
            starts.push_back(start);
            try {
                slots.emplace_back();
            } catch (...) {
                starts.pop_back();
                throw;
            }
        } catch (...) {
            return false;
        }
        return true;
    }
    // The walk is over: the last part ends at `end`. Ranges still walked are let go.
    void finish(std::uint64_t end) {
        walking = false;
        walk_end = end;
        walked_structures = chain_structures;
        range_stop.store(true, std::memory_order_relaxed);
        for (RangeWalk& range : ranges)
            if (range.done) spend(range);
    }
    // What a range walked ahead noted is of no use once it joined or the walk is over: a
    // range's records near its start are tens of thousands in a file of small records, and
    // they would be held, a block per range, until the read ends.
    static void spend(RangeWalk& range) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>>().swap(range.noted);
        std::vector<PartStart>().swap(range.starts);
    }
    void tell() {
        if (reader_waits) parsed.notify_one();
        if (chained()) wake.notify_one();
    }

    // The first range hands out each start as it finds it, and the starts of the ranges after
    // it as they join on; the walk ends early when the pipeline stops.
    void walk_first() noexcept {
        PartStart start;
        for (;;) {
            const bool more = walk.next(start, &walk_stop);
            std::lock_guard<std::mutex> lock(mutex);
            if (more && publish(start)) {
                tell();
                continue;
            }
            chain_structures = walk.structures;
            if (more || walk.over || ranges.empty()) {
                finish(more ? start.first : walk.end);
                tell();
                return;
            }
            chain_end = walk.end;
            chain_inside = walk.inside;
            chain_previous = walk.previous;
            chain_last_start = walk.last_start;
            first_walked = true;
            const bool alone = join_ranges();
            tell();
            if (!alone) return;
            break;
        }
        walk_on();
    }

    // Range k (of the ranges after the first) from a plausible record on, kept apart until
    // the walk before it joins on.
    void walk_range(std::size_t k) noexcept {
        RangeWalk& range = ranges[k];
        try {
            const std::uint64_t from =
                plausible_record(data, size, range.begin, std::min(range.limit, size + 1));
            if (from <= size && from < range.limit) {
                PartWalk w(data, size, walk.part_bytes, from, range.limit);
                // Elements are only ever inside structures.
                w.inside = true;
                w.any = true;
                w.last_start = range.begin;
                w.noted = &range.noted;
                w.noted_limit = range.begin + longest_record;
                range.noted.reserve(1024);
                for (PartStart start; w.next(start, &range_stop);) range.starts.push_back(start);
                range.structures = w.structures;
                range.end = w.end;
                range.over = w.over;
                range.inside = w.inside;
                range.previous = w.previous;
                range.last_start = w.last_start;
                // The walk runs far ahead of the parts, and nothing else reads the range through
                // the mapping: its pages are given back now rather than held resident until
                // the reader passes. Once per range: every release interrupts each thread.
                stream.release_range(from, w.end);
            }
        } catch (...) {
            range.failed = true;
        }
        // Stopped part-way: its end is not the chain's.
        if (range_stop.load(std::memory_order_relaxed)) range.failed = true;
        bool alone = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            range.done = true;
            alone = join_ranges();
            if (!walking) spend(range);
            tell();
        }
        if (alone) walk_on();
    }

    // Joins the walked ranges onto the chain as far as they are done (with the lock held): the
    // chain is followed from its end, record by record, until it lands on a record the range
    // noted, or passes the range. True when it does neither within the noted records: the
    // caller then walks on in order from the chain's end.
    bool join_ranges() {
        while (walking && first_walked && !alone && joined < ranges.size() && ranges[joined].done) {
            RangeWalk& range = ranges[joined];
            auto noted = range.noted.begin();
            for (;;) {
                const std::uint64_t at = chain_end;
                if (at >= range.limit) break;
                noted = std::lower_bound(noted, range.noted.end(), std::make_pair(at, std::uint64_t{0}));
                if (range.failed || noted == range.noted.end()) {
                    alone = true;
                    range_stop.store(true, std::memory_order_relaxed);
                    return true;
                }
                if (noted->first == at) break;
                // The chain's own next record, framed as the walk frames it.
                const std::uint64_t length = size - at >= 4 ? be16(data + at) : 0;
                const unsigned type = length ? data[at + 2] : 0;
                if (length < 4 || (length & 1) || length > size - at || type == GdsEndlib) {
                    finish(at);
                    return false;
                }
                if (type == GdsBgnstr) {
                    ++chain_structures;
                    chain_inside = true;
                } else if (type == GdsEndstr) {
                    chain_inside = false;
                }
                chain_previous = type;
                chain_end = at + length;
            }
            if (chain_end >= range.limit) {
                // The chain passed over the range without landing on it.
                spend(range);
                ++joined;
                continue;
            }
            const std::uint64_t at = chain_end;
            for (const PartStart& start : range.starts) {
                if (start.first < at) continue;
                if (!publish(start)) {
                    finish(start.first);
                    return false;
                }
                chain_last_start = start.first;
            }
            chain_structures += range.structures - noted->second;
            if (range.over) {
                finish(range.end);
                return false;
            }
            chain_end = range.end;
            chain_inside = range.inside;
            chain_previous = range.previous;
            spend(range);
            ++joined;
        }
        if (walking && first_walked && !alone && joined == ranges.size()) finish(chain_end);
        return false;
    }

    // The rest of the file in order, from the end of the chain joined so far.
    void walk_on() noexcept {
        std::unique_lock<std::mutex> lock(mutex);
        PartWalk w(data, size, walk.part_bytes, chain_end);
        w.inside = chain_inside;
        w.previous = chain_previous;
        w.any = true;
        w.last_start = chain_last_start;
        lock.unlock();
        PartStart start;
        for (;;) {
            const bool more = w.next(start, &walk_stop);
            lock.lock();
            if (more && publish(start)) {
                tell();
                lock.unlock();
                continue;
            }
            chain_structures += w.structures;
            finish(more ? start.first : w.end);
            tell();
            return;
        }
    }

    void work() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            ++idle;
            wake.wait(lock, [&] { return stopping || may_begin() || !spent.empty() || may_release(); });
            --idle;
            if (!stopping && may_release()) {
                releasing = true;
                const std::uint64_t offset = release_to;
                lock.unlock();
                stream.release_before(offset);
                lock.lock();
                released = offset;
                releasing = false;
                continue;
            }
            if (stopping) {
                // Parts parsed ahead and never taken are freed here too, beside the others.
                for (std::size_t i = taken; i < next && i < slots.size(); ++i) {
                    if (slots[i].status != Slot::Parsed || !slots[i].part) continue;
                    std::unique_ptr<GdsPart> unused = std::move(slots[i].part);
                    lock.unlock();
                    unused.reset();
                    lock.lock();
                }
                if (spent.empty()) return;
            }
            if (!stopping && may_begin() && spent.size() < window / 2 + 1) {
                const std::size_t i = next++;
                slots[i].status = Slot::Parsing;
                const PartStart start = starts[i];
                const std::uint64_t end = stop_of(i);
                const bool more = chained();
                lock.unlock();
                if (more) wake.notify_one();
                std::unique_ptr<GdsPart> part = make(start, end);
                lock.lock();
                Slot& slot = slots[i];
                if (slot.unwanted) {
                    slot.status = Slot::Done;
                    lock.unlock();
                    part.reset();
                    lock.lock();
                    continue;
                }
                slot.part = std::move(part);
                slot.status = Slot::Parsed;
                if (reader_waits) parsed.notify_one();
                continue;
            }
            if (spent.empty()) continue;
            std::unique_ptr<GdsPart> unused = std::move(spent.back());
            spent.pop_back();
            lock.unlock();
            unused.reset();
            lock.lock();
        }
    }

    TaskPool& pool;
    // Only its pages are given back while the pipeline runs; the reader reads through its own view.
    InputStream& stream;
    PartWalk& walk;
    const std::uint8_t* const data;
    const std::uint64_t size;
    const std::string& source;
    const detail::EventSink& sink;
    const std::size_t window;
    const std::size_t wake_step;
    std::vector<RangeWalk> ranges;

    std::mutex mutex;
    std::condition_variable wake, parsed;
    // Starts found so far, one slot each (a deque: slots are added while others are in use).
    std::deque<PartStart> starts;
    std::deque<Slot> slots;
    bool walking = true;
    std::uint64_t walk_end = 0;
    std::uint64_t walked_structures = 0;
    std::atomic<bool> walk_stop{false};
    // Ranges still walked are no longer needed.
    std::atomic<bool> range_stop{false};
    // The chain of records so far: the first range once walked, and the `joined` ranges after
    // it; where it ends (its next record), the BGNSTRs on it and the rule's knowledge there.
    // `alone`: a range did not join, and the rest is walked in order.
    bool first_walked = false;
    bool alone = false;
    std::size_t joined = 0;
    std::uint64_t chain_end = 0;
    std::uint64_t chain_structures = 0;
    bool chain_inside = false;
    unsigned chain_previous = 0;
    std::uint64_t chain_last_start = 0;
    // The next part to begin, and the first the reader has not yet taken or dropped.
    std::size_t next = 0;
    std::size_t taken = 0;
    // Workers waiting for work, and whether the reader waits for a start or a part.
    std::size_t idle = 0;
    bool reader_waits = false;
    std::vector<std::unique_ptr<GdsPart>> spent;
    // The file before `release_to` is read no more; before `released` its pages went back. One
    // worker at a time gives them back (`releasing`).
    std::uint64_t release_to = 0;
    std::uint64_t released = 0;
    bool releasing = false;
    bool stopping = false;
    bool stopped = false;
    const std::function<void(std::size_t)> loop = [this](std::size_t task) {
        if (task == 0)
            walk_first();
        else if (task <= ranges.size())
            walk_range(task - 1);
        work();
    };
};

// A fraction of the interval between two questions for Ctrl-C.
constexpr std::chrono::milliseconds first_question{5};

bool read_parts(GdsReader& driver, MemoryInputStream& input, PartWalk& walk, PartStart first, bool parts,
                InputStream& stream, const std::uint8_t* data, std::uint64_t size, const std::string& source,
                detail::EventSink& sink, ErrorHandler& error, unsigned threads, std::uint64_t part_bytes);

bool read_gds_in_parts(InputStream& stream, const std::uint8_t* data, std::uint64_t size, const std::string& source,
                       std::shared_ptr<Properties>& library_properties, detail::EventSink& sink, ErrorHandler& error,
                       unsigned threads, std::uint64_t part_bytes) {
    PartWalk walk(data, size, part_bytes);
    PartStart first;
    const bool parts = walk.next(first);
    MemoryInputStream input(data, size, 0);
    GdsReader driver(input, source, library_properties, sink, error);
    driver.prefetch_bytes = memory_prefetch_bytes;
    try {
        return read_parts(driver, input, walk, first, parts, stream, data, size, source, sink, error, threads,
                          part_bytes);
    } catch (const std::bad_alloc&) {
        // Between the parts (their pipeline, the pool): where the reader stands, by the record
        // that begins there.
        const std::uint64_t at = input.position;
        driver.out_of_memory(at + 4 <= size ? data[at + 2] : static_cast<unsigned>(GdsEndlib), at);
    }
}

bool read_parts(GdsReader& driver, MemoryInputStream& input, PartWalk& walk, PartStart first, bool parts,
                InputStream& stream, const std::uint8_t* data, std::uint64_t size, const std::string& source,
                detail::EventSink& sink, ErrorHandler& error, unsigned threads, std::uint64_t part_bytes) {
    if (!parts) {
        // At most one cell per BGNSTR the walk met (a damaged file may have fewer).
        sink.expect_cells(walk.structures);
        if (!driver.run()) return false;
        return driver.finished || driver.run();
    }
    // Ctrl-C is first asked for once the walk over the headers is over and the read has run
    // for a while: a Ctrl-C pressed before the call was taken by the interpreter already, and
    // the first question starts the interval of the check, so a question asked at once would
    // find nothing and put off the next one by a whole interval.
    const auto began = std::chrono::steady_clock::now();
    driver.asks_interrupts = false;
    // Up to the first structure: the units, which the workers' conversions need, are set.
    if (!driver.run(first.first)) return false;
    TaskPool pool(threads);
    // Enough parts ahead to keep every thread busy, few enough that the recorded events stay a
    // small multiple of the parts' bytes.
    const std::size_t window = static_cast<std::size_t>(threads) * 2;
    PartPipeline pipeline(pool, stream, walk, first, 16 * part_bytes, data, size, source, sink, window);
    // Pages of the mapping go back in steps of a window of parts, not of each part: every
    // release interrupts each thread of the process (its page tables change under them). But a
    // step is a MiB at most: what is held behind the reader when the last part is replayed is
    // resident at the read's highest mark. The parts read through the page cache: what the
    // mapping holds behind the reader is only what this thread read itself.
    const std::uint64_t release_step = std::max(part_bytes, std::min(window * part_bytes, std::uint64_t{1} << 20));
    std::uint64_t released = 0;
    bool expected = false;
    for (std::size_t i = 0; !driver.finished; ++i) {
        PartStart next;
        bool walked = false;
        std::uint64_t structures = 0;
        const bool found = pipeline.start_of(i, next, walked, structures);
        if (walked && !expected) {
            // The cells still to come, once the walk has counted them all.
            expected = true;
            sink.expect_cells(structures - std::min(structures, driver.cells_begun));
        }
        if (walked && !driver.asks_interrupts && std::chrono::steady_clock::now() - began >= first_question)
            driver.asks_interrupts = true;
        // The replay asks no questions of its own: Ctrl-C is asked once per part, each taking
        // a fraction of the check's interval, so the clock is read every time.
        if (driver.asks_interrupts && interrupt_requested_coarse()) {
            error.error(interrupted_message);
            return false;
        }
        if (!found) break;
        const auto [start, assumed] = next;
        // The part holds only when the reader arrives at its start in the state it assumed;
        // otherwise the reader goes on by itself up to the next part.
        if (input.position < start && !driver.run(start)) return false;
        if (driver.finished || input.position != start || driver.state != assumed || !driver.at_boundary()) {
            pipeline.drop(i);
            continue;
        }
        std::unique_ptr<GdsPart> part = pipeline.take(i);
        if (!part) continue;
        try {
            if (!driver.replay(part->sink)) return false;
        } catch (const std::bad_alloc&) {
            // Named by the record the part begins with.
            driver.out_of_memory(data[start + 2], start);
        }
        if (part->thrown) std::rethrow_exception(part->thrown);
        for (const auto& [type, n] : part->tally) driver.tally[type] += n;
        driver.shapes_read += part->shapes;
        if (!part->ok) {
            if (!error.failed()) {
                error.level = part->error.level;
                error.message = std::move(part->error.message);
            }
            return false;
        }
        driver.state = part->end_state;
        driver.element_open = false;
        driver.finished = part->finished;
        input.seek(part->end_position);
        // Parts still parsed ahead read only from their own starts on.
        const std::uint64_t done = std::min(input.position, part->stop);
        std::uint64_t release = 0;
        if (done - released >= release_step) release = released = done;
        pipeline.hand_over(std::move(part), release);
    }
    pipeline.stop();
    driver.asks_interrupts = true;
    return driver.finished || driver.run();
}

}  // namespace

unsigned gds_reader_threads() {
    // A private hook for benchmarks (one thread beside all of them); no public option.
    if (const char* text = std::getenv("_QUARVANE_LAYOUT_THREADS")) {
        const long value = std::strtol(text, nullptr, 10);
        if (value >= 1 && value <= 256) return static_cast<unsigned>(value);
    }
    return default_pool_threads(16);
}

bool read_gds_parallel(InputStream& stream, const std::string& source_name,
                       std::shared_ptr<Properties>& library_properties, detail::EventSink& sink, ErrorHandler& error,
                       unsigned threads, std::uint64_t part_bytes) {
    std::uint64_t size = 0;
    const std::uint8_t* data = stream.whole_source(size);
    if (!data || threads <= 1 || stream.position != 0) {
        GdsReader reader(stream, source_name, library_properties, sink, error);
        return reader.run();
    }
    const bool ok = read_gds_in_parts(stream, data, size, source_name, library_properties, sink, error, threads,
                                      std::max<std::uint64_t>(part_bytes, 1));
    // The file is read no more, and its mapping lasts while the caller builds from what was read.
    stream.release_before(size);
    if (!stream.source_intact()) {
        // Bytes past the new end read as zeros: whatever was made of them is not the file.
        error.level = ErrorHandler::error_level;
        error.message = source_name + ": file was truncated while it was read";
        return false;
    }
    return ok;
}

bool read_gds(InputStream& stream, const std::string& source_name,
              std::shared_ptr<Properties>& library_properties, detail::EventSink& sink, ErrorHandler& error) {
    std::uint64_t size = 0;
    const bool whole = stream.whole_source(size) != nullptr;
    // Tests cut small files into many parts through a private hook of their own.
    std::uint64_t part_bytes = gds_part_bytes;
    // Files of a few parts are read on this thread: starting the pool costs more than it gives.
    std::uint64_t smallest = 16 * gds_part_bytes;
    if (const char* text = std::getenv("_QUARVANE_LAYOUT_PART_BYTES")) {
        const long long value = std::strtoll(text, nullptr, 10);
        if (value >= 1) part_bytes = smallest = static_cast<std::uint64_t>(value);
    }
    // So are imports of bounded memory: parts parsed ahead hold their elements until the sink
    // takes them.
    const unsigned threads = whole && size >= smallest && !sink.bounded_memory() ? gds_reader_threads() : 1;
    return read_gds_parallel(stream, source_name, library_properties, sink, error, threads, part_bytes);
}

}  // namespace zolt::layout

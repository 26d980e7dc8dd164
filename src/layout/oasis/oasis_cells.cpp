/*
 * Keeps the parser's cells and elements as a list of events that another sink can take later, cuts
 * the file's bytes into runs of whole cells without decoding them, and reads the name tables on
 * worker threads. The recording sink gathers what it can into an open draft, and
 * replay_oasis_event hands each event on with the cell number the caller gives. The skim steps
 * from record to record by length alone; its record list is what the name scan works from. That
 * scan frames the records once, inflates the CBLOCKs in pieces, and the last piece to end builds
 * the tables. The tables may be read once finished is set, the prepared blocks after wait().
 */
#include "layout/oasis/oasis_cells.h"

#include <algorithm>
#include <exception>
#include <unordered_set>

#include <zlib.h>

#include "layout/oasis/oasis_values.h"
#include "layout/streams.h"

namespace zolt::layout {

namespace {

// About what an element recorded in a run allocates on its thread, all told.
constexpr std::size_t recorded_element_bytes = 256;
constexpr std::size_t recorded_cell_bytes = 2048;

}  // namespace

// The reference is into the events list: fill the event before the next one is added.
OasRecordedEvent& OasRecordingSink::next(OasRecordedEvent::Kind kind) {
    OasRecordedEvent& event = events.emplace_back();
    event.kind = kind;
    event.origin = element_origin;
    return event;
}

// The draft gets its event when it ends, not when it opens. Whoever records an event that must
// follow the drafted elements therefore calls this first, or the replay would put the elements
// after it.
void OasRecordingSink::close_draft() {
    if (std::unique_ptr<CellDraft> ended = draft.close()) {
        drafts.push_back(std::move(ended));
        next(OasRecordedEvent::Draft).index = drafts.size() - 1;
    }
}

OasRecordingSink::CellDraft* OasRecordingSink::open_draft() { return draft.open(preparer); }

namespace {

// Null stands for a single element, which saves an allocation on nearly empty events; given()
// turns it back into single_repetition() at the replay.
std::shared_ptr<const Repetition> kept(const Repetition& repetition) {
    if (repetition.kind == Repetition::None) return nullptr;
    return std::make_shared<const Repetition>(repetition);
}

const Repetition& given(const OasRecordedEvent& event) {
    return event.repetition ? *event.repetition : single_repetition();
}

}  // namespace

// The draft is closed first, so that the last elements of the cell before are recorded ahead of
// the new BeginCell. The returned 0 is a placeholder: the add methods here ignore their cell
// number, and the replay supplies the real one.
std::uint64_t OasRecordingSink::begin_cell(std::string name) {
    heap.ahead(recorded_cell_bytes);
    close_draft();
    // A final name is written where the component is made; a run's stand-in name is written
    // over at the replay, when the name is known.
    std::shared_ptr<void> component = preparer ? preparer->prepare_named_cell(name) : nullptr;
    OasRecordedEvent& event = next(OasRecordedEvent::BeginCell);
    event.text = std::move(name);
    // Told before the pointer is moved into the event, which would leave it null.
    draft.cell_begun(component);
    event.prepared = std::move(component);
    return 0;
}

// A polygon ends up in one of three forms: inside the open draft, as a PreparedPolygon event, or
// as a Polygon event with its raw points. A repeated polygon takes the last form, because the
// prepared forms carry no repetition.
bool OasRecordingSink::add_polygon(std::uint64_t, bool is_box, Layer layer, std::vector<IntVector>& points,
                                   const Repetition& repetition, const std::shared_ptr<Properties>& properties,
                                   std::uint64_t source) {
    heap.ahead(recorded_element_bytes);
    if (preparer && preparer->prepares_polygons() && repetition.kind == Repetition::None) {
        // Converted before it is recorded: a conversion that throws leaves no event behind.
        std::shared_ptr<void> prepared = preparer->prepare_polygon(is_box, layer, points, properties);
        // When the draft refuses the polygon, the same prepared object goes into an event of its
        // own, so draft_polygon must leave it whole on returning false. The draft is closed before
        // that event to keep the file's order.
        if (CellDraft* into = open_draft(); into && preparer->draft_polygon(*into, prepared)) return true;
        close_draft();
        OasRecordedEvent& event = next(OasRecordedEvent::PreparedPolygon);
        event.flag = is_box;
        event.layer = layer;
        event.properties = properties;
        event.source = source;
        event.prepared = std::move(prepared);
        return true;
    }
    close_draft();
    OasRecordedEvent& event = next(OasRecordedEvent::Polygon);
    event.flag = is_box;
    event.layer = layer;
    event.properties = properties;
    event.source = source;
    event.repetition = kept(repetition);
    // Takes over the caller's buffer instead of copying it; the caller must not count on its
    // points afterwards.
    event.points = std::move(points);
    return true;
}

bool OasRecordingSink::add_circle(std::uint64_t, Layer layer, std::int64_t x, std::int64_t y, std::int64_t radius,
                                  const Repetition& repetition, const std::shared_ptr<Properties>& properties,
                                  std::uint64_t source) {
    heap.ahead(recorded_element_bytes);
    // A circle has no prepared event: it goes into the draft as plain values or is recorded whole
    // for the replay.
    if (repetition.kind == Repetition::None)
        if (CellDraft* into = open_draft(); into && preparer->draft_circle(*into, layer, x, y, radius, properties))
            return true;
    close_draft();
    OasRecordedEvent& event = next(OasRecordedEvent::Circle);
    event.layer = layer;
    event.x = x;
    event.y = y;
    event.radius = radius;
    event.repetition = kept(repetition);
    event.properties = properties;
    event.source = source;
    return true;
}

bool OasRecordingSink::add_path(std::uint64_t, Layer layer, std::vector<IntVector>& points, std::int64_t width,
                                bool width_scales, std::int32_t path_type, std::int64_t begin_extension,
                                std::int64_t end_extension, const Repetition& repetition,
                                const std::shared_ptr<Properties>& properties, std::uint64_t source) {
    heap.ahead(recorded_element_bytes);
    // The same three forms as for a polygon. The conversion gets every path setting at once, so
    // the PreparedPath event needs none of them.
    if (preparer && preparer->prepares_paths() && repetition.kind == Repetition::None) {
        std::shared_ptr<void> prepared = preparer->prepare_path(layer, points, width, width_scales, path_type,
                                                                begin_extension, end_extension, properties);
        if (CellDraft* into = open_draft(); into && preparer->draft_path(*into, prepared)) return true;
        close_draft();
        OasRecordedEvent& event = next(OasRecordedEvent::PreparedPath);
        event.properties = properties;
        event.prepared = std::move(prepared);
        return true;
    }
    close_draft();
    OasRecordedEvent& event = next(OasRecordedEvent::Path);
    event.layer = layer;
    event.points = std::move(points);
    event.width = width;
    // flag and code mean different things by kind: flag is width_scales here and is_box for a
    // polygon, code is the path type here and the anchor for a label. replay_oasis_event must read
    // them the same way.
    event.flag = width_scales;
    event.code = path_type;
    event.begin_extension = begin_extension;
    event.end_extension = end_extension;
    event.repetition = kept(repetition);
    event.properties = properties;
    event.source = source;
    return true;
}

bool OasRecordingSink::add_label(std::uint64_t, Layer layer, std::vector<IntVector>& points, std::string text,
                                 std::int32_t anchor, double rotation, double magnification, bool x_reflection,
                                 const Repetition& repetition, const std::shared_ptr<Properties>& properties,
                                 std::uint64_t source) {
    heap.ahead(recorded_element_bytes);
    // Labels of this reader are all anchored bottom-left, upright and unscaled.
    (void)rotation, (void)magnification, (void)x_reflection;
    // A text that begins with a NUL is a name the reader it is replayed into gives: the label
    // waits for it.
    const bool final_text = text.empty() || text[0] != '\0';
    // The draft sees the points and text before they are moved into an event, so a refused label
    // can still be recorded below with both intact.
    if (final_text && repetition.kind == Repetition::None)
        if (CellDraft* into = open_draft();
            into && preparer->draft_label(*into, layer, points, text, anchor, 0.0, 1.0, false, properties))
            return true;
    close_draft();
    OasRecordedEvent& event = next(OasRecordedEvent::Label);
    event.layer = layer;
    event.points = std::move(points);
    event.text = std::move(text);
    event.code = anchor;
    event.repetition = kept(repetition);
    event.properties = properties;
    event.source = source;
    return true;
}

// Placements are stored apart from the events, in placements, and an event names a row of them by
// first index and count.
bool OasRecordingSink::add_placement(Placement& placement) {
    heap.ahead(recorded_element_bytes);
    // Placements live in their own list of the cell: they leave the draft open.
    const std::uint32_t number = placements.name_number(std::move(placement.target));
    // The target name was taken out of the placement on the line before; the two steps cannot be
    // swapped, since this one moves the placement away.
    const std::size_t k = placements.add(std::move(placement), number);
    if (placement_origins.size() <= k) placement_origins.resize(k + 1);
    // One Place event may cover many placements and has one origin, so each placement's own origin
    // is stored under its index.
    placement_origins[k] = element_origin;
    // Cells hold placements by the hundred: one event for a row of them keeps the replay short.
    if (!events.empty()) {
        OasRecordedEvent& last = events.back();
        // Extends the last event if the new placement directly follows its row: an event at index
        // 5 with count 1 takes in placement 6 and gets count 2. Any other event recorded in
        // between starts a new row, which keeps the order. The limit stops the count from growing
        // past 32 bits.
        if (last.kind == OasRecordedEvent::Place && last.index + last.count == k && last.count < UINT32_MAX) {
            ++last.count;
            return true;
        }
    }
    next(OasRecordedEvent::Place).index = k;
    return true;
}

// Replays an event once: label text is moved out, and points go to the sink as a vector it may
// take over. False from the sink is passed back to the caller.
bool replay_oasis_event(detail::EventSink& sink, std::uint64_t cell, OasRecordedEvent& event,
                        OasRecordingSink& recorded) {
    // A row of placements carries its origins in placement_origins, so the sink's origin is left
    // alone for it.
    if (event.kind != OasRecordedEvent::Place) sink.element_origin = event.origin;
    switch (event.kind) {
        case OasRecordedEvent::PreparedPolygon: return sink.commit_polygon(cell, event.prepared);
        case OasRecordedEvent::PreparedPath: return sink.commit_path(cell, event.prepared);
        case OasRecordedEvent::Polygon:
            return sink.add_polygon(cell, event.flag, event.layer, event.points, given(event), event.properties,
                                    event.source);
        case OasRecordedEvent::Circle:
            return sink.add_circle(cell, event.layer, event.x, event.y, event.radius, given(event), event.properties,
                                   event.source);
        case OasRecordedEvent::Path:
            return sink.add_path(cell, event.layer, event.points, event.width, event.flag, event.code,
                                 event.begin_extension, event.end_extension, given(event), event.properties,
                                 event.source);
        case OasRecordedEvent::Label:
            return sink.add_label(cell, event.layer, event.points, std::move(event.text), event.code, 0.0, 1.0, false,
                                  given(event), event.properties, event.source);
        case OasRecordedEvent::Place:
            return sink.add_batch_placements(cell, recorded.placements, event.index, event.count,
                                             recorded.placement_origins);
        case OasRecordedEvent::Draft: sink.add_draft(cell, *recorded.drafts[event.index]); return true;
        // Nothing is done for the start of a cell: the cell number passed in already belongs to a
        // cell that the caller has begun.
        case OasRecordedEvent::BeginCell: break;
    }
    return true;
}

namespace {

// Steps over the encodings of the file's bytes; every step fails at the end of the bytes, so a
// count from the file can make a loop no longer than the file.
struct Skim {
    const std::uint8_t* data;
    std::uint64_t size;
    // Stays at or below size; bytes() relies on this when it subtracts the two.
    std::uint64_t at;

    // Seven bits a byte, lowest group first, with the top bit set while more follow: AC 02 gives
    // 44 + (2 << 7) = 300. After a failure the position may stand inside the integer, so the skim
    // must not go on from there.
    bool integer(std::uint64_t& value) {
        value = 0;
        for (unsigned shift = 0; shift < 64; shift += 7) {
            if (at >= size) return false;
            const std::uint8_t byte = data[at++];
            const std::uint64_t bits = byte & 0x7F;
            // The tenth byte has room for bit 63 alone; anything larger would be shifted out and
            // give a wrong value.
            if (shift == 63 && bits > 1) return false;
            value |= bits << shift;
            if (!(byte & 0x80)) return true;
        }
        return false;
    }
    bool integer() {
        std::uint64_t unused = 0;
        return integer(unused);
    }
    bool integers(std::uint64_t count) {
        for (std::uint64_t i = 0; i < count; ++i)
            if (!integer()) return false;
        return true;
    }
    bool bytes(std::uint64_t count) {
        // Compared with what is left rather than as at + count, which a huge count from the file
        // could wrap around.
        if (count > size - at) return false;
        at += count;
        return true;
    }
    bool byte(std::uint8_t& value) {
        if (at >= size) return false;
        value = data[at++];
        return true;
    }
    bool string() {
        std::uint64_t length = 0;
        return integer(length) && bytes(length);
    }
    bool real() {
        std::uint64_t type = 0;
        return integer(type) && type <= 7 && real_value(type);
    }
    // A delta is one integer when its lowest bit is 0 and two when it is 1: a first value of 6
    // stands alone, 7 is followed by the other coordinate.
    bool delta() {
        std::uint64_t first = 0;
        if (!integer(first)) return false;
        return (first & 1) == 0 || integer();
    }
    bool deltas(std::uint64_t count) {
        for (std::uint64_t i = 0; i < count; ++i)
            if (!delta()) return false;
        return true;
    }
    bool point_list() {
        std::uint64_t type = 0;
        std::uint64_t count = 0;
        if (!integer(type) || type > 5 || !integer(count)) return false;
        // Types 0 to 3 store one integer a point, since the direction is implied or packed into
        // it; types 4 and 5 store full deltas that may take two.
        return type <= 3 ? integers(count) : deltas(count);
    }
    bool repetition() {
        std::uint64_t type = 0;
        std::uint64_t dimension = 0;
        if (!integer(type)) return false;
        switch (type) {
            // Type 0 repeats the previous repetition, so nothing follows its type.
            case 0: return true;
            case 1: return integers(4);
            case 2: case 3: return integers(2);
            // A dimension counts the copies less two: one step more than it says follows.
            case 4: case 6: return integer(dimension) && integers(dimension) && integer();
            // As types 4 and 6, with a grid between the dimension and the steps. A dimension of 3
            // means 5 copies, hence 4 steps: three from integers() and one more.
            case 5: case 7: return integer(dimension) && integer() && integers(dimension) && integer();
            case 8: return integers(2) && deltas(2);
            case 9: return integer() && delta();
            // The same count less two applies to deltas here: the dimension's number of them and a
            // last one.
            case 10: return integer(dimension) && deltas(dimension) && delta();
            case 11: return integer(dimension) && integer() && deltas(dimension) && delta();
            default: return false;
        }
    }
    // The info byte tells what follows: 0x04 a name, by number if 0x02 is set and else as a
    // string; 0x08 the previous values again, so no list; the top four bits the number of values.
    // For 0x24 a name string and two values follow.
    bool property() {
        std::uint8_t info = 0;
        if (!byte(info)) return false;
        if ((info & 0x04) && !((info & 0x02) ? integer() : string())) return false;
        if (info & 0x08) return true;
        std::uint64_t count = info >> 4;
        // Fifteen in the four bits means that the true count follows as an integer.
        if (count == 15 && !integer(count)) return false;
        for (std::uint64_t i = 0; i < count; ++i) {
            std::uint64_t type = 0;
            if (!integer(type)) return false;
            if (type > 15) return false;
            // Types 0 to 7 are reals whose type has just been read, 10 to 12 are strings, and the
            // rest, 8, 9 and 13 to 15, are single integers.
            const bool ok = type <= 7 ? real_value(type) : type >= 10 && type <= 12 ? string() : integer();
            if (!ok) return false;
        }
        return true;
    }
    // Callers check that the type is at most 7, as any larger one would be stepped over as 8
    // bytes. Types 0 to 3 hold one integer, 4 and 5 a ratio of two, 6 a float and 7 a double.
    bool real_value(std::uint64_t type) {
        if (type <= 3) return integer();
        if (type <= 5) return integers(2);
        return bytes(type == 6 ? 4 : 8);
    }
    bool layer_datatype(std::uint8_t info) { return (!(info & 0x01) || integer()) && (!(info & 0x02) || integer()); }
    // The masks are parameters because placements keep these three bits one place higher than the
    // other elements. The order x, y, repetition is the order in the file.
    bool xy_repetition(std::uint8_t info, std::uint8_t x, std::uint8_t y, std::uint8_t r) {
        return (!(info & x) || integer()) && (!(info & y) || integer()) && (!(info & r) || repetition());
    }
    // Type 0 has no bounds, 4 has two, and 1 to 3 have one because the other end is open or equal.
    bool interval() {
        std::uint64_t type = 0;
        if (!integer(type) || type > 4) return false;
        return integers(type == 0 ? 0 : type == 4 ? 2 : 1);
    }

    // Steps over the record whose ID was just read; false where the skim cannot frame it.
    bool record(std::uint64_t id) {
        // Fields are stepped over in file order, each if its bit of the info byte is set. A bit
        // tested out of order would misread the rest of the record and so lose each record after
        // it.
        std::uint8_t info = 0;
        switch (id) {
            case 0: case 15: case 16: case 29: return true;
            case 3: case 5: case 7: case 9: case 14: return string();
            // The even IDs give the reference number after the string; their odd neighbours above
            // leave it to be counted.
            case 4: case 6: case 8: case 10: return string() && integer();
            case 11: case 12: return string() && interval() && interval();
            case 13: return integer();
            case 17: case 18:
                if (!byte(info)) return false;
                if ((info & 0x80) && !((info & 0x40) ? integer() : string())) return false;
                // Only ID 18 has magnification and angle as reals; in ID 17 these bits hold the
                // angle itself and nothing follows for them.
                if (id == 18 && (((info & 0x04) && !real()) || ((info & 0x02) && !real()))) return false;
                return xy_repetition(info, 0x20, 0x10, 0x08);
            case 19:
                if (!byte(info)) return false;
                if ((info & 0x40) && !((info & 0x20) ? integer() : string())) return false;
                return layer_datatype(info) && xy_repetition(info, 0x10, 0x08, 0x04);
            case 20:
                return byte(info) && layer_datatype(info) && (!(info & 0x40) || integer()) &&
                       (!(info & 0x20) || integer()) && xy_repetition(info, 0x10, 0x08, 0x04);
            case 21:
                return byte(info) && layer_datatype(info) && (!(info & 0x20) || point_list()) &&
                       xy_repetition(info, 0x10, 0x08, 0x04);
            case 22: {
                if (!byte(info) || !layer_datatype(info) || ((info & 0x40) && !integer())) return false;
                if (info & 0x80) {
                    std::uint64_t scheme = 0;
                    if (!integer(scheme)) return false;
                    // The scheme holds two fields of two bits, start above end, and 3 in a field
                    // means that an explicit extension follows. A scheme of 13 is 3 and 1: one
                    // integer, for the start.
                    if ((scheme >> 2 & 3) == 3 && !integer()) return false;
                    if ((scheme & 3) == 3 && !integer()) return false;
                }
                return (!(info & 0x20) || point_list()) && xy_repetition(info, 0x10, 0x08, 0x04);
            }
            case 23: case 24: case 25:
                // ID 23 stores both slanted sides, 24 and 25 one each.
                return byte(info) && layer_datatype(info) && (!(info & 0x40) || integer()) &&
                       (!(info & 0x20) || integer()) && integers(id == 23 ? 2 : 1) &&
                       xy_repetition(info, 0x10, 0x08, 0x04);
            case 26:
                return byte(info) && layer_datatype(info) && (!(info & 0x80) || integer()) &&
                       (!(info & 0x40) || integer()) && (!(info & 0x20) || integer()) &&
                       xy_repetition(info, 0x10, 0x08, 0x04);
            case 27:
                return byte(info) && layer_datatype(info) && (!(info & 0x20) || integer()) &&
                       xy_repetition(info, 0x10, 0x08, 0x04);
            case 28: return property();
            case 30: return integer() && string();
            case 31: return integer() && string() && integer();
            // Type and uncompressed count, then the compressed count, by which the payload is
            // hopped over without inflating it.
            case 34: {
                std::uint64_t compressed = 0;
                return integers(2) && integer(compressed) && bytes(compressed);
            }
            // START and END land here as well: a skim must begin past START, and skim_oasis_cells
            // stops at END before asking.
            default: return false;
        }
    }
};

// END and the name records can stand only between cells. A CBLOCK or a property is not in the
// list, as it may belong to the open cell.
bool ends_cells(std::uint64_t id) { return id == 2 || (id >= 3 && id <= 12) || id == 30 || id == 31; }

}  // namespace

// Gives runs as [start, end) byte positions, cut at cell records once a run has reached run_bytes.
// With run_bytes 100, cells at 0, 60, 130 and 150 and END at 200 give (0, 130) and (130, 200).
// `from` must be the first byte of a record. `complete` becomes true only when END was reached.
std::vector<std::pair<std::uint64_t, std::uint64_t>> skim_oasis_cells(const std::uint8_t* data, std::uint64_t size,
                                                                      std::uint64_t from, std::uint64_t run_bytes,
                                                                      std::vector<OasTopRecord>* records,
                                                                      bool* complete) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
    if (complete) *complete = false;
    if (from > size) return runs;
    Skim skim{data, size, from};
    bool open = false;
    std::uint64_t run_start = 0;
    while (skim.at < size) {
        const std::uint64_t record = skim.at;
        std::uint64_t id = 0;
        if (!skim.integer(id)) break;
        if (id == 13 || id == 14) {
            if (open && record - run_start >= run_bytes) {
                runs.emplace_back(run_start, record);
                run_start = record;
            } else if (!open) {
                run_start = record;
            }
            open = true;
        } else if (ends_cells(id) && open) {
            runs.emplace_back(run_start, record);
            open = false;
        }
        // The record is listed before it is stepped over, so the list may end with one that could
        // not be framed; `complete` is then false.
        if (records) {
            OasTopRecord& top = records->emplace_back();
            top.position = record;
            top.id = id;
            if (id == 34) {
                // A second skim reads the counts, leaving the main one at the record's start, from
                // where record() steps over the whole of it.
                Skim counts{data, size, skim.at};
                std::uint64_t type = 0;
                if (counts.integer(type) && counts.integer(top.uncompressed) && counts.integer(top.compressed))
                    top.payload = counts.at;
            }
        }
        if (id == 2) {
            if (complete) *complete = true;
            break;
        }
        if (!skim.record(id)) break;
    }
    // A run the skim could not close is left to the reader.
    return runs;
}

namespace {

// The table of a name record's ID (CELLNAME 0, TEXTSTRING 1, PROPNAME 2, PROPSTRING 3), or -1.
int name_table_of(std::uint64_t id) { return id >= 3 && id <= 10 ? static_cast<int>((id - 3) / 2) : -1; }

// What may stand in a table besides its names: properties of the names, and padding.
bool keeps_table(std::uint64_t id) { return id == 0 || id == 28 || id == 29; }

}  // namespace

// The workers start within the constructor, so all they read must be set before start(). The
// file's bytes are not copied and must outlive the scan.
OasNameScan::OasNameScan(const std::uint8_t* data_, std::uint64_t size_, std::uint64_t from_,
                         const std::uint64_t (&offsets_)[4], unsigned threads, Prepare prepare_)
    : data(data_), size(size_), from(from_), prepare(std::move(prepare_)), pool(std::max(1u, threads)) {
    for (std::size_t t = 0; t < 4; ++t) offsets[t] = offsets_[t];
    start();
}

OasNameScan::OasNameScan(const std::uint8_t* data_, std::uint64_t size_, std::uint64_t from_,
                         const std::uint64_t (&offsets_)[4], unsigned threads, std::vector<OasTopRecord>&& records_,
                         bool complete, Prepare prepare_)
    : data(data_), size(size_), from(from_), records(std::move(records_)), prepare(std::move(prepare_)),
      pool(std::max(1u, threads)) {
    for (std::size_t t = 0; t < 4; ++t) offsets[t] = offsets_[t];
    // Tells frame() to use the caller's records and their completeness instead of skimming the
    // file again.
    given_records = true;
    given_complete = complete;
    start();
}

void OasNameScan::start() {
    // Blocks are dealt round the pieces, so that a run of large ones is shared.
    pieces = std::size_t{pool.threads()} * 4;
    // Set before the pool starts, since a piece may count down at once.
    remaining.store(pieces, std::memory_order_relaxed);
    task = [this](std::size_t piece) {
        // The first task frames the records; the others wait for it.
        std::call_once(framed_once, [this] { frame(); });
        if (framed) scan_piece(piece);
        // Each piece counts down, even when framing failed, so that exactly one finds itself last.
        // The acquire and release order lets that one see the blocks written by the others.
        if (remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            // Tasks must not throw: a table that cannot be put together is not given.
            try {
                if (framed) assemble();
            } catch (...) {
                // A table may have been half built when the exception came, so none of the four is
                // offered.
                for (bool& flag : usable) flag = false;
            }
            // Set after success and failure alike: it means that usable can be read, not that
            // there are tables. The release order publishes the tables with it, and they must not
            // change from here on.
            finished.store(true, std::memory_order_release);
            // The names are given first: runs of cells take them while the blocks are prepared.
            if (framed && prepare) prepare_blocks();
        }
    };
    pool.start(pieces, task);
}

// Exceptions are caught inside because call_once would otherwise let the next task run this again
// over half-filled lists.
void OasNameScan::frame() {
    try {
        bool complete = given_complete;
        if (!given_records) skim_oasis_cells(data, size, from, UINT64_MAX, &records, &complete);
        if (!complete) return;
        // SIZE_MAX marks a record that is no CBLOCK; other entries index blocks and block_records,
        // which run in parallel.
        block_of.assign(records.size(), SIZE_MAX);
        for (std::size_t i = 0; i < records.size(); ++i)
            if (records[i].id == 34) {
                block_of[i] = block_records.size();
                block_records.push_back(i);
            }
        // Sized before any piece runs: pieces then write to their own elements, and the vector
        // does not move under them.
        blocks.resize(block_records.size());
        framed = true;
    } catch (...) {
        framed = false;
    }
}

// Tasks use the members, so they must all have ended before these are destroyed.
OasNameScan::~OasNameScan() { wait(); }

void OasNameScan::wait() {
    if (waited) return;
    waited = true;
    pool.wait();
}

namespace {

// Reads what follows an ID already read. The length is checked against the limit and the bytes
// left before anything is allocated. Odd IDs carry no number and leave reference untouched;
// assemble() numbers them.
bool read_name_record(Skim& skim, std::uint64_t id, std::string& text, std::uint64_t& reference) {
    std::uint64_t length = 0;
    if (!skim.integer(length) || length > oasis_max_string || length > skim.size - skim.at) return false;
    text.assign(reinterpret_cast<const char*>(skim.data + skim.at), static_cast<std::size_t>(length));
    skim.at += length;
    return id % 2 == 1 || skim.integer(reference);
}

}  // namespace

// With 8 pieces, piece 1 takes blocks 1, 9, 17 and so on. No block belongs to two pieces, so they
// are filled without a lock.
void OasNameScan::scan_piece(std::size_t piece) {
    std::vector<std::uint8_t> inflated;
    // One stream for the piece's blocks, reset for each: setting one up costs more than
    // inflating a small block.
    z_stream stream{};
    bool stream_ready = false;
    // Ends the stream on every way out. It holds references, so it sees a stream set up after this
    // point.
    struct StreamEnd {
        z_stream& stream;
        bool& ready;
        ~StreamEnd() {
            if (ready) inflateEnd(&stream);
        }
    } stream_end{stream, stream_ready};
    for (std::size_t b = piece; b < blocks.size(); b += pieces) {
        Block& block = blocks[b];
        try {
            const OasTopRecord& record = records[block_records[b]];
            // Blocks a read refuses or could not hold are not vouched for.
            if (record.payload == 0 || record.uncompressed == 0 || record.uncompressed > (std::uint64_t{1} << 26) ||
                record.compressed > size - record.payload)
                continue;
            // Deflate makes at most 1032 bytes of one: a larger claim is not worth its buffer.
            if (record.uncompressed / 1032 > record.compressed) continue;
            // The spare byte exposes a block that holds more than it declares: one claiming 100
            // bytes but giving 101 ends with total_out at 101 and is refused.
            inflated.resize(static_cast<std::size_t>(record.uncompressed) + 1);
            if (!stream_ready) {
                stream = z_stream{};
                // Negative window bits mean raw deflate, without a zlib header or checksum.
                if (inflateInit2(&stream, -15) != Z_OK) continue;
                stream_ready = true;
            } else if (inflateReset(&stream) != Z_OK) {
                continue;
            }
            stream.next_in = const_cast<Bytef*>(data + record.payload);
            stream.avail_in = static_cast<uInt>(std::min<std::uint64_t>(record.compressed, UINT32_MAX));
            stream.next_out = inflated.data();
            stream.avail_out = static_cast<uInt>(inflated.size());
            const int status = inflate(&stream, Z_FINISH);
            // The stream must end, give exactly the declared size and use up its input. A payload
            // past 32 bits was clamped above and is refused here.
            const bool whole = status == Z_STREAM_END && stream.total_out == record.uncompressed &&
                               stream.avail_in == 0 && record.compressed <= UINT32_MAX;
            if (!whole) continue;
            Skim skim{inflated.data(), record.uncompressed, 0};
            int table = -1;
            bool ok = true;
            while (ok && skim.at < skim.size) {
                std::uint64_t id = 0;
                if (!skim.integer(id)) {
                    ok = false;
                    break;
                }
                const int t = name_table_of(id);
                if (t >= 0) {
                    NameRecord& name = block.names.emplace_back();
                    name.table = static_cast<std::uint8_t>(t);
                    name.implicit = id % 2 == 1;
                    ok = read_name_record(skim, id, name.text, name.reference);
                    // Names of two tables in one block mark it as mixed, and assemble() then lets
                    // no table run through it.
                    if (table >= 0 && table != t) block.mixed = true;
                    table = t;
                    continue;
                }
                // These cannot stand in a block of names: START, END, cells, a nested CBLOCK or an
                // ID that is not known.
                if (id == 1 || id == 2 || id == 13 || id == 14 || id == 34 || id > 34) {
                    ok = false;
                    break;
                }
                if (!keeps_table(id)) block.mixed = true;
                ok = skim.record(id);
            }
            block.ok = ok;
            // One budget of 256 MiB for all pieces. kept_bytes is tested last, so that only blocks
            // worth keeping are counted; one that goes over still adds its size, and later ones
            // are then refused too.
            constexpr std::uint64_t most_kept = std::uint64_t{1} << 28;
            if (ok && prepare && !block.mixed && !block.names.empty() && block.names.front().table == 0 &&
                kept_bytes.fetch_add(record.uncompressed, std::memory_order_relaxed) + record.uncompressed <= most_kept)
                block.kept.assign(inflated.begin(), inflated.begin() + static_cast<std::ptrdiff_t>(record.uncompressed));
        } catch (...) {
            block.ok = false;
        }
    }
    // The buffer would stay resident in this thread's heap to the end of the process.
    drop_resident_pages(inflated.data(), inflated.capacity());
}

// Runs on the single worker that finished last, so prepared_blocks needs no lock. Unusable tables
// are passed as null, and without the cell names the kept bytes are merely released.
void OasNameScan::prepare_blocks() {
    const OasEarlyTable* given[4] = {};
    for (std::size_t t = 0; t < 4; ++t) given[t] = usable[t] ? &tables[t] : nullptr;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        Block& block = blocks[b];
        if (block.kept.empty()) continue;
        // Tasks must not throw: a block that cannot be prepared is parsed by the reader.
        try {
            // Only a block of the table vouched for: the reader then knows every name it gives.
            if (given[0]) {
                const std::uint64_t position = records[block_records[b]].position;
                if (auto made = prepare(block.kept, position, given))
                    prepared_blocks.emplace_back(position, std::move(made));
            }
        } catch (...) {
        }
        // As the scan's own buffers: the pages would stay resident in this thread's heap.
        drop_resident_pages(block.kept.data(), block.kept.capacity());
        // Swapping with an empty vector gives the storage back, which clear() would not. The pages
        // are dropped first, while data() still points to them.
        std::vector<std::uint8_t>().swap(block.kept);
    }
}

std::shared_ptr<void> OasNameScan::prepared(std::uint64_t position) const {
    // The list is still being filled after finished is set, so it is closed to callers until
    // wait() was called.
    if (!waited) return nullptr;
    for (const auto& [at, made] : prepared_blocks)
        if (at == position) return made;
    return nullptr;
}

// Builds each table whose records can be vouched for and leaves the others to the reader. One
// block that failed rules out all four, since it might hold names of any table.
void OasNameScan::assemble() {
    for (const Block& block : blocks)
        if (!block.ok) return;
    // Every name record of the file, by the record it stands in at the top level.
    std::vector<std::vector<std::pair<std::size_t, NameRecord>>> found(4);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const OasTopRecord& record = records[i];
        const int t = name_table_of(record.id);
        if (t >= 0) {
            Skim skim{data, size, record.position};
            std::uint64_t id = 0;
            NameRecord name;
            name.table = static_cast<std::uint8_t>(t);
            name.implicit = record.id % 2 == 1;
            if (!skim.integer(id) || !read_name_record(skim, id, name.text, name.reference)) return;
            found[t].emplace_back(i, std::move(name));
        } else if (block_of[i] != SIZE_MAX) {
            // Moves the texts out of the block but leaves its list in place: the range check below
            // still reads names.empty() and the table number, which a move does not change.
            for (NameRecord& name : blocks[block_of[i]].names) found[name.table].emplace_back(i, std::move(name));
        }
    }
    for (std::size_t t = 0; t < 4; ++t) {
        if (offsets[t] == 0 || found[t].empty()) continue;
        const auto at = std::lower_bound(records.begin(), records.end(), offsets[t],
                                         [](const OasTopRecord& r, std::uint64_t p) { return r.position < p; });
        // The offset must hit the start of a record exactly; lower_bound can search for it because
        // the records are in file order.
        if (at == records.end() || at->position != offsets[t]) continue;
        const std::size_t first = static_cast<std::size_t>(at - records.begin());
        // The table: from the record its offset names, the records that hold its names, their
        // properties and padding, and nothing else.
        std::size_t last = first;
        for (; last < records.size(); ++last) {
            const OasTopRecord& record = records[last];
            if (name_table_of(record.id) == static_cast<int>(t) || keeps_table(record.id)) continue;
            if (block_of[last] != SIZE_MAX) {
                const Block& block = blocks[block_of[last]];
                // A block with no names at all holds just properties and padding, so it does not
                // end the table.
                if (!block.mixed && (block.names.empty() || block.names.front().table == t)) continue;
            }
            break;
        }
        // The first name must stand in the very record the offset points to, and the last before
        // the table's end. If the table spans records 4 to 7 and a name stands in record 9, the
        // table is not given. The names are in file order, so the two ends are enough.
        if (found[t].front().first != first || found[t].back().first >= last) continue;
        OasEarlyTable& table = tables[t];
        const bool implicit = found[t].front().second.implicit;
        const bool unique_values = t != 3;
        // The views point into the texts in found[t], so those may be moved out only after the
        // checks are over.
        std::unordered_set<std::string_view> values;
        std::unordered_set<std::uint64_t> references;
        bool clean = found[t].size() <= (std::uint64_t{1} << 24);
        std::uint64_t largest = 0;
        // The kinds of string a read takes for each table's names.
        const char kind = t == 1 ? 'a' : t == 3 ? 'b' : 'n';
        ErrorHandler unused;
        for (std::size_t k = 0; clean && k < found[t].size(); ++k) {
            NameRecord& name = found[t][k].second;
            if (!check_oasis_string_kind(name.text, kind, unused, "name")) clean = false;
            if (name.implicit != implicit) clean = false;
            // Names without a number are counted from 0 in file order, across blocks and plain
            // records alike.
            if (implicit) name.reference = k;
            largest = std::max(largest, name.reference);
            // Two names with one number would leave the choice between them open, so the table is
            // not given. The same goes for a repeated text, except among property strings.
            clean = clean && references.insert(name.reference).second;
            if (clean && unique_values) clean = values.insert(name.text).second;
        }
        if (!clean) continue;
        table.count = found[t].size();
        // Numbers packed closely enough go into an array: 10 names with a largest number of 83
        // take 84 slots, while 84 goes to the map. A huge number from the file therefore costs no
        // memory and cannot overflow the + 1.
        if (largest < 2 * found[t].size() + 64) {
            table.dense.resize(static_cast<std::size_t>(largest) + 1);
            // Tells a number without a name from one whose text is empty.
            table.given.assign(static_cast<std::size_t>(largest) + 1, 0);
            for (auto& [unused, name] : found[t]) {
                table.given[name.reference] = 1;
                table.dense[name.reference] = std::move(name.text);
            }
        } else {
            table.sparse.reserve(found[t].size());
            for (auto& [unused, name] : found[t]) table.sparse.emplace(name.reference, std::move(name.text));
        }
        // Set last, when the table is complete.
        usable[t] = true;
    }
}

}  // namespace zolt::layout

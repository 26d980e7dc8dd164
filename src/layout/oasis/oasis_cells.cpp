#include "layout/oasis/oasis_cells.h"

namespace zolt::layout {

OasRecordedEvent& OasRecordingSink::next(OasRecordedEvent::Kind kind) {
    OasRecordedEvent& event = events.emplace_back();
    event.kind = kind;
    event.origin = element_origin;
    return event;
}

void OasRecordingSink::close_draft() {
    if (!draft || draft->empty()) return;
    drafts.push_back(std::move(draft));
    next(OasRecordedEvent::Draft).index = drafts.size() - 1;
}

OasRecordingSink::CellDraft* OasRecordingSink::open_draft() {
    if (!draft && !no_drafts) {
        draft = preparer ? preparer->make_draft() : nullptr;
        no_drafts = !draft;
    }
    return draft.get();
}

namespace {

std::shared_ptr<const Repetition> kept(const Repetition& repetition) {
    if (repetition.kind == Repetition::None) return nullptr;
    return std::make_shared<const Repetition>(repetition);
}

const Repetition& given(const OasRecordedEvent& event) {
    return event.repetition ? *event.repetition : single_repetition();
}

}  // namespace

std::uint64_t OasRecordingSink::begin_cell(std::string name) {
    close_draft();
    std::shared_ptr<void> component = preparer ? preparer->prepare_cell() : nullptr;
    OasRecordedEvent& event = next(OasRecordedEvent::BeginCell);
    event.text = std::move(name);
    event.prepared = std::move(component);
    return 0;
}

bool OasRecordingSink::add_polygon(std::uint64_t, bool is_box, Layer layer, std::vector<IntVector>& points,
                                   const Repetition& repetition, const std::shared_ptr<Properties>& properties,
                                   std::uint64_t source) {
    if (preparer && preparer->prepares_polygons() && repetition.kind == Repetition::None) {
        // Converted before it is recorded: a conversion that throws leaves no event behind.
        std::shared_ptr<void> prepared = preparer->prepare_polygon(is_box, layer, points, properties);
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
    event.points = std::move(points);
    return true;
}

bool OasRecordingSink::add_circle(std::uint64_t, Layer layer, std::int64_t x, std::int64_t y, std::int64_t radius,
                                  const Repetition& repetition, const std::shared_ptr<Properties>& properties,
                                  std::uint64_t source) {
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
    // Labels of this reader are all anchored bottom-left, upright and unscaled.
    (void)rotation, (void)magnification, (void)x_reflection;
    // A text that begins with a NUL is a name the reader it is replayed into gives: the label
    // waits for it.
    const bool final_text = text.empty() || text[0] != '\0';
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

bool OasRecordingSink::add_placement(Placement& placement) {
    // Placements live in their own list of the cell: they leave the draft open.
    const std::uint32_t number = placements.name_number(std::move(placement.target));
    next(OasRecordedEvent::Place).index = placements.add(std::move(placement), number);
    return true;
}

bool replay_oasis_event(detail::EventSink& sink, std::uint64_t cell, OasRecordedEvent& event,
                        OasRecordingSink& recorded) {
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
        case OasRecordedEvent::Place: return sink.add_batch_placement(cell, recorded.placements, event.index);
        case OasRecordedEvent::Draft: sink.add_draft(cell, *recorded.drafts[event.index]); return true;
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
    std::uint64_t at;

    bool integer(std::uint64_t& value) {
        value = 0;
        for (unsigned shift = 0; shift < 64; shift += 7) {
            if (at >= size) return false;
            const std::uint8_t byte = data[at++];
            const std::uint64_t bits = byte & 0x7F;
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
        return type <= 3 ? integers(count) : deltas(count);
    }
    bool repetition() {
        std::uint64_t type = 0;
        std::uint64_t dimension = 0;
        if (!integer(type)) return false;
        switch (type) {
            case 0: return true;
            case 1: return integers(4);
            case 2: case 3: return integers(2);
            // A dimension counts the copies less two: one step more than it says follows.
            case 4: case 6: return integer(dimension) && integers(dimension) && integer();
            case 5: case 7: return integer(dimension) && integer() && integers(dimension) && integer();
            case 8: return integers(2) && deltas(2);
            case 9: return integer() && delta();
            case 10: return integer(dimension) && deltas(dimension) && delta();
            case 11: return integer(dimension) && integer() && deltas(dimension) && delta();
            default: return false;
        }
    }
    bool property() {
        std::uint8_t info = 0;
        if (!byte(info)) return false;
        if ((info & 0x04) && !((info & 0x02) ? integer() : string())) return false;
        if (info & 0x08) return true;
        std::uint64_t count = info >> 4;
        if (count == 15 && !integer(count)) return false;
        for (std::uint64_t i = 0; i < count; ++i) {
            std::uint64_t type = 0;
            if (!integer(type)) return false;
            if (type > 15) return false;
            const bool ok = type <= 7 ? real_value(type) : type >= 10 && type <= 12 ? string() : integer();
            if (!ok) return false;
        }
        return true;
    }
    bool real_value(std::uint64_t type) {
        if (type <= 3) return integer();
        if (type <= 5) return integers(2);
        return bytes(type == 6 ? 4 : 8);
    }
    bool layer_datatype(std::uint8_t info) { return (!(info & 0x01) || integer()) && (!(info & 0x02) || integer()); }
    bool xy_repetition(std::uint8_t info, std::uint8_t x, std::uint8_t y, std::uint8_t r) {
        return (!(info & x) || integer()) && (!(info & y) || integer()) && (!(info & r) || repetition());
    }
    bool interval() {
        std::uint64_t type = 0;
        if (!integer(type) || type > 4) return false;
        return integers(type == 0 ? 0 : type == 4 ? 2 : 1);
    }

    // Steps over the record whose ID was just read; false where the skim cannot frame it.
    bool record(std::uint64_t id) {
        std::uint8_t info = 0;
        switch (id) {
            case 0: case 15: case 16: case 29: return true;
            case 3: case 5: case 7: case 9: case 14: return string();
            case 4: case 6: case 8: case 10: return string() && integer();
            case 11: case 12: return string() && interval() && interval();
            case 13: return integer();
            case 17: case 18:
                if (!byte(info)) return false;
                if ((info & 0x80) && !((info & 0x40) ? integer() : string())) return false;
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
                    if ((scheme >> 2 & 3) == 3 && !integer()) return false;
                    if ((scheme & 3) == 3 && !integer()) return false;
                }
                return (!(info & 0x20) || point_list()) && xy_repetition(info, 0x10, 0x08, 0x04);
            }
            case 23: case 24: case 25:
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
            case 34: {
                std::uint64_t compressed = 0;
                return integers(2) && integer(compressed) && bytes(compressed);
            }
            default: return false;
        }
    }
};

bool ends_cells(std::uint64_t id) { return id == 2 || (id >= 3 && id <= 12) || id == 30 || id == 31; }

}  // namespace

std::vector<std::pair<std::uint64_t, std::uint64_t>> skim_oasis_cells(const std::uint8_t* data, std::uint64_t size,
                                                                      std::uint64_t from, std::uint64_t run_bytes) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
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
        if (id == 2 || !skim.record(id)) break;
    }
    // A run the skim could not close is left to the reader.
    return runs;
}

}  // namespace zolt::layout

#include "layout/oasis/oasis_reader.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>

#include "core/base/config.h"
#include "core/base/interrupt.h"
#include "layout/gds/gds_reader.h"
#include "layout/gds/gds_records.h"
#include "layout/read_layout.h"
#include "layout/record_diagnostics.h"

namespace zolt::layout {

namespace {

constexpr std::uint64_t max_table_entries = 16777216;
constexpr std::uint64_t max_property_records = 16777216;
constexpr std::uint64_t max_property_values = 16777216;

const char* const table_placeholder_prefix = "QUARVANE_OAS_";

std::string nul_prefixed(const std::string& text) {
    std::string out(1, '\0');
    out += text;
    return out;
}

void merge_properties(std::shared_ptr<Properties>& target, const std::shared_ptr<Properties>& source) {
    if (!source) return;
    if (!target) target = make_properties();
    for (const auto& [name, values] : source->data) {
        PropertyList& list = target->data[name];
        list.insert(list.end(), values.begin(), values.end());
    }
}

// A name a run of cells stands in for the one the reader it is replayed into resolves: a NUL,
// which no name of the file holds, a mark, and the number of the request, in fixed width.
constexpr std::size_t run_name_size = 10;

std::string run_name(std::uint64_t request) {
    std::string name(run_name_size, '\0');
    name[1] = 'R';
    for (std::size_t i = 0; i < 8; ++i) name[2 + i] = static_cast<char>((request >> (8 * i)) & 0xFF);
    return name;
}

bool run_request(const std::string& name, std::uint64_t& request) {
    if (name.size() != run_name_size || name[0] != '\0' || name[1] != 'R') return false;
    request = 0;
    for (std::size_t i = 0; i < 8; ++i)
        request |= static_cast<std::uint64_t>(static_cast<unsigned char>(name[2 + i])) << (8 * i);
    return true;
}

// Every late name begins with a NUL, which no name of the file holds: other texts are kept
// without a look-up.
bool may_be_late(const std::string& text) { return !text.empty() && text[0] == '\0'; }

void rename_in_place(const std::unordered_map<std::string, std::string>& map, std::string& text) {
    if (!may_be_late(text)) return;
    const auto it = map.find(text);
    if (it != map.end()) text = it->second;
}

// Whether putting the late names in a bag's entries could change what it holds: a bag of one
// name and no late names is as its entries would make it again.
bool needs_names(const OasPropertyEntries::Entries& entries) {
    for (const auto& [name, value] : entries) {
        if (may_be_late(name) || name != entries.front().first) return true;
        if (const auto* text = std::get_if<std::string>(&value); text && may_be_late(*text)) return true;
        if (const auto* array = std::get_if<std::vector<PropertyScalar>>(&value))
            for (const auto& item : *array)
                if (const auto* s = std::get_if<std::string>(&item); s && may_be_late(*s)) return true;
    }
    return false;
}

}  // namespace

bool OasNameTable::add_entry(bool implicit, std::uint64_t reference, const std::string& text,
                             std::unordered_map<std::string, std::string>& rename_map, ErrorHandler& error) {
    const OasTableMode record_mode = implicit ? OasTableMode::implicit_references : OasTableMode::explicit_references;
    if (mode == OasTableMode::unset)
        mode = record_mode;
    else if (mode != record_mode) {
        error.error(name + " table mixes implicit and explicit records");
        return false;
    }
    if (++count > max_table_entries) {
        error.error(name + " table exceeds the configured entry bound");
        return false;
    }
    // An implicit table read ahead (not of PROPSTRINGs, whose texts others look up here)
    // answers for itself: its numbers run from 0 in order, so none repeats, and it holds each
    // value once. Only an entry that reads otherwise than ahead is kept here.
    if (count == 1) answered_ahead = early && implicit && unique_values;
    if (answered_ahead && early->find(reference) && *early->find(reference) == text) {
        const auto placeholder = placeholders.find(reference);
        if (placeholder != placeholders.end()) rename_map[placeholder->second] = text;
        return true;
    }
    // Tables at the end of a file name about as many entries as the cells asked for, or as
    // the table read ahead holds.
    if (count == 1 && (early || !placeholders.empty())) {
        if (!answered_ahead) entries.reserve(early ? early->size() : placeholders.size());
        if (unique_values && !early) references.reserve(placeholders.size());
        if (!placeholders.empty()) rename_map.reserve(rename_map.size() + placeholders.size());
    }
    // A failed record ends the read, so what it left in the tables is never asked again.
    const auto [entry, fresh] = entries.try_emplace(reference, text);
    if (!fresh) {
        error.error(name + " table repeats reference " + std::to_string(reference));
        return false;
    }
    // A table read ahead was read whole and holds each value once: these are its records.
    if (unique_values && !early) {
        const auto [found, inserted] = references.try_emplace(text, reference);
        if (!inserted && found->second != reference) {
            error.error(name + " table assigns one value to multiple references");
            return false;
        }
    }
    const auto placeholder = placeholders.find(reference);
    if (placeholder != placeholders.end()) rename_map[placeholder->second] = entry->second;
    return true;
}

namespace {

// The name oas_placeholder_name gives, held by the table (its nodes stay where they are).
const std::string& answer_of(OasNameTable& table, std::uint64_t reference, std::uint64_t& serial) {
    const auto placeholder = table.placeholders.find(reference);
    if (placeholder != table.placeholders.end()) return placeholder->second;
    if (const std::string* known = table.known(reference)) return *known;
    if (table.logs_uses) table.late_uses.push_back(reference);
    // A PROPSTRING is a text of its own, never the answer itself.
    if (table.early && table.unique_values)
        if (const std::string* known = table.early->find(reference)) return *known;
    std::string name = nul_prefixed(std::string(table_placeholder_prefix) + table.name + "_" +
                                    std::to_string(serial++) + "_" + std::to_string(reference));
    return table.placeholders.emplace(reference, std::move(name)).first->second;
}

const std::string& placeholder_in(OasNameTable& table, std::uint64_t reference, std::uint64_t& serial) {
    if (reference < table.answers.size() && table.answers[reference]) return *table.answers[reference];
    const std::string& answer = answer_of(table, reference, serial);
    // Kept in step with what the table holds, so a file of huge references stays small.
    const std::uint64_t bound = 4 * (table.placeholders.size() + table.entries.size() + table.count) + 4096;
    if (reference < bound) {
        if (reference >= table.answers.size())
            table.answers.resize(std::max<std::uint64_t>(reference + 1, 2 * table.answers.size()), nullptr);
        table.answers[reference] = &answer;
    }
    return answer;
}

}  // namespace

std::string oas_placeholder_name(OasNameTable& table, std::uint64_t reference, std::uint64_t& serial) {
    return placeholder_in(table, reference, serial);
}

OasPropertyEntries::Entries& OasPropertyEntries::operator[](const Properties* bag) {
    if (bags.empty() || bags.back().first != bag) bags.emplace_back(bag, Entries());
    return bags.back().second;
}

void OasPropertyEntries::line_up(const std::vector<std::shared_ptr<Properties>>& order) {
    slot_of.clear();
    bool aligned = bags.size() == order.size();
    for (std::size_t i = 0; aligned && i < order.size(); ++i) aligned = bags[i].first == order[i].get();
    if (aligned) return;
    // A bag with entries in several places takes them all, in the order they came.
    std::unordered_map<const Properties*, std::size_t> merged;
    std::vector<std::pair<const Properties*, Entries>> slots;
    for (auto& [bag, entries] : bags) {
        const auto [found, fresh] = merged.emplace(bag, slots.size());
        if (fresh) {
            slots.emplace_back(bag, std::move(entries));
            continue;
        }
        Entries& into = slots[found->second].second;
        for (auto& entry : entries) into.push_back(std::move(entry));
    }
    slots.emplace_back(nullptr, Entries());
    slot_of.reserve(order.size());
    for (const auto& bag : order) {
        const auto found = merged.find(bag.get());
        slot_of.push_back(found == merged.end() ? slots.size() - 1 : found->second);
    }
    bags = std::move(slots);
}

void OasPropertyEntries::clear() {
    bags = {};
    slot_of = {};
}

OasReader::OasReader(std::string path_, InputStream& file, std::shared_ptr<Properties>& library_properties_,
                     detail::EventSink& sink_, ErrorHandler& error_)
    : physical_input(file), path(std::move(path_)), library_properties(&library_properties_), sink(&sink_),
      error(&error_) {
    reset_modal_variables(false);
    sink->describe_element_failure = [file = path](ErrorHandler& handler, const ElementOrigin& origin) {
        std::string message = handler.message.empty() ? std::string("invalid record") : std::move(handler.message);
        handler.level = ErrorHandler::ok_level;
        handler.message.clear();
        const OasRecordContext context{origin.record, origin.position, origin.in_block, origin.block_offset,
                                       origin.block_position};
        set_oasis_record_error(handler, file, context, message);
    };
}

bool OasReader::report_record_error(const OasRecordContext& context) {
    std::string message = error->message.empty() ? std::string("invalid record") : error->message;
    error->level = 0;
    error->message.clear();
    set_oasis_record_error(*error, path, context, message);
    return false;
}

bool OasReader::record_error(const OasRecordContext& context, std::string_view message) {
    set_oasis_record_error(*error, path, context, message);
    return false;
}

void OasReader::reset_modal_variables(bool xy_mode_defined) {
    modal = OasModalState{};
    modal.xy_mode_defined = xy_mode_defined;
    modal.xy_absolute = true;
}

bool OasReader::flush_pending_properties() {
    // A record that is no element, with nothing queued before it, joins the sink at once, as
    // the queue would deliver it at its drain: tables of names hold thousands in a row.
    if (element_queue && !(property_target.valid && !element_flush && !element_queue->holding() &&
                           element_queue->empty()))
        return flush_into_queue();
    if (!property_target.valid) return true;
    const OasRecordContext context = property_target.context;
    std::shared_ptr<Properties> properties = std::move(property_target.properties);
    Attach attach = std::move(property_target.attach);
    property_target = PropertyTarget{};
    sink->element_origin =
        ElementOrigin{context.record_id, context.record_byte, context.in_cblock, context.cblock_byte,
                      context.decompressed_byte};
    const bool ok = attach(std::move(properties));
    if (!ok && !sink->failure_described) report_record_error(context);
    return ok;
}

bool OasReader::queues_elements() {
    if (!element_queue_checked) {
        element_queue_checked = true;
        // Runs of cells prepare their shapes on their own threads already.
        // Batches follow the runs of cells in size: a read asked for tiny runs (as tests and
        // fuzzers ask) meets batches of a few elements too.
        const std::uint64_t run_bytes = cell_run_bytes == 0 ? oasis_cell_run_bytes : cell_run_bytes;
        if (!run_mode && ahead_threads > 1 && (sink->prepares_polygons() || sink->prepares_paths()))
            element_queue = std::make_unique<OasElementQueue>(
                *sink, std::min(ahead_threads, oasis_queue_threads), static_cast<std::size_t>(std::min<std::uint64_t>(run_bytes / 4, 1 << 20)),
                [this](const OasRecordContext& context) { report_record_error(context); },
                [this](const OasRecordContext& context, const std::string& message) {
                    error->error(message);
                    report_record_error(context);
                });
    }
    return element_queue != nullptr;
}

// Every record that is not an element (a cell, a name, END, a placement, an XY mode) waits for
// the queue to empty: what it does may depend on the elements before it having joined the sink.
bool OasReader::flush_into_queue() {
    const bool element = element_flush;
    element_flush = false;
    if (property_target.valid) {
        property_target.valid = false;
        // The held element takes its properties where it waits; its callback is not needed.
        if (element_queue->holding()) {
            if (!element_queue->close_held(std::move(property_target.properties))) return false;
        } else {
            const OasRecordContext context = property_target.context;
            std::shared_ptr<Properties> properties = std::move(property_target.properties);
            Attach attach = std::move(property_target.attach);
            property_target = PropertyTarget{};
            if (!element_queue->push(context, std::move(attach), std::move(properties))) return false;
        }
    }
    return element || element_queue->drain();
}

OasQueuedElement* OasReader::queue_slot(bool shape) {
    if (!queues_elements()) return nullptr;
    if (shape && !(sink->prepares_polygons() || sink->prepares_paths())) return nullptr;
    return &element_queue->slot();
}

bool OasReader::read_point_list(InputStream& input, bool polygon) {
    std::optional<std::vector<IntVector>>& list = polygon ? modal.polygon_point_list : modal.path_point_list;
    HeldPointList& held = polygon ? held_polygon_list : held_path_list;
    held.deferred = false;
    // Only a list whose bytes lie whole in the look-ahead (the rest of a CBLOCK, or of the
    // block of the file read last) is framed: its bytes are then read as they are and decoded
    // where the shape is prepared.
    const std::uint8_t* ahead = nullptr;
    std::size_t ahead_size = 0;
    if (queues_elements() && (polygon ? sink->prepares_polygons() : sink->prepares_paths())) {
        if (input.buffer_offset < input.buffer.size()) {
            if (&input != &physical_input) {
                ahead = input.buffer.data() + input.buffer_offset;
                ahead_size = input.buffer.size() - input.buffer_offset;
            }
        } else if (&input == &physical_input) {
            ahead = physical_input.staged_bytes(ahead_size);
        }
    }
    if (ahead_size != 0) {
        OasPointListFrame frame;
        if (skim_oasis_point_list(ahead, ahead_size, polygon, frame)) {
            held.position = input.position;
            held.points = frame.points;
            held.bytes.resize(frame.bytes);
            if (!input.read_exact(held.bytes.data(), frame.bytes, *error, "OASIS point list")) return false;
            if (!list) list.emplace();
            held.deferred = true;
            return true;
        }
    }
    if (!read_oasis_point_list(input, polygon, point_scratch, *error)) return false;
    if (!list) list.emplace();
    list->swap(point_scratch);
    return true;
}

bool OasReader::decode_held_list(bool polygon) {
    std::optional<std::vector<IntVector>>& list = polygon ? modal.polygon_point_list : modal.path_point_list;
    HeldPointList& held = polygon ? held_polygon_list : held_path_list;
    if (!list || !held.deferred) return true;
    if (!decode_oasis_point_list(held.bytes.data(), held.bytes.size(), held.position, polygon, 0, 0, point_scratch,
                                 *error))
        return false;
    list->swap(point_scratch);
    held.deferred = false;
    return true;
}

std::uint64_t OasReader::modal_list_points(bool polygon) const {
    const std::optional<std::vector<IntVector>>& list = polygon ? modal.polygon_point_list : modal.path_point_list;
    const HeldPointList& held = polygon ? held_polygon_list : held_path_list;
    return held.deferred ? held.points : list->size();
}

bool OasReader::list_error_first(const OasRecordContext& context, bool polygon, bool moved) {
    const std::optional<std::vector<IntVector>>& list = polygon ? modal.polygon_point_list : modal.path_point_list;
    const HeldPointList& held = polygon ? held_polygon_list : held_path_list;
    if (list && held.deferred) {
        ErrorHandler later = std::move(*error);
        *error = ErrorHandler{};
        if (!decode_held_list(polygon)) return report_record_error(context);
        if (moved && !translate_oasis_points(*list, modal.geometry_x, modal.geometry_y, point_scratch, *error))
            return report_record_error(context);
        *error = std::move(later);
    }
    return report_record_error(context);
}

bool OasReader::hold_element(const OasRecordContext& context, OasQueuedElement& element,
                             const HeldPointList* list) {
    element_flush = true;
    if (!flush_pending_properties()) return false;
    element.context = context;
    element.cell = current_cell;
    if (list)
        element_queue->hold(element, list->bytes.data(), list->bytes.size());
    else
        element_queue->hold(element);
    // The queue takes the held element itself when the next record closes it. Nothing waits for
    // properties now (the flush above closed the element before), so the target is set as it is.
    property_target.valid = true;
    property_target.context = context;
    property_target.properties.reset();
    // The callback stays from the element held before, whose properties went straight to it.
    if (!property_target.attach)
        property_target.attach = [this](std::shared_ptr<Properties> properties) {
            return element_queue->push(OasRecordContext{}, nullptr, std::move(properties)) && element_queue->drain();
        };
    return true;
}

void OasReader::settle_elements_after_failure() {
    if (!element_queue || (element_queue->empty() && !element_queue->held_list_fails())) return;
    // The failure came after every queued element; the handler is put back as it stood when the
    // first of them would have joined the sink on one thread (no error held then).
    ErrorHandler later = std::move(*error);
    *error = ErrorHandler{};
    if (!element_queue->drain()) return;
    if (later.level != ErrorHandler::ok_level) *error = std::move(later);
}

bool OasReader::parse_records_in_order() {
    try {
        return parse_records(physical_input, false, 0);
    } catch (...) {
        // Memory running out ends the read at the record being read, which the error names.
        std::exception_ptr thrown = std::current_exception();
        try {
            throw;
        } catch (const ReadOutOfMemory&) {
        } catch (const std::bad_alloc&) {
            ErrorHandler where;
            set_oasis_record_error(where, path, reading, out_of_memory_after(shapes_read, "shapes"));
            thrown = std::make_exception_ptr(ReadOutOfMemory(std::move(where.message)));
        } catch (...) {
        }
        // What the parse throws comes after every element queued before it: the first of them
        // that fails stops the read first, as on one thread.
        if (!element_queue || (element_queue->empty() && !element_queue->held_list_fails()))
            std::rethrow_exception(thrown);
        ErrorHandler before = *error;
        *error = ErrorHandler{};
        bool drained = false;
        try {
            drained = element_queue->drain();
        } catch (const std::bad_alloc&) {
            // Still short of memory: the record that ran out first says where.
        }
        if (drained || !error->failed()) {
            *error = std::move(before);
            std::rethrow_exception(thrown);
        }
        return false;
    }
}

bool OasReader::set_property_target(const OasRecordContext& context, Attach attach) {
    if (!flush_pending_properties()) return false;
    property_target.valid = true;
    property_target.context = context;
    property_target.properties.reset();
    property_target.attach = std::move(attach);
    return true;
}

bool OasReader::read_uint32(InputStream& input, std::uint32_t& value, std::string_view what) {
    std::uint64_t wide = 0;
    if (!read_oasis_unsigned(input, wide, *error, what)) return false;
    if (wide > 0xFFFFFFFFu) {
        error->error(std::string(what) + " exceeds uint32 range");
        return false;
    }
    value = static_cast<std::uint32_t>(wide);
    return true;
}

bool OasReader::read_string(InputStream& input, char kind, std::string& value, std::string_view what) {
    std::string bytes;
    if (!read_oasis_bytes(input, oasis_max_string, bytes, *error, what)) return false;
    if (oasis_max_string_total - string_bytes < bytes.size()) {
        error->error("OASIS strings exceed the configured aggregate byte bound");
        return false;
    }
    string_bytes += bytes.size();
    if (!check_oasis_string_kind(bytes, kind, *error, what)) return false;
    value = std::move(bytes);
    return true;
}

bool OasReader::read_xy(InputStream& input, std::uint8_t info, std::uint8_t x_mask, std::uint8_t y_mask,
                        std::int64_t& x, std::int64_t& y) {
    if (!modal.xy_mode_defined) return set_undefined_modal_variable_error(*error, "xy-mode");
    std::int64_t v = 0;
    if (info & x_mask) {
        if (!read_oasis_signed(input, v, *error, "OASIS x coordinate")) return false;
        if (modal.xy_absolute)
            x = v;
        else if (!narrow_oasis_coordinate(BigInt(x) + v, x, *error, "OASIS x coordinate"))
            return false;
    }
    if (info & y_mask) {
        if (!read_oasis_signed(input, v, *error, "OASIS y coordinate")) return false;
        if (modal.xy_absolute)
            y = v;
        else if (!narrow_oasis_coordinate(BigInt(y) + v, y, *error, "OASIS y coordinate"))
            return false;
    }
    return true;
}

bool OasReader::read_table_offsets(InputStream& input, const OasRecordContext& context) {
    for (auto& entry : table_offsets) {
        if (!read_oasis_unsigned(input, entry[0], *error, "OASIS table strict-mode flag") ||
            !read_oasis_unsigned(input, entry[1], *error, "OASIS table offset"))
            return report_record_error(context);
        if (entry[0] > 1) {
            error->error("OASIS table strict-mode flag must be 0 or 1");
            return report_record_error(context);
        }
    }
    return true;
}

bool OasReader::parse_start() {
    const OasRecordContext start{1, 13, false, 13, 0};
    const bool ok = [&] {
        std::uint8_t magic[13];
        if (!physical_input.read_exact(magic, 13, *error, "OASIS magic")) return report_record_error(start);
        if (std::memcmp(magic, "%SEMI-OASIS\r\n", 13) != 0) return record_error(start, "invalid OASIS magic");
        std::uint64_t id = 0;
        if (!read_oasis_unsigned(physical_input, id, *error, "OASIS START record ID")) return false;
        if (id != 1) return record_error(OasRecordContext{id, 13, false, 13, 0}, "expected START as the first record");
        std::string version;
        if (!read_string(physical_input, 'a', version, "OASIS version string")) return report_record_error(start);
        if (version != "1.0") return record_error(start, "unsupported OASIS version");
        Rational unit;
        if (!read_oasis_real(physical_input, unit, *error)) return report_record_error(start);
        if (!unit.positive()) return record_error(start, "OASIS unit must be positive");
        if (!reduce_rational(BigInt(100000) * unit.denominator, unit.numerator, scale, *error, "OASIS unit"))
            return report_record_error(start);
        std::uint64_t flag = 0;
        if (!read_oasis_unsigned(physical_input, flag, *error, "OASIS offset flag")) return report_record_error(start);
        if (flag > 1) return record_error(start, "offset flag must be 0 or 1");
        tables_in_end = flag == 1;
        if (!tables_in_end && !read_table_offsets(physical_input, start)) return false;
        // A unit finer than the grid moves vertices: said once, in the words of the GDSII reader.
        if (!grid_serves_scale(scale, global_config.grid)) sink->warnings.push_back(grid_unit_warning);
        if (!sink->set_scale(scale)) return report_record_error(start);
        reset_modal_variables(false);
        property_target.valid = true;
        property_target.context = start;
        property_target.attach = [this](std::shared_ptr<Properties> properties) {
            *library_properties = properties && !properties->data.empty() ? std::move(properties) : nullptr;
            return true;
        };
        return parse_records_in_order() && end_seen;
    }();
    if (!ok) {
        settle_elements_after_failure();
        if (error->level >= ErrorHandler::error_level && error->message.find(path) == std::string::npos)
            error->message = path + ": " + error->message;
        return false;
    }
    return finish();
}

bool OasReader::finish() {
    const OasRecordContext& context = end_context;
    for (OasNameTable* table : {&cellnames, &textstrings, &propnames, &propstrings}) {
        bool missing = false;
        for (const auto& [reference, placeholder] : table->placeholders) missing = missing || !table->known(reference);
        if (!missing) continue;
        // The reference named is the first of a table of placeholders for every name asked
        // before its entry: names known early are asked again in the order they were.
        auto first_missing = [&](const auto& placeholders) {
            for (const auto& [reference, unused] : placeholders)
                if (!table->known(reference))
                    return record_error(context, table->name + " reference " + std::to_string(reference) +
                                                     " has no name-table entry");
            return true;
        };
        if (!table->logs_uses) {
            if (!first_missing(table->placeholders)) return false;
            continue;
        }
        std::unordered_map<std::uint64_t, char> asked;
        for (const std::uint64_t reference : table->late_uses) asked.try_emplace(reference, 0);
        if (!first_missing(asked)) return false;
    }
    for (const auto& [reference, type] : propstring_uses) {
        const auto entry = propstrings.entries.find(reference);
        if (entry == propstrings.entries.end())
            return record_error(context,
                                "PROPSTRING reference " + std::to_string(reference) + " has no name-table entry");
        const std::string& text = entry->second;
        if (type == 15 && text.empty()) return record_error(context, "PROPSTRING used as an n-string is empty");
        if (type == 13 || type == 15) {
            const unsigned char low = type == 13 ? 0x20 : 0x21;
            for (const char c : text)
                if (static_cast<unsigned char>(c) < low || static_cast<unsigned char>(c) > 0x7E)
                    return record_error(context, "PROPSTRING contains invalid characters for its reference type");
        }
    }
    // Each bag and each cell name is fixed on its own, the rename map only read.
    property_entries.line_up(property_bags);
    spread_work(property_bags.size(), [this](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) {
            auto& entries = property_entries.at(i);
            if (!needs_names(entries)) continue;
            Properties& bag = *property_bags[i];
            bag.data.clear();
            for (auto& [name, value] : entries) {
                PropertyValue fixed = std::move(value);
                if (auto* text = std::get_if<std::string>(&fixed)) rename_in_place(rename_map, *text);
                if (auto* array = std::get_if<std::vector<PropertyScalar>>(&fixed))
                    for (auto& item : *array)
                        if (auto* s = std::get_if<std::string>(&item)) rename_in_place(rename_map, *s);
                rename_in_place(rename_map, name);
                bag.data[name].push_back(std::move(fixed));
            }
        }
    });
    spread_work(cells.size(), [this](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) rename_in_place(rename_map, cells[i].name);
    });
    // The cells of each name: the first by name, the others chained behind it in file order.
    // The first of each name stands in a flat table of cell numbers (+ 1, 0 when free) by the
    // name's hash, which the pool takes: no node per cell on this thread.
    std::vector<std::size_t> cells_by_name;
    std::vector<std::size_t> name_hashes;
    std::vector<std::size_t> next_of_name;
    bool cellname_properties_given = false;
    for (const CellNameEntry& entry : cellname_properties) cellname_properties_given |= entry.properties != nullptr;
    std::size_t name_mask = 0;
    if (cellname_properties_given) {
        std::size_t slots = 64;
        while (slots < 2 * cells.size()) slots *= 2;
        name_mask = slots - 1;
        cells_by_name.assign(slots, 0);
        name_hashes.resize(cells.size());
        spread_work(cells.size(), [this, &name_hashes](std::size_t first, std::size_t last) {
            for (std::size_t i = first; i < last; ++i) name_hashes[i] = std::hash<std::string>{}(cells[i].name);
        });
        next_of_name.assign(cells.size(), SIZE_MAX);
        // The last cell of each chain, by the chain's first.
        std::vector<std::size_t> last_of_name(cells.size());
        for (std::size_t i = 0; i < cells.size(); ++i) {
            last_of_name[i] = i;
            std::size_t at = name_hashes[i] & name_mask;
            for (;; at = (at + 1) & name_mask) {
                const std::size_t held = cells_by_name[at];
                if (held == 0) {
                    cells_by_name[at] = i + 1;
                    break;
                }
                const std::size_t head = held - 1;
                if (name_hashes[head] != name_hashes[i] || cells[head].name != cells[i].name) continue;
                next_of_name[last_of_name[head]] = i;
                last_of_name[head] = i;
                break;
            }
        }
    }
    // The first cell of `name`, SIZE_MAX when none; only reads the table.
    auto first_cell_named = [this, &cells_by_name, &name_hashes, name_mask](const std::string& name) {
        const std::size_t hash = std::hash<std::string>{}(name);
        for (std::size_t at = hash & name_mask;; at = (at + 1) & name_mask) {
            const std::size_t held = cells_by_name[at];
            if (held == 0) return SIZE_MAX;
            if (name_hashes[held - 1] == hash && cells[held - 1].name == name) return held - 1;
        }
    };
    // Each entry on its own, the rename map only read; the error names no entry, so any entry
    // that fails gives the one error.
    std::atomic<bool> duplicated{false};
    spread_work(cellname_properties.size(), [this, &duplicated](std::size_t first, std::size_t last) {
        static const std::string keys[] = {"S_CELL_OFFSET", "S_BOUNDING_BOX"};
        bool found_duplicate = false;
        for (std::size_t e = first; e < last; ++e) {
            CellNameEntry& entry = cellname_properties[e];
            rename_in_place(rename_map, entry.name);
            if (entry.properties)
                for (const std::string& key : keys) {
                    const auto found = entry.properties->data.find(key);
                    found_duplicate |= found != entry.properties->data.end() && found->second.size() > 1;
                }
        }
        if (found_duplicate) duplicated.store(true, std::memory_order_relaxed);
    });
    if (duplicated.load(std::memory_order_relaxed))
        return record_error(context, "CELLNAME has duplicate S_CELL_OFFSET or S_BOUNDING_BOX properties");
    // CELLNAMEs name distinct cells (a table holds a name once), so each entry merges alone.
    spread_work(cellname_properties.size(), [this, &first_cell_named, &next_of_name](std::size_t first, std::size_t last) {
        for (std::size_t e = first; e < last; ++e) {
            CellNameEntry& entry = cellname_properties[e];
            if (!entry.properties) continue;
            const std::size_t named = first_cell_named(entry.name);
            if (named == SIZE_MAX) continue;
            // The one cell of the name, with no properties of its own, takes the entry's bag
            // itself: a merge would copy it as it is (a bag of one name keeps its order).
            if (next_of_name[named] == SIZE_MAX && !cells[named].properties && entry.properties->data.size() == 1) {
                cells[named].properties = std::move(entry.properties);
                continue;
            }
            for (std::size_t index = named; index != SIZE_MAX; index = next_of_name[index]) {
                CellEntry& cell = cells[index];
                std::shared_ptr<Properties> merged;
                if (entry.sequence < cell.sequence) {
                    merge_properties(merged, entry.properties);
                    merge_properties(merged, cell.properties);
                } else {
                    merge_properties(merged, cell.properties);
                    merge_properties(merged, entry.properties);
                }
                cell.properties = std::move(merged);
            }
        }
    });
    for (CellEntry& cell : cells) sink->set_cell_properties(cell.cell, std::move(cell.properties));
    // What only the reader still holds is freed off this thread while the sink renames: on a
    // thread of the caller's release when there is one, else on the pool of the cell runs. The
    // sink keeps its own references to the bags it shares.
    const bool frees_here = deferred_release == nullptr && !cell_runs;
    if (!frees_here) {
        struct Spent {
            std::vector<std::unordered_map<std::uint64_t, std::string>> numbered;
            std::vector<std::unordered_map<std::string, std::uint64_t>> named;
            std::vector<std::vector<const std::string*>> answers;
            std::unordered_map<std::string, std::string> property_string_names;
            std::vector<std::shared_ptr<Properties>> property_bags;
            OasPropertyEntries property_entries;
            std::vector<std::pair<std::uint64_t, std::uint8_t>> propstring_uses;
            std::vector<CellEntry> cells;
            std::vector<CellNameEntry> cellname_properties;
            std::vector<std::size_t> cells_by_name;
            std::vector<std::size_t> name_hashes;
            std::vector<std::size_t> next_of_name;
            std::vector<std::vector<std::uint64_t>> late_uses;
            std::unique_ptr<OasNameScan> name_scan;
        };
        // Runs parsed for nothing may still be in flight, reading the names known early.
        settle_cell_runs();
        // The scan reads the file, which the caller may close once the read returns.
        if (name_scan) name_scan->wait();
        auto spent = std::make_unique<Spent>();
        for (OasNameTable* table : {&cellnames, &textstrings, &propnames, &propstrings, &xnames}) {
            spent->numbered.push_back(std::move(table->entries));
            spent->numbered.push_back(std::move(table->placeholders));
            spent->named.push_back(std::move(table->references));
            spent->answers.push_back(std::move(table->answers));
            spent->late_uses.push_back(std::move(table->late_uses));
            table->early = nullptr;
            table->answered_ahead = false;
        }
        spent->name_scan = std::move(name_scan);
        spent->property_string_names = std::move(property_string_names);
        spent->property_bags = std::move(property_bags);
        spent->property_entries = std::move(property_entries);
        spent->propstring_uses = std::move(propstring_uses);
        spent->cells = std::move(cells);
        spent->cellname_properties = std::move(cellname_properties);
        spent->cells_by_name = std::move(cells_by_name);
        spent->name_hashes = std::move(name_hashes);
        spent->next_of_name = std::move(next_of_name);
        if (deferred_release) {
            // The runs' pool gives its threads back here, before the sink's phases take threads
            // of their own: the build then runs on the threads whose heaps the runs and their
            // placements free into, and fills those holes instead of fresh pages.
            take_cell_runs().reset();
            deferred_release->release(std::move(spent));
        } else {
            discard_on_pool(std::move(spent));
        }
    }
    sink->rename_cells(rename_map);
    if (deferred_release)
        deferred_release->release(std::make_unique<std::unordered_map<std::string, std::string>>(std::move(rename_map)));
    if (ignored_name_metadata != 0) sink->warnings.push_back("unsupported name-table property metadata was ignored");
    if (sink->has_dependency_cycle()) return record_error(context, "reference cycle detected");
    return true;
}

bool OasReader::parse_records(InputStream& input, bool in_cblock, std::uint64_t cblock_position) {
    while (!end_seen) {
        if (interrupt_requested()) {
            error->error(interrupted_message);
            return false;
        }
        const std::uint64_t start = input.position;
        if (!in_cblock && !run_mode && cell_run_bytes != 0) {
            if (!cells_planned) plan_cell_runs(start);
            bool taken = false;
            if (cell_runs && !take_cell_run(start, taken)) return false;
            if (taken) continue;
        }
        OasRecordContext context{35, in_cblock ? cblock_position : start, in_cblock, start, cblock_position};
        // The first byte is read, not peeked: the end of the data is the only case without one.
        std::uint8_t first = 0;
        std::uint64_t got = 0;
        if (!input.read(&first, 1, got, *error)) {
            if (error->message.find(path) != std::string::npos) return false;
            return report_record_error(context);
        }
        if (got == 0) {
            if (in_cblock) return true;
            return record_error(OasRecordContext{2, start, false, 0, 0}, "missing END record");
        }
        std::uint64_t id = first;
        std::uint8_t unused_info = 0;
        if ((first & 0x80) &&
            !continue_oasis_varint(input, first, start, 0, unused_info, id, *error, "OASIS record ID")) {
            if (error->message.find(path) != std::string::npos) return false;
            return report_record_error(context);
        }
        context.record_id = id;
        reading = context;
        if (table_mode && !(id == 0 || id == 3 || id == 4 || id == 28 || id == 29)) {
            error->error("block of names left to the reader");
            return false;
        }
        if (run_mode && !table_mode) {
            const bool closes = id == 2 || (id >= 3 && id <= 14) || id == 30 || id == 31;
            if (!in_cblock && start == run_stop && closes) {
                run_done = flush_pending_properties();
                return run_done;
            }
            // What the run cannot parse without the file before it is left to the reader, and
            // so is a run that the skim framed otherwise than the parse.
            if ((closes && id != 13 && id != 14) || (!in_cblock && start >= run_stop)) {
                error->error("run of cells left to the reader");
                return false;
            }
        }
        bool ok = true;
        if (in_cblock && (id == 1 || id == 2 || id == 13 || id == 14))
            return record_error(context, std::string(oasis_record_name(id)) + " is forbidden inside CBLOCK");
        switch (id) {
            case 0: break;
            case 1: return record_error(context, "START is not the first record");
            case 2: ok = parse_end(input, context); break;
            case 3: case 4: case 5: case 6: case 7: case 8: case 9: case 10: case 11: case 12: case 30: case 31:
                ok = parse_name(input, context);
                break;
            case 13: case 14: ok = parse_cell(input, context); break;
            case 15: case 16:
                if (!in_cell) return record_error(context, "XY mode record appears outside a cell");
                if (!flush_pending_properties()) return false;
                modal.xy_mode_defined = true;
                modal.xy_absolute = id == 15;
                break;
            case 17: case 18: ok = parse_placement(input, context); break;
            case 19: ok = parse_text(input, context); break;
            case 20: ok = parse_rectangle(input, context); break;
            case 21: ok = parse_polygon(input, context); break;
            case 22: ok = parse_path(input, context); break;
            case 23: case 24: case 25: ok = parse_trapezoid(input, context); break;
            case 26: ok = parse_ctrapezoid(input, context); break;
            case 27: ok = parse_circle(input, context); break;
            case 28: case 29: ok = parse_property(input, context); break;
            case 32: return record_error(context, "XELEMENT is unsupported");
            case 33: return record_error(context, "XGEOMETRY is unsupported");
            case 34:
                if (in_cblock) return record_error(context, "nested CBLOCK is forbidden");
                ok = parse_cblock(input, context);
                break;
            default: return record_error(context, "record ID exceeds 34");
        }
        if (!ok) return false;
        if (id >= 20 && id <= 27) ++shapes_read;
    }
    return true;
}

bool OasReader::parse_cblock(InputStream& input, const OasRecordContext& context) {
    std::uint64_t type = 0;
    std::uint64_t uncompressed = 0;
    std::uint64_t compressed = 0;
    if (!read_oasis_unsigned(input, type, *error, "OASIS CBLOCK compression type") ||
        !read_oasis_unsigned(input, uncompressed, *error, "OASIS CBLOCK uncompressed byte count") ||
        !read_oasis_unsigned(input, compressed, *error, "OASIS CBLOCK compressed byte count"))
        return report_record_error(context);
    if (type != 0) return record_error(context, "unsupported CBLOCK compression type");
    if (uncompressed == 0) return record_error(context, "CBLOCK contains no decompressed records");
    if (uncompressed > oasis_max_cblock || compressed > oasis_max_cblock ||
        cblock_bytes + uncompressed + compressed > oasis_max_cblock)
        return record_error(context, "CBLOCK exceeds the configured byte/work bound");
    const std::uint64_t used = cblock_bytes;
    cblock_bytes += uncompressed + compressed;
    // A block of cell names the name scan has parsed already, once it is done (its names are
    // then known long since).
    if (name_scan && name_scan->done()) {
        bool taken = false;
        if (!take_table_block(context, compressed, taken)) return false;
        if (taken) return true;
    }
    if (ahead_threads > 1 && blocks_ahead) {
        if (!ahead)
            ahead = std::make_unique<OasCblockAhead>(whole_data, whole_size, path, ahead_threads, ahead_window_bytes);
        const OasCblockPlace place{context.record_byte, physical_input.position, compressed, uncompressed};
        if (auto inflated = ahead->take(place, used)) {
            // The payload still passes through the physical input, for its position and sums.
            std::uint8_t scratch[65536];
            for (std::uint64_t left = compressed; left > 0;) {
                const std::uint64_t take = std::min<std::uint64_t>(left, sizeof scratch);
                if (!physical_input.read_exact(scratch, take, *error, "OASIS CBLOCK compressed payload"))
                    return report_record_error(context);
                left -= take;
            }
            return parse_records(*inflated, true, context.record_byte);
        }
    }
    // The CBLOCK input draws compressed bytes from the physical input, which is the only
    // input a CBLOCK can stand in (nesting is refused above).
    auto cblock = std::make_unique<OasCblockInput>(physical_input, path, context.record_byte, compressed, uncompressed);
    if (!cblock->initialised) {
        set_cblock_error(*cblock, *error, "unable to initialize raw DEFLATE stream");
        return false;
    }
    (void)input;
    if (error->failed()) return false;
    return parse_records(*cblock, true, context.record_byte);
}

struct OasReader::TableBlock {
    std::vector<TableRecord> records;
    std::vector<CellNameEntry> entries;
    // The last CELLNAME record still takes properties after the block: its own so far.
    OasRecordContext last_context;
    std::shared_ptr<Properties> pending;
    OasModalState modal;
    std::vector<std::shared_ptr<Properties>> property_bags;
    // Lined up with property_bags.
    OasPropertyEntries property_entries;
    std::vector<std::pair<std::uint64_t, std::uint8_t>> propstring_uses;
    // The PROPNAME (2) and PROPSTRING (3) references the block named, each once, and the names
    // it took for them.
    std::vector<NameRequest> requests;
    const OasEarlyTable* names_by_table[4] = {};
    std::uint64_t string_bytes = 0;
    std::uint64_t property_count = 0;
    std::uint64_t property_value_count = 0;
};

std::shared_ptr<void> OasReader::prepare_table_block(const std::vector<std::uint8_t>& block, std::uint64_t position,
                                                     const OasEarlyTable* const (&tables)[4]) const {
    MemoryInputStream view(block.data(), block.size());
    std::shared_ptr<Properties> library;
    ErrorHandler failure;
    OasRecordingSink recorder;
    OasReader reader(path, view, library, recorder, failure);
    reader.run_mode = true;
    reader.table_mode = true;
    reader.run_heap = &recorder.heap;
    for (std::size_t t = 0; t < 4; ++t) reader.run_early[t] = tables[t];
    if (!reader.parse_records(view, true, position) || failure.failed()) return nullptr;
    // Whatever the block's names resolve to otherwise than by the tables (a late name, a text
    // that could be taken for one) is left to the reader.
    if (!reader.property_target.valid || reader.table_records.empty() ||
        reader.table_records.size() != reader.cellname_properties.size() || reader.placeholder_serial != 0 ||
        !reader.request_texts.empty() || !reader.property_string_names.empty() || reader.ignored_name_metadata != 0)
        return nullptr;
    for (const NameRequest& request : reader.name_requests)
        if (!request.early || (request.table != 2 && request.table != 3)) return nullptr;
    auto part = std::make_shared<TableBlock>();
    part->records = std::move(reader.table_records);
    part->entries = std::move(reader.cellname_properties);
    part->last_context = reader.property_target.context;
    part->pending = std::move(reader.property_target.properties);
    part->modal = std::move(reader.modal);
    reader.property_entries.line_up(reader.property_bags);
    part->property_bags = std::move(reader.property_bags);
    part->property_entries = std::move(reader.property_entries);
    part->propstring_uses = std::move(reader.propstring_uses);
    part->requests = std::move(reader.name_requests);
    for (std::size_t t = 0; t < 4; ++t) part->names_by_table[t] = tables[t];
    part->string_bytes = reader.string_bytes;
    part->property_count = reader.property_count;
    part->property_value_count = reader.property_value_count;
    return part;
}

bool OasReader::take_table_block(const OasRecordContext& context, std::uint64_t compressed, bool& taken) {
    taken = false;
    name_scan->wait();
    const std::shared_ptr<void> made = name_scan->prepared(context.record_byte);
    if (!made) return true;
    TableBlock& part = *static_cast<TableBlock*>(made.get());
    // Budgets count the whole file: a block that would pass one is parsed, to stop at the
    // very record where it passes.
    if (oasis_max_string_total - string_bytes < part.string_bytes ||
        max_property_records - property_count < part.property_count ||
        max_property_values - property_value_count < part.property_value_count || interrupt_requested())
        return true;
    // Each name the block took must be the one this read gives at the block: a name its table
    // defined already, asked without a placeholder.
    for (const NameRequest& request : part.requests) {
        const OasEarlyTable* early = part.names_by_table[request.table];
        const std::string* taken_name = early ? early->find(request.reference) : nullptr;
        if (!taken_name) return true;
        if (request.table == 2) {
            if (propnames.placeholders.count(request.reference)) return true;
            const std::string* known = propnames.known(request.reference);
            if (!known || *known != *taken_name) return true;
        } else {
            const auto entry = propstrings.entries.find(request.reference);
            if (entry == propstrings.entries.end() || entry->second != *taken_name || may_be_late(entry->second))
                return true;
        }
    }
    taken = true;
    // As the block's first CELLNAME record does, before its entry, and as it does again when
    // it becomes the property target, with nothing pending.
    if (!flush_pending_properties()) return false;
    in_cell = false;
    if (!flush_pending_properties()) return false;
    if (cellname_properties.empty() && cellnames.early) cellname_properties.reserve(cellnames.early->size());
    for (std::size_t i = 0; i < part.records.size(); ++i) {
        const TableRecord& record = part.records[i];
        CellNameEntry& entry = part.entries[i];
        const std::uint64_t reference = record.implicit ? cellnames.count : record.reference;
        if (!cellnames.add_entry(record.implicit, reference, entry.name, rename_map, *error))
            return report_record_error(OasRecordContext{record.implicit ? 3u : 4u, context.record_byte, true,
                                                        record.offset, context.record_byte});
        cellname_properties.push_back(CellNameEntry{std::move(entry.name), std::move(entry.properties), cell_sequence++});
    }
    // Each record but the first delivered the one before it, whose place the sink was told.
    if (part.records.size() > 1) {
        const TableRecord& before = part.records[part.records.size() - 2];
        sink->element_origin = ElementOrigin{before.implicit ? 3u : 4u, context.record_byte, true, context.record_byte,
                                             before.offset};
    }
    modal = std::move(part.modal);
    const std::size_t last = cellname_properties.size() - 1;
    property_target.valid = true;
    property_target.context = part.last_context;
    property_target.properties = std::move(part.pending);
    property_target.attach = [this, last](std::shared_ptr<Properties> properties) {
        if (properties && !properties->data.empty()) cellname_properties[last].properties = std::move(properties);
        return true;
    };
    for (std::size_t i = 0; i < part.property_bags.size(); ++i) {
        property_entries.append(part.property_bags[i].get(), std::move(part.property_entries.at(i)));
        property_bags.push_back(std::move(part.property_bags[i]));
    }
    propstring_uses.insert(propstring_uses.end(), part.propstring_uses.begin(), part.propstring_uses.end());
    string_bytes += part.string_bytes;
    property_count += part.property_count;
    property_value_count += part.property_value_count;
    return pass_run_bytes(compressed);
}

bool OasReader::parse_end(InputStream& input, const OasRecordContext& context) {
    const std::uint64_t start = context.record_byte;
    end_context = OasRecordContext{2, start, false, start, 0};
    if (!flush_pending_properties()) return false;
    in_cell = false;
    if (tables_in_end && !read_table_offsets(input, context)) return false;
    std::string padding;
    if (!read_oasis_bytes(input, 255, padding, *error, "OASIS END padding string")) return report_record_error(context);
    std::uint64_t scheme = 0;
    if (!read_oasis_unsigned(input, scheme, *error, "OASIS validation scheme")) return report_record_error(context);
    if (scheme > 2) return record_error(context, "validation scheme exceeds 2");
    std::uint32_t crc = physical_input.crc.value;
    std::uint32_t sum = physical_input.checksum.value;
    if (summed_data && (scheme == 1 || scheme == 2)) {
        // The sums cover what the physical input handed on: what was read, and its look-ahead.
        const std::uint64_t handed = physical_input.position + (physical_input.buffer.size() - physical_input.buffer_offset);
        ValidationAccumulator accumulator{static_cast<std::uint32_t>(scheme), 0};
        update_validation(accumulator, summed_data, std::min(handed, summed_size));
        (scheme == 1 ? crc : sum) = accumulator.value;
    }
    std::uint32_t signature = 0;
    if (scheme != 0) {
        std::uint8_t raw[4];
        if (!input.read_exact(raw, 4, *error, "OASIS validation signature")) return report_record_error(context);
        signature = static_cast<std::uint32_t>(raw[0]) | static_cast<std::uint32_t>(raw[1]) << 8 |
                    static_cast<std::uint32_t>(raw[2]) << 16 | static_cast<std::uint32_t>(raw[3]) << 24;
    }
    const std::uint64_t after = input.position;
    if (after - start != 256) return record_error(context, "END record is not exactly 256 bytes");
    if ((scheme == 1 && signature != crc) || (scheme == 2 && signature != sum))
        return record_error(context, "validation signature mismatch");
    for (const auto& entry : table_offsets)
        if (entry[1] != 0 && entry[1] >= after) return record_error(context, "table offset lies outside the file");
    std::uint8_t extra = 0;
    std::uint64_t got = 0;
    if (!input.peek(&extra, 1, got, *error)) return report_record_error(context);
    if (got != 0) return record_error(context, "trailing bytes follow END");
    end_seen = true;
    return true;
}

bool OasReader::parse_cell(InputStream& input, const OasRecordContext& context) {
    if (!flush_pending_properties()) return false;
    reset_modal_variables(true);
    std::string name;
    if (context.record_id == 13) {
        std::uint64_t reference = 0;
        if (!read_oasis_unsigned(input, reference, *error, "OASIS CELL reference")) return report_record_error(context);
        name = table_name(cellnames, reference);
    } else if (!read_string(input, 'n', name, "OASIS CELL name")) {
        return report_record_error(context);
    }
    current_cell = sink->begin_cell(name);
    cells.push_back(CellEntry{current_cell, std::move(name), nullptr, cell_sequence++});
    in_cell = true;
    const std::size_t index = cells.size() - 1;
    return set_property_target(context, [this, index](std::shared_ptr<Properties> properties) {
        cells[index].properties = properties && !properties->data.empty() ? std::move(properties) : nullptr;
        return true;
    });
}

bool OasReader::read_repetition_if(InputStream& input, bool present, std::shared_ptr<const Repetition>& repetition) {
    // Owned by no one: copies of it touch no reference count, which every thread parsing a
    // run would otherwise bump for every element without a repetition.
    static const Repetition none_value;
    static const std::shared_ptr<const Repetition> none(std::shared_ptr<const Repetition>(), &none_value);
    if (!present) {
        repetition = none;
        return true;
    }
    return parse_oasis_repetition_shared(input, modal.repetition, repetition, *error);
}

bool OasReader::parse_placement(InputStream& input, const OasRecordContext& context) {
    if (!in_cell) return record_error(context, "PLACEMENT appears outside a cell");
    std::uint8_t info = 0;
    if (!input.read_exact(&info, 1, *error, "OASIS info byte")) return report_record_error(context);
    if (info & 0x80) {
        std::string name;
        if (info & 0x40) {
            std::uint64_t reference = 0;
            if (!read_oasis_unsigned(input, reference, *error, "OASIS placement cell reference"))
                return report_record_error(context);
            // A reference names one cell for the whole file: the modal name it gave last time
            // stands unless another reference or a name came between.
            if (!(modal.placement_cell && modal.placement_cell_reference == reference)) {
                modal.placement_cell = table_name(cellnames, reference);
                modal.placement_cell_reference = reference;
            }
        } else if (!read_string(input, 'n', name, "OASIS placement cell name")) {
            return report_record_error(context);
        } else {
            modal.placement_cell = std::move(name);
            modal.placement_cell_reference.reset();
        }
    } else if (!modal.placement_cell) {
        set_undefined_modal_variable_error(*error, "placement-cell");
        return report_record_error(context);
    }
    double magnification = 1.0;
    double rotation = 0.0;
    if (context.record_id == 17) {
        rotation = 90.0 * ((info >> 1) & 3);
    } else {
        Rational value;
        if (info & 0x04) {
            if (!read_oasis_real(input, value, *error)) return report_record_error(context);
            magnification = value.to_double();
            if (!value.positive() || !std::isfinite(magnification))
                return record_error(context, "placement magnification must be positive and finite");
        }
        if (info & 0x02) {
            if (!read_oasis_real(input, value, *error)) return report_record_error(context);
            rotation = value.to_double();
            if (!std::isfinite(rotation)) return record_error(context, "placement angle must be finite");
        }
    }
    if (!read_xy(input, info, 0x20, 0x10, modal.placement_x, modal.placement_y)) return report_record_error(context);
    Placement placement;
    std::shared_ptr<const Repetition> repetition;
    if (!read_repetition_if(input, info & 0x08, repetition)) return report_record_error(context);
    placement.repetition = *repetition;
    placement.cell = current_cell;
    placement.target = *modal.placement_cell;
    placement.origin = IntVector{modal.placement_x, modal.placement_y};
    placement.rotation = rotation;
    placement.magnification = magnification;
    placement.x_reflection = info & 1;
    placement.record_kind = Placement::OasisPlacement;
    placement.source = context.record_byte;
    return set_property_target(context, [this, placement = std::move(placement)](
                                            std::shared_ptr<Properties> properties) mutable {
        placement.properties = std::move(properties);
        return sink->add_placement(placement);
    });
}

bool OasReader::parse_text(InputStream& input, const OasRecordContext& context) {
    if (!in_cell) return record_error(context, "TEXT appears outside a cell");
    std::uint8_t info = 0;
    if (!input.read_exact(&info, 1, *error, "OASIS info byte")) return report_record_error(context);
    if (info & 0x80) return record_error(context, "TEXT has a reserved info bit set");
    if (info & 0x40) {
        std::string text;
        if (info & 0x20) {
            std::uint64_t reference = 0;
            if (!read_oasis_unsigned(input, reference, *error, "OASIS TEXTSTRING reference"))
                return report_record_error(context);
            text = table_name(textstrings, reference);
        } else if (!read_string(input, 'a', text, "OASIS text string")) {
            return report_record_error(context);
        }
        modal.text_string = std::move(text);
    } else if (!modal.text_string) {
        set_undefined_modal_variable_error(*error, "text-string");
        return report_record_error(context);
    }
    std::uint32_t value = 0;
    if (info & 0x01) {
        if (!read_uint32(input, value, "OASIS text layer")) return report_record_error(context);
        modal.textlayer = value;
    }
    if (info & 0x02) {
        if (!read_uint32(input, value, "OASIS text type")) return report_record_error(context);
        modal.texttype = value;
    }
    if (!modal.textlayer) {
        set_undefined_modal_variable_error(*error, "textlayer");
        return report_record_error(context);
    }
    if (!modal.texttype) {
        set_undefined_modal_variable_error(*error, "texttype");
        return report_record_error(context);
    }
    if (!read_xy(input, info, 0x10, 0x08, modal.text_x, modal.text_y)) return report_record_error(context);
    // Left empty when the record has none, as for paths.
    std::shared_ptr<const Repetition> repetition;
    if ((info & 0x04) && !read_repetition_if(input, true, repetition)) return report_record_error(context);
    const Layer layer{*modal.textlayer, *modal.texttype};
    const std::int64_t x = modal.text_x;
    const std::int64_t y = modal.text_y;
    if (OasQueuedElement* slot = queue_slot(false)) {
        OasQueuedElement& element = *slot;
        element.kind = OasQueuedElement::Label;
        element.layer = layer;
        element.list_x = x;
        element.list_y = y;
        element.text = *modal.text_string;
        element.repetition = std::move(repetition);
        return hold_element(context, element);
    }
    if (!repetition) read_repetition_if(input, false, repetition);
    std::string text = *modal.text_string;
    const std::uint64_t cell = current_cell;
    const std::uint64_t source = context.record_byte;
    element_flush = queues_elements();
    return set_property_target(context, [=, this, text = std::move(text)](std::shared_ptr<Properties> properties) {
        std::vector<IntVector> points{IntVector{x, y}};
        // Bottom-left anchor: vertical 2 (bottom) times 4 plus horizontal 0 (left).
        return sink->add_label(cell, layer, points, text, 8, 0.0, 1.0, false, *repetition, properties, source);
    });
}

bool OasReader::read_layer_datatype(InputStream& input, std::uint8_t info) {
    std::uint32_t value = 0;
    if (info & 0x01) {
        if (!read_uint32(input, value, "OASIS geometry layer")) return false;
        modal.layer = value;
    }
    if (info & 0x02) {
        if (!read_uint32(input, value, "OASIS geometry datatype")) return false;
        modal.datatype = value;
    }
    return true;
}

bool OasReader::deliver_polygon(const OasRecordContext& context, bool is_box, std::vector<IntVector> ring,
                                std::shared_ptr<const Repetition> repetition) {
    const Layer layer{*modal.layer, *modal.datatype};
    if (repetition->kind == Repetition::None && queues_elements() && sink->prepares_polygons()) {
        OasQueuedElement& element = element_queue->slot();
        element.kind = OasQueuedElement::Polygon;
        element.is_box = is_box;
        element.layer = layer;
        // Copied into the slot's memory, which stays with the queue.
        element.points.assign(ring.begin(), ring.end());
        return hold_element(context, element);
    }
    const std::uint64_t cell = current_cell;
    const std::uint64_t source = context.record_byte;
    element_flush = queues_elements();
    return set_property_target(context, [=, this, ring = std::move(ring)](std::shared_ptr<Properties> properties) mutable {
        return sink->add_polygon(cell, is_box, layer, ring, *repetition, properties, source);
    });
}

namespace {

// Checks the modal variables in order; the first missing one is the error.
struct Required {
    const char* name;
    bool defined;
};

bool require(ErrorHandler& error, std::initializer_list<Required> items) {
    for (const Required& item : items)
        if (!item.defined) return set_undefined_modal_variable_error(error, item.name);
    return true;
}

}  // namespace

bool OasReader::parse_rectangle(InputStream& input, const OasRecordContext& context) {
    if (!in_cell) return record_error(context, "RECTANGLE appears outside a cell");
    std::uint8_t info = 0;
    if (!input.read_exact(&info, 1, *error, "OASIS info byte")) return report_record_error(context);
    if ((info & 0x80) && (info & 0x20)) return record_error(context, "square RECTANGLE explicitly supplies a height");
    if (!read_layer_datatype(input, info)) return report_record_error(context);
    std::uint64_t value = 0;
    if (info & 0x40) {
        if (!read_oasis_unsigned(input, value, *error, "OASIS rectangle width")) return report_record_error(context);
        modal.geometry_w = value;
    }
    if (info & 0x80) {
        if (!modal.geometry_w) {
            set_undefined_modal_variable_error(*error, "geometry-w");
            return report_record_error(context);
        }
        modal.geometry_h = modal.geometry_w;
    } else if (info & 0x20) {
        if (!read_oasis_unsigned(input, value, *error, "OASIS rectangle height")) return report_record_error(context);
        modal.geometry_h = value;
    }
    if (!require(*error, {{"layer", bool(modal.layer)},
                          {"datatype", bool(modal.datatype)},
                          {"geometry-w", bool(modal.geometry_w)},
                          {"geometry-h", bool(modal.geometry_h)}}) ||
        !read_xy(input, info, 0x10, 0x08, modal.geometry_x, modal.geometry_y))
        return report_record_error(context);
    std::int64_t w = 0, h = 0, x1 = 0, y1 = 0;
    const std::int64_t x = modal.geometry_x;
    const std::int64_t y = modal.geometry_y;
    if (!narrow_oasis_coordinate(BigInt(*modal.geometry_w), w, *error, "OASIS rectangle width") ||
        !narrow_oasis_coordinate(BigInt(*modal.geometry_h), h, *error, "OASIS rectangle height") ||
        !narrow_oasis_coordinate(BigInt(x) + w, x1, *error, "OASIS rectangle x") ||
        !narrow_oasis_coordinate(BigInt(y) + h, y1, *error, "OASIS rectangle y"))
        return report_record_error(context);
    std::shared_ptr<const Repetition> repetition;
    if (!read_repetition_if(input, info & 0x04, repetition)) return report_record_error(context);
    return deliver_polygon(context, true, {{x, y}, {x1, y}, {x1, y1}, {x, y1}}, repetition);
}

bool OasReader::hold_shape(const OasRecordContext& context, OasQueuedElement& element, bool polygon, bool deferred,
                           std::uint64_t count) {
    if (!deferred) return hold_element(context, element);
    HeldPointList& list = polygon ? held_polygon_list : held_path_list;
    element.deferred_polygon = polygon;
    element.list_position = list.position;
    element.list_points = count;
    element.list_x = modal.geometry_x;
    element.list_y = modal.geometry_y;
    return hold_element(context, element, &list);
}

bool OasReader::take_shape_points(bool polygon, bool deferred, OasQueuedElement* slot, std::vector<IntVector>& own) {
    if (slot) own.swap(slot->points);
    if (!deferred) return true;
    return decode_held_list(polygon) &&
           translate_oasis_points(polygon ? *modal.polygon_point_list : *modal.path_point_list, modal.geometry_x,
                                  modal.geometry_y, own, *error);
}

bool OasReader::parse_polygon(InputStream& input, const OasRecordContext& context) {
    if (!in_cell) return record_error(context, "POLYGON appears outside a cell");
    std::uint8_t info = 0;
    if (!input.read_exact(&info, 1, *error, "OASIS info byte")) return report_record_error(context);
    if (info >= 64) return record_error(context, "POLYGON has reserved info bits set");
    if (!read_layer_datatype(input, info)) return report_record_error(context);
    if ((info & 0x20) && !read_point_list(input, true)) return report_record_error(context);
    if (!require(*error, {{"layer", bool(modal.layer)},
                          {"datatype", bool(modal.datatype)},
                          {"polygon-point-list", bool(modal.polygon_point_list)}}) ||
        !read_xy(input, info, 0x10, 0x08, modal.geometry_x, modal.geometry_y))
        return list_error_first(context, true, false);
    const std::uint64_t count = modal_list_points(true);
    if (count < 3) return record_error(context, "POLYGON has fewer than three vertices");
    const bool deferred = held_polygon_list.deferred;
    // The points go straight into the queue's slot when the shape may be queued.
    OasQueuedElement* slot = sink->prepares_polygons() ? queue_slot(true) : nullptr;
    std::vector<IntVector> own;
    std::vector<IntVector>& ring = slot ? slot->points : own;
    if (!deferred &&
        !translate_oasis_points(*modal.polygon_point_list, modal.geometry_x, modal.geometry_y, ring, *error))
        return report_record_error(context);
    // Left empty when the record has none, as for paths.
    std::shared_ptr<const Repetition> repetition;
    if ((info & 0x04) && !read_repetition_if(input, true, repetition)) return list_error_first(context, true, true);
    if (slot && (!repetition || repetition->kind == Repetition::None)) {
        OasQueuedElement& element = *slot;
        element.kind = OasQueuedElement::Polygon;
        element.layer = Layer{*modal.layer, *modal.datatype};
        return hold_shape(context, element, true, deferred, count);
    }
    if (!take_shape_points(true, deferred, slot, own)) return report_record_error(context);
    if (!repetition) read_repetition_if(input, false, repetition);
    return deliver_polygon(context, false, std::move(own), repetition);
}

bool OasReader::parse_path(InputStream& input, const OasRecordContext& context) {
    if (!in_cell) return record_error(context, "PATH appears outside a cell");
    std::uint8_t info = 0;
    if (!input.read_exact(&info, 1, *error, "OASIS info byte")) return report_record_error(context);
    if (!read_layer_datatype(input, info)) return report_record_error(context);
    std::uint64_t value = 0;
    if (info & 0x40) {
        if (!read_oasis_unsigned(input, value, *error, "OASIS path half-width")) return report_record_error(context);
        modal.path_halfwidth = value;
    }
    if (!modal.path_halfwidth) {
        set_undefined_modal_variable_error(*error, "path-halfwidth");
        return report_record_error(context);
    }
    if (info & 0x80) {
        if (!read_oasis_unsigned(input, value, *error, "OASIS path extension scheme"))
            return report_record_error(context);
        if (value > 15) return record_error(context, "PATH extension scheme has reserved bits set");
        const unsigned parts[2] = {static_cast<unsigned>(value >> 2), static_cast<unsigned>(value & 3)};
        std::optional<std::int64_t>* targets[2] = {&modal.path_start_extension, &modal.path_end_extension};
        const char* names[2] = {"path-start-extension", "path-end-extension"};
        const char* labels[2] = {"OASIS path start extension", "OASIS path end extension"};
        for (int k = 0; k < 2; ++k) {
            if (parts[k] == 0) {
                if (!*targets[k]) {
                    set_undefined_modal_variable_error(*error, names[k]);
                    return report_record_error(context);
                }
            } else if (parts[k] == 1) {
                *targets[k] = 0;
            } else if (parts[k] == 2) {
                if (*modal.path_halfwidth >= (std::uint64_t{1} << 63))
                    return record_error(context, "PATH half-width exceeds the supported range");
                *targets[k] = static_cast<std::int64_t>(*modal.path_halfwidth);
            } else {
                std::int64_t extension = 0;
                if (!read_oasis_signed(input, extension, *error, labels[k])) return report_record_error(context);
                *targets[k] = extension;
            }
        }
    } else if (!require(*error, {{"path-start-extension", bool(modal.path_start_extension)},
                                 {"path-end-extension", bool(modal.path_end_extension)}})) {
        return report_record_error(context);
    }
    if ((info & 0x20) && !read_point_list(input, false)) return report_record_error(context);
    if (!require(*error, {{"layer", bool(modal.layer)},
                          {"datatype", bool(modal.datatype)},
                          {"path-point-list", bool(modal.path_point_list)}}) ||
        !read_xy(input, info, 0x10, 0x08, modal.geometry_x, modal.geometry_y))
        return list_error_first(context, false, false);
    const std::uint64_t count = modal_list_points(false);
    const bool deferred = held_path_list.deferred;
    // The points go straight into the queue's slot when the path may be queued.
    OasQueuedElement* slot = sink->prepares_paths() ? queue_slot(true) : nullptr;
    std::vector<IntVector> own;
    std::vector<IntVector>& points = slot ? slot->points : own;
    if (!deferred && !translate_oasis_points(*modal.path_point_list, modal.geometry_x, modal.geometry_y, points, *error))
        return report_record_error(context);
    // Left empty when the record has none: most shapes have none, and the shared record of no
    // repetition is taken only by those the reader delivers itself.
    std::shared_ptr<const Repetition> repetition;
    if ((info & 0x04) && !read_repetition_if(input, true, repetition)) return list_error_first(context, false, true);
    // The record's own refusals come after its point list's.
    const auto refuse = [&](const char* message) {
        error->error(message);
        return list_error_first(context, false, true);
    };
    if (repetition && oasis_max_points / count < repetition_copies(*repetition))
        return refuse("expanded PATH point count exceeds the configured bound");
    const std::uint64_t half = *modal.path_halfwidth;
    if (half >= (std::uint64_t{1} << 62)) return refuse("PATH width exceeds the supported range");
    const std::int64_t width = static_cast<std::int64_t>(2 * half);
    const std::int64_t begin = *modal.path_start_extension;
    const std::int64_t end = *modal.path_end_extension;
    std::int32_t type = PathExtended;
    if (begin == 0 && end == 0)
        type = PathFlush;
    else if (static_cast<std::uint64_t>(begin) == half && static_cast<std::uint64_t>(end) == half)
        type = PathHalfWidth;
    const Layer layer{*modal.layer, *modal.datatype};
    if (slot && (!repetition || repetition->kind == Repetition::None)) {
        OasQueuedElement& element = *slot;
        element.kind = OasQueuedElement::Path;
        element.layer = layer;
        element.width = width;
        element.path_type = type;
        element.begin_extension = begin;
        element.end_extension = end;
        return hold_shape(context, element, false, deferred, count);
    }
    if (!take_shape_points(false, deferred, slot, own)) return report_record_error(context);
    if (!repetition) read_repetition_if(input, false, repetition);
    const std::uint64_t cell = current_cell;
    const std::uint64_t source = context.record_byte;
    element_flush = queues_elements();
    return set_property_target(context, [=, this, points = std::move(own)](
                                            std::shared_ptr<Properties> properties) mutable {
        return sink->add_path(cell, layer, points, width, true, type, begin, end, *repetition, properties, source);
    });
}

bool OasReader::parse_trapezoid(InputStream& input, const OasRecordContext& context) {
    if (!in_cell) return record_error(context, "TRAPEZOID appears outside a cell");
    std::uint8_t info = 0;
    if (!input.read_exact(&info, 1, *error, "OASIS info byte")) return report_record_error(context);
    if (!read_layer_datatype(input, info)) return report_record_error(context);
    std::uint64_t value = 0;
    if (info & 0x40) {
        if (!read_oasis_unsigned(input, value, *error, "OASIS trapezoid width")) return report_record_error(context);
        modal.geometry_w = value;
    }
    if (info & 0x20) {
        if (!read_oasis_unsigned(input, value, *error, "OASIS trapezoid height")) return report_record_error(context);
        modal.geometry_h = value;
    }
    if (!require(*error, {{"layer", bool(modal.layer)},
                          {"datatype", bool(modal.datatype)},
                          {"geometry-w", bool(modal.geometry_w)},
                          {"geometry-h", bool(modal.geometry_h)}}))
        return report_record_error(context);
    std::int64_t a = 0;
    std::int64_t b = 0;
    if (context.record_id != 25 && !read_oasis_signed(input, a, *error, "OASIS trapezoid delta-a"))
        return report_record_error(context);
    if (context.record_id != 24 && !read_oasis_signed(input, b, *error, "OASIS trapezoid delta-b"))
        return report_record_error(context);
    if (!read_xy(input, info, 0x10, 0x08, modal.geometry_x, modal.geometry_y)) return report_record_error(context);
    std::int64_t w = 0, h = 0;
    if (!narrow_oasis_coordinate(BigInt(*modal.geometry_w), w, *error, "OASIS trapezoid width") ||
        !narrow_oasis_coordinate(BigInt(*modal.geometry_h), h, *error, "OASIS trapezoid height"))
        return report_record_error(context);
    const BigInt x = modal.geometry_x;
    const BigInt y = modal.geometry_y;
    const BigInt A = a;
    const BigInt B = b;
    const BigInt zero = 0;
    auto pos = [&](const BigInt& v) { return v > 0 ? v : zero; };
    BigInt ring[4][2];
    bool fits = true;
    if (!(info & 0x80)) {
        const BigInt bl = x + pos(-A), tl = x + pos(A), br = x + w - pos(B), tr = x + w - pos(-B);
        for (const BigInt* v : {&bl, &tl, &br, &tr})
            if (*v < x || *v > x + w) fits = false;
        if (tl > tr || bl > br) fits = false;
        const BigInt points[4][2] = {{bl, y}, {br, y}, {tr, y + h}, {tl, y + h}};
        for (int i = 0; i < 4; ++i) ring[i][0] = points[i][0], ring[i][1] = points[i][1];
    } else {
        const BigInt lb = y + pos(A), rb = y + pos(-A), rt = y + h - pos(B), lt = y + h - pos(-B);
        for (const BigInt* v : {&lb, &rb, &rt, &lt})
            if (*v < y || *v > y + h) fits = false;
        if (lb > lt || rb > rt) fits = false;
        const BigInt points[4][2] = {{x, lb}, {x + w, rb}, {x + w, rt}, {x, lt}};
        for (int i = 0; i < 4; ++i) ring[i][0] = points[i][0], ring[i][1] = points[i][1];
    }
    if (!fits) return record_error(context, "TRAPEZOID deltas do not fit within its bounding box");
    std::vector<IntVector> points(4);
    for (int i = 0; i < 4; ++i)
        if (!narrow_oasis_coordinate(ring[i][0], points[i].x, *error, "OASIS trapezoid x") ||
            !narrow_oasis_coordinate(ring[i][1], points[i].y, *error, "OASIS trapezoid y"))
            return report_record_error(context);
    std::shared_ptr<const Repetition> repetition;
    if (!read_repetition_if(input, info & 0x04, repetition)) return report_record_error(context);
    return deliver_polygon(context, false, std::move(points), repetition);
}

bool OasReader::parse_ctrapezoid(InputStream& input, const OasRecordContext& context) {
    if (!in_cell) return record_error(context, "CTRAPEZOID appears outside a cell");
    std::uint8_t info = 0;
    if (!input.read_exact(&info, 1, *error, "OASIS info byte")) return report_record_error(context);
    if (!read_layer_datatype(input, info)) return report_record_error(context);
    std::uint64_t value = 0;
    if (info & 0x80) {
        if (!read_oasis_unsigned(input, value, *error, "OASIS CTRAPEZOID type")) return report_record_error(context);
        if (value >= 26) return record_error(context, "CTRAPEZOID type exceeds 25");
        modal.ctrapezoid_type = value;
    }
    if (!modal.ctrapezoid_type) {
        set_undefined_modal_variable_error(*error, "ctrapezoid-type");
        return report_record_error(context);
    }
    const std::uint64_t type = *modal.ctrapezoid_type;
    const bool width_only = (type >= 16 && type <= 19) || type == 22 || type == 23 || type == 25;
    const bool height_only = type == 20 || type == 21;
    if (width_only && (info & 0x20)) return record_error(context, "CTRAPEZOID type forbids an explicit height");
    if (height_only && (info & 0x40)) return record_error(context, "CTRAPEZOID type forbids an explicit width");
    if (info & 0x40) {
        if (!read_oasis_unsigned(input, value, *error, "OASIS CTRAPEZOID width")) return report_record_error(context);
        modal.geometry_w = value;
    }
    if (info & 0x20) {
        if (!read_oasis_unsigned(input, value, *error, "OASIS CTRAPEZOID height")) return report_record_error(context);
        modal.geometry_h = value;
    }
    if (!require(*error, {{"layer", bool(modal.layer)}, {"datatype", bool(modal.datatype)}}))
        return report_record_error(context);
    constexpr std::uint64_t high = std::uint64_t{1} << 63;
    if (width_only) {
        if (!require(*error, {{"geometry-w", bool(modal.geometry_w)}})) return report_record_error(context);
        const std::uint64_t w = *modal.geometry_w;
        if ((type == 22 || type == 23) && w >= high) return record_error(context, "CTRAPEZOID derived height overflows");
        modal.geometry_h = (type == 22 || type == 23) ? 2 * w : w;
    } else if (height_only) {
        if (!require(*error, {{"geometry-h", bool(modal.geometry_h)}})) return report_record_error(context);
        if (*modal.geometry_h >= high) return record_error(context, "CTRAPEZOID derived width overflows");
        modal.geometry_w = 2 * *modal.geometry_h;
    } else if (!require(*error, {{"geometry-w", bool(modal.geometry_w)}, {"geometry-h", bool(modal.geometry_h)}})) {
        return report_record_error(context);
    }
    const std::uint64_t uw = *modal.geometry_w;
    const std::uint64_t uh = *modal.geometry_h;
    if ((type <= 3 || type == 6 || type == 7) && uw < uh)
        return record_error(context, "CTRAPEZOID width is smaller than its height");
    if ((type == 4 || type == 5) && (uh >= high || uw < 2 * uh))
        return record_error(context, "CTRAPEZOID width is smaller than twice its height");
    if (((type >= 8 && type <= 11) || type == 14 || type == 15) && uh < uw)
        return record_error(context, "CTRAPEZOID height is smaller than its width");
    if ((type == 12 || type == 13) && (uw >= high || uh < 2 * uw))
        return record_error(context, "CTRAPEZOID height is smaller than twice its width");
    if (!read_xy(input, info, 0x10, 0x08, modal.geometry_x, modal.geometry_y)) return report_record_error(context);
    std::int64_t w64 = 0, h64 = 0;
    if (!narrow_oasis_coordinate(BigInt(uw), w64, *error, "OASIS CTRAPEZOID width") ||
        !narrow_oasis_coordinate(BigInt(uh), h64, *error, "OASIS CTRAPEZOID height"))
        return report_record_error(context);
    const BigInt x = modal.geometry_x, y = modal.geometry_y, w = w64, h = h64;
    std::vector<std::pair<BigInt, BigInt>> ring;
    if (type >= 16 && type <= 23) {
        switch (type) {
            case 16: ring = {{x, y}, {x + w, y}, {x, y + w}}; break;
            case 17: ring = {{x, y}, {x + w, y + w}, {x, y + w}}; break;
            case 18: ring = {{x, y}, {x + w, y}, {x + w, y + w}}; break;
            case 19: ring = {{x + w, y}, {x + w, y + w}, {x, y + w}}; break;
            case 20: ring = {{x, y}, {x + 2 * h, y}, {x + h, y + h}}; break;
            case 21: ring = {{x + h, y}, {x + 2 * h, y + h}, {x, y + h}}; break;
            case 22: ring = {{x, y}, {x + w, y + w}, {x, y + 2 * w}}; break;
            default: ring = {{x + w, y}, {x + w, y + 2 * w}, {x, y + w}}; break;
        }
    } else {
        ring = {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}};
        auto& p = ring;
        switch (type) {
            case 0: p[2].first -= h; break;
            case 1: p[1].first -= h; break;
            case 2: p[3].first += h; break;
            case 3: p[0].first += h; break;
            case 4: p[2].first -= h, p[3].first += h; break;
            case 5: p[0].first += h, p[1].first -= h; break;
            case 6: p[1].first -= h, p[3].first += h; break;
            case 7: p[0].first += h, p[2].first -= h; break;
            case 8: p[2].second -= w; break;
            case 9: p[3].second -= w; break;
            case 10: p[1].second += w; break;
            case 11: p[0].second += w; break;
            case 12: p[1].second += w, p[2].second -= w; break;
            case 13: p[0].second += w, p[3].second -= w; break;
            case 14: p[1].second += w, p[3].second -= w; break;
            case 15: p[0].second += w, p[2].second -= w; break;
            default: break;
        }
    }
    std::vector<IntVector> points(ring.size());
    for (std::size_t i = 0; i < ring.size(); ++i)
        if (!narrow_oasis_coordinate(ring[i].first, points[i].x, *error, "OASIS CTRAPEZOID x") ||
            !narrow_oasis_coordinate(ring[i].second, points[i].y, *error, "OASIS CTRAPEZOID y"))
            return report_record_error(context);
    std::shared_ptr<const Repetition> repetition;
    if (!read_repetition_if(input, info & 0x04, repetition)) return report_record_error(context);
    return deliver_polygon(context, type == 24 || type == 25, std::move(points), repetition);
}

bool OasReader::parse_circle(InputStream& input, const OasRecordContext& context) {
    if (!in_cell) return record_error(context, "CIRCLE appears outside a cell");
    std::uint8_t info = 0;
    if (!input.read_exact(&info, 1, *error, "OASIS info byte")) return report_record_error(context);
    if (info >= 64) return record_error(context, "CIRCLE has reserved info bits set");
    if (!read_layer_datatype(input, info)) return report_record_error(context);
    if (info & 0x20) {
        std::uint64_t value = 0;
        if (!read_oasis_unsigned(input, value, *error, "OASIS circle radius")) return report_record_error(context);
        modal.circle_radius = value;
    }
    if (!require(*error, {{"layer", bool(modal.layer)},
                          {"datatype", bool(modal.datatype)},
                          {"circle-radius", bool(modal.circle_radius)}}) ||
        !read_xy(input, info, 0x10, 0x08, modal.geometry_x, modal.geometry_y))
        return report_record_error(context);
    // Left empty when the record has none, as for paths.
    std::shared_ptr<const Repetition> repetition;
    if ((info & 0x04) && !read_repetition_if(input, true, repetition)) return report_record_error(context);
    const Layer layer{*modal.layer, *modal.datatype};
    const std::int64_t x = modal.geometry_x;
    const std::int64_t y = modal.geometry_y;
    const auto radius = static_cast<std::int64_t>(*modal.circle_radius);
    if (OasQueuedElement* slot = queue_slot(false)) {
        OasQueuedElement& element = *slot;
        element.kind = OasQueuedElement::Circle;
        element.layer = layer;
        element.list_x = x;
        element.list_y = y;
        element.width = radius;
        element.repetition = std::move(repetition);
        return hold_element(context, element);
    }
    if (!repetition) read_repetition_if(input, false, repetition);
    const std::uint64_t cell = current_cell;
    const std::uint64_t source = context.record_byte;
    element_flush = queues_elements();
    return set_property_target(context, [=, this](std::shared_ptr<Properties> properties) {
        return sink->add_circle(cell, layer, x, y, radius, *repetition, properties, source);
    });
}

bool OasReader::read_layername_interval(InputStream& input) {
    std::uint64_t type = 0;
    if (!read_oasis_unsigned(input, type, *error, "OASIS LAYERNAME interval type")) return false;
    if (type > 4) {
        error->error("OASIS LAYERNAME interval type exceeds 4");
        return false;
    }
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    if (type >= 1 && !read_oasis_unsigned(input, low, *error, "OASIS LAYERNAME interval bound")) return false;
    if (type == 4) {
        if (!read_oasis_unsigned(input, high, *error, "OASIS LAYERNAME interval bound")) return false;
        if (high < low) {
            error->error("OASIS LAYERNAME bounded interval is reversed");
            return false;
        }
    }
    return true;
}

bool OasReader::parse_name(InputStream& input, const OasRecordContext& context) {
    if (!flush_pending_properties()) return false;
    in_cell = false;
    reset_modal_variables(false);
    const std::uint64_t id = context.record_id;
    auto ignore = [this](std::shared_ptr<Properties> properties) {
        if (properties && !properties->data.empty()) ++ignored_name_metadata;
        return true;
    };
    if (id == 11 || id == 12) {
        std::string name;
        if (!read_string(input, 'n', name, "OASIS LAYERNAME string") || !read_layername_interval(input) ||
            !read_layername_interval(input))
            return report_record_error(context);
        sink->warnings.push_back("LAYERNAME metadata was ignored");
        return set_property_target(context, ignore);
    }
    if (id == 30 || id == 31) {
        std::uint64_t attribute = 0;
        std::string text;
        std::uint64_t reference = xnames.count;
        if (!read_oasis_unsigned(input, attribute, *error, "OASIS XNAME attribute") ||
            !read_string(input, 'b', text, "OASIS XNAME string") ||
            (id == 31 && !read_oasis_unsigned(input, reference, *error, "OASIS XNAME reference")))
            return report_record_error(context);
        std::string entry = std::to_string(attribute);
        entry.push_back('\0');
        entry += text;
        if (!xnames.add_entry(id == 30, reference, entry, rename_map, *error)) return report_record_error(context);
        sink->warnings.push_back("XNAME metadata was ignored");
        return set_property_target(context, ignore);
    }
    OasNameTable* table = id <= 4 ? &cellnames : id <= 6 ? &textstrings : id <= 8 ? &propnames : &propstrings;
    const char kind = id <= 4 || id == 7 || id == 8 ? 'n' : id <= 6 ? 'a' : 'b';
    static constexpr std::string_view what[] = {"OASIS CELLNAME string", "OASIS TEXTSTRING string",
                                                "OASIS PROPNAME string", "OASIS PROPSTRING string"};
    std::string name;
    if (!read_string(input, kind, name, what[(id - 3) / 2])) return report_record_error(context);
    const bool implicit = id % 2 == 1;
    std::uint64_t reference = table->count;
    if (!implicit && !read_oasis_unsigned(input, reference, *error, "OASIS name reference"))
        return report_record_error(context);
    if (table_mode) {
        // The reader that takes the block enters each name in its own table, in order: this
        // one only notes the record, with no table of its own to hold every name once more.
        table_records.push_back(TableRecord{implicit, reference, context.decompressed_byte});
        // The entry and a bag of properties, a few hundred at a time.
        if (run_heap) run_heap->ahead(name.size() + 256);
    } else if (!table->add_entry(implicit, reference, name, rename_map, *error)) {
        return report_record_error(context);
    }
    if (table == &cellnames) {
        // The entry is kept now and takes its properties when they are complete (a read that
        // stops before then never looks at it): the callback holds only its place.
        const std::size_t index = cellname_properties.size();
        // A table read ahead says how many entries come.
        if (index == 0 && cellnames.early) cellname_properties.reserve(cellnames.early->size());
        cellname_properties.push_back(CellNameEntry{std::move(name), nullptr, cell_sequence++});
        return set_property_target(context, [this, index](std::shared_ptr<Properties> properties) {
            if (properties && !properties->data.empty()) cellname_properties[index].properties = std::move(properties);
            return true;
        });
    }
    return set_property_target(context, ignore);
}

std::string OasReader::property_string_name(const std::string& text) { return property_string_in(text); }

const std::string& OasReader::property_string_in(const std::string& text) {
    // Only a text that begins with a NUL could be taken for a late name: every other one is its
    // own name, which no state of the read changes, so a run of cells gives it as it is and
    // the end of the read need not put it back.
    if (!may_be_late(text)) return text;
    // One look-up whether the text is new or not.
    const auto [entry, fresh] = property_string_names.try_emplace(text);
    std::string& name = entry->second;
    if (!fresh) return name;
    if (run_mode) {
        name = run_name(name_requests.size());
        request_texts.push_back(text);
        name_requests.push_back(NameRequest{request_texts.size() - 1, 4});
        return name;
    }
    static constexpr std::string_view prefix = "QUARVANE_OAS_PROPERTY_STRING_";
    const std::string serial = std::to_string(placeholder_serial++);
    name.reserve(1 + prefix.size() + serial.size());
    name.push_back('\0');
    name.append(prefix).append(serial);
    rename_map.try_emplace(name, text);
    return name;
}

bool OasReader::read_property_value(InputStream& input, PropertyScalar& value) {
    std::uint64_t type = 0;
    if (!read_oasis_unsigned(input, type, *error, "OASIS property value type")) return false;
    if (type > 15) {
        error->error("property value type exceeds 15");
        return false;
    }
    if (type <= 7) {
        BigInt numerator = 0;
        BigInt denominator = 1;
        std::uint64_t a = 0;
        std::uint64_t b = 0;
        Rational exact;
        if (type <= 1) {
            if (!read_oasis_unsigned(input, a, *error, "OASIS property integer real")) return false;
            numerator = a;
        } else if (type <= 3) {
            if (!read_oasis_unsigned(input, a, *error, "OASIS property reciprocal real")) return false;
            if (a == 0) {
                error->error("OASIS property reciprocal has a zero denominator");
                return false;
            }
            numerator = 1;
            denominator = a;
        } else if (type <= 5) {
            if (!read_oasis_unsigned(input, a, *error, "OASIS property ratio numerator") ||
                !read_oasis_unsigned(input, b, *error, "OASIS property ratio denominator"))
                return false;
            if (b == 0) {
                error->error("OASIS property ratio has a zero denominator");
                return false;
            }
            numerator = a;
            denominator = b;
        } else {
            const std::uint64_t at = input.position;
            const unsigned size = type == 6 ? 4 : 8;
            std::uint8_t raw[8] = {};
            if (!input.read_exact(raw, size, *error, type == 6 ? "OASIS property float" : "OASIS property double"))
                return false;
            std::uint64_t bits = 0;
            for (unsigned i = 0; i < size; ++i) bits |= static_cast<std::uint64_t>(raw[i]) << (8 * i);
            if (!(type == 6 ? decode_oasis_ieee(bits, 8, 23, exact, *error, at)
                            : decode_oasis_ieee(bits, 11, 52, exact, *error, at)))
                return false;
            numerator = exact.numerator;
            denominator = exact.denominator;
        }
        if (type <= 5 && type % 2 == 1) numerator = -numerator;
        if (!reduce_rational(numerator, denominator, exact, *error, "OASIS property real")) return false;
        const long double quotient = static_cast<long double>(exact.numerator) /
                                     static_cast<long double>(exact.denominator);
        value = static_cast<double>(quotient);
        return true;
    }
    if (type == 8) {
        std::uint64_t v = 0;
        if (!read_oasis_unsigned(input, v, *error, "OASIS unsigned property value")) return false;
        if (v > static_cast<std::uint64_t>(INT64_MAX)) {
            error->error("unsigned property value exceeds INT64_MAX");
            return false;
        }
        value = static_cast<std::int64_t>(v);
        return true;
    }
    if (type == 9) {
        std::int64_t v = 0;
        if (!read_oasis_signed(input, v, *error, "OASIS signed property value")) return false;
        value = v;
        return true;
    }
    if (type <= 12) {
        std::string text;
        if (!read_string(input, type == 10 ? 'a' : type == 11 ? 'b' : 'n', text, "OASIS property string")) return false;
        if (may_be_late(text))
            value = property_string_name(text);
        else
            value = std::move(text);
        return true;
    }
    std::uint64_t reference = 0;
    if (!read_oasis_unsigned(input, reference, *error, "OASIS PROPSTRING reference")) return false;
    propstring_uses.emplace_back(reference, static_cast<std::uint8_t>(type));
    if (reference < propstring_names.size() && propstring_names[reference]) {
        value = *propstring_names[reference];
        return true;
    }
    const auto entry = propstrings.entries.find(reference);
    if (entry == propstrings.entries.end()) {
        value = table_name(propstrings, reference);
        return true;
    }
    // A defined reference keeps its text, and the text its name, to the end of the read. The
    // slots stay within twice the table's entries.
    const std::string& name = property_string_in(entry->second);
    if (reference < std::max<std::size_t>(2 * propstrings.entries.size(), 1024)) {
        if (propstring_names.size() <= reference) propstring_names.resize(reference + 1, nullptr);
        propstring_names[reference] = &name;
    }
    value = name;
    return true;
}

bool OasReader::parse_property(InputStream& input, const OasRecordContext& context) {
    if (!property_target.valid) return record_error(context, "PROPERTY has no associable preceding record");
    if (++property_count > max_property_records)
        return record_error(context, "property count exceeds the configured bound");
    std::string name;
    std::vector<PropertyScalar> values;
    if (context.record_id == 29) {
        if (!require(*error, {{"last-property-name", bool(modal.last_property_name)},
                              {"last-value-list", bool(modal.last_value_list)}}))
            return report_record_error(context);
        name = *modal.last_property_name;
        values = *modal.last_value_list;
    } else {
        std::uint8_t info = 0;
        if (!input.read_exact(&info, 1, *error, "OASIS info byte")) return report_record_error(context);
        if (info & 0x04) {
            if (info & 0x02) {
                std::uint64_t reference = 0;
                if (!read_oasis_unsigned(input, reference, *error, "OASIS PROPNAME reference"))
                    return report_record_error(context);
                name = table_name(propnames, reference);
            } else if (!read_string(input, 'n', name, "OASIS property name")) {
                return report_record_error(context);
            }
        } else if (!modal.last_property_name) {
            set_undefined_modal_variable_error(*error, "last-property-name");
            return report_record_error(context);
        } else {
            name = *modal.last_property_name;
        }
        const unsigned uuuu = info >> 4;
        if (!(info & 0x08)) {
            std::uint64_t count = uuuu;
            if (uuuu == 15 && !read_oasis_unsigned(input, count, *error, "OASIS property value count"))
                return report_record_error(context);
            if (count > max_property_values - property_value_count)
                return record_error(context, "property values exceed the configured bound");
            values.reserve(count);
            for (std::uint64_t i = 0; i < count; ++i) {
                PropertyScalar value;
                if (!read_property_value(input, value)) return report_record_error(context);
                values.push_back(std::move(value));
            }
        } else {
            if (uuuu != 0) return record_error(context, "PROPERTY value reuse has a nonzero UUUU field");
            if (!modal.last_value_list) {
                set_undefined_modal_variable_error(*error, "last-value-list");
                return report_record_error(context);
            }
            values = *modal.last_value_list;
        }
        modal.last_property_name = name;
        modal.last_value_list = values;
    }
    if (values.size() > max_property_values - property_value_count)
        return record_error(context, "property values exceed the configured bound");
    property_value_count += values.size();
    const bool fresh = !property_target.properties;
    if (fresh) property_target.properties = make_properties();
    // The modal list holds its copy already: the values move on from here.
    PropertyValue stored;
    if (values.size() == 1)
        std::visit([&](auto& v) { stored = std::move(v); }, values.front());
    else
        stored = std::move(values);
    keep_property_entry(property_target.properties, fresh, name, stored);
    property_target.properties->data[name].push_back(std::move(stored));
    return true;
}

void OasReader::keep_property_entry(const std::shared_ptr<Properties>& bag, bool fresh, const std::string& name,
                                    const PropertyValue& value) {
    // A bag is kept with its entries (for the late names at the end) from its first entry
    // that could need them: until then it holds one final name, as its entries would make it
    // again, and those entries are its values under that name, in order.
    const bool kept = !fresh && !property_bags.empty() && property_bags.back().get() == bag.get();
    if (kept) {
        property_entries[bag.get()].emplace_back(name, value);
        return;
    }
    const bool final_name = !may_be_late(name) && (fresh || bag->data.begin()->first == name);
    bool final_value = true;
    if (const auto* text = std::get_if<std::string>(&value)) final_value = !may_be_late(*text);
    if (const auto* array = std::get_if<std::vector<PropertyScalar>>(&value))
        for (const auto& item : *array)
            if (const auto* text = std::get_if<std::string>(&item); text && may_be_late(*text)) final_value = false;
    if (final_name && final_value) return;
    OasPropertyEntries::Entries& entries = property_entries[bag.get()];
    if (!fresh)
        for (const auto& [held_name, list] : bag->data)
            for (const PropertyValue& held : list) entries.emplace_back(held_name, held);
    entries.emplace_back(name, value);
    property_bags.push_back(bag);
}

std::string OasReader::table_name(OasNameTable& table, std::uint64_t reference) {
    const std::uint8_t index = &table == &cellnames ? 0 : &table == &textstrings ? 1 : &table == &propnames ? 2 : 3;
    if (!run_mode) {
        // A PROPSTRING known early is taken as a known one is (only its text is asked here).
        if (index == 3 && table.early && !table.placeholders.count(reference))
            if (const std::string* text = table.early->find(reference)) {
                if (table.logs_uses) table.late_uses.push_back(reference);
                return property_string_in(*text);
            }
        return oas_placeholder_name(table, reference, placeholder_serial);
    }
    const auto known = table.placeholders.find(reference);
    if (known != table.placeholders.end()) return known->second;
    if (run_early[index])
        if (const std::string* text = run_early[index]->find(reference)) {
            name_requests.push_back(NameRequest{reference, index, true});
            std::string name = index == 3 ? property_string_in(*text) : *text;
            table.placeholders.emplace(reference, name);
            return name;
        }
    // A name asked is a request and a placeholder of the run's reader.
    if (run_heap) run_heap->ahead(sizeof(NameRequest) + 64);
    std::string name = run_name(name_requests.size());
    name_requests.push_back(NameRequest{reference, index});
    table.placeholders.emplace(reference, name);
    return name;
}

struct OasReader::CellRun {
    std::uint64_t start = 0;
    std::uint64_t stop = 0;
    OasRecordingSink sink;
    bool ok = false;
    // What the run's reader leaves to the one it is replayed into.
    std::vector<NameRequest> name_requests;
    std::vector<std::string> request_texts;
    std::vector<CellEntry> cells;
    std::vector<std::shared_ptr<Properties>> property_bags;
    // Lined up with property_bags; whether each bag holds a name of a request, and whether the
    // end of the file may have to put late names in it (a bag of final names does not).
    OasPropertyEntries property_entries;
    std::vector<char> bag_requests;
    std::vector<char> bag_kept;
    // The target names of the run's placements that are requests: (number in the batch, request).
    std::vector<std::pair<std::uint32_t, std::uint32_t>> target_requests;
    std::vector<std::pair<std::uint64_t, std::uint8_t>> propstring_uses;
    std::uint64_t string_bytes = 0;
    std::uint64_t property_count = 0;
    std::uint64_t property_value_count = 0;
    std::uint64_t cblock_bytes = 0;
    bool in_cell = false;
};

// The runs the skim found, parsed on the pool in file order, never more than `window` of them
// ahead of the run the reader wants next. The reader takes a run as soon as it is parsed; the
// window follows it, moved by each worker that ends a parse and, when they lag, by the reader a
// step at a time, waking at once every worker that waits for it (on the edge itself, not under
// the lock: woken workers that must each take the lock again start one wake-up after the
// other). Replayed runs are freed by the workers between two parses.
// The reader takes a run parsed already, the next one in order, without the lock: the workers
// take it twice a run, and a reader that finds it held sleeps for longer than a take lasts.
class OasReader::CellRuns {
public:
    CellRuns(std::vector<std::pair<std::uint64_t, std::uint64_t>> plan_, unsigned threads,
             std::function<void(CellRun&)> parse_)
        : plan(std::move(plan_)), window(2 * std::size_t{threads}), step(std::max<std::size_t>(1, window / 4)),
          pool(threads), parse(std::move(parse_)), slots(plan.size()), done(plan.size()), released(window) {
        task = [this](std::size_t i) { parse_one(i); };
        in_flight = true;
        pool.start(plan.size(), task);
    }
    // Held past the read by whoever frees what the read leaves, on a thread of its own.
    ~CellRuns() {
        settle();
        slots.clear();
        spent.clear();
        held.clear();
        replayed.reset();
    }
    CellRuns(const CellRuns&) = delete;
    CellRuns& operator=(const CellRuns&) = delete;

    // The pool, once no run is parsed any more: runs not taken by now never will be.
    TaskPool& settled_pool() {
        settle();
        return pool;
    }

    // Frees `garbage` on the pool, with the runs replayed last; the reader goes on at once.
    void discard(std::shared_ptr<void> garbage) {
        settle();
        hand_over_replayed();
        discarded = std::move(garbage);
        task = [this](std::size_t) {
            discarded.reset();
            std::vector<std::unique_ptr<CellRun>> rest;
            {
                std::lock_guard<std::mutex> lock(mutex);
                rest.swap(spent);
            }
        };
        in_flight = true;
        pool.start(1, task);
    }

    // A run replayed: the next worker to finish a parse frees it, off the reader's thread. It
    // joins the spent runs at the next take, which has handed over the one replayed before.
    void retire(std::unique_ptr<CellRun> run) { replayed = std::move(run); }

    // The run that begins at `position`, parsed, or null when none begins there (or its parse
    // could not even start); runs before it are dropped unused.
    std::unique_ptr<CellRun> take(std::uint64_t position) {
        const std::size_t from = next.load(std::memory_order_relaxed);
        std::size_t at = from;
        while (at < plan.size() && plan[at].first < position) ++at;
        const bool found = at < plan.size() && plan[at].first == position;
        // Most records the reader parses itself begin no run and pass none.
        if (!found && at == from) return nullptr;
        // The next run, parsed, while the window need not move: its worker is done with it, and
        // a worker reads `next` only to tell whether its own run was passed.
        if (found && at == from && done[at].load(std::memory_order_acquire) &&
            at + 1 + window < released.load(std::memory_order_relaxed) + step) {
            std::unique_ptr<CellRun> run = std::move(slots[at]);
            next.store(at + 1, std::memory_order_relaxed);
            // The run replayed last goes to the workers if no one holds the lock; otherwise it
            // waits with the reader for the next time it takes the lock.
            if (replayed && mutex.try_lock()) {
                spent.push_back(std::move(replayed));
                mutex.unlock();
            }
            if (replayed) held.push_back(std::move(replayed));
            return run;
        }
        std::unique_lock<std::mutex> lock(mutex);
        hand_over_replayed();
        pass(at);
        if (!found) return nullptr;
        if (!done[at].load(std::memory_order_relaxed)) {
            release_to(at + window);
            awaited = at;
            ready.wait(lock, [this, at] { return done[at].load(std::memory_order_relaxed) != 0; });
            awaited = SIZE_MAX;
        }
        std::unique_ptr<CellRun> run = std::move(slots[at]);
        pass(at + 1);
        return run;
    }

private:
    std::vector<std::pair<std::uint64_t, std::uint64_t>> plan;
    const std::size_t window;
    // Runs let into the window at once.
    const std::size_t step;
    TaskPool pool;
    std::function<void(CellRun&)> parse;
    std::function<void(std::size_t)> task;
    std::shared_ptr<void> discarded;
    bool in_flight = false;

    // Shared with the workers: what is not atomic, under the mutex.
    std::mutex mutex;
    // A run's slot is its worker's until done is set, then the reader's.
    std::vector<std::unique_ptr<CellRun>> slots;
    std::vector<std::atomic<char>> done;
    std::vector<std::unique_ptr<CellRun>> spent;
    // The run replayed last (the reader's alone), until it joins the spent ones, and those that
    // could not join them without waiting for the lock.
    std::unique_ptr<CellRun> replayed;
    std::vector<std::unique_ptr<CellRun>> held;
    // Written by the reader alone; read by the workers, under the lock to tell whether their run
    // was passed.
    std::atomic<std::size_t> next{0};
    // Runs below it may be parsed; it trails next + window by less than a step, and only ever
    // grows. Workers beyond it wait on `edge_moves`, which counts its moves and the cancel.
    std::atomic<std::size_t> released;
    std::atomic<std::uint32_t> edge_moves{0};
    std::atomic<bool> cancelled{false};
    // Under the mutex.
    std::size_t awaited = SIZE_MAX;
    std::condition_variable ready;

    // The runs the reader replayed join the spent ones (the lock held, or no worker running).
    void hand_over_replayed() {
        if (replayed) spent.push_back(std::move(replayed));
        for (std::unique_ptr<CellRun>& run : held) spent.push_back(std::move(run));
        held.clear();
    }

    // Wakes every worker waiting for the edge or the cancel, whatever it waits for.
    void move_edge() {
        edge_moves.fetch_add(1, std::memory_order_release);
        edge_moves.notify_all();
    }

    // Moves the reader's next run to `to` (the lock held): runs passed are spent, and the
    // window follows a step at a time.
    void pass(std::size_t to) {
        for (std::size_t i = next.load(std::memory_order_relaxed); i < to; ++i)
            if (slots[i]) spent.push_back(std::move(slots[i]));
        next.store(to, std::memory_order_relaxed);
        if (to + window >= released.load(std::memory_order_relaxed) + step) release_to(to + window);
    }

    // Lets the runs below `edge` be parsed, waking the workers that wait for one of them. The
    // reader moves it a step at a time as it takes runs, and a worker that ends a parse moves it
    // to where the reader stands then: the runs the reader meets next start as soon as it can
    // be, and the reader is spared the wakes while the workers keep up.
    void release_to(std::size_t edge) {
        std::size_t old = released.load(std::memory_order_relaxed);
        while (edge > old && !released.compare_exchange_weak(old, edge, std::memory_order_release,
                                                             std::memory_order_relaxed)) {
        }
        if (edge > old) move_edge();
    }

    void parse_one(std::size_t i) {
        for (;;) {
            const std::uint32_t seen = edge_moves.load(std::memory_order_acquire);
            if (cancelled.load(std::memory_order_acquire) || i < released.load(std::memory_order_acquire)) break;
            edge_moves.wait(seen, std::memory_order_acquire);
        }
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (cancelled.load(std::memory_order_relaxed) || i < next.load(std::memory_order_relaxed)) {
                done[i].store(1, std::memory_order_release);
                wake = awaited == i;
            }
        }
        // Woken out of the lock, so that the reader need not wait for it once woken.
        if (done[i].load(std::memory_order_relaxed)) {
            if (wake) ready.notify_one();
            return;
        }
        std::unique_ptr<CellRun> run;
        // Tasks must not throw: a run that cannot even be made is left to the reader.
        try {
            run = std::make_unique<CellRun>();
            run->start = plan[i].first;
            run->stop = plan[i].second;
            parse(*run);
        } catch (...) {
            run.reset();
        }
        std::vector<std::unique_ptr<CellRun>> garbage;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // A run the reader passed meanwhile is freed here with the garbage.
            if (i >= next.load(std::memory_order_relaxed)) slots[i] = std::move(run);
            done[i].store(1, std::memory_order_release);
            garbage.swap(spent);
            wake = awaited == i;
        }
        if (wake) ready.notify_one();
        release_to(next.load(std::memory_order_relaxed) + window);
    }

    void settle() {
        if (!in_flight) return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            cancelled.store(true, std::memory_order_release);
        }
        move_edge();
        pool.wait();
        in_flight = false;
    }
};

OasReader::~OasReader() = default;

void OasReader::discard_on_pool(std::shared_ptr<void> garbage) { cell_runs->discard(std::move(garbage)); }

void OasReader::settle_cell_runs() {
    if (cell_runs) cell_runs->settled_pool();
}

std::shared_ptr<void> OasReader::take_cell_runs() { return std::shared_ptr<CellRuns>(std::move(cell_runs)); }

void OasReader::spread_work(std::size_t count, const std::function<void(std::size_t, std::size_t)>& work) {
    constexpr std::size_t piece = 512;
    // The pool is the runs' own, free again once the batch in flight is done.
    run_in_pieces(cell_runs && count > piece ? &cell_runs->settled_pool() : nullptr, count, piece, work);
}

void OasReader::parse_cell_run(CellRun& run, const detail::EventSink& real_sink) const {
    // Tasks of the pool must not throw: a run that fails in any way, memory running out
    // included, is left to the reader, which meets the same condition in its own way.
    try {
        MemoryInputStream view(whole_data, whole_size, run.start);
        std::shared_ptr<Properties> library;
        ErrorHandler error;
        run.sink.preparer = &real_sink;
        // Filled whole before fit gives back what it leaves unused: no copy at every doubling.
        run.sink.placements.placements.grow_from(PlacementChunks::chunk_size);
        OasReader reader(path, view, library, run.sink, error);
        reader.run_mode = true;
        reader.run_heap = &run.sink.heap;
        reader.run_stop = run.stop;
        if (name_scan && name_scan->done())
            for (std::size_t t = 0; t < 4; ++t) reader.run_early[t] = name_scan->table(t);
        reader.physical_input.position = run.start;
        // The sums of END are the reader's: the bytes of the run pass through its input too.
        reader.physical_input.crc.scheme = 0;
        reader.physical_input.checksum.scheme = 0;
        run.ok = reader.parse_records(reader.physical_input, false, 0) && reader.run_done && !error.failed();
        run.sink.close_draft();
        if (run.ok) {
            // The builder keeps a run's chunks of placements whole through its build: only the
            // slots they hold placements in are kept.
            run.sink.placements.placements.fit();
            run.name_requests = std::move(reader.name_requests);
            run.request_texts = std::move(reader.request_texts);
            run.cells = std::move(reader.cells);
            run.property_bags = std::move(reader.property_bags);
            run.property_entries = std::move(reader.property_entries);
            run.property_entries.line_up(run.property_bags);
            // The replay then takes names by number, and leaves alone what holds none.
            const std::size_t requests = run.name_requests.size();
            auto request_of = [requests, &run](std::string& text) {
                std::uint64_t request = 0;
                if (!run_request(text, request) || request >= requests || run.name_requests[request].early)
                    return no_name_request;
                std::string().swap(text);
                return static_cast<std::uint32_t>(request);
            };
            // Names are taken by a 32-bit number: a run asking more is left to the reader.
            if (requests >= no_name_request) run.ok = false;
            run.bag_requests.assign(run.property_bags.size(), 0);
            if (run.ok && requests != 0) {
                for (OasRecordedEvent& event : run.sink.events)
                    if (event.kind == OasRecordedEvent::BeginCell || event.kind == OasRecordedEvent::Label)
                        event.name_request = request_of(event.text);
                // Each target the run names is resolved once, however many placements name it.
                std::vector<std::string>& targets = run.sink.placements.names;
                for (std::size_t n = 0; n < targets.size(); ++n)
                    if (const std::uint32_t request = request_of(targets[n]); request != no_name_request)
                        run.target_requests.emplace_back(static_cast<std::uint32_t>(n), request);
                for (std::size_t i = 0; i < run.property_bags.size(); ++i) {
                    std::uint64_t unused = 0;
                    auto named = [&unused](const std::string& text) { return run_request(text, unused); };
                    for (const auto& [name, value] : run.property_entries.at(i)) {
                        bool any = named(name);
                        if (const auto* text = std::get_if<std::string>(&value)) any = any || named(*text);
                        if (const auto* array = std::get_if<std::vector<PropertyScalar>>(&value))
                            for (const auto& item : *array)
                                if (const auto* text = std::get_if<std::string>(&item)) any = any || named(*text);
                        if (any) {
                            run.bag_requests[i] = 1;
                            break;
                        }
                    }
                }
            }
            // A bag without a request holds the names the end of the file would see in it: when
            // they need nothing there, the reader need not keep its entries at all.
            run.bag_kept.assign(run.property_bags.size(), 0);
            for (std::size_t i = 0; i < run.property_bags.size(); ++i)
                run.bag_kept[i] = run.bag_requests[i] || needs_names(run.property_entries.at(i));
            run.propstring_uses = std::move(reader.propstring_uses);
            run.string_bytes = reader.string_bytes;
            run.property_count = reader.property_count;
            run.property_value_count = reader.property_value_count;
            run.cblock_bytes = reader.cblock_bytes;
            run.in_cell = reader.in_cell;
        }
    } catch (...) {
        run.ok = false;
    }
    if (!run.ok) run.sink.events.clear();
}

void OasReader::plan_cell_runs(std::uint64_t from) {
    cells_planned = true;
    if (!whole_data || ahead_threads <= 1 || from >= whole_size) return;
    // Tables after the first cell are read ahead; those before it the reader meets first anyway.
    std::uint64_t offsets[4] = {};
    const bool offsets_known = peek_table_offsets(offsets);
    bool maybe_late = false;
    for (const std::uint64_t offset : offsets) maybe_late |= offsets_known && offset > from;
    // The scan of the names takes the records this skim frames, instead of framing them again.
    std::vector<OasTopRecord> records;
    bool complete = false;
    auto plan = skim_oasis_cells(whole_data, whole_size, from, cell_run_bytes, maybe_late ? &records : nullptr,
                                 maybe_late ? &complete : nullptr);
    // One run would only move the parse to another thread.
    if (plan.size() < 2) return;
    bool late_table = false;
    if (offsets_known)
        for (const std::uint64_t offset : offsets) late_table |= offset > plan.front().first;
    if (late_table) {
        for (OasNameTable* table : {&cellnames, &textstrings, &propnames, &propstrings}) table->logs_uses = true;
        // Half the threads: names the scan has not given by the time a run is replayed become
        // placeholders there, each renamed again at the end, and the reader's thread, not the
        // runs' pool, sets the pace meanwhile.
        name_scan = std::make_unique<OasNameScan>(
            whole_data, whole_size, from, offsets, std::clamp(ahead_threads / 2, 2u, 8u), std::move(records), complete,
            [this](const std::vector<std::uint8_t>& block, std::uint64_t position,
                   const OasEarlyTable* const (&tables)[4]) { return prepare_table_block(block, position, tables); });
    }
    std::uint64_t covered = 0;
    for (const auto& [first, last] : plan) covered += last - first;
    if (covered >= whole_size / 2) blocks_ahead = false;
    const detail::EventSink* real = sink;
    cell_runs = std::make_unique<CellRuns>(std::move(plan), ahead_threads,
                                           [this, real](CellRun& run) { parse_cell_run(run, *real); });
}

bool OasReader::peek_table_offsets(std::uint64_t (&offsets)[4]) const {
    if (!tables_in_end) {
        for (std::size_t t = 0; t < 4; ++t) offsets[t] = table_offsets[t][1];
        return true;
    }
    // END is the last 256 bytes of a file that reads; a file that does not fails at its END.
    if (whole_size < 256 + 13 || whole_data[whole_size - 256] != 2) return false;
    MemoryInputStream input(whole_data, whole_size, whole_size - 255);
    ErrorHandler unused;
    for (std::size_t t = 0; t < 6; ++t) {
        std::uint64_t strict = 0;
        std::uint64_t offset = 0;
        if (!read_oasis_unsigned(input, strict, unused, "flag") || !read_oasis_unsigned(input, offset, unused, "offset"))
            return false;
        if (t < 4) offsets[t] = offset;
    }
    return true;
}

void OasReader::install_early_names() {
    if (!name_scan->done()) return;
    early_installed = true;
    std::size_t t = 0;
    for (OasNameTable* table : {&cellnames, &textstrings, &propnames, &propstrings}) table->early = name_scan->table(t++);
    // A table of cell names counts the cells still to come: the sink's tables are sized once.
    if (const OasEarlyTable* names = name_scan->table(0))
        sink->expect_cells(names->size() - std::min<std::size_t>(names->size(), cells.size()));
}

bool OasReader::take_cell_run(std::uint64_t start, bool& taken) {
    taken = false;
    std::unique_ptr<CellRun> run = cell_runs->take(start);
    if (!run) return true;
    // Freed on the pool, whatever happens here.
    struct Retire {
        CellRuns& runs;
        std::unique_ptr<CellRun>& run;
        ~Retire() { runs.retire(std::move(run)); }
    } retire{*cell_runs, run};
    if (!run->ok) return true;
    CellRun& part = *run;
    // Budgets count the whole file: a run that would pass one is left to the reader, which
    // then stops at the very record where it passes.
    if (oasis_max_string_total - string_bytes < part.string_bytes ||
        max_property_records - property_count < part.property_count ||
        max_property_values - property_value_count < part.property_value_count ||
        oasis_max_cblock - cblock_bytes < part.cblock_bytes)
        return true;
    taken = true;
    ++runs_taken;
    // The run's first record is a CELL, whose parse begins by closing the element before.
    if (!flush_pending_properties()) return false;
    if (name_scan && !early_installed) {
        // Reads in tiny runs (tests, fuzzers) take the names early whenever they can, so that
        // they meet that way as surely as the other.
        if (cell_run_bytes < oasis_cell_run_bytes) name_scan->wait();
        install_early_names();
    }
    std::vector<const std::string*> names;
    names.reserve(part.name_requests.size());
    for (const NameRequest& request : part.name_requests) {
        if (request.early) {
            // Asked where the reader would have given a placeholder: before its table.
            OasNameTable& table = request.table == 0   ? cellnames
                                  : request.table == 1 ? textstrings
                                  : request.table == 2 ? propnames
                                                       : propstrings;
            if (table.logs_uses && table.count == 0) table.late_uses.push_back(request.reference);
            names.push_back(nullptr);
            continue;
        }
        if (request.table == 4) {
            names.push_back(&property_string_in(part.request_texts[request.reference]));
        } else if (request.table == 3) {
            const auto entry = propstrings.entries.find(request.reference);
            const std::string* early = entry == propstrings.entries.end() && propstrings.early &&
                                               !propstrings.placeholders.count(request.reference)
                                           ? propstrings.early->find(request.reference)
                                           : nullptr;
            if (early && propstrings.logs_uses) propstrings.late_uses.push_back(request.reference);
            names.push_back(entry != propstrings.entries.end() ? &property_string_in(entry->second)
                            : early                            ? &property_string_in(*early)
                                    : &placeholder_in(propstrings, request.reference, placeholder_serial));
        } else {
            OasNameTable& table = request.table == 0 ? cellnames : request.table == 1 ? textstrings : propnames;
            names.push_back(&placeholder_in(table, request.reference, placeholder_serial));
        }
    }
    auto fix = [&names](std::string& text) {
        std::uint64_t request = 0;
        if (run_request(text, request) && request < names.size() && names[request]) text = *names[request];
    };
    for (std::size_t i = 0; i < part.property_bags.size(); ++i) {
        const std::shared_ptr<Properties>& bag = part.property_bags[i];
        auto& entries = part.property_entries.at(i);
        if (part.bag_requests[i]) {
            bag->data.clear();
            for (auto& [name, value] : entries) {
                fix(name);
                if (auto* text = std::get_if<std::string>(&value)) fix(*text);
                if (auto* array = std::get_if<std::vector<PropertyScalar>>(&value))
                    for (auto& item : *array)
                        if (auto* s = std::get_if<std::string>(&item)) fix(*s);
                bag->data[name].push_back(value);
            }
            // The names a request gave may all be final already.
            if (!needs_names(entries)) continue;
        } else if (!part.bag_kept[i]) {
            continue;
        }
        property_entries.append(bag.get(), std::move(entries));
        property_bags.push_back(bag);
    }
    propstring_uses.insert(propstring_uses.end(), part.propstring_uses.begin(), part.propstring_uses.end());
    string_bytes += part.string_bytes;
    property_count += part.property_count;
    property_value_count += part.property_value_count;
    cblock_bytes += part.cblock_bytes;
    // Before the batch's first placement reaches the sink.
    for (const auto& [number, request] : part.target_requests) part.sink.placements.set_name(number, *names[request]);
    std::size_t cell_index = 0;
    // What the sink does not take of the events stays with the run, freed on the pool.
    for (OasRecordedEvent& event : part.sink.events) {
        if (event.kind == OasRecordedEvent::BeginCell) {
            std::string name;
            if (event.name_request != no_name_request) {
                name = *names[event.name_request];
                current_cell = sink->begin_prepared_cell(name, event.prepared);
            } else {
                current_cell = sink->begin_named_cell(event.text, event.prepared);
                name = std::move(event.text);
            }
            std::shared_ptr<Properties> properties;
            if (cell_index < part.cells.size()) properties = std::move(part.cells[cell_index++].properties);
            cells.push_back(CellEntry{current_cell, std::move(name), std::move(properties), cell_sequence++});
            continue;
        }
        if (event.name_request != no_name_request) event.text = *names[event.name_request];
        if (!replay_oasis_event(*sink, current_cell, event, part.sink)) {
            const ElementOrigin& origin = sink->element_origin;
            if (!sink->failure_described)
                report_record_error(OasRecordContext{origin.record, origin.position, origin.in_block,
                                                     origin.block_offset, origin.block_position});
            return false;
        }
    }
    in_cell = part.in_cell;
    return pass_run_bytes(part.stop - part.start);
}

bool OasReader::pass_run_bytes(std::uint64_t count) {
    const auto read_through = [this](std::uint64_t bytes) {
        std::uint8_t scratch[4096];
        for (std::uint64_t left = bytes; left > 0;) {
            const std::uint64_t piece = std::min<std::uint64_t>(left, sizeof scratch);
            if (!physical_input.read_exact(scratch, piece, *error, "OASIS cell bytes")) return false;
            left -= piece;
        }
        return true;
    };
    // Bytes the physical input holds already are read through it; with the sums taken at END
    // from the file in memory, the rest need only move its position.
    std::size_t staged = 0;
    physical_input.staged_bytes(staged);
    const std::uint64_t held = physical_input.buffer.size() - physical_input.buffer_offset + staged;
    const bool skips = summed_data && whole_data && physical_input.crc.scheme == 0 &&
                       physical_input.checksum.scheme == 0 && count > held;
    if (!read_through(skips ? held : count)) return false;
    if (!skips) return true;
    const std::uint64_t rest = count - held;
    // The look-ahead and the staged block are spent: the source stands where the reader does.
    const std::uint64_t at = physical_input.position;
    if (physical_input.inner->position != at || rest > whole_size - at) return read_through(rest);
    // From here the physical input draws on the file in memory, which can be moved along.
    if (!skip_source) skip_source = std::make_unique<MemoryInputStream>(whole_data, whole_size, at);
    skip_source->seek(at + rest);
    physical_input.inner = skip_source.get();
    physical_input.position = at + rest;
    return true;
}

void OasReader::sum_at_end(const std::uint8_t* data, std::uint64_t size) {
    summed_data = data;
    summed_size = size;
    physical_input.crc.scheme = 0;
    physical_input.checksum.scheme = 0;
}

void OasReader::inflate_ahead(const std::uint8_t* data, std::uint64_t size, unsigned threads,
                              std::uint64_t window_bytes) {
    whole_data = data;
    whole_size = size;
    ahead_threads = data ? threads : 1;
    ahead_window_bytes = window_bytes;
}

bool read_oasis_parallel(const std::string& path, InputStream& file, detail::EventSink& sink,
                         std::shared_ptr<Properties>& library_properties, ErrorHandler& error, unsigned threads,
                         std::uint64_t window_bytes, std::uint64_t run_bytes, DeferredRelease* release) {
    OasReader reader(path, file, library_properties, sink, error);
    // Only a read on several threads frees its state on others.
    if (threads > 1) reader.release_through(release);
    std::uint64_t size = 0;
    const std::uint8_t* data = file.whole_source(size);
    // Offsets into the whole file are the reader's positions only from its first byte on.
    if (data && file.position == 0) reader.sum_at_end(data, size);
    if (data && threads > 1 && file.position == 0) {
        reader.inflate_ahead(data, size, threads, window_bytes);
        reader.parse_cells_ahead(run_bytes);
    }
    const bool ok = reader.parse_start() && !error.failed();
    if ((reader.inflated_ahead() || reader.cells_parsed_ahead()) && !file.source_intact()) {
        // Bytes past the new end read as zeros: whatever was made of them is not the file.
        error.level = ErrorHandler::error_level;
        error.message = path + ": file was truncated while it was read";
        return false;
    }
    return ok;
}

bool read_oasis_stream(const std::string& path, InputStream& file, detail::EventSink& sink,
                       std::shared_ptr<Properties>& library_properties, ErrorHandler& error,
                       DeferredRelease* release) {
    std::uint64_t size = 0;
    const bool whole = file.whole_source(size) != nullptr;
    // Windows of inflated blocks are held until the parser takes them: imports of bounded
    // memory, and files too small to repay the pool, inflate on this thread.
    std::uint64_t window_bytes = oasis_ahead_window_bytes;
    std::uint64_t smallest = oasis_ahead_smallest_file;
    std::uint64_t run_bytes = oasis_cell_run_bytes;
    // Tests read small files in windows of their choice through a private hook of their own.
    if (const char* text = std::getenv("_QUARVANE_LAYOUT_PART_BYTES")) {
        const long long value = std::strtoll(text, nullptr, 10);
        if (value >= 1) {
            window_bytes = run_bytes = static_cast<std::uint64_t>(value);
            smallest = 0;
        }
    }
    const unsigned threads = whole && size >= smallest && !sink.bounded_memory() ? gds_reader_threads() : 1;
    return read_oasis_parallel(path, file, sink, library_properties, error, threads, window_bytes, run_bytes,
                               release);
}

}  // namespace zolt::layout

#include "layout/oasis/oasis_element_queue.h"

#include <algorithm>
#include <array>

#include "layout/oasis/oasis_values.h"

namespace zolt::layout {

namespace {

// Elements per task of the pool: one claim of the pool's lock serves many small shapes.
constexpr std::size_t elements_per_task = 64;
// A batch this small (a cell's tail before a placement or a name record) is prepared on the
// reader's thread: waking the pool costs more than the work. Smaller batches lower it in step.
constexpr std::size_t smallest_pooled_batch = 256;
// Point lists kept for reuse hold at most this many points each.
constexpr std::size_t largest_spare = 1024;
// What a circle or label without a repetition record is made with.
const Repetition no_repetition{};
// Labels of OASIS texts are anchored bottom left: vertical 2 (bottom) times 4, horizontal 0.
constexpr std::int32_t label_anchor = 8;

}  // namespace

OasElementQueue::OasElementQueue(detail::EventSink& sink_, unsigned threads, std::size_t batch_elements_,
                                 std::function<void(const OasRecordContext&)> report_,
                                 std::function<void(const OasRecordContext&, const std::string&)> refuse_)
    : sink(&sink_), report(std::move(report_)), refuse(std::move(refuse_)),
      batch_elements(std::clamp<std::size_t>(batch_elements_, 1, oasis_queue_batch_elements)),
      batch_points(std::min<std::uint64_t>(batch_elements * oasis_queue_points_per_element, oasis_queue_batch_points)),
      smallest_pooled(std::min(smallest_pooled_batch, batch_elements / 4)), pool(threads) {
    task = [this](std::size_t index) {
        const std::size_t first = index * elements_per_task;
        const std::size_t last = std::min(flight.size(), first + elements_per_task);
        for (std::size_t i = first; i < last; ++i) prepare(flight[i], flight_lists);
        if (drafts) draft_range(first, last);
        // The batch before's leftovers, in as many parts as this batch has tasks.
        const std::size_t tasks = (flight.size() + elements_per_task - 1) / elements_per_task;
        const auto free_share = [&](auto& items) {
            const std::size_t share = (items.size() + tasks - 1) / tasks;
            const std::size_t from = std::min(items.size(), index * share);
            const std::size_t to = std::min(items.size(), from + share);
            for (std::size_t i = from; i < to; ++i) items[i].reset();
        };
        free_share(freeing);
        free_share(freeing_drafts);
    };
    drafts = sink->make_draft() != nullptr;
}

OasElementQueue::~OasElementQueue() {
    if (in_flight) pool.wait();
}

// The held element goes to the batch at once and waits there, last, for its properties.
void OasElementQueue::hold(OasQueuedElement&& element) {
    filling_points += points_of(element);
    filling.push_back(std::move(element));
    held = true;
}

void OasElementQueue::hold(OasQueuedElement&& element, const std::uint8_t* list, std::size_t size) {
    element.deferred = true;
    element.list_offset = filling_lists.size();
    element.list_bytes = size;
    filling_lists.insert(filling_lists.end(), list, list + size);
    hold(std::move(element));
}

bool OasElementQueue::held_list_fails() {
    if (!held || !filling.back().deferred) return false;
    decode_list(filling.back(), filling_lists);
    return !filling.back().list_failure.empty();
}

bool OasElementQueue::push(const OasRecordContext& context, std::function<bool(std::shared_ptr<Properties>)> deliver,
                           std::shared_ptr<Properties> properties) {
    if (held) {
        held = false;
        filling.back().properties = std::move(properties);
    } else {
        OasQueuedElement& element = filling.emplace_back();
        element.context = context;
        element.deliver = std::move(deliver);
        element.properties = std::move(properties);
    }
    if (filling.size() < batch_elements && filling_points < batch_points) return true;
    return launch();
}

bool OasElementQueue::close_held(std::shared_ptr<Properties> properties) {
    held = false;
    filling.back().properties = std::move(properties);
    if (filling.size() < batch_elements && filling_points < batch_points) return true;
    return launch();
}

bool OasElementQueue::drain() {
    // A held element was never closed by a record after it: it does not reach the sink, unless
    // its own point list fails, where the reader would have stopped before the record after.
    if (held) {
        const bool fails = held_list_fails();
        held = false;
        if (!fails) {
            filling_points -= points_of(filling.back());
            filling.pop_back();
        }
    }
    return launch() && settle();
}

// Commits the batch in flight and sends the filled one to the pool in its place.
bool OasElementQueue::launch() {
    if (!settle()) return false;
    if (filling.empty()) return true;
    flight.swap(filling);
    filling.clear();
    flight_lists.swap(filling_lists);
    filling_lists.clear();
    filling_points = 0;
    if (flight.size() < smallest_pooled) {
        for (OasQueuedElement& element : flight) prepare(element, flight_lists);
        return true;
    }
    freeing.swap(retired);
    retired.clear();
    freeing_drafts.swap(retired_drafts);
    retired_drafts.clear();
    in_flight = true;
    pool.start((flight.size() + elements_per_task - 1) / elements_per_task, task);
    return true;
}

bool OasElementQueue::settle() {
    if (in_flight) pool.wait();
    in_flight = false;
    freeing.clear();
    freeing_drafts.clear();
    const bool ok = commit(flight);
    for (OasQueuedElement& element : flight) {
        const std::size_t capacity = element.points.capacity();
        if (capacity != 0 && capacity <= largest_spare && spare_capacity + capacity <= batch_points) {
            element.points.clear();
            spare.push_back(std::move(element.points));
            spare_capacity += capacity;
        }
    }
    flight.clear();
    return ok;
}

std::vector<IntVector> OasElementQueue::spare_points() {
    if (spare.empty()) return {};
    std::vector<IntVector> points = std::move(spare.back());
    spare.pop_back();
    spare_capacity -= points.capacity();
    return points;
}

void OasElementQueue::decode_list(OasQueuedElement& element, const std::vector<std::uint8_t>& lists) {
    if (!element.deferred || element.deferred_checked) return;
    element.deferred_checked = true;
    ErrorHandler local;
    if (decode_oasis_point_list(lists.data() + element.list_offset, element.list_bytes, element.list_position,
                                element.deferred_polygon, element.list_x, element.list_y, element.points, local))
        return;
    element.list_failure = local.message.empty() ? std::string("invalid record") : std::move(local.message);
}

void OasElementQueue::prepare(OasQueuedElement& element, const std::vector<std::uint8_t>& lists) const {
    if (element.kind != OasQueuedElement::Polygon && element.kind != OasQueuedElement::Path) return;
    // Tasks of the pool must not throw: what the prepare step throws waits for the element's
    // turn in file order.
    try {
        decode_list(element, lists);
        if (!element.list_failure.empty()) return;
        if (element.kind == OasQueuedElement::Polygon)
            element.prepared = sink->prepare_polygon(element.is_box, element.layer, element.points, element.properties);
        else
            element.prepared = sink->prepare_path(element.layer, element.points, element.width, true,
                                                  element.path_type, element.begin_extension, element.end_extension,
                                                  element.properties);
    } catch (...) {
        element.thrown = std::current_exception();
    }
    // The points are freed with the batch on the reader's thread, which allocated them: freed
    // on a worker, their memory would stay with the worker and the reader would keep asking
    // the system for new pages.
}

bool OasElementQueue::next_list_holds(std::size_t index, std::size_t last) const {
    // The last element of the batch waits for a record the reader has not read yet.
    if (index + 1 >= flight.size()) return false;
    const OasQueuedElement& next = flight[index + 1];
    if (!next.deferred) return true;
    // Decoded by this task already.
    if (index + 1 < last) return next.list_failure.empty();
    // Another task decodes it meanwhile: its bytes are read here as well, never its fields.
    thread_local std::vector<IntVector> scratch;
    try {
        ErrorHandler local;
        const bool holds = decode_oasis_point_list(flight_lists.data() + next.list_offset, next.list_bytes,
                                                   next.list_position, next.deferred_polygon, next.list_x,
                                                   next.list_y, scratch, local);
        if (scratch.capacity() > largest_spare) std::vector<IntVector>().swap(scratch);
        return holds;
    } catch (...) {
        return false;
    }
}

void OasElementQueue::draft_range(std::size_t first, std::size_t last) {
    std::unique_ptr<detail::EventSink::CellDraft> draft;
    // The last element in the open draft, null while the draft is empty.
    OasQueuedElement* tail = nullptr;
    // The layers the open draft holds shapes and labels on, while there are few of them.
    constexpr std::size_t few_layers = 8;
    std::array<Layer, few_layers> shape_layers;
    std::array<Layer, few_layers> label_layers;
    std::size_t shape_count = 0;
    std::size_t label_count = 0;
    bool many_layers = false;
    const auto holds = [](const std::array<Layer, few_layers>& layers, std::size_t count, Layer layer) {
        return std::find(layers.begin(), layers.begin() + static_cast<std::ptrdiff_t>(count), layer) !=
               layers.begin() + static_cast<std::ptrdiff_t>(count);
    };
    const auto note = [&](std::array<Layer, few_layers>& layers, std::size_t& count, Layer layer) {
        if (holds(layers, count, layer)) return;
        if (count == few_layers)
            many_layers = true;
        else
            layers[count++] = layer;
    };
    const auto close = [&]() {
        shape_count = label_count = 0;
        many_layers = false;
        if (!tail) return;
        tail->draft = std::move(draft);
        tail = nullptr;
    };
    for (std::size_t i = first; i < last; ++i) {
        OasQueuedElement& element = flight[i];
        // What fails, throws or warns joins the sink by itself, at its turn, as on one thread.
        const bool shape = element.kind == OasQueuedElement::Polygon || element.kind == OasQueuedElement::Path;
        const bool single = !element.repetition || element.repetition->kind == Repetition::None;
        const bool label = element.kind == OasQueuedElement::Label && single;
        const bool circle = element.kind == OasQueuedElement::Circle && single;
        if (shape ? !element.prepared || element.thrown || !element.list_failure.empty() : !label && !circle) {
            // A repeated circle or label joins its cell at its turn. When the open draft holds
            // nothing on its layer (of its kind), the draft may go on past it: every layer's
            // elements still come in file order. A circle only fails, never warns, and after a
            // failure nothing of the cell is kept.
            const bool passed =
                tail && !many_layers && element.cell == tail->cell &&
                ((element.kind == OasQueuedElement::Circle && !holds(shape_layers, shape_count, element.layer)) ||
                 (element.kind == OasQueuedElement::Label && !holds(label_layers, label_count, element.layer)));
            if (!passed) close();
            continue;
        }
        if (!next_list_holds(i, last)) {
            close();
            continue;
        }
        if (tail && tail->cell != element.cell) close();
        try {
            if (!draft) draft = sink->make_draft();
            bool taken = false;
            if (!draft) {
            } else if (element.kind == OasQueuedElement::Polygon) {
                taken = sink->draft_polygon(*draft, element.prepared);
            } else if (element.kind == OasQueuedElement::Path) {
                taken = sink->draft_path(*draft, element.prepared);
            } else if (circle) {
                taken = sink->draft_circle(*draft, element.layer, element.list_x, element.list_y, element.width,
                                           element.properties);
            } else {
                std::vector<IntVector> position{IntVector{element.list_x, element.list_y}};
                taken = sink->draft_label(*draft, element.layer, position, element.text, label_anchor, 0.0, 1.0,
                                          false, element.properties);
            }
            if (!taken) {
                close();
                continue;
            }
        } catch (...) {
            // Nothing was taken: the element is committed at its turn, and fails there if it must.
            close();
            continue;
        }
        element.drafted = true;
        element.prepared.reset();
        if (element.kind == OasQueuedElement::Label)
            note(label_layers, label_count, element.layer);
        else
            note(shape_layers, shape_count, element.layer);
        tail = &element;
    }
    close();
}

void OasElementQueue::drop_all(std::vector<OasQueuedElement>& batch) {
    batch.clear();
    filling.clear();
    filling_lists.clear();
    filling_points = 0;
    held = false;
}

bool OasElementQueue::commit(std::vector<OasQueuedElement>& batch) {
    // What an element throws as it joins the sink (its prepare step's exception, memory running
    // out) ends the read there: the elements after it never join, and those before it that
    // joined are not given again.
    try {
        return commit_in_order(batch);
    } catch (...) {
        drop_all(batch);
        throw;
    }
}

bool OasElementQueue::commit_in_order(std::vector<OasQueuedElement>& batch) {
    for (std::size_t index = 0; index < batch.size(); ++index) {
        OasQueuedElement& element = batch[index];
        // An element joins the sink once the record after it was read: when that record's
        // point list fails, the read stops there, this element never delivered.
        const bool last = index + 1 == batch.size();
        OasQueuedElement* next = !last ? &batch[index + 1] : filling.empty() ? nullptr : &filling.front();
        if (next && next->deferred) {
            decode_list(*next, last ? filling_lists : flight_lists);
            if (!next->list_failure.empty()) {
                if (refuse) refuse(next->context, next->list_failure);
                drop_all(batch);
                return false;
            }
        }
        if (element.drafted) {
            if (element.draft) {
                sink->add_draft(element.cell, *element.draft);
                retired_drafts.push_back(std::move(element.draft));
            }
            continue;
        }
        const OasRecordContext& context = element.context;
        sink->element_origin = ElementOrigin{context.record_id, context.record_byte, context.in_cblock,
                                             context.cblock_byte, context.decompressed_byte};
        if (!element.list_failure.empty()) {
            if (refuse) refuse(context, element.list_failure);
            drop_all(batch);
            return false;
        }
        if (element.thrown) {
            const std::exception_ptr thrown = element.thrown;
            std::rethrow_exception(thrown);
        }
        bool ok = true;
        switch (element.kind) {
            case OasQueuedElement::Polygon: ok = sink->commit_polygon(element.cell, element.prepared); break;
            case OasQueuedElement::Path: ok = sink->commit_path(element.cell, element.prepared); break;
            case OasQueuedElement::Circle:
                ok = sink->add_circle(element.cell, element.layer, element.list_x, element.list_y, element.width,
                                      element.repetition ? *element.repetition : no_repetition, element.properties,
                                      context.record_byte);
                element.repetition.reset();
                break;
            case OasQueuedElement::Label: {
                std::vector<IntVector> position{IntVector{element.list_x, element.list_y}};
                ok = sink->add_label(element.cell, element.layer, position, std::move(element.text), label_anchor, 0.0,
                                     1.0, false, element.repetition ? *element.repetition : no_repetition,
                                     element.properties, context.record_byte);
                element.repetition.reset();
                break;
            }
            case OasQueuedElement::Other: ok = element.deliver(std::move(element.properties)); break;
        }
        if (element.prepared && retired.size() < batch_elements) retired.push_back(std::move(element.prepared));
        element.prepared.reset();
        element.deliver = nullptr;
        if (!ok) {
            if (!sink->failure_described) report(context);
            // Nothing after the element that failed reaches the sink.
            drop_all(batch);
            return false;
        }
    }
    return true;
}

}  // namespace zolt::layout

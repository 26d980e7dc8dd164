#include "layout/oasis/oasis_element_queue.h"

#include <algorithm>
#include <array>

#include "core/base/heap_steps.h"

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
// What the pool keeps of an element, about: its points and their objects (a path's sections
// and their interpolation are most of its own). What it makes and frees on the way takes the
// place of what the elements before it freed.
constexpr std::size_t made_bytes_per_point = sizeof(IntVector);
constexpr std::size_t made_bytes_per_polygon = 256;
constexpr std::size_t made_bytes_per_path = 640;
constexpr std::size_t made_bytes_per_circle_or_label = 352;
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
      smallest_pooled(std::min(smallest_pooled_batch, batch_elements / 4)) {
    // The threads asked for, shared by the two stages (each counts the reader, who waits).
    const unsigned per_stage = std::max(2u, (threads + 2) / 2);
    for (Stage& stage : stages) {
        stage.pool = std::make_unique<TaskPool>(threads > 1 ? per_stage : 1);
        stage.task = [this, &stage](std::size_t index) {
        const std::size_t first = index * elements_per_task;
        const std::size_t last = std::min(stage.count, first + elements_per_task);
        // The leftovers of batches before, in as many parts as this batch has tasks, freed
        // first: what this task makes next takes their place in the heap.
        const std::size_t tasks = (stage.count + elements_per_task - 1) / elements_per_task;
        const auto free_share = [&](auto& items) {
            const std::size_t share = (items.size() + tasks - 1) / tasks;
            const std::size_t from = std::min(items.size(), index * share);
            const std::size_t to = std::min(items.size(), from + share);
            for (std::size_t i = from; i < to; ++i) items[i].reset();
        };
        free_share(stage.freeing);
        free_share(stage.freeing_drafts);
        thread_local HeapSteps steps;
        for (std::size_t i = first; i < last; ++i) {
            steps.ahead(made_bytes(*stage.elements[i]));
            prepare(*stage.elements[i], stage.lists);
        }
        if (drafts) draft_range(stage, first, last);
        };
    }
    drafts = sink->make_draft() != nullptr;
}

OasElementQueue::~OasElementQueue() {
    for (Stage& stage : stages)
        if (stage.in_flight) stage.pool->wait();
}

void OasQueuedElement::recycle() {
    kind = Other;
    is_box = false;
    layer = Layer{};
    path_type = 0;
    width = begin_extension = end_extension = 0;
    cell = 0;
    context = OasRecordContext{};
    // A list far larger than most is let go, so that slots hold a bounded memory.
    if (points.capacity() > largest_spare)
        std::vector<IntVector>().swap(points);
    else
        points.clear();
    properties.reset();
    repetition.reset();
    text.clear();
    deliver = nullptr;
    prepared.reset();
    thrown = nullptr;
    deferred = deferred_polygon = deferred_checked = false;
    list_position = list_points = 0;
    list_x = list_y = 0;
    list_offset = list_bytes = 0;
    list_failure.clear();
    drafted = false;
    draft.reset();
    draft_last = 0;
}

OasQueuedElement& OasElementQueue::next_slot() {
    if (filling_count == filling.size()) filling.emplace_back();
    std::unique_ptr<OasQueuedElement>& element = filling[filling_count];
    if (!element) element = std::make_unique<OasQueuedElement>();
    element->recycle();
    return *element;
}

OasQueuedElement& OasElementQueue::slot() {
    if (!pending) pending = std::make_unique<OasQueuedElement>();
    pending->recycle();
    return *pending;
}

// The held element goes to the batch at once and waits there, last, for its properties. The
// slot it leaves in the batch (an element that joined the sink before) is the reader's next.
void OasElementQueue::hold(OasQueuedElement& element) {
    (void)element;
    if (filling_count == filling.size()) filling.emplace_back();
    std::swap(pending, filling[filling_count]);
    filling_points += points_of(*filling[filling_count++]);
    held = true;
    // The reader's next slot was last written a batch or two ago, often on a worker: its lines
    // are asked for now, while the reader decodes the records up to its next element.
    if (pending) {
        const char* bytes = reinterpret_cast<const char*>(pending.get());
        for (std::size_t at = 0; at < sizeof(OasQueuedElement); at += 64) __builtin_prefetch(bytes + at, 1);
    }
}

void OasElementQueue::hold(OasQueuedElement& element, const std::uint8_t* list, std::size_t size) {
    element.deferred = true;
    element.list_offset = filling_lists.size();
    element.list_bytes = size;
    filling_lists.insert(filling_lists.end(), list, list + size);
    hold(element);
}

bool OasElementQueue::held_list_fails() {
    if (!held || !filling[filling_count - 1]->deferred) return false;
    OasQueuedElement& element = *filling[filling_count - 1];
    check_list(element, filling_lists);
    return !element.list_failure.empty();
}

bool OasElementQueue::push(const OasRecordContext& context, std::function<bool(std::shared_ptr<Properties>)> deliver,
                           std::shared_ptr<Properties> properties) {
    if (held) {
        held = false;
        filling[filling_count - 1]->properties = std::move(properties);
    } else {
        OasQueuedElement& element = next_slot();
        ++filling_count;
        element.context = context;
        element.deliver = std::move(deliver);
        element.properties = std::move(properties);
    }
    if (filling_count < batch_elements && filling_points < batch_points) return true;
    return launch();
}

bool OasElementQueue::close_held(std::shared_ptr<Properties> properties) {
    held = false;
    if (properties) filling[filling_count - 1]->properties = std::move(properties);
    if (filling_count < batch_elements && filling_points < batch_points) return true;
    return launch();
}

bool OasElementQueue::drain() {
    // A held element was never closed by a record after it: it does not reach the sink, unless
    // its own point list fails, where the reader would have stopped before the record after.
    if (held) {
        const bool fails = held_list_fails();
        held = false;
        if (!fails) {
            filling_points -= points_of(*filling[filling_count - 1]);
            --filling_count;
        }
    }
    if (!launch()) return false;
    // Both stages in order: the older, then the one just sent.
    for (int k = 0; k < 2; ++k) {
        if (!settle(stages[older])) return false;
        older ^= 1;
    }
    return true;
}

// Commits the older batch and sends the filled one to the pool in its place.
bool OasElementQueue::launch() {
    Stage& stage = stages[older];
    if (!settle(stage)) return false;
    if (filling_count == 0) return true;
    stage.elements.swap(filling);
    stage.count = filling_count;
    filling_count = 0;
    stage.lists.swap(filling_lists);
    filling_lists.clear();
    filling_points = 0;
    // The other stage, sent before this one, joins the sink first.
    older ^= 1;
    if (stage.count < smallest_pooled) {
        for (std::size_t i = 0; i < stage.count; ++i) prepare(*stage.elements[i], stage.lists);
        return true;
    }
    stage.freeing.swap(retired);
    retired.clear();
    stage.freeing_drafts.swap(retired_drafts);
    retired_drafts.clear();
    stage.in_flight = true;
    stage.pool->start((stage.count + elements_per_task - 1) / elements_per_task, stage.task);
    return true;
}

bool OasElementQueue::settle(Stage& stage) {
    if (stage.in_flight) stage.pool->wait();
    stage.in_flight = false;
    stage.freeing.clear();
    stage.freeing_drafts.clear();
    // The elements stay in their slots, emptied only when the reader takes them again.
    const bool ok = commit(stage);
    stage.count = 0;
    return ok;
}

std::string OasElementQueue::list_failure_seen(const OasQueuedElement& element,
                                               const std::vector<std::uint8_t>& lists) {
    std::vector<IntVector>& scratch = decoded_points();
    ErrorHandler local;
    const bool holds = decode_oasis_point_list(lists.data() + element.list_offset, element.list_bytes,
                                               element.list_position, element.deferred_polygon, element.list_x,
                                               element.list_y, scratch, local);
    keep_bounded(scratch);
    if (holds) return {};
    return local.message.empty() ? std::string("invalid record") : std::move(local.message);
}

std::vector<IntVector>& OasElementQueue::decoded_points() {
    thread_local std::vector<IntVector> points;
    return points;
}

void OasElementQueue::keep_bounded(std::vector<IntVector>& points) {
    if (points.capacity() > largest_spare) std::vector<IntVector>().swap(points);
}

bool OasElementQueue::decode_list(OasQueuedElement& element, const std::vector<std::uint8_t>& lists,
                                  std::vector<IntVector>& out) {
    if (!element.deferred) return true;
    if (element.deferred_checked && !element.list_failure.empty()) return false;
    element.deferred_checked = true;
    ErrorHandler local;
    if (decode_oasis_point_list(lists.data() + element.list_offset, element.list_bytes, element.list_position,
                                element.deferred_polygon, element.list_x, element.list_y, out, local))
        return true;
    element.list_failure = local.message.empty() ? std::string("invalid record") : std::move(local.message);
    return false;
}

void OasElementQueue::check_list(OasQueuedElement& element, const std::vector<std::uint8_t>& lists) {
    if (!element.deferred || element.deferred_checked) return;
    std::vector<IntVector>& scratch = decoded_points();
    decode_list(element, lists, scratch);
    keep_bounded(scratch);
}

void OasElementQueue::prepare(OasQueuedElement& element, const std::vector<std::uint8_t>& lists) const {
    if (element.kind != OasQueuedElement::Polygon && element.kind != OasQueuedElement::Path) return;
    // Tasks of the pool must not throw: what the prepare step throws waits for the element's
    // turn in file order.
    // A deferred list is decoded into this thread's own points, used again for every shape it
    // prepares: the slots keep no copy of it, and the prepare step only reads it.
    std::vector<IntVector>& points = element.deferred ? decoded_points() : element.points;
    try {
        if (!decode_list(element, lists, points)) return;
        if (element.kind == OasQueuedElement::Polygon)
            element.prepared = sink->prepare_polygon(element.is_box, element.layer, points, element.properties);
        else
            element.prepared = sink->prepare_path(element.layer, points, element.width, true, element.path_type,
                                                  element.begin_extension, element.end_extension,
                                                  element.properties);
    } catch (...) {
        element.thrown = std::current_exception();
    }
    if (element.deferred) keep_bounded(points);
    // The points the reader decoded itself are freed with the batch on the reader's thread,
    // which allocated them: freed on a worker, their memory would stay with the worker and the
    // reader would keep asking the system for new pages.
}

std::size_t OasElementQueue::made_bytes(const OasQueuedElement& element) {
    const std::size_t points =
        static_cast<std::size_t>(std::min<std::uint64_t>(points_of(element), largest_spare)) * made_bytes_per_point;
    switch (element.kind) {
        case OasQueuedElement::Polygon: return made_bytes_per_polygon + points;
        case OasQueuedElement::Path: return made_bytes_per_path + points;
        case OasQueuedElement::Circle:
        case OasQueuedElement::Label: return made_bytes_per_circle_or_label + element.text.size();
        case OasQueuedElement::Other: break;
    }
    return 0;
}

bool OasElementQueue::next_list_holds(const Stage& stage, std::size_t index, std::size_t last) const {
    // The last element of the batch waits for a record the reader has not read yet.
    if (index + 1 >= stage.count) return false;
    const OasQueuedElement& next = *stage.elements[index + 1];
    if (!next.deferred) return true;
    // Decoded by this task already.
    if (index + 1 < last) return next.list_failure.empty();
    // Another task decodes it meanwhile: its bytes are read here as well, never its fields.
    std::vector<IntVector>& scratch = decoded_points();
    try {
        ErrorHandler local;
        const bool holds = decode_oasis_point_list(stage.lists.data() + next.list_offset, next.list_bytes,
                                                   next.list_position, next.deferred_polygon, next.list_x,
                                                   next.list_y, scratch, local);
        keep_bounded(scratch);
        return holds;
    } catch (...) {
        return false;
    }
}

void OasElementQueue::draft_range(Stage& stage, std::size_t first, std::size_t last) {
    std::vector<std::unique_ptr<OasQueuedElement>>& flight = stage.elements;
    std::unique_ptr<detail::EventSink::CellDraft> draft;
    // The last element in the open draft, null while the draft is empty.
    OasQueuedElement* tail = nullptr;
    std::size_t tail_index = 0;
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
    // The first element drafted since the draft opened or last went on past an element, which
    // the commit then steps over to the last one drafted (none: SIZE_MAX).
    std::size_t head = SIZE_MAX;
    const auto end_stretch = [&]() {
        if (head != SIZE_MAX) flight[head]->draft_last = static_cast<std::uint32_t>(tail_index);
        head = SIZE_MAX;
    };
    const auto close = [&]() {
        shape_count = label_count = 0;
        many_layers = false;
        end_stretch();
        if (!tail) return;
        tail->draft = std::move(draft);
        tail = nullptr;
    };
    for (std::size_t i = first; i < last; ++i) {
        OasQueuedElement& element = *flight[i];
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
            // The element passed joins the sink at its turn: the commit does not step over it.
            if (passed)
                end_stretch();
            else
                close();
            continue;
        }
        if (!next_list_holds(stage, i, last)) {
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
        if (head == SIZE_MAX) head = i;
        tail = &element;
        tail_index = i;
    }
    close();
}

void OasElementQueue::drop_all() {
    // A stage still in flight is let finish first: its tasks read its elements.
    for (Stage& stage : stages) {
        if (stage.in_flight) stage.pool->wait();
        stage.in_flight = false;
        stage.count = 0;
    }
    filling_count = 0;
    filling_lists.clear();
    filling_points = 0;
    held = false;
}

bool OasElementQueue::commit(Stage& stage) {
    // What an element throws as it joins the sink (its prepare step's exception, memory running
    // out) ends the read there: the elements after it never join, and those before it that
    // joined are not given again.
    try {
        return commit_in_order(stage);
    } catch (...) {
        drop_all();
        throw;
    }
}

bool OasElementQueue::commit_in_order(Stage& stage) {
    const std::vector<std::unique_ptr<OasQueuedElement>>& flight = stage.elements;
    const std::size_t flight_count = stage.count;
    // What follows the batch: the stage sent after it (the older one, when this is the newer,
    // joined the sink already), else the filling batch.
    Stage& after = &stage == &stages[0] ? stages[1] : stages[0];
    for (std::size_t index = 0; index < flight_count; ++index) {
        // A stretch of a draft joins its cell with the draft: the pool found that no record after
        // an element of the stretch before its last stops the read.
        if (flight[index]->drafted && flight[index]->draft_last > index) index = flight[index]->draft_last;
        OasQueuedElement& element = *flight[index];
        // An element joins the sink once the record after it was read: when that record's
        // point list fails, the read stops there, this element never delivered.
        const bool last = index + 1 == flight_count;
        OasQueuedElement* next = !last           ? flight[index + 1].get()
                                 : after.count   ? after.elements[0].get()
                                 : filling_count ? filling[0].get()
                                                 : nullptr;
        if (next && next->deferred) {
            std::string failure;
            if (last && after.count && after.in_flight) {
                failure = list_failure_seen(*next, after.lists);
            } else {
                check_list(*next, !last ? stage.lists : after.count ? after.lists : filling_lists);
                failure = next->list_failure;
            }
            if (!failure.empty()) {
                if (refuse) refuse(next->context, failure);
                drop_all();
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
            drop_all();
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
            drop_all();
            return false;
        }
    }
    return true;
}

}  // namespace zolt::layout

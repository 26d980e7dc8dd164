#pragma once
// Elements of a cell on their way to the sink while the reader decodes the records after them.
// The reader queues every element in file order once its properties are known; the costly part
// of single polygons and paths (the sink's prepare step) runs on the task pool a batch at a
// time, and every element joins the sink on the reader's thread in file order. When the sink
// takes drafts, the pool also puts each run of shapes that convert cleanly into a draft of
// their cell, and the reader's thread only adds the draft where its last shape stands. The
// first element that fails stops the read with its own record's context, as a read on one
// thread would have stopped at it.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/properties.h"
#include "core/base/task_pool.h"
#include "core/geometry/vector.h"
#include "core/technology/layer.h"
#include "layout/event_sink.h"
#include "layout/oasis/oasis_inputs.h"

namespace zolt::layout {

struct OasQueuedElement {
    // Polygon and Path are prepared on the pool; a Circle (centre list_x, list_y, radius `width`)
    // and a Label (at list_x, list_y, of `text`, anchored bottom left) join as they are or in a
    // draft; Other is an element the reader delivers itself.
    enum Kind : std::uint8_t { Polygon, Path, Circle, Label, Other };
    Kind kind = Other;
    bool is_box = false;
    Layer layer;
    std::int32_t path_type = 0;
    std::int64_t width = 0;
    std::int64_t begin_extension = 0;
    std::int64_t end_extension = 0;
    std::uint64_t cell = 0;
    OasRecordContext context;
    std::vector<IntVector> points;
    std::shared_ptr<Properties> properties;
    // A circle's or label's repetition, empty for none (a circle's centre is list_x, list_y and
    // its radius `width`).
    std::shared_ptr<const Repetition> repetition;
    std::string text;
    std::function<bool(std::shared_ptr<Properties>)> deliver;
    std::shared_ptr<void> prepared;
    // Thrown by the prepare step on a worker; thrown again where the element joins the sink.
    std::exception_ptr thrown;
    // A point list the reader only framed: its bytes wait in the batch, and the pool decodes
    // them (moved by the element's position) into `points` before the prepare step. What the
    // decode refuses stops the read at this element, as the reader would have stopped here.
    bool deferred = false;
    bool deferred_polygon = false;
    bool deferred_checked = false;
    // In a draft made on the pool: the element joins its cell with the draft, which the last
    // element of the draft's run holds. Kept with the flags above, where a slot had padding.
    bool drafted = false;
    // On the first element of a stretch of a draft (elements drafted one after another): the index
    // in its batch of the stretch's last element.
    std::uint32_t draft_last = 0;
    std::uint64_t list_position = 0;
    std::uint64_t list_points = 0;
    std::int64_t list_x = 0;
    std::int64_t list_y = 0;
    std::size_t list_offset = 0;
    std::size_t list_bytes = 0;
    std::string list_failure;
    std::unique_ptr<detail::EventSink::CellDraft> draft;

    // Made ready to stand for the next element, keeping the memory of its point list and text
    // (what it holds else was let go where it was made, or is the reader's own).
    void recycle();
};

// Elements and shapes queued at most per batch: three batches are alive at once (two prepared on
// the pool while the reader fills the next), so these bound the memory held in flight. A batch
// of large shapes is cut by its points: about 900 shapes of a few dozen points each keep the
// pool as busy as twice as many, in half the slots, lists and points.
inline constexpr std::size_t oasis_queue_batch_elements = 1024;
inline constexpr std::uint64_t oasis_queue_batch_points = std::uint64_t{1} << 15;
// Threads that prepare the queued shapes at most: the reader fills a batch in about the time a
// few workers take to prepare one, and every batch wakes every worker of the pool.
inline constexpr unsigned oasis_queue_threads = 8;
// Shape points per queued element at most, counted towards a batch's points.
inline constexpr std::uint64_t oasis_queue_points_per_element = 32;

class OasElementQueue {
public:
    // `report` puts the handler's message in the context of a record whose element failed;
    // batches hold at most `batch_elements` elements (at most oasis_queue_batch_elements).
    // `refuse` puts the message of a deferred point list that failed in the context of its
    // record.
    OasElementQueue(detail::EventSink& sink, unsigned threads, std::size_t batch_elements,
                    std::function<void(const OasRecordContext&)> report,
                    std::function<void(const OasRecordContext&, const std::string&)> refuse = {});
    ~OasElementQueue();
    OasElementQueue(const OasElementQueue&) = delete;
    OasElementQueue& operator=(const OasElementQueue&) = delete;

    // Where the reader writes its next element, emptied, with the memory of an element that
    // joined the sink before; the element joins the queue with hold. The slot stays the reader's
    // while the element before it is closed.
    OasQueuedElement& slot();
    // The shape of the record just decoded (written into `element`, from slot), waiting for the
    // properties that follow it.
    void hold(OasQueuedElement& element);
    // The same for an element whose point list is still the `size` bytes at `list`.
    void hold(OasQueuedElement& element, const std::uint8_t* list, std::size_t size);
    // True when the held element's point list is deferred and fails: that element then joins
    // the queue's end by itself (the reader would have stopped at it), else drain drops it.
    bool held_list_fails();
    // The element that waited for its properties: the held shape, or else `deliver` of the
    // record. False when an element queued before it failed (reported already).
    bool push(const OasRecordContext& context, std::function<bool(std::shared_ptr<Properties>)> deliver,
              std::shared_ptr<Properties> properties);
    // True while the held element waits for its properties.
    bool holding() const { return held; }
    // The same as push for the held element.
    bool close_held(std::shared_ptr<Properties> properties);
    // Every queued element joins the sink; false at the first that fails (reported already).
    bool drain();
    // True when nothing waits but possibly the held element.
    bool empty() const { return filling_count == (held ? 1 : 0) && stages[0].count == 0 && stages[1].count == 0; }

private:
    detail::EventSink* sink;
    std::function<void(const OasRecordContext&)> report;
    std::function<void(const OasRecordContext&, const std::string&)> refuse;
    std::size_t batch_elements;
    std::uint64_t batch_points;
    // A batch smaller than this is prepared on the reader's thread.
    std::size_t smallest_pooled;
    // A batch sent to the pool, on a pool of its own: the reader fills a batch while the two
    // before it are prepared, and joins the older of them to the sink when the new one is full,
    // by which time its workers are mostly done (the reader would otherwise take their tasks).
    // Each batch wakes only the workers of its pool.
    struct Stage {
        std::vector<std::unique_ptr<OasQueuedElement>> elements;
        std::size_t count = 0;
        // The bytes of the batch's deferred point lists.
        std::vector<std::uint8_t> lists;
        // Leftovers of batches that joined the sink, freed by this batch's tasks.
        std::vector<std::shared_ptr<void>> freeing;
        std::vector<std::unique_ptr<detail::EventSink::CellDraft>> freeing_drafts;
        std::unique_ptr<TaskPool> pool;
        std::function<void(std::size_t)> task;
        bool in_flight = false;
    };
    Stage stages[2];
    // The stage that joins the sink first.
    unsigned older = 0;
    // Elements of the batch being filled (and of each stage): the first filling_count. The rest
    // are slots kept for the elements to come: an element's memory (its point list above all,
    // which a worker may have made) is used again by the element that takes its slot, never
    // freed on the reader's thread.
    std::vector<std::unique_ptr<OasQueuedElement>> filling;
    // The slot the reader writes its next element into, away from the batches: closing the
    // element before it may send the filling batch to the pool, or add an element to it.
    std::unique_ptr<OasQueuedElement> pending;
    std::size_t filling_count = 0;
    std::vector<std::uint8_t> filling_lists;
    // What the sink's prepare step made for elements that joined the sink: freed on the
    // workers with the next batch, as most of it was allocated there.
    std::vector<std::shared_ptr<void>> retired;
    std::uint64_t filling_points = 0;
    bool held = false;

    // Whether the sink takes drafts of shapes made on the pool.
    bool drafts = false;
    // Drafts added to their cells: freed on the workers with the next batch, which made them.
    std::vector<std::unique_ptr<detail::EventSink::CellDraft>> retired_drafts;

    bool launch();
    // The stage's batch joins the sink (after the pool is done with it).
    bool settle(Stage& stage);
    void prepare(OasQueuedElement& element, const std::vector<std::uint8_t>& lists) const;
    // Puts the clean shapes of the stage's elements [first, last) into drafts of their cells, on
    // a worker.
    void draft_range(Stage& stage, std::size_t first, std::size_t last);
    // False when the element after the stage's element `index` would stop the read before that
    // one joins its cell (its point list fails), or when that is not known on this worker yet.
    bool next_list_holds(const Stage& stage, std::size_t index, std::size_t last) const;
    // Decodes the element's deferred list into `out` (nothing for an element that is not
    // deferred); false when it fails, or failed before (its failure kept on the element).
    static bool decode_list(OasQueuedElement& element, const std::vector<std::uint8_t>& lists,
                            std::vector<IntVector>& out);
    // Only whether the element's deferred list fails, kept on the element.
    static void check_list(OasQueuedElement& element, const std::vector<std::uint8_t>& lists);
    // The points this thread decodes deferred lists into, kept between shapes.
    static std::vector<IntVector>& decoded_points();
    static void keep_bounded(std::vector<IntVector>& points);
    // About what the pool's step makes for the element, for the worker's heap to grow ahead.
    static std::size_t made_bytes(const OasQueuedElement& element);
    // The failure of a deferred list, read from its bytes only: a worker may be decoding the
    // element meanwhile.
    static std::string list_failure_seen(const OasQueuedElement& element, const std::vector<std::uint8_t>& lists);
    static std::uint64_t points_of(const OasQueuedElement& element) {
        return element.deferred ? element.list_points : element.points.size();
    }
    // The filling batch's next slot, emptied.
    OasQueuedElement& next_slot();
    bool commit(Stage& stage);
    bool commit_in_order(Stage& stage);
    // Nothing queued reaches the sink any more.
    void drop_all();
};

}  // namespace zolt::layout

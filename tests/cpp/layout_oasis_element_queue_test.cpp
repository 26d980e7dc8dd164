// The element queue hands elements to the sink in the order they came, whatever the threads and
// batch sizes, and stops at the first that fails or throws, with nothing after it delivered. A
// read that fails later gives the sink what a read on one thread gave it before the failure.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "layout/builder/compact_builder.h"
#include "layout/oasis/oasis_element_queue.h"
#include "layout/oasis/oasis_reader.h"
#include "layout_test_bytes.h"

namespace {

using namespace zolt;
using namespace zolt::layout;

// Elements are numbered by their layer; a datatype of 1 fails as it joins the sink, 2 throws
// while it is prepared.
class NumberingSink : public detail::EventSink {
public:
    ErrorHandler error;
    std::vector<std::uint32_t> delivered;

    bool set_scale(const Rational&) override { return true; }
    std::uint64_t begin_cell(std::string) override { return 0; }
    bool add_polygon(std::uint64_t, bool, Layer, std::vector<IntVector>&, const Repetition&,
                     const std::shared_ptr<Properties>&, std::uint64_t) override {
        return true;
    }
    bool add_circle(std::uint64_t, Layer, std::int64_t, std::int64_t, std::int64_t, const Repetition&,
                    const std::shared_ptr<Properties>&, std::uint64_t) override {
        return true;
    }
    bool add_path(std::uint64_t, Layer, std::vector<IntVector>&, std::int64_t, bool, std::int32_t, std::int64_t,
                  std::int64_t, const Repetition&, const std::shared_ptr<Properties>&, std::uint64_t) override {
        return true;
    }
    bool add_label(std::uint64_t, Layer, std::vector<IntVector>&, std::string, std::int32_t, double, double, bool,
                   const Repetition&, const std::shared_ptr<Properties>&, std::uint64_t) override {
        return true;
    }
    bool add_placement(Placement&) override { return true; }
    void set_cell_properties(std::uint64_t, std::shared_ptr<Properties>&&) override {}
    void rename_cells(const std::unordered_map<std::string, std::string>&) override {}

    bool prepares_polygons() const override { return true; }
    std::shared_ptr<void> prepare_polygon(bool, Layer layer, std::vector<IntVector>& points,
                                          const std::shared_ptr<Properties>&) const override {
        if (layer.datatype == 2) throw std::runtime_error("prepare " + std::to_string(layer.layer));
        // What the element was given must still be there while it is prepared.
        if (points.size() != 3 || points[2].x != layer.layer) return std::make_shared<int>(-1);
        return std::make_shared<int>(layer.datatype == 1 ? -2 : static_cast<int>(layer.layer));
    }
    bool commit_polygon(std::uint64_t, std::shared_ptr<void>& prepared) override {
        const int number = *static_cast<int*>(prepared.get());
        if (number < 0) {
            error.error(number == -1 ? "points lost" : "refused");
            return false;
        }
        delivered.push_back(static_cast<std::uint32_t>(number));
        return true;
    }
};

struct QueueRun {
    std::vector<std::uint32_t> delivered;
    std::vector<std::uint64_t> reported;
    // Elements whose point list failed.
    std::vector<std::uint64_t> refused;
    std::string thrown;
    bool ok = false;
};

// A polygon point list (g-deltas) of one step east and one north from where it is moved to.
const std::vector<std::uint8_t> step_list{4, 2, 1 << 4, (1 << 4) | (1 << 1)};
// Datatype of an element whose point list fails (moved past the coordinate range).
constexpr std::uint32_t failing_list = 3;

// `count` elements, every fifth delivered by the reader itself; `datatype` gives each one's.
// With `lists`, the shapes hold only the bytes of their point lists, which the queue decodes;
// each list says it holds `points` (a batch ends early when its points are many).
template <class Datatype>
QueueRun run_queue(unsigned threads, std::size_t batch, std::uint32_t count, Datatype datatype,
                   bool lists = false, std::uint64_t points = 3) {
    NumberingSink sink;
    QueueRun out;
    OasElementQueue queue(
        sink, threads, batch, [&](const OasRecordContext& context) { out.reported.push_back(context.record_byte); },
        [&](const OasRecordContext& context, const std::string&) { out.refused.push_back(context.record_byte); });
    try {
        out.ok = true;
        for (std::uint32_t k = 0; k < count && out.ok; ++k) {
            OasRecordContext context;
            context.record_byte = k;
            if (k % 5 == 4) {
                out.ok = queue.push(context, [&sink, k](std::shared_ptr<Properties>) {
                    sink.delivered.push_back(k);
                    return true;
                }, nullptr);
                continue;
            }
            OasQueuedElement& element = queue.slot();
            element.kind = OasQueuedElement::Polygon;
            element.layer = Layer{k, datatype(k)};
            element.context = context;
            if (lists) {
                // The list's third point lands on x = k.
                element.deferred_polygon = true;
                element.list_points = points;
                element.list_x = datatype(k) == failing_list ? INT64_MAX : static_cast<std::int64_t>(k) - 1;
                queue.hold(element, step_list.data(), step_list.size());
            } else {
                element.points = {{0, 0}, {1, 0}, {static_cast<std::int64_t>(k), 1}};
                queue.hold(element);
            }
            out.ok = queue.push(context, nullptr, nullptr);
        }
        if (out.ok) out.ok = queue.drain();
    } catch (const std::runtime_error& e) {
        out.thrown = e.what();
        // The reader empties the queue after an exception, as it does for one its parse throws:
        // nothing queued after the element that threw may join then.
        out.ok = queue.drain();
    }
    out.delivered = std::move(sink.delivered);
    return out;
}

TEST(OasisElementQueue, DeliversInFileOrderOnEveryThreadCount) {
    // Lists held as bytes are decoded where their shapes are prepared, also where the reader
    // looked at one first (the first of a batch, checked before the batch before it joins).
    // Lists of many points end their batches after a few shapes.
    const std::pair<bool, std::uint64_t> kinds[] = {{false, 3}, {true, 3}, {true, 3000}};
    for (const auto& [lists, points] : kinds)
        for (const unsigned threads : {1u, 2u, 6u})
            for (const std::size_t batch : {std::size_t{1}, std::size_t{7}, std::size_t{2048}}) {
                const QueueRun r =
                    run_queue(threads, batch, 9000, [](std::uint32_t) { return 0u; }, lists, points);
                ASSERT_TRUE(r.ok) << lists << " " << points << " " << threads << " " << batch;
                EXPECT_TRUE(r.reported.empty());
                ASSERT_EQ(r.delivered.size(), 9000u);
                for (std::uint32_t k = 0; k < 9000; ++k)
                    ASSERT_EQ(r.delivered[k], k) << lists << " " << points << " " << threads << " " << batch;
            }
}

TEST(OasisElementQueue, AFailingListStopsTheReadWhereverItStandsInItsBatch) {
    // (batch, element whose list fails): the first, a middle one or the last of its batch, or
    // the first of all. The element before it never joins (the record after it failed), and
    // nothing after it does.
    // Last, lists of many points: batches of about 10 shapes.
    const std::tuple<std::size_t, std::uint32_t, std::uint64_t> cases[] = {
        {300, 6000, 3}, {300, 6151, 3}, {299, 6278, 3}, {7, 0, 3}, {2048, 6001, 3000}, {2048, 6003, 3000}};
    for (const auto& [batch, at, points] : cases)
        for (const unsigned threads : {1u, 6u}) {
            const QueueRun r = run_queue(
                threads, batch, 9000, [at = at](std::uint32_t k) { return k == at ? failing_list : 0u; }, true,
                points);
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.refused, std::vector<std::uint64_t>{at}) << at << " " << threads;
            EXPECT_TRUE(r.reported.empty());
            ASSERT_EQ(r.delivered.size(), at == 0 ? 0u : at - 1) << at << " " << threads;
            for (std::uint32_t k = 0; k + 1 < at; ++k) ASSERT_EQ(r.delivered[k], k) << at << " " << threads;
        }
}

TEST(OasisElementQueue, StopsAtTheFirstElementThatFailsOrThrows) {
    // Element 6001 fails, or 6001 throws with 7003 failing after it.
    const auto fails = [](std::uint32_t k) { return k == 6001 || k == 6003 ? 1u : 0u; };
    const auto throws = [](std::uint32_t k) { return k == 6001 ? 2u : k == 7003 ? 1u : 0u; };
    for (const unsigned threads : {1u, 6u})
        for (const std::size_t batch : {std::size_t{1}, std::size_t{300}, std::size_t{2048}}) {
            const QueueRun failed = run_queue(threads, batch, 9000, fails);
            EXPECT_FALSE(failed.ok);
            EXPECT_EQ(failed.reported, std::vector<std::uint64_t>{6001});
            const QueueRun thrown = run_queue(threads, batch, 9000, throws);
            EXPECT_EQ(thrown.thrown, "prepare 6001");
            EXPECT_TRUE(thrown.reported.empty());
            for (const QueueRun* r : {&failed, &thrown}) {
                ASSERT_EQ(r->delivered.size(), 6001u) << threads << " " << batch;
                EXPECT_EQ(r->delivered.back(), 6000u);
            }
        }
}

void put(std::vector<std::uint8_t>& out, std::uint64_t value) {
    for (; value >= 0x80; value >>= 7) out.push_back(static_cast<std::uint8_t>(value | 0x80));
    out.push_back(static_cast<std::uint8_t>(value));
}

// START (a unit of 1000 per micron, the tables in END) and CELL A.
std::vector<std::uint8_t> cell_a_head() {
    std::vector<std::uint8_t> file{'%', 'S', 'E', 'M', 'I', '-', 'O', 'A', 'S', 'I', 'S', '\r', '\n'};
    for (const std::uint64_t v : {1, 3}) put(file, v);
    file.insert(file.end(), {'1', '.', '0'});
    for (const std::uint64_t v : {0, 1000, 1, 14, 1}) put(file, v);
    file.push_back('A');
    return file;
}

TEST(OasisElementQueue, AnElementRefusedBeforeAThrowInTheParseIsTheError) {
    // One cell of 10000 rectangles of 8 bytes; the one at 7800 is refused (no width), and the
    // file cannot be read past byte 70000, in the second block of the reader's input.
    std::vector<std::uint8_t> file = cell_a_head();
    const std::size_t refused = file.size() + 7800 * 8;
    for (int k = 0; k < 10000; ++k)
        file.insert(file.end(), {20, 0x7B, 1, 0, static_cast<std::uint8_t>(k == 7800 ? 0 : 10), 20, 0, 0});
    ASSERT_GT(file.size(), std::size_t{70000});
    const std::string expected = "f.oas: RECTANGLE record 20 at byte " + std::to_string(refused) + ": ";
    // The builder keeps the layer filter by reference.
    const std::unordered_set<Layer, LayerHash> no_filter;
    for (const unsigned threads : {1u, 4u}) {
        zolt::test::WholeBytesInput input(file, 70000);
        ErrorHandler error;
        CompactZoltBuilder builder(nullptr, no_filter, {}, false, ::testing::TempDir(), error, true);
        std::shared_ptr<Properties> library;
        bool ok = true;
        ASSERT_NO_THROW(ok = read_oasis_parallel("f.oas", input, builder, library, error, threads, 1 << 20));
        EXPECT_FALSE(ok);
        EXPECT_EQ(error.message.rfind(expected, 0), 0u) << threads << ": " << error.message;
    }
}

// Which elements reach the sink, by the byte of their record, and how many instances each
// brings (a repetition's count); the queue prepares the single polygons.
class DeliveryLog : public NumberingSink {
public:
    std::vector<std::pair<std::uint64_t, std::uint64_t>> deliveries;

    bool add_polygon(std::uint64_t, bool, Layer, std::vector<IntVector>&, const Repetition& repetition,
                     const std::shared_ptr<Properties>&, std::uint64_t source) override {
        deliveries.emplace_back(source, repetition.kind == Repetition::None
                                            ? 1
                                            : std::uint64_t{repetition.columns} * repetition.rows);
        return true;
    }
    std::shared_ptr<void> prepare_polygon(bool, Layer, std::vector<IntVector>&,
                                          const std::shared_ptr<Properties>&) const override {
        return std::make_shared<int>(0);
    }
    bool commit_polygon(std::uint64_t, std::shared_ptr<void>&) override {
        deliveries.emplace_back(element_origin.position, 1);
        return true;
    }
};

TEST(OasisElementQueue, AReadThatFailsLaterDeliversWhatOneThreadDeliveredBeforeTheFailure) {
    // One cell of 2000 rectangles, every 100th repeated on a grid of 300 by 300, then a record
    // of no known type. On one thread each element reaches the sink as the record after it is
    // read; on several, the queue settles what it holds once the read failed: the same elements,
    // none more (not the last one, whose record was never closed), and the same error.
    std::vector<std::uint8_t> file = cell_a_head();
    constexpr int rectangles = 2000;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> expected;
    for (int k = 0; k < rectangles; ++k) {
        const bool repeated = k % 100 == 50;
        if (k + 1 < rectangles) expected.emplace_back(file.size(), repeated ? 300 * 300 : 1);
        // Layer 1, datatype 0, 10 by 20 at (k, 0); a repetition of type 1 (columns and rows less
        // two, then their steps).
        file.insert(file.end(), {20, static_cast<std::uint8_t>(repeated ? 0x7F : 0x7B), 1, 0, 10, 20});
        put(file, static_cast<std::uint64_t>(k) << 1);
        put(file, 0);
        if (repeated)
            for (const std::uint64_t v : {1, 298, 298, 40, 40}) put(file, v);
    }
    const std::size_t unknown = file.size();
    put(file, 83);
    const std::string error_text =
        "f.oas: UNKNOWN record 83 at byte " + std::to_string(unknown) + ": record ID exceeds 34";
    for (const unsigned threads : {1u, 4u})
        for (const std::uint64_t run_bytes : {std::uint64_t{64}, std::uint64_t{1} << 20}) {
            zolt::test::WholeBytesInput input(file);
            DeliveryLog sink;
            ErrorHandler error;
            std::shared_ptr<Properties> library;
            EXPECT_FALSE(read_oasis_parallel("f.oas", input, sink, library, error, threads, 1 << 20, run_bytes));
            EXPECT_EQ(error.message, error_text) << threads << " " << run_bytes;
            EXPECT_EQ(sink.deliveries, expected) << threads << " " << run_bytes;
        }
}

}  // namespace

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "core/base/interrupt.h"
#include "core/circuit/network_conversion.h"
#include "core/technology/technology.h"
#include "layout/builder/compact_builder.h"
#include "layout/gds/gds_reader.h"
#include "layout/read_layout.h"

using namespace zolt;

namespace {

// Says "stop" from its `stop_at`-th question on and counts the questions it was asked.
struct CountingCheck {
    int stop_at = 1;
    int asked = 0;
    static bool check(void* context) {
        auto* self = static_cast<CountingCheck*>(context);
        return ++self->asked >= self->stop_at;
    }
};

}  // namespace

TEST(Interrupt, ScopesNestAndAnAnswerOfYesStays) {
    EXPECT_FALSE(interrupt_requested());  // no scope: nothing ever stops
    CountingCheck never{1 << 30};
    {
        InterruptCheckScope outer(&CountingCheck::check, &never);
        EXPECT_FALSE(interrupt_requested());
        CountingCheck now;
        {
            InterruptCheckScope inner(&CountingCheck::check, &now);
            EXPECT_TRUE(interrupt_requested());
            EXPECT_TRUE(interrupt_requested());
            EXPECT_EQ(now.asked, 1);  // yes is remembered, not asked again
            EXPECT_TRUE(inner.interrupted());
        }
        EXPECT_FALSE(interrupt_requested());
        EXPECT_FALSE(outer.interrupted());
    }
    EXPECT_FALSE(interrupt_requested());
    // The check is not run on every question: most are answered from the clock's last reading.
    InterruptCheckScope scope(&CountingCheck::check, &never);
    for (int i = 0; i < 100000; ++i) interrupt_requested();
    EXPECT_LT(never.asked, 1000);
}

TEST(Interrupt, WorkThatCannotAskIsLeftToItsThread) {
    const std::thread::id here = std::this_thread::get_id();
    std::thread::id ran_on;
    // Without a scope the work runs here.
    EXPECT_TRUE(run_asking([&] { ran_on = std::this_thread::get_id(); }));
    EXPECT_EQ(ran_on, here);
    {
        CountingCheck never{1 << 30};
        InterruptCheckScope scope(&CountingCheck::check, &never);
        EXPECT_TRUE(run_asking([&] { ran_on = std::this_thread::get_id(); }));
        EXPECT_NE(ran_on, here);
        // What the work throws is thrown to the caller.
        EXPECT_THROW(run_asking([] { throw std::runtime_error("failed"); }), std::runtime_error);
    }
    // Stopped while the work runs: the caller returns, and the work, which owns what it
    // touches, learns on its own thread that nobody waits for it any more.
    auto saw_caller_leave = std::make_shared<std::atomic<bool>>(false);
    {
        CountingCheck soon{2};
        InterruptCheckScope scope(&CountingCheck::check, &soon);
        EXPECT_FALSE(run_asking([saw_caller_leave] {
            while (!interrupt_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            saw_caller_leave->store(true);
        }));
        EXPECT_TRUE(scope.interrupted());
        // Once stopped, later work in the scope is not begun.
        bool begun = false;
        EXPECT_FALSE(run_asking([&] { begun = true; }));
        EXPECT_FALSE(begun);
    }
    for (int i = 0; i < 10000 && !saw_caller_leave->load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(saw_caller_leave->load());
}

namespace {

class BytesInput : public layout::InputStream {
public:
    explicit BytesInput(std::vector<std::uint8_t> d) : data(std::move(d)) {}
    bool read_raw(std::uint8_t* destination, std::uint64_t count, std::uint64_t& got, ErrorHandler&) override {
        got = std::min<std::uint64_t>(count, data.size() - cursor);
        std::copy_n(data.data() + cursor, got, destination);
        cursor += got;
        return true;
    }
    std::vector<std::uint8_t> data;
    std::size_t cursor = 0;
};

void put(std::vector<std::uint8_t>& out, std::uint16_t type, std::vector<std::uint8_t> payload = {}) {
    const std::size_t length = payload.size() + 4;
    out.insert(out.end(), {static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length),
                           static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type)});
    out.insert(out.end(), payload.begin(), payload.end());
}

// A GDSII library of one cell with `count` unit squares (record type and data type in one u16).
std::vector<std::uint8_t> many_squares(int count) {
    std::vector<std::uint8_t> out;
    put(out, 0x0002, {0, 6});
    put(out, 0x0102, std::vector<std::uint8_t>(24, 0));
    put(out, 0x0206, {'L', 0});
    // 1e-3 user units and 1e-9 m database units, as excess-64 reals.
    put(out, 0x0305, {0x3e, 0x41, 0x89, 0x37, 0x4b, 0xc6, 0xa7, 0xf0, 0x39, 0x44, 0xb8, 0x2f, 0xa0, 0x9b, 0x5a, 0x54});
    put(out, 0x0502, std::vector<std::uint8_t>(24, 0));
    put(out, 0x0606, {'T', 0});
    const std::vector<std::uint8_t> xy = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 10,
                                          0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < count; ++i) {
        put(out, 0x0800);
        put(out, 0x0d02, {0, 1});
        put(out, 0x0e02, {0, 0});
        put(out, 0x1003, xy);
        put(out, 0x1100);
    }
    put(out, 0x0700);
    put(out, 0x0400);
    return out;
}

}  // namespace

// The check is put on the thread that waits, again and again while the work runs: a binding's
// check takes the interpreter lock, which only the waiting thread (the one that let it go)
// may take back. The work waits until it has been asked a few times; the bound (a minute)
// only keeps a broken wait from holding the run forever.
TEST(Interrupt, TheWaitingThreadAloneIsAskedWhileTheWorkRuns) {
    struct ThreadCheck {
        std::thread::id caller = std::this_thread::get_id();
        std::atomic<int> asked{0};
        std::atomic<bool> elsewhere{false};
        static bool check(void* context) {
            auto* self = static_cast<ThreadCheck*>(context);
            if (std::this_thread::get_id() != self->caller) self->elsewhere = true;
            ++self->asked;
            return false;
        }
    } check;
    InterruptCheckScope scope(&ThreadCheck::check, &check);
    std::thread::id ran_on;
    int seen = 0;
    EXPECT_TRUE(run_asking([&] {
        ran_on = std::this_thread::get_id();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (check.asked.load() < 3 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        seen = check.asked.load();
    }));
    EXPECT_NE(ran_on, check.caller);
    EXPECT_GE(seen, 3);
    EXPECT_FALSE(check.elsewhere.load());
}

TEST(Interrupt, ReadingStopsPartWayWithTheMessage) {
    BytesInput input(many_squares(200000));
    const std::size_t size = input.data.size();
    ErrorHandler error;
    // The builder keeps pointers to its filters.
    const LayerSet all_layers;
    const std::vector<std::string> all_cells;
    layout::CompactZoltBuilder builder(std::make_shared<Technology>(), all_layers, all_cells, false, "", error, true);
    std::shared_ptr<Properties> properties;
    {
        CountingCheck check{3};
        InterruptCheckScope scope(&CountingCheck::check, &check);
        EXPECT_FALSE(layout::read_gds(input, "big.gds", properties, builder, error));
        EXPECT_TRUE(scope.interrupted());
    }
    EXPECT_EQ(error.message, interrupted_message);
    EXPECT_LT(input.cursor, size);

    // Without a request the same bytes read to the end.
    BytesInput again(many_squares(200000));
    ErrorHandler fine;
    layout::CompactZoltBuilder other(std::make_shared<Technology>(), all_layers, all_cells, false, "", fine, true);
    EXPECT_TRUE(layout::read_gds(again, "big.gds", properties, other, fine)) << fine.message;
}

TEST(Interrupt, ConversionStopsWithoutAResult) {
    auto s = std::make_shared<SMatrix>();
    s->ports["a"] = nullptr;
    for (int f = 0; f < 1000; ++f) s->frequencies.push_back(1e9 + f);
    s->elements[{"a@0", "a@0"}] = ComplexVector(1000, {0.25, 0.0});
    CountingCheck check;
    InterruptCheckScope scope(&CountingCheck::check, &check);
    ErrorHandler error;
    EXPECT_EQ(s_to_z_conversion(s, {{"a", {50.0, 0.0}}}, error), nullptr);
    EXPECT_EQ(error.message, interrupted_message);
}

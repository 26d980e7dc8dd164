// A GDSII file read in parts on the pool, with a sink that converts polygons on the workers:
// what the sink throws, refuses or is given reaches the caller as a reading on one thread gives
// it, and nothing of the read still runs once it has returned.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "config_guard.h"
#include "layout/gds/gds_reader.h"
#include "layout/gds/gds_records.h"
#include "layout_test_bytes.h"

namespace {

using namespace zolt;
using namespace zolt::layout;
using namespace zolt::test;

// Whole in memory, as a mapped file is: the reader then cuts it into parts.
class WholeInput : public MemoryInputStream {
public:
    explicit WholeInput(const Bytes& bytes) : MemoryInputStream(bytes.data(), bytes.size()), bytes_(bytes) {}
    const std::uint8_t* whole_source(std::uint64_t& size) const override {
        size = bytes_.size();
        return bytes_.data();
    }

private:
    const Bytes& bytes_;
};

// Layers that make the sink fail: running out of memory while a polygon is converted (on
// whichever thread converts it), and refusing a polygon when it is added.
constexpr std::uint32_t throwing_layer = 90;
constexpr std::uint32_t refused_layer = 91;

// Converts polygons in two steps, as the layout builder does, and records what it is given.
class PreparingSink : public detail::EventSink {
public:
    ErrorHandler* error = nullptr;
    std::vector<std::string> events;
    mutable std::atomic<int> converting{0};

    bool prepares_polygons() const override { return true; }
    std::shared_ptr<void> prepare_polygon(bool, Layer layer, std::vector<IntVector>& points,
                                          const std::shared_ptr<Properties>&) const override {
        ++converting;
        struct Leave {
            std::atomic<int>& n;
            ~Leave() { --n; }
        } leave{converting};
        if (layer.layer == throwing_layer) throw std::bad_alloc();
        std::string text = "polygon " + std::to_string(layer.layer) + " at " + std::to_string(points[0].x);
        return std::make_shared<std::string>(std::move(text));
    }
    bool commit_polygon(std::uint64_t cell, std::shared_ptr<void>& prepared) override {
        const std::string& text = *static_cast<std::string*>(prepared.get());
        if (text.rfind("polygon " + std::to_string(refused_layer) + " ", 0) == 0) {
            error->error("refused");
            return false;
        }
        events.push_back(std::to_string(cell) + " " + text);
        return true;
    }

    bool set_scale(const Rational&) override { return true; }
    std::uint64_t begin_cell(std::string name) override {
        events.push_back("cell " + name);
        return events.size();
    }
    bool add_polygon(std::uint64_t cell, bool is_box, Layer layer, std::vector<IntVector>& points,
                     const Repetition&, const std::shared_ptr<Properties>& properties, std::uint64_t) override {
        std::shared_ptr<void> prepared = prepare_polygon(is_box, layer, points, properties);
        return commit_polygon(cell, prepared);
    }
    bool add_circle(std::uint64_t, Layer, std::int64_t, std::int64_t, std::int64_t, const Repetition&,
                    const std::shared_ptr<Properties>&, std::uint64_t) override {
        return false;
    }
    bool add_path(std::uint64_t, Layer, std::vector<IntVector>&, std::int64_t, bool, std::int32_t, std::int64_t,
                  std::int64_t, const Repetition&, const std::shared_ptr<Properties>&, std::uint64_t) override {
        events.push_back("path");
        return true;
    }
    bool add_label(std::uint64_t, Layer, std::vector<IntVector>&, std::string text, std::int32_t, double, double,
                   bool, const Repetition&, const std::shared_ptr<Properties>&, std::uint64_t) override {
        events.push_back("label " + text);
        return true;
    }
    bool add_placement(Placement& placement) override {
        events.push_back("place " + placement.target + " in " + std::to_string(placement.cell));
        return true;
    }
    void set_cell_properties(std::uint64_t, std::shared_ptr<Properties>&&) override {}
    void rename_cells(const std::unordered_map<std::string, std::string>&) override {}
};

Bytes square(std::uint32_t layer, long x) {
    return cat({rec(GdsBoundary, GdsNoData), rec(GdsLayer, GdsInt16, i16({layer})), rec(GdsDatatype, GdsInt16, i16({0})),
                rec(GdsXy, GdsInt32, i32({x, 0, x + 10, 0, x + 10, 10, x, 10, x, 0})), rec(GdsEndel, GdsNoData)});
}
Bytes absolute_label(const std::string& text) {
    return cat({rec(GdsText, GdsNoData), rec(GdsLayer, GdsInt16, i16({2})), rec(GdsTexttype, GdsInt16, i16({0})),
                rec(GdsStrans, GdsBitArray, i16({gds_strans_absolute_angle})), rec(GdsXy, GdsInt32, i32({0, 0})),
                rec(GdsString, GdsAscii, str(text)), rec(GdsEndel, GdsNoData)});
}
Bytes reference(const std::string& target) {
    return cat({rec(GdsSref, GdsNoData), rec(GdsSname, GdsAscii, str(target)), rec(GdsXy, GdsInt32, i32({5, 5})),
                rec(GdsEndel, GdsNoData)});
}
// An odd number of coordinates: the reader fails at the record.
Bytes bad_xy() {
    return cat({rec(GdsBoundary, GdsNoData), rec(GdsLayer, GdsInt16, i16({1})), rec(GdsDatatype, GdsInt16, i16({0})),
                rec(GdsXy, GdsInt32, i32({0, 0, 5})), rec(GdsEndel, GdsNoData)});
}

// Forty cells of ordinary elements; cell `at` gets `fault` after its first square.
Bytes library_with(const Bytes& fault, int at, const Bytes& second_fault = {}, int second_at = -1) {
    Bytes cells;
    for (int k = 0; k < 40; ++k) {
        Bytes body = square(1, k);
        if (k == at) body = cat({body, fault});
        if (k == second_at) body = cat({body, second_fault});
        body = cat({body, absolute_label("l" + std::to_string(k)), square(3, 100 + k)});
        if (k) body = cat({body, reference("C" + std::to_string(k - 1))});
        cells = cat({cells, gds_cell("C" + std::to_string(k), body)});
    }
    return gds_file(cells);
}

struct Outcome {
    bool threw = false;
    bool ok = false;
    std::string message;
    std::vector<std::string> events;
    std::vector<std::string> warnings;
    int converting_after = 0;

    bool operator==(const Outcome& o) const {
        return threw == o.threw && ok == o.ok && message == o.message && events == o.events &&
               warnings == o.warnings && converting_after == o.converting_after;
    }
};

Outcome read_in_parts(const Bytes& bytes, unsigned threads, std::uint64_t part_bytes) {
    Outcome out;
    PreparingSink sink;
    ErrorHandler error;
    sink.error = &error;
    std::shared_ptr<Properties> library;
    WholeInput input(bytes);
    try {
        out.ok = read_gds_parallel(input, "t.gds", library, sink, error, threads, part_bytes);
    } catch (const std::bad_alloc&) {
        out.threw = true;
    }
    // Nothing of the read may still be converting once it has returned, whichever way.
    out.converting_after = sink.converting.load();
    out.message = error.message;
    out.events = sink.events;
    out.warnings = sink.warnings;
    return out;
}

struct FaultCase {
    const char* name;
    Bytes bytes;
    bool threw;
    bool ok;
    std::string message_part;
};

// Every thread count and part size against the reading on one thread, as the case expects it;
// what differs goes to the error stream.
bool case_holds(const FaultCase& c) {
    const Outcome one = read_in_parts(c.bytes, 1, 64);
    bool holds = one.threw == c.threw && one.ok == c.ok && one.message.find(c.message_part) != std::string::npos &&
                 (!c.ok || !one.warnings.empty());
    if (!holds) std::fprintf(stderr, "one thread: threw %d, ok %d, %s\n", one.threw, one.ok, one.message.c_str());
    for (unsigned threads : {2u, 3u, 8u}) {
        for (std::uint64_t part_bytes : {1u, 64u, 700u}) {
            const Outcome several = read_in_parts(c.bytes, threads, part_bytes);
            if (several == one) continue;
            holds = false;
            std::fprintf(stderr, "%u threads, parts of %llu: threw %d, ok %d, %s, %zu events against %zu\n", threads,
                         static_cast<unsigned long long>(part_bytes), several.threw, several.ok,
                         several.message.c_str(), several.events.size(), one.events.size());
        }
    }
    return holds;
}

TEST(GdsReaderParts, FaultsComeOutInFileOrderOnEveryThreadCount) {
    ConfigGuard guard;
    const Bytes throwing = square(throwing_layer, 7);
    const Bytes refused = square(refused_layer, 7);
    const std::vector<FaultCase> cases = {
        {"clean", library_with({}, -1), false, true, ""},
        {"throw late", library_with(throwing, 33), true, false, ""},
        {"throw early", library_with(throwing, 1), true, false, ""},
        {"read error before a throw", library_with(bad_xy(), 20, throwing, 33), false, false, "XY record"},
        {"throw before a read error", library_with(throwing, 20, bad_xy(), 33), true, false, ""},
        {"refusal before a throw", library_with(refused, 20, throwing, 33), false, false, "refused"},
        {"throw before a refusal", library_with(throwing, 20, refused, 33), true, false, ""},
        {"refusal late", library_with(refused, 36), false, false, "refused"},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A conversion that threw on a worker once left an event without its result, and the
        // replay crashed on it: each case reads in a child, so a crash fails the case alone.
        EXPECT_EXIT(std::exit(case_holds(c) ? 0 : 1), ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace

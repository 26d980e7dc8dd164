// A GDSII file read in parts on the pool, with a sink that converts polygons on the workers:
// what the sink throws, refuses or is given reaches the caller as a reading on one thread gives
// it, and nothing of the read still runs once it has returned.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "core/base/interrupt.h"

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

    // The cells begun before the reader said how many follow, plus that count.
    long long expected_cells = -1;
    long long cells = 0;
    void expect_cells(std::uint64_t count) override {
        expected_cells = cells + static_cast<long long>(count);
    }

    bool set_scale(const Rational&) override { return true; }
    std::uint64_t begin_cell(std::string name) override {
        ++cells;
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
    long long expected_cells = -1;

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
    out.expected_cells = sink.expected_cells;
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
    for (unsigned threads : {2u, 3u, 6u, 8u}) {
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

// ---- The walk over the record headers, in ranges of the file walked side by side ----

// The offsets of the file's records, as the reader frames them, up to ENDLIB or the first
// header it cannot frame.
std::vector<std::size_t> record_offsets(const Bytes& bytes) {
    std::vector<std::size_t> out;
    std::size_t at = 0;
    while (bytes.size() - at >= 4) {
        const std::size_t length = (std::size_t{bytes[at]} << 8) | bytes[at + 1];
        if (length < 4 || (length & 1) || length > bytes.size() - at) break;
        out.push_back(at);
        if (bytes[at + 2] == GdsEndlib) break;
        at += length;
    }
    return out;
}

// A boundary whose coordinates spell record headers: a run of plausible records, a BGNSTR and
// one that claims to be a long LIBNAME, so that a walk begun inside its XY follows a chain
// that is not the file's for a while.
Bytes decoy(long x) {
    Bytes fake;
    for (int k = 0; k < 5; ++k)
        fake = cat({fake, rec(GdsBoundary, GdsNoData), rec(GdsLayer, GdsInt16, i16({1})),
                    rec(GdsDatatype, GdsInt16, i16({0})), rec(GdsEndel, GdsNoData)});
    fake = cat({fake, rec(GdsBgnstr, GdsInt16, Bytes(gds_timestamps_size, 0)), Bytes{0x03, 0x00, GdsLibname, GdsAscii}});
    while (fake.size() % 8) fake = cat({fake, rec(GdsEndel, GdsNoData)});
    std::vector<long> xy;
    for (std::size_t i = 0; i < fake.size(); i += 4)
        xy.push_back(static_cast<long>(static_cast<std::int32_t>((std::uint32_t{fake[i]} << 24) |
                                                                  (std::uint32_t{fake[i + 1]} << 16) |
                                                                  (std::uint32_t{fake[i + 2]} << 8) | fake[i + 3])));
    xy.push_back(xy[0]);
    xy.push_back(xy[1]);
    Bytes points;
    for (long v : xy) put32(points, static_cast<std::uint32_t>(v));
    return cat({rec(GdsBoundary, GdsNoData), rec(GdsLayer, GdsInt16, i16({4})), rec(GdsDatatype, GdsInt16, i16({0})),
                rec(GdsXy, GdsInt32, points), rec(GdsEndel, GdsNoData), square(1, x)});
}

// A boundary of 8190 points: its XY record, 65532 bytes long, reaches over small ranges whole.
Bytes long_boundary(long x) {
    Bytes points;
    for (long i = 0; i < 8189; ++i) {
        put32(points, static_cast<std::uint32_t>(x + i));
        put32(points, static_cast<std::uint32_t>(i % 2 ? 10 : 0));
    }
    put32(points, static_cast<std::uint32_t>(x));
    put32(points, 0);
    return cat({rec(GdsBoundary, GdsNoData), rec(GdsLayer, GdsInt16, i16({5})), rec(GdsDatatype, GdsInt16, i16({0})),
                rec(GdsXy, GdsInt32, points), rec(GdsEndel, GdsNoData)});
}

Bytes decoy_library() {
    Bytes cells;
    for (int k = 0; k < 6; ++k) {
        Bytes body;
        for (int j = 0; j < 12; ++j) body = cat({body, decoy(100 * j + k), Bytes(), j % 3 ? square(2, j) : Bytes()});
        if (k) body = cat({body, reference("D" + std::to_string(k - 1))});
        cells = cat({cells, gds_cell("D" + std::to_string(k), body)});
    }
    return gds_file(cells);
}

Bytes long_record_library() {
    Bytes body;
    for (int k = 0; k < 4; ++k) body = cat({body, long_boundary(20000 * k), square(1, k), absolute_label("x")});
    return gds_file(cat({gds_cell("A", body), gds_cell("B", cat({square(1, 1), reference("A")}))}));
}

// The record of `bytes` nearest to `fraction` of its length gets the length `length`.
Bytes with_length(const Bytes& bytes, double fraction, unsigned length) {
    const std::vector<std::size_t> offsets = record_offsets(bytes);
    const auto target = static_cast<std::size_t>(static_cast<double>(bytes.size()) * fraction);
    std::size_t at = offsets.front();
    for (std::size_t o : offsets)
        if (o <= target) at = o;
    Bytes out = bytes;
    out[at] = static_cast<std::uint8_t>(length >> 8);
    out[at + 1] = static_cast<std::uint8_t>(length);
    return out;
}
Bytes cut_at(const Bytes& bytes, double fraction) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(static_cast<double>(bytes.size()) * fraction));
}

// Every thread count and part size (the ranges are sixteen parts or more, one per worker at
// most) gives what one thread gives; `cells` (when not negative) is the count of cells the
// reader announces, where it announces one.
bool walk_holds(const Bytes& bytes, long long cells) {
    const Outcome one = read_in_parts(bytes, 1, 64);
    bool holds = true;
    for (unsigned threads : {2u, 3u, 5u, 8u}) {
        for (std::uint64_t part_bytes : {1u, 5u, 48u, 300u, 4096u}) {
            Outcome several = read_in_parts(bytes, threads, part_bytes);
            if (cells >= 0 && several.expected_cells != -1 && several.expected_cells != cells) {
                holds = false;
                std::fprintf(stderr, "%u threads, parts of %llu: %lld cells announced, not %lld\n", threads,
                             static_cast<unsigned long long>(part_bytes), several.expected_cells, cells);
            }
            several.expected_cells = one.expected_cells;
            if (several == one) continue;
            holds = false;
            std::fprintf(stderr, "%u threads, parts of %llu: threw %d, ok %d, %s, %zu events against %zu (%s)\n",
                         threads, static_cast<unsigned long long>(part_bytes), several.threw, several.ok,
                         several.message.c_str(), several.events.size(), one.events.size(), one.message.c_str());
        }
    }
    return holds;
}

struct WalkCase {
    std::string name;
    Bytes bytes;
    // The file reads without error, and has this many cells.
    bool clean;
    long long cells;
};

TEST(GdsReaderParts, RangesWalkedSideBySideGiveWhatOneThreadGives) {
    ConfigGuard guard;
    const Bytes many = library_with({}, -1);
    const Bytes decoys = decoy_library();
    const Bytes longs = long_record_library();
    std::vector<WalkCase> cases = {
        {"cells", many, true, 40},
        {"decoy headers in coordinates", decoys, true, 6},
        {"records longer than ranges", longs, true, 2},
    };
    // A record chain broken mid-file (a length of zero, an odd one, one past the end), and the
    // file cut short: at places that fall on range edges at some of the part sizes.
    for (const auto& [name, base] : {std::pair<const char*, const Bytes*>{"cells", &many}, {"decoys", &decoys}}) {
        for (double at : {0.1, 0.37, 0.5, 0.71, 0.93}) {
            const std::string where = std::string(name) + " at " + std::to_string(at);
            for (const auto& [what, length] : {std::pair<const char*, unsigned>{"zero length", 0},
                                              {"odd length", 7},
                                              {"length past the end", 0xfffe}})
                cases.push_back({where + ", " + what, with_length(*base, at, length), false, -1});
            cases.push_back({where + ", cut short", cut_at(*base, at), false, -1});
        }
    }
    for (const WalkCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixtures show what they are meant to: clean files read, broken ones fail.
        const Outcome one = read_in_parts(c.bytes, 1, 64);
        EXPECT_EQ(one.ok, c.clean) << one.message;
        if (!c.clean) {
            EXPECT_NE(one.message.find("t.gds"), std::string::npos) << one.message;
        }
        // A walk that reads past the file or never ends fails the case alone: each case runs
        // in a child, which a watchdog ends if it hangs.
        EXPECT_EXIT(
            {
                alarm(120);
                std::exit(walk_holds(c.bytes, c.cells) ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// Ctrl-C, already pressed when the read begins: one thread stops at its first question; on
// several the read stops between parts or, when it was over before its first question, gives
// what it would have given. Either way nothing of it still runs, and it ends with the message.
TEST(GdsReaderParts, CtrlCStopsTheReadOnEveryThreadCount) {
    ConfigGuard guard;
    Bytes body;
    for (int k = 0; k < 6000; ++k) body = cat({body, square(1, k)});
    const Bytes bytes = gds_file(cat({gds_cell("BIG", body), gds_cell("TOP", reference("BIG"))}));
    const Outcome whole = read_in_parts(bytes, 1, 64);
    ASSERT_TRUE(whole.ok) << whole.message;
    auto pressed = [](void*) noexcept { return true; };
    EXPECT_EXIT(
        {
            alarm(120);
            bool holds = true;
            for (unsigned threads : {1u, 2u, 4u, 8u}) {
                for (std::uint64_t part_bytes : {1u, 300u, 4096u}) {
                    InterruptCheckScope scope(pressed, nullptr);
                    Outcome several = read_in_parts(bytes, threads, part_bytes);
                    const bool stopped = !several.ok && several.message == interrupted_message;
                    several.expected_cells = whole.expected_cells;
                    const bool as_whole = several == whole;
                    if ((stopped || (threads > 1 && as_whole)) && several.converting_after == 0) continue;
                    holds = false;
                    std::fprintf(stderr, "%u threads, parts of %llu: ok %d, %s\n", threads,
                                 static_cast<unsigned long long>(part_bytes), several.ok, several.message.c_str());
                }
            }
            std::exit(holds ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <unordered_map>
#include <string>
#include <utility>
#include <vector>

#include "layout/oasis/oasis_cells.h"
#include "layout/oasis/oasis_reader.h"
#include "layout_test_bytes.h"

namespace {

using namespace zolt::layout;
using zolt::test::put_text;
using zolt::test::put_unsigned;
using Bytes = std::vector<std::uint8_t>;
using Runs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Records of a file after START, with the byte where each begins.
struct File {
    Bytes bytes{'h', 'e', 'a', 'd'};
    std::vector<std::uint64_t> at;

    File& record(const Bytes& record) {
        at.push_back(bytes.size());
        bytes.insert(bytes.end(), record.begin(), record.end());
        return *this;
    }
};

Bytes cell(std::uint64_t number) {
    Bytes b;
    put_unsigned(b, 13);
    put_unsigned(b, number);
    return b;
}

Bytes rectangle() {
    Bytes b{20, 0x7B};
    for (std::uint64_t v : {1, 0, 10, 20, 4, 6}) put_unsigned(b, v);
    return b;
}

Bytes placement_repeated() {
    Bytes b{17, 0xF8};
    for (std::uint64_t v : {3, 8, 0}) put_unsigned(b, v);
    // Type 10: copies at arbitrary offsets, a dimension (copies less two), then the deltas.
    for (std::uint64_t v : {10, 2, 4, 9, 0x11, 3, 8}) put_unsigned(b, v);
    return b;
}

Bytes cblock(std::uint64_t uncompressed, const Bytes& payload) {
    Bytes b;
    put_unsigned(b, 34);
    put_unsigned(b, 0);
    put_unsigned(b, uncompressed);
    put_unsigned(b, payload.size());
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes cellname(const std::string& name) {
    Bytes b;
    put_unsigned(b, 3);
    put_text(b, name);
    return b;
}

Bytes property() {
    Bytes b{28, 0x24};
    put_text(b, "key");
    for (std::uint64_t v : {8, 5}) put_unsigned(b, v);
    b.push_back(9);
    put_unsigned(b, 7);
    return b;
}

Runs skim(const File& file, std::uint64_t run_bytes) {
    return skim_oasis_cells(file.bytes.data(), file.bytes.size(), file.at.front(), run_bytes);
}

TEST(OasisCellSkim, RunsHoldWholeCellsAndEndAtTablesAndEnd) {
    File file;
    file.record({0})                                      // 0 PAD
        .record(cell(0)).record(rectangle())              // 1, 2
        .record(cell(1)).record(placement_repeated())     // 3, 4
        .record(cblock(500, Bytes(37, 0xAB)))             // 5: stepped over, not inflated
        .record(property()).record({29})                  // 6, 7
        .record(cell(2)).record({15}).record(rectangle()) // 8, 9, 10
        .record(cellname("A"))                            // 11: closes the run
        .record(cell(3)).record(rectangle())              // 12, 13
        .record({2, 0, 0});                               // 14: END closes the last run
    const auto& at = file.at;
    EXPECT_EQ(skim(file, 1), (Runs{{at[1], at[3]}, {at[3], at[8]}, {at[8], at[11]}, {at[12], at[14]}}));
    // Runs of at least the bytes of two cells: cells join the run before until it holds them.
    EXPECT_EQ(skim(file, at[8] - at[1] + 1), (Runs{{at[1], at[11]}, {at[12], at[14]}}));
    EXPECT_EQ(skim(file, at[8] - at[1]), (Runs{{at[1], at[8]}, {at[8], at[11]}, {at[12], at[14]}}));
    EXPECT_EQ(skim(file, 1u << 30), (Runs{{at[1], at[11]}, {at[12], at[14]}}));
}

// What the skim cannot frame ends it; the run it was in is dropped, the runs closed before stay.
TEST(OasisCellSkim, RecordsItCannotFrameEndTheSkimWithoutHarm) {
    auto huge_point_list = [] {
        Bytes b{21, 0x3B, 1, 0};
        put_unsigned(b, 4);
        put_unsigned(b, UINT64_MAX);
        return b;
    };
    auto huge_repetition = [] {
        Bytes b = rectangle();
        b[1] |= 0x04;
        put_unsigned(b, 10);
        put_unsigned(b, UINT64_MAX - 1);
        return b;
    };
    auto past_the_end = [] {
        Bytes b;
        put_unsigned(b, 34);
        put_unsigned(b, 0);
        put_unsigned(b, 10);
        put_unsigned(b, UINT64_MAX);
        return b;
    };
    auto long_string = [] {
        Bytes b{19, 0x40};
        put_unsigned(b, std::uint64_t{1} << 62);
        return b;
    };
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"point count", huge_point_list()},
        {"repetition dimension", huge_repetition()},
        {"compressed count", past_the_end()},
        {"text length", long_string()},
        {"integer of eleven bytes", Bytes(10, 0xFF)},
        {"unknown record", Bytes{40}},
        {"START again", Bytes{1}},
        {"record cut short", Bytes{20, 0x7B, 1}},
    };
    for (const auto& [what, damage] : cases) {
        File file;
        file.record(cell(0)).record(rectangle()).record(cell(1)).record(rectangle()).record(damage);
        EXPECT_EQ(skim(file, 1), (Runs{{file.at[0], file.at[2]}})) << what;
        // Without a cell before the damage there is no run at all.
        File alone;
        alone.record(cell(0)).record(damage).record(cell(1)).record({2});
        EXPECT_EQ(skim(alone, 1), Runs{}) << what;
    }
}

TEST(OasisCellSkim, StartsBeyondTheBytesFindNothing) {
    File file;
    file.record(cell(0)).record(cell(1)).record({2});
    for (std::uint64_t from : {file.bytes.size(), file.bytes.size() + 1, std::uint64_t{UINT64_MAX}})
        EXPECT_EQ(skim_oasis_cells(file.bytes.data(), file.bytes.size(), from, 1), Runs{}) << from;
}

// The entries of property bags are matched to the bags in the order the bags were made: bags
// that take their entries one after another, and a file that would give a bag entries again
// after another bag took some, or a bag none at all.
TEST(OasisPropertyEntries, EntriesFollowTheirBags) {
    using Entries = OasPropertyEntries::Entries;
    auto bag = [] { return std::make_shared<zolt::Properties>(); };
    const std::vector<std::shared_ptr<zolt::Properties>> bags{bag(), bag(), bag(), bag()};
    auto names = [](const Entries& entries) {
        std::vector<std::string> out;
        for (const auto& entry : entries) out.push_back(entry.first);
        return out;
    };
    struct Case {
        std::vector<std::pair<std::size_t, std::string>> given;
        std::vector<std::vector<std::string>> expected;
    };
    const std::vector<Case> cases{
        {{{0, "a"}, {0, "b"}, {1, "c"}, {2, "d"}, {3, "e"}, {3, "f"}}, {{"a", "b"}, {"c"}, {"d"}, {"e", "f"}}},
        {{{0, "a"}, {1, "b"}, {0, "c"}, {2, "d"}, {1, "e"}, {3, "f"}}, {{"a", "c"}, {"b", "e"}, {"d"}, {"f"}}},
        {{{0, "a"}, {2, "b"}, {3, "c"}}, {{"a"}, {}, {"b"}, {"c"}}},
        {{}, {{}, {}, {}, {}}},
    };
    for (std::size_t c = 0; c < cases.size(); ++c) {
        OasPropertyEntries entries;
        for (const auto& [index, name] : cases[c].given)
            entries[bags[index].get()].emplace_back(name, zolt::PropertyValue(std::int64_t{1}));
        entries.line_up(bags);
        for (std::size_t i = 0; i < bags.size(); ++i) EXPECT_EQ(names(entries.at(i)), cases[c].expected[i]) << c << " " << i;
    }
    // Entries handed over whole keep their order beside those given one at a time.
    OasPropertyEntries merged;
    merged[bags[0].get()].emplace_back("a", zolt::PropertyValue(std::int64_t{1}));
    merged.append(bags[1].get(), Entries{{"b", zolt::PropertyValue(2.0)}, {"c", zolt::PropertyValue(std::string("x"))}});
    merged[bags[2].get()].emplace_back("d", zolt::PropertyValue(std::int64_t{3}));
    merged.line_up({bags[0], bags[1], bags[2]});
    EXPECT_EQ(names(merged.at(1)), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(names(merged.at(2)), (std::vector<std::string>{"d"}));
}


namespace placement_rows {

// Records every placement it takes, by the cell it was given to and its x; refuses the one at
// x == `refused`, describing nothing itself (the reader names the record).
class PlacementSink : public zolt::layout::detail::EventSink {
public:
    explicit PlacementSink(zolt::ErrorHandler& error_, std::int64_t refused_) : error(error_), refused(refused_) {}
    zolt::ErrorHandler& error;
    std::int64_t refused;
    std::vector<std::string> cells;
    std::vector<std::string> taken;

    bool set_scale(const Rational&) override { return true; }
    std::uint64_t begin_cell(std::string name) override {
        cells.push_back(std::move(name));
        return cells.size() - 1;
    }
    bool add_polygon(std::uint64_t, bool, zolt::Layer, std::vector<zolt::IntVector>&, const Repetition&,
                     const std::shared_ptr<zolt::Properties>&, std::uint64_t) override {
        return true;
    }
    bool add_circle(std::uint64_t, zolt::Layer, std::int64_t, std::int64_t, std::int64_t, const Repetition&,
                    const std::shared_ptr<zolt::Properties>&, std::uint64_t) override {
        return true;
    }
    bool add_path(std::uint64_t, zolt::Layer, std::vector<zolt::IntVector>&, std::int64_t, bool, std::int32_t,
                  std::int64_t, std::int64_t, const Repetition&, const std::shared_ptr<zolt::Properties>&,
                  std::uint64_t) override {
        return true;
    }
    bool add_label(std::uint64_t, zolt::Layer, std::vector<zolt::IntVector>&, std::string, std::int32_t, double,
                   double, bool, const Repetition&, const std::shared_ptr<zolt::Properties>&, std::uint64_t) override {
        return true;
    }
    bool add_placement(Placement& placement) override {
        if (placement.origin.x == refused) {
            error.error("placement refused");
            return false;
        }
        taken.push_back(cells[placement.cell] + ">" + placement.target + "@" + std::to_string(placement.origin.x) +
                        "#" + std::to_string(placement.source));
        return true;
    }
    void set_cell_properties(std::uint64_t, std::shared_ptr<zolt::Properties>&&) override {}
    void rename_cells(const std::unordered_map<std::string, std::string>&) override {}
};

Bytes start_record() {
    Bytes b{'%', 'S', 'E', 'M', 'I', '-', 'O', 'A', 'S', 'I', 'S', '\r', '\n'};
    put_unsigned(b, 1);
    put_text(b, "1.0");
    put_unsigned(b, 0);
    put_unsigned(b, 1000);
    put_unsigned(b, 0);
    for (int k = 0; k < 12; ++k) put_unsigned(b, 0);
    return b;
}

Bytes end_record() {
    Bytes b;
    put_unsigned(b, 2);
    put_text(b, std::string(252, '\0'));
    put_unsigned(b, 0);
    return b;
}

// Cells of rows of placements by name, a rectangle between some of them (a row the replay
// takes whole must still stop at the very placement that fails).
Bytes rows_file(int cells, int per_cell) {
    Bytes b = start_record();
    for (int c = 0; c < cells; ++c) {
        put_unsigned(b, 14);
        put_text(b, "R" + std::to_string(c));
        for (int k = 0; k < per_cell; ++k) {
            if (k % 7 == 3) {
                const Bytes shape = rectangle();
                b.insert(b.end(), shape.begin(), shape.end());
            }
            b.push_back(17);
            b.push_back(0xA0);
            put_text(b, "R" + std::to_string((c + k) % cells));
            put_unsigned(b, static_cast<std::uint64_t>(1000 * c + k) << 1);
        }
    }
    const Bytes end = end_record();
    b.insert(b.end(), end.begin(), end.end());
    return b;
}

struct Outcome {
    bool ok = false;
    std::string message;
    std::vector<std::string> taken;
    bool operator==(const Outcome& o) const { return ok == o.ok && message == o.message && taken == o.taken; }
    friend std::ostream& operator<<(std::ostream& out, const Outcome& o) {
        return out << (o.ok ? "ok" : "failed") << " '" << o.message << "' after " << o.taken.size() << " placements";
    }
};

Outcome read_rows(const Bytes& file, std::int64_t refused, unsigned threads, std::uint64_t run_bytes) {
    zolt::test::WholeBytesInput input(file);
    zolt::ErrorHandler error;
    PlacementSink sink(error, refused);
    std::shared_ptr<zolt::Properties> library;
    Outcome out;
    out.ok = read_oasis_parallel("rows.oas", input, sink, library, error, threads, 1 << 20, run_bytes);
    out.message = error.message;
    out.taken = std::move(sink.taken);
    return out;
}

// Placements in a row reach the sink one by one, each with its own record, on any number of
// threads and runs of any size; the one refused is the error, named by its own record. Files of
// few placements in many cells, and of cells of more placements than a chunk holds, so that a
// run's chunks are full, fitted and several; refusals in the first cell, inside a chunk, at a
// chunk's last slot and at the file's last placement.
struct RowsCase {
    int cells, per_cell;
    std::vector<std::int64_t> refused;
};

TEST(OasisCellRuns, RowsOfPlacementsReplayAsOneThreadReadsThem) {
    const std::vector<RowsCase> cases = {
        {40, 30, {-1, 0, 17029, 21013, 39029}},
        {3, 600, {-1, 255, 256, 1300, 2599}},
        {700, 2, {-1, 1, 350001, 699001}},
    };
    for (const RowsCase& c : cases) {
        const Bytes file = rows_file(c.cells, c.per_cell);
        for (const std::int64_t refused : c.refused) {
            const Outcome alone = read_rows(file, refused, 1, 1 << 20);
            if (refused < 0) {
                EXPECT_TRUE(alone.ok) << alone.message;
                EXPECT_EQ(alone.taken.size(), static_cast<std::size_t>(c.cells * c.per_cell));
            } else {
                EXPECT_FALSE(alone.ok);
                EXPECT_NE(alone.message.find("PLACEMENT record 17 at byte"), std::string::npos) << alone.message;
                EXPECT_NE(alone.message.find("placement refused"), std::string::npos) << alone.message;
            }
            for (const unsigned threads : {2u, 5u})
                for (const std::uint64_t run_bytes : {std::uint64_t{1}, std::uint64_t{40}, std::uint64_t{700}})
                    EXPECT_EQ(read_rows(file, refused, threads, run_bytes), alone)
                        << c.cells << "x" << c.per_cell << " " << refused << " " << threads << " " << run_bytes;
        }
    }
}

}  // namespace placement_rows

}  // namespace

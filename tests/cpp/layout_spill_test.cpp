// The spilled compaction: external sorts on temporary files, the lattice passes over files, and
// the same lattices, synthetic cells and single instances as the in-memory recovery.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "config_guard.h"
#include "scratch_folder.h"
#include "core/hierarchy/component.h"
#include "core/hierarchy/reference.h"
#include "layout/builder/lattice.h"

namespace {

using namespace zolt;
using namespace zolt::layout;
using zolt::layout::Repetition;

// The scratch folder and a count of the files in it: every temporary file must be gone once
// its holder is.
struct TempDir {
    // Must stay ahead of `path`, which is initialised from it.
    zolt::test::ScratchFolder folder;
    const std::string path = folder.path();
    std::size_t files() const {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(path), {}));
    }
};

template <class Record>
std::FILE* file_of(const std::string& dir, const std::vector<Record>& records) {
    std::FILE* file = create_spill_file(dir);
    EXPECT_NE(file, nullptr);
    // The file is left positioned after the last record, so the code under test has to go back to
    // the start itself. An empty vector is skipped as its data() may be null.
    if (!records.empty()) std::fwrite(records.data(), sizeof(Record), records.size(), file);
    return file;
}

template <class Record>
std::vector<Record> read_all(std::FILE* file) {
    // Reads from the current position, so a result file must be handed over rewound. A partial
    // record at the end would be dropped.
    std::vector<Record> out;
    Record r;
    while (std::fread(&r, sizeof r, 1, file) == 1) out.push_back(r);
    return out;
}

TEST(SpillSort, RunsAndMergesGiveTheSortedRecords) {
    TempDir dir;
    std::mt19937_64 random(7);
    // Group 3 is merged into group 1: their records come out together, by y then x.
    const std::vector<std::uint64_t> remap{0, 1, 2, 1};
    struct Case {
        std::size_t count;
        // The number of records per run: 17 records with a limit of 1 make 17 runs, one more than
        // the 16 that fill a level. A limit of 0 must work as well.
        std::uint64_t run_limit;
    } cases[] = {{0, 5}, {5, 5}, {6, 5}, {1000, 7}, {4097, 64}, {300, 0},
                 // Exactly one full level, one past it, and runs carried through three levels
                 // with partial levels left at the end.
                 {16, 1}, {17, 1}, {256, 1}, {257, 1}, {5000, 3}, {4097 * 2 + 1, 1}};
    for (const Case& c : cases) {
        std::vector<SpilledOrigin> records;
        // Four groups and coordinates from -4 to 4 allow only 324 different records, so the larger
        // cases are sure to hold duplicates.
        for (std::size_t i = 0; i < c.count; ++i)
            records.push_back({random() % 4, static_cast<std::int64_t>(random() % 9) - 4,
                               static_cast<std::int64_t>(random() % 9) - 4});
        HeldSpillFile input(file_of(dir.path, records));
        ErrorHandler error;
        HeldSpillFile sorted(sort_spill_file(input.file, records.size(), remap, error, dir.path, c.run_limit));
        ASSERT_NE(sorted.file, nullptr) << error.message;
        // Only the input and the result are left; every run and merge file is gone.
        EXPECT_EQ(dir.files(), 2u) << c.count;
        // The group is remapped for the comparison only. Records keep the group they came with, as
        // the comparison of all fields below requires, so a 3 is sorted among the 1s but stays a
        // 3.
        auto key = [&](const SpilledOrigin& r) { return std::make_tuple(remap[r.group], r.y, r.x); };
        auto out = read_all<SpilledOrigin>(sorted.file);
        ASSERT_EQ(out.size(), records.size()) << c.count;
        EXPECT_TRUE(std::is_sorted(out.begin(), out.end(),
                                   [&](const SpilledOrigin& a, const SpilledOrigin& b) { return key(a) < key(b); }));
        // Being in order is not enough, since lost or doubled records would pass that check.
        // Sorting both sides by all fields and comparing them shows that the same records came
        // out.
        auto full = [](const SpilledOrigin& r) { return std::make_tuple(r.group, r.x, r.y); };
        auto by_full = [&](const SpilledOrigin& a, const SpilledOrigin& b) { return full(a) < full(b); };
        std::sort(out.begin(), out.end(), by_full);
        std::sort(records.begin(), records.end(), by_full);
        EXPECT_TRUE(std::equal(out.begin(), out.end(), records.begin(),
                               [&](const SpilledOrigin& a, const SpilledOrigin& b) { return full(a) == full(b); }));
    }
    EXPECT_EQ(dir.files(), 0u);
}

TEST(SpillSort, ShortInputFailsAndLeavesNoFile) {
    TempDir dir;
    HeldSpillFile input(file_of<OriginRecord>(dir.path, {{1, 2}, {3, 4}}));
    ErrorHandler error;
    // The caller claims three records but the file holds two. The sort must report this, return
    // null and remove whatever it wrote, leaving just the input file.
    EXPECT_EQ(sort_origins(input.file, 3, 0, "compact origin sort", error, dir.path, 1), nullptr);
    EXPECT_EQ(error.message, "compact origin sort: unable to read sort input");
    EXPECT_EQ(dir.files(), 1u);
}

struct PassResult {
    std::vector<Lattice> lattices;
    std::vector<OriginRecord> leftovers;
};

PassResult run_pass(const std::vector<OriginRecord>& origins, int pass) {
    // Declared first so that it is destroyed last, after the holders of the files inside it.
    TempDir dir;
    HeldSpillFile input(file_of(dir.path, origins));
    PassResult result;
    ErrorHandler error;
    std::FILE* left = nullptr;
    std::uint64_t count = 0;
    const bool ok = extract_lattices(
        input.file, origins.size(), pass, false,
        [&](const Lattice& lattice) {
            result.lattices.push_back(lattice);
            return true;
        },
        error, dir.path, left, count);
    EXPECT_TRUE(ok) << error.message;
    // The file of leftovers belongs to the caller, so a holder takes it over. It may be null, in
    // which case the count must be 0.
    HeldSpillFile leftovers(left);
    if (left) result.leftovers = read_all<OriginRecord>(left);
    EXPECT_EQ(result.leftovers.size(), count);
    return result;
}

TEST(SpillPass, LatticesAndLeftovers) {
    struct Case {
        const char* name;
        int pass;
        std::vector<OriginRecord> origins;
        // The fields are the first origin, the counts in x and y, and the steps: {0, 0, 4, 1, 10,
        // 0} is a row of four, 10 apart, with no y step.
        std::vector<Lattice> lattices;
        std::size_t leftovers;
    } cases[] = {
        {"four in a row", 0, {{30, 0}, {0, 0}, {20, 0}, {10, 0}}, {{0, 0, 4, 1, 10, 0}}, 0},
        {"three in a row", 0, {{0, 0}, {10, 0}, {20, 0}}, {}, 3},
        {"2 x 2", 0, {{0, 0}, {10, 0}, {0, 20}, {10, 20}}, {{0, 0, 2, 2, 10, 20}}, 0},
        {"3 x 3", 0, {{0, 0}, {5, 0}, {10, 0}, {0, 7}, {5, 7}, {10, 7}, {0, 14}, {5, 14}, {10, 14}},
         {{0, 0, 3, 3, 5, 7}}, 0},
        {"step changes", 0, {{0, 0}, {10, 0}, {20, 0}, {35, 0}, {45, 0}}, {}, 5},
        {"runs of different length", 0, {{0, 0}, {10, 0}, {20, 0}, {30, 0}, {0, 5}, {10, 5}, {20, 5}},
         {{0, 0, 4, 1, 10, 0}}, 3},
        {"duplicate covered once", 0, {{30, 0}, {0, 0}, {10, 0}, {20, 0}, {30, 0}}, {{0, 0, 4, 1, 10, 0}}, 1},
        {"duplicate ends a run", 0, {{0, 0}, {10, 0}, {20, 0}, {20, 0}, {30, 0}}, {}, 5},
        {"nothing", 0, {}, {}, 0},
        {"one column in pass 0", 0, {{0, 0}, {0, 10}, {0, 20}, {0, 30}}, {}, 4},
        {"one column in pass 1", 1, {{0, 30}, {0, 0}, {0, 20}, {0, 10}}, {{0, 0, 1, 4, 0, 10}}, 0},
        {"columns in pass 1", 1, {{0, 0}, {0, 10}, {7, 0}, {7, 10}}, {{0, 0, 2, 2, 7, 10}}, 0},
        {"extent beyond 64 bits", 0, {{INT64_MIN, 0}, {0, 0}, {INT64_MAX, 0}}, {}, 3},
    };
    // A lattice needs four origins: a row of four or a 2 x 2 block is taken, a row of three is
    // not. Pass 0 looks for runs along x and pass 1 along y, so a single column is found only in
    // pass 1. Rows join only when their runs match: a run of four above a run of three gives one 4
    // x 1 lattice and three leftovers. A duplicate is used at most once by a lattice, and the
    // other copy is left over.
    for (const Case& c : cases) {
        const PassResult r = run_pass(c.origins, c.pass);
        // Stops the test on a mismatch, because the loop below indexes both lists.
        ASSERT_EQ(r.lattices.size(), c.lattices.size()) << c.name;
        for (std::size_t i = 0; i < c.lattices.size(); ++i) {
            const Lattice& a = r.lattices[i];
            const Lattice& e = c.lattices[i];
            EXPECT_EQ(std::make_tuple(a.x0, a.y0, a.nx, a.ny, a.dx, a.dy),
                      std::make_tuple(e.x0, e.y0, e.nx, e.ny, e.dx, e.dy))
                << c.name;
        }
        EXPECT_EQ(r.leftovers.size(), c.leftovers) << c.name;
        // Leftovers must come out in the order of the pass that made them, which differs between
        // pass 0 and pass 1.
        EXPECT_TRUE(std::is_sorted(r.leftovers.begin(), r.leftovers.end(),
                                   [&](const OriginRecord& a, const OriginRecord& b) { return origin_less(a, b, c.pass); }))
            << c.name;
    }
}

// The builder's contents as sorted lines: structures, references and synthetic cells.
std::vector<std::string> describe(const std::unordered_map<std::string, std::shared_ptr<Component>>& components) {
    std::vector<std::string> lines;
    for (const auto& [name, component] : components) {
        for (const auto& [layer, structures] : component->structures)
            for (const auto& s : structures) lines.push_back(name + " " + s->to_string(true));
        for (const auto& r : component->references)
            lines.push_back(name + " -> " + r->component->name + " " + std::to_string(r->origin.x) + "," +
                            std::to_string(r->origin.y) + " " + std::to_string(r->repetition.columns) + "x" +
                            std::to_string(r->repetition.rows) + " " + std::to_string(r->repetition.spacing.x) + "," +
                            std::to_string(r->repetition.spacing.y));
    }
    // The components come from an unordered map, so the lines are sorted to make two builds
    // comparable. Each line carries the component's name, so synthetic cells have to be named
    // alike as well.
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::vector<std::string> build(bool spill, const std::string& dir) {
    ConfigGuard guard;
    std::unordered_set<Layer, LayerHash> layers;
    std::vector<std::string> names;
    ErrorHandler error;
    CompactZoltBuilder builder(nullptr, layers, names, true, dir, error);
    builder.set_scale(Rational{1, 1});
    // The spilled route from the first origin on.
    if (spill) builder.buffered_origin_bytes = CompactZoltBuilder::max_buffered_origin_bytes;
    const auto leaf = builder.begin_cell("LEAF");
    auto square = [&](std::uint64_t cell, std::int64_t x, std::int64_t y, Layer layer) {
        std::vector<IntVector> points{{x, y}, {x + 400, y}, {x + 400, y + 400}, {x, y + 400}};
        return builder.add_polygon(cell, false, layer, points, Repetition{}, {}, 0);
    };
    EXPECT_TRUE(square(leaf, 0, 0, {1, 0}));
    const auto top = builder.begin_cell("TOP");
    // A 5 x 3 array of squares with circles on the same lattice, a column of 4 squares found
    // only in the second pass with a duplicate of its last one, and three squares off every
    // lattice.
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 3; ++j) {
            // Each circle's centre lies 200 right of and 200 above its square's corner at all 15
            // places, which lets both shapes share one lattice and one synthetic cell.
            EXPECT_TRUE(square(top, 1000 * i, 2000 * j, {1, 0}));
            EXPECT_TRUE(builder.add_circle(top, {2, 0}, 1000 * i + 200, 2000 * j + 200, 100, Repetition{}, {}, 0));
        }
    // The corners are at y = 100, 1000, 1900 and 2800. Each row holds a single x here, so pass 0
    // finds no run and pass 1 takes the column. The line after it repeats 2800.
    for (int j = 0; j < 4; ++j) EXPECT_TRUE(square(top, -7000, 100 + 900 * j, {1, 0}));
    EXPECT_TRUE(square(top, -7000, 2800, {1, 0}));
    // x is 50000, 53100 and 62400 while y rises by 70, so no two share a row or a column and no
    // step repeats.
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(square(top, 50000 + 3100 * k * k, -9000 + 70 * k, {1, 0}));
    // Placements of LEAF on a 4 x 2 lattice, and two off it.
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 2; ++j) {
            Placement p;
            p.cell = top;
            p.target = "LEAF";
            p.origin = {100000 + 600 * i, 800 * j};
            EXPECT_TRUE(builder.add_placement(p));
        }
    // Two origins 13 apart in one column are too few for a lattice, so both must stay single
    // placements.
    for (int k = 0; k < 2; ++k) {
        Placement p;
        p.cell = top;
        p.target = "LEAF";
        p.origin = {-100000, -5000 + 13 * k};
        EXPECT_TRUE(builder.add_placement(p));
    }
    // Confirms that the intended route was taken; otherwise the test could compare the in-memory
    // route with itself.
    EXPECT_EQ(builder.spill_file != nullptr, spill);
    const auto components = build_components(builder);
    EXPECT_TRUE(error.ok()) << error.message;
    // Building the components must also let go of the spill file, on either route.
    EXPECT_EQ(builder.spill_file, nullptr);
    return describe(components);
}

TEST(SpillCompaction, SpilledAndInMemoryRoutesGiveTheSameComponents) {
    TempDir dir;
    const auto in_memory = build(false, dir.path);
    const auto spilled = build(true, dir.path);
    EXPECT_EQ(spilled, in_memory);
    // One synthetic cell of a square and a circle on the 5 x 3 lattice, one of a square for the
    // column, the array of LEAF; the duplicate, the three squares and two placements stay single.
    auto count = [&](const std::string& text) {
        // Counting in one result is enough, since the two were just found equal.
        return std::count_if(in_memory.begin(), in_memory.end(),
                             [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    EXPECT_EQ(count(" 0,0 5x3 1000,2000"), 1);
    EXPECT_EQ(count(" -7000,100 1x4 0,900"), 1);
    EXPECT_EQ(count("TOP -> LEAF 100000,0 4x2 600,800"), 1);
    EXPECT_EQ(count("TOP -> LEAF -100000,"), 2);
    // The duplicate at y = 2800 and the three scattered squares; the square of LEAF has a line
    // that starts with its own name.
    EXPECT_EQ(count("TOP Rectangle"), 4);
    // Two lines are the references in TOP. The other three are the shapes inside the synthetic
    // cells: a square and a circle in one, a square in the other.
    EXPECT_EQ(count("_QUARVANE_COMPACT_"), 2 + 3);
    EXPECT_EQ(dir.files(), 0u);
}

}  // namespace

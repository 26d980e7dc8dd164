// Work handed to the layout builder from other threads: placements in whole batches, cells'
// components made ahead, shapes and labels in drafts. Each gives the builder what the calls
// one at a time give it.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "builder_fixture.h"
#include "config_guard.h"
#include "core/hierarchy/component.h"
#include "core/hierarchy/label.h"
#include "core/hierarchy/reference.h"
#include "core/technology/technology.h"
#include "layout/builder/compact_builder.h"
#include "layout/gds/gds_reader.h"
#include "layout/gds/gds_records.h"
#include "layout_test_bytes.h"

namespace {

using namespace zolt;
using namespace zolt::layout;
using zolt::layout::Repetition;
using zolt::test::Bytes;
using zolt::test::cat;
using zolt::test::gds_cell;
using zolt::test::gds_file;
using zolt::test::i16;
using zolt::test::i32;
using zolt::test::rec;
using zolt::test::str;

struct Fixture : zolt::test::BuilderFixture {
    explicit Fixture(std::shared_ptr<Technology> technology = nullptr, bool compact = false)
        : BuilderFixture(std::move(technology), compact) {}
};

// The source is taken from x, so a test that gives each placement its own x can recognise it later
// by its source alone, wherever it has been moved.
Placement placement(std::string target, long x, long y, std::shared_ptr<Properties> properties = {}) {
    Placement p;
    p.target = std::move(target);
    p.origin = {x, y};
    p.source = static_cast<std::uint64_t>(x);
    p.properties = std::move(properties);
    return p;
}

// How many placements a store's indices hold, and whether each index a push returned still
// holds what was pushed. A batch may start its chunks at `grow` slots (0: as it comes), and be
// fitted to what it holds before `more` are added to it and it is appended.
struct ChunkCase {
    // Counts of placements pushed into the store first, pushed into the batch, and pushed into the
    // store after the batch was appended.
    std::size_t before, batch, after;
    std::size_t grow = 0;
    bool fit = false;
    std::size_t more = 0;
};

class PlacementChunksTest : public ::testing::TestWithParam<ChunkCase> {};

// Each placement holds one reference to the same properties, so the use count tells how many
// placements are alive: held() plus one for the local pointer. A lost placement makes it too low,
// a doubled one too high. Sources are numbered on through store and batch, which makes each of
// them unique in the test.
TEST_P(PlacementChunksTest, EveryPlacementStaysAtItsIndexAndIsFreedOnce) {
    const ChunkCase c = GetParam();
    auto shared = std::make_shared<Properties>();
    // Pairs of the index a push returned and the source pushed there. They are the expectation for
    // the final store, so indices from the batch enter only after their base is known.
    std::vector<std::pair<std::size_t, std::uint64_t>> where;
    {
        PlacementChunks store;
        std::uint64_t next = 0;
        for (std::size_t i = 0; i < c.before; ++i, ++next)
            where.emplace_back(store.push_back(placement("", static_cast<long>(next), 0, shared)), next);
        PlacementChunks batch;
        // The starting size has to be set before the first push, while the batch has no chunk yet.
        if (c.grow) batch.grow_from(c.grow);
        std::vector<std::pair<std::size_t, std::uint64_t>> in_batch;
        for (std::size_t i = 0; i < c.batch; ++i, ++next)
            in_batch.emplace_back(batch.push_back_growing(placement("", static_cast<long>(next), 0, shared)), next);
        if (c.fit) {
            batch.fit();
            // Fitted: every placement where it was, none lost or doubled.
            EXPECT_EQ(batch.held(), c.batch);
            // The store's placements hold the same properties, so both counts go into the sum. If
            // fitting copied placements without freeing the old ones, the use count would be above
            // it.
            EXPECT_EQ(shared.use_count(), static_cast<long>(store.held() + batch.held()) + 1);
            for (auto& [k, source] : in_batch) ASSERT_EQ(batch[k].source, source) << k;
        }
        for (std::size_t i = 0; i < c.more; ++i, ++next)
            in_batch.emplace_back(batch.push_back_growing(placement("", static_cast<long>(next), 0, shared)), next);
        // Full chunks begin at a chunk's boundary: what a fitted one left free holds nothing.
        const bool gaps = c.fit && c.grow == PlacementChunks::chunk_size;
        // Without gaps the indices run 0, 1, 2 and so on. With gaps only the first is known to be
        // 0, and the others must still rise strictly, so that the order of pushing can be read
        // from the indices.
        for (std::size_t i = 0; i < in_batch.size(); ++i)
            if (!gaps || i == 0)
                ASSERT_EQ(in_batch[i].first, i);
            else
                ASSERT_GT(in_batch[i].first, in_batch[i - 1].first);
        // The batch is put at a chunk boundary, not right behind the last placement, so an index
        // of the batch becomes base + k. With 5 placements before it, the base is therefore the
        // next boundary and not 5, and the slots between stay unused.
        const std::size_t base = store.append(std::move(batch));
        // The batch is read after the move on purpose: append has to leave it empty, or its
        // placements would be owned twice.
        EXPECT_TRUE(batch.empty());
        if (c.batch) {
            EXPECT_GE(base, c.before);
            EXPECT_EQ(base % PlacementChunks::chunk_size, 0u);
        }
        for (auto& [k, source] : in_batch) where.emplace_back(base + k, source);
        for (std::size_t i = 0; i < c.after; ++i, ++next)
            where.emplace_back(store.push_back(placement("", static_cast<long>(next), 0, shared)), next);
        EXPECT_EQ(store.held(), c.before + c.batch + c.more + c.after);
        EXPECT_EQ(shared.use_count(), static_cast<long>(store.held()) + 1);
        // Sized by size(), which also covers unused slots, and not by held(), which counts
        // placements only. A slot marked twice would mean that two pushes were given the same
        // index.
        std::vector<char> taken(store.size(), 0);
        for (auto& [index, source] : where) {
            ASSERT_LT(index, store.size());
            EXPECT_EQ(store[index].source, source) << index;
            EXPECT_FALSE(taken[index]) << index;
            taken[index] = 1;
        }
    }
    // The store and the batch are gone here, so only the local pointer may be left. A higher count
    // would mean that a placement was not destroyed.
    EXPECT_EQ(shared.use_count(), 1);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PlacementChunksTest,
                         ::testing::Values(ChunkCase{0, 0, 3}, ChunkCase{0, 1, 0}, ChunkCase{5, 17, 2000},
                                           ChunkCase{1024, 16, 1}, ChunkCase{1023, 1025, 1030},
                                           ChunkCase{2048, 3000, 0}, ChunkCase{7, 0, 7},
                                           // Full chunks from the start, fitted: a chunk of one,
                                           // a part of one, several and a part, exactly full.
                                           ChunkCase{0, 1, 0, 256, true}, ChunkCase{5, 159, 2000, 256, true},
                                           ChunkCase{1023, 1025, 1030, 256, true},
                                           ChunkCase{3, 512, 3, 256, true}, ChunkCase{0, 0, 2, 256, true},
                                           // Fitted, then grown again from what it kept.
                                           ChunkCase{0, 70, 4, 256, true, 300}, ChunkCase{9, 17, 9, 0, true, 40},
                                           ChunkCase{0, 3, 0, 1, false, 600}));

// What a finished build looks like from outside, as plain text, so that two builders filled in
// different ways can be compared with one equality and a difference can be printed.
struct BuildSummary {
    std::string error;
    std::vector<std::string> warnings;
    std::vector<std::string> cells;
    std::vector<std::string> target_names;
    bool operator==(const BuildSummary& o) const {
        return error == o.error && warnings == o.warnings && cells == o.cells && target_names == o.target_names;
    }
};

// Used by the test macros to print a mismatch. Each cell is cut to 300 characters to keep the
// output readable, while the equality above compares the full text, so two different summaries may
// print alike.
std::ostream& operator<<(std::ostream& out, const BuildSummary& s) {
    out << "error '" << s.error << "'";
    for (const auto& w : s.warnings) out << " [" << w << "]";
    for (const auto& c : s.cells) out << "\n" << c.substr(0, 300);
    return out;
}

// The target names are copied before the components are built, so they show what delivery and
// renaming left. Error and warnings are read afterwards, because building is what finds out about
// missing targets. This makes the call a one-time step for a fixture: it changes the builder it
// summarizes.
BuildSummary summarize(Fixture& f) {
    BuildSummary s;
    s.target_names = f.builder.target_names;
    const auto components = build_components(f.builder);
    s.error = f.error.failed() ? f.error.message : std::string();
    s.warnings = f.builder.warnings;
    for (const CompactCell& cell : f.builder.cells) {
        // One reference becomes, for example, " A@10,1x1": name, origin and columns, with a p at
        // the end if it has properties. References are listed in the order the component keeps
        // them, so a changed order counts as a difference.
        std::string text = cell.unique_name + ":";
        for (const auto& r : cell.component->references)
            text += " " + r->component->name + "@" + std::to_string(r->origin.x) + "," + std::to_string(r->origin.y) +
                    "x" + std::to_string(r->repetition.columns) + (r->properties ? "p" : "");
        s.cells.push_back(std::move(text));
    }
    return s;
}

// Targets defined before and after their placements, missing ones, arrays and properties.
std::vector<Placement> placements_of(std::size_t n, std::size_t salt) {
    // Targets come in runs of three: with salt 0, placements 0 to 2 name A, 3 to 5 LATER, 6 to 8 A
    // again, 9 to 11 NOWHERE and 12 to 14 B. The salt shifts the start, so two cells do not get
    // the same row.
    static const char* targets[] = {"A", "LATER", "A", "NOWHERE", "B"};
    std::vector<Placement> out;
    for (std::size_t i = 0; i < n; ++i) {
        std::shared_ptr<Properties> properties;
        if (i % 7 == 3) properties = std::make_shared<Properties>();
        Placement p = placement(targets[(i / 3 + salt) % 5], static_cast<long>(10 * i + salt), static_cast<long>(i),
                                properties);
        // Placements 5, 16, 27 and so on become arrays. The steps hold the whole span, as a GDSII
        // AREF gives it, and the divisors hold the counts: 300 over 3 columns and 200 over 2 rows,
        // so 100 each way.
        if (i % 11 == 5) {
            p.record_kind = Placement::GdsAref;
            p.repetition.kind = Repetition::Grid;
            p.repetition.columns = 3;
            p.repetition.rows = 2;
            p.repetition.column_step = {300, 0};
            p.repetition.row_step = {0, 200};
            p.repetition.step_divisors[0] = 3;
            p.repetition.step_divisors[1] = 2;
        }
        out.push_back(std::move(p));
    }
    return out;
}

// The parameter is the number of placements in a cell for the first test and the size of a batch
// for the second.
class BatchTest : public ::testing::TestWithParam<std::size_t> {};

// Two cells place `n` placements each, each cell's from a batch of its own; a rename at the end
// makes two target names one.
TEST_P(BatchTest, PlacementsGivenInBatchesBuildAsOneByOne) {
    const std::size_t n = GetParam();
    // Runs the same script on either fixture, so that the way of delivery is the only difference.
    // The lambda has to return nothing, because a failing ASSERT leaves it with a plain return.
    auto fill = [n](Fixture& f, bool batches) {
        f.builder.begin_cell("A");
        f.builder.begin_cell("B");
        // The elements of a braced list are evaluated from left to right, so P begins before Q in
        // both fixtures and the cell numbers agree.
        const std::uint64_t parents[] = {f.builder.begin_cell("P"), f.builder.begin_cell("Q")};
        for (std::size_t c = 0; c < 2; ++c) {
            std::vector<Placement> list = placements_of(n, c);
            if (!batches) {
                for (Placement& p : list) {
                    // One by one, the parent travels inside the placement. In a batch it is passed
                    // with the index instead, since a batch can be filled before the parents of
                    // its placements are known.
                    p.cell = parents[c];
                    ASSERT_TRUE(f.builder.add_placement(p));
                }
                continue;
            }
            PlacementBatch batch;
            for (Placement& p : list) batch.add(std::move(p));
            ASSERT_EQ(batch.size(), n);
            for (std::size_t k = 0; k < n; ++k) ASSERT_TRUE(f.builder.add_batch_placement(parents[c], batch, k));
        }
        f.builder.begin_cell("LATER");
        // The renames come after the last placement, so they meet names the builder has already
        // stored, whether these came singly or from a batch.
        f.builder.rename_cells({{"B", "A2"}, {"LATER", "L"}});
    };
    Fixture one, batched;
    fill(one, false);
    fill(batched, true);
    const BuildSummary expected = summarize(one);
    ASSERT_TRUE(expected.error.empty()) << expected.error;
    // Past the first few placements some name a cell that is missing.
    if (n >= 12) {
        // With salt 0 the first NOWHERE is placement 9, since 9 / 3 = 3 picks the fourth target.
        // Checking that warnings exist keeps the comparison below from passing on two builds that
        // never met a missing target.
        ASSERT_FALSE(expected.warnings.empty());
    }
    EXPECT_EQ(summarize(batched), expected);
}

// Five cells place rows of different lengths (one row empty), cut into batches of `n` as parts
// of a file cut them, so that rows cross batch edges; the reader stops before the last few
// placements of the last batch, which belong to no cell then.
TEST_P(BatchTest, RowsOfManyCellsAcrossBatchEdges) {
    // With n = 100 the rows hold 34, 68, 0, 137 and 171 placements, 410 in all. The second row
    // runs from 34 to 101 and so crosses the edge at 100, and the last batch holds ten placements,
    // of which seven are taken.
    const std::size_t n = GetParam();
    constexpr std::size_t parents = 5;
    constexpr std::size_t untaken = 3;
    auto fill = [n](Fixture& f, bool batches) {
        f.builder.begin_cell("A");
        std::vector<std::uint64_t> cells;
        for (std::size_t c = 0; c < parents; ++c) cells.push_back(f.builder.begin_cell("P" + std::to_string(c)));
        std::vector<Placement> list;
        // The parent of each placement, kept beside the list because the placements are moved into
        // batches before their parents are needed.
        std::vector<std::uint64_t> owner;
        for (std::size_t c = 0; c < parents; ++c) {
            std::vector<Placement> row = placements_of(c == 2 ? 0 : (n * (c + 1)) / 3 + c + 1, c);
            for (Placement& p : row) {
                list.push_back(std::move(p));
                owner.push_back(cells[c]);
            }
        }
        // The test keeps the subtraction from wrapping around, as the sizes are unsigned.
        const std::size_t given = list.size() > untaken ? list.size() - untaken : 0;
        if (!batches) {
            for (std::size_t i = 0; i < given; ++i) {
                list[i].cell = owner[i];
                ASSERT_TRUE(f.builder.add_placement(list[i]));
            }
        } else {
            for (std::size_t first = 0; first < list.size(); first += n) {
                PlacementBatch batch;
                const std::size_t last = std::min(list.size(), first + n);
                // The whole slice goes into the batch, including placements that are not taken
                // later, so the batch has to cope with being destroyed while it still holds some.
                for (std::size_t i = first; i < last; ++i) batch.add(std::move(list[i]));
                // Taking stops at the number given, while i - first turns the position in the list
                // into the index in this batch. With n = 1 the last three batches lie wholly past
                // that number, and the loop does not run for them.
                for (std::size_t i = first; i < std::min(last, given); ++i)
                    ASSERT_TRUE(f.builder.add_batch_placement(owner[i], batch, i - first));
            }
        }
        f.builder.begin_cell("LATER");
        f.builder.begin_cell("B");
    };
    Fixture one, batched;
    fill(one, false);
    fill(batched, true);
    const BuildSummary expected = summarize(one);
    ASSERT_TRUE(expected.error.empty()) << expected.error;
    EXPECT_EQ(summarize(batched), expected);
}

INSTANTIATE_TEST_SUITE_P(Sizes, BatchTest, ::testing::Values(1, 100, 255, 256, 1000, 2500));

// A batch numbers its distinct target names in the order they first come, whatever their count
// (its table grows on the way) and however they repeat; a name changed later keeps its number.
class BatchNamesTest : public ::testing::TestWithParam<std::size_t> {};

// A map and a list model the expected numbering: a name gets the next number when it is first seen
// and keeps it. The number is checked after each add, while the table is still growing, so an
// entry misplaced by a growth step shows up at the next use of its name.
TEST_P(BatchNamesTest, NamesAreNumberedInOrderOfFirstUse) {
    const std::size_t distinct = GetParam();
    PlacementBatch batch;
    std::unordered_map<std::string, std::uint32_t> expected;
    std::vector<std::string> order;
    std::uint64_t state = 99;
    for (std::size_t i = 0; i < 4 * distinct + 10; ++i) {
        // The multiplication is meant to wrap at 64 bits. The start value is fixed, so each run
        // tests the same names, and the high bits are used below because the low bits of such a
        // generator repeat after short periods.
        state = state * 6364136223846793005u + 1442695040888963407u;
        // Runs of one name, names seen long ago, and names that differ only past 16 bytes.
        const std::size_t pick = i % 5 == 4 && i > 0 ? (state >> 33) % (i / 4 + 1) : i / 4;
        // The prefix depends on the pick before the modulo, so there can be more names than the
        // parameter says: with 1, pick 0 gives twenty q and a 0, while pick 1 gives just 0. The
        // long names share their first 20 characters, so a comparison of a short prefix cannot
        // tell them apart.
        std::string name = (pick % 3 == 0 ? std::string(20, 'q') : std::string()) + std::to_string(pick % distinct);
        const auto [entry, fresh] = expected.try_emplace(name, static_cast<std::uint32_t>(order.size()));
        if (fresh) order.push_back(name);
        Placement p = placement(name, 0, 0);
        const std::size_t k = batch.add(std::move(p));
        ASSERT_EQ(batch.number(k), entry->second) << name;
    }
    // This has to stop the test on failure, because the loop below reads the hashes by positions
    // in the expected list.
    ASSERT_EQ(batch.names, order);
    ASSERT_EQ(batch.hashes.size(), order.size());
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(batch.hashes[i], std::hash<std::string>{}(order[i]));
    // Name and hash are stored side by side, so changing one without the other would leave a hash
    // that does not belong to its name.
    batch.set_name(0, "renamed");
    EXPECT_EQ(batch.names[0], "renamed");
    EXPECT_EQ(batch.hashes[0], std::hash<std::string>{}("renamed"));
}

INSTANTIATE_TEST_SUITE_P(Sizes, BatchNamesTest, ::testing::Values(1, 31, 32, 33, 64, 1000, 5000));

// Batches of a compact import take the one-by-one way: grouped placements build the same.
TEST(LayoutDrafts, CompactImportTakesBatchesOneByOne) {
    // The second argument turns on compact mode for both builders, so the reference build groups
    // its placements as well and only the way of delivery differs.
    Fixture one(nullptr, true), batched(nullptr, true);
    for (Fixture* f : {&one, &batched}) {
        f->builder.begin_cell("A");
        const std::uint64_t top = f->builder.begin_cell("TOP");
        std::vector<Placement> list = placements_of(600, 0);
        PlacementBatch batch;
        for (Placement& p : list) {
            if (f == &one) {
                p.cell = top;
                ASSERT_TRUE(f->builder.add_placement(p));
            } else {
                batch.add(std::move(p));
            }
        }
        // The condition on the fixture keeps this to the batched builder. For the other one the
        // batch has stayed empty, as its placements were added directly above.
        for (std::size_t k = 0; f == &batched && k < batch.size(); ++k)
            ASSERT_TRUE(f->builder.add_batch_placement(top, batch, k));
        f->builder.begin_cell("LATER");
        f->builder.begin_cell("B");
    }
    EXPECT_EQ(summarize(batched), summarize(one));
}

// Cells are prepared without a name and get it only when they begin, because the unique name
// depends on the cells begun before. The list has a repeated name and one that looks like a
// generated name, so a clash between the two kinds is tried as well.
TEST(LayoutDrafts, CellsMadeAheadAreNamedAndRenamedAsBeginCellDoes) {
    auto technology = std::make_shared<Technology>();
    Fixture one(technology), ahead(technology);
    const std::vector<std::string> names{"A", "A", "A_DUPLICATE_1", "B", "A"};
    // Sized before the thread starts, so the worker only fills existing slots and the vector does
    // not move its storage meanwhile.
    std::vector<std::shared_ptr<void>> made(names.size());
    // Made on another thread, as a reader's workers make them.
    std::thread worker([&] {
        for (auto& m : made) m = ahead.builder.prepare_cell();
    });
    // Joining comes before the first read of the slots: it is what makes the worker's writes
    // visible here.
    worker.join();
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(one.builder.begin_cell(names[i]), i);
        // The address is noted first because begin_prepared_cell empties the pointer. Finding the
        // same address in the cell shows that the prepared component was taken over and not
        // copied.
        const void* component = made[i].get();
        EXPECT_EQ(ahead.builder.begin_prepared_cell(names[i], made[i]), i);
        EXPECT_FALSE(made[i]);
        EXPECT_EQ(ahead.builder.cells[i].component.get(), component);
    }
    // An empty pointer is allowed: the cell then has to be given a component of its own, as with
    // begin_cell.
    std::shared_ptr<void> none;
    one.builder.begin_cell("C");
    ahead.builder.begin_prepared_cell("C", none);
    ASSERT_EQ(one.builder.cells.size(), ahead.builder.cells.size());
    for (std::size_t i = 0; i < one.builder.cells.size(); ++i) {
        const CompactCell& a = one.builder.cells[i];
        const CompactCell& b = ahead.builder.cells[i];
        EXPECT_EQ(a.name, b.name);
        EXPECT_EQ(a.unique_name, b.unique_name);
        // The component was made before its name was known, so the unique name must be written
        // into it when the cell begins.
        EXPECT_EQ(b.component->name, b.unique_name);
        EXPECT_EQ(b.component->technology, technology);
    }
    // The lookup tables have to match too, or later placements would find different cells by the
    // same name.
    EXPECT_EQ(one.builder.cell_by_name, ahead.builder.cell_by_name);
    EXPECT_EQ(one.builder.cell_by_unique_name, ahead.builder.cell_by_unique_name);
}

// One element of a cell, delivered either way.
struct Element {
    // Selects which call delivers the element. The text is used by labels only, and a label has a
    // single point.
    enum Kind { Polygon, Path, Label } kind;
    Layer layer;
    std::vector<IntVector> points;
    std::string text;
};

std::vector<Element> elements() {
    std::vector<Element> out;
    // The tests for 4 and 5 are made in that order, so 20 is a path and the labels are 5, 10, 15,
    // 25, 30 and 35. Every element's size or position depends on k, so swapping two on the same
    // layer makes the components differ.
    for (long k = 0; k < 40; ++k) {
        const Layer layer{static_cast<std::uint32_t>(1 + k % 3), 0};
        if (k % 4 == 0)
            out.push_back({Element::Path, layer, {{0, 0}, {1000 * (k + 1), 0}}, ""});
        else if (k % 5 == 0)
            out.push_back({Element::Label, layer, {{k, -k}}, "t" + std::to_string(k)});
        else
            out.push_back({Element::Polygon, layer, {{k, 0}, {k + 500, 0}, {k + 500, 700}}, ""});
    }
    return out;
}

// The element is taken by value because the builder's calls take the points by reference and may
// empty them, while the tests deliver the same list several times.
bool deliver(CompactZoltBuilder& b, std::uint64_t cell, Element e) {
    switch (e.kind) {
        case Element::Polygon: return b.add_polygon(cell, false, e.layer, e.points, single_repetition(), {}, 0);
        case Element::Path:
            return b.add_path(cell, e.layer, e.points, 100, true, PathFlush, 0, 0, single_repetition(), {}, 0);
        default:
            return b.add_label(cell, e.layer, e.points, e.text, 0, 0.0, 1.0, false, single_repetition(), {}, 0);
    }
}

// Polygons and paths take two steps, first converted into a prepared shape and then put into the
// draft, while labels go in directly. The builder is const here, as drafting may run beside other
// threads. A false result means that the draft holds nothing of the element and the caller must
// deliver it the usual way.
bool draft(const CompactZoltBuilder& b, detail::EventSink::CellDraft& into, Element e) {
    switch (e.kind) {
        case Element::Polygon: {
            std::shared_ptr<void> prepared = b.prepare_polygon(false, e.layer, e.points, {});
            return b.draft_polygon(into, prepared);
        }
        case Element::Path: {
            std::shared_ptr<void> prepared = b.prepare_path(e.layer, e.points, 100, true, PathFlush, 0, 0, {});
            return b.draft_path(into, prepared);
        }
        default: return b.draft_label(into, e.layer, e.points, e.text, 0, 0.0, 1.0, false, {});
    }
}

// Drafts made on another thread, added between elements given one by one, keep each layer's
// order; a cell split over several drafts gets them in order.
TEST(LayoutDrafts, DraftsJoinTheirCellInOrder) {
    const std::vector<Element> all = elements();
    // Elements from `cut` on are drafted, up to every eighth one, which goes the usual way.
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{13}, all.size()}) {
        // New fixtures for each cut, so that nothing drafted in one round is left in the next.
        Fixture one, drafted;
        for (Fixture* f : {&one, &drafted}) {
            f->builder.begin_cell("X");
            f->builder.begin_cell("Y");
        }
        for (const Element& e : all) {
            ASSERT_TRUE(deliver(one.builder, 0, e));
            ASSERT_TRUE(deliver(one.builder, 1, e));
        }
        for (std::size_t i = 0; i < cut; ++i) ASSERT_TRUE(deliver(drafted.builder, 0, all[i]));
        // Each element delivered the usual way ends a draft and opens another, so there is one
        // more draft than such elements. With the cut at 13, the drafts hold 13 to 14, 16 to 22,
        // 24 to 30, 32 to 38 and nothing, around elements 15, 23, 31 and 39.
        std::vector<std::unique_ptr<detail::EventSink::CellDraft>> runs;
        std::vector<std::size_t> usual;
        std::thread worker([&] {
            runs.push_back(drafted.builder.make_draft());
            for (std::size_t i = cut; i < all.size(); ++i) {
                if (i % 8 == 7) {
                    usual.push_back(i);
                    runs.push_back(drafted.builder.make_draft());
                    continue;
                }
                // A refused element is only marked here. SIZE_MAX cannot be an index of the list,
                // and the check waits until the thread has joined, because an ASSERT in the worker
                // would leave just the lambda.
                if (!draft(drafted.builder, *runs.back(), all[i])) usual.push_back(SIZE_MAX);
            }
        });
        worker.join();
        ASSERT_EQ(std::count(usual.begin(), usual.end(), SIZE_MAX), 0);
        // Draft r comes before the usual element r, which restores the original order. The last
        // draft has no element after it, hence the test on the size, and it may be empty, which
        // add_draft has to accept.
        for (std::size_t r = 0; r < runs.size(); ++r) {
            drafted.builder.add_draft(0, *runs[r]);
            if (r < usual.size()) {
                ASSERT_TRUE(deliver(drafted.builder, 0, all[usual[r]]));
            }
        }
        // The other cell: all of it in one draft, into a cell that holds nothing yet.
        auto whole = drafted.builder.make_draft();
        for (const Element& e : all) ASSERT_TRUE(draft(drafted.builder, *whole, e));
        drafted.builder.add_draft(1, *whole);
        for (std::uint64_t c = 0; c < 2; ++c)
            EXPECT_TRUE(*one.builder.cells[c].component == *drafted.builder.cells[c].component) << cut << " " << c;
    }
}

// A draft does not take what fails or warns: the usual delivery then reports it as one by one.
TEST(LayoutDrafts, FailuresAreLeftToTheUsualDelivery) {
    Fixture one, drafted;
    one.builder.set_scale(Rational{BigInt(1), BigInt(3)});
    drafted.builder.set_scale(Rational{BigInt(1), BigInt(3)});
    one.builder.begin_cell("X");
    drafted.builder.begin_cell("X");
    auto into = drafted.builder.make_draft();
    // Every vertex one point after snapping.
    std::vector<IntVector> sliver{{0, 0}, {1, 0}, {1, 1}};
    // Preparing may use up the points it is given, and the other builder still needs the same ones
    // below.
    std::vector<IntVector> copy = sliver;
    std::shared_ptr<void> prepared = drafted.builder.prepare_polygon(false, {1, 0}, copy, {});
    // With a scale of 1/3 a coordinate of 1 becomes 0.33 and snaps to 0, so all three vertices
    // fall on the origin. The refusal must leave the prepared shape in place, since commit_polygon
    // takes it next and is the call that reports the error.
    EXPECT_FALSE(drafted.builder.draft_polygon(*into, prepared));
    EXPECT_TRUE(into->empty());
    EXPECT_FALSE(drafted.builder.commit_polygon(0, prepared));
    EXPECT_FALSE(one.builder.add_polygon(0, false, {1, 0}, sliver, single_repetition(), {}, 0));
    EXPECT_TRUE(one.error.failed());
    EXPECT_EQ(drafted.error.message, one.error.message);
    // A label beyond the coordinate range is not drafted, and its points are left to the caller.
    Fixture huge_one, huge_drafted;
    for (Fixture* f : {&huge_one, &huge_drafted}) {
        // The label lies at 2^40, and this scale takes it to 2^80, far past 64 bits.
        f->builder.set_scale(Rational{BigInt(1) << 40, BigInt(1)});
        f->builder.begin_cell("X");
    }
    auto labels = huge_drafted.builder.make_draft();
    std::vector<IntVector> far{{std::int64_t{1} << 40, 0}};
    std::string text = "far";
    EXPECT_FALSE(huge_drafted.builder.draft_label(*labels, {2, 0}, far, text, 0, 0.0, 1.0, false, {}));
    EXPECT_TRUE(labels->empty());
    // The usual call below is given the same points and text, so a draft that moved them out
    // before refusing would make it deliver an empty label.
    EXPECT_EQ(far.size(), 1u);
    EXPECT_EQ(text, "far");
    EXPECT_FALSE(huge_drafted.builder.add_label(0, {2, 0}, far, text, 0, 0.0, 1.0, false, single_repetition(), {}, 0));
    // A second copy, because add_label may have used up the first one.
    std::vector<IntVector> far_again{{std::int64_t{1} << 40, 0}};
    EXPECT_FALSE(huge_one.builder.add_label(0, {2, 0}, far_again, "far", 0, 0.0, 1.0, false, single_repetition(), {}, 0));
    EXPECT_EQ(huge_drafted.error.message, huge_one.error.message);
    // Without this the comparison above would also hold if neither builder reported anything.
    EXPECT_FALSE(huge_one.error.message.empty());
}

// A sink with none of the calls for work from other threads still gets all of it.
class PlainSink : public detail::EventSink {
public:
    // One line for each cell and placement, in the order the sink was called. Shapes are accepted
    // but not recorded.
    std::vector<std::string> got;
    bool set_scale(const Rational&) override { return true; }
    std::uint64_t begin_cell(std::string name) override {
        got.push_back("cell " + name);
        // The size is read after the push, so the first cell gets the number 1. A test can then
        // tell it from a parent left at zero.
        return got.size();
    }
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
    bool add_placement(Placement& p) override {
        got.push_back("place " + p.target + " in " + std::to_string(p.cell) + " at " + std::to_string(p.origin.x));
        return true;
    }
    void set_cell_properties(std::uint64_t, std::shared_ptr<Properties>&&) override {}
    void rename_cells(const std::unordered_map<std::string, std::string>&) override {}
};

// Shows what the base class does for a sink that overrides none of the newer calls: preparing and
// drafting give null, a prepared cell falls back to begin_cell, and a placement from a batch
// reaches add_placement with its parent filled in.
TEST(LayoutDrafts, SinksWithoutTheCallsGetEveryEventTheUsualWay) {
    PlainSink sink;
    EXPECT_EQ(sink.prepare_cell(), nullptr);
    EXPECT_EQ(sink.make_draft(), nullptr);
    std::shared_ptr<void> none;
    const std::uint64_t cell = sink.begin_prepared_cell("TOP", none);
    PlacementBatch batch;
    for (const char* target : {"A", "B", "A", "A"}) batch.add(placement(target, static_cast<long>(batch.size()), 0));
    EXPECT_EQ(batch.names, (std::vector<std::string>{"A", "B"}));
    // Taken from the last to the first, so a batch has to hand out placements by index and not in
    // the order they were added. The loop tests before it decrements, which lets an unsigned
    // counter reach 0 and stop.
    for (std::size_t k = batch.size(); k-- > 0;) ASSERT_TRUE(sink.add_batch_placement(cell, batch, k));
    EXPECT_EQ(sink.got, (std::vector<std::string>{"cell TOP", "place A in 1 at 3", "place A in 1 at 2",
                                                  "place B in 1 at 1", "place A in 1 at 0"}));
}


// A cell made ahead is filled by its draft where it was made; added to another cell, the draft
// gives that cell the elements instead.
TEST(LayoutDrafts, CellDraftsFillTheComponentMadeAhead) {
    const std::vector<Element> all = elements();
    Fixture one, drafted;
    one.builder.begin_cell("X");
    for (const Element& e : all) ASSERT_TRUE(deliver(one.builder, 0, e));
    std::shared_ptr<void> made = drafted.builder.prepare_cell();
    std::shared_ptr<void> other = drafted.builder.prepare_cell();
    // A cell's draft has to be made while the pointer still holds the component, as
    // begin_prepared_cell empties it.
    auto into = drafted.builder.make_cell_draft(made);
    auto astray = drafted.builder.make_cell_draft(other);
    // The first 30 elements go into the component that becomes the cell, the last 10 into one that
    // never does.
    for (std::size_t i = 0; i < all.size(); ++i) ASSERT_TRUE(draft(drafted.builder, *(i < 30 ? into : astray), all[i]));
    const std::uint64_t x = drafted.builder.begin_prepared_cell("X", made);
    // This draft already wrote into the cell's own component, so adding it must not give the cell
    // its elements twice. The next one wrote elsewhere, so its elements have to be carried over,
    // behind the first 30.
    drafted.builder.add_draft(x, *into);
    drafted.builder.add_draft(x, *astray);
    EXPECT_TRUE(*one.builder.cells[0].component == *drafted.builder.cells[x].component);
}

// A sink that drafts every element but those of layer 7 (which it converts when they arrive,
// without failing): the reader must keep each cell's elements in file order around them, on
// every thread count, whether a cell begins in the part that drafts it or before.
class OrderSink : public detail::EventSink {
public:
    using List = std::vector<std::string>;
    static constexpr std::uint32_t usual_layer = 7;
    // The lists are shared pointers because a cell's draft may write into the same list, even
    // before the cell is in this vector.
    std::vector<std::shared_ptr<List>> cells;

    class Draft : public CellDraft {
    public:
        explicit Draft(std::shared_ptr<List> list) : into(std::move(list)) {}
        // A cell's draft works on a list that can already hold lines from before, so it counts as
        // empty while the list has not grown past the size noted at the start. A plain draft has a
        // list of its own and needs only the first test.
        bool empty() const override { return into->empty() || (cell && into->size() == start); }
        std::shared_ptr<List> into;
        bool cell = false;
        std::size_t start = 0;
    };

    bool set_scale(const Rational&) override { return true; }
    std::uint64_t begin_cell(std::string name) override {
        std::shared_ptr<void> none;
        return begin_prepared_cell(std::move(name), none);
    }
    std::shared_ptr<void> prepare_cell() const override { return std::make_shared<List>(); }
    std::uint64_t begin_prepared_cell(std::string name, std::shared_ptr<void>& prepared) override {
        auto list = prepared ? std::static_pointer_cast<List>(prepared) : std::make_shared<List>();
        prepared.reset();
        // The name goes to the front and not to the end, because a draft may have filled the list
        // before the cell begins.
        list->insert(list->begin(), "cell " + name);
        cells.push_back(std::move(list));
        return cells.size() - 1;
    }
    bool prepares_polygons() const override { return true; }
    std::shared_ptr<void> prepare_polygon(bool, Layer layer, std::vector<IntVector>& points,
                                          const std::shared_ptr<Properties>&) const override {
        // Layer and first x are enough to recognise a square, since the test gives each one in the
        // file a different x.
        return std::make_shared<std::string>("polygon " + std::to_string(layer.layer) + " " +
                                             std::to_string(points[0].x));
    }
    bool commit_polygon(std::uint64_t cell, std::shared_ptr<void>& prepared) override {
        cells[cell]->push_back(*static_cast<std::string*>(prepared.get()));
        return true;
    }
    bool add_polygon(std::uint64_t cell, bool is_box, Layer layer, std::vector<IntVector>& points, const Repetition&,
                     const std::shared_ptr<Properties>& properties, std::uint64_t) override {
        std::shared_ptr<void> prepared = prepare_polygon(is_box, layer, points, properties);
        return commit_polygon(cell, prepared);
    }
    // A plain draft gets a new list, which add_draft later copies to the end of its cell.
    std::unique_ptr<CellDraft> make_draft() const override { return std::make_unique<Draft>(std::make_shared<List>()); }
    // This draft shares the cell's list, so what it takes is in place at once. The size is noted
    // because the list may already hold lines that are not the draft's.
    std::unique_ptr<CellDraft> make_cell_draft(const std::shared_ptr<void>& prepared) const override {
        auto draft = std::make_unique<Draft>(std::static_pointer_cast<List>(prepared));
        draft->cell = true;
        draft->start = draft->into->size();
        return draft;
    }
    bool draft_polygon(CellDraft& draft, std::shared_ptr<void>& prepared) const override {
        const std::string& text = *static_cast<std::string*>(prepared.get());
        // The space after the number keeps a layer such as 70 from matching 7. The prepared text
        // is left as it was, so the reader can still commit it after the refusal.
        if (text.rfind("polygon " + std::to_string(usual_layer) + " ", 0) == 0) return false;
        static_cast<Draft&>(draft).into->push_back(text);
        return true;
    }
    bool draft_label(CellDraft& draft, Layer, std::vector<IntVector>&, std::string& text, std::int32_t, double, double,
                     bool, const std::shared_ptr<Properties>&) const override {
        static_cast<Draft&>(draft).into->push_back("label " + text);
        return true;
    }
    void add_draft(std::uint64_t cell, CellDraft& draft) override {
        auto& d = static_cast<Draft&>(draft);
        // The same list means that the elements were drafted straight into this cell. Going on
        // would add them twice, and would insert a vector's own range into itself, which the
        // standard library does not allow.
        if (d.into == cells[cell]) return;
        cells[cell]->insert(cells[cell]->end(), d.into->begin(), d.into->end());
    }
    bool add_label(std::uint64_t cell, Layer, std::vector<IntVector>&, std::string text, std::int32_t, double, double,
                   bool, const Repetition&, const std::shared_ptr<Properties>&, std::uint64_t) override {
        cells[cell]->push_back("label " + text);
        return true;
    }
    bool add_circle(std::uint64_t, Layer, std::int64_t, std::int64_t, std::int64_t, const Repetition&,
                    const std::shared_ptr<Properties>&, std::uint64_t) override {
        return false;
    }
    bool add_path(std::uint64_t, Layer, std::vector<IntVector>&, std::int64_t, bool, std::int32_t, std::int64_t,
                  std::int64_t, const Repetition&, const std::shared_ptr<Properties>&, std::uint64_t) override {
        return false;
    }
    // Placements are kept apart from the shapes, as a component keeps them.
    bool add_placement(Placement& placement) override {
        places.push_back(std::to_string(placement.cell) + " places " + placement.target);
        return true;
    }
    void set_cell_properties(std::uint64_t, std::shared_ptr<Properties>&&) override {}
    void rename_cells(const std::unordered_map<std::string, std::string>&) override {}
    std::vector<std::string> places;
};

// Offers its bytes as one block of memory in addition to the usual reading. The pointer leads into
// the object's own data, so it is good only as long as the object lives and its data stays
// unchanged.
class WholeBytes : public zolt::test::BytesInput {
public:
    using BytesInput::BytesInput;
    const std::uint8_t* whole_source(std::uint64_t& size) const override {
        size = data.size();
        return data.data();
    }
};

// The ring is closed as GDSII asks, with the first point repeated at the end: five points, or ten
// integers, for a square with sides of 10.
Bytes square_at(std::uint32_t layer, long x) {
    return cat({rec(GdsBoundary, GdsNoData), rec(GdsLayer, GdsInt16, i16({layer})),
                rec(GdsDatatype, GdsInt16, i16({0})), rec(GdsXy, GdsInt32, i32({x, 0, x + 10, 0, x + 10, 10, x, 10, x, 0})),
                rec(GdsEndel, GdsNoData)});
}

Bytes text_at(const std::string& text) {
    return cat({rec(GdsText, GdsNoData), rec(GdsLayer, GdsInt16, i16({2})), rec(GdsTexttype, GdsInt16, i16({0})),
                rec(GdsXy, GdsInt32, i32({0, 0})), rec(GdsString, GdsAscii, str(text)), rec(GdsEndel, GdsNoData)});
}

Bytes sref_of(const std::string& target) {
    return cat({rec(GdsSref, GdsNoData), rec(GdsSname, GdsAscii, str(target)), rec(GdsXy, GdsInt32, i32({5, 5})),
                rec(GdsEndel, GdsNoData)});
}

// Reads the file into a new sink and returns one list for each cell, in the order the cells began,
// followed by one list of placements. Two reads are equal only if cells, elements and placements
// all came in the same order.
std::vector<std::vector<std::string>> read_order(const Bytes& bytes, unsigned threads, std::uint64_t part_bytes) {
    OrderSink sink;
    ErrorHandler error;
    std::shared_ptr<Properties> library;
    WholeBytes input(bytes);
    EXPECT_TRUE(read_gds_parallel(input, "t.gds", library, sink, error, threads, part_bytes)) << error.message;
    std::vector<std::vector<std::string>> out;
    for (const auto& list : sink.cells) out.push_back(*list);
    out.push_back(sink.places);
    return out;
}

TEST(LayoutDrafts, ReadersKeepEachCellsOrderAroundElementsNotDrafted) {
    ConfigGuard guard;
    Bytes cells;
    for (long k = 0; k < 12; ++k) {
        Bytes body;
        // Cell 0 begins with an element delivered the usual way; the others have them inside.
        for (long i = 0; i < 9; ++i) {
            // In each cell squares 3 and 7 are on the layer the sink does not draft, and in cell 0
            // square 0 as well. The others alternate between layers 1 and 2.
            const std::uint32_t layer = (k == 0 && i == 0) || i % 4 == 3 ? OrderSink::usual_layer : 1 + i % 2;
            body = cat({body, square_at(layer, 100 * k + i)});
            // Labels follow squares 1, 4 and 7, so the last of them comes right after a square
            // that is not drafted and must not overtake it.
            if (i % 3 == 1) body = cat({body, text_at("t" + std::to_string(k) + "_" + std::to_string(i))});
            // Each cell but the first places the one before it, in the middle of its shapes, so a
            // placement interrupts a run of drafted elements.
            if (i == 5 && k) body = cat({body, sref_of("C" + std::to_string(k - 1))});
        }
        cells = cat({cells, gds_cell("C" + std::to_string(k), body)});
    }
    const Bytes file = gds_file(cells);
    // One thread gives the reference order. Its 13 lists are the 12 cells and the placements.
    const auto one = read_order(file, 1, 1);
    ASSERT_EQ(one.size(), 13u);
    // Position 0 holds the cell's name, so this confirms that cell 0 really starts with an element
    // on the layer left out of drafts.
    ASSERT_EQ(one[0][1], "polygon 7 0");
    // A square takes 64 bytes here, so a part of 40 bytes is smaller than one square, one of 130
    // is about two and one of 300 takes in several elements. Cells are longer than that and have
    // to be put together from more than one part.
    for (unsigned threads : {2u, 3u, 8u})
        for (std::uint64_t part_bytes : {1u, 40u, 130u, 300u})
            EXPECT_EQ(read_order(file, threads, part_bytes), one) << threads << " threads, parts of " << part_bytes;
}

}  // namespace

// What follows the parse (renames, the cycle test, the build) on one thread and on a pool,
// with files of thousands of cells so that every phase runs in pieces: names, unique names,
// references, their properties, warnings and errors must come out as one thread gives them.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "builder_fixture.h"
#include "config_guard.h"
#include "core/base/task_pool.h"
#include "core/hierarchy/component.h"
#include "core/hierarchy/reference.h"
#include "layout/builder/compact_builder.h"
#include "layout/read_layout.h"

namespace {

using namespace zolt;
using namespace zolt::layout;
using zolt::layout::Repetition;

using Renames = std::unordered_map<std::string, std::string>;

// Starts a builder with a given number of threads and a list of cell names to select. The cases
// add their cells to it directly, so no layout file is parsed.
struct Fixture : zolt::test::ThreadedBuilderFixture {
    using ThreadedBuilderFixture::ThreadedBuilderFixture;
    // Adds one placement to a cell named by the index that begin_cell returned. The target is only
    // a name here and may belong to a cell that is begun later or never. The assertion leaves this
    // function alone, so a refused placement marks the test as failed while the caller carries on.
    void place(std::uint64_t cell, std::string target, IntVector origin, const Repetition& repetition = {},
               std::shared_ptr<Properties> properties = {}) {
        Placement p;
        p.cell = cell;
        p.target = std::move(target);
        p.origin = origin;
        p.repetition = repetition;
        p.properties = std::move(properties);
        // A grid has to go in as an array record and anything else as a single one, so the kind
        // follows the repetition and callers cannot set the two at odds.
        p.record_kind = repetition.kind == Repetition::Grid ? Placement::GdsAref : Placement::GdsSref;
        ASSERT_TRUE(builder.add_placement(p));
    }
};

// Each call makes a new object, so two bags of one value are equal in content but differ in
// address. The sharing case depends on that difference.
std::shared_ptr<Properties> bag(const std::string& value) {
    auto properties = std::make_shared<Properties>();
    properties->add_gds_property(7, value);
    return properties;
}

// Makes a grid along the axes whose steps are the distances between neighbours, since both
// divisors are 1: grid(3, 2, 10, 20) has columns 10 apart and rows 20 apart. A caller that slants
// a step must also clear right_angle, which is set here for every grid.
Repetition grid(std::uint32_t columns, std::uint32_t rows, long dx, long dy) {
    Repetition r;
    r.kind = Repetition::Grid;
    r.columns = columns;
    r.rows = rows;
    r.column_step = {dx, 0};
    r.row_step = {0, dy};
    r.step_divisors[0] = 1;
    r.step_divisors[1] = 1;
    r.right_angle = 1;
    return r;
}

// Everything the phases leave that a caller can see.
struct Outcome {
    // The two cycle answers are taken on either side of the renames, because a rename can close a
    // chain that was open before.
    bool cycle_before = false;
    bool cycle_after = false;
    std::string error;
    std::vector<std::string> warnings;
    std::vector<std::string> result;  // the result's entries in its order
    std::vector<std::string> cells;   // name, unique name and references of every built cell
    // The lists are compared in order, so a run that gives the same warnings or references in
    // another sequence counts as different.
    bool operator==(const Outcome& o) const {
        return cycle_before == o.cycle_before && cycle_after == o.cycle_after && error == o.error &&
               warnings == o.warnings && result == o.result && cells == o.cells;
    }
};

// Printed when two outcomes differ. Thousands of cells would drown the message, so it gives counts
// and the last warning, cut at 200 characters; two outcomes that differ only inside a list can
// therefore print alike.
std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    out << "cycles " << o.cycle_before << "/" << o.cycle_after << ", error '" << o.error << "', "
        << o.warnings.size() << " warnings, " << o.result.size() << " results";
    if (!o.warnings.empty()) out << ", last warning [" << o.warnings.back().substr(0, 200) << "]";
    return out;
}

// Writes a component and its references as text, each as target, origin, columns and rows: a
// single F7 at the origin of TOP gives "TOP: F7@0,0x1x1". The target's name is read from the
// component it resolved to, so a wrong resolution shows up in the text.
std::string describe(const Component& c) {
    std::string text = c.name + ":";
    for (const auto& r : c.references) {
        text += " " + r->component->name + "@" + std::to_string(r->origin.x) + "," + std::to_string(r->origin.y) +
                "x" + std::to_string(r->repetition.columns) + "x" + std::to_string(r->repetition.rows);
        // Properties go in by content and not by address, as separate runs hold separate copies.
        if (r->properties) text += "{" + r->properties->to_string(true) + "}";
    }
    return text;
}

// One layout with its renames and the facts expected of it. The fill function runs anew for each
// builder, so it must give the same cells in the same order every time.
struct Case {
    const char* name;
    std::function<void(Fixture&)> fill;
    Renames renames;
    // What one thread must give, beside the agreement of the thread counts.
    std::function<void(const Outcome&, Fixture&, const ComponentMap&)> check;
    // Names of the cells to select, as they read after the renames. An empty list builds every
    // cell.
    std::vector<std::string> filter = {};
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Takes one builder through all the phases in a fixed order: fill, cycle test, renames, cycle
// test, build. The components are handed back beside the outcome because the checks look at
// objects and addresses, which the outcome's text does not keep.
Outcome run(const Case& c, Fixture& f, ComponentMap& components) {
    c.fill(f);
    Outcome o;
    o.cycle_before = f.builder.has_dependency_cycle();
    f.builder.rename_cells(c.renames);
    o.cycle_after = f.builder.has_dependency_cycle();
    components = build_components(f.builder);
    o.error = f.error.failed() ? f.error.message : std::string();
    o.warnings = f.builder.warnings;
    for (const auto& [key, component] : components) o.result.push_back(key + "=" + component->name);
    // Goes through the builder's cells in the order they were begun and skips those that were not
    // built, so a selection lists only its part and a failed build lists nothing.
    for (const CompactCell& cell : f.builder.cells)
        if (components.count(cell.unique_name))
            o.cells.push_back(cell.name + "|" + cell.unique_name + "|" + describe(*cell.component));
    return o;
}

// The expected numbers further down, such as cell 4003, 'C2500' or 'LOST29915', are worked out
// from this count and must be worked out again if it changes.
constexpr int many = 5000;

std::string numbered(const char* head, int k) { return head + std::to_string(k); }

const Case cases[] = {
    {"placeholders renamed onto names of other cells take the next free duplicate names",
     [](Fixture& f) {
         for (int k = 0; k < many; ++k) {
             const auto cell = f.builder.begin_cell(numbered("\x01p", k));
             // Each cell places the next, which does not exist yet, and the last places nothing,
             // so the chain is open until the renames.
             if (k + 1 < many) f.place(cell, numbered("\x01p", k + 1), {k, 0});
         }
         // Cells that already hold the names the renames give.
         f.builder.begin_cell("N3");
         f.builder.begin_cell("N3_DUPLICATE_1");
     },
     [] {
         Renames r;
         // 5000 cells share 4000 names, so cells 4000 to 4999 take N0 to N999 a second time; cell
         // 4003 asks for the N3 that cell 3 already has.
         for (int k = 0; k < many; ++k) r[numbered("\x01p", k)] = numbered("N", k % 4000);
         return r;
     }(),
     [](const Outcome& o, Fixture& f, const ComponentMap& components) {
         EXPECT_EQ(o.error, "");
         EXPECT_FALSE(o.cycle_before);
         EXPECT_EQ(components.size(), static_cast<std::size_t>(many + 2));
         // The first cell of a name keeps it; those after it take free duplicate names.
         EXPECT_EQ(f.builder.cells[3].unique_name, "N3");
         // Unique names are given out again to all cells in index order, also to those not
         // renamed. Cell 4003 takes N3_DUPLICATE_1 before cell 5001, which was begun under that
         // name, so cell 5000 moves on to number 2 and cell 5001 gets a suffix on its own name.
         EXPECT_EQ(f.builder.cells[4003].unique_name, "N3_DUPLICATE_1");
         EXPECT_EQ(f.builder.cells[many].unique_name, "N3_DUPLICATE_2");
         EXPECT_EQ(f.builder.cells[many + 1].unique_name, "N3_DUPLICATE_1_DUPLICATE_1");
         EXPECT_EQ(f.builder.cells[4003].component->name, "N3_DUPLICATE_1");
         // Placements of renamed names resolve to the first cell of the new name: the chain
         // now closes at cell 3999, which places N0.
         EXPECT_TRUE(o.cycle_after);
         ASSERT_GE(o.warnings.size(), 2u);
         EXPECT_EQ(o.warnings[0], "reference cycle detected");
     }},
    {"a long chain closed in its middle is a cycle before and after the renames",
     [](Fixture& f) {
         for (int k = 0; k < many; ++k) {
             const auto cell = f.builder.begin_cell(numbered("C", k));
             if (k + 1 < many) f.place(cell, numbered("C", k + 1), {0, k});
             // Holds for k = 17, 1017, 2017, 3017 and 4017, which gives five missing targets.
             if (k % 1000 == 17) f.place(cell, numbered("GONE", k), {1, 1});
         }
         // The last cell places C2500, so C2500 to C4999 form the loop while the first half of the
         // chain only leads into it. The plain index works because begin_cell numbers the cells
         // from 0.
         f.place(many - 1, numbered("C", many / 2), {5, 5});
     },
     {},
     [](const Outcome& o, Fixture&, const ComponentMap&) {
         EXPECT_TRUE(o.cycle_before);
         EXPECT_TRUE(o.cycle_after);
         EXPECT_EQ(o.error, "");
         // Five missing targets come first, then the cycle warning and the list of what was
         // removed. The reference taken out must be the one that closes the loop, whatever the
         // number of threads.
         ASSERT_EQ(o.warnings.size(), 7u);
         EXPECT_EQ(o.warnings[0], "cell 'GONE17' missing in layout");
         EXPECT_EQ(o.warnings[5], "reference cycle detected");
         EXPECT_EQ(o.warnings[6], "references that closed a cycle were removed: 'C2500' in 'C4999'");
     }},
    {"a target renamed to a name no cell has is missing, one renamed onto a cell is found",
     [](Fixture& f) {
         const auto top = f.builder.begin_cell("TOP");
         for (int k = 0; k < many; ++k) {
             f.builder.begin_cell(numbered("L", k));
             f.place(top, numbered("\x01t", k), {k, 0});
         }
     },
     [] {
         Renames r;
         // No cell bears a placeholder name here, so the renames have to act on the targets of
         // placements too. Target 1234 alone goes to a name without a cell.
         for (int k = 0; k < many; ++k) r[numbered("\x01t", k)] = k == 1234 ? "NOWHERE" : numbered("L", k);
         return r;
     }(),
     [](const Outcome& o, Fixture&, const ComponentMap& components) {
         EXPECT_EQ(o.error, "");
         EXPECT_FALSE(o.cycle_after);
         EXPECT_EQ(o.warnings, (std::vector<std::string>{"cell 'NOWHERE' missing in layout"}));
         const auto& refs = components.at("TOP")->references;
         ASSERT_EQ(refs.size(), static_cast<std::size_t>(many - 1));
         // The missing placement leaves no gap: those after it move up by one and keep their
         // order, so position 1234 holds the placement of L1235.
         EXPECT_EQ(refs[1234]->component->name, "L1235");
         EXPECT_EQ(refs[1234]->origin.x, 1235);
     }},
    {"properties shared by placements and cells are copied, arrays stay arrays",
     [](Fixture& f) {
         const auto shared = bag("shared");
         const auto leaf = f.builder.begin_cell("LEAF");
         f.builder.set_cell_properties(leaf, bag("leaf"));
         for (int k = 0; k < many; ++k) {
             const auto cell = f.builder.begin_cell(numbered("A", k));
             f.builder.set_cell_properties(cell, std::shared_ptr<Properties>(shared));
             // Odd cells pass the shared properties and even ones none, and every cell has the
             // same object as its own properties. Cells built on different workers thus copy from
             // one source.
             f.place(cell, "LEAF", {0, 0}, grid(3, 2, 10, 20), k % 2 ? shared : nullptr);
             // A grid off the axes is no array of a reference: its instances are expanded.
             if (k % 500 == 0) {
                 Repetition slanted = grid(2, 1, 1, 1);
                 slanted.column_step = {4, 3};
                 slanted.right_angle = 0;
                 f.place(cell, "LEAF", {0, 0}, slanted, shared);
             }
         }
     },
     {},
     [](const Outcome& o, Fixture& f, const ComponentMap& components) {
         EXPECT_EQ(o.error, "");
         const auto& a1 = components.at("A1")->references;
         ASSERT_EQ(a1.size(), 1u);
         EXPECT_EQ(a1[0]->repetition.columns, 3u);
         EXPECT_EQ(a1[0]->repetition.rows, 2u);
         EXPECT_EQ(a1[0]->repetition.spacing.x, 10);
         ASSERT_TRUE(a1[0]->properties);
         EXPECT_EQ(*a1[0]->properties, *bag("shared"));
         const auto& a3 = components.at("A3")->references;
         ASSERT_TRUE(a3[0]->properties);
         // Every reference, and every cell, holds a copy of its own.
         EXPECT_NE(a1[0]->properties.get(), a3[0]->properties.get());
         EXPECT_NE(components.at("A1")->properties.get(), components.at("A3")->properties.get());
         EXPECT_EQ(*components.at("A1")->properties, *components.at("A3")->properties);
         const auto& a500 = components.at("A500")->references;
         // Cell 500 has the 3 by 2 array as one reference, then the two instances of the slanted
         // grid, at (0, 0) and (4, 3).
         ASSERT_EQ(a500.size(), 3u);
         EXPECT_EQ(a500[2]->origin.x, 4);
         EXPECT_EQ(a500[2]->origin.y, 3);
         EXPECT_EQ(a500[2]->repetition.columns, 1u);
         // The array of an even cell was placed without properties, so only the two expanded
         // instances are compared. Each needs its own copy although both come from one placement.
         ASSERT_TRUE(a500[1]->properties && a500[2]->properties);
         EXPECT_NE(a500[1]->properties.get(), a500[2]->properties.get());
         (void)f;
     }},
    {"a selection builds the selected cells and what they place, after renames",
     [](Fixture& f) {
         for (int k = 0; k < many; ++k) {
             const auto cell = f.builder.begin_cell(numbered("\x01s", k));
             if (k > 0) f.place(cell, numbered("\x01s", k - 1), {k, 0});
         }
     },
     [] {
         Renames r;
         for (int k = 0; k < many; ++k) r[numbered("\x01s", k)] = numbered("S", k);
         return r;
     }(),
     [](const Outcome& o, Fixture&, const ComponentMap& components) {
         EXPECT_EQ(o.error, "");
         // S4000 leads down the chain to S0, which makes 4001 cells; those above it are not
         // reached.
         EXPECT_EQ(components.size(), 4001u);
         EXPECT_EQ(components.count("S4000"), 1u);
         EXPECT_EQ(components.count("S4001"), 0u);
         // The reference must point at the very component in the result and not at an equal one.
         EXPECT_EQ(components.at("S4000")->references.at(0)->component.get(), components.at("S3999").get());
     },
     {"S4000"}},
    {"the largest cell comes last: its placements, warnings and arrays are those of one thread",
     [](Fixture& f) {
         for (int k = 0; k < many; ++k) {
             const auto cell = f.builder.begin_cell(numbered("B", k));
             if (k > 0) f.place(cell, numbered("B", k - 1), {k, 1});
         }
         const auto big = f.builder.begin_cell("BIG");
         for (int k = 0; k < 6 * many; ++k) {
             // This test comes before the one for arrays, so a k that meets both, such as 1002, is
             // a missing target. The values run 5, 1002 and on to 29915, which is 5 + 30 * 997, so
             // 31 placements are lost.
             if (k % 997 == 5) f.place(big, numbered("LOST", k), {k, 2});
             else if (k % 3 == 0) f.place(big, numbered("B", k % many), {0, k}, grid(2, 3, 5, 7));
             else f.place(big, numbered("B", k % many), {k, 0});
         }
     },
     {},
     [](const Outcome& o, Fixture&, const ComponentMap& components) {
         EXPECT_EQ(o.error, "");
         ASSERT_EQ(o.warnings.size(), 31u);
         EXPECT_EQ(o.warnings[0], "cell 'LOST5' missing in layout");
         EXPECT_EQ(o.warnings[30], "cell 'LOST29915' missing in layout");
         const auto& refs = components.at("BIG")->references;
         ASSERT_EQ(refs.size(), static_cast<std::size_t>(6 * many - 31));
         EXPECT_EQ(refs[0]->repetition.columns, 2u);
         EXPECT_EQ(refs[1]->origin.x, 1);
         EXPECT_EQ(refs[1]->component.get(), components.at("B1").get());
     }},
    {"a build that fails in the middle on a worker gives the first error and the warnings before it",
     [](Fixture& f) {
         for (int k = 0; k < many; ++k) {
             const auto cell = f.builder.begin_cell(numbered("F", k));
             // Gives missing targets at 3, 403, 803 and so on. Six of them, up to 2003, lie before
             // the first failing cell at 2345.
             if (k % 400 == 3) f.place(cell, numbered("MISSING", k), {0, 0});
             if (k > 0) f.place(cell, numbered("F", k - 1), {k, 1});
             // Off the axes a grid is expanded: past the bound of one placement it fails.
             if (k == 2345 || k == 4321) {
                 // 25,000,000 instances in one placement. Cells 2345 and 4321 fail with the same
                 // text, so the number of warnings tells which one was reported: stopping at the
                 // later cell would give eleven.
                 Repetition slanted = grid(5000, 5000, 1, 1);
                 slanted.column_step = {4, 3};
                 slanted.right_angle = 0;
                 f.place(cell, numbered("F", k - 1), {0, 0}, slanted);
             }
         }
     },
     {},
     [](const Outcome& o, Fixture&, const ComponentMap& components) {
         EXPECT_EQ(o.error, "layout expanded instance count exceeds configured bound");
         // The warnings of the cells before the failing one, and no later.
         ASSERT_EQ(o.warnings.size(), 6u);
         EXPECT_EQ(o.warnings.back(), "cell 'MISSING2003' missing in layout");
         EXPECT_TRUE(components.empty());
     }},
};

class LayoutBuilderPhases : public testing::TestWithParam<Case> {};

// The run on one thread is first checked against the case's own facts and then serves as the
// measure for the others, so agreement on a wrong result does not pass.
TEST_P(LayoutBuilderPhases, APoolGivesWhatOneThreadGives) {
    const Case& c = GetParam();
    Fixture one(1, c.filter);
    ComponentMap one_components;
    const Outcome expected = run(c, one, one_components);
    c.check(expected, one, one_components);
    // Work can be shared out differently in each run, so the case is repeated, three times with
    // the builder's own pool and three times with one handed in.
    for (int round = 0; round < 6; ++round) {
        Fixture several(4, c.filter);
        // Every other round hands the builder a pool of the caller's.
        TaskPool pool(3);
        if (round % 2) several.builder.shared_pool = &pool;
        DeferredRelease release;
        several.builder.deferred_release = &release;
        ComponentMap components;
        EXPECT_EQ(run(c, several, components), expected) << c.name << ", round " << round;
        release.join();
        // A pool handed in is the one the phases used; otherwise one pool served them all.
        if (round % 2) EXPECT_EQ(several.builder.own_pool, nullptr);
        else EXPECT_NE(several.builder.own_pool, nullptr);
        // Components hold the ones they place through smart pointers. Cutting the references first
        // keeps a chain of 5000 cells from being released as one deep nest of destructor calls.
        for (const CompactCell& cell : several.builder.cells) cell.component->references.clear();
    }
    for (const CompactCell& cell : one.builder.cells) cell.component->references.clear();
}

// Test names may hold only letters, digits and underscores, so the index is used and not the
// sentence that names the case. A case put in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Cases, LayoutBuilderPhases, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& info) { return "case" + std::to_string(info.index); });

}  // namespace

namespace {

// The cycle test's answers are kept for the build: whatever comes between them must be seen.
struct LaterCase {
    const char* name;
    // The change made after the cycle test has answered and before the build starts.
    std::function<void(Fixture&)> between;
    std::vector<std::string> warnings;
    std::string top;
};

void PrintTo(const LaterCase& c, std::ostream* out) { *out << c.name; }

// All three start from a TOP that places a placeholder cell at (0, 0) and a B that has no cell at
// (1, 0). They change the builder in different ways, through a rename, a cell and a placement, and
// each must show in both the warnings and the text of TOP.
const LaterCase later_cases[] = {
    // The cell of the old name takes the new one too: the first cell of that name is placed.
    {"a rename", [](Fixture& f) { f.builder.rename_cells({{"\x01" "a", "F7"}}); }, {"cell 'B' missing in layout"},
     "TOP: F7@0,0x1x1"},
    {"a cell of a missing name", [](Fixture& f) { f.builder.begin_cell("B"); }, {}, "TOP: \x01" "a@0,0x1x1 B@1,0x1x1"},
    {"a placement of a new name", [](Fixture& f) { f.place(0, "NEW", {2, 0}); },
     {"cell 'B' missing in layout", "cell 'NEW' missing in layout"}, "TOP: \x01" "a@0,0x1x1"},
};

class LayoutBuilderPhasesLater : public testing::TestWithParam<LaterCase> {};

TEST_P(LayoutBuilderPhasesLater, TheBuildSeesWhatChangedAfterTheCycleTest) {
    const LaterCase& c = GetParam();
    for (unsigned threads : {1u, 4u}) {
        Fixture f(threads, {});
        const auto top = f.builder.begin_cell("TOP");
        // The literal is split because a hex escape takes in every hex digit that follows, and the
        // letter a would be read as part of it.
        f.place(top, "\x01" "a", {0, 0});
        f.place(top, "B", {1, 0});
        // The fillers make the layout large enough to be worked on in pieces, and one of them is
        // the F7 that the rename runs into. They stand before the placeholder cell, so F7 is the
        // first cell of that name.
        for (int k = 0; k < many; ++k) f.builder.begin_cell(numbered("F", k));
        f.builder.begin_cell("\x01" "a");
        // Needed for more than its answer: it makes the builder keep what it found, which the
        // change that follows must make out of date.
        EXPECT_FALSE(f.builder.has_dependency_cycle());
        c.between(f);
        const ComponentMap components = build_components(f.builder);
        EXPECT_EQ(f.error.message, "");
        EXPECT_EQ(f.builder.warnings, c.warnings) << c.name << ", " << threads << " threads";
        ASSERT_TRUE(components.count("TOP"));
        EXPECT_EQ(describe(*components.at("TOP")), c.top) << c.name << ", " << threads << " threads";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LayoutBuilderPhasesLater, testing::ValuesIn(later_cases),
                         [](const testing::TestParamInfo<LaterCase>& info) { return "case" + std::to_string(info.index); });

}  // namespace

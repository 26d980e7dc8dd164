// The build of the placements, on one thread and on several: targets named before their cell,
// missing targets, duplicate names, refusals of the whole-file budget and failures of a cell
// must come out as one thread gives them, in the order of the cells, also when hundreds of
// cells fill many chunks of placements that are freed while the later cells build.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "builder_fixture.h"
#include "config_guard.h"
#include "core/hierarchy/component.h"
#include "core/hierarchy/reference.h"
#include "layout/builder/compact_builder.h"
#include "layout/read_layout.h"

namespace {

using namespace zolt;
using namespace zolt::layout;
using zolt::layout::Repetition;

struct Fixture : zolt::test::ThreadedBuilderFixture {
    using ThreadedBuilderFixture::ThreadedBuilderFixture;
    void place(std::uint64_t cell, std::string target, IntVector origin, const Repetition& repetition = {},
               std::uint32_t kind = Placement::GdsSref, std::shared_ptr<Properties> properties = nullptr) {
        Placement p;
        p.cell = cell;
        p.target = std::move(target);
        p.origin = origin;
        p.repetition = repetition;
        p.record_kind = kind;
        p.properties = std::move(properties);
        ASSERT_TRUE(builder.add_placement(p));
    }
};

Repetition explicit_copies(std::size_t count) {
    Repetition r;
    r.kind = Repetition::Explicit;
    for (std::size_t k = 0; k < count; ++k) r.displacements.push_back({static_cast<long>(10 * k), 0});
    return r;
}

// What a build left: its error, warnings, and every cell's references in order.
struct Outcome {
    std::string error;
    std::vector<std::string> warnings;
    std::vector<std::string> references;
    bool operator==(const Outcome& other) const {
        return error == other.error && warnings == other.warnings && references == other.references;
    }
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    out << "error '" << o.error << "', " << o.warnings.size() << " warnings:";
    for (const auto& w : o.warnings) out << " [" << w << "]";
    out << ", " << o.references.size() << " cells with references";
    return out;
}

// Two columns a step of INT64_MAX apart: the second copy's place overflows when it is built.
Repetition overflowing_grid() {
    Repetition grid;
    grid.kind = Repetition::Grid;
    grid.columns = 2;
    grid.column_step = {INT64_MAX, 0};
    grid.step_divisors[0] = 1;
    grid.right_angle = 0;
    return grid;
}

// A leaf, then cells C0..C<count - 1>: each places the leaf once plain, once with a bag of
// properties (every fifth cell), once as four copies, and the cell before it; every 97th a
// missing cell too. Hundreds of them fill many chunks of placements, each read by cells that
// different threads build, with targets that all of them share.
void chain_of_cells(Fixture& f, int count) {
    auto properties = std::make_shared<Properties>();
    properties->data["note"].emplace_back(std::string("shared"));
    f.builder.begin_cell("LEAF");
    for (int c = 0; c < count; ++c) {
        const auto cell = f.builder.begin_cell("C" + std::to_string(c));
        f.place(cell, "LEAF", {c, 0});
        f.place(cell, "LEAF", {c, 1}, {}, Placement::GdsSref, c % 5 == 0 ? properties : nullptr);
        if (c % 97 == 0) f.place(cell, "MISSING" + std::to_string(c), {0, 0});
        f.place(cell, "LEAF", {c, 2}, explicit_copies(4));
        if (c > 0) f.place(cell, "C" + std::to_string(c - 1), {0, c});
    }
}

// The warnings of chain_of_cells for cells 0..last.
std::vector<std::string> chain_warnings(int last) {
    std::vector<std::string> warned;
    for (int c = 0; c <= last; c += 97) warned.push_back("cell 'MISSING" + std::to_string(c) + "' missing in layout");
    return warned;
}

// A leaf, then cells E0..E11 that each place a missing cell and four copies of the leaf.
void twelve_cells_of_four_leaves(Fixture& f) {
    f.builder.begin_cell("LEAF");
    for (int c = 0; c < 12; ++c) {
        const auto cell = f.builder.begin_cell("E" + std::to_string(c));
        f.place(cell, "NONE" + std::to_string(c), {0, 0});
        f.place(cell, "LEAF", {0, 0}, explicit_copies(4));
    }
}

Outcome build(Fixture& f) {
    Outcome outcome;
    const auto components = build_components(f.builder);
    outcome.error = f.error.failed() ? f.error.message : std::string();
    outcome.warnings = f.builder.warnings;
    for (const CompactCell& cell : f.builder.cells) {
        if (!components.count(cell.unique_name)) continue;
        std::string text = cell.unique_name + ":";
        for (const auto& r : cell.component->references) {
            text += " " + r->component->name + "@" + std::to_string(r->origin.x) + "," + std::to_string(r->origin.y) +
                    "x" + std::to_string(r->repetition.columns) + "x" + std::to_string(r->repetition.rows);
            if (r->properties && !r->properties->data.empty()) text += "+" + r->properties->to_string(false);
        }
        outcome.references.push_back(std::move(text));
    }
    return outcome;
}

struct Case {
    const char* name;
    std::function<void(Fixture&)> fill;
    // What one thread must give (checked beside the agreement of the thread counts).
    std::function<void(const Outcome&)> check;
    std::vector<std::string> filter = {};
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

const Case cases[] = {
    {"targets named before their cells exist",
     [](Fixture& f) {
         const auto top = f.builder.begin_cell("TOP");
         for (int i = 0; i < 40; ++i) f.place(top, "LEAF" + std::to_string(i % 8), {i, 0});
         for (int i = 0; i < 8; ++i) f.builder.begin_cell("LEAF" + std::to_string(i));
     },
     [](const Outcome& o) {
         EXPECT_EQ(o.error, "");
         EXPECT_TRUE(o.warnings.empty());
         ASSERT_FALSE(o.references.empty());
         EXPECT_EQ(o.references[0].substr(0, 18), "TOP: LEAF0@0,0x1x1");
         EXPECT_NE(o.references[0].find("LEAF7@39,0x1x1"), std::string::npos);
     }},
    {"missing targets among many, warned in cell order",
     [](Fixture& f) {
         for (int c = 0; c < 30; ++c) {
             const auto cell = f.builder.begin_cell("C" + std::to_string(c));
             if (c == 0) continue;
             f.place(cell, "C" + std::to_string(c - 1), {0, 0});
             if (c % 7 == 0) f.place(cell, "GONE" + std::to_string(c), {1, 1});
             f.place(cell, "C0", {2, 2});
         }
     },
     [](const Outcome& o) {
         EXPECT_EQ(o.error, "");
         EXPECT_EQ(o.warnings, (std::vector<std::string>{"cell 'GONE7' missing in layout",
                                                         "cell 'GONE14' missing in layout",
                                                         "cell 'GONE21' missing in layout",
                                                         "cell 'GONE28' missing in layout"}));
     }},
    {"duplicate names place the first cell of the name",
     [](Fixture& f) {
         f.builder.begin_cell("A");
         f.builder.begin_cell("A");
         const auto top = f.builder.begin_cell("T");
         for (int i = 0; i < 10; ++i) f.place(top, i % 2 ? "A" : "A_DUPLICATE_1", {i, 0});
     },
     [](const Outcome& o) {
         EXPECT_EQ(o.warnings, (std::vector<std::string>(5, "cell 'A_DUPLICATE_1' missing in layout")));
         ASSERT_EQ(o.references.size(), 3u);
         EXPECT_EQ(o.references[2], "T: A@1,0x1x1 A@3,0x1x1 A@5,0x1x1 A@7,0x1x1 A@9,0x1x1");
     }},
    {"the budget refuses the first demand past it, in cell order",
     [](Fixture& f) {
         twelve_cells_of_four_leaves(f);
         // Room for exactly two cells and a half: the third cell's demand is refused.
         f.builder.expanded_instances = CompactZoltBuilder::file_instance_budget - 10;
     },
     [](const Outcome& o) {
         EXPECT_EQ(o.error, "layout expanded instance count exceeds configured bound");
         EXPECT_EQ(o.warnings, (std::vector<std::string>{"cell 'NONE0' missing in layout",
                                                         "cell 'NONE1' missing in layout",
                                                         "cell 'NONE2' missing in layout"}));
     }},
    {"a budget with room for everything refuses nothing",
     [](Fixture& f) {
         f.builder.begin_cell("LEAF");
         for (int c = 0; c < 12; ++c) f.place(f.builder.begin_cell("E" + std::to_string(c)), "LEAF", {0, 0},
                                              explicit_copies(4));
         f.builder.expanded_instances = CompactZoltBuilder::file_instance_budget - 48;
     },
     [](const Outcome& o) {
         EXPECT_EQ(o.error, "");
         ASSERT_EQ(o.references.size(), 13u);
         EXPECT_EQ(o.references[12], "E11: LEAF@0,0x1x1 LEAF@10,0x1x1 LEAF@20,0x1x1 LEAF@30,0x1x1");
     }},
    {"the first failing cell gives the error, whatever fails after it",
     [](Fixture& f) {
         f.builder.begin_cell("LEAF");
         const Repetition grid = overflowing_grid();
         for (int c = 0; c < 16; ++c) {
             const auto cell = f.builder.begin_cell("F" + std::to_string(c));
             f.place(cell, "MISSING" + std::to_string(c), {0, 0});
             if (c == 5) f.place(cell, "LEAF", {INT64_MAX / 2, 0}, grid, Placement::GdsAref);
             if (c > 9) f.place(cell, "LEAF", {INT64_MAX, 0}, grid, Placement::OasisPlacement);
         }
         f.builder.set_scale(Rational{3, 1});
     },
     [](const Outcome& o) {
         EXPECT_EQ(o.error, "GDSII AREF origin: scaled value is outside the coordinate range");
         ASSERT_EQ(o.warnings.size(), 6u);
         EXPECT_EQ(o.warnings.back(), "cell 'MISSING5' missing in layout");
     }},
    {"long target names that share their first bytes stay apart",
     [](Fixture& f) {
         // One length and the same first sixteen bytes: only the tails tell these apart.
         const std::string head = "\x01placeholder_00";
         const auto top = f.builder.begin_cell("TOP");
         for (int i = 0; i < 24; ++i) f.place(top, head + std::to_string(100 + i % 6), {i, 0});
         // Short names that differ past an embedded zero byte.
         f.place(top, std::string("N\0x", 3), {30, 0});
         f.place(top, std::string("N\0y", 3), {31, 0});
         f.place(top, head + "999", {99, 0});
         for (int i = 0; i < 6; ++i) f.builder.begin_cell(head + std::to_string(100 + i));
         f.builder.begin_cell(std::string("N\0y", 3));
     },
     [](const Outcome& o) {
         const std::string head = "\x01placeholder_00";
         EXPECT_EQ(o.error, "");
         EXPECT_EQ(o.warnings, (std::vector<std::string>{"cell 'N" + std::string(1, '\0') + "x' missing in layout",
                                                         "cell '" + head + "999' missing in layout"}));
         ASSERT_FALSE(o.references.empty());
         std::string expected = "TOP:";
         for (int i = 0; i < 24; ++i) expected += " " + head + std::to_string(100 + i % 6) + "@" + std::to_string(i) + ",0x1x1";
         expected += " N" + std::string(1, '\0') + "y@31,0x1x1";
         EXPECT_EQ(o.references[0], expected);
     }},
    {"thousands of targets, resolved in batches, some missing",
     [](Fixture& f) {
         const auto top = f.builder.begin_cell("TOP");
         for (int i = 0; i < 5000; ++i) f.place(top, (i % 1000 == 999 ? "NONE" : "T") + std::to_string(i), {i, 0});
         for (int i = 0; i < 5000; ++i)
             if (i % 1000 != 999) f.builder.begin_cell("T" + std::to_string(i));
     },
     [](const Outcome& o) {
         EXPECT_EQ(o.error, "");
         std::vector<std::string> missing;
         for (int i = 999; i < 5000; i += 1000) missing.push_back("cell 'NONE" + std::to_string(i) + "' missing in layout");
         EXPECT_EQ(o.warnings, missing);
         ASSERT_FALSE(o.references.empty());
         std::string expected = "TOP:";
         for (int i = 0; i < 5000; ++i)
             if (i % 1000 != 999) expected += " T" + std::to_string(i) + "@" + std::to_string(i) + ",0x1x1";
         EXPECT_EQ(o.references[0], expected);
     }},
    {"a heavy last cell's demands taken first refuse no cell before it",
     [](Fixture& f) {
         twelve_cells_of_four_leaves(f);
         // The heaviest task, so taken first: the budget ends within its demands.
         const auto heavy = f.builder.begin_cell("H");
         for (int i = 0; i < 300; ++i) {
             if (i == 250) f.place(heavy, "NONE_H", {0, 0});
             f.place(heavy, "LEAF", {i, 0}, explicit_copies(1));
         }
         f.builder.expanded_instances = CompactZoltBuilder::file_instance_budget - (48 + 280);
     },
     [](const Outcome& o) {
         EXPECT_EQ(o.error, "layout expanded instance count exceeds configured bound");
         std::vector<std::string> warned;
         for (int c = 0; c < 12; ++c) warned.push_back("cell 'NONE" + std::to_string(c) + "' missing in layout");
         warned.push_back("cell 'NONE_H' missing in layout");
         EXPECT_EQ(o.warnings, warned);
         EXPECT_TRUE(o.references.empty());
     }},
    {"a cycle through cells built side by side is warned and broken where the walk meets it",
     [](Fixture& f) {
         for (int c = 0; c < 40; ++c) {
             const auto cell = f.builder.begin_cell("R" + std::to_string(c));
             f.place(cell, "R" + std::to_string((c + 1) % 40), {c, 0});
             if (c % 9 == 0) f.place(cell, "AWAY" + std::to_string(c), {0, c});
             f.place(cell, "Z", {0, 1});
         }
         f.builder.begin_cell("Z");
     },
     [](const Outcome& o) {
         EXPECT_EQ(o.error, "");
         ASSERT_EQ(o.warnings.size(), 7u);
         EXPECT_EQ(o.warnings[0], "cell 'AWAY0' missing in layout");
         EXPECT_EQ(o.warnings[5], "reference cycle detected");
         EXPECT_EQ(o.warnings[6], "references that closed a cycle were removed: 'R0' in 'R39'");
         ASSERT_EQ(o.references.size(), 41u);
         EXPECT_EQ(o.references[39], "R39: Z@0,1x1x1");
         EXPECT_EQ(o.references[0], "R0: R1@0,0x1x1 Z@0,1x1x1");
     }},
    {"a cell placing itself thousands of times keeps its other references, in order",
     [](Fixture& f) {
         const auto self = f.builder.begin_cell("S");
         for (int i = 0; i < 3000; ++i) {
             f.place(self, "LEAF", {i, 0});
             f.place(self, "S", {i, 1});
             if (i == 1000) f.place(self, "T", {0, 2});
         }
         const auto other = f.builder.begin_cell("T");
         f.place(other, "S", {0, 0});
         f.place(other, "LEAF", {1, 1});
         f.builder.begin_cell("LEAF");
     },
     [](const Outcome& o) {
         EXPECT_EQ(o.error, "");
         ASSERT_EQ(o.warnings.size(), 2u);
         EXPECT_EQ(o.warnings[0], "reference cycle detected");
         // The walk goes into T where S names it, so T's way back comes between S's own.
         std::string dropped = "references that closed a cycle were removed:";
         for (int i = 0; i < 3000; ++i) {
             dropped += i == 0 ? " 'S' in 'S'" : ", 'S' in 'S'";
             if (i == 1000) dropped += ", 'S' in 'T'";
         }
         EXPECT_EQ(o.warnings[1], dropped);
         ASSERT_EQ(o.references.size(), 3u);
         std::string kept = "S:";
         for (int i = 0; i < 3000; ++i) {
             kept += " LEAF@" + std::to_string(i) + ",0x1x1";
             if (i == 1000) kept += " T@0,2x1x1";
         }
         EXPECT_EQ(o.references[0], kept);
         EXPECT_EQ(o.references[1], "T: LEAF@1,1x1x1");
     }},
    {"hundreds of cells over many chunks of placements, freed as their cells are built",
     [](Fixture& f) { chain_of_cells(f, 700); },
     [](const Outcome& o) {
         EXPECT_EQ(o.error, "");
         EXPECT_EQ(o.warnings, chain_warnings(699));
         ASSERT_EQ(o.references.size(), 701u);
         for (int c : {0, 5, 350, 695}) {
             SCOPED_TRACE(c);
             const std::string& text = o.references[static_cast<std::size_t>(c) + 1];
             const std::string x = std::to_string(c);
             EXPECT_EQ(text.rfind("C" + x + ": LEAF@" + x + ",0x1x1 LEAF@" + x + ",1x1x1+", 0), 0u) << text;
             EXPECT_NE(text.find(" LEAF@" + std::to_string(c + 30) + ",2x1x1"), std::string::npos) << text;
             if (c > 0) {
                 EXPECT_NE(text.find(" C" + std::to_string(c - 1) + "@0," + x + "x1x1"), std::string::npos) << text;
             }
         }
         EXPECT_EQ(o.references[2].find("+", o.references[2].find("LEAF@1,1x1x1")), std::string::npos);
     }},
    {"a cycle closed by the first of hundreds of cells over many chunks",
     [](Fixture& f) {
         chain_of_cells(f, 600);
         f.place(1, "C599", {7, 7});
     },
     [](const Outcome& o) {
         EXPECT_EQ(o.error, "");
         ASSERT_EQ(o.warnings.size(), chain_warnings(599).size() + 2);
         EXPECT_EQ(o.warnings[o.warnings.size() - 2], "reference cycle detected");
         EXPECT_EQ(o.warnings.back().rfind("references that closed a cycle were removed: '", 0), 0u);
     }},
    {"the budget refuses a cell deep in many chunks of placements",
     [](Fixture& f) {
         chain_of_cells(f, 700);
         // Each cell takes four from the budget: room for cells 0..399 and two more.
         f.builder.expanded_instances = CompactZoltBuilder::file_instance_budget - (4 * 400 + 2);
     },
     [](const Outcome& o) {
         EXPECT_EQ(o.error, "layout expanded instance count exceeds configured bound");
         EXPECT_EQ(o.warnings, chain_warnings(400));
         EXPECT_TRUE(o.references.empty());
     }},
    {"a heavy last cell taken first leaves the cells after an unreal refusal to be built again",
     [](Fixture& f) {
         chain_of_cells(f, 700);
         const auto heavy = f.builder.begin_cell("H");
         for (int i = 0; i < 600; ++i) f.place(heavy, "LEAF", {i, 9}, explicit_copies(1));
         // The heavy cell takes 600 first; in cell order the room ends within cell 250.
         f.builder.expanded_instances = CompactZoltBuilder::file_instance_budget - (4 * 250 + 2);
     },
     [](const Outcome& o) {
         EXPECT_EQ(o.error, "layout expanded instance count exceeds configured bound");
         EXPECT_EQ(o.warnings, chain_warnings(250));
     }},
    {"a refusal this order would not make, within a cell of two demands, takes the cell's first one once",
     [](Fixture& f) {
         chain_of_cells(f, 700);
         // Each cell takes four, then three: in cell order the room ends at cell 194's second
         // demand. The heavy cell, taken first, makes the builds side by side stop earlier,
         // within a cell's demands as often as between them.
         for (int c = 0; c < 700; ++c) f.place(static_cast<std::uint64_t>(c) + 1, "LEAF", {c, 3}, explicit_copies(3));
         const auto heavy = f.builder.begin_cell("H");
         for (int i = 0; i < 600; ++i) f.place(heavy, "LEAF", {i, 9}, explicit_copies(1));
         f.builder.expanded_instances = CompactZoltBuilder::file_instance_budget - (7 * 194 + 4 + 2);
     },
     [](const Outcome& o) {
         EXPECT_EQ(o.error, "layout expanded instance count exceeds configured bound");
         EXPECT_EQ(o.warnings, chain_warnings(194));
         EXPECT_TRUE(o.references.empty());
     }},
    {"a failing cell deep in many chunks of placements",
     [](Fixture& f) {
         chain_of_cells(f, 700);
         const Repetition grid = overflowing_grid();
         f.place(451, "LEAF", {INT64_MAX / 2, 0}, grid, Placement::GdsAref);
         f.builder.set_scale(Rational{3, 1});
     },
     [](const Outcome& o) {
         EXPECT_EQ(o.error, "GDSII AREF origin: scaled value is outside the coordinate range");
         EXPECT_EQ(o.warnings, chain_warnings(450));
     }},
    {"a selection builds the selected cells alone",
     [](Fixture& f) {
         for (int c = 0; c < 20; ++c) {
             const auto cell = f.builder.begin_cell("S" + std::to_string(c));
             if (c > 0) f.place(cell, "S" + std::to_string(c - 1), {c, 0});
             if (c % 3 == 0) f.place(cell, "ABSENT", {0, 0});
         }
     },
     [](const Outcome& o) {
         EXPECT_EQ(o.error, "");
         EXPECT_EQ(o.references.size(), 11u);
         EXPECT_EQ(o.warnings, (std::vector<std::string>(4, "cell 'ABSENT' missing in layout")));
     },
     {"S10"}},
};

class LayoutBuilderBuild : public testing::TestWithParam<Case> {};

// Whether builds on 2, 4 and 5 threads give `expected`, each difference told on stderr.
bool builds_agree(const Case& c, const Outcome& expected) {
    bool agree = true;
    // The cells' builds finish in any order: many runs give the races their chances.
    for (int run = 0; run < 25; ++run) {
        const unsigned threads = run % 3 == 0 ? 2u : run % 3 == 1 ? 4u : 5u;
        Fixture many(threads, c.filter);
        c.fill(many);
        // Every other run frees the placements on a thread of their own once they are built.
        DeferredRelease release;
        if (run % 2) many.builder.deferred_release = &release;
        const Outcome got = build(many);
        release.join();
        if (!(got == expected)) {
            std::cerr << c.name << ", run " << run << ", " << threads << " threads: " << got << " instead of "
                      << expected << "\n";
            agree = false;
        }
        if (run % 2 && !many.builder.placements.empty()) {
            std::cerr << c.name << ", run " << run << ": placements kept past the release\n";
            agree = false;
        }
    }
    return agree;
}

TEST_P(LayoutBuilderBuild, SeveralThreadsGiveWhatOneGives) {
    const Case& c = GetParam();
    Fixture one(1, c.filter);
    c.fill(one);
    const Outcome expected = build(one);
    c.check(expected);
    // One thread frees every chunk of placements once its cells are built.
    if (expected.error.empty()) {
        EXPECT_EQ(one.builder.placements.held(), 0u);
    }
    // A chunk freed while a cell that reads it may still be built again is read through a
    // null chunk: the builds side by side run in a child, so a crash fails the case alone.
    EXPECT_EXIT(std::exit(builds_agree(c, expected) ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, LayoutBuilderBuild, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& info) { return "case" + std::to_string(info.index); });

TEST(LayoutBuilderNames, RenamedTargetsThatMeetResolveAsOne) {
    // Two names of one target that a rename makes equal are one target after it: the cycle
    // test, the build and the warnings all see the new names.
    for (unsigned threads : {1u, 4u}) {
        Fixture f(threads);
        const auto a = f.builder.begin_cell("\x01placeholder_1");
        const auto top = f.builder.begin_cell("TOP");
        f.place(top, "\x01placeholder_1", {0, 0});
        f.place(top, "REAL", {5, 0});
        f.place(top, "\x01placeholder_2", {7, 0});
        EXPECT_FALSE(f.builder.has_dependency_cycle());
        f.builder.rename_cells({{"\x01placeholder_1", "REAL"}, {"\x01placeholder_2", "LOST"}});
        f.place(a, "TOP", {0, 0});
        EXPECT_TRUE(f.builder.has_dependency_cycle());
        const Outcome o = build(f);
        EXPECT_EQ(o.error, "");
        ASSERT_GE(o.warnings.size(), 2u);
        EXPECT_EQ(o.warnings[0], "cell 'LOST' missing in layout");
        EXPECT_EQ(o.warnings[1], "reference cycle detected");
        EXPECT_EQ(f.builder.cells[a].component->detect_dependency_cycle(), nullptr);
        EXPECT_EQ(f.builder.cells[a].component->references.size(), 1u);
    }
}

}  // namespace

namespace {

TEST(LayoutBuilderNames, CyclesAmongThousandsOfNamesAreFoundOnEveryThreadCount) {
    // Past the count from which the names are looked up side by side.
    constexpr int count = 9000;
    for (unsigned threads : {1u, 4u}) {
        for (bool closed : {false, true}) {
            Fixture f(threads);
            for (int c = 0; c < count; ++c) {
                const auto cell = f.builder.begin_cell("C" + std::to_string(c));
                if (c + 1 < count) f.place(cell, "C" + std::to_string(c + 1), {0, 0});
                f.place(cell, "GONE" + std::to_string(c), {0, 0});
            }
            // Tested again on the same builder once the first test's graph is gone: the
            // names it resolved are kept for the next, the graph is made afresh.
            EXPECT_FALSE(f.builder.has_dependency_cycle()) << threads << " threads";
            // The last cell places one in the middle of the chain: a cycle of half the cells.
            if (closed) f.place(count - 1, "C" + std::to_string(count / 2), {0, 0});
            for (int again = 0; again < 2; ++again)
                EXPECT_EQ(f.builder.has_dependency_cycle(), closed) << threads << " threads, test " << again;
            if (closed) continue;
            // The build after the tests places every cell of the chain in the one before it.
            const Outcome o = build(f);
            EXPECT_EQ(o.error, "");
            ASSERT_EQ(o.references.size(), std::size_t{count});
            for (int c : {0, count / 2, count - 2})
                EXPECT_EQ(o.references[c], "C" + std::to_string(c) + ": C" + std::to_string(c + 1) + "@0,0x1x1")
                    << threads << " threads";
        }
    }
}

TEST(LayoutBuilderNames, TargetNamesWithOneHashStayApart) {
    // Every name given one hash: only the stored lengths, first bytes and full names can tell
    // them apart, across the table's growth.
    const std::string head = "\x01placeholder_00";
    const std::vector<std::string> names = {
        "A", "B", std::string("N\0x", 3), std::string("N\0y", 3), head + "100", head + "101", head + "1000",
        head.substr(0, 14), head + "1", head + "2", head + std::string(40, 'z'), head + std::string(39, 'z') + "y",
    };
    for (std::uint64_t hash : {std::uint64_t{0}, std::uint64_t{63}, UINT64_MAX}) {
        Fixture f(1);
        std::vector<std::uint32_t> ids;
        for (int round = 0; round < 2; ++round) {
            for (std::size_t k = 0; k < names.size(); ++k) {
                std::string name = names[k];
                const std::uint32_t id = f.builder.intern_target_slot(name, hash);
                if (round == 0) {
                    EXPECT_EQ(id, k) << "a new name gets the next number: " << k;
                    ids.push_back(id);
                } else {
                    EXPECT_EQ(id, ids[k]) << "a known name keeps its number: " << k;
                }
            }
            // Enough further names to grow the table past its first size.
            for (int extra = 0; extra < 80; ++extra) {
                std::string name = head + "x" + std::to_string(extra);
                EXPECT_EQ(f.builder.intern_target_slot(name, hash), names.size() + extra);
            }
        }
        ASSERT_EQ(f.builder.target_names.size(), names.size() + 80);
        for (std::size_t k = 0; k < names.size(); ++k) EXPECT_EQ(f.builder.target_names[k], names[k]);
    }
}

}  // namespace

namespace {

struct GraphCase {
    const char* name;
    std::size_t cells;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;
    std::uint64_t reached;
};

void PrintTo(const GraphCase& c, std::ostream* out) { *out << c.name; }

class LayoutBuilderEdges : public testing::TestWithParam<GraphCase> {};

TEST_P(LayoutBuilderEdges, WalkReachesExactlyTheCellsOutsideCycles) {
    const GraphCase& c = GetParam();
    std::vector<std::uint64_t> all(c.cells);
    for (std::uint64_t i = 0; i < c.cells; ++i) all[i] = i;
    // Edges given out of cell order, repeated edges counted each time.
    CellEdges edges(c.cells);
    edges.collect(all, c.edges.size(), [&](std::uint64_t cell, auto&& edge) {
        for (const auto& [from, to] : c.edges)
            if (from == cell) edge(to);
    });
    EXPECT_EQ(edges.targets.size(), c.edges.size());
    EXPECT_EQ(edges.acyclic_count(all), c.reached);
}

const GraphCase graphs[] = {
    {"no edges", 4, {}, 4},
    {"a chain placed backwards", 5, {{4, 3}, {3, 2}, {2, 1}, {1, 0}}, 5},
    {"a diamond with a doubled edge", 4, {{0, 1}, {0, 2}, {1, 3}, {2, 3}, {2, 3}}, 4},
    {"a cell that places itself", 3, {{0, 1}, {1, 1}, {2, 0}}, 2},
    {"a cycle below an acyclic top", 5, {{0, 1}, {1, 2}, {2, 3}, {3, 1}, {0, 4}}, 2},
    {"a cycle apart from the rest", 6, {{4, 5}, {5, 4}, {0, 1}, {1, 2}}, 4},
};

INSTANTIATE_TEST_SUITE_P(Graphs, LayoutBuilderEdges, testing::ValuesIn(graphs),
                         [](const testing::TestParamInfo<GraphCase>& info) { return "graph" + std::to_string(info.index); });

}  // namespace

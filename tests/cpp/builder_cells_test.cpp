// Cells made ahead on other threads and taken by the builder in file order: names, renames of
// duplicates and the cell tables come out as when each cell is begun on the reader's thread.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "builder_fixture.h"
#include "config_guard.h"
#include "core/hierarchy/component.h"
#include "core/technology/technology.h"
#include "layout/builder/compact_builder.h"

namespace {

using namespace zolt;
using namespace zolt::layout;

struct Fixture : zolt::test::BuilderFixture {
    explicit Fixture(std::shared_ptr<Technology> technology = nullptr) : BuilderFixture(std::move(technology)) {}
};

// How each cell reaches the builder.
enum class Made {
    Begun,    // begin_cell on the reader's thread
    Ahead,    // prepare_cell on another thread
    Null,     // begin_prepared_cell without a token
    Named,    // prepare_named_cell on another thread, begun with that name
    Placeholder,  // prepare_named_cell with a stand-in name, begun the usual way with the real one
};

struct CellsCase {
    const char* label;
    std::vector<std::string> names;
    // Names a cell of the build took before the cells arrive.
    std::vector<std::string> used;
    // Placements that name targets before their cells arrive (placed by the first cell).
    std::vector<std::string> targets_first;
};

std::ostream& operator<<(std::ostream& out, const CellsCase& c) { return out << c.label; }

std::vector<std::string> many_names() {
    // 6000 cells: every seventh repeats an earlier name, every eleventh is named as the rename
    // of an earlier one will be, and some are empty.
    std::vector<std::string> names;
    std::uint64_t state = 12345;
    for (std::size_t i = 0; i < 6000; ++i) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        const std::size_t pick = static_cast<std::size_t>(state >> 33) % (names.size() + 1);
        if (i % 7 == 3 && !names.empty())
            names.push_back(names[pick % names.size()]);
        else if (i % 11 == 5 && !names.empty())
            names.push_back(names[pick % names.size()] + "_DUPLICATE_" + std::to_string(1 + pick % 3));
        else if (i % 997 == 0)
            names.push_back(std::string());
        else
            names.push_back("cell_" + std::to_string(i) + (i % 5 == 0 ? std::string(40, 'x') : std::string()));
    }
    return names;
}

std::vector<CellsCase> cells_cases() {
    return {
        {"duplicates", {"A", "A", "A", "B", "A"}, {}, {}},
        {"named like a later rename", {"A_DUPLICATE_1", "A", "A", "A_DUPLICATE_2", "A"}, {}, {}},
        {"rename of a rename", {"A", "A", "A_DUPLICATE_1", "A_DUPLICATE_1"}, {}, {}},
        {"empty names", {"", "", "X", "", "_DUPLICATE_1"}, {}, {}},
        {"taken by the build", {"B", "B", "C", "B_DUPLICATE_1"}, {"B", "C_DUPLICATE_1"}, {}},
        {"targets before their cells", {"TOP", "A", "B", "A"}, {}, {"A", "B", "MISSING", "A_DUPLICATE_1"}},
        {"long names", {std::string(100, 'n'), std::string(100, 'n'), std::string(99, 'n')}, {}, {}},
        {"thousands", many_names(), {"cell_12", "cell_40" + std::string(40, 'x')}, {"cell_3", "cell_5"}},
    };
}

// Each delivery in turn, by the cell's position, so that every case mixes all of them.
Made made_for(std::size_t i, std::size_t offset) {
    static const Made order[] = {Made::Ahead, Made::Named, Made::Begun, Made::Ahead,
                                 Made::Null,  Made::Named, Made::Placeholder, Made::Named};
    return order[(i + offset) % (sizeof order / sizeof order[0])];
}

void place_targets(Fixture& f, const std::vector<std::string>& targets) {
    for (const std::string& name : targets) {
        Placement p;
        p.cell = 0;
        p.target = name;
        ASSERT_TRUE(f.builder.add_placement(p));
    }
}

void expect_same_tables(const CompactZoltBuilder& one, const CompactZoltBuilder& ahead) {
    ASSERT_EQ(one.cells.size(), ahead.cells.size());
    for (std::size_t i = 0; i < one.cells.size(); ++i) {
        const CompactCell& a = one.cells[i];
        const CompactCell& b = ahead.cells[i];
        ASSERT_EQ(a.name, b.name) << i;
        ASSERT_EQ(a.unique_name, b.unique_name) << i;
        ASSERT_EQ(b.component->name, b.unique_name) << i;
        ASSERT_EQ(b.component->technology, a.component->technology) << i;
    }
    EXPECT_EQ(one.cell_by_name, ahead.cell_by_name);
    EXPECT_EQ(one.cell_by_unique_name, ahead.cell_by_unique_name);
    EXPECT_EQ(one.duplicate_counts, ahead.duplicate_counts);
    EXPECT_EQ(one.target_names, ahead.target_names);
}

class PreparedCellsTest : public ::testing::TestWithParam<CellsCase> {};

TEST_P(PreparedCellsTest, TakenInOrderAsIfBegunOneByOne) {
    const CellsCase& c = GetParam();
    auto technology = std::make_shared<Technology>();
    // Each offset gives each cell another delivery.
    for (std::size_t offset = 0; offset < 8; ++offset) {
        Fixture one(technology), ahead(technology);
        for (Fixture* f : {&one, &ahead})
            for (const std::string& name : c.used) f->builder.used_cell_names.insert(name);
        ahead.builder.expect_cells(c.names.size());
        std::vector<std::shared_ptr<void>> made(c.names.size());
        std::vector<Made> how(c.names.size());
        for (std::size_t i = 0; i < c.names.size(); ++i) how[i] = made_for(i, offset);
        // Made on another thread, as a reader's workers make them.
        std::thread worker([&] {
            for (std::size_t i = 0; i < c.names.size(); ++i) {
                if (how[i] == Made::Ahead) made[i] = ahead.builder.prepare_cell();
                if (how[i] == Made::Named) made[i] = ahead.builder.prepare_named_cell(c.names[i]);
                if (how[i] == Made::Placeholder) made[i] = ahead.builder.prepare_named_cell("?" + c.names[i]);
            }
        });
        worker.join();
        for (std::size_t i = 0; i < c.names.size(); ++i) {
            ASSERT_EQ(one.builder.begin_cell(c.names[i]), i);
            std::uint64_t handle = 0;
            if (how[i] == Made::Begun) {
                handle = ahead.builder.begin_cell(c.names[i]);
            } else {
                const std::shared_ptr<Component> component = CompactZoltBuilder::prepared_component(made[i]);
                handle = how[i] == Made::Named ? ahead.builder.begin_named_cell(c.names[i], made[i])
                                               : ahead.builder.begin_prepared_cell(c.names[i], made[i]);
                EXPECT_FALSE(made[i]);
                // The cell's component is the one made ahead (drafts fill it there).
                if (component) {
                    EXPECT_EQ(ahead.builder.cells[handle].component, component);
                }
            }
            ASSERT_EQ(handle, i);
            if (i == 0) {
                place_targets(one, c.targets_first);
                place_targets(ahead, c.targets_first);
            }
        }
        expect_same_tables(one.builder, ahead.builder);
        // Names the cells took are taken; what follows them is renamed as it would have been.
        for (const CompactCell& cell : ahead.builder.cells) EXPECT_TRUE(ahead.builder.cell_name_used(cell.unique_name));
        one.builder.begin_cell(c.names.front());
        std::shared_ptr<void> late = ahead.builder.prepare_cell();
        ahead.builder.begin_prepared_cell(c.names.front(), late);
        EXPECT_EQ(one.builder.cells.back().unique_name, ahead.builder.cells.back().unique_name);
        // A duplicate named ahead is renamed where it is taken.
        one.builder.begin_cell(c.names.back());
        std::shared_ptr<void> named = ahead.builder.prepare_named_cell(c.names.back());
        ahead.builder.begin_named_cell(c.names.back(), named);
        EXPECT_EQ(one.builder.cells.back().unique_name, ahead.builder.cells.back().unique_name);
        EXPECT_EQ(ahead.builder.cells.back().component->name, ahead.builder.cells.back().unique_name);
        EXPECT_NE(ahead.builder.cells.back().unique_name, c.names.back());
        // A rename afterwards works from the same tables.
        const std::unordered_map<std::string, std::string> renames{{c.names.front(), "R"}, {"R", c.names.back()}};
        one.builder.rename_cells(renames);
        ahead.builder.rename_cells(renames);
        expect_same_tables(one.builder, ahead.builder);
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << "offset " << offset;
            return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PreparedCellsTest, ::testing::ValuesIn(cells_cases()));

// A cell made ahead and dropped untaken (a read that fails) frees what it made; taken, it lives
// as long as the cell's component.
TEST(BuilderCells, TokensDroppedUntakenAreFreed) {
    Fixture f;
    std::weak_ptr<void> watched;
    {
        std::shared_ptr<void> made = f.builder.prepare_cell();
        watched = made;
        auto draft = f.builder.make_cell_draft(made);
    }
    EXPECT_TRUE(watched.expired());
    std::shared_ptr<void> made = f.builder.prepare_cell();
    watched = made;
    f.builder.begin_prepared_cell("A", made);
    EXPECT_FALSE(watched.expired());
    std::shared_ptr<Component> component = f.builder.cells[0].component;
    f.builder.cells.clear();
    EXPECT_FALSE(watched.expired());
    component.reset();
    EXPECT_TRUE(watched.expired());
}

// Whether a draft fills the cell made ahead itself, so that a reader may leave its add_draft out.
TEST(BuilderCells, DraftsSayWhetherTheyFillTheCellMadeAhead) {
    Fixture f;
    std::shared_ptr<void> made = f.builder.prepare_cell();
    std::shared_ptr<void> none;
    auto into = f.builder.make_cell_draft(made);
    auto own = f.builder.make_cell_draft(none);
    auto plain = f.builder.make_draft();
    ASSERT_TRUE(into && own && plain);
    EXPECT_TRUE(into->fills_cell());
    EXPECT_FALSE(own->fills_cell());
    EXPECT_FALSE(plain->fills_cell());
    std::vector<IntVector> points{{0, 0}, {100, 0}, {100, 100}};
    std::shared_ptr<void> polygon = f.builder.prepare_polygon(false, Layer{1, 0}, points, {});
    ASSERT_TRUE(f.builder.draft_polygon(*into, polygon));
    const std::uint64_t x = f.builder.begin_prepared_cell("X", made);
    // Not added: the cell holds the draft's polygon all the same.
    ASSERT_EQ(f.builder.cells[x].component->structures.size(), 1u);
    EXPECT_EQ(f.builder.cells[x].component->structures.begin()->second.size(), 1u);
    f.builder.add_draft(x, *into);
    EXPECT_EQ(f.builder.cells[x].component->structures.begin()->second.size(), 1u);
}

}  // namespace

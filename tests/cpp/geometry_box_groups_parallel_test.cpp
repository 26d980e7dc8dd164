// Groups of touching boxes found on a pool: the groups one thread finds, for any count of threads.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/base/task_pool.h"
#include "core/geometry/box_groups_parallel.h"

namespace zolt {
namespace {

using Boxes = std::vector<std::array<long, 4>>;

// A jittered lattice of boxes of random sizes, many meeting their neighbours (mt19937_64's
// stream is fixed by the standard; the draws are reduced by hand).
Boxes lattice(std::size_t n, long pitch, long largest, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    auto draw = [&](long below) { return static_cast<long>(random() % static_cast<std::uint64_t>(below)); };
    const std::size_t side = static_cast<std::size_t>(std::sqrt(static_cast<double>(n))) + 1;
    Boxes boxes;
    for (std::size_t i = 0; i < n; i++) {
        const long x = static_cast<long>(i % side) * pitch + draw(pitch / 2), y = static_cast<long>(i / side) * pitch;
        boxes.push_back({x, y, x + 1 + draw(largest), y + 1 + draw(largest)});
    }
    return boxes;
}

// A row of unit boxes each meeting the next only along its side: one group however the row is
// cut into strips.
Boxes touching_row(std::size_t n) {
    Boxes boxes;
    for (std::size_t i = 0; i < n; i++) boxes.push_back({static_cast<long>(i), 0, static_cast<long>(i) + 1, 1});
    return boxes;
}

// Boxes apart in rows, and one wide box across the first row: every strip holds it.
Boxes rows_with_a_bar(std::size_t n) {
    Boxes boxes;
    for (std::size_t i = 0; i < n; i++)
        boxes.push_back({static_cast<long>(i % 200) * 10, static_cast<long>(i / 200) * 10,
                         static_cast<long>(i % 200) * 10 + 5, static_cast<long>(i / 200) * 10 + 5});
    boxes.push_back({-5, 2, 2005, 3});
    return boxes;
}

struct Layout {
    std::string name;
    Boxes boxes;
};

TEST(TouchingBoxGroupsOnPool, GivesTheGroupsOfOneThread) {
    const std::vector<Layout> layouts = {
        {"sparse lattice", lattice(20000, 10, 8, 1)},
        {"dense lattice", lattice(30000, 10, 25, 2)},
        {"identical boxes", Boxes(10000, {3, 3, 7, 7})},
        {"row touching at sides", touching_row(12000)},
        {"rows and a bar", rows_with_a_bar(16000)},
        {"below the pooled size", lattice(500, 10, 12, 3)},
    };
    for (const Layout& layout : layouts) {
        const Boxes& boxes = layout.boxes;
        auto box_of = [&boxes](std::size_t i) { return boxes[i]; };
        const auto alone = touching_box_groups<long>(boxes.size(), box_of);
        for (unsigned threads : {1u, 2u, 5u, 8u}) {
            TaskPool pool(threads);
            EXPECT_EQ(touching_box_groups_on<long>(&pool, boxes.size(), box_of), alone)
                << layout.name << ", " << threads << " threads";
        }
        EXPECT_EQ(touching_box_groups_on<long>(nullptr, boxes.size(), box_of), alone) << layout.name;
    }
}

TEST(TouchingBoxGroupsOnPool, JoinsAcrossStripsAndKeepsTheOrder) {
    TaskPool pool(4);
    const Boxes row = touching_row(12000);
    const auto groups = touching_box_groups_on<long>(&pool, row.size(), [&](std::size_t i) { return row[i]; });
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups.front().size(), row.size());
    // The bar joins its row's boxes; the other rows' boxes stay apart, groups in the order of
    // their smallest member.
    const Boxes bars = rows_with_a_bar(16000);
    const auto rows = touching_box_groups_on<long>(&pool, bars.size(), [&](std::size_t i) { return bars[i]; });
    ASSERT_EQ(rows.size(), 16000u - 200u + 1u);
    EXPECT_EQ(rows.front().size(), 201u);
    EXPECT_EQ(rows.front().back(), 16000u);
    EXPECT_EQ(rows[1], std::vector<std::size_t>{200});
}

}  // namespace
}  // namespace zolt

// Circles put into drafts on another thread: a draft takes exactly the circles that add_circle
// takes without a word, and the cell that gets the draft holds what the calls one by one give
// it; whatever fails or warns is left to add_circle, which then says it.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "builder_fixture.h"
#include "core/hierarchy/component.h"
#include "layout/builder/compact_builder.h"

namespace {

using namespace zolt;
using namespace zolt::layout;

struct CircleCase {
    const char* name;
    // The file's unit in internal units: numerator / denominator.
    long numerator, denominator;
    std::int64_t x, y, radius;
    std::uint32_t layer;
};

std::ostream& operator<<(std::ostream& out, const CircleCase& c) { return out << c.name; }

constexpr std::int64_t far = std::int64_t{1} << 61;

class CircleDraftTest : public ::testing::TestWithParam<CircleCase> {};

TEST_P(CircleDraftTest, TakesWhatAddCircleTakesSilently) {
    const CircleCase c = GetParam();
    zolt::test::BuilderFixture one, drafted;
    // Layer 9 is left out of the import.
    for (auto* f : {&one, &drafted}) {
        f->layers = {{1, 0}, {2, 0}};
        f->builder.set_scale(Rational{BigInt(c.numerator), BigInt(c.denominator)});
        f->builder.begin_cell("X");
    }
    auto properties = std::make_shared<Properties>();
    properties->data["n"].push_back(PropertyValue(std::string("v")));
    // A circle of each layer before the one of the case, so that the draft adds after them.
    for (auto* f : {&one, &drafted})
        for (std::uint32_t layer : {1u, 2u})
            ASSERT_TRUE(f->builder.add_circle(0, {layer, 0}, 40 * c.denominator, 40 * c.denominator,
                                              20 * c.denominator, single_repetition(), nullptr, 0));
    const bool usual = one.builder.add_circle(0, {c.layer, 0}, c.x, c.y, c.radius, single_repetition(), properties, 0);
    const bool silent = usual && one.builder.warnings.empty() && one.error.level == ErrorHandler::ok_level;

    auto into = drafted.builder.make_draft();
    ASSERT_NE(into, nullptr);
    bool taken = false;
    std::thread worker(
        [&] { taken = drafted.builder.draft_circle(*into, {c.layer, 0}, c.x, c.y, c.radius, properties); });
    worker.join();
    EXPECT_EQ(taken, silent);
    // Nothing is said on the draft's thread.
    EXPECT_EQ(drafted.error.level, ErrorHandler::ok_level);
    EXPECT_TRUE(drafted.builder.warnings.empty());
    if (taken) {
        drafted.builder.add_draft(0, *into);
    } else {
        EXPECT_TRUE(into->empty());
        EXPECT_EQ(drafted.builder.add_circle(0, {c.layer, 0}, c.x, c.y, c.radius, single_repetition(), properties, 0),
                  usual);
    }
    EXPECT_EQ(drafted.error.message, one.error.message);
    EXPECT_EQ(drafted.builder.warnings, one.builder.warnings);
    EXPECT_TRUE(*drafted.builder.cells[0].component == *one.builder.cells[0].component);
    if (silent && c.layer != 9) {
        // The case's circle, with its properties, after the one made before on its layer.
        for (auto* f : {&one, &drafted}) {
            const auto& kept = f->builder.cells[0].component->structures.at({c.layer, 0});
            ASSERT_EQ(kept.size(), 2u);
            EXPECT_EQ(kept.front()->properties, nullptr);
            EXPECT_EQ(kept.back()->properties, properties);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Circles, CircleDraftTest,
    ::testing::Values(CircleCase{"plain", 1, 1, 100, -50, 30, 1}, CircleCase{"scaled", 5, 1, 7, 9, 3, 2},
                      CircleCase{"filtered_layer", 1, 1, 0, 0, 5, 9},
                      CircleCase{"negative_radius", 1, 1, 0, 0, -4, 1},
                      CircleCase{"zero_radius", 1, 1, 0, 0, 0, 2},
                      CircleCase{"radius_lost_to_the_unit", 1, 100000, 0, 0, 3, 1},
                      CircleCase{"radius_out_of_range_once_scaled", 8, 1, 0, 0, far, 1},
                      CircleCase{"centre_out_of_range_once_scaled", 8, 1, far, 0, 2, 2},
                      CircleCase{"bounds_past_the_range", 1, 1, INT64_MAX - 10, 0, 20, 1},
                      CircleCase{"odd_unit", 1, 3, 301, 299, 30, 2}),
    [](const ::testing::TestParamInfo<CircleCase>& info) { return std::string(info.param.name); });

}  // namespace

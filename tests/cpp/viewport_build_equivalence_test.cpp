// Shortcuts of the scene builder give what the exact arithmetic gives.
#include <gtest/gtest.h>

#include <vector>

#include "core/base/config.h"
#include "layout/compact_builder.h"
#include "viewport/viewport_builder.h"

namespace {

using namespace zolt;

TEST(ViewportBuildEquivalence, NearlyWholeUnitScalesAsExactRationalArithmetic) {
    // GDSII units are base-16 reals, so a 1 nm unit arrives as a ratio just off 100.
    const layout::BigInt d = layout::BigInt(1) << 40;
    const std::vector<layout::BigInt> numerators = {100 * d + 3, 100 * d - 5, 100 * d, 7 * d + 1};
    for (const layout::BigInt& n : numerators) {
        layout::Rational scale;
        scale.numerator = n;
        scale.denominator = d;
        const layout::BigInt q = (2 * n + d) / (2 * d);
        const layout::BigInt r = abs(layout::BigInt(n - q * d));
        const std::int64_t bound = r == 0 ? 1000000000000000L : static_cast<std::int64_t>((d - 1) / (2 * r));
        std::vector<IntVector> points;
        for (std::int64_t v : {std::int64_t{0}, std::int64_t{1}, bound - 1, bound, bound + 1, bound + 12345,
                               3 * bound + 1, 50 * bound})
            points.push_back({v, -v});
        ErrorHandler error;
        ViewportSceneBuilder builder(nullptr, std::nullopt, error);
        ASSERT_TRUE(builder.set_scale(scale));
        const std::uint64_t cell = builder.begin_cell("A");
        std::vector<IntVector> given = points;
        ASSERT_TRUE(builder.add_label(cell, Layer{1, 0}, given, "t", 0, 0.0, 1.0, false, layout::Repetition{},
                                      nullptr, 0));
        ASSERT_EQ(builder.cells[cell].labels.size(), points.size());
        for (std::size_t k = 0; k < points.size(); ++k) {
            std::int64_t x = 0, y = 0;
            ErrorHandler exact;
            ASSERT_TRUE(layout::scale_exact(points[k].x, scale, layout::int64_min, layout::int64_max, x, exact, ""));
            ASSERT_TRUE(layout::scale_exact(points[k].y, scale, layout::int64_min, layout::int64_max, y, exact, ""));
            EXPECT_EQ(builder.cells[cell].labels[k].record.origin[0], x) << points[k].x;
            EXPECT_EQ(builder.cells[cell].labels[k].record.origin[1], y) << points[k].y;
        }
    }
}

}  // namespace

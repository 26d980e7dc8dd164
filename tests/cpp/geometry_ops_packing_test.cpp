// Rectangle packing: free-rectangle bookkeeping, the placement rules and the growing bin.
#include <gtest/gtest.h>

#include "core/geometry/packing.h"

using namespace zolt;

TEST(RectanglePacker, FreeListCoversTheRestOfTheBin) {
    RectanglePacker packer(10, 10, false);
    place_rectangle(packer, {0, 0, 4, 3});
    // The maximal free rectangles right of and above the placed one.
    ASSERT_EQ(packer.free.size(), 2u);
    std::int64_t area = 0;
    for (const auto& f : packer.free) area += f.width * f.height;
    EXPECT_EQ(area, 6 * 10 + 10 * 7);
    EXPECT_EQ(packer.used.size(), 1u);
}

TEST(RectanglePacker, RulesChooseTheirCorner) {
    // A 10 x 10 bin with a 6 x 6 square used: free strips 10 x 4 on top and 4 x 10 on the right.
    // A 4 x 3 fits both; only the long-side rule prefers the top strip, and the area rule
    // breaks its tie by the short side.
    struct Case {
        int method;
        std::int64_t x, y;
    } cases[] = {{PackBottomLeft, 6, 0}, {PackBestShortSideFit, 6, 0}, {PackBestAreaFit, 6, 0},
                 {PackContactPoint, 6, 0}, {PackBestLongSideFit, 0, 6}};
    for (const auto& c : cases) {
        RectanglePacker packer(10, 10, false);
        place_rectangle(packer, {0, 0, 6, 6});
        PackRect r = insert_rectangle(packer, 4, 3, c.method);
        EXPECT_EQ(r.x, c.x) << c.method;
        EXPECT_EQ(r.y, c.y) << c.method;
        EXPECT_EQ(r.width, 4);
        EXPECT_EQ(r.height, 3);
    }
    // Nothing fits: a zero rectangle and the worst scores.
    RectanglePacker packer(10, 10, false);
    PackScore score{};
    PackRect r = score_rectangle(packer, 11, 1, PackBottomLeft, score);
    EXPECT_EQ(r.height, 0);
    EXPECT_EQ(score.primary, std::numeric_limits<std::int64_t>::max());
}

TEST(RectanglePacker, ContactAndIntervals) {
    EXPECT_EQ(common_interval_length(0, 10, 5, 20), 5);
    EXPECT_EQ(common_interval_length(0, 10, 11, 20), 0);
    EXPECT_EQ(common_interval_length(0, 10, 10, 20), 0);
    RectanglePacker packer(10, 10, false);
    place_rectangle(packer, {0, 0, 4, 4});
    // Against the bin's bottom edge (4) and the used square's right side (4).
    EXPECT_EQ(contact_point_score(packer, 4, 0, 4, 4), 8);
}

TEST(PackRectangles, HugeSizesDoNotOverflow) {
    const std::int64_t big = std::int64_t(1) << 61;
    ErrorHandler error;
    auto placed = pack_rectangles({{big, big}, {big, big}}, PackBestAreaFit, 0, 0, 1.0, 1.1, false, false, error);
    EXPECT_TRUE(error.ok());
    EXPECT_EQ(placed.size(), 2u);
}

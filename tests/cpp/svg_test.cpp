// The SVG document: view box, stroke widths scaled by the drawing and by the caller's
// scale, and the extra style, definitions and body inserted unchanged.
#include <gtest/gtest.h>

#include "core/geometry/svg.h"

using namespace zolt;

// For a 10 by 5 drawing the margin is 0.5 on every side, a twentieth of the width; the height
// alone would give 0.25. With y turned over, the box starts at -(5 + 0.5) = -5.5.
TEST(SvgViewBox, MarginAndTurnedY) {
    SvgViewBox vb = svg_view_box({{0, 0}, {10, 5}});
    EXPECT_DOUBLE_EQ(vb.x, -0.5);
    EXPECT_DOUBLE_EQ(vb.y, -5.5);
    EXPECT_DOUBLE_EQ(vb.width, 11);
    EXPECT_DOUBLE_EQ(vb.height, 6);
    // A single point has no extent to take a margin from, so the box stays empty and only y
    // changes sign.
    SvgViewBox point = svg_view_box({{2, 3}, {2, 3}});
    EXPECT_EQ(point.width, 0);
    EXPECT_EQ(point.height, 0);
    EXPECT_EQ(point.y, -3);
}

// Comparing the whole text pins the order of rules and symbols as well as the number format. The
// body's group flips y so that it points up, and the label rule flips text back upright.
TEST(SvgDocument, ExactText) {
    const std::string doc = svg_document("<b/>", {{0, 0}, {10, 5}}, "", "", 1.0);
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
        "height=\"10.000000rem\" viewBox=\"-0.500000 -5.500000 11.000000 6.000000\">"
        "<style>"
        "path{fill:#535e59;fill-opacity:0.094;stroke:#535e59;stroke-width:0.060000;}"
        "rect{fill:#535e59;fill-opacity:0.094;stroke:#535e59;stroke-width:0.060000;}"
        "circle{fill:#535e59;fill-opacity:0.094;stroke:#535e59;stroke-width:0.060000;}"
        "ellipse{fill:#535e59;fill-opacity:0.094;stroke:#535e59;stroke-width:0.060000;}"
        ".reference{fill:none;stroke:#221f20;stroke-width:0.042000;}"
        ".label{transform:scale(1,-1);fill:#221f20;font-weight:bold;font-size:0.480000px;}"
        ".terminal{fill:none;stroke:#805080;stroke-width:0.060000;}"
        ".dashed{stroke-dasharray:0.300000,0.180000;}"
        ".port{fill:none;stroke:#805080;stroke-width:0.120000;}"
        ".virtual-connection{fill:none;stroke:#907090;stroke-width:0.090000;}"
        "</style><defs>"
        "<path id=\"port-symbol\" class=\"port\" d=\"M 0,-0.240000 L 0.360000,0 0,0.240000\" />"
        "<path id=\"ref-port-symbol\" class=\"port\" style=\"stroke-opacity:0.33;\" "
        "d=\"M 0,-0.180000 C 0.240000,-0.180000 0.240000,0.180000 0,0.180000\" />"
        "<circle id=\"port-bend-symbol\" style=\"stroke-width:0;stroke:none;fill:#805080;\" cx=\"0\" "
        "cy=\"0\" r=\"0.108000\" />"
        "<circle id=\"connection-symbol\" style=\"stroke-width:0;stroke:none;fill:#907090;\" cx=\"0\" "
        "cy=\"0\" r=\"0.126000\" />"
        "</defs><g transform=\"scale(1 -1)\"><b/></g></svg>";
    EXPECT_EQ(doc, expected);
}

TEST(SvgDocument, ScaleAndInsertions) {
    const std::string doc =
        svg_document("<x a=\"&\"/>", {{0, 0}, {10, 5}}, ".s{}", "<g id=\"d\"/>", 2.0);
    EXPECT_NE(doc.find("height=\"20.000000rem\""), std::string::npos);
    // Doubling the scale halves the stroke, 0.06 to 0.03, while the height doubles from 10 to 20.
    EXPECT_NE(doc.find("path{fill:#535e59;fill-opacity:0.094;stroke:#535e59;stroke-width:0.030000;}"),
              std::string::npos);
    // The extra style comes after the built-in rules, so at equal specificity it overrides them.
    EXPECT_NE(doc.find(";}.s{}</style><defs>"), std::string::npos);
    EXPECT_NE(doc.find("r=\"0.063000\" /><g id=\"d\"/></defs>"), std::string::npos);
    // The bare ampersand shows that the body is not escaped; callers must pass valid markup.
    EXPECT_NE(doc.find("<g transform=\"scale(1 -1)\"><x a=\"&\"/></g></svg>"), std::string::npos);
    const std::string empty = svg_document("", {{0, 0}, {10, 5}}, "", "", 1.0);
    EXPECT_NE(empty.find(";}</style><defs>"), std::string::npos);
    EXPECT_NE(empty.find("\" /></defs>"), std::string::npos);
}

TEST(SvgAppendNumber, FixedSixDigitsAnyMagnitude) {
    std::string out;
    // The value rounds to zero but keeps its minus sign.
    svg_append_number(out, -0.0000004);
    EXPECT_EQ(out, "-0.000000");
    // The function appends, so the earlier text has to go before the length is measured.
    out.clear();
    svg_append_number(out, 1e300);
    // 1e300 has 301 digits before the point, followed by the point and six decimals.
    EXPECT_EQ(out.size(), 301u + 7u);
}

/*
 * Feeds GDSII streams, built record by record in memory, to read_gds and compares what comes out
 * with what the bytes say. Every test goes through read(), which joins a RecordingSink and an
 * ErrorHandler in one Run; the sink stores the reader's events, and the test then inspects them
 * together with the warnings, the library properties and the error message. The tests cover files
 * that must be accepted, faults whose message must match to the byte offset, and a small file cut
 * at each length and flipped at each bit.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config_guard.h"
#include "layout_test_bytes.h"
#include "layout/gds/gds_reader.h"
#include "layout/gds/gds_records.h"

namespace {

using namespace zolt;
using namespace zolt::layout;
using namespace zolt::test;

// A boundary on layer 1, datatype 0, with the extra records placed between DATATYPE and XY. The
// points are written as given, so a closed polygon has to repeat its first point: a triangle takes
// four pairs, and three pairs make the open triangle of the fault table.
Bytes boundary(std::initializer_list<long> xy, const Bytes& extra = {}) {
    return cat({rec(GdsBoundary, GdsNoData), rec(GdsLayer, GdsInt16, i16({1})), rec(GdsDatatype, GdsInt16, i16({0})),
                extra, rec(GdsXy, GdsInt32, i32(xy)), rec(GdsEndel, GdsNoData)});
}

// Records every event as it arrives.
class RecordingSink : public detail::EventSink {
public:
    // One element of whatever kind, with defaults for what that kind does not carry. The add
    // methods fill it with braced lists that go by position, so a field moved or inserted among
    // the first ten would shift the values of a path, which sets kind to end in this order.
    struct Element {
        std::string kind;
        std::uint64_t cell;
        bool is_box = false;
        Layer layer;
        std::vector<IntVector> points;
        std::int64_t width = 0;
        bool width_scales = true;
        // The path type for a path and the text anchor for a label; it stays 0 for a polygon.
        std::int32_t type = 0;
        std::int64_t begin = 0, end = 0;
        std::string text;
        double rotation = 0, magnification = 1;
        bool reflection = false;
        std::shared_ptr<Properties> properties;
        // Set for polygons alone; the path and label methods leave their last argument unnamed and
        // this at 0.
        std::uint64_t source = 0;
    };
    std::vector<Rational> scales;
    std::vector<std::string> cells;
    std::vector<Element> elements;
    std::vector<Placement> placements;
    bool refuse = false;

    bool set_scale(const Rational& s) override {
        scales.push_back(s);
        return true;
    }
    std::uint64_t begin_cell(std::string name) override {
        cells.push_back(std::move(name));
        // The index of the cell just added, so the first one gets 1 - 1 = 0.
        return cells.size() - 1;
    }
    bool add_polygon(std::uint64_t c, bool box, Layer layer, std::vector<IntVector>& points, const Repetition&,
                     const std::shared_ptr<Properties>& p, std::uint64_t source) override {
        elements.push_back({"polygon", c, box, layer, points});
        elements.back().properties = p;
        elements.back().source = source;
        // The sink writes its reason before it returns false, and the reader then puts the file,
        // record and offset in front of that text. The element has been recorded by this point
        // even when it is refused.
        if (refuse) ErrorHandler_->error("refused here");
        return !refuse;
    }
    bool add_circle(std::uint64_t, Layer, std::int64_t, std::int64_t, std::int64_t, const Repetition&,
                    const std::shared_ptr<Properties>&, std::uint64_t) override {
        return false;
    }
    // The parameter scales_ says whether the width scales; the underscore keeps it apart from the
    // member scales, which holds the factors given to set_scale.
    bool add_path(std::uint64_t c, Layer layer, std::vector<IntVector>& points, std::int64_t width, bool scales_,
                  std::int32_t type, std::int64_t b, std::int64_t e, const Repetition&,
                  const std::shared_ptr<Properties>& p, std::uint64_t) override {
        Element el{"path", c, false, layer, points, width, scales_, type, b, e};
        el.properties = p;
        elements.push_back(el);
        return true;
    }
    bool add_label(std::uint64_t c, Layer layer, std::vector<IntVector>& points, std::string text, std::int32_t anchor,
                   double rotation, double magnification, bool reflection, const Repetition&,
                   const std::shared_ptr<Properties>& p, std::uint64_t) override {
        Element el{"label", c, false, layer, points};
        el.type = anchor;
        el.text = std::move(text);
        el.rotation = rotation;
        el.magnification = magnification;
        el.reflection = reflection;
        el.properties = p;
        elements.push_back(el);
        return true;
    }
    bool add_placement(Placement& placement) override {
        // Copied, not moved, so the reader's own object is left as it was.
        placements.push_back(placement);
        return true;
    }
    void set_cell_properties(std::uint64_t, std::shared_ptr<Properties>&&) override {}
    void rename_cells(const std::unordered_map<std::string, std::string>&) override {}
    // Has to be the same handler that read_gds is given, or the reason for a refusal would not
    // reach the message under test. It is null until read() sets it and is used only when refuse
    // is true.
    ErrorHandler* ErrorHandler_ = nullptr;
};

// The sink holds a pointer to the error member beside it, so a Run must stay at one address: a
// copied or moved Run would have a sink that still points into the old one. This is why read()
// hands it out through a unique_ptr, whose own moves leave the object in place.
struct Run {
    RecordingSink sink;
    ErrorHandler error;
    std::shared_ptr<Properties> library;
    bool ok = false;
};

// Both sink settings have to be made before read_gds runs, since events arrive during the call.
// The name t.gds is what the expected messages begin with. The input lives only as long as this
// call; what the tests look at later is held by the Run.
std::unique_ptr<Run> read(const Bytes& bytes, bool refuse = false) {
    auto run = std::make_unique<Run>();
    run->sink.refuse = refuse;
    run->sink.ErrorHandler_ = &run->error;
    BytesInput input(bytes);
    run->ok = read_gds(input, "t.gds", run->library, run->sink, run->error);
    return run;
}

// The message after "t.gds: ".
std::string message_of(const Run& run) { return run.error.message; }

TEST(GdsReader, EmptyLibraryGivesOneScaleAndEmptyProperties) {
    ConfigGuard guard;
    auto run = read(gds_file({}));
    ASSERT_TRUE(run->ok) << run->error.message;
    ASSERT_EQ(run->sink.scales.size(), 1u);
    // 1e-9 m as the nearest GDSII real is within 2^-52 of 100 internal units: no grid warning.
    EXPECT_NEAR(run->sink.scales[0].to_double(), 100.0, 1e-12);
    EXPECT_TRUE(run->sink.warnings.empty());
    // The library gets a properties object even when it has no properties, unlike an element,
    // whose pointer stays null in that case.
    ASSERT_TRUE(run->library);
    EXPECT_TRUE(run->library->data.empty());
    EXPECT_TRUE(run->sink.cells.empty());
}

TEST(GdsReader, GridWarningForUnitsFinerThanTheGrid) {
    ConfigGuard guard;
    // One part in 10000000000 of a metre is a tenth of the unit in the test above, so it comes to
    // 10 internal units where that one came to 100. The read still succeeds; the mismatch with the
    // grid only adds a warning.
    auto run = read(gds_file({}, units_record({1, 10000000000})));
    ASSERT_TRUE(run->ok);
    ASSERT_EQ(run->sink.warnings.size(), 1u);
    EXPECT_EQ(run->sink.warnings[0],
              "current config.grid does not exactly support the GDSII database unit; polygon vertices are snapped "
              "to config.grid");
}

TEST(GdsReader, ElementsReachTheSinkAsDelivered) {
    ConfigGuard guard;
    // One element of each kind that carries coordinates itself, in an order the checks below rely
    // on: boundary, box, path, text and node become elements 0 to 4.
    const Bytes body = cat({
        boundary({0, 0, 10, 0, 10, 10, 0, 0}),
        // BOX with five points
        rec(GdsBox, GdsNoData),
        rec(GdsLayer, GdsInt16, i16({2})),
        rec(GdsBoxtype, GdsInt16, i16({3})),
        rec(GdsXy, GdsInt32, i32({0, 0, 5, 0, 5, 5, 0, 5, 0, 0})),
        rec(GdsEndel, GdsNoData),
        // PATH with absolute width and explicit extensions, XY split over two records
        rec(GdsPath, GdsNoData),
        rec(GdsLayer, GdsInt32, i32({70000})),
        rec(GdsDatatype, GdsInt16, i16({1})),
        rec(GdsPathtype, GdsInt16, i16({PathExtended})),
        rec(GdsWidth, GdsInt32, i32({-500})),
        rec(GdsBgnextn, GdsInt32, i32({25})),
        rec(GdsEndextn, GdsInt32, i32({-5})),
        rec(GdsXy, GdsInt32, i32({0, 0})),
        rec(GdsXy, GdsInt32, i32({100, 0})),
        rec(GdsEndel, GdsNoData),
        // TEXT anchored SE, reflected, magnified and rotated
        rec(GdsText, GdsNoData),
        rec(GdsLayer, GdsInt16, i16({5})),
        rec(GdsTexttype, GdsInt16, i16({6})),
        rec(GdsPresentation, GdsBitArray, i16({0x000a})),
        rec(GdsStrans, GdsBitArray, i16({gds_strans_reflection})),
        rec(GdsMag, GdsReal8, real({2, 1})),
        rec(GdsAngle, GdsReal8, real({-90, 1})),
        rec(GdsXy, GdsInt32, i32({3, 4})),
        rec(GdsString, GdsAscii, str("hey")),
        rec(GdsEndel, GdsNoData),
        // NODE: a label without text
        rec(GdsNode, GdsNoData),
        rec(GdsLayer, GdsInt16, i16({7})),
        rec(GdsNodetype, GdsInt16, i16({1})),
        rec(GdsXy, GdsInt32, i32({1, 1, 2, 2})),
        rec(GdsEndel, GdsNoData),
    });
    auto run = read(gds_file(gds_cell("TOP", body)));
    ASSERT_TRUE(run->ok) << run->error.message;
    ASSERT_EQ(run->sink.cells, std::vector<std::string>{"TOP"});
    const auto& e = run->sink.elements;
    ASSERT_EQ(e.size(), 5u);
    // The file has four points; the last repeats the first and is dropped once it has shown that
    // the polygon is closed. The box goes from five points to four in the same way.
    EXPECT_EQ(e[0].points.size(), 3u);
    EXPECT_FALSE(e[0].is_box);
    EXPECT_TRUE(e[1].is_box);
    EXPECT_EQ(e[1].points.size(), 4u);
    // BOXTYPE takes the place of the datatype in the layer pair, as NODETYPE does for the node
    // below.
    EXPECT_EQ(e[1].layer, (Layer{2, 3}));
    EXPECT_EQ(e[2].kind, "path");
    // 70000 does not fit in 16 bits, so this also shows that a LAYER record with a 4-byte integer
    // is read in full.
    EXPECT_EQ(e[2].layer, (Layer{70000, 1}));
    // A negative WIDTH marks an absolute width: -500 arrives as the size 500 together with a flag
    // saying that it does not scale. The extensions, in contrast, keep their sign, so -5 stays -5.
    EXPECT_EQ(e[2].width, 500);
    EXPECT_FALSE(e[2].width_scales);
    EXPECT_EQ(e[2].type, 4);
    EXPECT_EQ(e[2].begin, 25);
    EXPECT_EQ(e[2].end, -5);
    // The two XY records, one pair each, are joined into one sequence. This works because they are
    // adjacent; the fault table has a case with property records in between.
    EXPECT_EQ(e[2].points, (std::vector<IntVector>{{0, 0}, {100, 0}}));
    EXPECT_EQ(e[3].text, "hey");
    // The anchor is the PRESENTATION value unchanged: 0x000a is 10, which is vertical position 2
    // times 4 plus horizontal position 2, the bottom right.
    EXPECT_EQ(e[3].type, 10);
    EXPECT_TRUE(e[3].reflection);
    EXPECT_EQ(e[3].magnification, 2.0);
    EXPECT_EQ(e[3].rotation, -90.0);
    EXPECT_EQ(e[4].text, "");
    EXPECT_EQ(e[4].points.size(), 2u);
    EXPECT_EQ(e[4].layer, (Layer{7, 1}));
}

TEST(GdsReader, PlacementsAndArrays) {
    const Bytes body = cat({
        rec(GdsSref, GdsNoData),
        rec(GdsSname, GdsAscii, str("A")),
        rec(GdsXy, GdsInt32, i32({5, -5})),
        rec(GdsEndel, GdsNoData),
        rec(GdsAref, GdsNoData),
        rec(GdsSname, GdsAscii, str("B")),
        rec(GdsStrans, GdsBitArray, i16({0})),
        rec(GdsAngle, GdsReal8, real({90, 1})),
        rec(GdsColrow, GdsInt16, i16({4, 3})),
        rec(GdsXy, GdsInt32, i32({0, 0, 400, 0, 0, 300})),
        rec(GdsEndel, GdsNoData),
    });
    auto run = read(gds_file(gds_cell("TOP", body)));
    ASSERT_TRUE(run->ok) << run->error.message;
    ASSERT_EQ(run->sink.placements.size(), 2u);
    const Placement& s = run->sink.placements[0];
    EXPECT_EQ(s.target, "A");
    EXPECT_EQ(s.origin, (IntVector{5, -5}));
    EXPECT_EQ(s.repetition.kind, 0u);
    EXPECT_EQ(s.record_kind, 0u);
    const Placement& a = run->sink.placements[1];
    EXPECT_EQ(a.record_kind, 1u);
    EXPECT_EQ(a.repetition.kind, 1u);
    // The steps are the whole distances from the origin to the far column and row points, not the
    // pitch. The division is left to the divisors, here 400 / 4 = 100 and 300 / 3 = 100, so a
    // distance that does not divide evenly loses nothing.
    EXPECT_EQ(a.repetition.column_step, (IntVector{400, 0}));
    EXPECT_EQ(a.repetition.row_step, (IntVector{0, 300}));
    EXPECT_EQ(a.repetition.step_divisors[0], 4u);
    EXPECT_EQ(a.repetition.step_divisors[1], 3u);
    // Counts quarter turns, so 90 degrees is 1.
    EXPECT_EQ(a.repetition.right_angle, 1);
    EXPECT_EQ(a.rotation, 90.0);
}

TEST(GdsReader, PropertiesKeepTheLastValueOfEachAttribute) {
    const Bytes props = cat({rec(GdsPropattr, GdsInt16, i16({5})), rec(GdsPropvalue, GdsAscii, str("a")),
                             rec(GdsPropattr, GdsInt16, i16({5})), rec(GdsPropvalue, GdsAscii, str("b")),
                             rec(GdsPropattr, GdsInt16, i16({1})), rec(GdsPropvalue, GdsAscii, str("c"))});
    const Bytes body =
        cat({rec(GdsBoundary, GdsNoData), rec(GdsLayer, GdsInt16, i16({1})), rec(GdsDatatype, GdsInt16, i16({0})),
             rec(GdsXy, GdsInt32, i32({0, 0, 10, 0, 10, 10, 0, 0})), props, rec(GdsEndel, GdsNoData),
             boundary({0, 0, 1, 0, 1, 1, 0, 0})});
    auto run = read(gds_file(gds_cell("C", body)));
    ASSERT_TRUE(run->ok) << run->error.message;
    ASSERT_TRUE(run->sink.elements[0].properties);
    const PropertyList& list = run->sink.elements[0].properties->data.at(gds_property_key);
    // Three attribute and value pairs give two entries: the second value for attribute 5 replaces
    // the first. The entries come in order of attribute number, so 1 stands before 5 although the
    // file has it last.
    ASSERT_EQ(list.size(), 2u);
    const auto& first = std::get<3>(list[0]);
    const auto& second = std::get<3>(list[1]);
    EXPECT_EQ(std::get<0>(first[0]), 1);
    // The value is two characters, the letter and a NUL. The length has to be passed, because a
    // string made from the literal alone would end before the NUL.
    EXPECT_EQ(std::get<2>(first[1]), std::string("c\0", 2));
    EXPECT_EQ(std::get<0>(second[0]), 5);
    EXPECT_EQ(std::get<2>(second[1]), std::string("b\0", 2));
    EXPECT_FALSE(run->sink.elements[1].properties);
}

TEST(GdsReader, IgnoredRecordsAreTalliedInOneWarning) {
    const Bytes head = cat({rec(GdsHeader, GdsInt16, i16({gds_stream_version})),
                            rec(GdsBgnlib, GdsInt16, Bytes(gds_timestamps_size, 0)),
                            rec(GdsLibname, GdsAscii, str("L")), rec(GdsFormat, GdsInt16, i16({0})), units_record()});
    // SPACING appears at two levels, once inside the boundary and twice between elements, and the
    // tally adds them up to 3. FORMAT is counted from the library head, where it is allowed after
    // LIBNAME; before LIBNAME it is an error, as the fault table shows.
    const Bytes body =
        cat({boundary({0, 0, 1, 0, 1, 1, 0, 0},
                      cat({rec(GdsSpacing, GdsInt16, i16({0})), rec(GdsElflags, GdsBitArray, i16({0}))})),
             rec(GdsSpacing, GdsInt16, i16({0})), rec(GdsPlex, GdsInt32, i32({0}))});
    // The 100 zero bytes after ENDLIB are accepted as tape padding; a byte other than zero there
    // makes the read fail.
    auto run = read(cat({head, gds_cell("C", cat({body, rec(GdsSpacing, GdsInt16, i16({0}))})),
                         rec(GdsEndlib, GdsNoData), Bytes(100, 0)}));
    ASSERT_TRUE(run->ok) << run->error.message;
    ASSERT_EQ(run->sink.warnings.size(), 1u);
    EXPECT_EQ(run->sink.warnings[0], "ignored geometry-neutral GDSII records: SPACING=3 ELFLAGS=1 PLEX=1 FORMAT=1");
}

TEST(GdsReader, StrictFaultsTable) {
    const std::size_t head = library_head().size();
    // The offset of the first record inside the cell: BGNSTR is a 4-byte header with 24 bytes of
    // timestamps, and STRNAME is a header with the one letter padded to two bytes. Cases add the
    // sizes of the records before the faulty one, so an XY after BOUNDARY (4) and LAYER (6) lies
    // at cell_head + 10.
    const std::size_t cell_head = head + 28 + 6;  // BGNSTR + STRNAME "C"
    // A fault in a single record is reported at that record, while one that shows only when the
    // element is complete, such as an open polygon or a box with four points, is reported at the
    // record that opened the element. The zero unit and the zero magnification come in two
    // spellings each, because a GDSII real with a zero mantissa is zero whatever its exponent byte
    // says.
    struct Case {
        const char* name;
        Bytes bytes;
        std::string message;
    } cases[] = {
        {"zero user unit",
         cat({rec(GdsHeader, GdsInt16, i16({gds_stream_version})),
              rec(GdsBgnlib, GdsInt16, Bytes(gds_timestamps_size, 0)), rec(GdsLibname, GdsAscii, str("L")),
              rec(GdsUnits, GdsReal8, cat({Bytes(8, 0), real({1, 1000000000})})), rec(GdsEndlib, GdsNoData)}),
         "t.gds: UNITS record at byte 40 in library UNITS: units must be positive"},
        {"zero user unit with an exponent",
         cat({rec(GdsHeader, GdsInt16, i16({gds_stream_version})),
              rec(GdsBgnlib, GdsInt16, Bytes(gds_timestamps_size, 0)), rec(GdsLibname, GdsAscii, str("L")),
              rec(GdsUnits, GdsReal8, cat({Bytes{0x41, 0, 0, 0, 0, 0, 0, 0}, real({1, 1000000000})})),
              rec(GdsEndlib, GdsNoData)}),
         "t.gds: UNITS record at byte 40 in library UNITS: units must be positive"},
        {"format before libname",
         cat({rec(GdsHeader, GdsInt16, i16({gds_stream_version})),
              rec(GdsBgnlib, GdsInt16, Bytes(gds_timestamps_size, 0)), rec(GdsFormat, GdsInt16, i16({0}))}),
         "t.gds: FORMAT record at byte 34 in library: expected LIBNAME"},
        {"open triangle", gds_file(gds_cell("C", boundary({0, 0, 10, 0, 10, 10}))),
         "t.gds: BOUNDARY record at byte " + std::to_string(cell_head) +
             " in area element: polygon is not closed or has fewer than three vertices"},
        {"box of four",
         gds_file(gds_cell(
             "C", cat({rec(GdsBox, GdsNoData), rec(GdsLayer, GdsInt16, i16({1})), rec(GdsBoxtype, GdsInt16, i16({0})),
                       rec(GdsXy, GdsInt32, i32({0, 0, 1, 0, 1, 1, 0, 0})), rec(GdsEndel, GdsNoData)}))),
         "t.gds: BOX record at byte " + std::to_string(cell_head) + " in BOX: BOX must contain 5 points"},
        {"late xy",
         gds_file(gds_cell("C", cat({rec(GdsBoundary, GdsNoData), rec(GdsLayer, GdsInt16, i16({1})),
                                     rec(GdsDatatype, GdsInt16, i16({0})), rec(GdsXy, GdsInt32, i32({0, 0})),
                                     rec(GdsPropattr, GdsInt16, i16({1})), rec(GdsPropvalue, GdsAscii, str("v")),
                                     rec(GdsXy, GdsInt32, i32({1, 1})), rec(GdsEndel, GdsNoData)}))),
         "t.gds: XY record at byte " + std::to_string(cell_head + 4 + 6 + 6 + 12 + 6 + 6) +
             " in current element: late XY record is not adjacent to the coordinate sequence"},
        {"partial pair",
         gds_file(gds_cell("C", cat({rec(GdsBoundary, GdsNoData), rec(GdsLayer, GdsInt16, i16({1})),
                                     rec(GdsXy, GdsInt32, i32({0, 0, 1}))}))),
         "t.gds: XY record at byte " + std::to_string(cell_head + 10) +
             " in current element: XY must contain 1 to 8191 complete coordinate pairs"},
        {"pathtype 4 without end",
         gds_file(gds_cell(
             "C", cat({rec(GdsPath, GdsNoData), rec(GdsLayer, GdsInt16, i16({1})), rec(GdsDatatype, GdsInt16, i16({0})),
                       rec(GdsPathtype, GdsInt16, i16({PathExtended})), rec(GdsBgnextn, GdsInt32, i32({1})),
                       rec(GdsXy, GdsInt32, i32({0, 0, 1, 1})), rec(GdsEndel, GdsNoData)}))),
         "t.gds: PATH record at byte " + std::to_string(cell_head) +
             " in PATH: PATHTYPE 4 requires BGNEXTN and ENDEXTN"},
        {"pathtype 3", gds_file(gds_cell("C", cat({rec(GdsPath, GdsNoData), rec(GdsPathtype, GdsInt16, i16({3}))}))),
         "t.gds: PATHTYPE record at byte " + std::to_string(cell_head + 4) + " in PATH: unsupported PATHTYPE"},
        {"propattr at endel",
         gds_file(gds_cell(
             "C", cat({rec(GdsBoundary, GdsNoData), rec(GdsPropattr, GdsInt16, i16({1})), rec(GdsEndel, GdsNoData)}))),
         "t.gds: ENDEL record at byte " + std::to_string(cell_head + 10) +
             " in current element: PROPATTR is missing its PROPVALUE"},
        {"colrow zero", gds_file(gds_cell("C", cat({rec(GdsAref, GdsNoData), rec(GdsColrow, GdsInt16, i16({0, 3}))}))),
         "t.gds: COLROW record at byte " + std::to_string(cell_head + 4) +
             " in AREF: columns and rows must be positive"},
        {"presentation 3",
         gds_file(gds_cell("C", cat({rec(GdsText, GdsNoData), rec(GdsPresentation, GdsBitArray, i16({3}))}))),
         "t.gds: PRESENTATION record at byte " + std::to_string(cell_head + 4) +
             " in TEXT: invalid presentation anchor"},
        {"mag zero", gds_file(gds_cell("C", cat({rec(GdsSref, GdsNoData), rec(GdsMag, GdsReal8, Bytes(8, 0))}))),
         "t.gds: MAG record at byte " + std::to_string(cell_head + 4) +
             " in transform: magnification must be positive"},
        {"mag zero with an exponent",
         gds_file(gds_cell("C", cat({rec(GdsSref, GdsNoData),
                                     rec(GdsMag, GdsReal8, Bytes{0x41, 0, 0, 0, 0, 0, 0, 0})}))),
         "t.gds: MAG record at byte " + std::to_string(cell_head + 4) +
             " in transform: magnification must be positive"},
        {"layer 2-byte type with 4 bytes",
         gds_file(gds_cell("C", cat({rec(GdsBoundary, GdsNoData), rec(GdsLayer, GdsInt16, i16({0, 1}))}))),
         "t.gds: LAYER record at byte " + std::to_string(cell_head + 4) +
             " in current element: tag record must use a 2-byte or 4-byte integer"},
        {"layer 4-byte type with 8 bytes",
         gds_file(gds_cell("C", cat({rec(GdsBoundary, GdsNoData), rec(GdsLayer, GdsInt32, i32({0, 1}))}))),
         "t.gds: LAYER record at byte " + std::to_string(cell_head + 4) +
             " in current element: tag record must use a 2-byte or 4-byte integer"},
        {"nonzero tape fill", cat({gds_file({}), Bytes{0, 0, 7}}),
         "t.gds: HEADER record at byte " + std::to_string(head + 4 + 2) +
             " in after ENDLIB: nonzero trailing tape data"},
        {"end after ENDSTR", cat({library_head(), gds_cell("C", {})}),
         "t.gds: GDSII record header at byte " + std::to_string(head + 28 + 6 + 4) + ": truncated input"},
        {"unknown record in structure", gds_file(gds_cell("C", rec(gds_record_type_count, GdsNoData))),
         "t.gds: 0x3c record at byte " + std::to_string(cell_head) +
             " in library/cell: unexpected or geometry-bearing record"},
    };
    for (const Case& c : cases) {
        // Several cases stop right after the faulty record, without ENDEL, so the reader has to
        // report the fault when it meets that record; going on would give a different message.
        auto run = read(c.bytes);
        EXPECT_FALSE(run->ok) << c.name;
        // The whole text is compared, so a change of wording or of a byte offset in the reader has
        // to be matched in the table.
        EXPECT_EQ(message_of(*run), c.message) << c.name;
    }
}

TEST(GdsReader, AcceptedOddities) {
    ConfigGuard guard;
    // A negative angle, a TEXT with PATHTYPE 7, an absolute-magnification flag (warned), and a zero
    // ANGLE written with an exponent byte beside a magnification, as KLayout writes it.
    const Bytes body = cat({
        rec(GdsSref, GdsNoData),
        rec(GdsSname, GdsAscii, str("X")),
        rec(GdsStrans, GdsBitArray, i16({gds_strans_absolute_magnification})),
        rec(GdsAngle, GdsReal8, real({-30, 1})),
        rec(GdsXy, GdsInt32, i32({0, 0})),
        rec(GdsEndel, GdsNoData),
        rec(GdsSref, GdsNoData),
        rec(GdsSname, GdsAscii, str("X")),
        rec(GdsStrans, GdsBitArray, i16({0})),
        rec(GdsMag, GdsReal8, real({3, 1})),
        rec(GdsAngle, GdsReal8, Bytes{0x40, 0, 0, 0, 0, 0, 0, 0}),
        rec(GdsXy, GdsInt32, i32({0, 0})),
        rec(GdsEndel, GdsNoData),
        rec(GdsText, GdsNoData),
        rec(GdsLayer, GdsInt16, i16({1})),
        rec(GdsTexttype, GdsInt16, i16({0})),
        rec(GdsPathtype, GdsInt16, i16({7})),
        rec(GdsXy, GdsInt32, i32({0, 0})),
        rec(GdsString, GdsAscii, str("t")),
        rec(GdsEndel, GdsNoData),
    });
    auto run = read(gds_file(gds_cell("C", body)));
    ASSERT_TRUE(run->ok) << run->error.message;
    EXPECT_EQ(run->sink.placements[0].rotation, -30.0);
    ASSERT_EQ(run->sink.placements.size(), 2u);
    // The ANGLE here has an exponent byte but a zero mantissa, so it has to read as exactly 0, and
    // it must not disturb the magnification given just before it.
    EXPECT_EQ(run->sink.placements[1].rotation, 0.0);
    EXPECT_EQ(run->sink.placements[1].magnification, 3.0);
    // Only the absolute magnification flag warns. PATHTYPE 7 in a TEXT passes without a word,
    // although PATHTYPE 3 in a PATH is an error.
    ASSERT_EQ(run->sink.warnings.size(), 1u);
    EXPECT_EQ(run->sink.warnings[0], "absolute GDSII magnification/rotation flags were ignored");
}

TEST(GdsReader, SinkRefusalIsReportedAtTheOpeningRecord) {
    const std::size_t cell_head = library_head().size() + 28 + 6;
    auto run = read(gds_file(gds_cell("C", boundary({0, 0, 1, 0, 1, 1, 0, 0}))), true);
    EXPECT_FALSE(run->ok);
    // Only the end of the message comes from the sink. The offset is that of BOUNDARY, although
    // the sink can be asked only after the later XY record has been read.
    EXPECT_EQ(run->error.message,
              "t.gds: BOUNDARY record at byte " + std::to_string(cell_head) + " in element conversion: refused here");
}

TEST(GdsReader, TruncatedAndFlippedFilesFailCleanly) {
    ConfigGuard guard;
    const Bytes good =
        gds_file(gds_cell("C", cat({boundary({0, 0, 10, 0, 10, 10, 0, 0}), rec(GdsAref, GdsNoData),
                            rec(GdsSname, GdsAscii, str("C")), rec(GdsColrow, GdsInt16, i16({2, 2})),
                            rec(GdsXy, GdsInt32, i32({0, 0, 20, 0, 0, 20})), rec(GdsEndel, GdsNoData)})));
    // Each proper prefix has to fail, even one that ends between two records: without the last
    // four bytes the file is a whole run of records but has no ENDLIB. A cut of 0 is the empty
    // file.
    for (std::size_t cut = 0; cut < good.size(); ++cut) {
        auto run = read(Bytes(good.begin(), good.begin() + static_cast<long>(cut)));
        EXPECT_FALSE(run->ok) << cut;
        EXPECT_TRUE(run->error.failed()) << cut;
    }
    for (std::size_t i = 0; i < good.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            // A fresh copy for each bit, so that a read sees exactly one flipped bit and not those
            // of earlier rounds.
            Bytes flipped = good;
            flipped[i] ^= static_cast<std::uint8_t>(1u << bit);
            auto run = read(flipped);
            // A flipped bit does not have to make the file unreadable; one in the middle vertex of
            // the triangle just moves that point. The test therefore asks only that the result and
            // the error handler agree: a failed read has reported an error and a successful one
            // has not.
            EXPECT_EQ(run->ok, !run->error.failed()) << i << ":" << bit;
        }
    }
}

}  // namespace

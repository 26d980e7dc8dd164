/*
 * Writes small component trees to GDSII files in a scratch folder and checks the results in two
 * ways. Some tests split the file into raw records and compare types, counts and payloads, so they
 * do not depend on the reader; others load the file again and compare the objects with those
 * written. The coordinates are mostly multiples of 100 internal units, one export step, so that
 * they survive export exactly. Each test creates its ScratchFolder and ConfigGuard before it
 * writes anything.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config_guard.h"
#include "scratch_folder.h"
#include "core/geometry/polygon.h"
#include "core/geometry/rectangle.h"
#include "core/hierarchy/component.h"
#include "core/hierarchy/label.h"
#include "core/hierarchy/reference.h"
#include "core/paths/path.h"
#include "layout/gds/gds_records.h"
#include "layout/gds/gds_writer.h"
#include "layout/read_layout.h"

namespace {

using namespace zolt;
using namespace zolt::layout;
using namespace zolt::test;

// One record with its header removed: the payload starts right after the type and data type bytes.
struct Record {
    unsigned type;
    std::vector<std::uint8_t> payload;
};

// Splits a file into records by following their length fields, which include the four header
// bytes. It stops after GdsEndlib, so bytes behind the end of the library are ignored. Lengths are
// used as they stand, so this suits files from the writer, where each record is whole, and not
// arbitrary input.
std::vector<Record> records_of(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Record> out;
    for (std::size_t i = 0; i + 4 <= bytes.size();) {
        const std::size_t length = (bytes[i] << 8) | bytes[i + 1];
        out.push_back({bytes[i + 2], std::vector<std::uint8_t>(bytes.begin() + i + 4, bytes.begin() + i + length)});
        if (bytes[i + 2] == GdsEndlib) break;
        i += length;
    }
    return out;
}

std::vector<unsigned> types_of(const std::vector<Record>& records) {
    std::vector<unsigned> t;
    for (const Record& r : records) t.push_back(r.type);
    return t;
}

// The first byte is widened to unsigned before the shift, because a byte of 0x80 or more shifted
// by 24 would overflow a signed int. The final cast brings back negative values such as the width
// -5 of an unscaled path.
std::int32_t be32(const std::uint8_t* p) {
    return static_cast<std::int32_t>((std::uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3]);
}

std::shared_ptr<Component> component(const std::string& name) {
    auto c = std::make_shared<Component>();
    c->name = name;
    return c;
}

// Builds a flat ellipse, 0.3 times as high as it is wide, with the radius given in export steps.
// Points are rounded to whole steps before the factor of 100, so exporting the ring moves no
// vertex.
std::shared_ptr<Polygon> ngon(std::size_t n, long radius) {
    std::vector<IntVector> ring;
    for (std::size_t i = 0; i < n; ++i) {
        const double a = 2 * M_PI * static_cast<double>(i) / static_cast<double>(n);
        ring.emplace_back(std::lround(radius * std::cos(a)) * 100, std::lround(radius * 0.3 * std::sin(a)) * 100);
    }
    return std::make_shared<Polygon>(ring, std::vector<std::vector<IntVector>>{});
}

// A fracture limit of 0 leaves rings whole however many vertices they have; the 10000-vertex ring
// below relies on this default. Paths become polygons unless the caller asks otherwise.
bool write(const std::string& name, const std::vector<std::shared_ptr<Component>>& list, ErrorHandler& error,
           std::uint64_t fracture = 0, bool paths_to_polygons = true) {
    return layout::write_gds(name, list, paths_to_polygons, fracture, "LIB", {}, error);
}

TEST(GdsWriter, EmptyLibraryAndUnits) {
    ScratchFolder scratch;
    ConfigGuard guard;
    const std::string name = scratch.file("empty.gds");
    ErrorHandler error;
    ASSERT_TRUE(write(name, {}, error));
    const auto records = records_of(name);
    EXPECT_EQ(types_of(records), (std::vector<unsigned>{GdsHeader, GdsBgnlib, GdsLibname, GdsUnits, GdsEndlib}));
    // The payload is two reals. The first is the word that the record tests expect for 1/1000,
    // rounded last digit included.
    const std::vector<std::uint8_t> units = {0x3E, 0x41, 0x89, 0x37, 0x4B, 0xC6, 0xA7, 0xF0,
                                             0x39, 0x44, 0xB8, 0x2F, 0xA0, 0x9B, 0x5A, 0x53};
    EXPECT_EQ(records[3].payload, units);
}

// Spacing 400 by 500 is 4 by 5 export steps. An array record stores the origin and the far ends of
// both directions, so 3 columns and 2 rows give (12, 0) and (0, 10). At 90 degrees the two ends
// swap places: the repetition itself does not turn with the reference, but the record's column
// direction does. At 45 degrees the grid fits neither direction, so six single references are
// written. Zero rows write no reference and still succeed.
TEST(GdsWriter, ArraysAsArefsSrefsOrNothing) {
    ScratchFolder scratch;
    ConfigGuard guard;
    auto child = component("C");
    child->structures[{1, 0}].push_back(Rectangle::from_center({500, 500}, {1000, 1000}, 0));
    struct Case {
        double rotation;
        std::uint32_t columns, rows;
        std::vector<unsigned> kinds;
        std::vector<std::int32_t> xy;
        const char* message;
    } cases[] = {
        {0, 1, 1, {GdsSref}, {}, nullptr},
        {0, 3, 2, {GdsAref}, {0, 0, 12, 0, 0, 10}, nullptr},
        {90, 3, 2, {GdsAref}, {0, 0, 0, 10, 12, 0}, nullptr},
        {45, 3, 2, {GdsSref, GdsSref, GdsSref, GdsSref, GdsSref, GdsSref}, {}, nullptr},
        {0, 3, 0, {}, {}, nullptr},
        {0, 70000, 1, {}, {}, "GDSII array reference exceeds 65535 columns or rows"},
    };
    for (const Case& c : cases) {
        auto top = component("T");
        auto reference = std::make_shared<Reference>(child);
        reference->rotation = c.rotation;
        reference->repetition.columns = c.columns;
        reference->repetition.rows = c.rows;
        reference->repetition.spacing = {400, 500};
        top->references.push_back(reference);
        const std::string name = scratch.file("arrays.gds");
        ErrorHandler error;
        const bool ok = write(name, {top}, error);
        EXPECT_EQ(ok, c.message == nullptr) << error.message;
        if (c.message) {
            EXPECT_EQ(error.message, c.message);
            continue;
        }
        std::vector<unsigned> kinds;
        std::vector<std::int32_t> xy;
        bool in_top = false;
        for (const Record& r : records_of(name)) {
            // The name may carry a padding NUL, so only its start is compared. This keeps the
            // records of the child, which is written to the same file, out of the lists.
            if (r.type == GdsStrname) in_top = std::string(r.payload.begin(), r.payload.end()).rfind("T", 0) == 0;
            if (!in_top) continue;
            if (r.type == GdsSref || r.type == GdsAref) kinds.push_back(r.type);
            // Three points of 8 bytes mark an array's coordinates; a single reference has one
            // point and is passed over.
            if (r.type == GdsXy && r.payload.size() == 24)
                for (int k = 0; k < 6; ++k) xy.push_back(be32(r.payload.data() + 4 * k));
        }
        EXPECT_EQ(kinds, c.kinds) << c.rotation << " " << c.columns;
        if (!c.xy.empty()) {
            EXPECT_EQ(xy, c.xy);
        }
    }
    // At 30 degrees a wide array is spelled out instead of refused.
    auto top = component("T");
    auto reference = std::make_shared<Reference>(child);
    reference->rotation = 30;
    reference->repetition.columns = 70000;
    top->references.push_back(reference);
    ErrorHandler error;
    EXPECT_TRUE(write(scratch.file("wide.gds"), {top}, error)) << error.message;
}

TEST(GdsWriter, FracturingLongRingsAndHoles) {
    ScratchFolder scratch;
    ConfigGuard guard;
    auto c = component("F");
    c->structures[{1, 0}].push_back(ngon(1000, 10000));
    auto holed = std::make_shared<Polygon>(std::vector<IntVector>{{0, 0}, {3000, 0}, {3000, 3000}, {0, 3000}},
                                           std::vector<std::vector<IntVector>>{{{1000, 1000}, {2000, 1000}, {2000, 2000}, {1000, 2000}}});
    ASSERT_TRUE(holed->validate());
    c->structures[{2, 0}].push_back(holed);
    // Writes the component with the given limit and counts the elements on one layer. The layer
    // record comes before the end of its element, so the last layer seen is the right one when
    // GdsEndel arrives.
    auto count = [&](std::uint64_t limit, unsigned layer) {
        const std::string name = scratch.file("fracture.gds");
        ErrorHandler error;
        EXPECT_TRUE(write(name, {c}, error, limit)) << error.message;
        int boundaries = 0;
        unsigned current = 0;
        for (const Record& r : records_of(name)) {
            if (r.type == GdsLayer) current = (r.payload[0] << 8) | r.payload[1];
            if (r.type == GdsEndel && current == layer) ++boundaries;
        }
        return boundaries;
    };
    // A limit of 4 leaves the 1000-vertex ring whole, while 8 cuts it into more than 900 pieces.
    // The holed polygon comes out as several boundaries even at 4, because a GDSII boundary is a
    // single ring and cannot express a hole.
    EXPECT_EQ(count(4, 1), 1);
    EXPECT_GT(count(8, 1), 900);
    EXPECT_GT(count(4, 2), 2);

    // A 10000-vertex ring written whole needs two XY records.
    auto big = component("B");
    big->structures[{1, 0}].push_back(ngon(10000, 100000));
    const std::string name = scratch.file("big.gds");
    ErrorHandler error;
    ASSERT_TRUE(write(name, {big}, error)) << error.message;
    std::vector<std::size_t> xy_sizes;
    for (const Record& r : records_of(name))
        if (r.type == GdsXy) xy_sizes.push_back(r.payload.size() / 8);
    // The ring is closed by repeating its first point, so 10001 points are stored: 8191 fill the
    // first record and 1810 remain for the second.
    EXPECT_EQ(xy_sizes, (std::vector<std::size_t>{8191, 1810}));
}

// The width of 500 is 5 export steps, and a path whose profile does not scale stores it as -5.
// Equal caps map to one path type: both round, both flush, or both extended by half the width.
// Other extensions are written as explicit lengths, so 0.2 of the width gives 1 step at the
// beginning and 0 at the end. One round and one flat cap fit no path type, and -1 in the table
// means that such a path must come out as a boundary.
TEST(GdsWriter, PathsAsPathElements) {
    ScratchFolder scratch;
    ConfigGuard guard;
    struct Case {
        std::array<double, 2> caps;
        std::array<bool, 2> round;
        bool scale_profile;
        int pathtype;
        std::int32_t width;
    } cases[] = {
        {{0, 0}, {true, true}, true, PathRound, 5},
        {{0.5, 0.5}, {false, false}, true, PathHalfWidth, 5},
        {{0, 0}, {false, false}, false, PathFlush, -5},
        {{0.2, 0.0}, {false, false}, true, PathExtended, 5},
        {{0, 0}, {true, false}, true, -1, 0},
    };
    for (const Case& c : cases) {
        auto path = std::make_shared<Path>(IntVector{0, 0}, 500, 0, c.caps, c.round, c.scale_profile);
        ErrorHandler error;
        // Without bevelled joins: a polyline of more than two vertices with a join limit is an outline.
        path->segment({{10000, 0}, {10000, 5000}}, false, false, 0, 10000, -1.0, nullptr, nullptr, error);
        ASSERT_TRUE(error.ok()) << error.message;
        auto comp = component("P");
        comp->structures[{1, 0}].push_back(path);
        const std::string name = scratch.file("paths.gds");
        // The false turns off the conversion of paths to polygons; with the helper's default every
        // case would be an outline.
        ASSERT_TRUE(write(name, {comp}, error, 0, false)) << error.message;
        const auto records = records_of(name);
        const auto t = types_of(records);
        if (c.pathtype < 0) {
            EXPECT_EQ(std::count(t.begin(), t.end(), unsigned{GdsPath}), 0);
            EXPECT_EQ(std::count(t.begin(), t.end(), unsigned{GdsBoundary}), 1);
            // An outline is no longer a path in the file, so there is nothing to compare on
            // reading back.
            continue;
        }
        ASSERT_EQ(std::count(t.begin(), t.end(), unsigned{GdsPath}), 1);
        for (const Record& r : records) {
            if (r.type == GdsPathtype) {
                EXPECT_EQ((r.payload[0] << 8) | r.payload[1], c.pathtype);
            }
            if (r.type == GdsWidth) {
                EXPECT_EQ(be32(r.payload.data()), c.width);
            }
            if (r.type == GdsBgnextn) {
                EXPECT_EQ(be32(r.payload.data()), 1);
            }
            if (r.type == GdsEndextn) {
                EXPECT_EQ(be32(r.payload.data()), 0);
            }
        }
        // And they come back as the same paths.
        std::shared_ptr<Properties> library;
        const auto loaded = load_layout(name, library, nullptr, {}, {}, false, "", error);
        ASSERT_TRUE(error.ok()) << error.message;
        const auto& structure = *loaded.at("P")->structures.at({1, 0})[0];
        // The kind must be settled before the cast below, and a mismatch has to end the test here.
        ASSERT_EQ(structure.kind, PathKind);
        const auto& back = static_cast<const Path&>(structure);
        // The width returns as positive 500 even when -5 was stored; the sign comes back as the
        // scale_profile flag instead.
        EXPECT_EQ(back.end_width, 500);
        EXPECT_EQ(back.scale_profile, c.scale_profile);
        EXPECT_EQ(back.round_caps, c.round);
        // The extension was stored as a length of 1 step and is divided by the width again on
        // loading, hence a tolerance instead of equality.
        EXPECT_NEAR(back.cap_extensions[0], c.caps[0], 1e-12);
    }
}

TEST(GdsWriter, RoundTripKeepsContentAndProperties) {
    ScratchFolder scratch;
    ConfigGuard guard;
    auto child = component("CHILD");
    auto rect = Rectangle::from_center({500, 500}, {1000, 1000}, 0);
    rect->properties = std::make_shared<Properties>();
    rect->properties->add_gds_property(5, "five");
    child->structures[{1, 0}].push_back(rect);
    child->labels[{3, 2}].push_back(std::make_shared<Label>("txt", IntVector{100, -200}, 10, 90.0, 2.0, true));
    auto top = component("TOP");
    auto array = std::make_shared<Reference>(child);
    array->origin = {1000, 2000};
    array->repetition = {4, 3, {3000, 4000}};
    array->properties = std::make_shared<Properties>();
    array->properties->add_gds_property(9, "nine");
    top->references.push_back(array);
    auto turned = std::make_shared<Reference>(child);
    turned->rotation = 270;
    turned->scaling = 1.5;
    turned->x_reflection = true;
    top->references.push_back(turned);
    const std::string name = scratch.file("round.gds");
    ErrorHandler error;
    // Only the top component is passed. The child is reached through the references, and the count
    // of two loaded components below confirms that it was written once although two references use
    // it.
    ASSERT_TRUE(write(name, {top}, error)) << error.message;
    std::shared_ptr<Properties> library;
    const auto loaded = load_layout(name, library, nullptr, {}, {}, false, "", error);
    ASSERT_TRUE(error.ok()) << error.message;
    ASSERT_EQ(loaded.size(), 2u);
    const auto& c = *loaded.at("CHILD");
    const auto& back_rect = static_cast<const Rectangle&>(*c.structures.at({1, 0})[0]);
    EXPECT_EQ(back_rect.center, rect->center);
    EXPECT_EQ(back_rect.size, rect->size);
    const auto& value = std::get<3>(back_rect.properties->data.at(gds_property_key)[0]);
    // The value in memory ends with a NUL, which makes five characters. The writer strips it, and
    // "five" has even length and needs no padding, so the reader side has to supply it again.
    EXPECT_EQ(std::get<2>(value[1]), std::string("five\0", 5));
    const auto& label = *c.labels.at({3, 2})[0];
    EXPECT_EQ(label.text, "txt");
    EXPECT_EQ(label.origin, (IntVector{100, -200}));
    EXPECT_EQ(label.anchor, 10);
    // 90, 2, 270 and 1.5 all have short exact forms in base 16, so rotations and scalings can be
    // compared for equality.
    EXPECT_EQ(label.rotation, 90.0);
    EXPECT_EQ(label.scaling, 2.0);
    EXPECT_TRUE(label.x_reflection);
    const auto& refs = loaded.at("TOP")->references;
    ASSERT_EQ(refs.size(), 2u);
    EXPECT_EQ(refs[0]->origin, array->origin);
    // The array comes back as one 4 by 3 repetition, not as twelve references, so its single set
    // of properties stays attached to it.
    EXPECT_EQ(refs[0]->repetition.columns, 4u);
    EXPECT_EQ(refs[0]->repetition.rows, 3u);
    EXPECT_EQ(refs[0]->repetition.spacing, array->repetition.spacing);
    EXPECT_TRUE(refs[0]->properties && refs[0]->properties->data.count(gds_property_key));
    EXPECT_EQ(refs[1]->rotation, 270.0);
    EXPECT_EQ(refs[1]->scaling, 1.5);
    EXPECT_TRUE(refs[1]->x_reflection);
    // Compares pointers: the reference must share the loaded component object itself, not hold an
    // equal copy.
    EXPECT_EQ(refs[0]->component, loaded.at("CHILD"));
}

TEST(GdsWriter, FailureKeepsThePreviousFile) {
    ScratchFolder scratch;
    ConfigGuard guard;
    const std::string name = scratch.file("keep.gds");
    auto good = component("G");
    good->structures[{1, 0}].push_back(Rectangle::from_center({500, 500}, {1000, 1000}, 0));
    ErrorHandler error;
    ASSERT_TRUE(write(name, {good}, error));
    const auto before = records_of(name);
    auto bad = component("B");
    bad->structures[{1, 0}].push_back(Rectangle::from_center({0, 0}, {1000, 1000}, 0));
    // 300000000000 internal units are 3000000000 export steps, beyond the 32-bit limit of
    // 2147483647. The rectangle before it is in range, so the component is not bad from its first
    // shape on.
    bad->structures[{1, 0}].push_back(Rectangle::from_center({300000000000, 0}, {1000, 1000}, 0));
    ErrorHandler failed;
    EXPECT_FALSE(write(name, {bad}, failed));
    EXPECT_EQ(failed.message, "GDSII coordinate exceeds the 32-bit coordinate range");
    // The failed write used the same file name, yet the earlier records must still be there: the
    // target may be replaced only once a write has succeeded.
    EXPECT_EQ(types_of(records_of(name)), types_of(before));
    // No temporary file of the failed write is left beside the kept one.
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(scratch.path()))
        entries.push_back(entry.path().filename().string());
    EXPECT_EQ(entries, std::vector<std::string>{"keep.gds"});
    ErrorHandler unwritable;
    // The folder does not exist, so the good component fails on opening the file. The message must
    // carry the path and the system's own reason.
    EXPECT_FALSE(write("/nonexistent/dir/x.gds", {good}, unwritable));
    EXPECT_EQ(unwritable.message, "layout file /nonexistent/dir/x.gds at byte 0: No such file or directory");
}

}  // namespace

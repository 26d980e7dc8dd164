// Native-file bodies of rectangles, circles and polygons.
#include <gtest/gtest.h>

#include "core/geometry/circle.h"
#include "core/geometry/polygon.h"
#include "core/geometry/rectangle.h"
#include "store/qlf_stream.h"
#include "store/structure_qlf.h"

namespace {

using zolt::ErrorHandler;
using zolt::QlfStream;

// The body bytes of one record, written alone in memory without properties locations.
std::string body_of(const std::shared_ptr<zolt::BaseType>& object) {
    ErrorHandler error;
    std::string bytes = zolt::serialize_object_to_bytes(object, false, false, error);
    EXPECT_TRUE(error.ok()) << error.message;
    // The first record starts at byte 26, behind ten opening bytes and two eight-byte fields, the
    // same prefix the hand-built files below append. A failed write returning fewer bytes makes
    // substr throw, which ends the test instead of comparing rubbish.
    return bytes.substr(26);
}

// Writes one object, closes the writer and reads the object back from a copy of its bytes. Closing
// comes before bytes() is taken, so the reader sees a finished file. One handler serves both
// directions, so the message a caller prints may come from either half.
template <class T>
std::shared_ptr<T> round_trip(const std::shared_ptr<T>& object, ErrorHandler& error) {
    QlfStream writer(error);
    std::uint64_t location = writer.write_object(object, true, error);
    writer.close(error);
    QlfStream reader(std::make_shared<const std::string>(writer.bytes()), error);
    return reader.read_object<T>(location, true, "Structure", error);
}

TEST(QlfStructure, RectangleBodies) {
    auto plain = zolt::Rectangle::from_center({-100, 200}, {300, 500}, 0.0);
    // Ten bytes: the type byte 0x0C, two for each of the four coordinates and a final zero that
    // stands for no rotation. The sign sits in the lowest bit of a number: -100 begins with 0x89
    // here, while 100 begins with 0x88 in the circle below.
    EXPECT_EQ(body_of(plain), std::string("\x0C\x89\x01\x90\x04\x98\x07\xA8\x0D\x00", 10));
    auto turned = zolt::Rectangle::from_center({0, 0}, {300, 500}, 30.0);
    std::string body = body_of(turned);
    // Type byte, centre and size, rotation flag, then the angle as an eight-byte double. The zeros
    // of the centre take one byte each and 300 and 500 two each, so 1 + 1 + 2 + 2 makes the 6, and
    // the flag lands at index 7.
    ASSERT_EQ(body.size(), 1u + 6 + 1 + 8);
    EXPECT_EQ(body[7], 1);

    ErrorHandler error;
    turned->ensure_properties().data["a"] = {zolt::PropertyValue(std::string("b"))};
    auto back = round_trip(turned, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_TRUE(zolt::rectangles_equal(*back, *turned));
    EXPECT_EQ(back->rotation, 30.0);
    ASSERT_TRUE(back->properties);
    EXPECT_EQ(*back->properties, *turned->properties);
    // A rectangle that was never given properties must come back with a null pointer, not with an
    // empty set.
    EXPECT_FALSE(plain->properties);
    auto plain_back = round_trip(plain, error);
    ASSERT_TRUE(plain_back);
    EXPECT_FALSE(plain_back->properties);
}

// The file is assembled by hand so that the stored size is negative. With the sign in the lowest
// bit, 0x03 is -1 and 0x05 is -2, and the reader has to yield 1 and 2.
TEST(QlfStructure, NegativeStoredSizeReadsAsMagnitude) {
    std::string file("ZENKQLF\0\x07\x00", 10);
    file.append(16, '\0');
    file += std::string("\x0C\x00\x00\x00\x03\x05\x00", 7);  // size (-1, -2)
    std::uint64_t index = file.size();
    file += std::string("\x00\x00\x01\x1A\x0C\x00\x00", 7);
    // Filled in last, because the field at byte 10 holds the size of the whole file, index
    // included: 26 + 7 + 7 = 40, low byte first.
    for (int i = 0; i < 8; ++i) file[10 + i] = static_cast<char>((file.size() >> (8 * i)) & 0xFF);
    // The index starts at 26 + 7 = 33, which fits in one byte; the rest of the field stays zero
    // from the append above.
    file[18] = static_cast<char>(index);
    ErrorHandler error;
    QlfStream reader(std::make_shared<const std::string>(file), error);
    auto rectangle = reader.read_object<zolt::Rectangle>(26, true, "Rectangle", error);
    ASSERT_TRUE(rectangle) << error.message;
    EXPECT_EQ(rectangle->size.x, 1);
    EXPECT_EQ(rectangle->size.y, 2);
}

TEST(QlfStructure, CircleBodies) {
    auto simple = std::make_shared<zolt::Circle>(zolt::IntVector{500, 500}, zolt::IntVector{0, 0},
                                                 zolt::IntVector{100, 0}, std::array<double, 2>{0, 0}, 0.0, 0);
    // The second byte is a set of flags. With no inner radius, sector, rotation or evaluation
    // count it is zero and none of those fields is written, leaving just the centre and the two
    // radii.
    EXPECT_EQ(body_of(simple), std::string("\x0D\x00\x88\x01\x00\xA8\x0D\xA8\x0D", 9));

    auto full = std::make_shared<zolt::Circle>(zolt::IntVector{500, 300}, zolt::IntVector{200, 100},
                                               zolt::IntVector{-100, 0}, std::array<double, 2>{30, 10}, 15.0, 64);
    std::string body = body_of(full);
    // All four optional groups differ from their defaults, so the four low flag bits are set.
    EXPECT_EQ(body[1], 0x0F);
    ErrorHandler error;
    auto back = round_trip(full, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_EQ(back->radius.x, 500);
    EXPECT_EQ(back->inner_radius.y, 100);
    EXPECT_EQ(back->center.x, -100);
    // The sector was given as 30, 10 and reads back in ascending order. The check does not depend
    // on which step between construction and reading orders it.
    EXPECT_EQ(back->sector[0], 10.0);
    EXPECT_EQ(back->sector[1], 30.0);
    EXPECT_EQ(back->rotation, 15.0);
    EXPECT_EQ(back->min_evals, 64u);
    EXPECT_TRUE(zolt::structure_equal(*back, *full));
}

TEST(QlfStructure, PolygonBodies) {
    auto square = std::make_shared<zolt::Polygon>(
        std::vector<zolt::IntVector>{{0, 0}, {100, 0}, {100, 100}, {0, 100}},
        std::vector<std::vector<zolt::IntVector>>{});
    // count 4, deltas (0,0) (100,0) (0,100) (-100,0), no holes
    EXPECT_EQ(body_of(square),
              std::string("\x0E\x04\x00\x00\x88\x01\x00\x00\x88\x01\x89\x01\x00\x00", 14));

    // The outline runs counterclockwise and the hole clockwise, with steps of up to 200000.
    // Vertices are compared in order, so a reader that changed the starting point or the direction
    // would fail.
    auto holed = std::make_shared<zolt::Polygon>(
        std::vector<zolt::IntVector>{{-100000, -100000}, {100000, -100000}, {100000, 100000}, {-100000, 100000}},
        std::vector<std::vector<zolt::IntVector>>{{{-100, -100}, {-100, 100}, {100, 100}, {100, -100}}});
    ErrorHandler error;
    auto back = round_trip(holed, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_EQ(back->vertices, holed->vertices);
    EXPECT_EQ(back->holes, holed->holes);
}

TEST(QlfStructure, StructureDispatchAndHostileCounts) {
    ErrorHandler error;
    std::vector<std::shared_ptr<zolt::Structure>> shapes = {
        zolt::Rectangle::from_center({0, 0}, {100, 100}, 0.0),
        std::make_shared<zolt::Circle>(zolt::IntVector{100, 100}, zolt::IntVector{0, 0}, zolt::IntVector{0, 0},
                                       std::array<double, 2>{0, 0}, 0.0, 0),
        std::make_shared<zolt::Polygon>(std::vector<zolt::IntVector>{{0, 0}, {100, 0}, {0, 100}},
                                        std::vector<std::vector<zolt::IntVector>>{}),
    };
    QlfStream writer(error);
    std::vector<std::uint64_t> locations;
    for (const auto& s : shapes) locations.push_back(writer.write_object(s, true, error));
    writer.close(error);
    QlfStream reader(std::make_shared<const std::string>(writer.bytes()), error);
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        // Asking for the base type leaves the choice of concrete class to the record itself; kind
        // shows that the right one was built.
        auto back = reader.read_object<zolt::Structure>(locations[i], true, "Structure", error);
        ASSERT_TRUE(back) << error.message;
        EXPECT_EQ(back->kind, shapes[i]->kind);
        EXPECT_TRUE(zolt::structure_equal(*back, *shapes[i]));
    }

    // A polygon declaring 2^40 points in a few bytes: refused before reserving anything.
    std::string file("ZENKQLF\0\x07\x00", 10);
    file.append(16, '\0');
    file += std::string("\x0E\x00\xF8\x00\x00\x00\x00\x01", 8);
    std::uint64_t index = file.size();
    file += std::string("\x00\x00\x01\x1A\x0E\x00\x00", 7);
    for (int i = 0; i < 8; ++i) file[10 + i] = static_cast<char>((file.size() >> (8 * i)) & 0xFF);
    file[18] = static_cast<char>(index);
    ErrorHandler e3;
    QlfStream hostile(std::make_shared<const std::string>(file), e3);
    // Opening succeeds, so the refusal that follows comes from the record and not from the header
    // or the index. A separate handler keeps the two apart.
    ASSERT_TRUE(e3.ok()) << e3.message;
    EXPECT_FALSE(hostile.read_object<zolt::Polygon>(26, true, "Polygon", e3));
    EXPECT_EQ(e3.message, "Unable to read Polygon at 0x1a: truncated or corrupted qlf stream.");
}

TEST(QlfStructure, ReadStructureRefusesOtherTypes) {
    auto bag = std::make_shared<zolt::Properties>();
    bag->data["k"] = {};
    ErrorHandler error;
    QlfStream writer(error);
    std::uint64_t location = writer.write_object(bag, true, error);
    writer.close(error);
    QlfStream reader(std::make_shared<const std::string>(writer.bytes()), error);
    reader.reader().seek(location);
    EXPECT_FALSE(zolt::read_structure_qlf(reader, error));
    EXPECT_EQ(error.message, "Expected structure type, found 'Properties'.");
    // The refusal puts the reader back on the record, so a caller can still read it as something
    // else.
    EXPECT_EQ(reader.reader().position(), location);
}

// A record of another type where a typed read expects one: refused unread with the header
// check's message; the failed location then reads as self-referencing. A location already
// read as another type is refused with the same message.
TEST(QlfStructure, TypedReadRefusesRecordsOfAnotherType) {
    auto bag = std::make_shared<zolt::Properties>();
    bag->data["k"] = {};
    auto circle = std::make_shared<zolt::Circle>(zolt::IntVector{100, 100}, zolt::IntVector{0, 0},
                                                 zolt::IntVector{0, 0}, std::array<double, 2>{0, 0}, 0.0, 0);
    ErrorHandler error;
    QlfStream writer(error);
    std::uint64_t bag_at = writer.write_object(bag, true, error);
    std::uint64_t circle_at = writer.write_object(circle, true, error);
    writer.close(error);
    auto bytes = std::make_shared<const std::string>(writer.bytes());

    using Read = bool (*)(QlfStream&, std::uint64_t, ErrorHandler&);
    struct Case {
        Read read;
        bool at_circle;
        std::string message;
    };
    // In the second case the number 0 found is within the limit of 1, so the refusal must rest on
    // the type alone.
    const Case cases[] = {
        {[](QlfStream& f, std::uint64_t at, ErrorHandler& e) { return !!f.read_object<zolt::Rectangle>(at, true, "R", e); },
         true, "Expected type 'Rectangle <= 0' , found 'Circle == 0'."},
        {[](QlfStream& f, std::uint64_t at, ErrorHandler& e) { return !!f.read_object<zolt::Properties>(at, true, "P", e); },
         true, "Expected type 'Properties <= 1' , found 'Circle == 0'."},
        {[](QlfStream& f, std::uint64_t at, ErrorHandler& e) { return !!f.read_object<zolt::Circle>(at, true, "C", e); },
         false, "Expected type 'Circle <= 0' , found 'Properties == 1'."},
        {[](QlfStream& f, std::uint64_t at, ErrorHandler& e) { return !!f.read_object<zolt::Structure>(at, true, "S", e); },
         false, "Expected structure type, found 'Properties'."},
    };
    for (const Case& c : cases) {
        // Each case needs its own reader, since a failed read leaves its location marked.
        ErrorHandler e;
        QlfStream reader(bytes, e);
        ASSERT_TRUE(e.ok()) << e.message;
        std::uint64_t at = c.at_circle ? circle_at : bag_at;
        EXPECT_FALSE(c.read(reader, at, e)) << c.message;
        EXPECT_EQ(e.message, c.message);
        ErrorHandler again;
        // The base type names no particular record, so this failure comes from the mark left by
        // the first read, not from a type mismatch.
        EXPECT_FALSE(reader.read_object<zolt::BaseType>(at, true, "Object", again));
        EXPECT_NE(again.message.find("is self-referencing. Invalid file."), std::string::npos) << c.message;
    }

    ErrorHandler e;
    QlfStream reader(bytes, e);
    // Here the first read succeeds. A later request for the wrong type is refused without marking
    // the location, so the request for the base type still gets the circle.
    ASSERT_TRUE(reader.read_object<zolt::Circle>(circle_at, true, "Circle", e)) << e.message;
    EXPECT_FALSE(reader.read_object<zolt::Polygon>(circle_at, true, "Polygon", e));
    EXPECT_EQ(e.message, "Expected type 'Polygon <= 0' , found 'Circle == 0'.");
    EXPECT_TRUE(reader.read_object<zolt::Structure>(circle_at, true, "Structure", e));
}

}  // namespace

/*
 * Writes structures as JSON or MessagePack and reads them back, checking the body text, the values
 * restored and the errors for malformed input. Some tests send whole documents through a Store on
 * an in-memory stream; others hand a parsed body straight to a reader, using the store and error
 * handler of a ReadContext. In those direct calls an exception from the reader reaches the test
 * itself, while loading through the store leaves the outcome in the handler. Since a recorded
 * error stays in its handler, the loops over encodings, bodies and angles make a new one for each
 * pass.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "core/geometry/circle.h"
#include "core/base/config.h"
#include "core/geometry/polygon.h"
#include "core/base/properties.h"
#include "core/geometry/rectangle.h"
#include "store/store.h"

namespace {

using json = nlohmann::json;
using zolt::ErrorHandler;
using zolt::IntVector;
using zolt::Store;

// The stream is shared, so a test can still take the written bytes from its own pointer after the
// store is gone.
std::shared_ptr<std::stringstream> memory(const std::string& bytes = {}) {
    return std::make_shared<std::stringstream>(bytes, std::ios::in | std::ios::out | std::ios::binary);
}

// A read-mode store over an empty document, for calling readers directly.
struct ReadContext {
    // Must stay declared before the store: members are initialised in declaration order, and the
    // store's constructor is handed this handler. Destruction runs in reverse, so the handler also
    // outlives the store.
    ErrorHandler error;
    Store store{memory(R"({"config":{},"data":{},"properties":null,"top_content":[],"type":1})"),
                zolt::store_read_mode, true, error};
};

// Adds the objects as top-level content and loads them all again. Callers index the result by the
// order they passed in. One handler serves both halves, so a single check afterwards covers
// writing and reading.
std::vector<std::shared_ptr<zolt::BaseType>> round_trip(const std::vector<std::shared_ptr<zolt::BaseType>>& objects,
                                                        bool use_json, ErrorHandler& error) {
    auto stream = memory();
    {
        Store store(stream, zolt::store_write_mode, use_json, error);
        for (const auto& object : objects) zolt::store_add_object(store, object, true, error);
        store.write(error);
    }
    // Reading from a new stream over the same bytes starts at the beginning, wherever the writer
    // left its own position.
    Store store(memory(stream->str()), zolt::store_read_mode, use_json, error);
    return zolt::store_load_any(store, error);
}

TEST(StoreStructure, RectangleBody) {
    auto rectangle = zolt::Rectangle::from_center(IntVector{10, -20}, IntVector{300, 400}, 30.0);
    ErrorHandler error;
    ReadContext context;
    // The text can be compared exactly because the json type keeps object keys sorted. Coordinates
    // print as integers, while the rotation prints as 30.0 because it is a real number.
    EXPECT_EQ(zolt::rectangle_to_json(context.store, rectangle, error).dump(),
              R"({"center":[10,-20],"properties":null,"rotation":30.0,"size":[300,400],"type":12,"type_version":"0.0"})");
}

TEST(StoreStructure, ShapesRoundTripInBothEncodings) {
    auto rectangle = zolt::Rectangle::from_center(IntVector{10, -20}, IntVector{-300, 400}, 30.0);
    // Only the rectangle gets properties, so the round trip covers both a filled "properties"
    // value and a null one.
    rectangle->ensure_properties().data["k"] = {std::int64_t(1)};
    auto circle = std::make_shared<zolt::Circle>(IntVector{1000, 2000}, IntVector{100, 200}, IntVector{-5, 7},
                                                 std::array<double, 2>{90.0, -45.0}, 12.5, 17);
    // These coordinates are ones the reader's snapping leaves alone; otherwise the exact
    // comparison of vertices and holes below would fail.
    auto polygon = std::make_shared<zolt::Polygon>(
        std::vector<IntVector>{{0, 0}, {10000, 0}, {10000, 10000}, {0, 10000}},
        std::vector<std::vector<IntVector>>{{{1000, 1000}, {1000, 2000}, {2000, 2000}}});
    for (bool use_json : {true, false}) {
        ErrorHandler error;
        auto loaded = round_trip({rectangle, circle, polygon}, use_json, error);
        ASSERT_TRUE(error.ok()) << error.message;
        ASSERT_EQ(loaded.size(), 3u);
        auto r = std::dynamic_pointer_cast<zolt::Rectangle>(loaded[0]);
        auto c = std::dynamic_pointer_cast<zolt::Circle>(loaded[1]);
        auto p = std::dynamic_pointer_cast<zolt::Polygon>(loaded[2]);
        ASSERT_TRUE(r && c && p);
        // A negative size is kept as stored.
        EXPECT_EQ(r->size.x, -300);
        EXPECT_TRUE(zolt::structure_equal(*r, *rectangle));
        ASSERT_TRUE(r->properties);
        EXPECT_EQ(*r->properties, *rectangle->properties);
        // The circle was made with the sector {90, -45} and comes back with the smaller angle
        // first.
        EXPECT_EQ(c->sector[0], -45.0);
        EXPECT_EQ(c->min_evals, 17u);
        EXPECT_TRUE(zolt::structure_equal(*c, *circle));
        EXPECT_FALSE(c->properties);
        EXPECT_EQ(p->vertices, polygon->vertices);
        EXPECT_EQ(p->holes, polygon->holes);
        // Loading makes a new object with its own identifier; the stored one is not taken over.
        EXPECT_NE(p->uuid, polygon->uuid);
    }
}

// Of four vertices three remain: (1, 1) merges into (0, 0), and 10049 becomes 10000, so index 1
// holds what was the third vertex.
TEST(StoreStructure, PolygonReaderSnapsAndCleans) {
    ReadContext context;
    auto read = zolt::polygon_from_json(
        context.store,
        json::parse(R"({"type":14,"vertices":[[0,0],[1,1],[10049,0],[10000,10000]],"holes":[],"properties":null})"),
        context.error);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->vertices.size(), 3u) << "snapped (1, 1) onto (0, 0) and merged it";
    EXPECT_EQ(read->vertices[1], (IntVector{10000, 0}));
}

TEST(StoreStructure, DispatchByStoredType) {
    struct Case {
        const char* body;
        int code;             // the structure read, 0 for none
        const char* message;  // recorded error, "" for the library's text
    };
    // The type number is converted before dispatch: 13.0 reads as 13, and 270 reads as 14, which
    // is 270 - 256. The failing rows cover a type that is no structure, missing keys, wrong value
    // kinds and numbers outside their field's range.
    const Case cases[] = {
        {R"({"type":13.0,"radius":[1,1],"inner_radius":[0,0],"center":[0,0],"sector":[0,0],"rotation":0,"min_evals":0,"properties":null})",
         13, nullptr},
        {R"({"type":270,"vertices":[],"holes":[],"properties":null})", 14, nullptr},
        {R"({"type":12,"center":[0,0],"size":[1,1],"rotation":0,"properties":null})", 12, nullptr},
        {R"({"type":2,"data":[]})", 0, "Expected structure type, found 'Properties'."},
        {R"({"type":15})", 0, "[json.exception.out_of_range.403] key 'scale_profile' not found"},
        {R"({"center":[0,0]})", 0, ""},
        {R"([1])", 0, ""},
        {R"({"type":12,"center":[0],"size":[1,1],"rotation":0,"properties":null})", 0, ""},
        {R"({"type":12,"center":[0,1e300],"size":[1,1],"rotation":0,"properties":null})", 0,
         "Real value does not fit a 64-bit integer field."},
        {R"({"type":12,"center":[0,0],"size":[1,1],"rotation":"0","properties":null})", 0,
         "type must be number, but is string"},
        {R"({"type":12,"center":[0,0],"size":[1,1],"rotation":0})", 0, ""},
        {R"({"type":13,"radius":[1,1],"inner_radius":[0,0],"center":[0,0],"sector":[0,0],"rotation":0,"min_evals":-1,"properties":null})",
         0, "Integer out of range for a 32-bit unsigned integer field."},
        {R"({"type":14,"vertices":{"a":1},"holes":[],"properties":null})", 0, "type must be array, but is object"},
        {R"({"type":14,"vertices":[],"holes":[5],"properties":null})", 0, "type must be array, but is number"},
        {R"({"type":14,"vertices":[],"holes":[],"properties":{"type":12}})", 0,
         "Expected type 'Properties', found 'Rectangle'."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        ReadContext context;
        // Declared outside the try block, so that after an exception it is still empty and the
        // checks below hold for thrown and recorded failures alike.
        std::shared_ptr<zolt::Structure> read;
        try {
            read = zolt::structure_from_json(context.store, json::parse(c.body), context.error);
        } catch (const std::exception& e) {
            // Readers leave malformed values to the store's loader.
            context.error.error(e.what());
        }
        if (c.code) {
            // A failed ASSERT returns from the whole test, so the remaining rows would not run; it
            // also keeps the next line from dereferencing null.
            ASSERT_TRUE(read) << context.error.message;
            EXPECT_EQ(read->type_code, c.code);
            continue;
        }
        EXPECT_FALSE(read);
        EXPECT_TRUE(context.error.failed());
        // With a null or empty message only the failure itself is checked, not its wording.
        if (c.message && *c.message) {
            EXPECT_EQ(context.error.message, c.message);
        }
    }
}

TEST(StoreStructure, NonFiniteAnglesAreRefused) {
    // MessagePack can carry NaN and infinities, which JSON text cannot.
    for (double bad : {std::nan(""), double(INFINITY)}) {
        // Everything except the second sector angle is valid, so the refusal can only come from
        // that value.
        json body = {{"type", 13},           {"radius", {1, 1}}, {"inner_radius", {0, 0}}, {"center", {0, 0}},
                     {"sector", {0.0, bad}}, {"rotation", 0.0},  {"min_evals", 0},         {"properties", nullptr}};
        json document = {{"config", json::object()},
                         {"data", {{"a", body}}},
                         {"properties", nullptr},
                         {"top_content", json::array({json::array({"a", 13})})},
                         {"type", 1}};
        std::vector<std::uint8_t> bytes = json::to_msgpack(document);
        ErrorHandler error;
        Store store(memory(std::string(bytes.begin(), bytes.end())), zolt::store_read_mode, false, error);
        // Opening the document succeeds; the angle is refused only when the object is loaded. If
        // the next check fails, dump() prints the bad angle as null, since JSON has no text for
        // it.
        ASSERT_TRUE(error.ok()) << error.message;
        EXPECT_TRUE(zolt::store_load_any(store, error).empty()) << document.dump();
        EXPECT_EQ(error.message, "Stored angles must be finite numbers.");
    }
}

}  // namespace

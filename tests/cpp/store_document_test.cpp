/*
 * Checks the stored document format in JSON and MessagePack: writing objects, reading them back,
 * and refusing damaged or too deeply nested input. Most tests keep the document in a string
 * stream; export_bytes writes one, and a Store opened for reading parses it before store_load_any
 * or store_load_object turns entries into objects. Failures are collected in an ErrorHandler,
 * which the tests inspect after each stage. The scanners that bound nesting depth and the readers
 * of single integer fields are also tested directly. File tests check that an existing file
 * survives until a complete document replaces it.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/base/config.h"
#include "core/base/native.h"
#include "core/base/properties.h"
#include "store/store.h"
#include "store/store_scan.h"

namespace {

using zolt::ErrorHandler;
using zolt::Store;
using json = nlohmann::json;

std::shared_ptr<std::stringstream> memory(const std::string& bytes = {}) {
    // Opened for both reading and writing, so one helper serves either mode, and binary so that
    // MessagePack bytes pass unchanged.
    return std::make_shared<std::stringstream>(bytes, std::ios::in | std::ios::out | std::ios::binary);
}

std::string export_bytes(bool use_json, const std::vector<std::shared_ptr<zolt::BaseType>>& objects,
                         ErrorHandler& error) {
    auto stream = memory();
    {
        // The Store lives in its own scope, so it is gone before the bytes are taken from the
        // stream, which stays alive through the shared pointer here.
        Store store(stream, zolt::store_write_mode, use_json, error);
        for (const auto& object : objects) zolt::store_add_object(store, object, true, error);
        store.write(error);
    }
    return stream->str();
}

std::shared_ptr<zolt::Properties> sample_bag() {
    auto bag = std::make_shared<zolt::Properties>();
    // Covers each kind of value in one list. The explicit length of 3 keeps the zero byte inside
    // the string, which would otherwise end it after "a".
    bag->data["n"] = {std::int64_t(-3), 2.5, std::string("a\0b", 3),
                      std::vector<zolt::PropertyScalar>{std::int64_t(1), std::string("x")}};
    bag->data["empty"] = {};
    return bag;
}

TEST(StoreDocument, EmptyDocumentHasTheSixMembersInKeyOrder) {
    ErrorHandler error;
    std::string text = export_bytes(true, {}, error);
    ASSERT_TRUE(error.ok()) << error.message;
    // Compared as exact text, so this relies on the global configuration holding these values. The
    // later test that changes default_kwargs puts the old value back.
    EXPECT_EQ(text,
              "{\"config\":{\"default_kwargs\":null,\"default_technology\":null,\"default_time_steppers\":null,"
              "\"grid\":100,\"mesh_refinement\":20.0,\"tolerance\":500},\"data\":{},\"properties\":null,"
              "\"top_content\":[],\"type\":1,\"type_version\":\"0.0\"}");
}

TEST(StoreDocument, SameObjectTwiceIsOneEntryAndTwoTopPairs) {
    for (bool use_json : {true, false}) {
        ErrorHandler error;
        auto bag = sample_bag();
        std::string bytes = export_bytes(use_json, {bag, bag}, error);
        ASSERT_TRUE(error.ok()) << error.message;
        json document = use_json ? json::parse(bytes) : json::from_msgpack(bytes);
        EXPECT_EQ(document["data"].size(), 1u);
        ASSERT_EQ(document["top_content"].size(), 2u);
        // Both pairs carry the same id and the type number 2, the one for Properties, so the
        // second add reuses the stored entry.
        EXPECT_EQ(document["top_content"][0], document["top_content"][1]);
        EXPECT_EQ(document["top_content"][0][1], 2);

        Store store(memory(bytes), zolt::store_read_mode, use_json, error);
        auto loaded = zolt::store_load_any(store, error);
        ASSERT_TRUE(error.ok()) << error.message;
        ASSERT_EQ(loaded.size(), 2u);
        // The two top pairs name one entry and give back one shared object, not two equal ones.
        EXPECT_EQ(loaded[0], loaded[1]);
        auto read_bag = std::dynamic_pointer_cast<zolt::Properties>(loaded[0]);
        ASSERT_TRUE(read_bag);
        EXPECT_EQ(*read_bag, *bag);
        // The content survives the round trip, but the loaded object gets an identity of its own.
        EXPECT_NE(read_bag->uuid, bag->uuid);
    }
}

TEST(StoreDocument, PropertiesBodyForm) {
    auto bag = std::make_shared<zolt::Properties>();
    bag->data["k"] = {std::int64_t(7), std::vector<zolt::PropertyScalar>{1.5}};
    EXPECT_EQ(zolt::properties_to_json(bag).dump(),
              "{\"data\":[{\"name\":\"k\",\"values\":[{\"value\":7,\"variant\":\"int64\"},"
              "{\"value\":[{\"value\":1.5,\"variant\":\"double\"}],\"variant\":\"array\"}]}],"
              "\"type\":2,\"type_version\":\"0.0\"}");
}

TEST(StoreDocument, PropertiesReaderCases) {
    struct Case {
        const char* body;
        const char* error;  // null: reads; "": any error
        const zolt::PropertyValue* check;  // the key's first value, when it reads
    };
    const zolt::PropertyValue two = std::int64_t(2), zero = std::int64_t(0), one = std::int64_t(1);
    const zolt::PropertyValue array_zero = std::vector<zolt::PropertyScalar>{std::int64_t(0)};
    // Type numbers are truncated and only the low byte counts: 258.9 becomes 258, then 2. Values
    // are truncated too, so 2.9 reads as 2, but 1e300 and 2^64 - 1 are out of range and fail. An
    // unknown variant reads as 0, and so does an array inside an array. When a name is repeated
    // the first one wins, and "data" may be an object whose keys are ignored.
    const Case cases[] = {
        {R"({"type":12,"data":[]})", "Expected type 'Properties', found 'Rectangle'.", nullptr},
        {R"({"type":2,"data":null})", nullptr, nullptr},
        {R"({"type":258.9,"data":{"b":{"name":"k","values":[{"variant":"int64","value":2.9}]}}})", nullptr, &two},
        {R"({"type":2,"data":[{"name":"k","values":[{"variant":"what","value":"x"}]}]})", nullptr, &zero},
        {R"({"type":2,"data":[{"name":"k","values":[{"variant":"array","value":[{"variant":"array","value":1}]}]}]})",
         nullptr, &array_zero},
        {R"({"type":2,"data":[{"name":"k","values":[{"variant":"int64","value":1e300}]}]})", "", nullptr},
        {R"({"type":2,"data":[{"name":"k","values":[{"variant":"int64","value":18446744073709551615}]}]})", "",
         nullptr},
        {R"({"type":2,"data":[{"name":"k","values":[{"variant":"int64","value":1}]},)"
         R"({"name":"k","values":[{"variant":"int64","value":5}]}]})",
         nullptr, &one},
        {R"({"type":2})", "", nullptr},
        {R"({"type":"2","data":[]})", "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // Each body becomes the only entry of an otherwise complete document, with the top pair
        // pointing to it, so that a failure comes from the body itself.
        std::string bytes = std::string(R"({"config":{},"data":{"a":)") + c.body +
                            R"(},"properties":null,"top_content":[["a",2]],"type":1,"type_version":"0.0"})";
        ErrorHandler error;
        Store store(memory(bytes), zolt::store_read_mode, true, error);
        ASSERT_TRUE(error.ok()) << error.message;
        auto loaded = zolt::store_load_any(store, error);
        if (c.error) {
            EXPECT_TRUE(error.failed());
            // A failed load returns no objects at all, so a caller cannot mistake a partial result
            // for success.
            EXPECT_TRUE(loaded.empty());
            if (*c.error) {
                EXPECT_EQ(error.message, c.error);
            }
            continue;
        }
        ASSERT_TRUE(error.ok()) << error.message;
        ASSERT_EQ(loaded.size(), 1u);
        auto bag = std::dynamic_pointer_cast<zolt::Properties>(loaded[0]);
        ASSERT_TRUE(bag);
        if (c.check) {
            EXPECT_TRUE(zolt::property_value_equal(bag->data.at("k").at(0), *c.check));
        } else {
            EXPECT_TRUE(bag->data.empty());
        }
    }
}

TEST(StoreDocument, CorruptDocuments) {
    const std::string good = R"({"config":{},"data":{},"properties":null,"top_content":[],"type":1,"type_version":"0.0"})";
    struct Case {
        std::string bytes;
        const char* error;  // "" for the library's own text
    };
    // All of these must fail while the Store is constructed, before any object is requested. Type
    // 2 is reported by name, while 40 has none and gives an empty one. The last case also lacks
    // required members, yet the nesting message comes out, so depth is checked before the members
    // are.
    const Case cases[] = {
        {"", ""},
        {good.substr(0, good.size() - 5), ""},
        {R"({"config":{},"data":{},"properties":null,"top_content":[],"type":2})", "Expected type 'QuarvaneStore', found 'Properties'."},
        {R"({"config":{},"data":{},"properties":null,"top_content":[],"type":40})", "Expected type 'QuarvaneStore', found ''."},
        {R"({"config":{},"data":{},"properties":null,"top_content":[],"type":"Store"})", ""},
        {R"({"config":{},"data":{},"properties":null,"top_content":[],"type":1e300})", ""},
        {R"({"data":{},"properties":null,"top_content":[],"type":1})", ""},
        {R"({"config":{},"data":{},"top_content":[],"type":1})", ""},
        {R"({"config":{},"data":{},"properties":null,"top_content":[[5,2]],"type":1})", ""},
        {R"({"config":{},"data":{},"properties":null,"top_content":[["a"]],"type":1})", ""},
        {std::string(100000, '[') + std::string(100000, ']'), "Stored data nested too deeply (more than 512 levels)."},
        {R"({"config":{},"data":{"a":)" + std::string(600, '[') + std::string(600, ']') + "}}",
         "Stored data nested too deeply (more than 512 levels)."},
    };
    for (const Case& c : cases) {
        // Shortened because one case is 200000 characters long.
        SCOPED_TRACE(c.bytes.substr(0, 120));
        ErrorHandler error;
        Store store(memory(c.bytes), zolt::store_read_mode, true, error);
        EXPECT_TRUE(error.failed());
        if (*c.error) {
                EXPECT_EQ(error.message, c.error);
            }
    }
}

TEST(StoreDocument, AcceptedVariants) {
    // The type again counts by its low byte after truncation, so 257 and 1.5 both mean 1. Members
    // must be present but may be null, and JSON text may be followed by other text. Top pairs with
    // types 0, 1 and 36 are passed over, even though their ids are not in the data.
    const char* cases[] = {
        R"({"config":5,"data":null,"properties":null,"top_content":null,"type":257})",
        R"({"config":{},"data":{},"properties":null,"top_content":[],"type":1.5} trailing text)",
        R"({"config":{},"data":{},"properties":{"type":2,"data":[]},"top_content":[["x",0],["y",1],["z",36]],"type":1})",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        ErrorHandler error;
        Store store(memory(text), zolt::store_read_mode, true, error);
        ASSERT_TRUE(error.ok()) << error.message;
        EXPECT_TRUE(zolt::store_load_any(store, error).empty());
        EXPECT_TRUE(error.ok()) << error.message;
    }
}

TEST(StoreDocument, MessagePackIsStrictAndDepthBounded) {
    ErrorHandler error;
    std::string bytes = export_bytes(false, {sample_bag()}, error);
    ASSERT_TRUE(error.ok());
    {
        ErrorHandler e;
        // Unlike JSON, MessagePack input may not have even one extra byte after the document.
        Store store(memory(bytes + "x"), zolt::store_read_mode, false, e);
        EXPECT_TRUE(e.failed());
    }
    {
        ErrorHandler e;
        Store store(memory(bytes), zolt::store_read_mode, true, e);
        EXPECT_TRUE(e.failed());
    }
    // The cut always stays below the full size, so each piece is incomplete, starting with the
    // empty one.
    for (std::size_t cut = 0; cut < bytes.size(); cut += 7) {
        ErrorHandler e;
        Store store(memory(bytes.substr(0, cut)), zolt::store_read_mode, false, e);
        EXPECT_TRUE(e.failed()) << cut;
    }
    // A million nested one-element arrays in a million bytes.
    {
        ErrorHandler e;
        // 0x91 opens an array of one item and 0xc0 is nil. The exact message shows that the depth
        // limit stopped it, not a failure deeper in the parser.
        Store store(memory(std::string(1000000, '\x91') + '\xc0'), zolt::store_read_mode, false, e);
        EXPECT_EQ(e.message, "Stored data nested too deeply (more than 512 levels).");
    }
    // An array claiming four billion items in a few bytes is refused without allocating.
    {
        ErrorHandler e;
        Store store(memory(std::string("\xdd\xff\xff\xff\xff\xc0", 6)), zolt::store_read_mode, false, e);
        EXPECT_TRUE(e.failed());
    }
}

TEST(StoreDocument, LoadMessages) {
    ErrorHandler error;
    // Entry b has no type, and c has 282, whose low byte is 26. Neither stops the document from
    // opening; they matter only when looked up.
    Store store(memory(R"({"config":{},"data":{"a":{"type":2,"data":[]},"b":{"data":[]},"c":{"type":282}},)"
                       R"("properties":null,"top_content":[],"type":1})"),
                zolt::store_read_mode, true, error);
    ASSERT_TRUE(error.ok()) << error.message;
    struct Case {
        std::string id;
        bool required;
        const char* kind;
        const char* message;
    };
    // An empty id means no object, which is an error only where one is required. An id that is
    // given but absent from the data is an error even when the object is optional.
    const Case cases[] = {
        {"", true, "Component", "Component required, but missing in stored data."},
        {"", false, "Component", nullptr},
        {"zz", false, nullptr, "Object not found in data: zz"},
    };
    for (const Case& c : cases) {
        ErrorHandler e;
        EXPECT_FALSE(zolt::store_load_object(store, zolt::PropertiesType, c.id, c.required, c.kind, e));
        if (c.message)
            EXPECT_EQ(e.message, c.message);
        else
            EXPECT_TRUE(e.ok());
    }
    ErrorHandler e;
    auto first = zolt::store_load_object(store, zolt::PropertiesType, "a", true, nullptr, e);
    EXPECT_TRUE(first);
    // The second request returns the object already built, so references to one id stay shared.
    EXPECT_EQ(zolt::store_load_object(store, zolt::PropertiesType, "a", true, nullptr, e), first);
    // Asking for the wrong type gives null without raising an error, so a caller has to check the
    // pointer as well.
    EXPECT_FALSE(zolt::store_load_object(store, zolt::CircleType, "a", true, nullptr, e));
    EXPECT_TRUE(e.ok());
    // Zero is returned both for an unknown id and for an entry without a readable type. Only the
    // latter sets the error, so the result alone cannot tell them apart. That lookup comes last
    // because it leaves e failed.
    EXPECT_EQ(zolt::store_find(store, "zz", e), 0);
    EXPECT_TRUE(e.ok());
    EXPECT_EQ(zolt::store_find(store, "c", e), 26);
    EXPECT_EQ(zolt::store_find(store, "b", e), 0);
    EXPECT_TRUE(e.failed());
}

TEST(StoreDocument, AddEmptyPointerChangesNothing) {
    ErrorHandler error;
    Store store(memory(), zolt::store_write_mode, true, error);
    // A null object gives an empty id, the same value that stands for "no object" when loading.
    EXPECT_EQ(zolt::store_add_object(store, nullptr, true, error), "");
    EXPECT_TRUE(store.top_content.empty());
    EXPECT_TRUE(store.data.empty());
}

TEST(StoreDocument, FileWriteReplacesOnlyOnSuccess) {
    std::string path = ::testing::TempDir() + "store_document_test.json";
    { std::ofstream(path) << "previous"; }
    auto read_file = [&] {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    {
        // The old file stays in place until the new document is complete.
        ErrorHandler error;
        Store store(path, zolt::store_write_mode, true, error);
        ASSERT_TRUE(error.ok()) << error.message;
        // Opening for writing must not truncate the target, so the old text is still readable
        // here.
        EXPECT_EQ(read_file(), "previous");
        zolt::store_add_object(store, sample_bag(), true, error);
        store.write(error);
        ASSERT_TRUE(error.ok()) << error.message;
    }
    // Read after the Store has gone out of scope. Parsing succeeds only if the old text was fully
    // replaced.
    json document = json::parse(read_file());
    EXPECT_EQ(document["top_content"].size(), 1u);

    ErrorHandler error;
    Store missing(path + ".no/such", zolt::store_write_mode, true, error);
    // The directory does not exist, and the failure already shows on construction, before anything
    // is added.
    EXPECT_EQ(error.message, "Unable to open '" + path + ".no/such'.");
    std::remove(path.c_str());
}

TEST(StoreDocument, TextScanFindsTheEndOfTheFirstValue) {
    struct Case {
        std::string text;
        bool ok;
        std::size_t end;  // npos: the whole text
    };
    const std::size_t all = std::string::npos;
    // Brackets inside strings do not count, nor does an escaped quote end the string; in the first
    // case the value closes at index 15, so the end is 16. A bare number or an unclosed value
    // gives the whole text and still succeeds, since judging syntax is left to the parser. Depth
    // 512 is the last one allowed, and 513 fails.
    const Case cases[] = {
        {R"( {"a":"]}[\"\\"} tail)", true, 16},
        {R"({"a":"[[[[["})", true, 13},
        {R"([1,[2]] [3])", true, 7},
        {R"(  17 [)", true, all},
        {R"({"a":[)", true, all},
        {"", true, all},
        {std::string(513, '[') + std::string(513, ']'), false, all},
        {std::string(512, '[') + std::string(512, ']'), true, 1024},
        {"[\"" + std::string(10000, '[') + "\"]", true, 10004},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        std::size_t end = 0;
        std::string problem;
        EXPECT_EQ(zolt::scan_json_text(c.text, 512, end, problem), c.ok);
        if (c.ok) {
            // The end is compared only on success.
            EXPECT_EQ(end, c.end == all ? c.text.size() : c.end);
        }
    }
}

TEST(StoreDocument, MessagePackScanCountsDepth) {
    std::string problem;
    // [[[nil]]] nests three deep; a map's values nest as well.
    EXPECT_TRUE(zolt::scan_msgpack(std::string("\x91\x91\x91\xc0", 4), 3, problem));
    EXPECT_FALSE(zolt::scan_msgpack(std::string("\x91\x91\x91\x91\xc0", 5), 3, problem));
    // Three maps, each with the one-byte key "k", and then an array make four levels, one above
    // the limit.
    EXPECT_FALSE(zolt::scan_msgpack(std::string("\x81\xa1k\x81\xa1k\x81\xa1k\x91\xc0", 11), 3, problem));
    // Strings, binaries and extensions are skipped whole, whatever bytes they hold.
    EXPECT_TRUE(zolt::scan_msgpack(std::string("\x92\xa3\x91\x91\x91\xc4\x02\x91\x91", 9), 1, problem));
    // Arrays that claim more items than the bytes left still count: the reader descends into
    // every nested array before it finds the end of the input.
    EXPECT_FALSE(zolt::scan_msgpack(std::string(1800, '\xdc'), 512, problem));
    // 0x9f claims 15 items. Four of them exceed the limit of 3, while three pass although the
    // input then ends: a short input is not a depth error.
    EXPECT_FALSE(zolt::scan_msgpack(std::string("\x9f\x9f\x9f\x9f", 4), 3, problem));
    EXPECT_TRUE(zolt::scan_msgpack(std::string("\x9f\x9f\x9f", 3), 3, problem));
}

TEST(StoreDocument, CborScanCountsDepth) {
    struct Case {
        std::string bytes;
        unsigned max_depth;
        bool ok;
    };
    // The high bits of a byte give the kind: 0x81 is an array of one, 0xa1 a map of one pair, 0x61
    // and 0x63 are texts of one and three bytes, and 0xf6 is null. In the string case the three
    // 0x81 bytes after 0x63 are text, so only two arrays are counted.
    const Case cases[] = {
        {"\x81\x81\x81\xf6", 3, true},                    // [[[null]]]
        {"\x81\x81\x81\x81\xf6", 3, false},
        {"\x9f\x9f\x9f\xff\xff\xff", 3, true},           // indefinite arrays close on breaks
        {"\x9f\x9f\x9f\xff\xff\xff", 2, false},
        {"\xa1\x61k\xa1\x61k\x81\xf6", 3, true},           // map values nest as well
        {"\xa1\x61k\xa1\x61k\x81\xf6", 2, false},
        {"\x82\x63\x81\x81\x81\x81\xf6", 2, true},        // string bytes are skipped whole
        {std::string(600, '\x9f'), 512, false},            // cut short, but the reader would descend
        {std::string(600, '\x99'), 512, true},             // two-byte counts: 200 levels
        {"\x81\xc1\x81\x81\x81\xf6", 2, true},             // a tag is left to the reader
    };
    for (const Case& c : cases) {
        std::string problem;
        EXPECT_EQ(zolt::scan_cbor(c.bytes, c.max_depth, problem), c.ok) << c.max_depth;
        if (!c.ok) {
            // The message quotes the limit that was passed in, not a fixed 512.
            EXPECT_EQ(problem, "Stored data nested too deeply (more than " + std::to_string(c.max_depth) + " levels).");
        }
    }
}

// A held value that has no JSON form.
struct UnwritableNative : zolt::Native {
    std::shared_ptr<zolt::Native> from_text(const std::string&) const override { return {}; }
    bool write_qlf(std::string&, zolt::QlfStream&, ErrorHandler&) const override { return false; }
    std::shared_ptr<zolt::Native> read_qlf(zolt::QlfStream&, ErrorHandler&) const override { return {}; }
    // Returning false here is what makes writing the configuration record fail in the test below.
    bool to_json(json&, Store&, ErrorHandler&) const override { return false; }
    std::shared_ptr<zolt::Native> from_json(const json&, Store&, ErrorHandler&) const override { return {}; }
};

TEST(StoreDocument, FailedConfigurationRecordWritesNothing) {
    std::string path = ::testing::TempDir() + "store_config_test.json";
    { std::ofstream(path) << "previous"; }
    // The configuration is shared by the whole process, so the old value is kept and put back
    // before the checks; otherwise later tests would write with the broken one.
    auto saved = global_config.default_kwargs;
    global_config.default_kwargs = std::make_shared<UnwritableNative>();
    ErrorHandler error;
    {
        Store store(path, zolt::store_write_mode, true, error);
        zolt::store_add_object(store, sample_bag(), true, error);
        store.write(error);
    }
    global_config.default_kwargs = saved;
    EXPECT_EQ(error.message, "Error converting 'default_kwargs'");
    std::ifstream in(path);
    // The added object was fine, but the configuration could not be converted, so the file on disk
    // is left as it was.
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "previous");
    std::remove(path.c_str());
}

TEST(StoreDocument, IntegerFieldReaders) {
    EXPECT_EQ(zolt::json_get_int64(json(-2.9)), -2);
    // Written as a subtraction because C++ has no negative literals: 9223372036854775808 alone
    // would not fit the signed type.
    EXPECT_EQ(zolt::json_get_int64(json(-9223372036854775807LL - 1)), INT64_MIN);
    // This double is 2^63, one above the largest int64. That largest value itself rounds to 2^63
    // as a double, so a range check has to exclude the bound.
    EXPECT_THROW(zolt::json_get_int64(json(9223372036854775808.0)), zolt::StoreFormatError);
    EXPECT_THROW(zolt::json_get_int64(json(std::nan(""))), zolt::StoreFormatError);
    EXPECT_THROW(zolt::json_get_int32(json(3000000000LL)), zolt::StoreFormatError);
    EXPECT_THROW(zolt::json_get_uint32(json(-1)), zolt::StoreFormatError);
    // Truncation comes before the range check, so the fraction is dropped and the largest value
    // still fits.
    EXPECT_EQ(zolt::json_get_uint32(json(4294967295.5)), 4294967295u);
    EXPECT_TRUE(zolt::json_get_bool(json(1u)));
    EXPECT_FALSE(zolt::json_get_bool(json(0)));
    // A flag is stored as the integer 0 or 1. A real JSON boolean, a floating 1.0, another integer
    // and text are all refused.
    for (const json& bad : {json(true), json(1.0), json(2), json("1")})
        EXPECT_THROW(zolt::json_get_bool(bad), std::runtime_error);
}

}  // namespace

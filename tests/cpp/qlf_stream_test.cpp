// The native object file stream: records, index tail, loaders and damaged files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "scratch_folder.h"
#include "store/qlf_stream.h"

namespace {

using zolt::BaseType;
using zolt::ErrorHandler;
using zolt::QlfStream;

// A test-only stored type on a code no real type uses: a number and one child reference.
constexpr std::uint8_t node_code = 200;

// The child is held as the base type, so tests cast it back to reach its value. An empty child is
// stored as location 0.
struct Node : BaseType {
    std::int64_t value = 0;
    std::shared_ptr<BaseType> child;
    Node() : BaseType(node_code) {}
};

// Builds the record in out while the child goes into the file through write_object. The child's
// record is therefore complete, and its location known, before the parent's is placed, although
// the parent's header and value were produced first. The field order here must match read_node.
bool write_node(std::string& out, QlfStream& file, const std::shared_ptr<BaseType>& object, ErrorHandler& error) {
    auto node = std::static_pointer_cast<Node>(object);
    file.write_object_header(out, object, 0, error);
    zolt::write_qlf_signed_varint(out, node->value);
    zolt::write_qlf_varint(out, file.write_object(node->child, false, error));
    return true;
}

// Reads the fields in the order write_node puts them: header, value, child location. Reading the
// child comes back into this function through read_object, so a chain of nodes nests one level per
// node.
std::shared_ptr<BaseType> read_node(QlfStream& file, ErrorHandler& error) {
    std::shared_ptr<zolt::Properties> properties;
    if (!file.read_object_header(node_code, 0, properties, error)) return nullptr;
    auto node = std::make_shared<Node>();
    node->properties = properties;
    node->value = zolt::qlf_read_signed_varint(file);
    node->child = file.read_object<BaseType>(zolt::qlf_read_varint(file), false, "Node", error);
    // One check after all the fields is enough, because a failed reader stays failed and yields
    // zeros. Without it a cut record would come back as a node with value 0 and no child.
    if (file.failed() || error.failed()) return nullptr;
    return node;
}

// A namespace-scope object, so its constructor has run before a test writes or reads a node. Code
// 200 is tied here to the pair of functions above.
zolt::QlfBodyRegistration node_registration(node_code, write_node, read_node);

std::shared_ptr<Node> node(std::int64_t value, std::shared_ptr<BaseType> child = nullptr) {
    auto n = std::make_shared<Node>();
    n->value = value;
    n->child = std::move(child);
    return n;
}

// Writes each object as an explicit one and returns the whole file. The bytes are taken after
// close, since closing adds the index tail and completes the header.
std::shared_ptr<const std::string> write_memory(const std::vector<std::shared_ptr<BaseType>>& objects,
                                                 ErrorHandler& error) {
    QlfStream stream(error);
    for (const auto& object : objects) stream.write_object(object, true, error);
    stream.close(error);
    return std::make_shared<const std::string>(stream.bytes());
}

// Reads from the highest byte down, shifting what it has by eight bits each time. The cast to
// unsigned char keeps a byte such as FF from spreading its sign over the upper bits. The tests use
// it at 10 for the file size and at 18 for the tail's offset.
std::uint64_t le64(const std::string& bytes, std::size_t at) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// Overwrites eight bytes that must already exist. The crafted files append 16 zero bytes after the
// first ten for this reason, and fill in size and offset once the rest is built.
void set_le64(std::string& bytes, std::size_t at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// With no records the tail starts right after the 26-byte header. It holds 1 + 1 + 35 + 3 = 40
// bytes, so the whole file has 66.
TEST(QlfStream, HeaderAndEmptyTail) {
    ErrorHandler error;
    auto bytes = write_memory({}, error);
    ASSERT_TRUE(error.ok()) << error.message;
    ASSERT_GE(bytes->size(), 26u);
    EXPECT_EQ(bytes->substr(0, 8), std::string("ZENKQLF\0", 8));
    EXPECT_EQ((*bytes)[8], 7);
    EXPECT_EQ(le64(*bytes, 10), bytes->size());
    std::uint64_t index = le64(*bytes, 18);
    ASSERT_EQ(index, 26u);
    // properties 0, table size 35, 35 zero versions, no objects, no explicit, empty config.
    std::string expected("\x00\x23", 2);
    expected.append(35, '\0');
    expected.append(std::string("\x00\x00\x00", 3));
    EXPECT_EQ(bytes->substr(26), expected);
}

TEST(QlfStream, ChildrenFirstSharedOnceAndReadBackShared) {
    ErrorHandler error;
    auto shared = node(7);
    shared->ensure_properties().data["k"] = {zolt::PropertyValue(std::int64_t{5})};
    auto a = node(1, shared);
    auto b = node(2, shared);
    QlfStream stream(error);
    std::uint64_t la = stream.write_object(a, true, error);
    std::uint64_t lb = stream.write_object(b, true, error);
    // Asking for an object already written returns its location. The child went out while a was
    // being written, which is why ls lies below la, and b then reused it.
    std::uint64_t ls = stream.write_object(shared, false, error);
    EXPECT_EQ(stream.write_object(a, true, error), la);
    EXPECT_LT(ls, la);
    EXPECT_LT(la, lb);
    // Writing a twice did not list it twice, and the shared child, written with the flag false, is
    // not listed.
    EXPECT_EQ(stream.explicit_list.size(), 2u);
    // An empty pointer gives location 0 and no error, even when written as explicit.
    EXPECT_EQ(stream.write_object(std::shared_ptr<Node>(), true, error), 0u);
    stream.close(error);
    ASSERT_TRUE(error.ok()) << error.message;

    auto bytes = std::make_shared<const std::string>(stream.bytes());
    QlfStream reader(bytes, error);
    ASSERT_TRUE(error.ok()) << error.message;
    ASSERT_EQ(reader.explicit_list.size(), 2u);
    EXPECT_EQ(reader.explicit_list[0].location, la);
    EXPECT_EQ(reader.explicit_list[0].type_code, node_code);
    auto ra = reader.read_object<Node>(la, true, "Node", error);
    auto rb = reader.read_object<Node>(lb, true, "Node", error);
    ASSERT_TRUE(ra && rb) << error.message;
    EXPECT_EQ(ra->value, 1);
    EXPECT_EQ(rb->value, 2);
    // Compares pointers: both parents store the same location, and the reader hands out one object
    // for it.
    EXPECT_EQ(ra->child, rb->child);
    EXPECT_EQ(std::static_pointer_cast<Node>(ra->child)->value, 7);
    ASSERT_TRUE(ra->child->properties);
    EXPECT_EQ(*ra->child->properties, *shared->properties);
    // The identifier is not carried through the file, so the object read back differs from the one
    // written in this respect.
    EXPECT_NE(ra->uuid, a->uuid);
    EXPECT_EQ(reader.read_object<Node>(la, true, "Node", error), ra);
    EXPECT_TRUE(error.ok()) << error.message;
}

TEST(QlfStream, PropertiesBodyBytesAndEdgeValues) {
    auto bag = std::make_shared<zolt::Properties>();
    // A key with an empty list of values must survive as a key. The list below mixes an integer, a
    // real, a text with a zero byte inside and a nested list.
    bag->data["e"] = {};
    bag->data["v"] = {zolt::PropertyValue(std::int64_t{-1}), zolt::PropertyValue(1.0),
                      zolt::PropertyValue(std::string("a\0b", 3)),
                      zolt::PropertyValue(std::vector<zolt::PropertyScalar>{std::int64_t{3}, std::string("x")})};
    ErrorHandler error;
    auto bytes = write_memory({bag}, error);
    ASSERT_TRUE(error.ok());
    QlfStream reader(bytes, error);
    ASSERT_EQ(reader.explicit_list.size(), 1u);
    EXPECT_EQ(reader.type_versions[zolt::PropertiesType], 1);
    auto back = reader.read_object<zolt::Properties>(reader.explicit_list[0].location, true, "Properties", error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_EQ(*back, *bag);

    // One entry, key "k", one value of unknown tag 5 then tag 1 (2): reads 0 then 2... the
    // unknown tag reads nothing more, so the next byte is the next record.
    std::string body("\x02\x00\x01\x01k\x02\x05\x01\x04", 9);
    std::string file("ZENKQLF\0\x07\x00", 10);
    file.append(16, '\0');
    std::uint64_t location = file.size();
    file += body;
    std::uint64_t index = file.size();
    file += std::string("\x00\x02\x01\x00\x01", 5);  // props 0, table 2: Store 1? (ignored) Properties 0
    // The location is 26, below 128, so a single byte is its complete varint. A longer header or
    // an earlier record that pushed it past 127 would need write_qlf_varint here.
    file.push_back(static_cast<char>(location));
    file.push_back(2);
    // The explicit list: one entry, with the same location and type code as the index entry before
    // it.
    file += std::string("\x01", 1);
    file.push_back(static_cast<char>(location));
    file.push_back(2);
    file.push_back(0);
    // Both words are set last, since the size is known only when the tail is complete. A wrong
    // size would have the stream refused before the record is reached.
    set_le64(file, 10, file.size());
    set_le64(file, 18, index);
    ErrorHandler e2;
    QlfStream crafted(std::make_shared<const std::string>(file), e2);
    ASSERT_TRUE(e2.ok()) << e2.message;
    auto read = crafted.read_object<zolt::Properties>(location, true, nullptr, e2);
    ASSERT_TRUE(read) << e2.message;
    ASSERT_EQ(read->data.at("k").size(), 2u);
    // Tag 5 is consumed and yields 0. Tag 1 follows with the signed varint 04, which is 2.
    EXPECT_EQ(std::get<0>(read->data.at("k")[0]), 0);
    EXPECT_EQ(std::get<0>(read->data.at("k")[1]), 2);
}

TEST(QlfStream, ObjectHeaderRefusal) {
    ErrorHandler error;
    auto bytes = write_memory({node(1)}, error);
    QlfStream reader(bytes, error);
    reader.type_versions[node_code < 36 ? node_code : 0] = 0;
    // Reading a header starts at the current position, so the test moves there itself instead of
    // going through read_object.
    reader.reader().seek(reader.explicit_list[0].location);
    std::shared_ptr<zolt::Properties> properties;
    EXPECT_FALSE(reader.read_object_header(zolt::ComponentType, 0, properties, error));
    // The record starts with code 200, which has no entry in the version table and no type name,
    // so the found part shows an empty name and version 0.
    EXPECT_EQ(error.message, "Expected type 'Component <= 0' , found ' == 0'.");

    // A newer body version than the reader knows.
    std::string record("\x19\x00", 2);
    std::string file("ZENKQLF\0\x07\x00", 10);
    file.append(16, '\0');
    file += record;
    std::uint64_t index = file.size();
    file += std::string("\x00\x1A", 2);
    // Version entries start at type 1, so the 25th belongs to the record's type. Its version 1 is
    // above the 0 that the call below accepts.
    for (int k = 1; k <= 26; ++k) file.push_back(k == 25 ? 1 : 0);
    file += std::string("\x00\x00\x00", 3);
    set_le64(file, 10, file.size());
    set_le64(file, 18, index);
    ErrorHandler e2;
    QlfStream crafted(std::make_shared<const std::string>(file), e2);
    ASSERT_TRUE(e2.ok()) << e2.message;
    // The index lists no objects, so the record can be reached by seeking alone.
    crafted.reader().seek(26);
    EXPECT_FALSE(crafted.read_object_header(zolt::ReferenceType, 0, properties, e2));
    EXPECT_EQ(e2.message, "Expected type 'Reference <= 0' , found 'Reference == 1'.");
}

TEST(QlfStream, LoaderMessages) {
    ErrorHandler error;
    auto bytes = write_memory({node(1)}, error);
    QlfStream reader(bytes, error);
    ErrorHandler e;
    // Location 0 stands for no object. An optional read returns empty without an error, while a
    // required one fails and names the kind given by the caller.
    EXPECT_FALSE(reader.read_object<Node>(0, false, "Technology", e));
    EXPECT_TRUE(e.ok());
    EXPECT_FALSE(reader.read_object<Node>(0, true, "Technology", e));
    EXPECT_EQ(e.message, "Technology required, but no location provided. Invalid qlf file.");
    ErrorHandler e2;
    // Without a kind name the message falls back to Object. Locations are shown in hexadecimal.
    EXPECT_FALSE(reader.read_object<Node>(0x1f3, true, nullptr, e2));
    EXPECT_EQ(e2.message, "Object not found in data: unknown location 0x1f3");
    // A cached object of another class: empty, with a message of the expected kind.
    ErrorHandler e3;
    std::uint64_t location = reader.explicit_list[0].location;
    // This first read puts the node in the reader's cache, so the next call meets an existing
    // object of the wrong class.
    EXPECT_TRUE(reader.read_object<Node>(location, true, "Node", e3));
    EXPECT_FALSE(reader.read_object<zolt::Properties>(location, true, "Properties", e3));
    EXPECT_TRUE(e3.failed());
}

// A record whose child location is its own location.
std::string self_referencing_file() {
    std::string file("ZENKQLF\0\x07\x00", 10);
    file.append(16, '\0');
    file += std::string("\xC8\x00\x02\x1A", 4);  // node 200, no properties, value 1, child 0x1a
    std::uint64_t index = file.size();
    // No properties, an empty version table, one object at 0x1a with code 200, the same object as
    // the one explicit entry, and an empty config.
    file += std::string("\x00\x00\x01\x1A\xC8\x01\x1A\xC8\x00", 9);
    set_le64(file, 10, file.size());
    set_le64(file, 18, index);
    return file;
}

TEST(QlfStream, LoadObjectsExplicitOrAll) {
    ErrorHandler error;
    auto child = node(1);
    auto parent = node(2, child);
    auto other = node(3);
    QlfStream writer(error);
    writer.write_object(parent, true, error);
    writer.write_object(other, true, error);
    // The second write of the parent must not add a third explicit entry.
    writer.write_object(parent, true, error);
    writer.close(error);
    QlfStream reader(std::make_shared<const std::string>(writer.bytes()), error);
    auto explicit_nodes = reader.load_objects(node_code, true, "Node", error);
    ASSERT_EQ(explicit_nodes.size(), 2u) << error.message;
    EXPECT_EQ(std::static_pointer_cast<Node>(explicit_nodes[0])->value, 2);
    EXPECT_EQ(std::static_pointer_cast<Node>(explicit_nodes[1])->value, 3);
    // With the flag false the child counts too, giving three. The loop below tests membership
    // alone, so no order is assumed for this list, unlike the explicit one. Comparing pointers
    // also shows that both loads share the cached objects.
    auto all = reader.load_objects(node_code, false, "Node", error);
    EXPECT_EQ(all.size(), 3u);
    for (const auto& n : all) EXPECT_TRUE(n == explicit_nodes[0] || n == explicit_nodes[1] ||
                                          n == std::static_pointer_cast<Node>(explicit_nodes[0])->child);
    EXPECT_TRUE(reader.load_components(true, error).empty());
    EXPECT_TRUE(error.ok()) << error.message;
    // On a write stream the explicit entries are not readable: the load fails as a whole.
    QlfStream again(error);
    again.write_object(other, true, error);
    ErrorHandler e2;
    EXPECT_TRUE(again.load_objects(node_code, true, "Node", e2).empty());
    // The first record of a new stream lies at 26, hence 0x1a. Searching backwards from position 0
    // makes this a test of how the message starts.
    EXPECT_EQ(e2.message.rfind("Node not found in data: unknown location 0x1a", 0), 0u);
}

TEST(QlfStream, SelfReferenceIsRefused) {
    ErrorHandler error;
    QlfStream reader(std::make_shared<const std::string>(self_referencing_file()), error);
    ASSERT_TRUE(error.ok()) << error.message;
    // The child read asks for location 26 while the record at 26 is still being read. Without the
    // refusal the two reads would call each other without end.
    EXPECT_FALSE(reader.read_object<Node>(26, true, "Node", error));
    EXPECT_EQ(error.message, "Node at 0x1a is self-referencing. Invalid file.");
}

TEST(QlfStream, DeepChainIsBounded) {
    // 1500 nodes each referring to the previous one: the reader stops at its nesting limit.
    std::shared_ptr<BaseType> chain;
    for (int i = 0; i < 1500; ++i) chain = node(i, chain);
    ErrorHandler error;
    // Only the outermost node is explicit. The others are written because each is the child of the
    // next.
    auto bytes = write_memory({chain}, error);
    ASSERT_TRUE(error.ok());
    QlfStream reader(bytes, error);
    EXPECT_FALSE(reader.read_object<Node>(reader.explicit_list[0].location, true, "Node", error));
    EXPECT_EQ(error.message, "Nesting too deep in qlf stream: corrupted or invalid file.");
    // Tear the chain down iteratively (the default destructor would recurse 1500 deep).
    while (chain) chain = std::exchange(std::static_pointer_cast<Node>(chain)->child, nullptr);
}

TEST(QlfStream, DamagedHeadersAndTails) {
    ErrorHandler ok;
    // A copy of the bytes, from which each case below makes its own damaged version. Each case
    // breaks one thing, so the message tells which check caught it.
    auto good = *write_memory({node(5)}, ok);
    std::uint64_t index = le64(good, 18);
    struct Case {
        const char* what;
        std::string bytes;
        const char* message;
    };
    std::vector<Case> cases;
    cases.push_back({"short", good.substr(0, 25), "Invalid header size for qlf stream."});
    std::string magic = good;
    magic[0] = 'X';
    cases.push_back({"magic", magic, "Invalid identifier in qlf stream header."});
    // Byte 8 holds the version, which the writer sets to 7. The three values stand for the beta,
    // an older format this stream does not read, and a newer one.
    for (auto [version, message] : std::vector<std::pair<int, const char*>>{
             {0, "This qlf file was created with a beta version of quarvane and it is not supported by this release."},
             {3, "This qlf file does not support this function."},
             {8, "This qlf file was created with a more recent version of quarvane and cannot be loaded in this version."}}) {
        std::string v = good;
        v[8] = static_cast<char>(version);
        cases.push_back({"version", v, message});
    }
    // The header still gives the old size, so one extra byte is enough for a mismatch.
    cases.push_back({"longer", good + "x", "Invalid qlf stream size."});
    std::string table = good;
    // The tail's first byte is the properties location, so the table size is the second. 36 is one
    // more than the 35 entries the writer makes; shorter tables, down to size 0, are accepted in
    // the other tests.
    table[index + 1] = 36;
    cases.push_back({"table", table, "Invalid type version table size: corrupted or invalid file."});
    std::string offset = good;
    set_le64(offset, 18, 1u << 30);
    cases.push_back({"offset", offset, "Unable to read header from qlf stream."});
    // Object count far beyond the bytes left: refused before anything is reserved.
    std::string count = good.substr(0, index + 37);
    // The kept part ends after one byte of properties, one of table size and 35 versions, which is
    // 37 bytes into the tail. The nine-byte varint then gives a count of 0x0FFFFFFFFFFFFFFF with
    // no entries behind it.
    count += std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x0F", 9);
    set_le64(count, 10, count.size());
    cases.push_back({"count", count, "Unable to read header from qlf stream."});
    std::string cut = good.substr(0, good.size() - 2);
    // The size is corrected to fit the cut file. Otherwise the size check would answer first and
    // the tail would not be read.
    set_le64(cut, 10, cut.size());
    cases.push_back({"cut tail", cut, "Unable to read header from qlf stream."});
    for (const auto& c : cases) {
        ErrorHandler error;
        QlfStream reader(std::make_shared<const std::string>(c.bytes), error);
        EXPECT_EQ(error.message, c.message) << c.what;
    }
    ErrorHandler error;
    // Magic and version are valid here, yet nine bytes are too few for a header.
    QlfStream reader(std::make_shared<const std::string>(std::string("ZENKQLF\0\x07", 9)), error);
    EXPECT_EQ(error.message, "Invalid header size for qlf stream.");
}

TEST(QlfStream, IndexCraftedForOneBucketStillLoads) {
    // Locations that are all multiples of the bucket count an unkeyed identity hash would use:
    // every entry would land in one bucket and loading the index would take quadratic time.
    constexpr std::size_t count = 100000;
    std::unordered_map<std::uint64_t, int> probe;
    probe.reserve(count);
    // The bucket count is taken from a map of this library reserved for the same number of
    // entries, so the locations fit whatever sizes it picks.
    std::uint64_t buckets = probe.bucket_count();
    std::string file("ZENKQLF\0\x07\x00", 10);
    file.append(16, '\0');
    std::uint64_t index = file.size();
    file += std::string("\x00\x00", 2);
    zolt::write_qlf_varint(file, count);
    // Starts at 1 because location 0 means no object. The locations need not point at records:
    // this test loads the index and reads none of them.
    for (std::size_t i = 1; i <= count; ++i) {
        zolt::write_qlf_varint(file, i * buckets);
        file.push_back(2);
    }
    file += std::string("\x00\x00", 2);
    set_le64(file, 10, file.size());
    set_le64(file, 18, index);
    ErrorHandler error;
    QlfStream reader(std::make_shared<const std::string>(file), error);
    EXPECT_TRUE(error.ok()) << error.message;
    EXPECT_EQ(reader.locations.size(), count);
}

TEST(QlfStream, TruncatedRecordIsReported) {
    // The record claims a child beyond the data: the body read fails cleanly.
    std::string file("ZENKQLF\0\x07\x00", 10);
    file.append(16, '\0');
    // FF asks for eight more bytes. The record ends at 29 and the tail adds seven, so the varint
    // runs out at the end of the file, at 36.
    file += std::string("\xC8\x00\xFF", 3);  // value varint cut short by the index
    std::uint64_t index = file.size();
    file += std::string("\x00\x00\x01\x1A\xC8\x00\x00", 7);
    set_le64(file, 10, file.size());
    set_le64(file, 18, index);
    ErrorHandler error;
    QlfStream reader(std::make_shared<const std::string>(file), error);
    ASSERT_TRUE(error.ok()) << error.message;
    auto object = reader.read_object<Node>(26, true, "Node", error);
    // The varint swallows index bytes; either the body is refused or the child is unknown,
    // never a crash or an over-read.
    EXPECT_FALSE(object);
    EXPECT_TRUE(error.failed());
}

// The folder object is declared first because dir is initialised from it, and members are built in
// the order of declaration. Each test gets a fixture of its own.
class QlfFileTest : public ::testing::Test {
protected:
    zolt::test::ScratchFolder scratch;
    std::filesystem::path dir{scratch.path()};
};

TEST_F(QlfFileTest, WriteReplacesOnlyOnSuccessfulClose) {
    std::string path = (dir / "a.qlf").string();
    {
        // The inner scope closes the old file, so its eight bytes are on disk before the size is
        // checked below.
        std::ofstream old(path);
        old << "previous";
    }
    ErrorHandler error;
    {
        QlfStream stream(path, zolt::qlf_write_mode, error);
        stream.write_object(node(3), true, error);
        EXPECT_EQ(std::filesystem::file_size(path), 8u);  // untouched until close
        EXPECT_EQ(stream.to_string(true), "QlfStream(..., 'w')");
        EXPECT_EQ(stream.to_string(false), "QlfStream in write mode");
    }  // the destructor closes and renames
    ASSERT_TRUE(error.ok()) << error.message;
    // One entry in the folder: the new file took the old one's place and no temporary file stayed
    // behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
    auto stream = zolt::open_qlf_stream(path, error);
    ASSERT_TRUE(stream && error.ok()) << error.message;
    auto& qlf = static_cast<QlfStream&>(*stream);
    EXPECT_EQ(qlf.to_string(true), "QlfStream(..., 'r')");
    auto back = qlf.read_object<Node>(qlf.explicit_list.at(0).location, true, "Node", error);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->value, 3);
    stream->close(error);
    // A second close is allowed and adds no error. Loading from a closed stream then gives an
    // empty list.
    stream->close(error);
    EXPECT_TRUE(stream->closed);
    EXPECT_TRUE(qlf.load_components(false, error).empty());

    ErrorHandler missing;
    // The folder does not exist, and the error is already set when the constructor returns.
    QlfStream bad((dir / "no" / "b.qlf").string(), zolt::qlf_write_mode, missing);
    EXPECT_EQ(missing.message, "Unable to open '" + (dir / "no" / "b.qlf").string() + "'.");
    ErrorHandler absent;
    EXPECT_FALSE(zolt::open_qlf_stream((dir / "none.qlf").string(), absent));
    EXPECT_EQ(absent.message, "Unable to open '" + (dir / "none.qlf").string() + "'.");
}

TEST_F(QlfFileTest, LinksModesAndPipes) {
    std::string target = (dir / "target.qlf").string();
    std::string link = (dir / "link.qlf").string();
    // The unnamed streams below are destroyed at the end of their own statement, which closes each
    // file before the next line uses it.
    ErrorHandler error;
    { QlfStream(target, zolt::qlf_write_mode, error).write_object(node(1), true, error); }
    ::chmod(target.c_str(), 0640);
    std::filesystem::create_symlink(target, link);
    { QlfStream(link, zolt::qlf_write_mode, error).write_object(node(2), true, error); }
    ASSERT_TRUE(error.ok()) << error.message;
    // Writing through the link must replace the file it points to. A rename onto the link's own
    // path would turn the link into a regular file and leave the target with value 1.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    // The replaced file keeps mode 0640, although its content was written anew.
    EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read);
    QlfStream reader(target, zolt::qlf_read_mode, error);
    auto back = reader.read_object<Node>(reader.explicit_list.at(0).location, true, "Node", error);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->value, 2);

    std::string pipe = (dir / "pipe.qlf").string();
    // Opening a pipe for reading normally waits until something opens it for writing. Nothing does
    // so here, so a reader that did not refuse it could hang the test.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    ErrorHandler refused;
    EXPECT_FALSE(zolt::open_qlf_stream(pipe, refused) && refused.ok());
    EXPECT_EQ(refused.message, "Unable to open '" + pipe + "'.");
}

TEST(QlfStream, SerializedBytesWithoutTail) {
    ErrorHandler error;
    // The two graphs are built separately and have different objects, so equal bytes show that
    // nothing tied to one object, such as its uuid, gets in.
    std::string a = zolt::serialize_object_to_bytes(node(4, node(2)), false, false, error);
    std::string b = zolt::serialize_object_to_bytes(node(4, node(2)), false, false, error);
    EXPECT_EQ(a, b);
    // A tail offset of 0 marks bytes without an index, while the size word is still filled in.
    EXPECT_EQ(le64(a, 18), 0u);
    EXPECT_EQ(le64(a, 10), a.size());
    // header, child (type, value, child 0), parent (type, value, child location 26)
    EXPECT_EQ(a.substr(26), std::string("\xC8\x04\x00\xC8\x08\x1A", 6));
}

}  // namespace

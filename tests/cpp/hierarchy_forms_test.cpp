// Native-file bodies of labels and references, byte for byte, and the export copy walk.
#include <gtest/gtest.h>

#include "core/base/copy_memo.h"
#include "core/hierarchy/component.h"
#include "core/technology/technology.h"
#include "store/qlf_stream.h"

namespace {

using zolt::Label;

// The writer is looked up by the object's type code, and each call uses a new stream, so the bytes
// cannot depend on objects written before. The checks are non-fatal because gtest's ASSERT macros
// cannot be used in a function that returns a value.
std::string body_of(const std::shared_ptr<zolt::BaseType>& object) {
    zolt::ErrorHandler error;
    zolt::QlfStream file(error);
    std::string out;
    EXPECT_TRUE(zolt::qlf_body_writer(object->type_code)(out, file, object, error));
    EXPECT_TRUE(error.ok()) << error.message;
    return out;
}

// Appending byte by byte keeps embedded zeros, at which a string built from a plain literal would
// end. The cast allows values above 127, such as 0x88.
std::string bytes(std::initializer_list<unsigned> values) {
    std::string out;
    for (unsigned v : values) out.push_back(static_cast<char>(v));
    return out;
}

// A label at {0, 0} stores no origin bytes and has flags 0x00. The second label has another origin
// and is reflected, so its flag byte changes and extra bytes follow the empty text.
TEST(LabelBody, FieldsByFlags) {
    // Header: type 19 and no properties.
    EXPECT_EQ(body_of(std::make_shared<Label>("A", zolt::IntVector{0, 0}, zolt::AnchorNW, 0, 1, false)),
              bytes({19, 0, 0x00, 0x01, 0x41, 0x00}));
    EXPECT_EQ(body_of(std::make_shared<Label>("", zolt::IntVector{-1, 2}, zolt::AnchorSE, 0, 1, true)),
              bytes({19, 0, 0x09, 0x00, 0x03, 0x04, 10}));
    std::string long_text = body_of(std::make_shared<Label>(std::string(200, 'x'), zolt::IntVector{0, 0},
                                                            zolt::AnchorNW, 0, 1, false));
    // Offset 3 skips the two header bytes and the flag byte, so the comparison starts at the
    // text's length.
    EXPECT_EQ(long_text.substr(3, 2), bytes({0x88, 0x01}));
}

TEST(ReferenceBody, GridFieldsOnlyWhenNotSingle) {
    auto component = std::make_shared<zolt::Component>();
    component->technology = std::make_shared<zolt::Technology>();
    auto single = std::make_shared<zolt::Reference>(component);
    auto row = std::make_shared<zolt::Reference>(component);
    row->repetition = {3, 1, {5, 0}};
    zolt::ErrorHandler error;
    zolt::QlfStream file(error);
    std::string a, b;
    // Both references go through the same stream. That is what lets the second one name the
    // component's existing location, so the two bodies can be compared byte by byte.
    ASSERT_TRUE(zolt::qlf_body_writer(zolt::ReferenceType)(a, file, single, error));
    ASSERT_TRUE(zolt::qlf_body_writer(zolt::ReferenceType)(b, file, row, error));
    ASSERT_TRUE(error.ok()) << error.message;
    // Flags, then the component's location (the same for both: written once).
    EXPECT_EQ(a[2], 0x00);
    EXPECT_EQ(b[2], 0x10);
    // Apart from the flag byte, the shorter body is a prefix of the longer one. The grid is
    // appended at the end: 3 columns, 1 row, then the spacing.
    EXPECT_EQ(a.substr(3), b.substr(3, a.size() - 3));
    EXPECT_EQ(b.substr(a.size()), bytes({3, 1, 0x0a, 0x00}));
}

TEST(ExportCopies, OneShallowCopyPerComponentParentsFirst) {
    auto make = [](const char* name) {
        auto c = std::make_shared<zolt::Component>();
        c->name = name;
        c->technology = std::make_shared<zolt::Technology>();
        return c;
    };
    auto a = make("A"), b = make("B"), d = make("D");
    // D is placed by both A and B, so a walk without a record of visited components would copy it
    // twice.
    a->references = {std::make_shared<zolt::Reference>(b), std::make_shared<zolt::Reference>(d)};
    b->references = {std::make_shared<zolt::Reference>(d)};
    std::vector<std::shared_ptr<zolt::Component>> list;
    zolt::ComponentPtrMap map;
    zolt::CopyMemo memo;
    std::vector<std::string> seen;
    ASSERT_TRUE(zolt::copy_hierarchy_for_export(a, list, map, memo, [&](const std::shared_ptr<zolt::Component>& c) {
        seen.push_back(c->name);
        return true;
    }));
    EXPECT_EQ(seen, (std::vector<std::string>{"A", "B", "D"}));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_NE(list[0], a);
    // The map leads from the raw pointer of a source component to its copy, and list holds the
    // same copies in visiting order.
    EXPECT_EQ(map.at(d.get()), list[2]);
    // The copies still place the sources.
    EXPECT_EQ(list[0]->references[0]->component, b);
    // The refused run gets its own list, map and memo, so results of the first run cannot make it
    // look finished. A callback that returns false makes the whole walk return false.
    std::vector<std::shared_ptr<zolt::Component>> refused;
    zolt::ComponentPtrMap refused_map;
    zolt::CopyMemo other;
    EXPECT_FALSE(zolt::copy_hierarchy_for_export(a, refused, refused_map, other,
                                                 [](const std::shared_ptr<zolt::Component>&) { return false; }));
    zolt::copy_memo_destroy(memo);
    zolt::copy_memo_destroy(other);
}

}  // namespace

namespace {

TEST(LoopedHierarchies, WriteAndReadEndCleanly) {
    auto a = std::make_shared<zolt::Component>(), b = std::make_shared<zolt::Component>();
    a->technology = b->technology = std::make_shared<zolt::Technology>();
    a->references = {std::make_shared<zolt::Reference>(b)};
    b->references = {std::make_shared<zolt::Reference>(a)};
    zolt::ErrorHandler error;
    zolt::QlfStream file(error);
    file.write_object(a, true, error);
    file.close(error);
    // This local hides the helper function of the same name for the rest of the test. The reader
    // takes the data as a shared string.
    auto bytes = std::make_shared<const std::string>(file.bytes());
    // Reading reports to its own handler, so a failure here cannot be one left over from writing.
    zolt::ErrorHandler read_error;
    zolt::QlfStream reader(bytes, read_error);
    auto loaded = reader.load_components(false, read_error);
    // The loop cannot be stored: the inner reference has no location to name, and the
    // reader refuses it instead of following it.
    EXPECT_TRUE(read_error.failed());
    EXPECT_TRUE(loaded.empty());
    // a and b own each other through shared pointers, so neither would be freed unless one side of
    // the loop is cut.
    b->references.clear();
}

}  // namespace

// Storing and loading objects that refer to other objects by identifier, through a codec
// registered by the test itself (as every type registers its own).
#include <gtest/gtest.h>

#include <sstream>

#include "store/store.h"

namespace {

using json = nlohmann::json;
using zolt::ErrorHandler;
using zolt::Store;

constexpr std::uint8_t chain_code = 200;  // a table slot no stored type uses

// One optional successor is enough to build shared objects, cycles and very long chains from a
// single type. The constructor fixes the type code, so the header written by chain_to_json passes
// the type check in chain_from_json.
struct Chain : zolt::BaseType {
    Chain() : BaseType(chain_code) {}
    std::shared_ptr<Chain> next;
};

// The successor is stored as its identifier, not nested in this value. Adding one that is not yet
// stored comes back into this function through the codec, so the call depth grows with the chain
// length.
json chain_to_json(Store& store, const std::shared_ptr<Chain>& chain, ErrorHandler& error) {
    json value = zolt::json_object_header(*chain);
    // The false flag keeps the successor out of "top_content"; it is then reachable only through
    // its parent's "next".
    value["next"] = zolt::store_add(store, chain->next, false, error);
    return value;
}

std::shared_ptr<Chain> chain_from_json(Store& store, const json& value, ErrorHandler& error) {
    if (!zolt::json_check_type(value, chain_code, error)) return {};
    auto chain = std::make_shared<Chain>();
    // at() throws when the key is absent, whereas operator[] on a const json requires the key to
    // exist. The exception leaves this reader and is turned into a recorded error by the store.
    std::string next = value.at("next").get<std::string>();
    // An empty string ends the chain. The successor is loaded before this link is returned, so in
    // a cycle the load comes back to a link that is still being read.
    if (!next.empty()) chain->next = zolt::store_load<Chain>(store, chain_code, next, false, "Chain", error);
    return chain;
}

// Constructing this object registers both functions, so it has to exist before a test adds or
// loads a Chain.
zolt::JsonCodecRegistration chain_codec(chain_code, chain_to_json, chain_from_json);

std::shared_ptr<std::stringstream> memory(const std::string& bytes = {}) {
    return std::make_shared<std::stringstream>(bytes, std::ios::in | std::ios::out | std::ios::binary);
}

// "top_content" stays empty, so objects in such a document are loaded by identifier. Moving the
// data in spares the 100000-link test a copy.
json document_with(json data) {
    return {{"config", json::object()}, {"data", std::move(data)}, {"properties", nullptr},
            {"top_content", json::array()}, {"type", 1}};
}

TEST(StoreObjects, SharedObjectIsStoredOnceAndLoadedOnce) {
    auto shared = std::make_shared<Chain>();
    auto a = std::make_shared<Chain>();
    auto b = std::make_shared<Chain>();
    a->next = shared;
    b->next = shared;
    auto stream = memory();
    ErrorHandler error;
    zolt::StoreCache written;
    {
        Store store(stream, zolt::store_write_mode, true, error);
        zolt::store_add(store, a, true, error);
        zolt::store_add(store, b, true, error);
        // Three entries are expected in the copied cache: a, b and the shared link that was only
        // reached through them.
        store.write(error, &written);
        store.write(error, &written);  // a second close does nothing
    }
    ASSERT_TRUE(error.ok()) << error.message;
    EXPECT_EQ(written.size(), 3u);
    json document = json::parse(stream->str());
    EXPECT_EQ(document["data"].size(), 3u);
    EXPECT_EQ(document["top_content"].size(), 2u);

    Store store(memory(stream->str()), zolt::store_read_mode, true, error);
    // A "top_content" entry is an array whose first element is the object's identifier.
    std::string ida = document["top_content"][0][0], idb = document["top_content"][1][0];
    auto ra = zolt::store_load<Chain>(store, chain_code, ida, true, nullptr, error);
    auto rb = zolt::store_load<Chain>(store, chain_code, idb, true, nullptr, error);
    ASSERT_TRUE(error.ok()) << error.message;
    ASSERT_TRUE(ra && rb && ra->next);
    // This compares pointers, not contents: both parents must hold the very same loaded object.
    EXPECT_EQ(ra->next, rb->next);
    EXPECT_NE(ra->uuid, a->uuid);
}

// Loading "a" reads "b", whose "next" names "a" again. That inner reference comes back empty,
// giving a -> b -> nothing without an error.
TEST(StoreObjects, CycleLoadsAsEmptyInnerReference) {
    json data = {{"a", {{"type", chain_code}, {"next", "b"}, {"properties", nullptr}}},
                 {"b", {{"type", chain_code}, {"next", "a"}, {"properties", nullptr}}}};
    ErrorHandler error;
    Store store(memory(document_with(data).dump()), zolt::store_read_mode, true, error);
    auto a = zolt::store_load<Chain>(store, chain_code, "a", true, nullptr, error);
    ASSERT_TRUE(a && a->next);
    EXPECT_FALSE(a->next->next) << "the object being read is not read again";
    EXPECT_TRUE(error.ok());
}

TEST(StoreObjects, LongChainsAreBounded) {
    const int length = 100000;
    json data = json::object();
    // The links run n0, n1, up to n99999, whose empty "next" ends the chain.
    for (int i = 0; i < length; ++i)
        data["n" + std::to_string(i)] = {{"type", chain_code},
                                         {"next", i + 1 < length ? "n" + std::to_string(i + 1) : ""},
                                         {"properties", nullptr}};
    ErrorHandler error;
    Store store(memory(document_with(std::move(data)).dump()), zolt::store_read_mode, true, error);
    ASSERT_TRUE(error.ok()) << error.message;
    zolt::store_load<Chain>(store, chain_code, "n0", true, nullptr, error);
    // rfind with position 0 can only match at the start, so this tests the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(error.message.rfind("Stored objects nested too deeply", 0), 0u) << error.message;

    // Writing an equally long chain stops the same way instead of overflowing the stack.
    std::shared_ptr<Chain> head;
    // Built from the tail: the first link made gets a null successor, and the last one made is the
    // head.
    for (int i = 0; i < length; ++i) {
        auto link = std::make_shared<Chain>();
        link->next = head;
        head = link;
    }
    ErrorHandler write_error;
    {
        Store writer(memory(), zolt::store_write_mode, false, write_error);
        zolt::store_add(writer, head, true, write_error);
        writer.abandon();
    }
    EXPECT_EQ(write_error.message, "Objects nested too deeply to be stored.");
    // Unlink iteratively so the test's own destructors do not recurse 10^5 deep.
    while (head) head = std::exchange(head->next, nullptr);
}

TEST(StoreObjects, ReaderExceptionsBecomeErrorsAndStayCached) {
    json data = {{"bad", {{"type", chain_code}, {"properties", nullptr}}}};
    ErrorHandler error;
    Store store(memory(document_with(data).dump()), zolt::store_read_mode, true, error);
    EXPECT_FALSE(zolt::store_load<Chain>(store, chain_code, "bad", true, nullptr, error));
    EXPECT_NE(error.message.find("key 'next' not found"), std::string::npos) << error.message;
    // A fresh handler is needed, because the first one already holds the failure and could not
    // show whether the second load recorded anything.
    ErrorHandler again;
    EXPECT_FALSE(zolt::store_load<Chain>(store, chain_code, "bad", true, nullptr, again));
    EXPECT_TRUE(again.ok()) << "a failed entry is not read a second time";
}

// An object whose type has no codec still gets its identifier back, but its data entry is null and
// it is not cached.
TEST(StoreObjects, WriterWithoutCodecOrWithExceptionKeepsNullEntry) {
    ErrorHandler error;
    Store store(memory(), zolt::store_write_mode, true, error);
    auto orphan = std::make_shared<zolt::BaseType>(std::uint8_t(201));
    std::string id = zolt::store_add_object(store, orphan, true, error);
    EXPECT_EQ(id, orphan->id());
    EXPECT_TRUE(store.data.at(id).is_null());
    EXPECT_FALSE(store.cache.count(id));
    EXPECT_EQ(error.message, "Objects of type '' cannot be stored.");
    store.abandon();
}

TEST(StoreObjects, ReadModeCloseWritesNothing) {
    std::string text = document_with(json::object()).dump();
    auto stream = memory(text);
    ErrorHandler error;
    {
        Store store(stream, zolt::store_read_mode, true, error);
        store.write(error);
    }
    EXPECT_TRUE(error.ok());
    // Compared after the store's scope has ended, so neither the explicit write nor the destructor
    // may have touched the stream.
    EXPECT_EQ(stream->str(), text);
}

}  // namespace

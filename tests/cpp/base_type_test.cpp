/*
 * Pins down the identity rules of BaseType and the text form of Uuid. Construction, copying,
 * assigning, moving and swapping are checked for what happens to the identifier, the property bag
 * and the Python pointer. Further tests check that identifiers stay distinct across objects,
 * threads and a forked process, and that parsing accepts or rejects whole texts.
 * fresh_identifier_form is the shared check for newly generated identifiers; parsed ones need not
 * satisfy it.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/base_type.h"
#include "core/base/properties.h"

namespace {

using zolt::BaseType;
using zolt::Uuid;

// Accepts 36 characters with hyphens at 8, 13, 18 and 23 and lower-case hexadecimal digits
// elsewhere. Position 14 holds the version digit 4, and position 19 holds the variant, whose top
// two bits 10 leave only 8, 9, a or b. The length test comes first, so the fixed positions exist.
bool fresh_identifier_form(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen != (text[i] == '-')) return false;
        if (!hyphen && !((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f'))) return false;
    }
    return text[14] == '4' && std::string("89ab").find(text[19]) != std::string::npos;
}

// The set drops duplicates, so its size equals the number of objects only if no identifier was
// repeated.
TEST(BaseType, FreshIdentifiersAreDistinctVersion4Texts) {
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        BaseType object(zolt::RectangleType);
        std::string text = object.id();
        EXPECT_TRUE(fresh_identifier_form(text)) << text;
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 2000u);
}

// Every thread draws from a stream of its own, seeded on its first draw: threads that start
// together never repeat each other's identifiers nor this thread's.
TEST(BaseType, ThreadsDrawDistinctIdentifiers) {
    constexpr int threads = 4, draws = 500;
    // Sized before any thread starts: each thread appends to its own element and the outer vector
    // never moves, so no lock is needed.
    std::vector<std::vector<std::string>> texts(threads);
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back([&texts, t] {
            for (int i = 0; i < draws; ++i) texts[t].push_back(zolt::uuid_to_text(zolt::new_uuid()));
        });
    // The texts may be read only after the joins, once no thread appends any more.
    for (auto& thread : running) thread.join();
    std::set<std::string> seen;
    for (int i = 0; i < draws; ++i) seen.insert(zolt::uuid_to_text(zolt::new_uuid()));
    for (const auto& drawn : texts)
        for (const std::string& text : drawn) {
            EXPECT_TRUE(fresh_identifier_form(text)) << text;
            seen.insert(text);
        }
    // The extra share is this thread's own draws: (4 + 1) * 500 = 2500.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>((threads + 1) * draws));
}

// A copy is a new object with the same type and content. The bags compare equal but are separate
// allocations.
TEST(BaseType, CopyGetsNewIdentifierAndOwnBag) {
    BaseType source(zolt::CircleType);
    source.ensure_properties().data["k"].emplace_back(std::int64_t{1});
    BaseType copy(source);
    EXPECT_EQ(copy.type_code, zolt::CircleType);
    EXPECT_NE(copy.uuid, source.uuid);
    ASSERT_TRUE(copy.properties);
    EXPECT_NE(copy.properties.get(), source.properties.get());
    EXPECT_EQ(*copy.properties, *source.properties);
    // Growing the copy's list to two values must leave the source's at one, which a shared bag
    // would not.
    copy.properties->data["k"].emplace_back(2.0);
    EXPECT_EQ(source.properties->data["k"].size(), 1u);
    EXPECT_EQ(copy.python_object, nullptr);
}

// Assignment changes neither the identifier nor the type code of the target: a polygon assigned
// from a circle remains a polygon.
TEST(BaseType, CopyAssignmentCopiesOnlyTheBag) {
    BaseType target(zolt::PolygonType), source(zolt::CircleType);
    Uuid id = target.uuid;
    source.ensure_properties().add_gds_property(1, "a");
    target = source;
    EXPECT_EQ(target.uuid, id);
    EXPECT_EQ(target.type_code, zolt::PolygonType);
    ASSERT_TRUE(target.properties);
    EXPECT_NE(target.properties.get(), source.properties.get());
    // A source without a bag leaves the target without one.
    BaseType empty(zolt::CircleType);
    target = empty;
    EXPECT_FALSE(target.properties);
    target = target;  // self-assignment is a no-op
    EXPECT_EQ(target.uuid, id);
}

// A move hands over the identity, the very same bag and the Python pointer. The source is read
// afterwards on purpose: it must have a new identifier, so that two live objects never share one,
// and neither bag nor Python pointer.
TEST(BaseType, MoveKeepsIdentifierAndLeavesSourceFresh) {
    BaseType source(zolt::LabelType);
    source.ensure_properties();
    // Serves only as a recognisable non-null address; the test compares it and never dereferences
    // it.
    auto* marker = reinterpret_cast<_object*>(&source);
    source.python_object = marker;
    Uuid id = source.uuid;
    auto* bag = source.properties.get();
    BaseType moved(std::move(source));
    EXPECT_EQ(moved.uuid, id);
    EXPECT_EQ(moved.properties.get(), bag);
    EXPECT_EQ(moved.python_object, marker);
    EXPECT_NE(source.uuid, id);
    EXPECT_TRUE(fresh_identifier_form(source.id()));
    EXPECT_FALSE(source.properties);
    EXPECT_EQ(source.python_object, nullptr);
}

// Only b gets a bag, so the exchange of the bags shows in both objects.
TEST(BaseType, SwapExchangesAllFields) {
    BaseType a(zolt::RectangleType), b(zolt::CircleType);
    b.ensure_properties();
    Uuid ida = a.uuid, idb = b.uuid;
    a.swap(b);
    EXPECT_EQ(a.type_code, zolt::CircleType);
    EXPECT_EQ(b.type_code, zolt::RectangleType);
    EXPECT_EQ(a.uuid, idb);
    EXPECT_EQ(b.uuid, ida);
    EXPECT_TRUE(a.properties);
    EXPECT_FALSE(b.properties);
    // Swapping with itself must keep the identifier that a received from b.
    a.swap(a);
    EXPECT_EQ(a.uuid, idb);
}

TEST(BaseType, TypeNames) {
    EXPECT_STREQ(zolt::store_type_name(0), "Void");
    EXPECT_STREQ(zolt::store_type_name(2), "Properties");
    EXPECT_STREQ(zolt::store_type_name(12), "Rectangle");
    EXPECT_STREQ(zolt::store_type_name(35), "MNAMatrix");
    // Code 35 is the last one with a name; codes beyond it give an empty string, not a null
    // pointer.
    EXPECT_STREQ(zolt::store_type_name(36), "");
    EXPECT_STREQ(zolt::store_type_name(255), "");
    EXPECT_EQ(BaseType(zolt::MNAMatrixType).to_string(true), "MNAMatrix");
    EXPECT_EQ(BaseType(200).to_string(false), "");
}

TEST(Uuid, TextRoundTrip) {
    Uuid uuid;
    // 17 is 0x11, so byte i repeats one digit: 10 * 17 = 170 = 0xaa. The largest, 15 * 17 = 255,
    // still fits a byte.
    for (int i = 0; i < 16; ++i) uuid[i] = static_cast<std::uint8_t>(i * 17);
    EXPECT_EQ(zolt::uuid_to_text(uuid), "00112233-4455-6677-8899-aabbccddeeff");
}

// Braces must come as a pair, and hyphens must be all present or all absent. Upper-case digits are
// accepted, but are written back in lower case, hence the single canonical text for all valid
// cases.
TEST(Uuid, ParsingFollowsTheStringGeneratorRules) {
    const std::string canonical = "00112233-4455-6677-8899-aabbccddeeff";
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"00112233-4455-6677-8899-aabbccddeeff", true},
        {"{00112233-4455-6677-8899-AABBCCDDEEFF}", true},
        {"00112233445566778899aabbccddeeff", true},
        {"{00112233445566778899aabbccddeeff}", true},
        {"00112233-4455-66778899-aabbccddeeff", false},   // first hyphen but not a later one
        {"001122334455-6677-8899-aabbccddeeff", false},   // later hyphen without the first
        {"{00112233-4455-6677-8899-aabbccddeeff", false},  // no closing brace
        {"00112233-4455-6677-8899-aabbccddeeff}", false},  // closing brace without opening
        {"00112233-4455-6677-8899-aabbccddeef", false},    // one digit short
        {"00112233-4455-6677-8899-aabbccddeeff0", false},  // trailing character
        {"00112233-4455-6677-8899-aabbccddeefg", false},   // not hexadecimal
        {"", false},
        {"{", false},
    };
    for (const auto& c : cases) {
        Uuid uuid{};
        // Differs from the 0x00 with which the valid texts begin, so a parse that fails after
        // storing its first byte is noticed.
        uuid[0] = 0x5a;
        bool ok = zolt::uuid_from_text(c.text, uuid);
        EXPECT_EQ(ok, c.ok) << c.text;
        if (c.ok)
            EXPECT_EQ(zolt::uuid_to_text(uuid), canonical) << c.text;
        else
            EXPECT_EQ(uuid[0], 0x5a) << "unchanged on failure: " << c.text;
    }
}

// This text has f at the version position, so fresh_identifier_form would reject it; parsing must
// not force version 4 onto it.
TEST(Uuid, ParsedVersionBitsAreKeptAsGiven) {
    Uuid uuid;
    ASSERT_TRUE(zolt::uuid_from_text("ffffffff-ffff-ffff-ffff-ffffffffffff", uuid));
    EXPECT_EQ(zolt::uuid_to_text(uuid), "ffffffff-ffff-ffff-ffff-ffffffffffff");
}

}  // namespace

#include <sys/wait.h>
#include <unistd.h>

namespace {

// A forked child continues from its parent's state; it must not repeat the parent's ids.
TEST(BaseType, ForkedChildDrawsOtherIdentifiers) {
    // Without this draw there would be no seeded state for the child to inherit, and the test
    // would not exercise the case.
    zolt::new_uuid();  // the parent's stream is seeded
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        zolt::Uuid child = zolt::new_uuid();
        ssize_t written = write(fds[1], child.data(), child.size());
        // _exit ends the child at once, without running the remaining tests or flushing output
        // buffers inherited from the parent. The exit code tells whether the whole identifier was
        // written.
        _exit(written == static_cast<ssize_t>(child.size()) ? 0 : 1);
    }
    // Both processes make their first draw after the fork, so a stream simply carried on by each
    // would give equal values.
    zolt::Uuid parent = zolt::new_uuid();
    zolt::Uuid child{};
    // Waits until the child has written. An identifier is far smaller than the pipe's atomic write
    // size, so it arrives in one piece.
    ASSERT_EQ(read(fds[0], child.data(), child.size()), static_cast<ssize_t>(child.size()));
    int status = 0;
    waitpid(pid, &status, 0);
    close(fds[0]);
    close(fds[1]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(parent, child);
}

}  // namespace

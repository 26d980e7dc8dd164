/*
 * Fills property bags through their public `data` map, or through `add_gds_property`, and checks
 * the text, equality and copying that result. A key maps to a list of values, and a value is a
 * variant that can hold a number, a string or an array of scalars. The tests share no state, as
 * each builds its own bags. Apart from the case with two keys, expected texts are compared whole,
 * so a change to the escaping or number format must be made here too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/base/properties.h"

namespace {

using namespace std::string_literals;
using zolt::Properties;
using zolt::PropertyScalar;
using zolt::PropertyValue;

TEST(Properties, ShortAndFullTextOfEmptyAndSingleBags) {
    Properties bag;
    EXPECT_EQ(bag.to_string(false), "Properties with 0 values");
    EXPECT_EQ(bag.to_string(true), "Properties()");
    bag.data["k"].emplace_back(std::int64_t{1});
    EXPECT_EQ(bag.to_string(false), "Properties with 1 value");
    EXPECT_EQ(bag.to_string(true), "Properties(**{\"k\": 1})");
}

TEST(Properties, FullTextOfEveryKind) {
    // A list of one value is printed without brackets; an empty or longer list gets them. The real
    // 1.0 prints as 1, so the text does not tell it from an integer.
    struct Case {
        zolt::PropertyList list;
        const char* text;
    } cases[] = {
        {{}, "Properties(**{\"k\": []})"},
        {{1.0}, "Properties(**{\"k\": 1})"},
        {{0.5, std::int64_t{-3}}, "Properties(**{\"k\": [0.5, -3]})"},
        {{"a\"b\\\n\xc3"s}, "Properties(**{\"k\": b\"a\\\"b\\\\\\x0a\\xc3\"})"},
        {{std::vector<PropertyScalar>{std::int64_t{1}, "x"s}}, "Properties(**{\"k\": [1, b\"x\"]})"},
        {{std::vector<PropertyScalar>{std::int64_t{1}}, std::vector<PropertyScalar>{2.5, 1e-7}},
         "Properties(**{\"k\": [[1], [2.5, 1e-07]]})"},
    };
    for (const auto& c : cases) {
        Properties bag;
        bag.data["k"] = c.list;
        EXPECT_EQ(bag.to_string(true), c.text);
    }
    Properties escaped_key;
    escaped_key.data["q\"\t"].emplace_back(std::int64_t{0});
    EXPECT_EQ(escaped_key.to_string(true), "Properties(**{\"q\\\"\\x09\": 0})");
}

TEST(Properties, TwoKeysAreSeparatedInMapOrder) {
    Properties bag;
    bag.data["a"].emplace_back(std::int64_t{1});
    bag.data["b"].emplace_back(std::int64_t{2});
    std::string text = bag.to_string(true);
    // The first key is read from the map itself, so the test holds for whatever order the map
    // iterates in.
    std::string first = "\"" + bag.data.begin()->first + "\"";
    EXPECT_EQ(text.rfind("Properties(**{" + first, 0), 0u) << text;
    EXPECT_NE(text.find(", \""), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 2), "})");
}

TEST(Properties, EqualityByKindAndValue) {
    auto make = [](PropertyValue value) {
        Properties bag;
        bag.data["k"].push_back(std::move(value));
        return bag;
    };
    EXPECT_EQ(make(std::int64_t{1}), make(std::int64_t{1}));
    EXPECT_NE(make(std::int64_t{1}), make(1.0));  // an integer never equals a real
    // Reals compare as numbers, not as bit patterns: the two zeros are equal, while NaN differs
    // even from NaN.
    EXPECT_EQ(make(0.0), make(-0.0));
    EXPECT_NE(make(std::nan("")), make(std::nan("")));
    // The `s` suffix keeps the bytes after the NUL. A comparison that stopped there would find
    // "a\0b" and "a\0c" equal.
    EXPECT_EQ(make("a\0b"s), make("a\0b"s));
    EXPECT_NE(make("a\0b"s), make("a\0c"s));
    EXPECT_NE(make(std::vector<PropertyScalar>{std::int64_t{1}}), make(std::vector<PropertyScalar>{1.0}));
    EXPECT_NE(make(std::vector<PropertyScalar>{}), make(std::vector<PropertyScalar>{std::int64_t{0}}));
    Properties two = make(std::int64_t{1});
    // Indexing inserts the key with an empty list, and that alone makes the bags differ.
    two.data["other"];
    EXPECT_NE(two, make(std::int64_t{1}));
    Properties renamed;
    renamed.data["j"].emplace_back(std::int64_t{1});
    EXPECT_NE(renamed, make(std::int64_t{1}));
}

TEST(Properties, CopyIsDeepWithFreshIdentifier) {
    Properties bag;
    bag.data["k"].emplace_back(std::vector<PropertyScalar>{std::int64_t{1}, "x"s});
    auto copy = Properties::copy(bag);
    EXPECT_NE(copy->uuid, bag.uuid);
    EXPECT_EQ(*copy, bag);
    // Alternative 3 is the array and 2 the string. Editing inside the copied array would show up
    // in the original if the two shared it.
    std::get<3>(copy->data["k"][0])[1] = "y"s;
    EXPECT_NE(*copy, bag);
    EXPECT_EQ(std::get<2>(std::get<3>(bag.data["k"][0])[1]), "x");
    EXPECT_FALSE(copy->properties);
}

TEST(Properties, GdsPropertiesAppend) {
    Properties bag;
    bag.add_gds_property(1, "a");
    bag.add_gds_property(1, "a");
    const auto& list = bag.data[zolt::gds_property_key];
    // The same pair added twice stays as two entries.
    ASSERT_EQ(list.size(), 2u);
    for (const auto& value : list) {
        const auto& array = std::get<3>(value);
        ASSERT_EQ(array.size(), 2u);
        EXPECT_EQ(std::get<0>(array[0]), 1);
        EXPECT_EQ(std::get<2>(array[1]), "a");
    }
}

}  // namespace

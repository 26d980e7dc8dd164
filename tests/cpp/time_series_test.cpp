/*
 * Checks how TimeSeries values are joined, written as JSON and stored as QLF bytes. A small
 * two-key series is the input of both storage tests, which write it, read it back and compare the
 * objects by value. They then damage the stored form and expect a refusal, which arrives either as
 * an exception or as a null result with the error handler set.
 */
#include <gtest/gtest.h>

#include <complex>
#include <sstream>

#include "core/circuit/time_series.h"
#include "store/qlf_stream.h"
#include "store/store.h"
#include "store/time_forms.h"

namespace {

using zolt::ErrorHandler;
using zolt::TimeSeries;
using Complex = std::complex<double>;

// The keys have unequal lengths on purpose: T1 has three samples against four, so it is padded
// with a trailing zero. That gives the 2 by 4 values the storage tests expect.
std::shared_ptr<TimeSeries> example() {
    return std::make_shared<TimeSeries>(
        std::map<std::string, std::vector<Complex>>{{"P0@0", {0, 1, 2, 3}}, {"T1", {-1, -2, -3}}}, 5, 1e-10);
}

TEST(TimeSeries, ConcatenationFillsMissingKeysWithZeros) {
    TimeSeries a({{"a", {1, 2}}}, 0, 1.0);
    TimeSeries b({{"b", {3}}, {"a", {4}}}, 2, 1.0);
    ErrorHandler error;
    auto c = TimeSeries::concatenate(a, b, error);
    ASSERT_TRUE(c && error.ok());
    EXPECT_EQ(c->keys, (std::vector<std::string>{"a", "b"}));
    // Columns count from the earlier start, 0. Since b starts at 2, its samples land in column 2,
    // giving rows 1, 2, 4 for "a" and 0, 0, 3 for "b".
    EXPECT_EQ(c->values(0, 2), Complex(4));
    EXPECT_EQ(c->values(1, 0), Complex(0));
    EXPECT_EQ(c->values(1, 2), Complex(3));
    TimeSeries odd({{"a", {1}}}, 0, 2.0);
    EXPECT_FALSE(TimeSeries::concatenate(a, odd, error));
    EXPECT_EQ(error.message, "Operation can only be performed between TimeSeries with equal 'time_step'.");
}

TEST(TimeSeriesForms, JsonFormAndItsRefusals) {
    auto stream = std::make_shared<std::stringstream>();
    ErrorHandler error;
    zolt::Store store(stream, zolt::store_write_mode, true, error);
    nlohmann::json value = zolt::time_series_to_json(store, example(), error);
    // Values are flattened one time step at a time, as real and imaginary pairs with the key
    // varying fastest: 0 and -1 at the first step, 1 and -2 at the next.
    EXPECT_EQ(value.dump(),
              R"({"keys":["P0@0","T1"],"properties":null,"shape":[2,4,2],"time_index":5,"time_step":1e-10,)"
              R"("type":30,"type_version":"0.0","values":[0.0,0.0,-1.0,0.0,1.0,0.0,-2.0,0.0,2.0,0.0,-3.0,0.0,)"
              R"(3.0,0.0,0.0,0.0]})");
    auto back = zolt::time_series_from_json(store, value, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_TRUE(*back == *example());

    // Each call changes one member of a fresh copy, so a refusal can only come from that member.
    auto bad = [&](const char* member, nlohmann::json replacement) {
        nlohmann::json copy = value;
        copy[member] = replacement;
        EXPECT_THROW(zolt::time_series_from_json(store, copy, error), std::exception) << member;
    };
    bad("shape", {2, 4, 1});
    bad("shape", {2, 4});
    bad("shape", {2, 1000000000000, 2});
    bad("keys", {"a", "b", "c"});
    bad("keys", nlohmann::json::array());
    bad("time_index", std::nan(""));
    nlohmann::json short_values = value;
    // Leaves 15 numbers where the shape 2 by 4 by 2 needs 16.
    short_values["values"].erase(short_values["values"].begin());
    EXPECT_THROW(zolt::time_series_from_json(store, short_values, error), std::exception);

    nlohmann::json unsorted = value;
    unsorted["keys"] = {"T1", "P0@0"};
    // A fractional index is accepted and truncated, not rounded: 2.9 reads as 2.
    unsorted["time_index"] = 2.9;
    auto kept = zolt::time_series_from_json(store, unsorted, error);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->keys, (std::vector<std::string>{"T1", "P0@0"}));
    EXPECT_EQ(kept->time_index, 2);

    nlohmann::json other = value;
    other["type"] = 29;
    ErrorHandler wrong;
    EXPECT_FALSE(zolt::time_series_from_json(store, other, wrong));
    EXPECT_EQ(wrong.message, "Expected type 'TimeSeries', found 'TimeDomainModel'.");

    ErrorHandler keyless;
    auto empty = std::make_shared<TimeSeries>(std::map<std::string, std::vector<Complex>>{}, 0, 1.0);
    EXPECT_TRUE(zolt::time_series_to_json(store, empty, keyless).is_null());
    EXPECT_TRUE(keyless.failed());
    store.abandon();
}

TEST(TimeSeriesForms, QlfBodyRoundTripAndTruncation) {
    ErrorHandler error;
    auto series = example();
    // A negative start shows that the sign survives the byte form.
    series->time_index = -3;
    std::string bytes;
    std::uint64_t location;
    {
        zolt::QlfStream file(error);
        location = file.write_object(series, true, error);
        file.close(error);
        bytes = file.bytes();
    }
    ASSERT_TRUE(error.ok()) << error.message;
    // header, rows, columns, then the first sample's real part
    EXPECT_EQ(bytes.substr(location, 4), std::string("\x1e\x00\x02\x04", 4));
    zolt::QlfStream reader(std::make_shared<const std::string>(bytes), error);
    auto back = reader.read_object<TimeSeries>(location, true, "TimeSeries", error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_TRUE(*back == *series);
    EXPECT_EQ(back->time_index, -3);

    // A row count the data cannot hold is refused without allocating.
    std::string corrupt = bytes;
    // Both counts become 127 in place of 2 and 4, while the data stay the same length.
    corrupt[location + 2] = '\x7f';
    corrupt[location + 3] = '\x7f';
    ErrorHandler read_error;
    zolt::QlfStream bad(std::make_shared<const std::string>(corrupt), read_error);
    EXPECT_FALSE(bad.read_object<TimeSeries>(location, true, "TimeSeries", read_error));
    EXPECT_TRUE(read_error.failed());
}

}  // namespace

/*
 * Exercises interpolators from four sides: their text, equality and copying, the impedance helpers
 * built on them, and two stored forms, JSON and QLF. Small builders make the inputs, and the
 * storage tests write an object, read it back and compare the contents. Bad input is made by
 * replacing one JSON member or by putting a handcrafted record over a valid one in the file's
 * bytes. The reader then has to refuse it through the error handler or, for some malformed JSON,
 * by throwing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/technology/impedance.h"
#include "core/paths/interpolator.h"
#include "core/base/properties.h"

namespace {

using zolt::Interpolator;
using zolt::InterpolatorValues;

// The `real` flag is set by hand because it is stored separately from the numbers. It takes part
// in equality and decides whether a value is written as plain numbers or as pairs, so zero
// imaginary parts alone do not make a sequence real.
InterpolatorValues real_values(std::initializer_list<double> values) {
    InterpolatorValues result;
    result.real = true;
    for (double v : values) result.values.emplace_back(v, 0.0);
    return result;
}

// Samples 0, 1, 2 (one parameter) with the values -1, 1, 1 given as one sequence.
std::shared_ptr<Interpolator> scalar_example() {
    auto result = std::make_shared<Interpolator>();
    // `x` has one row per parameter and one column per sample, so a resize to (1, 3) means one
    // parameter at three samples. Each entry of `y` must then hold three numbers.
    result->x.resize(1, 3);
    result->x << 0, 1, 2;
    result->y = {real_values({-1, 1, 1})};
    result->scalar_value = true;
    return result;
}

TEST(Interpolator, TextForms) {
    auto a = scalar_example();
    EXPECT_EQ(a->to_string(false), "Interpolator for 1 value with 3 samples");
    EXPECT_EQ(a->to_string(true),
              "Interpolator(x=[0, 1, 2], y=[-1, 1, 1], method=\"linear\", coords=\"real_imag\", "
              "extrapolation=\"extrapolate\", parameter_names=())");

    Interpolator b;
    b.x.resize(2, 3);
    // Eigen fills the rows 0, 1, 2 and 0, -1, 0, while the text lists samples, which are the
    // columns: [0, 0], [1, -1], [2, 0].
    b.x << 0, 1, 2, 0, -1, 0;  // row-wise input: parameter 0 then parameter 1
    b.y = {real_values({10, 20, 30}), real_values({1, 2, 3})};
    b.parameter_names = {"p1", "p2"};
    // A method code without a name gives an empty text here. The JSON writer treats such codes
    // differently and falls back to the first name.
    b.method = 7;
    b.coords = zolt::MagPhaseCoords;
    EXPECT_EQ(b.to_string(false), "Interpolator for 2 values with 3 samples and 2 parameters");
    EXPECT_EQ(b.to_string(true),
              "Interpolator(x=[[0, 0], [1, -1], [2, 0]], y=[[10, 20, 30], [1, 2, 3]], method=\"\", "
              "coords=\"mag_phase\", extrapolation=\"extrapolate\", parameter_names=(\"p1\", \"p2\"))");

    // Covers the singular "sample". With a single parameter the short text leaves out the
    // parameter count.
    Interpolator one;
    one.x.resize(1, 1);
    one.x << 0.5;
    one.y = {real_values({1})};
    EXPECT_EQ(one.to_string(false), "Interpolator for 1 value with 1 sample");
}

TEST(Interpolator, ComplexTexts) {
    const struct {
        std::complex<double> value;
        const char* text;
    } cases[] = {
        {{1, 2}, "1+2j"}, {{1, -2}, "1-2j"}, {{0, 2}, "2j"}, {{0, -2}, "-2j"}, {{3, 0}, "3+0j"},
        {{1e-7, 0.5}, "1e-07+0.5j"},
        {{std::numeric_limits<double>::quiet_NaN(), 1}, "nan+1j"},
    };
    // A zero real part is dropped ("2j") but a zero imaginary part is kept ("3+0j"), so the text
    // still shows that the number is complex. NaN does not equal zero, so its real part stays
    // visible.
    for (const auto& c : cases) {
        std::string out;
        zolt::write_complex(out, c.value);
        EXPECT_EQ(out, c.text);
    }
    // `real` keeps its default of false, so the numbers are written in complex form.
    InterpolatorValues v;
    v.values = {{1, 2}, {0, -1}};
    std::string out;
    zolt::write_interpolator_values(out, v);
    EXPECT_EQ(out, "[1+2j, -1j]");
}

TEST(Interpolator, EqualityIgnoresCoordsIdentityAndProperties) {
    auto a = scalar_example();
    auto b = scalar_example();
    // These two changes and the separate identity of `b` must not affect equality. Code that cares
    // about coordinates or properties has to compare them itself.
    b->coords = zolt::MagPhaseCoords;
    b->ensure_properties().add_gds_property(1, "x");
    EXPECT_TRUE(*a == *b);

    auto nan = scalar_example();
    nan->x(0, 1) = std::nan("");
    // NaN differs from itself, so a copy holding one is unequal to its source. The temporary memo
    // lives until the end of the full expression, long enough for the copy and the comparison.
    EXPECT_FALSE(*nan == *nan->copy(*std::make_unique<zolt::CopyMemo>()));
    // Contents cannot make this true, since the NaN is still there; comparing an object with
    // itself has to succeed on identity.
    EXPECT_TRUE(*nan == *nan);  // the same object

    // Each entry alters one thing that equality must notice. The 1e-300 imaginary part shows that
    // numbers are compared without a tolerance, and the last entry keeps the numbers 0, 1, 2 but
    // turns three samples of one parameter into one sample of three.
    auto changes = std::vector<void (*)(Interpolator&)>{
        [](Interpolator& i) { i.scalar_value = false; },
        [](Interpolator& i) { i.method = zolt::PchipInterpolation; },
        [](Interpolator& i) { i.extrapolation = zolt::ConstantMode; },
        [](Interpolator& i) { i.x(0, 2) = 3; },
        [](Interpolator& i) { i.y[0].real = false; },
        [](Interpolator& i) { i.y[0].values[1] = {1, 1e-300}; },
        [](Interpolator& i) { i.y.push_back(i.y[0]); },
        [](Interpolator& i) { i.parameter_names = {"f"}; },
        [](Interpolator& i) { i.x.resize(3, 1); i.x << 0, 1, 2; },
    };
    for (std::size_t k = 0; k < changes.size(); ++k) {
        // A fresh object for each change keeps earlier changes from hiding a comparison that
        // misses a later one.
        auto c = scalar_example();
        changes[k](*c);
        EXPECT_FALSE(*a == *c) << "change " << k;
    }
}

TEST(Interpolator, CopyThroughMemo) {
    auto source = scalar_example();
    source->ensure_properties().add_gds_property(2, "p");
    zolt::CopyMemo memo;
    auto first = source->copy(memo);
    // The memo remembers what it has already copied, so a second request returns the first copy.
    // This keeps an object shared by several owners shared after they are copied together.
    auto second = source->copy(memo);
    EXPECT_EQ(first, second);
    EXPECT_NE(first.get(), source.get());
    EXPECT_NE(first->uuid, source->uuid);
    EXPECT_TRUE(*first == *source);
    ASSERT_TRUE(first->properties);
    // Properties are duplicated, not shared: the pointers differ while the contents match, so
    // editing the copy leaves the source alone. They need their own check because interpolator
    // equality ignores them.
    EXPECT_NE(first->properties, source->properties);
    EXPECT_TRUE(*first->properties == *source->properties);
    EXPECT_EQ(first->python_object, nullptr);

    zolt::CopyMemo other;
    auto third = source->copy(other);
    EXPECT_NE(third, first);
    EXPECT_NE(third->uuid, first->uuid);
}

TEST(Impedance, ConstantAndModeFitting) {
    // Constancy comes from two samples, at 0 and 1, holding the same number: a straight line
    // between 50+1j and 50+1j is 50+1j everywhere. The 3 asks for one such sequence per mode.
    auto z = zolt::constant_impedance({50, 1}, 3);
    ASSERT_EQ(z->samples(), 2);
    EXPECT_EQ(z->x(0, 0), 0.0);
    EXPECT_EQ(z->x(0, 1), 1.0);
    ASSERT_EQ(z->y.size(), 3u);
    for (const auto& v : z->y) {
        EXPECT_FALSE(v.real);
        EXPECT_EQ(v.values, (std::vector<std::complex<double>>{{50, 1}, {50, 1}}));
    }
    EXPECT_FALSE(z->scalar_value);
    EXPECT_EQ(z->method, zolt::LinearInterpolation);

    zolt::ErrorHandler error;
    auto single = scalar_example();
    // A single value serves any requested mode: here it is repeated for two modes. The result is a
    // new object with `scalar_value` cleared, as it now holds one entry per mode.
    auto fitted = zolt::impedance_for_modes(*single, 2, error);
    ASSERT_TRUE(fitted);
    EXPECT_TRUE(error.ok());
    EXPECT_FALSE(fitted->scalar_value);
    ASSERT_EQ(fitted->y.size(), 2u);
    EXPECT_EQ(fitted->y[1].values, single->y[0].values);
    EXPECT_TRUE(single->scalar_value);  // the source is untouched

    Interpolator three = *single;
    // Three values fit neither accepted case for two modes, a single value or exactly two, so the
    // result is null and the handler gets the message.
    three.y = {single->y[0], single->y[0], single->y[0]};
    EXPECT_FALSE(zolt::impedance_for_modes(three, 2, error));
    EXPECT_EQ(error.message, "'impedance' interpolator must have a single value or one value per mode.");

    Interpolator two = *single;
    two.y = {real_values({1, 2, 3}), real_values({4, 5, 6})};
    // Unlike the fitting above, resizing accepts a count that does not match. Growing from 2 to 4
    // repeats the last entry, giving y0, y1, y1, y1; shrinking to 1 keeps the leading entry.
    auto up = zolt::impedance_resized(two, 4);
    ASSERT_EQ(up->y.size(), 4u);
    EXPECT_EQ(up->y[3].values, two.y[1].values);
    EXPECT_EQ(up->y[2].values, two.y[1].values);
    auto down = zolt::impedance_resized(two, 1);
    ASSERT_EQ(down->y.size(), 1u);
    EXPECT_EQ(down->y[0].values, two.y[0].values);
    EXPECT_EQ(two.y.size(), 2u);
}

}  // namespace

// ---- Stored forms

#include <sstream>

#include "store/interpolator_forms.h"
#include "store/qlf_stream.h"
#include "store/store.h"

namespace {

using json = nlohmann::json;

// Backed by a memory stream, so the JSON tests get the store their reader and writer require
// without touching the disk.
std::shared_ptr<zolt::Store> json_store() {
    zolt::ErrorHandler error;
    auto stream = std::make_shared<std::stringstream>(std::ios::in | std::ios::out | std::ios::binary);
    return std::make_shared<zolt::Store>(stream, zolt::store_write_mode, true, error);
}

// Method, coordinates and extrapolation all differ from their defaults, and one real sequence sits
// beside a complex one. A field lost in storage would come back as its default and show up in the
// comparison.
std::shared_ptr<Interpolator> rich_example() {
    auto result = std::make_shared<Interpolator>();
    result->x.resize(2, 3);
    result->x << 0, 1, 2, 0, -1, 0.25;
    InterpolatorValues complex;
    complex.values = {{1, 2}, {3, -4}, {0, 0.5}};
    result->y = {real_values({10, 20, 30}), complex};
    result->parameter_names = {"a", "b"};
    result->method = zolt::PchipInterpolation;
    result->coords = zolt::MagPhaseCoords;
    result->extrapolation = zolt::ConstantMode;
    result->ensure_properties().add_gds_property(4, "p");
    return result;
}

void expect_same_content(const Interpolator& a, const Interpolator& b) {
    EXPECT_TRUE(a == b);
    // Equality skips `coords`, so a round trip that lost them would pass without this line.
    EXPECT_EQ(a.coords, b.coords);
    // The sizes are asserted before the loop because it indexes both lists; a mismatch leaves this
    // helper early instead of reading past the end.
    ASSERT_EQ(a.y.size(), b.y.size());
    for (std::size_t i = 0; i < a.y.size(); ++i) EXPECT_EQ(a.y[i].real, b.y[i].real);
}

TEST(InterpolatorJson, WriteAndReadBack) {
    auto store = json_store();
    zolt::ErrorHandler error;
    auto source = rich_example();
    json value = zolt::interpolator_to_json(*store, source, error);
    // Stored by sample, not by row: parameter rows 0, 1, 2 and 0, -1, 0.25 become [0, 0], [1, -1],
    // [2, 0.25].
    EXPECT_EQ(value["x"], json::parse("[[0.0, 0.0], [1.0, -1.0], [2.0, 0.25]]"));
    EXPECT_EQ(value["y"], json::parse("[[10.0, 20.0, 30.0], [[1.0, 2.0], [3.0, -4.0], [0.0, 0.5]]]"));
    EXPECT_EQ(value["scalar_value"], 0);
    // The JSON library treats 0 and 0.0 as equal, so the comparison above would not notice a
    // floating-point number.
    EXPECT_TRUE(value["scalar_value"].is_number_integer());
    EXPECT_EQ(value["method"], "pchip");
    EXPECT_EQ(value["type"], 32);
    EXPECT_EQ(value["type_version"], "0.0");
    auto back = zolt::interpolator_from_json(*store, value, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_TRUE(error.ok()) << error.message;
    expect_same_content(*source, *back);
    ASSERT_TRUE(back->properties);
    EXPECT_TRUE(*back->properties == *source->properties);

    // Codes outside the tables are written as the first text.
    source->method = 9;
    source->coords = -1;
    source->extrapolation = 4;
    value = zolt::interpolator_to_json(*store, source, error);
    EXPECT_EQ(value["method"], "linear");
    EXPECT_EQ(value["coords"], "real_imag");
    EXPECT_EQ(value["extrapolation"], "extrapolate");
}

TEST(InterpolatorJson, ReaderCases) {
    // A valid record with two samples of one parameter and one value. Each case replaces a single
    // member, so the outcome can be traced to that member.
    const json base = json::parse(R"({"coords": "real_imag", "extrapolation": "extrapolate", "method": "linear",
        "parameter_names": [], "properties": null, "scalar_value": 1, "type": 32, "type_version": "0.0",
        "x": [[0], [1]], "y": [[1, 2]]})");
    // Counts are checked before numbers are converted. For `y`, ["ab"] holds a string that counts
    // as one element against two samples and gives the size message, while [["ab", 1]] has the
    // right count and throws only when "ab" is converted.
    struct Case {
        const char* pointer;
        const char* replacement;
        const char* error;  // recorded message; "" for success, "throw:" prefix for exceptions
    } cases[] = {
        {"/x", "[0, 1]", ""},
        {"/x", "[[0, 1], [2]]", "All 'Interpolator' samples must have the same dimension."},
        {"/x", "[[]]", "Invalid 'Interpolator' dimension."},
        {"/x", "[[0], [1], [2]]", "Size of 'Interpolator' values must match the number of samples."},
        {"/y", "[[[1, 2], [3, 4]]]", ""},
        {"/parameter_names", "[\"a\", \"b\"]", "parameter_names size must match the number of parameters in x."},
        {"/method", "\"cubic\"", ""},
        {"/method", "5", ""},
        {"/type", "7", "Expected type 'Interpolator', found 'LayerSpec'."},
        {"/scalar_value", "true", "throw:Expected integer 0 or 1."},
        {"/scalar_value", "2", "throw:Expected integer 0 or 1."},
        {"/y", "[\"ab\"]", "Size of 'Interpolator' values must match the number of samples."},
        {"/y", "[[\"ab\", 1]]", "throw:"},
        {"/x", "[[\"a\"], [1]]", "throw:"},
        // Objects count their members, taken in key order.
        {"/x", "{\"b\": [1], \"a\": {\"z\": 0}}", ""},
        {"/x", "{\"a\": [0, 1], \"b\": [1]}", "All 'Interpolator' samples must have the same dimension."},
        {"/x", "{\"a\": {}, \"b\": [1]}", "Invalid 'Interpolator' dimension."},
        {"/y", "[{\"a\": 1, \"b\": 2}]", "throw:type must be array, but is object"},
        {"/y", "{\"a\": [1, 2], \"b\": [3, 4]}", ""},
    };
    for (const auto& c : cases) {
        json value = base;
        value[json::json_pointer(c.pointer)] = json::parse(c.replacement);
        auto store = json_store();
        zolt::ErrorHandler error;
        std::string thrown;
        std::shared_ptr<Interpolator> read;
        try {
            read = zolt::interpolator_from_json(*store, value, error);
        } catch (const std::exception& e) {
            thrown = std::string("throw:") + e.what();
        }
        const std::string expected = c.error;
        if (expected.rfind("throw:", 0) == 0) {
            // Only the prefix is compared, so a bare "throw:" accepts any exception and a longer
            // text also fixes how its message begins. If nothing was thrown, `thrown` is empty and
            // the check fails.
            EXPECT_EQ(thrown.substr(0, expected.size()), expected) << c.pointer << " " << c.replacement;
        } else if (expected.empty()) {
            ASSERT_TRUE(read) << c.pointer << " " << c.replacement << ": " << error.message << thrown;
            EXPECT_EQ(read->samples(), 2);
        } else {
            EXPECT_FALSE(read);
            EXPECT_EQ(error.message, expected) << c.pointer << " " << c.replacement;
        }
    }
    // Object members in key order: "a" before "b".
    {
        json objects = base;
        // The text lists "b" first, but the library keeps members sorted by key. Sample 0
        // therefore comes from "a", whose inner object supplies its single member 0, and sample 1
        // comes from "b".
        objects["x"] = json::parse(R"({"b": [1], "a": {"z": 0}})");
        objects["y"] = json::parse(R"({"b": [5, 6], "a": [3, 4]})");
        zolt::ErrorHandler error;
        auto read = zolt::interpolator_from_json(*json_store(), objects, error);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->x(0, 0), 0.0);
        EXPECT_EQ(read->x(0, 1), 1.0);
        ASSERT_EQ(read->y.size(), 2u);
        EXPECT_EQ(read->y[0].values[0], std::complex<double>(3, 0));
        EXPECT_EQ(read->y[1].values[1], std::complex<double>(6, 0));
    }
    // Non-finite values travel through JSON text as null and read back as NaN.
    {
        json nulls = base;
        nulls["x"] = json::parse("[[null], [1]]");
        // A null standing where a number would be keeps the first sequence real, while null inside
        // a pair affects only that part: [1, null] has a NaN imaginary part.
        nulls["y"] = json::parse("[[null, 2], [[1, null], [null, 0]]]");
        nulls["scalar_value"] = 0;
        zolt::ErrorHandler error;
        auto read = zolt::interpolator_from_json(*json_store(), nulls, error);
        ASSERT_TRUE(read) << error.message;
        EXPECT_TRUE(std::isnan(read->x(0, 0)));
        ASSERT_EQ(read->y.size(), 2u);
        EXPECT_TRUE(read->y[0].real);
        EXPECT_TRUE(std::isnan(read->y[0].values[0].real()));
        EXPECT_EQ(read->y[0].values[1], std::complex<double>(2, 0));
        EXPECT_FALSE(read->y[1].real);
        EXPECT_TRUE(std::isnan(read->y[1].values[0].imag()));
        EXPECT_TRUE(std::isnan(read->y[1].values[1].real()));
    }
    // Complex pairs and a text that names no method.
    json value = base;
    value["y"] = json::parse("[[[1, 2], [3, 4]]]");
    value["method"] = "cubic";
    zolt::ErrorHandler error;
    auto read = zolt::interpolator_from_json(*json_store(), value, error);
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->y[0].real);
    EXPECT_EQ(read->y[0].values[1], std::complex<double>(3, 4));
    // An unknown method name is not an error; the reader settles on linear.
    EXPECT_EQ(read->method, zolt::LinearInterpolation);
    // A missing member is treated more strictly than an unknown text: without "coords" the reader
    // throws.
    value.erase("coords");
    EXPECT_THROW(zolt::interpolator_from_json(*json_store(), value, error), std::exception);
}

// Writes `source` to an in-memory file and reads it back. With `body`, the record's bytes are
// replaced by `body` (a shorter record leaves unread bytes behind it) and the file's stored
// body version of interpolators by `version`.
std::shared_ptr<Interpolator> qlf_round_trip(const std::shared_ptr<Interpolator>& source, zolt::ErrorHandler& error,
                                             const std::string& body = {}, std::uint8_t version = 2) {
    zolt::QlfStream stream(error);
    const std::uint64_t location = stream.write_object(source, true, error);
    stream.close(error);
    std::string bytes = stream.bytes();
    if (!body.empty()) {
        // A body longer than the record it replaces would run into the bytes behind it. The
        // placeholder's record is longer than this limit.
        if (body.size() > 100) return nullptr;
        // As many bytes are replaced as are put in, so nothing behind the record moves and
        // `location` stays valid.
        bytes.replace(location, body.size(), body);
    }
    zolt::QlfStream reader(std::make_shared<const std::string>(bytes), error);
    // Must be set before reading, because the version decides which fields the reader expects in
    // the body.
    reader.type_versions[zolt::InterpolatorType] = version;
    return reader.read_object<Interpolator>(location, true, "Interpolator", error);
}

// The body of versions 0 to 2 for samples 0 and 1 in one parameter with real values 5, 6.
std::string old_body(std::uint8_t version, std::uint64_t names) {
    // Fields follow each other without names, so order matters. Version 0 has no dimension count
    // and means one parameter; version 1 adds that count and the parameter names; version 2 adds
    // extrapolation.
    std::string body;
    body.push_back(static_cast<char>(zolt::InterpolatorType));
    body.push_back(0);  // no properties
    zolt::write_qlf_varint(body, 2);
    if (version >= 1) zolt::write_qlf_varint(body, 1);
    zolt::write_qlf_double(body, 0.0);
    zolt::write_qlf_double(body, 1.0);
    zolt::write_qlf_varint(body, 1);
    // Marks the sequence as real, which is why one double per sample follows instead of two.
    body.push_back(1);
    zolt::write_qlf_double(body, 5.0);
    zolt::write_qlf_double(body, 6.0);
    if (version >= 1) {
        zolt::write_qlf_varint(body, names);
        for (std::uint64_t i = 0; i < names; ++i) zolt::write_qlf_string(body, "f");
    }
    body.push_back(zolt::PchipInterpolation);
    body.push_back(zolt::MagPhaseCoords);
    if (version >= 2) body.push_back(zolt::ConstantMode);
    body.push_back(1);
    return body;
}

// A large placeholder whose record is long enough to take the crafted bodies.
std::shared_ptr<Interpolator> placeholder() {
    auto result = std::make_shared<Interpolator>();
    // Twelve samples with complex values give 12 positions and 24 value parts, so the record has
    // room for the handcrafted bodies.
    result->x = Eigen::MatrixXd::Zero(1, 12);
    result->y = {InterpolatorValues{std::vector<std::complex<double>>(12), false}};
    return result;
}

TEST(InterpolatorQlf, OlderVersionsAndNameCounts) {
    for (std::uint8_t version : {0, 1, 2}) {
        zolt::ErrorHandler error;
        auto read = qlf_round_trip(placeholder(), error, old_body(version, version >= 1 ? 1 : 0), version);
        ASSERT_TRUE(read) << int(version) << ": " << error.message;
        EXPECT_EQ(read->dims(), 1);
        EXPECT_EQ(read->samples(), 2);
        EXPECT_EQ(read->y[0].values[1], std::complex<double>(6, 0));
        EXPECT_EQ(read->parameter_names.size(), version >= 1 ? 1u : 0u);
        EXPECT_EQ(read->method, zolt::PchipInterpolation);
        // Bodies before version 2 do not carry this field, so the reader has to fall back to
        // extrapolating.
        EXPECT_EQ(read->extrapolation, version >= 2 ? zolt::ConstantMode : zolt::ExtrapolateMode);
        EXPECT_TRUE(read->scalar_value);
    }
    zolt::ErrorHandler error;
    // Three names against one dimension: the body is otherwise well formed, so the count check
    // alone must refuse it.
    EXPECT_FALSE(qlf_round_trip(placeholder(), error, old_body(2, 3), 2));
    EXPECT_EQ(error.message, "parameter_names size must match the number of dimensions in x.");
    zolt::ErrorHandler newer;
    // The body is a valid version 2 one; only the stored version 3, newer than the reader knows,
    // causes the refusal.
    EXPECT_FALSE(qlf_round_trip(placeholder(), newer, old_body(2, 0), 3));
    EXPECT_TRUE(newer.failed());
}

TEST(InterpolatorQlf, HugeCountsAreRefusedWithoutAllocating) {
    // At eight bytes per number, 2^60 of them would need 2^63 bytes, so the reader must reject the
    // count before reserving memory for it.
    const std::uint64_t huge = std::uint64_t(1) << 60;
    for (int field = 0; field < 3; ++field) {
        std::string body;
        body.push_back(static_cast<char>(zolt::InterpolatorType));
        body.push_back(0);
        zolt::write_qlf_varint(body, field == 0 ? huge : 1);  // samples
        zolt::write_qlf_varint(body, field == 1 ? huge : 1);  // dims
        // The value count comes after the samples, so one valid position (1 sample times 1
        // dimension) is needed for the reader to reach it.
        if (field == 2) {
            zolt::write_qlf_double(body, 0.0);
            zolt::write_qlf_varint(body, huge);  // value count
        }
        zolt::ErrorHandler error;
        EXPECT_FALSE(qlf_round_trip(placeholder(), error, body, 2)) << field;
        EXPECT_TRUE(error.failed()) << field;
    }
}

TEST(InterpolatorQlf, WriteAndReadBack) {
    zolt::ErrorHandler error;
    auto source = rich_example();
    auto back = qlf_round_trip(source, error);
    ASSERT_TRUE(back) << error.message;
    expect_same_content(*source, *back);
    // Reading creates a new object with its own identity; only the contents are restored.
    EXPECT_NE(back->uuid, source->uuid);
    ASSERT_TRUE(back->properties);

    // Covers what the first example lacks: a set `scalar_value`, default codes, and no names or
    // properties.
    auto scalar = scalar_example();
    back = qlf_round_trip(scalar, error);
    ASSERT_TRUE(back) << error.message;
    expect_same_content(*scalar, *back);
}

}  // namespace

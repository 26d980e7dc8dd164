/*
 * Checks the extrusion specification in memory and in its two stored forms, a binary body and
 * JSON. The specifications come from make() or are copies of ones it built, and each stored form
 * is tested by writing a specification, reading it back and comparing the two by value. Limits and
 * references are integers, 100000 of them to one unit of the printed text, so 25000 prints as
 * 0.25.
 */
#include <gtest/gtest.h>

#include <limits>
#include <sstream>

#include "core/technology/extrusion_spec.h"
#include "store/extrusion_spec_forms.h"
#include "store/qlf_stream.h"
#include "store/store.h"

namespace {

using zolt::ExtrusionSpec;
using zolt::MaskSpec;

// Each call builds its own mask, the union of layers (1, 0) and (2, 0), so two results never share
// a mask pointer. The angle comes last here but before the reference in the constructor; both are
// numbers, so a swapped pair would still compile.
std::shared_ptr<ExtrusionSpec> make(std::int64_t lower, std::int64_t upper, std::int64_t reference, double angle = 0) {
    auto mask = std::make_shared<MaskSpec>(zolt::mask_combine(MaskSpec(zolt::Layer{1, 0}), MaskSpec(zolt::Layer{2, 0}),
                                                               zolt::Union));
    return std::make_shared<ExtrusionSpec>(mask, zolt::Media{}, lower, upper, angle, reference);
}

TEST(ExtrusionSpec, ReferencesFollowTheLimits) {
    auto spec = make(0, 25000, 12500);
    EXPECT_EQ(spec->reference_code(), zolt::ReferenceMiddle);
    spec->set_limits(0, 100000);
    EXPECT_EQ(spec->reference, 50000);
    // 10000 is neither a limit nor the middle of 0 to 100000, so it counts as a plain coordinate
    // and the next set_limits leaves it alone, whereas 12500 above followed the middle to 50000.
    spec->reference = 10000;
    spec->set_limits(0, 200000);
    EXPECT_EQ(spec->reference, 10000);
    // (0 + 1) / 2 truncates to 0, which reads as the bottom.
    auto thin = make(0, 1, 0);
    EXPECT_EQ(thin->named_reference(zolt::ReferenceMiddle), 0);
    EXPECT_EQ(thin->reference_code(), zolt::ReferenceBottom);
}

TEST(ExtrusionSpec, MiddleOfLimitsThatSumBeyond64Bits) {
    constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t bottom = std::numeric_limits<std::int64_t>::min();
    struct Case {
        std::int64_t lower, upper, middle;
    };
    // The middle is half the exact sum, truncated towards zero: -3 and 0 give -1.5 and so -1, and
    // the lowest and highest values sum to -1 and give 0. For the pairs near one end of the range
    // a plain 64-bit sum would overflow.
    for (const Case& c : {Case{top, top, top}, Case{top - 1, top, top - 1}, Case{bottom, bottom, bottom},
                          Case{bottom, top, 0}, Case{bottom + 1, bottom, bottom + 1}, Case{-3, 0, -1}}) {
        auto spec = make(c.lower, c.upper, 0);
        EXPECT_EQ(spec->middle(), c.middle) << c.lower << " " << c.upper;
        spec->reference = spec->middle();
        EXPECT_NE(spec->reference_code(), zolt::ReferenceCoordinate) << c.lower << " " << c.upper;
    }
    // Equal limits at the top of the range: the middle is the bottom, and stays so when
    // the limits move.
    auto spec = make(0, 100000, 50000);
    spec->set_limits(top, top);
    EXPECT_EQ(spec->reference, top);
    EXPECT_EQ(spec->reference_code(), zolt::ReferenceBottom);
}

TEST(ExtrusionSpec, TextForms) {
    auto spec = make(0, 25000, 10000);
    EXPECT_EQ(spec->to_string(false), "ExtrusionSpec for range 0 to 0.25");
    EXPECT_EQ(spec->to_string(true),
              "ExtrusionSpec(mask_spec=MaskSpec(operand1=[MaskSpec((1, 0)), MaskSpec((2, 0))], operand2=[], "
              "operation='+'), medium={}, limits=(0, 0.25), sidewall_angle=0, reference=0.1)");
    spec->reference = 25000;
    EXPECT_NE(spec->to_string(true).find(", reference=\"top\")"), std::string::npos);
}

TEST(ExtrusionSpec, EqualityAndCopies) {
    auto a = make(0, 25000, 25000, 10);
    auto b = make(0, 25000, 25000, 10 + 1e-17);
    EXPECT_EQ(*a, *b);
    b->sidewall_angle = 11;
    EXPECT_NE(*a, *b);
    auto shallow = std::make_shared<ExtrusionSpec>(*a);
    EXPECT_EQ(shallow->mask_spec, a->mask_spec);
    EXPECT_NE(shallow->uuid, a->uuid);
    zolt::CopyMemo memo;
    auto deep = ExtrusionSpec::deep_copy(*a, memo);
    EXPECT_NE(deep->mask_spec, a->mask_spec);
    EXPECT_EQ(*deep, *a);
    // The memo hands back the copy already made for this source, so the pointers match and not
    // just the values.
    EXPECT_EQ(ExtrusionSpec::deep_copy(*a, memo), deep);
    // Two specifications sharing one mask still share the copy.
    auto c = std::make_shared<ExtrusionSpec>(*a);
    EXPECT_EQ(ExtrusionSpec::deep_copy(*c, memo)->mask_spec, deep->mask_spec);
}

TEST(ExtrusionSpecForms, NativeBody) {
    zolt::ErrorHandler error;
    zolt::QlfStream file(error);
    auto top = make(0, 25000, 25000);
    std::string body;
    ASSERT_TRUE(zolt::write_extrusion_spec_qlf(body, file, top, error));
    // Header, flags (top), media flags, limits, mask location: no angle and no reference.
    ASSERT_GE(body.size(), 6u);
    EXPECT_EQ(static_cast<unsigned char>(body[2]), 2u);
    EXPECT_EQ(static_cast<unsigned char>(body[3]), 0u);
    // The opposite of the first body: 777 is neither limit nor the middle, 12450, and the angle is
    // not zero, so both have to be stored for the comparison at the end to hold.
    auto angled = make(-100, 25000, 777, 8.5);
    auto first = file.write_object(top, true, error);
    auto second = file.write_object(angled, true, error);
    file.close(error);
    ASSERT_FALSE(error.failed()) << error.message;
    zolt::QlfStream reader(std::make_shared<const std::string>(file.bytes()), error);
    auto a = reader.read_object<ExtrusionSpec>(first, true, "ExtrusionSpec", error);
    auto b = reader.read_object<ExtrusionSpec>(second, true, "ExtrusionSpec", error);
    ASSERT_TRUE(a && b) << error.message;
    EXPECT_EQ(*a, *top);
    EXPECT_EQ(*b, *angled);
}

TEST(ExtrusionSpecForms, Json) {
    zolt::ErrorHandler error;
    zolt::Store store(std::make_shared<std::stringstream>(), zolt::store_write_mode, true, error);
    auto spec = make(0, 25000, 10000, 3);
    nlohmann::json value = zolt::extrusion_spec_to_json(store, spec, error);
    EXPECT_EQ(value["limits"], nlohmann::json({0, 25000}));
    EXPECT_EQ(value["reference"], 10000);
    EXPECT_EQ(value["media"], nlohmann::json({{"electrical", nullptr}, {"optical", nullptr}}));
    EXPECT_EQ(value["mask_spec"]["type"], 8);
    auto back = zolt::extrusion_spec_from_json(store, value, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_EQ(*back, *spec);
    value["media"].erase("electrical");
    EXPECT_ANY_THROW(zolt::extrusion_spec_from_json(store, value, error));
    value["type"] = 8;
    // The media entry is still incomplete here, yet the call reports the wrong type and does not
    // throw, so the type has to be checked before the media. 8 is the type number the mask carried
    // above.
    EXPECT_FALSE(zolt::extrusion_spec_from_json(store, value, error));
    EXPECT_EQ(error.message, "Expected type 'ExtrusionSpec', found 'MaskSpec'.");
}

}  // namespace

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/impedance.h"
#include "core/interpolator.h"
#include "core/properties.h"

namespace {

using zolt::Interpolator;
using zolt::InterpolatorValues;

InterpolatorValues real_values(std::initializer_list<double> values) {
    InterpolatorValues result;
    result.real = true;
    for (double v : values) result.values.emplace_back(v, 0.0);
    return result;
}

// Samples 0, 1, 2 (one parameter) with the values -1, 1, 1 given as one sequence.
std::shared_ptr<Interpolator> scalar_example() {
    auto result = std::make_shared<Interpolator>();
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
    b.x << 0, 1, 2, 0, -1, 0;  // row-wise input: parameter 0 then parameter 1
    b.y = {real_values({10, 20, 30}), real_values({1, 2, 3})};
    b.parameter_names = {"p1", "p2"};
    b.method = 7;
    b.coords = zolt::MagPhaseCoords;
    EXPECT_EQ(b.to_string(false), "Interpolator for 2 values with 3 samples and 2 parameters");
    EXPECT_EQ(b.to_string(true),
              "Interpolator(x=[[0, 0], [1, -1], [2, 0]], y=[[10, 20, 30], [1, 2, 3]], method=\"\", "
              "coords=\"mag_phase\", extrapolation=\"extrapolate\", parameter_names=(\"p1\", \"p2\"))");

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
    for (const auto& c : cases) {
        std::string out;
        zolt::write_complex(out, c.value);
        EXPECT_EQ(out, c.text);
    }
    InterpolatorValues v;
    v.values = {{1, 2}, {0, -1}};
    std::string out;
    zolt::write_interpolator_values(out, v);
    EXPECT_EQ(out, "[1+2j, -1j]");
}

TEST(Interpolator, EqualityIgnoresCoordsIdentityAndProperties) {
    auto a = scalar_example();
    auto b = scalar_example();
    b->coords = zolt::MagPhaseCoords;
    b->ensure_properties().add_gds_property(1, "x");
    EXPECT_TRUE(*a == *b);

    auto nan = scalar_example();
    nan->x(0, 1) = std::nan("");
    EXPECT_FALSE(*nan == *nan->copy(*std::make_unique<zolt::CopyMemo>()));
    EXPECT_TRUE(*nan == *nan);  // the same object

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
    auto second = source->copy(memo);
    EXPECT_EQ(first, second);
    EXPECT_NE(first.get(), source.get());
    EXPECT_NE(first->uuid, source->uuid);
    EXPECT_TRUE(*first == *source);
    ASSERT_TRUE(first->properties);
    EXPECT_NE(first->properties, source->properties);
    EXPECT_TRUE(*first->properties == *source->properties);
    EXPECT_EQ(first->python_object, nullptr);

    zolt::CopyMemo other;
    auto third = source->copy(other);
    EXPECT_NE(third, first);
    EXPECT_NE(third->uuid, first->uuid);
}

TEST(Impedance, ConstantAndModeFitting) {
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
    auto fitted = zolt::impedance_for_modes(*single, 2, error);
    ASSERT_TRUE(fitted);
    EXPECT_TRUE(error.ok());
    EXPECT_FALSE(fitted->scalar_value);
    ASSERT_EQ(fitted->y.size(), 2u);
    EXPECT_EQ(fitted->y[1].values, single->y[0].values);
    EXPECT_TRUE(single->scalar_value);  // the source is untouched

    Interpolator three = *single;
    three.y = {single->y[0], single->y[0], single->y[0]};
    EXPECT_FALSE(zolt::impedance_for_modes(three, 2, error));
    EXPECT_EQ(error.message, "'impedance' interpolator must have a single value or one value per mode.");

    Interpolator two = *single;
    two.y = {real_values({1, 2, 3}), real_values({4, 5, 6})};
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

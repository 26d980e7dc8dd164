/*
 * Checks how S matrices are named, printed, compared, made symmetric and delayed in time, using
 * small matrices written by hand. Elements are keyed by a pair of names and hold one complex value
 * per frequency, in the order of the frequency list. Both operations change their argument in
 * place, so a test that needs the earlier values copies the matrix first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/base/properties.h"
#include "core/circuit/s_matrix.h"

using namespace zolt;

namespace {

SMatrix two_port_at(double f) {
    SMatrix s;
    s.frequencies = {f};
    s.elements[{"P0@0", "P0@0"}] = {0.0};
    s.elements[{"P0@0", "P1@0"}] = {{0.0, 1.0}};
    s.ports3d["P0"] = nullptr;
    s.ports3d["P1"] = nullptr;
    return s;
}

}  // namespace

// The split is at the last @, and "P@1@2" gives port "P@1" and mode 2. A missing port, a suffix
// that is not all digits or a number beyond 64 bits leaves the whole text as the port name.
TEST(SMatrixNames, SplitPortModeName) {
    struct Case {
        const char* text;
        const char* port;
        bool has_mode;
        std::uint64_t mode;
    } cases[] = {
        {"P0@0", "P0", true, 0},
        {"P0@01", "P0", true, 1},
        {"P0", "P0", false, 0},
        {"P@1@2", "P@1", true, 2},
        {"P0@", "P0@", false, 0},
        {"@3", "@3", false, 0},
        {"a@b", "a@b", false, 0},
        {"P0@-1", "P0@-1", false, 0},
        {"P0@18446744073709551615", "P0", true, UINT64_MAX},
        {"P0@18446744073709551616", "P0@18446744073709551616", false, 0},
    };
    for (const auto& c : cases) {
        auto split = split_port_mode_name(c.text);
        EXPECT_EQ(split.port, c.port) << c.text;
        EXPECT_EQ(split.mode.has_value(), c.has_mode) << c.text;
        if (c.has_mode) {
            EXPECT_EQ(*split.mode, c.mode) << c.text;
        }
    }
}

TEST(SMatrixText, ShortAndFullForms) {
    SMatrix empty;
    EXPECT_EQ(empty.to_string(false), "S matrix with 0 ports");
    EXPECT_EQ(empty.to_string(true), "SMatrix(frequencies=[], elements={}, ports={})");
    SMatrix s = two_port_at(2e14);
    EXPECT_EQ(s.to_string(true),
              "SMatrix(frequencies=[2e+14], elements={('P0@0', 'P0@0'): [0j], ('P0@0', 'P1@0'): [1j]}, "
              "ports={'P0': None, 'P1': None})");
    s.ports3d.erase("P1");
    // The count comes from the port maps, not the elements, which still mention P1.
    EXPECT_EQ(s.to_string(false), "S matrix with 1 ports");
    std::string text;
    // A zero real part is dropped even when negative, and a negative zero imaginary part prints as
    // +0j.
    print_complex_list(text, {{0.5, -0.25}, {1.0, 0.0}, {-0.0, -0.5}, {1.0, -0.0}, {1.0, NAN}});
    EXPECT_EQ(text, "[0.5-0.25j, 1+0j, -0.5j, 1+0j, 1-nanj]");
}

TEST(SMatrixEquality, ExactAndIdentityFree) {
    SMatrix a = two_port_at(1e9);
    auto copy = smatrix_copy(a);
    EXPECT_NE(copy->uuid, a.uuid);
    EXPECT_TRUE(*copy == a);
    copy->ensure_properties();
    EXPECT_TRUE(*copy == a);  // properties take no part
    a.elements[{"P0@0", "P0@0"}][0] = NAN;
    // A matrix equals itself even with a NaN inside, but its copy does not, since NaN differs from
    // NaN.
    EXPECT_TRUE(a == a);
    EXPECT_FALSE(*smatrix_copy(a) == a);
    // The same name-only entry, planar in one and beam in the other: a name either way.
    SMatrix b = two_port_at(1e9), c = two_port_at(1e9);
    c.ports3d.erase("P0");
    c.ports["P0"] = nullptr;
    EXPECT_TRUE(b == c);
    c.ports.erase("P0");
    EXPECT_FALSE(b == c);
    SMatrix d = two_port_at(1e9);
    // One representable step away from 1.0 is already unequal: there is no tolerance.
    d.elements[{"P0@0", "P1@0"}][0] = {0.0, std::nextafter(1.0, 2.0)};
    EXPECT_FALSE(b == d);
}

TEST(SMatrixOperations, ForceSymmetric) {
    SMatrix s;
    s.frequencies = {1.0};
    s.elements[{"a", "b"}] = {1.0};
    s.elements[{"b", "a"}] = {3.0};
    s.elements[{"a", "a"}] = {7.0};
    s.elements[{"a", "c"}] = {{2.0, 5.0}};
    // Paired entries both become their mean, (1 + 3) / 2 = 2. An entry without a partner is copied
    // across, not averaged with zero, so c to a appears as the fifth element.
    smatrix_force_symmetric(s);
    EXPECT_EQ(s.elements.at({"a", "b"})[0], std::complex<double>(2.0));
    EXPECT_EQ(s.elements.at({"b", "a"})[0], std::complex<double>(2.0));
    EXPECT_EQ(s.elements.at({"a", "a"})[0], std::complex<double>(7.0));
    EXPECT_EQ(s.elements.at({"c", "a"})[0], std::complex<double>(2.0, 5.0));
    EXPECT_EQ(s.elements.size(), 5u);
}

TEST(SMatrixOperations, TimeDelay) {
    SMatrix s;
    s.frequencies = {1.0, 2.5};
    s.elements[{"a", "b"}] = {{1.0, 0.0}, {0.5, 0.5}};
    SMatrix zero = s;
    smatrix_apply_time_delay(zero, 0.0);
    EXPECT_TRUE(zero.elements == s.elements);
    // A quarter turn multiplies by j: (0.5 + 0.5j) * j = -0.5 + 0.5j.
    smatrix_apply_time_delay(s, 0.1);  // 0.25 of a turn at the second frequency
    auto v = s.elements.at({"a", "b"})[1];
    EXPECT_NEAR(v.real(), -0.5, 1e-15);
    EXPECT_NEAR(v.imag(), 0.5, 1e-15);
    SMatrix none;
    none.elements[{"a", "b"}] = {};
    smatrix_apply_time_delay(none, 1.0);
    EXPECT_TRUE(none.elements.at({"a", "b"}).empty());
}

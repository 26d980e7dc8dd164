/*
 * Checks the network parameter conversions and the netlist joining on small matrices built in
 * memory. The conversion tests send S-parameters to Z and Y and back, then compare the results
 * with the input; a singular input must give an exact message. The joining tests check group
 * merging and one connection whose result can be worked out by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core/circuit/netlist_join.h"
#include "core/circuit/network_conversion.h"

using namespace zolt;

namespace {

// The caller's seed fixes the values, so a failure can be repeated. Element keys hold the column
// port first and the row port second, both in mode 0.
std::shared_ptr<SMatrix> random_s(std::size_t n, std::size_t frequencies, unsigned seed) {
    std::mt19937 generator(seed);
    std::normal_distribution<double> normal(0.0, 0.2);
    auto s = std::make_shared<SMatrix>();
    for (std::size_t f = 0; f < frequencies; ++f) s->frequencies.push_back(1e9 * (f + 1));
    for (std::size_t i = 0; i < n; ++i) s->ports["p" + std::to_string(i)] = nullptr;
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t c = 0; c < n; ++c) {
            ComplexVector& v = s->elements[{"p" + std::to_string(c) + "@0", "p" + std::to_string(r) + "@0"}];
            for (std::size_t f = 0; f < frequencies; ++f) v.emplace_back(normal(generator), normal(generator));
        }
    return s;
}

}  // namespace

// Sizes that cover the four-lane, two-lane and scalar parts of the dense kernel.
TEST(NetworkConversion, RoundTripsAtEverySize) {
    for (std::size_t n : {1u, 2u, 3u, 5u, 8u, 17u}) {
        auto s = random_s(n, 70, static_cast<unsigned>(n));
        ImpedanceMap zr;
        // Port 0 gets a real 40 ohms and later ports a growing reactance, for example 42 - 6j for
        // port 2, so complex reference impedances are exercised too.
        for (std::size_t i = 0; i < n; ++i) zr["p" + std::to_string(i)] = {40.0 + i, -3.0 * i};
        ErrorHandler error;
        auto z = s_to_z_conversion(s, zr, error);
        ASSERT_TRUE(z) << error.message;
        auto back = z_to_s_conversion(z, zr, error);
        auto y = s_to_y_conversion(s, zr, error);
        ASSERT_TRUE(back && y) << error.message;
        auto back_y = y_to_s_conversion(y, zr, error);
        ASSERT_TRUE(back_y) << error.message;
        for (const auto& [key, values] : s->elements)
            for (std::size_t f = 0; f < values.size(); ++f) {
                EXPECT_LT(std::abs(back->elements.at(key)[f] - values[f]), 1e-12) << n;
                EXPECT_LT(std::abs(back_y->elements.at(key)[f] - values[f]), 1e-12) << n;
            }
    }
}

TEST(NetworkConversion, SingularFrequencyIsNamedAndNothingIsReturned) {
    auto s = std::make_shared<SMatrix>();
    s->frequencies = {1.0, 2.0, 3.0};
    s->ports["P"] = nullptr;
    // I - S is 0.5, 0.75 and 0 at the three frequencies, so only index 2 is singular, yet the
    // whole conversion yields null.
    s->elements[{"P@0", "P@0"}] = {0.5, 0.25, 1.0};
    ImpedanceMap zr{{"P", 50.0}};
    ErrorHandler error;
    EXPECT_FALSE(s_to_z_conversion(s, zr, error));
    EXPECT_EQ(error.message,
              "Singular matrix in s_to_z_matrix at frequency index 2: (I - S) is not invertible. (Check for "
              "floating subcircuits.)");
}

TEST(NetworkConversion, PortModeNamesSortAsBytes) {
    SMatrix s;
    s.ports["P"] = nullptr;
    s.ports["a-b"] = nullptr;
    // Mode 11 alone makes the port count as twelve modes, 0 to 11; with a-b@0 that gives 13 names.
    // Byte order puts P before a, and P@10 before P@2.
    s.elements[{"P@11", "P@0"}] = {};
    s.elements[{"a-b@0", "a-b@0"}] = {};
    auto names = smatrix_port_mode_names(s);
    ASSERT_EQ(names.size(), 13u);
    EXPECT_EQ(names[0], "P@0");
    EXPECT_EQ(names[1], "P@1");
    EXPECT_EQ(names[2], "P@10");
    EXPECT_EQ(names.back(), "a-b@0");
    EXPECT_EQ(strip_numeric_mode_suffixes({"a@0", "a@1", "b@x", "c"}), (std::vector<std::string>{"a", "b@x", "c"}));
}

TEST(NetlistJoin, GroupsFollowConnections) {
    InstanceGroups groups;
    groups.merge(1, 2);
    groups.merge(3, 4);
    EXPECT_NE(groups.find(1), groups.find(3));
    groups.merge(2, 4);
    EXPECT_EQ(groups.find(1), groups.find(3));
    // An id that was never merged is its own group.
    EXPECT_EQ(groups.find(7), 7u);
}

TEST(NetlistJoin, MatchedThroughLinesJoinToAThroughLine) {
    // Two ideal through lines with delays: the chain is a through line with both phases.
    JoinElements elements;
    const std::complex<double> t1(0.0, 1.0), t2(std::sqrt(0.5), std::sqrt(0.5));
    elements[{{0, "a@0"}, {0, "b@0"}}] = {t1};
    elements[{{0, "b@0"}, {0, "a@0"}}] = {t1};
    elements[{{1, "c@0"}, {1, "d@0"}}] = {t2};
    elements[{{1, "d@0"}, {1, "c@0"}}] = {t2};
    ComplexVector zero(1);
    InstanceGroups groups;
    // The join edits the map in place: b and c disappear, leaving the 2 x 2 elements between a and
    // d. Reflections absent from the input appear as explicit zeros.
    connect_s_matrices_core(elements, zero, groups, {0, "b", 1, "c", 1});
    auto through = elements.at({{0, "a@0"}, {1, "d@0"}})[0];
    EXPECT_NEAR(std::abs(through - t1 * t2), 0.0, 1e-15);
    EXPECT_EQ(elements.at({{0, "a@0"}, {0, "a@0"}})[0], std::complex<double>(0.0));
    EXPECT_EQ(elements.size(), 4u);
}

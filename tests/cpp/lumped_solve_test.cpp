/*
 * Turns small nodal conductance matrices into scattering matrices with mna_to_s_matrix and
 * compares them with closed-form values. One helper builds a conductance joining terminals a and
 * b, another maps each of them to a port of impedance 50 against ground. The tests read back
 * either elements keyed by pairs of port names with an '@0' suffix, or a null result with its
 * reason in the ErrorHandler.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/circuit/lumped_solve.h"

using namespace zolt;

namespace {

// The rows of [[g, -g], [-g, g]] sum to zero, so the matrix has no path to ground of its own and
// is singular until ports load the nodes. The terminals map to null pointers: these solves get by
// with the names alone.
std::shared_ptr<MNAMatrix> conductance_between(double g, std::size_t frequencies) {
    auto m = std::make_shared<MNAMatrix>();
    for (std::size_t i = 0; i < frequencies; ++i) m->frequencies.push_back(1e9 * (i + 1));
    m->elements[{"a", "a"}] = ComplexVector(frequencies, g);
    m->elements[{"b", "b"}] = ComplexVector(frequencies, g);
    m->elements[{"a", "b"}] = ComplexVector(frequencies, -g);
    m->elements[{"b", "a"}] = ComplexVector(frequencies, -g);
    m->terminals = {{"a", nullptr}, {"b", nullptr}};
    return m;
}

LumpedPortMap two_ports() {
    LumpedPortMap map;
    map["P1"] = {"a", ground_terminal_marker, 50.0};
    map["P2"] = {"b", ground_terminal_marker, 50.0};
    return map;
}

}  // namespace

TEST(LumpedSolve, SeriesConductanceBetweenTwoPorts) {
    const double g = 0.013;
    ErrorHandler error;
    auto s = mna_to_s_matrix(conductance_between(g, 2), two_ports(), error);
    ASSERT_TRUE(s) << error.message;
    EXPECT_EQ(s->elements.size(), 4u);
    EXPECT_EQ(s->ports.size(), 2u);
    // With Z = 50 at both ends a series conductance reflects 1/(1 + 2Zg). For g = 0.013 that is
    // 1/2.3, about 0.435, and 1.3/2.3, about 0.565, passes through; the two add up to 1.
    const double reflect = 1.0 / (1.0 + 100.0 * g), through = 100.0 * g / (1.0 + 100.0 * g);
    for (std::size_t f = 0; f < 2; ++f) {
        EXPECT_NEAR(s->elements.at({"P1@0", "P1@0"})[f].real(), reflect, 1e-14);
        EXPECT_NEAR(s->elements.at({"P2@0", "P2@0"})[f].real(), reflect, 1e-14);
        EXPECT_NEAR(s->elements.at({"P1@0", "P2@0"})[f].real(), through, 1e-14);
        EXPECT_NEAR(s->elements.at({"P2@0", "P1@0"})[f].imag(), 0.0, 1e-14);
    }
}

TEST(LumpedSolve, DifferentialPortMatchesGroundedPair) {
    // A resistor R between a and b seen from one differential port: S = (R - Z)/(R + Z).
    auto m = conductance_between(1.0 / 150.0, 1);
    LumpedPortMap map;
    map["D"] = {"a", "b", 50.0};
    ErrorHandler error;
    auto s = mna_to_s_matrix(m, map, error);
    ASSERT_TRUE(s) << error.message;
    // R = 150 against Z = 50 gives (150 - 50)/(150 + 50) = 0.5.
    EXPECT_NEAR(s->elements.at({"D@0", "D@0"})[0].real(), 100.0 / 200.0, 1e-13);
}

TEST(LumpedSolve, EmptyFrequencyListGivesEmptyElements) {
    ErrorHandler error;
    auto s = mna_to_s_matrix(conductance_between(1.0, 0), two_ports(), error);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->elements.size(), 4u);
    for (const auto& [key, values] : s->elements) EXPECT_TRUE(values.empty());
}

TEST(LumpedSolve, Failures) {
    struct Case {
        std::shared_ptr<MNAMatrix> matrix;
        LumpedPortMap map;
        std::string message;
    };
    auto floating = conductance_between(1.0, 2);
    // The first frequency stays solvable; the NaN spoils the second, which must be reported as
    // singular at index 1.
    floating->elements[{"a", "a"}][1] = NAN;
    auto no_terminals = std::make_shared<MNAMatrix>();
    LumpedPortMap bad_reference;
    bad_reference["P"] = {"a", "", 50.0};
    LumpedPortMap bad_signal;
    bad_signal["P"] = {"x", ground_terminal_marker, 50.0};
    LumpedPortMap bad_impedance;
    // A purely imaginary impedance has real part 0 and is refused like a negative one. The matrix
    // paired with this map also holds the NaN, so impedances must be checked before solving.
    bad_impedance["Q"] = {"a", ground_terminal_marker, {0.0, 1.0}};
    bad_impedance["R"] = {"b", ground_terminal_marker, -1.0};
    std::vector<Case> cases = {
        {nullptr, two_ports(), "MNA matrix is null."},
        {floating, {}, "Port map is empty. Must specify terminal-to-port mapping."},
        {no_terminals, two_ports(), "MNA matrix has no terminals."},
        {floating, bad_signal,
         "Port 'P' references signal terminal 'x' which does not exist in the nodal matrix. Available terminals: 'a', 'b'"},
        {floating, bad_reference,
         "Port 'P' references reference terminal '' which does not exist in the nodal matrix. Available terminals: 'a', "
         "'b'"},
        {floating, bad_impedance, "Reference impedance for port 'Q' must have a positive real part."},
        {floating, two_ports(),
         "Singular augmented MNA matrix at frequency index 1. Check for floating nodes with no path to any port or "
         "ground."},
    };
    for (const auto& c : cases) {
        ErrorHandler error;
        EXPECT_FALSE(mna_to_s_matrix(c.matrix, c.map, error));
        EXPECT_EQ(error.message, c.message);
    }
    EXPECT_EQ(format_terminal_list({}), "(none)");
}

TEST(LumpedSolve, FloatingNodeStaysFinite) {
    auto m = conductance_between(0.01, 1);
    // No element mentions this terminal, so its row and column are empty, yet the solve must
    // succeed and keep the ports' values finite.
    m->terminals["floating"] = nullptr;
    ErrorHandler error;
    auto s = mna_to_s_matrix(m, two_ports(), error);
    ASSERT_TRUE(s) << error.message;
    EXPECT_TRUE(std::isfinite(s->elements.at({"P1@0", "P2@0"})[0].real()));
}

/*
 * Checks a rational model of scattering data from evaluation and fitting through to storage. The
 * model tests build small matrices by hand and compare evaluation, error and equality with values
 * worked out in the test. The fitting tests mostly run the other way: a known model is evaluated
 * on a frequency grid, and the samples go to the fit, which has to recover the model or refuse
 * with a fixed message. The storage tests write a matrix as JSON or QLF, read it back and then
 * damage the input to see how the readers answer. Failures mostly arrive through an ErrorHandler
 * beside the return value, so tests that expect a refusal tend to use a fresh handler.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "core/circuit/pole_residue_fit.h"
#include "core/circuit/pole_residue_matrix.h"
#include "core/base/properties.h"
#include "core/ports/port.h"
#include "store/pole_residue_forms.h"
#include "store/qlf_stream.h"
#include "store/store.h"

namespace {

using zolt::Complex;
using zolt::ComplexVector;
using zolt::ElementKey;
using zolt::ErrorHandler;
using zolt::PoleResidueMatrix;
using zolt::SMatrix;

// Converts a frequency to an angular one. Used as frequency_scaling it makes the poles angular
// frequencies, because evaluation takes s = -i * frequency_scaling * f.
constexpr double two_pi = 2.0 * std::numbers::pi;

// One pole and one element. A residue row holds one value per pole followed by the constant term,
// so here 0.5-0.25i belongs to the pole and 0.1 is the constant. The stored-form tests compare
// exact output of this matrix, so changing a number here changes their expected text and bytes.
PoleResidueMatrix example() {
    PoleResidueMatrix m;
    m.poles = {{-1.0, 2.0}};
    m.residues[ElementKey("P0", "P1")] = {{0.5, -0.25}, {0.1, 0.0}};
    m.frequency_scaling = two_pi;
    return m;
}

// The long form is compared character for character, which fixes the order of the parts, six
// significant digits for the scaling and "0j" for a zero value. Null ports print as None and still
// count as ports in the short form.
TEST(PoleResidueMatrix, TextForms) {
    PoleResidueMatrix m;
    m.poles = {{-1.0, 2.0}};
    m.residues[ElementKey("P0", "P1")] = {{1.0, -1.0}, {0.0, 0.0}};
    m.ports_3d["P0"] = nullptr;
    m.ports_3d["P1"] = nullptr;
    m.frequency_scaling = two_pi;
    EXPECT_EQ(m.to_string(true),
              "PoleResidueMatrix(poles=[-1+2j], residues={('P0', 'P1'): [1-1j, 0j]}, frequency_scaling=6.28319, "
              "ports={'P0': None, 'P1': None}, delays={})");
    EXPECT_EQ(m.to_string(false), "Pole-residue matrix with 1 poles and 2 ports");
    m.delays[ElementKey("P0", "P1")] = 1e-12;
    EXPECT_NE(m.to_string(true).find("delays={('P0', 'P1'): 1e-12})"), std::string::npos);
    EXPECT_EQ(PoleResidueMatrix().to_string(false), "Pole-residue matrix with 0 poles and 0 ports");
}

// The name is cut at its last '@' when decimal digits that fit in 64 bits follow and something
// stands before it; otherwise it stays whole. So "a@b@12" gives "a@b", while "a@1@x" is kept
// because "x" is not a number, and "@5" because the port name would be empty. The two long numbers
// are 2^64 - 1, which still fits, and 2^64, which does not.
TEST(PoleResidueMatrix, ElementPortNames) {
    struct Case {
        const char* name;
        const char* port;
    } cases[] = {{"P0@0", "P0"}, {"a@b@12", "a@b"}, {"P0@x", "P0@x"}, {"a@1@x", "a@1@x"},
                 {"x@", "x@"},   {"@5", "@5"},       {"P@18446744073709551615", "P"},
                 {"P@18446744073709551616", "P@18446744073709551616"}, {"plain", "plain"}};
    for (const auto& c : cases) EXPECT_EQ(zolt::element_port_name(c.name), c.port) << c.name;
}

// Starts from a copy and changes one thing at a time, so each expectation isolates one field. The
// copy gets its own uuid, and that does not take part in the comparison.
TEST(PoleResidueMatrix, EqualityIgnoresDelaysAndIsExact) {
    PoleResidueMatrix a = example();
    PoleResidueMatrix b(a);
    EXPECT_NE(a.uuid, b.uuid);
    b.delays[ElementKey("P0", "P1")] = 3e-12;
    EXPECT_TRUE(a == b);
    // Negative zero compares equal to zero in floating point, so the matrices stay equal; a
    // bytewise comparison would fail here.
    b.residues[ElementKey("P0", "P1")][1] = Complex(0.1, -0.0);
    EXPECT_TRUE(a == b);
    // Neighbouring doubles just above 2.0 lie about 4.4e-16 apart, so adding 1e-15 does give a
    // different number. Any tolerance in the comparison would hide it.
    b.poles[0] = Complex(-1.0, 2.0 + 1e-15);
    EXPECT_FALSE(a == b);
    PoleResidueMatrix c(a);
    c.frequency_scaling = 1.0;
    EXPECT_FALSE(a == c);
    PoleResidueMatrix nan = example();
    nan.poles[0] = Complex(std::nan(""), 0.0);
    PoleResidueMatrix nan_copy(nan);
    // An object equals itself even with a NaN pole, so identity has to be settled before values
    // are compared. The copy holds the same NaN but is another object, and NaN differs from
    // itself.
    EXPECT_TRUE(nan == nan);
    EXPECT_FALSE(nan == nan_copy);
    PoleResidueMatrix named(a);
    // A port name counts for equality even when its port is null.
    named.ports_3d["P0"] = nullptr;
    EXPECT_FALSE(a == named);
}

// The expected value is constant + residue / (s - pole) with s = -i * frequency_scaling * f,
// written out by hand. The minus sign in s means that a pole with a negative imaginary part
// resonates at a positive frequency, which the poles chosen in later tests rely on.
TEST(PoleResidueMatrix, EvaluationAppliesDelaysAndTheScaling) {
    PoleResidueMatrix m = example();
    // Neither sorted nor unique: the result keeps the frequencies in the order given, with one
    // value for each entry, repeats included.
    const std::vector<double> f = {0.5, 2.0, 0.5};
    auto s = m.evaluate(f);
    EXPECT_EQ(s->frequencies, f);
    ASSERT_EQ(s->elements.size(), 1u);
    const ComplexVector& v = s->elements.at(ElementKey("P0", "P1"));
    for (std::size_t k = 0; k < f.size(); ++k) {
        Complex expected = Complex(0.1, 0) + Complex(0.5, -0.25) / (Complex(0, -two_pi * f[k]) - Complex(-1, 2));
        EXPECT_LT(std::abs(v[k] - expected), 1e-15);
    }
    // A delay multiplies the whole element (constant included) by exp(i 2 pi f d), whatever h is.
    m.frequency_scaling = 1.0;
    const ComplexVector plain = m.evaluate(f)->elements.at(ElementKey("P0", "P1"));
    m.delays[ElementKey("P0", "P1")] = 0.125;
    m.delays[ElementKey("X", "Y")] = 1.0;  // no row: no effect
    auto delayed = m.evaluate(f);
    EXPECT_EQ(delayed->elements.size(), 1u);
    for (std::size_t k = 0; k < f.size(); ++k) {
        // With f = 2 and a delay of 0.125 the phase is 2 pi * 0.25, a quarter turn, so the element
        // is multiplied by i. The scaling is 1 at this point, which shows that the delay uses 2 pi
        // f and not s.
        Complex factor = std::exp(Complex(0.0, two_pi * f[k] * 0.125));
        EXPECT_LT(std::abs(delayed->elements.at(ElementKey("P0", "P1"))[k] - plain[k] * factor), 1e-15);
        Complex undelayed = Complex(0.1, 0) + Complex(0.5, -0.25) / (Complex(0, -f[k]) - Complex(-1, 2));
        EXPECT_LT(std::abs(plain[k] - undelayed), 1e-15);
    }
    // At a pole the value is not finite rather than a failure.
    PoleResidueMatrix at_pole;
    // With a scaling of 1, f = 2 gives s = -2i, exactly this pole, so the denominator is zero.
    at_pole.poles = {{0.0, -2.0}};
    at_pole.residues[ElementKey("A", "A")] = {{1, 0}, {0, 0}};
    at_pole.frequency_scaling = 1.0;
    EXPECT_FALSE(std::isfinite(std::abs(at_pole.evaluate({2.0})->elements.at(ElementKey("A", "A"))[0])));
}

// The error is the square root of the summed squared differences, divided by the number of
// frequencies and by the number of keys found in the model or the data. A key present on one side
// is compared with zero on the other.
TEST(PoleResidueMatrix, RmsErrorOverTheUnionOfKeys) {
    PoleResidueMatrix m = example();
    const std::vector<double> f = {1.0, 2.0, 3.0};
    auto same = m.evaluate(f);
    EXPECT_EQ(m.rms_error(*same), 0.0);
    // Data with an extra element the model lacks counts in full, over two keys.
    SMatrix data;
    data.frequencies = f;
    data.elements = same->elements;
    // The squared magnitudes are 1, 1 and 2, so the sum is 4 over 3 frequencies and 2 keys. The
    // shared element adds nothing, since its data came from the model itself.
    data.elements[ElementKey("P1", "P0")] = {{1, 0}, {0, 1}, {1, 1}};
    EXPECT_DOUBLE_EQ(m.rms_error(data), std::sqrt(4.0 / 3.0 / 2.0));
    // No residues against no elements: 0 / 0.
    SMatrix empty;
    empty.frequencies = f;
    EXPECT_TRUE(std::isnan(PoleResidueMatrix().rms_error(empty)));
    // The roles are swapped: a model without residues counts as zero for both data keys, so the
    // full size of the data becomes the error.
    double model_squares = 0.0;
    for (Complex v : same->elements.begin()->second) model_squares += std::norm(v);
    EXPECT_DOUBLE_EQ(PoleResidueMatrix().rms_error(data), std::sqrt((model_squares + 4.0) / 3.0 / 2.0));
}

// ---- fitting ----

SMatrix sampled(const PoleResidueMatrix& truth, const std::vector<double>& f) {
    auto s = truth.evaluate(f);
    return SMatrix(*s);
}

// Both ends are included, which needs n of at least 2, since the step divides by n - 1.
// Multiplying before dividing keeps simple grids exact: linspace(1, 6, 6) gives 1, 2, 3, 4, 5, 6.
std::vector<double> linspace(double a, double b, int n) {
    std::vector<double> v;
    for (int i = 0; i < n; ++i) v.push_back(a + (b - a) * i / (n - 1));
    return v;
}

// Starting poles are angular frequencies: the imaginary part places the pole in the band and the
// real part is minus the loss factor times its size.
TEST(PoleResidueFit, InitialPolesLinearAndLogarithmic) {
    ComplexVector linear(3);
    // The frequencies are out of order, so the range has to come from their minimum and maximum.
    // Three poles over 1e14 to 3e14 land on 1e14, 2e14 and 3e14, times 2 pi.
    zolt::initial_poles_linear({2e14, 1e14, 3e14}, linear, 1e-3);
    for (int i = 0; i < 3; ++i) {
        double w = two_pi * (i + 1) * 1e14;
        EXPECT_NEAR(linear[i].imag(), -w, w * 1e-15);
        EXPECT_NEAR(linear[i].real(), -1e-3 * w, w * 1e-18);
    }
    ComplexVector one(1);
    // A single pole goes to the middle of the band: 2 pi * (1 + 3) / 2 = 4 pi, with half of that
    // as the real part for a loss of 0.5.
    zolt::initial_poles_linear({1.0, 3.0}, one, 0.5);
    EXPECT_EQ(one[0], Complex(-0.5 * std::numbers::pi * 4.0, -std::numbers::pi * 4.0));

    ComplexVector log5(5);
    // Five poles make two conjugate pairs at the ends of the band, negative imaginary part first,
    // and one real pole left over. The real pole sits at minus 2 pi times the mean of the lowest
    // and highest frequency.
    zolt::initial_poles_log({1e9, 1e10, 1e11}, true, log5, 1e-3);
    EXPECT_NEAR(log5[0].imag(), -two_pi * 1e9, 1e-3);
    EXPECT_NEAR(log5[1].imag(), two_pi * 1e9, 1e-3);
    EXPECT_NEAR(log5[2].imag(), -two_pi * 1e11, 1e-1);
    EXPECT_NEAR(log5[3].imag(), two_pi * 1e11, 1e-1);
    EXPECT_EQ(log5[4], Complex(-std::numbers::pi * (1e9 + 1e11), 0.0));
    // One pair: positive imaginary part first; a zero frequency lowers gmin tenfold.
    ComplexVector log2(2);
    // Zero has no logarithm, so the lower end comes from the smallest positive frequency: 10 / 10
    // = 1. A lone pair then goes to the mean of 1 and 100, times 2 pi.
    zolt::initial_poles_log({0.0, 10.0, 100.0}, false, log2, 1e-3);
    EXPECT_EQ(log2[0].imag(), std::numbers::pi * (1.0 + 100.0));
    EXPECT_EQ(log2[1].imag(), -std::numbers::pi * (1.0 + 100.0));
}

// With stable set, a pole with a positive real part has that sign flipped; with real set, a
// complex pole needs its conjugate, which is added if it was not given. A real pole needs no
// partner. The expected lists run from the last given pole back to the first, with conjugates side
// by side, so {0.5, -1+3i} becomes -1+3i, -1-3i, 0.5.
TEST(PoleResidueFit, GivenPolesAreReflectedAndPaired) {
    struct Case {
        ComplexVector given;
        bool real, stable;
        ComplexVector start;
        bool reflected, added;
    } cases[] = {
        {{{1, 2}}, true, true, {{-1, 2}, {-1, -2}}, true, true},
        {{{-1, 2}, {-1, -2}}, true, true, {{-1, -2}, {-1, 2}}, false, false},
        // The partner is found after its own reflection.
        {{{1, 2}, {-1, -2}}, true, true, {{-1, -2}, {-1, 2}}, false, false},
        {{{1, 2}}, false, false, {{1, 2}}, false, false},
        {{{0.5, 0}, {-1, 3}}, true, false, {{-1, 3}, {-1, -3}, {0.5, 0}}, false, true},
    };
    for (const auto& c : cases) {
        bool reflected = false, added = false;
        EXPECT_EQ(zolt::prepare_initial_poles(c.given, c.real, c.stable, reflected, added), c.start);
        EXPECT_EQ(reflected, c.reflected);
        EXPECT_EQ(added, c.added);
    }
}

// A refused fit returns -1 and must leave the caller's model untouched, so the same model is
// passed to all the calls and compared with a copy taken beforehand.
TEST(PoleResidueFit, VariantsRefuseWithTheirMessagesAndLeaveTheModel) {
    SMatrix s;
    s.frequencies = linspace(1.0, 6.0, 6);
    s.elements[ElementKey("A", "B")] = ComplexVector(6, Complex(0.1, 0.0));
    PoleResidueMatrix model = example();
    const PoleResidueMatrix before(model);
    struct Case {
        bool real, feedthrough;
        std::size_t poles;
        const char* message;
    } cases[] = {
        {false, false, 4, "The number of poles (4) must be at most 3 for 6 frequencies."},
        {false, true, 3, "The number of poles (3) must be at most 2 for 6 frequencies."},
        {true, false, 5, "The number of poles (5) must be at most 4 for 6 frequencies."},
    };
    for (const auto& c : cases) {
        ErrorHandler error;
        EXPECT_EQ(zolt::vector_fit_dispatch(c.real, c.feedthrough, true, s, ComplexVector(c.poles, Complex(-1, 1)),
                                            10, 3, {}, 1e-4, model, error),
                  -1.0);
        EXPECT_EQ(error.message, c.message);
        EXPECT_TRUE(model == before);
    }
    // The data checks are reached here with an empty list of starting poles, so the messages
    // depend on the samples alone. The ragged element has 5 values for 6 frequencies.
    SMatrix ragged = s;
    ragged.elements[ElementKey("A", "C")] = ComplexVector(5);
    ErrorHandler error;
    zolt::vector_fit_dispatch(false, false, true, ragged, {}, 10, 3, {}, 1e-4, model, error);
    EXPECT_EQ(error.message, "Number of values for S[('A', 'C')] (5) does not match number of frequencies (6).");
    SMatrix bad = s;
    bad.elements[ElementKey("A", "B")][2] = Complex(std::nan(""), 0.0);
    ErrorHandler nan_error;
    EXPECT_EQ(zolt::vector_fit_dispatch(true, false, true, bad, {}, 10, 3, {}, 1e-4, model, nan_error), -1.0);
    EXPECT_EQ(nan_error.message, "Values for S[('A', 'B')] must be finite to fit a pole-residue model.");
    // One frequency gives a limit of 0, and the call is refused with an empty pole list as well.
    SMatrix one;
    one.frequencies = {1.0};
    ErrorHandler one_error;
    zolt::vector_fit_dispatch(true, false, true, one, {}, 10, 3, {}, 1e-4, model, one_error);
    EXPECT_EQ(one_error.message, "The number of poles (0) must be at most 0 for 1 frequencies.");
    EXPECT_TRUE(model == before);
}

// A delay turns the phase in a way a few poles cannot follow, so an error below 1e-9 with two
// poles shows that the given delay was taken out first. The resonance lies at f = 1 / (2 pi),
// about 0.16, well inside the sampled band of 0.05 to 0.4.
TEST(PoleResidueFit, DelaysAreRemovedBeforeTheFitAndKeptInTheModel) {
    PoleResidueMatrix truth;
    truth.poles = {{-0.2, 1.0}, {-0.2, -1.0}};
    truth.residues[ElementKey("A", "B")] = {{0.3, 0.1}, {0.3, -0.1}, {0.05, 0}};
    truth.frequency_scaling = two_pi;
    truth.delays[ElementKey("A", "B")] = 0.7;
    SMatrix s = sampled(truth, linspace(0.05, 0.4, 80));
    zolt::DelayMap delays = truth.delays;
    // No element has this key, yet the model must return the delay map unchanged, this entry
    // included.
    delays[ElementKey("Q", "R")] = 2.0;
    PoleResidueMatrix model;
    ErrorHandler error;
    double rms = zolt::vector_fit_dispatch(true, true, true, s, {{-0.01, 1.2}, {-0.01, -1.2}}, 50, 3, delays, 1e-12,
                                           model, error);
    EXPECT_TRUE(error.ok());
    EXPECT_LT(rms, 1e-9);
    EXPECT_EQ(model.delays, delays);
    // Evaluating the finished model puts the delays back, so it is compared with the original,
    // delayed samples.
    EXPECT_LT(model.rms_error(s), 1e-9);
    EXPECT_TRUE(model.ports.empty() && model.ports_3d.empty());
}

// Ten samples allow at most 5 poles in a complex fit without a constant, which is below the
// default maximum, so the limit is lowered and the report says so.
TEST(PoleResidueFit, SearchStopsAtTheToleranceAndLowersMaxPoles) {
    PoleResidueMatrix truth;
    // Divided by the scaling of 2 pi, the resonances fall at about f = 0.32 and 0.95, both inside
    // the sampled band. Two poles are therefore needed and also enough.
    truth.poles = {{-0.5, -2.0}, {-0.3, -6.0}};
    truth.residues[ElementKey("A", "A")] = {{0.2, 0.1}, {0.1, -0.05}, {0, 0}};
    truth.residues[ElementKey("A", "B")] = {{0.3, 0.0}, {0.05, 0.1}, {0, 0}};
    truth.frequency_scaling = two_pi;
    SMatrix s = sampled(truth, linspace(0.1, 1.2, 10));
    zolt::PoleResidueFitOptions options;
    options.passive = false;
    options.rms_error_tolerance = 1e-8;
    std::shared_ptr<PoleResidueMatrix> model;
    double error = 0;
    zolt::PoleResidueFitReport report;
    ErrorHandler handler;
    ASSERT_TRUE(zolt::pole_residue_fit(s, options, {}, model, error, report, handler));
    EXPECT_TRUE(report.max_poles_lowered);
    EXPECT_EQ(report.max_poles_limit, 5u);
    EXPECT_LE(error, 1e-8);
    EXPECT_FALSE(report.tolerance_missed);
    // Two poles reach the tolerance; the search does not go on to three.
    EXPECT_EQ(model->poles.size(), 2u);
    EXPECT_EQ(model->frequency_scaling, 10.0);

    // The limit depends on the kind of fit: the same ten samples allow 8 poles once the model is
    // real and has a constant.
    options.real = true;
    options.feedthrough = true;
    zolt::PoleResidueFitReport real_report;
    ASSERT_TRUE(zolt::pole_residue_fit(s, options, {}, model, error, real_report, handler));
    EXPECT_EQ(real_report.max_poles_limit, 8u);
}

// The starting poles for a fit with one more pole are those of the smaller fit plus a new one at
// the frequency with the largest misfit. The smaller model is made to match the data exactly, so a
// single disturbed sample decides where the new pole goes.
TEST(PoleResidueFit, GrownPolesKeepTheFitBelowAndAddWhereItMissesMost) {
    const auto f = linspace(0.1, 2.0, 40);
    const double h = 0.5, loss = 1e-3;
    const ComplexVector poles = {{-0.1, -3.0}, {-0.2, -7.0}};
    PoleResidueMatrix below;
    below.poles = poles;
    below.residues[ElementKey("A", "A")] = {{0.05, 0.02}, {-0.03, 0.01}, {0.1, 0.0}};
    below.residues[ElementKey("A", "B")] = {{0.02, -0.04}, {0.06, 0.0}, {0.0, 0.0}};
    below.frequency_scaling = h;
    const SMatrix exact = sampled(below, f);
    // The fit matches the data everywhere but at one frequency of one element, at either end
    // of the band or inside it.
    for (std::size_t worst : {std::size_t(0), std::size_t(27), f.size() - 1}) {
        SCOPED_TRACE(worst);
        SMatrix s = exact;
        s.elements[ElementKey("A", "B")][worst] += Complex(0.3, -0.2);
        const ComplexVector grown = zolt::grown_poles(s, below, 3, loss);
        const double w = two_pi * f[worst];
        // The poles of the model are in units of frequency_scaling * f, while starting poles are
        // angular frequencies, hence the factor 2 pi / h. With h = 0.5 that is about 12.57. The
        // new pole follows the kept ones and sits at -w with a real part of -loss * w.
        const ComplexVector expected = {poles[0] * (two_pi / h), poles[1] * (two_pi / h), {-loss * w, -w}};
        ASSERT_EQ(grown.size(), expected.size());
        for (std::size_t i = 0; i < grown.size(); ++i)
            EXPECT_LT(std::abs(grown[i] - expected[i]), 1e-9 * std::abs(expected[i])) << i;
    }
    // A fit that is not one pole below, or that has no scaling, starts nothing.
    EXPECT_TRUE(zolt::grown_poles(exact, below, 4, loss).empty());
    PoleResidueMatrix unscaled(below);
    unscaled.frequency_scaling = 0.0;
    EXPECT_TRUE(zolt::grown_poles(exact, unscaled, 3, loss).empty());
}

// At s = -5i the first pole gives 0.2 / 0.1 = 2, while the second, about 7 away, adds less than
// 0.01. The factor that brings the peak just under 1 is therefore close to one half, which
// explains the bounds of 0.45 and 0.55.
TEST(PoleResidueFit, ScalingIntoTheBoundMakesAnyFiniteModelPassive) {
    // |H| peaks at 2 where s = -5i, and also reaches 0.2 / 0.3 off the resonance of the other
    // pole: one factor brings the peak to 1 - margin, whatever the shape.
    PoleResidueMatrix m;
    m.poles = {{-0.1, -5.0}, {-0.3, 2.0}};
    m.residues[ElementKey("A", "A")] = {{0.2, 0.0}, {0.06, 0.01}, {0.0, 0.0}};
    m.frequency_scaling = 1.0;
    ASSERT_FALSE(m.is_passive());
    const PoleResidueMatrix before(m);
    ASSERT_TRUE(m.scale_into_passivity(1e-4));
    EXPECT_TRUE(m.is_passive());
    const ComplexVector& row = m.residues.at(ElementKey("A", "A"));
    // The factor has to be real and the same for both residues, so that the shape and phase of the
    // response stay as they were and its size alone changes. It is read from the first residue and
    // tested on the second.
    const Complex factor = row[0] / before.residues.at(ElementKey("A", "A"))[0];
    EXPECT_EQ(factor.imag(), 0.0);
    EXPECT_GT(factor.real(), 0.45);
    EXPECT_LT(factor.real(), 0.55);
    EXPECT_EQ(row[1], before.residues.at(ElementKey("A", "A"))[1] * factor.real());
    // A passive model stays as it is; a model that is not finite cannot be scaled.
    PoleResidueMatrix passive(m);
    ASSERT_TRUE(passive.scale_into_passivity(1e-4));
    EXPECT_TRUE(passive == m);
    m.residues[ElementKey("A", "A")][0] = Complex(std::nan(""), 0.0);
    EXPECT_FALSE(m.scale_into_passivity(1e-4));
}

// At resonance the response is about 0.1 + 0.08 / 0.05 = 1.7, well above 1, so no passive model
// can match these samples. The fit still succeeds: it returns a passive model, reports the missed
// tolerance and gives the error of the model it returns, not of an earlier stage.
TEST(PoleResidueFit, PassiveFitOfANonPassiveModelIsPassive) {
    PoleResidueMatrix truth;
    truth.poles = {{-0.05, 1.0}, {-0.05, -1.0}};
    truth.residues[ElementKey("A", "A")] = {{0.08, 0.0}, {0.08, 0.0}, {0.1, 0}};
    truth.frequency_scaling = two_pi;
    ASSERT_FALSE(truth.is_passive());
    SMatrix s = sampled(truth, linspace(0.0, 0.5, 60));
    zolt::PoleResidueFitOptions options;
    options.real = true;
    options.feedthrough = true;
    options.min_poles = 2;
    options.max_poles = 4;
    std::shared_ptr<PoleResidueMatrix> model;
    double error = 0;
    zolt::PoleResidueFitReport report;
    ErrorHandler handler;
    ASSERT_TRUE(zolt::pole_residue_fit(s, options, {}, model, error, report, handler));
    EXPECT_TRUE(model->is_passive());
    EXPECT_FALSE(report.not_passive);
    EXPECT_TRUE(report.tolerance_missed);  // the data themselves are not passive
    EXPECT_DOUBLE_EQ(error, model->rms_error(s));
    EXPECT_LT(error, 0.2);
}

// ---- stored forms ----

TEST(PoleResidueForms, JsonObjectOfTheExample) {
    auto stream = std::make_shared<std::stringstream>();
    ErrorHandler error;
    zolt::Store store(stream, zolt::store_write_mode, true, error);
    auto m = std::make_shared<PoleResidueMatrix>(example());
    nlohmann::json value = zolt::pole_residue_to_json(store, m, error);
    EXPECT_EQ(value.dump(),
              "{\"delays\":[],\"frequency_scaling\":6.283185307179586,\"poles\":[[-1.0,2.0]],\"ports\":[],"
              "\"properties\":null,\"residues\":[[[\"P0\",\"P1\"],[[0.5,-0.25],[0.1,0.0]]]],\"type\":28,"
              "\"type_version\":\"0.0\"}");
    auto back = zolt::pole_residue_from_json(store, value, error);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == *m);
    EXPECT_TRUE(error.ok());
}

TEST(PoleResidueForms, JsonReaderRules) {
    auto stream = std::make_shared<std::stringstream>();
    ErrorHandler error;
    zolt::Store store(stream, zolt::store_write_mode, true, error);
    auto m = std::make_shared<PoleResidueMatrix>(example());
    m->delays[ElementKey("P0", "P1")] = 1e-12;
    m->ports_3d["Q"] = nullptr;
    nlohmann::json value = zolt::pole_residue_to_json(store, m, error);
    // A repeated residue key appends, a repeated delay key replaces.
    nlohmann::json repeated = value;
    // The second pole raises the row length to 3, two residues and the constant. The two entries
    // for the same key supply 2 + 1 values and pass the length check only when joined.
    repeated["poles"].push_back({-2.0, 0.0});
    repeated["residues"][0][1] = nlohmann::json::array({{1.0, 0.0}, {2.0, 0.0}});
    repeated["residues"].push_back({{"P0", "P1"}, {{3.0, 0.0}}});
    repeated["delays"].push_back({{"P0", "P1"}, 5e-12});
    auto back = zolt::pole_residue_from_json(store, repeated, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_EQ(back->residues.at(ElementKey("P0", "P1")), (ComplexVector{{1, 0}, {2, 0}, {3, 0}}));
    EXPECT_EQ(back->delays.at(ElementKey("P0", "P1")), 5e-12);
    // A name without a port reads back into the planar map.
    EXPECT_EQ(back->ports.count("Q"), 1u);
    EXPECT_TRUE(back->ports_3d.empty());

    ErrorHandler wrong;
    nlohmann::json other = value;
    // The type number is checked before the contents are used, and the message names both types.
    other["type"] = 27;
    EXPECT_FALSE(zolt::pole_residue_from_json(store, other, wrong));
    EXPECT_EQ(wrong.message, "Expected type 'PoleResidueMatrix', found 'SMatrix'.");
    ErrorHandler short_row;
    nlohmann::json truncated = value;
    // With one pole a row needs 2 values; erasing the constant leaves 1.
    truncated["residues"][0][1].erase(1);
    EXPECT_FALSE(zolt::pole_residue_from_json(store, truncated, short_row));
    EXPECT_EQ(short_row.message, "Invalid pole-residue matrix: residues['P0', 'P1'] has 1 values, but 2 expected.");
    // A missing key is not reported through the ErrorHandler: the JSON library throws, so a caller
    // has to be ready for both kinds of failure.
    nlohmann::json missing = value;
    missing.erase("poles");
    EXPECT_THROW(zolt::pole_residue_from_json(store, missing, error), nlohmann::json::exception);
}

// Looping over unsigned char matters: a byte such as 0xBF would be negative as a signed char, and
// shifting it would index before the start of the digits.
std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Compares the whole body byte by byte. A round trip would not notice a change made to the writer
// and the reader together, but this does, and such a change would leave existing files unreadable.
TEST(PoleResidueForms, QlfBodyOfTheExample) {
    ErrorHandler error;
    zolt::QlfStream file(error);
    std::string body;
    ASSERT_TRUE(zolt::write_pole_residue_body(file, body, std::make_shared<PoleResidueMatrix>(example()), error));
    EXPECT_EQ(hex(body),
              "1C 00 01 00 00 00 00 00 00 F0 BF 00 00 00 00 00 00 00 40 01 02 50 30 02 50 31 00 00 00 00 00 00 E0 3F "
              "00 00 00 00 00 00 D0 BF 9A 99 99 99 99 99 B9 3F 00 00 00 00 00 00 00 00 00 00 00 18 2D 44 54 FB 21 19 "
              "40");
}

// The second matrix is a copy that points to the same port object as the first. After reading,
// both must again point to one port, which the comparison of the two pointers checks. Delays are
// compared separately because equality ignores them.
TEST(PoleResidueForms, QlfRoundTripSharesPortsAndKeepsDelays) {
    ErrorHandler error;
    auto spec = std::make_shared<zolt::PortSpec>();
    auto port = std::make_shared<zolt::Port>(zolt::IntVector{0, 0}, 90.0, spec);
    auto a = std::make_shared<PoleResidueMatrix>(example());
    a->ports["P0"] = port;
    a->ports_3d["P1"] = nullptr;
    a->delays[ElementKey("P0", "P1")] = 2e-12;
    a->ensure_properties().data["k"].emplace_back(std::int64_t{3});
    auto b = std::make_shared<PoleResidueMatrix>(*a);
    std::uint64_t la = 0, lb = 0;
    std::string bytes;
    {
        zolt::QlfStream file(error);
        la = file.write_object(a, true, error);
        // The returned locations are needed to find the objects again, so they are kept outside
        // the block together with the bytes.
        lb = file.write_object(b, true, error);
        file.close(error);
        bytes = file.bytes();
    }
    ASSERT_TRUE(error.ok()) << error.message;
    zolt::QlfStream reader(std::make_shared<const std::string>(bytes), error);
    auto ra = reader.read_object<PoleResidueMatrix>(la, true, "PoleResidueMatrix", error);
    auto rb = reader.read_object<PoleResidueMatrix>(lb, true, "PoleResidueMatrix", error);
    ASSERT_TRUE(ra && rb) << error.message;
    EXPECT_TRUE(*ra == *a);
    EXPECT_EQ(ra->delays, a->delays);
    EXPECT_EQ(ra->ports.at("P0"), rb->ports.at("P0"));
    EXPECT_EQ(ra->ports_3d.count("P1"), 1u);
    ASSERT_TRUE(ra->properties);
    EXPECT_EQ(ra->properties->data.count("k"), 1u);
}

// The matrix has a delay, a planar port and a null 3D port, so the damage also reaches the
// optional parts of the record and not just the poles and residues.
TEST(PoleResidueForms, DamagedQlfBodiesFailCleanly) {
    ErrorHandler error;
    auto m = std::make_shared<PoleResidueMatrix>(example());
    m->delays[ElementKey("P0", "P1")] = 1.0;
    m->ports["P0"] = std::make_shared<zolt::Port>(zolt::IntVector{0, 0}, 0.0, std::make_shared<zolt::PortSpec>());
    m->ports_3d["P1"] = nullptr;
    std::uint64_t location = 0;
    std::string bytes;
    {
        zolt::QlfStream file(error);
        location = file.write_object(m, true, error);
        file.close(error);
        bytes = file.bytes();
    }
    ASSERT_TRUE(error.ok()) << error.message;
    // Every byte of the matrix's record replaced by 0xFF (the largest varint prefix) in turn:
    // the reader answers with a matrix or an error, never reads beyond the data.
    std::size_t refused = 0;
    for (std::size_t at = location; at < bytes.size(); ++at) {
        std::string damaged = bytes;
        damaged[at] = static_cast<char>(0xFF);
        ErrorHandler read_error;
        zolt::QlfStream reader(std::make_shared<const std::string>(damaged), read_error);
        if (read_error.failed()) continue;  // the index itself was hit
        auto back = reader.read_object<PoleResidueMatrix>(location, true, "PoleResidueMatrix", read_error);
        // A damaged number may still read as a valid matrix, so success is accepted. A null result
        // without an error is not, since the caller could not tell what went wrong.
        if (!back) {
            EXPECT_TRUE(read_error.failed()) << at;
            ++refused;
        }
    }
    // Guards the loop itself: if no damaged copy was refused, the checks inside it would have
    // tested nothing.
    EXPECT_GT(refused, 0u);
    // The pole count inflated beyond the data is refused outright.
    std::string corrupt = bytes;
    // The count stands two bytes into the record. It must be checked against the data that remain
    // before it is used to size or fill the list of poles.
    corrupt[location + 2] = static_cast<char>(0xFF);
    ErrorHandler read_error;
    zolt::QlfStream reader(std::make_shared<const std::string>(corrupt), read_error);
    EXPECT_FALSE(reader.read_object<PoleResidueMatrix>(location, true, "PoleResidueMatrix", read_error));
    EXPECT_TRUE(read_error.failed());
}

}  // namespace

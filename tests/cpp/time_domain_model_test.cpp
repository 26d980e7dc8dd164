/*
 * Tests a model that steps a pole-residue matrix through time, one input sample per port and call.
 * Each input port keeps a state that is advanced per pole, and each matrix element turns that
 * state into an output, which may pass through a delay line. The tests compare this with a
 * recursion written out by hand, then change the time step, reset, copy and reload the model. The
 * last group stores models in native and JSON form and checks that state and lines survive.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <sstream>
#include <vector>

#include "core/circuit/pole_residue_matrix.h"
#include "core/circuit/time_domain_model.h"
#include "store/qlf_stream.h"
#include "store/store.h"
#include "store/time_forms.h"

namespace {

using zolt::Complex;
using zolt::ComplexVector;
using zolt::ElementKey;
using zolt::ErrorHandler;
using zolt::PoleResidueMatrix;
using zolt::TimeDomainModel;

constexpr double two_pi = 2.0 * std::numbers::pi;

// The key names the input port first and the output port second. Each row holds one residue per
// pole followed by the constant term, so one pole needs two entries. A delay is set for P0 to P1
// alone, and a delay of 0 adds no entry.
std::shared_ptr<PoleResidueMatrix> one_pole(double delay = 0.0) {
    auto m = std::make_shared<PoleResidueMatrix>();
    m->poles = {{-1e11, 2e11}};
    m->residues[ElementKey("P0", "P1")] = {{5e10, -2e10}, {0.1, 0.0}};
    m->residues[ElementKey("P1", "P0")] = {{1e10, 0.0}, {0.0, 0.2}};
    m->frequency_scaling = two_pi;
    if (delay > 0) m->delays[ElementKey("P0", "P1")] = delay;
    return m;
}

std::shared_ptr<TimeDomainModel> model_of(std::shared_ptr<PoleResidueMatrix> m, double step) {
    ErrorHandler error;
    auto model = std::make_shared<TimeDomainModel>(std::move(m), step, error);
    // A fatal assertion can't be used in a function that returns a value, so a failure is recorded
    // here and the model is still returned.
    EXPECT_TRUE(error.ok()) << error.message;
    return model;
}

// The recursion written out for one input and one pole: the exact solution of dx/dt = p x + u
// with u linear between samples, x(0) = 0 and u(-1) = 0.
TEST(TimeDomainModel, MatchesTheReferenceRecursionForOnePole) {
    const double dt = 1e-12;
    auto model = model_of(one_pole(), dt);
    ASSERT_EQ(model->keys, (std::vector<std::string>{"P0", "P1"}));
    const Complex p(-1e11, 2e11), r(5e10, -2e10), d(0.1, 0.0);
    // With z = p dt, a carries the old state over one step, while b and c weight the current and
    // the previous sample. They come from integrating the linear ramp between the samples, and b +
    // c equals (exp(z) - 1) / p, the response to a constant input.
    const Complex z = p * dt, a = std::exp(z), b = (std::exp(z) - z - 1.0) / (z * p),
                  c = ((z - 1.0) * std::exp(z) + 1.0) / (z * p);
    Complex x = 0.0, previous = 0.0;
    const std::vector<Complex> inputs = {0.0, 1.0, 0.5, 0.0, 0.0, -2.0};
    for (std::size_t t = 0; t < inputs.size(); ++t) {
        Complex u = inputs[t];
        x = a * x + b * u + c * previous;
        previous = u;
        // The outputs start at 7 so that a value the step failed to write would be noticed.
        Complex in[2] = {u, 0.0}, out[2] = {7.0, 7.0};
        ErrorHandler error;
        model->step_single(in, out, true, error);
        ASSERT_TRUE(error.ok());
        EXPECT_NEAR(std::abs(out[1] - (r * x + d * u)), 0.0, 1e-12 * (1 + std::abs(out[1]))) << t;
        EXPECT_EQ(out[0], Complex(0.0)) << "input P1 never fed";
    }
}

TEST(TimeDomainModel, ZeroInputsStayInactiveAndNonUpdatingStepsChangeNothing) {
    auto model = model_of(one_pole(3e-12), 1e-12);
    Complex zero[2] = {0.0, 0.0}, out[2];
    ErrorHandler error;
    for (int i = 0; i < 3; ++i) {
        model->step_single(zero, out, true, error);
        EXPECT_EQ(out[0], Complex(0.0));
        EXPECT_EQ(out[1], Complex(0.0));
    }
    // A port gets a state at its first non-zero input; the three zero steps above created none.
    EXPECT_TRUE(model->state_by_key().empty());
    Complex in[2] = {1.0, 0.5};
    model->step_single(in, out, true, error);
    auto state = model->state_by_key();
    auto lines = model->delay_lines_by_element();
    ASSERT_EQ(state.size(), 2u);
    Complex first[2], again[2];
    // With the flag false, the outputs are computed without storing the new state or moving the
    // delay lines, so repeating the call gives the same result.
    model->step_single(in, first, false, error);
    model->step_single(in, again, false, error);
    EXPECT_EQ(first[0], again[0]);
    EXPECT_EQ(first[1], again[1]);
    EXPECT_EQ(model->state_by_key(), state);
    EXPECT_EQ(model->delay_lines_by_element(), lines);
    // Updating changes what is kept and not what is returned, so this step matches the two trial
    // steps before it.
    Complex updated[2];
    model->step_single(in, updated, true, error);
    EXPECT_EQ(updated[0], first[0]);
    EXPECT_EQ(updated[1], first[1]);
    EXPECT_TRUE(error.ok());
}

TEST(TimeDomainModel, DelaysRoundAndShiftTheOutput) {
    // 2.5 samples round to 3: the element's output appears three samples late.
    auto plain = model_of(one_pole(), 1e-12);
    auto delayed = model_of(one_pole(2.5e-12), 1e-12);
    EXPECT_EQ(delayed->elements[0].delay, 3u);
    EXPECT_EQ(delayed->delay_stride, 3u);
    std::vector<Complex> expected, got;
    for (int t = 0; t < 8; ++t) {
        // The input stops after three samples, but the pole keeps ringing, so the later outputs
        // are not zero and a wrong shift would show.
        Complex in[2] = {t < 3 ? Complex(1.0 + t, -t) : Complex(0.0), 0.0}, a[2], b[2];
        ErrorHandler error;
        plain->step_single(in, a, true, error);
        delayed->step_single(in, b, true, error);
        expected.push_back(a[1]);
        got.push_back(b[1]);
    }
    for (int t = 0; t < 3; ++t) EXPECT_EQ(got[t], Complex(0.0));
    // Exact comparison is possible because both models do the same arithmetic and differ just in
    // when the result comes out.
    for (int t = 3; t < 8; ++t) EXPECT_EQ(got[t], expected[t - 3]);
}

TEST(TimeDomainModel, WithoutPolesOutputsAreConstantTermsTimesInputs) {
    auto m = std::make_shared<PoleResidueMatrix>();
    m->frequency_scaling = two_pi;
    // Without poles a row holds the constant term alone.
    m->residues[ElementKey("A", "B")] = {{0.5, 0.5}};
    m->residues[ElementKey("B", "B")] = {{2.0, 0.0}};
    auto model = model_of(m, 1.0);
    Complex in[2] = {2.0, {0.0, 1.0}}, out[2];
    ErrorHandler error;
    model->step_single(in, out, true, error);
    EXPECT_EQ(out[0], Complex(0.0));
    // Both inputs feed B: 2 * (0.5 + 0.5i) gives 1 + i, and i * 2 gives 2i. No element ends at A,
    // so its output is zero.
    EXPECT_EQ(out[1], Complex(1.0, 1.0) + Complex(0.0, 2.0));
}

TEST(TimeDomainModel, TimeStepChangesKeepStatesAndResampleLines) {
    auto model = model_of(one_pole(4e-12), 1e-12);
    ErrorHandler error;
    // Four steps fill the line, as 4e-12 / 1e-12 gives a delay of four samples.
    for (int t = 0; t < 4; ++t) {
        Complex in[2] = {Complex(t + 1.0), 0.0}, out[2];
        model->step_single(in, out, true, error);
    }
    auto state = model->state_by_key();
    auto lines = model->delay_lines_by_element().at({"P0", "P1"});
    ASSERT_EQ(lines.size(), 4u);
    // The same step again changes nothing.
    ASSERT_TRUE(model->set_time_step(1e-12, error));
    EXPECT_EQ(model->delay_lines_by_element().at({"P0", "P1"}), lines);
    // Twice the step: half as many samples, taken every other old sample.
    ASSERT_TRUE(model->set_time_step(2e-12, error));
    auto half = model->delay_lines_by_element().at({"P0", "P1"});
    ASSERT_EQ(half.size(), 2u);
    EXPECT_EQ(half[0], lines[0]);
    EXPECT_EQ(half[1], lines[2]);
    // States belong to the ports and don't depend on the sample spacing, so they are carried over
    // as they are.
    EXPECT_EQ(model->state_by_key(), state);
    // Half the old step: interpolated between neighbours, the last value held.
    ASSERT_TRUE(model->set_time_step(1e-12, error));
    auto back = model->delay_lines_by_element().at({"P0", "P1"});
    ASSERT_EQ(back.size(), 4u);
    // New sample i lies at old position i / 2. Sample 1 falls halfway between the two old values,
    // and sample 3, at 1.5, is past the end and takes the last one.
    EXPECT_EQ(back[1], 0.5 * half[0] + 0.5 * half[1]);
    EXPECT_EQ(back[3], half[1]);
    // Through zero: lines are cleared, not resampled.
    ASSERT_TRUE(model->set_time_step(0.0, error));
    ASSERT_TRUE(model->set_time_step(1e-12, error));
    auto cleared = model->delay_lines_by_element();
    for (auto v : cleared.at({"P0", "P1"})) EXPECT_EQ(v, Complex(0.0));
    EXPECT_TRUE(error.ok());
}

TEST(TimeDomainModel, ZeroTimeStepRefusesStepping) {
    auto model = model_of(one_pole(), 0.0);
    // A step of zero is accepted when the model is built, but no coefficients are computed; the
    // error comes at the first step, which leaves the outputs as they were.
    EXPECT_TRUE(model->coefficients.empty());
    Complex in[2] = {1.0, 1.0}, out[2] = {5.0, 5.0};
    ErrorHandler error;
    model->step_single(in, out, true, error);
    EXPECT_EQ(error.message, "Time-stepping requires setting 'time_step' non zero.");
    EXPECT_EQ(out[0], Complex(5.0));
}

TEST(TimeDomainModel, DelayStorageIsBounded) {
    // A delay of 1e9 samples is refused before anything is allocated.
    ErrorHandler error;
    // Built directly, because model_of expects success. After the refusal the time step is 0 and
    // there is still one delay line per element, so the object can be given a valid step later.
    TimeDomainModel model(one_pole(1e-3), 1e-12, error);
    EXPECT_TRUE(error.failed());
    EXPECT_EQ(model.time_step, 0.0);
    EXPECT_EQ(model.delay_lines.size(), model.elements.size());
    ErrorHandler nan;
    EXPECT_FALSE(model.set_time_step(std::nan(""), nan));
    EXPECT_TRUE(nan.failed());
    ErrorHandler fine;
    // The same delay at this step is 1e-3 / 1e-9, or 1000000 samples, which is accepted.
    EXPECT_TRUE(model.set_time_step(1e-9, fine));
    EXPECT_EQ(model.elements[0].delay, 1000000u);
}

TEST(TimeDomainModel, ResidueRowsThatLoseTheirLengthAreRefused) {
    auto m = one_pole();
    auto model = model_of(m, 1e-12);
    // The model shares the matrix with the test, so shortening a row here reaches it after
    // construction. A row must have one entry more than there are poles, and the step has to
    // notice that this no longer holds.
    m->residues.begin()->second.pop_back();
    Complex in[2] = {1.0, 1.0}, out[2];
    ErrorHandler error;
    model->step_single(in, out, true, error);
    EXPECT_TRUE(error.failed());
}

TEST(TimeDomainModel, ResetCopyEqualityAndLoadState) {
    auto model = model_of(one_pole(3e-12), 1e-12);
    EXPECT_TRUE(*model == *model->copy());
    Complex in[2] = {1.0, 2.0}, out[2];
    ErrorHandler error;
    model->step_single(in, out, true, error);
    // A copy takes over the matrix and the time step but not the running state, so it differs from
    // the stepped model until that is reset. The matrix is copied as well and isn't shared.
    auto copy = model->copy();
    EXPECT_FALSE(*model == *copy);
    EXPECT_NE(copy->pole_residue_matrix, model->pole_residue_matrix);
    EXPECT_TRUE(*copy->pole_residue_matrix == *model->pole_residue_matrix);
    model->reset();
    EXPECT_TRUE(model->state_by_key().empty());
    EXPECT_TRUE(*model == *copy);
    // A saved line shorter than the delay: its values come out after delay - n zeros.
    model->load_state({{"P0", {1.0, 2.0, 3.0}}, {"nope", {1.0}}}, {{{"P0", "P1"}, {9.0}}});
    auto state = model->state_by_key();
    ASSERT_EQ(state.size(), 1u);
    // A port's state has one slot per pole and one more for the previous input, here two, so the
    // third value is cut off. The unknown port is ignored.
    EXPECT_EQ(state.at("P0"), (ComplexVector{1.0, 2.0}));
    std::vector<Complex> delayed;
    // These three steps give back what was in the line when it was loaded; results computed from
    // the loaded state would come out from the fourth step on.
    for (int t = 0; t < 3; ++t) {
        Complex zero[2] = {0.0, 0.0}, o[2];
        model->step_single(zero, o, true, error);
        delayed.push_back(o[1]);
    }
    EXPECT_EQ(delayed[0], Complex(0.0));
    EXPECT_EQ(delayed[1], Complex(0.0));
    EXPECT_EQ(delayed[2], Complex(9.0));
}

TEST(TimeDomainModel, TextForms) {
    auto model = model_of(one_pole(), 1e-12);
    EXPECT_EQ(model->to_string(false), "Time-domain model with 1 poles and 0 ports");
    Complex in[2] = {1.0, 0.0}, out[2];
    ErrorHandler error;
    model->step_single(in, out, true, error);
    std::string text = model->to_string(true);
    // Searching backwards from position 0 can match only there, which makes this a test for the
    // beginning of the text.
    EXPECT_EQ(text.rfind("TimeDomainModel(pole_residue_matrix=" + model->pole_residue_matrix->to_string(true) +
                             ", state={P0: [",
                         0),
              0u);
    // The last number in the state is the previous input, 1; the output lists are empty because no
    // element has a delay.
    EXPECT_NE(text.find("1+0j]}, output={('P0', 'P1'): [], ('P1', 'P0'): []}, time_step=1e-12)"), std::string::npos);
}

std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    // The unsigned type keeps bytes from 0x80 up positive, so the shift gives a valid index into
    // the digits.
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::shared_ptr<PoleResidueMatrix> example() {
    auto m = std::make_shared<PoleResidueMatrix>();
    m->poles = {{-1.0, 2.0}};
    m->residues[ElementKey("P0", "P1")] = {{0.5, -0.25}, {0.1, 0.0}};
    m->frequency_scaling = two_pi;
    return m;
}

TEST(TimeDomainModelForms, QlfBodyOfAFreshModel) {
    auto model = model_of(example(), 1e-12);
    ErrorHandler error;
    zolt::QlfStream file(error);
    std::uint64_t location = file.write_object(model, true, error);
    // The matrix is stored as a record of its own and is found through its uuid.
    std::uint64_t matrix_location = file.identifiers.at(model->pole_residue_matrix->uuid).location;
    file.close(error);
    ASSERT_TRUE(error.ok()) << error.message;
    ASSERT_LT(matrix_location, 128u);  // the matrix's record comes first: a one-byte varint
    // header (no properties), the matrix's location, 1e-12, no state, one element without values
    std::string expected = "1D 00 " + hex(std::string(1, static_cast<char>(matrix_location))) +
                           " 11 EA 2D 81 99 97 71 3D 00 01 02 50 30 02 50 31 00";
    // Twenty bytes: type, properties and matrix location take 3, the time step 8, the state count
    // and the element count 2, the two length-prefixed names 6, and the empty value list 1.
    EXPECT_EQ(hex(file.bytes().substr(location, 20)), expected);
}

TEST(TimeDomainModelForms, QlfRoundTripKeepsStateLinesAndSharing) {
    // Both models use this one matrix with different time steps, to show that it is still a single
    // object after reading.
    auto matrix = one_pole(3e-12);
    auto a = model_of(matrix, 1e-12);
    auto b = model_of(matrix, 2e-12);
    ErrorHandler error;
    for (int t = 0; t < 2; ++t) {
        Complex in[2] = {Complex(1.0 + t, 0.5), 0.0}, out[2];
        a->step_single(in, out, true, error);
    }
    std::string bytes;
    std::uint64_t la, lb;
    {
        zolt::QlfStream file(error);
        la = file.write_object(a, true, error);
        lb = file.write_object(b, true, error);
        file.close(error);
        bytes = file.bytes();
    }
    zolt::QlfStream reader(std::make_shared<const std::string>(bytes), error);
    auto ra = reader.read_object<TimeDomainModel>(la, true, "TimeDomainModel", error);
    auto rb = reader.read_object<TimeDomainModel>(lb, true, "TimeDomainModel", error);
    ASSERT_TRUE(ra && rb) << error.message;
    EXPECT_TRUE(*ra == *a);
    EXPECT_EQ(ra->pole_residue_matrix, rb->pole_residue_matrix);
    // Both continue identically.
    for (int t = 0; t < 5; ++t) {
        // P1 receives non-zero input from the second step on, so a port that had no state when the
        // model was saved is also activated after reading.
        Complex in[2] = {0.0, Complex(t)}, x[2], y[2];
        a->step_single(in, x, true, error);
        ra->step_single(in, y, true, error);
        EXPECT_EQ(x[1], y[1]);
        EXPECT_EQ(x[0], y[0]);
    }
}

TEST(TimeDomainModelForms, QlfMatrixLocationZeroIsRefused) {
    // A hand-made body: header, matrix location 0, time step, no state, no lines.
    std::string body = "\x1d";
    body += '\0';  // no properties
    body += '\0';  // matrix location
    zolt::write_qlf_double(body, 1e-12);
    body += '\0';
    body += '\0';
    ErrorHandler error;
    zolt::QlfStream writer(error);
    auto model = model_of(example(), 1e-12);
    std::uint64_t location = writer.write_object(model, true, error);
    writer.close(error);
    std::string bytes = writer.bytes();
    // Overwrite the record of the model in place with the same-length body.
    std::string original = bytes.substr(location, body.size());
    ASSERT_EQ(original[0], '\x1d');
    // Offset 2 is the matrix location, after the type byte and the byte for absent properties.
    bytes[location + 2] = '\0';
    ErrorHandler read_error;
    zolt::QlfStream reader(std::make_shared<const std::string>(bytes), read_error);
    EXPECT_FALSE(reader.read_object<TimeDomainModel>(location, true, "TimeDomainModel", read_error));
    EXPECT_EQ(read_error.message, "PoleResidueMatrix required, but no location provided. Invalid qlf file.");
}

TEST(TimeDomainModelForms, JsonRoundTripAndTolerantState) {
    auto stream = std::make_shared<std::stringstream>();
    ErrorHandler error;
    zolt::Store store(stream, zolt::store_write_mode, true, error);
    auto model = model_of(example(), 1e-12);
    nlohmann::json value = zolt::time_domain_model_to_json(store, model, error);
    EXPECT_EQ(value["output"].dump(), R"([[["P0","P1"],[]]])");
    EXPECT_EQ(value["state"].dump(), "[]");
    EXPECT_EQ(value["time_step"].get<double>(), 1e-12);
    EXPECT_EQ(value["type"], 29);
    EXPECT_TRUE(value["properties"].is_null());
    auto back = zolt::time_domain_model_from_json(store, value, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_TRUE(*back == *model);
    // JSON holds the matrix inside the model, so reading creates a separate one.
    EXPECT_NE(back->pole_residue_matrix, model->pole_residue_matrix);
    // P0 has one value too many, X isn't a port of the matrix, and P0 occurs again. The result is
    // the first two values of the first entry: the surplus is cut, X is ignored, and the repeated
    // entry doesn't replace the earlier one.
    value["state"] = nlohmann::json::parse(R"([["P0", [[1, 2], [3, 4], [5, 6]]], ["X", [[1, 1]]], ["P0", [[7, 8]]]])");
    back = zolt::time_domain_model_from_json(store, value, error);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->state_by_key().at("P0"), (ComplexVector{{1, 2}, {3, 4}}));
    value["type"] = 30;
    ErrorHandler wrong;
    EXPECT_FALSE(zolt::time_domain_model_from_json(store, value, wrong));
    EXPECT_EQ(wrong.message, "Expected type 'TimeDomainModel', found 'TimeSeries'.");
    store.abandon();
}

}  // namespace

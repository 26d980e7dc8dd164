// The time-domain model: discretisation, stepping, delay lines, saved state.
#include "core/circuit/time_domain_model.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "core/circuit/time_series.h"

namespace zolt {

namespace {

constexpr double two_pi = 6.283185307179586;

// Values of a line oldest first.
ComplexVector line_values(const ComplexVector& lines, std::uint64_t start, std::uint64_t delay, std::uint64_t position) {
    // A line is a ring of `delay` slots whose oldest value sits at `position`. With delay 3,
    // position 1 and slots [c, a, b] the result is [a, b, c]. A delay of 0 gives an empty list and
    // never reaches the modulo.
    ComplexVector values(static_cast<std::size_t>(delay));
    for (std::uint64_t j = 0; j < delay; ++j) values[j] = lines[start + (position + j) % delay];
    return values;
}

}  // namespace

TimeDomainModel::TimeDomainModel(std::shared_ptr<PoleResidueMatrix> matrix, double step, ErrorHandler& error)
    : BaseType(TimeDomainModelType), pole_residue_matrix(std::move(matrix)) {
    // The elements must exist before the step is set, because the delays are computed per element.
    // A refused step shows only in the error handler.
    build_state();
    set_time_step(step, error);
}

TimeDomainModel::TimeDomainModel(std::shared_ptr<PoleResidueMatrix> matrix, const StateMap& saved_state,
                                 const LineMap& lines, double step, ErrorHandler& error)
    : TimeDomainModel(std::move(matrix), step, error) {
    // Loaded last, since the length of each delay line depends on the time step.
    load_state(saved_state, lines);
}

void TimeDomainModel::build_state() {
    const PoleResidueMatrix& matrix = *pole_residue_matrix;
    const std::size_t poles = matrix.poles.size();
    std::set<std::string> names;
    for (const auto& [key, row] : matrix.residues) {
        names.insert(key.first);
        names.insert(key.second);
    }
    // The sorted, unique names define the index of each key, and `step_single` reads its inputs
    // and writes its outputs in this order.
    keys.assign(names.begin(), names.end());
    key_index.clear();
    for (std::size_t i = 0; i < keys.size(); ++i) key_index[keys[i]] = i;
    // Each key owns a block of poles + 1 values: one state per pole, then the last input. The
    // scratch arrays have the same sizes so that a step can copy into them without allocating.
    state.assign(keys.size() * (poles + 1), {});
    active.assign(keys.size(), 0);
    scratch_state.assign(state.size(), {});
    scratch_active.assign(active.size(), 0);
    elements.clear();
    elements.reserve(matrix.residues.size());
    for (const auto& [key, row] : matrix.residues) {
        Element element;
        element.input_index = key_index[key.first];
        element.output_index = key_index[key.second];
        // Points into the matrix, which the model keeps alive through its shared pointer. The
        // entry must stay in place as long as the elements are used.
        element.residues = &row;
        element.input_key = key.first;
        element.output_key = key.second;
        elements.push_back(std::move(element));
    }
    // Groups the elements that read the same state block. It has to come before the delays are
    // computed, as delays and delay lines are matched to elements by position.
    std::stable_sort(elements.begin(), elements.end(),
                     [](const Element& a, const Element& b) { return a.input_index < b.input_index; });
    // Delays follow the current time step; a step too fine for the storage limit was refused
    // when it was set, so the delays fit.
    std::vector<std::uint64_t> delays;
    ErrorHandler ignored;
    if (!delays_for(time_step, delays, delay_stride, ignored)) {
        delays.assign(elements.size(), 0);
        delay_stride = 1;
    }
    for (std::size_t e = 0; e < elements.size(); ++e) elements[e].delay = delays[e];
    delay_positions.assign(elements.size(), 0);
    delay_lines.assign(elements.size() * delay_stride, {});
}

// Changes nothing in the model, so a caller can refuse a step before touching its state. `stride`
// becomes the longest delay in samples, at least 1, and is the room given to every line. A delay
// of 2.6e-12 s at a step of 1e-12 s rounds to 3 samples.
bool TimeDomainModel::delays_for(double step, std::vector<std::uint64_t>& delays, std::uint64_t& stride,
                                 ErrorHandler& error) const {
    delays.assign(elements.size(), 0);
    stride = 1;
    if (!(step > 0.0)) return true;
    const double limit = static_cast<double>(max_delay_storage);
    for (std::size_t e = 0; e < elements.size(); ++e) {
        auto found = pole_residue_matrix->delays.find({elements[e].input_key, elements[e].output_key});
        double d = found == pole_residue_matrix->delays.end() ? 0.0 : found->second;
        double samples = std::round(d / step);
        if (std::isnan(samples) || samples < 0.0) samples = 0.0;  // negative delays are not stored by the matrix
        // Also stops an infinite quotient, and must precede the cast, which is undefined for a
        // double outside the integer's range.
        if (!(samples <= limit)) {
            error.error("Delay of " + format_general(d) + " s at a time step of " + format_general(step) +
                        " s exceeds the limit of " + std::to_string(max_delay_storage) + " delay samples.");
            return false;
        }
        delays[e] = static_cast<std::uint64_t>(samples);
        stride = std::max(stride, delays[e]);
    }
    // Dividing the limit avoids overflow in elements * stride. With a limit of 100 and a stride of
    // 30, 100 / 30 = 3, so 4 elements are refused.
    if (stride > 1 && elements.size() > max_delay_storage / stride) {
        error.error("Delay lines of " + std::to_string(elements.size()) + " elements with " + std::to_string(stride) +
                    " samples exceed the limit of " + std::to_string(max_delay_storage) + " delay samples.");
        return false;
    }
    return true;
}

// Checks everything that can be refused before the first member changes, so a failed call leaves
// the model at its old step. Pole states are kept across a change of step, and delay lines are
// resampled.
bool TimeDomainModel::set_time_step(double x, ErrorHandler& error) {
    if (x == time_step) return true;
    if (!(x >= 0.0) || !std::isfinite(x)) {
        error.error("Invalid 'time_step': it must be a finite, non-negative number.");
        return false;
    }
    std::vector<std::uint64_t> delays;
    std::uint64_t stride = 1;
    if (x > 0.0 && !delays_for(x, delays, stride, error)) return false;

    const double old_step = time_step;
    const std::size_t poles = pole_count();
    time_step = x;
    coefficients.assign(3 * poles, {});
    // A zero step leaves delays and lines as they are, and `step_single` refuses to run. The next
    // non-zero step then finds `old_step` at 0 and starts with cleared lines.
    if (x == 0.0) return true;

    // Brings the step to the units of the poles, so that p * tau is the exponent of one step.
    const double tau = x * two_pi / pole_residue_matrix->frequency_scaling;
    for (std::size_t k = 0; k < poles; ++k) {
        const std::complex<double> p = pole_residue_matrix->poles[k];
        const std::complex<double> z = p * tau;
        const std::complex<double> ez = std::exp(z);
        // Three groups of coefficients: the decay of the old state, the weight of the new input
        // and the weight of the previous input. They integrate each pole exactly for an input that
        // runs linearly between samples. For p = -1 and tau = 1 they are about 0.368, 0.368 and
        // 0.264; the two weights add up to 1 - 1/e, the response to a constant input of 1.
        coefficients[k] = ez;
        coefficients[poles + k] = (ez - z - 1.0) / (z * p);
        coefficients[2 * poles + k] = ((z - 1.0) * ez + 1.0) / (z * p);
    }

    ComplexVector lines(elements.size() * stride);
    for (std::size_t e = 0; e < elements.size(); ++e) {
        Element& element = elements[e];
        const std::uint64_t old_delay = element.delay;
        const std::uint64_t new_delay = delays[e];
        if (old_step > 0.0 && old_delay > 0) {
            // Resamples the stored values, counted from the oldest, by linear interpolation and
            // repeats the newest one past the end. Halving the step turns [10, 20] with delay 2
            // into [10, 15, 20, 20] with delay 4.
            ComplexVector old = line_values(delay_lines, e * delay_stride, old_delay, delay_positions[e]);
            for (std::uint64_t k = 0; k < new_delay; ++k) {
                double t = static_cast<double>(k) * x / old_step;
                double whole = std::trunc(t);
                // Clamped before the cast so that a large quotient cannot leave the integer range;
                // the clamped index selects the newest value below.
                std::uint64_t v = whole >= static_cast<double>(old_delay) ? old_delay : static_cast<std::uint64_t>(whole);
                lines[e * stride + k] = v + 1 < old_delay ? (1.0 - (t - whole)) * old[v] + (t - whole) * old[v + 1]
                                                          : old[old_delay - 1];
            }
        }
        element.delay = new_delay;
        // The new line was written oldest first, so its oldest value is in slot 0.
        delay_positions[e] = 0;
    }
    // Replaced only after the loop, which still reads the old lines with the old stride.
    delay_stride = stride;
    delay_lines = std::move(lines);
    return true;
}

// `step_single` reads poles + 1 residues through a raw pointer, so a row that has since been
// shortened in the matrix must be caught before each step.
bool TimeDomainModel::rows_intact() const {
    const std::size_t width = pole_count() + 1;
    for (const Element& element : elements)
        if (element.residues->size() != width) return false;
    return true;
}

// Advances the model by one sample. Both arrays hold one value per key, in key order. An error
// returns before the outputs are cleared and leaves them untouched. With `update_state` false the
// step runs on scratch copies and only reads the delay lines, so repeating the call with the same
// inputs gives the same outputs.
void TimeDomainModel::step_single(const std::complex<double>* inputs, std::complex<double>* outputs,
                                  bool update_state, ErrorHandler& error) {
    if (time_step == 0.0) {
        error.error("Time-stepping requires setting 'time_step' non zero.");
        return;
    }
    if (!rows_intact()) {
        error.error("Every residue sequence must hold one value per pole and the constant term.");
        return;
    }
    const std::size_t count = keys.size();
    const std::size_t poles = pole_count();
    const std::size_t width = poles + 1;
    std::complex<double>* x;
    std::uint8_t* on;
    if (update_state) {
        x = state.data();
        on = active.data();
    } else {
        std::copy(state.begin(), state.end(), scratch_state.begin());
        std::copy(active.begin(), active.end(), scratch_active.begin());
        x = scratch_state.data();
        on = scratch_active.data();
    }
    for (std::size_t i = 0; i < count; ++i) outputs[i] = {};
    // Complex products are written out in real arithmetic: the same operations, in the same
    // order, as the library's products of finite values, without its checks for infinities.
    const double* a = reinterpret_cast<const double*>(coefficients.data());
    const double* b = a + 2 * poles;
    const double* c = b + 2 * poles;
    const double* in = reinterpret_cast<const double*>(inputs);
    double* xs = reinterpret_cast<double*>(x);
    for (std::size_t i = 0; i < count; ++i) {
        // The outputs were cleared above, so with a shared array every input reads as zero.
        const double ur = in[2 * i], ui = in[2 * i + 1];
        double* block = xs + 2 * i * width;
        const bool zero = ur == 0.0 && ui == 0.0;
        // A key stays idle until its first non-zero input. Its state and previous input are zero
        // until then, so the update reduces to the new-input weight times the input.
        if (!on[i]) {
            if (zero) continue;
            for (std::size_t k = 0; k < poles; ++k) {
                const double br = b[2 * k], bi = b[2 * k + 1];
                block[2 * k] = br * ur - bi * ui;
                block[2 * k + 1] = br * ui + bi * ur;
            }
            on[i] = 1;
        } else {
            // The previous input has to be read here, before the lines after this branch overwrite
            // it with the current one.
            const double vr = block[2 * poles], vi = block[2 * poles + 1];
            for (std::size_t k = 0; k < poles; ++k) {
                const double ar = a[2 * k], ai = a[2 * k + 1], br = b[2 * k], bi = b[2 * k + 1];
                const double cr = c[2 * k], ci = c[2 * k + 1], xr = block[2 * k], xi = block[2 * k + 1];
                double sr = ar * xr - ai * xi, si = ar * xi + ai * xr;
                sr += br * ur - bi * ui;
                si += br * ui + bi * ur;
                block[2 * k] = sr + (cr * vr - ci * vi);
                block[2 * k + 1] = si + (cr * vi + ci * vr);
            }
        }
        // Stored for the next step, and also needed by the output loop below, where this last slot
        // multiplies the constant term of the residues.
        block[2 * poles] = ur;
        block[2 * poles + 1] = ui;
    }
    for (std::size_t e = 0; e < elements.size(); ++e) {
        const Element& element = elements[e];
        if (!on[element.input_index]) continue;
        const double* block = xs + 2 * element.input_index * width;
        const double* r = reinterpret_cast<const double*>(element.residues->data());
        double yr = 0.0, yi = 0.0;
        for (std::size_t j = 0; j < width; ++j) {
            const double xr = block[2 * j], xi = block[2 * j + 1], rr = r[2 * j], ri = r[2 * j + 1];
            yr += xr * rr - xi * ri;
            yi += xr * ri + xi * rr;
        }
        const std::complex<double> y(yr, yi);
        // Without a delay the value goes straight to the output. Outputs are summed, because
        // several elements may share one.
        if (element.delay == 0) {
            outputs[element.output_index] += y;
            continue;
        }
        // The current slot holds the oldest value. It goes out, the new value takes its place and
        // the position moves on, so a value comes out `delay` steps after it went in: with delay
        // 2, step 0 fills slot 0 and step 2 reads it. The wrap uses the element's own delay, not
        // the stride.
        std::complex<double>& slot = delay_lines[e * delay_stride + delay_positions[e]];
        outputs[element.output_index] += slot;
        if (update_state) {
            slot = y;
            delay_positions[e] = (delay_positions[e] + 1) % element.delay;
        }
    }
}

// Returns to rest but keeps the time step, its coefficients and the delay lengths.
void TimeDomainModel::reset() {
    std::fill(state.begin(), state.end(), std::complex<double>());
    std::fill(delay_lines.begin(), delay_lines.end(), std::complex<double>());
    std::fill(delay_positions.begin(), delay_positions.end(), 0);
    std::fill(active.begin(), active.end(), 0);
}

TimeDomainModel::StateMap TimeDomainModel::state_by_key() const {
    StateMap result;
    const std::size_t width = pole_count() + 1;
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (active[i]) result[keys[i]].assign(state.begin() + i * width, state.begin() + (i + 1) * width);
    return result;
}

TimeDomainModel::LineMap TimeDomainModel::delay_lines_by_element() const {
    LineMap result;
    for (std::size_t e = 0; e < elements.size(); ++e) {
        const Element& element = elements[e];
        // Saved oldest first, which makes the stored form independent of the ring position. An
        // element without delay gets an empty list.
        result[{element.input_key, element.output_key}] =
            line_values(delay_lines, e * delay_stride, element.delay, delay_positions[e]);
    }
    return result;
}

void TimeDomainModel::load_state(const StateMap& saved_state, const LineMap& lines) {
    // Anything the saved data does not mention starts at rest.
    reset();
    const std::size_t width = pole_count() + 1;
    for (const auto& [key, values] : saved_state) {
        auto found = key_index.find(key);
        // Names the matrix does not know are ignored. A short list leaves the rest of the block at
        // zero, and a long one is cut at the block's width.
        if (found == key_index.end()) continue;
        std::size_t n = std::min(values.size(), width);
        std::copy(values.begin(), values.begin() + n, state.begin() + found->second * width);
        active[found->second] = 1;
    }
    for (std::size_t e = 0; e < elements.size(); ++e) {
        Element& element = elements[e];
        if (element.delay == 0) continue;
        auto found = lines.find({element.input_key, element.output_key});
        if (found == lines.end()) continue;
        std::size_t n = std::min<std::size_t>(found->second.size(), element.delay);
        std::copy(found->second.begin(), found->second.begin() + n, delay_lines.begin() + e * delay_stride);
        // A short list is taken as the newest values: with delay 4 and two saved values the
        // position is 2, so two zeros come out before them. A full list wraps to position 0.
        delay_positions[e] = found->second.size() % element.delay;
    }
}

std::shared_ptr<TimeDomainModel> TimeDomainModel::copy() const {
    // The matrix is cloned and the model rebuilt from it, so that the residue pointers of the copy
    // refer to its own matrix. The copy takes over the time step and the properties and starts at
    // rest.
    auto matrix = std::make_shared<PoleResidueMatrix>(*pole_residue_matrix);
    ErrorHandler ignored;  // the source's time step was accepted, so the copy's is too
    auto model = std::make_shared<TimeDomainModel>(std::move(matrix), time_step, ignored);
    model->copy_properties(*this);
    return model;
}

std::string TimeDomainModel::to_string(bool repr) const {
    if (!repr)
        return "Time-domain model with " + std::to_string(pole_count()) + " poles and " +
               std::to_string(pole_residue_matrix->ports.size() + pole_residue_matrix->ports_3d.size()) + " ports";
    std::string text = "TimeDomainModel(pole_residue_matrix=" + pole_residue_matrix->to_string(true) + ", state={";
    bool first = true;
    // Goes through the same maps that `load_state` accepts, so only active keys appear and lines
    // print oldest first.
    for (const auto& [key, values] : state_by_key()) {
        text += first ? "" : ", ";
        first = false;
        text += key + ": [";
        for (std::size_t j = 0; j < values.size(); ++j) text += (j ? ", " : "") + format_complex_general(values[j]);
        text += "]";
    }
    text += "}, output={";
    first = true;
    for (const auto& [key, values] : delay_lines_by_element()) {
        text += first ? "" : ", ";
        first = false;
        text += "('" + key.first + "', '" + key.second + "'): [";
        for (std::size_t j = 0; j < values.size(); ++j) text += (j ? ", " : "") + format_complex_general(values[j]);
        text += "]";
    }
    return text + "}, time_step=" + format_general(time_step) + ")";
}

bool operator==(const TimeDomainModel& a, const TimeDomainModel& b) {
    if (&a == &b) return true;
    if (a.pole_residue_matrix != b.pole_residue_matrix && !(*a.pole_residue_matrix == *b.pole_residue_matrix))
        return false;
    // Equal sizes keep the indexed loops below within both models.
    if (a.coefficients.size() != b.coefficients.size() || a.state.size() != b.state.size() ||
        a.delay_lines.size() != b.delay_lines.size() || a.keys.size() != b.keys.size() ||
        a.elements.size() != b.elements.size())
        return false;
    // Written as a negated `<=` so that a NaN difference counts as unequal, here and in the loops
    // below.
    if (!(std::fabs(a.time_step - b.time_step) <= 1e-16)) return false;
    for (std::size_t i = 0; i < a.coefficients.size(); ++i)
        if (!(std::abs(a.coefficients[i] - b.coefficients[i]) <= 1e-16)) return false;
    for (std::size_t i = 0; i < a.state.size(); ++i)
        if (!(std::abs(a.state[i] - b.state[i]) <= 1e-16)) return false;
    for (std::size_t e = 0; e < a.elements.size(); ++e) {
        std::uint64_t delay = a.elements[e].delay;
        if (delay != b.elements[e].delay) return false;
        for (std::uint64_t j = 0; j < delay; ++j) {
            // Lines are compared from the oldest value on, not slot by slot: with delay 2, slots
            // [1, 2] at position 0 equal slots [2, 1] at position 1.
            auto x = a.delay_lines[e * a.delay_stride + (a.delay_positions[e] + j) % delay];
            auto y = b.delay_lines[e * b.delay_stride + (b.delay_positions[e] + j) % delay];
            if (!(std::abs(x - y) <= 1e-16)) return false;
        }
    }
    return true;
}

}  // namespace zolt

#pragma once
// A pole-residue matrix discretised for one time step and advanced one sample at a time.
//
// Each key (an element name of the matrix's residue keys) feeds one first-order state per
// pole; every residue entry maps one input key to one output key, optionally through a delay
// line of a whole number of samples. Storage is sized when the state is built or the time
// step changes, never during a step.
#include <complex>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/base_type.h"
#include "core/base/error_handler.h"
#include "core/circuit/pole_residue_matrix.h"

namespace zolt {

// Samples that the delay lines of one model may hold together (elements times the longest
// delay): 256 MiB of complex values. A time step whose delays need more is refused.
inline constexpr std::uint64_t max_delay_storage = std::uint64_t{1} << 24;

class TimeDomainModel : public BaseType {
public:
    struct Element {
        std::uint64_t input_index = 0;
        std::uint64_t output_index = 0;
        // The entry's row inside the matrix: P residues, then the constant term.
        const ComplexVector* residues = nullptr;
        std::uint64_t delay = 0;
        std::string input_key;
        std::string output_key;
    };
    using StateMap = std::map<std::string, ComplexVector>;
    using LineMap = std::map<ElementKey, ComplexVector>;

    std::shared_ptr<PoleResidueMatrix> pole_residue_matrix;
    double time_step = 0.0;
    // a_0 .. a_{P-1}, b_0 .. b_{P-1}, c_0 .. c_{P-1}.
    ComplexVector coefficients;
    std::vector<std::string> keys;
    std::unordered_map<std::string, std::uint64_t> key_index;
    // K blocks of P + 1: the pole states of input k, then its last input.
    ComplexVector state;
    std::vector<std::uint8_t> active;
    ComplexVector scratch_state;
    std::vector<std::uint8_t> scratch_active;
    std::vector<Element> elements;
    ComplexVector delay_lines;
    std::uint64_t delay_stride = 1;
    std::vector<std::uint64_t> delay_positions;

    // Builds the state, then sets the time step. A time step whose delays would exceed the
    // storage limits leaves the time step 0 with the reason in `error`.
    TimeDomainModel(std::shared_ptr<PoleResidueMatrix> matrix, double time_step, ErrorHandler& error);
    // The same, then the saved state blocks and delay lines (the stored forms' constructor).
    TimeDomainModel(std::shared_ptr<PoleResidueMatrix> matrix, const StateMap& state, const LineMap& lines,
                    double time_step, ErrorHandler& error);
    TimeDomainModel(const TimeDomainModel&) = delete;
    TimeDomainModel& operator=(const TimeDomainModel&) = delete;

    std::size_t pole_count() const { return pole_residue_matrix ? pole_residue_matrix->poles.size() : 0; }

    void build_state();
    // False (nothing changed) when the delays at `time_step` would not fit the storage limits
    // or the step is not a finite non-negative number.
    bool set_time_step(double time_step, ErrorHandler& error);
    // One sample: `inputs` and `outputs` hold keys.size() values each and may be the same
    // array (the outputs are cleared first). With `update_state` false nothing of the model
    // changes.
    void step_single(const std::complex<double>* inputs, std::complex<double>* outputs, bool update_state,
                     ErrorHandler& error);
    void reset();

    StateMap state_by_key() const;
    LineMap delay_lines_by_element() const;
    void load_state(const StateMap& state, const LineMap& lines);

    // A model of a copy of the matrix at the same time step, with zero state.
    std::shared_ptr<TimeDomainModel> copy() const;

    std::string to_string(bool repr) const override;

private:
    // Delays of the elements at `step`, or false when they exceed the limits.
    bool delays_for(double step, std::vector<std::uint64_t>& delays, std::uint64_t& stride, ErrorHandler& error) const;
    // False when a residue row lost its P + 1 values since the state was built.
    bool rows_intact() const;
};

bool operator==(const TimeDomainModel& a, const TimeDomainModel& b);
inline bool operator!=(const TimeDomainModel& a, const TimeDomainModel& b) { return !(a == b); }

}  // namespace zolt

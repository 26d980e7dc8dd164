#pragma once
// One step of the linear-feedback shift registers of PRBS7, PRBS15 and PRBS31 (x^7 + x^6 + 1,
// x^15 + x^14 + 1, x^31 + x^28 + 1): the feedback bit enters at bit 0 and the top bit
// leaves. Feedback taps are read from the unmasked state; bits above the width vanish.
#include <cstdint>

namespace zolt {

template <unsigned Width, unsigned Tap>
constexpr std::uint64_t prbs_step(std::uint64_t state) {
    std::uint64_t feedback = ((state >> (Width - 1)) ^ (state >> Tap)) & 1u;
    return ((state << 1) | feedback) & ((std::uint64_t{1} << Width) - 1);
}

constexpr std::uint64_t prbs7_step(std::uint64_t state) { return prbs_step<7, 5>(state); }
constexpr std::uint64_t prbs15_step(std::uint64_t state) { return prbs_step<15, 13>(state); }
constexpr std::uint64_t prbs31_step(std::uint64_t state) { return prbs_step<31, 27>(state); }

}  // namespace zolt

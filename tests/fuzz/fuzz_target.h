#pragma once
// One fuzz target per reader. Each target file defines its entry with QUARVANE_FUZZ_TARGET(name):
// built for libFuzzer (QUARVANE_FUZZ_ENGINE) it is the engine's entry point, one binary per
// target; built with the normal compiler every target registers itself in one replay test,
// which runs each file of tests/fuzz/corpus/<name>/ once.
//
// A target must never crash, hang or grow without bound on any input; it returns 0 whatever the
// reader said, because a refusal is an answer.
#include <cstddef>
#include <cstdint>
#include <string>

namespace quarvane_fuzz {

using Target = int (*)(const std::uint8_t* data, std::size_t size);

bool register_target(const char* name, Target target);

// A private folder of this process for readers that take a path; created on first use.
const std::string& scratch_folder();

// Writes `size` bytes to a file named `name` in the scratch folder and returns its path.
std::string scratch_file(const std::string& name, const std::uint8_t* data, std::size_t size);

}  // namespace quarvane_fuzz

#ifdef QUARVANE_FUZZ_ENGINE
#define QUARVANE_FUZZ_TARGET(name) extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
#else
#define QUARVANE_FUZZ_TARGET(name)                                                                    \
    static int fuzz_##name(const std::uint8_t* data, std::size_t size);                               \
    [[maybe_unused]] static const bool registered_##name = quarvane_fuzz::register_target(#name, fuzz_##name); \
    static int fuzz_##name(const std::uint8_t* data, std::size_t size)
#endif

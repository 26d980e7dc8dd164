// Touchstone files. The first byte picks the port count that the file name announces
// (".s1p" to ".s4p"); the rest is the file.
#include <string>
#include <utility>
#include <vector>

#include "core/circuit/touchstone.h"
#include "fuzz_target.h"

QUARVANE_FUZZ_TARGET(touchstone) {
    if (size == 0) return 0;
    const std::string name = "fuzz.s" + std::to_string(1 + data[0] % 4) + "p";
    const std::string path = quarvane_fuzz::scratch_file(name, data + 1, size - 1);
    zolt::ErrorHandler error;
    std::vector<std::pair<std::string, std::uint64_t>> ports;
    zolt::smatrix_from_touchstone(path, ports, error);
    return 0;
}

#pragma once
// Touchstone files: read in the keyword-less layout of version 1 and in the bracketed
// keyword layout of version 2.0, written in the 2.0 layout. Only S parameters are read;
// noise data and the mixed-mode order are skipped with a warning.
//
// The reader keeps what it can make sense of and reports each anomaly as a warning; the
// first error ends the read. Counts taken from a file (ports, frequencies) are checked
// against the size of the file before anything is reserved for them.
#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error_handler.h"
#include "core/circuit/s_matrix.h"

namespace zolt {

// Values F * N * N, frequency after frequency, each block row-major: index f N^2 + i N + j
// is S(i+1, j+1) of the file (row = output port, column = input port). Frequencies in hertz.
void parse_touchstone(const std::string& path, ComplexVector& values, std::vector<double>& frequencies,
                      std::uint64_t& num_ports, ErrorHandler& error);

// (port name, number of modes) in order; default ports P0 .. P(N-1) are appended to an
// empty list.
std::shared_ptr<SMatrix> smatrix_from_touchstone(const std::string& path,
                                                 std::vector<std::pair<std::string, std::uint64_t>>& ports,
                                                 ErrorHandler& error);

// The ports sorted by port-mode name (digit runs by value), frequencies ascending, values in
// real-imaginary form; a warning names an element whose port modes are not among the ports.
// The file is replaced only when it was written completely.
void smatrix_write_touchstone(const SMatrix& s, const std::string& path, ErrorHandler& error);
void format_touchstone(const std::string& path, const ComplexVector& dense, const std::vector<double>& frequencies,
                       std::uint64_t num_ports, ErrorHandler& error);

}  // namespace zolt

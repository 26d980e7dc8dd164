#pragma once
// Conversions between the scattering form of a network and its impedance and admittance
// forms, frequency by frequency on dense matrices, under one reference impedance per
// terminal (travelling-wave convention without the |v0|/v0 phase factor):
//   Z to S: S = F^-1 (Z - Zr) (Z + Zr)^-1 F        Y to S: S = F^-1 (I - Zr Y) (I + Zr Y)^-1 F
//   S to Y: Y = Zr^-1 F (I - S) (I + S)^-1 F^-1    S to Z: Z = F (I + S) (I - S)^-1 Zr F^-1
// with Zr = diag(zr) and F = diag(sqrt(Re zr)). The two directions are exact inverses.
#include <complex>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/base/error_handler.h"
#include "core/circuit/s_matrix.h"
#include "core/circuit/terminal_matrix.h"

namespace zolt {

using ImpedanceMap = std::map<std::string, std::complex<double>>;

// The port-mode names of an S matrix in ascending byte order: the modes of every port entry
// (from its port object, or from the modes its element keys use).
std::vector<std::string> smatrix_port_mode_names(const SMatrix& s);
// The distinct port names of port-mode names, in order of first appearance; a suffix that is
// not a decimal mode number stays part of the name.
std::vector<std::string> strip_numeric_mode_suffixes(const std::vector<std::string>& names);

// The reference list in the order of `names`; false after reporting a missing impedance or
// one whose real part is not positive.
bool check_reference_impedances(const std::vector<std::string>& names, const ImpedanceMap& impedances,
                                std::vector<std::complex<double>>& reference, ErrorHandler& error);

std::shared_ptr<SMatrix> z_to_s_conversion(const std::shared_ptr<ZMatrix>& z, const ImpedanceMap& impedances,
                                           ErrorHandler& error);
std::shared_ptr<SMatrix> y_to_s_conversion(const std::shared_ptr<YMatrix>& y, const ImpedanceMap& impedances,
                                           ErrorHandler& error);
std::shared_ptr<YMatrix> s_to_y_conversion(const std::shared_ptr<SMatrix>& s, const ImpedanceMap& impedances,
                                           ErrorHandler& error);
std::shared_ptr<ZMatrix> s_to_z_conversion(const std::shared_ptr<SMatrix>& s, const ImpedanceMap& impedances,
                                           ErrorHandler& error);

}  // namespace zolt

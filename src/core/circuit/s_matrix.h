#pragma once
// The S matrix: complex scattering coefficients between port modes over a list of
// frequencies (hertz), with the ports that the modes belong to.
//
// An element keyed (a, b) is the wave leaving at output port mode b for a unit wave
// entering at input port mode a: row b, column a of the dense matrix. Port-mode names are
// a port name, "@" and a decimal mode number ("P0@0"). Every element holds exactly one value
// per frequency; every operation here relies on it.
#include <complex>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/base_type.h"

namespace zolt {

class Port;
class Port3D;

using SMatrixElementKey = std::pair<std::string, std::string>;
using ComplexVector = std::vector<std::complex<double>>;
using SMatrixElements = std::map<SMatrixElementKey, ComplexVector>;
// Names map to no object where the matrix holds the name only.
using PortMap = std::map<std::string, std::shared_ptr<Port>>;
using Port3DMap = std::map<std::string, std::shared_ptr<Port3D>>;

// Speed of light in micrometres per second: wavelengths in micrometres from hertz.
inline constexpr double speed_of_light_um = 2.99792458e14;

class SMatrix : public BaseType {
public:
    SMatrixElements elements;
    PortMap ports;
    Port3DMap ports3d;
    std::vector<double> frequencies;

    SMatrix();
    // New identifier, deep-copied properties, the same port objects.
    SMatrix(const SMatrix& other) = default;
    SMatrix& operator=(const SMatrix&) = delete;

    // Short: "S matrix with N ports"; full: the constructor-like form with all data.
    std::string to_string(bool full) const override;
    // Exact: frequencies and values by floating-point equality, ports by `port_entries_equal`.
    bool operator==(const SMatrix& other) const;
    bool operator!=(const SMatrix& other) const { return !(*this == other); }

    std::size_t port_count() const { return ports.size() + ports3d.size(); }
    bool has_port(const std::string& name) const { return ports.count(name) || ports3d.count(name); }
};

std::shared_ptr<SMatrix> smatrix_copy(const SMatrix& source);
// Reciprocal in place: one-sided off-diagonal elements mirrored, two-sided ones averaged.
void smatrix_force_symmetric(SMatrix& s);
// The same on the elements of any matrix keyed by pairs of names (terminal matrices too).
void force_symmetric_elements(SMatrixElements& elements);
// Same frequencies and same elements, compared bit for bit (names in order, values exactly).
bool same_samples(const std::vector<double>& frequencies, const SMatrixElements& elements,
                  const std::vector<double>& other_frequencies, const SMatrixElements& other_elements);
// Every value at frequency f times exp(2 pi i f delay).
void smatrix_apply_time_delay(SMatrix& s, double delay);

struct PortModeName {
    std::string port;
    std::optional<std::uint64_t> mode;
};
// The port name and the mode of a port-mode name: the text after the last "@" must be
// decimal digits fitting 64 bits, and the "@" neither first nor last; otherwise the whole
// text is the port name.
PortModeName split_port_mode_name(const std::string& name);
// Decimal digits only (at least one) whose value fits 64 bits.
bool parse_mode_number(const char* begin, const char* end, std::uint64_t& value);

// Same names in order, empty only against empty, ports the same object or equal.
bool port_maps_equal(const PortMap& a, const PortMap& b);
bool port3d_maps_equal(const Port3DMap& a, const Port3DMap& b);
// The ports of two matrices: an entry that holds no port is a name only, the same whichever of
// the two maps holds it (the constructor keeps such names beside the beam ports, a stored form
// does not say where they were); the entries that hold ports compare as above.
bool port_entries_equal(const PortMap& a, const Port3DMap& a3d, const PortMap& b, const Port3DMap& b3d);
// Number of modes of a beam port (its mode's count; 0 without a mode) and its text form.
std::uint32_t port3d_num_modes(const Port3D& port);
std::string port3d_text(const Port3D& port, bool full);

// List notation of the text forms: "[v, v, ...]", reals as %g, complex as Python writes
// them ("0.5-0.25j", "1j").
void print_real_list(std::string& out, const std::vector<double>& values);
void print_complex(std::string& out, std::complex<double> value);
void print_complex_list(std::string& out, const ComplexVector& values);

}  // namespace zolt

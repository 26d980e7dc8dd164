#pragma once
// The rational model of an S matrix: poles shared by every element, one row of residues per
// element (the last entry the constant term), a delay per element, the ports the elements
// refer to and the scaling of the model variable s = -i h f. Element v evaluates to
//   S_v(f) = exp(i 2 pi f d_v) (r_vN + sum_n r_vn / (s - p_n)).
#include <complex>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/base_type.h"
#include "core/circuit/s_matrix.h"
#include "core/circuit/vector_fit.h"

namespace zolt {

// (input name, output name) of a matrix element; std::string compares bytewise.
using ElementKey = SMatrixElementKey;
using ResidueMap = std::map<ElementKey, ComplexVector>;
using DelayMap = std::map<ElementKey, double>;

class PoleResidueMatrix : public BaseType {
public:
    ResidueMap residues;
    ComplexVector poles;
    PortMap ports;
    // Beam ports; an empty pointer stands for a port known only by name.
    Port3DMap ports_3d;
    double frequency_scaling = 0.0;
    DelayMap delays;

    PoleResidueMatrix();
    // New identifier, deep copy of the properties, the same port objects.
    PoleResidueMatrix(const PoleResidueMatrix& other);
    PoleResidueMatrix& operator=(const PoleResidueMatrix&) = delete;
    ~PoleResidueMatrix() override;

    std::string to_string(bool repr) const override;

    // The model's S matrix at `frequencies` (hertz, any order, repeats allowed).
    std::shared_ptr<SMatrix> evaluate(const std::vector<double>& frequencies) const;
    // Values of one residue row at `frequencies`, written to `out` (resized).
    void evaluate_row(const ComplexVector& row, const double* delay, const std::vector<double>& frequencies,
                      ComplexVector& out) const;
    // sqrt(sum |A - B|^2 / F / keys) over the union of the element keys of both matrices.
    double rms_error(const SMatrix& s_matrix) const;

    bool is_passive() const;
    // Perturbs the residues (and with `feedthrough` the constant terms) until the model is
    // passive; returns the accumulated RMS perturbation, +infinity on failure. Poles get
    // non-positive real parts and the residue map gains every input/output combination.
    // Without `persistent` no step is retried shorter: the search, which tries many candidates
    // and keeps the best, gives up sooner on those that resist.
    double enforce_passivity(bool real, bool feedthrough, const std::vector<double>& frequencies,
                             std::uint64_t max_iterations, double feedthrough_margin, double band_margin,
                             const FitInterrupt& interrupted = {}, bool persistent = true);

    // Multiplies every residue and constant term by one factor that brings the largest singular
    // value found along the axis to 1 - `margin`, re-estimating where the scaled model still
    // fails the passivity test; true when it passes. A scaled model of the response is passive
    // whatever its shape, so this is the correction of last resort: exact for a model barely
    // over the bound, costly for one far over it.
    bool scale_into_passivity(double margin);
    // The largest singular value that the passivity test's means find along the axis (a lower
    // bound of the true one), +infinity for a model that is not finite.
    double largest_singular_value_found() const;
    // Multiplies every residue and constant term by `factor`.
    void scale(double factor);

    // Replaces every field except the identity (identifier, properties, wrapper).
    void assign_model(const PoleResidueMatrix& other);
};

// Exact comparison of scaling, residues, poles and ports; delays take no part.
bool operator==(const PoleResidueMatrix& a, const PoleResidueMatrix& b);
inline bool operator!=(const PoleResidueMatrix& a, const PoleResidueMatrix& b) { return !(a == b); }

// The port name of an element name "port" or "port@mode".
std::string element_port_name(const std::string& name);

}  // namespace zolt

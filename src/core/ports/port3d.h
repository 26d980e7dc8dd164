#pragma once
// The 3D port: a point in space through which a beam enters or leaves a component, the
// direction in which it enters and the beam itself (a port mode): a Gaussian beam or the
// guided modes of a cross-section extruded along the beam (a fiber).
#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/base_type.h"
#include "core/base/copy_memo.h"
#include "core/base/error_handler.h"
#include "core/geometry/structure.h"
#include "core/geometry/vector.h"
#include "core/technology/medium.h"

namespace zolt {

using IntVector3 = Vector<long, 3>;
using RealVector3 = Vector<double, 3>;

// Speed of light in database units per second.
inline constexpr double speed_of_light_database = 2.99792458e19;

enum PortModeKind : std::int32_t {
    GaussianModeKind = 0,
    FiberModeKind = 1,
};

class PortMode {
public:
    std::int32_t kind;

    explicit PortMode(std::int32_t kind_) : kind(kind_) {}
    PortMode(const PortMode&) = default;
    PortMode& operator=(const PortMode&) = delete;
    virtual ~PortMode() = default;

    // A mode equal to this one; structures of a cross-section copied once per memo.
    virtual std::shared_ptr<PortMode> clone(CopyMemo& memo) const = 0;
    // The same beam running the opposite way.
    virtual std::shared_ptr<PortMode> reflected(ErrorHandler& error) const = 0;
    virtual std::uint32_t num_modes() const = 0;
    virtual std::uint32_t added_solver_modes() const = 0;
    // The fields as they appear inside the port's text form.
    virtual std::string print_fields() const = 0;
    // The same values in a new mode object; a cross-section's structures and media shared.
    virtual std::shared_ptr<PortMode> copy() const = 0;
};

// What the envelope of a Gaussian beam needs of one frequency and medium.
struct GaussianBeamFrequency {
    double k = 0.0;        // wave number, per database unit
    double zr = 0.0;       // Rayleigh range, database units
    double atan_zw = 0.0;  // Gouy phase of the waist offset
};

class GaussianMode : public PortMode {
public:
    double waist_radius = 0.0;    // database units
    double waist_position = 0.0;  // database units along the input direction, + in front
    double polarization_angle = 0.0;  // degrees from the polarization reference
    double field_tolerance = 0.0;     // relative field magnitude at the plane's edge

    GaussianMode(double waist_radius, double waist_position, double polarization_angle, double field_tolerance);

    std::shared_ptr<PortMode> clone(CopyMemo& memo) const override;
    std::shared_ptr<PortMode> reflected(ErrorHandler& error) const override;
    std::uint32_t num_modes() const override { return 1; }
    std::uint32_t added_solver_modes() const override { return 0; }
    std::string print_fields() const override;
    std::shared_ptr<PortMode> copy() const override;

    // Extents of the port plane along the two tangential directions of the angle phi,
    // large enough for every frequency (theta and phi in degrees).
    std::pair<double, double> beam_extent(const std::vector<double>& frequencies,
                                          const std::vector<double>& permittivities, double theta,
                                          double phi) const;
    // Scalar beam at distance rho from the axis and z along it from the port plane; phase 0
    // at the port center.
    std::complex<double> field_envelope(double rho, double z, double frequency, double permittivity) const;
    // The same, with the per-frequency terms computed once for many points.
    GaussianBeamFrequency beam_frequency(double frequency, double permittivity) const;
    std::complex<double> envelope(double rho, double z, const GaussianBeamFrequency& beam) const {
        const double d = z - waist_position;
        const double q = d / beam.zr;
        const double w = waist_radius * std::sqrt(q * q + 1.0);
        const double phase =
            (z + 0.5 * rho * rho * d / (d * d + beam.zr * beam.zr)) * beam.k - (std::atan(q) + beam.atan_zw);
        const double r = rho / w;
        const double magnitude = (waist_radius / w) * std::exp(-(r * r));
        return {magnitude * std::cos(phase), magnitude * std::sin(phase)};
    }
    // Electric and magnetic amplitudes at the center of a beam carrying unit power.
    std::pair<double, double> field_amplitudes(double permittivity) const;
};

struct CrossSectionEntry {
    std::shared_ptr<Structure> structure;
    std::shared_ptr<Medium> medium;
};

class FiberMode : public PortMode {
public:
    // Drawn around (0, 0) in the (u, v) coordinates of the port plane.
    std::vector<CrossSectionEntry> cross_section;
    IntVector size;                  // mode-solver plane, database units
    long extrusion_limits[2] = {0, 0};  // behind (lower) and in front (upper) of the plane
    double target_neff = 1.0;
    // Stored counts; num_modes() and added_solver_modes() report them.
    std::uint32_t mode_count = 1;
    std::uint32_t added_mode_count = 0;
    std::int32_t polarization = 0;  // 0 none, 1 TE, 2 TM

    FiberMode();

    std::shared_ptr<PortMode> clone(CopyMemo& memo) const override;
    // Cross-section mirrored (u -> -u), each distinct structure once.
    std::shared_ptr<PortMode> reflected(ErrorHandler& error) const override;
    std::uint32_t num_modes() const override { return mode_count; }
    std::uint32_t added_solver_modes() const override { return added_mode_count; }
    std::string print_fields() const override;
    std::shared_ptr<PortMode> copy() const override;

    // Size of the cross-section projected along the input vector onto the plane normal to
    // `axis` (that component 0), and the minimal extrusion length reaching it.
    RealVector3 projected_extent(const RealVector3& input_vector, unsigned axis, long& extrusion_length) const;
};

// "", "TE" or "TM".
const char* polarization_text(std::int32_t polarization);

bool gaussian_modes_compatible(const GaussianMode& a, const GaussianMode& b);
bool gaussian_modes_equal(const GaussianMode& a, const GaussianMode& b);
bool fiber_modes_compatible(const FiberMode& a, const FiberMode& b);
bool fiber_modes_equal(const FiberMode& a, const FiberMode& b);
bool port_modes_compatible(const PortMode& a, const PortMode& b);
bool port_modes_equal(const PortMode& a, const PortMode& b);

// A 3D port seen as an axis-aligned solver plane; lengths in database units.
struct AxisAlignedProperties3D {
    RealVector3 center;
    RealVector3 size;
    std::uint64_t axis = 0;
    double theta = 0.0;  // degrees from the normal axis
    double phi = 0.0;    // degrees, azimuth in the plane
    std::int64_t extrusion_length = 0;
    char direction = 0;  // '+' or '-'
};

class Port3D : public BaseType {
public:
    IntVector3 center;
    RealVector3 input_vector;
    std::shared_ptr<PortMode> mode;

    // Center snapped to the half grid, input vector normalised (left alone below 1e-16),
    // type code from the mode's kind.
    Port3D(const IntVector3& center, const RealVector3& input_vector, std::shared_ptr<PortMode> mode);
    // New identifier, copied properties, center and vector as they are, a new mode object
    // with the same values.
    Port3D(const Port3D& other);
    Port3D& operator=(const Port3D&) = delete;

    // Mode cloned through the memo, center snapped and vector normalised again.
    std::shared_ptr<Port3D> deep_copy(CopyMemo& memo) const;
    // In place: x and y of the center by the planar transform, the input vector turned
    // (no scaling); z and the mode untouched. Refused (nothing changes) through the handler
    // for placements that are not finite or leave the database range.
    void transform(const IntVector& translation, bool x_reflection, double rotation, double magnification);
    bool transform(const IntVector& translation, bool x_reflection, double rotation, double magnification,
                   ErrorHandler& error);
    // Same center, negated input vector, reflected mode.
    std::shared_ptr<Port3D> reflected(ErrorHandler& error) const;

    // Same center and input vector (within 1e-16) and compatible modes.
    bool matches(const Port3D& other) const;
    bool operator==(const Port3D& other) const;
    bool operator!=(const Port3D& other) const { return !(*this == other); }

    // "GaussianPort" or "FiberPort" by the mode's kind.
    const char* type_name() const;
    std::string to_string(bool full) const override;
    std::string repr(bool full) const { return to_string(full); }

    // Radial and axial distance of a point (database units) from the beam.
    std::pair<double, double> beam_coordinates(double x, double y, double z) const;
    // The direction from which a Gaussian port's polarization angle is measured.
    RealVector3 polarization_reference() const;
};

// The half-grid rule of 3D centers with the configured grid.
long snap_half_grid(long v);
IntVector3 snap_half_grid(const IntVector3& point);

// A copy placed by a reference repetition (the copy constructor, then the transform).
std::shared_ptr<Port3D> make_transformed_port3d(const Port3D& port, const IntVector& translation, bool x_reflection,
                                                double rotation, double magnification);

// The port as an axis-aligned plane: normal axis, sense, angles and plane size. Only
// Gaussian ports use the frequencies and one relative permittivity per frequency.
AxisAlignedProperties3D port3d_axis_aligned_properties(const Port3D& port, const std::vector<double>& frequencies,
                                                       const std::vector<double>& permittivities);

}  // namespace zolt

/*
 * Builds, compares, places and prints 3D ports, and turns a port into the axis-aligned plane a
 * mode solver needs. A port owns a center, a unit input vector and a polymorphic mode; code here
 * branches on the mode's kind tag and casts statically, so tag and class must agree. For the
 * solver plane, port3d_axis_aligned_properties first picks the normal axis and angles, then asks
 * the mode for its size: a Gaussian beam searches numerically for its extent, a fiber projects its
 * rectangle. Lengths stay in database units and are scaled by 1e-5 only when printed.
 */
#include "core/ports/port3d.h"

#include <cmath>

#include "core/base/config.h"
#include "core/base/properties.h"
#include "core/base/text.h"
#include "core/geometry/transform.h"
#include "core/ports/port.h"

namespace zolt {

namespace {

constexpr double degrees = M_PI / 180.0;

double length3(const RealVector3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// Tests the length of the difference, not each component. Neighbouring doubles between 0.5 and 1
// are about 1.1e-16 apart, so large components of a unit vector must match exactly; the tolerance
// only absorbs noise in components close to zero.
bool vectors_close(const RealVector3& a, const RealVector3& b) {
    const RealVector3 d{{{a[0] - b[0], a[1] - b[1], a[2] - b[2]}}};
    return length3(d) < 1e-16;
}

// Database lengths become user units here: 150000 prints as 1.5. Angles, tolerances and effective
// indices must go to print_double directly, or they would be scaled as well.
void print_user(std::string& out, double value) { print_double(out, value * 1e-5); }

template <class T>
void print_triple(std::string& out, const Vector<T, 3>& v, double factor) {
    out += "(";
    for (std::size_t i = 0; i < 3; ++i) {
        if (i) out += ", ";
        print_double(out, static_cast<double>(v[i]) * factor);
    }
    out += ")";
}

void print_pair(std::string& out, double a, double b) {
    out += "(";
    print_user(out, a);
    out += ", ";
    print_user(out, b);
    out += ")";
}

// A real rounded half away from zero into the database range (NaN gives 0).
long round_database(double value) {
    // NaN has to be caught first because it fails both comparisons below and would reach llround,
    // whose result is then unspecified. The clamps likewise keep infinities and huge values away
    // from llround.
    if (std::isnan(value)) return 0;
    const double limit = static_cast<double>(max_database_coordinate);
    if (value >= limit) return max_database_coordinate;
    if (value <= -limit) return -max_database_coordinate;
    return std::llround(value);
}

}  // namespace

long snap_half_grid(long v) { return port_snap_half(v); }

IntVector3 snap_half_grid(const IntVector3& p) {
    return IntVector3{{{snap_half_grid(p[0]), snap_half_grid(p[1]), snap_half_grid(p[2])}}};
}

const char* polarization_text(std::int32_t polarization) {
    switch (polarization) {
        case 1:
            return "TE";
        case 2:
            return "TM";
        default:
            return "";
    }
}

// ---- Gaussian mode

GaussianMode::GaussianMode(double radius, double position, double angle, double tolerance)
    : PortMode(GaussianModeKind),
      waist_radius(radius),
      waist_position(position),
      polarization_angle(angle),
      field_tolerance(tolerance) {}

// The memo is not needed: this mode holds plain numbers and shares no structures, so a deep copy
// and a plain copy are the same.
std::shared_ptr<PortMode> GaussianMode::clone(CopyMemo&) const { return copy(); }

std::shared_ptr<PortMode> GaussianMode::copy() const {
    return std::make_shared<GaussianMode>(waist_radius, waist_position, polarization_angle, field_tolerance);
}

// Seen from the opposite direction, a waist that was in front of the plane lies behind it, and a
// rotation about the beam axis changes sense. Both values therefore change sign, while radius and
// tolerance stay. Reflecting twice restores the mode.
std::shared_ptr<PortMode> GaussianMode::reflected(ErrorHandler&) const {
    return std::make_shared<GaussianMode>(waist_radius, -waist_position, -polarization_angle, field_tolerance);
}

std::string GaussianMode::print_fields() const {
    std::string out = "waist_radius=";
    print_user(out, waist_radius);
    out += ", waist_position=";
    print_user(out, waist_position);
    out += ", polarization_angle=";
    print_double(out, polarization_angle);
    out += ", field_tolerance=";
    print_double(out, field_tolerance);
    return out;
}

GaussianBeamFrequency GaussianMode::beam_frequency(double frequency, double permittivity) const {
    GaussianBeamFrequency beam;
    // The wave number in the medium grows with the square root of the relative permittivity: a
    // permittivity of 4 doubles k, and with it the Rayleigh range on the next line.
    beam.k = 2.0 * M_PI * frequency * std::sqrt(permittivity) / speed_of_light_database;
    beam.zr = 0.5 * waist_radius * waist_radius * beam.k;
    // The envelope subtracts this term together with atan((z - waist_position) / zr). At z = 0 and
    // rho = 0 the two arctangents cancel, which makes the phase zero at the port center wherever
    // the waist is.
    beam.atan_zw = std::atan(waist_position / beam.zr);
    return beam;
}

std::complex<double> GaussianMode::field_envelope(double rho, double z, double frequency, double permittivity) const {
    return envelope(rho, z, beam_frequency(frequency, permittivity));
}

std::pair<double, double> GaussianMode::field_amplitudes(double permittivity) const {
    const double eta = 376.73031366685353 / std::sqrt(permittivity);
    // Chosen so that the power, e0 * (e0 / eta) / 2 times the effective area pi * waist_radius^2 /
    // 2, comes out as 1. The radius is in database units, so the amplitudes are per database unit
    // too.
    const double e0 = (2.0 / waist_radius) * std::sqrt(eta / M_PI);
    return {e0, e0 / eta};
}

// For each frequency, finds the radius r at which the field has dropped to the tolerance,
// stretches it along the tilt direction, and keeps the largest result over all frequencies. An
// empty frequency list gives {0, 0}. The field tolerance must lie between 0 and 1 for the
// logarithm and square root to give a real radius.
std::pair<double, double> GaussianMode::beam_extent(const std::vector<double>& frequencies,
                                                    const std::vector<double>& permittivities, double theta,
                                                    double phi) const {
    const double c_phi = 2.0 * std::fabs(std::cos(phi * degrees));
    const double s_phi = 2.0 * std::fabs(std::sin(phi * degrees));
    const double tau = std::tan(theta * degrees);
    // This is cos(theta) written through the tangent, so r * c and r * c * tau below are r *
    // cos(theta) and r * sin(theta): the radial and axial position of a point at distance r along
    // the tilted plane.
    const double c = 1.0 / std::sqrt(tau * tau + 1.0);
    double r1 = 0.0, r2 = 0.0;
    for (std::size_t i = 0; i < frequencies.size(); ++i) {
        const double f = frequencies[i];
        // Frequencies beyond the end of the permittivity list are treated as being in vacuum.
        const double eps = i < permittivities.size() ? permittivities[i] : 1.0;
        const double k = 2.0 * M_PI * f * std::sqrt(eps) / speed_of_light_database;
        const double zr = 0.5 * waist_radius * waist_radius * k;
        const double q = waist_position / zr;
        const double w = waist_radius * std::sqrt(q * q + 1.0);
        // Solves exp(-(r / w)^2) = field_tolerance, where w is the beam radius at the port plane.
        // A tolerance of 0.01 gives r = 2.146 * w.
        const double r = w * std::sqrt(-std::log(field_tolerance));
        double grown = r;
        if (tau > 1e-16) {
            // The reference is the field at the port center, not the on-axis field at the point
            // being tested, because the beam also widens or narrows along the tilted line.
            const double threshold = field_tolerance * std::abs(field_envelope(0.0, 0.0, f, eps));
            double rho = r * c, z = r * c * tau;
            // The envelope decays along the tilted line, so this ends; the count bound only
            // keeps a degenerate beam (values turning infinite) from spinning: 1.2^4096
            // overflows every double long before.
            for (int step = 0; step < 4096 && std::abs(field_envelope(rho, z, f, eps)) > threshold; ++step) {
                // rho and z grow by the same factor so the point stays on the tilted line, and
                // grown follows as its distance from the center. The step makes the result an
                // upper estimate, up to 20 percent beyond the exact crossing.
                rho *= 1.2;
                z *= 1.2;
                grown *= 1.2;
            }
        }
        // The factors already contain 2, turning half-widths into full extents. With phi = 0 the
        // first extent is 2 * grown and the second 2 * r; with phi = 90 they swap. In between, the
        // sums mix both half-widths.
        r1 = std::fmax(r1, r * s_phi + grown * c_phi);
        r2 = std::fmax(r2, grown * s_phi + r * c_phi);
    }
    return {r1, r2};
}

// ---- Fiber mode

FiberMode::FiberMode() : PortMode(FiberModeKind) {}

namespace {

// Copies everything except the cross-section, which copy, clone and reflected each fill in their
// own way. A new FiberMode field has to be added here, or all three would silently reset it to its
// default.
std::shared_ptr<FiberMode> fiber_values(const FiberMode& source) {
    auto mode = std::make_shared<FiberMode>();
    mode->size = source.size;
    mode->extrusion_limits[0] = source.extrusion_limits[0];
    mode->extrusion_limits[1] = source.extrusion_limits[1];
    mode->target_neff = source.target_neff;
    mode->mode_count = source.mode_count;
    mode->added_mode_count = source.added_mode_count;
    mode->polarization = source.polarization;
    return mode;
}

}  // namespace

std::shared_ptr<PortMode> FiberMode::copy() const {
    auto mode = fiber_values(*this);
    mode->cross_section = cross_section;
    return mode;
}

std::shared_ptr<PortMode> FiberMode::clone(CopyMemo& memo) const {
    auto mode = fiber_values(*this);
    mode->cross_section.reserve(cross_section.size());
    for (const auto& entry : cross_section) {
        // The memo makes entries that point to one structure point to one copy afterwards,
        // including structures already copied elsewhere in the same operation. Null structures
        // stay null, and the medium pointer is shared.
        auto structure = entry.structure ? copy_structure_memoized(*entry.structure, memo.structures)
                                         : std::shared_ptr<Structure>();
        mode->cross_section.push_back({std::move(structure), entry.medium});
    }
    return mode;
}

std::shared_ptr<PortMode> FiberMode::reflected(ErrorHandler& error) const {
    auto mode = fiber_values(*this);
    // A private context keeps the mirrored copies out of any wider copy operation, where they
    // could be mistaken for plain copies. It still lets entries with the same structure share one
    // mirrored copy.
    CopyContext local;
    mode->cross_section.reserve(cross_section.size());
    for (const auto& entry : cross_section) {
        std::shared_ptr<Structure> structure;
        if (entry.structure) {
            // The context grows only when a structure is copied for the first time. Without this
            // check, a structure used by two entries would be mirrored twice and end up
            // unmirrored.
            const std::size_t before = local.structures.size();
            structure = copy_structure_memoized(*entry.structure, local);
            // Only a copy made just now is mirrored: one that is reached again is already.
            if (local.structures.size() != before) structure->mirror({0, 1}, {0, 0}, error);
        }
        mode->cross_section.push_back({std::move(structure), entry.medium});
    }
    return mode;
}

std::string FiberMode::print_fields() const {
    std::string out = "size=";
    print_pair(out, static_cast<double>(size.x), static_cast<double>(size.y));
    out += ", extrusion_limits=";
    print_pair(out, static_cast<double>(extrusion_limits[0]), static_cast<double>(extrusion_limits[1]));
    out += ", cross_section=[";
    bool first = true;
    for (const auto& entry : cross_section) {
        if (!first) out += ", ";
        first = false;
        out += "(";
        out += entry.structure ? entry.structure->to_string(true) : std::string("None");
        out += ", ";
        out += entry.medium ? entry.medium->to_string(true) : std::string("None");
        out += ")";
    }
    out += "], num_modes=";
    out += std::to_string(mode_count);
    out += ", added_solver_modes=";
    out += std::to_string(added_mode_count);
    out += ", target_neff=";
    print_double(out, target_neff);
    out += ", polarization=\"";
    out += polarization_text(polarization);
    out += "\"";
    return out;
}

// Builds two unit vectors u and w perpendicular to v, forms the two diagonals of the size
// rectangle, and slides each along v until its k component is zero. v must have unit length and a
// nonzero k component; the caller passes the largest one. For v = (0.6, 0, 0.8), k = 2 and size
// (2000, 1000), the diagonals are (-800, 2000, 600) and (800, 2000, -600), giving a projected size
// of (1250, 2000, 0) and a length of 750.
RealVector3 FiberMode::projected_extent(const RealVector3& v, unsigned k, long& extrusion_length) const {
    const double theta = std::acos(v[2]);
    const double psi = std::atan2(v[0], -v[1]);
    const double s0 = static_cast<double>(size.x), s1 = static_cast<double>(size.y);
    const RealVector3 u{{{std::cos(psi), std::sin(psi), 0.0}}};
    const RealVector3 w{{{-std::cos(theta) * std::sin(psi), std::cos(theta) * std::cos(psi), std::sin(theta)}}};
    RealVector3 d1, d2;
    for (std::size_t i = 0; i < 3; ++i) {
        d1[i] = s0 * u[i] + s1 * w[i];
        d2[i] = s0 * u[i] - s1 * w[i];
    }
    // The distance along v that brings each diagonal's end into the plane. Full diagonals are used
    // rather than half ones, so the results are total sizes, not distances from the center.
    const double m1 = d1[k] / v[k], m2 = d2[k] / v[k];
    RealVector3 result;
    for (std::size_t i = 0; i < 3; ++i)
        result[i] = std::fmax(std::fabs(d1[i] - m1 * v[i]), std::fabs(d2[i] - m2 * v[i]));
    result[k] = 0.0;
    extrusion_length = round_database(std::fmax(std::fabs(m1), std::fabs(m2)));
    return result;
}

// ---- Mode comparisons

bool gaussian_modes_compatible(const GaussianMode& a, const GaussianMode& b) {
    // The field tolerance is left out because it affects only how large the port plane is, not the
    // beam itself; gaussian_modes_equal adds it.
    return std::fabs(a.waist_radius - b.waist_radius) < 1e-16 &&
           std::fabs(a.waist_position - b.waist_position) < 1e-16 &&
           angle_is_multiple(a.polarization_angle, b.polarization_angle, 360.0);
}

bool gaussian_modes_equal(const GaussianMode& a, const GaussianMode& b) {
    return gaussian_modes_compatible(a, b) && std::fabs(a.field_tolerance - b.field_tolerance) < 1e-16;
}

// Extrusion limits are ignored here and checked only by fiber_modes_equal. Cross-sections are
// compared entry by entry, so the same entries in another order do not match.
bool fiber_modes_compatible(const FiberMode& a, const FiberMode& b) {
    if (a.cross_section.size() != b.cross_section.size() || a.size != b.size || a.mode_count != b.mode_count ||
        a.added_mode_count != b.added_mode_count || a.polarization != b.polarization ||
        !(std::fabs(a.target_neff - b.target_neff) < 1e-16))
        return false;
    for (std::size_t i = 0; i < a.cross_section.size(); ++i) {
        const auto& x = a.cross_section[i];
        const auto& y = b.cross_section[i];
        // Identical pointers, including two nulls, skip the costly geometric comparison. One null
        // against a structure is a mismatch, and the null tests must come before the dereference.
        if (x.structure != y.structure &&
            (!x.structure || !y.structure || !structure_equal(*x.structure, *y.structure)))
            return false;
        if (x.medium != y.medium && (!x.medium || !y.medium || !x.medium->equals(y.medium))) return false;
    }
    return true;
}

bool fiber_modes_equal(const FiberMode& a, const FiberMode& b) {
    return fiber_modes_compatible(a, b) && a.extrusion_limits[0] == b.extrusion_limits[0] &&
           a.extrusion_limits[1] == b.extrusion_limits[1];
}

// The kinds must be compared first: the casts below are unchecked and rely on both modes having
// the class their kind states. A kind without a branch compares as different, even from itself.
bool port_modes_compatible(const PortMode& a, const PortMode& b) {
    if (a.kind != b.kind) return false;
    if (a.kind == GaussianModeKind)
        return gaussian_modes_compatible(static_cast<const GaussianMode&>(a), static_cast<const GaussianMode&>(b));
    if (a.kind == FiberModeKind)
        return fiber_modes_compatible(static_cast<const FiberMode&>(a), static_cast<const FiberMode&>(b));
    return false;
}

bool port_modes_equal(const PortMode& a, const PortMode& b) {
    if (a.kind != b.kind) return false;
    if (a.kind == GaussianModeKind)
        return gaussian_modes_equal(static_cast<const GaussianMode&>(a), static_cast<const GaussianMode&>(b));
    if (a.kind == FiberModeKind)
        return fiber_modes_equal(static_cast<const FiberMode&>(a), static_cast<const FiberMode&>(b));
    return false;
}

// ---- 3D port

namespace {

// A port without a mode counts as Gaussian, the same choice type_name makes, so the type code and
// the printed name agree.
std::uint8_t port3d_code(const PortMode* mode) {
    return mode && mode->kind == FiberModeKind ? FiberPortType : GaussianPortType;
}

}  // namespace

Port3D::Port3D(const IntVector3& center_, const RealVector3& input_vector_, std::shared_ptr<PortMode> mode_)
    : BaseType(GaussianPortType), center(snap_half_grid(center_)), input_vector(input_vector_), mode(std::move(mode_)) {
    const double n = length3(input_vector);
    // Dividing by a length near zero would give infinities, so such a vector is kept as given.
    // Otherwise (3, 0, 4) becomes (0.6, 0, 0.8). The angle, projection and beam coordinate
    // formulas rely on this unit length.
    if (!(n < 1e-16)) {
        const double inverse = 1.0 / n;
        for (std::size_t i = 0; i < 3; ++i) input_vector[i] *= inverse;
    }
    // Must read the member: the parameter was moved from in the initialiser list and is empty by
    // now, which would label a fiber port as Gaussian.
    type_code = port3d_code(mode.get());
}

Port3D::Port3D(const Port3D& other)
    : BaseType(other), center(other.center), input_vector(other.input_vector), mode(other.mode ? other.mode->copy() : nullptr) {}

std::shared_ptr<Port3D> Port3D::deep_copy(CopyMemo& memo) const {
    // A port reached twice in one copy operation yields the same copy, keyed by the source's
    // address. The new port is registered before its properties are copied.
    auto found = memo.others.find(this);
    if (found != memo.others.end()) return std::static_pointer_cast<Port3D>(found->second);
    auto result = std::make_shared<Port3D>(center, input_vector, mode ? mode->clone(memo) : nullptr);
    memo.others.emplace(this, result);
    result->copy_properties(*this);
    return result;
}

// Drops the error and the result, so a caller of this overload cannot tell a refused placement
// from a completed one; the port is then simply unchanged.
void Port3D::transform(const IntVector& translation, bool x_reflection, double rotation, double magnification) {
    ErrorHandler ignored;
    transform(translation, x_reflection, rotation, magnification, ignored);
}

bool Port3D::transform(const IntVector& translation, bool x_reflection, double rotation, double magnification,
                       ErrorHandler& error) {
    // The check runs before any member is written, which is what keeps a refused port intact. It
    // uses the larger of |x| and |y|, since z takes no part in the transform.
    const double reach = std::fmax(std::fabs(static_cast<double>(center[0])), std::fabs(static_cast<double>(center[1])));
    if (!check_transform_reach(reach, translation, rotation, magnification, error)) return false;
    const IntVector xy = transform_point({center[0], center[1]}, translation, x_reflection, rotation, magnification);
    center[0] = xy.x;
    center[1] = xy.y;
    // Being a direction, the vector is transformed without translation and with magnification 1,
    // which preserves its unit length.
    const RealVector v =
        transform_double_point({input_vector[0], input_vector[1]}, {0.0, 0.0}, x_reflection, rotation, 1.0);
    input_vector[0] = v.x;
    input_vector[1] = v.y;
    return true;
}

// The copy gets its own mode object, so the source port is unaffected. If the placement is
// refused, the returned copy is still at the source's position.
std::shared_ptr<Port3D> make_transformed_port3d(const Port3D& port, const IntVector& translation, bool x_reflection,
                                                double rotation, double magnification) {
    auto result = std::make_shared<Port3D>(port);
    result->transform(translation, x_reflection, rotation, magnification);
    return result;
}

std::shared_ptr<Port3D> Port3D::reflected(ErrorHandler& error) const {
    const RealVector3 negated{{{-input_vector[0], -input_vector[1], -input_vector[2]}}};
    return std::make_shared<Port3D>(center, negated, mode ? mode->reflected(error) : nullptr);
}

bool Port3D::matches(const Port3D& other) const {
    if (this == &other) return true;
    if (!(center == other.center) || !vectors_close(input_vector, other.input_vector)) return false;
    // With a mode missing on either side, the ports match only if both are missing. This also
    // protects the dereferences below.
    if (!mode || !other.mode) return mode == other.mode;
    return port_modes_compatible(*mode, *other.mode);
}

bool Port3D::operator==(const Port3D& other) const {
    if (this == &other) return true;
    if (!(center == other.center) || !vectors_close(input_vector, other.input_vector)) return false;
    if (!mode || !other.mode) return mode == other.mode;
    return port_modes_equal(*mode, *other.mode);
}

const char* Port3D::type_name() const { return mode && mode->kind == FiberModeKind ? "FiberPort" : "GaussianPort"; }

std::string Port3D::to_string(bool full) const {
    std::string out = type_name();
    if (!full) {
        out += " at ";
        print_triple(out, center, 1e-5);
        return out;
    }
    out += "(";
    print_triple(out, center, 1e-5);
    out += ", ";
    // The input vector has no unit, so it is printed with factor 1 while the center is scaled to
    // user units.
    print_triple(out, input_vector, 1.0);
    out += ", ";
    if (mode) out += mode->print_fields();
    out += ")";
    return out;
}

// Projects the offset from the center onto the unit input vector, then gets the radius from
// Pythagoras. With the center at the origin and vector (0, 0, 1), the point (3, 4, 12) gives
// radial 5 and axial 12. Points behind the port have a negative axial value.
std::pair<double, double> Port3D::beam_coordinates(double x, double y, double z) const {
    const double dx = x - static_cast<double>(center[0]);
    const double dy = y - static_cast<double>(center[1]);
    const double dz = z - static_cast<double>(center[2]);
    const double axial = dx * input_vector[0] + dy * input_vector[1] + dz * input_vector[2];
    // For points on the axis, rounding can make the difference slightly negative, and the square
    // root would then be NaN.
    const double radial = std::sqrt(std::fmax(dx * dx + dy * dy + dz * dz - axial * axial, 0.0));
    return {radial, axial};
}

RealVector3 Port3D::polarization_reference() const {
    // Only the axis and theta are used here, so the frequency lists can be empty.
    const AxisAlignedProperties3D plane = port3d_axis_aligned_properties(*this, {}, {});
    RealVector3 result{};
    if (plane.theta == 0.0) {
        // At normal incidence the axis is parallel to the beam and cannot serve as a reference, so
        // a fixed tangential axis is used: y for a beam along x, otherwise x.
        result[plane.axis == 0 ? 1 : 0] = 1.0;
        return result;
    }
    // Takes the plane's normal, removes its part along the beam and normalises the rest. For (0.6,
    // 0, 0.8) the normal is z, the remainder is (-0.48, 0, 0.36), and the result is (-0.8, 0,
    // 0.6), perpendicular to the beam.
    result[plane.axis] = 1.0;
    const double along = input_vector[plane.axis];
    for (std::size_t i = 0; i < 3; ++i) result[i] -= along * input_vector[i];
    const double n = length3(result);
    for (std::size_t i = 0; i < 3; ++i) result[i] /= n;
    return result;
}

AxisAlignedProperties3D port3d_axis_aligned_properties(const Port3D& port, const std::vector<double>& frequencies,
                                                       const std::vector<double>& permittivities) {
    AxisAlignedProperties3D result;
    for (std::size_t i = 0; i < 3; ++i) result.center[i] = static_cast<double>(port.center[i]);
    const RealVector3& v = port.input_vector;
    const double ax = std::fabs(v[0]), ay = std::fabs(v[1]), az = std::fabs(v[2]);
    // Picks the component with the largest magnitude; on a tie the lower axis index wins, so (1,
    // 1, 0) normalised gives axis 0.
    if (ay > ax)
        result.axis = az > ay ? 2 : 1;
    else
        result.axis = az > ax ? 2 : 0;
    const double n = v[result.axis];
    double a, b;
    switch (result.axis) {
        case 0:
            a = v[1], b = v[2];
            break;
        case 1:
            a = v[0], b = v[2];
            break;
        default:
            a = v[0], b = v[1];
            break;
    }
    result.direction = n > 0 ? '+' : '-';
    const double t = std::sqrt(a * a + b * b);
    // For a beam along the axis the azimuth has no meaning, so both angles keep their default of
    // 0.
    if (!(t < 1e-16)) {
        result.theta = std::acos(std::fabs(n)) / degrees;
        result.phi = std::atan2(b, a) / degrees;
        // For a beam running against the axis, phi describes the negated vector, so that direction
        // and angles together restore the input vector. With (0.6, 0, -0.8) this gives '-', theta
        // 36.87 and phi 180.
        if (n < 0) result.phi += 180.0;
    }
    if (!port.mode) return result;
    if (port.mode->kind == GaussianModeKind) {
        const auto& gaussian = static_cast<const GaussianMode&>(*port.mode);
        const auto [s1, s2] = gaussian.beam_extent(frequencies, permittivities, result.theta, result.phi);
        result.size[result.axis] = 0.0;
        result.size[(result.axis + 1) % 3] = s1;
        result.size[(result.axis + 2) % 3] = s2;
    } else if (port.mode->kind == FiberModeKind) {
        // The local is needed because projected_extent takes a reference to long, which is not the
        // same type as std::int64_t on every platform.
        long length = 0;
        result.size = static_cast<const FiberMode&>(*port.mode).projected_extent(v, static_cast<unsigned>(result.axis), length);
        result.extrusion_length = length;
    }
    return result;
}

}  // namespace zolt

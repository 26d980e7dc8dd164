/*
 * Builds, moves, copies, prints and compares planar ports, and draws the straight guides of their
 * cross-sections. Construction and every transform end in snap_center, which picks the grid step
 * of each coordinate from the input direction, so the direction must be final before the center is
 * snapped. The grid is read from global_config at each call, so results follow the setting in
 * force. The connection tests share a few small helpers and differ in which of place, direction
 * and inverted flag they compare.
 */
#include "core/ports/port.h"

#include <cmath>

#include "core/base/config.h"
#include "core/base/properties.h"
#include "core/base/text.h"
#include "core/geometry/transform.h"
#include "core/paths/path.h"

namespace zolt {

namespace {

long saturating(Int128 v) { return saturate_long(v); }

// A real length rounded half away from zero, kept inside the database range (NaN gives 0).
std::int64_t round_length(double value) {
    // NaN and out-of-range values are caught first because std::llround has no defined result for
    // them.
    if (std::isnan(value)) return 0;
    const double limit = static_cast<double>(max_database_coordinate);
    if (value >= limit) return max_database_coordinate;
    if (value <= -limit) return -max_database_coordinate;
    return std::llround(value);
}

bool placement_allowed(const IntVector& center, const IntVector& translation, double rotation,
                       double magnification, ErrorHandler& error) {
    // The larger coordinate magnitude is taken in reals, since the absolute value of the most
    // negative integer does not fit the integer type.
    const double reach = std::fmax(std::fabs(static_cast<double>(center.x)), std::fabs(static_cast<double>(center.y)));
    return check_transform_reach(reach, translation, rotation, magnification, error);
}

// One printed unit is 100000 database units: 250000 prints as 2.5.
void print_user_length(std::string& out, std::int64_t value) { print_double(out, static_cast<double>(value) / 100000.0); }

}  // namespace

long port_snap(long v, long s, long d) {
    // A zero step would divide by zero below. It occurs for the half grid when the grid is 1, and
    // the value then passes unchanged.
    if (s <= 0) return v;
    // With s = 10 and d = 5 halves go upward: 5 gives t = 10 and stays 10, while -5 gives t = -9
    // and becomes 0. The 128-bit sum cannot overflow near the ends of the range.
    const Int128 t = v > 0 ? static_cast<Int128>(v) + d : static_cast<Int128>(v) - d + 1;
    return saturating(t - (t % s));
}

long port_snap_full(long v) {
    const long g = global_config.grid;
    return port_snap(v, g, g / 2);
}

long port_snap_half(long v) {
    const long g = global_config.grid;
    return port_snap(v, g / 2, g / 4);
}

Port::Port(const IntVector& center_, double input_direction_, std::shared_ptr<PortSpec> spec_,
           std::int64_t bend_radius_, bool extended_, bool inverted_)
    : BaseType(PortType),
      center(center_),
      input_direction(input_direction_),
      bend_radius(bend_radius_),
      spec(std::move(spec_)),
      extended(extended_),
      inverted(inverted_) {
    snap_center();
}

void Port::snap_center() {
    // Input along x: x falls on the full grid and y on half of it. The next branch swaps the two
    // for input along y.
    if (angle_is_multiple(input_direction, 0.0, 180.0)) {
        center = {port_snap_full(center.x), port_snap_half(center.y)};
    } else if (angle_is_multiple(input_direction, 90.0, 180.0)) {
        center = {port_snap_half(center.x), port_snap_full(center.y)};
    } else {
        center = {port_snap_half(center.x), port_snap_half(center.y)};
    }
}

void Port::set_center_snapped(long x, long y) {
    center = {x, y};
    snap_center();
}

std::shared_ptr<Port> Port::reflected() const {
    auto result = std::make_shared<Port>(*this);
    // A half turn keeps the same branch of the center rule, so no new snap is needed. The result
    // shares the PortSpec, and its flipped flag makes it connect to this port.
    result->input_direction = input_direction + 180.0;
    result->inverted = !inverted;
    return result;
}

void Port::transform(const IntVector& translation, bool x_reflection, double rotation, double magnification) {
    ErrorHandler ignored;
    transform(translation, x_reflection, rotation, magnification, ignored);
}

bool Port::transform(const IntVector& translation, bool x_reflection, double rotation, double magnification,
                     ErrorHandler& error) {
    // Checked before any field changes, so a refusal leaves the port whole.
    if (!placement_allowed(center, translation, rotation, magnification, error)) return false;
    if (x_reflection) {
        inverted = !inverted;
        // Mirroring comes before rotation: direction 30 with reflection and rotation 90 becomes
        // -30, then 60. A left bend becomes a right bend, hence the sign change of the radius.
        input_direction = -input_direction;
        // Negating INT64_MIN would overflow, so it maps to the largest value.
        bend_radius = bend_radius == INT64_MIN ? INT64_MAX : -bend_radius;
    }
    input_direction += rotation;
    bend_radius = round_length(static_cast<double>(bend_radius) * magnification);
    center = transform_point(center, translation, x_reflection, rotation, magnification);
    // Must follow the direction update, because a quarter turn swaps which coordinate needs the
    // full grid.
    snap_center();
    return true;
}

std::shared_ptr<Port> make_transformed_port(const Port& port, const IntVector& translation, bool x_reflection,
                                            double rotation, double magnification) {
    ErrorHandler ignored;
    auto result = make_transformed_port(port, translation, x_reflection, rotation, magnification, ignored);
    // A refused placement leaves the port where it was rather than handing out nothing.
    if (!result) result = make_transformed_port(port, {0, 0}, false, 0.0, 1.0, ignored);
    return result;
}

std::shared_ptr<Port> make_transformed_port(const Port& port, const IntVector& translation, bool x_reflection,
                                            double rotation, double magnification, ErrorHandler& error) {
    if (!placement_allowed(port.center, translation, rotation, magnification, error)) return nullptr;
    // Negated as a real, where even the most negative radius has a counterpart.
    const double b = x_reflection ? -static_cast<double>(port.bend_radius) : static_cast<double>(port.bend_radius);
    const std::int64_t bend = round_length(b * magnification);
    const double direction = x_reflection ? rotation - port.input_direction : port.input_direction + rotation;
    const IntVector center = transform_point(port.center, translation, x_reflection, rotation, magnification);
    // The flag comparison acts as an exclusive or: reflection toggles inverted, otherwise it is
    // kept. The constructor snaps the new center for the new direction.
    return std::make_shared<Port>(center, direction, port.spec, bend, port.extended, port.inverted != x_reflection);
}

std::shared_ptr<Port> Port::deep_copy(CopyMemo& memo) const {
    // The memo is keyed by the source's address, so a port reached twice during one copy yields a
    // single new port.
    auto found = memo.others.find(this);
    if (found != memo.others.end()) return std::static_pointer_cast<Port>(found->second);
    std::shared_ptr<PortSpec> spec_copy;
    // The memo's PortSpec copy: ports that shared one PortSpec share its copy.
    if (spec) spec_copy = spec->deep_copy(memo);
    // This constructor applies the center rule with the current grid, whereas the copy constructor
    // takes the center as it is.
    auto result = std::make_shared<Port>(center, input_direction, spec_copy, bend_radius, extended, inverted);
    memo.others.emplace(this, result);
    result->copy_properties(*this);
    return result;
}

bool Port::operator==(const Port& other) const {
    if (this == &other) return true;
    if (center != other.center || bend_radius != other.bend_radius || extended != other.extended ||
        inverted != other.inverted || !angle_is_multiple(input_direction, other.input_direction, 360.0))
        return false;
    // Also covers two ports without a PortSpec; past the next line both pointers are set and can
    // be dereferenced.
    if (spec == other.spec) return true;
    if (!spec || !other.spec) return false;
    return *spec == *other.spec;
}

std::string Port::to_string(bool full) const {
    std::string out;
    if (full) {
        out += "Port(center=(";
        print_user_length(out, center.x);
        out += ", ";
        print_user_length(out, center.y);
        out += "), input_direction=";
        print_double(out, input_direction);
        out += ", spec=";
        out += spec ? spec->to_string(true) : std::string("None");
        out += ", extended=";
        out += extended ? "True" : "False";
        out += ", inverted=";
        out += inverted ? "True" : "False";
        out += ", bend_radius=";
        print_user_length(out, bend_radius);
        out += ")";
    } else {
        out += "Port at (";
        print_user_length(out, center.x);
        out += ", ";
        print_user_length(out, center.y);
        out += ") at ";
        print_double(out, input_direction);
        out += " deg with spec \"";
        if (spec) out += spec->description;
        out += "\"";
    }
    return out;
}

std::vector<std::pair<Layer, std::shared_ptr<Path>>> Port::spec_paths(std::int64_t length, ErrorHandler& error) const {
    std::vector<std::pair<Layer, std::shared_ptr<Path>>> result;
    if (!spec) return result;
    // delta is the distance to the nearest multiple of 90 degrees; zero means the port is
    // axis-aligned and needs no start extension.
    const double n = std::round(input_direction / 90.0);
    const double delta = std::fabs(n * 90.0 - input_direction);
    const double theta = input_direction * (M_PI / 180.0);
    const double l = static_cast<double>(length);
    // Rounding also removes the tiny remainder of cos at 90 degrees: length 1000000 gives about
    // 6e-11, which becomes 0.
    const IntVector end = center + IntVector{round_length(l * std::cos(theta)), round_length(l * std::sin(theta))};
    // Following a guide the other way swaps its left and right sides, so the offsets of an
    // asymmetric PortSpec flip for an inverted port or a negative length. When both hold, the
    // flips cancel.
    const double sign = (!spec->is_symmetric() && inverted != (length < 0)) ? -1.0 : 1.0;
    // Snapped again because center is a public field that can be assigned without the center rule.
    const IntVector origin{port_snap_half(center.x), port_snap_half(center.y)};
    const double grid = static_cast<double>(global_config.grid);
    for (const auto& [name, profile] : spec->path_profiles) {
        // The extension is a ratio to the width: grid 100 and width 4000 give 0.025, one grid
        // step. Zero or negative widths get none, which also avoids the division by zero.
        const double cap = (delta < 1e-16 || profile.width <= 0) ? 0.0 : grid / static_cast<double>(profile.width);
        const long offset = sign < 0 ? (profile.offset == INT64_MIN ? INT64_MAX : -profile.offset) : profile.offset;
        auto path = std::make_shared<Path>(origin, profile.width, offset, std::array<double, 2>{cap, 0.0},
                                           std::array<bool, 2>{false, false}, false);
        path->add_segment_point(end, false, false, 0, -1.0, 10000, nullptr, nullptr, error);
        result.emplace_back(profile.layer, std::move(path));
    }
    return result;
}

// ---- Connection tests

namespace {

bool same_place(const Port& a, const Port& b) { return &a == &b || a.center == b.center; }

// A port without a PortSpec counts as optical here.
bool same_classification(const Port& a, const Port& b) { return a.is_electrical() == b.is_electrical(); }

bool profiles_match(const Port& a, const Port& b) {
    // Ports sharing one PortSpec, or both lacking one, match without comparing profiles; one
    // missing PortSpec is a mismatch.
    if (a.spec == b.spec) return true;
    if (!a.spec || !b.spec) return false;
    return a.spec->profile_matches(*b.spec);
}

bool profiles_match_inverted(const Port& a, const Port& b) {
    if (!a.spec || !b.spec) return a.spec == b.spec;
    // Only b is mirrored, into a temporary copy; the shared PortSpec is left untouched.
    auto inverted = b.spec->inverted();
    return a.spec->profile_matches(*inverted);
}

bool symmetric(const Port& a) { return !a.spec || a.spec->is_symmetric(); }

}  // namespace

bool Port::matches(const Port& other) const {
    if (!same_place(*this, other) || !same_classification(*this, other) ||
        !angle_is_multiple(input_direction, other.input_direction, 360.0))
        return false;
    // Equal flags compare profiles directly. With different flags a symmetric profile may still
    // match directly, which saves building the inverted copy.
    if (inverted == other.inverted) return profiles_match(*this, other);
    if (symmetric(*this) && profiles_match(*this, other)) return true;
    return profiles_match_inverted(*this, other);
}

bool Port::is_connected_to(const Port& other) const {
    if (!same_place(*this, other) || !same_classification(*this, other) ||
        !angle_is_multiple(input_direction - 180.0, other.input_direction, 360.0))
        return false;
    // Facing ports see the cross-section from opposite sides, so here differing flags mean a
    // direct comparison, the reverse of matches.
    if (inverted != other.inverted) return profiles_match(*this, other);
    if (symmetric(*this) && profiles_match(*this, other)) return true;
    return profiles_match_inverted(*this, other);
}

bool Port::can_connect_to(const Port& other) const {
    // Center and direction are ignored, but the flags still decide whether the other profile is
    // mirrored, as if the ports had been brought face to face.
    if (!same_classification(*this, other)) return false;
    if (inverted != other.inverted) return profiles_match(*this, other);
    return profiles_match_inverted(*this, other);
}

}  // namespace zolt

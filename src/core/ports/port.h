#pragma once
// The planar port: a point on a component's layout where power enters or leaves, the
// direction in which it enters, and the cross-section of the guide there (a shared
// PortSpec). The center always lies on the grid along the input axis and on half the
// grid across it (both coordinates on half the grid for oblique directions).
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/base_type.h"
#include "core/base/copy_memo.h"
#include "core/base/error_handler.h"
#include "core/geometry/vector.h"
#include "core/technology/port_spec.h"

namespace zolt {

class Path;

// Rounds v to a multiple of s: t = v + d for v > 0, else v - d + 1, then t - (t rem s) with
// the remainder truncated toward zero. Saturates at the ends of the 64-bit range.
long port_snap(long v, long s, long d);
// Full-grid and half-grid rounding with the configured grid.
long port_snap_full(long v);
long port_snap_half(long v);

class Port : public BaseType {
public:
    IntVector center;
    // Degrees counter-clockwise from +x; never reduced modulo 360.
    double input_direction = 0.0;
    // Database units; positive turns left when following the input direction.
    std::int64_t bend_radius = 0;
    std::shared_ptr<PortSpec> spec;
    bool extended = true;
    bool inverted = false;

    // Applies the center rule with the grid in force.
    Port(const IntVector& center, double input_direction, std::shared_ptr<PortSpec> spec,
         std::int64_t bend_radius = 0, bool extended = true, bool inverted = false);
    // New identifier, deep-copied properties, the same PortSpec object; the center is kept as it is.
    Port(const Port& other) = default;
    Port& operator=(const Port&) = delete;

    bool is_electrical() const { return spec && spec->is_electrical(); }
    // "electrical" or "optical".
    const char* classification() const { return is_electrical() ? "electrical" : "optical"; }
    std::uint32_t num_modes() const { return spec ? spec->num_modes : 0; }
    std::uint32_t added_solver_modes() const { return spec ? spec->added_solver_modes : 0; }

    // Sets the center and applies the center rule.
    void set_center_snapped(long x, long y);
    // The center rule for the current direction, in place.
    void snap_center();

    // A copy turned around: direction + 180 (not reduced) and the inverted flag toggled.
    std::shared_ptr<Port> reflected() const;
    // In place: identifier and properties kept, center snapped again afterwards. A placement
    // that is not finite or would carry the center out of the database range is refused
    // through the handler and changes nothing.
    void transform(const IntVector& translation, bool x_reflection, double rotation, double magnification);
    bool transform(const IntVector& translation, bool x_reflection, double rotation, double magnification,
                   ErrorHandler& error);
    // Copies the PortSpec through the memo too, so ports that shared one PortSpec share its copy.
    std::shared_ptr<Port> deep_copy(CopyMemo& memo) const;

    // One straight guide per path profile of the port's PortSpec, from the center (on the half grid) to
    // the point `length` along the input direction; negative lengths run outward. Oblique
    // ports start their guides one grid step behind the port. Path errors go to the handler.
    std::vector<std::pair<Layer, std::shared_ptr<Path>>> spec_paths(std::int64_t length, ErrorHandler& error) const;

    // Long (repr) or short (str) text form.
    std::string to_string(bool full) const override;

    // Same center, bend radius, flags, PortSpec (by value) and direction modulo 360.
    bool operator==(const Port& other) const;
    bool operator!=(const Port& other) const { return !(*this == other); }

    // The same port: same place, classification and direction (profiles compared with the
    // inverted copy of the other's PortSpec where the flags require it).
    bool matches(const Port& other) const;
    // Face to face: same place and classification, opposite directions.
    bool is_connected_to(const Port& other) const;
    // The guides would fit together wherever the ports lie.
    bool can_connect_to(const Port& other) const;
};

// A new port (fresh identifier, no properties) from the source's fields transformed by the
// placement; the center rule applied again. References hand out their ports this way.
std::shared_ptr<Port> make_transformed_port(const Port& port, const IntVector& translation, bool x_reflection,
                                            double rotation, double magnification);
// The same, refusing through the handler (null result) a placement that is not finite or
// leaves the database range.
std::shared_ptr<Port> make_transformed_port(const Port& port, const IntVector& translation, bool x_reflection,
                                            double rotation, double magnification, ErrorHandler& error);

// Same as the member, for callers that hold plain values.
inline void port_set_center_snapped(Port& port, long x, long y) { port.set_center_snapped(x, y); }

}  // namespace zolt

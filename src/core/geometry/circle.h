#pragma once
// Discs, ellipses, rings between two ellipses and sectors of these, rotated about their
// center. The polygon follows the configured tolerance and is cached inside the circle.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/geometry/polygon.h"
#include "core/geometry/structure.h"

namespace zolt {

class Circle : public Structure {
public:
    // Outer semi-axes along the circle's own x and y axes.
    IntVector radius;
    // Inner semi-axes of a ring; (0, 0) for a solid shape.
    IntVector inner_radius;
    IntVector center;
    // Initial and final polar angles in degrees, first <= second; equal means no sector.
    std::array<double, 2> sector{0.0, 0.0};
    // Degrees, counter-clockwise about the center.
    double rotation = 0.0;
    // Minimum number of points of an arc of the polygon.
    std::uint32_t min_evals = 0;
    // Last polygon built by to_polygon; absent (or without vertices) when not built. Made on
    // the first build, so a circle nobody converts carries no polygon. Never copied or stored.
    mutable std::unique_ptr<Polygon> polygon_cache;

    Circle();
    // Stores the sector sorted, with an empty cache.
    Circle(const IntVector& radius, const IntVector& inner_radius, const IntVector& center,
           std::array<double, 2> sector, double rotation, std::uint32_t min_evals);
    Circle(const Circle&) = delete;
    Circle& operator=(const Circle&) = delete;

    std::string to_string(bool full) const override;
    std::shared_ptr<Structure> copy() const override;
    // Refuses (error, empty polygon) a circle whose rings would need more than
    // max_ring_points points under the configured tolerance or min_evals.
    Polygon to_polygon(ErrorHandler& error) const override;
    Int128 area(ErrorHandler& error) const override;
    std::int64_t perimeter(ErrorHandler& error) const override;
    IntBox bounds(ErrorHandler& error) const override;
    bool is_empty() const override;
    void transform(const IntVector& translation, double rotation, double magnification,
                   bool x_reflection, ErrorHandler& error) override;
    void translate(const IntVector& translation, ErrorHandler& error) override;
    std::vector<Interval> cross_section(int axis, long position, ErrorHandler& error) override;
    std::string to_svg(const std::string& class_name, bool element_only,
                       ErrorHandler& error) const override;

    // Farthest distance of a point of the circle from the origin, bounded from above.
    double reach() const;
    bool is_circular() const { return radius.x == radius.y && inner_radius.x == inner_radius.y; }
    bool has_sector() const { return sector[0] != sector[1]; }
    bool is_ring() const { return inner_radius.x > 0 && inner_radius.y > 0; }
    // Call after changing any geometric field directly.
    void clear_cache() const { polygon_cache.reset(); }
    void sort_sector() {
        if (sector[0] > sector[1]) std::swap(sector[0], sector[1]);
    }
};

}  // namespace zolt

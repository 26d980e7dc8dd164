#pragma once
// A rectangle rotated about its center: closed forms where a rectangle allows them, its
// polygon only for rotations that are not multiples of 90 degrees.
#include <memory>
#include <string>
#include <vector>

#include "core/geometry/structure.h"

namespace zolt {

class Rectangle : public Structure {
public:
    IntVector center;
    // Full width (x) and height (y) before rotation.
    IntVector size;
    // Degrees, counter-clockwise about the center.
    double rotation = 0.0;

    // From two corners: center truncates toward zero, size takes absolute differences.
    Rectangle(const IntVector& corner1, const IntVector& corner2, double rotation);
    // Center, size and rotation stored unchanged (readers).
    static std::shared_ptr<Rectangle> from_center(const IntVector& center, const IntVector& size,
                                                  double rotation);
    Rectangle();

    std::string to_string(bool full) const override;
    std::shared_ptr<Structure> copy() const override;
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

    // Rotation within 1e-16 of a multiple of 90 degrees; quarter_turns is llround(rotation/90).
    bool axis_aligned(long& quarter_turns) const;
    std::string svg_element(const std::string& class_name) const;
    // Farthest distance of a point of the rectangle from the origin, bounded from above.
    double reach() const;
};

// Centers and sizes equal, rotations equal modulo 180 degrees.
bool rectangles_equal(const Rectangle& a, const Rectangle& b);

}  // namespace zolt

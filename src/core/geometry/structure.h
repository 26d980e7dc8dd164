#pragma once
// The interface of every planar shape a component holds on a layer. Lengths are 64-bit
// database units, areas exact 128-bit integers, rotations degrees counter-clockwise.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/base_type.h"
#include "core/geometry/box.h"
#include "core/base/error_handler.h"
#include "core/geometry/plane.h"
#include "core/geometry/transform.h"
#include "core/geometry/vector.h"

namespace zolt {

class Polygon;
struct CopyContext;

enum StructureKind : std::uint32_t {
    RectangleKind = 0,
    CircleKind = 1,
    PolygonKind = 2,
    PathKind = 3,
};

class Structure : public BaseType {
public:
    StructureKind kind;

    Structure(StructureKind kind, std::uint8_t type_code) : BaseType(type_code), kind(kind) {}
    Structure(const Structure&) = default;
    Structure(Structure&&) noexcept = default;
    Structure& operator=(const Structure& other) {
        BaseType::operator=(other);
        return *this;
    }

    // full: Python repr; otherwise str.
    std::string to_string(bool full) const override = 0;
    // A new structure of the same class: fresh identifier, deep-copied properties.
    virtual std::shared_ptr<Structure> copy() const = 0;
    // Measurements may fill caches of the shape (mutable), so they are const but not
    // thread-safe on one shape.
    virtual Polygon to_polygon(ErrorHandler& error) const = 0;
    virtual Int128 area(ErrorHandler& error) const = 0;
    virtual std::int64_t perimeter(ErrorHandler& error) const = 0;
    // Bounding box of the outer outline.
    virtual IntBox bounds(ErrorHandler& error) const = 0;
    virtual bool is_empty() const = 0;
    // p -> translate(rotate(magnify(reflect(p)))). Refused (nothing moves) when the result
    // would leave the database range or an argument is not finite.
    virtual void transform(const IntVector& translation, double rotation, double magnification,
                           bool x_reflection, ErrorHandler& error) = 0;
    virtual void translate(const IntVector& translation, ErrorHandler& error) = 0;
    // Shared implementations on top of transform and translate.
    virtual void rotate(double rotation, const IntVector& center, ErrorHandler& error);
    virtual void scale(double magnification, const IntVector& center, ErrorHandler& error);
    // Reflection across the line through origin and end.
    virtual void mirror(const IntVector& end, const IntVector& origin, ErrorHandler& error);
    // Closed intervals along the other axis where the line {p[axis] = position} crosses the
    // shape. Not const: a polygon validates itself first.
    virtual std::vector<Interval> cross_section(int axis, long position, ErrorHandler& error) = 0;
    // One SVG element (element_only) or a complete document holding it.
    virtual std::string to_svg(const std::string& class_name, bool element_only,
                               ErrorHandler& error) const = 0;
};

// The document around one structure element: bounds in micrometres, no extra style, scale 1.
std::string structure_svg_document(const std::string& element, const IntBox& bounds);

// Geometric equality of the stored definitions (identifiers and properties not compared).
bool structure_equal(const Structure& a, const Structure& b);
// Equality of kinds whose classes live elsewhere (paths) is registered by their unit.
using StructureEqualFunction = bool (*)(const Structure& a, const Structure& b);
void register_structure_equal(StructureKind kind, StructureEqualFunction function);

// Whether the two structures cover the same area, whatever their kinds and vertex orders.
bool structures_same_shape(const Structure& a, const Structure& b, ErrorHandler& error);

// Copies a structure once per copy operation: a structure reached twice gives one copy.
std::shared_ptr<Structure> copy_structure_memoized(const Structure& structure,
                                                   CopyContext& context);

}  // namespace zolt

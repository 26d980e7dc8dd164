#pragma once
// The general planar shape: an outer ring and holes, all on the configured grid. Every
// other shape converts to it, so it is the common currency of the geometry.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/geometry/structure.h"

namespace zolt {

// Messages of the Python constructor and of the vertices/holes setters when validate fails.
inline constexpr const char* polygon_created_invalid_message =
    "Created polygon is invalid. Make sure the exterior boundary and holes are non-degenerate "
    "and that all holes are inside the exterior boundary.";
inline constexpr const char* polygon_invalid_message =
    "Polygon is invalid. Make sure the exterior boundary and holes are non-degenerate and that "
    "all holes are inside the exterior boundary.";

// A 128-bit integer stored as two 64-bit words: holding one keeps the alignment of the
// object around it at 8, which saves the padding that 16-byte alignment costs every shape.
class Int128Words {
public:
    Int128Words() = default;
    Int128Words(Int128 value) { std::memcpy(words_, &value, sizeof value); }
    operator Int128() const {
        Int128 value;
        std::memcpy(&value, words_, sizeof value);
        return value;
    }

private:
    std::uint64_t words_[2] = {0, 0};
};

// Marks rings that normalize_ring has already cleaned.
struct NormalizedRings {};
inline constexpr NormalizedRings normalized_rings{};

class Polygon : public Structure {
public:
    // Outer ring ("Vertices of the exterior boundary of the polygon"), implicitly closed.
    std::vector<IntVector> vertices;
    std::vector<std::vector<IntVector>> holes;

    Polygon();
    // Takes both lists, then normalize (no validation).
    Polygon(std::vector<IntVector> vertices, std::vector<std::vector<IntVector>> holes);
    // The same polygon from rings already normalised for the configured grid, without a second
    // pass over their points.
    Polygon(std::vector<IntVector> vertices, std::vector<std::vector<IntVector>> holes, NormalizedRings);
    // New identifier, deep copy of the properties, rings and caches copied.
    Polygon(const Polygon& other);
    // Identifier, properties, rings and caches move; the source is left empty.
    Polygon(Polygon&& other) noexcept;
    // Rings and caches; properties copied (the identifier stays).
    Polygon& operator=(const Polygon& other);
    Polygon& operator=(Polygon&& other) noexcept;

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

    // Clears the caches, snaps every point to the configured grid, removes repeated points.
    void normalize();
    // What normalize does to each ring.
    static void normalize_ring(std::vector<IntVector>& ring);
    // Whether normalize would leave every ring as it is: each point on the configured grid, none
    // repeating the point before it, the last not repeating the first.
    bool normalized() const;
    // Outer ring made counter-clockwise; holes checked, merged and cut by the boolean
    // engine. False for a degenerate outer ring or hole, or holes that do not leave exactly
    // one polygon inside the outer ring.
    bool validate();
    // Rounds every corner; radius in database units.
    void fillet(std::int64_t radius, ErrorHandler& error);
    // Removes internal vertices of straight runs; returns how many.
    std::uint64_t remove_collinear();

    // Whoever edits the rings in place calls this (normalize does), or the measures keep
    // answering for the old rings.
    void clear_caches() const {
        cached_area_ = 0;
        cached_perimeter_ = 0;
        cached_bounds_ = IntBox{};
    }
    // What the caches hold now, zero when not computed; for checks of when they are cleared.
    Int128 area_cache() const { return cached_area_; }
    std::int64_t perimeter_cache() const { return cached_perimeter_; }
    // SVG element only (no document).
    std::string svg_element(const std::string& class_name) const;

private:
    // Lazy caches; a value of zero means "not computed yet" (so genuinely zero measures
    // are recomputed each time, with the same result).
    mutable Int128Words cached_area_;
    mutable std::int64_t cached_perimeter_ = 0;
    mutable IntBox cached_bounds_{};
};

inline void polygon_fillet(Polygon& polygon, std::int64_t radius, ErrorHandler& error) {
    polygon.fillet(radius, error);
}
inline std::uint64_t polygon_remove_collinear(Polygon& polygon) {
    return polygon.remove_collinear();
}

// Bounds of a point list ({0,0,0,0} when empty).
IntBox points_bounds(const std::vector<IntVector>& points);

}  // namespace zolt

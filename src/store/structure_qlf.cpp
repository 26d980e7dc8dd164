// Native-file bodies of the planar shapes: Rectangle (12), Circle (13), Polygon (14).
#include "store/structure_qlf.h"

#include <cmath>

#include "core/geometry/circle.h"
#include "core/geometry/polygon.h"
#include "core/geometry/rectangle.h"
#include "core/geometry/transform.h"

namespace zolt {

namespace {

// Encodes rectangles, circles and polygons as compact byte bodies and decodes them again. Nothing
// in a body names its fields, so a reader must take them in exactly the order its writer put them.
// Readers parse the object header and raw values, reject short data and out-of-range values, then
// build the shape and attach its properties. Short data gives a null result, while impossible
// values go through refuse, which also records an error. The pairs are registered by type code,
// and the two functions outside the anonymous namespace pick a pair by that code.
void write_point(std::string& out, const IntVector& p) {
    write_qlf_signed_varint(out, p.x);
    write_qlf_signed_varint(out, p.y);
}

// Does not test for failure itself; callers must ask reader.failed() before they use the point.
IntVector read_point(QlfReader& reader) {
    std::int64_t x = qlf_read_signed_varint(reader);
    std::int64_t y = qlf_read_signed_varint(reader);
    return {static_cast<long>(x), static_cast<long>(y)};
}

// Magnitudes read from a file; the signed form never yields INT64_MIN, so this cannot overflow.
long magnitude(long v) { return v < 0 ? -v : v; }

// Coordinates beyond the database range and non-finite angles never come from a writer:
// refusing them keeps every later computation on the shape within range.
bool in_range(const IntVector& p) {
    // Both limits are inclusive, so a point exactly on the edge of the range is accepted.
    return magnitude(p.x) <= max_database_coordinate && magnitude(p.y) <= max_database_coordinate;
}

std::shared_ptr<BaseType> refuse(const char* type, ErrorHandler& error) {
    error.error(std::string("Invalid ") + type + " in qlf stream: corrupted or invalid file.");
    return nullptr;
}

bool write_rectangle_body(std::string& out, QlfStream& file, const std::shared_ptr<BaseType>& object,
                          ErrorHandler& error) {
    // The cast is unchecked and relies on this writer being looked up by the rectangle type code.
    const auto& rectangle = static_cast<const Rectangle&>(*object);
    file.write_object_header(out, object, 0, error);
    write_point(out, rectangle.center);
    write_point(out, rectangle.size);
    // Zero rotation costs one byte, any other value a flag byte and a double. A NaN is not equal
    // to 0, so it is written out and the reader then refuses it; -0.0 is stored as plain zero.
    if (rectangle.rotation == 0) {
        write_qlf_byte(out, 0);
    } else {
        write_qlf_byte(out, 1);
        write_qlf_double(out, rectangle.rotation);
    }
    return true;
}

std::shared_ptr<BaseType> read_rectangle_body(QlfStream& file, ErrorHandler& error) {
    std::shared_ptr<Properties> properties;
    if (!file.read_object_header(RectangleType, 0, properties, error)) return nullptr;
    QlfReader& reader = file.reader();
    IntVector center = read_point(reader);
    IntVector size = read_point(reader);
    // Any nonzero flag announces a double, not just 1. The condition is evaluated first, so the
    // cursor stands on the rotation when it is read.
    double rotation = qlf_read_byte(reader) != 0 ? qlf_read_double(reader) : 0.0;
    if (reader.failed()) return nullptr;
    if (!in_range(center) || !in_range(size) || !std::isfinite(rotation)) return refuse("Rectangle", error);
    // The stored size may carry signs, which are dropped here: (-4, 6) becomes (4, 6).
    auto rectangle = Rectangle::from_center(center, {magnitude(size.x), magnitude(size.y)}, rotation);
    rectangle->properties = properties;
    return rectangle;
}

bool write_circle_body(std::string& out, QlfStream& file, const std::shared_ptr<BaseType>& object,
                       ErrorHandler& error) {
    const auto& circle = static_cast<const Circle&>(*object);
    file.write_object_header(out, object, 0, error);
    // A NaN counts as "not 0" (the comparisons below are false for it).
    bool has_inner = circle.inner_radius.x != 0 || circle.inner_radius.y != 0;
    // One nonzero angle is enough to store both, so {0, 1.5} writes two doubles.
    bool has_sector = !(circle.sector[0] == 0) || !(circle.sector[1] == 0);
    bool has_rotation = !(circle.rotation == 0);
    bool has_min_evals = circle.min_evals != 0;
    // A circle with an inner radius and a rotation but no sector gives 1 | 4 = 5, followed by
    // center, radius, inner radius and rotation. With flags 0 the body ends after the radius.
    write_qlf_byte(out, static_cast<std::uint8_t>((has_inner ? 1 : 0) | (has_sector ? 2 : 0) |
                                                   (has_rotation ? 4 : 0) | (has_min_evals ? 8 : 0)));
    write_point(out, circle.center);
    write_point(out, circle.radius);
    if (has_inner) write_point(out, circle.inner_radius);
    if (has_sector) {
        write_qlf_double(out, circle.sector[0]);
        write_qlf_double(out, circle.sector[1]);
    }
    if (has_rotation) write_qlf_double(out, circle.rotation);
    if (has_min_evals) qlf_write_varint32(out, circle.min_evals);
    return true;
}

std::shared_ptr<BaseType> read_circle_body(QlfStream& file, ErrorHandler& error) {
    std::shared_ptr<Properties> properties;
    if (!file.read_object_header(CircleType, 0, properties, error)) return nullptr;
    QlfReader& reader = file.reader();
    std::uint8_t flags = qlf_read_byte(reader);
    IntVector center = read_point(reader);
    IntVector radius = read_point(reader);
    // These defaults must equal the values for which the writer leaves a bit clear, because an
    // omitted field is restored from them.
    IntVector inner{0, 0};
    std::array<double, 2> sector{0.0, 0.0};
    double rotation = 0.0;
    std::uint32_t min_evals = 0;
    // Optional fields are taken in ascending bit order, as written. Bits above 8 are ignored.
    if (flags & 1) inner = read_point(reader);
    if (flags & 2) {
        sector[0] = qlf_read_double(reader);
        sector[1] = qlf_read_double(reader);
    }
    if (flags & 4) rotation = qlf_read_double(reader);
    if (flags & 8) min_evals = qlf_read_varint32(reader);
    if (reader.failed()) return nullptr;
    if (!in_range(center) || !in_range(radius) || !in_range(inner) || !std::isfinite(sector[0]) ||
        !std::isfinite(sector[1]) || !std::isfinite(rotation))
        return refuse("Circle", error);
    auto circle = std::make_shared<Circle>(radius, inner, center, sector, rotation, min_evals);
    circle->properties = properties;
    return circle;
}

// Stores the point count, then each point as its difference from the previous one, the first
// counted from the origin. The ring (100, 50), (110, 50), (110, 60) becomes 3, then 100 50, 10 0,
// 0 10, which keeps the numbers small.
void write_ring(std::string& out, const std::vector<IntVector>& ring) {
    write_qlf_varint(out, ring.size());
    std::uint64_t px = 0, py = 0;
    for (const IntVector& p : ring) {
        // Differences with 64-bit wrap-around restore every coordinate exactly.
        std::uint64_t x = static_cast<std::uint64_t>(p.x), y = static_cast<std::uint64_t>(p.y);
        write_qlf_signed_varint(out, static_cast<std::int64_t>(x - px));
        write_qlf_signed_varint(out, static_cast<std::int64_t>(y - py));
        px = x;
        py = y;
    }
}

// False when the data ends early or a point lies beyond the database range (`bad_point`).
bool read_ring(QlfStream& file, std::vector<IntVector>& ring, bool& bad_point) {
    QlfReader& reader = file.reader();
    std::uint64_t count = qlf_read_varint(reader);
    // A point takes at least two bytes, one for each difference. The check must precede reserve,
    // or a corrupt count could ask for a huge allocation.
    if (!file.check_count(count, 2)) return false;
    ring.reserve(static_cast<std::size_t>(count));
    std::uint64_t x = 0, y = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        // Running sums undo the differences: 100 followed by 10 gives 110. Unsigned addition
        // wraps, where signed overflow would be undefined.
        x += static_cast<std::uint64_t>(qlf_read_signed_varint(reader));
        y += static_cast<std::uint64_t>(qlf_read_signed_varint(reader));
        ring.push_back({static_cast<long>(x), static_cast<long>(y)});
        // Tested point by point, so decoding stops at the first bad one. The flag tells the caller
        // to report an error and not just return null.
        if (!in_range(ring.back())) {
            bad_point = true;
            return false;
        }
    }
    // Read failures are not tested inside the loop, so this check keeps a partly read ring from
    // being accepted.
    return !reader.failed();
}

bool write_polygon_body(std::string& out, QlfStream& file, const std::shared_ptr<BaseType>& object,
                        ErrorHandler& error) {
    const auto& polygon = static_cast<const Polygon&>(*object);
    file.write_object_header(out, object, 0, error);
    write_ring(out, polygon.vertices);
    // Differences restart in each ring, so the first point of a hole is absolute and does not
    // depend on the outline.
    write_qlf_varint(out, polygon.holes.size());
    for (const auto& hole : polygon.holes) write_ring(out, hole);
    return true;
}

std::shared_ptr<BaseType> read_polygon_body(QlfStream& file, ErrorHandler& error) {
    std::shared_ptr<Properties> properties;
    if (!file.read_object_header(PolygonType, 0, properties, error)) return nullptr;
    std::vector<IntVector> vertices;
    bool bad_point = false;
    if (!read_ring(file, vertices, bad_point)) return bad_point ? refuse("Polygon", error) : nullptr;
    std::uint64_t hole_count = qlf_read_varint(file.reader());
    // Even an empty hole takes one byte for its point count. The test comes before the vector is
    // sized from the number.
    if (!file.check_count(hole_count, 1)) return nullptr;
    std::vector<std::vector<IntVector>> holes(static_cast<std::size_t>(hole_count));
    for (auto& hole : holes)
        if (!read_ring(file, hole, bad_point)) return bad_point ? refuse("Polygon", error) : nullptr;
    auto polygon = std::make_shared<Polygon>(std::move(vertices), std::move(holes));
    polygon->properties = properties;
    return polygon;
}

// Constructing these three objects during static initialization registers the pairs, so lookups by
// type code work only after that has happened.
QlfBodyRegistration rectangle_registration(RectangleType, write_rectangle_body, read_rectangle_body);
QlfBodyRegistration circle_registration(CircleType, write_circle_body, read_circle_body);
QlfBodyRegistration polygon_registration(PolygonType, write_polygon_body, read_polygon_body);

}  // namespace

bool write_structure_qlf(std::string& out, QlfStream& file, const std::shared_ptr<Structure>& structure,
                         ErrorHandler& error) {
    // A null structure or a type code without a writer returns false with nothing appended and no
    // error recorded here.
    if (!structure) return false;
    QlfBodyWriter writer = qlf_body_writer(structure->type_code);
    if (!writer) return false;
    return writer(out, file, structure, error);
}

std::shared_ptr<Structure> read_structure_qlf(QlfStream& file, ErrorHandler& error) {
    // The type byte is only peeked at, because the chosen reader parses the object header itself
    // and checks the type there.
    std::uint8_t code = file.peek_byte();
    if (file.failed()) return nullptr;
    // The registry also holds codecs of other classes, so the range test comes first: code 23, a
    // terminal, has a reader but is still rejected here.
    QlfBodyReader reader = code >= RectangleType && code <= PathType ? qlf_body_reader(code) : nullptr;
    if (!reader) {
        error.error(std::string("Expected structure type, found '") + store_type_name(code) + "'.");
        return nullptr;
    }
    return std::dynamic_pointer_cast<Structure>(reader(file, error));
}

// A reference to this empty function from elsewhere makes a linker take this object out of a
// static library, and the registrations above come with it.
void qlf_link_structure_codecs() {}

}  // namespace zolt

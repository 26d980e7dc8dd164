// JSON bodies of the planar structures (rectangle, circle, polygon) and the dispatch over
// stored structures by type code; the path registers its own codec.
#include <cmath>

#include "core/geometry/circle.h"
#include "core/geometry/polygon.h"
#include "core/geometry/rectangle.h"
#include "core/geometry/transform.h"
#include "store/store.h"

namespace zolt {

namespace {

using json = nlohmann::json;

json point_json(const IntVector& point) { return json::array({point.x, point.y}); }

// Coordinates beyond the database range never come from a writer; every later computation
// on the shape (bounds, snapping, areas) relies on them staying inside it.
long coordinate_from_json(const json& value) {
    // The value stays 64 bits wide until the range test has passed; converting to long first could
    // drop high bits where long is narrower.
    std::int64_t coordinate = json_get_int64(value);
    if (coordinate < -max_database_coordinate || coordinate > max_database_coordinate)
        throw StoreFormatError("Stored coordinate out of the database range.");
    return static_cast<long>(coordinate);
}

// Takes x from element 0 and y from element 1, the order point_json writes. A shorter array makes
// at() throw, and further elements are ignored.
IntVector point_from_json(const json& value) {
    return IntVector{coordinate_from_json(value.at(0)), coordinate_from_json(value.at(1))};
}

// Starting from json::array() makes an empty ring [] instead of null, which ring_from_json would
// refuse.
json ring_json(const std::vector<IntVector>& ring) {
    json points = json::array();
    for (const IntVector& point : ring) points.push_back(point_json(point));
    return points;
}

// The library's message for a value that is not an array.
const json& array_member(const json& value, const char* key) {
    // The result refers into `value`, so it is valid as long as that document is. A missing key
    // makes at() throw before the type is tested.
    const json& member = value.at(key);
    if (!member.is_array()) throw StoreFormatError(std::string("type must be array, but is ") + member.type_name());
    return member;
}

// An empty array gives an empty ring. One bad point throws, so a partly read ring is not returned.
std::vector<IntVector> ring_from_json(const json& value) {
    if (!value.is_array()) throw StoreFormatError(std::string("type must be array, but is ") + value.type_name());
    std::vector<IntVector> ring;
    ring.reserve(value.size());
    for (const json& point : value) ring.push_back(point_from_json(point));
    return ring;
}

// Angles are kept as read, but never non-finite: every later use of a NaN or infinite angle
// (polygon points, grid turns) would be meaningless.
double angle_from_json(const json& value) {
    double angle = json_get_double(value);
    // JSON text has no notation for NaN or infinity, but the floating-point numbers of MessagePack
    // and CBOR can hold them.
    if (!std::isfinite(angle)) throw StoreFormatError("Stored angles must be finite numbers.");
    return angle;
}

}  // namespace

// The store and the error handler are unused, since a rectangle refers to no other object; the
// parameters are there because codec writers share one signature.
nlohmann::json rectangle_to_json(Store&, const std::shared_ptr<Rectangle>& rectangle, ErrorHandler&) {
    json body = json_object_header(*rectangle);
    body["center"] = point_json(rectangle->center);
    body["size"] = point_json(rectangle->size);
    body["rotation"] = rectangle->rotation;
    return body;
}

// A wrong type or unreadable properties give an empty pointer, while a missing key, a short point
// or an angle that is not finite throws. The circle and polygon readers follow the same pattern.
std::shared_ptr<Rectangle> rectangle_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error) {
    if (!json_check_type(value, RectangleType, error)) return {};
    IntVector center = point_from_json(value.at("center"));
    IntVector size = point_from_json(value.at("size"));
    double rotation = angle_from_json(value.at("rotation"));
    // The stored form is center and size, so the shape is rebuilt through from_center.
    auto rectangle = Rectangle::from_center(center, size, rotation);
    if (!json_read_properties(store, value, *rectangle, error)) return {};
    return rectangle;
}

// Both radii are stored as points, with separate x and y values, so elliptical shapes keep their
// form.
nlohmann::json circle_to_json(Store&, const std::shared_ptr<Circle>& circle, ErrorHandler&) {
    json body = json_object_header(*circle);
    body["radius"] = point_json(circle->radius);
    body["inner_radius"] = point_json(circle->inner_radius);
    body["center"] = point_json(circle->center);
    body["sector"] = json::array({circle->sector[0], circle->sector[1]});
    body["rotation"] = circle->rotation;
    body["min_evals"] = circle->min_evals;
    return body;
}

std::shared_ptr<Circle> circle_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error) {
    if (!json_check_type(value, CircleType, error)) return {};
    IntVector radius = point_from_json(value.at("radius"));
    IntVector inner_radius = point_from_json(value.at("inner_radius"));
    IntVector center = point_from_json(value.at("center"));
    const json& sector = value.at("sector");
    // Each end of the sector passes the same finiteness check as the rotation; at() throws when
    // one of the two is missing.
    std::array<double, 2> angles{angle_from_json(sector.at(0)), angle_from_json(sector.at(1))};
    double rotation = angle_from_json(value.at("rotation"));
    std::uint32_t min_evals = json_get_uint32(value.at("min_evals"));
    auto circle = std::make_shared<Circle>(radius, inner_radius, center, angles, rotation, min_evals);
    if (!json_read_properties(store, value, *circle, error)) return {};
    return circle;
}

nlohmann::json polygon_to_json(Store&, const std::shared_ptr<Polygon>& polygon, ErrorHandler&) {
    json body = json_object_header(*polygon);
    body["vertices"] = ring_json(polygon->vertices);
    // "holes" is written even for a polygon without holes, as [], because polygon_from_json
    // requires the key and an array under it.
    json holes = json::array();
    for (const auto& hole : polygon->holes) holes.push_back(ring_json(hole));
    body["holes"] = std::move(holes);
    return body;
}

std::shared_ptr<Polygon> polygon_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error) {
    if (!json_check_type(value, PolygonType, error)) return {};
    std::vector<IntVector> vertices = ring_from_json(array_member(value, "vertices"));
    std::vector<std::vector<IntVector>> holes;
    // A reference into the document, so the holes are not copied before they are converted.
    const json& stored_holes = array_member(value, "holes");
    holes.reserve(stored_holes.size());
    // array_member has checked the outer list; ring_from_json checks that each hole is itself an
    // array.
    for (const json& hole : stored_holes) holes.push_back(ring_from_json(hole));
    auto polygon = std::make_shared<Polygon>(std::move(vertices), std::move(holes));
    if (!json_read_properties(store, value, *polygon, error)) return {};
    return polygon;
}

// A missing structure and a type without a writer both give null, and neither records an error.
nlohmann::json structure_to_json(Store& store, const std::shared_ptr<Structure>& structure, ErrorHandler& error) {
    if (!structure) return nullptr;
    const JsonCodec* codec = json_codec(structure->type_code);
    if (!codec || !codec->writer) return nullptr;
    return codec->writer(store, structure, error);
}

std::shared_ptr<Structure> structure_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error) {
    std::uint8_t code = json_type_code(value.at("type"));
    // The range test relies on the planar type codes being consecutive from RectangleType to
    // PathType. A code outside it gets the type error, and a code inside it without a reader gets
    // the separate message below.
    if (code < RectangleType || code > PathType) {
        error.error(std::string("Expected structure type, found '") + store_type_name(code) + "'.");
        return {};
    }
    const JsonCodec* codec = json_codec(code);
    if (!codec || !codec->reader) {
        error.error(std::string("Objects of type '") + store_type_name(code) + "' cannot be loaded.");
        return {};
    }
    // The codec may return an empty pointer after a failure, which the cast passes on. A result
    // that is not a Structure becomes empty as well.
    return std::dynamic_pointer_cast<Structure>(codec->reader(store, value, error));
}

namespace {

// Constructed during static initialisation. structure_to_json and structure_from_json reach these
// functions through json_codec, not by name, so a new planar shape needs a registration like these
// and a type code within the accepted range.
JsonCodecRegistration rectangle_codec(RectangleType, rectangle_to_json, rectangle_from_json);
JsonCodecRegistration circle_codec(CircleType, circle_to_json, circle_from_json);
JsonCodecRegistration polygon_codec(PolygonType, polygon_to_json, polygon_from_json);

}  // namespace

}  // namespace zolt

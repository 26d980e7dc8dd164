// JSON objects of the solids. Constructive solids embed their operands' complete objects, so
// the writer bounds the depth it descends (the reader is bounded by the document's depth).
#include <cmath>
#include <limits>

#include "core/geometry/transform.h"
#include "core/solids/constructive_solid.h"
#include "core/solids/extruded.h"
#include "core/solids/polyhedron.h"
#include "store/medium_forms.h"
#include "store/store.h"
#include "store/structure3d_forms.h"

namespace zolt {

namespace {

using json = nlohmann::json;

// The writer nests three JSON levels per constructive solid; deeper solids could not be
// read back anyway.
constexpr unsigned max_solid_depth = store_max_json_depth / 3;
// Shared by the nested writer calls of one thread; writers on other threads count separately.
thread_local unsigned solid_depth = 0;

// The constructor increments even when it reports failure, so the destructor's decrement balances
// it on early returns and exceptions alike.
struct DepthGuard {
    bool ok;
    DepthGuard() : ok(++solid_depth <= max_solid_depth) {}
    ~DepthGuard() { --solid_depth; }
};

// The range is tested on the 64-bit value, before the conversion to long, which is narrower on
// some platforms. The exception is not caught here and passes through the solid's reader to its
// caller.
long length_from_json(const json& value) {
    std::int64_t v = json_get_int64(value);
    if (v < -max_database_coordinate || v > max_database_coordinate)
        throw StoreFormatError("Stored coordinate out of the database range.");
    return static_cast<long>(v);
}

// Fewer than two elements make at() throw; elements past the second are ignored.
Vector<long, 2> pair_from_json(const json& value) {
    if (!value.is_array()) throw StoreFormatError(std::string("type must be array, but is ") + value.type_name());
    return {length_from_json(value.at(0)), length_from_json(value.at(1))};
}

// Accepts three number forms. Unsigned values are taken directly, so those above the signed 64-bit
// maximum survive; signed ones must not be negative; the rest go through a double and lose their
// fraction, so 2.7 becomes 2.
std::uint64_t index_from_json(const json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        std::int64_t v = value.get<std::int64_t>();
        if (v < 0) throw StoreFormatError("Stored vertex index is negative.");
        return static_cast<std::uint64_t>(v);
    }
    double v = json_get_double(value);
    // The negated form also rejects NaN, for which both comparisons are false. The upper bound is
    // 2^64, because converting a double that large to a 64-bit integer is undefined.
    if (!(v >= 0.0 && v < 18446744073709551616.0)) throw StoreFormatError("Stored vertex index out of range.");
    return static_cast<std::uint64_t>(v);
}

bool check_type(const json& value, std::uint8_t expected, ErrorHandler& error) {
    return json_check_type(value, expected, error);
}

// Array elements, object values, nothing for null, or the single value itself.
template <class Visit>
bool for_each_item(const json& container, Visit visit) {
    if (container.is_null()) return true;
    if (container.is_array() || container.is_object()) {
        // Stops at the first item the visitor refuses, and the caller then gives up the whole
        // solid.
        for (const json& item : container)
            if (!visit(item)) return false;
        return true;
    }
    return visit(container);
}

}  // namespace

// The face and the medium record their failures in `error`, which is tested once at the end, so a
// partly filled body is not returned. A missing face is stored as null.
json extruded_to_json(Store& store, const std::shared_ptr<Extruded>& solid, ErrorHandler& error) {
    json body = json_object_header(*solid);
    body["face"] = solid->face ? structure_to_json(store, solid->face, error) : json();
    body["limits"] = json::array({solid->limits[0], solid->limits[1]});
    body["dilations"] = json::array({solid->dilations[0], solid->dilations[1]});
    body["axis"] = std::string(1, axis_letter(solid->axis));
    body["medium"] = medium_to_json(store, solid->medium, error);
    if (error.failed()) return json();
    return body;
}

// Failures leave by two routes. A wrong type or an unreadable face, medium or property set returns
// an empty pointer, while a missing key or a malformed number throws; callers have to handle both.
std::shared_ptr<Extruded> extruded_from_json(Store& store, const json& value, ErrorHandler& error) {
    if (!check_type(value, ExtrudedType, error)) return {};
    auto face = structure_from_json(store, value.at("face"), error);
    if (!face) return {};
    auto medium = medium_from_json(store, value.at("medium"), error);
    if (!medium) return {};
    const json& axis_value = value.at("axis");
    // Axis numbers 0, 1 and 2 stand for x, y and z. A value other than "y" or "z", including one
    // that is not a string, gives 0.
    std::int32_t axis = axis_value == "y" ? 1 : axis_value == "z" ? 2 : 0;
    Vector<long, 2> dilations = pair_from_json(value.at("dilations"));
    Vector<long, 2> limits = pair_from_json(value.at("limits"));
    auto solid = std::make_shared<Extruded>(medium, face, limits, dilations, axis);
    // Properties are read last because they are attached to the finished object.
    if (!json_read_properties(store, value, *solid, error)) return {};
    return solid;
}

// Each vertex becomes an array of three coordinates and each triangle an array of three vertex
// indices. Both lists start as json::array(), so an empty one is written as [] and not as null,
// which the reader would refuse.
json polyhedron_to_json(Store& store, const std::shared_ptr<Polyhedron>& solid, ErrorHandler& error) {
    json body = json_object_header(*solid);
    json vertices = json::array();
    for (const Vertex3& v : solid->vertices) vertices.push_back(json::array({v[0], v[1], v[2]}));
    json triangles = json::array();
    for (const Triangle3& t : solid->triangles) triangles.push_back(json::array({t[0], t[1], t[2]}));
    body["vertices"] = std::move(vertices);
    body["triangles"] = std::move(triangles);
    body["medium"] = medium_to_json(store, solid->medium, error);
    if (error.failed()) return json();
    return body;
}

std::shared_ptr<Polyhedron> polyhedron_from_json(Store& store, const json& value, ErrorHandler& error) {
    if (!check_type(value, PolyhedronType, error)) return {};
    auto medium = medium_from_json(store, value.at("medium"), error);
    if (!medium) return {};
    std::vector<Vertex3> vertices;
    std::vector<Triangle3> triangles;
    const json& vs = value.at("vertices");
    if (!vs.is_array()) throw StoreFormatError(std::string("type must be array, but is ") + vs.type_name());
    vertices.reserve(vs.size());
    // A vertex with fewer than three elements makes at() throw, so no partly read vertex enters
    // the list; further elements are ignored.
    for (const json& v : vs) vertices.push_back({length_from_json(v.at(0)), length_from_json(v.at(1)), length_from_json(v.at(2))});
    const json& ts = value.at("triangles");
    if (!ts.is_array()) throw StoreFormatError(std::string("type must be array, but is ") + ts.type_name());
    triangles.reserve(ts.size());
    // Indices go through index_from_json and not length_from_json, because they are unsigned and
    // the database range does not apply to them.
    for (const json& t : ts) triangles.push_back({index_from_json(t.at(0)), index_from_json(t.at(1)), index_from_json(t.at(2))});
    auto solid = std::make_shared<Polyhedron>(medium, std::move(vertices), std::move(triangles));
    if (!json_read_properties(store, value, *solid, error)) return {};
    return solid;
}

// Recursion runs through structure3d_to_json and back here for each operand that is itself
// constructive.
json constructive_solid_to_json(Store& store, const std::shared_ptr<ConstructiveSolid>& solid, ErrorHandler& error) {
    // The guard lives until the function returns, so it counts nesting and not siblings: two
    // constructive operands of one outermost solid are both written at depth 2.
    DepthGuard guard;
    if (!guard.ok) {
        error.error("Constructive solid nested too deeply to be stored.");
        return json();
    }
    json body = json_object_header(*solid);
    json operands = json::array();
    for (const OperandSet* set : {&solid->operand1, &solid->operand2}) {
        json members = json::array();
        for (const auto& m : *set) {
            members.push_back(structure3d_to_json(store, m, error));
            // Leaves at the first failing operand, so an error deep in the tree unwinds without
            // converting the remaining operands.
            if (error.failed()) return json();
        }
        operands.push_back(std::move(members));
    }
    body["operands"] = std::move(operands);
    // A zero symbol is replaced by '+', so the stored text does not hold a NUL character.
    char symbol = solid_operation_symbol(solid->operation);
    body["operation"] = std::string(1, symbol ? symbol : '+');
    body["medium"] = medium_to_json(store, solid->medium, error);
    if (error.failed()) return json();
    return body;
}

std::shared_ptr<ConstructiveSolid> constructive_solid_from_json(Store& store, const json& value, ErrorHandler& error) {
    if (!check_type(value, ConstructiveSolidType, error)) return {};
    const json& operands = value.at("operands");
    OperandSet sets[2];
    // at() throws when "operands" has fewer than two entries. Either entry may be empty or null,
    // which leaves that set empty.
    for (std::size_t i = 0; i < 2; ++i) {
        bool ok = for_each_item(operands.at(i), [&](const json& item) {
            auto member = structure3d_from_json(store, item, error);
            if (!member) return false;
            sets[i].insert(member);
            return true;
        });
        if (!ok) return {};
    }
    auto medium = medium_from_json(store, value.at("medium"), error);
    if (!medium) return {};
    const json& op = value.at("operation");
    // The stored text is compared with the symbols of codes 0 to 3. Text that matches none of them
    // leaves the operation as a union.
    std::int32_t code = SolidUnion;
    for (std::int32_t c = 0; c < 4; ++c)
        if (op == std::string(1, solid_operation_symbol(c))) {
            code = c;
            break;
        }
    auto solid = std::make_shared<ConstructiveSolid>(std::move(sets[0]), std::move(sets[1]), code, medium);
    if (!json_read_properties(store, value, *solid, error)) return {};
    return solid;
}

// A null pointer also gives JSON null. Neither that case nor an unknown kind records an error, so
// callers cannot tell them from `error`.
json structure3d_to_json(Store& store, const std::shared_ptr<Structure3D>& solid, ErrorHandler& error) {
    if (!solid) return json();
    switch (solid->kind) {
        case ExtrudedKind:
            return extruded_to_json(store, std::static_pointer_cast<Extruded>(solid), error);
        case ConstructiveSolidKind:
            return constructive_solid_to_json(store, std::static_pointer_cast<ConstructiveSolid>(solid), error);
        case PolyhedronKind:
            return polyhedron_to_json(store, std::static_pointer_cast<Polyhedron>(solid), error);
    }
    return json();
}

// Looks at the type code just to choose a reader, which then checks the type again for itself.
// Constructive solids come back here for each operand.
std::shared_ptr<Structure3D> structure3d_from_json(Store& store, const json& value, ErrorHandler& error) {
    std::uint8_t code = json_type_code(value.at("type"));
    switch (code) {
        case ExtrudedType:
            return extruded_from_json(store, value, error);
        case ConstructiveSolidType:
            return constructive_solid_from_json(store, value, error);
        case PolyhedronType:
            return polyhedron_from_json(store, value, error);
    }
    error.error(std::string("Expected 3D structure type, found '") + store_type_name(code) + "'.");
    return {};
}

namespace {

// These objects are constructed during static initialisation and pair each type code with its
// writer and reader.
JsonCodecRegistration polyhedron_codec(PolyhedronType, polyhedron_to_json, polyhedron_from_json);
JsonCodecRegistration extruded_codec(ExtrudedType, extruded_to_json, extruded_from_json);
JsonCodecRegistration constructive_solid_codec(ConstructiveSolidType, constructive_solid_to_json,
                                               constructive_solid_from_json);

}  // namespace

}  // namespace zolt

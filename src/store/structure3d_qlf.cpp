// Native-file bodies of the solids: Polyhedron (16), Extruded (17), ConstructiveSolid (18).
// Media, faces and operands are records of their own, written once and referred to by
// location.
#include "core/geometry/transform.h"
#include "core/solids/constructive_solid.h"
#include "core/solids/extruded.h"
#include "core/solids/polyhedron.h"
#include "store/qlf_stream.h"
#include "store/structure3d_forms.h"

namespace zolt {

namespace {

// Returns null as well as recording the error, so a body reader can refuse and leave in one
// statement.
std::shared_ptr<BaseType> refuse(const char* type, ErrorHandler& error) {
    error.error(std::string("Invalid ") + type + " in qlf stream: corrupted or invalid file.");
    return nullptr;
}

bool in_range(std::int64_t v) { return v >= -max_database_coordinate && v <= max_database_coordinate; }

// Writing a constructive solid writes its operands first, one level of recursion each.
thread_local unsigned write_depth = 0;

// The medium and the face are written first because their locations have to be known before they
// can go into this body. The order of the fields that follow is the format: read_extruded_body
// takes them back in the same sequence.
bool write_extruded_body(std::string& out, QlfStream& file, const std::shared_ptr<BaseType>& object,
                         ErrorHandler& error) {
    auto solid = std::static_pointer_cast<Extruded>(object);
    // Location 0 stands for a solid without a medium.
    std::uint64_t medium = solid->medium ? file.write_object(solid->medium, false, error) : 0;
    std::uint64_t face = file.write_object(solid->face, false, error);
    file.write_object_header(out, object, 0, error);
    write_qlf_varint(out, medium);
    write_qlf_varint(out, face);
    // Limits and dilations can be negative, hence the signed form; locations and counts use the
    // unsigned one.
    write_qlf_signed_varint(out, solid->limits[0]);
    write_qlf_signed_varint(out, solid->limits[1]);
    write_qlf_signed_varint(out, solid->dilations[0]);
    write_qlf_signed_varint(out, solid->dilations[1]);
    write_qlf_byte(out, static_cast<std::uint8_t>(solid->axis));
    return true;
}

std::shared_ptr<BaseType> read_extruded_body(QlfStream& file, ErrorHandler& error) {
    std::shared_ptr<Properties> properties;
    if (!file.read_object_header(ExtrudedType, 0, properties, error)) return nullptr;
    QlfReader& reader = file.reader();
    auto medium = file.read_object<Medium>(qlf_read_varint(reader), true, "Medium", error);
    if (!medium) return nullptr;
    auto face = file.read_object<Structure>(qlf_read_varint(reader), true, "Structure", error);
    if (!face) return nullptr;
    // v[0] and v[1] are the limits, v[2] and v[3] the dilations, in the order they were written.
    std::int64_t v[4];
    for (auto& x : v) x = qlf_read_signed_varint(reader);
    std::uint8_t axis = qlf_read_byte(reader);
    // Tested before the ranges, so that values left by a failed read are not reported as an
    // invalid solid.
    if (reader.failed() || file.failed()) return nullptr;
    for (auto x : v)
        if (!in_range(x)) return refuse("Extruded", error);
    // The axis is 0, 1 or 2, as in the JSON form, but here another value is refused instead of
    // falling back to 0.
    if (axis > 2) return refuse("Extruded", error);
    auto solid = std::make_shared<Extruded>(medium, face, Vector<long, 2>{v[0], v[1]}, Vector<long, 2>{v[2], v[3]},
                                            static_cast<std::int32_t>(axis));
    // The properties come with the header, before the solid exists, and are attached once it is
    // built.
    solid->properties = properties;
    return solid;
}

bool write_polyhedron_body(std::string& out, QlfStream& file, const std::shared_ptr<BaseType>& object,
                           ErrorHandler& error) {
    auto solid = std::static_pointer_cast<Polyhedron>(object);
    std::uint64_t medium = solid->medium ? file.write_object(solid->medium, false, error) : 0;
    file.write_object_header(out, object, 0, error);
    write_qlf_varint(out, medium);
    write_qlf_varint(out, solid->vertices.size());
    // Coordinates are stored as differences from the previous vertex, separately for x, y and z: x
    // values 100, 103, 101 are written as 100, 3, -2. The subtraction is done on unsigned values,
    // where wrapping is defined.
    std::uint64_t previous[3] = {0, 0, 0};
    for (const Vertex3& v : solid->vertices)
        for (std::size_t k = 0; k < 3; ++k) {
            std::uint64_t x = static_cast<std::uint64_t>(v[k]);
            write_qlf_signed_varint(out, static_cast<std::int64_t>(x - previous[k]));
            previous[k] = x;
        }
    write_qlf_varint(out, solid->triangles.size());
    // Indices are stored as differences too, one running value per corner, but in unsigned form. A
    // decrease wraps: 5 followed by 3 is written as 5 and 2^64 - 2, and the reader's addition
    // wraps back to 3.
    std::uint64_t last[3] = {0, 0, 0};
    for (const Triangle3& t : solid->triangles)
        for (std::size_t k = 0; k < 3; ++k) {
            write_qlf_varint(out, t[k] - last[k]);
            last[k] = t[k];
        }
    return true;
}

std::shared_ptr<BaseType> read_polyhedron_body(QlfStream& file, ErrorHandler& error) {
    std::shared_ptr<Properties> properties;
    if (!file.read_object_header(PolyhedronType, 0, properties, error)) return nullptr;
    QlfReader& reader = file.reader();
    auto medium = file.read_object<Medium>(qlf_read_varint(reader), true, "Medium", error);
    if (!medium) return nullptr;
    std::uint64_t count = qlf_read_varint(reader);
    // The count comes from the file, so it is checked before it sizes the vector. The 3 matches
    // the three numbers that each vertex takes.
    if (!file.check_count(count, 3)) return nullptr;
    std::vector<Vertex3> vertices(static_cast<std::size_t>(count));
    // Reverses the writer's differences by summing them per coordinate, in unsigned arithmetic so
    // that extreme values in the file wrap instead of overflowing.
    std::uint64_t sum[3] = {0, 0, 0};
    for (Vertex3& v : vertices)
        for (std::size_t k = 0; k < 3; ++k) {
            sum[k] += static_cast<std::uint64_t>(qlf_read_signed_varint(reader));
            v[k] = static_cast<std::int64_t>(sum[k]);
            // The range is tested on the sum, since small differences can still add up to a
            // coordinate outside it. After a failed read the loop runs on without refusing, and
            // the check that follows the next count returns null.
            if (!in_range(v[k]) && !reader.failed()) return refuse("Polyhedron", error);
        }
    count = qlf_read_varint(reader);
    if (reader.failed() || !file.check_count(count, 3)) return nullptr;
    std::vector<Triangle3> triangles(static_cast<std::size_t>(count));
    // The running value is updated first and then copied into the triangle. Differences 5 and 2^64
    // - 2 give the indices 5 and 3.
    std::uint64_t last[3] = {0, 0, 0};
    for (Triangle3& t : triangles)
        for (std::size_t k = 0; k < 3; ++k) t[k] = last[k] += qlf_read_varint(reader);
    if (reader.failed() || file.failed()) return nullptr;
    auto solid = std::make_shared<Polyhedron>(medium, std::move(vertices), std::move(triangles));
    solid->properties = properties;
    return solid;
}

// An operand that is itself constructive brings control back here through write_object, so the
// operands' records are finished before this solid's own header goes into `out`.
bool write_constructive_solid_body(std::string& out, QlfStream& file, const std::shared_ptr<BaseType>& object,
                                   ErrorHandler& error) {
    auto solid = std::static_pointer_cast<ConstructiveSolid>(object);
    // Checked before the increment, so this return leaves the counter untouched. Depths 0 to
    // qlf_max_nesting - 1 are accepted, which allows qlf_max_nesting nested solids.
    if (write_depth >= qlf_max_nesting) {
        error.error("Constructive solid nested too deeply to be stored.");
        return false;
    }
    ++write_depth;
    std::uint64_t medium = solid->medium ? file.write_object(solid->medium, false, error) : 0;
    // One list of locations per operand set, kept aside until the header and the medium have been
    // written.
    std::vector<std::uint64_t> locations[2];
    int i = 0;
    for (const OperandSet* set : {&solid->operand1, &solid->operand2}) {
        for (const auto& m : *set) locations[i].push_back(file.write_object(m, false, error));
        ++i;
    }
    --write_depth;
    // Errors are tested after the decrement, so a failing operand leaves the counter balanced for
    // the next solid on this thread.
    if (error.failed()) return false;
    file.write_object_header(out, object, 0, error);
    write_qlf_varint(out, medium);
    for (const auto& list : locations) {
        // Each set is its size followed by that many locations. An empty set is a single 0.
        write_qlf_varint(out, list.size());
        for (std::uint64_t location : list) write_qlf_varint(out, location);
    }
    write_qlf_byte(out, static_cast<std::uint8_t>(solid->operation));
    return true;
}

std::shared_ptr<BaseType> read_constructive_solid_body(QlfStream& file, ErrorHandler& error) {
    std::shared_ptr<Properties> properties;
    if (!file.read_object_header(ConstructiveSolidType, 0, properties, error)) return nullptr;
    QlfReader& reader = file.reader();
    auto medium = file.read_object<Medium>(qlf_read_varint(reader), true, "Medium", error);
    if (!medium) return nullptr;
    OperandSet sets[2];
    for (OperandSet& set : sets) {
        std::uint64_t count = qlf_read_varint(reader);
        // One location per member is the least a set can take, hence the 1. The check comes before
        // reserve(), so an implausible count does not turn into an allocation.
        if (reader.failed() || !file.check_count(count, 1)) return nullptr;
        set.reserve(static_cast<std::size_t>(count));
        for (std::uint64_t k = 0; k < count; ++k) {
            auto member = file.read_object<Structure3D>(qlf_read_varint(reader), true, "Structure3D", error);
            if (!member) return nullptr;
            set.insert(member);
        }
    }
    std::uint8_t operation = qlf_read_byte(reader);
    if (reader.failed() || file.failed()) return nullptr;
    // The codes 0 to 3 are the same four that the JSON reader tries; a higher one is refused here.
    if (operation > 3) return refuse("ConstructiveSolid", error);
    auto solid = std::make_shared<ConstructiveSolid>(std::move(sets[0]), std::move(sets[1]), operation, medium);
    solid->properties = properties;
    return solid;
}

// Constructed during static initialisation; each one ties a type code to the body functions above.
QlfBodyRegistration polyhedron_registration(PolyhedronType, write_polyhedron_body, read_polyhedron_body);
QlfBodyRegistration extruded_registration(ExtrudedType, write_extruded_body, read_extruded_body);
QlfBodyRegistration constructive_solid_registration(ConstructiveSolidType, write_constructive_solid_body,
                                                    read_constructive_solid_body);

}  // namespace

// The body writers take `out` before `file`, the reverse of the order here.
bool structure3d_write_qlf(QlfStream& file, std::string& out, const std::shared_ptr<Structure3D>& solid,
                           ErrorHandler& error) {
    // A null solid returns false without recording an error, and so does an unknown kind at the
    // end.
    if (!solid) return false;
    switch (solid->kind) {
        case ExtrudedKind:
            return write_extruded_body(out, file, solid, error);
        case ConstructiveSolidKind:
            return write_constructive_solid_body(out, file, solid, error);
        case PolyhedronKind:
            return write_polyhedron_body(out, file, solid, error);
    }
    return false;
}

std::shared_ptr<Structure3D> structure3d_read_qlf(QlfStream& file, ErrorHandler& error) {
    // The byte is peeked at and not consumed, because the chosen reader begins with the object
    // header and passes it the type it expects.
    std::uint8_t code = file.peek_byte();
    std::shared_ptr<BaseType> object;
    switch (code) {
        case ExtrudedType:
            object = read_extruded_body(file, error);
            break;
        case ConstructiveSolidType:
            object = read_constructive_solid_body(file, error);
            break;
        case PolyhedronType:
            object = read_polyhedron_body(file, error);
            break;
        default:
            error.error(std::string("Expected 3D structure type, found '") + store_type_name(code) + "'.");
            return nullptr;
    }
    // Each reader returns either null or one of the three solid classes, so the static cast is
    // valid, and null stays null.
    return std::static_pointer_cast<Structure3D>(object);
}

}  // namespace zolt

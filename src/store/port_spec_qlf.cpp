// Native-file body of port specifications (type code 10).
#include "core/technology/port_spec.h"
#include "store/qlf_stream.h"

namespace zolt {

namespace {

// Taken from qlf_body_version, and used by both the header writer and the header reader below.
constexpr std::uint8_t port_spec_version = qlf_body_version(PortSpecType);

// Each bit announces an optional field, so absent ones take no bytes. A specification with a
// radius of 10000, a nonzero polarization and nothing else optional stores 0x01 | 0x04 = 0x05.
enum : std::uint8_t {
    radius_flag = 0x01,
    added_modes_flag = 0x02,
    polarization_flag = 0x04,
    electrical_flag = 0x08,
    impedance_flag = 0x10,
};

// Deltas in two's complement, so that any pair of points survives the round trip.
void write_points(std::string& out, const std::vector<IntVector>& points) {
    write_qlf_varint(out, points.size());
    // The previous point, starting at the origin, so the first point is stored as it is. (10, 20)
    // followed by (13, 18) gives 10, 20, 3, -2.
    std::uint64_t px = 0, py = 0;
    for (const auto& p : points) {
        // Both operands are unsigned before the subtraction, because the difference of two
        // far-apart signed coordinates could overflow, which is undefined; unsigned arithmetic
        // wraps.
        write_qlf_signed_varint(out, static_cast<std::int64_t>(static_cast<std::uint64_t>(p.x) - px));
        write_qlf_signed_varint(out, static_cast<std::int64_t>(static_cast<std::uint64_t>(p.y) - py));
        px = static_cast<std::uint64_t>(p.x);
        py = static_cast<std::uint64_t>(p.y);
    }
}

// Undoes write_points by summing the deltas: 10, 20, 3, -2 gives (10, 20) and (13, 18). Returns
// false on an implausible count or a failed read, and points may then hold part of the list.
bool read_points(QlfStream& file, std::vector<IntVector>& points) {
    QlfReader& reader = file.reader();
    const std::uint64_t count = qlf_read_varint(reader);
    // A point takes at least two bytes, one per varint. The count is checked before reserve(), so
    // that a corrupt number does not turn into a huge allocation.
    if (!file.check_count(count, 2)) return false;
    points.reserve(static_cast<std::size_t>(count));
    std::uint64_t x = 0, y = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        // The sum wraps in unsigned arithmetic just as the writer's difference did, so the two
        // cancel out exactly.
        x += static_cast<std::uint64_t>(qlf_read_signed_varint(reader));
        y += static_cast<std::uint64_t>(qlf_read_signed_varint(reader));
        points.emplace_back(static_cast<long>(x), static_cast<long>(y));
    }
    return !file.failed();
}

// The order of writes is the format: there are no field names, so read_port_spec_qlf must consume
// the same fields in the same order and under the same flag bits.
bool write_port_spec_qlf(std::string& out, QlfStream& file, const std::shared_ptr<BaseType>& object,
                         ErrorHandler& error) {
    const auto& spec = static_cast<const PortSpec&>(*object);
    file.write_object_header(out, object, port_spec_version, error);
    std::uint8_t flags = 0;
    // With the bit clear nothing is stored and the reader keeps the radius of a newly made
    // PortSpec.
    if (spec.default_radius > 0) flags |= radius_flag;
    if (spec.added_solver_modes != 0) flags |= added_modes_flag;
    if (spec.polarization != 0) flags |= polarization_flag;
    if (spec.electrical_spec) {
        flags |= electrical_flag;
        // Set just inside this block, so impedance_flag implies electrical_flag; the reader looks
        // at it within the electrical part.
        if (spec.electrical_spec->impedance) flags |= impedance_flag;
    }
    write_qlf_byte(out, flags);
    write_qlf_string(out, spec.description);
    write_qlf_signed_varint(out, spec.width);
    write_qlf_signed_varint(out, spec.limits[0]);
    write_qlf_signed_varint(out, spec.limits[1]);
    if (flags & radius_flag) write_qlf_signed_varint(out, spec.default_radius);
    qlf_write_varint32(out, spec.num_modes);
    if (flags & added_modes_flag) qlf_write_varint32(out, spec.added_solver_modes);
    if (flags & polarization_flag) write_qlf_byte(out, static_cast<std::uint8_t>(spec.polarization));
    write_qlf_double(out, spec.target_neff);
    write_qlf_varint(out, spec.path_profiles.size());
    for (const auto& [key, profile] : spec.path_profiles) {
        write_qlf_string(out, key);
        write_qlf_signed_varint(out, profile.width);
        write_qlf_signed_varint(out, profile.offset);
        qlf_write_varint32(out, profile.layer.layer);
        qlf_write_varint32(out, profile.layer.datatype);
    }
    if (flags & electrical_flag) {
        write_points(out, spec.electrical_spec->voltage_path);
        write_points(out, spec.electrical_spec->current_path);
        // The interpolator is written as its own object, and the body keeps the number that the
        // reader uses as its location.
        if (flags & impedance_flag) write_qlf_varint(out, file.write_object(spec.electrical_spec->impedance, false, error));
    }
    return true;
}

// Mirrors write_port_spec_qlf field by field. Null is returned for a refused header, an
// implausible count or a failed read; the partly filled specification is then dropped.
std::shared_ptr<BaseType> read_port_spec_qlf(QlfStream& file, ErrorHandler& error) {
    auto spec = std::make_shared<PortSpec>();
    if (!file.read_object_header(PortSpecType, port_spec_version, spec->properties, error)) return nullptr;
    QlfReader& reader = file.reader();
    const std::uint8_t flags = qlf_read_byte(reader);
    spec->description = qlf_read_string(reader);
    spec->width = qlf_read_signed_varint(reader);
    spec->limits[0] = qlf_read_signed_varint(reader);
    spec->limits[1] = qlf_read_signed_varint(reader);
    if (flags & radius_flag) spec->default_radius = qlf_read_signed_varint(reader);
    spec->num_modes = qlf_read_varint32(reader);
    if (flags & added_modes_flag) spec->added_solver_modes = qlf_read_varint32(reader);
    if (flags & polarization_flag) spec->polarization = qlf_read_byte(reader);
    spec->target_neff = qlf_read_double(reader);
    const std::uint64_t profiles = qlf_read_varint(reader);
    // Key length, width, offset, layer and datatype: at least five bytes per profile.
    if (!file.check_count(profiles, 5)) return nullptr;
    for (std::uint64_t i = 0; i < profiles; ++i) {
        std::string key = qlf_read_string(reader);
        PathProfile profile;
        profile.width = qlf_read_signed_varint(reader);
        profile.offset = qlf_read_signed_varint(reader);
        profile.layer.layer = qlf_read_varint32(reader);
        profile.layer.datatype = qlf_read_varint32(reader);
        // Tested in each round, so a stream that runs out ends the loop at once instead of adding
        // profiles made from failed reads.
        if (file.failed()) return nullptr;
        spec->path_profiles.emplace(std::move(key), profile);  // the first of equal keys stays
    }
    if (flags & electrical_flag) {
        auto electrical = std::make_shared<ElectricalSpec>();
        if (!read_points(file, electrical->voltage_path) || !read_points(file, electrical->current_path))
            return nullptr;
        if (flags & impedance_flag) {
            const std::uint64_t location = qlf_read_varint(reader);
            // The location must have been read properly before it is used to find another object.
            if (file.failed()) return nullptr;
            electrical->impedance = file.read_object<Interpolator>(location, true, "Interpolator", error);
        }
        spec->electrical_spec = std::move(electrical);
    }
    if (file.failed()) return nullptr;
    return spec;
}

// Both functions are local to this file, so this registration is what makes them reachable for
// PortSpecType.
QlfBodyRegistration registration(PortSpecType, write_port_spec_qlf, read_port_spec_qlf);

}  // namespace

}  // namespace zolt

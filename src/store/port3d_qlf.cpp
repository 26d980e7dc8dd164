// Native-file body of 3D ports (type codes 21 and 22).
#include <cmath>

#include "store/port_forms.h"
#include "store/qlf_stream.h"

namespace zolt {

namespace {

// The writer and the reader share this number, so changing it affects new files and what the
// header check accepts alike.
constexpr std::uint8_t port3d_version = 0;

// The cast is unchecked. It holds because this function is registered just for the two 3D port
// type codes below.
bool write_body(std::string& out, QlfStream& file, const std::shared_ptr<BaseType>& object, ErrorHandler& error) {
    return write_port3d_qlf(file, out, std::static_pointer_cast<Port3D>(object), error);
}

std::shared_ptr<BaseType> read_body(QlfStream& file, ErrorHandler& error) { return read_port3d_qlf(file, error); }

QlfBodyRegistration fiber_registration(FiberPortType, write_body, read_body);
QlfBodyRegistration gaussian_registration(GaussianPortType, write_body, read_body);

// Both limits are inclusive, as in the JSON form.
bool in_range(std::int64_t v) { return v >= -max_database_coordinate && v <= max_database_coordinate; }

}  // namespace

// The kind byte comes first because the reader needs it to choose between the two layouts. The
// fields after it carry no tags, so their order must match read_port_mode_qlf.
bool write_port_mode_qlf(QlfStream& file, std::string& out, const PortMode& mode, ErrorHandler& error) {
    write_qlf_byte(out, static_cast<std::uint8_t>(mode.kind));
    if (mode.kind == GaussianModeKind) {
        const auto& gaussian = static_cast<const GaussianMode&>(mode);
        write_qlf_double(out, gaussian.waist_radius);
        write_qlf_double(out, gaussian.waist_position);
        write_qlf_double(out, gaussian.polarization_angle);
        write_qlf_double(out, gaussian.field_tolerance);
        return true;
    }
    // Every kind other than GaussianModeKind is cast to FiberMode, so a new kind of mode needs its
    // own branch above this line.
    const auto& fiber = static_cast<const FiberMode&>(mode);
    // The two sizes come before the two limits. The reader takes them as values[0] to values[3].
    write_qlf_signed_varint(out, fiber.size.x);
    write_qlf_signed_varint(out, fiber.size.y);
    write_qlf_signed_varint(out, fiber.extrusion_limits[0]);
    write_qlf_signed_varint(out, fiber.extrusion_limits[1]);
    write_qlf_double(out, fiber.target_neff);
    qlf_write_varint32(out, fiber.num_modes());
    qlf_write_varint32(out, fiber.added_solver_modes());
    write_qlf_byte(out, static_cast<std::uint8_t>(fiber.polarization));
    write_qlf_varint(out, fiber.cross_section.size());
    for (const auto& entry : fiber.cross_section) {
        // The body holds just the numbers returned by write_object, structure first. The reader
        // uses them as locations.
        write_qlf_varint(out, file.write_object(entry.structure, false, error));
        write_qlf_varint(out, file.write_object(entry.medium, false, error));
    }
    return true;
}

std::shared_ptr<PortMode> read_port_mode_qlf(QlfStream& file, ErrorHandler& error) {
    QlfReader& reader = file.reader();
    const std::uint8_t kind = qlf_read_byte(reader);
    // A failed read is caught before the kind is examined, so a file that ends early is not
    // reported as an unexpected mode type.
    if (file.failed()) return nullptr;
    if (kind == GaussianModeKind) {
        const double radius = qlf_read_double(reader);
        const double position = qlf_read_double(reader);
        const double angle = qlf_read_double(reader);
        const double tolerance = qlf_read_double(reader);
        // The stream is tested before the values: after a failed read they mean nothing, and the
        // message about finite values would mislead.
        if (file.failed()) return nullptr;
        if (!std::isfinite(radius) || !std::isfinite(position) || !std::isfinite(angle) || !std::isfinite(tolerance)) {
            error.error("Invalid qlf file: Gaussian port mode value is not finite.");
            return nullptr;
        }
        return std::make_shared<GaussianMode>(radius, position, angle, tolerance);
    }
    if (kind != FiberModeKind) {
        error.error("Unexpected port mode type: invalid or currupted file.");
        return nullptr;
    }
    auto fiber = std::make_shared<FiberMode>();
    // A braced list is evaluated from left to right, which makes these four reads follow the order
    // of the file. Arguments of a function call would not give that guarantee.
    const std::int64_t values[4] = {qlf_read_signed_varint(reader), qlf_read_signed_varint(reader),
                                    qlf_read_signed_varint(reader), qlf_read_signed_varint(reader)};
    fiber->target_neff = qlf_read_double(reader);
    fiber->mode_count = qlf_read_varint32(reader);
    fiber->added_mode_count = qlf_read_varint32(reader);
    fiber->polarization = qlf_read_byte(reader);
    const std::uint64_t pairs = qlf_read_varint(reader);
    // Two locations per pair, a byte each at least.
    if (file.failed() || !file.check_count(pairs, 2)) return nullptr;
    // The range is checked while the values are still 64 bits wide, before the casts to long
    // below.
    for (const std::int64_t v : values) {
        if (!in_range(v)) {
            error.error("Fiber port size out of the database range. Invalid file.");
            return nullptr;
        }
    }
    fiber->size = {static_cast<long>(values[0]), static_cast<long>(values[1])};
    fiber->extrusion_limits[0] = static_cast<long>(values[2]);
    fiber->extrusion_limits[1] = static_cast<long>(values[3]);
    fiber->cross_section.reserve(static_cast<std::size_t>(pairs));
    for (std::uint64_t i = 0; i < pairs; ++i) {
        // The two locations of a pair are adjacent, so both are read before either object is
        // loaded. The next round continues from the same reader, so read_object must leave its
        // position unchanged.
        const std::uint64_t structure_location = qlf_read_varint(reader);
        const std::uint64_t medium_location = qlf_read_varint(reader);
        if (file.failed()) return nullptr;
        auto structure = file.read_object<Structure>(structure_location, true, "Structure", error);
        // A fiber mode needs both members of each pair, so a missing one refuses the whole mode.
        // Ports of a pole-residue matrix, in contrast, are stored without a null test.
        if (!structure) return nullptr;
        auto medium = file.read_object<Medium>(medium_location, true, "Medium", error);
        if (!medium) return nullptr;
        fiber->cross_section.push_back({std::move(structure), std::move(medium)});
    }
    return fiber;
}

bool write_port3d_qlf(QlfStream& file, std::string& out, const std::shared_ptr<Port3D>& port, ErrorHandler& error) {
    // This comes before the first write, so a refused port leaves the output as it was.
    if (!port->mode) {
        error.error("3D port without mode cannot be stored.");
        return false;
    }
    file.write_object_header(out, *port, port3d_version, error);
    for (std::size_t i = 0; i < 3; ++i) write_qlf_signed_varint(out, port->center[i]);
    for (std::size_t i = 0; i < 3; ++i) write_qlf_double(out, port->input_vector[i]);
    return write_port_mode_qlf(file, out, *port->mode, error);
}

std::shared_ptr<Port3D> read_port3d_qlf(QlfStream& file, ErrorHandler& error) {
    // The body serves two type codes, but read_object_header accepts one expected code. Peeking
    // picks the one that is there. For any other byte the Gaussian code is expected, which leaves
    // the mismatch to the header check.
    const std::uint8_t next = file.peek_byte();
    const std::uint8_t expected =
        next == FiberPortType || next == GaussianPortType ? next : static_cast<std::uint8_t>(GaussianPortType);
    std::shared_ptr<Properties> properties;
    if (!file.read_object_header(expected, port3d_version, properties, error)) return nullptr;
    QlfReader& reader = file.reader();
    IntVector3 center;
    bool valid = true;
    for (std::size_t i = 0; i < 3; ++i) {
        const std::int64_t v = qlf_read_signed_varint(reader);
        // The result is only noted here, so that all three numbers are read and a stream failure
        // can be reported ahead of a range error.
        valid = valid && in_range(v);
        center[i] = static_cast<long>(v);
    }
    RealVector3 input;
    for (std::size_t i = 0; i < 3; ++i) input[i] = qlf_read_double(reader);
    if (file.failed()) return nullptr;
    if (!valid) {
        error.error("3D port center out of the database range. Invalid file.");
        return nullptr;
    }
    if (!std::isfinite(input[0]) || !std::isfinite(input[1]) || !std::isfinite(input[2])) {
        error.error("Invalid qlf file: 3D port input vector is not finite.");
        return nullptr;
    }
    // The mode is the last part of the body, and its reader records its own errors, so a null
    // result is simply passed on.
    auto mode = read_port_mode_qlf(file, error);
    if (!mode) return nullptr;
    auto port = std::make_shared<Port3D>(center, input, std::move(mode));
    // The properties were read with the header, before there was a port to hold them.
    port->properties = std::move(properties);
    return port;
}

}  // namespace zolt

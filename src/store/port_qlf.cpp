// Native-file body of planar ports (type code 20).
#include <cmath>

#include "store/port_forms.h"
#include "store/qlf_stream.h"

namespace zolt {

namespace {

// Handed to both the header writer and the header reader below, so the two sides name the same
// body layout; a change to the field order has to be seen by both.
constexpr std::uint8_t port_version = 0;

// Bits of the single flag byte. The first two are the booleans themselves, while bend_radius_flag
// tells the reader that one more varint follows the direction. An extended port with a bend radius
// of 500 stores 0x01 | 0x04 = 0x05.
enum : std::uint8_t {
    extended_flag = 0x01,
    inverted_flag = 0x02,
    bend_radius_flag = 0x04,
};

// Clears valid instead of reporting, so that x and y are both consumed first and one error covers
// them. A good value does not set valid back, so a bad x followed by a good y still rejects the
// port.
long checked_coordinate(std::int64_t value, bool& valid) {
    if (value < -max_database_coordinate || value > max_database_coordinate) valid = false;
    return static_cast<long>(value);
}

bool write_body(std::string& out, QlfStream& file, const std::shared_ptr<BaseType>& object, ErrorHandler& error) {
    return write_port_qlf(file, out, std::static_pointer_cast<Port>(object), error);
}

std::shared_ptr<BaseType> read_body(QlfStream& file, ErrorHandler& error) { return read_port_qlf(file, error); }

QlfBodyRegistration registration(PortType, write_body, read_body);

}  // namespace

bool write_port_qlf(QlfStream& file, std::string& out, const std::shared_ptr<Port>& port, ErrorHandler& error) {
    file.write_object_header(out, *port, port_version, error);
    std::uint8_t flags = 0;
    if (port->extended) flags |= extended_flag;
    if (port->inverted) flags |= inverted_flag;
    if (port->bend_radius != 0) flags |= bend_radius_flag;
    write_qlf_byte(out, flags);
    write_qlf_signed_varint(out, port->center.x);
    write_qlf_signed_varint(out, port->center.y);
    write_qlf_double(out, port->input_direction);
    // The reader tests the same bit, so a zero radius takes no bytes and comes back as 0.
    if (flags & bend_radius_flag) write_qlf_signed_varint(out, port->bend_radius);
    // The port body holds just the number returned for the spec; read_port_qlf passes it to
    // read_object as the location.
    write_qlf_varint(out, file.write_object(port->spec, false, error));
    return true;
}

std::shared_ptr<Port> read_port_qlf(QlfStream& file, ErrorHandler& error) {
    std::shared_ptr<Properties> properties;
    if (!file.read_object_header(PortType, port_version, properties, error)) return nullptr;
    QlfReader& reader = file.reader();
    const std::uint8_t flags = qlf_read_byte(reader);
    bool valid = true;
    const long x = checked_coordinate(qlf_read_signed_varint(reader), valid);
    const long y = checked_coordinate(qlf_read_signed_varint(reader), valid);
    const double direction = qlf_read_double(reader);
    const std::int64_t bend_radius = (flags & bend_radius_flag) ? qlf_read_signed_varint(reader) : 0;
    const std::uint64_t location = qlf_read_varint(reader);
    // Tested before the range and angle checks, so that values from a failed read are not reported
    // as a bad center or direction.
    if (file.failed()) return nullptr;
    if (!valid) {
        error.error("Port center out of the database range. Invalid file.");
        return nullptr;
    }
    if (!std::isfinite(direction)) {
        error.error("Invalid qlf file: port input direction is not finite.");
        return nullptr;
    }
    auto spec = file.read_object<PortSpec>(location, true, "PortSpec", error);
    if (!spec) return nullptr;
    auto port = std::make_shared<Port>(IntVector{x, y}, direction, std::move(spec), bend_radius,
                                       (flags & extended_flag) != 0, (flags & inverted_flag) != 0);
    port->properties = std::move(properties);
    return port;
}

}  // namespace zolt

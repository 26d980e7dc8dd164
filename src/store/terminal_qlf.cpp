// Native-file body of electrical terminals (type code 23).
#include "store/qlf_stream.h"
#include "store/terminal_forms.h"

namespace zolt {

namespace {

// Stores a terminal as a header, two layer numbers and the location of its structure, which is a
// separate object of the file. The registered adapters only convert types and argument order
// before calling the two public functions. This version number goes to both header calls, so
// writer and reader stay in step.
constexpr std::uint8_t terminal_version = 0;

bool write_body(std::string& out, QlfStream& file, const std::shared_ptr<BaseType>& object, ErrorHandler& error) {
    // The cast is unchecked and relies on the registry choosing this writer by the terminal type
    // code.
    return write_terminal_qlf(file, out, std::static_pointer_cast<Terminal>(object), error);
}

std::shared_ptr<BaseType> read_body(QlfStream& file, ErrorHandler& error) { return read_terminal_qlf(file, error); }

QlfBodyRegistration registration(TerminalType, write_body, read_body);

}  // namespace

bool write_terminal_qlf(QlfStream& file, std::string& out, const std::shared_ptr<Terminal>& terminal,
                        ErrorHandler& error) {
    file.write_object_header(out, *terminal, terminal_version, error);
    qlf_write_varint32(out, terminal->routing_layer.layer);
    qlf_write_varint32(out, terminal->routing_layer.datatype);
    write_qlf_varint(out, file.write_object(terminal->structure, false, error));
    return true;
}

std::shared_ptr<Terminal> read_terminal_qlf(QlfStream& file, ErrorHandler& error) {
    std::shared_ptr<Properties> properties;
    if (!file.read_object_header(TerminalType, terminal_version, properties, error)) return nullptr;
    QlfReader& reader = file.reader();
    Layer layer;
    layer.layer = qlf_read_varint32(reader);
    layer.datatype = qlf_read_varint32(reader);
    const std::uint64_t location = qlf_read_varint(reader);
    // Short data must be caught before the location is used to look up a record.
    if (file.failed()) return nullptr;
    auto structure = file.read_object<Structure>(location, true, "Structure", error);
    // A structure that cannot be read ends the load, so a terminal returned from here has a shape.
    if (!structure) return nullptr;
    auto terminal = std::make_shared<Terminal>(layer, std::move(structure));
    terminal->properties = std::move(properties);
    return terminal;
}

}  // namespace zolt

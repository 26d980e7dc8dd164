// Native-file bodies and SVG fragments of planar ports, 3D ports and terminals.
#include <gtest/gtest.h>

#include "config_guard.h"
#include "core/geometry/rectangle.h"
#include "core/hierarchy/terminal_svg.h"
#include "core/ports/port_svg.h"
#include "store/port_forms.h"
#include "store/qlf_stream.h"
#include "store/terminal_forms.h"

namespace {

using zolt::ErrorHandler;
using zolt::QlfStream;

std::shared_ptr<zolt::PortSpec> spec() {
    auto s = std::make_shared<zolt::PortSpec>();
    s->description = "guide";
    s->width = 200000;
    s->path_profiles[zolt::unnamed_profile_key(0)] = {50000, 0, {1, 0}};
    return s;
}

// The header byte and body of a port, as written into a stream without properties locations.
std::string port_body(const zolt::Port& port) {
    ErrorHandler error;
    QlfStream writer(error);
    // Without the properties location the flags follow the header byte directly, so the tests can
    // find them at index 1.
    writer.include_properties = false;
    std::string out;
    zolt::write_port_qlf(writer, out, std::make_shared<zolt::Port>(port), error);
    EXPECT_TRUE(error.ok()) << error.message;
    return out;
}

// Signed values carry the sign in the lowest bit and the magnitude above it: 1000 is stored as
// 2000 and -300 as 2 * 300 + 1 = 601. Zigzag coding would give 599 there, so the two are not
// interchangeable.
std::string signed_varint(std::int64_t v) {
    std::string out;
    zolt::write_qlf_signed_varint(out, v);
    return out;
}

TEST(PortQlf, FlagsAndOptionalBendRadius) {
    zolt::ConfigGuard guard;
    const std::string straight = port_body(zolt::Port({1000, -500}, 90, spec(), 0, true, false));
    EXPECT_EQ(straight[0], 20);
    EXPECT_EQ(straight[1], 0x01);
    const std::string expected = std::string("\x14\x01", 2) + signed_varint(1000) + signed_varint(-500);
    EXPECT_EQ(straight.substr(0, expected.size()), expected);
    // Header, flags, x, y, direction and the PortSpec's location: no bend radius.
    EXPECT_EQ(straight.size(), expected.size() + 8 + 1);

    // The nonzero radius and the last argument each set a bit, and the fifth argument leaves 0x01
    // clear, giving 0x06. The radius comes after header, flags, two one-byte zero coordinates and
    // the direction, hence the offset 2 + 2 + 8.
    const std::string bent = port_body(zolt::Port({0, 0}, 0, spec(), -300, false, true));
    EXPECT_EQ(bent[1], 0x06);
    std::string code_601;
    zolt::write_qlf_varint(code_601, 601);
    EXPECT_EQ(signed_varint(-300), code_601);
    EXPECT_EQ(bent.substr(2 + 2 + 8, code_601.size()), code_601);
}

// Has two uses. Without bytes it reads the object back through a second stream and returns it, or
// null with the reason in error. With bytes it hands out the finished file and the object's
// location and returns null; where is then written too and must be given. Tests use that form to
// patch bytes or settings before reading. The writer is closed before its bytes are taken.
template <class T>
std::shared_ptr<T> file_round_trip(const std::shared_ptr<T>& object, ErrorHandler& error, std::string* bytes = nullptr,
                                   std::uint64_t* where = nullptr) {
    QlfStream writer(error);
    const std::uint64_t location = writer.write_object(object, true, error);
    writer.close(error);
    std::string data = writer.bytes();
    if (bytes) {
        *bytes = data;
        *where = location;
        return nullptr;
    }
    QlfStream reader(std::make_shared<const std::string>(data), error);
    return reader.read_object<T>(location, true, "Object", error);
}

TEST(PortQlf, RoundTripsShareTheSpecAndSnapWithTheGridInForce) {
    zolt::ConfigGuard guard;
    auto port = std::make_shared<zolt::Port>(zolt::IntVector{12300, 50}, 0, spec(), 700, false, true);
    ErrorHandler error;
    auto back = file_round_trip(port, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_TRUE(*back == *port);

    std::string bytes;
    std::uint64_t location = 0;
    file_round_trip(port, error, &bytes, &location);
    // The stored bytes stay the same and the grid changes between writing and reading, so the
    // snapping seen is the reader's: 12300 goes to 12000 on a grid of 1000.
    global_config.grid = 1000;
    QlfStream reader(std::make_shared<const std::string>(bytes), error);
    auto coarse = reader.read_object<zolt::Port>(location, true, "Port", error);
    ASSERT_TRUE(coarse) << error.message;
    EXPECT_EQ(coarse->center, (zolt::IntVector{12000, 0}));
}

TEST(Port3DQlf, UnknownModeKindIsRefused) {
    zolt::ConfigGuard guard;
    auto port = std::make_shared<zolt::Port3D>(zolt::IntVector3{{{0, 0, 0}}}, zolt::RealVector3{{{1, 0, 0}}},
                                               std::make_shared<zolt::GaussianMode>(1e5, 0.0, 0.0, 1e-3));
    ErrorHandler error;
    std::string bytes;
    std::uint64_t location = 0;
    file_round_trip(port, error, &bytes, &location);
    // Type byte, properties location, three one-byte coordinates, three doubles: the kind.
    const std::size_t kind = static_cast<std::size_t>(location) + 1 + 1 + 3 + 24;
    // Confirms that the computed offset hits the kind byte, 0 for a Gaussian mode, before it is
    // patched. If the layout moved, the test would otherwise alter some other field and might
    // still see a failure.
    ASSERT_EQ(bytes[kind], 0);
    bytes[kind] = 2;
    QlfStream reader(std::make_shared<const std::string>(bytes), error);
    EXPECT_FALSE(reader.read_object<zolt::Port3D>(location, true, "Port3D", error));
    EXPECT_EQ(error.message, "Unexpected port mode type: invalid or currupted file.");
}

TEST(Port3DQlf, FiberFieldsKeepSignsAndCounts) {
    zolt::ConfigGuard guard;
    auto mode = std::make_shared<zolt::FiberMode>();
    mode->size = {5000, 4000};
    // Unequal values in neighbouring fields make a swap on reading visible, and the large negative
    // limit needs a sign and several varint bytes.
    mode->extrusion_limits[0] = -123456;
    mode->extrusion_limits[1] = 7;
    mode->mode_count = 3;
    mode->added_mode_count = 2;
    mode->target_neff = 1.45;
    mode->polarization = 2;
    auto port = std::make_shared<zolt::Port3D>(zolt::IntVector3{{{50, -50, 100}}}, zolt::RealVector3{{{0, 0, 1}}}, mode);
    ErrorHandler error;
    auto back = file_round_trip(port, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_EQ(back->type_code, zolt::FiberPortType);
    const auto& read = static_cast<const zolt::FiberMode&>(*back->mode);
    EXPECT_EQ(read.extrusion_limits[0], -123456);
    EXPECT_EQ(read.polarization, 2);
    EXPECT_TRUE(read.cross_section.empty());
    EXPECT_TRUE(*back == *port);
}

TEST(TerminalQlf, StructureIsRequired) {
    zolt::ConfigGuard guard;
    auto terminal = std::make_shared<zolt::Terminal>(zolt::Layer{4, 2}, zolt::Rectangle::from_center({0, 0}, {10, 20}, 0));
    ErrorHandler error;
    auto back = file_round_trip(terminal, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_TRUE(*back == *terminal);

    std::string bytes;
    std::uint64_t location = 0;
    file_round_trip(terminal, error, &bytes, &location);
    // Type byte, properties location, layer, datatype: then the structure location, made 0.
    const std::size_t structure = static_cast<std::size_t>(location) + 4;
    // Layer 4 and datatype 2 take a byte each, so the structure's location begins at offset 4.
    // Location 0 means no object, which for a terminal the reader treats as an error, returning
    // null.
    bytes[structure] = 0;
    QlfStream reader(std::make_shared<const std::string>(bytes), error);
    EXPECT_FALSE(reader.read_object<zolt::Terminal>(location, true, "Terminal", error));
    EXPECT_EQ(error.message, "Structure required, but no location provided. Invalid qlf file.");
}

// Copies the switches when constructed and puts them back when destroyed, so it must be declared
// before a test changes them. The destructor also runs when a failed ASSERT leaves the test early.
struct SvgSwitches {
    bool ports = global_config.svg_ports, names = global_config.svg_port_names;
    bool reference_ports = global_config.svg_reference_ports, reference_names = global_config.svg_reference_port_names;
    double scaling = global_config.svg_label_scaling;
    ~SvgSwitches() {
        global_config.svg_ports = ports;
        global_config.svg_port_names = names;
        global_config.svg_reference_ports = reference_ports;
        global_config.svg_reference_port_names = reference_names;
        global_config.svg_label_scaling = scaling;
    }
};

TEST(PortSvg, OwnAndReferencePorts) {
    zolt::ConfigGuard guard;
    SvgSwitches switches;
    global_config.svg_ports = global_config.svg_port_names = true;
    global_config.svg_label_scaling = -1;
    zolt::Port port({100000, 200000}, 180, spec(), 500);
    // Coordinates are printed in micrometres: the 200000 wide spec gives a bar from -1 to 1, and
    // the radius of 500 adds the bend symbol at its end. The label's y is negated and its name
    // escaped. A negative scaling leaves the text without a scale group.
    EXPECT_EQ(zolt::port_svg(port, "a<b", true),
              "<g transform=\"translate(1.000000 2.000000) rotate(180.000000)\"><path class=\"port\" d=\"M 0,-1.000000 "
              "V 1.000000\" /><use href=\"#port-symbol\" /><g transform=\"translate(0 1.000000)\"><use "
              "href=\"#port-bend-symbol\" /></g></g><text class=\"label\" text-anchor=\"end\" "
              "dominant-baseline=\"text-before-edge\" x=\"1.000000\" y=\"-2.000000\">a&lt;b</text>");
    // With a scaling of 2 the text sits in a scale(2) group and its position is divided by 2, from
    // (1, -2) to (0.5, -1), so that it stays at the port.
    global_config.svg_label_scaling = 2;
    const std::string scaled = zolt::port_svg(port, "p", true);
    EXPECT_NE(scaled.find("<g transform=\"scale(2.000000)\"><text"), std::string::npos);
    EXPECT_NE(scaled.find("x=\"0.500000\" y=\"-1.000000\">p</text></g>"), std::string::npos);

    // A reference port has its own pair of switches and a plain symbol without bar or bend.
    // Turning svg_ports off further down empties an own port's result altogether, label included,
    // though its name switch is still on.
    global_config.svg_reference_ports = true;
    global_config.svg_reference_port_names = false;
    EXPECT_EQ(zolt::port_svg(port, "p", false),
              "<g transform=\"translate(1.000000 2.000000) rotate(180.000000)\"><use href=\"#ref-port-symbol\" /></g>");
    global_config.svg_ports = false;
    EXPECT_EQ(zolt::port_svg(port, "p", true), "");
}

TEST(PortSvg, LabelQuadrants) {
    // Quadrants count quarter turns, but negative angles do not wrap as in a modulo of 360: -90
    // gives 2 where 270 gives 3, and -360 gives 3 where 0 gives 0. Huge values and NaN must still
    // give a quadrant, here 0.
    const std::pair<double, int> cases[] = {{0, 0},   {90, 1},   {180, 2},   {270, 3}, {-90, 2},
                                            {-45, 3}, {-360, 3}, {1e300, 0}, {-180, 1}};
    for (const auto& [angle, q] : cases) EXPECT_EQ(zolt::port_label_quadrant(angle), q) << angle;
    EXPECT_EQ(zolt::port_label_quadrant(NAN), 0);
}

TEST(PortSvg, Port3DFragment) {
    zolt::ConfigGuard guard;
    SvgSwitches switches;
    // Just the scaling is set, so the expected text also rests on the other switches as they
    // stand: own names shown, reference names hidden. The height 5 does not appear, and the
    // direction (0, 1, 0) becomes a rotation of 90.
    global_config.svg_label_scaling = -1;
    zolt::Port3D port(zolt::IntVector3{{{100000, 200000, 5}}}, zolt::RealVector3{{{0, 1, 0}}},
                      std::make_shared<zolt::GaussianMode>(1e5, 0.0, 0.0, 1e-3));
    EXPECT_EQ(zolt::port3d_svg(port, "P1", true),
              "<g transform=\"translate(1.000000 2.000000) rotate(90.000000)\"><use href=\"#port-symbol\" /></g><text "
              "class=\"label\" text-anchor=\"end\" dominant-baseline=\"text-after-edge\" x=\"1.000000\" "
              "y=\"-2.000000\">P1</text>");
    EXPECT_EQ(zolt::port3d_svg(port, "", true).find("<text"), std::string::npos);
    EXPECT_EQ(zolt::port3d_svg(port, "P1", false),
              "<g transform=\"translate(1.000000 2.000000) rotate(90.000000)\"><use href=\"#ref-port-symbol\" /></g>");
}

TEST(TerminalSvg, ClassesAndDocument) {
    zolt::ConfigGuard guard;
    SvgSwitches switches;
    global_config.svg_port_names = global_config.svg_reference_port_names = false;
    zolt::Terminal terminal({1, 0}, zolt::Rectangle::from_center({0, 0}, {100000, 100000}, 0));
    ErrorHandler error;
    const std::string own = zolt::terminal_svg(terminal, "T", true, true, error);
    EXPECT_EQ(own, terminal.structure->to_svg("terminal", true, error));
    const std::string dashed = zolt::terminal_svg(terminal, "T", false, true, error);
    EXPECT_NE(dashed.find("terminal dashed"), std::string::npos);
    // A name switch on: the label, centred at the terminal's centre on its routing layer, first.
    global_config.svg_reference_port_names = true;
    const std::string labelled = zolt::terminal_svg(terminal, "T&1", false, true, error);
    const std::string label = zolt::terminal_label_svg("T&1", {0, 0}, {1, 0});
    EXPECT_EQ(labelled, label + dashed);
    EXPECT_NE(label.find("label label_1_0"), std::string::npos);
    EXPECT_NE(label.find(">T&amp;1</text>"), std::string::npos);
    EXPECT_EQ(zolt::terminal_svg(terminal, "T", true, true, error), own);  // own names still off
    // Passing false as the fourth argument wraps the fragment in a full XML document, and rfind at
    // position 0 tests that the text starts that way.
    const std::string document = zolt::terminal_svg(terminal, "", true, false, error);
    EXPECT_EQ(document.rfind("<?xml", 0), 0u);
    EXPECT_NE(document.find(own), std::string::npos);
    EXPECT_TRUE(error.ok());
}

}  // namespace

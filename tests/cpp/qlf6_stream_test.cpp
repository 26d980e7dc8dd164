// The reader of native files of versions 1 to 6, fed with files built here byte by byte.
#include <gtest/gtest.h>

#include <random>

#include "config_guard.h"
#include "qlf6_test_bytes.h"
#include "qlf6_test_medium.h"
#include "core/geometry/circle.h"
#include "core/geometry/polygon.h"
#include "core/geometry/rectangle.h"
#include "core/hierarchy/component.h"
#include "core/hierarchy/label.h"
#include "core/hierarchy/reference.h"
#include "core/paths/path.h"
#include "core/paths/path_interpolator.h"
#include "core/paths/path_section.h"
#include "core/ports/port.h"
#include "core/ports/terminal.h"
#include "core/technology/extrusion_spec.h"
#include "core/technology/layer_spec.h"
#include "core/technology/mask_spec.h"
#include "core/technology/medium.h"
#include "core/technology/port_spec.h"
#include "core/technology/technology.h"
#include "store/qlf6_stream.h"

namespace zolt {
namespace {

using namespace test;

// A legacy file under construction: records are appended, their location is returned.
struct LegacyFile {
    // The record builders test this number to choose the layout, so one set of builders serves
    // versions 1 to 6.
    int version;
    std::string body;
    // Entries for the tail: location, explicit flag and name. Technologies also carry their
    // version text.
    std::vector<std::tuple<std::uint64_t, bool, std::string>> components;
    std::vector<std::tuple<std::uint64_t, bool, std::string, std::string>> technologies;
    std::string file_properties;  // version 6: the property list after the tail's texts

    explicit LegacyFile(int v, std::uint64_t grid = 100, std::uint64_t tolerance = 500)
        : version(v), body(uv(grid) + uv(tolerance)) {}

    std::string base() const {
        // Version 1 ends a record with one text, versions 2 to 5 with two, and version 6 adds a
        // property count of zero.
        std::string out = version <= 1 ? text("") : text("") + text("");
        if (version >= 6) out += uv(0);
        return out;
    }
    std::uint64_t add(int tag, const std::string& b) {
        // The offset of the tag byte from the start of the file, taken before the append. Anything
        // a record refers to must therefore be added first, since its location is written into the
        // referring record.
        std::uint64_t location = legacy_header_size + body.size();
        body += byte(tag) + b;
        return location;
    }
    std::uint64_t rectangle(long x, long y, long w, long h) {
        return add(Qlf6Structure, byte(0) + byte(0) + sv(x) + sv(y) + sv(w) + sv(h) + base());
    }
    std::uint64_t layer_spec(std::uint32_t layer) {
        return add(Qlf6LayerSpec, byte(0) + uv(layer) + uv(0) + text("layer") + byte(255) + byte(0) + byte(0) +
                                      byte(128) + byte(3) + base());
    }
    std::uint64_t port_spec() {
        // Profiles carry a name from version 3 on. For older files the reader makes one up, "T0"
        // for the first.
        std::string profile = (version <= 2 ? "" : text("core")) + sv(500) + sv(0) + uv(1) + uv(0);
        return add(Qlf6PortSpec, byte(0) + text("wg") + sv(500) + sv(-100) + sv(100) + uv(1) + byte(1) + real(2.5) +
                                     uv(1) + profile + base());
    }
    std::uint64_t port(long x, long y, double direction, std::uint64_t spec) {
        return add(Qlf6Port, byte(0) + sv(x) + sv(y) + real(direction) + uv(spec) + base());
    }
    std::uint64_t label(const std::string& s) { return add(Qlf6Label, byte(0) + text(s) + sv(10) + sv(20) + base()); }
    std::uint64_t medium() { return add(Qlf6Medium, uv(2) + "{}"); }
    // Media of versions 1 and 2: one optical reference; later: flags, then the references.
    std::string media(std::uint64_t optical) const {
        return version >= 3 ? byte(1) + uv(optical) : uv(optical);
    }
    std::uint64_t extrusion_spec(std::uint64_t medium_location) {
        // The length is passed because the bytes start with a NUL, which would otherwise end the
        // string at once. The mask record is appended before the extrusion record that points to
        // it.
        std::uint64_t mask = add(Qlf6MaskSpec, std::string("\x00\x01", 2) + uv(1) + uv(0) + base());
        return add(Qlf6ExtrusionSpec, byte(2) + media(medium_location) + sv(0) + sv(220) + sv(110) + uv(mask) + base());
    }
    std::uint64_t technology(const std::string& name, std::uint64_t layer, std::uint64_t spec, bool explicit_ = true) {
        std::uint64_t background = 0, extrusion = 0;
        // Files before version 3 keep extrusion specs and a background medium in the technology.
        // Both are separate records and must be appended before the technology's own bytes, as
        // records follow each other and do not nest.
        if (version < 3) {
            background = medium();
            extrusion = extrusion_spec(background);
        }
        std::string b = text(name) + text("1.0") + uv(1) + text("WG") + uv(layer) + uv(version < 3 ? 1 : 0) +
                        (version < 3 ? uv(extrusion) : "") + uv(1) + text("Strip") + uv(spec);
        // From version 3 the record lists connections, here a single one, followed by media flags
        // of zero, so no medium references follow. Older versions have no connections and go
        // straight to the medium reference.
        if (version >= 3) b += uv(1) + uv(2) + uv(0) + uv(1) + uv(0) + byte(0);
        else b += media(background);
        b += std::string(3, '\0') + base();
        std::uint64_t location = add(Qlf6Technology, b);
        // The tail is written from this list; a record left out of it is still in the body but
        // cannot be found by name.
        technologies.emplace_back(location, explicit_, name, "1.0");
        return location;
    }
    // Component with the given records; `extra` replaces the reference list when set.
    std::uint64_t component(const std::string& name, std::uint64_t technology,
                            const std::vector<std::pair<std::string, std::uint64_t>>& ports,
                            const std::vector<std::uint64_t>& structures, const std::vector<std::uint64_t>& labels,
                            const std::vector<std::uint64_t>& references, bool explicit_ = true) {
        std::string b = text(name) + uv(technology) + uv(ports.size());
        for (auto& [n, l] : ports) b += text(n) + uv(l);
        b += uv(0) + uv(0) + uv(0) + uv(0) + text("");
        if (version >= 3) b += text("");
        // Structures and labels share one layout: a layer count, then for each layer its two
        // numbers, an item count and the item locations. Only layer (1, 0) is ever used, so a test
        // looks for its items there. An empty group is just a zero count.
        for (const auto* group : {&structures, &labels}) {
            if (group->empty()) {
                b += uv(0);
                continue;
            }
            b += uv(1) + uv(1) + uv(0) + uv(group->size());
            for (auto l : *group) b += uv(l);
        }
        b += uv(references.size());
        for (auto l : references) b += uv(l);
        b += std::string(3, '\0') + base();
        std::uint64_t location = add(Qlf6Component, b);
        components.emplace_back(location, explicit_, name);
        return location;
    }
    // The default is a single zero byte, which means that no connections follow.
    std::uint64_t reference(std::uint64_t component, const std::string& connections = byte(0)) {
        return add(Qlf6Reference,
                   byte(0) + uv(component) + sv(300) + sv(0) + connections + std::string(4, '\0') + base());
    }
    std::string bytes() const {
        // The tail starts where the body ends. Its bytes must be complete before the header can be
        // made, because the header states the size of the whole file as well as this offset.
        // Nothing is changed here, so records can still be added and the bytes built again.
        std::uint64_t index = legacy_header_size + body.size();
        std::string tail = uv(components.size());
        for (auto& [l, e, n] : components) tail += uv(l) + byte(e) + text(n);
        tail += uv(technologies.size());
        for (auto& [l, e, n, v] : technologies) tail += uv(l) + byte(e) + text(n) + text(v);
        tail += version <= 1 ? text("") : text("") + text("");
        if (version >= 6) tail += file_properties.empty() ? uv(0) : file_properties;
        std::uint64_t size = index + tail.size();
        return legacy_header(version, size, index) + body + tail;
    }
};

std::shared_ptr<Qlf6Stream> open(const std::string& data, ErrorHandler& error) {
    return Qlf6Stream::construct_from_bytes(std::make_shared<const std::string>(data), qlf_read_mode, error);
}

// A stream positioned at `bytes` (after a minimal valid file) for the primitive readers.
std::shared_ptr<Qlf6Stream> over(const std::string& bytes, int version = 6) {
    LegacyFile file(version);
    // The bytes under test go between the tolerance and the tail, where opening the file does not
    // read them. The file thus opens without error whatever they hold, and a failure seen later
    // comes from the primitive reader.
    file.body += bytes;
    ErrorHandler error;
    auto stream = open(file.bytes(), error);
    EXPECT_FALSE(error.failed()) << error.message;
    // The sizes skipped must match the default grid and tolerance of `LegacyFile`. With other
    // defaults the reader could start in the middle of a number.
    stream->reader().seek(legacy_header_size + uv(100).size() + uv(500).size());  // after grid and tolerance
    return stream;
}

// A complete file: a technology and a component with a port, a rectangle, a label and a
// reference to a second component.
std::string sample_file(int version) {
    LegacyFile file(version);
    auto layer = file.layer_spec(1);
    auto spec = file.port_spec();
    auto tech = file.technology("tech", layer, spec);
    // The negative width lets the complete files also pass through the reader's handling of
    // reversed sizes.
    auto rect = file.rectangle(0, 0, -400, 600);
    auto label = file.label("hi");
    auto port = file.port(149, 149, 0.0, spec);
    // The child is marked as not explicit, so a load of explicit components reaches it only
    // through the reference. It has to be written before the reference, and the reference before
    // "top".
    auto child = file.component("child", tech, {}, {}, {}, {}, false);
    auto ref = file.reference(child, byte(2) + text("a") + uv(0) + text("b") + uv(0) + byte(0));
    file.component("top", tech, {{"P0", port}}, {rect}, {label}, {ref});
    return file.bytes();
}

TEST(Qlf6Primitives, VarintsTextsAndPointLists) {
    struct Case {
        std::string bytes;
        std::int64_t expected;
    } signed_cases[] = {{"\x01", 0}, {std::string(1, '\0'), 0}, {"\x03", -1}, {"\x02", 1}, {"\x81\x01", -64}};
    for (const auto& c : signed_cases) EXPECT_EQ(over(c.bytes)->read_signed_varint(), c.expected) << c.expected;
    // Unsigned numbers leave out the lowest bit too: 90 03 joins to 16 + 3 * 128 = 400, which is
    // 200 after halving. The text length below follows the same rule, where 0a means 5 bytes.
    EXPECT_EQ(over("\x90\x03")->read_varint(), 200u);
    auto s = over("\x0a" "abcdeX");
    EXPECT_EQ(s->read_string(), "abcde");
    EXPECT_EQ(s->read_byte(), 'X');
    // Each point after the first is stored as a step: (10, 0), then +(0, 10) gives (10, 10), then
    // +(-10, 0) gives (0, 10).
    auto pts = over(uv(3) + sv(10) + sv(0) + sv(0) + sv(10) + sv(-10) + sv(0))->read_point_list();
    EXPECT_EQ(pts, (std::vector<IntVector>{{10, 0}, {10, 10}, {0, 10}}));
    // An eleven-byte varint and a count beyond the data fail the stream without allocating.
    auto long_varint = over(std::string(10, '\xff') + "\x01");
    // The value returned is of no use here: a primitive reader has no error handler, and the
    // failure shows only in the state of the reader.
    long_varint->read_varint();
    EXPECT_TRUE(long_varint->reader().failed());
    auto huge = over(uv(1ull << 60) + sv(1));
    EXPECT_TRUE(huge->read_point_list().empty());
    EXPECT_TRUE(huge->reader().failed());
}

TEST(Qlf6Primitives, RemoveRepeatedPoints) {
    struct Case {
        // Neighbours that are equal collapse into one, and a last point equal to the first is
        // dropped as well. At least one point is left of a list that had any, and an empty list
        // stays empty.
        std::vector<IntVector> in, out;
    } cases[] = {
        {{{0, 0}, {0, 0}, {1, 0}, {1, 1}, {0, 0}}, {{0, 0}, {1, 0}, {1, 1}}},
        {{{5, 5}}, {{5, 5}}},
        {{{0, 0}, {0, 0}}, {{0, 0}}},
        {{}, {}},
    };
    for (auto& c : cases) {
        Qlf6Stream::remove_repeated_points(c.in);
        EXPECT_EQ(c.in, c.out);
    }
}

TEST(Qlf6Header, RefusedHeaders) {
    std::string good = LegacyFile(5).bytes();
    // The replacement has the length of what it covers, so the size stored in the header stays
    // right and the patched byte alone causes the refusal.
    auto patched = [&](std::size_t at, const std::string& with) {
        std::string d = good;
        d.replace(at, with.size(), with);
        return d;
    };
    struct Case {
        std::string data;
        const char* message;
    } cases[] = {
        {good.substr(0, 25), "Invalid header size for qlf stream."},
        {patched(0, "X"), "Invalid identifier in qlf stream header."},
        {patched(8, std::string(1, '\0')),
         "This qlf file was created with a beta version of quarvane and it is not supported by this release."},
        {patched(8, "\x07"), "This qlf file is not supported by this deprecated function."},
        {good + "x", "Invalid qlf stream size."},
        {LegacyFile(5, 100, 0).bytes(), "Invalid grid or tolerance in qlf stream header."},
    };
    for (const auto& c : cases) {
        ErrorHandler error;
        // Only the message counts here, so the returned stream is dropped.
        open(c.data, error);
        EXPECT_EQ(error.message, c.message);
    }
}

TEST(Qlf6Header, GridClampAndFileProperties) {
    ErrorHandler error;
    // A grid of 3 is raised to the lower limit of 4, while 5 is kept as it is, so odd grids are
    // not rounded.
    EXPECT_EQ(open(LegacyFile(5, 3).bytes(), error)->grid, 4);
    EXPECT_EQ(open(LegacyFile(5, 5).bytes(), error)->grid, 5);
    LegacyFile v6(6);
    // One key with two values: kind 1 holding -7, then a kind the reader does not know.
    v6.file_properties = uv(1) + text("k") + uv(2) + byte(1) + sv(-7) + byte(7);
    auto stream = open(v6.bytes(), error);
    ASSERT_FALSE(error.failed()) << error.message;
    ASSERT_TRUE(stream->properties);
    const auto& list = stream->properties->data.at("k");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(std::get<std::int64_t>(list[0]), -7);
    EXPECT_EQ(std::get<std::int64_t>(list[1]), 0);  // unknown kind: one byte, integer 0
    // Version 5 has no property list, so the pointer stays null instead of pointing to an empty
    // bag.
    EXPECT_FALSE(open(LegacyFile(5).bytes(), error)->properties);
}

TEST(Qlf6MaskSpec, StoredForms) {
    ErrorHandler error;
    // The length 4 is needed because of the leading NUL. The layer numbers are halved like other
    // unsigned varints: 0a and 04 give 5 and 2.
    MaskSpec leaf = over(std::string("\x00\x01\x0a\x04", 4))->read_mask_spec(error);
    EXPECT_EQ(leaf.layer, (Layer{5, 2}));
    EXPECT_EQ(leaf.dilation, 0);
    // With a first byte of 3, a dilation and a translation come before the layer: 05 is -2, 02 is
    // 1 and 03 is -1. The leaf above starts with 0 and has neither, so its dilation is 0.
    MaskSpec shifted = over("\x03\x01\x05\x02\x03\x0a\x04")->read_mask_spec(error);
    EXPECT_EQ(shifted.dilation, -2);
    EXPECT_EQ(shifted.translation[0], 1);
    EXPECT_EQ(shifted.translation[1], -1);
    EXPECT_FALSE(error.failed());

    ErrorHandler bad_kind;
    auto s = over("\x03\x02\x05\x02\x03Z");
    s->read_mask_spec(bad_kind);
    EXPECT_EQ(bad_kind.message, "Unexpected MaskSpec type: invalid or corrupted file.");
    EXPECT_EQ(s->read_byte(), 'Z');  // dilation and translation were consumed

    ErrorHandler bad_op;
    // Operation 4 is unknown. The error is reported and the returned spec keeps operation 0, so
    // the bad number does not reach the caller.
    MaskSpec op = over(std::string("\x00\x00\x04", 3) + uv(1) + std::string("\x00\x01\x0a\x04", 4) + uv(0))
                      ->read_mask_spec(bad_op);
    EXPECT_EQ(bad_op.message, "Unexpected MaskSpec operation: invalid or corrupted file.");
    EXPECT_EQ(op.operation, 0);

    // Deep nesting ends in an error, not a stack overflow.
    std::string deep;
    // Each round opens an operation with one operand that is itself an operation, so the nesting
    // goes 100000 levels deep without reaching a leaf. Only the failure is checked, not its text.
    for (int i = 0; i < 100000; ++i) deep += std::string("\x00\x00\x00", 3) + uv(1);
    ErrorHandler too_deep;
    over(deep)->read_mask_spec(too_deep);
    EXPECT_TRUE(too_deep.failed());
}

TEST(Qlf6Structures, PlanarBodies) {
    ConfigGuard guard;
    ErrorHandler error;
    // The cast does not check the type at run time, so the kind byte that starts the bytes must
    // match the class named here.
    auto rect = std::static_pointer_cast<Rectangle>(
        over(byte(0) + byte(0) + sv(0) + sv(0) + sv(-4) + sv(6) + text("") + text("") + uv(0))->read_structure(error));
    ASSERT_TRUE(rect);
    // The reader turns the stored width of -4 into 4, so sizes come out positive.
    EXPECT_EQ(rect->size, (IntVector{4, 6}));

    auto circle = std::static_pointer_cast<Circle>(over(byte(1) + byte(2) + sv(10) + sv(10) + sv(1) + sv(2) +
                                                        real(90) + real(30) + text("") + text("") + uv(0))
                                                       ->read_structure(error));
    ASSERT_TRUE(circle);
    // The angles are stored as 90 and 30 and come back in rising order.
    EXPECT_EQ(circle->sector[0], 30);
    EXPECT_EQ(circle->sector[1], 90);
    EXPECT_EQ(circle->center, (IntVector{1, 2}));

    auto polygon = std::static_pointer_cast<Polygon>(
        over(byte(2) + byte(0) + points({{0, 0}, {0, 0}, {149, -149}, {500, 500}, {0, 0}}) + uv(0) + text("") +
             text("") + uv(0))
            ->read_structure(error));
    ASSERT_TRUE(polygon);
    // Five stored points leave three: the repeated start and the closing point, which equals the
    // first, are both dropped.
    EXPECT_EQ(polygon->vertices.size(), 3u);
    EXPECT_FALSE(error.failed()) << error.message;

    // A second byte of 1 stands for no polygon: null without an error. The unknown kind below also
    // gives null but reports a message, so null alone does not mean failure.
    ErrorHandler form;
    EXPECT_FALSE(over(byte(2) + byte(1))->read_structure(form));
    EXPECT_FALSE(form.failed());
    ErrorHandler kind;
    EXPECT_FALSE(over(byte(4))->read_structure(kind));
    EXPECT_EQ(kind.message, "Unexpected structure type: invalid or currupted file.");
}

TEST(Qlf6Structures, PathsAndVersions) {
    ConfigGuard guard;
    auto segment = [](int version, int kind) {
        // Only version 6 stores these two counts. The second becomes `max_evals`; for version 5
        // the reader supplies 10000. Reading counts that are not there would take the kind byte of
        // the width for a number.
        std::string counts = version >= 6 ? uv(20) + uv(10) : "";
        return byte(kind) + counts + byte(0) + real(2.7) + byte(0) + real(-2.7) + points({{0, 0}, {1000, 0}}) +
               real(-1) + byte(0);
    };
    for (int version : {5, 6}) {
        ErrorHandler error;
        auto s = over(byte(3) + byte(8) + sv(1000) + sv(0) + sv(500) + sv(0) + uv(1) + segment(version, 0) +
                          text("") + text("") + (version >= 6 ? uv(0) : ""),
                      version);
        auto path = std::static_pointer_cast<Path>(s->read_structure(error));
        ASSERT_TRUE(path) << error.message;
        EXPECT_TRUE(path->scale_profile);
        ASSERT_EQ(path->path_sections.size(), 1u);
        auto section = path->path_sections[0];
        EXPECT_EQ(section->max_evals, version >= 6 ? 10u : 10000u);
        auto width = std::static_pointer_cast<ConstantPathInterpolator>(section->width);
        // The stored width of 2.7 comes back as 2.0, not as the nearest whole number, 3.
        EXPECT_EQ(width->value, 2.0);
    }
    // A bad section kind among three: error, no path.
    ErrorHandler error;
    // The good sections around the bad one must not lead to a shorter path: one unknown kind drops
    // the whole structure.
    auto s = over(byte(3) + byte(0) + sv(0) + sv(0) + sv(0) + sv(0) + uv(3) + segment(6, 0) + segment(6, 7) +
                  segment(6, 0) + text("") + text("") + uv(0));
    EXPECT_FALSE(s->read_structure(error));
    EXPECT_EQ(error.message, "Unexpected PathSection type: invalid or corrupted file.");
    // A stored Euler radius that is not finite is refused before the integer conversion.
    ErrorHandler euler;
    std::string body = byte(2) + uv(0) + uv(10) + byte(0) + real(1) + byte(0) + real(0);
    // The fifth value is NaN. Converting NaN to an integer is undefined behaviour in C++, so the
    // check has to come before the cast.
    for (double v : {0.0, 0.0, 0.0, 0.0, std::nan(""), 0.0, 90.0, 0.2}) body += real(v);
    EXPECT_FALSE(over(byte(3) + byte(0) + sv(0) + sv(0) + sv(0) + sv(0) + uv(1) + body + text("") + text("") +
                      uv(0))
                     ->read_structure(euler));
    EXPECT_TRUE(euler.failed());
}

TEST(Qlf6Files, CompleteFilesOfEveryVersion) {
    ConfigGuard guard;
    MediumGuard media;
    for (int version = 1; version <= 6; ++version) {
        ErrorHandler error;
        auto stream = open(sample_file(version), error);
        auto components = stream->load_components(true, error);
        ASSERT_FALSE(error.failed()) << version << ": " << error.message;
        // "child" is in the tail too but not marked explicit, so only "top" is returned, although
        // the child is still loaded through the reference.
        ASSERT_EQ(components.size(), 1u);
        auto top = std::static_pointer_cast<Component>(components[0]);
        EXPECT_EQ(top->name, "top");
        ASSERT_TRUE(top->technology);
        EXPECT_EQ(top->technology->layers.at("WG")->color[3], 128);
        EXPECT_EQ(top->technology->connections.size(), version >= 3 ? 1u : 0u);
        if (version < 3) {
            ASSERT_EQ(top->technology->extrusion_specs.size(), 1u);
            auto spec = top->technology->extrusion_specs[0];
            EXPECT_EQ(spec->reference, 110);
            EXPECT_EQ(spec->mask_spec->layer, (Layer{1, 0}));
            EXPECT_TRUE(spec->media.optical);
            // Both places name the same medium record, so they must share one object.
            EXPECT_EQ(spec->media.optical, top->technology->background_media.optical);
        }
        auto port = top->ports.at("P0");
        // The port is stored at (149, 149) with direction 0. The two coordinates snap differently:
        // x goes to 100 and y to 150.
        EXPECT_EQ(port->center, (IntVector{100, 150}));
        EXPECT_EQ(port->spec->polarization, 1);
        EXPECT_EQ(port->spec->path_profiles.count(version >= 3 ? "core" : "T0"), 1u);
        EXPECT_EQ(top->structures.at(Layer{1, 0}).size(), 1u);
        EXPECT_EQ(top->labels.at(Layer{1, 0}).size(), 1u);
        ASSERT_EQ(top->references.size(), 1u);
        EXPECT_EQ(top->references[0]->component->name, "child");
        ASSERT_EQ(top->virtual_connections.size(), 1u);
        // The connection is written in the reference record, but the reader hands it to the
        // component that holds the reference.
        EXPECT_EQ(top->virtual_connections[0].second.reference, top->references[0]);
        // Shared records are read once: the technology of both components is one object.
        EXPECT_EQ(top->references[0]->component->technology, top->technology);
        EXPECT_EQ(stream->component_names(true), std::set<std::string>{"top"});
        EXPECT_EQ(stream->component_names(false), (std::set<std::string>{"child", "top"}));
        // Loading by name also finds components that are not marked explicit.
        EXPECT_EQ(stream->load_component("child", error).size(), 1u);
        EXPECT_EQ(stream->load_technology("tech", "1.0", error).size(), 1u);
        // A name that matches with another version gives an empty result and no error, as the
        // check after the closes confirms.
        EXPECT_TRUE(stream->load_technology("tech", "2.0", error).empty());
        stream->close(error);
        // Closing a second time must do nothing and report nothing.
        stream->close(error);
        EXPECT_FALSE(error.failed());
    }
}

TEST(Qlf6Files, ProfileNamesByVersion) {
    for (int version : {2, 3}) {
        LegacyFile file(version);
        auto spec = file.port_spec();
        ErrorHandler error;
        auto stream = open(file.bytes(), error);
        // The record is read directly by its location; no technology has to point to it.
        auto read = stream->read<PortSpec>(Qlf6PortSpec, error, spec);
        ASSERT_TRUE(read) << error.message;
        EXPECT_EQ(read->path_profiles.begin()->first, version == 2 ? "T0" : "core");
    }
}

TEST(Qlf6Files, BadLocations) {
    ConfigGuard guard;
    // A reference whose component is the component that holds it: a loop, refused.
    LegacyFile loop(6);
    auto tech = loop.technology("t", loop.layer_spec(1), loop.port_spec());
    auto reference_location = legacy_header_size + loop.body.size();
    // The component record follows the reference: its location is known after encoding the
    // reference, whose varint of that location has a fixed width of 2 bytes here.
    std::uint64_t component_location = reference_location + 1 + 1 + 2 + 2 + 1 + 1 + 4 + 3;
    loop.add(Qlf6Reference,
             byte(0) + uv(component_location) + sv(300) + sv(0) + byte(0) + std::string(4, '\0') + loop.base());
    ASSERT_EQ(legacy_header_size + loop.body.size(), component_location);
    loop.component("top", tech, {}, {}, {}, {reference_location});
    ErrorHandler error;
    auto stream = open(loop.bytes(), error);
    EXPECT_TRUE(stream->load_components(true, error).empty());
    EXPECT_EQ(error.message, "Object refers to itself: invalid or corrupted file.");

    // Wrong tag, a component location missing from the tail, and a location read under two tags.
    LegacyFile file(6);
    auto rect = file.rectangle(0, 0, 1, 1);
    auto label = file.label("x");
    auto t = file.technology("t", file.layer_spec(1), file.port_spec());
    auto unlisted = file.component("c", t, {}, {}, {}, {});
    // The record stays in the body but the tail no longer lists it, which is what the component
    // case below needs.
    file.components.clear();
    auto s = open(file.bytes(), error);
    ErrorHandler ok;
    auto first = s->read_object(Qlf6Structure, rect, ok);
    EXPECT_TRUE(first);
    // The second read must return the object already made, not an equal new one.
    EXPECT_EQ(s->read_object(Qlf6Structure, rect, ok), first);
    ErrorHandler twice;
    EXPECT_FALSE(s->read_object(Qlf6Label, rect, twice));  // cached, but under another tag
    EXPECT_TRUE(twice.failed());
    struct Case {
        std::uint8_t tag;
        std::uint64_t location;
        const char* message;
    } cases[] = {
        {Qlf6Label, rect, "Unexpected object type: invalid or corrupted file."},
        {Qlf6Component, unlisted, "Object not found in file table: invalid or corrupted file."},
        {Qlf6Structure, label, "Unexpected object type: invalid or corrupted file."},
        {Qlf6Label, 0x1234567, "File input error."},  // last: the stream stays failed
    };
    for (const auto& c : cases) {
        ErrorHandler e;
        EXPECT_FALSE(s->read_object(c.tag, c.location, e));
        EXPECT_EQ(e.message, c.message);
    }
}

// Random damage to complete files of every version: the reader ends with an object or a
// message, never a crash, an endless walk or an oversized allocation.
TEST(Qlf6Files, MutationFuzz) {
    ConfigGuard guard;
    MediumGuard media;
    // The fixed seed makes a failing round come back on the next run.
    std::mt19937 random(26);
    for (int version = 1; version <= 6; ++version) {
        const std::string good = sample_file(version);
        for (int round = 0; round < 3000; ++round) {
            std::string data = good;
            int edits = 1 + static_cast<int>(random() % 4);
            for (int i = 0; i < edits; ++i) {
                // Damage starts after the header, since a broken identifier or version would be
                // refused before a single record is read.
                std::size_t at = legacy_header_size + random() % (data.size() - legacy_header_size);
                switch (random() % 3) {
                    case 0: data[at] = static_cast<char>(random()); break;
                    case 1: data[at] = static_cast<char>(data[at] ^ (1 << (random() % 8))); break;
                    // The set high bit marks a varint that goes on, so the byte can merge with the
                    // number after it. Inserting also moves all later bytes, so locations stored
                    // in records and the tail offset in the header no longer fit.
                    default: data.insert(at, 1, static_cast<char>(0x80 | random())); break;
                }
            }
            // Keep the size field right so that the damage reaches the records.
            std::uint64_t size = data.size();
            // The file size is stored in bytes 10 to 17, lowest byte first. Without this update
            // each insertion would end at the size check.
            for (int i = 0; i < 8; ++i) data[10 + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
            ErrorHandler error;
            auto stream = open(data, error);
            // The stream is used without a null check even if opening reported an error, as with a
            // grid damaged to 0. Construction must therefore return an object on failure, and both
            // loads must cope with a stream that has failed.
            stream->load_components(false, error);
            stream->load_technologies(false, error);
        }
    }
}

}  // namespace
}  // namespace zolt

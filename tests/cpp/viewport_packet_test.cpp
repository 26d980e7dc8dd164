// Packet framing of viewer answers and the payloads of the assets packet.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/base/text.h"
#include "viewport/viewport_assets.h"
#include "viewport/viewport_atlas.h"
#include "viewport/viewport_cell_edges.h"
#include "viewport/viewport_overlay_payload.h"
#include "viewport/viewport_packet.h"

namespace {

using namespace zolt;
using Bytes = std::vector<std::uint8_t>;

// Assembles a little-endian integer by walking from the highest byte down: the bytes 01 02 read
// with width 2 give 0x0201. The width must be at most 8. at() throws past the end, so a packet
// that is too short fails the test instead of reading foreign memory.
std::uint64_t le(const Bytes& b, std::size_t at, int width) {
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | b.at(at + i);
    return v;
}

TEST(ViewportPacket, EmptySectionListIsBareHeader) {
    ErrorHandler status;
    // With no sections the packet is the 32-byte header alone. The first argument lands at byte 8,
    // the section count at 12, the third argument at 16 and the total size, here 32, at 24.
    const Bytes packet = write_viewport_packet(1, 0, 0, {}, status);
    const Bytes expected = {'Q', 'L', 'L', 'V', 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,
                            0,   0,   0,   0,   0, 0, 0, 0, 32, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(packet, expected);
    EXPECT_TRUE(status.ok());
}

TEST(ViewportPacket, SectionTableOffsetsAndPayloads) {
    // The empty payload sits between two filled ones on purpose: it must still get a table entry,
    // and since it takes no bytes its offset equals that of the section after it.
    const Bytes a = {1, 2, 3, 4, 5}, empty, b = {9, 8, 7, 6, 5, 4, 3};
    ErrorHandler status;
    // 0b10011 is 0x13 and must appear in byte 10 alone, with byte 11 zero. The all-ones third
    // argument shows that the full 64 bits reach offset 16 without being narrowed.
    const Bytes packet = write_viewport_packet(2, 0b10011, 0xffffffffffffffffull,
                                               {{4, a}, {6, empty}, {10, b}}, status);
    ASSERT_TRUE(status.ok());
    // The payloads start behind the header and three 24-byte table entries, at 32 + 72 = 104. The
    // sections then lie at 104, 109 and 109, and the packet ends at 116.
    const std::size_t head = 32 + 3 * 24;
    ASSERT_EQ(packet.size(), head + 12);
    EXPECT_EQ(le(packet, 4, 4), 1u);
    EXPECT_EQ(le(packet, 8, 2), 2u);
    EXPECT_EQ(packet[10], 0x13);
    EXPECT_EQ(packet[11], 0x00);
    EXPECT_EQ(le(packet, 12, 4), 3u);
    EXPECT_EQ(le(packet, 16, 8), 0xffffffffffffffffull);
    EXPECT_EQ(le(packet, 24, 8), packet.size());
    struct Entry { std::uint32_t id; std::uint64_t offset, size; };
    const Entry entries[] = {{4, head, 5}, {6, head + 5, 0}, {10, head + 5, 7}};
    for (int k = 0; k < 3; ++k) {
        // A table entry is a 32-bit id, a 32-bit zero, a 64-bit offset and a 64-bit size. The
        // offset counts from the start of the packet, not from the end of the table.
        const std::size_t at = 32 + 24 * k;
        EXPECT_EQ(le(packet, at, 4), entries[k].id) << k;
        EXPECT_EQ(le(packet, at + 4, 4), 0u) << k;
        EXPECT_EQ(le(packet, at + 8, 8), entries[k].offset) << k;
        EXPECT_EQ(le(packet, at + 16, 8), entries[k].size) << k;
    }
    EXPECT_EQ(Bytes(packet.begin() + head, packet.begin() + head + 5), a);
    EXPECT_EQ(Bytes(packet.begin() + head + 5, packet.end()), b);
}

TEST(ViewportPacket, TwoSectionsOfFiveAndSeven) {
    // Odd sizes would expose padding between sections. Two entries put the first payload at 32 +
    // 48 = 80, the second follows directly at 85, and the packet ends at 92.
    const Bytes a(5, 0xaa), b(7, 0xbb);
    ErrorHandler status;
    const Bytes packet = write_viewport_packet(1, 0, 42, {{1, a}, {4, b}}, status);
    EXPECT_EQ(le(packet, 32 + 8, 8), 80u);
    EXPECT_EQ(le(packet, 56 + 8, 8), 85u);
    EXPECT_EQ(le(packet, 24, 8), 92u);
    EXPECT_EQ(packet.size(), 92u);
    EXPECT_EQ(le(packet, 16, 8), 42u);
}

}  // namespace

// Overlay definitions and their string table.

namespace {

using namespace zolt;

// Rebuilds the bit pattern from little-endian bytes and copies it with memcpy, which avoids both
// an unaligned read and the aliasing rules that a pointer cast would break. The atlas, cell-edge
// and resident-cell tests further down read their doubles through it too.
double f64_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    std::uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | b.at(at + i);
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
}

// Little-endian read like le above; the unnamed namespaces of one translation unit are the same
// namespace, so all later tests can call it. Callers pass a width of 4 or 8.
std::uint64_t u_at(const std::vector<std::uint8_t>& b, std::size_t at, int width) {
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | b.at(at + i);
    return v;
}

// Builds one scene that touches each overlay record kind. Coordinates are integers at 100000 per
// micrometre, so 150000 must come out as 1.5. The expected numbers in the tests below are derived
// from these values, so a change here has to be carried into them.
ViewportScene overlay_scene() {
    ViewportScene scene;
    ViewportCellRecord top;
    top.name = "TOP";
    top.geometry_slot = 3;
    // Ranges are a first index and a count: the top cell owns label 0, ports 0 and 1, and
    // connection 0. The child owns nothing.
    top.label_range = {0, 1};
    top.port_range = {0, 2};
    top.connection_range = {0, 1};
    ViewportCellRecord child;
    child.name = "";
    scene.cells = {top, child};
    ViewportLabelRecord label;
    label.cell = 0;
    label.layer = 2;
    // Equal to the name of the top cell, so that the string table has a duplicate to fold into one
    // entry.
    label.text = "TOP";
    label.origin = {150000, -250000};
    label.rotation = 90.0;
    label.scaling = 2.0;
    label.anchor = 5;
    label.x_reflection = true;
    // Eight different bytes, so that a swapped or truncated 64-bit write cannot pass unnoticed.
    label.source_tag = 0x1122334455667788ull;
    scene.labels = {label};
    ViewportPortRecord p0;
    p0.name = "P0";
    p0.kind = 1;
    p0.center = {100000, 200000, -300000};
    p0.input_vector = {0.0, -1.0, 0.5};
    p0.width = 50000;
    p0.bend_radius = 1000000;
    p0.electrical = true;
    p0.inverted = true;
    // The copy keeps the kind and the geometry and changes only the name and the flags. The empty
    // name repeats the child's name, which gives the string table a second duplicate.
    ViewportPortRecord p1 = p0;
    p1.name = "";
    p1.electrical = p1.inverted = false;
    p1.extended = true;
    scene.ports = {p0, p1};
    ViewportConnectionRecord link;
    link.definition_id = 7;
    link.endpoint_names = {"P0", "Q"};
    // Both ends share one centre and their normals are opposite. The equal centres are what sets
    // the word at offset 16 of the connection record.
    link.centers = {ViewportRealPoint{100000.0, 0.0}, ViewportRealPoint{100000.0, 0.0}};
    link.normals = {ViewportRealPoint{1.0, 0.0}, ViewportRealPoint{-1.0, 0.0}};
    scene.connections = {link};
    return scene;
}

TEST(ViewportOverlayPayload, EmptySceneIsHeaderOnly) {
    ViewportScene scene;
    ErrorHandler status;
    const auto payload = viewport_overlay_payload(scene, status);
    ASSERT_EQ(payload.size(), 48u);
    // The words are four record counts, the four record sizes (32, 64, 80 and 96), the number of
    // strings and the number of string bytes. Eight zero bytes bring the header to 48, and the
    // sizes are written even when the counts are zero.
    const std::uint64_t words[] = {0, 0, 0, 0, 32, 64, 80, 96, 0, 0};
    for (int k = 0; k < 10; ++k) EXPECT_EQ(u_at(payload, 4 * k, 4), words[k]) << k;
    EXPECT_EQ(u_at(payload, 40, 8), 0u);
}

TEST(ViewportOverlayPayload, RecordLayoutAndSharedStrings) {
    const ViewportScene scene = overlay_scene();
    ErrorHandler status;
    const auto b = viewport_overlay_payload(scene, status);
    ASSERT_TRUE(status.ok()) << status.message;
    // Strings: "TOP", "", "P0", "Q": the label text and the second port name are shared.
    const std::size_t n = 4, t = 6;
    // Cells, labels, ports and connections follow the header in that order, then 8 bytes of
    // directory per string, then the text: 48 + 64 + 64 + 160 + 96 + 32 + 6 = 470 bytes.
    ASSERT_EQ(b.size(), 48 + 32 * 2 + 64 + 80 * 2 + 96 + 8 * n + t);
    const std::uint64_t header[] = {2, 1, 2, 1, 32, 64, 80, 96, n, t};
    for (int k = 0; k < 10; ++k) EXPECT_EQ(u_at(b, 4 * k, 4), header[k]) << k;

    // The first word is the string index of the name, then come three pairs of first and count for
    // labels, ports and connections, and last the geometry slot. The child sets no slot and must
    // show 0xffffffff there.
    const std::uint64_t top[] = {0, 0, 1, 0, 2, 0, 1, 3};
    const std::uint64_t child[] = {1, 0, 0, 0, 0, 0, 0, 0xffffffffu};
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(u_at(b, 48 + 4 * k, 4), top[k]) << k;
        EXPECT_EQ(u_at(b, 80 + 4 * k, 4), child[k]) << k;
    }
    // The label record starts behind the header and two cell records: 48 + 2 * 32 = 112. Each
    // later start is built on the one before, so a wrong size shifts all the checks after it.
    const std::size_t l = 112;
    EXPECT_EQ(u_at(b, l + 4, 4), 2u);
    EXPECT_EQ(u_at(b, l + 8, 4), 0u);  // text "TOP" shares the cell name
    EXPECT_EQ(u_at(b, l + 12, 4), 1u);
    EXPECT_EQ(f64_at(b, l + 16), 1.5);
    EXPECT_EQ(f64_at(b, l + 24), -2.5);
    EXPECT_EQ(f64_at(b, l + 32), 90.0);
    EXPECT_EQ(f64_at(b, l + 40), 2.0);
    EXPECT_EQ(u_at(b, l + 48, 4), 5u);
    EXPECT_EQ(u_at(b, l + 52, 4), 0u);
    EXPECT_EQ(u_at(b, l + 56, 8), 0x1122334455667788ull);

    const std::size_t p = l + 64;
    EXPECT_EQ(u_at(b, p + 4, 4), 2u);
    EXPECT_EQ(u_at(b, p + 8, 4), 1u);
    EXPECT_EQ(u_at(b, p + 12, 4), 5u);  // electrical | inverted
    EXPECT_EQ(f64_at(b, p + 16), 1.0);
    EXPECT_EQ(f64_at(b, p + 24), 2.0);
    EXPECT_EQ(f64_at(b, p + 32), -3.0);
    // The input vector is a direction and goes out unscaled, -1.0 as -1.0, whereas the centre,
    // width and bend radius are divided by 100000.
    EXPECT_EQ(f64_at(b, p + 48), -1.0);
    EXPECT_EQ(f64_at(b, p + 56), 0.5);
    EXPECT_EQ(f64_at(b, p + 64), 0.5);   // width before bend radius
    EXPECT_EQ(f64_at(b, p + 72), 10.0);
    EXPECT_EQ(u_at(b, p + 80 + 4, 4), 1u);  // empty name shares the child's
    // The second port has only the extended flag and yields 2, while the first yields 5 without
    // it, so the extended flag has a bit of its own.
    EXPECT_EQ(u_at(b, p + 80 + 12, 4), 2u);

    const std::size_t c = p + 160;
    EXPECT_EQ(u_at(b, c + 4, 4), 7u);
    EXPECT_EQ(u_at(b, c + 8, 4), 2u);
    EXPECT_EQ(u_at(b, c + 12, 4), 3u);
    // One marks a connection whose two centres are equal. The twelve bytes behind it are padding
    // and must be zero, so that the doubles start at offset 32.
    EXPECT_EQ(u_at(b, c + 16, 4), 1u);
    for (int k = 20; k < 32; ++k) EXPECT_EQ(b[c + k], 0) << k;
    // The doubles are the first centre, the second centre, the first normal and the second normal,
    // each as x and y. The centres are scaled to micrometres and the normals are not: 100000
    // becomes 1, but -1 stays -1.
    EXPECT_EQ(f64_at(b, c + 32), 1.0);
    EXPECT_EQ(f64_at(b, c + 48), 1.0);
    EXPECT_EQ(f64_at(b, c + 80), -1.0);

    const std::size_t d = c + 96;
    // Each directory entry is an offset into the text and a length. The empty string has length 0
    // at offset 3, so "P0" starts at 3 as well, and "Q" follows at 5.
    const std::uint64_t dir[][2] = {{0, 3}, {3, 0}, {3, 2}, {5, 1}};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(u_at(b, d + 8 * k, 4), dir[k][0]) << k;
        EXPECT_EQ(u_at(b, d + 8 * k + 4, 4), dir[k][1]) << k;
    }
    // The text lies behind four directory entries of 8 bytes and has no terminators; only the
    // lengths in the directory separate the strings.
    EXPECT_EQ(std::string(b.begin() + d + 32, b.end()), "TOPP0Q");
}

TEST(ViewportOverlayPayload, NanCentreIsNeverCoincident) {
    ViewportScene scene = overlay_scene();
    // A NaN compares unequal to itself, so two centres that both hold NaN in y do not count as
    // equal although their x agree. The payload must still be written, with the coincidence word
    // at 0.
    scene.connections[0].centers[0][1] = std::nan("");
    scene.connections[0].centers[1][1] = std::nan("");
    ErrorHandler status;
    const auto b = viewport_overlay_payload(scene, status);
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(u_at(b, 48 + 64 + 64 + 160 + 16, 4), 0u);
}

TEST(ViewportOverlayPayload, TextsThatAreNotUtf8TravelAsPythonDecodesThem) {
    // Each text and the bytes it travels as: Python's bytes.decode("utf-8", "replace"), one
    // U+FFFD for each maximal part that cannot begin a character.
    const std::string r = "\xef\xbf\xbd";
    // A truncated but possible start counts as one part: e2 82 gives one replacement. In ed a0 80
    // the second byte may not follow ed, since that would encode a surrogate, so each of the three
    // bytes is replaced by itself. c0 cannot begin a character at all, which makes c0 af two
    // replacements.
    const struct {
        std::string bytes;
        bool valid;
        std::string shown;
    } cases[] = {
        {"\xc0\xaf", false, r + r},
        {"\xed\xa0\x80", false, r + r + r},
        {"\xf4\x90\x80\x80", false, r + r + r + r},
        {"\xf0\x9f\x98\x80", true, "\xf0\x9f\x98\x80"},
        {"a\xc3", false, "a" + r},
        {"\x80", false, r},
        {"\xe2\x82\xac", true, "\xe2\x82\xac"},
        {"\xe0\x80\x80", false, r + r + r},
        {"\xc3\x28", false, r + "("},
        {"\xf8\x88\x80\x80\x80", false, r + r + r + r + r},
        {"plain", true, "plain"},
        {"\xf4\x8f\xbf\xbf", true, "\xf4\x8f\xbf\xbf"},
        {"\xe2\x82", false, r},
        {"x\xe2\x82y\xf0\x9f", false, "x" + r + "y" + r},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_valid(c.bytes), c.valid) << c.bytes;
        // A new table for each case, so that the text must land at index 0 and the byte total
        // covers it alone.
        ViewportOverlayStringTable table;
        ErrorHandler status;
        EXPECT_TRUE(overlay_string_table_add(table, c.bytes, status)) << c.bytes;
        ASSERT_EQ(table.strings.size(), 1u);
        EXPECT_EQ(table.strings[0], c.shown) << c.bytes;
        // The index is keyed by the bytes as they came in, while strings holds the replaced text.
        // The byte total counts the replaced form: the single byte 80 adds 3.
        EXPECT_EQ(table.index.at(c.bytes), 0u);
        EXPECT_EQ(table.total_bytes, c.shown.size());
        EXPECT_TRUE(status.ok());
    }
}

TEST(ViewportOverlayPayload, FailuresKeepFirstErrorAndGiveEmpty) {
    ViewportScene scene = overlay_scene();
    // A surrogate encoded in UTF-8 is invalid text, but it is replaced rather than refused, so it
    // must neither empty the payload nor set an error.
    scene.labels[0].text = "\xed\xa0\x80";
    ErrorHandler status;
    EXPECT_FALSE(viewport_overlay_payload(scene, status).empty());
    EXPECT_TRUE(status.ok());

    scene = overlay_scene();
    // 2^32 is the first value that does not fit the 32-bit field. The payload comes back empty
    // whether or not an error was set before, but an earlier message must survive.
    scene.connections[0].definition_id = 1ull << 32;
    ErrorHandler earlier;
    earlier.error("first");
    EXPECT_TRUE(viewport_overlay_payload(scene, earlier).empty());
    EXPECT_EQ(earlier.message, "first");
    ErrorHandler fresh;
    EXPECT_TRUE(viewport_overlay_payload(scene, fresh).empty());
    EXPECT_EQ(fresh.message, "Viewport connection definition ID exceeds the packet limit.");

    scene = overlay_scene();
    // The range is refused for its first index although its count is 0, so an empty range has to
    // fit the packet as well.
    scene.cells[1].port_range = {1ull << 32, 0};
    ErrorHandler range;
    EXPECT_TRUE(viewport_overlay_payload(scene, range).empty());
    EXPECT_EQ(range.message, "Viewport overlay cell range exceeds the packet limit.");
}

}  // namespace

// Edges of cells without a resident slot.
namespace {

using namespace zolt;

// Builds scenes for the cell-edge tests. Layer index 0 is red (1, 0) and index 1 is blue (2, 7),
// and cell() appends cells whose ranges point into the shared arrays of the scene. The alphas
// differ from each other so that the run colours can show that alpha is not sent.
struct EdgeSceneBuilder {
    ViewportScene scene;

    EdgeSceneBuilder() {
        ViewportLayerRecord red;
        red.layer = {1, 0};
        red.color = {255, 0, 0, 128};
        ViewportLayerRecord blue;
        blue.layer = {2, 7};
        blue.color = {0x10, 0x20, 0x30, 0xff};
        scene.layers = {red, blue};
    }

    // A cell whose geometries carry the given numbers of edges on the given layers; every edge
    // runs from (k, 0) to (k, 1) micrometres plus the offset.
    std::uint64_t cell(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& layer_edges,
                       std::int64_t slot = -1, double offset_um = 0.0, bool bounds = false) {
        ViewportCellRecord record;
        record.geometry_slot = slot;
        // Taken before the loop appends anything, so the range starts at this cell's first
        // geometry. edge_range below relies on the same order.
        record.geometry_range = {scene.geometries.size(), layer_edges.size()};
        record.bounds_valid = bounds;
        // Filled in even when bounds is false, so a test can tell whether the payload obeys
        // bounds_valid. The centre is (1, 2) micrometres.
        record.bounds = {{0, 0}, {200000, 400000}};
        for (const auto& [layer, count] : layer_edges) {
            ViewportGeometryRecord g;
            // The record is appended only after the loop, so the current cell count is already the
            // index this cell will have, the same one that is returned at the end.
            g.cell = scene.cells.size();
            g.layer = layer;
            g.edge_range = {scene.edges.size(), count};
            for (std::uint64_t k = 0; k < count; ++k) {
                const double x = (static_cast<double>(k) + offset_um) * 100000.0;
                scene.mesh_vertices.push_back({x, 0.0});
                scene.mesh_vertices.push_back({x, 100000.0});
                // Refers to the two vertices just appended, so it has to come after both. Edges do
                // not share vertices here.
                scene.edges.push_back({scene.mesh_vertices.size() - 2, scene.mesh_vertices.size() - 1});
            }
            scene.geometries.push_back(g);
        }
        scene.cells.push_back(record);
        return scene.cells.size() - 1;
    }
};

// Reads an edge payload: a 32-byte header, then 40 bytes per cell, 24 per run and 16 per edge. The
// positions of runs and edges are computed from the counts in the payload's own header, so a test
// should assert those counts before it trusts run() or edge().
struct EdgePayload {
    std::vector<std::uint8_t> bytes;
    std::uint64_t word(std::size_t at) const { return u_at(bytes, at, 4); }
    std::uint64_t cells() const { return word(0); }
    std::uint64_t runs() const { return word(4); }
    std::uint64_t edges() const { return word(8); }
    std::size_t entry(std::size_t k) const { return 32 + 40 * k; }
    std::size_t run(std::size_t k) const { return 32 + 40 * cells() + 24 * k; }
    std::size_t edge(std::size_t k) const { return 32 + 40 * cells() + 24 * runs() + 16 * k; }
    float f32(std::size_t at) const {
        std::uint32_t bits = static_cast<std::uint32_t>(word(at));
        float v;
        std::memcpy(&v, &bits, 4);
        return v;
    }
};

EdgePayload edge_payload(const ViewportScene& scene, ErrorHandler& status) {
    EdgePayload p;
    viewport_asset_payload(p.bytes, scene, status);
    return p;
}

TEST(ViewportCellEdges, HeaderOnlyWhenNothingQualifies) {
    EdgeSceneBuilder b;
    // Slot 0 is a valid slot, so this cell is resident and left out; only a negative slot marks a
    // cell whose edges are sent here.
    b.cell({{0, 3}}, 0);  // resident
    b.cell({});           // no geometry
    ErrorHandler status;
    const EdgePayload p = edge_payload(b.scene, status);
    ASSERT_TRUE(status.ok());
    ASSERT_EQ(p.bytes.size(), 32u);
    // Three counts, the sizes of a cell entry, a run and an edge, and two limits: 65536 edges per
    // cell and 8388608 bytes for the payload. The limit tests below run into both.
    const std::uint64_t words[] = {0, 0, 0, 40, 24, 16, 65536, 8388608};
    for (int k = 0; k < 8; ++k) EXPECT_EQ(p.word(4 * k), words[k]) << k;
}

TEST(ViewportCellEdges, RunsByLayerAndRelativeCoordinates) {
    EdgeSceneBuilder b;
    b.cell({{0, 2}}, 4);                                          // resident, skipped
    // Only neighbouring geometries on one layer merge. The blue geometry without edges does not
    // split the first red run, 1 + 2 = 3, but the blue edge does, so the last red edge gets a run
    // of its own.
    b.cell({{0, 1}, {1, 0}, {0, 2}, {1, 1}, {0, 1}}, -1, 0.0, true);  // runs: red 3, blue 1, red 1
    b.cell({{1, 2}});                                             // invalid bounds: centre (0, 0)
    ErrorHandler status;
    const EdgePayload p = edge_payload(b.scene, status);
    ASSERT_TRUE(status.ok()) << status.message;
    ASSERT_EQ(p.cells(), 2u);
    ASSERT_EQ(p.runs(), 4u);
    ASSERT_EQ(p.edges(), 7u);
    ASSERT_EQ(p.bytes.size(), 32u + 80 + 96 + 112);

    // The first word is the cell's index in the scene, so the skipped cell 0 leaves a gap. The
    // last four are first run, run count, first edge and edge count: cell 2 continues at run 3 and
    // edge 5, where cell 1 ended.
    const std::uint64_t first[] = {1, 1, 0, 3, 0, 5};
    const std::uint64_t second[] = {2, 1, 3, 1, 5, 2};
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(p.word(p.entry(0) + 4 * k), first[k]) << k;
        EXPECT_EQ(p.word(p.entry(1) + 4 * k), second[k]) << k;
    }
    EXPECT_EQ(f64_at(p.bytes, p.entry(0) + 24), 1.0);
    EXPECT_EQ(f64_at(p.bytes, p.entry(0) + 32), 2.0);
    EXPECT_EQ(f64_at(p.bytes, p.entry(1) + 24), 0.0);

    // Layer, datatype, first edge, edge count and colour. The edge index runs through the whole
    // payload and does not restart per cell. The colour is packed with red in the lowest byte and
    // no alpha: 0x10, 0x20, 0x30 becomes 0x302010.
    const std::uint64_t runs[][5] = {{1, 0, 0, 3, 255}, {2, 7, 3, 1, 0x302010}, {1, 0, 4, 1, 255}, {2, 7, 5, 2, 0x302010}};
    for (int r = 0; r < 4; ++r)
        for (int k = 0; k < 5; ++k) EXPECT_EQ(p.word(p.run(r) + 4 * k), runs[r][k]) << r << "," << k;

    // Cell 1's first edge from (0, 0) to (0, 1) about centre (1, 2); its third edge is the second
    // geometry-with-edges' second edge at x = 1.
    EXPECT_EQ(p.f32(p.edge(0)), -1.0f);
    EXPECT_EQ(p.f32(p.edge(0) + 4), -2.0f);
    EXPECT_EQ(p.f32(p.edge(0) + 12), -1.0f);
    EXPECT_EQ(p.f32(p.edge(2)), 0.0f);
    // Cell 2 is absolute.
    EXPECT_EQ(p.f32(p.edge(6)), 1.0f);
    EXPECT_EQ(p.f32(p.edge(6) + 12), 1.0f);
}

TEST(ViewportCellEdges, LimitsLeaveCellsOutSilently) {
    EdgeSceneBuilder b;
    // Exactly at the limit of 65536 edges per cell, so it must be sent. The next cell goes over by
    // one edge and is dropped whole, not cut short.
    b.cell({{0, 65536}});
    b.cell({{0, 65536}, {0, 1}});          // one edge too many
    // 1e40 is above the largest float, about 3.4e38, so the coordinate has no finite
    // single-precision value and the cell is left out.
    b.cell({{0, 1}}, -1, 1e40);  // beyond single precision
    b.cell({{1, 1}});
    ErrorHandler status;
    const EdgePayload p = edge_payload(b.scene, status);
    ASSERT_TRUE(status.ok()) << status.message;
    ASSERT_EQ(p.cells(), 2u);
    EXPECT_EQ(p.word(p.entry(0)), 0u);
    EXPECT_EQ(p.word(p.entry(0) + 20), 65536u);
    EXPECT_EQ(p.word(p.entry(1)), 3u);
    // The last cell's edges start at 65536, directly behind the first cell's, so the two cells
    // left out take up no edge space.
    EXPECT_EQ(p.word(p.entry(1) + 16), 65536u);
}

TEST(ViewportCellEdges, OversizedCellSkippedLaterCellSent) {
    EdgeSceneBuilder b;
    // An edge takes 16 bytes, so each cell needs 1048576. Eight of them would fill the 8388608
    // bytes with edges alone and leave no room for the header, the entries and the runs.
    for (int k = 0; k < 8; ++k) b.cell({{0, 65536}});  // 8 x 1 MiB of edges: the eighth no longer fits
    b.cell({{1, 2}});
    ErrorHandler status;
    const EdgePayload p = edge_payload(b.scene, status);
    ASSERT_TRUE(status.ok());
    ASSERT_EQ(p.cells(), 8u);
    EXPECT_EQ(p.word(p.entry(6)), 6u);
    // Entry 7 is cell 8: running out of bytes skips only the cell that does not fit, and the scan
    // goes on to smaller ones. The geometry budget in the next test ends the scan instead.
    EXPECT_EQ(p.word(p.entry(7)), 8u);
    EXPECT_LE(p.bytes.size(), 8388608u);
}

TEST(ViewportCellEdges, GeometryBudgetStopsTheScan) {
    EdgeSceneBuilder b;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> many(65536, {0, 0});
    // Only the last of the 65536 geometries has an edge, so a cell counts as sent only if its
    // whole range was read. Sixteen such cells make 1048576 geometries, the whole budget.
    many.back() = {0, 1};
    for (int k = 0; k < 16; ++k) b.cell(many);  // exactly the budget
    b.cell(std::vector<std::pair<std::uint64_t, std::uint64_t>>(65537, {0, 1}));  // never considered
    b.cell({{1, 1}});  // past the budget: not examined
    ErrorHandler status;
    const EdgePayload p = edge_payload(b.scene, status);
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(p.cells(), 16u);

    EdgeSceneBuilder c;
    for (int k = 0; k < 16; ++k) c.cell(many);
    // This drops the only geometry with an edge from the sixteenth cell, so that cell has nothing
    // to send and 15 remain. It must happen before the next cell() call, while back() is still
    // that cell. One geometry of budget is left, too little for the cell with two.
    c.scene.cells.back().geometry_range.count -= 1;  // one geometry short of the budget
    c.cell({{1, 1}, {1, 1}});
    c.cell({{1, 1}});
    ErrorHandler again;
    const EdgePayload q = edge_payload(c.scene, again);
    EXPECT_EQ(q.cells(), 15u);  // the two-geometry cell stops the scan before the small one
}

TEST(ViewportCellEdges, LayerErrorsFailThePayload) {
    const struct {
        // Index 5 is past the two layers of the builder. 2147483648 is 2^31, one more than the
        // largest datatype accepted.
        std::uint64_t layer;
        std::uint32_t datatype;
        const char* message;
    } cases[] = {
        {5, 0, "Viewport nonresident edge layer index exceeds the packet limit."},
        {0, 2147483648u, "Viewport nonresident edge layer exceeds the packet limit."},
    };
    for (const auto& c : cases) {
        EdgeSceneBuilder b;
        // A valid cell comes first to show that a layer error discards the whole payload, unlike
        // the limits above, which drop single cells and report nothing.
        b.cell({{1, 1}});
        b.cell({{c.layer, 1}});
        b.scene.layers[0].layer[1] = c.datatype;
        ErrorHandler status;
        const EdgePayload p = edge_payload(b.scene, status);
        EXPECT_TRUE(p.bytes.empty());
        EXPECT_EQ(status.level, 2);
        EXPECT_EQ(status.message, c.message);
    }
}

}  // namespace

// Atlas recipes and the atlas section.
namespace {

using namespace zolt;

// cells[i] lists the children that cell i places, one placement each.
ViewportScene placement_scene(const std::vector<std::vector<std::uint64_t>>& children, std::uint64_t top = 0) {
    // Builds a scene from child lists. Placements are stored cell after cell in list order, so
    // their indices can be counted off: with {{1, 2}, {2, 2}}, cell 1 owns placements 2 and 3.
    // Tests that edit scene.placements depend on this.
    ViewportScene scene;
    scene.top_cell = top;
    for (const auto& list : children) {
        ViewportCellRecord cell;
        cell.name = "C" + std::to_string(scene.cells.size());
        cell.placement_range = {scene.placements.size(), list.size()};
        for (std::uint64_t child : list) {
            ViewportPlacementRecord p;
            p.parent_cell = scene.cells.size();
            p.child_cell = child;
            scene.placements.push_back(p);
        }
        scene.cells.push_back(cell);
    }
    return scene;
}

// Collects the recipe flags for comparison and checks along the way that proxy_allowed agrees with
// is_recipe in each cell.
std::vector<bool> recipes(const AtlasRecipePlan& plan) {
    std::vector<bool> out;
    for (const auto& c : plan.cells) {
        EXPECT_EQ(c.is_recipe, c.proxy_allowed);
        out.push_back(c.is_recipe);
    }
    return out;
}

TEST(AtlasRecipePlan, RecipesAreClosedDownwardsAndAvoidCycles) {
    // A top cell is a recipe only when it places nothing, as the second and third cases show.
    // Elsewhere a cell fails if it lies on a cycle or places a cell that fails: in the fifth case
    // cell 3 is on no cycle but places cell 1, which is. The last case is a ring, 1 to 3 to 2 to
    // 1.
    const struct {
        const char* name;
        std::vector<std::vector<std::uint64_t>> children;
        std::uint64_t top;
        std::vector<bool> expected;
    } cases[] = {
        {"empty", {}, 0, {}},
        {"lone top", {{}}, 0, {true}},
        {"top with children", {{1, 2}, {2, 2, 2}, {}}, 0, {false, true, true}},
        {"self placement", {{}, {1}}, 0, {true, false}},
        {"mutual cycle and a parent of it", {{}, {2}, {1}, {1}}, 0, {true, false, false, false}},
        {"parent of a non-recipe", {{}, {3}, {1}, {2}}, 0, {true, false, false, false}},
    };
    for (const auto& c : cases) {
        const ViewportScene scene = placement_scene(c.children, c.top);
        const AtlasRecipePlan plan = atlas_recipe_plan(scene);
        EXPECT_EQ(recipes(plan), c.expected) << c.name;
    }
}

TEST(AtlasRecipePlan, RunsAndPlacementLimits) {
    // Cell 1 places 4096 leaves, cell 2 places 4097, cell 3 places cell 2.
    ViewportScene scene = placement_scene({{1}, std::vector<std::uint64_t>(4096, 4),
                                           std::vector<std::uint64_t>(4097, 4), {2}, {}});
    // 4096 placements are the most a recipe may have, so cell 2 with 4097 fails, and cell 3 fails
    // with it because it places cell 2. The leaf in cell 4 stays a recipe.
    const AtlasRecipePlan plan = atlas_recipe_plan(scene);
    EXPECT_EQ(recipes(plan), (std::vector<bool>{false, true, false, false, true}));
    ASSERT_EQ(plan.placements.size(), 4096u);
    // The plan lists scene placement indices. Placement 0 belongs to the top cell, which is no
    // recipe, so the list runs from 1 to 4096.
    EXPECT_EQ(plan.placements.front(), 1u);
    EXPECT_EQ(plan.placements.back(), 4096u);
    // recipe_first is the length of the list when the cell's turn comes. Refused cells add
    // nothing, so it stays at 4096 after cell 1.
    const std::uint64_t firsts[] = {0, 0, 4096, 4096, 4096};
    const std::uint64_t counts[] = {0, 4096, 0, 0, 0};
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(plan.cells[k].recipe_first, firsts[k]) << k;
        EXPECT_EQ(plan.cells[k].recipe_count, counts[k]) << k;
    }
}

TEST(AtlasRecipePlan, PlacementBudgetServesFirstComeFirst) {
    // Sixteen cells of 4096 placements use the budget; a seventeenth with placements is refused.
    std::vector<std::vector<std::uint64_t>> children = {{}};
    // Each of the cells 1 to 17 places the leaf, cell 18, 4096 times, which is allowed for one
    // cell. The total gives out after sixteen: 16 * 4096 = 65536.
    for (int k = 0; k < 17; ++k) children.push_back(std::vector<std::uint64_t>(4096, 18));
    children.push_back({});
    const ViewportScene scene = placement_scene(children, 0);
    const AtlasRecipePlan plan = atlas_recipe_plan(scene);
    for (int k = 1; k <= 16; ++k) EXPECT_TRUE(plan.cells[k].is_recipe) << k;
    EXPECT_FALSE(plan.cells[17].is_recipe);
    // The leaf comes after the budget is spent but places nothing, so it needs none of it and
    // remains a recipe.
    EXPECT_TRUE(plan.cells[18].is_recipe);
    EXPECT_EQ(plan.placements.size(), 65536u);
}

TEST(AtlasRecipePlan, DeepChainNeedsNoRecursion) {
    std::vector<std::vector<std::uint64_t>> children;
    const std::uint64_t depth = 60000;
    // Cell k places cell k + 1, so whether cell 1 is a recipe depends on nearly 60000 cells below
    // it. One stack frame per level could overflow the stack. Cell 0 is refused only because it is
    // a top cell with a child.
    for (std::uint64_t k = 0; k + 1 < depth; ++k) children.push_back({k + 1});
    children.push_back({});
    const ViewportScene scene = placement_scene(children, 0);
    const AtlasRecipePlan plan = atlas_recipe_plan(scene);
    EXPECT_FALSE(plan.cells[0].is_recipe);
    EXPECT_TRUE(plan.cells[1].is_recipe);
    EXPECT_TRUE(plan.cells[depth - 1].is_recipe);
}

std::uint64_t atlas_word(const std::vector<std::uint8_t>& b, std::size_t at) { return u_at(b, at, 4); }

TEST(ViewportAtlasPayload, HeaderCellsAndPlacementEntries) {
    ViewportScene scene = placement_scene({{1, 2}, {2, 2}, {}});
    scene.top_cell = 0;
    scene.layers.resize(1);
    scene.layers[0].layer = {3, 4};
    ViewportGeometryRecord g;
    g.cell = 2;
    g.bounds = {{0, 0}, {100000, 100000}};
    scene.geometries = {g};
    scene.cells[2].geometry_range = {0, 1};
    scene.cells[2].bounds_valid = true;
    scene.cells[2].bounds = {{-100000, 0}, {250000, 50000}};
    scene.cells[2].geometry_slot = 7;
    // Cell 1's placements: an explicit list of two, reflected and magnified; a regular array.
    ViewportPlacementRecord& explicit_placement = scene.placements[2];
    // These are the third and fourth placements of the scene, since the top cell owns the first
    // two. The top cell is no recipe, so only these two reach the payload, as its entries 0 and 1.
    explicit_placement.repetition_kind = 1;
    explicit_placement.origin = {100000, -200000};
    explicit_placement.scaling = 2.0;
    explicit_placement.x_reflection = true;
    explicit_placement.point_range = {0, 2};
    scene.repetition_points = {{50000, 0}, {0, -300000}};
    ViewportPlacementRecord& array = scene.placements[3];
    array.scaling = 2.0;
    array.columns = 3;
    array.rows = 2;
    array.displacement = {300000.0, 0.0};
    array.column_step = {100000.0, 0.0};
    array.row_step = {0.0, 200000.0};

    ErrorHandler status;
    std::vector<std::uint8_t> b;
    viewport_atlas_payload(b, scene, status);
    ASSERT_TRUE(status.ok()) << status.message;
    // The header takes 40 bytes, three cells 72 each, two placements 112 each and two points 16
    // each, 512 in all.
    ASSERT_EQ(b.size(), 40u + 72 * 3 + 112 * 2 + 16 * 2);
    const std::uint64_t header[] = {3, 2, 2, 72, 112, 16, 4096, 65536, 4096, 65536};
    for (int k = 0; k < 10; ++k) EXPECT_EQ(atlas_word(b, 4 * k), header[k]) << k;

    // Cell records start at 40 and are 72 bytes apart. The placements follow at 40 + 3 * 72 = 256
    // and 368, and the points at 480.
    const std::size_t top = 40, mid = 112, leaf = 184;
    // The top cell has neither a slot nor geometry, so slot and layer both read 0xffffffff. The
    // leaf shows real values in the same places: slot 7 and layer (3, 4).
    EXPECT_EQ(atlas_word(b, top + 32), 0xffffffffu);
    EXPECT_EQ(atlas_word(b, top + 36), 0xffffffffu);
    EXPECT_EQ(atlas_word(b, top + 44), 0u);
    EXPECT_EQ(atlas_word(b, top + 48), 0u);
    // 16 is the recipe bit: this cell and the leaf have it, and the top cell does not.
    EXPECT_EQ(atlas_word(b, mid + 44), 16u);
    EXPECT_EQ(atlas_word(b, mid + 48), 0u);
    EXPECT_EQ(atlas_word(b, mid + 52), 2u);
    EXPECT_EQ(f64_at(b, leaf), -1.0);
    EXPECT_EQ(f64_at(b, leaf + 16), 2.5);
    EXPECT_EQ(atlas_word(b, leaf + 32), 7u);
    EXPECT_EQ(atlas_word(b, leaf + 36), 3u);
    EXPECT_EQ(atlas_word(b, leaf + 40), 4u);
    EXPECT_EQ(atlas_word(b, leaf + 44), 1u | 2u | 4u | 16u);
    // The leaf's list of placements is empty, but its first index still counts the two entries of
    // the cell before it.
    EXPECT_EQ(atlas_word(b, leaf + 48), 2u);
    EXPECT_EQ(u_at(b, leaf + 56, 8), 1u);
    EXPECT_EQ(atlas_word(b, leaf + 68), 0u);

    const std::size_t p0 = 256, p1 = 368;
    // The words are child, repetition kind, a state that is 1 when the placement is sent in full,
    // first point, points sent, points in the scene, columns and rows. The array has no points, so
    // its first point is just the running total, 2.
    const std::uint64_t words0[] = {2, 1, 1, 0, 2, 2, 1, 1};
    const std::uint64_t words1[] = {2, 0, 1, 2, 0, 0, 3, 2};
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(atlas_word(b, p0 + 4 * k), words0[k]) << k;
        EXPECT_EQ(atlas_word(b, p1 + 4 * k), words1[k]) << k;
    }
    // Four matrix entries, then the offset. Reflection turns the fourth entry from 2 to -2, and
    // the origin (100000, -200000) becomes (1, -2).
    const double reflected[] = {2.0, 0.0, 0.0, -2.0, 1.0, -2.0};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(f64_at(b, p0 + 32 + 8 * k), reflected[k]) << k;
    // For the array the offset comes from the displacement, 300000 as 3, followed by the column
    // step and the row step in micrometres.
    const double plain[] = {2.0, 0.0, -0.0, 2.0, 3.0, 0.0, 1.0, 0.0, 0.0, 2.0};
    for (int k = 0; k < 10; ++k) EXPECT_EQ(f64_at(b, p1 + 32 + 8 * k), plain[k]) << k;
    // -0.0 equals 0.0 in the comparison above, so the sign of the third matrix entry has to be
    // checked on its own.
    EXPECT_TRUE(std::signbit(f64_at(b, p1 + 48)));
    EXPECT_EQ(f64_at(b, 480), 0.5);
    EXPECT_EQ(f64_at(b, 488), 0.0);
    EXPECT_EQ(f64_at(b, 504), -3.0);
}

TEST(ViewportAtlasPayload, DisplacementBudgetJudgesEachPlacement) {
    // Leaf cell 1; cell 2 places it 18 times with explicit lists of 4000 (x16), 2000 and 1000;
    // cell 3 places it once with 4097.
    const std::uint64_t sizes[] = {4000, 4000, 4000, 4000, 4000, 4000, 4000, 4000, 4000,
                                   4000, 4000, 4000, 4000, 4000, 4000, 4000, 2000, 1000};
    ViewportScene scene = placement_scene({{}, {}, std::vector<std::uint64_t>(18, 1), {1}}, 0);
    // Each list starts where the points stand before the resize, so the range has to be set first.
    for (int k = 0; k < 18; ++k) {
        scene.placements[k].repetition_kind = 1;
        scene.placements[k].point_range = {scene.repetition_points.size(), sizes[k]};
        scene.repetition_points.resize(scene.repetition_points.size() + sizes[k], ViewportIntPoint{100000, 0});
    }
    scene.placements[18].repetition_kind = 1;
    // Reuses the points already there instead of adding more; ranges may overlap, and each
    // placement is counted by its own length.
    scene.placements[18].point_range = {0, 4097};
    ErrorHandler status;
    std::vector<std::uint8_t> b;
    viewport_atlas_payload(b, scene, status);
    ASSERT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(atlas_word(b, 4), 19u);
    // The sixteen lists of 4000 make 64000. The next 2000 would pass 65536 and are refused, but
    // the 1000 after them still fit, which gives 65000. The final 4097 would pass the total again.
    EXPECT_EQ(atlas_word(b, 8), 65000u);
    ASSERT_EQ(b.size(), 40u + 72 * 4 + 112 * 19 + 16 * 65000);
    auto entry = [](int k) { return 40 + 72 * 4 + 112 * k; };
    // State 2 marks a placement whose points are not sent. It still records where they would have
    // started, 64000, and how many the scene has, 2000, with a sent count of 0. The entry after it
    // starts at the same 64000.
    EXPECT_EQ(atlas_word(b, entry(16) + 8), 2u);
    EXPECT_EQ(atlas_word(b, entry(16) + 12), 64000u);
    EXPECT_EQ(atlas_word(b, entry(16) + 16), 0u);
    EXPECT_EQ(atlas_word(b, entry(16) + 20), 2000u);
    EXPECT_EQ(atlas_word(b, entry(17) + 8), 1u);
    EXPECT_EQ(atlas_word(b, entry(17) + 12), 64000u);
    EXPECT_EQ(atlas_word(b, entry(17) + 16), 1000u);
    EXPECT_EQ(atlas_word(b, entry(18) + 8), 2u);
    EXPECT_EQ(atlas_word(b, entry(18) + 20), 4097u);
    // Entry 19 would lie one past the last placement, which is where the points begin; the first
    // one is 100000 units, 1 micrometre.
    EXPECT_EQ(f64_at(b, entry(19)), 1.0);
}

TEST(ViewportAtlasPayload, Failures) {
    ViewportScene scene = placement_scene({{1}, {}});
    // 4294967295 is 0xffffffff, the value that stands for no slot. It fits 32 bits but must be
    // refused, or the cell would read as having none.
    scene.cells[1].geometry_slot = 4294967295ll;
    ErrorHandler status;
    // Filled beforehand to show that a failure clears the output instead of leaving old bytes in
    // it.
    std::vector<std::uint8_t> b = {1, 2, 3};
    viewport_atlas_payload(b, scene, status);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(status.message, "Viewport atlas cell range exceeds the packet limit.");

    ViewportScene empty;
    ErrorHandler fine;
    viewport_atlas_payload(b, empty, fine);
    EXPECT_EQ(b.size(), 40u);
    EXPECT_EQ(atlas_word(b, 0), 0u);
    EXPECT_EQ(atlas_word(b, 12), 72u);

    // Origin plus displacement beyond 64 bits: an empty result without a message.
    ViewportScene far = placement_scene({{}, {2}, {}});
    far.placements[0].repetition_kind = 1;
    // The largest 64-bit integer plus the displacement of 1 overflows, so the sum has no valid
    // coordinate.
    far.placements[0].origin = {std::numeric_limits<std::int64_t>::max(), 0};
    far.placements[0].point_range = {0, 1};
    far.repetition_points = {{1, 0}};
    ErrorHandler quiet;
    viewport_atlas_payload(b, far, quiet);
    EXPECT_TRUE(b.empty());
    EXPECT_TRUE(quiet.ok());
}

}  // namespace

// Resident-cell geometry of the assets packet.
namespace {

using namespace zolt;

// One resident cell whose geometries are single triangles (one edge each) on the given layers.
ViewportScene resident_scene(const std::vector<std::uint64_t>& layers, bool bounds_valid) {
    // The red channel is 51 * k, so each of the six layers can be told apart by its colour: layer
    // 3 gives 153. All geometries use the same three vertices, and their bounds have the centre
    // (2.5, 4.5) micrometres.
    ViewportScene scene;
    for (std::uint32_t k = 0; k < 6; ++k) {
        ViewportLayerRecord layer;
        layer.layer = {k, 0};
        layer.color = {static_cast<std::uint8_t>(51 * k), 0, 255, 9};
        scene.layers.push_back(layer);
    }
    scene.mesh_vertices = {{200000.0, 400000.0}, {300000.0, 400000.0}, {200000.0, 500000.0}};
    ViewportCellRecord cell;
    cell.geometry_slot = 0;
    cell.bounds_valid = bounds_valid;
    cell.bounds = {{200000, 400000}, {300000, 500000}};
    cell.geometry_range = {0, layers.size()};
    for (std::uint64_t layer : layers) {
        ViewportGeometryRecord g;
        g.layer = layer;
        g.triangle_range = {scene.triangles.size(), 1};
        g.edge_range = {scene.edges.size(), 1};
        scene.triangles.push_back({0, 1, 2});
        scene.edges.push_back({1, 2});
        scene.geometries.push_back(g);
    }
    scene.cells = {cell};
    return scene;
}

TEST(ViewportAssets, ResidentSectionLayout) {
    const ViewportScene scene = resident_scene({3, 3, 5, 3}, true);
    ErrorHandler status;
    const auto b = viewport_resident_cell_payload(scene, status);
    ASSERT_TRUE(status.ok()) << status.message;
    // One slot, four triangles of three corners, four edges of two ends, and three runs. A vertex
    // takes 8 bytes of position and 12 of colour. The 68 bytes per slot are a 60-byte record and
    // the two run counts behind the vertices, so the total is 16 + 68 + 400 + 48 = 532.
    const std::uint64_t s = 1, a = 12, e = 8, r = 3;
    ASSERT_EQ(b.size(), 16 + 68 * s + 20 * (a + e) + 16 * r);
    EXPECT_EQ(u_at(b, 0, 4), 1u);
    EXPECT_EQ(u_at(b, 4, 4), a);
    EXPECT_EQ(u_at(b, 8, 4), e);
    EXPECT_EQ(u_at(b, 16, 4), a);
    EXPECT_EQ(u_at(b, 24, 4), e);
    EXPECT_EQ(f64_at(b, 28), 2.5);
    EXPECT_EQ(f64_at(b, 36), 4.5);
    auto f32 = [&](std::size_t at) {
        const std::uint32_t bits = static_cast<std::uint32_t>(u_at(b, at, 4));
        float v;
        std::memcpy(&v, &bits, 4);
        return v;
    };
    // The bounds are stored relative to the centre: 2 - 2.5 = -0.5 for the lowest x and 5 - 4.5 =
    // 0.5 for the highest y.
    EXPECT_EQ(f32(44), -0.5f);
    EXPECT_EQ(f32(56), 0.5f);
    EXPECT_EQ(u_at(b, 60, 4), 0x3f000000u);
    EXPECT_EQ(f32(64), 153.0f / 255.0f);  // slot colour: the first run's layer (3)
    EXPECT_EQ(f32(72), 1.0f);
    const std::size_t positions = 76;
    EXPECT_EQ(f32(positions), -0.5f);
    EXPECT_EQ(f32(positions + 4), -0.5f);
    const std::size_t colours = positions + 8 * a;
    // Triangle corners are written out three per triangle, so record 6 is the first corner of the
    // third geometry. Layer 5 has red 51 * 5 = 255.
    EXPECT_EQ(f32(colours + 12 * 6), 255.0f / 255.0f);  // third record is on layer 5
    const std::size_t edge_positions = colours + 12 * a;
    // The edge goes from vertex 1 to vertex 2, and vertex 1 at x = 3 lies 0.5 to the right of the
    // centre.
    EXPECT_EQ(f32(edge_positions), 0.5f);
    const std::size_t runs = edge_positions + 20 * e;
    EXPECT_EQ(u_at(b, runs, 4), r);
    EXPECT_EQ(u_at(b, runs + 4, 4), r);
    // The last two words count triangle corners and edge ends: two geometries on layer 3 give 2 *
    // 3 = 6 and 2 * 2 = 4. The later geometry on layer 3 is not joined to them because layer 5
    // lies between. The counts add up to the 12 and 8 above.
    const std::uint64_t expected[][4] = {{3, 0, 6, 4}, {5, 0, 3, 2}, {3, 0, 3, 2}};
    for (int k = 0; k < 3; ++k)
        for (int w = 0; w < 4; ++w) EXPECT_EQ(u_at(b, runs + 8 + 16 * k + 4 * w, 4), expected[k][w]) << k;
}

TEST(ViewportAssets, InvalidBoundsGiveAbsolutePositions) {
    const ViewportScene scene = resident_scene({1}, false);
    ErrorHandler status;
    const auto b = viewport_resident_cell_payload(scene, status);
    ASSERT_FALSE(b.empty());
    // The scene does carry bounds, but bounds_valid is false, so the centre and the four relative
    // bounds are zero and the vertices keep their absolute positions: the second one has x = 3.
    EXPECT_EQ(f64_at(b, 28), 0.0);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(u_at(b, 44 + 4 * k, 4), 0u);
    std::uint32_t bits = static_cast<std::uint32_t>(u_at(b, 76 + 8 * 1, 4));
    float x;
    std::memcpy(&x, &bits, 4);
    EXPECT_EQ(x, 3.0f);
}

TEST(ViewportAssets, PacketFailures) {
    ViewportScene datatype = resident_scene({2}, true);
    // The datatype limit holds for the layer table of the packet too, with a message of its own.
    datatype.layers[2].layer[1] = 2147483648u;
    ErrorHandler status;
    EXPECT_TRUE(viewport_assets_packet(datatype, 0, status).empty());
    EXPECT_EQ(status.message, "Viewport layer exceeds the packet limit.");

    // An in-memory scene naming a layer beyond the table answers nothing, without a message.
    ViewportScene missing = resident_scene({9}, true);
    ErrorHandler quiet;
    EXPECT_TRUE(viewport_assets_packet(missing, 0, quiet).empty());
    EXPECT_TRUE(quiet.ok());

    ViewportScene fine = resident_scene({1, 2}, true);
    ErrorHandler ok;
    const auto packet = viewport_assets_packet(fine, 7, ok);
    ASSERT_TRUE(ok.ok()) << ok.message;
    // The second argument of viewport_assets_packet passes unchanged into the 64-bit field at byte
    // 16. The section table then lists the ids in ascending order, although this scene has no
    // placements or labels.
    EXPECT_EQ(u_at(packet, 16, 8), 7u);
    EXPECT_EQ(u_at(packet, 12, 4), 4u);
    const std::uint64_t ids[] = {1, 4, 6, 10};
    for (int k = 0; k < 4; ++k) EXPECT_EQ(u_at(packet, 32 + 24 * k, 4), ids[k]);
}

}  // namespace

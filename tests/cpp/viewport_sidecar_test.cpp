// Scene sidecar files: written from a builder's staging files or a scene in memory, read back as
// a file-backed scene that must answer every accessor as the scene it was made from, and
// rejected (or turned invalid) when damaged.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <fstream>
#include <thread>
#include <vector>

#include "core/geometry/polygon.h"
#include "core/geometry/rectangle.h"
#include "core/hierarchy/component.h"
#include "core/hierarchy/reference.h"
#include "viewport/viewport_builder.h"
#include "viewport/viewport_digest_writer.h"
#include "viewport/viewport_from_component.h"
#include "viewport/viewport_sidecar.h"
#include "viewport/viewport_sidecar_format.h"

namespace {

using namespace zolt;
namespace fs = std::filesystem;

// Callers pass a positive denominator; no check or reduction happens here. feed() uses 100 over 1
// as the builder's scale.
layout::Rational ratio(long n, long d) {
    layout::Rational r;
    r.numerator = n;
    r.denominator = d;
    return r;
}

// Gives a test a folder of its own and removes it with its contents when the test ends, failed
// assertions included. Several tests count the folder's entries, so nothing else may be put there
// without adjusting those counts.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp overwrites the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char name[] = "/tmp/viewport_sidecar_XXXXXX";
        path = mkdtemp(name);
    }
    ~TempDir() {
        // The error_code overload reports a failed removal through this variable; the throwing
        // overload would end the process if it threw from a destructor.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    std::string file(const std::string& name) const { return (path / name).string(); }
};

// Stands for the layout file a sidecar belongs to. Writer and reader must be given equal values,
// so tests share this constant and copy it before changing a field.
const ViewportSourceIdentity identity{"/layouts/chip.gds", 1234, 5678};

// A small hierarchy through the builder's events: implicit rectangles, a triangle, an L shape, a
// circle and a path on two layers, labels, a plain placement, a 3 x 2 array, an explicit list, a
// cell that only places others and a repeated shape (which goes to an internal cell).
void feed(ViewportSceneBuilder& builder, ErrorHandler& error) {
    EXPECT_TRUE(builder.set_scale(ratio(100, 1)));
    // Cells get their indexes in the order they are begun: TOP 0, LEAF 1, HUB 2. Later tests
    // address cells by these numbers, for instance block.cell(1) for LEAF, so a new cell has to be
    // begun after these three.
    const std::uint64_t top = builder.begin_cell("TOP");
    const std::uint64_t leaf = builder.begin_cell("LEAF");
    const std::uint64_t hub = builder.begin_cell("HUB");
    const auto once = layout::single_repetition();
    std::vector<IntVector> square = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
    EXPECT_TRUE(builder.add_polygon(leaf, false, {1, 0}, square, once, nullptr, 11));
    std::vector<IntVector> triangle = {{20, 0}, {30, 0}, {20, 10}};
    EXPECT_TRUE(builder.add_polygon(leaf, false, {2, 0}, triangle, once, nullptr, 12));
    std::vector<IntVector> ell = {{0, 20}, {30, 20}, {30, 30}, {10, 30}, {10, 50}, {0, 50}};
    EXPECT_TRUE(builder.add_polygon(leaf, false, {1, 0}, ell, once, nullptr, 13));
    EXPECT_TRUE(builder.add_circle(leaf, {2, 0}, 60, 60, 8, once, nullptr, 14));
    std::vector<IntVector> path = {{0, 80}, {40, 80}, {40, 120}};
    EXPECT_TRUE(builder.add_path(leaf, {1, 0}, path, 4, false, 0, 0, 0, once, nullptr, 15));
    // A 20 by 10 rectangle listed the opposite way round from the square above. Its bounds alone
    // would not tell the two directions apart, so this shape makes the corner order part of what
    // must survive the round trip.
    std::vector<IntVector> clockwise = {{50, 0}, {50, 10}, {70, 10}, {70, 0}};
    EXPECT_TRUE(builder.add_polygon(leaf, false, {1, 0}, clockwise, once, nullptr, 16));
    std::vector<IntVector> at = {{5, 5}};
    EXPECT_TRUE(builder.add_label(leaf, {3, 0}, at, "pin", 5, 90.0, 2.0, true, once, nullptr, 17));
    std::vector<IntVector> big = {{-100, -100}, {200, -100}, {200, 300}, {-100, 300}};
    EXPECT_TRUE(builder.add_polygon(top, false, {2, 0}, big, once, nullptr, 18));

    // Placements name their child by string, while the parent is given by index. A failure prints
    // the builder's message, because an expectation inside the lambda could not say which
    // placement was refused.
    auto place = [&](std::uint64_t parent, const std::string& target, long x, long y,
                     const layout::Repetition& repetition, double rotation, bool reflect) {
        layout::Placement p;
        p.cell = parent;
        p.target = target;
        p.origin = {x, y};
        p.repetition = repetition;
        p.rotation = rotation;
        p.x_reflection = reflect;
        EXPECT_TRUE(builder.add_placement(p)) << error.message;
    };
    // This is placement 0, and its parent is TOP. Tests that edit the first placement record, such
    // as the cycle test, depend on it staying first.
    place(top, "LEAF", 1000, 0, once, 90.0, true);
    // Six copies of HUB, with the far one at (1000, 2400): two column steps of 500 from x 0 and
    // one row step of 400 from y 2000. Each HUB places LEAF three times, so LEAF occurs 6 x 3 + 1
    // = 19 times under TOP.
    layout::Repetition array;
    array.kind = layout::Repetition::Grid;
    array.columns = 3;
    array.rows = 2;
    array.column_step = {500, 0};
    array.row_step = {0, 400};
    place(top, "HUB", 0, 2000, array, 0.0, false);
    layout::Repetition list;
    list.kind = layout::Repetition::Explicit;
    list.displacements = {{0, 0}, {300, 10}, {-40, 700}};
    place(hub, "LEAF", 0, 0, list, 0.0, false);
    // Four copies of one 5 by 5 dot, at x 0, 25, 50 and 75. The row step can be zero because there
    // is a single row. The repetition is what makes the builder add a fourth cell.
    layout::Repetition many;
    many.kind = layout::Repetition::Grid;
    many.columns = 4;
    many.rows = 1;
    many.column_step = {25, 0};
    many.row_step = {0, 0};
    std::vector<IntVector> dot = {{0, -50}, {5, -50}, {5, -45}, {0, -45}};
    EXPECT_TRUE(builder.add_polygon(top, false, {1, 0}, dot, many, nullptr, 19));
}

// A small hierarchy through the builder's events, finished twice: once with the geometry read
// back into memory (`scene`) and once left staged for the sidecar writer (`staged`). It has
// implicit rectangles, a triangle, an L shape, a circle and a path on two layers, a label, a
// plain placement, a 3 x 2 array, an explicit list, a cell that only places others and a
// repeated shape (which goes to an internal cell).
struct BuiltScene {
    // Members are initialised in declaration order, so the handlers must stay above the builders
    // that are constructed with them. There are two so that a failure of one builder is not
    // reported as the other's.
    ErrorHandler error, staged_error;
    ViewportSceneBuilder builder{nullptr, std::nullopt, error};
    ViewportSceneBuilder staging_builder{nullptr, std::nullopt, staged_error};
    // The staged scene carries no geometry of its own; the writer gets that through
    // staging_builder. Keeping both in one struct makes them live equally long.
    std::shared_ptr<ViewportScene> scene, staged;

    BuiltScene() {
        feed(builder, error);
        feed(staging_builder, staged_error);
        scene = builder.finish_scene(true);
        EXPECT_TRUE(scene) << error.message;
        staged = staging_builder.finish_scene(false);
        EXPECT_TRUE(staged) << staged_error.message;
    }
};

// A failed expectation is reported at the lines below whoever the caller is, so `what` names the
// table whose range differs.
void expect_same_range(const ViewportRecordRange& a, const ViewportRecordRange& b, const char* what) {
    EXPECT_EQ(a.first, b.first) << what;
    EXPECT_EQ(a.count, b.count) << what;
}

// Every accessor of the file-backed scene answers as the scene in memory.
void expect_same_scene(const ViewportScene& memory, const ViewportScene& file) {
    // A fatal assertion leaves this helper and not the test that called it, so the caller carries
    // on with its own checks.
    ASSERT_TRUE(file.validation);
    EXPECT_EQ(file.top_cell, memory.top_cell);
    EXPECT_EQ(file.instance_count, memory.instance_count);
    EXPECT_EQ(file.hierarchy_depth, memory.hierarchy_depth);
    // The loops run to the size of the scene in memory and index both scenes. Without this fatal
    // check, a file-backed scene with fewer rows would be read past its end; the same holds for
    // the count checks below.
    ASSERT_EQ(file.cells.size(), memory.cells.size());
    for (std::size_t c = 0; c < memory.cells.size(); ++c) {
        const ViewportCellRecord &a = memory.cells[c], &b = file.cells[c];
        EXPECT_EQ(a.name, b.name);
        EXPECT_EQ(a.bounds, b.bounds);
        EXPECT_EQ(a.bounds_valid, b.bounds_valid);
        EXPECT_EQ(a.geometry_slot, b.geometry_slot);
        expect_same_range(a.geometry_range, b.geometry_range, "geometry");
        expect_same_range(a.placement_range, b.placement_range, "placements");
        expect_same_range(a.label_range, b.label_range, "labels");
        // Connection ranges are not compared, since the writer refuses a scene that has
        // connections.
        expect_same_range(a.port_range, b.port_range, "ports");
        EXPECT_EQ(a.effective_geometry_count, b.effective_geometry_count);
        EXPECT_EQ(a.effective_instance_count, b.effective_instance_count);
        const ViewportCellGrid ga = memory.cell_grid(c), gb = file.cell_grid(c);
        EXPECT_EQ(ga.columns, gb.columns);
        EXPECT_EQ(ga.rows, gb.rows);
        expect_same_range(ga.bin_range, gb.bin_range, "bins");
        expect_same_range(ga.node_range, gb.node_range, "nodes");
        EXPECT_EQ(ga.unbinned_head, gb.unbinned_head);
        // The file-backed scene lists a cell's layers in ascending order, while the scene in
        // memory may have them in another order. Sorting a copy makes the lists comparable and
        // leaves the const scene untouched.
        std::vector<std::uint64_t> la = memory.cell_layer_lists[c];
        std::sort(la.begin(), la.end());
        EXPECT_EQ(la, file.cell_layer_lists[c]);
    }
    ASSERT_EQ(file.layers.size(), memory.layers.size());
    for (std::size_t l = 0; l < memory.layers.size(); ++l) {
        EXPECT_EQ(file.layers[l].layer, memory.layers[l].layer);
        EXPECT_EQ(file.layers[l].name, memory.layers[l].name);
        EXPECT_EQ(file.layers[l].color, memory.layers[l].color);
        EXPECT_EQ(file.layers[l].pattern, memory.layers[l].pattern);
    }
    ASSERT_EQ(file.labels.size(), memory.labels.size());
    for (std::size_t l = 0; l < memory.labels.size(); ++l) {
        const ViewportLabelRecord &a = memory.labels[l], &b = file.labels[l];
        EXPECT_EQ(a.cell, b.cell);
        EXPECT_EQ(a.layer, b.layer);
        EXPECT_EQ(a.text, b.text);
        EXPECT_EQ(a.origin, b.origin);
        EXPECT_EQ(a.rotation, b.rotation);
        EXPECT_EQ(a.scaling, b.scaling);
        EXPECT_EQ(a.anchor, b.anchor);
        EXPECT_EQ(a.x_reflection, b.x_reflection);
        EXPECT_EQ(a.source_tag, b.source_tag);
    }
    ASSERT_EQ(file.ports.size(), memory.ports.size());
    for (std::size_t p = 0; p < memory.ports.size(); ++p) {
        const ViewportPortRecord &a = memory.ports[p], &b = file.ports[p];
        EXPECT_EQ(a.name, b.name);
        EXPECT_EQ(a.kind, b.kind);
        EXPECT_EQ(a.center, b.center);
        EXPECT_EQ(a.input_vector, b.input_vector);
        EXPECT_EQ(a.width, b.width);
        EXPECT_EQ(a.bend_radius, b.bend_radius);
        EXPECT_EQ(std::make_tuple(a.electrical, a.extended, a.inverted),
                  std::make_tuple(b.electrical, b.extended, b.inverted));
    }
    ASSERT_EQ(file.geometry_count(), memory.geometry_count());
    for (std::uint64_t g = 0; g < memory.geometry_count(); ++g) {
        // Records are copied here and not bound to references as the cells are, so the comparison
        // does not depend on what storage an accessor answers from.
        const ViewportGeometryRecord a = memory.geometry_record(g), b = file.geometry_record(g);
        EXPECT_EQ(a.cell, b.cell);
        EXPECT_EQ(a.layer, b.layer);
        EXPECT_EQ(a.source_type, b.source_type);
        EXPECT_EQ(a.bounds, b.bounds);
        expect_same_range(a.coordinate_range, b.coordinate_range, "coordinates");
        expect_same_range(a.ring_range, b.ring_range, "rings");
        expect_same_range(a.mesh_vertex_range, b.mesh_vertex_range, "mesh");
        expect_same_range(a.triangle_range, b.triangle_range, "triangles");
        expect_same_range(a.edge_range, b.edge_range, "edges");
        EXPECT_EQ(a.source_tag, b.source_tag);
        EXPECT_EQ(a.corner_code, b.corner_code);
        EXPECT_EQ(a.implicit_rectangle, b.implicit_rectangle);
    }
    ASSERT_EQ(file.placement_count(), memory.placement_count());
    for (std::uint64_t p = 0; p < memory.placement_count(); ++p) {
        const ViewportPlacementRecord a = memory.placement_record(p), b = file.placement_record(p);
        EXPECT_EQ(a.parent_cell, b.parent_cell);
        EXPECT_EQ(a.child_cell, b.child_cell);
        EXPECT_EQ(a.origin, b.origin);
        EXPECT_EQ(a.rotation, b.rotation);
        EXPECT_EQ(a.scaling, b.scaling);
        EXPECT_EQ(a.x_reflection, b.x_reflection);
        EXPECT_EQ(a.columns, b.columns);
        EXPECT_EQ(a.rows, b.rows);
        EXPECT_EQ(a.spacing, b.spacing);
        EXPECT_EQ(a.repetition_kind, b.repetition_kind);
        EXPECT_EQ(a.displacement, b.displacement);
        EXPECT_EQ(a.column_step, b.column_step);
        EXPECT_EQ(a.row_step, b.row_step);
        expect_same_range(a.point_range, b.point_range, "points");
        EXPECT_EQ(a.source_tag, b.source_tag);
    }
    ASSERT_EQ(file.repetition_point_count(), memory.repetition_point_count());
    for (std::uint64_t i = 0; i < memory.repetition_point_count(); ++i)
        EXPECT_EQ(file.repetition_point(i), memory.repetition_point(i));
    ASSERT_EQ(file.coordinate_count(), memory.coordinate_count());
    for (std::uint64_t i = 0; i < memory.coordinate_count(); ++i) EXPECT_EQ(file.coordinate(i), memory.coordinate(i)) << i;
    ASSERT_EQ(file.ring_end_count(), memory.ring_end_count());
    for (std::uint64_t i = 0; i < memory.ring_end_count(); ++i) EXPECT_EQ(file.ring_end(i), memory.ring_end(i)) << i;
    ASSERT_EQ(file.mesh_vertex_count(), memory.mesh_vertex_count());
    for (std::uint64_t i = 0; i < memory.mesh_vertex_count(); ++i)
        EXPECT_EQ(file.mesh_vertex(i), memory.mesh_vertex(i)) << i;
    ASSERT_EQ(file.triangle_count(), memory.triangle_count());
    for (std::uint64_t i = 0; i < memory.triangle_count(); ++i) EXPECT_EQ(file.triangle(i), memory.triangle(i)) << i;
    ASSERT_EQ(file.edge_count(), memory.edge_count());
    for (std::uint64_t i = 0; i < memory.edge_count(); ++i) EXPECT_EQ(file.edge(i), memory.edge(i)) << i;
    ASSERT_EQ(file.grid_item_count(), memory.grid_item_count());
    for (std::uint64_t i = 0; i < memory.grid_item_count(); ++i) EXPECT_EQ(file.grid_item(i), memory.grid_item(i)) << i;
    ASSERT_EQ(file.grid_node_count(), memory.grid_node_count());
    // grid_bin() takes the index of a list node, not of a bin: grid_item() gives the first node of
    // a bin, and `next` leads on from node to node.
    for (std::uint64_t i = 0; i < memory.grid_node_count(); ++i) {
        EXPECT_EQ(file.grid_bin(i).geometry, memory.grid_bin(i).geometry) << i;
        EXPECT_EQ(file.grid_bin(i).next, memory.grid_bin(i).next) << i;
    }
    // Whole tables, copied once into the file-backed scene.
    EXPECT_EQ(file.retained_coordinates(), memory.retained_coordinates());
    EXPECT_EQ(file.retained_ring_ends(), memory.retained_ring_ends());
    EXPECT_EQ(file.retained_mesh_vertices(), memory.retained_mesh_vertices());
    EXPECT_EQ(file.retained_triangles(), memory.retained_triangles());
    EXPECT_EQ(file.retained_edges(), memory.retained_edges());
    // Comparing the size is enough here, because the loop above has already compared the
    // placements field by field.
    EXPECT_EQ(file.retained_placements().size(), memory.placement_count());
    // A second call must hand out the same buffer. If the table were built anew, references taken
    // from an earlier call would dangle.
    const auto* before = file.retained_mesh_vertices().data();
    EXPECT_EQ(file.retained_mesh_vertices().data(), before);
    // Belongs at the end: a bad chunk is noticed when it is touched, so asking before the tables
    // were read would prove little.
    EXPECT_TRUE(file.is_valid());
}

// A file that cannot be opened gives an empty vector and no exception, so a later comparison with
// known bytes fails in the ordinary way.
std::vector<std::uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Rewrites the file in place, so the path keeps its inode and a scene that still has it open would
// see the new bytes. The stream closes on return, which flushes the content before a reader opens
// it.
void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Offset and size of section `s` from the section table.
std::pair<std::uint64_t, std::uint64_t> section_span(const std::vector<std::uint8_t>& bytes, int s) {
    // Sections count from 1, and their 24-byte entries start at byte 40. Section 5 has its entry
    // at 40 + 24 x 4 = 136, with the offset at 144 and the size at 152. The sixteenth entry ends
    // at byte 424.
    const std::uint8_t* e = bytes.data() + 40 + 24 * (s - 1);
    return {sidecar_format::load_u64(e + 8), sidecar_format::load_u64(e + 16)};
}

TEST(ViewportSidecar, BuiltSceneRoundTripsThroughTheStagingFiles) {
    BuiltScene built;
    ASSERT_TRUE(built.scene);
    TempDir dir;
    const std::string path = dir.file("a.qlvs");
    ASSERT_TRUE(built.staged);
    EXPECT_EQ(built.staged->geometry_count(), 0u);  // the geometry is only in the staging files
    // The last argument has to be repeated on reading: 42 is accepted below, and another test
    // shows that 43 is turned down.
    ASSERT_TRUE(write_viewport_sidecar(builder_sidecar_staging(built.staging_builder), path, *built.staged, identity,
                                       std::nullopt, 42));
    // Only the published file is left.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
    auto file = read_viewport_sidecar(path, identity, std::nullopt, 42);
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->file_backed);
    EXPECT_EQ(file->sidecar_path, path);
    const std::vector<std::uint8_t> bytes = read_bytes(path);
    // The scene reports the file digest that the header keeps at byte 32, the same word that
    // reseal() rewrites.
    EXPECT_EQ(file->sidecar_digest, sidecar_format::load_u64(bytes.data() + 32));
    // The scene has implicit rectangles (not stored), real polygons and an internal cell.
    EXPECT_GT(file->counts.coordinates, file->counts.stored_coordinates);
    // A positive count shows that some shapes really went through the coordinate table; with
    // rectangles alone it would be zero and the comparison below would not exercise stored rows.
    EXPECT_GT(file->counts.stored_coordinates, 0u);
    // TOP, LEAF, HUB and the internal cell made for the repeated dot.
    EXPECT_EQ(file->cells.size(), 4u);
    expect_same_scene(*built.scene, *file);
    EXPECT_GT(file->mapped_geometry_bytes(), 0u);
    // Depths of the mapping block: TOP 0, HUB 1, LEAF 2 (through HUB).
    EXPECT_EQ(file->cell_depth[0], 0u);
    // LEAF can be reached from TOP directly, at depth 1, and through HUB, at depth 2. The longer
    // way counts, which keeps a child deeper than each of its parents.
    EXPECT_EQ(file->cell_depth[1], 2u);
    EXPECT_EQ(file->cell_depth[2], 1u);
}

TEST(ViewportSidecar, SceneInMemoryWithHolesAndPortsRoundTrips) {
    auto top = std::make_shared<Component>();
    top->name = "TOP";
    auto child = std::make_shared<Component>();
    child->name = "CHILD";
    std::vector<IntVector> outer = {{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}};
    // Two separate holes give one polygon three rings, so ring ranges longer than one have to
    // survive, and the ring ends no longer match the geometries one to one.
    std::vector<std::vector<IntVector>> holes = {{{200, 200}, {400, 200}, {400, 400}, {200, 400}},
                                                 {{600, 600}, {800, 600}, {800, 800}, {600, 800}}};
    child->structures[{1, 0}].push_back(std::make_shared<Polygon>(outer, holes));
    child->structures[{4, 2}].push_back(Rectangle::from_center({0, 0}, {300, 100}, 30.0));
    auto reference = std::make_shared<Reference>(child);
    reference->repetition.columns = 2;
    reference->repetition.rows = 3;
    reference->repetition.spacing = {2000, 3000};
    top->references = {reference};
    ErrorHandler status;
    auto scene = build_viewport_scene_from_component(top, nullptr, status);
    ASSERT_TRUE(scene) << status.message;
    // The writer refuses connections, so the list is emptied. The cells' ranges are reset with it,
    // since they would otherwise point into a list that no longer has those rows.
    scene->connections.clear();
    for (ViewportCellRecord& c : scene->cells) c.connection_range = {0, 0};
    // One port on the top cell.
    ViewportPortRecord port;
    // The port is put in by hand, with values that differ from field to field, so that two fields
    // swapped on the way through the file would show up.
    port.cell = 0;
    port.name = "in";
    port.kind = 2;
    port.center = {1, 2, 3};
    port.input_vector = {0.0, -1.0, 0.5};
    port.width = 50;
    port.inverted = true;
    scene->ports = {port};
    scene->cells[0].port_range = {0, 1};
    // The other cells get an empty range that starts where the first cell's range ends, so the
    // ranges still follow one another in cell order.
    for (std::size_t c = 1; c < scene->cells.size(); ++c) scene->cells[c].port_range = {1, 0};
    // More ring ends than geometries means that the holes arrived as rings of their own. If they
    // were lost, the round trip could still succeed without testing what it is meant to test.
    ASSERT_GT(scene->ring_end_count(), scene->geometry_count());

    TempDir dir;
    const std::string path = dir.file("b.qlvs");
    // Here the top cell is requested by name, and the reader must be given the same name. A file
    // written without one does not answer a named request.
    ASSERT_TRUE(write_viewport_sidecar(path, *scene, identity, std::string("TOP"), 7));
    auto file = read_viewport_sidecar(path, identity, std::string("TOP"), 7);
    ASSERT_TRUE(file);
    expect_same_scene(*scene, *file);
}

TEST(ViewportSidecar, SmallChunksSplitEveryTable) {
    // Chunks of a record or two: lookups cross chunks, and ring ends and grid nodes compare with
    // the last record of the previous chunk.
    BuiltScene built;
    ASSERT_TRUE(built.scene);
    TempDir dir;
    // A limit smaller than a record still yields chunks of one record, which is what 1 byte asks
    // for. A coordinate takes 16 bytes, so the middle value also puts each coordinate in a chunk
    // of its own, while 40 bytes have room for two.
    for (std::uint64_t chunk_bytes : {1u, 16u, 40u}) {
        const std::string path = dir.file("small.qlvs");
        ASSERT_TRUE(write_viewport_sidecar(path, *built.scene, identity, std::nullopt, 3, chunk_bytes));
        auto file = read_viewport_sidecar(path, identity, std::nullopt, 3);
        ASSERT_TRUE(file);
        // The proof that tables were split is limited to the two smaller sizes: at 40 bytes a
        // chunk has room for five 8-byte ring ends, and this scene's stored ring ends may fit in
        // one chunk.
        if (chunk_bytes <= 16) {
            EXPECT_GT(file->validation->sections[10].size(), 1u);
            EXPECT_GT(file->validation->sections[15].size(), 2u);
        }
        expect_same_scene(*built.scene, *file);
    }
}

// One cell of implicit rectangles with the given bounds, inside the given cell bounds.
ViewportScene rectangle_scene(const ViewportIntBox& cell_bounds, const std::vector<ViewportIntBox>& boxes) {
    // The ranges are filled in as if the rows existed, yet no coordinate, mesh, triangle or edge
    // table is: an implicit rectangle's rows are worked out from its bounds and corner code. The
    // record at index 2 claims coordinates 8 to 11 and triangles 4 and 5.
    ViewportScene scene;
    scene.layers.resize(1);
    ViewportCellRecord cell;
    cell.name = "TOP";
    cell.bounds = cell_bounds;
    cell.bounds_valid = true;
    cell.geometry_range = {0, boxes.size()};
    scene.cells = {cell};
    for (std::uint64_t i = 0; i < boxes.size(); ++i) {
        ViewportGeometryRecord g;
        g.source_type = 0;
        g.bounds = boxes[i];
        g.coordinate_range = {4 * i, 4};
        g.ring_range = {i, 1};
        g.mesh_vertex_range = {4 * i, 4};
        g.triangle_range = {2 * i, 2};
        g.edge_range = {4 * i, 4};
        g.corner_code = plain_rect_corner_code();
        // This flag is what permits ranges with no stored rows behind them. With it unset, the
        // ranges above would point into empty tables.
        g.implicit_rectangle = true;
        scene.geometries.push_back(g);
    }
    return scene;
}

// Convex rings of n points each, meshed as fans: their rows run to megabytes, so they leave the
// writer in several pieces, and chunk edges fall inside pieces.
ViewportScene fan_scene(std::uint64_t rings, std::uint64_t n) {
    // Needs at least one ring and at least three points per ring: `rings - 1` and `n - 2` below
    // are unsigned and would wrap to huge values otherwise.
    ViewportScene scene;
    scene.layers.resize(1);
    ViewportCellRecord cell;
    cell.name = "TOP";
    cell.geometry_range = {0, rings};
    const double radius = 1e6;
    for (std::uint64_t r = 0; r < rings; ++r) {
        // Centres lie 3,000,000 apart and the radius is 1,000,000, so neighbouring rings leave a
        // gap: ring 0 ends at x 1,000,000 and ring 1 starts at 2,000,000.
        const std::int64_t cx = static_cast<std::int64_t>(3000000 * r);
        // Taken before the inner loop appends anything, so these are the first coordinate and
        // first triangle of this ring. Indexes in edges and triangles are counted from the start
        // of the whole table, which is why c0 is added to them.
        const std::uint64_t c0 = scene.coordinates.size(), t0 = scene.triangles.size();
        for (std::uint64_t i = 0; i < n; ++i) {
            const double a = 2 * 3.141592653589793 * static_cast<double>(i) / static_cast<double>(n);
            const ViewportIntPoint p{cx + static_cast<std::int64_t>(std::llround(radius * std::cos(a))),
                                     static_cast<std::int64_t>(std::llround(radius * std::sin(a)))};
            scene.coordinates.push_back(p);
            scene.mesh_vertices.push_back({static_cast<double>(p[0]), static_cast<double>(p[1])});
            // The remainder closes the ring. With n = 3001, ring 1 starts at 3001 and its last
            // edge runs from 6001 back to 3001.
            scene.edges.push_back({c0 + i, c0 + (i + 1) % n});
            // Each triangle starts at the ring's first point. The condition stops two points
            // before the end, which gives the n - 2 triangles that triangle_range claims, 2999 for
            // n = 3001.
            if (i + 2 < n) scene.triangles.push_back({c0, c0 + i + 1, c0 + i + 2});
        }
        scene.ring_ends.push_back(scene.coordinates.size());
        ViewportGeometryRecord g;
        // The box of the full circle. The cosine and sine never exceed 1 in size, so rounding
        // cannot move a point outside it, though the points need not touch all four sides.
        g.bounds = {{cx - 1000000, -1000000}, {cx + 1000000, 1000000}};
        g.coordinate_range = {c0, n};
        g.ring_range = {r, 1};
        g.mesh_vertex_range = {c0, n};
        g.triangle_range = {t0, n - 2};
        g.edge_range = {c0, n};
        scene.geometries.push_back(g);
    }
    cell.bounds = {{-1000000, -1000000}, {static_cast<std::int64_t>(3000000 * (rings - 1)) + 1000000, 1000000}};
    cell.bounds_valid = true;
    scene.cells = {cell};
    return scene;
}

TEST(ViewportSidecar, LargeRowsKeepEveryChunkDigest) {
    // 60 x 3001 points are 180,060 coordinates. At 16 bytes each that is 2,880,960 bytes for this
    // one table.
    const ViewportScene scene = fan_scene(60, 3001);
    TempDir dir;
    // Chunks that divide no piece evenly, a few large ones, and the default.
    for (std::uint64_t chunk_bytes : {1000u, 3000017u, 0u}) {
        const std::string path = dir.file("fan.qlvs");
        // Zero is a marker of this loop and is not passed on: the call then omits the argument,
        // and the writer's default chunk size applies.
        ASSERT_TRUE(chunk_bytes == 0 ? write_viewport_sidecar(path, scene, identity, std::nullopt, 1)
                                     : write_viewport_sidecar(path, scene, identity, std::nullopt, 1, chunk_bytes))
            << chunk_bytes;
        auto file = read_viewport_sidecar(path, identity, std::nullopt, 1);
        ASSERT_TRUE(file) << chunk_bytes;
        // These references point into tables owned by the scene, so `file` has to stay alive until
        // the comparisons are done.
        const std::vector<ViewportIntPoint>& coordinates = file->retained_coordinates();
        const std::vector<ViewportRealPoint>& vertices = file->retained_mesh_vertices();
        const std::vector<ViewportTriangle>& triangles = file->retained_triangles();
        EXPECT_TRUE(file->is_valid()) << chunk_bytes;
        EXPECT_EQ(file->retained_edges(), scene.edges) << chunk_bytes;
        EXPECT_EQ(coordinates, scene.coordinates) << chunk_bytes;
        EXPECT_EQ(vertices, scene.mesh_vertices) << chunk_bytes;
        EXPECT_EQ(triangles, scene.triangles) << chunk_bytes;
        // Every chunk holds the digest of its own bytes.
        std::ifstream in(path, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
        std::uint64_t checked = 0;
        for (std::size_t s = 0; s < file->validation->sections.size(); ++s)
            for (const auto& chunk : file->validation->sections[s]) {
                // Must be fatal and come first, because the next line hashes straight from the
                // buffer and would read past its end for a chunk that claims too much.
                ASSERT_LE(chunk->file_offset + chunk->size, bytes.size());
                EXPECT_EQ(viewport_fnv1a(bytes.data() + chunk->file_offset, chunk->size), chunk->digest) << s;
                ++checked;
            }
        // Guards against passing with nothing checked, which would happen if the section lists
        // came back empty.
        EXPECT_GT(checked, 5u);
    }
}

TEST(ViewportSidecar, RowsReadOutOfOrderAndFromTwoScenesAtOnce) {
    // Lookups remember the owner of the row before; reading rows backwards, by a stride, and
    // alternately from two file-backed scenes (one with one-record chunks) must never answer
    // from the other scene's or the other row's owner.
    BuiltScene built;
    ASSERT_TRUE(built.scene);
    const ViewportScene rects =
        rectangle_scene({{0, 0}, {100, 100}}, {{{0, 0}, {10, 10}}, {{5, 5}, {50, 60}}, {{1, 2}, {3, 4}}});
    TempDir dir;
    // The scenes differ in chunk size on purpose: 16 bytes hold a single coordinate, so walking
    // the first scene keeps changing chunks, while the second uses the default size.
    ASSERT_TRUE(write_viewport_sidecar(dir.file("a.qlvs"), *built.scene, identity, std::nullopt, 1, 16));
    ASSERT_TRUE(write_viewport_sidecar(dir.file("b.qlvs"), rects, identity, std::nullopt, 1));
    auto a = read_viewport_sidecar(dir.file("a.qlvs"), identity, std::nullopt, 1);
    auto b = read_viewport_sidecar(dir.file("b.qlvs"), identity, std::nullopt, 1);
    ASSERT_TRUE(a && b);
    // The rectangles' rows are all implied; whole tables (one walk over the records) give them.
    auto copy = read_viewport_sidecar(dir.file("b.qlvs"), identity, std::nullopt, 1);
    ASSERT_TRUE(copy);
    // The expected rows come from a separate scene of the same file. That leaves `b` without
    // loaded tables, so what it answers below has to come from its row lookups.
    const std::vector<ViewportIntPoint>& b_coordinates = copy->retained_coordinates();
    const std::vector<ViewportRealPoint>& b_vertices = copy->retained_mesh_vertices();
    const std::vector<ViewportTriangle>& b_triangles = copy->retained_triangles();
    // Three rectangles with four corners each, none of them stored in the file.
    ASSERT_EQ(b_coordinates.size(), 12u);
    EXPECT_EQ(b_coordinates[6], (ViewportIntPoint{50, 60}));  // the second rectangle's third corner
    const ViewportScene& m = *built.scene;
    const std::uint64_t n = m.coordinate_count();
    ASSERT_GT(n, 20u);
    // Adding n - 1 modulo n is a step back by one, so the first pass walks backwards from the last
    // row. The second jumps by seven, and the third goes from the last row to row 0 and then
    // forwards.
    for (const std::uint64_t stride : {n - 1, std::uint64_t{7}, std::uint64_t{1}}) {
        for (std::uint64_t step = 0, i = n - 1; step < n; ++step, i = (i + stride) % n) {
            EXPECT_EQ(a->coordinate(i), m.coordinate(i)) << i;
            // The other tables have their own lengths, so the index is reduced by each table's
            // size. Some rows are visited repeatedly, which does no harm.
            const std::uint64_t j = i % b_coordinates.size();
            EXPECT_EQ(b->coordinate(j), b_coordinates[j]) << j;
            EXPECT_EQ(a->mesh_vertex(i % m.mesh_vertex_count()), m.mesh_vertex(i % m.mesh_vertex_count())) << i;
            EXPECT_EQ(b->mesh_vertex(j), b_vertices[j]) << j;
            EXPECT_EQ(a->ring_end(i % m.ring_end_count()), m.ring_end(i % m.ring_end_count())) << i;
            EXPECT_EQ(a->triangle(i % m.triangle_count()), m.triangle(i % m.triangle_count())) << i;
            EXPECT_EQ(b->triangle(j % b_triangles.size()), b_triangles[j % b_triangles.size()]) << j;
            EXPECT_EQ(a->edge(i % m.edge_count()), m.edge(i % m.edge_count())) << i;
        }
    }
    // A released scene's rows are not answered for the scene read next.
    a.reset();
    auto again = read_viewport_sidecar(dir.file("b.qlvs"), identity, std::nullopt, 1);
    ASSERT_TRUE(again);
    for (std::uint64_t j = 0; j < b_coordinates.size(); ++j) EXPECT_EQ(again->coordinate(j), b_coordinates[j]);
    // Out of range after a remembered row: the empty row, and the scene turns invalid.
    EXPECT_EQ(again->edge(again->edge_count()), (ViewportEdge{0, 0}));
    EXPECT_FALSE(again->is_valid());
    EXPECT_EQ(again->coordinate(0), (ViewportIntPoint{0, 0}));
    // Validity belongs to the scene and not to the file: `b` reads the same path as the scene that
    // just failed and has to stay usable.
    EXPECT_TRUE(b->is_valid());
}

TEST(ViewportSidecar, DamageToLargeEagerPartsRejectsTheFile) {
    // Over a megabyte of labels: the file digest of the parts read at open runs beside their
    // parsing, and must still refuse a file whose parsed parts look sound.
    ViewportScene scene = rectangle_scene({{0, 0}, {100, 100}}, {{{0, 0}, {10, 10}}});
    for (int i = 0; i < 1200; ++i) {
        ViewportLabelRecord label;
        // The letter changes from label to label, so a text read from a neighbouring label is
        // noticed. Label 1199 consists of the letter d, as 1199 modulo 26 is 3.
        label.text = std::string(1000, static_cast<char>('a' + i % 26));
        label.origin = {i, -i};
        scene.labels.push_back(label);
    }
    // The cell has to claim the labels as well; adding them to the scene's list does not give them
    // an owner.
    scene.cells[0].label_range = {0, scene.labels.size()};
    TempDir dir;
    const std::string path = dir.file("labels.qlvs");
    ASSERT_TRUE(write_viewport_sidecar(path, scene, identity, std::nullopt, 0));
    const std::vector<std::uint8_t> bytes = read_bytes(path);
    // The texts alone come to 1200 x 1000 bytes, so the section must be larger than that. This
    // keeps the test on the large case if the labels are ever changed.
    ASSERT_GT(section_span(bytes, 7).second, 1200000u);
    auto file = read_viewport_sidecar(path, identity, std::nullopt, 0);
    ASSERT_TRUE(file);
    ASSERT_EQ(file->labels.size(), 1200u);
    EXPECT_EQ(file->labels[1199].text, scene.labels[1199].text);
    EXPECT_EQ(file->labels[1199].origin, (ViewportIntPoint{1199, -1199}));
    for (int s : {3, 7, 16}) {
        const auto [offset, size] = section_span(bytes, s);
        for (const std::uint64_t at : {offset, offset + size / 2, offset + size - 1}) {
            std::vector<std::uint8_t> damaged = bytes;
            // Flipping a bit is certain to change the byte. Within a label's text, this bit only
            // switches a letter between lower and upper case, so the label still parses and the
            // digest is what must refuse the file.
            damaged[at] ^= 0x20;
            write_bytes(path, damaged);
            EXPECT_FALSE(read_viewport_sidecar(path, identity, std::nullopt, 0)) << s << " " << at;
        }
    }
}

TEST(ViewportSidecar, GridSizesBinsAndSpillList) {
    TempDir dir;
    const std::string path = dir.file("grid.qlvs");
    // Uses EXPECT because a fatal assertion needs a function returning void. Callers therefore
    // assert on the returned pointer before using it. Each call replaces the file of the call
    // before.
    auto grid_of = [&](const ViewportScene& scene) {
        EXPECT_TRUE(write_viewport_sidecar(path, scene, identity, std::nullopt, 0));
        auto file = read_viewport_sidecar(path, identity, std::nullopt, 0);
        EXPECT_TRUE(file);
        return file;
    };
    const ViewportIntBox square{{0, 0}, {900, 900}};
    // The numbers fit one bin per 64 records, rounded up and spread over a near-square grid. 65
    // records ask for 2 bins, and 576 ask for 9, which makes 3 by 3. Where the target does not
    // fill a grid, the count is larger, as with 72 for a target of 65.
    for (auto [n, bins] : {std::pair<std::size_t, std::uint64_t>{64, 1}, {65, 2}, {576, 9}, {4097, 72}}) {
        ViewportScene scene = rectangle_scene(square, std::vector<ViewportIntBox>(n, {{0, 0}, {10, 10}}));
        // 4097 records: a target of 65 bins gives 9 columns and 8 rows.
        scene.cells[0].geometry_slot = 7;  // stored slots are recomputed on reading
        auto file = grid_of(scene);
        ASSERT_TRUE(file);
        // Slots are handed out up to 4096 records; one more and the cell has none, shown by -1.
        EXPECT_EQ(file->cells[0].geometry_slot, n <= 4096 ? 0 : -1) << n;
        const ViewportCellGrid grid = file->cell_grid(0);
        EXPECT_EQ(grid.bin_range.count, bins) << n;
        EXPECT_EQ(static_cast<std::uint64_t>(grid.columns) * grid.rows, bins) << n;
        // A scene of implicit rectangles stores no coordinates, yet counts them.
        EXPECT_EQ(file->counts.stored_coordinates, 0u);
        EXPECT_EQ(file->coordinate_count(), 4 * n);
        EXPECT_TRUE(file->validation->sections[9].empty());
    }
    {
        // A flat cell: one row.
        auto file =
            grid_of(rectangle_scene({{0, 0}, {1000000, 0}}, std::vector<ViewportIntBox>(64000, {{0, 0}, {1, 0}})));
        // 64000 records at 64 per bin ask for 1000 bins. The cell has no height to divide, so they
        // must lie side by side in one row, and the bin size must not be derived by dividing by
        // that zero height.
        ASSERT_TRUE(file);
        EXPECT_EQ(file->cell_grid(0).rows, 1u);
        EXPECT_GE(file->cell_grid(0).columns, 1000u);
    }
    // 3 x 3 bins of 300: record 0 covers everything (spill list), record 1 covers 2 x 2 bins,
    // records 2 and 3 share the last bin.
    std::vector<ViewportIntBox> boxes(576, {{0, 0}, {10, 10}});
    // The other 572 boxes stay at (0, 0) to (10, 10) and fall into bin 0. They bring the count to
    // the 576 needed for nine bins and put a long chain in front of record 1 there.
    boxes[0] = {{0, 0}, {900, 900}};
    boxes[1] = {{10, 10}, {400, 400}};
    boxes[2] = {{700, 700}, {800, 800}};
    boxes[3] = {{750, 750}, {850, 850}};
    auto file = grid_of(rectangle_scene(square, boxes));
    ASSERT_TRUE(file);
    const ViewportCellGrid grid = file->cell_grid(0);
    ASSERT_EQ(grid.columns, 3u);
    ASSERT_EQ(grid.rows, 3u);
    // A negative head means an empty list, so this must hold before the head is used as an
    // unsigned index.
    ASSERT_GE(grid.unbinned_head, 0);
    EXPECT_EQ(file->grid_bin(static_cast<std::uint64_t>(grid.unbinned_head)).geometry, 0);
    // A link of -1 ends the list, so record 0 is alone on it; record 1, with four bins, was not
    // spilled.
    EXPECT_EQ(file->grid_bin(static_cast<std::uint64_t>(grid.unbinned_head)).next, -1);
    // Record 1's nodes follow the spill node, one per bin in row-major order.
    const std::uint64_t bins_of_1[4] = {0, 1, 3, 4};
    for (std::uint64_t k = 0; k < 4; ++k) {
        // Node 0 is the spill node of record 0, so the four nodes of record 1 have the indexes 1
        // to 4.
        const ViewportGridNode node = file->grid_bin(1 + k);
        EXPECT_EQ(node.geometry, 1);
        // Later records in bin 0 sit in front of record 1.
        std::int64_t at = file->grid_item(grid.bin_range.first + bins_of_1[k]);
        while (at >= 0 && at != static_cast<std::int64_t>(1 + k)) at = file->grid_bin(static_cast<std::uint64_t>(at)).next;
        // The walk ends at -1 when the chain does not contain the node, so a missing link shows up
        // here as a mismatch.
        EXPECT_EQ(at, static_cast<std::int64_t>(1 + k)) << k;
    }
    // Row 2, column 2 is bin 2 x 3 + 2 = 8. New nodes go to the front of a chain, so the later
    // record 3 is the head and record 2 follows it.
    const std::int64_t last_bin_head = file->grid_item(grid.bin_range.first + 8);
    ASSERT_GE(last_bin_head, 0);
    const ViewportGridNode newest = file->grid_bin(static_cast<std::uint64_t>(last_bin_head));
    EXPECT_EQ(newest.geometry, 3);
    EXPECT_EQ(file->grid_bin(static_cast<std::uint64_t>(newest.next)).geometry, 2);
    EXPECT_TRUE(file->is_valid());
}

TEST(ViewportSidecar, LongChainsOfSmallChunksAreCheckedWithoutDeepNesting) {
    // Every grid node looks back at the node before it; with one node per chunk, touching the
    // last node needs every chunk before it checked first.
    TempDir dir;
    const std::string path = dir.file("chain.qlvs");
    const ViewportScene scene =
        rectangle_scene({{0, 0}, {10, 10}}, std::vector<ViewportIntBox>(60000, {{0, 0}, {10, 10}}));
    // The limit of 1 byte puts each node in its own chunk. Each box covers the whole cell, so each
    // record goes on the spill list with a single node, and node 59999 belongs to record 59999.
    ASSERT_TRUE(write_viewport_sidecar(path, scene, identity, std::nullopt, 0, 1));
    auto file = read_viewport_sidecar(path, identity, std::nullopt, 0);
    ASSERT_TRUE(file);
    // One call has to check 60000 chunks in order. Checks that called each other for the chunk
    // before would nest that deep and could exhaust the stack.
    EXPECT_EQ(file->grid_bin(59999).geometry, 59999);
    EXPECT_TRUE(file->is_valid());
}

TEST(ViewportSidecar, IdentityTopCellAndTechnologyMustMatch) {
    BuiltScene built;
    ASSERT_TRUE(built.scene);
    TempDir dir;
    const std::string path = dir.file("c.qlvs");
    ASSERT_TRUE(write_viewport_sidecar(dir.file("c.qlvs"), *built.scene, identity, std::nullopt, 42));
    EXPECT_TRUE(read_viewport_sidecar(path, identity, std::nullopt, 42));
    // Each copy differs from the good identity in one field, so each refusal below can be put down
    // to that field alone.
    ViewportSourceIdentity touched = identity;
    touched.last_write_time += 1;
    ViewportSourceIdentity grown = identity;
    grown.file_size += 1;
    ViewportSourceIdentity moved = identity;
    moved.canonical_path += "x";
    EXPECT_FALSE(read_viewport_sidecar(path, touched, std::nullopt, 42));
    EXPECT_FALSE(read_viewport_sidecar(path, grown, std::nullopt, 42));
    EXPECT_FALSE(read_viewport_sidecar(path, moved, std::nullopt, 42));
    EXPECT_FALSE(read_viewport_sidecar(path, identity, std::nullopt, 43));
    // Named explicitly, even the same top cell is another request.
    EXPECT_FALSE(read_viewport_sidecar(path, identity, std::string("TOP"), 42));
    EXPECT_FALSE(read_viewport_sidecar(dir.file("missing.qlvs"), identity, std::nullopt, 42));
    // Not a regular file: a link to the good file, a folder, a FIFO (which must not block).
    fs::create_symlink(path, dir.file("link.qlvs"));
    EXPECT_FALSE(read_viewport_sidecar(dir.file("link.qlvs"), identity, std::nullopt, 42));
    fs::create_directory(dir.file("folder.qlvs"));
    EXPECT_FALSE(read_viewport_sidecar(dir.file("folder.qlvs"), identity, std::nullopt, 42));
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a
    // reader that opened it that way would hang the test.
    ASSERT_EQ(mkfifo(dir.file("fifo.qlvs").c_str(), 0600), 0);
    EXPECT_FALSE(read_viewport_sidecar(dir.file("fifo.qlvs"), identity, std::nullopt, 42));
}

TEST(ViewportSidecar, WriterFailuresLeaveNothingAndKeepThePreviousFile) {
    BuiltScene built;
    ASSERT_TRUE(built.scene);
    TempDir dir;
    const std::string path = dir.file("d.qlvs");
    ASSERT_TRUE(write_viewport_sidecar(path, *built.scene, identity, std::nullopt, 1));
    // Kept to compare byte for byte after the failed writes: a refused write must neither replace
    // nor touch the published file.
    const std::vector<std::uint8_t> good = read_bytes(path);

    // A placement cycle, a child past the last cell, and virtual connections all fail the write.
    ViewportScene cyclic = *built.scene;
    // Placement 0 belongs to TOP, which is cell 0, so TOP now contains itself. The edit is made on
    // a copy, leaving the good scene for the cases that follow.
    cyclic.placements[0].child_cell = 0;
    EXPECT_FALSE(write_viewport_sidecar(path, cyclic, identity, std::nullopt, 1));
    ViewportScene dangling = *built.scene;
    // The scene has four cells, so the valid indexes are 0 to 3.
    dangling.placements[0].child_cell = 99;
    EXPECT_FALSE(write_viewport_sidecar(path, dangling, identity, std::nullopt, 1));
    ViewportScene connected = *built.scene;
    connected.connections.resize(1);
    EXPECT_FALSE(write_viewport_sidecar(path, connected, identity, std::nullopt, 1));
    EXPECT_EQ(read_bytes(path), good);
    // One entry means that no temporary file was left next to the published one by any of the
    // failed writes.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
    // A folder that does not exist.
    EXPECT_FALSE(write_viewport_sidecar(dir.file("no/such/e.qlvs"), *built.scene, identity, std::nullopt, 1));

    // Staged geometry that cannot be streamed: a layer key without a layer, a run in a staging
    // file that is not there, or a staging view that misses a cell.
    ViewportSidecarStaging no_layers = builder_sidecar_staging(built.staging_builder);
    // The lookup reports that it knows no layer, so the staged records cannot be given a layer
    // index and the write has to stop.
    no_layers.layer_index = [](const Layer&, std::uint64_t&) { return false; };
    EXPECT_FALSE(write_viewport_sidecar(no_layers, path, *built.staged, identity, std::nullopt, 1));
    std::vector<ViewportStagingFile> none;
    ViewportSidecarStaging no_files = builder_sidecar_staging(built.staging_builder);
    // The view holds pointers, so `none` has to outlive the write. Runs in the staged cells now
    // refer to files that the empty lists do not contain.
    no_files.files = {&none, &none};
    EXPECT_FALSE(write_viewport_sidecar(no_files, path, *built.staged, identity, std::nullopt, 1));
    ViewportSidecarStaging short_view = builder_sidecar_staging(built.staging_builder);
    // The view now has one cell fewer than the scene, and the writer must notice before pairing
    // them up.
    short_view.cells.pop_back();
    EXPECT_FALSE(write_viewport_sidecar(short_view, path, *built.staged, identity, std::nullopt, 1));
    EXPECT_EQ(read_bytes(path), good);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

// Keeps the bytes of a good sidecar, from which tests make edited copies. `dir` must be declared
// before `path`, whose initialiser calls it.
struct WrittenSidecar {
    BuiltScene built;
    TempDir dir;
    std::string path = dir.file("s.qlvs");
    std::vector<std::uint8_t> bytes;
    WrittenSidecar() {
        EXPECT_TRUE(write_viewport_sidecar(path, *built.scene, identity, std::nullopt, 5));
        bytes = read_bytes(path);
    }
    // Replaces the file with the given content and opens it with the arguments it was written
    // with, so a null result is due to the content. `bytes` is left alone and remains the good
    // version.
    std::shared_ptr<ViewportScene> open(const std::vector<std::uint8_t>& content) {
        write_bytes(path, content);
        return read_viewport_sidecar(path, identity, std::nullopt, 5);
    }
};

TEST(ViewportSidecar, DamageToTheEagerPartsRejectsTheFile) {
    WrittenSidecar w;
    ASSERT_TRUE(w.open(w.bytes));
    // Header fields, the table and one byte inside each section checked at open.
    std::vector<std::uint64_t> offsets = {0, 4, 6, 8, 12, 16, 24, 32, 40, 47, 200, 423};
    // These are the sections covered by the file digest, the same list that reseal() hashes.
    // Offset 423 in the list above is the last byte of the section table, which ends at 40 + 16 x
    // 24 = 424.
    for (int s : {1, 2, 3, 4, 7, 8, 16}) {
        const auto [offset, size] = section_span(w.bytes, s);
        // An empty section has no last byte: offset + size - 1 would then name a byte belonging to
        // something else.
        ASSERT_GT(size, 0u) << s;
        offsets.push_back(offset);
        offsets.push_back(offset + size / 2);
        offsets.push_back(offset + size - 1);
    }
    for (std::uint64_t at : offsets) {
        std::vector<std::uint8_t> damaged = w.bytes;
        damaged[at] ^= 0x10;
        EXPECT_FALSE(w.open(damaged)) << "byte " << at;
    }
    // Truncated anywhere, or with a byte appended.
    for (std::uint64_t size : std::vector<std::uint64_t>{0, 1, 39, 40, 423, 424, w.bytes.size() / 2, w.bytes.size() - 1}) {
        // The sizes sit on both sides of the borders: 39 and 40 around the end of the header, 423
        // and 424 around the end of the table, then half the file and one byte less than the
        // whole.
        std::vector<std::uint8_t> cut(w.bytes.begin(), w.bytes.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_FALSE(w.open(cut)) << "size " << size;
    }
    std::vector<std::uint8_t> longer = w.bytes;
    // The extra byte lies behind the last section, where no digest covers it, so the file's length
    // itself has to be checked.
    longer.push_back(0);
    EXPECT_FALSE(w.open(longer));
}

TEST(ViewportSidecar, DamageInsideAChunkIsFoundWhenTheChunkIsTouched) {
    WrittenSidecar w;
    struct Case {
        // Pairs a section with an access that must reach the damaged chunk; what the access
        // returns is ignored.
        int section;
        std::function<void(const ViewportScene&)> touch;
    };
    const Case cases[] = {
        {5, [](const ViewportScene& s) { s.geometry_record(0); }},
        {6, [](const ViewportScene& s) { s.placement_record(0); }},
        {9, [](const ViewportScene& s) { s.retained_coordinates(); }},
        {10, [](const ViewportScene& s) { s.retained_ring_ends(); }},
        {11, [](const ViewportScene& s) { s.retained_mesh_vertices(); }},
        {12, [](const ViewportScene& s) { s.retained_triangles(); }},
        {13, [](const ViewportScene& s) { s.retained_edges(); }},
        {14, [](const ViewportScene& s) { s.repetition_point(0); }},
        // The last byte of section 15 lies in its grid nodes.
        {15, [](const ViewportScene& s) { s.grid_bin(s.grid_node_count() - 1); }},
    };
    for (const Case& c : cases) {
        const auto [offset, size] = section_span(w.bytes, c.section);
        ASSERT_GT(size, 0u) << c.section;
        std::vector<std::uint8_t> damaged = w.bytes;
        // The change is in the last byte while several accesses ask for row 0. That works because
        // a chunk is checked as a whole, and in this small scene the default chunk size keeps
        // these rows together with the end of their section.
        damaged[offset + size - 1] ^= 0x01;
        auto scene = w.open(damaged);
        ASSERT_TRUE(scene) << c.section;  // not checked at open
        // Damage goes unnoticed until the chunk is touched, so the scene still counts as valid at
        // this point.
        EXPECT_TRUE(scene->is_valid());
        c.touch(*scene);
        ErrorHandler status;
        EXPECT_FALSE(scene->require_valid(status)) << c.section;
        EXPECT_EQ(status.message, "Viewport scene sidecar validation failed.");
        // From then on every table fails, whatever its chunk.
        EXPECT_EQ(scene->geometry_record(1).source_type, 2u);
        EXPECT_EQ(scene->geometry_record(1).bounds, (ViewportIntBox{}));
        // The answer -1 reads as an empty bin, so code walking the grid of a failed scene stops at
        // once.
        EXPECT_EQ(scene->grid_item(0), -1);
    }
}

// Stores the low byte first, so 0x0102 becomes 02 01 followed by six zeros. The vector is not
// enlarged: the eight bytes must already exist.
void put_u64(std::vector<std::uint8_t>& bytes, std::uint64_t at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t get_u64(const std::vector<std::uint8_t>& bytes, std::uint64_t at) {
    return sidecar_format::load_u64(bytes.data() + at);
}

// Where the mapping block's parts start.
struct BlockLayout {
    // `cells` and `chunks` are counts; the other three are offsets from the start of the file.
    std::uint64_t block, cells, layer_table, directory, chunks;
    explicit BlockLayout(const std::vector<std::uint8_t>& bytes) {
        block = section_span(bytes, 16).first;
        chunks = get_u64(bytes, block + 24);
        cells = get_u64(bytes, block + 32);
        // The block starts with 176 bytes, followed by 136 bytes per cell. With four cells the
        // layer table begins 176 + 544 = 720 bytes into the block. `cells` must be read first, and
        // the directory follows after 8 bytes per listed layer.
        layer_table = block + 176 + 136 * cells;
        directory = layer_table + 8 * get_u64(bytes, block + 40);
    }
    std::uint64_t cell(std::uint64_t i) const { return block + 176 + 136 * i; }
    std::uint64_t chunk(std::uint64_t k) const { return directory + 144 * k; }
};

// Recomputes every chunk digest and the file digest, so that only the structure rules can
// refuse an edit.
void reseal(std::vector<std::uint8_t>& bytes) {
    // Chunk digests are renewed before the file digest because they are stored in the directory,
    // which is part of section 16, and the file digest covers that section. In the other order the
    // file digest would be out of date at once.
    const BlockLayout layout(bytes);
    for (std::uint64_t k = 0; k < layout.chunks; ++k) {
        const std::uint64_t e = layout.chunk(k);
        const int section = static_cast<int>(sidecar_format::load_u32(bytes.data() + e));
        // The directory gives a chunk's offset relative to its section, so the section's own start
        // has to be added.
        const std::uint64_t offset = section_span(bytes, section).first + get_u64(bytes, e + 8);
        const std::uint64_t size = get_u64(bytes, e + 16);
        // An edit may claim a chunk that runs past the file, as the one with 4194305 bytes does.
        // Its digest is then left as it was, since hashing it would read outside the buffer.
        if (offset + size <= bytes.size()) put_u64(bytes, e + 136, viewport_fnv1a(bytes.data() + offset, size));
    }
    // Starts with the section table, 16 x 24 = 384 bytes from byte 40, and passes each result on
    // as the start of the next hash. The sections must therefore be taken in this order.
    std::uint64_t digest = viewport_fnv1a(bytes.data() + 40, 384);
    for (int s : {1, 2, 3, 4, 7, 8, 16}) {
        const auto [o, n] = section_span(bytes, s);
        digest = viewport_fnv1a(bytes.data() + o, n, digest);
    }
    // Byte 32 lies in front of the hashed range, so storing the digest does not change what it was
    // computed from.
    put_u64(bytes, 32, digest);
}

TEST(ViewportSidecar, ResealedEditsAreRefusedByTheStructureRules) {
    WrittenSidecar w;
    {
        std::vector<std::uint8_t> same = w.bytes;
        // Resealing unedited bytes must give the same bytes back. This shows that the helper
        // computes digests as the writer does; otherwise the refusals below might come from a
        // wrong digest and not from a structure rule.
        reseal(same);
        ASSERT_EQ(same, w.bytes);
    }
    const BlockLayout block(w.bytes);
    auto section = [&](int s) { return section_span(w.bytes, s).first; };
    // LEAF (cell 1) draws on two layers and has grid nodes.
    const std::uint64_t leaf = block.cell(1);
    const std::uint64_t leaf_list = block.layer_table + 8 * get_u64(w.bytes, leaf + 72);
    // The edit that repeats a layer writes into the second entry of this list, which has to belong
    // to LEAF.
    ASSERT_GE(get_u64(w.bytes, leaf + 80), 2u);
    struct Edit {
        const char* what;
        std::function<void(std::vector<std::uint8_t>&)> apply;
        // Rules on the parts read at open give a null scene; rules on the rows of lazily read
        // sections fail when their chunk is validated.
        bool refused_at_open;
        int touched_section;  // the chunk that must fail when the open succeeds
    };
    const Edit edits[] = {
        {"depth equal to the cell count", [&](auto& b) { put_u64(b, leaf + 40, block.cells); }, true, 0},
        {"spill head one past the nodes",
         [&](auto& b) { put_u64(b, leaf + 128, get_u64(b, leaf + 112) + get_u64(b, leaf + 120)); }, true, 0},
        {"a layer listed twice", [&](auto& b) { put_u64(b, leaf_list + 8, get_u64(b, leaf_list)); }, true, 0},
        {"implicit count", [&](auto& b) { put_u64(b, block.block + 168, get_u64(b, block.block + 168) + 1); }, true, 0},
        {"chunk above 4 MiB", [&](auto& b) { put_u64(b, block.chunk(0) + 16, 4194305); }, true, 0},
        {"chunk of no records", [&](auto& b) { put_u64(b, block.chunk(0) + 32, 0); }, true, 0},
        {"directory out of order",
         [&](auto& b) {
             // Exchanges the first two 144-byte directory entries; both remain well formed, so
             // what is wrong is their order.
             std::swap_ranges(b.begin() + block.chunk(0), b.begin() + block.chunk(1), b.begin() + block.chunk(1));
         },
         true, 0},
        {"top cell renamed", [&](auto& b) { b[section(3) + 8] ^= 1; }, true, 0},
        {"label on a missing layer", [&](auto& b) { put_u64(b, section(7) + 16, 99); }, true, 0},
        {"geometry on a layer its cell does not list", [&](auto& b) { put_u64(b, section(5) + 8, 2); }, false, 5},
        {"ring end equal to its ring start (geometry 2, the first stored one)",
         [&](auto& b) { put_u64(b, section(10), get_u64(b, section(5) + 144 * 2 + 56)); }, false, 10},
        {"triangle index outside its geometry", [&](auto& b) { put_u64(b, section(12), 1u << 20); }, false, 12},
        {"grid node linked forward",
         [&](auto& b) { put_u64(b, section(15) + 8 * get_u64(b, block.block + 152) + 8, 5); }, false, 15},
        {"placement child as shallow as its parent", [&](auto& b) { put_u64(b, section(6) + 8, 0); }, false, 6},
    };
    for (const Edit& edit : edits) {
        std::vector<std::uint8_t> bytes = w.bytes;
        edit.apply(bytes);
        // Runs after the edit, because the digests have to match the edited bytes.
        reseal(bytes);
        auto scene = w.open(bytes);
        if (edit.refused_at_open) {
            EXPECT_FALSE(scene) << edit.what;
            continue;
        }
        ASSERT_TRUE(scene) << edit.what;
        // Section 14 is not edited in any of these cases. That it still passes shows that the
        // scene was usable until the edited chunk was reached.
        EXPECT_TRUE(scene->validate_chunk(14, 0, 0)) << edit.what;
        // Section 15 holds both bin heads and nodes, and kind 2 selects the nodes, where the
        // forward link was written. The other sections edited here use kind 0.
        const std::uint32_t kind = edit.touched_section == 15 ? 2 : 0;
        EXPECT_FALSE(scene->validate_chunk(edit.touched_section, kind, 0)) << edit.what;
        EXPECT_FALSE(scene->is_valid()) << edit.what;
    }
    // The fallback placement names the deepest cell, so a walker cannot loop.
    std::vector<std::uint8_t> bytes = w.bytes;
    // Placement 0 now names TOP as the child of TOP, so code descending through placements would
    // come back to the same cell again and again.
    put_u64(bytes, section(6) + 8, 0);
    reseal(bytes);
    auto scene = w.open(bytes);
    ASSERT_TRUE(scene);
    // Cell 1 is LEAF, at depth 2 the deepest cell, and it places nothing, so a descent that
    // follows this answer comes to an end.
    EXPECT_EQ(scene->placement_record(0).child_cell, 1u);
}

TEST(ViewportSidecar, AFileThatShrinksWhileInUseTurnsTheSceneInvalid) {
    WrittenSidecar w;
    auto scene = w.open(w.bytes);
    ASSERT_TRUE(scene);
    // Copied before the cut, and reading it gets the chunk checked while the file is still whole.
    const ViewportGeometryRecord first = scene->geometry_record(0);
    // Cut the file in place (the same inode the scene holds open).
    ASSERT_EQ(::truncate(w.path.c_str(), 600), 0);
    EXPECT_EQ(scene->geometry_record(0).bounds, first.bounds);  // already checked and copied
    // The triangles were not touched before, so their chunk must now be read from the shortened
    // file. The failed read has to turn up as an invalid scene and not end the process.
    scene->retained_triangles();
    EXPECT_FALSE(scene->is_valid());
}

TEST(ViewportSidecar, ConcurrentReadersCheckEachChunkOnce) {
    WrittenSidecar w;
    // The intact run shows that racing threads do not cause false failures; the damaged run shows
    // that each of them learns of a real one.
    for (bool damaged : {false, true}) {
        std::vector<std::uint8_t> bytes = w.bytes;
        if (damaged) {
            const auto [offset, size] = section_span(bytes, 5);
            bytes[offset + size / 2] ^= 0x40;
        }
        auto scene = w.open(bytes);
        ASSERT_TRUE(scene);
        // Counted here and compared after the join, so the threads need no expectations of their
        // own.
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                // The records are thrown away: reading them is what triggers the checks. All
                // threads start with the same chunks, so they compete for the same first check.
                for (std::uint64_t g = 0; g < scene->geometry_count(); ++g) scene->geometry_record(g);
                for (std::uint64_t i = 0; i < scene->mesh_vertex_count(); ++i) scene->mesh_vertex(i);
                if (!scene->is_valid()) ++failures;
            });
        for (std::thread& t : threads) t.join();
        // Each thread reads the geometry table, damage included, before it asks, so in the damaged
        // run all eight must find the scene invalid.
        EXPECT_EQ(failures.load(), damaged ? 8 : 0);
        for (std::uint32_t s = 1; s <= 16; ++s)
            for (const ViewportChunk* c : scene->validation->sections[s]) {
                // With the threads joined, a chunk is either untouched, 0, or decided: 2 if it
                // passed and 3 if it failed. An undecided state left behind would fail here, as
                // would a 3 in the intact run.
                const std::uint8_t state = c->state.load();
                EXPECT_TRUE(state == 0 || state == (damaged ? 3 : 2) || (damaged && state == 2)) << s;
            }
    }
}

}  // namespace

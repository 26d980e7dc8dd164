// The direct field of a flat top cell: its plan, its counts, and its file beside the sidecar.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>

#include "scratch_folder.h"
#include "viewport/viewport_digest_writer.h"
#include "viewport/viewport_direct_field.h"
#include "viewport/viewport_from_component.h"

namespace {

using namespace zolt;
namespace fs = std::filesystem;

// A flat top cell whose records carry only what the field reads: bounds, layer and mesh counts.
struct FlatScene {
    ViewportScene scene;
    explicit FlatScene(std::uint32_t layer_count) {
        for (std::uint32_t l = 0; l < layer_count; ++l) scene.layers.push_back(make_viewport_layer({l, 0}, nullptr));
        scene.cells.resize(1);
        scene.cells[0].name = "TOP";
    }
    void add(ViewportIntBox bounds, std::uint64_t layer, std::uint64_t triangles, std::uint64_t edges = 0) {
        ViewportGeometryRecord g;
        g.layer = layer;
        g.bounds = bounds;
        g.triangle_range = {0, triangles};
        g.edge_range = {0, edges};
        scene.geometries.push_back(g);
        scene.cells[0].geometry_range = {0, scene.geometries.size()};
    }
};

struct Plan {
    bool ok;
    std::uint32_t width, height;
    std::vector<std::uint32_t> planes;
};

Plan plan(const ViewportScene& scene) {
    Plan p{false, 0, 0, {}};
    ViewportIntBox box;
    p.ok = scene.plan_direct_field(box, p.planes, p.width, p.height);
    return p;
}

TEST(ViewportDirectFieldPlan, ThresholdsAndSizes) {
    {
        FlatScene f(1);  // H = 3 x 400000 = 1200000
        f.add({{0, 0}, {1000, 1000}}, 0, 400000);
        const Plan p = plan(f.scene);
        EXPECT_TRUE(p.ok);
        EXPECT_EQ(p.width, 1096u);  // ceil(sqrt(1200000))
        EXPECT_EQ(p.height, 1096u);
    }
    {
        // H = 900000 over 100000 records: 20 H + 40 x 100000 stays below 32 MiB.
        FlatScene f(1);
        for (int i = 0; i < 100000; ++i) f.add({{0, 0}, {10, 10}}, 0, 3);
        EXPECT_FALSE(plan(f.scene).ok);
    }
    {
        // Square, H = 4000000, 2 planes: 2000 x 2000.
        FlatScene f(2);
        f.add({{0, 0}, {500, 500}}, 0, 1000000, 500000);
        f.add({{500, 500}, {1000, 1000}}, 1, 0);
        const Plan p = plan(f.scene);
        EXPECT_TRUE(p.ok);
        EXPECT_EQ(p.width, 2000u);
        EXPECT_EQ(p.height, 2000u);
        EXPECT_EQ(p.planes, (std::vector<std::uint32_t>{0, 1}));
    }
    {
        // Square, H = 9000000, 10 planes: capped at 2560, then by the value limit.
        FlatScene f(10);
        f.add({{0, 0}, {1000, 1000}}, 9, 3000000);
        for (std::uint64_t l = 0; l < 9; ++l) f.add({{0, 0}, {1, 1}}, l, 0);
        const Plan p = plan(f.scene);
        EXPECT_TRUE(p.ok);
        EXPECT_EQ(p.width, 1549u);
        EXPECT_EQ(p.height, 1549u);
        EXPECT_EQ(p.planes.size(), 10u);
    }
    {
        // Ten times wider than high; a tall box searches its height instead.
        FlatScene wide(1);
        wide.add({{0, 0}, {10000, 1000}}, 0, 400000);
        const Plan p = plan(wide.scene);
        EXPECT_EQ(p.width, 1096u);
        EXPECT_EQ(p.height, 110u);  // round(109.6)
        FlatScene tall(1);
        tall.add({{0, 0}, {3, 1000000}}, 0, 400000);
        const Plan q = plan(tall.scene);
        EXPECT_EQ(q.height, 1096u);
        EXPECT_EQ(q.width, 1u);
    }
    {
        FlatScene f(1);
        f.add({{0, 0}, {1000, 1000}}, 1, 400000);  // no such layer
        EXPECT_FALSE(plan(f.scene).ok);
    }
    {
        FlatScene f(1);
        f.add({{0, 0}, {1000, 0}}, 0, 400000);  // no height
        EXPECT_FALSE(plan(f.scene).ok);
    }
    {
        FlatScene f(1);
        f.add({{0, 0}, {1000, 1000}}, 0, 400000);
        f.scene.cells[0].placement_range = {0, 1};
        EXPECT_FALSE(plan(f.scene).ok);
        f.scene.build_direct_field();
        EXPECT_FALSE(f.scene.direct_field);
    }
}

TEST(ViewportDirectFieldBuild, CountsCoveringRecordsPerLayer) {
    FlatScene f(3);
    // Field box [-1024, 1024] x [0, 1024]: 1024 x 512 pixels of 2 x 2 units.
    f.add({{-1024, 0}, {1024, 1024}}, 0, 340000);  // the whole box; H = 1020000, so 1024 pixels
    f.add({{0, 0}, {10, 10}}, 2, 0);               // pixels 512..516, 0..4
    f.add({{6, 6}, {20, 20}}, 2, 0);               // pixels 515..521, 3..9: overlap 515..516, 3..4
    f.add({{100, 100}, {100, 100}}, 2, 0);         // a point on a pixel corner: nothing
    f.scene.build_direct_field();
    ASSERT_TRUE(f.scene.direct_field);
    const ViewportDirectField& d = *f.scene.direct_field;
    ASSERT_EQ(d.width, 1024u);
    ASSERT_EQ(d.height, 512u);
    ASSERT_EQ(d.planes, (std::vector<std::uint32_t>{0, 2}));
    ASSERT_EQ(d.cells.size(), d.value_count());
    double first = 0, second = 0;
    for (std::uint32_t r = 0; r < d.height; ++r)
        for (std::uint32_t c = 0; c < d.width; ++c) {
            EXPECT_EQ(d.value(0, r, c), 1.0f);
            second += d.value(1, r, c);
            first += d.value(0, r, c);
        }
    EXPECT_EQ(first, 1024.0 * 512.0);
    EXPECT_EQ(second, 25 + 49);
    EXPECT_EQ(d.value(1, 0, 512), 1.0f);
    EXPECT_EQ(d.value(1, 4, 516), 2.0f);
    EXPECT_EQ(d.value(1, 3, 515), 2.0f);
    EXPECT_EQ(d.value(1, 9, 521), 1.0f);
    EXPECT_EQ(d.value(1, 50, 562), 0.0f);
    EXPECT_TRUE(f.scene.direct_field_path.empty());
}

TEST(ViewportDirectFieldBuild, EveryPlaneMatchesCountingEachPixel) {
    // Field box [-1024, 1024] x [0, 1024] of 2 x 2 unit pixels, so a box on even coordinates
    // covers exactly the pixels of its halves. Many planes, so that they are filled side by side.
    constexpr std::uint32_t layers = 11;
    FlatScene f(layers);
    f.add({{-1024, 0}, {1024, 1024}}, 0, 340000);
    std::uint64_t state = 12345;
    auto next = [&](std::uint64_t n) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::int64_t>((state >> 33) % n);
    };
    struct Box {
        std::uint64_t layer;
        std::int64_t c0, c1, r0, r1;
    };
    std::vector<Box> boxes = {{0, 0, 1024, 0, 512}};
    for (int i = 0; i < 400; ++i) {
        const std::int64_t c0 = next(1024), r0 = next(512);
        const std::int64_t c1 = std::min<std::int64_t>(1024, c0 + 1 + next(300));
        const std::int64_t r1 = std::min<std::int64_t>(512, r0 + 1 + next(200));
        // Layer 3 stays empty: it gets no plane.
        std::uint64_t layer = static_cast<std::uint64_t>(next(layers));
        if (layer == 3) layer = 4;
        f.add({{2 * c0 - 1024, 2 * r0}, {2 * c1 - 1024, 2 * r1}}, layer, 0);
        boxes.push_back({layer, c0, c1, r0, r1});
    }
    f.scene.build_direct_field();
    ASSERT_TRUE(f.scene.direct_field);
    const ViewportDirectField& d = *f.scene.direct_field;
    ASSERT_EQ(d.width, 1024u);
    ASSERT_EQ(d.height, 512u);
    ASSERT_EQ(d.planes.size(), layers - 1);
    std::vector<float> expected(d.value_count(), 0.0f);
    for (const Box& b : boxes) {
        const std::uint64_t p = static_cast<std::uint64_t>(
            std::find(d.planes.begin(), d.planes.end(), static_cast<std::uint32_t>(b.layer)) - d.planes.begin());
        for (std::int64_t r = b.r0; r < b.r1; ++r)
            for (std::int64_t c = b.c0; c < b.c1; ++c) expected[(p * 512 + r) * 1024 + c] += 1.0f;
    }
    ASSERT_EQ(d.cells.size(), expected.size());
    std::uint64_t wrong = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) wrong += d.cells[i] != expected[i];
    EXPECT_EQ(wrong, 0u);
}

class ViewportDirectFieldFile : public ::testing::Test {
protected:
    zolt::test::ScratchFolder scratch;
    fs::path folder{scratch.path()};
    static FlatScene heavy() {
        FlatScene f(2);
        f.add({{0, 0}, {1000, 1000}}, 0, 400000);
        f.add({{0, 0}, {500, 10}}, 1, 0);
        return f;
    }
    static std::vector<char> bytes(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static void put(const fs::path& p, const std::vector<char>& b) {
        std::ofstream(p, std::ios::binary | std::ios::trunc).write(b.data(), static_cast<std::streamsize>(b.size()));
    }
};

std::vector<float> values_of(const ViewportDirectField& field) {
    return {field.values(), field.values() + field.value_count()};
}

TEST_F(ViewportDirectFieldFile, AttachPublishesThenReuses) {
    const std::string sidecar = (folder / "abc.qlvs").string();
    EXPECT_EQ(direct_field_path_for(sidecar), (folder / "abc.qlvl").string());
    FlatScene first = heavy();
    first.scene.attach_direct_field(sidecar, 77);
    ASSERT_TRUE(first.scene.direct_field);
    EXPECT_EQ(first.scene.direct_field_path, (folder / "abc.qlvl").string());
    EXPECT_FALSE(first.scene.direct_field_cache_hit);
    const std::vector<char> written = bytes(folder / "abc.qlvl");
    ASSERT_EQ(written.size(), 112 + 16 * 2 + 4 * first.scene.direct_field->value_count());
    EXPECT_EQ(std::string(written.data(), 4), "QLVL");

    FlatScene second = heavy();
    second.scene.attach_direct_field(sidecar, 77);
    ASSERT_TRUE(second.scene.direct_field);
    EXPECT_TRUE(second.scene.direct_field_cache_hit);
    // A reused field was read and checked whole by the open that took it.
    EXPECT_EQ(second.scene.direct_field->retained_bytes(), 4 * second.scene.direct_field->value_count());
    EXPECT_EQ(values_of(*second.scene.direct_field), values_of(*first.scene.direct_field));

    // A field written for another sidecar is rebuilt and replaced.
    FlatScene stale = heavy();
    stale.scene.attach_direct_field(sidecar, 78);
    EXPECT_FALSE(stale.scene.direct_field_cache_hit);
    EXPECT_EQ(stale.scene.direct_field_path, (folder / "abc.qlvl").string());
    EXPECT_TRUE(read_direct_field_file((folder / "abc.qlvl").string(), 78, heavy().scene));
    EXPECT_FALSE(read_direct_field_file((folder / "abc.qlvl").string(), 77, heavy().scene));

    // A scene that does not qualify gets no field and touches no file.
    FlatScene light(1);
    light.add({{0, 0}, {10, 10}}, 0, 2);
    light.scene.attach_direct_field((folder / "light.qlvs").string(), 1);
    EXPECT_FALSE(light.scene.direct_field);
    EXPECT_FALSE(fs::exists(folder / "light.qlvl"));
}

TEST_F(ViewportDirectFieldFile, DamagedFilesAreRefused) {
    const fs::path path = folder / "f.qlvl";
    FlatScene f = heavy();
    f.scene.build_direct_field();
    ASSERT_TRUE(write_direct_field_file(path.string(), 5, *f.scene.direct_field));
    const std::vector<char> good = bytes(path);
    ASSERT_TRUE(read_direct_field_file(path.string(), 5, f.scene));

    auto refused = [&](std::vector<char> b, bool fix_digest) {
        if (fix_digest) {
            const std::uint64_t d = viewport_fnv1a(b.data() + 40, b.size() - 40);
            for (int i = 0; i < 8; ++i) b[32 + i] = static_cast<char>(d >> (8 * i));
        }
        put(path, b);
        return !read_direct_field_file(path.string(), 5, f.scene);
    };
    std::vector<char> b = good;
    const float negative = -1.0f;
    std::memcpy(&b[b.size() - 4], &negative, 4);
    EXPECT_TRUE(refused(b, false));  // by the digest
    EXPECT_TRUE(refused(b, true));   // by the value check
    b = good;
    b[200] ^= 1;
    EXPECT_TRUE(refused(b, false));
    EXPECT_TRUE(refused({good.begin(), good.end() - 4}, false));  // truncated
    EXPECT_TRUE(refused({good.begin(), good.begin() + 50}, false));
    b = good;
    b[80] = 3;  // another width, consistent digest
    EXPECT_TRUE(refused(b, true));
    b = good;
    b[4] = 2;  // another version
    EXPECT_TRUE(refused(b, true));
    EXPECT_FALSE(refused(good, false));

    // A scene whose plan differs (another top cell box) refuses the file.
    FlatScene other = heavy();
    other.add({{-5, 0}, {1, 1}}, 0, 0);
    EXPECT_FALSE(read_direct_field_file(path.string(), 5, other.scene));
    // A link in place of the file is not followed.
    fs::rename(path, folder / "target.qlvl");
    fs::create_symlink(folder / "target.qlvl", path);
    EXPECT_FALSE(read_direct_field_file(path.string(), 5, f.scene));
}

TEST_F(ViewportDirectFieldFile, DamagedFileIsNeverAHitAndIsRebuiltByTheOpen) {
    const std::string sidecar = (folder / "s.qlvs").string();
    const fs::path path = folder / "s.qlvl";
    FlatScene first = heavy();
    first.scene.attach_direct_field(sidecar, 9);
    ASSERT_TRUE(first.scene.direct_field);
    const std::vector<float> expected = values_of(*first.scene.direct_field);
    const std::vector<char> good = bytes(path);

    auto rewrite_digest = [](std::vector<char>& b) {
        const std::uint64_t d = viewport_fnv1a(b.data() + 40, b.size() - 40);
        for (int i = 0; i < 8; ++i) b[32 + i] = static_cast<char>(d >> (8 * i));
    };
    const float negative = -1.0f;
    struct Damage {
        const char* what;
        std::function<void(std::vector<char>&)> apply;
    };
    const std::vector<Damage> damages = {
        {"a flipped value byte", [](std::vector<char>& b) { b[b.size() - 7] ^= 0x10; }},
        {"a negative value", [&](std::vector<char>& b) { std::memcpy(&b[b.size() - 8], &negative, 4); }},
        {"a negative value under a rewritten digest",
         [&](std::vector<char>& b) {
             std::memcpy(&b[b.size() - 8], &negative, 4);
             rewrite_digest(b);
         }},
        {"a damaged digest word", [](std::vector<char>& b) { b[35] ^= 0x01; }},
        {"a file cut short", [](std::vector<char>& b) { b.resize(b.size() - 4); }},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        std::vector<char> b = good;
        d.apply(b);
        put(path, b);
        FlatScene damaged = heavy();
        damaged.scene.attach_direct_field(sidecar, 9);
        ASSERT_TRUE(damaged.scene.direct_field);
        EXPECT_FALSE(damaged.scene.direct_field_cache_hit);
        EXPECT_EQ(damaged.scene.direct_field_path, path.string());
        ASSERT_TRUE(damaged.scene.direct_field->load_values());
        EXPECT_EQ(values_of(*damaged.scene.direct_field), expected);
        // The same open replaced the file with a sound one, which the next open takes.
        EXPECT_EQ(bytes(path), good);
        FlatScene next = heavy();
        next.scene.attach_direct_field(sidecar, 9);
        EXPECT_TRUE(next.scene.direct_field_cache_hit);
    }
}

// The writer digests the values while it writes them: the digest it reports is the one in the
// file, a reader accepts the file, and a field holding a value no reader would take is never
// published, whatever stood under the name before.
TEST_F(ViewportDirectFieldFile, WriterReportsItsDigestAndRefusesBadValues) {
    const fs::path path = folder / "w.qlvl";
    FlatScene f = heavy();
    f.scene.build_direct_field();
    ASSERT_TRUE(f.scene.direct_field);
    std::uint64_t digest = 0;
    ASSERT_TRUE(write_direct_field_file(path.string(), 5, *f.scene.direct_field, &digest));
    const std::vector<char> good = bytes(path);
    std::uint64_t stored = 0;
    std::memcpy(&stored, good.data() + 32, 8);
    EXPECT_EQ(stored, digest);
    EXPECT_EQ(viewport_fnv1a(good.data() + 40, good.size() - 40), digest);
    ASSERT_TRUE(read_direct_field_file(path.string(), 5, f.scene));

    const float refused[] = {-1.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()};
    for (const float v : refused) {
        ViewportDirectField& field = *f.scene.direct_field;
        const float kept = field.cells[7];
        field.cells[7] = v;
        std::uint64_t untouched = 99;
        EXPECT_FALSE(write_direct_field_file(path.string(), 5, field, &untouched)) << v;
        EXPECT_EQ(untouched, 99u);
        field.cells[7] = kept;
        EXPECT_EQ(bytes(path), good) << v;
    }
    // No temporary file is left behind by the refused writes.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

// A field published by the open is the one the scene keeps, and the file holds those values.
TEST_F(ViewportDirectFieldFile, PublishedFieldIsTheBuiltOne) {
    const std::string sidecar = (folder / "p.qlvs").string();
    FlatScene built = heavy();
    built.scene.build_direct_field();
    FlatScene opened = heavy();
    opened.scene.attach_direct_field(sidecar, 3);
    ASSERT_TRUE(opened.scene.direct_field);
    EXPECT_EQ(opened.scene.direct_field_path, direct_field_path_for(sidecar));
    EXPECT_FALSE(opened.scene.direct_field_cache_hit);
    EXPECT_EQ(values_of(*opened.scene.direct_field), values_of(*built.scene.direct_field));
    const std::shared_ptr<ViewportDirectField> read = read_direct_field_file(direct_field_path_for(sidecar), 3, heavy().scene);
    ASSERT_TRUE(read);
    EXPECT_EQ(values_of(*read), values_of(*built.scene.direct_field));
}

// A field made beside the sidecar writer from the records it is shown is the field the usual
// road builds from the published scene, in memory and on disk; it gives way where it cannot
// stand for the scene, and leaves no temporary file behind on any road.
TEST_F(ViewportDirectFieldFile, FieldMadeBesideTheWriterIsTheUsualOne) {
    auto feed = [](ViewportDirectFieldBeside& beside, const ViewportScene& scene) {
        for (const ViewportGeometryRecord& g : scene.geometries)
            beside.add(g.layer, g.bounds, g.triangle_range.count, g.edge_range.count);
        beside.start(scene);
    };
    const fs::path usual_folder = folder / "usual";
    fs::create_directories(usual_folder);
    FlatScene usual = heavy();
    usual.scene.attach_direct_field((usual_folder / "s.qlvs").string(), 41);
    ASSERT_TRUE(usual.scene.direct_field);

    const std::string sidecar = (folder / "s.qlvs").string();
    FlatScene published = heavy();
    {
        ViewportDirectFieldBeside beside(direct_field_path_for(sidecar));
        feed(beside, heavy().scene);
        ASSERT_TRUE(beside.finish(published.scene, 41));
    }
    ASSERT_TRUE(published.scene.direct_field);
    EXPECT_EQ(published.scene.direct_field_path, direct_field_path_for(sidecar));
    EXPECT_FALSE(published.scene.direct_field_cache_hit);
    EXPECT_EQ(values_of(*published.scene.direct_field), values_of(*usual.scene.direct_field));
    EXPECT_EQ(bytes(folder / "s.qlvl"), bytes(usual_folder / "s.qlvl"));

    // A file already stored for this very sidecar is a hit, as on the usual road.
    {
        FlatScene again = heavy();
        ViewportDirectFieldBeside beside(direct_field_path_for(sidecar));
        feed(beside, heavy().scene);
        ASSERT_TRUE(beside.finish(again.scene, 41));
        EXPECT_TRUE(again.scene.direct_field_cache_hit);
    }
    // Records that plan another field than the published scene's (one box moved), a top cell
    // with a placement, and too few records for a field: the usual road is left to the caller.
    FlatScene moved = heavy();
    moved.scene.geometries[1].bounds = {{0, 0}, {2000, 10}};
    FlatScene placed = heavy();
    placed.scene.cells[0].placement_range = {0, 1};
    FlatScene light(1);
    light.add({{0, 0}, {10, 10}}, 0, 2);
    for (const ViewportScene* shown : {&moved.scene, &placed.scene, &light.scene}) {
        FlatScene target = heavy();
        ViewportDirectFieldBeside beside((folder / "other.qlvl").string());
        feed(beside, *shown);
        EXPECT_FALSE(beside.finish(target.scene, 41));
        EXPECT_FALSE(fs::exists(folder / "other.qlvl"));
    }
    // Never finished (the sidecar failed): the thread is waited for and its file removed.
    {
        ViewportDirectFieldBeside beside((folder / "dropped.qlvl").string());
        feed(beside, heavy().scene);
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"s.qlvl", "usual"}));
}

TEST_F(ViewportDirectFieldFile, UnwritableFolderKeepsTheFieldInMemory) {
    FlatScene f = heavy();
    f.scene.attach_direct_field((folder / "absent" / "s.qlvs").string(), 1);
    ASSERT_TRUE(f.scene.direct_field);
    EXPECT_TRUE(f.scene.direct_field_path.empty());
    EXPECT_FALSE(f.scene.direct_field_cache_hit);
    EXPECT_FALSE(fs::exists(folder / "absent"));
}

}  // namespace

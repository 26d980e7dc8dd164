// Direct field files of the viewport cache, read the way the open reads the file beside a sidecar.
// A field is only planned for a flat top cell whose meshes weigh over a million, and the file must
// match that plan to the pixel, so the target keeps one small scene for the whole process: a few
// records that claim a heavy mesh over a long thin box, which plans two planes of 1024 x 2 pixels
// (a 16 KB file rather than several MB). A mutated file would fail its file digest at once, so the
// target stamps the digest and the size again and asks for the sidecar digest the file names: the
// fuzzer then reaches the plane table, the plan comparison and the check of every value.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "fuzz_target.h"
#include "viewport/viewport_digest_writer.h"
#include "viewport/viewport_direct_field.h"
#include "viewport/viewport_from_component.h"

#ifndef QUARVANE_FUZZ_ENGINE
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#endif

namespace {

using zolt::ViewportDirectField;
using zolt::ViewportScene;

constexpr std::size_t header_size = 112;
constexpr std::size_t size_at = 16, sidecar_digest_at = 24, file_digest_at = 32, digested_from = 40;

std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

void store64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Three layers, of which the top cell uses the first and the last; the top cell is the second
// cell, so a file naming cell 0 is stale. make_corpus.py writes its seeds for this scene.
ViewportScene* make_scene() {
    auto* scene = new ViewportScene;
    for (std::uint32_t l = 1; l <= 3; ++l) scene->layers.push_back(zolt::make_viewport_layer({l, 0}, nullptr));
    scene->cells.resize(2);
    scene->cells[0].name = "LEAF";
    scene->cells[1].name = "TOP";
    scene->top_cell = 1;
    auto add = [&](zolt::ViewportIntBox bounds, std::uint64_t layer, std::uint64_t triangles) {
        zolt::ViewportGeometryRecord g;
        g.cell = 1;
        g.layer = layer;
        g.bounds = bounds;
        g.triangle_range = {0, triangles};
        scene->geometries.push_back(g);
    };
    add({{0, 0}, {1024000, 2000}}, 0, 340000);
    add({{0, 0}, {4000, 1000}}, 2, 2);
    add({{2000, 0}, {9000, 2000}}, 2, 2);
    scene->cells[1].geometry_range = {0, scene->geometries.size()};
    return scene;
}

const ViewportScene& field_scene() {
    // Kept for the life of the process: a fuzzer exits without running destructors anyway.
    static const ViewportScene* scene = make_scene();
    return *scene;
}

// A field the reader took must be the scene's plan, hold every value its file carried, and every
// value must be a count; anything else is a reader fault.
void check_taken(const ViewportDirectField& field, std::size_t file_size) {
    zolt::ViewportIntBox bounds;
    std::vector<std::uint32_t> planes;
    std::uint32_t width = 0, height = 0;
    if (!field_scene().plan_direct_field(bounds, planes, width, height)) std::abort();
    if (field.bounds != bounds || field.planes != planes || field.width != width || field.height != height)
        std::abort();
    if (header_size + 16 * planes.size() + 4 * field.value_count() != file_size) std::abort();
    if (!field.load_values() || field.retained_bytes() != 4 * field.value_count()) std::abort();
    const float* values = field.values();
    for (std::uint64_t i = 0; i < field.value_count(); ++i)
        if (!std::isfinite(values[i]) || values[i] < 0) std::abort();
}

// True when the reader takes the input once its size and digest are stamped.
bool taken(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> file(data, data + size);
    std::uint64_t sidecar_digest = 0;
    if (file.size() >= header_size) {
        store64(file.data() + size_at, file.size());
        store64(file.data() + file_digest_at, zolt::viewport_fnv1a(file.data() + digested_from,
                                                                   file.size() - digested_from));
        sidecar_digest = load64(file.data() + sidecar_digest_at);
    }
    const std::string path = quarvane_fuzz::scratch_file("fuzz.qlvl", file.data(), file.size());
    std::shared_ptr<ViewportDirectField> field;
    try {
        field = zolt::read_direct_field_file(path, sidecar_digest, field_scene());
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (!field) return false;
    check_taken(*field, file.size());
    return true;
}

}  // namespace

QUARVANE_FUZZ_TARGET(field_file) {
    (void)taken(data, size);
    return 0;
}

#ifndef QUARVANE_FUZZ_ENGINE
// The seeds describe the scene above; were the plan to change under them, the fuzzer would start
// from files refused at the first comparison and the target would test nothing deep. The sound
// seed must be taken, and the others refused only by their values.
TEST(FieldFileFuzz, SeedsMatchTheScenePlan) {
    const std::filesystem::path folder = std::filesystem::path(QUARVANE_FUZZ_CORPUS) / "field_file";
    const struct {
        const char* seed;
        bool taken;
    } cases[] = {{"seed-sound", true}, {"seed-nan-value", false}, {"seed-negative-value", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seed);
        std::ifstream in(folder / c.seed, std::ios::binary);
        ASSERT_TRUE(in);
        std::vector<std::uint8_t> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        EXPECT_EQ(taken(file.data(), file.size()), c.taken);
        if (c.taken) continue;
        // Refused only for the bad value: the same file with that value made a count is taken.
        const std::size_t values_at = header_size + 16 * 2;
        for (std::size_t at = values_at; at + 4 <= file.size(); at += 4) {
            float v;
            std::memcpy(&v, file.data() + at, 4);
            if (std::isfinite(v) && v >= 0) continue;
            v = 1.0f;
            std::memcpy(file.data() + at, &v, 4);
        }
        EXPECT_TRUE(taken(file.data(), file.size()));
    }
}
#endif

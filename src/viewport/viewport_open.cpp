#include "viewport/viewport_open.h"

#include <cstdio>
#include <filesystem>
#include <new>
#include <system_error>

#include "core/base/interrupt.h"
#include "core/technology/layer_spec.h"
#include "core/technology/technology.h"
#include "layout/read_layout.h"
#include "viewport/viewport_builder.h"
#include "viewport/viewport_cache_files.h"
#include "viewport/viewport_digest_writer.h"
#include "viewport/viewport_direct_field.h"
#include "viewport/viewport_geometry.h"
#include "viewport/viewport_sidecar.h"

namespace zolt {

namespace {

// FNV-1a 64 fed the way the cache key and fingerprint are defined: integers as 8 little-endian
// bytes, texts as their bytes and a 0xFF terminator, optional values as a presence flag first.
struct KeyDigest {
    std::uint64_t state = viewport_fnv_offset_basis;
    void integer(std::uint64_t v) {
        std::uint8_t bytes[8];
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
        state = viewport_fnv1a(bytes, 8, state);
    }
    void text(const std::string& t) {
        state = viewport_fnv1a(t.data(), t.size(), state);
        const std::uint8_t end = 0xff;
        state = viewport_fnv1a(&end, 1, state);
    }
};

// What a built open leaves behind (the builder's tables, and the in-memory scene a cached build
// published) is freed while Ctrl-C is asked, and aside once it asks to stop, so that a stopped
// open does not wait for the frees. A finished open waits for them: freed while it went on, the
// millions of blocks would slow the next open, which takes from the same heap meanwhile. The
// scene's tables go in a few large frees that no loop can ask between (glibc gathers the small
// blocks freed before at the first large one), so they are freed on a thread of their own while
// this one asks, and left to it when Ctrl-C comes.
struct SetAside {
    ViewportSceneBuilder& builder;
    std::shared_ptr<ViewportScene>& scene;
    const std::shared_ptr<ViewportScene>& result;
    ~SetAside() {
        builder.free_tables();
        if (!scene || scene == result) return;
        if (interrupt_requested()) {
            release_aside(std::move(scene));
            return;
        }
        try {
            run_asking([held = std::move(scene)]() mutable { held.reset(); });
        } catch (...) {
            // Nothing the free throws: a work that could not be handed over ran, and freed, here.
        }
    }
};

// The result of an open that Ctrl-C stopped at its very end is dropped by the caller: it is
// freed aside instead, whichever way it was made.
struct ResultAsideWhenStopped {
    std::shared_ptr<ViewportScene>& result;
    ~ResultAsideWhenStopped() {
        if (result && interrupt_requested()) release_aside(std::move(result));
    }
};

// The builder's staged geometry in the order of the scene it finished.
ViewportSidecarStaging finished_staging(ViewportSceneBuilder& builder) {
    ViewportSidecarStaging staging;
    staging.cells.reserve(builder.output_order.size());
    for (const std::uint64_t b : builder.output_order) staging.cells.push_back(&builder.cells[b].staged);
    staging.files = {&builder.staging[0], &builder.staging[1]};
    staging.layer_index = [&builder](const Layer& key, std::uint64_t& index) {
        const std::optional<std::uint64_t> found = builder.layer_key_map_find(key);
        if (!found) return false;
        index = *found;
        return true;
    };
    return staging;
}

// A scene read from a sidecar becomes file-backed and gets its direct field: the one made beside
// the writer of that very sidecar when it stands for the scene. The sidecar lies in our private
// cache folder, so damage found later in one of its chunks removes it.
void adopt_sidecar_scene(ViewportScene& scene, const ViewportCacheEntry& sidecar,
                         ViewportDirectFieldBeside* beside = nullptr) {
    scene.file_backed = true;
    scene.sidecar_path = sidecar.path();
    if (scene.validation) scene.validation->discard_entry = sidecar;
    if (beside == nullptr || !beside->finish(scene, scene.sidecar_digest))
        scene.attach_direct_field(sidecar, scene.sidecar_digest);
}

}  // namespace

std::uint64_t technology_fingerprint(const Technology* technology) {
    KeyDigest d;
    d.integer(technology != nullptr ? 1 : 0);
    if (technology == nullptr) return d.state;
    for (const auto& [name, spec] : technology->layers) {
        d.text(name);
        d.integer(spec ? 1 : 0);
        if (!spec) continue;
        d.integer(spec->layer.layer);
        d.integer(spec->layer.datatype);
        d.text(spec->description);
        for (const std::uint8_t c : spec->color) d.integer(c);
        d.integer(static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(spec->pattern))));
    }
    return d.state;
}

std::uint64_t viewport_cache_key(const std::string& canonical_path, const std::optional<std::string>& top_cell,
                                 std::uint64_t fingerprint) {
    KeyDigest d;
    d.text(canonical_path);
    d.integer(top_cell ? 1 : 0);
    if (top_cell) d.text(*top_cell);
    d.integer(fingerprint);
    return d.state;
}

std::string viewport_sidecar_name(std::uint64_t key) {
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(key));
    return std::string(text) + ".qlvs";
}

void open_viewport_scene(std::shared_ptr<ViewportScene>& result, const std::string& path,
                         const std::shared_ptr<Technology>& technology, const std::optional<std::string>& top_cell,
                         const std::optional<std::string>& cache_dir, ErrorHandler& status) {
    result.reset();
    const ResultAsideWhenStopped result_aside{result};
    const std::uint64_t fingerprint = technology_fingerprint(technology.get());

    // The cache folder, opened once and used only through its descriptor; any failure here only
    // switches the cache off, and one another user could have caused is told.
    ViewportCacheEntry sidecar;
    ViewportSourceIdentity identity;
    std::string refused;
    if (const std::optional<ViewportCacheLocation> folder = viewport_cache_location(cache_dir)) {
        std::string refusal;
        if (read_source_identity(path, identity)) {
            if (std::shared_ptr<const ViewportCacheFolder> opened = open_cache_location(*folder, refusal))
                sidecar = {std::move(opened),
                           viewport_sidecar_name(viewport_cache_key(identity.canonical_path, top_cell, fingerprint))};
            else if (!refusal.empty())
                refused = "viewport cache directory '" + folder->path() + "' not used (" + refusal +
                          "): the scene is kept in memory";
        }
    }
    // A folder or device under the sidecar's name can be neither read nor replaced: the entry is
    // unusable like a folder that is, and the scene is held in memory.
    if (sidecar.valid() && !cache_entry_replaceable(sidecar)) sidecar = {};

    if (sidecar.valid()) {
        try {
            std::shared_ptr<ViewportScene> scene = read_viewport_sidecar(sidecar, identity, top_cell, fingerprint);
            ViewportSourceIdentity now;
            if (scene && read_source_identity(path, now, identity.content_digest_taken) &&
                same_source_identity(now, identity)) {
                scene->cache_hit = true;
                adopt_sidecar_scene(*scene, sidecar);
                result = std::move(scene);
                return;
            }
        } catch (...) {
            // A sidecar that cannot be read counts as absent.
        }
        // Stopped while the sidecar was read: nothing is built.
        if (interrupt_requested()) return;
    }

    ViewportSceneBuilder builder(technology, top_cell, status);
    std::shared_ptr<ViewportScene> scene;
    const SetAside set_aside{builder, scene, result};
    builder.scene_in_memory = !sidecar.valid();
    if (!refused.empty()) builder.warnings.push_back(std::move(refused));
    std::shared_ptr<Properties> library_properties;
    if (!layout::read_layout(path, builder, library_properties, status)) {
        if (!status.failed()) status.error("Unable to open viewport scene.");
        return;
    }
    try {
        scene = builder.finish_scene(!sidecar.valid());
    } catch (const std::bad_alloc&) {
        // The file is read: the scene made of it does not fit.
        std::error_code ignored;
        const std::uintmax_t size = std::filesystem::file_size(path, ignored);
        throw ReadOutOfMemory(path + " at byte " + std::to_string(ignored ? 0 : size) + ": " +
                              out_of_memory_after(builder.staged_shapes(), "shapes") +
                              ", building the viewport scene");
    }
    if (!scene) {
        if (!status.failed())
            status.error(top_cell ? "Viewport top cell '" + *top_cell + "' was not found in the layout."
                                  : std::string("Viewport layout contains no cells."));
        builder.report_warnings(status);
        return;
    }
    builder.report_warnings(status);
    if (status.failed()) {
        result = std::move(scene);
        return;
    }
    if (!sidecar.valid()) {
        try {
            scene->build_direct_field();
        } catch (...) {
            scene->direct_field.reset();
        }
        result = std::move(scene);
        return;
    }

    ViewportSourceIdentity after;
    if (!read_source_identity(path, after, identity.content_digest_taken) || !same_source_identity(after, identity)) {
        status.error("Viewport source changed while the sidecar was being built.");
        return;
    }
    try {
        // The direct field is made from the top cell's records while the rest of the sidecar is
        // written.
        ViewportDirectFieldBeside beside(sidecar.with_extension(".qlvl"));
        ViewportSidecarStaging staging = finished_staging(builder);
        staging.top_record = [&beside](std::uint64_t layer, const ViewportIntBox& bounds, std::uint64_t triangles,
                                       std::uint64_t edges) { beside.add(layer, bounds, triangles, edges); };
        staging.top_done = [&beside, &scene] { beside.start(*scene); };
        if (!write_viewport_sidecar(staging, sidecar, *scene, identity, top_cell, fingerprint)) {
            status.error("Unable to publish the viewport sidecar.");
            return;
        }
        std::shared_ptr<ViewportScene> reopened = read_viewport_sidecar(sidecar, identity, top_cell, fingerprint);
        if (!reopened) {
            status.error("Published viewport sidecar failed validation.");
            return;
        }
        adopt_sidecar_scene(*reopened, sidecar, &beside);
        result = std::move(reopened);
    } catch (...) {
        status.error("Unable to reopen the published viewport sidecar.");
        result.reset();
    }
}

}  // namespace zolt

#pragma once
// The scene sidecar: a ".qlvs" cache file that holds a finished scene so that a later open can
// use it instead of reading the layout again. A few small sections (identity, totals, cells,
// layers, labels, ports and the mapping block) are checked and parsed when the file is opened;
// the large tables (geometry, placements, coordinates, mesh data, repetition points, grids)
// stay in the file and are read chunk by chunk, each chunk checked against its digest the first
// time one of its records is touched.
//
// The file is never read through a shared mapping: a cache file that another program truncates
// while a scene uses it would turn a page fault into SIGBUS. The reader keeps the file open and
// copies each chunk into memory with pread when the chunk is first checked, so a file that
// shrinks or changes afterwards only makes the scene invalid ("Viewport scene sidecar validation
// failed."), never kills the process.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "viewport/viewport_builder.h"
#include "viewport/viewport_geometry.h"
#include "viewport/viewport_scene.h"

namespace zolt {

// The open sidecar file behind a file-backed scene; the descriptor closes with the last holder.
struct ViewportSidecarFile {
    int descriptor = -1;
    std::uint64_t size = 0;

    ViewportSidecarFile() = default;
    ViewportSidecarFile(const ViewportSidecarFile&) = delete;
    ViewportSidecarFile& operator=(const ViewportSidecarFile&) = delete;
    ~ViewportSidecarFile();

    // Exactly `size` bytes at `offset`; false on a short read (the file shrank) or an error.
    bool read(std::uint64_t offset, std::uint64_t size, std::uint8_t* out) const;
};

// Opens `path` read-only (no symbolic link followed); empty when it cannot be opened or is not a
// regular file.
std::shared_ptr<ViewportSidecarFile> open_sidecar_file(const std::string& path);
// The same for a file of an opened cache folder, which must be a file `trusted_cache_file` believes.
std::shared_ptr<ViewportSidecarFile> open_sidecar_file(const ViewportCacheEntry& entry);

// Reads and checks the sidecar at `path` for this layout identity, requested top cell and
// technology fingerprint. Empty when the file is missing, truncated, damaged, of another format
// version, or made for another identity, top cell or technology: the caller counts that as a
// cache miss and rebuilds. Nothing is reported.
//
// The scene it returns is file-backed: `file_backed` is true, `sidecar_path` is `path`,
// `sidecar_digest` is the file digest of the header (the value the direct-field file names its
// sidecar by); `cache_hit` is left false for the caller to set. Cells, layers, labels and ports
// are in memory; every other table is read and checked lazily from the file.
std::shared_ptr<ViewportScene> read_viewport_sidecar(const std::string& path, const ViewportSourceIdentity& source,
                                                     const std::optional<std::string>& requested_top_cell,
                                                     std::uint64_t technology_fingerprint);
std::shared_ptr<ViewportScene> read_viewport_sidecar(const ViewportCacheEntry& entry,
                                                     const ViewportSourceIdentity& source,
                                                     const std::optional<std::string>& requested_top_cell,
                                                     std::uint64_t technology_fingerprint);

// Address and size of one section payload inside the sidecar file (index 1 to 16).
struct ViewportSidecarSpan {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// Reads the mapping block (`block`, the bytes of section 16) into a scene whose cells and layers
// are already read: counts, per-cell facts and grids, layer lists, `hierarchy_depth` and a new
// validation state with the chunk directory. False when anything disagrees.
bool read_viewport_mapping_block(const std::array<ViewportSidecarSpan, 17>& spans, const std::uint8_t* block,
                                 ViewportScene& scene);

// What the writer streams of a builder's staged geometry (the builder keeps it in its staging
// files instead of the scene).
struct ViewportSidecarStaging {
    // Per scene cell, in scene cell order: the staged runs of the builder cell behind it.
    std::vector<const ViewportStagingSummary*> cells;
    // The builder's two staging-file lists; files no output cell uses may be closed.
    std::array<std::vector<ViewportStagingFile>*, 2> files{nullptr, nullptr};
    // The scene's layer record index of a (layer, datatype) key; false when the key has none.
    std::function<bool(const Layer& key, std::uint64_t& index)> layer_index;
    // Shown every geometry record of the scene's top cell as the writer's first pass over the
    // staging meets it, then told once when that cell's records are all seen, so that work on
    // them can run beside the rest of the write. Either may be empty.
    std::function<void(std::uint64_t layer, const ViewportIntBox& bounds, std::uint64_t triangles,
                       std::uint64_t edges)>
        top_record;
    std::function<void()> top_done;
};

// The staging view of a builder after `ViewportSceneBuilder::finish_scene`: its output cell order
// and layer-key map. The view refers to the builder, which must outlive it.
ViewportSidecarStaging builder_sidecar_staging(ViewportSceneBuilder& builder);

// Writes the finished `scene`, with the geometry that `staging` names, as a sidecar published
// under `path`: written beside it under an exclusive temporary name and renamed into place. On
// false nothing is left behind and a file already under `path` is untouched. The staging files'
// positions move, so the staging is spent after one write. The scene's cells, layers,
// placements, repetition points, labels and ports are read through its accessors; its
// geometry tables are not used. A scene with virtual connections cannot be written.
bool write_viewport_sidecar(const ViewportSidecarStaging& staging, const std::string& path,
                            const ViewportScene& scene, const ViewportSourceIdentity& source,
                            const std::optional<std::string>& requested_top_cell,
                            std::uint64_t technology_fingerprint);
// The same into a file of an opened cache folder, created and renamed inside that folder.
bool write_viewport_sidecar(const ViewportSidecarStaging& staging, const ViewportCacheEntry& entry,
                            const ViewportScene& scene, const ViewportSourceIdentity& source,
                            const std::optional<std::string>& requested_top_cell,
                            std::uint64_t technology_fingerprint);

// The same for a scene whose geometry is held in memory (no staging). Chunks hold as many whole
// records as fit in `chunk_bytes` (at most, and by default, 4 MiB; at least one record); readers
// accept any chunking.
bool write_viewport_sidecar(const std::string& path, const ViewportScene& scene, const ViewportSourceIdentity& source,
                            const std::optional<std::string>& requested_top_cell, std::uint64_t technology_fingerprint,
                            std::uint64_t chunk_bytes = 4194304);

}  // namespace zolt

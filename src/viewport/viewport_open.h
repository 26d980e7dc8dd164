#pragma once
// Opening a GDSII or OASIS file as a viewport scene, through the cache folder when there is one:
// a valid sidecar of the same layout, top cell and technology is read instead of the layout;
// otherwise the layout is read, its scene written as a new sidecar and that file read back, so a
// cached scene is always file-backed. Without a cache folder the scene is held in memory.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/base/error_handler.h"
#include "viewport/viewport_scene.h"

namespace zolt {

class Technology;

// `cache_dir` absent: the default cache folder; present and empty: no cache. On failure
// `result` is empty and `status` holds the error; reader and builder warnings arrive as one
// level-1 message.
void open_viewport_scene(std::shared_ptr<ViewportScene>& result, const std::string& path,
                         const std::shared_ptr<Technology>& technology, const std::optional<std::string>& top_cell,
                         const std::optional<std::string>& cache_dir, ErrorHandler& status);

// The digest of what a scene's layer records take from a technology (none: 0xa8c7f832281a39c5).
std::uint64_t technology_fingerprint(const Technology* technology);
// The cache key of a layout path, requested top cell and technology fingerprint.
std::uint64_t viewport_cache_key(const std::string& canonical_path, const std::optional<std::string>& top_cell,
                                 std::uint64_t fingerprint);
// The sidecar file name of a key: lowercase hexadecimal without leading zeros, ".qlvs".
std::string viewport_sidecar_name(std::uint64_t key);

}  // namespace zolt

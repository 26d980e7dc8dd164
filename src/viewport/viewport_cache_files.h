#pragma once
// The viewport cache folder and the way files enter it: a private folder of the user, files
// created under exclusive unpredictable names beside their target and published by rename.
#include <optional>
#include <string>

namespace zolt {

// The cache folder for an open: `cache_dir` when given (empty: no cache), else under
// XDG_CACHE_HOME, else under HOME/.cache, else "quarvane-<euid>" in the temporary folder.
// Nothing is created here.
std::optional<std::string> viewport_cache_directory(const std::optional<std::string>& cache_dir);

// Creates `directory` (and its parents) if needed and makes sure it is a real folder owned by
// the effective user and closed to everyone else (a folder of ours that is open to others is
// closed again). False: the folder must not be used.
bool ensure_private_directory(const std::string& directory);

// True when the opened file may be believed: a regular file of the effective user that neither
// group nor others can write. A folder once left open to others may hold files planted there
// before it was closed, and those must be rebuilt, never shown.
bool trusted_cache_file(int fd);

// True when nothing but a regular file (or nothing at all) stands under `path`, so that a new
// cache file can be renamed onto it. A folder or device under the name makes the entry unusable.
bool cache_entry_replaceable(const std::string& path);

struct ViewportTemporaryFile {
    int fd = -1;
    std::string path;
};

// Opens a new file beside `target` for writing (mode 0600), under a name nobody can guess or
// have planted: created exclusively and never through a symbolic link.
bool create_temporary_beside(const std::string& target, ViewportTemporaryFile& file);

// Closes the file and renames it onto `target`; on any failure the temporary file is removed and
// the previous target is left as it was.
bool publish_temporary(ViewportTemporaryFile& file, const std::string& target);

// Closes and removes the temporary file.
void discard_temporary(ViewportTemporaryFile& file);

}  // namespace zolt

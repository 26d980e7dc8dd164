#pragma once
// The viewport cache folder and the way files enter it: a private folder of the user, files
// created under exclusive unpredictable names beside their target and published by rename.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zolt {

// An opened folder of cache files. Everything inside it is created, renamed, opened and removed
// relative to its descriptor, so that a name swapped under it afterwards (its own or a parent's)
// cannot redirect a single read or write.
class ViewportCacheFolder {
public:
    ViewportCacheFolder(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    ~ViewportCacheFolder();
    ViewportCacheFolder(const ViewportCacheFolder&) = delete;
    ViewportCacheFolder& operator=(const ViewportCacheFolder&) = delete;
    int descriptor() const { return fd_; }
    // The name it was opened by, for the paths shown to the user.
    const std::string& path() const { return path_; }

private:
    int fd_;
    std::string path_;
};

// One file (present or not) of an opened cache folder.
struct ViewportCacheEntry {
    std::shared_ptr<const ViewportCacheFolder> folder;
    std::string name;

    bool valid() const { return folder != nullptr && !name.empty(); }
    std::string path() const;
    // The file of the same folder whose name is `name` with its extension (".qlvs") replaced.
    ViewportCacheEntry with_extension(const std::string& extension) const;
    // The entry for a plain path, its folder opened as the path names it; invalid when the
    // folder cannot be opened or the path names no file.
    static ViewportCacheEntry at_path(const std::string& path);
};

// Where a cache folder lies: `base`, a folder of the user's choosing (empty: the working folder),
// and below it the folders in `own`, the last of which is the cache folder. The folders in `own`
// other than the last are those the viewer names for itself.
struct ViewportCacheLocation {
    std::string base;
    std::vector<std::string> own;
    // The cache folder is the caller's (`cache_dir`): one that exists keeps its mode, and is
    // refused when other users may write to it. A cache folder the viewer names for itself is
    // closed to others again when it was left open.
    bool named = false;
    std::string path() const;
    // `directory` as its parent and its last component.
    static ViewportCacheLocation of_directory(const std::string& directory);
};

// The cache folder for an open: `cache_dir` when given (empty: no cache), else
// "quarvane/live-viewer" under XDG_CACHE_HOME, else under HOME/.cache, else
// "quarvane-<euid>/live-viewer" in the temporary folder. Nothing is created here.
std::optional<ViewportCacheLocation> viewport_cache_location(const std::optional<std::string>& cache_dir);
std::optional<std::string> viewport_cache_directory(const std::optional<std::string>& cache_dir);

// Opens the cache folder, making (mode 0700) what is missing on the way. Every component is
// reached as the writers reach a target's folder (a link in a sticky folder that anyone may write
// is followed only when it belongs to the caller or to the folder's owner), every folder the
// viewer names for itself must be the effective user's, and the cache folder must be a real
// folder of the effective user that nobody else may write to: a named folder that others may
// write to is refused, never changed (it may be the home folder, a group's shared folder or
// the root), while one the viewer named for itself is closed again. It is opened once, without
// following a link, judged on that descriptor, and used only through it. Empty: the folder must
// not be used; `refusal` then says why when another user could have steered the cache there or
// could reach its files (a link, a folder of theirs, a named folder open to their writes), and
// is empty when the folder is unusable for another reason.
std::shared_ptr<const ViewportCacheFolder> open_cache_location(const ViewportCacheLocation& location,
                                                               std::string& refusal);
// The same for a plain folder name, whose parents are the user's choice.
std::shared_ptr<const ViewportCacheFolder> open_private_directory(const std::string& directory);
// True when `open_private_directory` could open the folder.
bool ensure_private_directory(const std::string& directory);

// True when the opened file may be believed: a regular file of the effective user that neither
// group nor others can write. A folder once left open to others may hold files planted there
// before it was closed, and those must be rebuilt, never shown.
bool trusted_cache_file(int fd);

// Opens a cache file for reading without blocking (a FIFO under the name cannot stall the open)
// and without following a link; -1 unless it is a file `trusted_cache_file` believes.
int open_cache_file(const ViewportCacheEntry& entry);

// True when nothing but a regular file (or nothing at all) stands under `path`, so that a new
// cache file can be renamed onto it. A folder or device under the name makes the entry unusable.
bool cache_entry_replaceable(const std::string& path);
bool cache_entry_replaceable(const ViewportCacheEntry& entry);

// Removes `entry` only while its name still stands for the file `held` has open.
void remove_cache_entry_holding(const ViewportCacheEntry& entry, int held);

struct ViewportTemporaryFile {
    int fd = -1;
    std::string path;  // its full name, for reports
    std::shared_ptr<const ViewportCacheFolder> folder;
    std::string name;  // its name inside `folder`
};

// Opens a new file beside `target` for writing (mode 0600), under a name nobody can guess or
// have planted: created exclusively and never through a symbolic link.
bool create_temporary_beside(const std::string& target, ViewportTemporaryFile& file);
bool create_temporary_beside(const ViewportCacheEntry& target, ViewportTemporaryFile& file);

// Closes the file and renames it onto `target`; on any failure the temporary file is removed and
// the previous target is left as it was.
bool publish_temporary(ViewportTemporaryFile& file, const std::string& target);
// The same inside the temporary file's own folder, which must be that of `target`.
bool publish_temporary(ViewportTemporaryFile& file, const ViewportCacheEntry& target);

// Closes and removes the temporary file: the name goes at once, the file's pages are given back
// aside (see `close_aside`).
void discard_temporary(ViewportTemporaryFile& file);

// The last close of a large file that no name holds any more gives its pages back to the
// system, which takes tens of milliseconds for a few hundred megabytes, with nothing asking
// Ctrl-C meanwhile: such closes are done by a thread kept for them. `prepare_close_aside` makes
// that thread, and is called before the work, so that the closes, made on the way out, never
// allocate; without the thread, or with a few hundred closes already waiting, they are done here.
void prepare_close_aside() noexcept;
void close_aside(int fd) noexcept;
void close_aside(std::FILE* file) noexcept;

}  // namespace zolt

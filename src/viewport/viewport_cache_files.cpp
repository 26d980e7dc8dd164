#include "viewport/viewport_cache_files.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <new>
#include <random>
#include <system_error>
#include <thread>

#include "core/base/replacing_file.h"

namespace zolt {

namespace {

bool private_folder(const struct stat& info) {
    return S_ISDIR(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 077) == 0;
}

std::string joined_name(bool absolute, const std::vector<std::string>& parts, std::size_t count) {
    std::string name = absolute ? "/" : "";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) name += '/';
        name += parts[i];
    }
    return name;
}

}  // namespace

std::string ViewportCacheLocation::path() const {
    std::string name = base;
    for (const std::string& part : own) {
        if (!name.empty() && name.back() != '/') name += '/';
        name += part;
    }
    return name;
}

ViewportCacheLocation ViewportCacheLocation::of_directory(const std::string& directory) {
    const bool absolute = !directory.empty() && directory[0] == '/';
    std::vector<std::string> parts = name_components(directory);
    // The root itself is its own cache folder.
    if (parts.empty()) return {absolute ? "/" : "", {"."}, true};
    std::string leaf = std::move(parts.back());
    parts.pop_back();
    return {joined_name(absolute, parts, parts.size()), {std::move(leaf)}, true};
}

std::optional<ViewportCacheLocation> viewport_cache_location(const std::optional<std::string>& cache_dir) {
    if (cache_dir) {
        if (cache_dir->empty()) return std::nullopt;
        return ViewportCacheLocation::of_directory(*cache_dir);
    }
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg != nullptr && *xdg != '\0') return ViewportCacheLocation{xdg, {"quarvane", "live-viewer"}};
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0')
        return ViewportCacheLocation{(std::filesystem::path(home) / ".cache").string(), {"quarvane", "live-viewer"}};
    std::error_code error;
    const std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
    if (error) return std::nullopt;
    return ViewportCacheLocation{temporary.string(), {"quarvane-" + std::to_string(geteuid()), "live-viewer"}};
}

std::optional<std::string> viewport_cache_directory(const std::optional<std::string>& cache_dir) {
    const std::optional<ViewportCacheLocation> location = viewport_cache_location(cache_dir);
    if (!location) return std::nullopt;
    return location->path();
}

ViewportCacheFolder::~ViewportCacheFolder() {
    if (fd_ >= 0) ::close(fd_);
}

std::string ViewportCacheEntry::path() const {
    if (!folder) return name;
    return (std::filesystem::path(folder->path()) / name).string();
}

ViewportCacheEntry ViewportCacheEntry::with_extension(const std::string& extension) const {
    return {folder, std::filesystem::path(name).replace_extension(extension).string()};
}

ViewportCacheEntry ViewportCacheEntry::at_path(const std::string& path) {
    const std::filesystem::path full(path);
    const std::string name = full.filename().string();
    if (name.empty() || name == "." || name == "..") return {};
    const std::string parent = full.has_parent_path() ? full.parent_path().string() : std::string(".");
    const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return {};
    return {std::make_shared<const ViewportCacheFolder>(fd, parent), name};
}

namespace {

// The folder `name` names, reached from the caller's name as the writers reach a target's folder
// and made (mode 0700) when missing, as a place to work in; -1 when it cannot be had, with
// `refusal` set when a link or (for a folder the viewer names, `own`) a folder of another user
// stood in the way.
int reach_folder(const std::string& name, bool own, std::string& refusal) {
    ResolvedName resolved;
    std::string reason;
    if (!resolve_target_name(name, resolved, reason)) {
        if (resolved.refused_link) refusal = reason;
        return -1;
    }
    int fd = -1;
    if (mkdirat(resolved.folder, resolved.name.c_str(), 0700) == 0 || errno == EEXIST)
        fd = openat(resolved.folder, resolved.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(resolved.folder);
    if (fd < 0 || !own) return fd;
    struct stat info;
    const bool known = fstat(fd, &info) == 0;
    if (known && info.st_uid == geteuid()) return fd;
    if (known) refusal = "folder '" + name + "' belongs to another user";
    ::close(fd);
    return -1;
}

}  // namespace

std::shared_ptr<const ViewportCacheFolder> open_cache_location(const ViewportCacheLocation& location,
                                                               std::string& refusal) {
    refusal.clear();
    if (location.own.empty()) return nullptr;
    // Every folder above the cache folder is reached afresh from the name, so that each walk
    // checks every link on the way again; the folder above the cache folder is kept open.
    const bool absolute = !location.base.empty() && location.base[0] == '/';
    std::vector<std::string> parts = name_components(location.base);
    const std::size_t base_parts = parts.size();
    parts.insert(parts.end(), location.own.begin(), location.own.end() - 1);
    int parent = -1;
    for (std::size_t k = 1; k <= parts.size(); ++k) {
        if (parent >= 0) ::close(parent);
        parent = reach_folder(joined_name(absolute, parts, k), k > base_parts, refusal);
        if (parent < 0) return nullptr;
    }
    if (parent < 0) parent = ::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) return nullptr;
    const std::string directory = location.path();
    const std::string& leaf = location.own.back();
    // The cache folder itself is never reached through a link, not even one of ours: its name
    // may stand in a folder that was open to others. A link another user may steer is reported.
    ResolvedName resolved;
    std::string reason;
    if (resolve_target_name(directory, resolved, reason))
        ::close(resolved.folder);
    else if (resolved.refused_link)
        refusal = reason;
    int fd = -1;
    bool made = false;
    if (refusal.empty()) {
        made = mkdirat(parent, leaf.c_str(), 0700) == 0;
        if (made || errno == EEXIST) fd = openat(parent, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    ::close(parent);
    if (fd < 0) return nullptr;
    // Judged on the descriptor and used only through it, so that swapping the name for a link to
    // someone else's folder afterwards is in vain.
    auto folder = std::make_shared<const ViewportCacheFolder>(fd, directory);
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode)) return nullptr;
    if (info.st_uid != geteuid()) {
        refusal = "it belongs to another user";
        return nullptr;
    }
    if (location.named && !made) {
        // The caller's own folder keeps its mode; its cache files are private by their own mode.
        if ((info.st_mode & (S_IWGRP | S_IWOTH)) == 0) return folder;
        refusal = "other users may write to it";
        return nullptr;
    }
    if ((info.st_mode & 077) != 0 && (fchmod(fd, 0700) != 0 || fstat(fd, &info) != 0)) return nullptr;
    if (!private_folder(info)) return nullptr;
    return folder;
}

std::shared_ptr<const ViewportCacheFolder> open_private_directory(const std::string& directory) {
    if (directory.empty()) return nullptr;
    std::string refusal;
    return open_cache_location(ViewportCacheLocation::of_directory(directory), refusal);
}

bool ensure_private_directory(const std::string& directory) { return open_private_directory(directory) != nullptr; }

bool trusted_cache_file(int fd) {
    struct stat info;
    return fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

int open_cache_file(const ViewportCacheEntry& entry) {
    if (!entry.valid()) return -1;
    const int fd = ::openat(entry.folder->descriptor(), entry.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return -1;
    if (!trusted_cache_file(fd)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

namespace {

bool replaceable(int folder, const char* name) {
    struct stat info;
    if (fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    // A link is replaced itself by the rename, never followed.
    return S_ISREG(info.st_mode) || S_ISLNK(info.st_mode);
}

bool create_temporary_in(const std::shared_ptr<const ViewportCacheFolder>& folder, const std::string& target_name,
                         ViewportTemporaryFile& file) {
    file = {};
    if (!folder) return false;
    prepare_close_aside();
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string name = temporary_name_beside(target_name);
        // Read as well as written: the sidecar writer digests its chunks from the file itself.
        const int fd = openat(folder->descriptor(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            file.fd = fd;
            file.folder = folder;
            file.name = name;
            file.path = ViewportCacheEntry{folder, name}.path();
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

// Flushes and closes the file and renames it to `target_name` in `target_folder`; on any failure
// the temporary file is removed.
bool publish_to(ViewportTemporaryFile& file, int target_folder, const std::string& target_name) {
    if (file.fd < 0 || !file.folder) return false;
    // On the disk before the rename, so that a power loss never leaves an empty file in place.
    std::string reason;
    if (!sync_descriptor(file.fd, reason)) {
        discard_temporary(file);
        return false;
    }
    const bool closed = close(file.fd) == 0;
    file.fd = -1;
    if (!closed || renameat(file.folder->descriptor(), file.name.c_str(), target_folder, target_name.c_str()) != 0) {
        discard_temporary(file);
        return false;
    }
    file = {};
    return true;
}

}  // namespace

bool cache_entry_replaceable(const std::string& path) { return replaceable(AT_FDCWD, path.c_str()); }

bool cache_entry_replaceable(const ViewportCacheEntry& entry) {
    return entry.valid() && replaceable(entry.folder->descriptor(), entry.name.c_str());
}

void remove_cache_entry_holding(const ViewportCacheEntry& entry, int held) {
    if (!entry.valid() || held < 0) return;
    struct stat open_file {}, named {};
    if (::fstat(held, &open_file) != 0 ||
        fstatat(entry.folder->descriptor(), entry.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino)
        unlinkat(entry.folder->descriptor(), entry.name.c_str(), 0);
}

bool create_temporary_beside(const std::string& target, ViewportTemporaryFile& file) {
    const ViewportCacheEntry entry = ViewportCacheEntry::at_path(target);
    file = {};
    return entry.valid() && create_temporary_in(entry.folder, entry.name, file);
}

bool create_temporary_beside(const ViewportCacheEntry& target, ViewportTemporaryFile& file) {
    file = {};
    return target.valid() && create_temporary_in(target.folder, target.name, file);
}

bool publish_temporary(ViewportTemporaryFile& file, const std::string& target) {
    const bool ok = publish_to(file, AT_FDCWD, target);
    if (ok) sync_parent_folder(target);
    return ok;
}

bool publish_temporary(ViewportTemporaryFile& file, const ViewportCacheEntry& target) {
    if (!target.valid()) {
        discard_temporary(file);
        return false;
    }
    const bool ok = publish_to(file, target.folder->descriptor(), target.name);
    // The file is in place by now: a flush of the folder that Ctrl-C stops goes on aside.
    std::string reason;
    if (ok) sync_descriptor(target.folder->descriptor(), reason);
    return ok;
}

void discard_temporary(ViewportTemporaryFile& file) {
    // Removed while still open, the name goes at once; the close gives the pages back.
    if (file.folder && !file.name.empty()) unlinkat(file.folder->descriptor(), file.name.c_str(), 0);
    close_aside(file.fd);
    file = {};
}

namespace {

// The closes waiting for the thread that does them. Never freed: the thread waits until the
// process ends.
struct Closer {
    struct Item {
        int fd = -1;
        std::FILE* file = nullptr;
    };
    std::mutex mutex;
    std::condition_variable wake;
    std::array<Item, 256> items;
    std::size_t count = 0;
    bool running = false;

    static Closer& get() {
        static Closer* const closer = [] {
            auto* made = new Closer;
            pthread_atfork(nullptr, nullptr, &Closer::forked);
            return made;
        }();
        return *closer;
    }

    // The child of a fork has none of its parent's threads: what was waiting stays open there,
    // and a thread is made anew when asked for.
    static void forked() {
        Closer& closer = get();
        new (&closer.mutex) std::mutex;
        new (&closer.wake) std::condition_variable;
        closer.count = 0;
        closer.running = false;
    }

    static void serve(Closer* closer) {
        for (;;) {
            Item item;
            {
                std::unique_lock<std::mutex> lock(closer->mutex);
                closer->wake.wait(lock, [closer] { return closer->count > 0; });
                item = closer->items[--closer->count];
            }
            if (item.file) std::fclose(item.file);
            if (item.fd >= 0) ::close(item.fd);
        }
    }

    bool hand(const Item& item) noexcept {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!running || count == items.size()) return false;
            items[count++] = item;
        }
        wake.notify_one();
        return true;
    }
};

}  // namespace

void prepare_close_aside() noexcept {
    try {
        Closer& closer = Closer::get();
        std::lock_guard<std::mutex> lock(closer.mutex);
        if (closer.running) return;
        std::thread(&Closer::serve, &closer).detach();
        closer.running = true;
    } catch (...) {
        // No thread to be had: the closes are done where they are asked for.
    }
}

void close_aside(int fd) noexcept {
    if (fd < 0) return;
    if (!Closer::get().hand({fd, nullptr})) ::close(fd);
}

void close_aside(std::FILE* file) noexcept {
    if (file == nullptr) return;
    if (!Closer::get().hand({-1, file})) std::fclose(file);
}

}  // namespace zolt

#include "viewport/viewport_cache_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <system_error>

#include "core/base/replacing_file.h"

namespace zolt {

namespace {

bool private_folder(const struct stat& info) {
    return S_ISDIR(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 077) == 0;
}

}  // namespace

std::optional<std::string> viewport_cache_directory(const std::optional<std::string>& cache_dir) {
    namespace fs = std::filesystem;
    if (cache_dir) {
        if (cache_dir->empty()) return std::nullopt;
        return *cache_dir;
    }
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg != nullptr && *xdg != '\0') return (fs::path(xdg) / "quarvane" / "live-viewer").string();
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return (fs::path(home) / ".cache" / "quarvane" / "live-viewer").string();
    std::error_code error;
    const fs::path temporary = fs::temp_directory_path(error);
    if (error) return std::nullopt;
    return (temporary / ("quarvane-" + std::to_string(geteuid())) / "live-viewer").string();
}

bool ensure_private_directory(const std::string& directory) {
    namespace fs = std::filesystem;
    if (directory.empty()) return false;
    const fs::path path(directory);
    std::error_code error;
    if (path.has_parent_path() && path.parent_path() != path) {
        fs::create_directories(path.parent_path(), error);
        if (error) return false;
    }
    if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return false;
    // Open without following a link, then judge the folder itself, not what its name points to.
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info;
    bool ok = fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid();
    if (ok && (info.st_mode & 077) != 0) ok = fchmod(fd, 0700) == 0 && fstat(fd, &info) == 0;
    ok = ok && private_folder(info);
    close(fd);
    return ok;
}

bool trusted_cache_file(int fd) {
    struct stat info;
    return fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool cache_entry_replaceable(const std::string& path) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) return errno == ENOENT;
    // A link is replaced itself by the rename, never followed.
    return S_ISREG(info.st_mode) || S_ISLNK(info.st_mode);
}

bool create_temporary_beside(const std::string& target, ViewportTemporaryFile& file) {
    file = {};
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string path = temporary_name_beside(target);
        // Read as well as written: the sidecar writer digests its chunks from the file itself.
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            file.fd = fd;
            file.path = path;
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

bool publish_temporary(ViewportTemporaryFile& file, const std::string& target) {
    if (file.fd < 0) return false;
    // On the disk before the rename, so that a power loss never leaves an empty file in place.
    std::string reason;
    const bool synced = sync_descriptor(file.fd, reason);
    const bool closed = close(file.fd) == 0;
    file.fd = -1;
    if (!synced || !closed || std::rename(file.path.c_str(), target.c_str()) != 0) {
        unlink(file.path.c_str());
        file.path.clear();
        return false;
    }
    file.path.clear();
    sync_parent_folder(target);
    return true;
}

void discard_temporary(ViewportTemporaryFile& file) {
    if (file.fd >= 0) close(file.fd);
    if (!file.path.empty()) unlink(file.path.c_str());
    file = {};
}

}  // namespace zolt

#include "core/base/replacing_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace zolt {

namespace {

std::atomic<unsigned long long> temporary_counter{0};

const char* const not_regular = "not a regular file";

// The system's symbolic-link limit.
constexpr int max_link_hops = 40;

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The name that `target` finally designates through its chain of links, which need not exist
// yet (a dangling link names the file to create).
bool resolve_links(const std::string& target, std::string& resolved, std::string& reason) {
    resolved = target;
    for (int hop = 0; hop <= max_link_hops; ++hop) {
        struct stat info;
        if (::lstat(resolved.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return true;
        std::string link(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1, '\0');
        const ssize_t length = ::readlink(resolved.c_str(), link.data(), link.size());
        if (length < 0 || static_cast<std::size_t>(length) >= link.size()) {
            reason = std::strerror(length < 0 ? errno : ENAMETOOLONG);
            return false;
        }
        link.resize(static_cast<std::size_t>(length));
        resolved = !link.empty() && link[0] == '/' ? link : folder_of(resolved) + "/" + link;
    }
    reason = std::strerror(ELOOP);
    return false;
}

}  // namespace

std::string temporary_name_beside(const std::string& target) {
    std::random_device device;
    const unsigned long long random = (static_cast<unsigned long long>(device()) << 32) ^ device();
    char suffix[96];
    std::snprintf(suffix, sizeof suffix, ".tmp.%ld.%llu.%016llx", static_cast<long>(::getpid()),
                  temporary_counter.fetch_add(1), random);
    return target + suffix;
}

bool write_descriptor(int fd, const void* data, std::size_t size, std::string& reason) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            reason = std::strerror(written < 0 ? errno : EIO);
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool sync_descriptor(int fd, std::string& reason) {
    while (::fsync(fd) != 0) {
        if (errno == EINTR) continue;
        if (errno == EINVAL || errno == EROFS) return true;  // pipes, terminals, special files
        reason = std::strerror(errno);
        return false;
    }
    return true;
}

void sync_parent_folder(const std::string& path) {
    const int fd = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    while (::fsync(fd) != 0 && errno == EINTR) {
    }
    ::close(fd);
}

ReplacingFile::~ReplacingFile() { abandon(); }

bool ReplacingFile::open(const std::string& target, std::string& reason) {
    abandon();
    if (!resolve_links(target, target_, reason)) return false;
    struct stat existing;
    bool exists = ::lstat(target_.c_str(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode)) {
        reason = std::strerror(EISDIR);
        return false;
    }
    // Opening a pipe or a socket for writing waits for a reader that may never come, and what
    // stands there is not a file to replace.
    if (exists && (S_ISFIFO(existing.st_mode) || S_ISSOCK(existing.st_mode))) {
        reason = not_regular;
        return false;
    }
    if (exists) {
        // The test an open for writing makes (modes, access lists, read-only mounts, immutable
        // files), on the file itself: a replace must not do what the caller could not do to the
        // file. Without blocking, so that whatever stands there by now cannot hold the writer.
        const int probe = ::open(target_.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
        if (probe < 0 && errno == ENOENT) {
            exists = false;  // removed meanwhile: made anew
        } else if (probe < 0) {
            reason = errno == ENXIO ? not_regular : std::strerror(errno);
            return false;
        } else if (::fstat(probe, &existing) != 0 || S_ISFIFO(existing.st_mode) || S_ISSOCK(existing.st_mode)) {
            reason = S_ISFIFO(existing.st_mode) || S_ISSOCK(existing.st_mode) ? not_regular : std::strerror(errno);
            ::close(probe);
            return false;
        } else if (!S_ISREG(existing.st_mode)) {
            // A device: nothing on the disk to protect or replace, the bytes go straight to it,
            // and its writes may wait as those of the device do.
            const int flags = ::fcntl(probe, F_GETFL);
            if (flags < 0 || ::fcntl(probe, F_SETFL, flags & ~O_NONBLOCK) != 0) {
                reason = std::strerror(errno);
                ::close(probe);
                return false;
            }
            fd_ = probe;
            in_place_ = active_ = true;
            return true;
        } else {
            ::close(probe);
        }
    }
    for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
        temporary_ = temporary_name_beside(target_);
        fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, exists ? 0600 : 0666);
        if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) {
        reason = std::strerror(errno);
        temporary_.clear();
        return false;
    }
    active_ = true;
    if (exists) {
        mode_t mode = existing.st_mode & 0777;
        struct stat made;
        if (::fstat(fd_, &made) == 0 && (made.st_uid != existing.st_uid || made.st_gid != existing.st_gid)) {
            if (::fchown(fd_, existing.st_uid, existing.st_gid) != 0) (void)::fchown(fd_, (uid_t)-1, existing.st_gid);
            // A group the old file did not have gets none of the old group's rights.
            if (::fstat(fd_, &made) != 0 || made.st_gid != existing.st_gid) mode &= ~static_cast<mode_t>(S_IRWXG);
        }
        if (::fchmod(fd_, mode) != 0) {
            reason = std::strerror(errno);
            abandon();
            return false;
        }
    }
    return true;
}

int ReplacingFile::release_descriptor() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

bool ReplacingFile::write(const void* data, std::size_t size, std::string& reason) {
    if (fd_ < 0) {
        reason = std::strerror(EBADF);
        return false;
    }
    return write_descriptor(fd_, data, size, reason);
}

bool ReplacingFile::commit(std::string& reason) {
    if (!active_) {
        reason = std::strerror(EBADF);
        return false;
    }
    bool ok = true;
    if (fd_ >= 0) {
        ok = in_place_ || sync_descriptor(fd_, reason);
        if (::close(fd_) != 0 && ok) {
            reason = std::strerror(errno);
            ok = false;
        }
        fd_ = -1;
    }
    if (ok && !in_place_) {
        if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
            reason = std::strerror(errno);
            ok = false;
        } else {
            temporary_.clear();
            sync_parent_folder(target_);
        }
    }
    if (!ok) abandon();
    active_ = false;
    in_place_ = false;
    return ok;
}

void ReplacingFile::abandon() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    temporary_.clear();
    active_ = false;
    in_place_ = false;
}

}  // namespace zolt

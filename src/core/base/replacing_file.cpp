#include "core/base/replacing_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "core/base/interrupt.h"

namespace zolt {

namespace {

std::atomic<unsigned long long> temporary_counter{0};

const char* const not_regular = "not a regular file";

// The system's symbolic-link limit, for one whole name.
constexpr int max_link_hops = 40;
// The longest link text the system makes.
constexpr std::size_t max_link_text = 4096;

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string joined(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// Adds the components of `path` to `pending`, which is walked from its back: the first component
// ends up last. A name that ends in a slash must be a folder, so "." stands in for its end; a
// name that is not empty therefore always adds at least one component ("/" adds ".").
void push_components(const std::string& path, std::vector<std::string>& pending) {
    std::vector<std::string> parts = name_components(path);
    if (!path.empty() && path.back() == '/') parts.emplace_back(".");
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
}

int open_place(int folder, const char* name) { return ::openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC); }

// The rule the system applies to the links it follows when it protects them: in a folder that is
// sticky and writable by anyone, only the caller's own links and those of the folder's owner.
bool may_follow(const struct stat& link, const struct stat& folder) {
    const mode_t shared = S_ISVTX | S_IWOTH;
    if ((folder.st_mode & shared) != shared) return true;
    return link.st_uid == ::geteuid() || link.st_uid == folder.st_uid;
}

// Replaces the descriptor `held` by `next`.
void hold(int& held, int next) {
    if (held >= 0) ::close(held);
    held = next;
}

}  // namespace

std::vector<std::string> name_components(const std::string& name) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at < name.size()) {
        std::size_t next = name.find('/', at);
        if (next == std::string::npos) next = name.size();
        if (next > at) parts.push_back(name.substr(at, next - at));
        at = next + 1;
    }
    return parts;
}

std::string refused_link_reason(const std::string& link) {
    return "not following link '" + link + "': another user owns it in a sticky world-writable folder";
}

bool resolve_target_name(const std::string& target, ResolvedName& resolved, std::string& reason) {
    resolved = {};
    if (target.empty()) {
        reason = std::strerror(ENOENT);
        return false;
    }
    std::vector<std::string> pending;
    push_components(target, pending);
    const bool absolute = target[0] == '/';
    int folder = ::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        reason = std::strerror(errno);
        return false;
    }
    std::string shown = absolute ? "/" : "";
    int hops = 0;
    auto fail = [&](const std::string& why) {
        hold(folder, -1);
        reason = why;
        return false;
    };
    while (!pending.empty()) {
        const std::string part = std::move(pending.back());
        pending.pop_back();
        const bool last = pending.empty();
        if (part == "." && !last) continue;
        const int place = open_place(folder, part.c_str());
        if (place < 0) {
            if (last && errno == ENOENT) {
                resolved = {folder, part, joined(shown, part)};
                return true;
            }
            return fail(std::strerror(errno));
        }
        struct stat info;
        if (::fstatat(place, "", &info, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
            const int code = errno;
            ::close(place);
            return fail(std::strerror(code));
        }
        if (S_ISLNK(info.st_mode)) {
            const std::string link = joined(shown, part);
            struct stat holder;
            const bool known = ::fstat(folder, &holder) == 0;
            const int code = errno;
            if (!known || !may_follow(info, holder) || ++hops > max_link_hops) {
                ::close(place);
                if (!known) return fail(std::strerror(code));
                if (hops > max_link_hops) return fail(std::strerror(ELOOP));
                resolved.refused_link = true;
                return fail(refused_link_reason(link));
            }
            // The text of the very link whose owner was checked, not of whatever stands there now.
            std::string text(max_link_text + 1, '\0');
            const ssize_t length = ::readlinkat(place, "", text.data(), text.size());
            const int read_code = errno;
            ::close(place);
            if (length < 0) return fail(std::strerror(read_code));
            if (static_cast<std::size_t>(length) > max_link_text) return fail(std::strerror(ENAMETOOLONG));
            if (length == 0) return fail(std::strerror(ENOENT));
            text.resize(static_cast<std::size_t>(length));
            push_components(text, pending);
            if (text[0] == '/') {
                const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
                if (root < 0) return fail(std::strerror(errno));
                hold(folder, root);
                shown = "/";
            }
            continue;
        }
        if (last) {
            ::close(place);
            resolved = {folder, part, joined(shown, part)};
            return true;
        }
        if (!S_ISDIR(info.st_mode)) {
            ::close(place);
            return fail(std::strerror(ENOTDIR));
        }
        hold(folder, place);
        shown = joined(shown, part);
    }
    return fail(std::strerror(ENOENT));  // not reached: the last component ends the walk
}

std::string temporary_name_beside(const std::string& target) {
    std::random_device device;
    const unsigned long long random = (static_cast<unsigned long long>(device()) << 32) ^ device();
    char suffix[96];
    const int length = std::snprintf(suffix, sizeof suffix, ".tmp.%ld.%llu.%016llx", static_cast<long>(::getpid()),
                                     temporary_counter.fetch_add(1), random);
    // Only the last component is the temporary file's own name, and it must fit where the
    // target's did: a long name keeps as much of its beginning as leaves room for the suffix,
    // cut before a character, never inside one.
    const std::size_t slash = target.find_last_of('/');
    const std::size_t name_begin = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t room = NAME_MAX - static_cast<std::size_t>(length);
    std::size_t keep = target.size() - name_begin;
    if (keep > room) {
        keep = room;
        while (keep > 0 && (static_cast<unsigned char>(target[name_begin + keep]) & 0xC0) == 0x80) --keep;
    }
    return target.substr(0, name_begin + keep) + suffix;
}

bool write_interrupted(ErrorHandler& error) {
    if (!interrupt_requested()) return false;
    if (!error.failed()) error.error(interrupted_message);
    return true;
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

namespace {

bool sync_here(int fd, std::string& reason) {
    while (::fsync(fd) != 0) {
        if (errno == EINTR) continue;
        if (errno == EINVAL || errno == EROFS) return true;  // pipes, terminals, special files
        reason = std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

bool sync_descriptor(int fd, std::string& reason) {
    // The flush of a large file takes a good part of a second, and no signal cuts it short: it
    // runs where Ctrl-C need not wait for it, on a copy of the descriptor that belongs to it, as
    // it may outlive the caller's.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return sync_here(fd, reason);
    struct Flush {
        bool ok = false;
        std::string reason;
    };
    auto flush = std::make_shared<Flush>();
    const bool finished = run_asking([copy, flush] {
        flush->ok = sync_here(copy, flush->reason);
        ::close(copy);
    });
    if (!finished) {
        reason = interrupted_message;
        return false;
    }
    if (!flush->ok) reason = flush->reason;
    return flush->ok;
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
    ResolvedName resolved;
    if (!resolve_target_name(target, resolved, reason)) return false;
    folder_ = resolved.folder;
    name_ = std::move(resolved.name);
    const std::string& shown = resolved.shown;
    struct stat existing;
    bool exists = ::fstatat(folder_, name_.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && S_ISDIR(existing.st_mode)) {
        reason = std::strerror(EISDIR);
        close_folder();
        return false;
    }
    // Opening a pipe or a socket for writing waits for a reader that may never come, and what
    // stands there is not a file to replace.
    if (exists && (S_ISFIFO(existing.st_mode) || S_ISSOCK(existing.st_mode))) {
        reason = not_regular;
        close_folder();
        return false;
    }
    if (exists) {
        // The test an open for writing makes (modes, access lists, read-only mounts, immutable
        // files), on the file itself: a replace must not do what the caller could not do to the
        // file. Without blocking, so that whatever stands there by now cannot hold the writer.
        const int probe =
            ::openat(folder_, name_.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
        if (probe < 0 && errno == ENOENT) {
            exists = false;  // removed meanwhile: made anew
        } else if (probe < 0) {
            reason = errno == ENXIO ? not_regular : std::strerror(errno);
            close_folder();
            return false;
        } else if (::fstat(probe, &existing) != 0 || S_ISFIFO(existing.st_mode) || S_ISSOCK(existing.st_mode)) {
            reason = S_ISFIFO(existing.st_mode) || S_ISSOCK(existing.st_mode) ? not_regular : std::strerror(errno);
            ::close(probe);
            close_folder();
            return false;
        } else if (!S_ISREG(existing.st_mode)) {
            // A device: nothing on the disk to protect or replace, the bytes go straight to it,
            // and its writes may wait as those of the device do.
            const int flags = ::fcntl(probe, F_GETFL);
            if (flags < 0 || ::fcntl(probe, F_SETFL, flags & ~O_NONBLOCK) != 0) {
                reason = std::strerror(errno);
                ::close(probe);
                close_folder();
                return false;
            }
            close_folder();
            fd_ = probe;
            in_place_ = active_ = true;
            return true;
        } else {
            ::close(probe);
        }
    }
    for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
        temporary_name_ = temporary_name_beside(name_);
        fd_ = ::openat(folder_, temporary_name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       exists ? 0600 : 0666);
        if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) {
        reason = std::strerror(errno);
        temporary_name_.clear();
        close_folder();
        return false;
    }
    temporary_ = shown.substr(0, shown.size() - name_.size()) + temporary_name_;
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

void ReplacingFile::close_folder() {
    if (folder_ >= 0) ::close(folder_);
    folder_ = -1;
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
    // Flushing a large file takes a while: an interrupted write does not wait for it.
    bool ok = !interrupt_requested_coarse();
    if (!ok) reason = interrupted_message;
    if (fd_ >= 0) {
        ok = ok && (in_place_ || sync_descriptor(fd_, reason));
        if (::close(fd_) != 0 && ok) {
            reason = std::strerror(errno);
            ok = false;
        }
        fd_ = -1;
    }
    // The last moment a Ctrl-C can still keep the previous file: the caller learns that the
    // write was interrupted only when it was not put in place, and a write that asked and was
    // told to stop anywhere before is never put in place.
    if (ok && interrupt_requested_coarse()) {
        reason = interrupted_message;
        ok = false;
    }
    if (ok && !in_place_) {
        // Within the folder that was walked to, whatever became of the names above it meanwhile.
        if (::renameat(folder_, temporary_name_.c_str(), folder_, name_.c_str()) != 0) {
            reason = std::strerror(errno);
            ok = false;
        } else {
            temporary_name_.clear();
            temporary_.clear();
            // The walk's descriptor only names the folder; flushing needs it opened.
            const int folder = ::openat(folder_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (folder >= 0) {
                while (::fsync(folder) != 0 && errno == EINTR) {
                }
                ::close(folder);
            }
        }
    }
    if (!ok) abandon();
    close_folder();
    active_ = false;
    in_place_ = false;
    return ok;
}

void ReplacingFile::abandon() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temporary_name_.empty() && folder_ >= 0) ::unlinkat(folder_, temporary_name_.c_str(), 0);
    temporary_name_.clear();
    temporary_.clear();
    close_folder();
    active_ = false;
    in_place_ = false;
}

}  // namespace zolt

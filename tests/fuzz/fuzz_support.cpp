#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "fuzz_target.h"

namespace quarvane_fuzz {

namespace {

// The process's scratch folder, emptied and removed when the process ends normally, so that
// targets run on their own (a replay, a single input) leave nothing in the temporary folder.
struct ScratchFolder {
    std::string path;
    ScratchFolder() {
        const char* base = std::getenv("TMPDIR");
        path = std::string(base && *base ? base : "/tmp") + "/quarvane-fuzz-XXXXXX";
        if (!::mkdtemp(path.data())) throw std::runtime_error("no scratch folder");
    }
    ~ScratchFolder() {
        const int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0) return;
        if (DIR* listing = ::fdopendir(folder)) {
            while (const dirent* entry = ::readdir(listing))
                if (entry->d_name[0] != '.') ::unlinkat(folder, entry->d_name, 0);
            ::closedir(listing);
        } else {
            ::close(folder);
        }
        ::rmdir(path.c_str());
    }
};

}  // namespace

const std::string& scratch_folder() {
    static const ScratchFolder folder;
    return folder.path;
}

std::string scratch_file(const std::string& name, const std::uint8_t* data, std::size_t size) {
    const std::string path = scratch_folder() + "/" + name;
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("no scratch file");
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written <= 0) break;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    ::close(fd);
    return path;
}

}  // namespace quarvane_fuzz

/*
 * Opens a cache file, checks it through the descriptor and maps its whole length read-only,
 * handing it to a shared owner whose destructor unmaps it.
 */
#include "viewport/viewport_mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "viewport/viewport_cache_files.h"

namespace zolt {

ViewportSidecarMapping::~ViewportSidecarMapping() {
    if (address != MAP_FAILED) munmap(address, static_cast<std::size_t>(length));
}

std::shared_ptr<ViewportSidecarMapping> map_sidecar_file(const std::string& path) {
    auto mapping = std::make_shared<ViewportSidecarMapping>();
    // A symbolic link as the last path component is refused, and a FIFO cannot stall the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || status.st_size < 1 || !trusted_cache_file(fd)) {
        ::close(fd);
        return nullptr;
    }
    mapping->length = static_cast<std::uint64_t>(status.st_size);
    void* address = ::mmap(nullptr, static_cast<std::size_t>(mapping->length), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    // On failure the owner's address stays MAP_FAILED, so its destructor skips munmap.
    if (address == MAP_FAILED) return nullptr;
    mapping->address = address;
    mapping->data = static_cast<const std::uint8_t*>(address);
    return mapping;
}

}  // namespace zolt

#pragma once
// Read-only shared mappings of cache files; the bytes stay addressable while any scene or
// direct field holds the mapping.
#include <cstdint>
#include <memory>
#include <string>

namespace zolt {

struct ViewportSidecarMapping {
    const std::uint8_t* data = nullptr;
    std::uint64_t length = 0;
    // MAP_FAILED while nothing is mapped.
    void* address = reinterpret_cast<void*>(~std::uintptr_t{0});

    ViewportSidecarMapping() = default;
    ViewportSidecarMapping(const ViewportSidecarMapping&) = delete;
    ViewportSidecarMapping& operator=(const ViewportSidecarMapping&) = delete;
    ~ViewportSidecarMapping();
};

// Empty when the file cannot be opened, is empty, or cannot be mapped; nothing is reported.
std::shared_ptr<ViewportSidecarMapping> map_sidecar_file(const std::string& path);

}  // namespace zolt

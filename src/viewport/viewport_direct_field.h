#pragma once
// The direct field of a scene whose top cell is flat and too heavy to send as meshes: one raster
// plane per layer over the top cell's geometry box, each pixel counting the top cell's geometry
// records of that layer whose boxes cover it. It is kept in a ".qlvl" file beside the scene's
// sidecar, tied to that sidecar by the sidecar's digest.
//
// A field file is read into memory rather than mapped: a mapped file that is truncated while a
// scene uses it would fault, and the field is at most 96 MB of values.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "viewport/viewport_scene.h"

namespace zolt {

struct ViewportSidecarMapping;

struct ViewportDirectField {
    std::uint64_t top_cell = 0;
    ViewportIntBox bounds{0, 0, 0, 0};
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Layer record indices, ascending.
    std::vector<std::uint32_t> planes;
    // planes x height x width values: plane by plane, rows from min y, each row from min x.
    std::vector<float> cells;
    // Values inside a mapping, when a field is used in place (none are, see above).
    const float* mapped_cells = nullptr;
    std::shared_ptr<ViewportSidecarMapping> mapping;

    const float* values() const { return mapped_cells != nullptr ? mapped_cells : cells.data(); }
    std::uint64_t value_count() const {
        return static_cast<std::uint64_t>(width) * height * planes.size();
    }
    float value(std::uint64_t plane, std::uint32_t row, std::uint32_t column) const {
        return values()[(plane * height + row) * width + column];
    }
};

constexpr std::uint64_t viewport_direct_field_value_limit = 24000000;

// Writes `field` to `path` under an exclusive temporary name beside it, then renames it into
// place; false (and nothing left behind) when the field is inconsistent or any write fails.
bool write_direct_field_file(const std::string& path, std::uint64_t sidecar_digest, const ViewportDirectField& field);

// Reads and checks the field file at `path` against the sidecar digest and the scene's own plan;
// empty when it is missing, damaged, stale or does not match.
std::shared_ptr<ViewportDirectField> read_direct_field_file(const std::string& path, std::uint64_t sidecar_digest,
                                                            const ViewportScene& scene);

// The field file that belongs to a sidecar: its path with the extension ".qlvl".
std::string direct_field_path_for(const std::string& sidecar_path);

}  // namespace zolt

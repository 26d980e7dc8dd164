// Opening a scene sidecar: the header, the section table, the file digest, the identity it was
// made for, and the small sections parsed into memory. The chunked tables are only described
// here (by the mapping block); they are read and checked when first touched.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "viewport/viewport_digest_writer.h"
#include "viewport/viewport_sidecar.h"
#include "viewport/viewport_sidecar_format.h"

namespace zolt {

namespace {

using namespace sidecar_format;

bool read_u32(ViewportByteReader& in, std::uint32_t& value) {
    if (in.remaining() < 4) return false;
    value = load_u32(in.data + in.position);
    in.position += 4;
    return true;
}

bool read_f64(ViewportByteReader& in, double& value) {
    std::uint64_t bits = 0;
    if (!in.read_u64(bits)) return false;
    std::memcpy(&value, &bits, 8);
    return true;
}

bool read_s64(ViewportByteReader& in, std::int64_t& value) {
    std::uint64_t bits = 0;
    if (!in.read_u64(bits)) return false;
    value = static_cast<std::int64_t>(bits);
    return true;
}

bool read_range(ViewportByteReader& in, ViewportRecordRange& range) { return in.read_u64_pair(range.first, range.count); }

bool read_cells(ViewportByteReader in, ViewportScene& scene) {
    std::uint64_t count = 0;
    if (!in.read_count(count, min_cell_record)) return false;
    scene.cells.resize(static_cast<std::size_t>(count));
    for (ViewportCellRecord& cell : scene.cells) {
        std::uint64_t valid = 0;
        if (!in.read_string(cell.name)) return false;
        for (std::int64_t& b : cell.bounds)
            if (!read_s64(in, b)) return false;
        if (!in.read_u64(valid) || valid > 1 || !read_s64(in, cell.geometry_slot) || cell.geometry_slot < -1 ||
            !read_range(in, cell.geometry_range) || !read_range(in, cell.placement_range) ||
            !read_range(in, cell.label_range) || !read_range(in, cell.port_range) ||
            !read_range(in, cell.connection_range) || !in.read_u64(cell.effective_geometry_count) ||
            !in.read_u64(cell.effective_instance_count))
            return false;
        cell.bounds_valid = valid == 1;
    }
    return in.remaining() == 0;
}

bool read_layers(ViewportByteReader in, ViewportScene& scene) {
    std::uint64_t count = 0;
    if (!in.read_count(count, min_layer_record)) return false;
    scene.layers.resize(static_cast<std::size_t>(count));
    for (ViewportLayerRecord& layer : scene.layers) {
        if (!read_u32(in, layer.layer[0]) || !read_u32(in, layer.layer[1]) || !in.read_string(layer.name) ||
            !in.read_string(layer.description) || in.remaining() < 4)
            return false;
        for (int k = 0; k < 4; ++k) layer.color[k] = in.data[in.position + k];
        in.position += 4;
        if (!read_u32(in, layer.pattern) || layer.pattern > 15) return false;
    }
    return in.remaining() == 0;
}

bool read_labels(ViewportByteReader in, ViewportScene& scene) {
    std::uint64_t count = 0;
    if (!in.read_count(count, min_label_record)) return false;
    scene.labels.resize(static_cast<std::size_t>(count));
    for (ViewportLabelRecord& label : scene.labels) {
        std::uint32_t reflection = 0;
        if (!in.read_u64(label.cell) || !in.read_u64(label.layer) || !in.read_string(label.text) ||
            !read_s64(in, label.origin[0]) || !read_s64(in, label.origin[1]) || !read_f64(in, label.rotation) ||
            !read_f64(in, label.scaling) || !read_u32(in, label.anchor) || !read_u32(in, reflection) ||
            !in.read_u64(label.source_tag))
            return false;
        const std::uint32_t a = label.anchor;
        if (!std::isfinite(label.rotation) || !std::isfinite(label.scaling) || reflection > 1 || (a & 3u) == 3 ||
            a > 10)
            return false;
        label.x_reflection = reflection == 1;
    }
    return in.remaining() == 0;
}

bool read_ports(ViewportByteReader in, ViewportScene& scene) {
    std::uint64_t count = 0;
    if (!in.read_count(count, min_port_record)) return false;
    scene.ports.resize(static_cast<std::size_t>(count));
    for (ViewportPortRecord& port : scene.ports) {
        std::uint32_t flags = 0;
        if (!in.read_u64(port.cell) || !in.read_string(port.name) || !read_u32(in, port.kind) ||
            !read_u32(in, flags) || port.kind > 2 || flags > 7)
            return false;
        for (std::int64_t& v : port.center)
            if (!read_s64(in, v)) return false;
        for (double& v : port.input_vector)
            if (!read_f64(in, v) || !std::isfinite(v)) return false;
        if (!read_s64(in, port.bend_radius) || !read_s64(in, port.width)) return false;
        port.electrical = (flags & 1u) != 0;
        port.extended = (flags & 2u) != 0;
        port.inverted = (flags & 4u) != 0;
    }
    return in.remaining() == 0;
}

// The resident slots, recomputed from the mapping block's per-cell facts.
void assign_file_slots(ViewportScene& scene) {
    std::uint64_t budget = 25165808;
    std::int64_t next = 0;
    for (std::uint64_t i = 0; i < scene.cells.size(); ++i) {
        ViewportCellRecord& cell = scene.cells[i];
        cell.geometry_slot = -1;
        const std::uint64_t n = cell.geometry_range.count, r = scene.cell_layer_runs[i];
        const std::uint64_t t = scene.cell_triangle_count[i], e = scene.cell_edge_count[i];
        if (n < 1 || n > 4096 || r < 1 || r > n || t > 139810) continue;
        if (e > (8388608 - 60 * t) / 40) continue;
        const std::uint64_t cost = 60 * t + 40 * e + 16 * r + 68;
        if (cost > budget) continue;
        budget -= cost;
        cell.geometry_slot = next++;
    }
}

}  // namespace

ViewportSidecarFile::~ViewportSidecarFile() {
    if (descriptor >= 0) ::close(descriptor);
}

bool ViewportSidecarFile::read(std::uint64_t offset, std::uint64_t count, std::uint8_t* out) const {
    if (descriptor < 0 || offset > size || count > size - offset) return false;
    while (count > 0) {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, std::uint64_t{1} << 30));
        const ssize_t got = ::pread(descriptor, out, piece, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        offset += static_cast<std::uint64_t>(got);
        count -= static_cast<std::uint64_t>(got);
    }
    return true;
}

std::shared_ptr<ViewportSidecarFile> open_sidecar_file(const std::string& path) {
    // Non-blocking, so that a FIFO under the name cannot stall the open before it is refused.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return nullptr;
    auto file = std::make_shared<ViewportSidecarFile>();
    file->descriptor = fd;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) return nullptr;
    file->size = static_cast<std::uint64_t>(info.st_size);
    return file;
}

std::shared_ptr<ViewportScene> read_viewport_sidecar(const std::string& path, const ViewportSourceIdentity& source,
                                                     const std::optional<std::string>& requested_top_cell,
                                                     std::uint64_t technology_fingerprint) {
    std::shared_ptr<ViewportSidecarFile> file = open_sidecar_file(path);
    if (!file || file->size < payload_offset) return nullptr;

    // Header and section table.
    std::uint8_t head[payload_offset];
    if (!file->read(0, payload_offset, head)) return nullptr;
    if (std::string(reinterpret_cast<const char*>(head), 4) != "QLVS" || load_u16(head + 4) != major_version ||
        load_u16(head + 6) != minor_version || load_u32(head + 8) != byte_order_marker ||
        load_u32(head + 12) != section_count || load_u64(head + 16) != table_offset ||
        load_u64(head + 24) != file->size)
        return nullptr;
    const std::uint64_t file_digest = load_u64(head + 32);
    std::array<ViewportSidecarSpan, 17> spans{};
    std::uint64_t running = payload_offset;
    for (std::uint32_t i = 1; i <= section_count; ++i) {
        const std::uint8_t* e = head + table_offset + (i - 1) * table_entry_size;
        const std::uint64_t offset = load_u64(e + 8), size = load_u64(e + 16);
        if (load_u32(e) != i || load_u32(e + 4) != 0 || offset != running || size > file->size - offset)
            return nullptr;
        spans[i] = {offset, size};
        running += size;
    }
    if (running != file->size) return nullptr;

    // The sections checked at open, read into memory, and the file digest over them.
    const std::uint32_t eager[] = {1, 2, 3, 4, 7, 8, 16};
    std::array<std::vector<std::uint8_t>, 17> bytes;
    std::uint64_t digest = viewport_fnv1a(head + table_offset, payload_offset - table_offset);
    for (std::uint32_t s : eager) {
        bytes[s].resize(static_cast<std::size_t>(spans[s].size));
        if (!file->read(spans[s].offset, spans[s].size, bytes[s].data())) return nullptr;
        digest = viewport_fnv1a(bytes[s].data(), bytes[s].size(), digest);
    }
    if (digest != file_digest) return nullptr;
    auto reader = [&](std::uint32_t s) { return ViewportByteReader{bytes[s].data(), bytes[s].size(), 0}; };

    // Identity and selection.
    ViewportByteReader identity = reader(1);
    std::string canonical_path, requested, top_name;
    std::uint64_t file_size = 0, last_write = 0, has_requested = 0, fingerprint = 0;
    if (!identity.read_string(canonical_path) || !identity.read_u64(file_size) || !identity.read_u64(last_write) ||
        !identity.read_u64(has_requested) || has_requested > 1 || !identity.read_string(requested) ||
        !identity.read_string(top_name) || !identity.read_u64(fingerprint) || identity.remaining() != 0)
        return nullptr;
    if (canonical_path != source.canonical_path || file_size != source.file_size ||
        static_cast<std::int64_t>(last_write) != source.last_write_time ||
        (has_requested == 1) != requested_top_cell.has_value() ||
        requested != (requested_top_cell ? *requested_top_cell : std::string()) ||
        fingerprint != technology_fingerprint)
        return nullptr;

    auto scene = std::make_shared<ViewportScene>();
    if (bytes[2].size() != 16) return nullptr;
    scene->top_cell = load_u64(bytes[2].data());
    scene->instance_count = load_u64(bytes[2].data() + 8);
    if (!read_cells(reader(3), *scene) || !read_layers(reader(4), *scene) || !read_labels(reader(7), *scene) ||
        !read_ports(reader(8), *scene))
        return nullptr;
    if (!read_viewport_mapping_block(spans, bytes[16].data(), *scene)) return nullptr;
    if (!scene->validate_cell_table(top_name)) return nullptr;
    for (const ViewportCellRecord& cell : scene->cells)
        if (cell.connection_range.count != 0) return nullptr;
    assign_file_slots(*scene);
    scene->validation->file = std::move(file);
    scene->file_backed = true;
    scene->sidecar_path = path;
    scene->sidecar_digest = file_digest;
    return scene;
}

}  // namespace zolt

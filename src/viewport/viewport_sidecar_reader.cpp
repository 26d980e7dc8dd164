// Opening a scene sidecar: the header, the section table, the file digest, the identity it was
// made for, and the small sections parsed into memory. The chunked tables are only described
// here (by the mapping block); they are read and checked when first touched.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "core/base/interrupt.h"
#include "viewport/viewport_cache_files.h"
#include "viewport/viewport_digest_writer.h"
#include "viewport/viewport_sidecar.h"
#include "viewport/viewport_sidecar_format.h"

namespace zolt {

namespace {

using namespace sidecar_format;

// The fixed-size tail of a record: `size` bytes taken at once (the fields are then loaded from
// them without a check each), or null when fewer remain.
const std::uint8_t* take(ViewportByteReader& in, std::uint64_t size) {
    if (in.remaining() < size) return nullptr;
    const std::uint8_t* p = in.data + in.position;
    in.position += size;
    return p;
}

std::int64_t load_s64(const std::uint8_t* p) { return static_cast<std::int64_t>(load_u64(p)); }

ViewportRecordRange load_range(const std::uint8_t* p) { return {load_u64(p), load_u64(p + 8)}; }

bool read_cells(ViewportByteReader in, ViewportScene& scene) {
    std::uint64_t count = 0;
    if (!in.read_count(count, min_cell_record)) return false;
    // Made one by one: the memory of a large table is touched between the questions to Ctrl-C.
    scene.cells.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        if (interrupt_requested()) return false;
        ViewportCellRecord& cell = scene.cells.emplace_back();
        if (!in.read_string(cell.name)) return false;
        const std::uint8_t* p = take(in, 144);
        if (p == nullptr) return false;
        for (int k = 0; k < 4; ++k) box_coordinate(cell.bounds, k) = load_s64(p + 8 * k);
        const std::uint64_t valid = load_u64(p + 32);
        cell.geometry_slot = load_s64(p + 40);
        if (valid > 1 || cell.geometry_slot < -1) return false;
        cell.bounds_valid = valid == 1;
        cell.geometry_range = load_range(p + 48);
        cell.placement_range = load_range(p + 64);
        cell.label_range = load_range(p + 80);
        cell.port_range = load_range(p + 96);
        cell.connection_range = load_range(p + 112);
        cell.effective_geometry_count = load_u64(p + 128);
        cell.effective_instance_count = load_u64(p + 136);
    }
    return in.remaining() == 0;
}

bool read_layers(ViewportByteReader in, ViewportScene& scene) {
    std::uint64_t count = 0;
    if (!in.read_count(count, min_layer_record)) return false;
    scene.layers.resize(static_cast<std::size_t>(count));
    for (ViewportLayerRecord& layer : scene.layers) {
        const std::uint8_t* key = take(in, 8);
        if (key == nullptr) return false;
        layer.layer = {load_u32(key), load_u32(key + 4)};
        if (!in.read_string(layer.name) || !in.read_string(layer.description)) return false;
        const std::uint8_t* p = take(in, 8);
        if (p == nullptr) return false;
        for (int k = 0; k < 4; ++k) layer.color[k] = p[k];
        layer.pattern = load_u32(p + 4);
        if (layer.pattern > 15) return false;
    }
    return in.remaining() == 0;
}

bool read_labels(ViewportByteReader in, ViewportScene& scene) {
    std::uint64_t count = 0;
    if (!in.read_count(count, min_label_record)) return false;
    scene.labels.resize(static_cast<std::size_t>(count));
    for (ViewportLabelRecord& label : scene.labels) {
        const std::uint8_t* head = take(in, 16);
        if (head == nullptr) return false;
        label.cell = load_u64(head);
        label.layer = load_u64(head + 8);
        if (!in.read_string(label.text)) return false;
        const std::uint8_t* p = take(in, 48);
        if (p == nullptr) return false;
        label.origin = {load_s64(p), load_s64(p + 8)};
        label.rotation = load_f64(p + 16);
        label.scaling = load_f64(p + 24);
        label.anchor = load_u32(p + 32);
        const std::uint32_t reflection = load_u32(p + 36);
        label.source_tag = load_u64(p + 40);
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
        const std::uint8_t* head = take(in, 8);
        if (head == nullptr) return false;
        port.cell = load_u64(head);
        if (!in.read_string(port.name)) return false;
        const std::uint8_t* p = take(in, 72);
        if (p == nullptr) return false;
        port.kind = load_u32(p);
        const std::uint32_t flags = load_u32(p + 4);
        if (port.kind > 2 || flags > 7) return false;
        for (int k = 0; k < 3; ++k) port.center[k] = load_s64(p + 8 + 8 * k);
        for (int k = 0; k < 3; ++k) {
            port.input_vector[k] = load_f64(p + 32 + 8 * k);
            if (!std::isfinite(port.input_vector[k])) return false;
        }
        port.bend_radius = load_s64(p + 56);
        port.width = load_s64(p + 64);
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

// The tables of the eagerly read sections; false on any damage, and once Ctrl-C asks to stop.
bool read_scene_tables(const std::array<std::vector<std::uint8_t>, 17>& bytes,
                       const std::array<ViewportSidecarSpan, 17>& spans, const std::string& top_name,
                       ViewportScene& scene) {
    auto reader = [&](std::uint32_t s) { return ViewportByteReader{bytes[s].data(), bytes[s].size(), 0}; };
    if (bytes[2].size() != 16) return false;
    scene.top_cell = load_u64(bytes[2].data());
    scene.instance_count = load_u64(bytes[2].data() + 8);
    if (!read_cells(reader(3), scene) || !read_layers(reader(4), scene) || !read_labels(reader(7), scene) ||
        !read_ports(reader(8), scene))
        return false;
    if (!read_viewport_mapping_block(spans, bytes[16].data(), scene)) return false;
    if (!scene.validate_cell_table(top_name)) return false;
    for (const ViewportCellRecord& cell : scene.cells)
        if (cell.connection_range.count != 0) return false;
    assign_file_slots(scene);
    return true;
}

// Below this many bytes a second thread costs more than it saves.
constexpr std::uint64_t parallel_digest_bytes = 1u << 20;
// The eager sections are read, and their digest asks whether to go on, once per this many bytes
// (about a millisecond).
constexpr std::size_t digest_piece_bytes = std::size_t{1} << 20;

// A digest computed on a second thread when asked to (and when a thread can be started), else
// on the calling thread at once. The thread is always joined before the task goes.
class DigestTask {
public:
    // `compute(stop)` may end early, with any value, once `stop` is set: the task is then dropped
    // unread (an open that Ctrl-C stopped does not wait for the digest of tens of megabytes).
    template <class Compute>
    DigestTask(bool parallel, Compute compute) {
        if (parallel) {
            try {
                worker_ = std::thread([this, compute] { value_ = compute(stop_); });
                deferred_ = true;
                return;
            } catch (...) {
                // No thread: compute it here.
            }
        }
        value_ = compute(stop_);
    }
    DigestTask(const DigestTask&) = delete;
    DigestTask& operator=(const DigestTask&) = delete;
    ~DigestTask() {
        stop_.store(true, std::memory_order_relaxed);
        if (worker_.joinable()) worker_.join();
    }
    // True when the value comes from the second thread (and so is known only after `result`).
    bool deferred() const { return deferred_; }
    std::uint64_t result() {
        if (worker_.joinable()) worker_.join();
        return value_;
    }

private:
    std::atomic<bool> stop_{false};
    std::thread worker_;
    bool deferred_ = false;
    std::uint64_t value_ = 0;
};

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
    return open_sidecar_file(ViewportCacheEntry::at_path(path));
}

std::shared_ptr<ViewportSidecarFile> open_sidecar_file(const ViewportCacheEntry& entry) {
    const int fd = open_cache_file(entry);
    if (fd < 0) return nullptr;
    auto file = std::make_shared<ViewportSidecarFile>();
    file->descriptor = fd;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 || !trusted_cache_file(fd))
        return nullptr;
    file->size = static_cast<std::uint64_t>(info.st_size);
    return file;
}

std::shared_ptr<ViewportScene> read_viewport_sidecar(const std::string& path, const ViewportSourceIdentity& source,
                                                     const std::optional<std::string>& requested_top_cell,
                                                     std::uint64_t technology_fingerprint) {
    return read_viewport_sidecar(ViewportCacheEntry::at_path(path), source, requested_top_cell, technology_fingerprint);
}

std::shared_ptr<ViewportScene> read_viewport_sidecar(const ViewportCacheEntry& entry,
                                                     const ViewportSourceIdentity& source,
                                                     const std::optional<std::string>& requested_top_cell,
                                                     std::uint64_t technology_fingerprint) {
    std::shared_ptr<ViewportSidecarFile> file = open_sidecar_file(entry);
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
    std::uint64_t eager_bytes = 0;
    for (std::uint32_t s : eager) {
        // Read a piece at a time, asking Ctrl-C between the pieces: a large cell table's sections
        // run to tens of megabytes.
        const std::size_t size = static_cast<std::size_t>(spans[s].size);
        bytes[s].reserve(size);
        for (std::size_t at = 0; at < size; at += digest_piece_bytes) {
            if (interrupt_requested()) return nullptr;
            const std::size_t piece = std::min(digest_piece_bytes, size - at);
            bytes[s].resize(at + piece);
            if (!file->read(spans[s].offset + at, piece, bytes[s].data() + at)) return nullptr;
        }
        eager_bytes += spans[s].size;
    }
    auto digest_of_eager_parts = [&](const std::atomic<bool>& stop) {
        std::uint64_t digest = viewport_fnv1a(head + table_offset, payload_offset - table_offset);
        for (std::uint32_t s : eager)
            for (std::size_t at = 0; at < bytes[s].size() && !stop.load(std::memory_order_relaxed);
                 at += digest_piece_bytes)
                digest = viewport_fnv1a(bytes[s].data() + at, std::min(digest_piece_bytes, bytes[s].size() - at),
                                        digest);
        return digest;
    };
    // The digest runs a byte at a time; for a large cell table it runs on a second thread while
    // this one parses (the parsed scene is dropped unless the digest matches). The parsers are
    // bounded, so parsing bytes not yet known to be sound is safe.
    DigestTask digest(eager_bytes >= parallel_digest_bytes, digest_of_eager_parts);
    if (!digest.deferred() && digest.result() != file_digest) return nullptr;
    auto reader = [&](std::uint32_t s) { return ViewportByteReader{bytes[s].data(), bytes[s].size(), 0}; };

    // Identity and selection.
    ViewportByteReader identity = reader(1);
    std::string canonical_path, requested, top_name;
    std::uint64_t file_size = 0, last_write = 0, has_requested = 0, fingerprint = 0;
    std::uint64_t change_time = 0, digest_taken = 0;
    ViewportSourceIdentity stored;
    if (!identity.read_string(canonical_path) || !identity.read_u64(file_size) || !identity.read_u64(last_write) ||
        !identity.read_u64(has_requested) || has_requested > 1 || !identity.read_string(requested) ||
        !identity.read_string(top_name) || !identity.read_u64(fingerprint) || !identity.read_u64(stored.device) ||
        !identity.read_u64(stored.inode) || !identity.read_u64(change_time) || !identity.read_u64(digest_taken) ||
        digest_taken > 1 || !identity.read_u64(stored.content_digest) || identity.remaining() != 0)
        return nullptr;
    stored.canonical_path = std::move(canonical_path);
    stored.file_size = file_size;
    stored.last_write_time = static_cast<std::int64_t>(last_write);
    stored.change_time = static_cast<std::int64_t>(change_time);
    stored.content_digest_taken = digest_taken == 1;
    if (!same_source_identity(stored, source) || (has_requested == 1) != requested_top_cell.has_value() ||
        requested != (requested_top_cell ? *requested_top_cell : std::string()) ||
        fingerprint != technology_fingerprint)
        return nullptr;
    // The file was too fresh to be told by its change time when the sidecar was made: its content
    // must be what the sidecar was made of.
    if (stored.content_digest_taken && !source.content_digest_taken) {
        std::uint64_t digest = 0;
        if (!source_content_digest(source.canonical_path, digest) || digest != stored.content_digest) return nullptr;
    }

    auto scene = std::make_shared<ViewportScene>();
    if (!read_scene_tables(bytes, spans, top_name, *scene)) {
        // A scene Ctrl-C stopped part-way may hold a large cell table: it is freed aside.
        if (interrupt_requested()) release_aside(std::move(scene));
        return nullptr;
    }
    if (digest.deferred() && digest.result() != file_digest) return nullptr;
    scene->validation->file = std::move(file);
    scene->file_backed = true;
    scene->sidecar_path = entry.path();
    scene->sidecar_digest = file_digest;
    return scene;
}

}  // namespace zolt

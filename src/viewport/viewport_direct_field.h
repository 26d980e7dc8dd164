#pragma once
// The direct field of a scene whose top cell is flat and too heavy to send as meshes: one raster
// plane per layer over the top cell's geometry box, each pixel counting the top cell's geometry
// records of that layer whose boxes cover it. It is kept in a ".qlvl" file beside the scene's
// sidecar, tied to that sidecar by the sidecar's digest.
//
// A field file is read into memory rather than mapped: a mapped file that is truncated while a
// scene uses it would fault, and the field is at most 96 MB of values. Opening a stored field
// reads, digests and checks every value before the scene takes it, so a damaged file is never
// counted as a hit and is rebuilt by the same open.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "viewport/viewport_scene.h"

namespace zolt {

struct ViewportSidecarMapping;

// The part of a stored field still to be read: its file, the digest of the bytes before the
// values, and the digest the whole file must have.
struct ViewportDirectFieldSource {
    int fd = -1;
    std::uint64_t values_offset = 0;
    std::uint64_t partial_digest = 0;
    std::uint64_t file_digest = 0;
    ViewportDirectFieldSource() = default;
    ViewportDirectFieldSource(const ViewportDirectFieldSource&) = delete;
    ViewportDirectFieldSource& operator=(const ViewportDirectFieldSource&) = delete;
    ~ViewportDirectFieldSource();
};

struct ViewportDirectField {
    std::uint64_t top_cell = 0;
    ViewportIntBox bounds{};
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Layer record indices, ascending.
    std::vector<std::uint32_t> planes;
    // planes x height x width values: plane by plane, rows from min y, each row from min x.
    std::vector<float> cells;
    // The same values read from a stored field by `load_values`, in place of `cells`.
    mutable std::unique_ptr<float[]> stored_cells;
    // Values inside a mapping, when a field is used in place (none are, see above).
    const float* mapped_cells = nullptr;
    std::shared_ptr<ViewportSidecarMapping> mapping;

    // The values; for a stored field only once `load_values` has returned true.
    const float* values() const {
        return mapped_cells != nullptr ? mapped_cells : stored_cells ? stored_cells.get() : cells.data();
    }
    std::uint64_t value_count() const {
        return static_cast<std::uint64_t>(width) * height * planes.size();
    }
    float value(std::uint64_t plane, std::uint32_t row, std::uint32_t column) const {
        return values()[(plane * height + row) * width + column];
    }

    // Makes the values available: true at once for a field built in memory; for a stored field the
    // first caller reads and checks them while concurrent callers wait, and every later call gives
    // the same answer. Allocation failures propagate and leave the values to the next caller.
    bool load_values() const;
    // Bytes of values held in memory (none before a stored field is loaded).
    std::uint64_t retained_bytes() const;

    // 0 not read yet, 1 being read, 2 ready, 3 refused.
    mutable std::atomic<std::uint8_t> load_state{2};
    std::unique_ptr<ViewportDirectFieldSource> source;
};

constexpr std::uint64_t viewport_direct_field_value_limit = 24000000;

// Writes `field` to `path` under an exclusive temporary name beside it, then renames it into
// place; false (and nothing left behind) when the field is inconsistent, holds a value a reader
// would refuse, or any write fails. The file digest written goes to `file_digest` when given.
bool write_direct_field_file(const std::string& path, std::uint64_t sidecar_digest, const ViewportDirectField& field,
                             std::uint64_t* file_digest = nullptr);

// Reads the field file at `path` and checks its header and plane table against the sidecar digest
// and the scene's own plan, and its values against the file digest; empty when it is missing,
// damaged, stale or does not match.
std::shared_ptr<ViewportDirectField> read_direct_field_file(const std::string& path, std::uint64_t sidecar_digest,
                                                            const ViewportScene& scene);

// The field file that belongs to a sidecar: its path with the extension ".qlvl".
std::string direct_field_path_for(const std::string& sidecar_path);

// The direct field of a scene whose sidecar is being written, made beside the writer: the writer
// shows it the top cell's records as its first pass meets them (`add`), `start` then plans,
// builds and writes the field file under a temporary name on a thread of its own while the rest
// of the sidecar goes out, and `finish` completes the file with the published sidecar's digest.
class ViewportDirectFieldBeside {
public:
    // `entry`: the field file of the sidecar being written, inside the opened cache folder.
    explicit ViewportDirectFieldBeside(ViewportCacheEntry entry);
    explicit ViewportDirectFieldBeside(const std::string& path);
    // Waits for the thread, asking Ctrl-C; a file never published is removed, by the thread
    // itself when Ctrl-C left it to end on its own.
    ~ViewportDirectFieldBeside();
    ViewportDirectFieldBeside(const ViewportDirectFieldBeside&) = delete;
    ViewportDirectFieldBeside& operator=(const ViewportDirectFieldBeside&) = delete;

    void add(std::uint64_t layer, const ViewportIntBox& bounds, std::uint64_t triangles, std::uint64_t edges);
    // Every record of the top cell was added; `scene` is the scene being written (its cells and
    // layer count are read here, not later).
    void start(const ViewportScene& scene);
    // Gives the published scene its field as `zolt::ViewportScene::attach_direct_field` would
    // have, and true; false when the field made here does not stand for that scene (its own plan
    // differs, or the build failed, or Ctrl-C stopped the wait for it), and the caller attaches
    // the field the usual way.
    bool finish(ViewportScene& published, std::uint64_t sidecar_digest);

private:
    // What the thread works on, shared with it, so that it can be left to end on its own.
    struct Work;
    static void run(const std::shared_ptr<Work>& work);
    static void build(Work& work);
    // True once the thread has ended; false when Ctrl-C said stop first (the thread is left).
    bool wait();

    ViewportCacheEntry entry_;
    std::shared_ptr<Work> work_;
    bool started_ = false;
    bool running_ = false;
};

}  // namespace zolt

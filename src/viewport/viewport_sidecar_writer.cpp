// Writing a scene sidecar. The geometry is streamed, one record at a time, from the builder's
// staging files (or from a scene held in memory) in two passes: one that builds the spatial grids
// into two temporary files and gathers the counts and per-cell facts, and one that writes the
// geometry records and their rows (sections 5 and 9 to 13) side by side, each at its planned
// offset by a thread of its own that digests its chunks on the way; the other chunk digests are
// taken from the file at the end. Every size is known before the first byte is written, so the
// section table goes out first and only the digest word is patched at the end. The file is
// written under an exclusive temporary name beside the target and published by rename.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <streambuf>
#include <system_error>
#include <thread>

#include "core/base/interrupt.h"
#include "core/base/task_pool.h"
#include "viewport/viewport_cache_files.h"
#include "viewport/viewport_digest_writer.h"
#include "viewport/viewport_sidecar.h"
#include "viewport/viewport_sidecar_format.h"

namespace zolt {

namespace {

using namespace sidecar_format;

constexpr std::uint64_t all_ones = ~std::uint64_t{0};
constexpr std::uint64_t max_bins = 131072;

bool add_to(std::uint64_t& total, std::uint64_t value) {
    if (total > all_ones - value) return false;
    total += value;
    return true;
}

bool size_of(std::uint64_t count, std::uint64_t record_size, std::uint64_t& out) {
    if (count > all_ones / record_size) return false;
    out = count * record_size;
    return true;
}

// One geometry record as the passes see it: ring ends and mesh indices local to the record.
struct Record {
    std::uint64_t layer = 0;
    std::uint32_t source_type = 2;
    bool implicit = false;
    ViewportIntBox bounds{};
    std::uint64_t corner_code = 0;
    std::uint64_t coordinates = 0, rings = 1, mesh_vertices = 0, triangles = 0, edges = 0;
    std::uint64_t tag = 0;
    std::vector<ViewportIntPoint> coordinate_rows;
    std::vector<std::uint64_t> ring_rows;  // exclusive ends, local to the record's coordinates
    std::vector<ViewportRealPoint> vertex_rows;
    std::vector<ViewportTriangle> triangle_rows;  // local to the record's mesh vertices
    std::vector<ViewportEdge> edge_rows;
};

// Where the records of each scene cell come from.
class RecordSource {
public:
    // Which rows a pass reads, by section (bit 9 coordinates, 10 ring ends, 11 mesh vertices,
    // 12 triangles, 13 edges); the rows of the others are left empty. Each row is still checked
    // by the pass that writes it.
    static constexpr std::uint32_t all_rows = 0x3e00;
    std::uint32_t rows = all_rows;
    bool wants(std::uint32_t section) const { return (rows >> section) & 1u; }
    // See ViewportSidecarStaging: the top cell's records, shown to the grid pass's caller.
    std::function<void(std::uint64_t, const ViewportIntBox&, std::uint64_t, std::uint64_t)> top_record;
    std::function<void()> top_done;

    virtual ~RecordSource() = default;
    virtual bool begin_cell(std::uint64_t cell) = 0;
    // False at the end of the cell (`done` set) or on a failure (`done` clear).
    virtual bool next(Record& record, bool& done) = 0;
};

std::uint64_t le64(const std::uint8_t* p) { return load_u64(p); }

// The builder's staging files: per run, seek to its start, read its records, and stand exactly
// at its end afterwards.
class StagingSource : public RecordSource {
public:
    explicit StagingSource(const ViewportSidecarStaging& staging) : staging_(staging) {
        top_record = staging.top_record;
        top_done = staging.top_done;
    }

    bool begin_cell(std::uint64_t cell) override {
        if (cell >= staging_.cells.size() || staging_.cells[cell] == nullptr) return false;
        runs_ = &staging_.cells[cell]->runs;
        run_ = 0;
        left_ = 0;
        file_ = nullptr;
        return true;
    }

    bool next(Record& record, bool& done) override {
        done = false;
        while (left_ == 0) {
            if (file_ != nullptr) {
                if (position_ != (*runs_)[run_ - 1].end) return false;
                file_ = nullptr;
            }
            if (run_ >= runs_->size()) {
                done = true;
                return false;
            }
            const ViewportStagingRun& run = (*runs_)[run_++];
            if (run.list > 1 || staging_.files[run.list] == nullptr) return false;
            std::vector<ViewportStagingFile>& files = *staging_.files[run.list];
            if (run.file_index >= files.size()) return false;
            std::FILE* f = files[run.file_index].file;
            if (f == nullptr) {
                if (run.count != 0) return false;
                continue;
            }
            if (run.start > run.end || run.end > static_cast<std::uint64_t>(std::numeric_limits<long>::max()) ||
                std::fflush(f) != 0)
                return false;
            if (f != file_read_ || run.start < window_start_ || run.start > window_start_ + window_.size()) {
                file_read_ = f;
                window_start_ = run.start;
                window_.clear();
            }
            position_ = run.start;
            file_ = f;
            left_ = run.count;
            run_end_ = run.end;
            if (left_ == 0) continue;
        }
        --left_;
        return read_record(record);
    }

private:
    bool read_record(Record& r) {
        std::uint8_t word[8];
        if (!read_bytes(word, 8)) return false;
        const std::uint64_t length = le64(word);
        if (length < 88 || length > run_end_ - std::min<std::uint64_t>(run_end_, position_)) return false;
        // A pass that reads no rows steps over a large payload instead of copying it.
        const bool skip = rows == 0 && length - 88 >= skip_bytes;
        buffer_.resize(static_cast<std::size_t>(skip ? 88 : length));
        if (!read_bytes(buffer_.data(), buffer_.size())) return false;
        if (skip) position_ += length - 88;
        const std::uint8_t* p = buffer_.data();
        const Layer key{load_u32(p), load_u32(p + 4)};
        r.source_type = load_u32(p + 8);
        const std::uint32_t implicit = load_u32(p + 12);
        for (int k = 0; k < 4; ++k) box_coordinate(r.bounds, k) = static_cast<std::int64_t>(le64(p + 16 + 8 * k));
        const std::uint64_t first = le64(p + 48);
        r.mesh_vertices = le64(p + 56);
        r.triangles = le64(p + 64);
        r.edges = le64(p + 72);
        r.tag = le64(p + 80);
        if (r.source_type > 3 || implicit > 1 || !staging_.layer_index || !staging_.layer_index(key, r.layer))
            return false;
        r.implicit = implicit == 1;
        r.rings = 1;
        r.coordinate_rows.clear();
        r.ring_rows.clear();
        r.vertex_rows.clear();
        r.triangle_rows.clear();
        r.edge_rows.clear();
        if (r.implicit) {
            r.corner_code = first;
            r.coordinates = 4;
            return length == 88 && r.mesh_vertices == 4 && r.triangles == 2 && r.edges == 4 &&
                   is_valid_rect_corner_code(first);
        }
        r.corner_code = 0;
        r.coordinates = first;
        const std::uint64_t room = length - 88;
        if (r.coordinates > room / 16 || r.mesh_vertices > room / 16 || r.edges > room / 16 ||
            r.triangles > room / 24 || 16 * (r.coordinates + r.mesh_vertices + r.edges) + 24 * r.triangles != room)
            return false;
        const std::uint8_t* q = p + 88;
        if (wants(9)) {
            r.coordinate_rows.resize(r.coordinates);
            for (std::uint64_t i = 0; i < r.coordinates; ++i)
                r.coordinate_rows[i] = {static_cast<std::int64_t>(le64(q + 16 * i)),
                                        static_cast<std::int64_t>(le64(q + 16 * i + 8))};
        }
        q += 16 * r.coordinates;
        if (wants(10)) r.ring_rows.push_back(r.coordinates);
        if (wants(11)) {
            r.vertex_rows.resize(r.mesh_vertices);
            for (std::uint64_t i = 0; i < r.mesh_vertices; ++i)
                r.vertex_rows[i] = {load_f64(q + 16 * i), load_f64(q + 16 * i + 8)};
        }
        q += 16 * r.mesh_vertices;
        if (wants(12)) {
            r.triangle_rows.resize(r.triangles);
            for (std::uint64_t i = 0; i < r.triangles; ++i)
                r.triangle_rows[i] = {le64(q + 24 * i), le64(q + 24 * i + 8), le64(q + 24 * i + 16)};
        }
        q += 24 * r.triangles;
        if (wants(13)) {
            r.edge_rows.resize(r.edges);
            for (std::uint64_t i = 0; i < r.edges; ++i) r.edge_rows[i] = {le64(q + 16 * i), le64(q + 16 * i + 8)};
        }
        return true;
    }

    static constexpr std::uint64_t skip_bytes = 4096;

    const ViewportSidecarStaging& staging_;
    const std::vector<ViewportStagingRun>* runs_ = nullptr;
    std::size_t run_ = 0;
    std::uint64_t left_ = 0;
    std::uint64_t run_end_ = 0;
    // Copies `size` bytes at `position_` from the staging file through a window read with
    // pread: a run is read front to back, and a window of up to a megabyte takes far fewer system
    // calls than the stream's own buffer.
    bool read_bytes(std::uint8_t* out, std::size_t size) {
        while (size > 0) {
            if (position_ < window_start_ || position_ >= window_start_ + window_.size()) {
                // No further than the run's end: the runs of a cell may lie far apart.
                const std::uint64_t left = run_end_ > position_ ? run_end_ - position_ : 0;
                window_.resize(static_cast<std::size_t>(
                    std::min<std::uint64_t>(window_bytes, std::max<std::uint64_t>(left, size))));
                std::size_t got = 0;
                while (got < window_.size()) {
                    const ssize_t n = ::pread(::fileno(file_), window_.data() + got, window_.size() - got,
                                              static_cast<off_t>(position_ + got));
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0) {
                        window_.clear();
                        return false;
                    }
                    if (n == 0) break;
                    got += static_cast<std::size_t>(n);
                }
                window_.resize(got);
                window_start_ = position_;
                if (got == 0) return false;
            }
            const std::size_t at = static_cast<std::size_t>(position_ - window_start_);
            const std::size_t n = std::min(size, window_.size() - at);
            std::memcpy(out, window_.data() + at, n);
            out += n;
            size -= n;
            position_ += n;
        }
        return true;
    }

    static constexpr std::size_t window_bytes = std::size_t{1} << 20;
    std::FILE* file_ = nullptr;
    std::uint64_t position_ = 0;
    std::FILE* file_read_ = nullptr;
    std::uint64_t window_start_ = 0;
    std::vector<std::uint8_t> window_;
    std::vector<std::uint8_t> buffer_;
};

// A scene that holds its geometry in memory, read through its accessors.
class SceneSource : public RecordSource {
public:
    explicit SceneSource(const ViewportScene& scene) : scene_(scene) {}

    bool begin_cell(std::uint64_t cell) override {
        if (cell >= scene_.cells.size()) return false;
        next_ = scene_.cells[cell].geometry_range.first;
        end_ = scene_.cells[cell].geometry_range.end();
        return true;
    }

    bool next(Record& r, bool& done) override {
        done = next_ >= end_;
        if (done) return false;
        const ViewportGeometryRecord g = scene_.geometry_record(next_++);
        if (!scene_.is_valid() || g.source_type > 3) return false;
        r.layer = g.layer;
        r.source_type = g.source_type;
        r.implicit = g.implicit_rectangle;
        r.bounds = g.bounds;
        r.corner_code = g.corner_code;
        r.coordinates = g.coordinate_range.count;
        r.rings = g.ring_range.count;
        r.mesh_vertices = g.mesh_vertex_range.count;
        r.triangles = g.triangle_range.count;
        r.edges = g.edge_range.count;
        r.tag = g.source_tag;
        r.coordinate_rows.clear();
        r.ring_rows.clear();
        r.vertex_rows.clear();
        r.triangle_rows.clear();
        r.edge_rows.clear();
        if (r.implicit)
            return r.coordinates == 4 && r.rings == 1 && r.mesh_vertices == 4 && r.triangles == 2 && r.edges == 4 &&
                   is_valid_rect_corner_code(r.corner_code);
        const std::uint64_t c0 = g.coordinate_range.first, v0 = g.mesh_vertex_range.first;
        if (wants(9))
            for (std::uint64_t i = 0; i < r.coordinates; ++i) r.coordinate_rows.push_back(scene_.coordinate(c0 + i));
        for (std::uint64_t i = 0; i < r.rings && wants(10); ++i) {
            const std::uint64_t end = scene_.ring_end(g.ring_range.first + i);
            if (end < c0 || end - c0 > r.coordinates) return false;
            r.ring_rows.push_back(end - c0);
        }
        if (wants(11))
            for (std::uint64_t i = 0; i < r.mesh_vertices; ++i) r.vertex_rows.push_back(scene_.mesh_vertex(v0 + i));
        auto local = [&](std::uint64_t id, std::uint64_t& out) {
            if (id < v0 || id - v0 >= r.mesh_vertices) return false;
            out = id - v0;
            return true;
        };
        for (std::uint64_t i = 0; i < r.triangles && wants(12); ++i) {
            const ViewportTriangle t = scene_.triangle(g.triangle_range.first + i);
            ViewportTriangle l;
            for (int j = 0; j < 3; ++j)
                if (!local(t[j], l[j])) return false;
            r.triangle_rows.push_back(l);
        }
        for (std::uint64_t i = 0; i < r.edges && wants(13); ++i) {
            const ViewportEdge e = scene_.edge(g.edge_range.first + i);
            ViewportEdge l;
            for (int j = 0; j < 2; ++j)
                if (!local(e[j], l[j])) return false;
            r.edge_rows.push_back(l);
        }
        return scene_.is_valid();
    }

private:
    const ViewportScene& scene_;
    std::uint64_t next_ = 0;
    std::uint64_t end_ = 0;
};

// Bytes written at their place in the file, in large pieces, by a thread of its own: the sections
// go out side by side while the records are read, and no write() runs on the thread of the open,
// where the system may hold it for a fifth of a second when it has too much unwritten data, with
// no signal cutting that short. The thread takes the digest of every chunk of `chunk_span` bytes
// (all but the last; none when the span is 0) from the bytes as they go by. Without a thread the
// caller does both itself.
//
// The thread has its own copy of the descriptor and shares its state with this object alone, so
// that an open that Ctrl-C stopped leaves at once: every wait for the thread asks Ctrl-C, and
// when it says stop, or this object goes without `finish`, the thread drops what is queued and
// ends on its own, closing its copy of the descriptor (the close that gives back the pages of a
// file removed meanwhile).
class PlacedOutput {
public:
    PlacedOutput(int fd, std::uint64_t at, std::uint64_t chunk_span)
        : state_(std::make_shared<State>(chunk_span)), at_(at) {
        state_->fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        state_->own_fd = state_->fd >= 0;
        if (!state_->own_fd) state_->fd = fd;
    }
    PlacedOutput(const PlacedOutput&) = delete;
    PlacedOutput& operator=(const PlacedOutput&) = delete;
    ~PlacedOutput() {
        if (threaded_)
            leave();
        else if (state_->own_fd)
            ::close(state_->fd);
    }

    bool write(const void* data, std::size_t size) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        buffer_.insert(buffer_.end(), bytes, bytes + size);
        return buffer_.size() < flush_bytes || hand_off();
    }
    bool write(const std::vector<std::uint8_t>& bytes) { return write(bytes.data(), bytes.size()); }
    // Where the next bytes go.
    std::uint64_t position() const { return at_ + buffer_.size(); }
    // The next bytes go to `at`.
    bool seek(std::uint64_t at) {
        const bool handed = hand_off();
        at_ = at;
        return handed;
    }
    // Waits until everything given so far is in the file.
    bool drain() {
        if (!hand_off()) return false;
        if (!threaded_) return !state_->failed;
        State& s = *state_;
        std::unique_lock<std::mutex> lock(s.mutex);
        if (!wait_asking(lock, s.room, [&s] { return s.queue.empty() && s.writing == 0; })) {
            lock.unlock();
            leave();
            return false;
        }
        return !s.failed;
    }
    // Writes what is left and waits for the thread to end: then `digests` holds one digest per
    // chunk.
    bool finish() {
        if (!hand_off()) return false;
        State& s = *state_;
        if (threaded_) {
            {
                std::unique_lock<std::mutex> lock(s.mutex);
                s.done = true;
                s.ready.notify_one();
                if (!wait_asking(lock, s.room, [&s] { return s.ended; })) {
                    lock.unlock();
                    leave();
                    return false;
                }
            }
            finished_ = true;
        }
        if (s.failed) return false;
        if (s.span != 0 && s.position % s.span != 0) {
            s.digests.push_back(s.running);
            s.running = viewport_fnv_offset_basis;
            s.position = 0;
        }
        return true;
    }
    const std::vector<std::uint64_t>& digests() const { return state_->digests; }

private:
    struct Piece {
        std::uint64_t at = 0;
        std::vector<std::uint8_t> bytes;
    };
    struct State {
        explicit State(std::uint64_t chunk_span) : span(chunk_span) {}
        int fd = -1;
        bool own_fd = false;
        const std::uint64_t span;
        std::mutex mutex;
        std::condition_variable ready, room;
        std::deque<Piece> queue;
        std::vector<std::vector<std::uint8_t>> spares;
        std::size_t writing = 0;
        bool done = false, left = false, ended = false;
        std::atomic<bool> failed{false};
        // Touched only by the writing thread until it has ended.
        std::uint64_t position = 0;
        std::uint64_t running = viewport_fnv_offset_basis;
        std::vector<std::uint64_t> digests;
    };

    // Waits on `signal` until `ready()`, asking Ctrl-C every few milliseconds; false when it said
    // stop.
    template <class Ready>
    static bool wait_asking(std::unique_lock<std::mutex>& lock, std::condition_variable& signal, Ready ready) {
        while (!ready()) {
            signal.wait_for(lock, std::chrono::milliseconds(2));
            if (ready()) break;
            lock.unlock();
            const bool stop = interrupt_requested_coarse();
            lock.lock();
            if (stop) return false;
        }
        return true;
    }

    // The thread is told to drop what is queued and end; nothing is allocated or waited for.
    void leave() noexcept {
        if (!threaded_ || finished_ || left_) return;
        left_ = true;
        State& s = *state_;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.left = true;
        }
        s.ready.notify_one();
    }

    bool hand_off() {
        State& s = *state_;
        if (left_ || finished_) return false;
        if (buffer_.empty()) return !s.failed;
        if (interrupt_requested()) {
            leave();
            return false;
        }
        if (!started_) {
            started_ = true;
            try {
                std::thread(&PlacedOutput::run, state_).detach();
                threaded_ = true;
            } catch (const std::system_error&) {
            }
        }
        if (!threaded_) {
            put(s, at_, buffer_);
            at_ += buffer_.size();
            buffer_.clear();
            return !s.failed;
        }
        const std::size_t size = buffer_.size();
        std::vector<std::uint8_t> next;
        {
            std::unique_lock<std::mutex> lock(s.mutex);
            if (!wait_asking(lock, s.room, [&s] { return s.queue.size() < queue_limit; })) {
                lock.unlock();
                leave();
                return false;
            }
            s.queue.push_back({at_, std::move(buffer_)});
            if (!s.spares.empty()) {
                next = std::move(s.spares.back());
                s.spares.pop_back();
            }
        }
        s.ready.notify_one();
        at_ += size;
        next.clear();
        buffer_ = std::move(next);
        return !s.failed;
    }

    static void run(std::shared_ptr<State> state) {
        State& s = *state;
        std::unique_lock<std::mutex> lock(s.mutex);
        for (;;) {
            s.ready.wait(lock, [&s] { return s.left || s.done || !s.queue.empty(); });
            if (s.left || s.queue.empty()) break;
            Piece piece = std::move(s.queue.front());
            s.queue.pop_front();
            ++s.writing;
            lock.unlock();
            put(s, piece.at, piece.bytes);
            lock.lock();
            --s.writing;
            // A buffer that cannot be kept for reuse is simply freed.
            try {
                s.spares.push_back(std::move(piece.bytes));
            } catch (const std::bad_alloc&) {
            }
            s.room.notify_all();
        }
        s.queue.clear();
        s.spares.clear();
        const bool own_fd = s.own_fd;
        const int fd = s.fd;
        s.ended = true;
        s.room.notify_all();
        lock.unlock();
        if (own_fd) ::close(fd);
    }

    // One piece, digested chunk by chunk and written; after a failure nothing more is written.
    static void put(State& s, std::uint64_t at, const std::vector<std::uint8_t>& bytes) {
        if (s.failed) return;
        const std::uint8_t* p = bytes.data();
        for (std::size_t left = bytes.size(); left > 0 && s.span != 0;) {
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(left, s.span - s.position % s.span));
            s.running = viewport_fnv1a(p, n, s.running);
            s.position += n;
            if (s.position % s.span == 0) {
                s.digests.push_back(s.running);
                s.running = viewport_fnv_offset_basis;
            }
            p += n;
            left -= n;
        }
        p = bytes.data();
        for (std::size_t left = bytes.size(); left > 0;) {
            const ssize_t n = ::pwrite(s.fd, p, left, static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                s.failed = true;
                return;
            }
            p += n;
            left -= static_cast<std::size_t>(n);
            at += static_cast<std::uint64_t>(n);
        }
    }

    static constexpr std::size_t flush_bytes = std::size_t{1} << 20;
    static constexpr std::size_t queue_limit = 2;
    std::shared_ptr<State> state_;
    std::uint64_t at_;
    std::vector<std::uint8_t> buffer_;
    bool started_ = false;
    bool threaded_ = false;
    bool finished_ = false;
    bool left_ = false;
};

// The file's sequential stream: its bytes go through a placed output.
class DescriptorBuffer : public std::streambuf {
public:
    explicit DescriptorBuffer(PlacedOutput& out) : out_(out) { setp(buffer_, buffer_ + sizeof buffer_); }

protected:
    int_type overflow(int_type c) override {
        if (!flush_buffer()) return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override { return flush_buffer() ? 0 : -1; }

private:
    bool flush_buffer() {
        const bool ok = pptr() == pbase() || out_.write(pbase(), static_cast<std::size_t>(pptr() - pbase()));
        setp(buffer_, buffer_ + sizeof buffer_);
        return ok;
    }
    PlacedOutput& out_;
    char buffer_[1 << 16];
};
struct DirectoryEntry {
    std::uint32_t section = 0, kind = 0;
    std::uint64_t offset = 0, size = 0, first = 0, count = 0;
    std::array<std::uint64_t, 6> start{}, end{};
    std::uint64_t digest = 0;
    // Set once `digest` is taken; the others are taken from the file at the end.
    bool digested = false;
};

using Counters = std::array<std::uint64_t, 6>;

// Cuts one section (of one kind) into chunks of whole records while it is written.
class ChunkedSection {
public:
    ChunkedSection(ViewportDigestWriter&, std::vector<DirectoryEntry>& directory, std::uint32_t section,
                   std::uint32_t kind, std::uint64_t record_size, std::uint64_t per_chunk,
                   std::uint64_t base_index = 0, std::uint64_t base_offset = 0)
        : directory_(directory), record_size_(record_size), per_chunk_(per_chunk),
          base_index_(base_index), base_offset_(base_offset) {
        entry_.section = section;
        entry_.kind = kind;
    }

    void before(const Counters& counters) {
        if (open_) return;
        entry_.first = base_index_ + written_;
        entry_.offset = base_offset_ + written_ * record_size_;
        entry_.count = 0;
        entry_.start = counters;
        open_ = true;
    }
    void after(const Counters& counters) {
        ++written_;
        if (++entry_.count == per_chunk_) close(counters);
    }
    // The chunk's digest is taken from the file once every chunk is written (see digest_chunks).
    void close(const Counters& counters) {
        if (!open_) return;
        entry_.size = entry_.count * record_size_;
        entry_.end = counters;
        directory_.push_back(entry_);
        open_ = false;
    }
    std::uint64_t written() const { return written_; }

private:
    std::vector<DirectoryEntry>& directory_;
    std::uint64_t record_size_, per_chunk_, base_index_, base_offset_;
    std::uint64_t written_ = 0;
    bool open_ = false;
    DirectoryEntry entry_;
};

const Counters zero_counters{};

struct CellFacts {
    ViewportIntBox box{};
    bool has_geometry = false;
    std::uint64_t triangles = 0, edges = 0, runs = 0, depth = 0;
    std::vector<std::uint64_t> layers;
    std::uint32_t columns = 0, rows = 0;
    std::uint64_t first_bin = 0, bins = 0, first_node = 0, nodes = 0, spill = all_ones;
};

struct Totals {
    std::uint64_t geometries = 0, implicit = 0, coordinates = 0, rings = 0, mesh = 0, triangles = 0, edges = 0;
    std::uint64_t bins = 0, nodes = 0, layer_entries = 0;
};

// Grid size of a cell with n records over the cell's bounds.
void grid_size(std::uint64_t n, const ViewportIntBox& bounds, std::uint64_t& columns, std::uint64_t& rows) {
    const std::uint64_t target = n <= 64 ? 1 : std::min<std::uint64_t>((n + 63) / 64, max_bins);
    const long double w = std::max<long double>(1.0L, static_cast<long double>(bounds.max.x) - bounds.min.x);
    const long double h = std::max<long double>(1.0L, static_cast<long double>(bounds.max.y) - bounds.min.y);
    columns = static_cast<std::uint64_t>(std::ceil(std::sqrt(static_cast<long double>(target) * w / h)));
    columns = std::clamp<std::uint64_t>(columns, 1, max_bins);
    rows = std::max<std::uint64_t>(1, (target + columns - 1) / columns);
    while (columns * rows > max_bins) {
        if (columns < rows)
            --rows;
        else
            --columns;
    }
}

// Closed aside, as the builder's staging files are: a large one takes a while to give back.
class TemporaryFile {
public:
    TemporaryFile() : file((prepare_close_aside(), std::tmpfile())) {}
    ~TemporaryFile() { close_aside(file); }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    std::FILE* file;
};

// The grid pass: per cell its grid (bin heads and nodes to the two files), its facts, and the
// totals over all records.
// One word to a grid file.
bool put_u64(PlacedOutput& out, std::uint64_t v) {
    std::uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return out.write(bytes, 8);
}

bool grid_pass(const ViewportScene& scene, RecordSource& source, PlacedOutput& bin_file, PlacedOutput& node_file,
               std::vector<CellFacts>& facts, Totals& totals) {
    Record record;
    std::vector<std::int64_t> heads;
    for (std::uint64_t c = 0; c < scene.cells.size(); ++c) {
        if (interrupt_requested()) return false;
        const ViewportCellRecord& cell = scene.cells[c];
        CellFacts& f = facts[c];
        const std::uint64_t n = cell.geometry_range.count;
        if (cell.geometry_range.first != totals.geometries || !source.begin_cell(c)) return false;
        f.first_bin = totals.bins;
        f.first_node = totals.nodes;
        std::uint64_t columns = 0, rows = 0;
        if (n > 0) grid_size(n, cell.bounds, columns, rows);
        heads.assign(static_cast<std::size_t>(columns * rows), -1);
        std::set<std::uint64_t> layers;
        std::uint64_t seen = 0, previous_layer = 0;
        std::int64_t spill = -1;
        const std::int64_t x0 = cell.bounds.min.x, y0 = cell.bounds.min.y, x1 = cell.bounds.max.x,
                           y1 = cell.bounds.max.y;
        for (;;) {
            bool done = false;
            if (!source.next(record, done)) {
                if (!done) return false;
                break;
            }
            if (interrupt_requested()) return false;
            if (++seen > n) return false;
            const std::uint64_t g = totals.geometries++;
            if (record.implicit && !add_to(totals.implicit, 1)) return false;
            if (!add_to(totals.coordinates, record.coordinates) || !add_to(totals.rings, record.rings) ||
                !add_to(totals.mesh, record.mesh_vertices) || !add_to(totals.triangles, record.triangles) ||
                !add_to(totals.edges, record.edges) || !add_to(f.triangles, record.triangles) ||
                !add_to(f.edges, record.edges))
                return false;
            if (record.bounds.min.x > record.bounds.max.x || record.bounds.min.y > record.bounds.max.y) return false;
            if (c == scene.top_cell && source.top_record)
                source.top_record(record.layer, record.bounds, record.triangles, record.edges);
            if (!f.has_geometry) {
                f.box = record.bounds;
                f.has_geometry = true;
            } else {
                f.box = box_union(f.box, record.bounds);
            }
            if (seen == 1 || record.layer != previous_layer) ++f.runs;
            previous_layer = record.layer;
            layers.insert(record.layer);
            std::uint64_t c0 = 0, c1 = 0, r0 = 0, r1 = 0;
            if (columns >= 2 && x0 < x1) {
                c0 = bin_index(record.bounds.min.x, x0, x1, static_cast<std::uint32_t>(columns));
                c1 = bin_index(record.bounds.max.x, x0, x1, static_cast<std::uint32_t>(columns));
            }
            if (rows >= 2 && y0 < y1) {
                r0 = bin_index(record.bounds.min.y, y0, y1, static_cast<std::uint32_t>(rows));
                r1 = bin_index(record.bounds.max.y, y0, y1, static_cast<std::uint32_t>(rows));
            }
            if ((c1 - c0 + 1) * (r1 - r0 + 1) > 4) {
                if (!put_u64(node_file, g) || !put_u64(node_file, static_cast<std::uint64_t>(spill)))
                    return false;
                spill = static_cast<std::int64_t>(totals.nodes++);
                continue;
            }
            for (std::uint64_t r = r0; r <= r1; ++r)
                for (std::uint64_t col = c0; col <= c1; ++col) {
                    std::int64_t& head = heads[r * columns + col];
                    if (!put_u64(node_file, g) || !put_u64(node_file, static_cast<std::uint64_t>(head)))
                        return false;
                    head = static_cast<std::int64_t>(totals.nodes++);
                }
        }
        if (seen != n) return false;
        if (c == scene.top_cell && source.top_done) source.top_done();
        for (std::int64_t head : heads)
            if (!put_u64(bin_file, static_cast<std::uint64_t>(head))) return false;
        f.columns = static_cast<std::uint32_t>(columns);
        f.rows = static_cast<std::uint32_t>(rows);
        f.bins = columns * rows;
        f.nodes = totals.nodes - f.first_node;
        f.spill = static_cast<std::uint64_t>(spill);
        f.layers.assign(layers.begin(), layers.end());
        if (!add_to(totals.bins, f.bins) || !add_to(totals.layer_entries, f.layers.size())) return false;
    }
    return bin_file.finish() && node_file.finish();
}

// Depth of every cell below the cells nobody places, first in, first out; false on a cycle or a
// placement of a cell that does not exist.
bool cell_depths(const ViewportScene& scene, std::vector<CellFacts>& facts) {
    const std::uint64_t n = scene.cells.size();
    std::vector<std::uint64_t> parents(n, 0);
    for (std::uint64_t p = 0; p < scene.placement_count(); ++p) {
        if (interrupt_requested()) return false;
        const ViewportPlacementRecord record = scene.placement_record(p);
        if (!scene.is_valid() || record.child_cell >= n || parents[record.child_cell] == all_ones) return false;
        ++parents[record.child_cell];
    }
    std::deque<std::uint64_t> queue;
    for (std::uint64_t c = 0; c < n; ++c)
        if (parents[c] == 0) queue.push_back(c);
    std::uint64_t taken = 0;
    while (!queue.empty()) {
        const std::uint64_t c = queue.front();
        queue.pop_front();
        ++taken;
        const ViewportRecordRange& range = scene.cells[c].placement_range;
        for (std::uint64_t p = range.first; p < range.end(); ++p) {
            if (interrupt_requested()) return false;
            const std::uint64_t child = scene.placement_record(p).child_cell;
            if (child >= n) return false;
            facts[child].depth = std::max(facts[child].depth, facts[c].depth + 1);
            if (--parents[child] == 0) queue.push_back(child);
        }
    }
    return taken == n;
}

// A small section serialised ahead, so that its size is known.
std::string serialise(const std::function<bool(ViewportDigestWriter&)>& write, bool& ok) {
    std::ostringstream out(std::ios::binary);
    ViewportDigestWriter writer(out);
    ok = ok && write(writer);
    return out.str();
}

bool write_u16(ViewportDigestWriter& w, std::uint16_t v) {
    const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(v & 0xff), static_cast<std::uint8_t>(v >> 8)};
    return w.write_bytes(bytes, 2);
}

bool write_s64(ViewportDigestWriter& w, std::int64_t v) { return w.write_u64(static_cast<std::uint64_t>(v)); }

bool write_f64(ViewportDigestWriter& w, double v) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &v, 8);
    return w.write_u64(bits);
}

bool write_range(ViewportDigestWriter& w, const ViewportRecordRange& r) { return w.write_u64_pair(r.first, r.count); }

bool write_box(ViewportDigestWriter& w, const ViewportIntBox& b) {
    return w.write_box({b.min.x, b.min.y, b.max.x, b.max.y});
}

// Sections 1 to 4, 7 and 8 are small: each is serialised ahead, so that its size is known when
// the section table goes out.
bool write_identity_section(ViewportDigestWriter& w, const ViewportScene& scene, const ViewportSourceIdentity& identity,
                            const std::optional<std::string>& requested_top_cell, std::uint64_t fingerprint) {
    return w.write_string(identity.canonical_path) && w.write_u64(identity.file_size) &&
           write_s64(w, identity.last_write_time) && w.write_u64(requested_top_cell ? 1 : 0) &&
           w.write_string(requested_top_cell ? *requested_top_cell : std::string()) &&
           w.write_string(scene.cells[scene.top_cell].name) && w.write_u64(fingerprint) &&
           w.write_u64(identity.device) && w.write_u64(identity.inode) && write_s64(w, identity.change_time) &&
           w.write_u64(identity.content_digest_taken ? 1 : 0) && w.write_u64(identity.content_digest);
}

bool write_top_section(ViewportDigestWriter& w, const ViewportScene& scene) {
    return w.write_u64(scene.top_cell) && w.write_u64(scene.instance_count);
}

bool write_cell_section(ViewportDigestWriter& w, const ViewportScene& scene) {
    if (!w.write_u64(scene.cells.size())) return false;
    for (const ViewportCellRecord& c : scene.cells)
        if (interrupt_requested() || !w.write_string(c.name) || !write_box(w, c.bounds) || !w.write_u64(c.bounds_valid ? 1 : 0) ||
            !write_s64(w, c.geometry_slot) || !write_range(w, c.geometry_range) ||
            !write_range(w, c.placement_range) || !write_range(w, c.label_range) || !write_range(w, c.port_range) ||
            !write_range(w, c.connection_range) || !w.write_u64(c.effective_geometry_count) ||
            !w.write_u64(c.effective_instance_count))
            return false;
    return true;
}

bool write_layer_section(ViewportDigestWriter& w, const ViewportScene& scene) {
    if (!w.write_u64(scene.layers.size())) return false;
    for (const ViewportLayerRecord& l : scene.layers)
        if (interrupt_requested() || !w.write_u32(l.layer[0]) || !w.write_u32(l.layer[1]) || !w.write_string(l.name) ||
            !w.write_string(l.description) || !w.write_bytes(l.color.data(), 4) || !w.write_u32(l.pattern))
            return false;
    return true;
}

bool write_label_section(ViewportDigestWriter& w, const ViewportScene& scene) {
    if (!w.write_u64(scene.labels.size())) return false;
    for (const ViewportLabelRecord& l : scene.labels)
        if (interrupt_requested() || !w.write_u64(l.cell) || !w.write_u64(l.layer) || !w.write_string(l.text) || !write_s64(w, l.origin[0]) ||
            !write_s64(w, l.origin[1]) || !write_f64(w, l.rotation) || !write_f64(w, l.scaling) ||
            !w.write_u32(l.anchor) || !w.write_u32(l.x_reflection ? 1 : 0) || !w.write_u64(l.source_tag))
            return false;
    return true;
}

bool write_port_section(ViewportDigestWriter& w, const ViewportScene& scene) {
    if (!w.write_u64(scene.ports.size())) return false;
    for (const ViewportPortRecord& p : scene.ports) {
        if (interrupt_requested()) return false;
        const std::uint32_t flags = (p.electrical ? 1u : 0u) | (p.extended ? 2u : 0u) | (p.inverted ? 4u : 0u);
        if (!w.write_u64(p.cell) || !w.write_string(p.name) || !w.write_u32(p.kind) || !w.write_u32(flags))
            return false;
        for (std::int64_t v : p.center)
            if (!write_s64(w, v)) return false;
        for (double v : p.input_vector)
            if (!write_f64(w, v)) return false;
        if (!write_s64(w, p.bend_radius) || !write_s64(w, p.width)) return false;
    }
    return true;
}

// Everything known before the first byte goes out: the grid pass's totals and per-cell facts,
// the counts the record sections store (implicit rectangles store no coordinates, rings, mesh
// vertices, triangles or edges, but count in the totals), the small sections and the layout
// of every section in the file.
struct SidecarPlan {
    std::uint64_t chunk_bytes = 0;
    std::uint64_t cells = 0, placements = 0, points = 0;
    std::vector<CellFacts> facts;
    Totals totals;
    std::uint64_t stored_coordinates = 0, stored_rings = 0, stored_mesh = 0, stored_triangles = 0, stored_edges = 0;
    std::array<std::string, 17> small;
    std::array<std::uint64_t, 17> sizes{}, offsets{};
    std::uint64_t chunk_count = 0, file_size = 0;

    // As many whole records as fit in a chunk, and at least one.
    std::uint64_t per_chunk(std::uint64_t record_size) const {
        return std::max<std::uint64_t>(1, chunk_bytes / record_size);
    }
};

// The grid pass, and the stored counts it implies; false when the records contradict the scene.
bool count_records(const ViewportScene& scene, RecordSource& source, std::FILE* bin_file, std::FILE* node_file,
                   SidecarPlan& plan) {
    plan.cells = scene.cells.size();
    plan.facts.assign(plan.cells, CellFacts());
    source.rows = 0;
    // The grid files go out as the sidecar does, on threads of their own; they are read back
    // through their streams, which have written nothing.
    PlacedOutput bins(::fileno(bin_file), 0, 0), nodes(::fileno(node_file), 0, 0);
    if (!grid_pass(scene, source, bins, nodes, plan.facts, plan.totals)) return false;
    const Totals& t = plan.totals;
    const std::uint64_t D = t.implicit;
    if (D > t.geometries || D > 0x7fffffffu || D > t.coordinates / 4 || D > t.mesh / 4 || D > t.edges / 4 ||
        D > t.triangles / 2 || D > t.rings)
        return false;
    plan.stored_coordinates = t.coordinates - 4 * D;
    plan.stored_rings = t.rings - D;
    plan.stored_mesh = t.mesh - 4 * D;
    plan.stored_triangles = t.triangles - 2 * D;
    plan.stored_edges = t.edges - 4 * D;
    if (!cell_depths(scene, plan.facts)) return false;
    plan.placements = scene.placement_count();
    plan.points = scene.repetition_point_count();
    return true;
}

bool serialise_small_sections(const ViewportScene& scene, const ViewportSourceIdentity& identity,
                              const std::optional<std::string>& requested_top_cell, std::uint64_t fingerprint,
                              SidecarPlan& plan) {
    bool ok = true;
    plan.small[1] = serialise(
        [&](ViewportDigestWriter& w) {
            return write_identity_section(w, scene, identity, requested_top_cell, fingerprint);
        },
        ok);
    plan.small[2] = serialise([&](ViewportDigestWriter& w) { return write_top_section(w, scene); }, ok);
    plan.small[3] = serialise([&](ViewportDigestWriter& w) { return write_cell_section(w, scene); }, ok);
    plan.small[4] = serialise([&](ViewportDigestWriter& w) { return write_layer_section(w, scene); }, ok);
    plan.small[7] = serialise([&](ViewportDigestWriter& w) { return write_label_section(w, scene); }, ok);
    plan.small[8] = serialise([&](ViewportDigestWriter& w) { return write_port_section(w, scene); }, ok);
    return ok;
}

// Section sizes, the number of chunks and the section offsets; false when a size overflows.
bool plan_layout(SidecarPlan& plan) {
    const Totals& t = plan.totals;
    struct Table {
        std::uint32_t section;
        std::uint64_t records, record_size;
    };
    const Table tables[] = {{5, t.geometries, 144},
                            {6, plan.placements, 160},
                            {9, plan.stored_coordinates, 16},
                            {10, plan.stored_rings, 8},
                            {11, plan.stored_mesh, 16},
                            {12, plan.stored_triangles, 24},
                            {13, plan.stored_edges, 16},
                            {14, plan.points, 16},
                            {15, t.bins, 8},
                            {15, t.nodes, 16}};
    for (std::uint32_t s : {1, 2, 3, 4, 7, 8}) plan.sizes[s] = plan.small[s].size();
    for (const Table& table : tables) {
        std::uint64_t bytes = 0;
        if (!size_of(table.records, table.record_size, bytes) || !add_to(plan.sizes[table.section], bytes))
            return false;
        const std::uint64_t per = plan.per_chunk(table.record_size);
        if (!add_to(plan.chunk_count, table.records / per + (table.records % per != 0 ? 1 : 0))) return false;
    }
    std::uint64_t block = block_header_size, part = 0;
    if (!size_of(plan.cells, block_cell_size, part) || !add_to(block, part) ||
        !size_of(t.layer_entries, 8, part) || !add_to(block, part) ||
        !size_of(plan.chunk_count, block_chunk_size, part) || !add_to(block, part))
        return false;
    plan.sizes[16] = block;
    plan.file_size = payload_offset;
    for (std::uint32_t s = 1; s <= 16; ++s) {
        plan.offsets[s] = plan.file_size;
        if (!add_to(plan.file_size, plan.sizes[s])) return false;
    }
    return true;
}

// What every section writer works with.
struct SidecarOutput {
    int fd;
    // Where the stream of `w` goes.
    PlacedOutput& sink;
    ViewportDigestWriter& w;
    std::vector<DirectoryEntry>& directory;
    const SidecarPlan& plan;
    const ViewportScene& scene;
    RecordSource& source;
    std::FILE* bin_file;
    std::FILE* node_file;
    Record record;
    // Where the chunks of section 5 go in the directory, before those of section 6.
    std::size_t geometry_directory_at = 0;
};

// Calls `visit` for every record of every cell, in scene order; false on a failure of the
// source or of `visit`.
template <class Visit>
bool for_each_record(SidecarOutput& out, std::uint32_t rows, Visit&& visit) {
    out.source.rows = rows;
    for (std::uint64_t c = 0; c < out.plan.cells; ++c) {
        if (!out.source.begin_cell(c)) return false;
        for (;;) {
            bool done = false;
            if (!out.source.next(out.record, done)) {
                if (!done) return false;
                break;
            }
            if (interrupt_requested()) return false;
            if (!visit(c, out.record)) return false;
        }
    }
    return true;
}

// The small sections of a layout of many cells hold tens of megabytes: they go out, and are
// digested, a slice at a time, asking Ctrl-C between slices.
bool write_pre_serialised(SidecarOutput& out, std::initializer_list<std::uint32_t> sections) {
    constexpr std::size_t slice = std::size_t{1} << 18;
    out.w.file_digest_on = true;
    for (std::uint32_t s : sections) {
        const std::string& bytes = out.plan.small[s];
        for (std::size_t at = 0; at < bytes.size(); at += slice) {
            if (interrupt_requested_coarse()) return false;
            const std::size_t n = std::min(slice, bytes.size() - at);
            if (!out.w.write_bytes(bytes.data() + at, static_cast<std::int64_t>(n))) return false;
        }
    }
    out.w.file_digest_on = false;
    return true;
}

// The header with its digest word zero (patched once the file is complete), then the section
// table.
bool write_header_and_table(SidecarOutput& out) {
    ViewportDigestWriter& w = out.w;
    if (!w.write_magic("QLVS") || !write_u16(w, major_version) || !write_u16(w, minor_version) ||
        !w.write_u32(byte_order_marker) || !w.write_u32(section_count) || !w.write_u64(table_offset) ||
        !w.write_u64(out.plan.file_size) || !w.write_u64(0))
        return false;
    w.file_digest_on = true;
    for (std::uint32_t s = 1; s <= 16; ++s)
        if (!w.write_u32(s) || !w.write_u32(0) || !w.write_u64(out.plan.offsets[s]) ||
            !w.write_u64(out.plan.sizes[s]))
            return false;
    w.file_digest_on = false;
    return true;
}

bool write_identity_to_layers(SidecarOutput& out) { return write_pre_serialised(out, {1, 2, 3, 4}); }

// Section 5: geometry records with their logical ranges into sections 9 to 13. They are made by
// the pass that writes those sections (see write_record_rows_sections); here the stream steps
// over their place, and their chunks' place in the directory is kept.
bool write_geometry_records(SidecarOutput& out) {
    if (!out.w.stream.flush() || out.sink.position() != out.plan.offsets[5]) return false;
    out.geometry_directory_at = out.directory.size();
    return out.sink.seek(out.plan.offsets[6]);
}

// Section 6: placements, with the running count of repetition points.
bool write_placements(SidecarOutput& out) {
    ViewportDigestWriter& w = out.w;
    const ViewportScene& scene = out.scene;
    ChunkedSection section(w, out.directory, 6, 0, 160, out.plan.per_chunk(160));
    Counters running{};
    for (std::uint64_t p = 0; p < out.plan.placements; ++p) {
        if (interrupt_requested()) return false;
        const ViewportPlacementRecord r = scene.placement_record(p);
        if (!scene.is_valid()) return false;
        section.before(running);
        if (!w.write_u64(r.parent_cell) || !w.write_u64(r.child_cell) || !write_s64(w, r.origin[0]) ||
            !write_s64(w, r.origin[1]) || !write_f64(w, r.rotation) || !write_f64(w, r.scaling) ||
            !w.write_u64(r.x_reflection ? 1 : 0) || !w.write_u32(r.columns) || !w.write_u32(r.rows) ||
            !write_s64(w, r.spacing[0]) || !write_s64(w, r.spacing[1]) || !w.write_u32(r.repetition_kind) ||
            !w.write_u32(0) || !write_f64(w, r.displacement[0]) || !write_f64(w, r.displacement[1]) ||
            !write_f64(w, r.column_step[0]) || !write_f64(w, r.column_step[1]) || !write_f64(w, r.row_step[0]) ||
            !write_f64(w, r.row_step[1]) || !write_range(w, r.point_range) || !w.write_u64(r.source_tag))
            return false;
        if (!add_to(running[0], r.point_range.count)) return false;
        section.after(running);
    }
    section.close(running);
    return true;
}

bool write_labels_and_ports(SidecarOutput& out) { return write_pre_serialised(out, {7, 8}); }

// Little-endian words gathered for one write: a record's rows go out in one piece.
struct RowBytes {
    std::vector<std::uint8_t> bytes;
    std::uint8_t* at = nullptr;
    void begin(std::uint64_t size) {
        bytes.resize(static_cast<std::size_t>(size));
        at = bytes.data();
    }
    // Only within the size given to `begin`.
    void u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
        at += 8;
    }
    void u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
        at += 4;
    }
    void f64(double v) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &v, 8);
        u64(bits);
    }
};

// The rows of one record in one of sections 9 to 13. Ring ends and mesh indices become global
// by the coordinates and mesh vertices of the records before it.
bool encode_record_rows(ChunkedSection& section, std::uint32_t s, const Record& record, std::uint64_t coordinates,
                        std::uint64_t mesh, RowBytes& out) {
    auto put = [&](std::uint64_t n, auto&& emit) {
        // A count is the length of the record's rows already held, so the size cannot wrap.
        out.begin(n * chunk_record_size(s, 0));
        for (std::uint64_t i = 0; i < n; ++i) {
            section.before(zero_counters);
            if (!emit(i)) return false;
            section.after(zero_counters);
        }
        return true;
    };
    auto indices = [&](const auto& row) {
        for (std::uint64_t v : row) {
            if (v >= record.mesh_vertices) return false;
            out.u64(mesh + v);
        }
        return true;
    };
    switch (s) {
    case 9:
        return put(record.coordinates, [&](std::uint64_t i) {
            out.u64(static_cast<std::uint64_t>(record.coordinate_rows[i][0]));
            out.u64(static_cast<std::uint64_t>(record.coordinate_rows[i][1]));
            return true;
        });
    case 10:
        return put(record.rings, [&](std::uint64_t i) {
            out.u64(coordinates + record.ring_rows[i]);
            return true;
        });
    case 11:
        return put(record.mesh_vertices, [&](std::uint64_t i) {
            out.f64(record.vertex_rows[i][0]);
            out.f64(record.vertex_rows[i][1]);
            return true;
        });
    case 12:
        return put(record.triangles, [&](std::uint64_t i) { return indices(record.triangle_rows[i]); });
    default:
        return put(record.edges, [&](std::uint64_t i) { return indices(record.edge_rows[i]); });
    }
}

// One record of section 5: ranges start at the running counts of the records before it.
void encode_geometry_record(std::uint64_t cell, const Record& record, const Counters& running, RowBytes& out) {
    out.begin(144);
    out.u64(cell);
    out.u64(record.layer);
    out.u32(record.source_type);
    out.u32(static_cast<std::uint32_t>(running[0] * 2 + (record.implicit ? 1 : 0)));
    for (const std::int64_t v : box_coordinates(record.bounds)) out.u64(static_cast<std::uint64_t>(v));
    out.u64(running[1]);
    out.u64(record.implicit ? record.corner_code : record.coordinates);
    out.u64(running[2]);
    out.u64(record.rings);
    out.u64(running[3]);
    out.u64(record.mesh_vertices);
    out.u64(running[4]);
    out.u64(record.triangles);
    out.u64(running[5]);
    out.u64(record.edges);
    out.u64(record.tag);
}

// The chunk digests a placed output took on the way, into the section's directory entries.
bool take_digests(const PlacedOutput& output, std::vector<DirectoryEntry>& directory) {
    const std::vector<std::uint64_t>& digests = output.digests();
    if (digests.size() != directory.size()) return false;
    for (std::size_t j = 0; j < digests.size(); ++j) {
        directory[j].digest = digests[j];
        directory[j].digested = true;
    }
    return true;
}

// Sections 5 (geometry records), 9 (coordinates), 10 (ring ends), 11 (mesh vertices), 12
// (triangles) and 13 (edges) in one pass over the records, each written at its planned offset;
// implicit rectangles store no rows but still count. The chunks join the directory section by
// section, as if the sections had been written one after another, and the stream goes on at
// section 14.
bool write_record_rows_sections(SidecarOutput& out) {
    const SidecarPlan& plan = out.plan;
    if (!out.w.stream.flush() || out.sink.position() != plan.offsets[9]) return false;
    constexpr std::uint32_t first = 9, count = 5;
    std::array<std::vector<DirectoryEntry>, count> directories;
    std::vector<ChunkedSection> sections;
    std::vector<std::unique_ptr<PlacedOutput>> outputs;
    sections.reserve(count);
    for (std::uint32_t k = 0; k < count; ++k) {
        const std::uint64_t record_size = chunk_record_size(first + k, 0);
        sections.emplace_back(out.w, directories[k], first + k, 0, record_size, plan.per_chunk(record_size));
        outputs.push_back(
            std::make_unique<PlacedOutput>(out.fd, plan.offsets[first + k], plan.per_chunk(record_size) * record_size));
    }
    const Totals& t = plan.totals;
    std::vector<DirectoryEntry> geometry_directory;
    ChunkedSection geometry(out.w, geometry_directory, 5, 0, 144, plan.per_chunk(144));
    PlacedOutput geometry_output(out.fd, plan.offsets[5], plan.per_chunk(144) * 144);
    Counters running{};  // implicit, coordinates, rings, mesh, triangles, edges
    std::uint64_t g = 0;
    std::uint64_t coordinates = 0, mesh = 0;
    RowBytes bytes;
    const bool fine = for_each_record(out, RecordSource::all_rows, [&](std::uint64_t c, const Record& record) {
        if (g >= t.geometries) return false;
        geometry.before(running);
        encode_geometry_record(c, record, running, bytes);
        if (!geometry_output.write(bytes.bytes)) return false;
        if (record.implicit) ++running[0];
        running[1] += record.coordinates;
        running[2] += record.rings;
        running[3] += record.mesh_vertices;
        running[4] += record.triangles;
        running[5] += record.edges;
        ++g;
        geometry.after(running);
        if (!record.implicit)
            for (std::uint32_t k = 0; k < count; ++k)
                if (!encode_record_rows(sections[k], first + k, record, coordinates, mesh, bytes) ||
                    !outputs[k]->write(bytes.bytes))
                    return false;
        coordinates += record.coordinates;
        mesh += record.mesh_vertices;
        return true;
    });
    if (!fine || !geometry_output.finish()) return false;
    geometry.close(running);
    if (g != t.geometries || running != Counters{t.implicit, t.coordinates, t.rings, t.mesh, t.triangles, t.edges} ||
        !take_digests(geometry_output, geometry_directory) || out.geometry_directory_at > out.directory.size())
        return false;
    out.directory.insert(out.directory.begin() + static_cast<std::ptrdiff_t>(out.geometry_directory_at),
                         geometry_directory.begin(), geometry_directory.end());
    const std::uint64_t expected[] = {plan.stored_coordinates, plan.stored_rings, plan.stored_mesh,
                                      plan.stored_triangles, plan.stored_edges};
    for (std::uint32_t k = 0; k < count; ++k) {
        if (!outputs[k]->finish()) return false;
        sections[k].close(zero_counters);
        if (sections[k].written() != expected[k]) return false;
        // The chunks were digested on their way out.
        if (!take_digests(*outputs[k], directories[k])) return false;
        out.directory.insert(out.directory.end(), directories[k].begin(), directories[k].end());
    }
    return out.sink.seek(plan.offsets[first + count]);
}

// Section 14: repetition points.
bool write_repetition_points(SidecarOutput& out) {
    ChunkedSection section(out.w, out.directory, 14, 0, 16, out.plan.per_chunk(16));
    for (std::uint64_t i = 0; i < out.plan.points; ++i) {
        if (interrupt_requested()) return false;
        const ViewportIntPoint q = out.scene.repetition_point(i);
        section.before(zero_counters);
        if (!write_s64(out.w, q[0]) || !write_s64(out.w, q[1])) return false;
        section.after(zero_counters);
    }
    section.close(zero_counters);
    return out.scene.is_valid();
}

// Copies `count` records of `size` bytes from one of the grid pass's files, which must hold
// exactly that many.
bool copy_grid_records(SidecarOutput& out, ChunkedSection& section, std::FILE* file, std::uint64_t count,
                       std::size_t size) {
    std::uint8_t bytes[16];
    std::rewind(file);
    for (std::uint64_t i = 0; i < count; ++i) {
        if (interrupt_requested()) return false;
        if (std::fread(bytes, 1, size, file) != size) return false;
        section.before(zero_counters);
        if (!out.w.write_bytes(bytes, size)) return false;
        section.after(zero_counters);
    }
    section.close(zero_counters);
    return std::fread(bytes, 1, 1, file) == 0;
}

// Section 15: the bin heads, then the grid nodes.
bool write_grids(SidecarOutput& out) {
    const Totals& t = out.plan.totals;
    ChunkedSection heads(out.w, out.directory, 15, 1, 8, out.plan.per_chunk(8));
    if (!copy_grid_records(out, heads, out.bin_file, t.bins, 8)) return false;
    ChunkedSection nodes(out.w, out.directory, 15, 2, 16, out.plan.per_chunk(16), t.bins, 8 * t.bins);
    return copy_grid_records(out, nodes, out.node_file, t.nodes, 16);
}

// The digest of every chunk not digested on its way out, read back from the file written so far:
// chunks are digested independently, so they are taken side by side.
bool digest_chunks(SidecarOutput& out) {
    if (!out.w.stream.flush() || !out.sink.drain()) return false;
    std::vector<DirectoryEntry>& directory = out.directory;
    std::vector<std::uint8_t> failed(directory.size(), 0);
    const auto digest = [&](std::size_t i) {
        DirectoryEntry& e = directory[i];
        if (e.digested) return;
        constexpr std::size_t slice = std::size_t{1} << 18;
        std::uint8_t small[4096];
        // A task may not throw: without room for a slice it reads through the small buffer.
        std::unique_ptr<std::uint8_t[]> large(new (std::nothrow) std::uint8_t[slice]);
        std::uint8_t* bytes = large ? large.get() : small;
        const std::size_t room = large ? slice : sizeof small;
        std::uint64_t at = out.plan.offsets[e.section] + e.offset, left = e.size, d = viewport_fnv_offset_basis;
        while (left > 0) {
            if (interrupt_requested()) {
                failed[i] = 1;
                return;
            }
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(room, left));
            const ssize_t n = ::pread(out.fd, bytes, want, static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                failed[i] = 1;
                return;
            }
            d = viewport_fnv1a(bytes, static_cast<std::size_t>(n), d);
            at += static_cast<std::uint64_t>(n);
            left -= static_cast<std::uint64_t>(n);
        }
        e.digest = d;
    };
    const unsigned threads = static_cast<unsigned>(std::min<std::size_t>(directory.size(), default_pool_threads(8)));
    if (threads <= 1) {
        for (std::size_t i = 0; i < directory.size(); ++i) digest(i);
    } else {
        TaskPool pool(threads);
        pool.run(directory.size(), digest);
    }
    return std::find(failed.begin(), failed.end(), 1) == failed.end();
}

// Section 16: the mapping block, with the chunk directory the sections before it filled.
bool write_mapping_block(SidecarOutput& out) {
    ViewportDigestWriter& w = out.w;
    const SidecarPlan& plan = out.plan;
    const Totals& t = plan.totals;
    if (out.directory.size() != plan.chunk_count) return false;
    w.file_digest_on = true;
    if (!w.write_magic("QLVM") || !write_u16(w, major_version) || !write_u16(w, minor_version) || !w.write_u32(0) ||
        !w.write_u32(block_header_size) || !w.write_u32(block_cell_size) || !w.write_u32(block_chunk_size))
        return false;
    const std::uint64_t words[19] = {plan.chunk_count,      plan.cells,       t.layer_entries,
                                     t.geometries,          plan.placements,  t.coordinates,
                                     plan.stored_coordinates, t.rings,        plan.stored_rings,
                                     t.mesh,                plan.stored_mesh, t.triangles,
                                     plan.stored_triangles, t.edges,          plan.stored_edges,
                                     plan.points,           t.bins,           t.nodes,
                                     t.implicit};
    for (std::uint64_t v : words)
        if (!w.write_u64(v)) return false;
    std::uint64_t list_first = 0;
    for (const CellFacts& f : plan.facts) {
        if (interrupt_requested()) return false;
        if (!write_box(w, f.has_geometry ? f.box : ViewportIntBox{}) ||
            !w.write_u32(f.has_geometry ? 1 : 0) || !w.write_u32(0) || !w.write_u64(f.depth) ||
            !w.write_u64(f.triangles) || !w.write_u64(f.edges) || !w.write_u64(f.runs) ||
            !w.write_u64_pair(list_first, f.layers.size()) || !w.write_u32(f.columns) || !w.write_u32(f.rows) ||
            !w.write_u64_pair(f.first_bin, f.bins) || !w.write_u64_pair(f.first_node, f.nodes) ||
            !w.write_u64(f.spill))
            return false;
        list_first += f.layers.size();
    }
    for (const CellFacts& f : plan.facts)
        for (std::uint64_t layer : f.layers)
            if (!w.write_u64(layer)) return false;
    for (const DirectoryEntry& e : out.directory) {
        if (interrupt_requested()) return false;
        if (!w.write_u32(e.section) || !w.write_u32(e.kind) || !w.write_u64(e.offset) || !w.write_u64(e.size) ||
            !w.write_u64(e.first) || !w.write_u64(e.count))
            return false;
        for (std::uint64_t v : e.start)
            if (!w.write_u64(v)) return false;
        for (std::uint64_t v : e.end)
            if (!w.write_u64(v)) return false;
        if (!w.write_u64(e.digest)) return false;
    }
    w.file_digest_on = false;
    return true;
}

// The file, front to back.
using SectionWriter = bool (*)(SidecarOutput&);
constexpr SectionWriter section_writers[] = {
    write_header_and_table,         write_identity_to_layers,      write_geometry_records,
    write_placements,               write_labels_and_ports,        write_record_rows_sections,
    write_repetition_points,        write_grids,
    digest_chunks,                  write_mapping_block,
};

// Writes every section into the temporary file; the file digest on success.
// Every section into the temporary file, and then the file digest into the header; false when
// anything failed or the file did not end where the plan said.
bool write_sections(int fd, const SidecarPlan& plan, const ViewportScene& scene, RecordSource& source,
                    std::FILE* bin_file, std::FILE* node_file) {
    PlacedOutput sink(fd, 0, 0);
    DescriptorBuffer buffer(sink);
    std::ostream stream(&buffer);
    ViewportDigestWriter w(stream);
    std::vector<DirectoryEntry> directory;
    directory.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(plan.chunk_count, 1 << 20)));
    SidecarOutput out{fd, sink, w, directory, plan, scene, source, bin_file, node_file, Record()};
    for (SectionWriter write : section_writers)
        if (!write(out)) return false;
    if (!stream.flush() || sink.position() != plan.file_size) return false;
    std::uint8_t word[8];
    for (int i = 0; i < 8; ++i) word[i] = static_cast<std::uint8_t>(w.file_digest >> (8 * i));
    if (!sink.seek(32) || !sink.write(word, 8) || !sink.finish()) return false;
    struct stat written;
    return ::fstat(fd, &written) == 0 && static_cast<std::uint64_t>(written.st_size) == plan.file_size;
}

bool write_sidecar(RecordSource& source, const ViewportCacheEntry& entry, const ViewportScene& scene,
                   const ViewportSourceIdentity& identity, const std::optional<std::string>& requested_top_cell,
                   std::uint64_t fingerprint, std::uint64_t chunk_bytes) {
    if (!scene.connections.empty() || scene.cells.empty() || scene.top_cell >= scene.cells.size() ||
        !scene.is_valid())
        return false;
    TemporaryFile bin_file, node_file;
    if (!bin_file.file || !node_file.file) return false;
    SidecarPlan plan;
    plan.chunk_bytes = std::min(chunk_bytes, max_chunk_bytes);
    if (!count_records(scene, source, bin_file.file, node_file.file, plan) ||
        !serialise_small_sections(scene, identity, requested_top_cell, fingerprint, plan) || !plan_layout(plan))
        return false;

    ViewportTemporaryFile temporary;
    if (!create_temporary_beside(entry, temporary)) return false;
    if (!write_sections(temporary.fd, plan, scene, source, bin_file.file, node_file.file)) {
        discard_temporary(temporary);
        return false;
    }
    return publish_temporary(temporary, entry);
}

}  // namespace

ViewportSidecarStaging builder_sidecar_staging(ViewportSceneBuilder& builder) {
    ViewportSidecarStaging staging;
    staging.cells.reserve(builder.output_order.size());
    for (std::uint64_t b : builder.output_order)
        staging.cells.push_back(b < builder.cells.size() ? &builder.cells[b].staged : nullptr);
    staging.files = {&builder.staging[0], &builder.staging[1]};
    const ViewportSceneBuilder* source = &builder;
    staging.layer_index = [source](const Layer& key, std::uint64_t& index) {
        const std::optional<std::uint64_t> found = source->layer_key_map_find(key);
        if (!found) return false;
        index = *found;
        return true;
    };
    return staging;
}

bool write_viewport_sidecar(const ViewportSidecarStaging& staging, const std::string& path,
                            const ViewportScene& scene, const ViewportSourceIdentity& source,
                            const std::optional<std::string>& requested_top_cell,
                            std::uint64_t technology_fingerprint) {
    if (staging.cells.size() != scene.cells.size()) return false;
    StagingSource records(staging);
    return write_sidecar(records, ViewportCacheEntry::at_path(path), scene, source, requested_top_cell, technology_fingerprint, max_chunk_bytes);
}

bool write_viewport_sidecar(const std::string& path, const ViewportScene& scene, const ViewportSourceIdentity& source,
                            const std::optional<std::string>& requested_top_cell, std::uint64_t technology_fingerprint,
                            std::uint64_t chunk_bytes) {
    SceneSource records(scene);
    return write_sidecar(records, ViewportCacheEntry::at_path(path), scene, source, requested_top_cell, technology_fingerprint, chunk_bytes);
}

bool write_viewport_sidecar(const ViewportSidecarStaging& staging, const ViewportCacheEntry& entry,
                            const ViewportScene& scene, const ViewportSourceIdentity& source,
                            const std::optional<std::string>& requested_top_cell,
                            std::uint64_t technology_fingerprint) {
    if (staging.cells.size() != scene.cells.size()) return false;
    StagingSource records(staging);
    return write_sidecar(records, entry, scene, source, requested_top_cell, technology_fingerprint, max_chunk_bytes);
}

}  // namespace zolt

// Scene sidecars of the viewport cache. A mutated file would fail its header digest and its
// identity check at once and reach nothing else, so the target first stamps the digest again
// and asks for the identity, top cell and fingerprint that the file names: the fuzzer then
// reaches the section parsers, the mapping block and the lazy per-chunk checks.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_target.h"
#include "viewport/viewport_assets.h"
#include "viewport/viewport_digest_writer.h"
#include "viewport/viewport_query.h"
#include "viewport/viewport_sidecar.h"
#include "viewport/viewport_sidecar_format.h"

namespace {

namespace format = zolt::sidecar_format;

std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

struct Span {
    std::uint64_t offset = 0, size = 0;
};

// The section spans when the table lies inside the file; empty otherwise.
std::vector<Span> sections(const std::vector<std::uint8_t>& file) {
    if (file.size() < format::payload_offset) return {};
    std::vector<Span> spans(format::section_count + 1);
    for (std::uint32_t i = 1; i <= format::section_count; ++i) {
        const std::uint8_t* e = file.data() + format::table_offset + (i - 1) * format::table_entry_size;
        const std::uint64_t offset = load64(e + 8), size = load64(e + 16);
        if (offset > file.size() || size > file.size() - offset) return {};
        spans[i] = {offset, size};
    }
    return spans;
}

void stamp_digest(std::vector<std::uint8_t>& file, const std::vector<Span>& spans) {
    std::uint64_t digest = zolt::viewport_fnv1a(file.data() + format::table_offset,
                                                format::payload_offset - format::table_offset);
    for (std::uint32_t s : {1u, 2u, 3u, 4u, 7u, 8u, 16u})
        digest = zolt::viewport_fnv1a(file.data() + spans[s].offset, spans[s].size, digest);
    for (int i = 0; i < 8; ++i) file[32 + i] = static_cast<std::uint8_t>(digest >> (8 * i));
}

// What section 1 names; the defaults where it cannot be read.
struct Request {
    zolt::ViewportSourceIdentity identity;
    std::optional<std::string> top_cell;
    std::uint64_t fingerprint = 0;
};

Request requested_by(const std::vector<std::uint8_t>& file, const Span& identity) {
    Request request;
    std::uint64_t at = identity.offset;
    const std::uint64_t end = identity.offset + identity.size;
    auto u64 = [&](std::uint64_t& v) {
        if (end - at < 8) return false;
        v = load64(file.data() + at);
        at += 8;
        return true;
    };
    auto text = [&](std::string& t) {
        std::uint64_t n = 0;
        if (!u64(n) || n > end - at) return false;
        t.assign(reinterpret_cast<const char*>(file.data() + at), n);
        at += n;
        return true;
    };
    std::uint64_t last_write = 0, has_top = 0, change_time = 0, digest_taken = 0;
    std::string top, ignored;
    zolt::ViewportSourceIdentity& id = request.identity;
    if (!text(id.canonical_path) || !u64(id.file_size) || !u64(last_write) || !u64(has_top) || !text(top) ||
        !text(ignored) || !u64(request.fingerprint) || !u64(id.device) || !u64(id.inode) || !u64(change_time) ||
        !u64(digest_taken) || !u64(id.content_digest))
        return request;
    id.last_write_time = static_cast<std::int64_t>(last_write);
    id.change_time = static_cast<std::int64_t>(change_time);
    // Taken on both sides, the stored digest is compared and no file is read for it.
    id.content_digest_taken = true;
    if (has_top == 1) request.top_cell = top;
    return request;
}

}  // namespace

QUARVANE_FUZZ_TARGET(sidecar) {
    std::vector<std::uint8_t> file(data, data + size);
    const std::vector<Span> spans = sections(file);
    Request request;
    if (!spans.empty()) {
        stamp_digest(file, spans);
        request = requested_by(file, spans[1]);
    }
    const std::string path = quarvane_fuzz::scratch_file("fuzz.qlvs", file.data(), file.size());
    std::shared_ptr<zolt::ViewportScene> scene;
    try {
        scene = zolt::read_viewport_sidecar(path, request.identity, request.top_cell, request.fingerprint);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    if (!scene) return 0;
    // Requests read the chunks that the open left for later, and check them as they go.
    zolt::ErrorHandler status;
    (void)zolt::viewport_assets_packet(*scene, 1, status);
    zolt::ErrorHandler query_status;
    zolt::ViewportQueryRequest query;
    query.generation = 1;
    query.max_instances = 10000;
    query.x0 = query.y0 = -1e9;
    query.x1 = query.y1 = 1e9;
    query.viewport_width = 800;
    query.viewport_height = 600;
    (void)zolt::viewport_query(*scene, query, query_status);
    return 0;
}

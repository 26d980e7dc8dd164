/*
 * Stores placements in chunks addressed by a fixed stride, numbers the distinct target names of a
 * batch, and merges a sink's warnings into one message. Chunk memory is raw: placements are
 * constructed in it and destroyed by hand, and `used` tells how many slots of a chunk are alive.
 */
#include "layout/event_sink.h"

#include <algorithm>
#include <unordered_set>

namespace zolt::layout {

// Differs from size() once append has skipped indices or release_chunk has emptied a chunk.
std::size_t PlacementChunks::held() const {
    std::size_t n = 0;
    for (const Chunk& chunk : chunks) n += chunk.used;
    return n;
}

std::size_t PlacementChunks::put(Placement&& placement, std::size_t first_capacity) {
    if (chunks.empty() || chunks.back().used == chunks.back().capacity) {
        if (!chunks.empty() && chunks.back().capacity < chunk_size && first_capacity < chunk_size) {
            // A small chunk doubles in place (its indices stay), until it is a full one.
            Chunk& last = chunks.back();
            // From 16 the capacity goes 32, 64, 128, 256; from 100 it goes 200, then is cut to
            // 256.
            const std::size_t capacity = std::min<std::size_t>(2 * std::size_t{last.capacity}, chunk_size);
            // Allocated before anything is moved, so a throw here leaves the old chunk whole.
            Placement* data = allocate(capacity);
            for (std::uint32_t i = 0; i < last.used; ++i) {
                new (&data[i]) Placement(std::move(last.data[i]));
                last.data[i].~Placement();
            }
            release(last.data);
            last.data = data;
            last.capacity = static_cast<std::uint32_t>(capacity);
        } else {
            // Reserved first: a failing allocation leaves the chunks as they were.
            chunks.reserve(chunks.size() + 1);
            Chunk chunk;
            chunk.data = allocate(first_capacity);
            chunk.capacity = static_cast<std::uint32_t>(first_capacity);
            chunks.push_back(chunk);
        }
    }
    Chunk& last = chunks.back();
    new (&last.data[last.used]) Placement(std::move(placement));
    ++last.used;
    // Earlier chunks count as full whatever they hold: two chunks with 3 used in the last give a
    // count of 259 and index 258.
    count = (chunks.size() - 1) * chunk_size + last.used;
    return count - 1;
}

// With 300 placements here, two chunks exist and the base is 512, so indices 300 to 511 hold
// nothing.
std::size_t PlacementChunks::append(PlacementChunks&& other) {
    const std::size_t base = chunks.size() * chunk_size;
    if (other.chunks.empty()) return count;
    chunks.insert(chunks.end(), other.chunks.begin(), other.chunks.end());
    count = base + other.count;
    // Only the chunk records are dropped; the memory they point to now belongs to this holder.
    other.chunks.clear();
    other.count = 0;
    return base;
}

// A later put still works: it finds the chunk full and grows it or starts another.
void PlacementChunks::fit() {
    if (chunks.empty()) return;
    Chunk& last = chunks.back();
    if (last.used == last.capacity) return;
    Placement* data = allocate(last.used);
    for (std::uint32_t i = 0; i < last.used; ++i) {
        new (&data[i]) Placement(std::move(last.data[i]));
        last.data[i].~Placement();
    }
    release(last.data);
    last.data = data;
    last.capacity = last.used;
}

void PlacementChunks::release_chunk(std::size_t c) {
    Chunk& chunk = chunks[c];
    for (std::uint32_t i = 0; i < chunk.used; ++i) chunk.data[i].~Placement();
    release(chunk.data);
    // The emptied record stays so that later chunks keep their numbers, and clear can pass over it
    // again without destroying anything twice.
    chunk.data = nullptr;
    chunk.used = 0;
    chunk.capacity = 0;
}

void PlacementChunks::clear() {
    for (std::size_t c = 0; c < chunks.size(); ++c) release_chunk(c);
    chunks.clear();
    count = 0;
}

// Looks the name up by linear probing and moves from `name` only when it is new.
std::uint32_t PlacementBatch::name_number(std::string&& name) {
    // Runs of placements name one target: the last name is asked first.
    if (last != no_number && names[last] == name) return last;
    // Kept at most half full; a part names a few hundred targets, so the table stays small.
    if (2 * (names.size() + 1) > slots.size()) {
        // Sizes are powers of two, as the mask needs: 64 slots at first, then 128 once 32 names
        // are held. Slots kept free also guarantee that a probe for an absent name ends.
        std::vector<std::uint32_t> grown(std::max<std::size_t>(64, 2 * slots.size()), 0);
        const std::size_t mask = grown.size() - 1;
        for (std::uint32_t n = 0; n < names.size(); ++n) {
            // The stored hashes place the names again without reading their text.
            std::size_t i = hashes[n] & mask;
            while (grown[i] != 0) i = (i + 1) & mask;
            grown[i] = n + 1;
        }
        slots.swap(grown);
    }
    const std::uint64_t hash = std::hash<std::string>{}(name);
    const std::size_t mask = slots.size() - 1;
    std::size_t i = hash & mask;
    for (; slots[i] != 0; i = (i + 1) & mask) {
        const std::uint32_t n = slots[i] - 1;
        if (hashes[n] == hash && names[n] == name) {
            last = n;
            return n;
        }
    }
    const auto n = static_cast<std::uint32_t>(names.size());
    hashes.push_back(hash);
    try {
        names.push_back(std::move(name));
    } catch (...) {
        // A failing allocation leaves the batch as it was.
        hashes.pop_back();
        throw;
    }
    // Filled only after both vectors have grown, so a slot never refers to a name that was not
    // added.
    slots[i] = n + 1;
    last = n;
    return n;
}

}  // namespace zolt::layout

namespace zolt::layout::detail {

void EventSink::report_warnings(ErrorHandler& error) const {
    if (warnings.empty() || error.level >= ErrorHandler::error_level) return;
    std::unordered_set<std::string> seen;
    std::string joined;
    bool first = true;
    for (const std::string& text : warnings) {
        // First appearances keep their order: "a", "b", "a" becomes "a; b".
        if (!seen.insert(text).second) continue;
        if (!first) joined += "; ";
        first = false;
        joined += text;
    }
    // A handler above ok_level keeps its own level and message, and the joined text is dropped.
    if (error.level <= ErrorHandler::ok_level) {
        error.level = ErrorHandler::warning_level;
        error.message = std::move(joined);
    }
}

}  // namespace zolt::layout::detail

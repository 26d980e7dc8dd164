#pragma once
// CBLOCKs inflated on worker threads before the parser reaches them. A quick walk over the
// file's bytes hops from one CBLOCK to the next over the few records that usually stand
// between them (PAD, CELL, XYABSOLUTE/XYRELATIVE); the blocks it finds are inflated a window
// at a time while the parser reads the window before. A block is handed to the parser only
// when the parser arrives at a CBLOCK with the very same place and counts; anything else
// starts the walk again from where the parser stands. What the parser sees is therefore
// byte for byte what the CBLOCK input would give it, faults included.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/task_pool.h"
#include "layout/oasis/oasis_inputs.h"

namespace zolt::layout {

// Decompressed bytes of one window of blocks inflated ahead (two windows are held at most).
inline constexpr std::uint64_t oasis_ahead_window_bytes = std::uint64_t{64} << 20;
// Files below this size are read on one thread.
inline constexpr std::uint64_t oasis_ahead_smallest_file = std::uint64_t{1} << 20;

struct OasCblockPlace {
    std::uint64_t record_byte = 0;
    std::uint64_t payload_byte = 0;
    std::uint64_t compressed = 0;
    std::uint64_t uncompressed = 0;

    bool operator==(const OasCblockPlace& other) const {
        return record_byte == other.record_byte && payload_byte == other.payload_byte &&
               compressed == other.compressed && uncompressed == other.uncompressed;
    }
};

class OasCblockAhead {
public:
    // `data` is the whole file; `window_bytes` bounds the decompressed bytes of one window, and
    // a block declaring more is left to the parser.
    OasCblockAhead(const std::uint8_t* data, std::uint64_t size, std::string file_name, unsigned threads,
                   std::uint64_t window_bytes);
    ~OasCblockAhead();
    OasCblockAhead(const OasCblockAhead&) = delete;
    OasCblockAhead& operator=(const OasCblockAhead&) = delete;

    // The block at `place` inflated, or null when the parser inflates it itself. `used` is the
    // parser's CBLOCK byte count before this block, which the walk's budget starts from.
    std::unique_ptr<OasInflatedInput> take(const OasCblockPlace& place, std::uint64_t used);
    // True once any block was handed out.
    bool handed_out() const { return handed; }

private:
    struct Block {
        OasCblockPlace place;
        bool prepared = false;
        std::uint64_t window = 0;
        std::unique_ptr<OasInflatedInput> input;
    };

    const std::uint8_t* data;
    std::uint64_t size;
    std::string file_name;
    std::uint64_t window_bytes;
    std::size_t window_blocks;
    TaskPool pool;
    std::deque<Block> queue;
    // The blocks of the batch in flight; the task stays alive until the batch is waited for.
    std::vector<Block*> batch;
    std::function<void(std::size_t)> task;
    bool in_flight = false;
    std::uint64_t flight_window = 0;
    std::uint64_t next_window = 1;
    std::uint64_t cursor = 0;
    std::uint64_t budget = 0;
    bool walk_over = true;
    bool handed = false;

    void restart(const OasCblockPlace& place, std::uint64_t used);
    void launch();
    void settle();
    bool walk(OasCblockPlace& place);
};

}  // namespace zolt::layout

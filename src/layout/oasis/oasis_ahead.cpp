#include "layout/oasis/oasis_ahead.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "layout/oasis/oasis_values.h"

namespace zolt::layout {

namespace {

bool walk_unsigned(const std::uint8_t* data, std::uint64_t size, std::uint64_t& offset, std::uint64_t& value) {
    value = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
        if (offset >= size) return false;
        const std::uint8_t byte = data[offset++];
        const std::uint64_t bits = byte & 0x7F;
        if (shift == 63 && bits > 1) return false;
        value |= bits << shift;
        if (!(byte & 0x80)) return true;
    }
    return false;
}

// Records the walk steps over between two CBLOCKs before it gives up.
constexpr unsigned walk_records = 64;

// A block is inflated on a worker and freed by the parser's thread: its storage goes back to
// the worker's heap, which keeps what it is given below its trimming size for good (a couple
// of blocks per worker, resident to the end of the process). Its pages go back to the system
// when the parser is done with it instead; its bytes, in the look-ahead once read, and the
// buffer they left behind.
class AheadInflatedInput : public OasInflatedInput {
public:
    ~AheadInflatedInput() override {
        drop_resident_pages(bytes.data(), bytes.capacity());
        drop_resident_pages(buffer.data(), buffer.capacity());
    }
};

}  // namespace

OasCblockAhead::OasCblockAhead(const std::uint8_t* data_, std::uint64_t size_, std::string file_name_,
                               unsigned threads, std::uint64_t window_bytes_)
    : data(data_),
      size(size_),
      file_name(std::move(file_name_)),
      window_bytes(std::max<std::uint64_t>(window_bytes_, 1)),
      window_blocks(static_cast<std::size_t>(threads) * 2),
      pool(threads) {
    task = [this](std::size_t i) {
        Block& block = *batch[i];
        // Tasks of the pool must not throw: a block that cannot be inflated here (memory
        // running out) is left to the parser, which meets the same condition in its own way.
        try {
            MemoryInputStream payload(data + block.place.payload_byte, block.place.compressed);
            OasCblockInput inflater(payload, file_name, block.place.record_byte, block.place.compressed,
                                    block.place.uncompressed);
            if (!inflater.initialised) {
                block.prepared = false;
                return;
            }
            auto input = std::make_unique<AheadInflatedInput>();
            // Room for all of it at once (the last step asks past the end for one step more):
            // a block grown step by step leaves its smaller copies behind in the worker's heap.
            // Deflate makes at most 1032 bytes of one, whatever the block claims.
            const std::uint64_t step = std::min<std::uint64_t>(block.place.uncompressed, 65536);
            input->bytes.reserve(static_cast<std::size_t>(
                std::min(block.place.uncompressed, block.place.compressed * 1032 + 1) + step));
            ErrorHandler fault;
            if (!inflater.inflate_all(input->bytes, fault)) {
                input->faulted = true;
                input->fault = std::move(fault.message);
            }
            block.input = std::move(input);
        } catch (...) {
            block.input.reset();
            block.prepared = false;
        }
    };
}

OasCblockAhead::~OasCblockAhead() { settle(); }

void OasCblockAhead::settle() {
    if (!in_flight) return;
    pool.wait();
    in_flight = false;
    batch.clear();
}

bool OasCblockAhead::walk(OasCblockPlace& place) {
    std::uint64_t offset = cursor;
    for (unsigned step = 0; step < walk_records; ++step) {
        const std::uint64_t record = offset;
        std::uint64_t id = 0;
        if (!walk_unsigned(data, size, offset, id)) return false;
        std::uint64_t value = 0;
        switch (id) {
            case 0: case 15: case 16: continue;
            case 13:
                if (!walk_unsigned(data, size, offset, value)) return false;
                continue;
            case 14:
                if (!walk_unsigned(data, size, offset, value) || value > size - offset) return false;
                offset += value;
                continue;
            case 34: break;
            default: return false;
        }
        std::uint64_t type = 0;
        if (!walk_unsigned(data, size, offset, type) || !walk_unsigned(data, size, offset, place.uncompressed) ||
            !walk_unsigned(data, size, offset, place.compressed))
            return false;
        // The parser's own bounds: a block it would refuse is never inflated ahead, nor any after it.
        if (type != 0 || place.uncompressed == 0 || place.uncompressed > oasis_max_cblock ||
            place.compressed > oasis_max_cblock || budget + place.uncompressed + place.compressed > oasis_max_cblock ||
            place.compressed > size - offset)
            return false;
        budget += place.uncompressed + place.compressed;
        place.record_byte = record;
        place.payload_byte = offset;
        cursor = offset + place.compressed;
        return true;
    }
    return false;
}

void OasCblockAhead::launch() {
    if (in_flight || walk_over) return;
    const std::uint64_t window = next_window++;
    std::uint64_t bytes = 0;
    std::size_t prepared = 0;
    std::size_t skipped = 0;
    while (prepared < window_blocks && skipped < window_blocks) {
        const std::uint64_t mark = cursor, mark_budget = budget;
        OasCblockPlace place;
        if (!walk(place)) {
            walk_over = true;
            break;
        }
        Block block;
        block.place = place;
        block.window = window;
        if (place.uncompressed > window_bytes) {
            ++skipped;
        } else if (bytes + place.uncompressed > window_bytes && prepared > 0) {
            // The next window begins with this block.
            cursor = mark;
            budget = mark_budget;
            break;
        } else {
            block.prepared = true;
            bytes += place.uncompressed;
            ++prepared;
        }
        queue.push_back(std::move(block));
        if (queue.back().prepared) batch.push_back(&queue.back());
    }
    if (batch.empty()) return;
    in_flight = true;
    flight_window = window;
    pool.start(batch.size(), task);
}

void OasCblockAhead::restart(const OasCblockPlace& place, std::uint64_t used) {
    settle();
    queue.clear();
    cursor = place.record_byte;
    budget = used;
    walk_over = false;
    launch();
}

std::unique_ptr<OasInflatedInput> OasCblockAhead::take(const OasCblockPlace& place, std::uint64_t used) {
    if (queue.empty() || !(queue.front().place == place)) restart(place, used);
    if (queue.empty() || !(queue.front().place == place)) return nullptr;
    if (in_flight && queue.front().window == flight_window) settle();
    Block block = std::move(queue.front());
    queue.pop_front();
    launch();
    if (!block.prepared || !block.input) return nullptr;
    handed = true;
    return std::move(block.input);
}

}  // namespace zolt::layout

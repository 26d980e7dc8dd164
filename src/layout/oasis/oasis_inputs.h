#pragma once
// The input layers of the OASIS reader: the physical input over the file, which keeps the two
// running validation sums that the END record is checked against, and the input that inflates
// one CBLOCK's raw DEFLATE payload so that the records inside are parsed like any others.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

#include "core/base/error_handler.h"
#include "layout/streams.h"

namespace zolt::layout {

// Schemes of the OASIS END record: 0 none, 1 CRC-32, 2 checksum32 (byte sum modulo 2^32).
struct ValidationAccumulator {
    std::uint32_t scheme = 0;
    std::uint32_t value = 0;
};

void update_validation(ValidationAccumulator& accumulator, const std::uint8_t* bytes, std::uint64_t count);

class OasPhysicalInput : public InputStream {
public:
    InputStream* inner;
    ValidationAccumulator crc{1, 0};
    ValidationAccumulator checksum{2, 0};

    explicit OasPhysicalInput(InputStream& file) : inner(&file) {}
    bool read_raw(std::uint8_t* destination, std::uint64_t count, std::uint64_t& got, ErrorHandler& error) override;
    // The bytes of the block read last that were not handed on: what the next reads give
    // first while the look-ahead is empty.
    const std::uint8_t* staged_bytes(std::size_t& size) const {
        size = staged.size() - staged_begin;
        return staged.data() + staged_begin;
    }

private:
    // The file is read in blocks; the sums cover only the bytes handed on from them.
    static constexpr std::size_t block = 65536;
    std::vector<std::uint8_t> staged;
    std::size_t staged_begin = 0;
};

class OasCblockInput : public InputStream {
public:
    static constexpr std::uint64_t chunk = 16384;

    // Where the compressed bytes come from: the file's physical input, or a view of the payload
    // when the block is inflated ahead of the parser.
    InputStream* source;
    z_stream inflater{};
    std::uint8_t compressed_buffer[chunk];
    std::uint64_t compressed_remaining;
    std::uint64_t declared_uncompressed;
    std::uint64_t decompressed = 0;
    std::string file_name;
    std::uint64_t cblock_byte;
    bool initialised = false;
    bool finished = false;
    bool failed = false;

    OasCblockInput(InputStream& source, std::string file_name, std::uint64_t cblock_byte,
                   std::uint64_t compressed, std::uint64_t uncompressed);
    ~OasCblockInput() override;
    OasCblockInput(const OasCblockInput&) = delete;
    OasCblockInput& operator=(const OasCblockInput&) = delete;

    bool read_raw(std::uint8_t* destination, std::uint64_t count, std::uint64_t& got, ErrorHandler& error) override;
    // The whole block in the very steps that record reads take, so that the bytes kept are the
    // ones reads would see before the first fault; false with that fault held in `error`.
    bool inflate_all(std::vector<std::uint8_t>& out, ErrorHandler& error);

private:
    // Records are read a byte at a time: inflating into this buffer keeps zlib's calls few.
    std::vector<std::uint8_t> inflated;
    std::size_t block_size = 1;
    std::size_t inflated_begin = 0;
    std::size_t inflated_end = 0;
    bool inflate_into(std::uint8_t* destination, std::uint64_t count, std::uint64_t& got, ErrorHandler& error);
};

// A block inflated ahead of the parser: its bytes are handed out as the CBLOCK input would hand
// them, and a reader that asks past them meets the end, or the fault the inflater met, once.
class OasInflatedInput : public InputStream {
public:
    std::vector<std::uint8_t> bytes;
    bool faulted = false;
    std::string fault;

    bool read_raw(std::uint8_t* destination, std::uint64_t count, std::uint64_t& got, ErrorHandler& error) override;

private:
    std::size_t cursor = 0;
    bool reported = false;
};

// Bytes of one item kept from a stream, read again with the positions they had there.
class OasHeldBytesInput : public InputStream {
public:
    OasHeldBytesInput(const std::uint8_t* data, std::uint64_t size, std::uint64_t start) {
        buffer.assign(data, data + size);
        position = start;
    }
    bool read_raw(std::uint8_t*, std::uint64_t, std::uint64_t& got, ErrorHandler&) override {
        got = 0;
        return true;
    }
};

struct OasRecordContext {
    std::uint64_t record_id = 0;
    std::uint64_t record_byte = 0;
    bool in_cblock = false;
    std::uint64_t decompressed_byte = 0;
    std::uint64_t cblock_byte = 0;
};

// file + ": CBLOCK record 34 at byte " + position + ": " + message.
void set_cblock_error(const OasCblockInput& input, ErrorHandler& error, std::string_view message);
// file + ": " + NAME + " record " + id + " at byte " + position
//      [+ " (CBLOCK at byte " + c + ", decompressed byte " + d + ")"] + ": " + message.
void set_oasis_record_error(ErrorHandler& error, std::string_view file_name, const OasRecordContext& context,
                            std::string_view message);
// "undefined OASIS modal variable " + name; always false.
bool set_undefined_modal_variable_error(ErrorHandler& error, std::string_view name);

}  // namespace zolt::layout

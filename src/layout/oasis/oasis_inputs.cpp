/*
 * Turns raw file bytes into the byte streams the OASIS record parser reads, and words the errors
 * those streams and the parser report. The physical input stages the file in blocks and feeds both
 * running sums with the bytes it hands on. The CBLOCK input pulls compressed bytes from its
 * source, inflates them step by step and passes leftovers on through the look-ahead it inherits. A
 * block inflated beforehand by inflate_all can be replayed through the inflated input, which holds
 * a fault back until a read goes past the good bytes. In these readers, true with a short count
 * marks the end, while false means failure.
 */
#include "layout/oasis/oasis_inputs.h"

#include <algorithm>
#include <cstring>

#include "layout/record_diagnostics.h"

namespace zolt::layout {

void update_validation(ValidationAccumulator& accumulator, const std::uint8_t* bytes, std::uint64_t count) {
    if (accumulator.scheme == 1) {
        uLong crc = accumulator.value;
        while (count > 0) {
            // The length crc32 takes is a 32-bit uInt, so longer runs are split: 5,000,000,000
            // bytes go as 4,294,967,295 and then 705,032,705. Chaining the CRC gives the same
            // value as one pass.
            const auto piece = static_cast<uInt>(std::min<std::uint64_t>(count, 4294967295u));
            crc = crc32(crc, bytes, piece);
            bytes += piece;
            count -= piece;
        }
        accumulator.value = static_cast<std::uint32_t>(crc);
    } else if (accumulator.scheme == 2) {
        std::uint32_t sum = accumulator.value;
        for (std::uint64_t i = 0; i < count; ++i) sum += bytes[i];
        accumulator.value = sum;
    }
}

bool OasPhysicalInput::read_raw(std::uint8_t* destination, std::uint64_t count, std::uint64_t& got,
                                ErrorHandler& error) {
    got = 0;
    while (got < count) {
        // A refill happens only once the staged bytes are spent, which keeps file order. With 4
        // bytes staged, a request for 10 copies 4, reads a new block and copies 6 from it.
        if (staged_begin == staged.size()) {
            // Large requests (compressed payloads) go straight through.
            if (count - got >= block) {
                std::uint64_t direct = 0;
                if (!inner->read(destination + got, count - got, direct, error)) return false;
                update_validation(crc, destination + got, direct);
                update_validation(checksum, destination + got, direct);
                got += direct;
                // One inner read is all this path makes; if it came up short, the caller sees that
                // count as it is.
                return true;
            }
            staged.resize(block);
            std::uint64_t fetched = 0;
            const bool ok = inner->read(staged.data(), block, fetched, error);
            // The vector's size marks the end of valid bytes, so it is cut to what arrived. After
            // a failure it is empty, and no stale byte can be handed on later.
            staged.resize(ok ? fetched : 0);
            staged_begin = 0;
            if (!ok) return false;
            if (fetched == 0) return true;
        }
        const std::size_t take = std::min<std::size_t>(count - got, staged.size() - staged_begin);
        std::memcpy(destination + got, staged.data() + staged_begin, take);
        update_validation(crc, destination + got, take);
        update_validation(checksum, destination + got, take);
        staged_begin += take;
        got += take;
    }
    return true;
}

OasCblockInput::OasCblockInput(InputStream& source_, std::string file_name_, std::uint64_t cblock_byte_,
                               std::uint64_t compressed, std::uint64_t uncompressed)
    : source(&source_),
      compressed_remaining(compressed),
      declared_uncompressed(uncompressed),
      file_name(std::move(file_name_)),
      cblock_byte(cblock_byte_) {
    // Negative window bits tell zlib to expect raw DEFLATE, with no header or trailing check
    // value, and a window of up to 32 KiB.
    initialised = inflateInit2(&inflater, -15) == Z_OK;
    // Small blocks are common (one per cell): the buffer is no larger than the block.
    block_size = static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(uncompressed, 65536)));
    // A declared size of 300 gives a 300-byte buffer, 1,000,000 gives 65536, and 0 gives 1, so
    // that a step always has room to make progress.
    inflated.resize(block_size);
}

OasCblockInput::~OasCblockInput() {
    if (initialised) inflateEnd(&inflater);
}

bool OasCblockInput::read_raw(std::uint8_t* destination, std::uint64_t count, std::uint64_t& got,
                              ErrorHandler& error) {
    got = 0;
    while (got < count) {
        if (inflated_begin == inflated_end) {
            std::uint64_t fresh = 0;
            if (!inflate_into(inflated.data(), inflated.size(), fresh, error)) return false;
            if (fresh == 0) return true;
            inflated_begin = 0;
            inflated_end = fresh;
        }
        const std::size_t take = std::min<std::size_t>(count - got, inflated_end - inflated_begin);
        std::memcpy(destination + got, inflated.data() + inflated_begin, take);
        inflated_begin += take;
        got += take;
        // The swap waits until the old look-ahead is used up, since it would otherwise discard
        // bytes not yet read.
        if (got == count && inflated_begin < inflated_end && buffer_offset == buffer.size()) {
            // The rest of the block becomes the look-ahead, so that the records' small reads
            // are served from memory; the next block is still inflated only when it is drained.
            inflated.resize(inflated_end);
            buffer.swap(inflated);
            buffer_offset = inflated_begin;
            // The vector swapped in is the old look-ahead, of arbitrary size; it must regain full
            // length before the next step inflates into it.
            inflated.resize(block_size);
            inflated_begin = inflated_end = 0;
        }
    }
    return true;
}

bool OasCblockInput::inflate_into(std::uint8_t* destination, std::uint64_t count, std::uint64_t& got,
                                  ErrorHandler& error) {
    got = 0;
    // A fault is sticky: later calls fail too, but add no second message.
    if (!initialised || failed) return false;
    if (finished || count == 0) return true;
    for (;;) {
        if (inflater.avail_in == 0 && compressed_remaining > 0) {
            // Never taking more than the payload has left keeps the source at the first byte after
            // the block. A payload of 40000 bytes is drawn as 16384, 16384 and 7232.
            const std::uint64_t take = std::min(compressed_remaining, chunk);
            if (!source->read_exact(compressed_buffer, take, error, "OASIS CBLOCK compressed payload")) {
                failed = true;
                return false;
            }
            compressed_remaining -= take;
            inflater.next_in = compressed_buffer;
            inflater.avail_in = static_cast<uInt>(take);
        }
        const auto room = static_cast<uInt>(std::min<std::uint64_t>(count - got, 4294967295u));
        inflater.next_out = destination + got;
        inflater.avail_out = room;
        const int status = inflate(&inflater, Z_NO_FLUSH);
        const std::uint64_t produced = room - inflater.avail_out;
        got += produced;
        decompressed += produced;
        const char* fault = nullptr;
        // Tested before the stream end, so an overlong block is refused even if it ends properly.
        // Output per call is capped by the request, which bounds how far past the declared count
        // it can run.
        if (decompressed > declared_uncompressed) {
            fault = "decompressed byte count exceeds the declared count";
        } else if (status == Z_STREAM_END) {
            if (compressed_remaining > 0 || inflater.avail_in > 0)
                fault = "raw DEFLATE stream has extra compressed payload";
            else if (decompressed != declared_uncompressed)
                fault = "decompressed byte count does not match the declared count";
            else
                finished = true;
        } else if (status != Z_OK && status != Z_BUF_ERROR) {
            fault = "invalid raw DEFLATE stream";
        } else if (produced == 0 && inflater.avail_in == 0 && compressed_remaining == 0) {
            // Z_BUF_ERROR alone is no fault, as it only means no progress was possible. The stream
            // counts as cut short once a step yields nothing and no input remains.
            fault = "truncated raw DEFLATE stream";
        }
        if (fault) {
            set_cblock_error(*this, error, fault);
            failed = true;
            return false;
        }
        // A request filled exactly may return before zlib has reported the stream end. The end
        // checks then run on the next call, which can yield 0 bytes and still fail.
        if (got == count || finished) return true;
    }
}

bool OasCblockInput::inflate_all(std::vector<std::uint8_t>& out, ErrorHandler& error) {
    out.clear();
    // Each step asks for as many bytes as read_raw asks for: a fault then surfaces in the same
    // step, and the bytes of the failed step are dropped as read_raw drops them.
    for (;;) {
        const std::size_t kept = out.size();
        out.resize(kept + block_size);
        std::uint64_t fresh = 0;
        const bool ok = inflate_into(out.data() + kept, block_size, fresh, error);
        out.resize(kept + (ok ? fresh : 0));
        if (!ok) return false;
        // A block of 150000 bytes comes in steps of 65536, 65536 and 18928; a fourth step yields 0
        // and ends the loop.
        if (fresh == 0) return true;
    }
}

bool OasInflatedInput::read_raw(std::uint8_t* destination, std::uint64_t count, std::uint64_t& got,
                                ErrorHandler& error) {
    got = std::min<std::uint64_t>(count, bytes.size() - cursor);
    if (got) std::memcpy(destination, bytes.data() + cursor, got);
    cursor += got;
    if (got == count && cursor < bytes.size() && buffer_offset == buffer.size()) {
        // The rest becomes the look-ahead, as the CBLOCK input hands on the rest of its step.
        bytes.swap(buffer);
        buffer_offset = cursor;
        bytes.clear();
        cursor = 0;
    }
    // With 10 bytes and a fault held, a read of 10 succeeds and the next read of 1 fails. Repeated
    // reads keep failing, but the message is given once.
    if (got == count || !faulted) return true;
    if (!reported) error.error(fault);
    reported = true;
    return false;
}

// The message carries the file name, which parse_records looks for when a read fails, so as not to
// wrap the error in a second record prefix.
void set_cblock_error(const OasCblockInput& input, ErrorHandler& error, std::string_view message) {
    error.error(input.file_name + ": CBLOCK record 34 at byte " + std::to_string(input.cblock_byte) + ": " +
                           std::string(message));
}

void set_oasis_record_error(ErrorHandler& error, std::string_view file_name, const OasRecordContext& context,
                            std::string_view message) {
    std::string text(file_name);
    text += ": ";
    text += oasis_record_name(context.record_id);
    text += " record ";
    text += std::to_string(context.record_id);
    text += " at byte ";
    text += std::to_string(context.record_byte);
    // Inside a block the reader sets the record's byte to the CBLOCK's own file position, so only
    // the decompressed byte tells records apart: "at byte 4096 (CBLOCK at byte 4096, decompressed
    // byte 120)".
    if (context.in_cblock) {
        text += " (CBLOCK at byte ";
        text += std::to_string(context.cblock_byte);
        text += ", decompressed byte ";
        text += std::to_string(context.decompressed_byte);
        text += ")";
    }
    text += ": ";
    text.append(message);
    error.error(std::move(text));
}

// The text names neither file nor record; the reader's report_record_error takes it and adds both.
bool set_undefined_modal_variable_error(ErrorHandler& error, std::string_view name) {
    error.error("undefined OASIS modal variable " + std::string(name));
    return false;
}

}  // namespace zolt::layout

#pragma once
// Byte streams of the layout readers and writers. Nothing here throws: every operation takes
// the caller's error handler and answers true to go on or false after recording an error, and
// every message carries the byte position where it arose.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error_handler.h"

namespace zolt::layout {

// what + " at byte " + position + ": " + message, at level 2, unless an error is already held
// (the first error of an operation is the one reported; a warning is replaced).
void set_layout_error_at_byte(ErrorHandler& error, std::uint64_t position, std::string_view what,
                              std::string_view message);

// The whole pages inside [data, data + bytes) go back to the system now (a block about to be
// freed): freed memory stays resident in the allocator otherwise, and a block made on one thread
// and freed on another is kept in the first thread's heap until the process ends. Blocks below
// a few pages are left alone: the call costs more than they hold.
void drop_resident_pages(const void* data, std::size_t bytes);
// The whole pages inside [data, data + bytes) are made resident in one call (storage about to be
// written page after page): a page faulted in one at a time waits for the process's memory map
// each time, which other threads take often while they grow their heaps.
void make_pages_resident(const void* data, std::size_t bytes);

// Input with a look-ahead buffer. `position` counts consumed bytes only: bytes fetched by peek
// and not yet read are not counted.
class InputStream {
public:
    std::vector<std::uint8_t> buffer;
    std::uint64_t buffer_offset = 0;
    std::uint64_t position = 0;

    virtual ~InputStream() = default;
    // Up to `count` bytes straight from the source; fewer (also 0) with true is the end.
    virtual bool read_raw(std::uint8_t* destination, std::uint64_t count, std::uint64_t& got,
                          ErrorHandler& error) = 0;
    // A source held whole in memory gives its bytes (from byte 0 of the source), so that a
    // reader may parse parts of it side by side; null when the source is read piece by piece.
    virtual const std::uint8_t* whole_source(std::uint64_t& size) const {
        size = 0;
        return nullptr;
    }
    // The source's pages before `offset` are no longer needed (a hint, for memory bounds).
    virtual void release_before(std::uint64_t offset) { (void)offset; }
    // The same for the whole pages of [begin, end) alone; safe beside reads on other threads
    // (pages read again are read afresh).
    virtual void release_range(std::uint64_t begin, std::uint64_t end) {
        (void)begin;
        (void)end;
    }
    // After a read through whole_source: false when the source shrank under the reader, whose
    // bytes past the new end then read as zeros.
    virtual bool source_intact() const { return true; }
    // Up to `count` bytes at `offset` of a source held whole (the same bytes whole_source
    // gives, fewer only at its end), without moving this stream, safe beside reads on other
    // threads. A file is read through the page cache: the pages do not become resident in this
    // process as the mapping's do when touched.
    virtual std::uint64_t read_at(std::uint64_t offset, std::uint8_t* destination, std::uint64_t count) const;

    // Look-ahead first, then one raw read for the rest; a short count with true is the end.
    bool read(std::uint8_t* destination, std::uint64_t count, std::uint64_t& got, ErrorHandler& error) {
        if (buffer.size() - buffer_offset > count) {
            std::memcpy(destination, buffer.data() + buffer_offset, count);
            buffer_offset += count;
            position += count;
            got = count;
            return true;
        }
        return read_slow(destination, count, got, error);
    }
    // Makes up to `count` bytes available without consuming them.
    bool peek(std::uint8_t* destination, std::uint64_t count, std::uint64_t& got, ErrorHandler& error);
    // The same without taking a copy: up to `count` bytes wait in the look-ahead after it (fewer
    // only at the end).
    bool fill(std::uint64_t count, ErrorHandler& error);
    // Exactly `count` bytes, else "truncated input" at the position where the item began.
    // Most items are a few bytes already in the look-ahead, which is served here in line.
    bool read_exact(std::uint8_t* destination, std::uint64_t count, ErrorHandler& error,
                    std::string_view what) {
        if (buffer.size() - buffer_offset > count) {
            std::memcpy(destination, buffer.data() + buffer_offset, count);
            buffer_offset += count;
            position += count;
            return true;
        }
        return read_exact_slow(destination, count, error, what);
    }

private:
    bool read_slow(std::uint8_t* destination, std::uint64_t count, std::uint64_t& got, ErrorHandler& error);
    bool read_exact_slow(std::uint8_t* destination, std::uint64_t count, ErrorHandler& error,
                         std::string_view what);
};

// Bytes of a source held whole, from `start` on, read through the source's positioned reads:
// several of them may read one source on as many threads.
class PositionedInputStream : public InputStream {
public:
    PositionedInputStream(const InputStream& source, std::uint64_t start) : source_(source), cursor_(start) {
        position = cursor_;
    }
    bool read_raw(std::uint8_t* destination, std::uint64_t count, std::uint64_t& got, ErrorHandler&) override {
        got = source_.read_at(cursor_, destination, count);
        cursor_ += got;
        return true;
    }

private:
    const InputStream& source_;
    std::uint64_t cursor_;
};

// Bytes held whole in memory (a mapped file, a compressed payload), read from any offset;
// positions are those of the bytes themselves, so that parts of one file parsed apart report
// the file's own positions.
class MemoryInputStream : public InputStream {
public:
    MemoryInputStream(const std::uint8_t* data, std::uint64_t size, std::uint64_t start = 0)
        : data_(data), size_(size), cursor_(start < size ? start : size) {
        position = cursor_;
    }
    bool read_raw(std::uint8_t* destination, std::uint64_t count, std::uint64_t& got, ErrorHandler&) override {
        got = count < size_ - cursor_ ? count : size_ - cursor_;
        if (got) std::memcpy(destination, data_ + cursor_, got);
        cursor_ += got;
        return true;
    }
    // Reads go on from `offset`, the look-ahead dropped.
    void seek(std::uint64_t offset) {
        buffer.clear();
        buffer_offset = 0;
        cursor_ = offset < size_ ? offset : size_;
        position = cursor_;
    }

private:
    const std::uint8_t* data_;
    std::uint64_t size_;
    std::uint64_t cursor_;
};

// A regular file is read through a read-only mapping of the size it had at open, never past
// it; other files (pipes, FIFOs, devices) piece by piece through a buffer of their own. Waiting
// for a FIFO's writer or for bytes of a pipe answers Ctrl-C (`interrupt_requested`), as the
// readers' loops do, and otherwise goes on for as long as the source takes.
class FileInputStream : public InputStream {
public:
    std::FILE* file = nullptr;
    std::string file_name;

    // Opens for reading without waiting for a FIFO's writer; on failure `file` stays null and
    // the handler holds the reason.
    FileInputStream(const std::string& name, ErrorHandler& error);
    ~FileInputStream() override;
    FileInputStream(const FileInputStream&) = delete;
    FileInputStream& operator=(const FileInputStream&) = delete;

    bool read_raw(std::uint8_t* destination, std::uint64_t count, std::uint64_t& got,
                  ErrorHandler& error) override;
    const std::uint8_t* whole_source(std::uint64_t& size) const override;
    void release_before(std::uint64_t offset) override;
    void release_range(std::uint64_t begin, std::uint64_t end) override;
    bool source_intact() const override;
    std::uint64_t read_at(std::uint64_t offset, std::uint8_t* destination, std::uint64_t count) const override;

    // 0 not recognised, 1 GDSII, 2 OASIS. The sniffed bytes stay in the look-ahead buffer.
    bool sniff_format(int& format, ErrorHandler& error);

private:
    bool read_piecewise(std::uint8_t* destination, std::uint64_t count, std::uint64_t& got, ErrorHandler& error);
    // One read of the descriptor into [destination, destination + capacity), waiting for bytes
    // first; 0 with true is the end.
    bool read_some(std::uint8_t* destination, std::uint64_t capacity, std::uint64_t& got, ErrorHandler& error);

    // The buffer of a source read piece by piece, and its bytes not yet handed out.
    std::unique_ptr<std::uint8_t[]> piece;
    std::uint64_t piece_begin = 0;
    std::uint64_t piece_end = 0;
    const std::uint8_t* mapped = nullptr;
    std::uint64_t mapped_size = 0;
    // Bytes handed out by read_raw, and the pages given back before this offset.
    std::uint64_t mapped_cursor = 0;
    std::uint64_t released = 0;
    int guard_slot = -1;
    // A positioned read found the file shorter than it was at open (its bytes then read as
    // zeros, as the mapping's do).
    mutable std::atomic<bool> cut_short{false};
};

// Layout files truncated while mapped read as zeros past their new end instead of stopping
// the process: the guard answers a fault inside a registered range with a zero page there.
namespace mapping_guard {
// A slot for [begin, begin + size), or -1 when every slot is taken (the range is then unguarded).
int enter(const std::uint8_t* begin, std::uint64_t size);
void leave(int slot);
// True when a fault was answered inside the slot's range since it was entered.
bool faulted(int slot);
}  // namespace mapping_guard

enum LayoutFormat : int { UnknownLayout = 0, GdsLayout = 1, OasisLayout = 2 };

class OutputStream {
public:
    // Bytes written successfully; the position quoted in write errors.
    std::uint64_t byte_count = 0;

    virtual ~OutputStream() = default;
    virtual bool write_raw(const std::uint8_t* data, std::uint64_t count, ErrorHandler& error) = 0;
    virtual bool flush(ErrorHandler& error) = 0;

    bool write_bytes(const std::uint8_t* data, std::uint64_t count, ErrorHandler& error,
                     std::string_view what);
};

bool flush_output_stream(OutputStream& stream, ErrorHandler& error);

class FileOutputStream : public OutputStream {
public:
    std::FILE* file = nullptr;
    std::string file_name;

    // Opens (creates or truncates) with "wb"; on failure `file` stays null.
    FileOutputStream(const std::string& name, ErrorHandler& error);
    // Takes over an open descriptor; `name` is the file that messages name.
    FileOutputStream(int descriptor, const std::string& name, ErrorHandler& error);
    ~FileOutputStream() override;
    FileOutputStream(const FileOutputStream&) = delete;
    FileOutputStream& operator=(const FileOutputStream&) = delete;

    bool write_raw(const std::uint8_t* data, std::uint64_t count, ErrorHandler& error) override;
    bool flush(ErrorHandler& error) override;
    // Flushes the data to the disk and closes now; reports a failing flush or close (the data
    // may not have reached the disk).
    bool close(ErrorHandler& error);
};

// Writes a layout file through `body` into a temporary file beside `file_name` (through links to
// where they point), then flushes it to the disk and renames it onto `file_name`. On any failure
// the temporary file is removed and the previous file stays as it was. Messages name
// `file_name`, never the temporary file.
bool write_replacing_layout_file(const std::string& file_name, ErrorHandler& error,
                                 const std::function<bool(FileOutputStream&)>& body);

class MemoryOutputStream : public OutputStream {
public:
    std::vector<std::uint8_t> bytes;

    bool write_raw(const std::uint8_t* data, std::uint64_t count, ErrorHandler& error) override;
    bool flush(ErrorHandler& error) override;
};

}  // namespace zolt::layout

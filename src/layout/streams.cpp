#include "layout/streams.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/base/interrupt.h"
#include "core/base/replacing_file.h"

namespace zolt::layout {

void set_layout_error_at_byte(ErrorHandler& error, std::uint64_t position, std::string_view what,
                              std::string_view message) {
    if (error.level >= ErrorHandler::error_level) return;
    std::string text;
    text.reserve(what.size() + message.size() + 32);
    text.append(what);
    text += " at byte ";
    text += std::to_string(position);
    text += ": ";
    text.append(message);
    error.level = ErrorHandler::error_level;
    error.message = std::move(text);
}

namespace {

// Gives `advice` for the whole pages inside [data, data + bytes), when they are a few at least.
void advise_whole_pages(const void* data, std::size_t bytes, int advice) {
    static constexpr std::size_t smallest = std::size_t{1} << 16;
    if (!data || bytes < smallest) return;
    static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(page - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, advice);
}

}  // namespace

void drop_resident_pages(const void* data, std::size_t bytes) { advise_whole_pages(data, bytes, MADV_DONTNEED); }

void make_pages_resident(const void* data, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
    // A kernel without it refuses the call, and the pages fault in as they are written.
    advise_whole_pages(data, bytes, MADV_POPULATE_WRITE);
#else
    (void)data, (void)bytes;
#endif
}

std::uint64_t InputStream::read_at(std::uint64_t offset, std::uint8_t* destination, std::uint64_t count) const {
    std::uint64_t size = 0;
    const std::uint8_t* data = whole_source(size);
    if (!data || offset >= size) return 0;
    const std::uint64_t got = std::min(count, size - offset);
    std::memcpy(destination, data + offset, got);
    return got;
}

bool InputStream::read_slow(std::uint8_t* destination, std::uint64_t count, std::uint64_t& got,
                            ErrorHandler& error) {
    got = 0;
    const std::uint64_t available = buffer.size() - buffer_offset;
    const std::uint64_t take = std::min(available, count);
    if (take > 0) {
        std::memcpy(destination, buffer.data() + buffer_offset, take);
        buffer_offset += take;
        got += take;
        position += take;
        if (buffer_offset == buffer.size()) {
            buffer.clear();
            buffer_offset = 0;
        }
    }
    if (got == count) return true;
    std::uint64_t more = 0;
    if (!read_raw(destination + got, count - got, more, error)) return false;
    got += more;
    position += more;
    return true;
}

bool InputStream::peek(std::uint8_t* destination, std::uint64_t count, std::uint64_t& got,
                       ErrorHandler& error) {
    if (!fill(count, error)) return false;
    const std::uint64_t available = buffer.size() - buffer_offset;
    got = std::min(count, available);
    if (got > 0) std::memcpy(destination, buffer.data() + buffer_offset, got);
    return true;
}

bool InputStream::fill(std::uint64_t count, ErrorHandler& error) {
    std::uint8_t scratch[4096] = {};
    while (buffer.size() - buffer_offset < count) {
        const std::uint64_t available = buffer.size() - buffer_offset;
        const std::uint64_t want = std::min<std::uint64_t>(count - available, sizeof scratch);
        std::uint64_t fetched = 0;
        if (!read_raw(scratch, want, fetched, error)) return false;
        if (fetched == 0) break;
        // A source may hand the rest of its own block to the look-ahead while it reads (and
        // only when the look-ahead was empty): the bytes fetched here come before that rest.
        buffer.insert(buffer.begin() + static_cast<std::ptrdiff_t>(buffer_offset + available), scratch,
                      scratch + fetched);
    }
    return true;
}

bool InputStream::read_exact_slow(std::uint8_t* destination, std::uint64_t count, ErrorHandler& error,
                                  std::string_view what) {
    const std::uint64_t start = position;
    std::uint64_t done = 0;
    while (done < count) {
        std::uint64_t got = 0;
        if (!read(destination + done, count - done, got, error)) return false;
        if (got == 0) {
            set_layout_error_at_byte(error, start, what, "truncated input");
            return false;
        }
        done += got;
    }
    return true;
}

namespace {

std::string file_what(const std::string& name) { return "layout file " + name; }

// How long a wait for a source's bytes lasts before it asks again whether to stop: a Ctrl-C
// whose signal went to another thread, or came just before the wait began, interrupts no
// system call of this one.
constexpr int wait_step_ms = 50;

// A source read piece by piece is read in pieces of this size: records are small, and a large
// buffer keeps the system calls few.
constexpr std::uint64_t piece_capacity = std::uint64_t{1} << 20;

// Opening a FIFO for reading waits for a writer unless it is opened non-blocking: the wait then
// happens in the reads, where Ctrl-C is asked. A call interrupted by a signal is made again
// unless the work must stop.
int open_for_reading(const std::string& name, bool& interrupted) {
    for (;;) {
        const int descriptor = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (descriptor >= 0 || errno != EINTR) return descriptor;
        if (interrupt_requested_coarse()) {
            interrupted = true;
            return -1;
        }
    }
}

}  // namespace

namespace mapping_guard {
namespace {

constexpr int slot_count = 64;

struct Slot {
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::uintptr_t> end{0};
    std::atomic<bool> faulted{false};
};

Slot slots[slot_count];
std::mutex install_mutex;
struct sigaction previous_action {};
std::atomic<bool> installed{false};

void on_bus_error(int signal, siginfo_t* info, void* context) {
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (Slot& slot : slots) {
        const std::uintptr_t begin = slot.begin.load(std::memory_order_acquire);
        if (begin == 0 || address < begin || address >= slot.end.load(std::memory_order_acquire)) continue;
        // Only async-signal-safe calls: a fresh zero page over the one the file no longer backs.
        const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
        void* at = reinterpret_cast<void*>(address & ~(page - 1));
        if (mmap(at, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) break;
        slot.faulted.store(true, std::memory_order_release);
        return;
    }
    // Not ours: whatever handled the signal before, or the default action on the retried access.
    if (previous_action.sa_flags & SA_SIGINFO) {
        if (previous_action.sa_sigaction) {
            previous_action.sa_sigaction(signal, info, context);
            return;
        }
    } else if (previous_action.sa_handler != SIG_DFL && previous_action.sa_handler != SIG_IGN) {
        previous_action.sa_handler(signal);
        return;
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(SIGBUS, &fallback, nullptr);
}

bool install() {
    std::lock_guard<std::mutex> lock(install_mutex);
    struct sigaction current {};
    if (sigaction(SIGBUS, nullptr, &current) != 0) return false;
    // Someone (a fault handler of the interpreter, say) may have replaced it since: it is chained.
    if (installed.load() && (current.sa_flags & SA_SIGINFO) && current.sa_sigaction == on_bus_error) return true;
    struct sigaction action {};
    action.sa_sigaction = on_bus_error;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGBUS, &action, &previous_action) != 0) return false;
    installed.store(true);
    return true;
}

}  // namespace

int enter(const std::uint8_t* begin, std::uint64_t size) {
    if (!install()) return -1;
    for (int i = 0; i < slot_count; ++i) {
        std::uintptr_t expected = 0;
        if (slots[i].begin.load() != 0) continue;
        if (!slots[i].end.compare_exchange_strong(expected, 1)) continue;
        slots[i].faulted.store(false);
        slots[i].end.store(reinterpret_cast<std::uintptr_t>(begin) + size, std::memory_order_release);
        slots[i].begin.store(reinterpret_cast<std::uintptr_t>(begin), std::memory_order_release);
        return i;
    }
    return -1;
}

void leave(int slot) {
    if (slot < 0 || slot >= slot_count) return;
    slots[slot].begin.store(0, std::memory_order_release);
    slots[slot].end.store(0, std::memory_order_release);
}

bool faulted(int slot) {
    return slot >= 0 && slot < slot_count && slots[slot].faulted.load(std::memory_order_acquire);
}

}  // namespace mapping_guard

FileInputStream::FileInputStream(const std::string& name, ErrorHandler& error) : file_name(name) {
    bool interrupted = false;
    const int descriptor = open_for_reading(name, interrupted);
    if (descriptor < 0) {
        set_layout_error_at_byte(error, 0, file_what(file_name), interrupted ? interrupted_message : std::strerror(errno));
        return;
    }
    // The stdio stream only holds the descriptor: nothing is read through it.
    file = ::fdopen(descriptor, "rb");
    if (!file) {
        const int reason = errno;
        ::close(descriptor);
        set_layout_error_at_byte(error, 0, file_what(file_name), std::strerror(reason));
        return;
    }
    struct stat status {};
    if (fstat(::fileno(file), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
        const auto size = static_cast<std::uint64_t>(status.st_size);
        void* at = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, ::fileno(file), 0);
        if (at != MAP_FAILED) {
            guard_slot = mapping_guard::enter(static_cast<const std::uint8_t*>(at), size);
            if (guard_slot >= 0) {
                madvise(at, size, MADV_SEQUENTIAL);
                // The page cache may hold the file in folios of 2 MiB, and a fault would map a
                // whole one: each place read at once would then hold 2 MiB resident, and
                // pages given back behind the reader would stay until their folio is passed.
                madvise(at, size, MADV_NOHUGEPAGE);
                mapped = static_cast<const std::uint8_t*>(at);
                mapped_size = size;
                return;
            }
            munmap(at, size);
        }
    }
}

FileInputStream::~FileInputStream() {
    if (mapped) {
        munmap(const_cast<std::uint8_t*>(mapped), mapped_size);
        mapping_guard::leave(guard_slot);
    }
    if (file) std::fclose(file);
}

const std::uint8_t* FileInputStream::whole_source(std::uint64_t& size) const {
    size = mapped_size;
    return mapped;
}

void FileInputStream::release_before(std::uint64_t offset) {
    // Pages read once stay resident in a mapping and would count against the reader's memory:
    // they go back in steps of a quarter MiB (the page cache keeps them), a small part of what
    // a bounded-memory import may hold.
    static constexpr std::uint64_t step = std::uint64_t{1} << 18;
    if (!mapped || offset <= released + step) return;
    const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    const std::uint64_t end = std::min(offset, mapped_size) & ~(page - 1);
    if (end <= released) return;
    madvise(const_cast<std::uint8_t*>(mapped) + released, end - released, MADV_DONTNEED);
    released = end;
}

void FileInputStream::release_range(std::uint64_t begin, std::uint64_t end) {
    if (!mapped || begin >= end || begin >= mapped_size) return;
    drop_resident_pages(mapped + begin, static_cast<std::size_t>(std::min(end, mapped_size) - begin));
}

bool FileInputStream::source_intact() const {
    return !mapping_guard::faulted(guard_slot) && !cut_short.load(std::memory_order_acquire);
}

std::uint64_t FileInputStream::read_at(std::uint64_t offset, std::uint8_t* destination, std::uint64_t count) const {
    if (!mapped) return InputStream::read_at(offset, destination, count);
    if (offset >= mapped_size) return 0;
    const std::uint64_t want = std::min(count, mapped_size - offset);
    std::uint64_t got = 0;
    while (got < want) {
        const ssize_t n = ::pread(::fileno(file), destination + got, want - got, static_cast<off_t>(offset + got));
        if (n > 0) {
            got += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    if (got < want) {
        // What the file no longer holds (or cannot give) reads as the mapping reads it.
        std::memset(destination + got, 0, want - got);
        cut_short.store(true, std::memory_order_release);
    }
    return want;
}

bool FileInputStream::read_raw(std::uint8_t* destination, std::uint64_t count, std::uint64_t& got,
                               ErrorHandler& error) {
    got = 0;
    if (!file) {
        set_layout_error_at_byte(error, position, file_what(file_name), "file is not open");
        return false;
    }
    if (mapped) {
        got = std::min(count, mapped_size - mapped_cursor);
        if (got) std::memcpy(destination, mapped + mapped_cursor, got);
        mapped_cursor += got;
        release_before(mapped_cursor);
        return true;
    }
    return read_piecewise(destination, count, got, error);
}

bool FileInputStream::read_piecewise(std::uint8_t* destination, std::uint64_t count, std::uint64_t& got,
                                     ErrorHandler& error) {
    got = 0;
    while (got < count) {
        if (piece_begin < piece_end) {
            const std::uint64_t take = std::min(count - got, piece_end - piece_begin);
            std::memcpy(destination + got, piece.get() + piece_begin, take);
            piece_begin += take;
            got += take;
            continue;
        }
        std::uint64_t fetched = 0;
        if (count - got >= piece_capacity) {
            // As much as the buffer holds goes straight where it is wanted.
            if (!read_some(destination + got, count - got, fetched, error)) return false;
            if (fetched == 0) return true;
            got += fetched;
            continue;
        }
        if (!piece) piece.reset(new std::uint8_t[piece_capacity]);
        piece_begin = piece_end = 0;
        if (!read_some(piece.get(), piece_capacity, fetched, error)) return false;
        if (fetched == 0) return true;
        piece_end = fetched;
    }
    return true;
}

bool FileInputStream::read_some(std::uint8_t* destination, std::uint64_t capacity, std::uint64_t& got,
                                ErrorHandler& error) {
    got = 0;
    const int descriptor = ::fileno(file);
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, std::uint64_t{1} << 30));
    for (;;) {
        // The wait comes first: a FIFO that no writer has opened yet reads as its end, but polls
        // as not ready (until a writer has come and gone).
        pollfd entry{descriptor, POLLIN, 0};
        const int ready = ::poll(&entry, 1, wait_step_ms);
        if (ready > 0) {
            const ssize_t n = ::read(descriptor, destination, want);
            if (n >= 0) {
                got = static_cast<std::uint64_t>(n);
                return true;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
        } else if (ready < 0 && errno != EINTR) {
            break;
        }
        if (interrupt_requested_coarse()) {
            set_layout_error_at_byte(error, position, file_what(file_name), interrupted_message);
            return false;
        }
    }
    set_layout_error_at_byte(error, position, file_what(file_name), std::strerror(errno ? errno : EIO));
    return false;
}

bool FileInputStream::sniff_format(int& format, ErrorHandler& error) {
    static constexpr char oasis_magic[] = "%SEMI-OASIS\r\n";
    format = UnknownLayout;
    std::uint8_t head[13] = {};
    std::uint64_t n = 0;
    if (!peek(head, 13, n, error)) return false;
    if (n >= 2 && head[0] == 0x1f && head[1] == 0x8b) {
        set_layout_error_at_byte(error, position, "layout format", "gzip input is not supported yet");
        return false;
    }
    if (n >= 4 && head[0] == 0 && head[1] == 6 && head[2] == 0 && head[3] == 2) {
        format = GdsLayout;
        return true;
    }
    if (n == 0 || std::memcmp(head, oasis_magic, n) != 0) {
        set_layout_error_at_byte(error, position, "layout format", "unrecognized content signature");
        return false;
    }
    if (n < 13) {
        set_layout_error_at_byte(error, position, "layout format", "truncated OASIS magic");
        return false;
    }
    format = OasisLayout;
    return true;
}

bool OutputStream::write_bytes(const std::uint8_t* data, std::uint64_t count, ErrorHandler& error,
                               std::string_view what) {
    const std::uint64_t before = byte_count;
    if (write_raw(data, count, error)) {
        byte_count += count;
        return true;
    }
    if (error.level < ErrorHandler::error_level)
        set_layout_error_at_byte(error, before, what, "write failed");
    return false;
}

bool flush_output_stream(OutputStream& stream, ErrorHandler& error) { return stream.flush(error); }

FileOutputStream::FileOutputStream(const std::string& name, ErrorHandler& error) : file_name(name) {
    file = std::fopen(name.c_str(), "wb");
    if (!file) set_layout_error_at_byte(error, 0, file_what(file_name), std::strerror(errno));
    else std::setvbuf(file, nullptr, _IOFBF, 1 << 20);
}

FileOutputStream::FileOutputStream(int descriptor, const std::string& name, ErrorHandler& error) : file_name(name) {
    file = descriptor >= 0 ? ::fdopen(descriptor, "wb") : nullptr;
    if (!file) {
        set_layout_error_at_byte(error, 0, file_what(file_name), std::strerror(descriptor >= 0 ? errno : EBADF));
        if (descriptor >= 0) ::close(descriptor);
        return;
    }
    std::setvbuf(file, nullptr, _IOFBF, 1 << 20);
}

FileOutputStream::~FileOutputStream() {
    if (file) std::fclose(file);
}

bool FileOutputStream::write_raw(const std::uint8_t* data, std::uint64_t count, ErrorHandler& error) {
    if (!file) {
        set_layout_error_at_byte(error, byte_count, file_what(file_name), "file is not open");
        return false;
    }
    if (count == 0) return true;
    errno = 0;
    const std::size_t done = std::fwrite(data, 1, count, file);
    if (done == count) return true;
    // The position the file reached, not where this (possibly large) block began.
    set_layout_error_at_byte(error, byte_count + done, file_what(file_name), std::strerror(errno ? errno : EIO));
    return false;
}

bool FileOutputStream::flush(ErrorHandler& error) {
    if (!file) {
        set_layout_error_at_byte(error, byte_count, file_what(file_name), "file is not open");
        return false;
    }
    errno = 0;
    if (std::fflush(file) == 0) return true;
    set_layout_error_at_byte(error, byte_count, file_what(file_name),
                             std::strerror(errno ? errno : EIO));
    return false;
}

bool FileOutputStream::close(ErrorHandler& error) {
    if (!file) return true;
    errno = 0;
    std::string reason;
    bool ok = std::fflush(file) == 0;
    if (!ok) reason = std::strerror(errno ? errno : EIO);
    ok = ok && sync_descriptor(::fileno(file), reason);
    errno = 0;
    const int result = std::fclose(file);
    file = nullptr;
    if (ok && result != 0) {
        reason = std::strerror(errno ? errno : EIO);
        ok = false;
    }
    if (!ok) set_layout_error_at_byte(error, byte_count, file_what(file_name), reason);
    return ok;
}

bool write_replacing_layout_file(const std::string& file_name, ErrorHandler& error,
                                 const std::function<bool(FileOutputStream&)>& body) {
    ReplacingFile output;
    std::string reason;
    if (!output.open(file_name, reason)) {
        set_layout_error_at_byte(error, 0, file_what(file_name), reason);
        return false;
    }
    std::uint64_t written = 0;
    {
        FileOutputStream stream(output.release_descriptor(), file_name, error);
        if (!stream.file) return false;
        if (!body(stream) || !stream.flush(error) || !stream.close(error)) return false;
        written = stream.byte_count;
    }
    if (!output.commit(reason)) {
        set_layout_error_at_byte(error, written, file_what(file_name), reason);
        return false;
    }
    return true;
}

bool MemoryOutputStream::write_raw(const std::uint8_t* data, std::uint64_t count, ErrorHandler&) {
    if (count) bytes.insert(bytes.end(), data, data + count);
    return true;
}

bool MemoryOutputStream::flush(ErrorHandler&) { return true; }

}  // namespace zolt::layout

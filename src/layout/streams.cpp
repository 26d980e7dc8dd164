#include "layout/streams.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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

bool InputStream::read(std::uint8_t* destination, std::uint64_t count, std::uint64_t& got,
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
    std::uint64_t available = buffer.size() - buffer_offset;
    std::uint8_t scratch[4096] = {};
    while (available < count) {
        const std::uint64_t want = std::min<std::uint64_t>(count - available, sizeof scratch);
        std::uint64_t fetched = 0;
        if (!read_raw(scratch, want, fetched, error)) return false;
        if (fetched == 0) break;
        buffer.insert(buffer.end(), scratch, scratch + fetched);
        available += fetched;
    }
    got = std::min(count, available);
    if (got > 0) std::memcpy(destination, buffer.data() + buffer_offset, got);
    return true;
}

bool InputStream::read_exact(std::uint8_t* destination, std::uint64_t count, ErrorHandler& error,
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

}  // namespace

FileInputStream::FileInputStream(const std::string& name, ErrorHandler& error) : file_name(name) {
    file = std::fopen(name.c_str(), "rb");
    if (!file) {
        set_layout_error_at_byte(error, 0, file_what(file_name), std::strerror(errno));
        return;
    }
    // Records are small: a large stdio buffer keeps the system calls few.
    std::setvbuf(file, nullptr, _IOFBF, 1 << 20);
}

FileInputStream::~FileInputStream() {
    if (file) std::fclose(file);
}

bool FileInputStream::read_raw(std::uint8_t* destination, std::uint64_t count, std::uint64_t& got,
                               ErrorHandler& error) {
    got = 0;
    if (!file) {
        set_layout_error_at_byte(error, position, file_what(file_name), "file is not open");
        return false;
    }
    errno = 0;
    // The stream belongs to one reader on one thread: no stdio locking is needed.
    got = fread_unlocked(destination, 1, count, file);
    if (got == count || !std::ferror(file)) return true;
    set_layout_error_at_byte(error, position, file_what(file_name),
                             std::strerror(errno ? errno : EIO));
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

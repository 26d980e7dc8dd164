// The native object file stream: header, index tail, object records, close.
#include "store/qlf_stream.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "core/base/interrupt.h"

namespace zolt {

// Codec units of the static core library that nothing else references.
void qlf_link_properties_codec();
void qlf_link_structure_codecs();

namespace {

constexpr char qlf_magic[8] = {'Z', 'E', 'N', 'K', 'Q', 'L', 'F', '\0'};
constexpr std::size_t qlf_header_size = 26;
// Written objects whose index takes long enough to free to be worth a thread of its own.
constexpr std::size_t large_index = 1 << 14;
// Entries of a file's index between two questions whether to stop.
constexpr std::size_t asking_step = std::size_t{1} << 16;

// Sorts `items` into the one order of keys that all differ, as std::sort does, in runs and
// merges with a question between them whether to stop (when `asks`); false when told to.
template <class T, class Less>
bool sort_asking(std::vector<T>& items, Less less, bool asks) {
    const std::size_t n = items.size();
    const auto at = [&items](std::size_t i) { return items.begin() + static_cast<std::ptrdiff_t>(i); };
    for (std::size_t begin = 0; begin < n; begin += asking_step) {
        if (asks && interrupt_requested_coarse()) return false;
        std::sort(at(begin), at(std::min(n, begin + asking_step)), less);
    }
    for (std::size_t width = asking_step; width < n; width *= 2)
        for (std::size_t begin = 0; begin + width < n; begin += 2 * width) {
            if (asks && interrupt_requested_coarse()) return false;
            std::inplace_merge(at(begin), at(begin + width), at(std::min(n, begin + 2 * width)), less);
        }
    return true;
}

// The file write buffer is handed to the kernel in blocks of this size.
constexpr std::size_t qlf_flush_size = 1 << 20;

struct Codec {
    QlfBodyWriter writer = nullptr;
    QlfBodyReader reader = nullptr;
};

Codec* codec_table() {
    static Codec table[256];
    return table;
}

QlfConfigWriter config_writer = nullptr;
QlfLegacyOpener legacy_opener = nullptr;

std::uint64_t get_le64(const std::uint8_t* p) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
    return value;
}

void put_le64(char* p, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::string kind_name(const char* name) { return name ? name : "Object"; }

bool write_all(int fd, const char* data, std::size_t size) {
    while (size) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

QlfBodyRegistration::QlfBodyRegistration(std::uint8_t code, QlfBodyWriter writer, QlfBodyReader reader) {
    codec_table()[code] = {writer, reader};
}
QlfBodyWriter qlf_body_writer(std::uint8_t code) { return codec_table()[code].writer; }
QlfBodyReader qlf_body_reader(std::uint8_t code) { return codec_table()[code].reader; }
void set_qlf_config_writer(QlfConfigWriter writer) { config_writer = writer; }
void set_qlf_legacy_opener(QlfLegacyOpener opener) { legacy_opener = opener; }

// ---------------------------------------------------------------------------------------
// AbstractQlfStream

struct AbstractQlfStream::ReadSource {
    void* map = nullptr;
    std::size_t map_size = 0;
    std::shared_ptr<const std::string> bytes;
    ~ReadSource() {
        if (map) ::munmap(map, map_size);
    }
};

AbstractQlfStream::AbstractQlfStream() : BaseType(StoreType) {}
AbstractQlfStream::~AbstractQlfStream() = default;

std::string AbstractQlfStream::to_string(bool full) const { return BaseType::to_string(full); }

std::uint8_t AbstractQlfStream::peek_byte() {
    std::size_t position = reader_.position();
    std::uint8_t byte = qlf_read_byte(reader_);
    if (!reader_.failed()) reader_.seek(position);
    return byte;
}

bool AbstractQlfStream::enter_nesting(ErrorHandler& error) {
    if (nesting_ >= qlf_max_nesting) {
        error.error("Nesting too deep in qlf stream: corrupted or invalid file.");
        return false;
    }
    ++nesting_;
    return true;
}

bool AbstractQlfStream::map_file(const std::string& path, ErrorHandler& error) {
    // Non-blocking, so that a named pipe is refused instead of waiting for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat info;
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        if (fd >= 0) ::close(fd);
        error.error("Unable to open '" + path + "'.");
        return false;
    }
    auto source = std::make_shared<ReadSource>();
    std::size_t size = static_cast<std::size_t>(info.st_size);
    if (size > 0) {
        void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map == MAP_FAILED) {
            // Fall back to one read into memory (file systems without mapping support).
            auto bytes = std::make_shared<std::string>();
            try {
                bytes->resize(size);
            } catch (const std::bad_alloc&) {
                ::close(fd);
                error.error("Unable to open '" + path + "'.");
                return false;
            }
            std::size_t done = 0;
            while (done < size) {
                ssize_t n = ::pread(fd, bytes->data() + done, size - done, static_cast<off_t>(done));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            bytes->resize(done);
            source->bytes = bytes;
        } else {
            ::madvise(map, size, MADV_SEQUENTIAL);
            source->map = map;
            source->map_size = size;
        }
    }
    ::close(fd);
    source_ = source;
    if (source->map)
        reader_ = QlfReader(static_cast<const std::uint8_t*>(source->map), source->map_size);
    else if (source->bytes)
        reader_ = QlfReader(reinterpret_cast<const std::uint8_t*>(source->bytes->data()), source->bytes->size());
    else
        reader_ = QlfReader();
    return true;
}

void AbstractQlfStream::use_bytes(std::shared_ptr<const std::string> bytes) {
    auto source = std::make_shared<ReadSource>();
    source->bytes = std::move(bytes);
    source_ = source;
    reader_ = QlfReader(reinterpret_cast<const std::uint8_t*>(source->bytes->data()), source->bytes->size());
}

void AbstractQlfStream::release_source() {
    reader_ = QlfReader();
    reader_.fail();
    source_.reset();
}

// ---------------------------------------------------------------------------------------
// QlfStream: construction and header

void QlfStream::init_tables() {
    qlf_link_properties_codec();
    qlf_link_structure_codecs();
    std::memset(type_versions, 0, sizeof(type_versions));
    identifiers.clear();
    locations.clear();
    explicit_list.clear();
    config_text.clear();
    include_properties = true;
    include_config = true;
}

QlfStream::QlfStream(const std::string& path, std::int32_t open_mode, ErrorHandler& error) {
    mode = open_mode == qlf_write_mode ? qlf_write_mode : qlf_read_mode;
    init_tables();
    if (mode == qlf_write_mode) {
        // Written beside the destination (through links, to where they point) and renamed onto it
        // once complete and on the disk; an existing file keeps its permission bits.
        std::string reason;
        if (!output_.open(path, reason)) {
            write_failed_ = true;
            error.error("Unable to open '" + path + "'.");
            return;
        }
        fd_ = output_.descriptor();
    } else if (!map_file(path, error)) {
        reader_.fail();
        return;
    }
    process_header(error);
}

QlfStream::QlfStream(ErrorHandler& error) {
    mode = qlf_write_mode;
    memory_mode_ = true;
    init_tables();
    process_header(error);
}

QlfStream::QlfStream(std::shared_ptr<const std::string> data, ErrorHandler& error) {
    mode = qlf_read_mode;
    init_tables();
    use_bytes(data ? std::move(data) : std::make_shared<const std::string>());
    process_header(error);
}

QlfStream::~QlfStream() {
    ErrorHandler ignored;
    close(ignored);
}

void QlfStream::write_header() {
    std::string header(qlf_magic, 8);
    header.push_back(7);
    header.push_back(0);
    header.append(16, '\0');
    append(header);
}

void QlfStream::process_header(ErrorHandler& error) {
    std::memset(type_versions, 0, sizeof(type_versions));
    if (mode == qlf_write_mode) {
        write_header();
        if (write_failed_) error.error("Unable to write header to qlf stream.");
        return;
    }
    std::size_t length = reader_.size();
    if (length < qlf_header_size) {
        error.error("Invalid header size for qlf stream.");
        reader_.fail();
        return;
    }
    const std::uint8_t* header = reader_.data();
    version = static_cast<std::uint16_t>(header[8] | (header[9] << 8));
    std::uint64_t size = get_le64(header + 10);
    std::uint64_t index_offset = get_le64(header + 18);
    const char* refusal = nullptr;
    if (std::memcmp(header, qlf_magic, 8) != 0)
        refusal = "Invalid identifier in qlf stream header.";
    else if (version == 0)
        refusal = "This qlf file was created with a beta version of quarvane and it is not supported by this release.";
    else if (version <= 6)
        refusal = "This qlf file does not support this function.";
    else if (version > 7)
        refusal = "This qlf file was created with a more recent version of quarvane and cannot be loaded in this version.";
    else if (size != length)
        refusal = "Invalid qlf stream size.";
    if (refusal) {
        error.error(refusal);
        reader_.fail();
        return;
    }

    // The index tail. Every count is checked against the bytes left before anything grows.
    reader_.seek(index_offset < qlf_header_size ? length + 1 : index_offset);
    std::uint64_t properties_location = qlf_read_varint(reader_);
    std::uint8_t table_size = qlf_read_byte(reader_);
    if (!reader_.failed() && table_size > 35) {
        error.error("Invalid type version table size: corrupted or invalid file.");
        reader_.fail();
        return;
    }
    for (unsigned k = 1; k <= table_size && !reader_.failed(); ++k) type_versions[k] = qlf_read_byte(reader_);
    std::uint64_t count = qlf_read_varint(reader_);
    if (check_count(count, 2)) {
        locations.reserve(static_cast<std::size_t>(count));
        for (std::uint64_t i = 0; i < count && !reader_.failed(); ++i) {
            std::uint64_t location = qlf_read_varint(reader_);
            std::uint8_t code = qlf_read_byte(reader_);
            if (reader_.failed()) break;
            locations[location] = {nullptr, code};
        }
    }
    std::uint64_t explicit_count = qlf_read_varint(reader_);
    if (check_count(explicit_count, 2)) {
        explicit_list.reserve(static_cast<std::size_t>(explicit_count));
        for (std::uint64_t i = 0; i < explicit_count && !reader_.failed(); ++i) {
            Entry entry;
            entry.location = qlf_read_varint(reader_);
            entry.type_code = qlf_read_byte(reader_);
            if (!reader_.failed()) explicit_list.push_back(entry);
        }
    }
    if (!reader_.failed()) config_text = qlf_read_string(reader_);
    if (!reader_.failed()) {
        reader_.seek(qlf_header_size);
        properties = read_object<Properties>(properties_location, false, nullptr, error);
    }
    if (reader_.failed()) error.error("Unable to read header from qlf stream.");
}

std::string QlfStream::to_string(bool full) const {
    if (full) return std::string("QlfStream(..., '") + (mode == qlf_write_mode ? "w" : "r") + "')";
    return std::string("QlfStream in ") + (mode == qlf_write_mode ? "write" : "read") + " mode";
}

// ---------------------------------------------------------------------------------------
// Writing

void QlfStream::append(const std::string& bytes) {
    if (memory_mode_) {
        memory_.append(bytes);
        return;
    }
    if (fd_ < 0) {
        write_failed_ = true;
        return;
    }
    pending_.append(bytes);
    if (pending_.size() >= qlf_flush_size) flush_pending();
}

void QlfStream::flush_pending() {
    if (pending_.empty() || memory_mode_) return;
    if (fd_ < 0 || !write_all(fd_, pending_.data(), pending_.size())) write_failed_ = true;
    flushed_ += pending_.size();
    pending_.clear();
}

void QlfStream::write_object_header(std::string& out, const BaseType& object, std::uint8_t type_version,
                                    ErrorHandler& error) {
    if (object.type_code < type_code_count) type_versions[object.type_code] = type_version;
    write_qlf_byte(out, object.type_code);
    if (include_properties) write_qlf_varint(out, write_object(object.properties, false, error));
}

void QlfStream::write_object_header(std::string& out, const std::shared_ptr<BaseType>& object,
                                    std::uint8_t type_version, ErrorHandler& error) {
    write_object_header(out, *object, type_version, error);
}

std::uint64_t QlfStream::write_base_object(const std::shared_ptr<BaseType>& object, bool is_explicit,
                                           ErrorHandler& error) {
    if (!object) return 0;
    if (mode != qlf_write_mode || closed) {
        error.error("QlfStream must be opened in write mode.");
        return 0;
    }
    // A file being written stops at Ctrl-C; its objects' loops then unwind at once, as every
    // later question answers the same.
    if (!memory_mode_ && write_interrupted(error)) return 0;
    auto [found, inserted] = identifiers.try_emplace(object->uuid);
    if (!inserted) {
        Entry entry = found->second;
        if (is_explicit && entry.location != 0) {
            bool listed = false;
            for (const Entry& e : explicit_list) listed = listed || e.location == entry.location;
            if (!listed) explicit_list.push_back(entry);
        }
        return entry.location;
    }
    QlfBodyWriter writer = qlf_body_writer(object->type_code);
    if (!writer) {
        identifiers.erase(found);
        error.error(std::string("Objects of type '") + store_type_name(object->type_code) +
                    "' cannot be stored in a qlf file yet.");
        return 0;
    }
    std::string body;
    bool complete = false;
    unsigned generation = generation_;
    try {
        complete = writer(body, *this, object, error);
    } catch (const std::bad_alloc&) {
        error.error("Out of memory while writing qlf stream.");
    }
    if (!complete && generation == generation_) {
        // An unfinished body would corrupt the file: the object is left out; the children it
        // wrote first stay in the file as ordinary records.
        identifiers.erase(object->uuid);
        return 0;
    }
    // Code run by the body writer (Python values) may have closed the stream meanwhile.
    auto slot = identifiers.find(object->uuid);
    if (generation != generation_ || slot == identifiers.end()) {
        error.error("QlfStream closed while an object was being written.");
        return 0;
    }
    Entry entry{write_position(), object->type_code};
    slot->second = entry;
    append(body);
    if (is_explicit) explicit_list.push_back(entry);
    return entry.location;
}

void QlfStream::abandon(bool aside) {
    if (closed || closing_) return;
    if (mode == qlf_write_mode && !memory_mode_) {
        output_.abandon();
        fd_ = -1;
    }
    forget(aside);
}

void QlfStream::close(ErrorHandler& error) {
    if (closed || closing_) return;
    // An interrupted write is not finished: nothing more is written and nothing replaced.
    if (mode == qlf_write_mode && !memory_mode_ && write_interrupted(error)) {
        abandon();
        return;
    }
    closing_ = true;  // the configuration and the tail are still written through write_object
    if (mode == qlf_write_mode) {
        if (!failed()) {
            if (include_config) {
                config_text.clear();
                if (config_writer && !config_writer(config_text, *this, error)) write_failed_ = true;
            }
            std::uint64_t index_offset = 0;
            if (!write_failed_ && include_properties) {
                std::uint64_t properties_location = write_object(properties, false, error);
                index_offset = write_position();
                std::string tail;
                write_qlf_varint(tail, properties_location);
                write_qlf_byte(tail, 35);
                for (unsigned k = 1; k <= 35; ++k) write_qlf_byte(tail, type_versions[k]);
                // The index of millions of objects takes a second to sort and write: a file
                // being written asks all along whether to stop.
                const bool asks = !memory_mode_;
                std::vector<std::pair<Uuid, Entry>> ordered;
                ordered.reserve(identifiers.size());
                for (const auto& item : identifiers) {
                    if (asks && (ordered.size() & (asking_step - 1)) == 0 && interrupt_requested_coarse()) break;
                    ordered.push_back(item);
                }
                if (ordered.size() != identifiers.size() ||
                    !sort_asking(ordered, [](const auto& a, const auto& b) { return a.first < b.first; }, asks))
                    write_failed_ = true;
                write_qlf_varint(tail, ordered.size());
                for (std::size_t i = 0; i < ordered.size() && !write_failed_; ++i) {
                    if (asks && (i & (asking_step - 1)) == 0 && interrupt_requested_coarse()) write_failed_ = true;
                    write_qlf_varint(tail, ordered[i].second.location);
                    write_qlf_byte(tail, ordered[i].second.type_code);
                }
                write_qlf_varint(tail, explicit_list.size());
                for (const Entry& entry : explicit_list) {
                    write_qlf_varint(tail, entry.location);
                    write_qlf_byte(tail, entry.type_code);
                }
                append(tail);
            }
            if (!write_failed_ && include_config) {
                std::string text;
                write_qlf_string(text, config_text);
                append(text);
            }
            std::uint64_t size = write_position();
            char fields[16];
            put_le64(fields, size);
            put_le64(fields + 8, index_offset);
            if (memory_mode_) {
                if (memory_.size() >= qlf_header_size) std::memcpy(memory_.data() + 10, fields, 16);
            } else {
                flush_pending();
                if (fd_ < 0 || ::pwrite(fd_, fields, 16, 10) != 16) write_failed_ = true;
            }
        }
        if (!memory_mode_) {
            std::string reason;
            if (!write_failed_ && !output_.commit(reason)) write_failed_ = true;
            if (write_failed_) output_.abandon();
            fd_ = -1;
        }
        if (write_failed_ && (memory_mode_ || !write_interrupted(error))) error.error("File I/O error.");
    }
    forget();
}

void QlfStream::forget(bool aside) {
    ++generation_;
    // The index of a large file is freed aside: an interrupted write ends at once.
    if (aside && identifiers.size() > large_index) release_aside(std::move(identifiers));
    identifiers.clear();
    locations.clear();
    explicit_list.clear();
    pending_.clear();
    pending_.shrink_to_fit();
    release_source();
    closed = true;
}

std::string serialize_object_to_bytes(const std::shared_ptr<BaseType>& object, bool include_properties,
                                      bool include_config, ErrorHandler& error) {
    QlfStream stream(error);
    stream.include_properties = include_properties;
    stream.include_config = include_config;
    stream.write_object(object, false, error);
    stream.close(error);
    return stream.bytes();
}

// ---------------------------------------------------------------------------------------
// Reading

std::size_t QlfStream::LocationHash::operator()(std::uint64_t location) const noexcept {
    static const std::uint64_t key = [] {
        std::random_device random;
        return (static_cast<std::uint64_t>(random()) << 32) ^ random();
    }();
    // splitmix64 finaliser over the keyed value
    std::uint64_t z = location ^ key;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return static_cast<std::size_t>(z ^ (z >> 31));
}

bool QlfStream::check_count(std::uint64_t count, std::uint64_t min_bytes) {
    if (reader_.failed()) return false;
    std::uint64_t left = reader_.remaining();
    if (min_bytes == 0) min_bytes = 1;
    if (count > left / min_bytes) {
        reader_.fail();
        return false;
    }
    return true;
}

std::uint8_t QlfStream::indexed_type(std::uint64_t location) const {
    auto found = locations.find(location);
    return found == locations.end() ? 0 : found->second.type_code;
}

void QlfStream::unexpected_type(std::uint64_t location, const char* name, std::uint8_t expected,
                                std::uint8_t found, ErrorHandler& error) {
    if (expected == qlf_any_structure) {
        error.error(std::string("Expected structure type, found '") + store_type_name(found) + "'.");
    } else if (expected == qlf_any_structure3d) {
        error.error(std::string("Expected 3D structure type, found '") + store_type_name(found) + "'.");
    } else if (expected == qlf_any_port3d) {
        refuse_type(GaussianPortType, qlf_body_version(GaussianPortType), found, error);
    } else if (expected != 0) {
        refuse_type(expected, qlf_body_version(expected), found, error);
    } else {
        error.error(kind_name(name) + " at 0x" + qlf_hex(location) + " has unexpected type '" +
                    store_type_name(found) + "'. Invalid file.");
    }
}

void QlfStream::refuse_type(std::uint8_t expected_code, std::uint8_t reader_version, std::uint8_t found,
                            ErrorHandler& error) const {
    std::uint8_t found_version = found < type_code_count ? type_versions[found] : 0;
    error.error(std::string("Expected type '") + store_type_name(expected_code) + " <= " +
                std::to_string(reader_version) + "' , found '" + store_type_name(found) + " == " +
                std::to_string(found_version) + "'.");
}

bool QlfStream::read_object_header(std::uint8_t expected_code, std::uint8_t reader_version,
                                   std::shared_ptr<Properties>& properties_out, ErrorHandler& error) {
    std::uint8_t found = qlf_read_byte(reader_);
    if (reader_.failed()) return false;
    std::uint8_t found_version = found < type_code_count ? type_versions[found] : 0;
    if (found == expected_code && found_version <= reader_version) {
        std::uint64_t location = qlf_read_varint(reader_);
        if (reader_.failed()) return false;
        properties_out = read_object<Properties>(location, false, nullptr, error);
        if (location != 0 && !properties_out) return false;
        // An empty bag is read back as no bag at all.
        if (properties_out && properties_out->data.empty()) properties_out.reset();
        return true;
    }
    refuse_type(expected_code, reader_version, found, error);
    return false;
}

std::shared_ptr<BaseType> QlfStream::read_base_object(std::uint64_t location, bool required, const char* name,
                                                      ErrorHandler& error, std::uint8_t expected) {
    if (location == 0) {
        if (required) error.error(kind_name(name) + " required, but no location provided. Invalid qlf file.");
        return nullptr;
    }
    auto found = locations.find(location);
    if (found == locations.end()) {
        error.error(kind_name(name) + " not found in data: unknown location 0x" + qlf_hex(location));
        return nullptr;
    }
    if (found->second.object) return found->second.object;
    if (found->second.type_code == 0) {
        error.error(kind_name(name) + " at 0x" + qlf_hex(location) + " is self-referencing. Invalid file.");
        return nullptr;
    }
    if (reader_.failed()) {
        error.error("Unable to read " + kind_name(name) + " at 0x" + qlf_hex(location) +
                    ": truncated or corrupted qlf stream.");
        return nullptr;
    }
    found->second.type_code = 0;
    std::size_t saved = reader_.position();
    reader_.seek(location);
    // The record's own type byte chooses the body reader; read_object<T> checks the class.
    std::uint8_t code = peek_byte();
    QlfBodyReader reader = reader_.failed() ? nullptr : qlf_body_reader(code);
    std::shared_ptr<BaseType> object;
    bool accepted = qlf_record_accepts(expected, code);
    if (reader_.failed()) {
        // reported below
    } else if (!accepted) {
        // Refused before its body is decoded, as the expected type's header check would.
        unexpected_type(location, name, expected, code, error);
    } else if (!reader) {
        error.error(kind_name(name) + " at 0x" + qlf_hex(location) + " has unsupported type '" +
                    store_type_name(code) + "'. Invalid file.");
    } else if (!enter_nesting(error)) {
        // reported by enter_nesting
    } else {
        unsigned generation = generation_;
        try {
            object = reader(*this, error);
        } catch (const std::bad_alloc&) {
            object.reset();
            error.error("Out of memory while reading qlf stream.");
        } catch (const std::length_error&) {
            object.reset();
            error.error("Invalid length while reading qlf stream: corrupted or invalid file.");
        }
        leave_nesting();
        if (generation != generation_) {
            error.error("QlfStream closed while an object was being read.");
            return nullptr;
        }
    }
    if (reader_.failed()) {
        object.reset();
        error.error("Unable to read " + kind_name(name) + " at 0x" + qlf_hex(location) +
                    ": truncated or corrupted qlf stream.");
    } else {
        reader_.seek(saved);
    }
    if (!object) return nullptr;
    // The map may have grown while children were read: look the entry up again.
    Loaded& entry = locations[location];
    entry.object = object;
    entry.type_code = object->type_code;
    return object;
}

std::vector<std::shared_ptr<BaseType>> QlfStream::load_objects(std::uint8_t type_code, bool only_explicit,
                                                               const char* name, ErrorHandler& error) {
    std::vector<std::uint64_t> wanted;
    if (only_explicit) {
        for (const Entry& entry : explicit_list)
            if (entry.type_code == type_code) wanted.push_back(entry.location);
    } else {
        for (const auto& [location, loaded] : locations)
            if (loaded.type_code == type_code) wanted.push_back(location);
    }
    std::vector<std::shared_ptr<BaseType>> result;
    result.reserve(wanted.size());
    for (std::uint64_t location : wanted) {
        auto object = read_base_object(location, true, name, error);
        if (!object || object->type_code != type_code) return {};
        result.push_back(std::move(object));
    }
    return result;
}

std::vector<std::shared_ptr<BaseType>> QlfStream::load_components(bool only_explicit, ErrorHandler& error) {
    return load_objects(ComponentType, only_explicit, "Component", error);
}

std::vector<std::shared_ptr<BaseType>> QlfStream::load_technologies(bool only_explicit, ErrorHandler& error) {
    return load_objects(TechnologyType, only_explicit, "Technology", error);
}

std::shared_ptr<AbstractQlfStream> open_qlf_stream(const std::string& path, ErrorHandler& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error.error("Unable to open '" + path + "'.");
        return nullptr;
    }
    std::uint8_t probe[10] = {};
    ssize_t n = ::pread(fd, probe, sizeof(probe), 0);
    ::close(fd);
    unsigned file_version = n == 10 ? static_cast<unsigned>(probe[8] | (probe[9] << 8)) : 7;
    if (file_version >= 1 && file_version <= 6 && legacy_opener) return legacy_opener(path, error);
    return std::make_shared<QlfStream>(path, qlf_read_mode, error);
}

}  // namespace zolt

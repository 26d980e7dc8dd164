#include "store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <sstream>

#include "core/base/interrupt.h"
#include "core/base/properties.h"
#include "core/base/replacing_file.h"
#include "store/json_bytes.h"
#include "store/store_config.h"
#include "store/store_scan.h"

namespace zolt {

namespace {

std::array<JsonCodec, 256>& codec_table() {
    // Function-local so registrations from static objects of any unit find it constructed.
    static std::array<JsonCodec, 256> table;
    return table;
}

std::string type_name_text(unsigned code) { return store_type_name(code); }

// The store's own bag is written with the properties codec.
nlohmann::json store_properties_json(const Store& store) {
    return store.properties ? properties_to_json(store.properties) : nlohmann::json();
}

// Counts the nesting of add and load operations, so a hostile document (a component placing
// a component placing ...) cannot exhaust the stack.
class DepthGuard {
public:
    explicit DepthGuard(Store& store) : store_(store) { ++store_.object_depth; }
    ~DepthGuard() { --store_.object_depth; }
    bool too_deep() const { return store_.object_depth > store_max_object_depth; }

private:
    Store& store_;
};

bool codes_match(std::uint8_t found, std::uint8_t wanted) {
    if (found == wanted) return true;
    auto is_port3d = [](std::uint8_t c) { return c == FiberPortType || c == GaussianPortType; };
    return is_port3d(found) && is_port3d(wanted);
}

// The whole remaining content of a stream, in one read when its size is known.
std::string read_all(std::iostream& in) {
    std::string bytes;
    std::streampos start = in.tellg();
    if (start != std::streampos(-1) && in.seekg(0, std::ios::end)) {
        std::streamoff size = in.tellg() - start;
        in.seekg(start);
        if (size > 0) {
            bytes.resize(static_cast<std::size_t>(size));
            in.read(bytes.data(), size);
            bytes.resize(static_cast<std::size_t>(in.gcount()));
        }
        return bytes;
    }
    in.clear();
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return bytes;
}

}  // namespace

// ---- Codec table ---------------------------------------------------------------------------

const JsonCodec* json_codec(std::uint8_t code) {
    const JsonCodec& codec = codec_table()[code];
    return codec.writer || codec.reader ? &codec : nullptr;
}

void register_json_codec(std::uint8_t code, JsonWriterFunction writer, JsonReaderFunction reader) {
    JsonCodec& codec = codec_table()[code];
    codec.writer = std::move(writer);
    codec.reader = std::move(reader);
}

// ---- The document -----------------------------------------------------------------------

namespace {

// A buffered output stream over a descriptor it owns, so that the file written is the one that
// was created, not whatever its name designates by the time it is opened.
class DescriptorStream : public std::iostream {
public:
    explicit DescriptorStream(int fd)
        : std::iostream(nullptr), buffer_(fd, std::ios::out | std::ios::binary, 1 << 16) {
        rdbuf(&buffer_);
    }

private:
    __gnu_cxx::stdio_filebuf<char> buffer_;
};

// Objects in a document whose freeing takes long enough to be worth a thread of its own.
constexpr std::size_t large_document = 1 << 14;
// The same for the size of its text: a few entries may hold millions of values.
constexpr std::size_t large_document_bytes = std::size_t{1} << 20;

// Thrown out of the serialiser once the work is asked to stop.
struct SerialisingInterrupted {};

// The serialiser's output in memory, asking every so many bytes whether to stop: a document of
// some hundred megabytes takes seconds to serialise.
template <class Bytes>
class AskingOutput : public nlohmann::detail::output_adapter_protocol<typename Bytes::value_type> {
public:
    using Char = typename Bytes::value_type;
    explicit AskingOutput(Bytes& bytes) : bytes_(bytes) {}
    void write_character(Char c) override {
        bytes_.push_back(c);
        if (++unasked_ >= ask_every) ask();
    }
    void write_characters(const Char* s, std::size_t length) override {
        bytes_.insert(bytes_.end(), s, s + length);
        unasked_ += length;
        if (unasked_ >= ask_every) ask();
    }

private:
    static constexpr std::size_t ask_every = std::size_t{1} << 16;
    void ask() {
        unasked_ = 0;
        if (interrupt_requested_coarse()) throw SerialisingInterrupted{};
    }
    Bytes& bytes_;
    std::size_t unasked_ = 0;
};

// What `dump(-1, ' ', false, ignore)` (or, strict, `strict`) and `to_msgpack` give, made through
// an asking output.
std::string json_text(const nlohmann::json& document, bool strict) {
    std::string text;
    nlohmann::detail::serializer<nlohmann::json> serializer(
        std::make_shared<AskingOutput<std::string>>(text), ' ',
        strict ? nlohmann::json::error_handler_t::strict : nlohmann::json::error_handler_t::ignore);
    serializer.dump(document, false, false, 0);
    return text;
}

std::vector<std::uint8_t> msgpack_bytes(const nlohmann::json& document) {
    std::vector<std::uint8_t> bytes;
    nlohmann::detail::binary_writer<nlohmann::json, std::uint8_t>(
        std::make_shared<AskingOutput<std::vector<std::uint8_t>>>(bytes))
        .write_msgpack(document);
    return bytes;
}

// Writes `size` bytes to `stream` in large steps, asking between them whether to stop.
bool write_asking(std::iostream& stream, const char* data, std::size_t size) {
    constexpr std::size_t step = std::size_t{4} << 20;
    for (std::size_t done = 0; done < size; done += step) {
        if (interrupt_requested_coarse()) return false;
        stream.write(data + done, static_cast<std::streamsize>(std::min(step, size - done)));
    }
    return true;
}

}  // namespace

Store::Store(const std::string& path, int mode_, bool use_json_, ErrorHandler& error)
    : BaseType(StoreType), mode(mode_), use_json(use_json_) {
    if (mode == store_write_mode) {
        // The document goes to a temporary file beside `path` (through links, to where they
        // point) and replaces it only when it is complete and on the disk; an existing file keeps
        // its mode, a new one gets the usual mode under the process's umask. A device is
        // written in place.
        std::string reason;
        if (output_.open(path, reason)) {
            output_fd_ = output_.release_descriptor();
            stream = std::make_shared<DescriptorStream>(output_fd_);
        }
    } else {
        // Only regular files: a device or pipe could feed the reader without end.
        struct stat status;
        if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
            error.error("Unable to open '" + path + "': not a regular file.");
            return;
        }
        auto file = std::make_shared<std::fstream>(path, std::ios::in | std::ios::binary);
        if (file->good()) stream = std::move(file);
    }
    if (!stream) {
        discard_temporary();
        error.error("Unable to open '" + path + "'.");
        return;
    }
    if (mode == store_read_mode) read(error);
}

Store::Store(std::shared_ptr<std::iostream> stream_, int mode_, bool use_json_, ErrorHandler& error)
    : BaseType(StoreType), stream(std::move(stream_)), mode(mode_), use_json(use_json_) {
    if (mode == store_read_mode) read(error);
}

Store::~Store() {
    ErrorHandler ignored;
    write(ignored);
    discard_temporary();
}

void Store::discard_temporary() {
    stream.reset();
    output_fd_ = -1;
    output_.abandon();
}

void Store::abandon() {
    closed = true;
    stream.reset();
    discard_temporary();
    // The cache may hold Python values and is freed here; before a large document is handed to
    // a thread of its own, as frees on two threads at once wait for each other. That thread lets
    // an interrupted export end at once.
    StoreCache().swap(cache);
    std::vector<std::pair<std::string, std::uint8_t>>().swap(top_content);
    // Aside whatever its count of entries: one entry may hold a component of a million shapes.
    if (!data.empty()) release_aside(std::move(data));
    data.clear();
}

void Store::read(ErrorHandler& error) {
    if (mode != store_read_mode) return;
    try {
        if (!stream) return;
        std::string bytes = read_all(*stream);
        stream.reset();

        nlohmann::json document;
        std::string problem;
        if (use_json) {
            // Stream-extraction semantics: the first complete value is the document and
            // whatever follows it is not read.
            std::size_t end = bytes.size();
            if (!scan_json_text(bytes, store_max_json_depth, end, problem)) {
                error.error(problem);
                return;
            }
            // Bytes of names that are not UTF-8 come as lone surrogate escapes, which the parser
            // refuses: they are marked for it, and the marks turned back into the bytes.
            std::string marked, mark;
            if (json_text_marking_bytes(std::string_view(bytes.data(), end), marked, mark)) {
                bytes.clear();
                bytes.shrink_to_fit();
                document = nlohmann::json::parse(marked.data(), marked.data() + marked.size(), nullptr, true, false);
                json_restore_bytes(document, mark);
            } else {
                document = nlohmann::json::parse(bytes.data(), bytes.data() + end, nullptr, true, false);
            }
        } else {
            if (!scan_msgpack(bytes, store_max_json_depth, problem)) {
                error.error(problem);
                return;
            }
            document = nlohmann::json::from_msgpack(bytes, true, true);
        }
        bytes.clear();
        bytes.shrink_to_fit();

        std::uint8_t code = json_type_code(document.at("type"));
        if (code != StoreType) {
            error.error("Expected type 'QuarvaneStore', found '" + type_name_text(code) + "'.");
            return;
        }

        nlohmann::json& stored = document.at("data");
        if (!stored.is_null()) {
            for (auto item = stored.begin(); item != stored.end(); ++item)
                data[item.key()] = std::move(item.value());
        }

        const nlohmann::json& top = document.at("top_content");
        if (!top.is_null()) {
            for (const nlohmann::json& pair : top) {
                if (!pair.is_array()) throw StoreFormatError("Top-level content entries must be arrays.");
                top_content.emplace_back(pair.at(0).get<std::string>(), json_type_code(pair.at(1)));
            }
        }

        config_record = std::move(document.at("config"));

        const nlohmann::json& bag = document.at("properties");
        if (!bag.is_null()) {
            auto read_bag = properties_from_json(*this, bag, error);
            if (read_bag) properties = std::move(read_bag);
        }
    } catch (const std::exception& e) {
        error.error(e.what());
    }
}

void Store::write(ErrorHandler& error, StoreCache* destination, const std::function<bool(const StoreCache&)>& before_commit) {
    if (closed) return;
    closed = true;
    // Outside the work, so that an interrupted write hands it to be freed aside.
    nlohmann::json document;
    try {
        if (mode == store_write_mode && stream && stream->good()) {
            // A record whose objects failed (a medium whose own serialisation was interrupted)
            // leaves the previous file as it was, whatever the writer answered.
            if (!store_config_writer()(config_record, *this, error) || error.failed()) {
                abandon();
                return;
            }

            document = nlohmann::json::object();
            document["type"] = static_cast<int>(StoreType);
            document["type_version"] = "0.0";
            document["config"] = config_record;
            document["properties"] = store_properties_json(*this);
            nlohmann::json& stored = document["data"] = nlohmann::json::object();
            for (auto& [id, value] : data) {
                if (interrupt_requested()) throw SerialisingInterrupted{};
                stored[id] = std::move(value);
            }
            nlohmann::json& top = document["top_content"] = nlohmann::json::array();
            for (const auto& [id, code] : top_content) {
                if (interrupt_requested()) throw SerialisingInterrupted{};
                top.push_back(nlohmann::json::array({id, code}));
            }

            bool written;
            std::size_t size;
            if (use_json) {
                const std::string text = json_text_keeping_bytes(document, json_text, [] {
                    if (interrupt_requested()) throw SerialisingInterrupted{};
                });
                size = text.size();
                written = write_asking(*stream, text.data(), text.size());
            } else {
                const std::vector<std::uint8_t> bytes = msgpack_bytes(document);
                size = bytes.size();
                written = write_asking(*stream, reinterpret_cast<const char*>(bytes.data()), bytes.size());
            }
            if (!written) throw SerialisingInterrupted{};
            stream->flush();
            bool failed = !stream->good();
            std::string reason;
            const bool to_file = output_fd_ >= 0;
            if (to_file) {
                failed = failed || !sync_descriptor(output_fd_, reason);
                stream.reset();  // closes the descriptor
                output_fd_ = -1;
            }
            const bool stopped = !failed && before_commit && !before_commit(cache);
            // The caller has what it needs of the objects: the rest goes before the file is put
            // in place, a large document aside, so that the call ends as soon as it is.
            if (destination && destination != &cache) *destination = std::move(cache);
            StoreCache().swap(cache);
            if (data.size() > large_document || size > large_document_bytes)
                release_aside(std::make_pair(std::move(document), std::move(data)));
            if (to_file && !failed && !stopped) failed = !output_.commit(reason);
            stream.reset();
            if (failed && !write_interrupted(error)) error.error("File I/O error.");
            if (failed || stopped) discard_temporary();
        }
        stream.reset();
        discard_temporary();
        data.clear();
        cache.clear();
        top_content.clear();
    } catch (const SerialisingInterrupted&) {
        abandon();
        if (document.is_object()) release_aside(std::move(document));
        if (!error.failed()) error.error(interrupted_message);
    } catch (const std::exception& e) {
        stream.reset();
        discard_temporary();
        error.error(e.what());
    }
}

// ---- Storing and loading by identifier ---------------------------------------------------

std::string store_add_object(Store& store, const std::shared_ptr<BaseType>& object, bool top, ErrorHandler& error) {
    if (!object) return {};
    // Once something failed (Python code a value ran raised, Ctrl-C among others) nothing more
    // is formatted: the document is not written, and no more Python code runs over the error.
    if (error.failed() || write_interrupted(error)) return {};
    std::string id;
    try {
        id = object->id();
        if (top) store.top_content.emplace_back(id, object->type_code);
        if (store.data.count(id)) return id;
        store.data[id] = nullptr;

        DepthGuard guard(store);
        if (guard.too_deep()) {
            error.error("Objects nested too deeply to be stored.");
            return id;
        }
        const JsonCodec* codec = json_codec(object->type_code);
        if (!codec || !codec->writer) {
            error.error("Objects of type '" + type_name_text(object->type_code) + "' cannot be stored.");
            return id;
        }
        nlohmann::json value = codec->writer(store, object, error);
        store.data[id] = std::move(value);
        store.cache[id] = object;
    } catch (const std::exception& e) {
        error.error(e.what());
    }
    return id;
}

std::shared_ptr<BaseType> store_load_object(Store& store, std::uint8_t code, const std::string& id, bool required,
                                            const char* kind, ErrorHandler& error) {
    std::string name = kind ? kind : "Object";
    if (id.empty()) {
        if (required) error.error(name + " required, but missing in stored data.");
        return {};
    }
    try {
        auto entry = store.data.find(id);
        if (entry == store.data.end()) {
            error.error(name + " not found in data: " + id);
            return {};
        }
        auto cached = store.cache.find(id);
        if (cached != store.cache.end()) {
            const auto& object = cached->second;
            return object && codes_match(object->type_code, code) ? object : nullptr;
        }
        store.cache[id] = nullptr;

        DepthGuard guard(store);
        if (guard.too_deep()) {
            error.error("Stored objects nested too deeply: " + id);
            return {};
        }
        const JsonCodec* codec = json_codec(code);
        if (!codec || !codec->reader) {
            error.error("Objects of type '" + type_name_text(code) + "' cannot be loaded.");
            return {};
        }
        // `data` does not change while a document is read, so the entry stays valid.
        std::shared_ptr<BaseType> object = codec->reader(store, entry->second, error);
        if (object) store.cache[id] = object;
        return object;
    } catch (const std::exception& e) {
        error.error(e.what());
        return {};
    }
}

std::vector<std::shared_ptr<BaseType>> store_load_any(Store& store, ErrorHandler& error) {
    std::vector<std::shared_ptr<BaseType>> loaded;
    try {
        for (const auto& [id, code] : store.top_content) {
            if (code < PropertiesType || code >= type_code_count) continue;
            auto object = store_load_object(store, code, id, true, store_type_name(code), error);
            if (error.failed()) return {};
            if (object) loaded.push_back(std::move(object));
        }
    } catch (const std::exception& e) {
        error.error(e.what());
    }
    return loaded;
}

std::uint8_t store_find(Store& store, const std::string& id, ErrorHandler& error) {
    auto entry = store.data.find(id);
    if (entry == store.data.end()) return 0;
    try {
        return json_type_code(entry->second.at("type"));
    } catch (const std::exception& e) {
        error.error(e.what());
        return 0;
    }
}

// ---- Helpers for the codecs ----------------------------------------------------------

std::uint8_t json_type_code(const nlohmann::json& value) {
    if (value.is_number_unsigned()) return static_cast<std::uint8_t>(value.get<std::uint64_t>());
    if (value.is_number_integer()) return static_cast<std::uint8_t>(value.get<std::int64_t>());
    if (value.is_number_float()) {
        double real = value.get<double>();
        if (!(real > -2147483649.0 && real < 2147483648.0)) throw StoreFormatError("Type code out of range.");
        return static_cast<std::uint8_t>(static_cast<std::int32_t>(real));
    }
    throw StoreFormatError(std::string("type must be number, but is ") + value.type_name());
}

bool json_check_type(const nlohmann::json& value, std::uint8_t expected, ErrorHandler& error) {
    std::uint8_t code = json_type_code(value.at("type"));
    if (code == expected) return true;
    error.error("Expected type '" + type_name_text(expected) + "', found '" + type_name_text(code) + "'.");
    return false;
}

nlohmann::json json_properties(const BaseType& object) {
    return object.properties ? properties_to_json(object.properties) : nlohmann::json();
}

nlohmann::json json_object_header(const BaseType& object) {
    nlohmann::json value = nlohmann::json::object();
    value["type"] = static_cast<int>(object.type_code);
    value["type_version"] = "0.0";
    value["properties"] = json_properties(object);
    return value;
}

bool json_read_properties(Store& store, const nlohmann::json& value, BaseType& object, ErrorHandler& error) {
    const nlohmann::json& bag = value.at("properties");
    if (bag.is_null()) return true;
    auto read = properties_from_json(store, bag, error);
    if (!read) return false;
    object.properties = std::move(read);
    return true;
}

namespace {

template <class Int>
Int json_get_integer(const nlohmann::json& value, const char* field) {
    if (value.is_number_unsigned()) {
        std::uint64_t raw = value.get<std::uint64_t>();
        if (raw > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
            throw StoreFormatError(std::string("Integer out of range for a ") + field + " field.");
        return static_cast<Int>(raw);
    }
    if (value.is_number_integer()) {
        std::int64_t raw = value.get<std::int64_t>();
        if constexpr (std::numeric_limits<Int>::is_signed) {
            if (raw < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
                raw > static_cast<std::int64_t>(std::numeric_limits<Int>::max()))
                throw StoreFormatError(std::string("Integer out of range for a ") + field + " field.");
        } else {
            if (raw < 0 || static_cast<std::uint64_t>(raw) > std::numeric_limits<Int>::max())
                throw StoreFormatError(std::string("Integer out of range for a ") + field + " field.");
        }
        return static_cast<Int>(raw);
    }
    if (value.is_number_float()) {
        double real = std::trunc(value.get<double>());
        // Both bounds are exact powers of two (or zero), so the comparisons are exact.
        double low = static_cast<double>(std::numeric_limits<Int>::min());
        double high = std::ldexp(1.0, std::numeric_limits<Int>::digits);
        if (!(real >= low && real < high))
            throw StoreFormatError(std::string("Real value does not fit a ") + field + " field.");
        return static_cast<Int>(real);
    }
    // Booleans convert as the JSON library converts them; other kinds raise its type error.
    return value.get<Int>();
}

}  // namespace

std::int64_t json_get_int64(const nlohmann::json& value) { return json_get_integer<std::int64_t>(value, "64-bit integer"); }
std::int32_t json_get_int32(const nlohmann::json& value) { return json_get_integer<std::int32_t>(value, "32-bit integer"); }
std::uint32_t json_get_uint32(const nlohmann::json& value) {
    return json_get_integer<std::uint32_t>(value, "32-bit unsigned integer");
}

double json_get_double(const nlohmann::json& value) {
    if (!value.is_number()) throw StoreFormatError(std::string("type must be number, but is ") + value.type_name());
    return value.get<double>();
}

bool json_get_bool(const nlohmann::json& value) {
    if (value.is_number_integer()) {
        if (value.is_number_unsigned()) {
            std::uint64_t raw = value.get<std::uint64_t>();
            if (raw <= 1) return raw == 1;
        } else {
            std::int64_t raw = value.get<std::int64_t>();
            if (raw == 0 || raw == 1) return raw == 1;
        }
    }
    throw StoreFormatError("Expected integer 0 or 1.");
}

}  // namespace zolt

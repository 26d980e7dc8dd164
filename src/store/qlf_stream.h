#pragma once
// The native object file, format version 7.
//
// File layout: a 26-byte header ("ZENKQLF\0", version u16, size u64, index offset u64,
// all little-endian), the object records (each object once, children first), and an index
// tail (file properties location, type-version table, object list, explicit list, config
// text). A location is the absolute byte offset of a record; 0 means "no object".
//
// How a type joins the file (no edit of this unit is ever needed):
//
//   // in the type's own unit, e.g. src/store/structure_qlf.cpp
//   static bool write_circle_body(std::string& out, QlfStream& file,
//                                 const std::shared_ptr<BaseType>& object, ErrorHandler& error) {
//       auto circle = std::static_pointer_cast<Circle>(object);
//       file.write_object_header(out, object, 0, error);   // type byte + properties location
//       write_qlf_signed_varint(out, circle->center.x);    // ... fields ...
//       write_qlf_varint(out, file.write_object(circle->child, false, error));  // children
//       return true;
//   }
//   static std::shared_ptr<BaseType> read_circle_body(QlfStream& file, ErrorHandler& error) {
//       std::shared_ptr<Properties> properties;
//       if (!file.read_object_header(CircleType, 0, properties, error)) return nullptr;
//       ... fields: qlf_read_signed_varint(file) ...; counts: file.check_count(n, 2) ...
//       auto child = file.read_object<Thing>(qlf_read_varint(file), false, "Thing", error);
//       if (file.failed()) return nullptr;                 // the loader reports truncation
//       ... build, attach `properties`, return ...
//   }
//   static QlfBodyRegistration registration(CircleType, write_circle_body, read_circle_body);
//
// zolt_core is a static library: a unit whose only content is a registration is dropped by
// the linker unless something references it. Put the registration in a unit that is linked
// anyway (the type's own .cpp), or reference a function of the codec unit from one.
//
// Writers append to a std::string body buffer. Readers read at the stream's cursor: every
// primitive read past the end leaves the stream failed (sticky) and yields 0 or "". Body
// readers never allocate from a count before `check_count` accepted it against the bytes
// left, and they return empty as soon as they see `file.failed()`. Nesting of objects and of
// values is bounded by `enter_nesting`/`leave_nesting` (read_object does it for objects).
//
// Body versions: 1 for Properties and Model, 2 for Interpolator, 0 for every other type.
// Records are dispatched by their own type byte, so write_object<Structure> and
// read_object<Structure> need nothing more (see store/structure_qlf.h for inline bodies).
// A typed read refuses a record of another type before decoding it, with the header
// check's message; the type it expects comes from QlfRecordCode<T> below.
// Python values embedded in a body: python/python_value_qlf.h.
//
// Everything here reports through ErrorHandler (first error wins) and never throws.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/base_type.h"
#include "core/base/error_handler.h"
#include "core/base/properties.h"
#include "core/base/replacing_file.h"

namespace zolt {

// Body-format version that the readers of this build accept for each type code (the same
// constant their writers pass to the object header).
constexpr std::uint8_t qlf_body_version(std::uint8_t code) {
    return code == PropertiesType || code == ModelType ? 1 : code == InterpolatorType ? 2 : 0;
}

// The record type a read_object<T> expects, for the message that refuses a record of
// another type: a type code, one of the three groups below, or 0 when T fixes none. A
// stored type adds its line here.
constexpr std::uint8_t qlf_any_structure = 0xff;    // 12 to 15
constexpr std::uint8_t qlf_any_structure3d = 0xfe;  // 16 to 18
constexpr std::uint8_t qlf_any_port3d = 0xfd;       // 21 and 22, refused as 22 otherwise
constexpr bool qlf_record_accepts(std::uint8_t expected, std::uint8_t code) {
    return expected == 0 || code == expected ||
           (expected == qlf_any_structure && code >= RectangleType && code <= PathType) ||
           (expected == qlf_any_structure3d && code >= PolyhedronType && code <= ConstructiveSolidType) ||
           (expected == qlf_any_port3d && (code == FiberPortType || code == GaussianPortType));
}
template <class T>
struct QlfRecordCode {
    static constexpr std::uint8_t value = 0;
};
#define ZOLT_QLF_RECORD_CODE(Class, Code)                \
    class Class;                                         \
    template <>                                          \
    struct QlfRecordCode<Class> {                        \
        static constexpr std::uint8_t value = Code;      \
    };
ZOLT_QLF_RECORD_CODE(Properties, PropertiesType)
ZOLT_QLF_RECORD_CODE(RandomVariable, RandomVariableType)
ZOLT_QLF_RECORD_CODE(Expression, ExpressionType)
ZOLT_QLF_RECORD_CODE(Native, NativeType)
ZOLT_QLF_RECORD_CODE(Medium, MediumType)
ZOLT_QLF_RECORD_CODE(LayerSpec, LayerSpecType)
ZOLT_QLF_RECORD_CODE(MaskSpec, MaskSpecType)
ZOLT_QLF_RECORD_CODE(ExtrusionSpec, ExtrusionSpecType)
ZOLT_QLF_RECORD_CODE(PortSpec, PortSpecType)
ZOLT_QLF_RECORD_CODE(Technology, TechnologyType)
ZOLT_QLF_RECORD_CODE(Structure, qlf_any_structure)
ZOLT_QLF_RECORD_CODE(Rectangle, RectangleType)
ZOLT_QLF_RECORD_CODE(Circle, CircleType)
ZOLT_QLF_RECORD_CODE(Polygon, PolygonType)
ZOLT_QLF_RECORD_CODE(Path, PathType)
ZOLT_QLF_RECORD_CODE(Structure3D, qlf_any_structure3d)
ZOLT_QLF_RECORD_CODE(Polyhedron, PolyhedronType)
ZOLT_QLF_RECORD_CODE(Extruded, ExtrudedType)
ZOLT_QLF_RECORD_CODE(ConstructiveSolid, ConstructiveSolidType)
ZOLT_QLF_RECORD_CODE(Label, LabelType)
ZOLT_QLF_RECORD_CODE(Port, PortType)
ZOLT_QLF_RECORD_CODE(Port3D, qlf_any_port3d)
ZOLT_QLF_RECORD_CODE(Terminal, TerminalType)
ZOLT_QLF_RECORD_CODE(Model, ModelType)
ZOLT_QLF_RECORD_CODE(Reference, ReferenceType)
ZOLT_QLF_RECORD_CODE(Component, ComponentType)
ZOLT_QLF_RECORD_CODE(SMatrix, SMatrixType)
ZOLT_QLF_RECORD_CODE(PoleResidueMatrix, PoleResidueMatrixType)
ZOLT_QLF_RECORD_CODE(TimeDomainModel, TimeDomainModelType)
ZOLT_QLF_RECORD_CODE(TimeSeries, TimeSeriesType)
ZOLT_QLF_RECORD_CODE(TimeStepper, TimeStepperType)
ZOLT_QLF_RECORD_CODE(Interpolator, InterpolatorType)
#undef ZOLT_QLF_RECORD_CODE

// ---------------------------------------------------------------------------------------
// Primitives: writers (append to a byte buffer)

// Unsigned prefix-coded varint: 1 to 9 bytes; 0xFF is followed by the raw 8 bytes.
void write_qlf_varint(std::string& out, std::uint64_t value);
// Sign in bit 0, magnitude above it (not zig-zag: -1 is 03). INT64_MIN is written as the
// all-ones value, which reads back as -INT64_MAX.
void write_qlf_signed_varint(std::string& out, std::int64_t value);
// The varint form of a 32-bit value (1 to 5 bytes).
void qlf_write_varint32(std::string& out, std::uint32_t value);
// Length (at most 4294967295, longer input is cut) then the bytes.
void write_qlf_string(std::string& out, std::string_view text);
void write_qlf_bytes(std::string& out, const void* begin, const void* end);
// 8 bytes IEEE 754 binary64, little-endian.
void write_qlf_double(std::string& out, double value);
inline void write_qlf_byte(std::string& out, std::uint8_t value) { out.push_back(static_cast<char>(value)); }

// Bases of the varint forms with 1..8 following bytes.
extern const std::uint64_t qlf_varint_base[9];

// ---------------------------------------------------------------------------------------
// Primitives: the read cursor

// A read position over bytes held elsewhere (a memory map or a byte string). Reads past the
// end set `failed` and yield 0; once failed, every read yields 0.
class QlfReader {
public:
    QlfReader() = default;
    QlfReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::size_t position() const { return position_; }
    std::size_t remaining() const { return failed_ || position_ > size_ ? 0 : size_ - position_; }
    bool failed() const { return failed_; }
    void fail() { failed_ = true; }
    // Seeking beyond the end fails the cursor.
    void seek(std::uint64_t position) {
        if (position > size_) failed_ = true;
        else position_ = static_cast<std::size_t>(position);
    }
    // Copies `count` bytes to `target`; false (and failed) when they are not all there.
    bool read(void* target, std::size_t count);
    // A view of the next `count` bytes, consumed; empty and failed when not all there.
    std::string_view take(std::size_t count);

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t position_ = 0;
    bool failed_ = false;
};

std::uint64_t qlf_read_varint(QlfReader& reader);
// Accepts every form and keeps the low 32 bits.
std::uint32_t qlf_read_varint32(QlfReader& reader);
std::int64_t qlf_read_signed_varint(QlfReader& reader);
// Text or byte string; a length beyond the bytes left fails without allocating.
std::string qlf_read_string(QlfReader& reader);
double qlf_read_double(QlfReader& reader);
std::uint8_t qlf_read_byte(QlfReader& reader);

// A real into an integer field: false for NaN, infinities and values out of range.
bool qlf_real_to_int64(double value, std::int64_t& result);

// ---------------------------------------------------------------------------------------
// Streams

class QlfStream;

// Reading hard limits: nesting of objects within objects plus values within values.
inline constexpr unsigned qlf_max_nesting = 1024;

enum QlfMode : std::int32_t { qlf_read_mode = 0, qlf_write_mode = 1 };

// Base of the version-7 stream and of the legacy reader (versions 1 to 6). Type code 1.
class AbstractQlfStream : public BaseType {
public:
    std::uint16_t version = 7;
    std::int32_t mode = qlf_read_mode;
    bool closed = false;

    AbstractQlfStream();
    ~AbstractQlfStream() override;

    std::string to_string(bool full) const override;
    virtual void close(ErrorHandler& error) = 0;
    // The components (type 26) or technologies (type 11) of the file: explicit ones in
    // stored order, or all of them. Empty (with the reason in `error`) on failure.
    virtual std::vector<std::shared_ptr<BaseType>> load_components(bool only_explicit, ErrorHandler& error) = 0;
    virtual std::vector<std::shared_ptr<BaseType>> load_technologies(bool only_explicit, ErrorHandler& error) = 0;
    // Files of versions 1 to 6 keep only a grid and a tolerance (database units, limits
    // applied) in their header; their reader answers true with them. Version 7 keeps a full
    // configuration record instead (QlfStream::config_text).
    virtual bool stored_grid_and_tolerance(std::int64_t& grid, std::int64_t& tolerance) const {
        (void)grid;
        (void)tolerance;
        return false;
    }

    // The read cursor (shared by every reader of this stream).
    QlfReader& reader() { return reader_; }
    bool failed() const { return reader_.failed() || write_failed_; }

    // Peeks the next byte without consuming it (fails the stream at the end).
    std::uint8_t peek_byte();

    // Value readers (Python values and the like) bracket each container level with these;
    // enter_nesting is false (and records an error) beyond qlf_max_nesting.
    bool enter_nesting(ErrorHandler& error);
    void leave_nesting() { --nesting_; }

protected:
    // Bytes being read: a private memory map of a file or a byte string held by the stream.
    struct ReadSource;
    std::shared_ptr<ReadSource> source_;
    QlfReader reader_;
    bool write_failed_ = false;
    unsigned nesting_ = 0;

    // Opens `path` and maps it for reading; false with "Unable to open '<path>'.".
    bool map_file(const std::string& path, ErrorHandler& error);
    void use_bytes(std::shared_ptr<const std::string> bytes);
    void release_source();
};

inline std::uint64_t qlf_read_varint(AbstractQlfStream& s) { return qlf_read_varint(s.reader()); }
inline std::uint32_t qlf_read_varint32(AbstractQlfStream& s) { return qlf_read_varint32(s.reader()); }
inline std::int64_t qlf_read_signed_varint(AbstractQlfStream& s) { return qlf_read_signed_varint(s.reader()); }
inline std::string qlf_read_string(AbstractQlfStream& s) { return qlf_read_string(s.reader()); }
inline double qlf_read_double(AbstractQlfStream& s) { return qlf_read_double(s.reader()); }
inline std::uint8_t qlf_read_byte(AbstractQlfStream& s) { return qlf_read_byte(s.reader()); }

// Body codecs, one pair per stored type code. The writer starts with write_object_header and
// appends to `out`; it returns false when the body is unusable (the failure recorded in the
// handler or, on the binding side, as a pending Python error): the record is then left out
// and the location is 0. Failures that leave a usable body are recorded and return true. The reader starts with read_object_header and returns empty after recording.
using QlfBodyWriter = bool (*)(std::string& out, QlfStream& file, const std::shared_ptr<BaseType>& object,
                               ErrorHandler& error);
using QlfBodyReader = std::shared_ptr<BaseType> (*)(QlfStream& file, ErrorHandler& error);

// A static object of this type in a type's own unit registers its codec for a type code.
struct QlfBodyRegistration {
    QlfBodyRegistration(std::uint8_t code, QlfBodyWriter writer, QlfBodyReader reader);
};
QlfBodyWriter qlf_body_writer(std::uint8_t code);
QlfBodyReader qlf_body_reader(std::uint8_t code);

// The configuration record written at close of every write stream with include_config on
// (grid, tolerance, mesh refinement, default technology, time steppers, kwargs). Installed by
// the binding side; without one the record is empty. False when the record cannot be made:
// the file is then not finished (a file written through a path is not put in place).
using QlfConfigWriter = bool (*)(std::string& config, QlfStream& file, ErrorHandler& error);
void set_qlf_config_writer(QlfConfigWriter writer);

// The legacy reader (versions 1 to 6) registers its opener here; without one such files are
// refused by QlfStream's header check.
using QlfLegacyOpener = std::shared_ptr<AbstractQlfStream> (*)(const std::string& path, ErrorHandler& error);
void set_qlf_legacy_opener(QlfLegacyOpener opener);

class QlfStream : public AbstractQlfStream {
public:
    struct Entry {
        std::uint64_t location = 0;
        std::uint8_t type_code = 0;
    };
    struct Loaded {
        std::shared_ptr<BaseType> object;
        std::uint8_t type_code = 0;  // 0 while being read, and after a failed read
    };

    // 36 entries: body-format version per type code (written, or as read from the tail).
    std::uint8_t type_versions[type_code_count] = {};
    struct UuidHash {
        std::size_t operator()(const Uuid& uuid) const noexcept {
            std::size_t h = 0;
            for (int i = 0; i < 8; ++i) h = (h << 8) | uuid[i];  // random bits already
            return h;
        }
    };
    // Written objects by identifier; {0, 0} while the body is being written. The index tail
    // lists them in identifier order (sorted at close).
    std::unordered_map<Uuid, Entry, UuidHash> identifiers;
    // Locations come from the file: a per-process random key keeps a hostile index from
    // piling its entries into one bucket.
    struct LocationHash {
        std::size_t operator()(std::uint64_t location) const noexcept;
    };
    // Stored objects by location (read mode).
    std::unordered_map<std::uint64_t, Loaded, LocationHash> locations;
    // Explicitly saved objects, in first-write order.
    std::vector<Entry> explicit_list;
    // The configuration record (see QlfConfigWriter), read from the tail in read mode.
    std::string config_text;
    bool include_properties = true;
    bool include_config = true;

    // On a file. Write mode writes to a temporary file beside `path`, renamed over it only by
    // a successful close, so a failed write never destroys the previous file.
    QlfStream(const std::string& path, std::int32_t mode, ErrorHandler& error);
    // In memory. Write mode fills `bytes()`; read mode reads `data`.
    explicit QlfStream(ErrorHandler& error);  // write mode
    QlfStream(std::shared_ptr<const std::string> data, ErrorHandler& error);  // read mode
    ~QlfStream() override;

    std::string to_string(bool full) const override;
    // In write mode on a file, an interrupted write (`interrupt_requested`) is abandoned, not
    // closed: the previous file stays, and the error is `interrupted_message`.
    void close(ErrorHandler& error) override;
    // Closes without finishing the file: a write stream's temporary file is removed and the
    // previous file stays as it was. `aside` lets a large index be freed on a thread of its
    // own (an interrupted write ends at once); teardown passes false, as it allocates nothing.
    void abandon(bool aside = true);
    std::vector<std::shared_ptr<BaseType>> load_components(bool only_explicit, ErrorHandler& error) override;
    std::vector<std::shared_ptr<BaseType>> load_technologies(bool only_explicit, ErrorHandler& error) override;
    // Objects of one type code, explicit ones in stored order or all in location-map order.
    std::vector<std::shared_ptr<BaseType>> load_objects(std::uint8_t type_code, bool only_explicit,
                                                        const char* name, ErrorHandler& error);

    // The bytes written by an in-memory write stream (complete after close).
    const std::string& bytes() const { return memory_; }

    // ----- writing
    // Stores `object` once per identifier, children first; its location (0 for empty). With
    // `is_explicit` it joins the explicit list (once). The record's type code is the object's.
    template <class T>
    std::uint64_t write_object(const std::shared_ptr<T>& object, bool is_explicit, ErrorHandler& error) {
        return write_base_object(std::static_pointer_cast<BaseType>(object), is_explicit, error);
    }
    std::uint64_t write_base_object(const std::shared_ptr<BaseType>& object, bool is_explicit, ErrorHandler& error);
    // Type byte, then (with include_properties) the varint location of the object's bag.
    void write_object_header(std::string& out, const std::shared_ptr<BaseType>& object, std::uint8_t type_version,
                             ErrorHandler& error);
    void write_object_header(std::string& out, const BaseType& object, std::uint8_t type_version,
                             ErrorHandler& error);
    // Position where the next record will start (the current end of the data).
    std::uint64_t write_position() const { return memory_mode_ ? memory_.size() : flushed_ + pending_.size(); }

    // ----- reading
    // The object at `location`, read once and shared afterwards; empty when there is none,
    // when it is not a T, or on failure (messages start with `name`, "Object" when null).
    template <class T>
    std::shared_ptr<T> read_object(std::uint64_t location, bool required, const char* name, ErrorHandler& error) {
        auto object = read_base_object(location, required, name, error, QlfRecordCode<T>::value);
        if (!object) return nullptr;
        auto typed = std::dynamic_pointer_cast<T>(object);
        if (!typed) unexpected_type(location, name, QlfRecordCode<T>::value, object->type_code, error);
        return typed;
    }
    // With `expected` (a QlfRecordCode value), a record of another type is refused unread.
    std::shared_ptr<BaseType> read_base_object(std::uint64_t location, bool required, const char* name,
                                               ErrorHandler& error, std::uint8_t expected = 0);
    // Checks the type byte and the body version, then loads the properties the header names.
    bool read_object_header(std::uint8_t expected_code, std::uint8_t reader_version,
                            std::shared_ptr<Properties>& properties, ErrorHandler& error);
    // Records the refusal of a record of type `found` where `expected_code` (read up to
    // `reader_version`) was expected: "Expected type 'A <= 0' , found 'B == 0'.".
    void refuse_type(std::uint8_t expected_code, std::uint8_t reader_version, std::uint8_t found,
                     ErrorHandler& error) const;
    // True when `count` items of at least `min_bytes` each can still be in the data; otherwise
    // the stream fails. Call it before allocating for any count read from the file.
    bool check_count(std::uint64_t count, std::uint64_t min_bytes = 1);
    // Type code that the index lists for `location` (0 when unknown).
    std::uint8_t indexed_type(std::uint64_t location) const;

private:
    ReplacingFile output_;      // the file being written (file write mode)
    int fd_ = -1;               // its descriptor
    bool memory_mode_ = false;
    bool closing_ = false;
    unsigned generation_ = 0;  // advanced when close empties the tables
    std::string memory_;        // in-memory write target
    std::string pending_;       // file write buffer, flushed in large blocks
    std::uint64_t flushed_ = 0;

    void init_tables();
    // The end of every close: the tables emptied (a large index aside when `aside`), the
    // stream closed.
    void forget(bool aside = true);
    void process_header(ErrorHandler& error);
    void write_header();
    void append(const std::string& bytes);
    void flush_pending();
    void unexpected_type(std::uint64_t location, const char* name, std::uint8_t expected, std::uint8_t found,
                         ErrorHandler& error);
};

// One object in an in-memory file (header, records, and the configuration record when
// include_config): the byte form by which equal values compare equal. Identifiers are not
// stored, so equal objects give equal bytes.
std::string serialize_object_to_bytes(const std::shared_ptr<BaseType>& object, bool include_properties,
                                      bool include_config, ErrorHandler& error);

// Opens an existing file for reading with the reader its version needs; empty on failure.
std::shared_ptr<AbstractQlfStream> open_qlf_stream(const std::string& path, ErrorHandler& error);

// Lower-case hexadecimal without leading zeros, as the loaders' messages show locations.
std::string qlf_hex(std::uint64_t value);

}  // namespace zolt

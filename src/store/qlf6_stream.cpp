/*
 * Reads qlf streams of versions 1 to 6 and rebuilds the objects stored in them. Construction
 * checks the header, then jumps to the index tail, which fills the name tables and seeds `objects`
 * with one entry per location. The load methods turn names into locations, and read_object visits
 * a location, has the record built, caches the result and puts the cursor back. Smaller parts are
 * read inline at the cursor, so the order of the read calls is the file format itself. Failure
 * travels on two channels, messages in the ErrorHandler and a failed state in reader_, and code
 * that builds on a read has to look at both.
 */
#include "store/qlf6_stream.h"

#include <cmath>
#include <cstring>

#include "core/geometry/circle.h"
#include "core/geometry/plane.h"
#include "core/geometry/polygon.h"
#include "core/geometry/rectangle.h"
#include "core/geometry/transform.h"
#include "core/hierarchy/component.h"
#include "core/hierarchy/label.h"
#include "core/hierarchy/reference.h"
#include "core/paths/expression.h"
#include "core/paths/path.h"
#include "core/paths/path_interpolator.h"
#include "core/paths/path_section.h"
#include "core/ports/port.h"
#include "core/ports/terminal.h"
#include "core/technology/extrusion_spec.h"
#include "core/technology/medium.h"
#include "core/technology/layer_spec.h"
#include "core/technology/mask_spec.h"
#include "core/technology/port_spec.h"
#include "core/technology/technology.h"

namespace zolt {

namespace {

// One set of hooks serves every stream in the process. Nothing here locks it, so it has to be set
// before other threads read.
Qlf6Hooks hooks;

constexpr const char* unexpected_object = "Unexpected object type: invalid or corrupted file.";
constexpr const char* corrupted_value = "Invalid value in qlf stream: invalid or corrupted file.";
// Mask specs and profile slices nest by value inside one record.
constexpr unsigned max_value_depth = 256;

// The range is symmetric around zero, so negating or taking the absolute value of an accepted
// coordinate stays in range.
bool in_range(std::int64_t v) { return v >= -max_database_coordinate && v <= max_database_coordinate; }

// The constructor of this namespace-scope object runs during static initialisation and registers
// open_qlf6_stream as the legacy opener, so no explicit setup call is needed.
struct Installer {
    Installer() { set_qlf_legacy_opener(open_qlf6_stream); }
} installer;

}  // namespace

// The whole set is replaced by copy, so a hook left empty in h also clears the one set before.
void set_qlf6_hooks(const Qlf6Hooks& h) { hooks = h; }
const Qlf6Hooks& qlf6_hooks() { return hooks; }

// The returned pointer is not null even when the file cannot be read. Callers learn about a
// failure from error, not from the pointer.
std::shared_ptr<AbstractQlfStream> open_qlf6_stream(const std::string& path, ErrorHandler& error) {
    return std::make_shared<Qlf6Stream>(path, qlf_read_mode, error);
}

// ---------------------------------------------------------------------------------------
// Construction and the index tail

Qlf6Stream::Qlf6Stream(const std::string& path, std::int32_t mode_, ErrorHandler& error) {
    version = 0;
    mode = mode_;
    // When the file cannot be mapped the source is released and the header is not read, so version
    // stays 0 and the index tables stay empty.
    if (mode == qlf_read_mode && !map_file(path, error)) {
        release_source();
        return;
    }
    read_header(error);
}

// A null buffer is replaced by an empty string, so read_header meets a source of size 0 and
// reports it as too short instead of dereferencing null.
Qlf6Stream::Qlf6Stream(Private, std::shared_ptr<const std::string> bytes, std::int32_t mode_, ErrorHandler& error) {
    version = 0;
    mode = mode_;
    use_bytes(bytes ? std::move(bytes) : std::make_shared<const std::string>());
    read_header(error);
}

std::shared_ptr<Qlf6Stream> Qlf6Stream::construct_from_bytes(std::shared_ptr<const std::string> bytes,
                                                             std::int32_t mode, ErrorHandler& error) {
    // std::make_shared needs a constructor it can call from outside the class, and the Private
    // argument keeps that constructor for code that can name the tag.
    return std::make_shared<Qlf6Stream>(Private{}, std::move(bytes), mode, error);
}

// A destructor has no caller to report to, so whatever close finds ends in a local handler and is
// dropped. Call close beforehand if a late read failure matters.
Qlf6Stream::~Qlf6Stream() {
    ErrorHandler ignored;
    close(ignored);
    technology_index.clear();
    component_index.clear();
    reference_connections.clear();
    objects.clear();
}

void Qlf6Stream::read_header(ErrorHandler& error) {
    if (mode != qlf_read_mode) return;
    QlfReader& r = reader_;
    // The fixed part is 26 bytes: 8 of identifier, 2 of version, 8 of total size and 8 of index
    // position, numbers with the low byte first.
    if (r.size() < 26) {
        error.error("Invalid header size for qlf stream.");
        return;
    }
    std::uint8_t header[26];
    r.read(header, 26);
    version = static_cast<std::uint16_t>(header[8] | (header[9] << 8));
    std::uint64_t size = 0, index = 0;
    // Both numbers are built from their highest byte down. Size bytes 1A 01 followed by six zeros
    // give 0x011A, which is 282.
    for (int i = 7; i >= 0; --i) {
        size = (size << 8) | header[10 + i];
        index = (index << 8) | header[18 + i];
    }
    // The comparison covers 8 bytes, so the zero byte after the seven letters must match too. The
    // version member is already set here, even if the identifier turns out wrong.
    if (std::memcmp(header, "ZENKQLF\0", 8) != 0) {
        error.error("Invalid identifier in qlf stream header.");
        return;
    }
    if (version == 0) {
        error.error(
            "This qlf file was created with a beta version of quarvane and it is not supported by this release.");
        return;
    }
    // The readers below branch on versions up to 6 only, so a newer layout would be misread field
    // by field if it got past this point.
    if (version > 6) {
        error.error("This qlf file is not supported by this deprecated function.");
        return;
    }
    // The match must be exact: a cut-off stream and one with extra bytes at the end are both
    // refused before the index position is used.
    if (size != r.size()) {
        error.error("Invalid qlf stream size.");
        return;
    }
    // These two values directly follow the 26 fixed bytes, so they must be read before the seek to
    // the index.
    std::uint64_t g = read_varint();
    std::uint64_t t = read_varint();
    if (r.failed()) {
        error.error("Unable to read header from qlf stream.");
        return;
    }
    // Grid and tolerance become the configuration's and divide coordinates later: a zero or
    // oversized value is refused here, not at that division.
    if (g > static_cast<std::uint64_t>(max_database_coordinate) ||
        t > static_cast<std::uint64_t>(max_database_coordinate) || t == 0) {
        error.error("Invalid grid or tolerance in qlf stream header.");
        return;
    }
    // A stored grid of 0 to 4 becomes 4, while 5 or more is kept as it is. Tolerance has no such
    // floor, which is why only a zero tolerance was refused above.
    grid = g <= 4 ? 4 : static_cast<std::int64_t>(g);
    tolerance = static_cast<std::int64_t>(t);

    r.seek(index);
    std::uint64_t n = read_varint();
    // An index entry takes at least 3 bytes: one for the location, one for the explicit flag and
    // one for the length of an empty name.
    if (!check_count(n, 3)) return;
    for (std::uint64_t i = 0; i < n && !r.failed(); ++i) {
        std::uint64_t location = read_varint();
        bool is_explicit = read_byte() != 0;
        std::string name = read_string();
        if (r.failed()) break;
        // The name is copied into the index here because it is moved into the object entry below.
        // Swapping the two steps would index an empty or unspecified name.
        component_index.emplace(name, location);
        // The first entry for a location wins. If two names point to one location, both can be
        // looked up, but component_names lists only the first.
        if (objects.find(location) == objects.end()) {
            Qlf6ObjectEntry entry;
            entry.tag = Qlf6Component;
            entry.is_explicit = is_explicit;
            entry.name = std::move(name);
            objects.emplace(location, std::move(entry));
        }
    }
    n = read_varint();
    // The minimum is 4 bytes here, since a technology entry carries a second string for its
    // version.
    if (!check_count(n, 4)) return;
    for (std::uint64_t i = 0; i < n && !r.failed(); ++i) {
        std::uint64_t location = read_varint();
        bool is_explicit = read_byte() != 0;
        std::string name = read_string();
        std::string tech_version = read_string();
        if (r.failed()) break;
        // The key is a pair of name and version, so one technology can appear in several versions.
        // It is built from copies, as both strings are moved from afterwards.
        technology_index.emplace(std::make_pair(name, tech_version), location);
        if (objects.find(location) == objects.end()) {
            Qlf6ObjectEntry entry;
            entry.tag = Qlf6Technology;
            entry.is_explicit = is_explicit;
            entry.name = std::move(name);
            entry.version = std::move(tech_version);
            objects.emplace(location, std::move(entry));
        }
    }
    // The stream is itself a BaseType, and its own base part sits right behind the technology
    // table. It can only be reached by reading both tables to their end.
    read_base(*this);
    if (r.failed()) error.error("File input error.");
}

// The result is true in every case, so it does not show whether the header was valid. After a
// refused header the outputs are whatever the members held before.
bool Qlf6Stream::stored_grid_and_tolerance(std::int64_t& grid_out, std::int64_t& tolerance_out) const {
    grid_out = grid;
    tolerance_out = tolerance;
    return true;
}

std::string Qlf6Stream::to_string(bool full) const {
    if (full) return std::string("QlfStream(..., '") + (mode == 0 ? "r" : mode == 1 ? "w" : "") + "')";
    return std::string("QlfStream in ") + (mode == 0 ? "read" : mode == 1 ? "write" : "") + " mode";
}

void Qlf6Stream::close(ErrorHandler& error) {
    // Only the first call does anything, so a read failure is reported at most once. That is also
    // why the destructor can call close again without harm.
    if (closed) return;
    closed = true;
    if (mode == qlf_read_mode && reader_.failed()) error.error("File I/O error.");
}

// Names come from the object entries and not from the index keys, because the explicit flag is
// stored there. The set merges components of equal name at different locations.
std::set<std::string> Qlf6Stream::component_names(bool only_explicit) const {
    std::set<std::string> names;
    for (const auto& item : component_index) {
        auto it = objects.find(item.second);
        if (it == objects.end() || (only_explicit && !it->second.is_explicit)) continue;
        names.insert(it->second.name);
    }
    return names;
}

std::set<std::pair<std::string, std::string>> Qlf6Stream::technology_names(bool only_explicit) const {
    std::set<std::pair<std::string, std::string>> names;
    for (const auto& item : technology_index) {
        auto it = objects.find(item.second);
        if (it == objects.end() || (only_explicit && !it->second.is_explicit)) continue;
        names.emplace(it->second.name, it->second.version);
    }
    return names;
}

std::vector<std::shared_ptr<BaseType>> Qlf6Stream::load_components(bool only_explicit, ErrorHandler& error) {
    std::vector<std::shared_ptr<BaseType>> result;
    if (mode != qlf_read_mode) {
        error.error("QlfStream in write mode: cannot load component from it.");
        return result;
    }
    // Locations are collected before the first read, so no index iterator is in use while objects
    // are being built and `objects` grows.
    std::vector<std::uint64_t> locations;
    for (const auto& item : component_index) {
        auto it = objects.find(item.second);
        // A location without an entry is skipped only when explicit objects are wanted; otherwise
        // the read is still tried.
        if (only_explicit && (it == objects.end() || !it->second.is_explicit)) continue;
        locations.push_back(item.second);
    }
    for (std::uint64_t location : locations)
        if (auto c = read<Component>(Qlf6Component, error, location)) result.push_back(c);
    return result;
}

// Several locations may be filed under one name, and each that can be read adds an object. An
// unknown name gives an empty result without an error.
std::vector<std::shared_ptr<BaseType>> Qlf6Stream::load_component(const std::string& name, ErrorHandler& error) {
    std::vector<std::shared_ptr<BaseType>> result;
    if (mode != qlf_read_mode) {
        error.error("QlfStream in write mode: cannot load component from it.");
        return result;
    }
    std::vector<std::uint64_t> locations;
    auto range = component_index.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) locations.push_back(it->second);
    for (std::uint64_t location : locations)
        if (auto c = read<Component>(Qlf6Component, error, location)) result.push_back(c);
    return result;
}

std::vector<std::shared_ptr<BaseType>> Qlf6Stream::load_technologies(bool only_explicit, ErrorHandler& error) {
    std::vector<std::shared_ptr<BaseType>> result;
    if (mode != qlf_read_mode) {
        error.error("QlfStream in write mode: cannot load technology from it.");
        return result;
    }
    std::vector<std::uint64_t> locations;
    for (const auto& item : technology_index) {
        auto it = objects.find(item.second);
        if (only_explicit && (it == objects.end() || !it->second.is_explicit)) continue;
        locations.push_back(item.second);
    }
    for (std::uint64_t location : locations)
        if (auto t = read<Technology>(Qlf6Technology, error, location)) result.push_back(t);
    return result;
}

std::vector<std::shared_ptr<BaseType>> Qlf6Stream::load_technology(const std::string& name,
                                                                   const std::string& tech_version,
                                                                   ErrorHandler& error) {
    std::vector<std::shared_ptr<BaseType>> result;
    if (mode != qlf_read_mode) {
        error.error("QlfStream in write mode: cannot load technology from it.");
        return result;
    }
    std::vector<std::uint64_t> locations;
    // Name and version must both match exactly. An empty version finds only technologies stored
    // with an empty version.
    auto range = technology_index.equal_range(std::make_pair(name, tech_version));
    for (auto it = range.first; it != range.second; ++it) locations.push_back(it->second);
    for (std::uint64_t location : locations)
        if (auto t = read<Technology>(Qlf6Technology, error, location)) result.push_back(t);
    return result;
}

// ---------------------------------------------------------------------------------------
// Primitives

std::uint64_t Qlf6Stream::read_varint() {
    // Groups of 7 bits arrive lowest first, and a set top bit means more follow. The lowest bit of
    // the sum is dropped, the place where read_signed_varint keeps its sign. Bytes 96 01 give 22 +
    // 128 = 150, and the result is 75.
    QlfReader& r = reader_;
    std::uint64_t raw = 0;
    for (int i = 0; i < 10; ++i) {
        std::uint8_t b = qlf_read_byte(r);
        if (r.failed()) return 0;
        // Nine bytes already supply 63 bits, so the tenth may add just one. Larger values, and a
        // tenth byte that asks for more, end in the failure below.
        if (i == 9 && b > 1) break;  // more than 64 bits
        raw |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) return raw >> 1;
    }
    r.fail();
    return 0;
}

std::int64_t Qlf6Stream::read_signed_varint() {
    QlfReader& r = reader_;
    std::uint64_t raw = 0;
    for (int i = 0; i < 10; ++i) {
        std::uint8_t b = qlf_read_byte(r);
        if (r.failed()) return 0;
        if (i == 9 && b > 1) break;
        raw |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) {
            std::int64_t m = static_cast<std::int64_t>(raw >> 1);
            // The lowest bit is the sign and the rest the magnitude: bytes 97 01 give 151, read as
            // -75. The magnitude has at most 63 bits, so the negation cannot overflow.
            return (raw & 1) ? -m : m;
        }
    }
    r.fail();
    return 0;
}

Layer Qlf6Stream::read_layer() {
    Layer layer;
    layer.layer = read_varint32();
    layer.datatype = read_varint32();
    return layer;
}

std::string Qlf6Stream::read_string() {
    std::uint32_t length = read_varint32();
    if (reader_.failed()) return {};
    return std::string(reader_.take(length));  // a length beyond the data fails unallocated
}

double Qlf6Stream::read_real() { return qlf_read_double(reader_); }
std::uint8_t Qlf6Stream::read_byte() { return qlf_read_byte(reader_); }

RealVector Qlf6Stream::read_point() {
    double x = read_real();
    double y = read_real();
    return {x, y};
}

// Each point is stored as the difference from the one before, the first from the origin.
// Differences (10, 0), (0, 5), (-10, 0) give (10, 0), (10, 5), (0, 5). On a failure the points
// read so far are returned, so callers must test reader_.failed() before using them.
std::vector<IntVector> Qlf6Stream::read_point_list() {
    std::vector<IntVector> points;
    std::uint64_t count = read_varint();
    // This has to come before reserve: a damaged count could otherwise request far more memory
    // than the stream could ever fill. Two bytes are the least a point can take.
    if (!check_count(count, 2)) return points;
    points.reserve(static_cast<std::size_t>(count));
    std::int64_t x = 0, y = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::int64_t dx = read_signed_varint();
        std::int64_t dy = read_signed_varint();
        if (reader_.failed()) break;
        // Both terms lie within 2^62, so the sums cannot overflow before the check.
        if (!in_range(dx) || !in_range(dy) || !in_range(x + dx) || !in_range(y + dy)) {
            reader_.fail();
            break;
        }
        x += dx;
        y += dy;
        points.emplace_back(x, y);
    }
    return points;
}

// Runs of equal neighbours are squeezed in place, then a last point equal to the first is dropped,
// since the list is treated as a closed ring. A A B B A becomes A B A and then A B. A point that
// returns later without being a neighbour is kept.
void Qlf6Stream::remove_repeated_points(std::vector<IntVector>& points) {
    if (points.size() < 2) return;
    std::size_t kept = 1;
    for (std::size_t i = 1; i < points.size(); ++i)
        if (!(points[i] == points[kept - 1])) points[kept++] = points[i];
    points.resize(kept);
    if (points.size() >= 2 && points.back() == points.front()) points.pop_back();
}

bool Qlf6Stream::check_count(std::uint64_t count, std::uint64_t min_bytes) {
    std::uint64_t left = reader_.remaining();
    if (min_bytes == 0) min_bytes = 1;
    // Dividing the bytes left avoids the overflow that count * min_bytes could have. With 20 bytes
    // left and a minimum of 3, counts up to 6 pass, and 0 passes too. A refusal also fails the
    // reader, which stops the loops of the callers.
    if (reader_.failed() || count > left / min_bytes) {
        reader_.fail();
        return false;
    }
    return true;
}

bool Qlf6Stream::real_to_integer(double value, std::int64_t& result, ErrorHandler& error) {
    // The check must precede the cast, because converting NaN, infinity or a value too large for
    // the integer type is undefined behaviour. On refusal result is left untouched.
    if (!std::isfinite(value) || std::fabs(value) > static_cast<double>(max_database_coordinate)) {
        error.error(corrupted_value);
        return false;
    }
    result = static_cast<std::int64_t>(value);  // toward zero
    return true;
}

bool Qlf6Stream::enter(ErrorHandler& error) { return enter_counted(error); }

// A true result must be matched by one leave_nesting call. A refusal is counted, so that
// read_object can tell that a failure came from the structure of the file and not from one bad
// value.
bool Qlf6Stream::enter_counted(ErrorHandler& error) {
    if (enter_nesting(error)) return true;
    ++structural_refusals_;
    return false;
}

// ---------------------------------------------------------------------------------------
// The object dispatcher

std::shared_ptr<void> Qlf6Stream::read_object(std::uint8_t tag, std::uint64_t location, ErrorHandler& error) {
    // A location of 0 means the caller gave none, and the reference is then read at the cursor.
    // Callers that pass one, taken from the index, leave the cursor out of it.
    if (location == 0) location = read_varint();
    if (reader_.failed()) return nullptr;
    // The first error ends the read: nothing more is read for a result that is discarded.
    if (error.failed()) return nullptr;
    // The subscript creates an entry for a location seen for the first time, so objects missing
    // from the index are tracked and cached too.
    Qlf6ObjectEntry& entry = objects[location];
    // A location refused earlier fails at once with the same message, even with a fresh handler.
    // The counter goes up here as well, so that the objects enclosing this one are remembered as
    // refused in turn.
    if (!entry.refusal.empty()) {
        ++structural_refusals_;
        error.error(entry.refusal);
        return nullptr;
    }
    if (entry.object) {
        // One location read under two tags would hand out an object as a class it is not.
        if (entry.tag != tag) {
            error.error(unexpected_object);
            return nullptr;
        }
        return entry.object;
    }
    // The flag is set only while the body of this object is being read. If A holds B and B refers
    // to A, the second visit to A ends here instead of recursing without end.
    if (entry.reading) {
        ++structural_refusals_;
        error.error("Object refers to itself: invalid or corrupted file.");
        return nullptr;
    }
    // Referenced objects lie elsewhere in the stream. The saved position is just behind the
    // reference, where the enclosing record goes on.
    const std::size_t back = reader_.position();
    reader_.seek(location);
    std::uint8_t stored = read_byte();
    if (reader_.failed()) {
        error.error("File input error.");
        return nullptr;
    }
    if (stored != tag) {
        error.error(unexpected_object);
        return nullptr;
    }
    // These two kinds must already carry this tag from the index tail. A record with the right tag
    // byte at a location the index does not list is refused.
    if ((tag == Qlf6Component || tag == Qlf6Technology) && entry.tag != tag) {
        error.error("Object not found in file table: invalid or corrupted file.");
        return nullptr;
    }
    if (tag == 0 || tag > 19) {
        error.error("Unrecognized object type: invalid or corrupted file.");
        reader_.seek(back);
        return nullptr;
    }
    if (!enter_counted(error)) {
        objects[location].refusal = error.message;
        return nullptr;
    }
    // Both fields must be set before the body is read: the flag catches cycles, and the tag guards
    // the type of the cached object on later visits.
    objects[location].tag = tag;
    objects[location].reading = true;
    // Comparing this count with the one after the body shows whether a cycle, a nesting limit or a
    // stored refusal was met anywhere below this object.
    const std::uint64_t refusals_before = structural_refusals_;
    std::shared_ptr<void> object = read_body(tag, error);
    leave_nesting();
    // The body may have added entries: look the entry up again.
    Qlf6ObjectEntry& done = objects[location];
    done.reading = false;
    done.object = object;
    // Only failures that involve a structural refusal are remembered. After any other failure the
    // object stays null without a refusal, and a later call reads the body again.
    if (!object && error.failed() && structural_refusals_ != refusals_before) done.refusal = error.message;
    reader_.seek(back);
    if (reader_.failed()) error.error("File input error.");
    return object;
}

// ---------------------------------------------------------------------------------------
// Base part and mask specs

void Qlf6Stream::read_base(BaseType& object) {
    // The strings are not kept, but they must be consumed so that the next field starts at the
    // right byte. The second one exists from version 2 on.
    read_string();
    if (version > 1) read_string();
    std::unordered_map<std::string, PropertyList> map;
    if (version >= 6) {
        std::uint64_t p = read_varint();
        // A refused count is turned into 0, so the loop is skipped and the object ends without
        // properties. The failed reader still tells the caller.
        if (!check_count(p, 2)) p = 0;
        for (std::uint64_t i = 0; i < p && !reader_.failed(); ++i) {
            std::string name = read_string();
            std::uint64_t v = read_varint();
            if (!check_count(v, 1)) break;
            PropertyList list;
            list.reserve(static_cast<std::size_t>(v));
            for (std::uint64_t j = 0; j < v && !reader_.failed(); ++j) {
                std::uint8_t kind = read_byte();
                // Kinds 1 to 3 take an integer, a real or a string. Any other kind yields the
                // integer 0 and consumes nothing more, so an array element of kind 4 is a 0 and
                // not a nested array.
                auto scalar = [&](std::uint8_t k) -> PropertyScalar {
                    if (k == 1) return read_signed_varint();
                    if (k == 2) return read_real();
                    if (k == 3) return read_string();
                    return std::int64_t(0);
                };
                if (kind == 4) {
                    std::uint64_t a = read_varint();
                    if (!check_count(a, 1)) break;
                    std::vector<PropertyScalar> array;
                    array.reserve(static_cast<std::size_t>(a));
                    for (std::uint64_t k = 0; k < a && !reader_.failed(); ++k) array.push_back(scalar(read_byte()));
                    list.emplace_back(std::move(array));
                } else {
                    PropertyScalar s = scalar(kind);
                    // The branches follow the order of the alternatives in PropertyScalar:
                    // integer, real, string. Changing that order would send values to the wrong
                    // std::get.
                    if (s.index() == 0) list.emplace_back(std::get<0>(s));
                    else if (s.index() == 1) list.emplace_back(std::get<1>(s));
                    else list.emplace_back(std::get<2>(std::move(s)));
                }
            }
            map.emplace(std::move(name), std::move(list));  // the first of a name stays
        }
    }
    // No properties is represented by a null pointer and not by an empty map. Streams before
    // version 6 always end up here, which also clears what the object held before.
    if (map.empty()) {
        object.properties.reset();
        return;
    }
    if (!object.properties) object.properties = std::make_shared<Properties>();
    object.properties->data = std::move(map);
}

MaskSpec Qlf6Stream::read_mask_spec(ErrorHandler& error, unsigned depth) {
    // The limit bounds the recursion, and with it the use of the call stack, on specs that hold
    // specs. Failing the reader as well ends the operand loops of all outer levels.
    if (depth > max_value_depth) {
        error.error("MaskSpec nested too deeply: invalid or corrupted file.");
        reader_.fail();
        return MaskSpec();
    }
    std::uint8_t flags = read_byte();
    std::uint8_t kind = read_byte();
    // Dilation and translation come before the kind is acted on, because leaves and operations
    // store them in the same place. An absent field means 0.
    std::int64_t dilation = (flags & 1) ? read_signed_varint() : 0;
    std::int64_t tx = 0, ty = 0;
    if (flags & 2) {
        tx = read_signed_varint();
        ty = read_signed_varint();
    }
    if (kind == 1) {
        MaskSpec leaf(read_layer());
        leaf.dilation = dilation;
        leaf.translation[0] = tx;
        leaf.translation[1] = ty;
        return leaf;
    }
    if (kind != 0) {
        error.error("Unexpected MaskSpec type: invalid or corrupted file.");
        return MaskSpec();
    }
    std::int32_t operation = read_byte();
    if (operation > 3) {
        error.error("Unexpected MaskSpec operation: invalid or corrupted file.");
        // Operation 0 stands in so that the operands are still read and the cursor moves on. The
        // result is only usable if error has not failed.
        operation = 0;
    }
    std::vector<MaskSpec> lists[2];
    for (auto& list : lists) {
        std::uint64_t count = read_varint();
        // Each operand takes at least 2 bytes, its flags and its kind. The two operand lists
        // follow one another, each with its own count.
        if (!check_count(count, 2)) return MaskSpec();
        for (std::uint64_t i = 0; i < count && !reader_.failed(); ++i)
            list.push_back(read_mask_spec(error, depth + 1));
        if (reader_.failed()) return MaskSpec();
    }
    return MaskSpec(std::move(lists[0]), std::move(lists[1]), operation, dilation, tx, ty);
}

// ---------------------------------------------------------------------------------------
// Planar structures and paths

std::shared_ptr<Structure> Qlf6Stream::read_structure(ErrorHandler& error) {
    std::uint8_t kind = read_byte();
    // The two reads are separate statements to fix x before y. A value out of range fails the
    // reader but is still returned, so each case tests reader_.failed() before building anything.
    auto point = [&]() {
        std::int64_t x = read_signed_varint();
        std::int64_t y = read_signed_varint();
        if (!in_range(x) || !in_range(y)) reader_.fail();
        return IntVector{static_cast<long>(x), static_cast<long>(y)};
    };
    switch (kind) {
        case 0: {
            std::uint8_t flags = read_byte();
            IntVector center = point();
            IntVector size = point();
            double rotation = (flags & 1) ? read_real() : 0.0;
            if (reader_.failed()) return nullptr;
            if (!std::isfinite(rotation)) {
                error.error(corrupted_value);
                return nullptr;
            }
            // Size signs are dropped, so a stored size of (-40, 20) gives a 40 by 20 rectangle
            // around the same center.
            auto rectangle = Rectangle::from_center(center, {std::labs(size.x), std::labs(size.y)}, rotation);
            // The base part comes last in each structure record, so it is read only once the
            // shape's own fields are done.
            read_base(*rectangle);
            return rectangle;
        }
        case 1: {
            std::uint8_t flags = read_byte();
            IntVector radius = point();
            IntVector inner{0, 0};
            if (flags & 1) inner = point();
            IntVector center = point();
            std::array<double, 2> sector{0.0, 0.0};
            // Each optional field has its own flag bit and takes no bytes when the bit is clear.
            // The order of these reads must stay as it is, or every later field shifts.
            if (flags & 2) {
                sector[0] = read_real();
                sector[1] = read_real();
                // The sector is put in ascending order, so (3.0, 1.0) becomes (1.0, 3.0). NaN
                // compares false, passes this line and is refused by the finite check below.
                if (sector[1] < sector[0]) std::swap(sector[0], sector[1]);
            }
            double rotation = (flags & 4) ? read_real() : 0.0;
            std::uint32_t min_evals = (flags & 8) ? read_varint32() : 0;
            if (reader_.failed()) return nullptr;
            if (!std::isfinite(sector[0]) || !std::isfinite(sector[1]) || !std::isfinite(rotation)) {
                error.error(corrupted_value);
                return nullptr;
            }
            auto circle = std::make_shared<Circle>(radius, inner, center, sector, rotation, min_evals);
            read_base(*circle);
            return circle;
        }
        case 2: {
            if (read_byte() != 0) return nullptr;
            std::vector<IntVector> outer = read_point_list();
            std::uint64_t h = read_varint();
            if (!check_count(h, 1)) return nullptr;
            std::vector<std::vector<IntVector>> holes;
            holes.reserve(static_cast<std::size_t>(h));
            for (std::uint64_t i = 0; i < h && !reader_.failed(); ++i) holes.push_back(read_point_list());
            if (reader_.failed()) return nullptr;
            // Snapping uses the grid of the global configuration and not the one kept from the
            // stream header.
            const long g = static_cast<long>(global_config_instance().grid);
            auto snap = [&](std::vector<IntVector>& ring) {
                for (IntVector& p : ring) p = {snap_coordinate(p.x, g), snap_coordinate(p.y, g)};
                // Repeated points are removed after snapping, since two distinct points closer
                // than the grid step can land on the same grid point.
                remove_repeated_points(ring);
            };
            snap(outer);
            for (auto& hole : holes) snap(hole);
            auto polygon = std::make_shared<Polygon>(std::move(outer), std::move(holes));
            read_base(*polygon);
            return polygon;
        }
        case 3:
            return read_path(error);
        default:
            error.error("Unexpected structure type: invalid or currupted file.");
            return nullptr;
    }
}

std::shared_ptr<Path> Qlf6Stream::read_path(ErrorHandler& error) {
    auto path = std::make_shared<Path>();
    std::uint8_t flags = read_byte();
    // Bit 1 of the flags announces cap extensions, 2 and 4 round the first and second cap, and 8
    // scales the profile. Flags of 11 mean extensions, a round first cap, a flat second cap and a
    // scaled profile.
    path->round_caps = {(flags & 2) != 0, (flags & 4) != 0};
    path->scale_profile = (flags & 8) != 0;
    std::int64_t x = read_signed_varint(), y = read_signed_varint();
    std::int64_t width = read_signed_varint(), offset = read_signed_varint();
    if (reader_.failed()) return nullptr;
    if (!in_range(x) || !in_range(y) || !in_range(width) || !in_range(offset)) {
        error.error(corrupted_value);
        return nullptr;
    }
    path->end_position = {static_cast<long>(x), static_cast<long>(y)};
    path->end_width = static_cast<long>(width);
    path->end_offset = static_cast<long>(offset);
    if (flags & 1) {
        path->cap_extensions[0] = read_real();
        path->cap_extensions[1] = read_real();
    }
    std::uint64_t count = read_varint();
    // A section holds at least a kind and two one-real profiles.
    if (!check_count(count, 19)) return nullptr;
    for (std::uint64_t i = 0; i < count && !reader_.failed() && !error.failed(); ++i)
        path->path_sections.push_back(read_path_section(error));
    read_base(*path);
    // Sections may be placeholders after a failure, so the whole path is dropped if either channel
    // reports one.
    if (error.failed() || reader_.failed()) return nullptr;
    return path;
}

std::shared_ptr<PathSection> Qlf6Stream::read_path_section(ErrorHandler& error) {
    std::uint8_t kind = read_byte();
    // These limits apply to streams before version 6, which do not store any.
    std::uint32_t min_evals = 0, max_evals = 10000;
    if (version >= 6) {
        std::uint32_t a = read_varint32();
        std::uint32_t b = read_varint32();
        max_evals = b;
        // The lower limit is kept only if it is below the upper one: 5 and 100 stay as they are,
        // while 20 and 20 give a lower limit of 0.
        min_evals = a < b ? a : 0;
    }
    // Both profiles come before the data of the section itself, whatever its kind, so they are
    // read ahead of the switch.
    auto width = read_path_interpolator(error);
    auto offset = read_path_interpolator(error);
    // The result is never null, so read_path can store it unchecked. The placeholder is not meant
    // to be used: it is returned when the reader or error has failed, and read_path then discards
    // the path.
    auto placeholder = [&]() -> std::shared_ptr<PathSection> {
        return std::make_shared<SegmentPathSection>(std::vector<IntVector>{{0, 0}, {1, 1}}, -1e-30, false, 0, 10000,
                                                    width, offset);
    };
    if (reader_.failed()) return placeholder();
    switch (kind) {
        case 0: {
            std::vector<IntVector> vertices = read_point_list();
            double limit = read_real();
            bool round = read_byte() != 0;
            return std::make_shared<SegmentPathSection>(std::move(vertices), limit, round, min_evals, max_evals,
                                                        width, offset);
        }
        case 1: {
            // The reals go through an array because the order in which function arguments are
            // evaluated is not fixed, while the order of the loop is. The same holds for case 2.
            double v[9];
            for (double& d : v) d = read_real();
            return std::make_shared<ArcPathSection>(RealVector{v[0], v[1]}, RealVector{v[2], v[3]},
                                                    RealVector{v[4], v[5]}, v[6], v[7], v[8], min_evals, max_evals,
                                                    width, offset);
        }
        case 2: {
            double v[8];
            for (double& d : v) d = read_real();
            std::int64_t radius = 0;
            // The radius is stored as a real but used as an integer, so it is checked and cut
            // toward zero: 1500.9 becomes 1500.
            if (reader_.failed() || !real_to_integer(v[4], radius, error)) return placeholder();
            return std::make_shared<EulerPathSection>(RealVector{v[0], v[1]}, RealVector{v[2], v[3]},
                                                      static_cast<long>(radius), v[5], v[6], v[7], min_evals,
                                                      max_evals, width, offset, error);
        }
        case 3: {
            std::vector<IntVector> controls = read_point_list();
            return std::make_shared<BezierPathSection>(std::move(controls), min_evals, max_evals, width, offset);
        }
        case 4: {
            Expression expression;
            read_expression(expression, error);
            RealVector origin = read_point();
            double rotation = read_real();
            double scaling = read_real();
            bool reflection = read_byte() != 0;
            return std::make_shared<ParametricPathSection>(expression, reflection, min_evals, max_evals, width,
                                                           origin, rotation, scaling, offset);
        }
        default:
            error.error("Unexpected PathSection type: invalid or corrupted file.");
            return placeholder();
    }
}

// Every branch returns an interpolator, even after a failure, so callers may use the result
// unchecked and must look at error and the reader instead.
std::shared_ptr<PathInterpolator> Qlf6Stream::read_path_interpolator(ErrorHandler& error, unsigned depth) {
    if (depth > max_value_depth) {
        error.error("PathInterpolator nested too deeply: invalid or corrupted file.");
        reader_.fail();
        return make_constant_interpolator(0.0);
    }
    std::uint8_t kind = read_byte();
    if (reader_.failed()) return make_constant_interpolator(0.0);
    switch (kind) {
        case 0:
            // A constant is cut to a whole number toward zero, so 12.9 gives 12.0 and -12.9 gives
            // -12.0. The ends of the linear and smooth kinds are not rounded.
            return make_constant_interpolator(std::trunc(read_real()));
        case 1: {
            // The first value needs its own statement: with both reads in the argument list the
            // compiler could run them in either order and swap the two.
            double a = read_real();
            return std::make_shared<LinearPathInterpolator>(a, read_real());
        }
        case 2: {
            double a = read_real();
            return std::make_shared<SmoothPathInterpolator>(a, read_real());
        }
        case 3: {
            Expression expression;
            read_expression(expression, error);
            double scaling = read_real();
            // The offset is stored from version 5 on. Reading it in older streams would swallow 8
            // bytes of the next field.
            double offset = version >= 5 ? read_real() : 0.0;
            return std::make_shared<ParametricPathInterpolator>(expression, scaling, offset);
        }
        case 4: {
            // A slice holds another profile, which may be a slice itself, hence the depth passed
            // on. The inner profile comes before the two bounds.
            auto base = read_path_interpolator(error, depth + 1);
            double u0 = read_real();
            double u1 = read_real();
            return std::make_shared<SlicePathInterpolator>(base->clone(), u0, u1);
        }
        default:
            error.error("Unexpected PathInterpolator type: invalid or corrupted file.");
            return make_constant_interpolator(0.0);
    }
}

bool Qlf6Stream::read_expression(Expression& target, ErrorHandler& error) {
    std::uint64_t p = read_varint();
    if (!check_count(p, 1)) return false;
    // Parameters are stored as names only and get an empty text and the value 0. They must be
    // added before the other variables, because parameter_count marks the first p entries as
    // parameters.
    for (std::uint64_t i = 0; i < p && !reader_.failed(); ++i) target.add_variable(read_string(), "", 0.0);
    target.parameter_count = p;
    std::uint64_t v = read_varint();
    // Each variable takes at least 10 bytes: two string lengths of 1 byte and a real of 8.
    if (!check_count(v, 10)) return false;
    for (std::uint64_t i = 0; i < v && !reader_.failed(); ++i) {
        std::string name = read_string();
        std::string text = read_string();
        double value = read_real();
        target.add_variable(std::move(name), std::move(text), value);
    }
    if (reader_.failed()) return false;
    // Compilation comes last, once all names are known, and is skipped if the input ended early.
    return target.compile(error);
}

// ---------------------------------------------------------------------------------------
// Media and recipes

bool Qlf6Stream::read_media(Media& target, ErrorHandler& error) {
    // Streams before version 3 have no flags byte and hold just the optical medium, which matches
    // flags of 1.
    std::uint8_t flags = version >= 3 ? read_byte() : 1;
    // Both members are cleared first, so a reused target keeps no old medium. A clear bit leaves
    // its member null without being an error; false is returned only if an announced medium cannot
    // be read.
    target.optical.reset();
    target.electrical.reset();
    if (flags & 1) {
        target.optical = read<Medium>(Qlf6Medium, error);
        if (!target.optical) return false;
    }
    if (flags & 2) {
        target.electrical = read<Medium>(Qlf6Medium, error);
        if (!target.electrical) return false;
    }
    return true;
}

std::shared_ptr<ParametricData> Qlf6Stream::read_recipe(ErrorHandler& error) {
    // An installed hook takes over the whole read and must itself consume exactly the bytes of the
    // recipe, or the caller goes on at the wrong place.
    if (hooks.recipe) return hooks.recipe(*this, error);
    // Without the binding side only an all-empty recipe (three None values) can be read.
    for (int i = 0; i < 3; ++i)
        if (read_byte() != 0) {
            if (!reader_.failed()) error.error("Parametric data of legacy files needs the Python module.");
            return nullptr;
        }
    // Null is also the regular result for an empty recipe, so only error and the reader tell it
    // from a failure.
    return nullptr;
}

}  // namespace zolt

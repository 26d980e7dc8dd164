/*
 * Gives objects their random identifiers and defines what construction, copying, moving and
 * swapping do to an object's identity. Constructors take identifiers from new_uuid, which draws
 * from a generator kept per thread and seeds it on first use or after a fork. A copy is a new
 * object with its own identifier and its own property bag, while a move or swap carries the
 * identifier along with the contents. The text functions convert identifiers to and from
 * hexadecimal.
 */
#include "core/base/base_type.h"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/base/properties.h"

namespace zolt {

namespace {

// Indexed by TypeCode, so the order must match the enum. A name too many does not compile, but one
// too few leaves a null pointer at the end, which to_string would turn into a std::string.
const char* const type_names[type_code_count] = {
    "Void",          "Store",        "Properties",        "RandomVariable",  "Expression",
    "Native",        "Medium",       "LayerSpec",         "MaskSpec",        "ExtrusionSpec",
    "PortSpec",      "Technology",   "Rectangle",         "Circle",          "Polygon",
    "Path",          "Polyhedron",   "Extruded",          "ConstructiveSolid", "Label",
    "Port",          "FiberPort",    "GaussianPort",      "Terminal",        "Model",
    "Reference",     "Component",    "SMatrix",           "PoleResidueMatrix", "TimeDomainModel",
    "TimeSeries",    "TimeStepper",  "Interpolator",      "ZMatrix",         "YMatrix",
    "MNAMatrix",
};

void fill_random(void* buffer, std::size_t size) {
    auto* out = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        // getrandom may deliver fewer bytes than asked, so the loop advances by what it got; a
        // signal before any byte arrives just repeats the call.
        ssize_t got = getrandom(out, size, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::system_category(), "getrandom");
        }
        out += got;
        size -= static_cast<std::size_t>(got);
    }
}

// Bumped in the child after every fork, so a forked process never repeats its parent's
// identifiers (the child would otherwise continue the very same stream).
std::atomic<unsigned> fork_generation{0};

void after_fork_in_child() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

// Evaluated for its effect, which is to install the handler. Only the child slot is filled, so the
// parent's streams go on undisturbed.
const bool fork_handler_registered = pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0;

// Identifiers are drawn from a per-thread xoshiro256** stream seeded from the system's
// random source: one system call per thread (and per fork) instead of one per object. The state
// starts zeroed, with nothing to construct, so a draw finds it with one look-up of the thread's
// storage and keeps it in registers for both words.
struct IdentifierSource {
    std::uint64_t s[4];
    unsigned generation;
    bool seeded;
};

thread_local IdentifierSource identifier_source{};

[[gnu::noinline, gnu::cold]] void seed(IdentifierSource& source, unsigned generation) {
    // An all-zero state would stay zero through every step of the generator and give the same
    // output forever, so it is drawn again.
    do fill_random(source.s, sizeof(source.s));
    while ((source.s[0] | source.s[1] | source.s[2] | source.s[3]) == 0);
    source.generation = generation;
    source.seeded = true;
}

// k must lie between 1 and 63: a shift by 64, which k = 0 would cause, is undefined. The callers
// pass 7 and 45.
inline std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// One generator step. The result and t both need s1 as it was on entry, so they are taken before
// the xors, whose order matters too, since each uses words already updated above it.
inline std::uint64_t next(std::uint64_t& s0, std::uint64_t& s1, std::uint64_t& s2, std::uint64_t& s3) {
    const std::uint64_t result = rotl(s1 * 5, 7) * 9;
    const std::uint64_t t = s1 << 17;
    s2 ^= s0;
    s3 ^= s1;
    s1 ^= s2;
    s0 ^= s3;
    s2 ^= t;
    s3 = rotl(s3, 45);
    return result;
}

}  // namespace

const char* store_type_name(unsigned code) { return code < type_code_count ? type_names[code] : ""; }

Uuid new_uuid() {
    IdentifierSource& source = identifier_source;
    // A forked child bumps the generation and so reseeds: it never repeats its parent's stream.
    const unsigned generation = fork_generation.load(std::memory_order_relaxed);
    if (!source.seeded || source.generation != generation) seed(source, generation);
    std::uint64_t s0 = source.s[0], s1 = source.s[1], s2 = source.s[2], s3 = source.s[3];
    const std::uint64_t a = next(s0, s1, s2, s3);
    const std::uint64_t b = next(s0, s1, s2, s3);
    // Without this write-back the next call on this thread would return the same identifier again.
    source.s[0] = s0;
    source.s[1] = s1;
    source.s[2] = s2;
    source.s[3] = s3;
    Uuid uuid;
    std::memcpy(uuid.data(), &a, 8);
    std::memcpy(uuid.data() + 8, &b, 8);
    // The version goes into the high half of byte 6 and the variant into the top two bits of byte
    // 8: 0xAB becomes 0x4B, and 0xFF becomes 0xBF. The other 122 bits stay random.
    uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40);
    uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);
    return uuid;
}

std::string uuid_to_text(const Uuid& uuid) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (int i = 0; i < 16; ++i) {
        text.push_back(digits[uuid[i] >> 4]);
        text.push_back(digits[uuid[i] & 15]);
        if (i == 3 || i == 5 || i == 7 || i == 9) text.push_back('-');
    }
    return text;
}

// Parses into a local value and assigns `uuid` only at the very end, so a false return leaves the
// caller's value untouched. Empty text fails at the first byte.
bool uuid_from_text(std::string_view text, Uuid& uuid) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::size_t i = 0;
    bool braced = false;
    if (i < text.size() && text[i] == '{') {
        braced = true;
        ++i;
    }
    Uuid parsed;
    bool hyphens = false;
    for (int byte = 0; byte < 16; ++byte) {
        if (byte == 4 || byte == 6 || byte == 8 || byte == 10) {
            if (byte == 4) {
                // The character after the first eight digits settles the style for the whole text.
                // If it is no hyphen, a later one is read as a digit and rejected.
                hyphens = i < text.size() && text[i] == '-';
                if (hyphens) ++i;
            } else if (hyphens) {
                if (i >= text.size() || text[i] != '-') return false;
                ++i;
            }
        }
        if (i + 1 >= text.size()) return false;
        int hi = hex(text[i]), lo = hex(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        parsed[byte] = static_cast<std::uint8_t>(hi * 16 + lo);
        i += 2;
    }
    if (braced) {
        if (i >= text.size() || text[i] != '}') return false;
        ++i;
    }
    // Trailing characters are refused, including a closing brace that was never opened.
    if (i != text.size()) return false;
    uuid = parsed;
    return true;
}

BaseType::BaseType(std::uint8_t code) : type_code(code), uuid(new_uuid()) {}

// The bag is duplicated, not shared, so later edits to one object's properties do not show in the
// other. python_object keeps its null default, since the Python object represents the source.
BaseType::BaseType(const BaseType& other)
    : type_code(other.type_code),
      uuid(new_uuid()),
      properties(other.properties ? Properties::copy(*other.properties) : nullptr) {}

BaseType::BaseType(BaseType&& other) noexcept
    : type_code(other.type_code),
      uuid(other.uuid),
      properties(std::move(other.properties)),
      python_object(other.python_object) {
    // The identifier has moved on to the new object, so the source takes a fresh one; otherwise
    // two live objects would carry the same identifier.
    other.uuid = new_uuid();
    other.properties.reset();
    other.python_object = nullptr;
}

// Only the properties are assigned. The target keeps its type code, identifier and Python object.
BaseType& BaseType::operator=(const BaseType& other) {
    if (this != &other) copy_properties(other);
    return *this;
}

BaseType::~BaseType() = default;

std::string BaseType::id() const { return uuid_to_text(uuid); }

std::string BaseType::to_string(bool) const { return store_type_name(type_code); }

void BaseType::swap(BaseType& other) noexcept {
    if (this == &other) return;
    std::swap(type_code, other.type_code);
    std::swap(uuid, other.uuid);
    properties.swap(other.properties);
    std::swap(python_object, other.python_object);
}

// The new bag is complete before the old one is released, so a failed copy leaves the old
// properties in place. A source without a bag clears this one.
void BaseType::copy_properties(const BaseType& other) {
    if (!other.properties)
        properties.reset();
    else
        properties = Properties::copy(*other.properties);
}

// The reference is into the current bag; copy_properties or swap may replace that bag, so do not
// hold the reference across them.
Properties& BaseType::ensure_properties() {
    if (!properties) properties = std::make_shared<Properties>();
    return *properties;
}

}  // namespace zolt

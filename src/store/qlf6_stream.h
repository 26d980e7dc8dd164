#pragma once
// Reader of native object files of the older format versions 1 to 6 (never written).
//
// After the common 26-byte header such a file holds two varints (grid, tolerance), the object
// records and an index tail listing only components and technologies. Integers are 7-bit
// little-endian varints whose bit 0 is a flag (unsigned values are stored doubled, signed
// ones carry the sign there), texts carry a doubled length, and every record starts with a
// one-byte legacy tag of its own (Qlf6TypeTag) unrelated to the version-7 type codes.
//
// This is the least trusted input of the system: every count is checked against the bytes
// left, nesting of records and values is bounded, a record that refers back to a location
// still being read is refused, and reals are checked before any integer conversion.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/config.h"
#include "core/geometry/vector.h"
#include "core/technology/layer.h"
#include "store/qlf_stream.h"

namespace zolt {

class Component;
class Expression;
class MaskSpec;
struct Media;
class Medium;
class Model;
class ParametricData;
class Path;
class PathInterpolator;
class PathSection;
class Reference;
class Structure;
class UpdateKwargs;
struct VirtualConnection;

enum Qlf6TypeTag : std::uint8_t {
    Qlf6Model = 1,
    Qlf6Medium = 2,
    Qlf6Technology = 3,
    Qlf6LayerSpec = 4,
    Qlf6ExtrusionSpec = 5,
    Qlf6MaskSpec = 6,
    Qlf6PortSpec = 7,
    Qlf6Structure = 8,
    Qlf6Structure3D = 9,
    Qlf6Port = 10,
    Qlf6Port3D = 11,
    Qlf6Label = 12,
    Qlf6Component = 13,
    Qlf6Reference = 14,
    Qlf6SMatrix = 15,
    Qlf6PoleResidueMatrix = 16,
    Qlf6ElectricalSpec = 17,
    Qlf6Terminal = 18,
    Qlf6TimeDomainModel = 19,
};

class Qlf6Stream;

// What only the binding side can rebuild: Python-backed recipes and update dictionaries, made
// of legacy Python values. Installed by the Python module; without them records that carry
// anything but empty recipes are refused.
struct Qlf6Hooks {
    // Three legacy values (function, keyword arguments, random variables).
    std::shared_ptr<ParametricData> (*recipe)(Qlf6Stream& stream, ErrorHandler& error) = nullptr;
    // Four legacy values (technology, component, model updates, S-matrix keyword arguments).
    std::shared_ptr<UpdateKwargs> (*update_kwargs)(Qlf6Stream& stream, ErrorHandler& error) = nullptr;
};
void set_qlf6_hooks(const Qlf6Hooks& hooks);
const Qlf6Hooks& qlf6_hooks();

struct Qlf6ObjectEntry {
    std::shared_ptr<void> object;  // the class of `tag` (ElectricalSpec is no BaseType)
    std::uint8_t tag = 0;
    bool is_explicit = false;
    bool reading = false;  // body being read: a reference back here is a loop
    // Why the body could not be read, when the nesting limit or a loop refused it (directly or
    // below it): the location is refused at once on every later request, so a deep or looping
    // file costs one descent, not one per request. Other failures (a model class not yet
    // registered, say) may pass later and are not remembered.
    std::string refusal;
    std::string name;
    std::string version;
};

class Qlf6Stream : public AbstractQlfStream {
public:
    // Grid and tolerance of the file (database units); nothing else is ever set.
    std::int64_t grid = 100;
    std::int64_t tolerance = 500;

    std::unordered_map<std::uint64_t, Qlf6ObjectEntry> objects;
    std::unordered_multimap<std::string, std::uint64_t> component_index;
    struct PairHash {
        std::size_t operator()(const std::pair<std::string, std::string>& p) const noexcept {
            return std::hash<std::string>()(p.first) * 31u ^ std::hash<std::string>()(p.second);
        }
    };
    std::unordered_multimap<std::pair<std::string, std::string>, std::uint64_t, PairHash> technology_index;

    // On a file (mode 0 reads; any other mode reads nothing and refuses every load).
    Qlf6Stream(const std::string& path, std::int32_t mode, ErrorHandler& error);
    // On bytes held in memory.
    static std::shared_ptr<Qlf6Stream> construct_from_bytes(std::shared_ptr<const std::string> bytes,
                                                            std::int32_t mode, ErrorHandler& error);
    ~Qlf6Stream() override;

    std::string to_string(bool full) const override;
    void close(ErrorHandler& error) override;
    std::set<std::string> component_names(bool only_explicit) const;
    std::set<std::pair<std::string, std::string>> technology_names(bool only_explicit) const;
    std::vector<std::shared_ptr<BaseType>> load_components(bool only_explicit, ErrorHandler& error) override;
    std::vector<std::shared_ptr<BaseType>> load_technologies(bool only_explicit, ErrorHandler& error) override;
    std::vector<std::shared_ptr<BaseType>> load_component(const std::string& name, ErrorHandler& error);
    std::vector<std::shared_ptr<BaseType>> load_technology(const std::string& name, const std::string& version,
                                                           ErrorHandler& error);
    bool stored_grid_and_tolerance(std::int64_t& grid_out, std::int64_t& tolerance_out) const override;

    // The object at `location` (0: read the location here first) whose record must carry
    // `tag`; read once, shared afterwards; empty on failure. The position is restored.
    std::shared_ptr<void> read_object(std::uint8_t tag, std::uint64_t location, ErrorHandler& error);
    template <class T>
    std::shared_ptr<T> read(std::uint8_t tag, ErrorHandler& error, std::uint64_t location = 0) {
        return std::static_pointer_cast<T>(read_object(tag, location, error));
    }

    // ----- primitives
    std::uint64_t read_varint();
    std::int64_t read_signed_varint();
    std::uint32_t read_varint32() { return static_cast<std::uint32_t>(read_varint()); }
    Layer read_layer();
    std::string read_string();
    double read_real();
    std::uint8_t read_byte();
    RealVector read_point();
    std::vector<IntVector> read_point_list();
    static void remove_repeated_points(std::vector<IntVector>& points);
    // True when `count` items of at least `min_bytes` each fit in what is left; otherwise the
    // stream fails. Checked before every allocation sized by a stored count.
    bool check_count(std::uint64_t count, std::uint64_t min_bytes = 1);
    // A real read from the file becomes an integer only when finite and in range.
    bool real_to_integer(double value, std::int64_t& result, ErrorHandler& error);

    // ----- bodies
    void read_base(BaseType& object);
    MaskSpec read_mask_spec(ErrorHandler& error, unsigned depth = 0);
    std::shared_ptr<Structure> read_structure(ErrorHandler& error);
    std::shared_ptr<Path> read_path(ErrorHandler& error);
    std::shared_ptr<PathSection> read_path_section(ErrorHandler& error);
    std::shared_ptr<PathInterpolator> read_path_interpolator(ErrorHandler& error, unsigned depth = 0);
    bool read_expression(Expression& target, ErrorHandler& error);
    bool read_media(Media& target, ErrorHandler& error);
    std::shared_ptr<ParametricData> read_recipe(ErrorHandler& error);

    // Virtual connections carried by legacy references until their component takes them.
    std::unordered_map<const Reference*, std::vector<VirtualConnection>> reference_connections;

    // Value readers bracket each nested level (records and Python values share the bound).
    bool enter(ErrorHandler& error);
    void leave() { leave_nesting(); }

private:
    struct Private {};

public:
    Qlf6Stream(Private, std::shared_ptr<const std::string> bytes, std::int32_t mode, ErrorHandler& error);

private:
    // Refusals by the nesting limit or by a loop, counted so that a failed read knows whether
    // one happened below it.
    std::uint64_t structural_refusals_ = 0;
    bool enter_counted(ErrorHandler& error);
    void read_header(ErrorHandler& error);
    std::shared_ptr<void> read_body(std::uint8_t tag, ErrorHandler& error);
};

// Opens files of versions 1 to 6 for open_qlf_stream (installed by this unit).
std::shared_ptr<AbstractQlfStream> open_qlf6_stream(const std::string& path, ErrorHandler& error);

}  // namespace zolt

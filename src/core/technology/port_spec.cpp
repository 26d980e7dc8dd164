/*
 * Prints, compares, copies, mirrors and combines port specifications and their electrical part.
 * Lengths are integers, 100000 to the printed unit, and offset arithmetic runs in 128 bits and
 * saturates. Profiles sit in a map under names or under generated keys that start with byte 0xFF,
 * and printing depends on which kind is used. There are two comparisons: operator== goes field by
 * field, while profile_matches compares the merged strips that the profiles leave inside the port.
 * The methods that derive a new specification start from scalar_copy and add profiles and the
 * electrical part themselves.
 */
#include "core/technology/port_spec.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "core/base/properties.h"
#include "core/base/text.h"

namespace zolt {

namespace {

void print_length(std::string& out, std::int64_t value) {
    print_double(out, static_cast<double>(value) / 100000.0);
}

void print_profile(std::string& out, const PathProfile& profile) {
    out += '(';
    print_length(out, profile.width);
    out += ", ";
    print_length(out, profile.offset);
    out += ", (";
    out += std::to_string(profile.layer.layer);
    out += ", ";
    out += std::to_string(profile.layer.datatype);
    out += "))";
}

void print_points_um(std::string& out, const std::vector<IntVector>& points) {
    out += '[';
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (i) out += ", ";
        const RealVector p = scale_point(points[i], 1e-5);
        out += '(';
        print_double(out, p.x);
        out += ", ";
        print_double(out, p.y);
        out += ')';
    }
    out += ']';
}

// Clamps to the 64-bit range, so extreme stored offsets end at its limits instead of wrapping
// around.
std::int64_t saturate(__int128 value) {
    constexpr __int128 lo = std::numeric_limits<std::int64_t>::min();
    constexpr __int128 hi = std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(value < lo ? lo : value > hi ? hi : value);
}

// The smallest 64-bit value has no positive counterpart; it becomes the largest one.
std::int64_t negate(std::int64_t value) { return saturate(-static_cast<__int128>(value)); }

// A profile without its map key, so that is_symmetric can look up a mirrored twin whatever name it
// has.
struct ProfileValue {
    std::int64_t width;
    std::int64_t offset;
    Layer layer;
    bool operator==(const ProfileValue& o) const {
        return width == o.width && offset == o.offset && layer == o.layer;
    }
};

// Covers the same fields as operator==, as the unordered set requires.
struct ProfileValueHash {
    std::size_t operator()(const ProfileValue& v) const {
        std::uint64_t seed = static_cast<std::uint64_t>(v.width);
        seed = hash_combine(seed, static_cast<std::uint64_t>(v.offset));
        seed = hash_combine(seed, v.layer.layer);
        seed = hash_combine(seed, v.layer.datatype);
        return static_cast<std::size_t>(seed);
    }
};

using Interval = std::pair<std::int64_t, std::int64_t>;
using CrossSection = std::map<Layer, std::vector<Interval>>;

// Merged strips per layer inside [-b, b]; a strip that only touches the window is left out.
CrossSection profile_cross_section(const PathProfileMap& profiles, std::int64_t b) {
    CrossSection result;
    for (const auto& [key, profile] : profiles) {
        // Half the width, rounded up: width 5 gives 3, so a profile at offset 10 spans 7 to 13,
        // and width 4 gives 2.
        const __int128 h = (static_cast<__int128>(profile.width) + 1) / 2;
        const __int128 left = static_cast<__int128>(profile.offset) - h;
        const __int128 right = static_cast<__int128>(profile.offset) + h;
        if (right <= -b || left >= b) continue;
        // Clipping to the window makes parts outside the port irrelevant: with b = 10, a strip
        // from 7 to 11 is stored as 7 to 10.
        result[profile.layer].emplace_back(saturate(std::max<__int128>(left, -b)),
                                           saturate(std::min<__int128>(right, b)));
    }
    for (auto& [layer, intervals] : result) {
        // The merge below looks only at the last merged strip, which works because the strips are
        // sorted by their start.
        std::sort(intervals.begin(), intervals.end());
        std::vector<Interval> merged;
        for (const auto& interval : intervals) {
            // Touching strips join too: 0 to 5 and 5 to 8 become 0 to 8. The maximum is needed
            // because a later strip may end inside the earlier one.
            if (!merged.empty() && interval.first <= merged.back().second) {
                merged.back().second = std::max(merged.back().second, interval.second);
            } else {
                merged.push_back(interval);
            }
        }
        intervals = std::move(merged);
    }
    return result;
}

std::shared_ptr<ElectricalSpec> copy_electrical(const ElectricalSpec& source, CopyMemo& memo, bool mirror) {
    auto result = std::make_shared<ElectricalSpec>();
    result->voltage_path = source.voltage_path;
    result->current_path = source.current_path;
    // Mirroring changes the sign of x only; the impedance is copied the same way in both cases.
    if (mirror) {
        for (auto& p : result->voltage_path) p.x = negate(p.x);
        for (auto& p : result->current_path) p.x = negate(p.x);
    }
    if (source.impedance) result->impedance = source.impedance->copy(memo);
    return result;
}

// A new specification with the scalar fields of `source`, no profiles, no electrical part
// and no properties.
std::shared_ptr<PortSpec> scalar_copy(const PortSpec& source) {
    // A scalar field added to PortSpec must be listed here as well, or deep_copy, inverted and
    // combined_with will return its default value.
    auto result = std::make_shared<PortSpec>();
    result->description = source.description;
    result->width = source.width;
    result->limits[0] = source.limits[0];
    result->limits[1] = source.limits[1];
    result->default_radius = source.default_radius;
    result->num_modes = source.num_modes;
    result->added_solver_modes = source.added_solver_modes;
    result->polarization = source.polarization;
    result->target_neff = source.target_neff;
    return result;
}

}  // namespace

std::string unnamed_profile_key(std::size_t index) {
    // Byte 0xFF does not occur in valid UTF-8, so a generated key cannot equal a name in that
    // encoding. Index 3 gives this byte followed by "3".
    std::string key(1, '\xff');
    key += std::to_string(index);
    return key;
}

// Judges by the first key alone, so a map must not mix names and generated keys. An empty map
// counts as unnamed, an empty string as a name.
bool path_profiles_named(const PathProfileMap& profiles) {
    if (profiles.empty()) return false;
    const std::string& first = profiles.begin()->first;
    // Where char is signed, the byte 0xFF reads as -1, so the cast is needed for the comparison to
    // hold.
    return first.empty() || static_cast<unsigned char>(first[0]) != 0xFF;
}

bool ElectricalSpec::operator==(const ElectricalSpec& other) const {
    if (this == &other) return true;
    if (voltage_path != other.voltage_path || current_path != other.current_path) return false;
    // Reached with at least one impedance missing: equal only if both are.
    if (!impedance || !other.impedance) return !impedance && !other.impedance;
    return impedance == other.impedance || *impedance == *other.impedance;
}

std::string ElectricalSpec::to_string(bool full) const {
    std::string out = "voltage_path=";
    print_points_um(out, voltage_path);
    out += ", current_path=";
    print_points_um(out, current_path);
    out += ", impedance=";
    out += impedance ? impedance->to_string(full) : std::string("None");
    return out;
}

PortSpec::PortSpec() : BaseType(PortSpecType) {}

// The electrical part gets an object of its own, so changing its paths in the copy leaves the
// source alone.
PortSpec::PortSpec(const PortSpec& other)
    : BaseType(other),
      description(other.description),
      width(other.width),
      limits{other.limits[0], other.limits[1]},
      default_radius(other.default_radius),
      num_modes(other.num_modes),
      added_solver_modes(other.added_solver_modes),
      polarization(other.polarization),
      target_neff(other.target_neff),
      path_profiles(other.path_profiles),
      electrical_spec(other.electrical_spec ? std::make_shared<ElectricalSpec>(*other.electrical_spec) : nullptr) {}

std::string PortSpec::to_string(bool full) const {
    std::string out;
    if (!full) {
        if (electrical_spec) out = "Electrical ";
        out += "PortSpec \"";
        out += description;
        out += '"';
        return out;
    }
    out = "PortSpec(description=\"";
    out += description;
    out += "\", width=";
    print_length(out, width);
    out += ", limits=(";
    print_length(out, limits[0]);
    out += ", ";
    print_length(out, limits[1]);
    out += "), num_modes=";
    out += std::to_string(num_modes);
    out += ", added_solver_modes=";
    out += std::to_string(added_solver_modes);
    out += ", polarization=\"";
    // Any other polarization value leaves the quotes empty.
    if (polarization == TEPolarization) out += "TE";
    else if (polarization == TMPolarization) out += "TM";
    out += "\", target_neff=";
    print_double(out, target_neff);
    out += ", default_radius=";
    print_length(out, default_radius);
    out += ", path_profiles=";
    // Named profiles print as a {"name": profile} mapping; otherwise a plain list is printed and
    // the generated keys stay hidden.
    const bool named = path_profiles_named(path_profiles);
    out += named ? '{' : '[';
    bool first = true;
    for (const auto& [key, profile] : path_profiles) {
        if (!first) out += ", ";
        first = false;
        if (named) {
            out += '"';
            out += key;
            out += "\": ";
        }
        print_profile(out, profile);
    }
    out += named ? '}' : ']';
    if (electrical_spec) {
        out += ", ";
        out += electrical_spec->to_string(full);
    }
    out += ')';
    return out;
}

// The description and the properties are not compared, so specifications that differ only there
// are equal.
bool PortSpec::operator==(const PortSpec& other) const {
    if (this == &other) return true;
    if (width != other.width || limits[0] != other.limits[0] || limits[1] != other.limits[1] ||
        default_radius != other.default_radius)
        return false;
    if (num_modes != other.num_modes || added_solver_modes != other.added_solver_modes ||
        polarization != other.polarization)
        return false;
    // Written as a negated "less than" so that a NaN on either side means unequal. The tolerance
    // is absolute and smaller than the spacing of doubles from 0.5 upwards, so such values must
    // match exactly.
    if (!(std::fabs(target_neff - other.target_neff) < 1e-16)) return false;
    // Equal sizes keep the second iterator of the parallel walk from running past its end. Keys
    // are compared as well, so the same profile under another name makes a difference.
    if (path_profiles.size() != other.path_profiles.size()) return false;
    for (auto a = path_profiles.begin(), b = other.path_profiles.begin(); a != path_profiles.end(); ++a, ++b) {
        if (a->first != b->first || a->second.width != b->second.width || a->second.offset != b->second.offset ||
            a->second.layer != b->second.layer)
            return false;
    }
    if (!electrical_spec || !other.electrical_spec) return !electrical_spec && !other.electrical_spec;
    return *electrical_spec == *other.electrical_spec;
}

std::shared_ptr<PortSpec> PortSpec::deep_copy(CopyMemo& memo) const {
    auto found = memo.port_specs.find(this);
    if (found != memo.port_specs.end()) return found->second;
    auto result = scalar_copy(*this);
    result->path_profiles = path_profiles;
    // Recorded so that later requests for this specification with the same memo return the same
    // copy.
    memo.port_specs.emplace(this, result);
    if (electrical_spec) result->electrical_spec = copy_electrical(*electrical_spec, memo, false);
    result->properties = properties ? Properties::copy(*properties) : nullptr;
    return result;
}

// Looks at the profiles alone: each one off the centre needs a twin of the same width and layer at
// the opposite offset. Offsets 500 and -500 pass, 500 alone fails. Repeats collapse in the set, so
// two profiles at 500 and one at -500 also pass.
bool PortSpec::is_symmetric() const {
    std::unordered_set<ProfileValue, ProfileValueHash> values;
    for (const auto& [key, p] : path_profiles) values.insert({p.width, p.offset, p.layer});
    for (const auto& v : values) {
        if (v.offset != 0 && !values.count({v.width, negate(v.offset), v.layer})) return false;
    }
    return true;
}

std::shared_ptr<PortSpec> PortSpec::inverted() const {
    auto result = scalar_copy(*this);
    // Keys are kept, so a named profile keeps its name on the mirrored side.
    for (const auto& [key, p] : path_profiles) result->path_profiles.emplace(key, PathProfile{p.width, negate(p.offset), p.layer});
    if (electrical_spec) {
        // A memo local to the call gives the result an impedance copy not shared through a
        // caller's memo.
        CopyMemo memo;
        result->electrical_spec = copy_electrical(*electrical_spec, memo, true);
    }
    return result;
}

// Scalars and the electrical part come from this specification; `other` contributes only its
// profiles, moved by `offset`.
std::shared_ptr<PortSpec> PortSpec::combined_with(const PortSpec& other, std::int64_t offset) const {
    auto result = scalar_copy(*this);
    if (electrical_spec) {
        CopyMemo memo;
        result->electrical_spec = copy_electrical(*electrical_spec, memo, false);
    }
    std::size_t index = 0;
    // `other` may be this very specification: take its profiles before inserting.
    const PathProfileMap own = path_profiles;
    const PathProfileMap added = other.path_profiles;
    // Names are given up for running keys, because emplace would drop a profile whose name occurs
    // in both maps. With two profiles here, those of `other` start at index 2.
    for (const auto& [key, p] : own) result->path_profiles.emplace(unnamed_profile_key(index++), p);
    for (const auto& [key, p] : added) {
        PathProfile shifted = p;
        shifted.offset = saturate(static_cast<__int128>(p.offset) + offset);
        result->path_profiles.emplace(unnamed_profile_key(index++), shifted);
    }
    return result;
}

// Asks whether both ports present the same strips, however these are divided into profiles: one
// profile of width 4 at offset 0 matches two of width 2 at offsets -1 and 1, since both merge into
// -2 to 2. Names, limits, radius and description are not considered.
bool PortSpec::profile_matches(const PortSpec& other) const {
    if (this == &other) return true;
    if (num_modes != other.num_modes || added_solver_modes != other.added_solver_modes ||
        polarization != other.polarization)
        return false;
    if (!(std::fabs(target_neff - other.target_neff) < 1e-16)) return false;
    // Only the presence of an electrical part has to agree, not its content.
    if (static_cast<bool>(electrical_spec) != static_cast<bool>(other.electrical_spec)) return false;
    // The wider port sets the window, so swapping the two specifications does not change the
    // answer.
    const std::int64_t w = std::max(width, other.width);
    const std::int64_t b = saturate((static_cast<__int128>(w) + 1) / 2);
    const CrossSection a_section = profile_cross_section(path_profiles, b);
    const CrossSection b_section = profile_cross_section(other.path_profiles, b);
    // With equally many layers on both sides, finding every layer of one in the other is enough.
    if (a_section.size() != b_section.size()) return false;
    for (const auto& [layer, intervals] : b_section) {
        auto found = a_section.find(layer);
        if (found == a_section.end() || found->second != intervals) return false;
    }
    return true;
}

// Returns copies without their keys; the result is empty if no profile uses the layer.
std::vector<PathProfile> PortSpec::profiles_on(const Layer& layer) const {
    std::vector<PathProfile> result;
    for (const auto& [key, p] : path_profiles) {
        if (p.layer == layer) result.push_back(p);
    }
    return result;
}

}  // namespace zolt

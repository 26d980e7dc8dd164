#pragma once
// Port specification: the template of a waveguide or transmission-line cross-section (width,
// out-of-plane limits, modes and the path profiles drawn on layers), optical or, with an
// electrical part, electrical.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/base_type.h"
#include "core/base/copy_memo.h"
#include "core/paths/interpolator.h"
#include "core/technology/layer.h"
#include "core/geometry/vector.h"

namespace zolt {

// One strip of the cross-section, in database units.
struct PathProfile {
    std::int64_t width = 0;
    std::int64_t offset = 0;
    Layer layer;
};

// Keys compare byte-wise as unsigned bytes (std::string's own order), a prefix first.
using PathProfileMap = std::map<std::string, PathProfile>;

// Key of the unnamed profile at list position `index`: byte 0xFF then the decimal digits.
std::string unnamed_profile_key(std::size_t index);
// Profiles count as named when the map is not empty and its first key is empty or does not
// start with byte 0xFF.
bool path_profiles_named(const PathProfileMap& profiles);

enum Polarization : std::int32_t {
    NoPolarization = 0,
    TEPolarization = 1,
    TMPolarization = 2,
};

class ElectricalSpec {
public:
    // Integration paths in database units; empty means automatic.
    std::vector<IntVector> voltage_path;
    std::vector<IntVector> current_path;
    // Complex impedance in ohms (one value sequence per mode); empty: from mode solving.
    std::shared_ptr<Interpolator> impedance;

    bool operator==(const ElectricalSpec& other) const;
    bool operator!=(const ElectricalSpec& other) const { return !(*this == other); }
    // "voltage_path=[...], current_path=[...], impedance=..." (points in micrometres).
    std::string to_string(bool full) const;
};

class PortSpec : public BaseType {
public:
    std::string description;
    std::int64_t width = 0;
    std::int64_t limits[2] = {0, 0};
    std::int64_t default_radius = 0;
    std::uint32_t num_modes = 1;
    std::uint32_t added_solver_modes = 0;
    std::int32_t polarization = NoPolarization;
    double target_neff = 0.0;
    PathProfileMap path_profiles;
    std::shared_ptr<ElectricalSpec> electrical_spec;

    PortSpec();
    // Copies every field and gives the copy an electrical part of its own (sharing the
    // impedance); new identifier, copied properties.
    PortSpec(const PortSpec& other);
    PortSpec& operator=(const PortSpec&) = delete;

    bool is_electrical() const { return static_cast<bool>(electrical_spec); }

    // Full (repr): PortSpec(description="...", width=..., ...); short (str): PortSpec "...".
    std::string to_string(bool full) const override;

    // Description, properties and identifier take no part.
    bool operator==(const PortSpec& other) const;
    bool operator!=(const PortSpec& other) const { return !(*this == other); }

    // One copy per source within one memo; the impedance is copied through the same memo.
    std::shared_ptr<PortSpec> deep_copy(CopyMemo& memo) const;

    // ---- Operations on the cross-section (the operands never change)
    // Every profile with a non-zero offset has its mirror (same width and layer, -offset).
    bool is_symmetric() const;
    // Offsets and the x of the electrical paths negated; new identifier, no properties.
    std::shared_ptr<PortSpec> inverted() const;
    // This specification with the profiles of `other` (shifted by `offset`) appended; all
    // profiles unnamed, this one's first; electrical part from this one only.
    std::shared_ptr<PortSpec> combined_with(const PortSpec& other, std::int64_t offset) const;
    // Same modes, polarization, target index, classification and the same union of strips
    // per layer inside the window of the wider port.
    bool profile_matches(const PortSpec& other) const;
    // Profiles on exactly `layer`, in key order.
    std::vector<PathProfile> profiles_on(const Layer& layer) const;
};

}  // namespace zolt

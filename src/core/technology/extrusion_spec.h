#pragma once
// Extrusion specification: the mask whose polygons are extruded, the medium per frequency
// classification, the lower and upper height, the sidewall angle and the reference height
// (all lengths in database units).
//
// Uses `zolt::Media` and `zolt::Medium` of core/solids/medium.h (the media of the technology
// record): the optical/electrical pair of shared media with `get`, `operator==`, `print`
// and `deep_copy`.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/base_type.h"
#include "core/base/copy_memo.h"
#include "core/technology/mask_spec.h"
#include "core/technology/medium.h"

namespace zolt {

class Polygon;
class Structure3D;
struct ErrorHandler;

// Reference codes of the native body, also the names of the named reference positions.
enum ExtrusionReference : std::uint8_t {
    ReferenceCoordinate = 0,
    ReferenceBottom = 1,
    ReferenceTop = 2,
    ReferenceMiddle = 3,
};

class ExtrusionSpec : public BaseType {
public:
    Media media;
    std::int64_t limits[2] = {0, 0};
    double sidewall_angle = 0.0;
    std::int64_t reference = 0;
    std::shared_ptr<MaskSpec> mask_spec;

    ExtrusionSpec();
    ExtrusionSpec(std::shared_ptr<MaskSpec> mask_spec, Media media, std::int64_t lower, std::int64_t upper,
                  double sidewall_angle, std::int64_t reference);
    // Shallow: new identifier, properties copied, the same media and mask objects.
    ExtrusionSpec(const ExtrusionSpec& other) = default;
    ~ExtrusionSpec() override;

    // Summed in 128 bits: limits read from a file, or assigned out of order, may add up
    // beyond 64 bits; the halved sum always fits.
    std::int64_t middle() const {
        return static_cast<std::int64_t>((static_cast<__int128>(limits[0]) + limits[1]) / 2);
    }
    // Bottom, top, middle (tested in that order) or a plain coordinate.
    ExtrusionReference reference_code() const;
    std::int64_t named_reference(ExtrusionReference code) const;
    // Sets both limits, moving a reference that sat at a named position with it.
    void set_limits(std::int64_t lower, std::int64_t upper);

    // Full: ExtrusionSpec(mask_spec=…, medium=…, limits=(…), …); short: ExtrusionSpec for range a to b.
    std::string to_string(bool full) const override;
    bool operator==(const ExtrusionSpec& other) const;
    bool operator!=(const ExtrusionSpec& other) const { return !(*this == other); }

    // One copy per source within one memo; the mask is deep-copied through the same memo,
    // the media are shared.
    static std::shared_ptr<ExtrusionSpec> deep_copy(const ExtrusionSpec& source, CopyMemo& memo);

    // The solids of the polygons between the limits (vertical prisms, or meshes with leaning
    // walls); `tolerance` below 1 means the configured one. Never fails; a slab that cannot
    // be meshed becomes a vertical prism with a warning in `status`. Defined with the solids.
    std::vector<std::shared_ptr<Structure3D>> extrude(const std::vector<Polygon>& polygons, std::int64_t tolerance,
                                                      unsigned classification, ErrorHandler& status) const;
};

}  // namespace zolt

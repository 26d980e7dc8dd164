/*
 * Holds one entry of the extrusion stack and keeps its reference height consistent with its
 * limits. The reference is stored as a plain height, and its name (bottom, top or middle) is
 * worked out from the current limits when needed. Printing and set_limits both depend on that
 * derivation, so a coordinate that happens to equal a named position is treated as that position.
 * The mask pointer may be null, and printing, comparison and copying allow for it.
 */
#include "core/technology/extrusion_spec.h"

#include <charconv>
#include <cmath>

#include "core/base/properties.h"

namespace zolt {

namespace {

// Six significant digits, shorter of fixed and exponent notation, independent of locale.
void append_number(std::string& out, double value) {
    // Six digits with sign, point and exponent, as in -1.23457e+06, stay far below 64 characters,
    // so the conversion cannot run out of room.
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, 6);
    out.append(buffer, result.ptr);
}

}  // namespace

ExtrusionSpec::ExtrusionSpec() : BaseType(ExtrusionSpecType), mask_spec(std::make_shared<MaskSpec>()) {}

ExtrusionSpec::ExtrusionSpec(std::shared_ptr<MaskSpec> mask, Media media, std::int64_t lower, std::int64_t upper,
                             double angle, std::int64_t reference)
    : BaseType(ExtrusionSpecType),
      media(std::move(media)),
      limits{lower, upper},
      sidewall_angle(angle),
      reference(reference),
      mask_spec(std::move(mask)) {}

// Drops the mask first, then the electrical and the optical medium. Objects that other owners
// still share live on.
ExtrusionSpec::~ExtrusionSpec() {
    mask_spec.reset();
    media.electrical.reset();
    media.optical.reset();
}

ExtrusionReference ExtrusionSpec::reference_code() const {
    // The order settles ties. With limits 0 and 1 the middle truncates to 0, and a reference of 0
    // is reported as bottom.
    if (reference == limits[0]) return ReferenceBottom;
    if (reference == limits[1]) return ReferenceTop;
    if (reference == middle()) return ReferenceMiddle;
    return ReferenceCoordinate;
}

std::int64_t ExtrusionSpec::named_reference(ExtrusionReference code) const {
    switch (code) {
        case ReferenceBottom: return limits[0];
        case ReferenceTop: return limits[1];
        case ReferenceMiddle: return middle();
        // A plain coordinate maps to the stored reference, so passing in the result of
        // reference_code gives back the current height.
        default: return reference;
    }
}

void ExtrusionSpec::set_limits(std::int64_t lower, std::int64_t upper) {
    // Must be read before the limits change, since the name exists only relative to the old ones.
    // With limits 0 and 22000, a reference of 22000 follows a new upper limit of 30000, while one
    // of 5000 stays put.
    ExtrusionReference code = reference_code();
    limits[0] = lower;
    limits[1] = upper;
    if (code != ReferenceCoordinate) reference = named_reference(code);
}

std::string ExtrusionSpec::to_string(bool full) const {
    std::string out;
    double lower = static_cast<double>(limits[0]) / 100000.0;
    double upper = static_cast<double>(limits[1]) / 100000.0;
    if (!full) {
        out = "ExtrusionSpec for range ";
        append_number(out, lower);
        out += " to ";
        append_number(out, upper);
        return out;
    }
    out = "ExtrusionSpec(mask_spec=";
    out += mask_spec ? mask_spec->to_string(true) : std::string("None");
    out += ", medium=";
    out += media.print(true);
    out += ", limits=(";
    append_number(out, lower);
    out += ", ";
    append_number(out, upper);
    out += "), sidewall_angle=";
    append_number(out, sidewall_angle);
    out += ", reference=";
    switch (reference_code()) {
        case ReferenceBottom: out += "\"bottom\""; break;
        case ReferenceTop: out += "\"top\""; break;
        case ReferenceMiddle: out += "\"middle\""; break;
        default: append_number(out, static_cast<double>(reference) / 100000.0); break;
    }
    out += ')';
    return out;
}

bool ExtrusionSpec::operator==(const ExtrusionSpec& other) const {
    if (this == &other) return true;
    if (limits[0] != other.limits[0] || limits[1] != other.limits[1] || reference != other.reference) return false;
    // Written as a negated less-than so that a NaN angle makes two distinct specs unequal. Doubles
    // of magnitude 1 or more lie further apart than 1e-16, so such angles must match exactly.
    if (!(std::fabs(sidewall_angle - other.sidewall_angle) < 1e-16)) return false;
    if (mask_spec != other.mask_spec) {
        if (!mask_spec || !other.mask_spec || !(*mask_spec == *other.mask_spec)) return false;
    }
    return media == other.media;
}

std::shared_ptr<ExtrusionSpec> ExtrusionSpec::deep_copy(const ExtrusionSpec& source, CopyMemo& memo) {
    auto found = memo.extrusion_specs.find(&source);
    if (found != memo.extrusion_specs.end()) return found->second;
    auto copy = std::make_shared<ExtrusionSpec>(source);
    // The copy constructor left both specs pointing at one mask. Going through the memo gives the
    // copy its own, yet keeps a mask shared by several specs shared among their copies.
    if (source.mask_spec) copy->mask_spec = MaskSpec::deep_copy(*source.mask_spec, memo);
    memo.extrusion_specs.emplace(&source, copy);
    copy->copy_properties(source);
    return copy;
}

}  // namespace zolt

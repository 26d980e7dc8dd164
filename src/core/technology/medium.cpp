// The media pair. Its stored forms are in the store (medium_forms).
#include "core/technology/medium.h"

namespace zolt {

// Two empty slots match and an empty one differs from a filled one; equals runs only for distinct
// objects.
bool Media::operator==(const Media& other) const {
    auto same = [](const std::shared_ptr<Medium>& a, const std::shared_ptr<Medium>& b) {
        if (!a || !b) return !a && !b;
        return a == b || a->equals(b);
    };
    return same(optical, other.optical) && same(electrical, other.electrical);
}

// Copying the struct itself would share both media with the source.
Media Media::deep_copy() const {
    Media copy;
    if (optical) copy.optical = optical->clone(true);
    if (electrical) copy.electrical = electrical->clone(true);
    return copy;
}

// Without an optical medium the braces stay: an electrical one alone prints under its key, and an
// empty pair prints as {}.
std::string Media::print(bool full) const {
    if (optical && !electrical) return optical->to_string(full);
    std::string out = "{";
    if (optical) out += "\"optical\": " + optical->to_string(full);
    if (electrical) {
        if (optical) out += ", ";
        out += "\"electrical\": " + electrical->to_string(full);
    }
    out += "}";
    return out;
}

}  // namespace zolt

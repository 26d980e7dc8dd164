/*
 * Turns the content of a shape or placement group into a byte string, so that equal groups give
 * equal strings and a cell can find a group in its index by it. Fields have a fixed width or
 * follow their length or count, which keeps neighbouring fields from running into one another. The
 * leading byte separates the two kinds of group: placements write 2, while the shapes made in
 * builder_shapes.cpp pass 0 or 1.
 */
#include <algorithm>
#include <cstring>

#include "layout/builder/compact_builder.h"

namespace zolt::layout {

namespace {

void put64(std::string& out, std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}
void put_signed(std::string& out, std::int64_t v) { put64(out, static_cast<std::uint64_t>(v)); }
void put_real(std::string& out, double v) {
    std::uint64_t bits = 0;
    // The bit pattern is stored, so 0.0 and -0.0 give different keys. add_placement compares its
    // doubles by bits to agree with this.
    std::memcpy(&bits, &v, sizeof bits);
    put64(out, bits);
}
void put_text(std::string& out, const std::string& text) {
    // Without the length, the texts "ab" and "c" would give the same bytes as "a" and "bc".
    put64(out, text.size());
    out += text;
}
void put_scalar(std::string& out, const PropertyScalar& value) {
    out.push_back(static_cast<char>(value.index()));
    switch (value.index()) {
        case 0: put_signed(out, std::get<0>(value)); break;
        case 1: put_real(out, std::get<1>(value)); break;
        default: put_text(out, std::get<2>(value));
    }
}

}  // namespace

std::string properties_key(const std::shared_ptr<Properties>& properties) {
    std::string out;
    if (!properties) {
        // Null properties and an empty set both give eight zero bytes, so they fall into the same
        // group.
        put64(out, 0);
        return out;
    }
    std::vector<const std::pair<const std::string, PropertyList>*> entries;
    entries.reserve(properties->data.size());
    for (const auto& entry : properties->data) entries.push_back(&entry);
    // Sorting by name makes the key independent of the order in which the container yields its
    // entries.
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) {
        return std::lexicographical_compare(a->first.begin(), a->first.end(), b->first.begin(), b->first.end(),
                                            [](char x, char y) {
                                                return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
                                            });
    });
    put64(out, entries.size());
    for (const auto* entry : entries) {
        put_text(out, entry->first);
        put64(out, entry->second.size());
        for (const PropertyValue& value : entry->second) {
            switch (value.index()) {
                case 0: put_scalar(out, std::get<0>(value)); break;
                case 1: put_scalar(out, std::get<1>(value)); break;
                case 2: put_scalar(out, std::get<2>(value)); break;
                default: {
                    // Tag 3 sets an array apart from a lone scalar, whose tag is 0 to 2, so a
                    // one-element array does not match its element.
                    out.push_back(3);
                    const auto& array = std::get<3>(value);
                    put64(out, array.size());
                    for (const PropertyScalar& scalar : array) put_scalar(out, scalar);
                }
            }
        }
    }
    return out;
}

std::string geometry_group_key(std::uint8_t kind, std::uint8_t circle, Layer layer, const std::vector<IntVector>& data,
                               const std::shared_ptr<Properties>& properties) {
    std::string out;
    // Two single bytes and three 64-bit numbers make 26, a vertex takes 16, and the last 8 hold
    // the property count: four vertices without properties take 98 bytes.
    out.reserve(26 + 16 * data.size() + 8);
    out.push_back(static_cast<char>(kind));
    out.push_back(static_cast<char>(circle));
    put64(out, layer.layer);
    put64(out, layer.datatype);
    put64(out, data.size());
    for (const IntVector& p : data) {
        put_signed(out, p.x);
        put_signed(out, p.y);
    }
    out += properties_key(properties);
    return out;
}

std::string placement_group_key(const std::string& target, std::uint8_t x_reflection,
                                const std::shared_ptr<Properties>& properties, double rotation, double magnification) {
    std::string out;
    out.push_back(2);
    put_text(out, target);
    put_real(out, rotation);
    put_real(out, magnification);
    out.push_back(static_cast<char>(x_reflection ? 1 : 0));
    out += properties_key(properties);
    return out;
}

}  // namespace zolt::layout

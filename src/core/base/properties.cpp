/*
 * Stores lists of values under text keys, and compares, copies and prints them. A value is an
 * integer, a floating-point number, a byte string or a flat list of these, and the code picks the
 * case by the variant's index, so the order of the alternatives is fixed by the switches here.
 * Equality and printing both walk from the bag to each key's list, then to the values and their
 * scalars.
 */
#include "core/base/properties.h"

#include "core/base/text.h"

namespace zolt {

Properties::Properties() : BaseType(PropertiesType) {
    data.max_load_factor(1.0f);
}

// The base is built afresh rather than copied, so the new bag has its own identifier and does not
// take over properties attached to the source bag itself.
Properties::Properties(const Properties& other) : BaseType(PropertiesType), data(other.data) {}

std::shared_ptr<Properties> Properties::copy(const Properties& source) {
    auto bag = std::make_shared<Properties>();
    bag->data = source.data;
    return bag;
}

namespace {

bool scalar_equal(const PropertyScalar& a, const PropertyScalar& b) {
    // Kinds must match before values are compared: the integer 1 differs from the number 1.0. The
    // check also keeps std::get from throwing on `b`.
    if (a.index() != b.index()) return false;
    switch (a.index()) {
        case 0: return std::get<0>(a) == std::get<0>(b);
        case 1: return std::get<1>(a) == std::get<1>(b);
        default: return std::get<2>(a) == std::get<2>(b);
    }
}

}  // namespace

// Lists are equal only element by element in the same order. A NaN is unequal even to itself, so a
// bag holding one does not equal its own copy.
bool property_value_equal(const PropertyValue& a, const PropertyValue& b) {
    if (a.index() != b.index()) return false;
    switch (a.index()) {
        case 0: return std::get<0>(a) == std::get<0>(b);
        case 1: return std::get<1>(a) == std::get<1>(b);
        case 2: return std::get<2>(a) == std::get<2>(b);
        default: {
            const auto& x = std::get<3>(a);
            const auto& y = std::get<3>(b);
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i)
                if (!scalar_equal(x[i], y[i])) return false;
            return true;
        }
    }
}

bool Properties::operator==(const Properties& other) const {
    // With equal key counts, finding each key of this bag in the other proves that the key sets
    // match. Key order plays no part, and identifiers are not compared.
    if (data.size() != other.data.size()) return false;
    for (const auto& [key, list] : data) {
        auto found = other.data.find(key);
        if (found == other.data.end() || found->second.size() != list.size()) return false;
        for (std::size_t i = 0; i < list.size(); ++i)
            if (!property_value_equal(list[i], found->second[i])) return false;
    }
    return true;
}

void Properties::add_gds_property(std::int64_t attribute, std::string value) {
    // Each call appends one [attribute, value] pair under the shared key, creating its list on
    // first use. A repeated attribute adds another pair instead of replacing the earlier one.
    data[gds_property_key].emplace_back(std::vector<PropertyScalar>{attribute, std::move(value)});
}

namespace {

void print_scalar(std::string& out, const PropertyScalar& value) {
    switch (value.index()) {
        case 0: out += std::to_string(std::get<0>(value)); break;
        case 1: print_double(out, std::get<1>(value)); break;
        default:
            out += "b\"";
            write_escaped_string(std::get<2>(value), out);
            out += '"';
    }
}

}  // namespace

void print_property_value(std::string& out, const PropertyValue& value) {
    switch (value.index()) {
        case 0: out += std::to_string(std::get<0>(value)); break;
        case 1: print_double(out, std::get<1>(value)); break;
        case 2:
            out += "b\"";
            write_escaped_string(std::get<2>(value), out);
            out += '"';
            break;
        default: {
            out += '[';
            bool first = true;
            for (const auto& scalar : std::get<3>(value)) {
                if (!first) out += ", ";
                first = false;
                print_scalar(out, scalar);
            }
            out += ']';
        }
    }
}

std::string Properties::to_string(bool full) const {
    // Counts keys, not the values stored under them.
    if (!full) return "Properties with " + std::to_string(data.size()) + (data.size() == 1 ? " value" : " values");
    std::string out = "Properties(";
    bool first = true;
    for (const auto& [key, list] : data) {
        out += first ? "**{" : ", ";
        first = false;
        out += '"';
        write_escaped_string(key, out);
        out += "\": ";
        // A single value prints without its enclosing list, so a key holding just 5 gives "key":
        // 5, and one holding 5 and 6 gives "key": [5, 6]. One value that is itself the list 5, 6
        // prints the same way.
        if (list.size() == 1) {
            print_property_value(out, list.front());
        } else {
            out += '[';
            for (std::size_t i = 0; i < list.size(); ++i) {
                if (i > 0) out += ", ";
                print_property_value(out, list[i]);
            }
            out += ']';
        }
    }
    // The brace was opened by the first key, so it is closed only if there was one; an empty bag
    // prints as Properties().
    if (!first) out += '}';
    out += ')';
    return out;
}

}  // namespace zolt

#pragma once
// Property bags: named lists of integers, reals, byte texts and flat arrays of these.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/base/base_type.h"

namespace zolt {

// Kind index: 0 integer, 1 real, 2 text (any bytes).
using PropertyScalar = std::variant<std::int64_t, double, std::string>;
// Kind index 3 is a flat array of scalars; arrays do not nest.
using PropertyValue = std::variant<std::int64_t, double, std::string, std::vector<PropertyScalar>>;
using PropertyList = std::vector<PropertyValue>;

// Key of GDSII element properties: arrays of {attribute number, value text}.
inline constexpr const char* gds_property_key = "S_GDS_PROPERTY";

class Properties : public BaseType {
public:
    std::unordered_map<std::string, PropertyList> data;

    Properties();
    Properties(const Properties& other);

    static std::shared_ptr<Properties> copy(const Properties& source);

    bool operator==(const Properties& other) const;
    bool operator!=(const Properties& other) const { return !(*this == other); }

    std::string to_string(bool full) const override;

    void add_gds_property(std::int64_t attribute, std::string value);
};

bool property_value_equal(const PropertyValue& a, const PropertyValue& b);
void print_property_value(std::string& out, const PropertyValue& value);

}  // namespace zolt

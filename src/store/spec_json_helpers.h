#pragma once
// Field readers shared by the JSON forms of layer, mask, extrusion and port specifications.
#include <cmath>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "store/store.h"

namespace zolt::spec_json {

// A number (or a boolean, 0 or 1) keeping the low bits of its integer value; reals are
// truncated toward zero first and must be finite and within 64 bits. Other kinds throw the
// library's type error.
template <class Int>
Int low_bits(const nlohmann::json& value) {
    if (value.is_boolean()) return static_cast<Int>(value.get<bool>() ? 1 : 0);
    if (value.is_number_unsigned()) return static_cast<Int>(value.get<std::uint64_t>());
    if (value.is_number_integer()) return static_cast<Int>(static_cast<std::uint64_t>(value.get<std::int64_t>()));
    if (value.is_number_float()) {
        double real = std::trunc(value.get<double>());
        if (!(real >= -9223372036854775808.0 && real < 9223372036854775808.0))
            throw StoreFormatError("Real value does not fit an integer field.");
        return static_cast<Int>(static_cast<std::uint64_t>(static_cast<std::int64_t>(real)));
    }
    return value.get<Int>();
}

// A signed 64-bit number: integers as they are, reals truncated (finite, in range); a
// boolean or any other kind throws "type must be number, but is …".
inline std::int64_t signed64(const nlohmann::json& value) {
    if (!value.is_number()) throw StoreFormatError(std::string("type must be number, but is ") + value.type_name());
    return json_get_int64(value);
}

// A real field. JSON text has no NaN or infinity: the writer leaves null for them, which
// reads back as NaN, so that a document holding a non-finite value stays readable.
inline double real_or_nan(const nlohmann::json& value) {
    if (value.is_null()) return std::nan("");
    return json_get_double(value);
}

}  // namespace zolt::spec_json

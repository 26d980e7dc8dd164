// JSON body of property bags: {"data": [{"name", "values": [{"value", "variant"}]}],
// "type": 2, "type_version": "0.0"}.
#include <functional>
#include <limits>

#include "core/base/interrupt.h"
#include "core/base/properties.h"
#include "store/store.h"

namespace zolt {

namespace {

// The variant name is stored beside the value because a JSON number alone does not reliably keep
// the type: the integer 2 becomes {"variant": "int64", "value": 2}, while 2.0 is marked "double".
// The case numbers follow the order of alternatives in PropertyScalar.
nlohmann::json scalar_to_json(const PropertyScalar& scalar) {
    nlohmann::json value = nlohmann::json::object();
    switch (scalar.index()) {
        case 0: value["variant"] = "int64"; value["value"] = std::get<0>(scalar); break;
        case 1: value["variant"] = "double"; value["value"] = std::get<1>(scalar); break;
        default: value["variant"] = "string"; value["value"] = std::get<2>(scalar); break;
    }
    return value;
}

// The first three alternatives are rewrapped as a PropertyScalar so that lone values and array
// elements share one form. The fourth is a flat list, since its elements are scalars and cannot be
// lists themselves.
nlohmann::json property_value_to_json(const PropertyValue& item) {
    switch (item.index()) {
        case 0: return scalar_to_json(PropertyScalar(std::get<0>(item)));
        case 1: return scalar_to_json(PropertyScalar(std::get<1>(item)));
        case 2: return scalar_to_json(PropertyScalar(std::get<2>(item)));
        default: break;
    }
    nlohmann::json elements = nlohmann::json::array();
    for (const PropertyScalar& scalar : std::get<3>(item)) {
        // Once asked to stop, every later question says so too: the store drops the document.
        if (interrupt_requested()) break;
        elements.push_back(scalar_to_json(scalar));
    }
    nlohmann::json value = nlohmann::json::object();
    value["variant"] = "array";
    value["value"] = std::move(elements);
    return value;
}

// The items of a list-like member: array elements, object member values (in name order),
// nothing for null, any other value as a single item.
void visit_items(const nlohmann::json& list, const std::function<void(const nlohmann::json&)>& visit) {
    if (list.is_null()) return;
    if (list.is_array() || list.is_object()) {
        for (const nlohmann::json& item : list) visit(item);
        return;
    }
    visit(list);
}

// Returns false for an unknown variant and leaves out untouched, so the caller's initial value
// survives. A known variant with a missing or mistyped value is left to the JSON accessors to
// refuse.
bool read_scalar(const std::string& variant, const nlohmann::json& value, PropertyScalar& out) {
    if (variant == "int64") {
        out = json_get_int64(value.at("value"));
    } else if (variant == "double") {
        // JSON text has no NaN or infinity: the serialiser writes them as null, read back as
        // NaN so that such a bag does not make its whole document unreadable.
        const nlohmann::json& real = value.at("value");
        out = real.is_null() ? std::numeric_limits<double>::quiet_NaN() : json_get_double(real);
    } else if (variant == "string") {
        out = value.at("value").get<std::string>();
    } else {
        return false;
    }
    return true;
}

PropertyValue property_value_from_json(const nlohmann::json& value) {
    // The fallback result: an unknown variant yields the integer 0 rather than an error.
    PropertyValue result = std::int64_t(0);
    std::string variant = value.at("variant").get<std::string>();
    if (variant == "array") {
        std::vector<PropertyScalar> elements;
        visit_items(value.at("value"), [&](const nlohmann::json& element) {
            PropertyScalar scalar = std::int64_t(0);
            // The result is not tested, so an element of unknown variant becomes the integer 0 and
            // the array keeps its length and order.
            read_scalar(element.at("variant").get<std::string>(), element, scalar);
            elements.push_back(std::move(scalar));
        });
        result = std::move(elements);
        return result;
    }
    PropertyScalar scalar = std::int64_t(0);
    if (read_scalar(variant, value, scalar)) {
        // PropertyScalar and PropertyValue are different variant types, so the held alternative is
        // unpacked and assigned; its type selects the matching alternative of result.
        std::visit([&](auto&& held) { result = std::move(held); }, std::move(scalar));
    }
    return result;
}

}  // namespace

// The bag is dereferenced at once, so the caller must pass one that exists. A property "a" holding
// 1 gives the entry {"name": "a", "values": [{"variant": "int64", "value": 1}]}; a bag without
// entries still gets an empty "data" array.
nlohmann::json properties_to_json(const std::shared_ptr<Properties>& properties) {
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& [name, list] : properties->data) {
        nlohmann::json values = nlohmann::json::array();
        for (const PropertyValue& item : list) values.push_back(property_value_to_json(item));
        nlohmann::json entry = nlohmann::json::object();
        entry["name"] = name;
        entry["values"] = std::move(values);
        entries.push_back(std::move(entry));
    }
    nlohmann::json body = nlohmann::json::object();
    body["data"] = std::move(entries);
    body["type"] = static_cast<int>(PropertiesType);
    body["type_version"] = "0.0";
    return body;
}

// The store is not needed, but the parameter stays because the codec registration below expects
// this signature. An empty pointer means the type check failed; missing members throw instead.
std::shared_ptr<Properties> properties_from_json(Store&, const nlohmann::json& value, ErrorHandler& error) {
    if (!json_check_type(value, PropertiesType, error)) return {};
    auto bag = std::make_shared<Properties>();
    visit_items(value.at("data"), [&](const nlohmann::json& item) {
        std::string name = item.at("name").get<std::string>();
        PropertyList list;
        // visit_items also accepts a lone value here. A null list gives a property with no values,
        // not a missing property.
        visit_items(item.at("values"), [&](const nlohmann::json& stored) { list.push_back(property_value_from_json(stored)); });
        bag->data.emplace(std::move(name), std::move(list));  // of repeated names the first wins
    });
    return bag;
}

namespace {

// Adapts properties_to_json, which needs neither store nor error handler, to the writer signature
// of the registration.
nlohmann::json properties_store_writer(Store&, const std::shared_ptr<Properties>& properties, ErrorHandler&) {
    return properties_to_json(properties);
}

JsonCodecRegistration properties_codec(PropertiesType, properties_store_writer, properties_from_json);

}  // namespace

}  // namespace zolt

// Stored forms of media, through the medium prototype of the configuration.
#include "store/medium_forms.h"

#include "core/base/config.h"
#include "store/qlf_stream.h"
#include "store/store.h"

namespace zolt {

// The medium writes its own data into `value`, and this function wraps it with the common keys. An
// empty pointer is caught before the call and reported in the same way as a medium that refuses.
nlohmann::json medium_to_json(Store&, const std::shared_ptr<Medium>& medium, ErrorHandler& error) {
    nlohmann::json value;
    if (!medium || !medium->to_json(value)) {
        error.error("Error in object serialization.");
        return nullptr;
    }
    // A braced list made up of pairs that start with a string becomes a JSON object, not an array.
    return nlohmann::json{{"type", medium->type_code},
                          {"type_version", "0.0"},
                          {"medium", std::move(value)},
                          {"properties", json_properties(*medium)}};
}

// All three members are fetched first, so a missing one throws even when the type is also wrong. A
// wrong type is recorded as an error and gives null.
std::shared_ptr<Medium> medium_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error) {
    const auto& type = value.at("type");
    const auto& body = value.at("medium");
    const auto& properties = value.at("properties");
    if (json_type_code(type) != MediumType) {
        error.error(std::string("Expected type 'Medium', found '") + store_type_name(json_type_code(type)) + "'.");
        return nullptr;
    }
    auto& prototype = global_config.medium_prototype;
    // The prototype serves as a factory: its from_json returns the new medium. With no prototype
    // installed the result is null and ends in the same error as a body it rejects.
    std::shared_ptr<Medium> medium = prototype ? prototype->from_json(body) : nullptr;
    if (!medium) {
        error.error("Error in object deserialization.");
        return nullptr;
    }
    if (!properties.is_null()) medium->properties = properties_from_json(store, properties, error);
    return medium;
}

// Null stands both for an empty slot and for a medium that could not be written; only `error`
// tells the two apart.
nlohmann::json media_to_json(const Media& media, Store& store, ErrorHandler& error) {
    nlohmann::json out;
    out["optical"] = media.optical ? medium_to_json(store, media.optical, error) : nlohmann::json(nullptr);
    out["electrical"] = media.electrical ? medium_to_json(store, media.electrical, error) : nlohmann::json(nullptr);
    return out;
}

bool media_from_json(Media& media, Store& store, const nlohmann::json& value, ErrorHandler& error) {
    // Both slots are read into a local pair, so `media` changes only when everything succeeded. A
    // good optical medium followed by a bad electrical one leaves the caller's pair as it was.
    Media read;
    const auto& optical = value.at("optical");
    const auto& electrical = value.at("electrical");
    if (!optical.is_null() && !(read.optical = medium_from_json(store, optical, error))) return false;
    if (!electrical.is_null() && !(read.electrical = medium_from_json(store, electrical, error))) return false;
    media = std::move(read);
    return true;
}

bool write_medium_qlf(QlfStream& file, std::string& out, const std::shared_ptr<Medium>& medium,
                      ErrorHandler& error) {
    std::vector<std::uint8_t> bytes;
    // The bytes are fetched before the header is written, so on failure nothing has been added to
    // `out`.
    if (!medium->to_bytes(bytes)) {
        // A record without a body would leave an index entry pointing at nothing.
        error.error("Error in object serialization.");
        return false;
    }
    file.write_object_header(out, *medium, 0, error);
    // Count (clamped to 32 bits) and bytes.
    write_qlf_bytes(out, bytes.data(), bytes.data() + bytes.size());
    return true;
}

// Mirrors write_medium_qlf: the payload is a count followed by bytes, which is why it can be read
// as a string, and the prototype then builds the medium from it.
std::shared_ptr<Medium> read_medium_qlf(QlfStream& file, ErrorHandler& error) {
    std::shared_ptr<Properties> properties;
    if (!file.read_object_header(MediumType, 0, properties, error)) return nullptr;
    std::string data = qlf_read_string(file);
    if (file.failed()) return nullptr;
    std::vector<std::uint8_t> bytes(data.begin(), data.end());
    auto& prototype = global_config.medium_prototype;
    auto medium = prototype ? prototype->from_bytes(bytes) : nullptr;
    if (!medium) {
        error.error("Error in object deserialization.");
        return nullptr;
    }
    // The properties were read with the header, before a medium existed to hold them, and are
    // handed over only now.
    medium->properties = std::move(properties);
    return medium;
}

bool write_media_qlf(const Media& media, QlfStream& file, std::string& out, ErrorHandler& error) {
    // Bit 1 stands for optical and bit 2 for electrical. A pair with only an electrical medium
    // gives the byte 2 and a single number after it; an empty pair is the byte 0 alone.
    write_qlf_byte(out, static_cast<std::uint8_t>((media.optical ? 1 : 0) | (media.electrical ? 2 : 0)));
    for (const auto* slot : {&media.optical, &media.electrical}) {
        // The medium is not placed inline: write_object returns the number that stands for it, and
        // read_media_qlf passes that number to read_object. Optical must stay first, as the reader
        // expects.
        if (*slot) write_qlf_varint(out, file.write_object(*slot, false, error));
    }
    // The results of write_object are not tested one by one, so success is judged by `error` as a
    // whole.
    return !error.failed();
}

bool read_media_qlf(Media& media, QlfStream& file, ErrorHandler& error) {
    std::uint8_t flags = qlf_read_byte(file);
    Media read;
    if (flags & 1) {
        read.optical = file.read_object<Medium>(qlf_read_varint(file), true, "Medium", error);
        if (!read.optical) return false;
    }
    if (flags & 2) {
        read.electrical = file.read_object<Medium>(qlf_read_varint(file), true, "Medium", error);
        if (!read.electrical) return false;
    }
    // Covers a flag byte that could not be read, where neither branch above may have run.
    if (file.failed()) return false;
    media = std::move(read);
    return true;
}

namespace {

// The dynamic cast gives null for an empty pointer as well as for an object of another class, so
// both are refused before write_medium_qlf dereferences the pointer.
bool write_medium_body(std::string& out, QlfStream& file, const std::shared_ptr<BaseType>& object,
                       ErrorHandler& error) {
    auto medium = std::dynamic_pointer_cast<Medium>(object);
    if (!medium) {
        error.error("Object is not a medium.");
        return false;
    }
    return write_medium_qlf(file, out, medium, error);
}

std::shared_ptr<BaseType> read_medium_body(QlfStream& file, ErrorHandler& error) {
    return read_medium_qlf(file, error);
}

// Constructing these registers both forms under MediumType; the JSON functions need no adapter,
// the body functions do.
QlfBodyRegistration medium_body(MediumType, write_medium_body, read_medium_body);
JsonCodecRegistration medium_codec(MediumType, medium_to_json, medium_from_json);

}  // namespace

}  // namespace zolt

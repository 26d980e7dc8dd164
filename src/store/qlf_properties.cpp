// Native-file body of property bags (type code 2, body version 1).
#include "store/qlf_stream.h"

namespace zolt {

namespace {

constexpr std::uint8_t properties_version = qlf_body_version(PropertiesType);

void write_scalar(std::string& out, const PropertyScalar& value) {
    switch (value.index()) {
        case 0:
            write_qlf_byte(out, 1);
            write_qlf_signed_varint(out, std::get<0>(value));
            break;
        case 1:
            write_qlf_byte(out, 2);
            write_qlf_double(out, std::get<1>(value));
            break;
        default:
            write_qlf_byte(out, 3);
            write_qlf_string(out, std::get<2>(value));
            break;
    }
}

void write_value(std::string& out, const PropertyValue& value) {
    switch (value.index()) {
        case 0: write_scalar(out, std::get<0>(value)); break;
        case 1: write_scalar(out, std::get<1>(value)); break;
        case 2: write_scalar(out, std::get<2>(value)); break;
        default: {
            const auto& array = std::get<3>(value);
            write_qlf_byte(out, 4);
            write_qlf_varint(out, array.size());
            for (const auto& element : array) write_scalar(out, element);
        }
    }
}

bool write_properties_body(std::string& out, QlfStream& file, const std::shared_ptr<BaseType>& object,
                           ErrorHandler& error) {
    const auto& bag = static_cast<const Properties&>(*object);
    // A bag carries no bag of its own: its header always names location 0.
    write_qlf_byte(out, PropertiesType);
    file.type_versions[PropertiesType] = properties_version;
    if (file.include_properties) write_qlf_varint(out, 0);
    (void)error;
    write_qlf_varint(out, bag.data.size());
    for (const auto& [key, list] : bag.data) {
        write_qlf_string(out, key);
        write_qlf_varint(out, list.size());
        for (const auto& value : list) write_value(out, value);
    }
    return true;
}

// A scalar record after its tag byte; unknown tags give the integer 0 and read nothing more.
PropertyScalar read_scalar(QlfReader& reader, std::uint8_t tag) {
    switch (tag) {
        case 1: return qlf_read_signed_varint(reader);
        case 2: return qlf_read_double(reader);
        case 3: return qlf_read_string(reader);
        default: return std::int64_t{0};
    }
}

std::shared_ptr<BaseType> read_properties_body(QlfStream& file, ErrorHandler& error) {
    std::shared_ptr<Properties> own;
    if (!file.read_object_header(PropertiesType, properties_version, own, error)) return nullptr;
    QlfReader& reader = file.reader();
    auto bag = std::make_shared<Properties>();
    std::uint64_t entries = qlf_read_varint(reader);
    // Each entry takes at least two bytes (key length and value count).
    if (!file.check_count(entries, 2)) return nullptr;
    for (std::uint64_t i = 0; i < entries; ++i) {
        std::string key = qlf_read_string(reader);
        std::uint64_t count = qlf_read_varint(reader);
        if (!file.check_count(count, 1)) return nullptr;
        PropertyList list;
        list.reserve(static_cast<std::size_t>(count));
        for (std::uint64_t j = 0; j < count; ++j) {
            std::uint8_t tag = qlf_read_byte(reader);
            if (tag == 4) {
                std::uint64_t elements = qlf_read_varint(reader);
                if (!file.check_count(elements, 1)) return nullptr;
                std::vector<PropertyScalar> array;
                array.reserve(static_cast<std::size_t>(elements));
                for (std::uint64_t k = 0; k < elements; ++k) array.push_back(read_scalar(reader, qlf_read_byte(reader)));
                list.emplace_back(std::move(array));
            } else {
                PropertyScalar scalar = read_scalar(reader, tag);
                switch (scalar.index()) {
                    case 0: list.emplace_back(std::get<0>(scalar)); break;
                    case 1: list.emplace_back(std::get<1>(scalar)); break;
                    default: list.emplace_back(std::move(std::get<2>(scalar))); break;
                }
            }
            if (reader.failed()) return nullptr;
        }
        if (reader.failed()) return nullptr;
        bag->data.emplace(std::move(key), std::move(list));  // the first of equal keys wins
    }
    // An empty bag is returned as an object so that a shared location stays cached; headers
    // turn it into "no bag".
    return bag;
}

QlfBodyRegistration registration(PropertiesType, write_properties_body, read_properties_body);

}  // namespace

// Referenced by the stream so that the linker keeps this unit of the static core library.
void qlf_link_properties_codec() {}

}  // namespace zolt

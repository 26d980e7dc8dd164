// Native-file body of models.
#include "core/base/config.h"
#include "core/circuit/lumped_model.h"
#include "store/model_forms.h"
#include "store/qlf_stream.h"

namespace zolt {

namespace {

// Version 1 bodies carry a lumped flag and, if it is set, a port map; version 0 bodies have
// neither. The order is header, stepper marker, flag, map, then the model's own payload, and
// writer and reader must keep to it because the fields carry no names.
constexpr std::uint8_t model_version = 1;

// Returns true whatever happens, so failures show up in the handler alone. The static cast relies
// on being registered under ModelType.
bool write_body(std::string& out, QlfStream& file, const std::shared_ptr<BaseType>& object, ErrorHandler& error) {
    write_model_body(file, out, std::static_pointer_cast<Model>(object), error);
    return true;
}

std::shared_ptr<BaseType> read_body(QlfStream& file, ErrorHandler& error) { return read_model_body(file, error); }

QlfBodyRegistration registration(ModelType, write_body, read_body);

}  // namespace

void write_model_body(QlfStream& file, std::string& out, const std::shared_ptr<Model>& model, ErrorHandler& error) {
    file.write_object_header(out, *model, model_version, error);
    // Time steppers have no stored form in this build: a model that holds one is written
    // without it, and the loss is reported.
    if (model->time_stepper) error.error("Time steppers cannot be stored yet.");
    // Zero stands for "no time stepper"; read_model_body rejects any other value.
    write_qlf_varint(out, 0);
    auto* lumped = dynamic_cast<const LumpedModel*>(model.get());
    write_qlf_byte(out, lumped ? 1 : 0);
    if (lumped) {
        write_qlf_varint(out, lumped->port_map.size());
        for (const auto& [name, entry] : lumped->port_map) {
            write_qlf_string(out, name);
            write_qlf_string(out, entry.signal);
            write_qlf_string(out, entry.reference);
            write_qlf_double(out, entry.impedance.real());
            write_qlf_double(out, entry.impedance.imag());
        }
    }
    // The payload comes last because the reader hands the stream to the prototype once the shared
    // fields are consumed.
    model->write_qlf(out, file, error);
}

std::shared_ptr<Model> read_model_body(QlfStream& file, ErrorHandler& error) {
    std::shared_ptr<Properties> properties;
    if (!file.read_object_header(ModelType, model_version, properties, error)) return nullptr;
    QlfReader& reader = file.reader();
    std::uint64_t stepper = qlf_read_varint(reader);
    if (file.failed()) return nullptr;
    if (stepper != 0) {
        error.error("Time steppers cannot be read yet.");
        return nullptr;
    }
    bool lumped = false;
    LumpedPortMap port_map;
    // A version 0 body goes straight from the stepper marker to the payload; reading a flag there
    // would eat a payload byte.
    if (file.type_versions[ModelType] != 0) {
        lumped = qlf_read_byte(reader) == 1;
        if (lumped) {
            std::uint64_t count = qlf_read_varint(reader);
            // 19 is the least an entry can take: one length byte for each of three strings plus
            // two 8-byte doubles, 3 + 16.
            if (!file.check_count(count, 19)) return nullptr;
            for (std::uint64_t i = 0; i < count; ++i) {
                std::string name = qlf_read_string(reader);
                PortMapEntry entry;
                entry.signal = qlf_read_string(reader);
                entry.reference = qlf_read_string(reader);
                double re = qlf_read_double(reader);
                double im = qlf_read_double(reader);
                entry.impedance = {re, im};
                port_map[std::move(name)] = std::move(entry);
            }
        }
    }
    if (file.failed() || !global_config.model_prototype) return nullptr;
    auto model = global_config.model_prototype->read_qlf(file, error);
    if (!model) return nullptr;
    // Drops any stepper the prototype supplied, since a stored model that gets this far has none.
    model->time_stepper.reset();
    model->properties = std::move(properties);
    if (lumped) {
        auto* target = dynamic_cast<LumpedModel*>(model.get());
        if (!target) {
            error.error("Invalid QLF stream: model is marked as lumped, but deserialized object is not a LumpedModel.");
            return nullptr;
        }
        // The port map was read before the model existed, so it waits in a local until here. It
        // replaces the whole map, unlike the JSON reader, which merges by name.
        target->port_map = std::move(port_map);
    }
    return model;
}

}  // namespace zolt

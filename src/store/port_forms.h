#pragma once
// Stored forms of planar and 3D ports: the JSON objects (inline in components, S matrices and
// store documents) and the native-file bodies (type codes 20, 21 and 22, registered with the
// native file).
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/error_handler.h"
#include "core/ports/port.h"
#include "core/ports/port3d.h"

namespace zolt {

class QlfStream;
class Store;

nlohmann::json port_to_json(Store& store, const std::shared_ptr<Port>& port, ErrorHandler& error);
// Empty after recording a type mismatch or an unreadable PortSpec; faults of shape throw
// the JSON library's errors.
std::shared_ptr<Port> port_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error);
// Header and body; the port's PortSpec is stored once per identifier ahead of the port.
bool write_port_qlf(QlfStream& file, std::string& out, const std::shared_ptr<Port>& port, ErrorHandler& error);
std::shared_ptr<Port> read_port_qlf(QlfStream& file, ErrorHandler& error);

nlohmann::json port3d_to_json(Store& store, const std::shared_ptr<Port3D>& port, ErrorHandler& error);
std::shared_ptr<Port3D> port3d_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error);
bool write_port3d_qlf(QlfStream& file, std::string& out, const std::shared_ptr<Port3D>& port, ErrorHandler& error);
std::shared_ptr<Port3D> read_port3d_qlf(QlfStream& file, ErrorHandler& error);
// The mode's kind byte and fields.
bool write_port_mode_qlf(QlfStream& file, std::string& out, const PortMode& mode, ErrorHandler& error);
std::shared_ptr<PortMode> read_port_mode_qlf(QlfStream& file, ErrorHandler& error);

}  // namespace zolt

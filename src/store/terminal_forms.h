#pragma once
// Stored forms of electrical terminals: the JSON object and the native-file body (type code
// 23, registered with the native file and the store).
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/error_handler.h"
#include "core/ports/terminal.h"

namespace zolt {

class QlfStream;
class Store;

nlohmann::json terminal_to_json(Store& store, const std::shared_ptr<Terminal>& terminal, ErrorHandler& error);
// Empty after recording an error; a terminal without a structure is refused.
std::shared_ptr<Terminal> terminal_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error);
bool write_terminal_qlf(QlfStream& file, std::string& out, const std::shared_ptr<Terminal>& terminal,
                        ErrorHandler& error);
std::shared_ptr<Terminal> read_terminal_qlf(QlfStream& file, ErrorHandler& error);

}  // namespace zolt

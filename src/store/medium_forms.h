#pragma once
// Stored forms of media: the JSON object of one medium and of the optical and electrical
// pair, and the native-file body of one medium and the pair form inside another object's
// body. Media are built through the medium prototype that the binding installs at
// start-up, so the store never names a solver class.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/error_handler.h"
#include "core/technology/medium.h"

namespace zolt {

class QlfStream;
class Store;

// JSON object of one medium {"type", "type_version", "medium", "properties"}; null (with
// the error recorded) when the medium cannot be serialised.
nlohmann::json medium_to_json(Store& store, const std::shared_ptr<Medium>& medium, ErrorHandler& error);
// Through the medium prototype; empty with the error recorded. Shape faults throw.
std::shared_ptr<Medium> medium_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error);
// {"optical": … or null, "electrical": … or null}.
nlohmann::json media_to_json(const Media& media, Store& store, ErrorHandler& error);
// Reads both members of a pair object (null leaves the slot empty); false on failure.
bool media_from_json(Media& media, Store& store, const nlohmann::json& value, ErrorHandler& error);

// Native-file body of one medium and the pair form inside another object's body.
bool write_medium_qlf(QlfStream& file, std::string& out, const std::shared_ptr<Medium>& medium,
                      ErrorHandler& error);
std::shared_ptr<Medium> read_medium_qlf(QlfStream& file, ErrorHandler& error);
bool write_media_qlf(const Media& media, QlfStream& file, std::string& out, ErrorHandler& error);
bool read_media_qlf(Media& media, QlfStream& file, ErrorHandler& error);

}  // namespace zolt

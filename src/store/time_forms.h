#pragma once
// JSON forms of the time-domain types (time series, time-domain models, time steppers), for
// the store's codec table, the Python-value codec and the models that embed a stepper. Each
// writer returns the object with "type", "type_version" and "properties"; each reader
// records "Expected type ..." and returns empty for another type code and lets the JSON
// library's exceptions (and StoreFormatError) reach the store's loader.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/error_handler.h"

namespace zolt {

class Store;
class TimeSeries;
class TimeDomainModel;
class TimeStepper;

nlohmann::json time_series_to_json(Store& store, const std::shared_ptr<TimeSeries>& series, ErrorHandler& error);
std::shared_ptr<TimeSeries> time_series_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error);

nlohmann::json time_domain_model_to_json(Store& store, const std::shared_ptr<TimeDomainModel>& model,
                                         ErrorHandler& error);
std::shared_ptr<TimeDomainModel> time_domain_model_from_json(Store& store, const nlohmann::json& value,
                                                             ErrorHandler& error);

nlohmann::json time_stepper_to_json(Store& store, const std::shared_ptr<TimeStepper>& stepper, ErrorHandler& error);
std::shared_ptr<TimeStepper> time_stepper_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error);
// The stepper alone in an in-memory native file without properties: equal recipes of equal
// class names give equal bytes.
std::string serialize_time_stepper_to_bytes(const std::shared_ptr<TimeStepper>& stepper, ErrorHandler& error);

}  // namespace zolt

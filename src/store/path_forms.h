#pragma once
// Stored forms of the path (type code 15): the JSON object and the native-file body, with
// every section and both profiles of every section nested inline.
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/error_handler.h"
#include "core/paths/path.h"

namespace zolt {

class Store;
class QlfStream;

// Deepest chain of slice profiles a reader follows.
inline constexpr int max_profile_nesting = 64;

nlohmann::json path_to_json(Store& store, const std::shared_ptr<Path>& path);
// A new path, or empty for another type code. Faults inside one section skip it with a
// message in the handler; malformed shapes throw.
std::shared_ptr<Path> path_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error);
nlohmann::json path_section_to_json(const PathSection& section);
nlohmann::json path_interpolator_to_json(const PathInterpolator& interpolator);
std::shared_ptr<PathInterpolator> path_interpolator_from_json(const nlohmann::json& value, ErrorHandler& error);
// Replaces `points` with the [x, y] pairs of a JSON array, once the whole array is read.
void json_to_int_points(const nlohmann::json& value, std::vector<IntVector>& points);

bool write_path_qlf(QlfStream& file, std::string& out, const std::shared_ptr<Path>& path, ErrorHandler& error);
std::shared_ptr<Path> read_path_qlf(QlfStream& file, ErrorHandler& error);
std::shared_ptr<PathSection> read_path_section(QlfStream& file, ErrorHandler& error);
std::shared_ptr<PathInterpolator> read_path_interpolator(QlfStream& file, ErrorHandler& error);
// Count, then each point as its difference from the previous one. Points that leave the
// database range fail the stream.
std::vector<IntVector> read_points_qlf(QlfStream& file);

}  // namespace zolt

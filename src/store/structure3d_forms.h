#pragma once
// Stored forms of the solids: the JSON objects and native-file bodies of Polyhedron (16),
// Extruded (17) and ConstructiveSolid (18), and the dispatch over them by kind.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/solids/structure3d.h"

namespace zolt {

class QlfStream;
class Store;

// By kind; a JSON null for an unknown kind.
nlohmann::json structure3d_to_json(Store& store, const std::shared_ptr<Structure3D>& solid, ErrorHandler& error);
// By the low byte of "type"; "Expected 3D structure type, found '<name>'." for any other.
std::shared_ptr<Structure3D> structure3d_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error);
// The body of the solid's own class; nothing for an unknown kind.
bool structure3d_write_qlf(QlfStream& file, std::string& out, const std::shared_ptr<Structure3D>& solid,
                           ErrorHandler& error);
// By the type byte at the cursor, which stays unread when it is not 16 to 18.
std::shared_ptr<Structure3D> structure3d_read_qlf(QlfStream& file, ErrorHandler& error);

}  // namespace zolt

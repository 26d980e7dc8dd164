#pragma once
// The stored dispatch of planar structures in native files. Records of structures are
// written and read through QlfStream::write_object / read_object<Structure> like any object;
// these two serve bodies that must pick the structure's codec themselves.
#include <memory>
#include <string>

#include "core/geometry/structure.h"
#include "store/qlf_stream.h"

namespace zolt {

// The body of the structure's own class (rectangle, circle, polygon, path) into `out`.
bool write_structure_qlf(std::string& out, QlfStream& file, const std::shared_ptr<Structure>& structure,
                         ErrorHandler& error);
// Reads the structure whose record starts at the cursor, chosen by its type byte (12 to 15);
// any other byte records "Expected structure type, found '<name>'." and consumes nothing.
std::shared_ptr<Structure> read_structure_qlf(QlfStream& file, ErrorHandler& error);

}  // namespace zolt

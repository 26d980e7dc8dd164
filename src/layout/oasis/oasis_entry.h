#pragma once
// The entries of the OASIS reader and writer that the layout front end and the export call.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "layout/gds/gds_writer.h"
#include "layout/read_layout.h"

namespace zolt::layout {

// The OASIS reader over an opened stream whose look-ahead holds the sniffed magic.
bool read_oas(FileInputStream& stream, const std::string& file_name, detail::EventSink& sink,
              std::shared_ptr<Properties>& library_properties, ErrorHandler& error);
bool write_oas(const std::string& file_name, const std::vector<std::shared_ptr<Component>>& components, bool paths_to_polygons,
               std::uint8_t compression_level, const std::shared_ptr<Properties>& library_properties,
               const ComponentCallback& pre_export, ErrorHandler& error);

}  // namespace zolt::layout

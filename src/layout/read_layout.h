#pragma once
// The one front end that opens layout files: it recognises the format from the first bytes and
// runs the matching reader into an event sink, or builds components from the file.
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/base/error_handler.h"
#include "core/base/properties.h"
#include "core/technology/layer.h"
#include "layout/event_sink.h"
#include "layout/streams.h"

namespace zolt {

class Component;
class Technology;

using ComponentMap = std::unordered_map<std::string, std::shared_ptr<Component>>;
using LayerSet = std::unordered_set<Layer, LayerHash>;

// Components of a GDSII or OASIS file by cell name; empty on failure (the reason in `error`).
ComponentMap load_layout(const std::string& file_name, std::shared_ptr<Properties>& library_properties,
                         std::shared_ptr<Technology> technology, const LayerSet& layer_filter,
                         const std::vector<std::string>& cell_name_filter, bool compact, const std::string& temp_dir,
                         ErrorHandler& error);

namespace layout {

// Any sink: true when the reader succeeded and the handler holds no error.
bool read_layout(const std::string& file_name, detail::EventSink& sink,
                 std::shared_ptr<Properties>& library_properties, ErrorHandler& error);

ComponentMap load_gds_components(FileInputStream& stream, const std::string& file_name,
                                 std::shared_ptr<Properties>& library_properties,
                                 std::shared_ptr<Technology> technology, const LayerSet& layer_filter,
                                 const std::vector<std::string>& cell_name_filter, bool compact,
                                 const std::string& temp_dir, ErrorHandler& error);
}  // namespace layout
}  // namespace zolt

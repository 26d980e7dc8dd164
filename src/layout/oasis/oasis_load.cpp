// The OASIS entries of the layout front end: reading into any sink, and loading components.
#include "core/hierarchy/component.h"
#include "layout/builder/compact_builder.h"
#include "layout/oasis/oasis_entry.h"
#include "layout/oasis/oasis_reader.h"

namespace zolt::layout {

bool read_oas(FileInputStream& stream, const std::string& file_name, detail::EventSink& sink,
              std::shared_ptr<Properties>& library_properties, ErrorHandler& error) {
    return read_oasis_stream(file_name, stream, sink, library_properties, error);
}

ComponentMap load_oas_components(FileInputStream& stream, const std::string& file_name,
                                 std::shared_ptr<Properties>& library_properties,
                                 std::shared_ptr<Technology> technology, const LayerSet& layer_filter,
                                 const std::vector<std::string>& cell_name_filter, bool compact,
                                 const std::string& temp_dir, ErrorHandler& error, DeferredRelease* release,
                                 CellKeys* cell_keys) {
    // The reader checks reference cycles itself, after END, through the builder.
    auto builder = std::make_unique<CompactZoltBuilder>(std::move(technology), layer_filter, cell_name_filter,
                                                        compact, temp_dir, error, true);
    if (!read_oasis_stream(file_name, stream, *builder, library_properties, error, release)) return {};
    return finish_components(std::move(builder), error, release, cell_keys);
}

}  // namespace zolt::layout

#include "layout/read_layout.h"

#include "core/hierarchy/component.h"
#include "layout/builder/compact_builder.h"
#include "layout/gds/gds_reader.h"
#include "layout/oasis/oasis_entry.h"

namespace zolt {

namespace layout {

bool read_layout(const std::string& file_name, detail::EventSink& sink,
                 std::shared_ptr<Properties>& library_properties, ErrorHandler& error) {
    FileInputStream stream(file_name, error);
    if (!stream.file) return false;
    int format = UnknownLayout;
    if (!stream.sniff_format(format, error)) return false;
    bool ok = false;
    if (format == GdsLayout)
        ok = read_gds(stream, file_name, library_properties, sink, error);
    else
        ok = read_oas(stream, file_name, sink, library_properties, error);
    return ok && !error.failed();
}

ComponentMap load_gds_components(FileInputStream& stream, const std::string& file_name,
                                 std::shared_ptr<Properties>& library_properties,
                                 std::shared_ptr<Technology> technology, const LayerSet& layer_filter,
                                 const std::vector<std::string>& cell_name_filter, bool compact,
                                 const std::string& temp_dir, ErrorHandler& error) {
    CompactZoltBuilder builder(std::move(technology), layer_filter, cell_name_filter, compact, temp_dir, error, true);
    if (!read_gds(stream, file_name, library_properties, builder, error)) return {};
    ComponentMap components = build_components(builder);
    builder.report_warnings(error);
    if (error.failed()) return {};
    return components;
}

}  // namespace layout

ComponentMap load_layout(const std::string& file_name, std::shared_ptr<Properties>& library_properties,
                         std::shared_ptr<Technology> technology, const LayerSet& layer_filter,
                         const std::vector<std::string>& cell_name_filter, bool compact, const std::string& temp_dir,
                         ErrorHandler& error) {
    layout::FileInputStream stream(file_name, error);
    if (!stream.file) return {};
    int format = layout::UnknownLayout;
    if (!stream.sniff_format(format, error)) return {};
    if (format == layout::GdsLayout)
        return layout::load_gds_components(stream, file_name, library_properties, std::move(technology),
                                           layer_filter, cell_name_filter, compact, temp_dir, error);
    return layout::load_oas_components(stream, file_name, library_properties, std::move(technology), layer_filter,
                                       cell_name_filter, compact, temp_dir, error);
}

}  // namespace zolt

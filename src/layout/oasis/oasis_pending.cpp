// OASIS files are recognised but not read or written yet: these weak definitions refuse them
// clearly, and the OASIS reader and writer replace them at link time.
#include "layout/oasis/oasis_entry.h"

namespace zolt::layout {

namespace {

constexpr const char* no_oasis_input = "OASIS input is not supported yet";

}  // namespace

__attribute__((weak)) bool read_oas(FileInputStream& stream, const std::string& file_name, detail::EventSink&,
                                    std::shared_ptr<Properties>&, ErrorHandler& error) {
    set_layout_error_at_byte(error, stream.position, "layout file " + file_name, no_oasis_input);
    return false;
}

__attribute__((weak)) ComponentMap load_oas_components(FileInputStream& stream, const std::string& file_name,
                                                       std::shared_ptr<Properties>&, std::shared_ptr<Technology>,
                                                       const LayerSet&, const std::vector<std::string>&, bool,
                                                       const std::string&, ErrorHandler& error) {
    set_layout_error_at_byte(error, stream.position, "layout file " + file_name, no_oasis_input);
    return {};
}

}  // namespace zolt::layout

namespace zolt::layout {

__attribute__((weak)) bool write_oas(const std::string&, const std::vector<std::shared_ptr<Component>>&, bool, std::uint8_t,
                                     const std::shared_ptr<Properties>&, const ComponentCallback&, ErrorHandler& error) {
    error.error("OASIS export is not supported yet");
    return false;
}

}  // namespace zolt::layout

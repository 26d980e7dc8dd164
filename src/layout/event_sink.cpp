#include "layout/event_sink.h"

#include <unordered_set>

namespace zolt::layout::detail {

void EventSink::report_warnings(ErrorHandler& error) const {
    if (warnings.empty() || error.level >= ErrorHandler::error_level) return;
    std::unordered_set<std::string> seen;
    std::string joined;
    bool first = true;
    for (const std::string& text : warnings) {
        if (!seen.insert(text).second) continue;
        if (!first) joined += "; ";
        first = false;
        joined += text;
    }
    if (error.level <= ErrorHandler::ok_level) {
        error.level = ErrorHandler::warning_level;
        error.message = std::move(joined);
    }
}

}  // namespace zolt::layout::detail

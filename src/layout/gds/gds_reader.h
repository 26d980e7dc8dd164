#pragma once
// Strict reader of GDSII stream files into an event sink.
#include <memory>
#include <string>

#include "core/base/error_handler.h"
#include "core/base/properties.h"
#include "layout/event_sink.h"
#include "layout/streams.h"

namespace zolt::layout {

// Reads up to ENDLIB and the zero fill after it. The first violation stops reading with a
// message naming the record, its byte position and what was being read. Warnings go to the
// sink; turning them into the caller's warning is the caller's step.
bool read_gds(InputStream& stream, const std::string& source_name,
              std::shared_ptr<Properties>& library_properties, detail::EventSink& sink,
              ErrorHandler& error);

}  // namespace zolt::layout

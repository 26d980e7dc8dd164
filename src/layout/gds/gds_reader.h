#pragma once
// Strict reader of GDSII stream files into an event sink.
#include <cstdint>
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
//
// A source held whole in memory is read on the task pool: a walk over the record headers cuts
// the file into parts (whole structures, or runs of elements of a large one) that are parsed
// side by side and handed to the sink in file order, so cells, warnings and the first error
// are those of a reading on one thread.
bool read_gds(InputStream& stream, const std::string& source_name,
              std::shared_ptr<Properties>& library_properties, detail::EventSink& sink,
              ErrorHandler& error);

// Parts of about this many bytes: few enough in flight that their recorded events stay a few
// MiB. Files smaller than sixteen parts are read on the calling thread.
constexpr std::uint64_t gds_part_bytes = std::uint64_t{1} << 17;
unsigned gds_reader_threads();

// The same with the thread count and part size given (1 thread: the reading on this thread).
bool read_gds_parallel(InputStream& stream, const std::string& source_name,
                       std::shared_ptr<Properties>& library_properties, detail::EventSink& sink,
                       ErrorHandler& error, unsigned threads, std::uint64_t part_bytes);

}  // namespace zolt::layout

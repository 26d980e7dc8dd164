#pragma once
// Record names and record-positioned messages of the layout readers.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error_handler.h"

namespace zolt::layout {

struct GdsRecord;

// Standard GDSII record name for types 0 to 59, else "0x" and the type in lower-case hex.
std::string gds_record_name(unsigned record_type);
// Standard OASIS record name for ids 0 to 34, "UNKNOWN" above.
const char* oasis_record_name(std::uint64_t record_id);

// file + ": " + record name + " record at byte " + position [+ " in " + context] + ": " + message.
void set_gds_record_error(ErrorHandler& error, std::string_view file_name, unsigned record_type,
                          std::uint64_t record_position, std::string_view context,
                          std::string_view message);
void set_gds_record_error(ErrorHandler& error, std::string_view file_name, const GdsRecord& record,
                          std::string_view context, std::string_view message);

}  // namespace zolt::layout

// Connectivity query patterns: every text either compiles or is refused.
#include <regex>
#include <string>

#include "core/hierarchy/connectivity_query.h"
#include "fuzz_target.h"

QUARVANE_FUZZ_TARGET(query_pattern) {
    try {
        (void)zolt::compile_query_pattern(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const std::regex_error&) {
    }
    return 0;
}

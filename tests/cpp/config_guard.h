#pragma once
// Puts the grid and tolerance at their defaults for one test and restores them after.
#include <cstdint>

#include "core/base/config.h"

namespace zolt {

struct ConfigGuard {
    std::int64_t grid = global_config.grid, tolerance = global_config.tolerance;
    ConfigGuard() {
        global_config.grid = 100;
        global_config.tolerance = 500;
    }
    ~ConfigGuard() {
        global_config.grid = grid;
        global_config.tolerance = tolerance;
    }
    ConfigGuard(const ConfigGuard&) = delete;
    ConfigGuard& operator=(const ConfigGuard&) = delete;
};

}  // namespace zolt

#include "core/base/config.h"

namespace zolt {

volatile bool interpreter_finalising = false;

Config::Config() = default;
Config::~Config() = default;

// A function-local static is built on first use, so every load-time reader (the built-in
// typefaces among them) sees the defaults, and it is destroyed at process exit, after the
// interpreter's exit hook has run.
Config& global_config_instance() {
    static Config instance;
    return instance;
}

}  // namespace zolt

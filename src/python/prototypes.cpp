// Prototypes of the Python-backed core classes and the configuration dictionaries.
#include "core/config.h"
#include "python/module_state.h"

namespace quarvane {

bool create_prototypes() { return true; }

bool create_config_dictionaries() { return true; }

}  // namespace quarvane

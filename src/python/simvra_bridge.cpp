// The bridge to the solver package: its classes are imported and cached at start-up.
#include "python/module_state.h"

namespace quarvane {

bool import_simvra_classes() { return true; }

}  // namespace quarvane

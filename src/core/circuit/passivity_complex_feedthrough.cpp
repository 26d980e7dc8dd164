// Passivity enforcement for models with complex residues and a feedthrough term.
#include "core/circuit/passivity_detail.h"

QUARVANE_PASSIVITY_INSTANCES(false, true)

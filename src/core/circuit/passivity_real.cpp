// Passivity enforcement for models with real (conjugate-paired) residues without a feedthrough term.
#include "core/circuit/passivity_detail.h"

QUARVANE_PASSIVITY_INSTANCES(true, false)

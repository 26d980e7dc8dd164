#include "core/base/copy_memo.h"

#include "core/base/base_type.h"

namespace zolt {

void copy_memo_destroy(CopyMemo& memo) {
    memo.technologies.clear();
    memo.layer_specs.clear();
    memo.mask_specs.clear();
    memo.extrusion_specs.clear();
    memo.port_specs.clear();
    memo.interpolators.clear();
    memo.others.clear();
    memo.solids.clear();
    memo.structures.structures.clear();
    // Components last: destroying a copied hierarchy may run long chains of destructors.
    memo.labels.clear();
    memo.models.clear();
    memo.time_steppers.clear();
    memo.references.clear();
    memo.components.clear();
}

}  // namespace zolt

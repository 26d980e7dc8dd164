/*
 * Defines the model interface's destructor out of line, in one unit.
 */
#include "core/hierarchy/model.h"


#include "core/parametric/parametric.h"

namespace zolt {

Model::~Model() = default;

}  // namespace zolt

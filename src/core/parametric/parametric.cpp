#include "core/parametric/parametric.h"

namespace zolt {

// The stored-form units live in src/store; registering them from here keeps them in the link
// wherever recipes are used.
bool register_parametric_stored_forms();
namespace {
[[maybe_unused]] const bool stored_forms_registered = register_parametric_stored_forms();
}

ParametricData::~ParametricData() = default;
UpdateKwargs::~UpdateKwargs() = default;

bool parametric_data_equals(const ParametricData& data, const std::shared_ptr<ParametricData>& other,
                            ErrorHandler& error) {
    return other && data.equals(other, error);
}

std::shared_ptr<ParametricData> parametric_data_clone(const ParametricData& data, bool deep, CopyMemo& memo) {
    return data.clone(deep, memo);
}

}  // namespace zolt

#pragma once
// The Python type TimeSeries over zolt::TimeSeries.
#include <memory>

#include "core/circuit/time_series.h"
#include "python/base/wrapper.h"

namespace quarvane {

using TimeSeriesObject = Wrapper<zolt::TimeSeries>;

// The series' wrapper (new reference) or a new TimeSeries object sharing it.
PyObject* wrap_time_series(const std::shared_ptr<zolt::TimeSeries>& series);

}  // namespace quarvane

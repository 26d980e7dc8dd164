#pragma once
// Sampled complex signals for a set of named keys at a uniform time step.
//
// `values` is keys x time steps, column-major in one block: the sample of key k at column t
// lies at k + t * rows, so all samples of one time step are adjacent. Column t holds the
// samples at the absolute time index `time_index` + t. Apart from `time_index` a series is
// never changed after it is built.
#include <complex>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "core/base/base_type.h"
#include "core/base/error_handler.h"

namespace zolt {

class TimeSeries : public BaseType {
public:
    Eigen::MatrixXcd values;
    // Sorted bytewise by the constructor; readers keep the stored order.
    std::vector<std::string> keys;
    double time_step = 0.0;
    std::int64_t time_index = 0;

    // A 0 x 0 series, for readers that fill the fields themselves.
    TimeSeries();
    // Rows: one per key (one row of zeros without keys); columns: the longest sequence, at
    // least one. Shorter sequences leave the rest of their row zero.
    TimeSeries(const std::map<std::string, std::vector<std::complex<double>>>& samples, std::int64_t time_index,
               double time_step);
    TimeSeries(const TimeSeries& other) = default;
    TimeSeries& operator=(const TimeSeries&) = delete;

    std::int64_t steps() const { return static_cast<std::int64_t>(values.cols()); }
    std::int64_t rows() const { return static_cast<std::int64_t>(values.rows()); }
    // Row of a key (whole-text match), or -1.
    std::int64_t row_of(const std::string& key) const;

    // "Time series with N values of length M", or the constructor-like form.
    std::string to_string(bool repr) const override;

    // A after B in time. Different time steps refuse (error); a second operand that does not
    // start at the end of the first is joined all the same, with a warning.
    static std::shared_ptr<TimeSeries> concatenate(const TimeSeries& a, const TimeSeries& b, ErrorHandler& error);
};

// Same shape, time index and keys; time steps and samples within 1e-16.
bool operator==(const TimeSeries& a, const TimeSeries& b);
inline bool operator!=(const TimeSeries& a, const TimeSeries& b) { return !(a == b); }

// Six significant digits in general notation, as the text forms of this family write reals,
// and complex values as 1.5-2j, -2j or 0j.
std::string format_general(double value);
std::string format_complex_general(std::complex<double> value);

}  // namespace zolt

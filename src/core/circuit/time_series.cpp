// Time series: construction, concatenation, equality and text forms.
#include "core/circuit/time_series.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

namespace zolt {

// The longest finite result, such as -1.23457e+308, has 13 characters, so the buffer cannot
// truncate it. 1234567 comes out as 1.23457e+06: the text is for reading and does not restore the
// value.
std::string format_general(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", value);
    return buffer;
}

std::string format_complex_general(std::complex<double> value) {
    if (value.real() != 0.0 || std::isnan(value.real())) {
        std::string text = format_general(value.real());
        // The sign is written here and the magnitude after it, so a negative part never gives
        // "+-". A NaN imaginary part fails the comparison and gets the minus sign.
        text += value.imag() >= 0.0 ? "+" : "-";
        text += format_general(std::fabs(value.imag()));
        return text + "j";
    }
    return format_general(value.imag()) + "j";
}

TimeSeries::TimeSeries() : BaseType(TimeSeriesType) {}

TimeSeries::TimeSeries(const std::map<std::string, std::vector<std::complex<double>>>& samples,
                       std::int64_t index, double step)
    : BaseType(TimeSeriesType), time_step(step), time_index(index) {
    keys.reserve(samples.size());
    std::size_t longest = 0;
    for (const auto& [key, sequence] : samples) {
        keys.push_back(key);
        longest = std::max(longest, sequence.size());
    }
    std::sort(keys.begin(), keys.end());
    // With sizes given, setZero both resizes and clears, so only existing samples have to be
    // written below. Sequences of 3 and 1 samples give a 2 x 3 matrix in which the shorter row
    // ends with two zeros.
    values.setZero(keys.empty() ? 1 : static_cast<Eigen::Index>(keys.size()),
                   longest == 0 ? 1 : static_cast<Eigen::Index>(longest));
    for (const auto& [key, sequence] : samples) {
        if (sequence.empty()) continue;
        Eigen::Index row = static_cast<Eigen::Index>(row_of(key));
        for (std::size_t t = 0; t < sequence.size(); ++t) values(row, static_cast<Eigen::Index>(t)) = sequence[t];
    }
}

// The result is a position in `keys`. A series filled by a reader may have fewer matrix rows than
// keys, so it must be compared with `rows()` before `values` is indexed with it, as `concatenate`
// does.
std::int64_t TimeSeries::row_of(const std::string& key) const {
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (keys[i] == key) return static_cast<std::int64_t>(i);
    return -1;
}

std::string TimeSeries::to_string(bool repr) const {
    if (!repr)
        return "Time series with " + std::to_string(keys.size()) + " values of length " +
               std::to_string(static_cast<std::uint64_t>(values.cols()));
    std::string text = "TimeSeries(values={";
    for (std::size_t k = 0; k < keys.size(); ++k) {
        if (k) text += ", ";
        text += "\"" + keys[k] + "\": [";
        for (Eigen::Index t = 0; t < values.cols(); ++t) {
            if (t) text += ", ";
            // Readers may leave fewer rows than keys: never index past the matrix.
            if (static_cast<Eigen::Index>(k) < values.rows())
                text += format_complex_general(values(static_cast<Eigen::Index>(k), t));
        }
        text += "]";
    }
    return text + "}, time_step=" + format_general(time_step) + ", time_index=" + std::to_string(time_index) + ")";
}

// Joins by column position, not by time index. If A starts at 0 with 4 columns and B starts at 10,
// the warning is given and B's first sample still lands in column 4, which the result counts as
// time index 4; no gap is inserted.
std::shared_ptr<TimeSeries> TimeSeries::concatenate(const TimeSeries& a, const TimeSeries& b, ErrorHandler& error) {
    // The match is exact, without the tolerance of operator==, and a NaN step on either side is
    // refused.
    if (!(b.time_step == a.time_step)) {
        error.error("Operation can only be performed between TimeSeries with equal 'time_step'.");
        return {};
    }
    std::int64_t end = a.time_index + a.steps();
    if (b.time_index != end)
        error.warning("'time_index' of second operand (" + std::to_string(b.time_index) +
                      ") does not match the end index of the first (" + std::to_string(end) + ").");
    std::set<std::string> union_keys(a.keys.begin(), a.keys.end());
    union_keys.insert(b.keys.begin(), b.keys.end());
    auto result = std::make_shared<TimeSeries>();
    result->time_step = a.time_step;
    result->time_index = a.time_index;
    result->keys.assign(union_keys.begin(), union_keys.end());
    Eigen::Index rows = result->keys.empty() ? 1 : static_cast<Eigen::Index>(result->keys.size());
    // A key that only one operand has keeps zeros over the other operand's columns.
    result->values.setZero(rows, a.values.cols() + b.values.cols());
    for (std::size_t k = 0; k < result->keys.size(); ++k) {
        Eigen::Index row = static_cast<Eigen::Index>(k);
        std::int64_t ra = a.row_of(result->keys[k]);
        if (ra >= 0 && ra < a.rows()) result->values.block(row, 0, 1, a.values.cols()) = a.values.row(ra);
        std::int64_t rb = b.row_of(result->keys[k]);
        if (rb >= 0 && rb < b.rows())
            result->values.block(row, a.values.cols(), 1, b.values.cols()) = b.values.row(rb);
    }
    return result;
}

bool operator==(const TimeSeries& a, const TimeSeries& b) {
    // A series holding NaN samples equals itself through this shortcut, but not a copy of itself.
    if (&a == &b) return true;
    if (a.time_index != b.time_index || a.values.rows() != b.values.rows() || a.values.cols() != b.values.cols())
        return false;
    // Written as a negated "within" test so that a NaN difference counts as unequal; the sample
    // test below does the same.
    if (!(std::fabs(a.time_step - b.time_step) <= 1e-16)) return false;
    if (a.keys != b.keys) return false;
    // Squared distances are compared with the squared tolerance, which needs no root. The shapes
    // and keys already match, so one flat index addresses the same key and time step in both
    // blocks.
    const double limit = 1e-16 * 1e-16;
    const std::complex<double>* x = a.values.data();
    const std::complex<double>* y = b.values.data();
    for (Eigen::Index i = 0, n = a.values.size(); i < n; ++i) {
        double dr = x[i].real() - y[i].real(), di = x[i].imag() - y[i].imag();
        if (!(dr * dr + di * di <= limit)) return false;
    }
    return true;
}

}  // namespace zolt

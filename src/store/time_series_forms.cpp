// Stored forms of time series (type code 30, body version 0). Both keep the samples in
// storage order (column after column, keys in key order within a column), each sample as
// real part then imaginary part. A series without keys has no form its readers take back
// (its one row of zeros has no key), so writing one is refused.
#include <cmath>
#include <limits>

#include "core/circuit/time_series.h"
#include "store/qlf_stream.h"
#include "store/store.h"
#include "store/time_forms.h"

namespace zolt {

namespace {

// Both writers refuse with this one text, so the binary and the JSON form fail alike.
const char* const keyless_message = "A TimeSeries without keys cannot be stored.";

// Appends the object header, the two dimensions, the samples, the keys, the time step and the time
// index, in the order read_time_series_body takes them back; a change here needs the same change
// there. The test for keys comes before the first write, so a refused series leaves `out`
// untouched.
bool write_time_series_body(std::string& out, QlfStream& file, const std::shared_ptr<BaseType>& object,
                            ErrorHandler& error) {
    auto series = std::static_pointer_cast<TimeSeries>(object);
    if (series->keys.empty()) {
        error.error(keyless_message);
        return false;
    }
    file.write_object_header(out, object, 0, error);
    // The dimensions go ahead of the samples so that the reader can compare them with the bytes
    // present before it allocates.
    write_qlf_varint(out, static_cast<std::uint64_t>(series->values.rows()));
    write_qlf_varint(out, static_cast<std::uint64_t>(series->values.cols()));
    const std::complex<double>* data = series->values.data();
    for (Eigen::Index i = 0, n = series->values.size(); i < n; ++i) {
        write_qlf_double(out, data[i].real());
        write_qlf_double(out, data[i].imag());
    }
    // One key per row: a reader keeps exactly as many.
    for (Eigen::Index k = 0; k < series->values.rows(); ++k)
        write_qlf_string(out, static_cast<std::size_t>(k) < series->keys.size() ? series->keys[k] : std::string());
    write_qlf_double(out, series->time_step);
    // The index goes out as a real number, unlike in the JSON form, which is why the reader
    // truncates and converts it.
    write_qlf_double(out, static_cast<double>(series->time_index));
    return true;
}

// Reads the fields in the writer's order. Most reads are not checked one by one: a failure stays
// recorded in the stream and the single test of file.failed() near the end turns it into an empty
// result. The dimensions are the exception, because memory is sized from them.
std::shared_ptr<BaseType> read_time_series_body(QlfStream& file, ErrorHandler& error) {
    auto series = std::make_shared<TimeSeries>();
    if (!file.read_object_header(TimeSeriesType, 0, series->properties, error)) return nullptr;
    std::uint64_t rows = qlf_read_varint(file);
    std::uint64_t columns = qlf_read_varint(file);
    // Each sample takes 16 bytes and each row at least one byte of key length.
    if (!file.check_count(rows, 1)) return nullptr;
    // Dividing shows whether rows * columns would wrap round 64 bits before it is computed.
    // Testing `columns` first avoids a division by zero. A wrapped product could look small enough
    // to pass the next check while the matrix is sized from the two large factors.
    if (columns && rows > std::numeric_limits<std::uint64_t>::max() / columns) {
        file.reader().fail();
        return nullptr;
    }
    std::uint64_t samples = rows * columns;
    // Zero columns are accepted: 3 rows by 0 columns gives no samples but still three keys.
    if (samples && !file.check_count(samples, 16)) return nullptr;
    // Writers never store a series without rows; such a body could name any column count.
    if (rows == 0) {
        error.error("Invalid TimeSeries data.");
        return nullptr;
    }
    series->values.resize(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(columns));
    std::complex<double>* data = series->values.data();
    // The index runs straight through the matrix storage, as in the writer. With 2 rows and 3
    // columns, samples 0 and 1 fill the first column and samples 2 and 3 the second.
    for (std::uint64_t i = 0; i < samples; ++i) {
        double re = qlf_read_double(file);
        double im = qlf_read_double(file);
        data[i] = {re, im};
    }
    series->keys.reserve(static_cast<std::size_t>(rows));
    // Stops at the first key that fails, so a short key list never reaches the caller: the
    // failed() test below discards the series.
    for (std::uint64_t k = 0; k < rows && !file.failed(); ++k) series->keys.push_back(qlf_read_string(file));
    series->time_step = qlf_read_double(file);
    double index = qlf_read_double(file);
    if (file.failed()) return nullptr;
    // A fraction is cut towards zero, so 2.9 gives 2 and -2.9 gives -2. The conversion reports
    // whether the result fits the integer, and a refusal is an error of its own because the stream
    // itself has not failed.
    if (!qlf_real_to_int64(std::trunc(index), series->time_index)) {
        error.error("Invalid TimeSeries time index.");
        return nullptr;
    }
    return series;
}

// Constructed during static initialisation, this object links the two functions above to the type
// code; nothing else here refers to them.
QlfBodyRegistration qlf_registration(TimeSeriesType, write_time_series_body, read_time_series_body);

}  // namespace

// Returns a null JSON value when the series is refused. The store is not needed, but the parameter
// keeps the signature in line with the other JSON writers.
nlohmann::json time_series_to_json(Store&, const std::shared_ptr<TimeSeries>& series, ErrorHandler& error) {
    if (series->keys.empty()) {
        error.error(keyless_message);
        return nullptr;
    }
    nlohmann::json out = json_object_header(*series);
    out["type"] = static_cast<unsigned>(TimeSeriesType);
    out["keys"] = series->keys;
    // The last entry stands for the real and imaginary parts of a sample. A matrix of 2 rows and 3
    // columns gives [2, 3, 2] and 12 numbers in the flat "values" array.
    out["shape"] = {static_cast<std::uint64_t>(series->values.rows()), static_cast<std::uint64_t>(series->values.cols()),
                    2};
    nlohmann::json values = nlohmann::json::array();
    const std::complex<double>* data = series->values.data();
    for (Eigen::Index i = 0, n = series->values.size(); i < n; ++i) {
        values.push_back(data[i].real());
        values.push_back(data[i].imag());
    }
    out["values"] = std::move(values);
    out["time_step"] = series->time_step;
    out["time_index"] = series->time_index;
    return out;
}

// A wrong type code or a failed property read gives an empty pointer, while missing fields and
// inconsistent sizes throw. The series is local until the end, so an exception leaves nothing half
// built behind.
std::shared_ptr<TimeSeries> time_series_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error) {
    if (!json_check_type(value, TimeSeriesType, error)) return {};
    auto series = std::make_shared<TimeSeries>();
    series->keys = value.at("keys").get<std::vector<std::string>>();
    series->time_step = json_get_double(value.at("time_step"));
    series->time_index = json_get_int64(value.at("time_index"));
    const nlohmann::json& values = value.at("values");
    if (!values.is_array()) throw StoreFormatError("Invalid TimeSeries data.");
    const nlohmann::json& shape = value.at("shape");
    if (!shape.is_array()) throw StoreFormatError("Invalid TimeSeries data.");
    // Takes a dimension written as an unsigned, signed or real number. A real one loses its
    // fraction, so 3.7 counts as 3, and a value that is no number makes get<double> throw.
    auto dimension = [](const nlohmann::json& item) -> std::uint64_t {
        if (item.is_number_unsigned()) return item.get<std::uint64_t>();
        if (item.is_number_integer()) {
            std::int64_t v = item.get<std::int64_t>();
            if (v < 0) throw StoreFormatError("Invalid TimeSeries data.");
            return static_cast<std::uint64_t>(v);
        }
        double v = item.get<double>();
        // The upper bound is 2^64, the first real number that no longer fits. Written as a negated
        // range, the test also refuses NaN, for which both comparisons are false.
        if (!(v >= 0.0 && v < 18446744073709551616.0)) throw StoreFormatError("Invalid TimeSeries data.");
        return static_cast<std::uint64_t>(v);
    };
    std::uint64_t rows = dimension(shape.at(0));
    std::uint64_t columns = dimension(shape.at(1));
    const nlohmann::json& depth = shape.at(2);
    bool depth_two = depth.is_number() && depth.get<double>() == 2.0;
    // Sizes are checked against the values present, so nothing is allocated from the shape.
    std::uint64_t count = values.size();
    // The division bounds rows * columns before the product is formed, so the final comparison
    // cannot wrap. For 2 rows, 3 columns and 12 values, 12 / 2 / 3 = 2 admits the rows and 2 * 2 *
    // 3 = 12 matches. With zero columns the division is skipped and the value list has to be
    // empty.
    bool consistent = depth_two && rows > 0 && rows == series->keys.size() && (columns == 0 || rows <= count / 2 / columns) &&
                      2 * rows * columns == count;
    if (!consistent) throw StoreFormatError("Invalid TimeSeries data.");
    series->values.resize(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(columns));
    std::complex<double>* data = series->values.data();
    for (std::uint64_t i = 0; i < rows * columns; ++i)
        data[i] = {json_get_double(values[2 * i]), json_get_double(values[2 * i + 1])};
    if (!json_read_properties(store, value, *series, error)) return {};
    return series;
}

namespace {
JsonCodecRegistration json_registration(TimeSeriesType, time_series_to_json, time_series_from_json);
}

}  // namespace zolt

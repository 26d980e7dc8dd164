// Native-file body of the interpolator (type code 32, body version 2).
#include "core/paths/interpolator.h"
#include "store/qlf_stream.h"

namespace zolt {

namespace {

constexpr std::uint8_t interpolator_version = qlf_body_version(InterpolatorType);

bool write_interpolator_body(std::string& out, QlfStream& file, const std::shared_ptr<BaseType>& object,
                             ErrorHandler& error) {
    const auto& source = static_cast<const Interpolator&>(*object);
    file.write_object_header(out, object, interpolator_version, error);
    write_qlf_varint(out, static_cast<std::uint64_t>(source.samples()));
    write_qlf_varint(out, static_cast<std::uint64_t>(source.dims()));
    // Coordinates go out in the matrix's own storage order, and the reader fills its matrix the
    // same way. A change of storage order in the type of x would change the file layout.
    const double* coordinates = source.x.data();
    for (Eigen::Index i = 0; i < source.x.size(); ++i) write_qlf_double(out, coordinates[i]);
    write_qlf_varint(out, source.y.size());
    // No value count is stored per variable: the reader takes samples values for each. A variable
    // with more or fewer would shift every field after it.
    for (const auto& variable : source.y) {
        write_qlf_byte(out, variable.real ? 1 : 0);
        for (const auto& v : variable.values) {
            write_qlf_double(out, v.real());
            if (!variable.real) write_qlf_double(out, v.imag());
        }
    }
    write_qlf_varint(out, source.parameter_names.size());
    for (const auto& name : source.parameter_names) write_qlf_string(out, name);
    write_qlf_byte(out, static_cast<std::uint8_t>(source.method));
    write_qlf_byte(out, static_cast<std::uint8_t>(source.coords));
    write_qlf_byte(out, static_cast<std::uint8_t>(source.extrapolation));
    write_qlf_byte(out, source.scalar_value ? 1 : 0);
    return true;
}

std::shared_ptr<BaseType> read_interpolator_body(QlfStream& file, ErrorHandler& error) {
    auto result = std::make_shared<Interpolator>();
    if (!file.read_object_header(InterpolatorType, interpolator_version, result->properties, error)) return nullptr;
    // The version found in the file decides which fields exist. Version 0 has neither a dimension
    // count nor names and means one dimension; below version 2 there is no extrapolation byte and
    // ExtrapolateMode is used.
    const std::uint8_t version = file.type_versions[InterpolatorType];
    QlfReader& reader = file.reader();

    const std::uint64_t samples = qlf_read_varint(reader);
    const std::uint64_t dims = version >= 1 ? qlf_read_varint(reader) : 1;
    // Every sample takes its coordinates' bytes; a sample count beyond the bytes left is
    // refused even without coordinates, so that no later walk over the samples runs long.
    if (!file.check_count(samples, 1) || !file.check_count(dims, 1)) return nullptr;
    // The dimension count was held to the bytes left just above, so 8 * dims cannot overflow.
    // Three dimensions and ten samples need 10 * 24 = 240 bytes, and this is settled before the
    // matrix is allocated.
    if (dims != 0 && !file.check_count(samples, 8 * dims)) return nullptr;
    result->x.resize(static_cast<Eigen::Index>(dims), static_cast<Eigen::Index>(samples));
    double* coordinates = result->x.data();
    for (Eigen::Index i = 0; i < result->x.size(); ++i) coordinates[i] = qlf_read_double(reader);

    const std::uint64_t variables = qlf_read_varint(reader);
    // The least a variable can take is its flag byte and eight bytes per sample, so 81 bytes for
    // ten samples. Whether it needs sixteen per sample is known only after its flag is read, hence
    // the second check in the loop.
    if (!file.check_count(variables, 1 + 8 * samples)) return nullptr;
    result->y.resize(static_cast<std::size_t>(variables));
    for (auto& variable : result->y) {
        variable.real = qlf_read_byte(reader) != 0;
        if (!file.check_count(samples, variable.real ? 8 : 16)) return nullptr;
        variable.values.resize(static_cast<std::size_t>(samples));
        for (auto& v : variable.values) {
            const double real = qlf_read_double(reader);
            // The imaginary part is in the file only for a complex variable; reading it for a real
            // one would swallow the next value.
            v = {real, variable.real ? 0.0 : qlf_read_double(reader)};
        }
    }

    if (version >= 1) {
        const std::uint64_t names = qlf_read_varint(reader);
        // A failed read must end here, or its meaningless count could be reported as a wrong
        // number of names.
        if (file.failed()) return nullptr;
        if (names != 0 && names != dims) {
            error.error("parameter_names size must match the number of dimensions in x.");
            return nullptr;
        }
        if (!file.check_count(names, 1)) return nullptr;
        result->parameter_names.reserve(static_cast<std::size_t>(names));
        for (std::uint64_t i = 0; i < names; ++i) result->parameter_names.push_back(qlf_read_string(reader));
    }
    result->method = qlf_read_byte(reader);
    result->coords = qlf_read_byte(reader);
    result->extrapolation = version >= 2 ? static_cast<std::int32_t>(qlf_read_byte(reader)) : std::int32_t{ExtrapolateMode};
    result->scalar_value = qlf_read_byte(reader) != 0;
    // Catches a body that ends within the names or the closing bytes, which are read without a
    // check of their own.
    if (file.failed()) return nullptr;
    return result;
}

QlfBodyRegistration registration(InterpolatorType, write_interpolator_body, read_interpolator_body);

}  // namespace

}  // namespace zolt

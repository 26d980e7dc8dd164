// Native-file body of pole-residue matrices.
#include "store/pole_residue_forms.h"
#include "store/qlf_stream.h"

#include "core/ports/port.h"
#include "core/ports/port3d.h"

namespace zolt {

namespace {

// The real part goes first, 16 bytes in all. read_qlf_complex and complex_bytes depend on this
// layout.
void write_qlf_complex(std::string& out, Complex v) {
    write_qlf_double(out, v.real());
    write_qlf_double(out, v.imag());
}

Complex read_qlf_complex(QlfStream& file) {
    // The real part is read in its own statement because C++ leaves the evaluation order of
    // constructor arguments open. Two reads inside one call could swap the parts.
    const double re = qlf_read_double(file);
    return Complex(re, qlf_read_double(file));
}

// Adapts the typed writer to the signature that the registration takes. The cast has no runtime
// check, so it relies on being called for the registered type code only.
bool write_body(std::string& out, QlfStream& file, const std::shared_ptr<BaseType>& object, ErrorHandler& error) {
    return write_pole_residue_body(file, out, std::static_pointer_cast<PoleResidueMatrix>(object), error);
}

std::shared_ptr<BaseType> read_body(QlfStream& file, ErrorHandler& error) { return read_pole_residue_body(file, error); }

QlfBodyRegistration registration(PoleResidueMatrixType, write_body, read_body);

// Smallest encodings: a name is at least its length byte, a complex number 16 bytes.
constexpr std::uint64_t min_name_bytes = 1;
constexpr std::uint64_t complex_bytes = 16;

}  // namespace

// The body has no field tags: the order of the writes is the format, and read_pole_residue_body
// must follow it step by step. Port failures are reported through the error handler alone, as the
// result is true in every case.
bool write_pole_residue_body(QlfStream& file, std::string& out, const std::shared_ptr<PoleResidueMatrix>& matrix,
                             ErrorHandler& error) {
    const PoleResidueMatrix& m = *matrix;
    file.write_object_header(out, std::static_pointer_cast<BaseType>(matrix), 0, error);
    const std::size_t N = m.poles.size();
    write_qlf_varint(out, N);
    for (Complex p : m.poles) write_qlf_complex(out, p);
    write_qlf_varint(out, m.residues.size());
    // Short rows are padded with zeros and long ones cut. With N = 3, a row of 2 values is written
    // as those 2 and two zeros, and a row of 6 loses its last 2.
    for (const auto& [key, row] : m.residues) {
        write_qlf_string(out, key.first);
        write_qlf_string(out, key.second);
        // The body stores no row length: exactly N + 1 values, whatever the row holds.
        for (std::size_t k = 0; k <= N; ++k) write_qlf_complex(out, k < row.size() ? row[k] : Complex(0.0, 0.0));
    }
    // Delays are written unconditionally, while the reader expects them from file version 6 on.
    write_qlf_varint(out, m.delays.size());
    for (const auto& [key, delay] : m.delays) {
        write_qlf_string(out, key.first);
        write_qlf_string(out, key.second);
        write_qlf_double(out, delay);
    }
    write_qlf_varint(out, m.ports.size());
    for (const auto& [name, port] : m.ports) {
        write_qlf_string(out, name);
        // The number returned by write_object is what the reader later passes to read_object as
        // the location.
        write_qlf_varint(out, file.write_object(port, false, error));
    }
    write_qlf_varint(out, m.ports_3d.size());
    for (const auto& [name, port] : m.ports_3d) {
        write_qlf_string(out, name);
        write_qlf_varint(out, file.write_object(port, false, error));
    }
    write_qlf_double(out, m.frequency_scaling);
    return true;
}

std::shared_ptr<PoleResidueMatrix> read_pole_residue_body(QlfStream& file, ErrorHandler& error) {
    auto matrix = std::make_shared<PoleResidueMatrix>();
    std::shared_ptr<Properties> properties;
    if (!file.read_object_header(PoleResidueMatrixType, 0, properties, error)) return nullptr;
    matrix->properties = std::move(properties);

    const std::uint64_t N = qlf_read_varint(file);
    // The count comes from the file, so it is checked against the smallest possible encoding
    // before resize allocates memory for it.
    if (!file.check_count(N, complex_bytes)) return nullptr;
    matrix->poles.resize(N);
    for (Complex& p : matrix->poles) p = read_qlf_complex(file);

    const std::uint64_t rows = qlf_read_varint(file);
    // Each row takes two names and N + 1 complex numbers. With N = 2 that is at least 2 + 16 * 3 =
    // 50 bytes.
    if (!file.check_count(rows, 2 * min_name_bytes + complex_bytes * (N + 1))) return nullptr;
    for (std::uint64_t r = 0; r < rows && !file.failed(); ++r) {
        std::string input = qlf_read_string(file);
        std::string output = qlf_read_string(file);
        ComplexVector row(N + 1);
        for (Complex& v : row) v = read_qlf_complex(file);
        // A repeated key overwrites the earlier row here, whereas emplace in the loops below keeps
        // the first entry.
        matrix->residues[ElementKey(std::move(input), std::move(output))] = std::move(row);
    }

    // Files below version 6 have no delay section: the next varint is already the planar port
    // count, and delays stays empty.
    if (file.version >= 6) {
        const std::uint64_t count = qlf_read_varint(file);
        // Two names and an 8-byte double give at least 10 bytes per delay.
        if (!file.check_count(count, 2 * min_name_bytes + 8)) return nullptr;
        for (std::uint64_t d = 0; d < count && !file.failed(); ++d) {
            std::string input = qlf_read_string(file);
            std::string output = qlf_read_string(file);
            const double delay = qlf_read_double(file);
            matrix->delays.emplace(ElementKey(std::move(input), std::move(output)), delay);
        }
    }

    const std::uint64_t planar = qlf_read_varint(file);
    if (!file.check_count(planar, min_name_bytes + 1)) return nullptr;
    for (std::uint64_t i = 0; i < planar && !file.failed(); ++i) {
        std::string name = qlf_read_string(file);
        const std::uint64_t location = qlf_read_varint(file);
        // Leaves before a location from a failed read is used. The test after frequency_scaling
        // makes the result null.
        if (file.failed()) break;
        matrix->ports.emplace(std::move(name), file.read_object<Port>(location, false, "", error));
    }
    const std::uint64_t beams = qlf_read_varint(file);
    if (!file.check_count(beams, min_name_bytes + 1)) return nullptr;
    for (std::uint64_t i = 0; i < beams && !file.failed(); ++i) {
        std::string name = qlf_read_string(file);
        const std::uint64_t location = qlf_read_varint(file);
        if (file.failed()) break;
        matrix->ports_3d.emplace(std::move(name), file.read_object<Port3D>(location, false, "", error));
    }
    matrix->frequency_scaling = qlf_read_double(file);
    if (file.failed()) return nullptr;
    return matrix;
}

}  // namespace zolt

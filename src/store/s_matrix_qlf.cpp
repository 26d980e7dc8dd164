// Native-file bodies of S matrices and terminal matrices.
#include "core/ports/port.h"
#include "core/ports/port3d.h"
#include "core/ports/terminal.h"
#include "store/qlf_stream.h"
#include "store/s_matrix_forms.h"

namespace zolt {

namespace {

// Given to both the header writer and the header reader. All four kinds of matrix share it, so
// changing it for one changes it for the others.
constexpr std::uint8_t body_version = 0;

// A count, then the bare doubles. The elements written later rely on this count and carry none of
// their own.
void write_frequencies(std::string& out, const std::vector<double>& frequencies) {
    write_qlf_varint(out, frequencies.size());
    for (double f : frequencies) write_qlf_double(out, f);
}

bool read_frequencies(QlfStream& file, std::vector<double>& frequencies) {
    QlfReader& reader = file.reader();
    std::uint64_t count = qlf_read_varint(reader);
    // The count comes from the file, so it is checked against 8 bytes per double before it decides
    // the size of an allocation.
    if (!file.check_count(count, 8)) return false;
    frequencies.resize(count);
    for (double& f : frequencies) f = qlf_read_double(reader);
    // The single reads are not tested in the loop; one look at the stream afterwards covers them
    // all.
    return !file.failed();
}

// No length is written, so `values` must hold exactly one entry per frequency. One value too few
// or too many would shift everything that follows for the reader.
void write_values(std::string& out, const ComplexVector& values) {
    for (const auto& v : values) {
        write_qlf_double(out, v.real());
        write_qlf_double(out, v.imag());
    }
}

bool read_values(QlfStream& file, std::size_t count, ComplexVector& values) {
    // Each value takes two doubles, 16 bytes, so three frequencies mean 48 bytes for every
    // element.
    if (!file.check_count(count, 16)) return false;
    QlfReader& reader = file.reader();
    values.resize(count);
    for (auto& v : values) {
        // Separate statements fix the order of the two reads: real part first, as written.
        double re = qlf_read_double(reader);
        double im = qlf_read_double(reader);
        v = {re, im};
    }
    return !file.failed();
}

// Elements: a count, then for each the two names and one complex value per frequency.
void write_elements(std::string& out, const SMatrixElements& elements) {
    write_qlf_varint(out, elements.size());
    for (const auto& [key, values] : elements) {
        write_qlf_string(out, key.first);
        write_qlf_string(out, key.second);
        write_values(out, values);
    }
}

bool read_elements(QlfStream& file, std::size_t frequency_count, SMatrixElements& elements) {
    QlfReader& reader = file.reader();
    std::uint64_t count = qlf_read_varint(reader);
    // Two is the least an element can take, one byte for each name, since with no frequencies it
    // has no values.
    if (!file.check_count(count, 2)) return false;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::string first = qlf_read_string(reader);
        std::string second = qlf_read_string(reader);
        ComplexVector values;
        // This also catches a failure in reading the two names, because `read_values` ends by
        // testing the stream; a broken key is thus never stored.
        if (!read_values(file, frequency_count, values)) return false;
        // A repeated key replaces the earlier values, unlike in the JSON form, where the values
        // are appended.
        elements[{std::move(first), std::move(second)}] = std::move(values);
    }
    return true;
}

// Named objects (ports, terminals): a count, then for each the name and the object's location.
template <class Map>
void write_named_objects(QlfStream& file, std::string& out, const Map& objects, ErrorHandler& error) {
    write_qlf_varint(out, objects.size());
    for (const auto& [name, object] : objects) {
        write_qlf_string(out, name);
        // The object is written through `file` first, since its location must be known before it
        // can go into this body, which is still being gathered in `out`.
        write_qlf_varint(out, file.write_object(object, false, error));
    }
}

template <class T>
bool read_named_objects(QlfStream& file, std::map<std::string, std::shared_ptr<T>>& objects, const char* type_name,
                        ErrorHandler& error) {
    QlfReader& reader = file.reader();
    std::uint64_t count = qlf_read_varint(reader);
    if (!file.check_count(count, 2)) return false;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::string name = qlf_read_string(reader);
        std::uint64_t location = qlf_read_varint(reader);
        // Tested before the location is used, so that a number left by a failed read is not
        // followed to some other place in the file.
        if (file.failed()) return false;
        auto object = file.read_object<T>(location, false, type_name, error);
        // `emplace` keeps the first object when a name is repeated, whereas the JSON readers keep
        // the last.
        objects.emplace(std::move(name), std::move(object));
    }
    return true;
}

// Adapts to the registered signature, which has `out` before `file` and the base type for the
// object. The cast is not checked at run time: it relies on the function being registered under
// `SMatrixType` alone.
bool write_s_body(std::string& out, QlfStream& file, const std::shared_ptr<BaseType>& object, ErrorHandler& error) {
    return write_s_matrix_qlf(file, out, std::static_pointer_cast<SMatrix>(object), error);
}

std::shared_ptr<BaseType> read_s_body(QlfStream& file, ErrorHandler& error) { return read_s_matrix_qlf(file, error); }

// The cast is right only if the tag matches the type code of the registration below. The wrapped
// writer returns nothing, so the result here is always true.
template <class Tag>
bool write_terminal_body(std::string& out, QlfStream& file, const std::shared_ptr<BaseType>& object,
                         ErrorHandler& error) {
    write_terminal_matrix_body(file, out, std::static_pointer_cast<TerminalMatrix<Tag>>(object), error);
    return true;
}

template <class Tag>
std::shared_ptr<BaseType> read_terminal_body(QlfStream& file, ErrorHandler& error) {
    return read_terminal_matrix_body<Tag>(file, error);
}

// Each code must be paired with functions of the matching kind, as nothing else ties the code to
// the type they cast to.
QlfBodyRegistration s_matrix_registration(SMatrixType, write_s_body, read_s_body);
QlfBodyRegistration y_matrix_registration(YMatrixType, write_terminal_body<YMatrixTag>, read_terminal_body<YMatrixTag>);
QlfBodyRegistration z_matrix_registration(ZMatrixType, write_terminal_body<ZMatrixTag>, read_terminal_body<ZMatrixTag>);
QlfBodyRegistration mna_matrix_registration(MNAMatrixType, write_terminal_body<MNAMatrixTag>,
                                            read_terminal_body<MNAMatrixTag>);

}  // namespace

// The order is header, frequencies, elements, ports, 3D ports, and the reader must follow it
// exactly, since no part is labelled. Unlike in JSON, the two kinds of port are separate lists, so
// an entry needs no type to be placed.
bool write_s_matrix_qlf(QlfStream& file, std::string& out, const std::shared_ptr<SMatrix>& s, ErrorHandler& error) {
    file.write_object_header(out, *s, body_version, error);
    write_frequencies(out, s->frequencies);
    write_elements(out, s->elements);
    write_named_objects(file, out, s->ports, error);
    write_named_objects(file, out, s->ports3d, error);
    return true;
}

// Parts are read straight into a new matrix, which is dropped at the first failure, so callers
// never receive one that is half filled.
std::shared_ptr<SMatrix> read_s_matrix_qlf(QlfStream& file, ErrorHandler& error) {
    auto s = std::make_shared<SMatrix>();
    if (!file.read_object_header(SMatrixType, body_version, s->properties, error)) return nullptr;
    if (!read_frequencies(file, s->frequencies)) return nullptr;
    // The frequencies must already be read: their number is the only source for the length of each
    // element.
    if (!read_elements(file, s->frequencies.size(), s->elements)) return nullptr;
    if (!read_named_objects<Port>(file, s->ports, "Port", error)) return nullptr;
    if (!read_named_objects<Port3D>(file, s->ports3d, "Port3D", error)) return nullptr;
    // `read_named_objects` does not test the stream after loading its last object, so a failure
    // there is caught here.
    if (file.failed()) return nullptr;
    return s;
}

// Same layout as an S matrix, but with a single list of named objects after the elements.
template <class Tag>
void write_terminal_matrix_body(QlfStream& file, std::string& out, const std::shared_ptr<TerminalMatrix<Tag>>& m,
                                ErrorHandler& error) {
    file.write_object_header(out, *m, body_version, error);
    write_frequencies(out, m->frequencies);
    write_elements(out, m->elements);
    write_named_objects(file, out, m->terminals, error);
}

template <class Tag>
std::shared_ptr<TerminalMatrix<Tag>> read_terminal_matrix_body(QlfStream& file, ErrorHandler& error) {
    auto m = std::make_shared<TerminalMatrix<Tag>>();
    // The header is checked against the tag's code and also fills the properties, so they have no
    // separate step.
    if (!file.read_object_header(Tag::code, body_version, m->properties, error)) return nullptr;
    if (!read_frequencies(file, m->frequencies)) return nullptr;
    if (!read_elements(file, m->frequencies.size(), m->elements)) return nullptr;
    if (!read_named_objects<Terminal>(file, m->terminals, "", error)) return nullptr;
    if (file.failed()) return nullptr;
    // A damaged file may name terminals in element keys that it does not list: every name of an
    // element is a terminal of the matrix.
    for (const auto& [key, values] : m->elements) {
        // This has to follow the reading of the list. `read_named_objects` also uses `emplace`, so
        // an empty entry made earlier would keep the real terminal out.
        m->terminals.emplace(key.first, nullptr);
        m->terminals.emplace(key.second, nullptr);
    }
    return m;
}

// Generates the versions that the header's wrappers call from other units, where these template
// bodies cannot be seen.
template void write_terminal_matrix_body(QlfStream&, std::string&, const std::shared_ptr<YMatrix>&, ErrorHandler&);
template void write_terminal_matrix_body(QlfStream&, std::string&, const std::shared_ptr<ZMatrix>&, ErrorHandler&);
template void write_terminal_matrix_body(QlfStream&, std::string&, const std::shared_ptr<MNAMatrix>&, ErrorHandler&);
template std::shared_ptr<YMatrix> read_terminal_matrix_body<YMatrixTag>(QlfStream&, ErrorHandler&);
template std::shared_ptr<ZMatrix> read_terminal_matrix_body<ZMatrixTag>(QlfStream&, ErrorHandler&);
template std::shared_ptr<MNAMatrix> read_terminal_matrix_body<MNAMatrixTag>(QlfStream&, ErrorHandler&);

}  // namespace zolt

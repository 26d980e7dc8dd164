/*
 * Converts matrices between memory and their two stored forms: native-file bodies appended to a
 * string, and JSON objects. S matrices have functions of their own, while the three terminal
 * matrices share four templates that take the kind as a tag. The inline wrappers bind each tag to
 * a plain function name. Writers dereference the matrix they are given, so it must not be null;
 * readers build a new matrix and return an empty pointer when they refuse the stored form.
 */
#pragma once
// Stored forms of S matrices (type code 27) and of the three terminal matrices (33, 34, 35):
// the native-file bodies and the JSON objects. Ports and terminals are separate objects of a
// native file and inline objects in JSON.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/error_handler.h"
#include "core/circuit/s_matrix.h"
#include "core/circuit/terminal_matrix.h"

namespace zolt {

class QlfStream;
class Store;

// The body is appended to `out`, while the ports go through `file`, which gives back the locations
// stored in the body. The result is true on every return, so it says nothing about how the ports
// fared.
bool write_s_matrix_qlf(QlfStream& file, std::string& out, const std::shared_ptr<SMatrix>& s, ErrorHandler& error);
std::shared_ptr<SMatrix> read_s_matrix_qlf(QlfStream& file, ErrorHandler& error);
nlohmann::json s_matrix_to_json(Store& store, const std::shared_ptr<SMatrix>& s, ErrorHandler& error);
// Empty after recording a type mismatch or element values that do not match the frequencies.
std::shared_ptr<SMatrix> s_matrix_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error);

template <class Tag>
void write_terminal_matrix_body(QlfStream& file, std::string& out, const std::shared_ptr<TerminalMatrix<Tag>>& m,
                                ErrorHandler& error);
// `Tag` appears only in the return type, so a call has to name it; the writer deduces it from `m`.
template <class Tag>
std::shared_ptr<TerminalMatrix<Tag>> read_terminal_matrix_body(QlfStream& file, ErrorHandler& error);
template <class Tag>
nlohmann::json terminal_matrix_to_json(Store& store, const std::shared_ptr<TerminalMatrix<Tag>>& m,
                                       ErrorHandler& error);
// A missing field or a value of the wrong kind throws instead of giving an empty result;
// `store_load_object` catches that and records it.
template <class Tag>
std::shared_ptr<TerminalMatrix<Tag>> terminal_matrix_from_json(Store& store, const nlohmann::json& value,
                                                               ErrorHandler& error);

inline void write_y_matrix_body(QlfStream& f, std::string& o, const std::shared_ptr<YMatrix>& m, ErrorHandler& e) {
    write_terminal_matrix_body(f, o, m, e);
}
inline void write_z_matrix_body(QlfStream& f, std::string& o, const std::shared_ptr<ZMatrix>& m, ErrorHandler& e) {
    write_terminal_matrix_body(f, o, m, e);
}
inline void write_mna_matrix_body(QlfStream& f, std::string& o, const std::shared_ptr<MNAMatrix>& m,
                                  ErrorHandler& e) {
    write_terminal_matrix_body(f, o, m, e);
}
inline std::shared_ptr<YMatrix> read_y_matrix_body(QlfStream& f, ErrorHandler& e) {
    return read_terminal_matrix_body<YMatrixTag>(f, e);
}
inline std::shared_ptr<ZMatrix> read_z_matrix_body(QlfStream& f, ErrorHandler& e) {
    return read_terminal_matrix_body<ZMatrixTag>(f, e);
}
inline std::shared_ptr<MNAMatrix> read_mna_matrix_body(QlfStream& f, ErrorHandler& e) {
    return read_terminal_matrix_body<MNAMatrixTag>(f, e);
}
// The JSON wrappers are what s_matrix_json.cpp registers as codecs, one pair for each type code.
inline nlohmann::json y_matrix_to_json(Store& s, const std::shared_ptr<YMatrix>& m, ErrorHandler& e) {
    return terminal_matrix_to_json(s, m, e);
}
inline nlohmann::json z_matrix_to_json(Store& s, const std::shared_ptr<ZMatrix>& m, ErrorHandler& e) {
    return terminal_matrix_to_json(s, m, e);
}
inline nlohmann::json mna_matrix_to_json(Store& s, const std::shared_ptr<MNAMatrix>& m, ErrorHandler& e) {
    return terminal_matrix_to_json(s, m, e);
}
inline std::shared_ptr<YMatrix> y_matrix_from_json(Store& s, const nlohmann::json& v, ErrorHandler& e) {
    return terminal_matrix_from_json<YMatrixTag>(s, v, e);
}
inline std::shared_ptr<ZMatrix> z_matrix_from_json(Store& s, const nlohmann::json& v, ErrorHandler& e) {
    return terminal_matrix_from_json<ZMatrixTag>(s, v, e);
}
inline std::shared_ptr<MNAMatrix> mna_matrix_from_json(Store& s, const nlohmann::json& v, ErrorHandler& e) {
    return terminal_matrix_from_json<MNAMatrixTag>(s, v, e);
}

}  // namespace zolt

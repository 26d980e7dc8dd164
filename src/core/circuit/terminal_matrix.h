#pragma once
// Terminal matrices: square matrices over named electrical terminals (circuit nodes),
// sampled over frequency. One template serves the admittance (Y), impedance (Z) and
// modified-nodal-analysis (MNA) kinds; they differ only in names and type codes.
//
// An element keyed (a, b) is row a, column b of the dense matrix, one value per frequency;
// an absent element is zero. Every name in an element key is a key of `terminals`.
#include <complex>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/base_type.h"
#include "core/base/error_handler.h"
#include "core/circuit/s_matrix.h"

namespace zolt {

class Terminal;

struct YMatrixTag {
    static constexpr std::uint8_t code = YMatrixType;
    static constexpr const char* name = "YMatrix";
    static constexpr const char* short_name = "Y matrix";
};
struct ZMatrixTag {
    static constexpr std::uint8_t code = ZMatrixType;
    static constexpr const char* name = "ZMatrix";
    static constexpr const char* short_name = "Z matrix";
};
struct MNAMatrixTag {
    static constexpr std::uint8_t code = MNAMatrixType;
    static constexpr const char* name = "MNAMatrix";
    static constexpr const char* short_name = "MNA matrix";
};

using TerminalPair = std::pair<std::string, std::string>;
using TerminalElements = std::map<TerminalPair, ComplexVector>;
using TerminalMap = std::map<std::string, std::shared_ptr<Terminal>>;

bool terminal_maps_equal(const TerminalMap& a, const TerminalMap& b);
std::string terminal_text(const Terminal& terminal, bool full);

template <class Tag>
class TerminalMatrix : public BaseType {
public:
    TerminalElements elements;
    TerminalMap terminals;
    std::vector<double> frequencies;

    TerminalMatrix() : BaseType(Tag::code) {}
    TerminalMatrix(const TerminalMatrix& other) = default;
    TerminalMatrix& operator=(const TerminalMatrix&) = delete;

    std::string to_string(bool full) const override;
    bool operator==(const TerminalMatrix& other) const;
    bool operator!=(const TerminalMatrix& other) const { return !(*this == other); }
};

using YMatrix = TerminalMatrix<YMatrixTag>;
using ZMatrix = TerminalMatrix<ZMatrixTag>;
using MNAMatrix = TerminalMatrix<MNAMatrixTag>;

template <class Tag>
std::shared_ptr<TerminalMatrix<Tag>> terminal_matrix_copy(const TerminalMatrix<Tag>& source) {
    auto copy = std::make_shared<TerminalMatrix<Tag>>(source);
    copy->python_object = nullptr;
    return copy;
}
inline std::shared_ptr<YMatrix> y_matrix_copy(const YMatrix& m) { return terminal_matrix_copy(m); }
inline std::shared_ptr<ZMatrix> z_matrix_copy(const ZMatrix& m) { return terminal_matrix_copy(m); }
inline std::shared_ptr<MNAMatrix> mna_matrix_copy(const MNAMatrix& m) { return terminal_matrix_copy(m); }

// Averages transposed pairs present on both sides and mirrors one-sided ones, in place.
template <class Tag>
void terminal_matrix_force_symmetric(TerminalMatrix<Tag>& m);

// The keys of `terminals` in ascending byte order: the row and column order of every dense
// form of the matrix.
template <class Tag>
std::vector<std::string> terminal_matrix_names(const TerminalMatrix<Tag>& m) {
    std::vector<std::string> names;
    names.reserve(m.terminals.size());
    for (const auto& entry : m.terminals) names.push_back(entry.first);
    return names;
}
inline std::vector<std::string> y_matrix_terminal_names(const YMatrix& m) { return terminal_matrix_names(m); }
inline std::vector<std::string> z_matrix_terminal_names(const ZMatrix& m) { return terminal_matrix_names(m); }
inline std::vector<std::string> mna_matrix_terminal_names(const MNAMatrix& m) { return terminal_matrix_names(m); }

// Z = Y^-1 and Y = Z^-1 frequency by frequency; empty after reporting a matrix without
// terminals or a frequency whose inverse is not finite.
std::shared_ptr<ZMatrix> y_matrix_to_z_matrix(const YMatrix& y, ErrorHandler& error);
std::shared_ptr<YMatrix> z_matrix_to_y_matrix(const ZMatrix& z, ErrorHandler& error);

extern template class TerminalMatrix<YMatrixTag>;
extern template class TerminalMatrix<ZMatrixTag>;
extern template class TerminalMatrix<MNAMatrixTag>;

}  // namespace zolt

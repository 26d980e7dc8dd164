#pragma once
// A boolean combination of solids: the union of `operand1` combined by `operation` with the
// union of `operand2`. Codes and symbols are those of mask expressions.
#include <cstdint>
#include <memory>
#include <string>

#include "core/solids/structure3d.h"

namespace zolt {

enum SolidOperation : std::int32_t {
    SolidUnion = 0,
    SolidIntersection = 1,
    SolidDifference = 2,
    SolidSymmetricDifference = 3,
};

// '+', '*', '-', '^'; the NUL character for a code out of range.
char solid_operation_symbol(std::int32_t operation);
// 0 to 3, or -1 for any other character.
int solid_operation_code(char symbol);

class ConstructiveSolid : public Structure3D {
public:
    OperandSet operand1;
    OperandSet operand2;
    std::int32_t operation;

    ConstructiveSolid(OperandSet operand1, OperandSet operand2, std::int32_t operation,
                      std::shared_ptr<Medium> medium)
        : Structure3D(ConstructiveSolidKind, std::move(medium)),
          operand1(std::move(operand1)),
          operand2(std::move(operand2)),
          operation(operation) {}
    ~ConstructiveSolid() override;

    // Without recursion the sizes of both sets; with recursion the leaves, a leaf reached
    // along several paths once per path.
    std::uint64_t count_operands(bool recursive) const;

    std::string to_string(bool full) const override;
    std::shared_ptr<Structure3D> deep_copy(bool deep, CopyMemo& memo) const override;
    Box3 bounds(ErrorHandler& error) const override;
    bool operator==(const ConstructiveSolid& other) const;

    // Whether making `set` an operand set of this solid would make the solid contain itself.
    bool would_contain_itself(const OperandSet& set) const;
};

}  // namespace zolt

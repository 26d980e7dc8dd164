#pragma once
// The interface of the solids: extruded faces, closed triangle meshes and boolean
// combinations of other solids. Lengths are 64-bit database units; every solid carries the
// medium that fills it, shared (never copied) by all its copies.
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <unordered_set>

#include "core/base/base_type.h"
#include "core/base/copy_memo.h"
#include "core/base/error_handler.h"
#include "core/geometry/box.h"
#include "core/technology/medium.h"

namespace zolt {

enum Structure3DKind : std::int32_t {
    PolyhedronKind = 0,
    ExtrudedKind = 1,
    ConstructiveSolidKind = 2,
};

// Minimum corner x, y, z then maximum corner x, y, z.
using Box3 = Box<long, 3>;

// Every minimum at the largest value and every maximum at the smallest: the identity of
// box union.
inline Box3 empty_box3() {
    Box3 box;
    for (std::size_t i = 0; i < 3; ++i) {
        box.min[i] = std::numeric_limits<long>::max();
        box.max[i] = std::numeric_limits<long>::min();
    }
    return box;
}

inline void unite_box3(Box3& box, const Box3& other) {
    for (std::size_t i = 0; i < 3; ++i) {
        if (other.min[i] < box.min[i]) box.min[i] = other.min[i];
        if (other.max[i] > box.max[i]) box.max[i] = other.max[i];
    }
}

class Structure3D : public BaseType {
public:
    Structure3DKind kind;
    std::shared_ptr<Medium> medium;

    Structure3D(Structure3DKind kind, std::shared_ptr<Medium> medium)
        : BaseType(static_cast<std::uint8_t>(kind + 16)), kind(kind), medium(std::move(medium)) {}

    std::string to_string(bool full) const override = 0;
    // A copy already in the memo is returned as it is; otherwise a new solid (fresh
    // identifier, the same medium, deep-copied properties) recorded in the memo. `deep`
    // copies nested faces and operands through the memo as well.
    virtual std::shared_ptr<Structure3D> deep_copy(bool deep, CopyMemo& memo) const = 0;
    virtual Box3 bounds(ErrorHandler& error) const = 0;
};

// The full text of a medium, "None" when there is none.
std::string medium_text(const std::shared_ptr<Medium>& medium);
// Media equal by the medium's own comparison (two missing media are equal).
bool media_equal(const std::shared_ptr<Medium>& a, const std::shared_ptr<Medium>& b);

// Identity set of solids: a solid is held at most once.
struct Structure3DAddressHash {
    std::size_t operator()(const std::shared_ptr<Structure3D>& s) const {
        return std::hash<const Structure3D*>()(s.get());
    }
};
struct Structure3DAddressEqual {
    bool operator()(const std::shared_ptr<Structure3D>& a, const std::shared_ptr<Structure3D>& b) const {
        return a.get() == b.get();
    }
};
using OperandSet = std::unordered_set<std::shared_ptr<Structure3D>, Structure3DAddressHash, Structure3DAddressEqual>;

// The set whose union is the solid: the members of a constructive solid that stands for a
// plain union (one level only), else the solid itself.
OperandSet union_operand_set(const std::shared_ptr<Structure3D>& solid);

// The same object, or the same kind with equal media and content (constructive solids
// compare their operands by identity).
bool structure3d_equal(const Structure3D& a, const Structure3D& b);

// Whether `solid` is reachable from `root` through the operands of constructive solids
// (the root itself included). Iterative, so deep nests cannot overflow the stack.
bool structure3d_reaches(const Structure3D& root, const Structure3D& solid);

}  // namespace zolt

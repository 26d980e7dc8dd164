/*
 * Compares solids and their media, and walks the operand graph that constructive solids form. The
 * kind field selects the concrete type, and the casts rely on it matching the object's real class.
 * Operands are followed by address, so a solid shared by several parents counts as one node.
 */
#include "core/solids/structure3d.h"

#include <vector>

#include "core/solids/constructive_solid.h"
#include "core/solids/extruded.h"
#include "core/solids/polyhedron.h"

namespace zolt {

std::string medium_text(const std::shared_ptr<Medium>& medium) {
    return medium ? medium->to_string(true) : std::string("None");
}

bool media_equal(const std::shared_ptr<Medium>& a, const std::shared_ptr<Medium>& b) {
    // Also covers two null pointers, so past the next line both media exist and can be compared by
    // content.
    if (a == b) return true;
    if (!a || !b) return false;
    return a->equals(b);
}

OperandSet union_operand_set(const std::shared_ptr<Structure3D>& solid) {
    OperandSet result;
    if (solid && solid->kind == ConstructiveSolidKind) {
        const auto& c = static_cast<const ConstructiveSolid&>(*solid);
        // An empty operand can turn another operation into a union: {A, B} minus {} is A united
        // with B. A difference whose first operand is empty is left out, because its result is
        // empty and not the union of the second.
        bool plain_union = c.operation == SolidUnion ||
                           (c.operation == SolidSymmetricDifference && c.operand1.empty()) ||
                           ((c.operation == SolidDifference || c.operation == SolidSymmetricDifference) &&
                            c.operand2.empty());
        if (plain_union) {
            result.insert(c.operand1.begin(), c.operand1.end());
            result.insert(c.operand2.begin(), c.operand2.end());
            return result;
        }
    }
    result.insert(solid);
    return result;
}

bool structure3d_equal(const Structure3D& a, const Structure3D& b) {
    if (&a == &b) return true;
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case PolyhedronKind:
            return static_cast<const Polyhedron&>(a) == static_cast<const Polyhedron&>(b);
        case ExtrudedKind:
            return static_cast<const Extruded&>(a) == static_cast<const Extruded&>(b);
        case ConstructiveSolidKind:
            return static_cast<const ConstructiveSolid&>(a) == static_cast<const ConstructiveSolid&>(b);
    }
    return false;
}

bool structure3d_reaches(const Structure3D& root, const Structure3D& solid) {
    std::vector<const Structure3D*> pending{&root};
    std::unordered_set<const Structure3D*> seen;
    while (!pending.empty()) {
        const Structure3D* s = pending.back();
        pending.pop_back();
        if (s == &solid) return true;
        // Marking a solid as seen stops its operands from being expanded again. Without this, a
        // nest of n levels that each use the level below twice would be walked along 2^n paths.
        if (s->kind != ConstructiveSolidKind || !seen.insert(s).second) continue;
        const auto& c = static_cast<const ConstructiveSolid&>(*s);
        for (const auto& m : c.operand1) pending.push_back(m.get());
        for (const auto& m : c.operand2) pending.push_back(m.get());
    }
    return false;
}

}  // namespace zolt

/*
 * Implements a solid defined by an operation over two sets of other solids, which may themselves
 * be constructive, so the solids form a graph with possibly shared members. Counting and
 * destruction walk it with an explicit stack, while copying, bounds and text recurse into the
 * members. The graph must stay free of cycles, and would_contain_itself is the test for that
 * before members are added.
 */
#include "core/solids/constructive_solid.h"

#include <sstream>
#include <vector>

namespace zolt {

char solid_operation_symbol(std::int32_t operation) {
    // The position in the string is the operation code, so the order must match the codes returned
    // by solid_operation_code.
    static constexpr char symbols[] = "+*-^";
    return operation >= 0 && operation <= 3 ? symbols[operation] : '\0';
}

int solid_operation_code(char symbol) {
    switch (symbol) {
        case '+': return SolidUnion;
        case '*': return SolidIntersection;
        case '-': return SolidDifference;
        case '^': return SolidSymmetricDifference;
    }
    return -1;
}

// Long chains of nested solids are released one level at a time, without recursion: a
// member held by nobody else has its own sets moved out before it is dropped.
ConstructiveSolid::~ConstructiveSolid() {
    std::vector<std::shared_ptr<Structure3D>> pending;
    auto take = [&pending](OperandSet& set) {
        for (const auto& m : set) pending.push_back(m);
        // Clearing drops the set's own references; without it the use count below would never fall
        // to 1.
        set.clear();
    };
    take(operand1);
    take(operand2);
    while (!pending.empty()) {
        std::shared_ptr<Structure3D> s = std::move(pending.back());
        pending.pop_back();
        // A count of 1 means this loop holds the last reference, so the sets can be emptied and
        // the member's own destructor finds nothing to recurse into. A member still held elsewhere
        // only loses this reference and keeps its sets.
        if (s && s.use_count() == 1 && s->kind == ConstructiveSolidKind) {
            auto& c = static_cast<ConstructiveSolid&>(*s);
            take(c.operand1);
            take(c.operand2);
        }
    }
}

// Not recursive, it counts direct members; recursive, it counts leaves and not the constructive
// nodes between them. A leaf A beside a nested solid of B and C gives 2 and 3. A shared member
// counts once for each place it appears.
std::uint64_t ConstructiveSolid::count_operands(bool recursive) const {
    if (!recursive) return operand1.size() + operand2.size();
    std::uint64_t count = 0;
    std::vector<const ConstructiveSolid*> pending{this};
    while (!pending.empty()) {
        const ConstructiveSolid* c = pending.back();
        pending.pop_back();
        for (const OperandSet* set : {&c->operand1, &c->operand2})
            for (const auto& m : *set) {
                if (m->kind == ConstructiveSolidKind)
                    pending.push_back(static_cast<const ConstructiveSolid*>(m.get()));
                else
                    ++count;
            }
    }
    return count;
}

std::string ConstructiveSolid::to_string(bool full) const {
    std::ostringstream out;
    char symbol = solid_operation_symbol(operation);
    if (full) {
        out << "ConstructiveSolid(operation='" << symbol << "'";
        int k = 1;
        for (const OperandSet* set : {&operand1, &operand2}) {
            out << ", operand" << k++ << "=[";
            bool first = true;
            for (const auto& m : *set) {
                if (!first) out << ", ";
                first = false;
                out << m->to_string(true);
            }
            out << ']';
        }
        out << ", medium=" << medium_text(medium) << ')';
    } else {
        out << "ConstructiveSolid from " << operand1.size() << ' ' << symbol << ' ' << operand2.size() << " operands";
    }
    return out.str();
}

std::shared_ptr<Structure3D> ConstructiveSolid::deep_copy(bool deep, CopyMemo& memo) const {
    // A solid reached by several routes is copied once and stays shared in the copy.
    auto found = memo.solids.find(this);
    if (found != memo.solids.end()) return found->second;
    OperandSet first, second;
    for (auto [source, target] : {std::pair{&operand1, &first}, std::pair{&operand2, &second}})
        for (const auto& m : *source) target->insert(deep ? m->deep_copy(true, memo) : m);
    auto copy = std::make_shared<ConstructiveSolid>(std::move(first), std::move(second), operation, medium);
    // Recorded only after the members are copied, so a solid that contained itself would recurse
    // without end here.
    memo.solids.emplace(this, copy);
    copy->copy_properties(*this);
    return copy;
}

// The box may be larger than the real shape. A difference uses the first set alone, since
// subtracting can only remove material.
Box3 ConstructiveSolid::bounds(ErrorHandler& error) const {
    Box3 box = empty_box3();
    for (const auto& m : operand1) unite_box3(box, m->bounds(error));
    if (operation == SolidUnion || operation == SolidSymmetricDifference) {
        for (const auto& m : operand2) unite_box3(box, m->bounds(error));
    } else if (operation == SolidIntersection && !operand2.empty()) {
        Box3 other = empty_box3();
        for (const auto& m : operand2) unite_box3(other, m->bounds(error));
        for (std::size_t i = 0; i < 3; ++i) {
            box.min[i] = std::max(box.min[i], other.min[i]);
            box.max[i] = std::min(box.max[i], other.max[i]);
            // Spans of 0 to 10 and 8 to 20 leave 8 to 10; 0 to 10 and 10 to 20 leave no thickness,
            // and a default box is returned.
            if (box.min[i] >= box.max[i]) return Box3{};
        }
    }
    return box;
}

bool ConstructiveSolid::operator==(const ConstructiveSolid& other) const {
    if (this == &other) return true;
    if (!media_equal(medium, other.medium) || operation != other.operation) return false;
    if (operand1.size() != other.operand1.size() || operand2.size() != other.operand2.size()) return false;
    // With equal sizes, looking up the other's members is enough as long as a set holds no member
    // twice. The sides are compared in place, so swapped operands are not equal, even for a union.
    for (const auto& m : other.operand1)
        if (!operand1.count(m)) return false;
    for (const auto& m : other.operand2)
        if (!operand2.count(m)) return false;
    return true;
}

// Asks whether any candidate is this solid or leads back to it; null members are skipped.
bool ConstructiveSolid::would_contain_itself(const OperandSet& set) const {
    for (const auto& m : set)
        if (m && structure3d_reaches(*m, *this)) return true;
    return false;
}

}  // namespace zolt

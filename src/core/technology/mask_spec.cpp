/*
 * Builds, simplifies, compares, hashes and prints mask expression trees. The operators at the end
 * gather operand lists with append_flattened and mostly hand them to the constructor from parts,
 * whose call to normalize merges unions, drops repeats and folds a lone child into its parent.
 * Equality and hashing both treat an operand list as a set, so lists_equal and list_hash must go
 * on ignoring the same things. Writing to a field directly, as mask_dilate does, does not run
 * normalize.
 */
#include "core/technology/mask_spec.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>
#include <utility>

#include "core/base/properties.h"
#include "core/geometry/vector.h"

namespace zolt {

namespace {

// Indexes of the distinct members of a list (first of each group of equal masks), in order.
// `hashes` holds each member's hash, computed once by the caller.
std::vector<std::size_t> distinct_members(const std::vector<MaskSpec>& list, const std::vector<std::uint64_t>& hashes) {
    std::vector<std::size_t> result;
    result.reserve(list.size());
    std::unordered_multimap<std::uint64_t, std::size_t> seen;
    seen.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        std::uint64_t h = hashes[i];
        bool repeated = false;
        // An equal hash only nominates a candidate; operator== decides, so two different masks
        // whose hashes collide are both kept.
        auto range = seen.equal_range(h);
        for (auto it = range.first; it != range.second; ++it) {
            if (list[it->second] == list[i]) {
                repeated = true;
                break;
            }
        }
        if (!repeated) {
            seen.emplace(h, i);
            result.push_back(i);
        }
    }
    return result;
}

std::vector<std::uint64_t> member_hashes(const std::vector<MaskSpec>& list) {
    std::vector<std::uint64_t> hashes;
    hashes.reserve(list.size());
    for (const auto& m : list) hashes.push_back(m.hash());
    return hashes;
}

std::vector<std::size_t> distinct_members(const std::vector<MaskSpec>& list) {
    return distinct_members(list, member_hashes(list));
}

// Keeps one of each group of equal masks when the list has repeats.
void deduplicate(std::vector<MaskSpec>& list) {
    if (list.size() < 2) return;
    auto keep = distinct_members(list);
    // Without repeats the list is left untouched, and no member is moved.
    if (keep.size() == list.size()) return;
    std::vector<MaskSpec> result;
    result.reserve(keep.size());
    // The indexes are distinct and ascending, so no member is moved twice and the order of first
    // occurrences survives.
    for (std::size_t i : keep) result.push_back(std::move(list[i]));
    list = std::move(result);
}

// Zero is opposite to nothing, so a missing dilation does not block a merge.
bool opposite_signs(std::int64_t a, std::int64_t b) { return (a < 0 && b > 0) || (a > 0 && b < 0); }

std::uint64_t bits(std::int64_t value) { return static_cast<std::uint64_t>(value); }

// Sum of the hashes of the distinct members, wrapping.
std::uint64_t list_hash(const std::vector<MaskSpec>& list) {
    // Addition does not depend on order and repeats are skipped, so [A, A, B] and [B, A] give the
    // same sum, as lists_equal requires.
    std::uint64_t sum = 0;
    if (list.size() < 2) {
        for (const auto& m : list) sum += m.hash();
        return sum;
    }
    auto hashes = member_hashes(list);
    for (std::size_t i : distinct_members(list, hashes)) sum += hashes[i];
    return sum;
}

// Same distinct members on both sides.
bool lists_equal(const std::vector<MaskSpec>& a, const std::vector<MaskSpec>& b) {
    // Comparing position by position first spares the hashing of whole subtrees in the common
    // case. A mismatch here settles nothing, because the members may just be in another order.
    if (a.size() == b.size()) {
        bool same = true;
        for (std::size_t i = 0; same && i < a.size(); ++i) same = a[i] == b[i];
        if (same) return true;
    }
    auto ha = member_hashes(a);
    auto hb = member_hashes(b);
    auto da = distinct_members(a, ha);
    auto db = distinct_members(b, hb);
    // With equally many distinct members on both sides, finding each of a's in b is enough; no
    // search in the other direction is needed.
    if (da.size() != db.size()) return false;
    std::unordered_multimap<std::uint64_t, std::size_t> index;
    index.reserve(db.size());
    for (std::size_t j : db) index.emplace(hb[j], j);
    for (std::size_t i : da) {
        auto range = index.equal_range(ha[i]);
        bool found = false;
        for (auto it = range.first; !found && it != range.second; ++it) found = b[it->second] == a[i];
        if (!found) return false;
    }
    return true;
}

// Six significant digits, shorter of fixed and exponent notation, independent of locale.
void append_number(std::string& out, double value) {
    char buffer[64];
    // to_chars writes no terminating null, so the text ends at result.ptr. For example, 1234567
    // becomes 1.23457e+06.
    auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, 6);
    out.append(buffer, result.ptr);
}

void append_point(std::string& out, std::int64_t x, std::int64_t y) {
    out += '(';
    // 100000 database units print as 1, so x = 150000 gives 1.5.
    append_number(out, static_cast<double>(x) * 0.00001);
    out += ", ";
    append_number(out, static_cast<double>(y) * 0.00001);
    out += ')';
}

void append_layer(std::string& out, const Layer& layer, const std::map<Layer, std::string>& names) {
    auto found = names.find(layer);
    if (found != names.end()) {
        out += found->second;
        return;
    }
    out += '(';
    out += std::to_string(layer.layer);
    out += ", ";
    out += std::to_string(layer.datatype);
    out += ')';
}

void append_suffixes(std::string& out, const MaskSpec& mask) {
    // A dilation of 50000 prints as **0.5 and one of -50000 as **(-0.5); the parentheses keep the
    // minus sign from reading as an operator.
    if (mask.dilation > 0) {
        out += "**";
        append_number(out, static_cast<double>(mask.dilation) / 100000.0);
    } else if (mask.dilation < 0) {
        out += "**(";
        append_number(out, static_cast<double>(mask.dilation) / 100000.0);
        out += ')';
    }
    // The translation follows the dilation, the order in which a node applies them.
    if (mask.translation[0] != 0 || mask.translation[1] != 0) {
        out += '@';
        append_point(out, mask.translation[0], mask.translation[1]);
    }
}

// Declared ahead because print_list and print_into call each other, one round per nesting level.
void print_into(std::string& out, const MaskSpec& mask, const std::map<Layer, std::string>& names, bool repr,
                bool wrap);

void print_list(std::string& out, const std::vector<MaskSpec>& list, const std::map<Layer, std::string>& names,
                bool repr) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += repr ? ", " : " + ";
        // Members are printed with wrap set, so an operation nested in a list gets its own
        // parentheses and cannot merge with its neighbours.
        print_into(out, list[i], names, repr, true);
    }
}

void print_into(std::string& out, const MaskSpec& mask, const std::map<Layer, std::string>& names, bool repr,
                bool wrap) {
    if (repr) {
        out += "MaskSpec(";
        if (mask.mask_type == LayerMask) {
            append_layer(out, mask.layer, names);
        } else {
            out += "operand1=[";
            print_list(out, mask.operand1, names, true);
            out += "], operand2=[";
            print_list(out, mask.operand2, names, true);
            out += "], operation='";
            out += mask_operation_char(mask.operation);
            out += '\'';
        }
        if (mask.dilation != 0) {
            out += ", dilation=";
            append_number(out, static_cast<double>(mask.dilation) / 100000.0);
        }
        if (mask.translation[0] != 0 || mask.translation[1] != 0) {
            out += ", translation=";
            append_point(out, mask.translation[0], mask.translation[1]);
        }
        out += ')';
        return;
    }
    if (mask.mask_type == LayerMask) {
        append_layer(out, mask.layer, names);
        append_suffixes(out, mask);
        return;
    }
    bool has1 = !mask.operand1.empty(), has2 = !mask.operand2.empty();
    if (!has1 && !has2) {
        out += "()";
        return;
    }
    // With one list filled, the node is a plain union and its operation character is not printed.
    // An offset forces parentheses so that the suffix covers the whole union: A dilated by 50000
    // inside a node dilated by -50000 prints as (A**0.5)**(-0.5).
    if (has1 != has2) {
        const auto& list = has1 ? mask.operand1 : mask.operand2;
        bool enclose = (list.size() > 1 && wrap) || mask.has_offset();
        if (enclose) out += '(';
        print_list(out, list, names, false);
        if (enclose) out += ')';
        append_suffixes(out, mask);
        return;
    }
    bool enclose = wrap || mask.has_offset();
    if (enclose) out += '(';
    for (int side = 0; side < 2; ++side) {
        const auto& list = side == 0 ? mask.operand1 : mask.operand2;
        if (side == 1) {
            out += ' ';
            out += mask_operation_char(mask.operation);
            out += ' ';
        }
        // A side with several members is a union of its own: first list A, B and second list C
        // under Difference print as (A + B) - C.
        if (list.size() > 1) out += '(';
        print_list(out, list, names, false);
        if (list.size() > 1) out += ')';
    }
    if (enclose) out += ')';
    append_suffixes(out, mask);
}

}  // namespace

char mask_operation_char(std::int32_t operation) {
    switch (operation) {
        case Intersection: return '*';
        case Difference: return '-';
        case SymmetricDifference: return '^';
        default: return '+';
    }
}

// On an unknown character `operation` keeps its old value.
bool mask_operation_from_char(char c, std::int32_t& operation) {
    switch (c) {
        case '+': operation = Union; return true;
        case '*': operation = Intersection; return true;
        case '-': operation = Difference; return true;
        case '^': operation = SymmetricDifference; return true;
        default: return false;
    }
}

MaskSpec::MaskSpec() : BaseType(MaskSpecType) {}

MaskSpec::MaskSpec(const Layer& layer) : BaseType(MaskSpecType), mask_type(LayerMask), layer(layer) {}

MaskSpec::MaskSpec(std::vector<MaskSpec> first, std::vector<MaskSpec> second, std::int32_t operation,
                   std::int64_t dilation, std::int64_t tx, std::int64_t ty)
    : BaseType(MaskSpecType),
      operation(operation),
      operand1(std::move(first)),
      operand2(std::move(second)),
      dilation(dilation),
      translation{tx, ty} {
    // May turn the new node into a layer node: a union of the single operand A ends up as A
    // itself, with the offsets added.
    normalize();
}

MaskSpec::MaskSpec(const MaskSpec& other)
    : BaseType(other),
      mask_type(other.mask_type),
      operation(other.operation),
      operand1(other.operand1),
      operand2(other.operand2),
      layer(other.layer),
      dilation(other.dilation),
      translation{other.translation[0], other.translation[1]} {}

// The base constructor receives `other` first, but the fields read afterwards belong to this class
// and are still intact. Being noexcept lets a growing std::vector<MaskSpec> move its members
// instead of copying whole subtrees.
MaskSpec::MaskSpec(MaskSpec&& other) noexcept
    : BaseType(std::move(other)),
      mask_type(other.mask_type),
      operation(other.operation),
      operand1(std::move(other.operand1)),
      operand2(std::move(other.operand2)),
      layer(other.layer),
      dilation(other.dilation),
      translation{other.translation[0], other.translation[1]} {
    other.operand1.clear();
    other.operand2.clear();
}

// Assignment replaces the fields only; the identifier, properties and wrapper of the
// target stay (the Python setters edit masks in place).
MaskSpec& MaskSpec::operator=(const MaskSpec& other) {
    if (this == &other) return *this;
    // The copy is complete before the target changes, so `other` may be one of our own operands,
    // and a failed allocation leaves the target as it was.
    MaskSpec copy(other);
    return *this = std::move(copy);
}

MaskSpec& MaskSpec::operator=(MaskSpec&& other) noexcept {
    if (this == &other) return *this;
    mask_type = other.mask_type;
    operation = other.operation;
    // Move through temporaries: `other` may live inside one of our own lists.
    std::vector<MaskSpec> first = std::move(other.operand1);
    std::vector<MaskSpec> second = std::move(other.operand2);
    layer = other.layer;
    dilation = other.dilation;
    translation[0] = other.translation[0];
    translation[1] = other.translation[1];
    // Replacing our lists can destroy `other` when it lives in one of them, so its fields must all
    // have been read by this point.
    operand2 = std::move(second);
    operand1 = std::move(first);
    return *this;
}

MaskSpec::~MaskSpec() {
    operand2.clear();
    operand1.clear();
}

std::string MaskSpec::to_string(bool repr) const { return print({}, repr, false); }

std::string MaskSpec::print(const std::map<Layer, std::string>& layer_names, bool repr, bool wrap) const {
    std::string out;
    print_into(out, *this, layer_names, repr, wrap);
    return out;
}

// Brings an operation node to a simpler equivalent shape, so that masks built in different ways
// compare equal more often. It handles this node alone and expects operands that were normalized
// when they were built.
void MaskSpec::normalize() {
    if (mask_type == LayerMask) return;
    std::size_t n = operand1.size() + operand2.size();
    // Without operands the operation and dilation are reset, so empty nodes differ only by
    // translation, which is kept.
    if (n == 0) {
        operation = Union;
        dilation = 0;
        return;
    }
    bool fold = false;
    // An empty first list makes the second one the whole result, whatever the operation was. A
    // caller that means "bounds minus X" must therefore pass an explicit bounds mask as first
    // operand, as invert_mask_spec does.
    if (operand1.empty()) {
        std::swap(operand1, operand2);
        operation = Union;
    }
    if (operation != Union) {
        // The sides are reduced separately, since a member found on both sides matters to these
        // operations.
        deduplicate(operand1);
        deduplicate(operand2);
        fold = operand1.size() == 1;
    } else if (n == 1) {
        fold = true;
    } else {
        bool had_second = !operand2.empty();
        if (had_second) {
            // A union does not care which side a member is on, so everything moves to operand1 and
            // A + B has one shape however it was split.
            for (auto& m : operand2) operand1.push_back(std::move(m));
            operand2.clear();
            deduplicate(operand1);
        } else {
            deduplicate(operand1);
        }
        fold = operand1.size() == 1;
    }
    // A lone child can be absorbed only when there is no second operand to combine it with.
    if (!fold || !operand2.empty()) return;
    operation = Union;
    MaskSpec& child = operand1.front();
    // Growing and then shrinking is not the same as the net change: growing by 200000 and
    // shrinking by 200000 closes narrow gaps, while a sum of 0 would do nothing. Such a pair stays
    // as a union node around its child. With equal signs, 100000 and 50000 merge into 150000.
    if (dilation != 0 && child.dilation != 0 && opposite_signs(dilation, child.dilation)) return;
    // Sums saturate: stored masks and repeated operators can reach the ends of the range.
    dilation = saturate_long(Int128(dilation) + child.dilation);
    // Translations can be added separately because moving a shape and dilating it give the same
    // result in either order.
    translation[0] = saturate_long(Int128(translation[0]) + child.translation[0]);
    translation[1] = saturate_long(Int128(translation[1]) + child.translation[1]);
    if (child.mask_type == LayerMask) {
        mask_type = LayerMask;
        // `child` lives in operand1, so its layer is read before the swaps below release that
        // list.
        layer = child.layer;
        std::vector<MaskSpec>().swap(operand1);
        std::vector<MaskSpec>().swap(operand2);
        return;
    }
    operation = child.operation;
    // Assigning to operand1 destroys `child`, so both of its lists are first moved into
    // temporaries.
    std::vector<MaskSpec> first = std::move(child.operand1);
    std::vector<MaskSpec> second = std::move(child.operand2);
    operand1 = std::move(first);
    operand2 = std::move(second);
}

// Compares structure, not covered area: operand order within a list and repeats are ignored, but
// the two lists are not interchangeable, so A * B differs from B * A. Identifier and properties
// take no part.
bool MaskSpec::operator==(const MaskSpec& other) const {
    if (this == &other) return true;
    if (dilation != other.dilation || translation[0] != other.translation[0] ||
        translation[1] != other.translation[1])
        return false;
    // For a layer node the operation and operands carry no meaning and are not compared; hash
    // leaves them out too.
    if (mask_type == LayerMask || other.mask_type == LayerMask)
        return mask_type == other.mask_type && layer == other.layer;
    return operation == other.operation && lists_equal(operand1, other.operand1) &&
           lists_equal(operand2, other.operand2);
}

// Must use no field that operator== ignores, or equal masks would land in different hash buckets.
// The whole subtree is walked on each call; nothing is cached.
std::uint64_t MaskSpec::hash() const {
    std::uint64_t h = bits(mask_type);
    h = hash_combine(h, bits(dilation));
    h = hash_combine(h, bits(translation[0]));
    h = hash_combine(h, bits(translation[1]));
    if (mask_type == LayerMask) return hash_combine(h, hash_combine(layer.layer, layer.datatype));
    h = hash_combine(h, bits(operation));
    h = hash_combine(h, list_hash(operand1));
    return hash_combine(h, list_hash(operand2));
}

void MaskSpec::append_flattened(std::vector<MaskSpec>& list) const {
    // A dilation or translation applies to the node as a whole, so splicing its operands would
    // lose it.
    if (has_offset()) {
        list.push_back(*this);
    } else if (mask_type == LayerMask) {
        list.emplace_back(layer);
    } else if (operand1.empty() && operand2.empty()) {
        // The bounds mask has no operands to splice and must be added as a member, or it would
        // vanish from the list.
        list.emplace_back();
    } else if (operation == Union || operand1.size() + operand2.size() == 1) {
        // The receiving list is itself a union, so the members of a union can join it directly; a
        // node with one operand equals that operand.
        list.insert(list.end(), operand1.begin(), operand1.end());
        list.insert(list.end(), operand2.begin(), operand2.end());
    } else {
        list.push_back(*this);
    }
}

// A translation at any level counts, even where an outer and an inner one cancel out.
bool MaskSpec::uses_translation() const {
    if (translation[0] != 0 || translation[1] != 0) return true;
    if (mask_type == LayerMask) return false;
    for (const auto& m : operand1)
        if (m.uses_translation()) return true;
    for (const auto& m : operand2)
        if (m.uses_translation()) return true;
    return false;
}

std::shared_ptr<MaskSpec> MaskSpec::deep_copy(const MaskSpec& source, CopyMemo& memo) {
    auto found = memo.mask_specs.find(&source);
    // Holders of the same source get the same copy within one memo. Operands are copied as part of
    // their node and get no entries of their own.
    if (found != memo.mask_specs.end()) return found->second;
    auto copy = std::make_shared<MaskSpec>(source);
    memo.mask_specs.emplace(&source, copy);
    copy->copy_properties(source);
    return copy;
}

// The recursion goes at most `limit` levels down, and a result equal to `limit` means that depth
// or more. With the default limit, mask_max_depth + 1, a tree that is too deep is thus told from
// one that just fits.
unsigned mask_depth(const MaskSpec& mask, unsigned limit) {
    if (mask.mask_type == LayerMask || limit <= 1) return 1;
    unsigned deepest = 0;
    for (const auto* list : {&mask.operand1, &mask.operand2}) {
        for (const auto& m : *list) {
            deepest = std::max(deepest, mask_depth(m, limit - 1));
            if (deepest + 1 >= limit) return limit;
        }
    }
    return deepest + 1;
}

MaskSpec mask_subtract(const MaskSpec& a, const MaskSpec& b) {
    // (A - B) - C becomes A - (B + C) by extending the second list. A difference with an offset
    // cannot be extended, as C would then fall under that offset.
    if (a.mask_type == OperationMask && a.operation == Difference && !a.has_offset()) {
        // Working on a copy also allows b to be a itself.
        MaskSpec result(a);
        b.append_flattened(result.operand2);
        return result;
    }
    std::vector<MaskSpec> first, second;
    a.append_flattened(first);
    b.append_flattened(second);
    return MaskSpec(std::move(first), std::move(second), Difference, 0, 0, 0);
}

MaskSpec mask_dilate(const MaskSpec& a, std::int64_t d) {
    // Opposite signs must stay two steps, so `a` becomes the child of a new node; normalize
    // applies the same test and leaves the pair apart.
    if (opposite_signs(d, a.dilation)) {
        std::vector<MaskSpec> first{a};
        return MaskSpec(std::move(first), {}, Union, d, 0, 0);
    }
    MaskSpec result(a);
    result.dilation = saturate_long(Int128(result.dilation) + d);
    return result;
}

MaskSpec invert_mask_spec(const MaskSpec& a) {
    if (a.mask_type == LayerMask) {
        MaskSpec layer(a.layer);
        layer.dilation = a.dilation;
        layer.translation[0] = a.translation[0];
        layer.translation[1] = a.translation[1];
        // One default mask, the bounds, and not an empty list, which normalize would take as "no
        // first operand" and drop the difference.
        std::vector<MaskSpec> first(1), second;
        second.push_back(std::move(layer));
        return MaskSpec(std::move(first), std::move(second), Difference, 0, 0, 0);
    }
    // Undoes an earlier inversion: bounds - X gives back X. Growing a complement shrinks the
    // original, so the dilation changes sign: bounds - A dilated by 50000 becomes A dilated by
    // -50000. The translation is kept. Negating in 128 bits lets the smallest 64-bit value
    // saturate instead of overflowing.
    if (a.operation == Difference && !a.operand2.empty() && a.operand1.size() == 1 && a.operand1[0] == MaskSpec()) {
        return MaskSpec(a.operand2, {}, Union, saturate_long(-Int128(a.dilation)), a.translation[0], a.translation[1]);
    }
    std::vector<MaskSpec> first(1), second;
    a.append_flattened(second);
    return MaskSpec(std::move(first), std::move(second), Difference, 0, 0, 0);
}

MaskSpec mask_combine(const MaskSpec& a, const MaskSpec& b, std::int32_t operation) {
    std::vector<MaskSpec> first, second;
    a.append_flattened(first);
    // A union needs one list. For the other operations each side stays a union of its own, so (A +
    // B) * C becomes the lists A, B and C.
    if (operation == Union)
        b.append_flattened(first);
    else
        b.append_flattened(second);
    return MaskSpec(std::move(first), std::move(second), operation, 0, 0, 0);
}

}  // namespace zolt

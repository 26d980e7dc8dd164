#pragma once
// Mask specification: an expression tree over layers. A layer node names the shapes of one
// layer; an operation node combines the union of `operand1` with the union of `operand2`
// by its boolean operation; every node grows or shrinks its result by `dilation` and then
// moves it by `translation` (database units). An operation node without operands stands
// for the bounding box of whatever the mask is applied to (the bounds mask).
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/base/base_type.h"
#include "core/base/copy_memo.h"
#include "core/base/error_handler.h"
#include "core/technology/layer.h"

namespace zolt {

enum MaskType : std::int32_t { OperationMask = 0, LayerMask = 1 };
enum MaskOperation : std::int32_t { Union = 0, Intersection = 1, Difference = 2, SymmetricDifference = 3 };

// "+", "*", "-", "^" for codes 0 to 3 ("+" for any other code).
char mask_operation_char(std::int32_t operation);
// The code of an operation character; false for any other character.
bool mask_operation_from_char(char c, std::int32_t& operation);

// Deepest operand nesting that the constructors, readers, parser and walks accept. Deeper
// trees are refused where they enter (parser, readers); walks stop there.
inline constexpr unsigned mask_max_depth = 200;

class MaskSpec : public BaseType {
public:
    std::int32_t mask_type = OperationMask;
    std::int32_t operation = Union;
    std::vector<MaskSpec> operand1;
    std::vector<MaskSpec> operand2;
    Layer layer;
    std::int64_t dilation = 0;
    std::int64_t translation[2] = {0, 0};

    // The default bounds mask.
    MaskSpec();
    // A layer node of `layer`, no dilation or translation.
    explicit MaskSpec(const Layer& layer);
    // An operation node from parts, normalised.
    MaskSpec(std::vector<MaskSpec> operand1, std::vector<MaskSpec> operand2, std::int32_t operation,
             std::int64_t dilation, std::int64_t tx, std::int64_t ty);
    MaskSpec(const MaskSpec& other);
    MaskSpec(MaskSpec&& other) noexcept;
    MaskSpec& operator=(const MaskSpec& other);
    MaskSpec& operator=(MaskSpec&& other) noexcept;
    ~MaskSpec() override;

    bool is_layer() const { return mask_type == LayerMask; }
    bool is_bounds() const { return mask_type != LayerMask && operand1.empty() && operand2.empty(); }
    bool has_offset() const { return dilation != 0 || translation[0] != 0 || translation[1] != 0; }

    // Repr form when `repr`, else the expression form.
    std::string to_string(bool repr) const override;
    // `layer_names` replaces the "(layer, datatype)" text of the layers it holds.
    std::string print(const std::map<Layer, std::string>& layer_names, bool repr, bool wrap) const;

    void normalize();
    bool operator==(const MaskSpec& other) const;
    bool operator!=(const MaskSpec& other) const { return !(*this == other); }
    std::uint64_t hash() const;

    // Appends this mask to an operand list being built, splicing where the meaning allows.
    void append_flattened(std::vector<MaskSpec>& list) const;
    bool uses_translation() const;

    // One copy per source within one memo; operands are copied with their node.
    static std::shared_ptr<MaskSpec> deep_copy(const MaskSpec& source, CopyMemo& memo);
};

struct MaskSpecHash {
    std::size_t operator()(const MaskSpec& mask) const { return static_cast<std::size_t>(mask.hash()); }
};

// Depth of the operand nesting (1 for a leaf), counting no further than `limit`.
unsigned mask_depth(const MaskSpec& mask, unsigned limit = mask_max_depth + 1);

// Every layer node's layer at any depth.
template <class Set>
void collect_mask_layers(const MaskSpec& mask, Set& layers);

// Operations of the Python number protocol and the expression language, on the core.
// a - b: joins a plain difference a, else a new difference node.
MaskSpec mask_subtract(const MaskSpec& a, const MaskSpec& b);
// Dilation by d database units (merging into a's dilation unless the signs are opposite).
MaskSpec mask_dilate(const MaskSpec& a, std::int64_t d);
// The complement within the bounds mask.
MaskSpec invert_mask_spec(const MaskSpec& a);
// Union, intersection or symmetric difference of two masks (flattened operands).
MaskSpec mask_combine(const MaskSpec& a, const MaskSpec& b, std::int32_t operation);

}  // namespace zolt

#include "core/technology/mask_spec_inl.h"

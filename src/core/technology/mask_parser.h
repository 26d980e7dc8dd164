#pragma once
// The mask expression language: a recursive-descent parser with backtracking over the
// text, the parse tree, and the building of a MaskSpec from the tree.
//   expression := sum ("^" sum)*        sum := product (("+" | "-") product)*
//   product := unary ("*" unary)*       unary := ["-"] postfix
//   postfix := primary ["**" real] ["@" "(" real "," real ")"] (either order, each once)
//   primary := "()" | "(" number "," number ")" | quoted layer name | "(" expression ")"
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error_handler.h"
#include "core/technology/layer.h"
#include "core/technology/mask_spec.h"

namespace zolt {

class Technology;

// Looks a layer name up in a technology's layer table (exact bytes); false when absent.
bool technology_find_layer(const Technology& technology, std::string_view name, Layer& layer);
// The technology's name, for messages.
std::string technology_display_name(const Technology& technology);
// Every (name, layer) of the technology's layer table, in name order.
std::vector<std::pair<std::string, Layer>> technology_layer_list(const Technology& technology);

// Thrown by to_mask_spec when the mask would nest deeper than mask_max_depth; caught by
// build_mask_spec, never let out of this unit's callers.
struct MaskTooDeep {};

class MaskExpression {
public:
    virtual ~MaskExpression() = default;
    virtual MaskSpec to_mask_spec() const = 0;
};

class BoundsExpression : public MaskExpression {
public:
    MaskSpec to_mask_spec() const override;
};

class LayerExpression : public MaskExpression {
public:
    Layer layer;
    explicit LayerExpression(const Layer& layer) : layer(layer) {}
    MaskSpec to_mask_spec() const override;
};

class DilationExpression : public MaskExpression {
public:
    std::unique_ptr<MaskExpression> operand;
    double dilation;
    DilationExpression(std::unique_ptr<MaskExpression> operand, double dilation)
        : operand(std::move(operand)), dilation(dilation) {}
    MaskSpec to_mask_spec() const override;
};

class TranslationExpression : public MaskExpression {
public:
    std::unique_ptr<MaskExpression> operand;
    double dx, dy;
    TranslationExpression(std::unique_ptr<MaskExpression> operand, double dx, double dy)
        : operand(std::move(operand)), dx(dx), dy(dy) {}
    MaskSpec to_mask_spec() const override;
};

class OperationExpression : public MaskExpression {
public:
    std::int32_t operation;
    std::unique_ptr<MaskExpression> left, right;
    OperationExpression(std::int32_t operation, std::unique_ptr<MaskExpression> left,
                        std::unique_ptr<MaskExpression> right)
        : operation(operation), left(std::move(left)), right(std::move(right)) {}
    ~OperationExpression() override;
    MaskSpec to_mask_spec() const override;
};

// Deepest nesting of parentheses and operators that the parser accepts.
inline constexpr unsigned mask_parser_max_depth = 200;

struct MaskExpressionParser {
    const char* text = nullptr;
    std::size_t length = 0;
    std::size_t cursor = 0;
    const Technology* technology = nullptr;
    std::unique_ptr<MaskExpression> root;
    ErrorHandler status;
    unsigned depth = 0;
};

// Parses the whole text; `root` holds the tree unless `status` has level 2.
void parse_mask_expression(MaskExpressionParser& parser, std::string_view text, const Technology* technology);

// The mask of a tree; false after recording the depth-limit message or running out of memory.
bool build_mask_spec(const MaskExpression& expression, MaskSpec& result, ErrorHandler& error);
std::string mask_too_deep_message();

// Convenience: the mask of a text, or the bounds mask after recording the parse error.
MaskSpec parse_mask_spec(std::string_view text, const Technology* technology, ErrorHandler& error);

}  // namespace zolt

#pragma once
// A small arithmetic evaluator over doubles: text is compiled once into a tree whose
// variable nodes hold the addresses of caller-owned doubles, constant parts are folded, and
// the tree is evaluated as often as needed. Plain procedural style: no exceptions, no global
// mutable state.
#include <cstdint>

namespace zolt {

// Kind codes of nodes and bindings: the low five bits give the kind, 32 marks a pure
// function (foldable when all its arguments are constants).
//   0 variable (address of a double), 1 constant,
//   8 + n function of n arguments, 16 + n closure of n arguments (n = 0 to 7).
enum : std::int32_t {
    expr_variable = 0,
    expr_constant = 1,
    expr_function0 = 8,
    expr_closure0 = 16,
    expr_pure = 32,
};

// Generic function pointer; cast by arity before calling.
using ExprFunction = void (*)();

struct ExprBinding {
    const char* name;
    // Address of the variable's double, or the function.
    const void* address;
    std::int32_t kind;
    // Handed to a closure as its first argument.
    void* context;
};

struct ExprNode {
    std::int32_t kind;
    // Tree height of this node (1 for a leaf): bounds the recursion of every tree walk.
    std::int32_t height;
    union {
        double value;
        const double* bound;
        ExprFunction function;
        // Only while the tree is being released.
        ExprNode* pending;
    };
    // Exactly the node's arguments, then a closure's context slot (not owned).
    ExprNode* parameters[1];
};

// Deepest tree a compile accepts, and deepest nesting of parentheses and calls: the parser,
// folding, evaluation and release recurse by depth.
inline constexpr std::int32_t expr_max_height = 10000;
inline constexpr std::int32_t expr_max_nesting = 500;

// Compiles NUL-terminated text against `bindings` (searched in order, before the builtins).
// On success error is 0; -1 when memory ran out; otherwise the 1-based byte position where
// parsing stopped. `error` may be null.
ExprNode* expr_compile(const char* text, const ExprBinding* bindings, std::int32_t count, std::int32_t* error);
// The value of the tree; NaN for null. Never fails.
double expr_eval(const ExprNode* root);
// Releases a tree; null is accepted.
void expr_free(ExprNode* root);
// Compile without bindings, evaluate, release; NaN when compilation fails.
double expr_interp(const char* text, std::int32_t* error);
// Dumps the tree to standard output, for diagnosis.
void expr_print(const ExprNode* root);

}  // namespace zolt

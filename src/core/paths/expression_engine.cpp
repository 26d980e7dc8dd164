/*
 * Turns arithmetic text into a tree of heap nodes and evaluates it. The scanner resolves names as
 * it reads, and the parser works one token ahead, descending from comma lists through sums, terms,
 * powers and signs to single operands. Bad text turns the current token into an error that no
 * parsing loop accepts, so the descent unwinds and the compile step frees the tree; a null node
 * instead means that memory ran out. After a good parse, constant pure subtrees are folded, and
 * evaluation then only walks the tree.
 */
#include "core/paths/expression_engine.h"

#include <clocale>
#include <cstddef>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>

namespace zolt {

namespace {

// Token kinds share the numbering with node kinds; function tokens carry the binding's kind.
enum : std::int32_t {
    token_none = 24,
    token_error = 25,
    token_end = 26,
    token_separator = 27,
    token_open = 28,
    token_close = 29,
    token_number = 30,
    token_variable = 31,
    // Masking with 31 would turn this value into 0, so is_function_kind excludes it by comparing
    // the whole kind.
    token_infix = 32,
};

// The addresses of these functions also identify the operators: the parser recognises a plus or a
// negation by comparing function pointers.
double expr_add(double a, double b) { return a + b; }
double expr_sub(double a, double b) { return a - b; }
double expr_mul(double a, double b) { return a * b; }
double expr_divide(double a, double b) { return a / b; }
double expr_fmod(double a, double b) { return std::fmod(a, b); }
double expr_pow(double a, double b) { return std::pow(a, b); }
// Yields the right operand, so the text 1,2 evaluates to 2.
double expr_comma(double, double b) { return b; }
double expr_negate(double a) { return -a; }

// Constants are functions without arguments. They are marked pure in the table, so folding
// replaces them with plain numbers.
double expr_builtin_e() { return 2.718281828459045; }
double expr_builtin_pi() { return 3.141592653589793; }
// Only a condition above zero selects a; zero, negative values and NaN select b. Both branches
// have already been evaluated when this runs.
double expr_builtin_if(double c, double a, double b) { return 0 < c ? a : b; }
// Truth means greater than zero, and the result is one of the operands: and(2, 5) is 5, and(-1, 5)
// is -1, or(2, 5) is 2 and or(0, 5) is 5.
double expr_builtin_and(double a, double b) { return 0 < a ? b : a; }
double expr_builtin_or(double a, double b) { return 0 < a ? a : b; }

// The standard functions are overloaded, so these wrappers supply one address with a known double
// signature for each.
double expr_fabs(double a) { return std::fabs(a); }
double expr_acos(double a) { return std::acos(a); }
double expr_asin(double a) { return std::asin(a); }
double expr_atan(double a) { return std::atan(a); }
double expr_atan2(double y, double x) { return std::atan2(y, x); }
double expr_ceil(double a) { return std::ceil(a); }
double expr_cos(double a) { return std::cos(a); }
double expr_cosh(double a) { return std::cosh(a); }
double expr_exp(double a) { return std::exp(a); }
double expr_floor(double a) { return std::floor(a); }
// Natural logarithm, listed in the table under both ln and log.
double expr_log(double a) { return std::log(a); }
double expr_log10(double a) { return std::log10(a); }
double expr_fmax(double a, double b) { return std::fmax(a, b); }
double expr_fmin(double a, double b) { return std::fmin(a, b); }
double expr_sin(double a) { return std::sin(a); }
double expr_sinh(double a) { return std::sinh(a); }
double expr_sqrt(double a) { return std::sqrt(a); }
double expr_tan(double a) { return std::tan(a); }
double expr_tanh(double a) { return std::tanh(a); }

// Gives functions the same pointer type as variable addresses, so one binding field can hold
// either. as_function converts back.
template <class F>
const void* fn(F* f) {
    return reinterpret_cast<const void*>(f);
}

constexpr std::int32_t pure_function(int arity) { return expr_function0 + arity + expr_pure; }

// Sorted by name in byte order: the lookup is a binary search.
const ExprBinding builtins[] = {
    {"abs", fn(expr_fabs), pure_function(1), nullptr},
    {"acos", fn(expr_acos), pure_function(1), nullptr},
    {"and", fn(expr_builtin_and), pure_function(2), nullptr},
    {"asin", fn(expr_asin), pure_function(1), nullptr},
    {"atan", fn(expr_atan), pure_function(1), nullptr},
    {"atan2", fn(expr_atan2), pure_function(2), nullptr},
    {"ceil", fn(expr_ceil), pure_function(1), nullptr},
    {"cos", fn(expr_cos), pure_function(1), nullptr},
    {"cosh", fn(expr_cosh), pure_function(1), nullptr},
    {"e", fn(expr_builtin_e), pure_function(0), nullptr},
    {"exp", fn(expr_exp), pure_function(1), nullptr},
    {"floor", fn(expr_floor), pure_function(1), nullptr},
    {"if", fn(expr_builtin_if), pure_function(3), nullptr},
    {"ln", fn(expr_log), pure_function(1), nullptr},
    {"log", fn(expr_log), pure_function(1), nullptr},
    {"log10", fn(expr_log10), pure_function(1), nullptr},
    {"max", fn(expr_fmax), pure_function(2), nullptr},
    {"min", fn(expr_fmin), pure_function(2), nullptr},
    {"or", fn(expr_builtin_or), pure_function(2), nullptr},
    {"pi", fn(expr_builtin_pi), pure_function(0), nullptr},
    {"pow", fn(expr_pow), pure_function(2), nullptr},
    {"sin", fn(expr_sin), pure_function(1), nullptr},
    {"sinh", fn(expr_sinh), pure_function(1), nullptr},
    {"sqrt", fn(expr_sqrt), pure_function(1), nullptr},
    {"tan", fn(expr_tan), pure_function(1), nullptr},
    {"tanh", fn(expr_tanh), pure_function(1), nullptr},
    {nullptr, nullptr, 0, nullptr},
};
// Leaves out the closing null entry, whose name must not reach strncmp. Change it together with
// the table, or the search misses names or reads too far.
constexpr int builtin_count = 26;

ExprFunction as_function(const void* address) { return reinterpret_cast<ExprFunction>(const_cast<void*>(address)); }

// The mask strips the purity flag, so pure and impure functions both pass.
bool is_function_kind(std::int32_t kind) {
    const std::int32_t type = kind & 31;
    return kind != token_infix && type >= expr_function0 && type < expr_closure0 + 8;
}
// The low three bits hold the arity, so a function takes at most seven arguments.
int arity_of(std::int32_t kind) { return kind & 7; }
bool is_closure(std::int32_t kind) { return (kind & 16) != 0; }

// Numbers are read in the C locale whatever the process locale says.
locale_t c_locale() {
    // Created at the first number read and kept for the life of the process.
    static locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

// Scanner position and current token. The start is kept only to turn the place of an error into an
// offset.
struct ExprParseState {
    const char* start;
    const char* next;
    std::int32_t type;
    // The token type tells which member is current: value for numbers, bound for variables,
    // function for calls and infix operators. The next token overwrites it, so the parser takes
    // what it needs before moving on.
    union {
        double value;
        const double* bound;
        ExprFunction function;
    };
    // Set for function tokens only; other tokens leave the previous content in place.
    void* context;
    const ExprBinding* bindings;
    std::int32_t count;
    // Current nesting of parentheses and calls.
    std::int32_t depth;
};

// The caller must still set the function or the bound address. Existing children are adopted only
// on success; after a null return they still belong to the caller. A leaf has height 1, and a
// parent is one higher than its tallest child.
ExprNode* new_node(std::int32_t kind, int parameter_count, ExprNode* const* parameters) {
    // One slot is kept even for leaves because the first one is cleared below.
    const std::size_t slots = parameter_count > 0 ? static_cast<std::size_t>(parameter_count) : 1;
    void* memory = std::malloc(offsetof(ExprNode, parameters) + slots * sizeof(ExprNode*));
    if (!memory) return nullptr;
    auto* node = static_cast<ExprNode*>(memory);
    node->kind = kind;
    node->height = 1;
    node->value = 0.0;
    node->parameters[0] = nullptr;
    for (int i = 0; i < parameter_count; ++i) {
        node->parameters[i] = parameters ? parameters[i] : nullptr;
        if (node->parameters[i] && node->parameters[i]->height + 1 > node->height)
            node->height = node->parameters[i]->height + 1;
    }
    return node;
}

// Releases the children but not the node, and leaves the old pointers in the slots. The caller
// must change the kind before the node is used again.
void expr_free_parameters(ExprNode* node) {
    if (!node) return;
    const std::int32_t type = node->kind & 31;
    if (type >= expr_function0 && type < expr_closure0 + 8) {
        const int arity = arity_of(node->kind);
        for (int i = 0; i < arity; ++i) expr_free(node->parameters[i]);
    }
}

const ExprBinding* find_builtin(const char* name, std::size_t length) {
    int low = 0, high = builtin_count - 1;
    while (low <= high) {
        const int mid = low + (high - low) / 2;
        int c = std::strncmp(name, builtins[mid].name, length);
        // The name is not terminated at length, so equality so far may only mean a shared prefix.
        // Looking up atan against atan2 leaves the character 2, which makes c negative and sends
        // the search to the earlier entries, where atan is found.
        if (c == 0) c = 0 - static_cast<unsigned char>(builtins[mid].name[length]);
        if (c == 0) return &builtins[mid];
        if (c > 0) low = mid + 1;
        else high = mid - 1;
    }
    return nullptr;
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whitespace leaves the type at none and the loop continues; any other character ends it with a
// token.
void expr_next_token(ExprParseState& s) {
    s.type = token_none;
    while (s.type == token_none) {
        const char c = *s.next;
        if (c == '\0') {
            // The position does not move past the terminator, so further calls return the end
            // again.
            s.type = token_end;
            return;
        }
        if (is_digit(c) || c == '.') {
            char* end = nullptr;
            // Accepts what strtod does, including exponents and hexadecimal. A lone point is not
            // consumed: it reads as a number twice in a row, which the grammar rejects.
            s.value = strtod_l(s.next, &end, c_locale());
            s.next = end;
            s.type = token_number;
            continue;
        }
        if (is_letter(c)) {
            const char* begin = s.next;
            while (is_letter(*s.next) || is_digit(*s.next) || *s.next == '_') ++s.next;
            const std::size_t length = static_cast<std::size_t>(s.next - begin);
            const ExprBinding* found = nullptr;
            // Bindings are searched in order and before the built-ins, so the first of two equal
            // names wins and a variable called e hides the constant.
            for (std::int32_t i = 0; i < s.count && !found; ++i) {
                const char* name = s.bindings[i].name;
                // The terminator test demands the full name, and it is reached only after length
                // characters have matched, which keeps the index inside the string.
                if (name && std::strncmp(name, begin, length) == 0 && name[length] == '\0') found = &s.bindings[i];
            }
            if (!found) found = find_builtin(begin, length);
            if (!found) {
                s.type = token_error;
            } else if ((found->kind & 31) == expr_variable) {
                s.type = token_variable;
                s.bound = static_cast<const double*>(found->address);
            } else if (is_function_kind(found->kind)) {
                // The token type carries the whole kind, so arity, closure bit and purity pass
                // unchanged into the node.
                s.type = found->kind;
                s.function = as_function(found->address);
                s.context = found->context;
            } else {
                s.type = token_error;
            }
            continue;
        }
        // Moves on before the character is judged, so an error offset includes the offending
        // character.
        ++s.next;
        switch (c) {
            case '+': s.type = token_infix; s.function = as_function(fn(expr_add)); break;
            case '-': s.type = token_infix; s.function = as_function(fn(expr_sub)); break;
            case '*': s.type = token_infix; s.function = as_function(fn(expr_mul)); break;
            case '/': s.type = token_infix; s.function = as_function(fn(expr_divide)); break;
            case '%': s.type = token_infix; s.function = as_function(fn(expr_fmod)); break;
            case '^': s.type = token_infix; s.function = as_function(fn(expr_pow)); break;
            case '(': s.type = token_open; break;
            case ')': s.type = token_close; break;
            case ',': s.type = token_separator; break;
            case ' ': case '\t': case '\n': case '\r': break;
            default: s.type = token_error; break;
        }
    }
}

bool token_is(const ExprParseState& s, double (*f)(double, double)) {
    return s.type == token_infix && s.function == as_function(fn(f));
}

// A syntax error: the current token becomes an error and a placeholder stands in.
ExprNode* syntax_error(ExprParseState& s) {
    s.type = token_error;
    // Returning a real node keeps null reserved for lack of memory. Its NaN is never evaluated,
    // because the error token makes compilation fail.
    ExprNode* node = new_node(expr_constant, 0, nullptr);
    if (node) node->value = NAN;
    return node;
}

ExprNode* expr_parse_list(ExprParseState& s);
ExprNode* expr_parse_sum(ExprParseState& s);
ExprNode* expr_parse_power(ExprParseState& s);

// A pure two-argument node over `left` and `right`; releases both when it cannot be made.
ExprNode* binary(ExprParseState& s, double (*f)(double, double), ExprNode* left, ExprNode* right) {
    // Either operand may be null after a failed parse, so callers can pass a result on without
    // testing it.
    if (!left || !right) {
        expr_free(left);
        expr_free(right);
        return nullptr;
    }
    ExprNode* parameters[2] = {left, right};
    ExprNode* node = new_node(pure_function(2), 2, parameters);
    if (!node) {
        expr_free(left);
        expr_free(right);
        return nullptr;
    }
    node->function = as_function(fn(f));
    // The node is still returned when it is too tall. The error token stops the calling loop, and
    // the compile step frees the whole tree.
    if (node->height > expr_max_height) s.type = token_error;
    return node;
}

// Reads one number, variable, parenthesised list or call. On entry the token is the first of the
// operand, and on success it is the one after it.
ExprNode* expr_parse_base(ExprParseState& s) {
    if (s.type == token_number) {
        ExprNode* node = new_node(expr_constant, 0, nullptr);
        if (!node) return nullptr;
        node->value = s.value;
        expr_next_token(s);
        return node;
    }
    if (s.type == token_variable) {
        ExprNode* node = new_node(expr_variable, 0, nullptr);
        if (!node) return nullptr;
        node->bound = s.bound;
        expr_next_token(s);
        return node;
    }
    // Parentheses and calls are the ways the parser recurses, so this limit bounds its stack use.
    // Numbers and variables were handled above and are accepted at any depth.
    if (s.depth >= expr_max_nesting) return syntax_error(s);
    if (s.type == token_open) {
        ++s.depth;
        expr_next_token(s);
        // A list is allowed here, so (1,2) is a comma expression with the value 2.
        ExprNode* inner = expr_parse_list(s);
        --s.depth;
        if (!inner) return nullptr;
        if (s.type != token_close) {
            s.type = token_error;
            return inner;
        }
        expr_next_token(s);
        return inner;
    }
    if (!is_function_kind(s.type)) return syntax_error(s);

    const std::int32_t kind = s.type;
    const int arity = arity_of(kind);
    const bool closure = is_closure(kind);
    const ExprFunction function = s.function;
    void* context = s.context;
    // Made before the arguments are parsed, with empty slots, so a call that breaks off halfway
    // can be freed like any other node. A closure gets one slot more for its context.
    ExprNode* node = new_node(kind, arity + (closure ? 1 : 0), nullptr);
    if (!node) return nullptr;
    node->function = function;
    // The context is not a node. Loops over the children stop at the arity and so never follow or
    // free it.
    if (closure) node->parameters[arity] = static_cast<ExprNode*>(context);
    auto fail_memory = [&]() -> ExprNode* {
        expr_free(node);
        return nullptr;
    };
    ++s.depth;
    // The parentheses are optional for a function without arguments: pi and pi() are the same.
    if (arity == 0) {
        expr_next_token(s);
        if (s.type == token_open) {
            expr_next_token(s);
            if (s.type != token_close) s.type = token_error;
            else expr_next_token(s);
        }
    } else if (arity == 1) {
        expr_next_token(s);
        // The argument is a single signed operand and needs no parentheses, so sin x^2 means the
        // square of sin x.
        ExprNode* argument = expr_parse_power(s);
        if (!argument) {
            --s.depth;
            return fail_memory();
        }
        node->parameters[0] = argument;
    } else {
        expr_next_token(s);
        if (s.type != token_open) {
            s.type = token_error;
        } else {
            for (int i = 0; i < arity; ++i) {
                // Skips the opening parenthesis in the first round and a comma in the later ones.
                // Arguments are parsed as sums, not lists, so the commas are left to separate
                // them.
                expr_next_token(s);
                ExprNode* argument = expr_parse_sum(s);
                if (!argument) {
                    --s.depth;
                    return fail_memory();
                }
                node->parameters[i] = argument;
                // Too few arguments end here with the remaining slots still null. Too many are
                // caught below, where a comma stands in place of the closing parenthesis.
                if (i < arity - 1 && s.type != token_separator) {
                    s.type = token_error;
                    break;
                }
            }
            if (s.type == token_close) expr_next_token(s);
            else s.type = token_error;
        }
    }
    --s.depth;
    // The slots were empty when the node was made, so its height is worked out again here.
    for (int i = 0; i < arity; ++i) {
        if (node->parameters[i] && node->parameters[i]->height + 1 > node->height)
            node->height = node->parameters[i]->height + 1;
    }
    if (node->height > expr_max_height) s.type = token_error;
    return node;
}

// Only the parity of the minus signs counts, so --3 yields 3 without a negation node. The signs
// are read in a loop, and a long run of them takes no extra stack.
ExprNode* expr_parse_power(ExprParseState& s) {
    int negations = 0;
    while (token_is(s, expr_add) || token_is(s, expr_sub)) {
        if (token_is(s, expr_sub)) ++negations;
        expr_next_token(s);
    }
    ExprNode* base = expr_parse_base(s);
    if (!base || negations % 2 == 0) return base;
    ExprNode* node = new_node(pure_function(1), 1, &base);
    if (!node) {
        expr_free(base);
        return nullptr;
    }
    node->function = as_function(fn(expr_negate));
    if (node->height > expr_max_height) s.type = token_error;
    return node;
}

bool is_negation(const ExprNode* node) {
    return node && node->kind == pure_function(1) && node->function == as_function(fn(expr_negate));
}

// Powers group to the right and bind tighter than a leading minus: 2^3^2 is 512 and -2^2 is -4.
// The negation is taken off the first operand here and put back over the finished chain.
ExprNode* expr_parse_factor(ExprParseState& s) {
    ExprNode* result = expr_parse_power(s);
    if (!result) return nullptr;
    bool negate = false;
    if (is_negation(result)) {
        ExprNode* operand = result->parameters[0];
        // Frees the negation node alone; its operand lives on as the start of the chain.
        std::free(result);
        result = operand;
        negate = true;
    }
    // Points to the lowest power node, whose right operand the next link replaces.
    ExprNode* insertion = nullptr;
    std::int32_t tallest = result->height, links = 0, chain_height = 0;
    while (token_is(s, expr_pow)) {
        expr_next_token(s);
        ExprNode* right = expr_parse_power(s);
        if (!right) {
            expr_free(result);
            return nullptr;
        }
        if (right->height > tallest) tallest = right->height;
        ++links;
        chain_height = tallest + links;
        if (chain_height > expr_max_height) {
            // Refuse the chain at the link that makes it too tall, before building more.
            expr_free(right);
            s.type = token_error;
            break;
        }
        if (!insertion) {
            result = binary(s, expr_pow, result, right);
            if (!result) return nullptr;
            insertion = result;
        } else {
            // For 2^3^2 the tree for 2^3 exists already. Its right operand 3 moves into a new node
            // 3^2, which then takes its place.
            ExprNode* parameters[2] = {insertion->parameters[1], right};
            ExprNode* node = new_node(pure_function(2), 2, parameters);
            if (!node) {
                // The old right operand still hangs in the result, so freeing these two releases
                // everything once.
                expr_free(right);
                expr_free(result);
                return nullptr;
            }
            node->function = as_function(fn(expr_pow));
            insertion->parameters[1] = node;
            insertion = node;
        }
    }
    if (insertion) {
        // The chain nests to the right below its insertion points; an upper bound of its
        // height is the tallest operand plus the number of links.
        result->height = chain_height;
        if (chain_height > expr_max_height) s.type = token_error;
    }
    if (negate) {
        ExprNode* node = new_node(pure_function(1), 1, &result);
        if (!node) {
            expr_free(result);
            return nullptr;
        }
        node->function = as_function(fn(expr_negate));
        if (node->height > expr_max_height) s.type = token_error;
        result = node;
    }
    return result;
}

// Groups to the left, so 8/4/2 is 1.
ExprNode* expr_parse_term(ExprParseState& s) {
    ExprNode* result = expr_parse_factor(s);
    while (result && (token_is(s, expr_mul) || token_is(s, expr_divide) || token_is(s, expr_fmod))) {
        // The operator is noted before the next token overwrites it.
        double (*f)(double, double) = token_is(s, expr_mul) ? expr_mul : token_is(s, expr_divide) ? expr_divide : expr_fmod;
        expr_next_token(s);
        ExprNode* right = expr_parse_factor(s);
        result = binary(s, f, result, right);
    }
    return result;
}

// Also groups to the left: 5-3-1 is 1.
ExprNode* expr_parse_sum(ExprParseState& s) {
    ExprNode* result = expr_parse_term(s);
    while (result && (token_is(s, expr_add) || token_is(s, expr_sub))) {
        double (*f)(double, double) = token_is(s, expr_add) ? expr_add : expr_sub;
        expr_next_token(s);
        ExprNode* right = expr_parse_term(s);
        result = binary(s, f, result, right);
    }
    return result;
}

// The lowest level of the grammar. Each comma adds a node that keeps the right value, so the last
// entry decides the result.
ExprNode* expr_parse_list(ExprParseState& s) {
    ExprNode* result = expr_parse_sum(s);
    while (result && s.type == token_separator) {
        expr_next_token(s);
        ExprNode* right = expr_parse_sum(s);
        result = binary(s, expr_comma, result, right);
    }
    return result;
}

// The pointer is cast back to a signature chosen from arity and closure bit alone, so a binding's
// kind must match its real function. A closure receives its context as the first argument. The
// default cases serve arity seven, the largest the mask allows.
double call(const ExprNode* node, const double* a, int arity, bool closure) {
    void* c = closure ? static_cast<void*>(node->parameters[arity]) : nullptr;
    const ExprFunction f = node->function;
    if (!closure) {
        switch (arity) {
            case 0: return reinterpret_cast<double (*)()>(f)();
            case 1: return reinterpret_cast<double (*)(double)>(f)(a[0]);
            case 2: return reinterpret_cast<double (*)(double, double)>(f)(a[0], a[1]);
            case 3: return reinterpret_cast<double (*)(double, double, double)>(f)(a[0], a[1], a[2]);
            case 4: return reinterpret_cast<double (*)(double, double, double, double)>(f)(a[0], a[1], a[2], a[3]);
            case 5:
                return reinterpret_cast<double (*)(double, double, double, double, double)>(f)(a[0], a[1], a[2], a[3],
                                                                                              a[4]);
            case 6:
                return reinterpret_cast<double (*)(double, double, double, double, double, double)>(f)(
                    a[0], a[1], a[2], a[3], a[4], a[5]);
            default:
                return reinterpret_cast<double (*)(double, double, double, double, double, double, double)>(f)(
                    a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
        }
    }
    switch (arity) {
        case 0: return reinterpret_cast<double (*)(void*)>(f)(c);
        case 1: return reinterpret_cast<double (*)(void*, double)>(f)(c, a[0]);
        case 2: return reinterpret_cast<double (*)(void*, double, double)>(f)(c, a[0], a[1]);
        case 3: return reinterpret_cast<double (*)(void*, double, double, double)>(f)(c, a[0], a[1], a[2]);
        case 4:
            return reinterpret_cast<double (*)(void*, double, double, double, double)>(f)(c, a[0], a[1], a[2], a[3]);
        case 5:
            return reinterpret_cast<double (*)(void*, double, double, double, double, double)>(f)(c, a[0], a[1], a[2],
                                                                                                 a[3], a[4]);
        case 6:
            return reinterpret_cast<double (*)(void*, double, double, double, double, double, double)>(f)(
                c, a[0], a[1], a[2], a[3], a[4], a[5]);
        default:
            return reinterpret_cast<double (*)(void*, double, double, double, double, double, double, double)>(f)(
                c, a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
    }
}

// Folds from the leaves upwards. In x+2*3 the product becomes 6, but x*2*3 stays as it is because
// it groups as (x*2)*3.
void expr_optimize(ExprNode* node) {
    if (!node) return;
    const std::int32_t type = node->kind & 31;
    if (type == expr_variable || type == expr_constant) return;
    // An impure call must run at each evaluation. Returning here also leaves its arguments
    // unfolded.
    if ((node->kind & expr_pure) == 0 || !is_function_kind(node->kind)) return;
    const int arity = arity_of(node->kind);
    bool all_constant = true;
    for (int i = 0; i < arity; ++i) {
        expr_optimize(node->parameters[i]);
        if (!node->parameters[i] || node->parameters[i]->kind != expr_constant) all_constant = false;
    }
    if (!all_constant) return;
    // The order matters: evaluation needs the children and the function, and freeing the children
    // needs the old kind, so the node becomes a constant last.
    const double value = expr_eval(node);
    expr_free_parameters(node);
    node->kind = expr_constant;
    node->height = 1;
    node->value = value;
}

// Writes one line per node, indented by one space per level. It expects a compiled tree, in which
// all argument slots are filled.
void expr_print_node(const ExprNode* node, int depth) {
    std::printf("%*s", depth, "");
    const std::int32_t type = node->kind & 31;
    if (type == expr_constant) {
        std::printf("%f\n", node->value);
    } else if (type == expr_variable) {
        std::printf("bound %p\n", static_cast<const void*>(node->bound));
    } else if (is_function_kind(node->kind)) {
        const int arity = arity_of(node->kind);
        std::printf("f%d", arity);
        for (int i = 0; i < arity; ++i) std::printf(" %p", static_cast<const void*>(node->parameters[i]));
        std::printf("\n");
        for (int i = 0; i < arity; ++i) expr_print_node(node->parameters[i], depth + 1);
    }
}

}  // namespace

ExprNode* expr_compile(const char* text, const ExprBinding* bindings, std::int32_t count, std::int32_t* error) {
    ExprParseState s{};
    // Null text is treated as empty, which is a syntax error reported at position 1.
    s.start = text ? text : "";
    s.next = s.start;
    s.bindings = bindings;
    s.count = bindings ? count : 0;
    expr_next_token(s);
    ExprNode* root = expr_parse_list(s);
    if (!root) {
        // The code -1 stands for lack of memory, as opposed to a position in the text.
        if (error) *error = -1;
        return nullptr;
    }
    // Catches errors flagged during parsing as well as leftovers after a complete expression.
    // There is no implied multiplication, so 2 3 is rejected at position 3.
    if (s.type != token_end) {
        expr_free(root);
        if (error) {
            const auto position = static_cast<std::int32_t>(s.next - s.start);
            *error = position == 0 ? 1 : position;
        }
        return nullptr;
    }
    // Runs only after a good parse, when each call has all its arguments.
    expr_optimize(root);
    if (error) *error = 0;
    return root;
}

// Variables are read through their address at each evaluation, so the bound values must outlive
// the tree. The recursion is as deep as the tree, which the parser keeps within expr_max_height.
double expr_eval(const ExprNode* node) {
    if (!node) return NAN;
    const std::int32_t type = node->kind & 31;
    if (type == expr_constant) return node->value;
    if (type == expr_variable) return *node->bound;
    if (!is_function_kind(node->kind)) return NAN;
    const int arity = arity_of(node->kind);
    // Seven is the most that the arity bits can express.
    double arguments[7];
    for (int i = 0; i < arity; ++i) arguments[i] = expr_eval(node->parameters[i]);
    return call(node, arguments, arity, is_closure(node->kind));
}

void expr_free(ExprNode* root) {
    if (!root) return;
    // Nodes waiting for release are threaded through their own value slot, which no longer
    // matters: releasing takes neither stack nor memory in proportion to the tree.
    root->pending = nullptr;
    ExprNode* waiting = root;
    while (waiting) {
        ExprNode* node = waiting;
        // The link is read before the node is released, since it lives inside the node.
        waiting = node->pending;
        const std::int32_t type = node->kind & 31;
        if (type >= expr_function0 && type < expr_closure0 + 8) {
            const int arity = arity_of(node->kind);
            for (int i = 0; i < arity; ++i) {
                ExprNode* child = node->parameters[i];
                // Calls whose parsing broke off have empty slots.
                if (!child) continue;
                child->pending = waiting;
                waiting = child;
            }
        }
        std::free(node);
    }
}

// No bindings are passed, so the text may use only numbers and built-in names. A NaN result can
// also come from valid text; the error code tells the two apart when a pointer is given.
double expr_interp(const char* text, std::int32_t* error) {
    ExprNode* root = expr_compile(text, nullptr, 0, error);
    if (!root) return NAN;
    const double value = expr_eval(root);
    expr_free(root);
    return value;
}

void expr_print(const ExprNode* root) {
    if (root) expr_print_node(root, 0);
}

}  // namespace zolt

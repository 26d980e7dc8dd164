/*
 * Turns mask expression text into a tree and the tree into a MaskSpec. parse_mask_expression
 * resets the caller's state and runs Parser, whose grammar methods all move the one cursor in that
 * state and set it back when a rule does not match. The finished tree owns its nodes and keeps no
 * reference to the text. build_mask_spec then evaluates it from the leaves up and turns exceptions
 * into recorded errors. parse_mask_spec chains both steps.
 */
#include "core/technology/mask_parser.h"

#include <algorithm>
#include <charconv>
#include <new>
#include <cmath>
#include <system_error>

#include "core/geometry/vector.h"

namespace zolt {


namespace {

// Lengths beyond this many micrometres do not fit the database range.
constexpr double max_length = 4.6e13;  // ~2^62 database units

// Converts to database units, 100000 to the micrometre, rounding halves away from zero: 0.5 gives
// 50000. The limit applied in plain_real keeps the product within 64 bits, which llround needs.
std::int64_t to_database(double value) { return std::llround(value * 100000.0); }

// Recursive descent over a state object owned by the caller. A rule method returns a node with the
// cursor behind its text, or null with the cursor back where it began, so the caller can try
// another alternative from the same place.
class Parser {
public:
    explicit Parser(MaskExpressionParser& state) : s_(state) {}

    std::unique_ptr<MaskExpression> expression() {
        // Counts against the depth limit once for the whole text and once for each parenthesised
        // subexpression. A failed enter() has not raised the depth, so this exit must skip
        // leave(); the later exits must go through it.
        if (!enter()) return nullptr;
        std::size_t start = s_.cursor;
        auto left = sum();
        if (!left) {
            s_.cursor = start;
            return leave(nullptr);
        }
        for (;;) {
            // Taken before the operator, so an operator without a right operand stays unread. In
            // "(1,0)+" the cursor returns to the '+', and the final check reports position 6.
            std::size_t before = s_.cursor;
            if (!match('^')) break;
            auto right = sum();
            if (!right) {
                s_.cursor = before;
                break;
            }
            left = std::make_unique<OperationExpression>(SymmetricDifference, std::move(left), std::move(right));
        }
        return leave(std::move(left));
    }

    void skip_blanks() {
        while (s_.cursor < s_.length) {
            char c = s_.text[s_.cursor];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++s_.cursor;
        }
    }

private:
    MaskExpressionParser& s_;

    bool enter() {
        if (s_.depth >= mask_parser_max_depth) {
            s_.status.error("Mask expression nesting exceeds the limit of " + std::to_string(mask_parser_max_depth) +
                            " levels.");
            return false;
        }
        ++s_.depth;
        return true;
    }
    std::unique_ptr<MaskExpression> leave(std::unique_ptr<MaskExpression> result) {
        --s_.depth;
        return result;
    }

    bool at_end() const { return s_.cursor >= s_.length; }

    // Skips blanks first, and they stay skipped even when the character does not match. Callers
    // that need the earlier position save it themselves.
    bool match(char expected) {
        skip_blanks();
        if (!at_end() && s_.text[s_.cursor] == expected) {
            ++s_.cursor;
            return true;
        }
        return false;
    }

    // Groups from the left: a-b-c becomes (a-b)-c. Each step wraps the tree so far as the left
    // child, so a long chain grows a deep left spine, which the destructor and to_mask_spec of
    // OperationExpression walk in loops.
    std::unique_ptr<MaskExpression> sum() {
        auto left = product();
        if (!left) return nullptr;
        for (;;) {
            std::size_t before = s_.cursor;
            std::int32_t operation;
            if (match('+'))
                operation = Union;
            else if ((s_.cursor = before, match('-')))
                operation = Difference;
            else {
                s_.cursor = before;
                break;
            }
            auto right = product();
            if (!right) {
                s_.cursor = before;
                break;
            }
            left = std::make_unique<OperationExpression>(operation, std::move(left), std::move(right));
        }
        return left;
    }

    // By the time '*' is tested here, postfix() has already taken a valid "**" suffix. In
    // "(1,0)**1**2" the second "**" matches one star here, unary() fails on the other, and the
    // cursor goes back, leaving "**2" as unread text.
    std::unique_ptr<MaskExpression> product() {
        auto left = unary();
        if (!left) return nullptr;
        for (;;) {
            std::size_t before = s_.cursor;
            if (!match('*')) {
                s_.cursor = before;
                break;
            }
            auto right = unary();
            if (!right) {
                s_.cursor = before;
                break;
            }
            left = std::make_unique<OperationExpression>(Intersection, std::move(left), std::move(right));
        }
        return left;
    }

    // A leading minus means the bounds without the operand. The operand is a postfix, so the
    // suffixes bind tighter: -(1,0)**2 removes the dilated layer. A second minus directly after
    // the first does not parse.
    std::unique_ptr<MaskExpression> unary() {
        std::size_t start = s_.cursor;
        if (match('-')) {
            auto operand = postfix();
            if (!operand) {
                s_.cursor = start;
                return nullptr;
            }
            return std::make_unique<OperationExpression>(Difference, std::make_unique<BoundsExpression>(),
                                                         std::move(operand));
        }
        s_.cursor = start;
        return postfix();
    }

    // "**" real; the cursor is restored when it does not match.
    bool dilation_suffix(double& value) {
        std::size_t start = s_.cursor;
        // Each match() skips blanks, so the two stars may stand apart.
        if (match('*') && match('*') && real(value)) return true;
        s_.cursor = start;
        return false;
    }

    // "@" "(" real "," real ")"; the cursor is restored when it does not match.
    bool translation_suffix(double& dx, double& dy) {
        std::size_t start = s_.cursor;
        if (match('@') && match('(') && real(dx) && match(',') && real(dy) && match(')')) return true;
        s_.cursor = start;
        return false;
    }

    // The primary is parsed once; both orders of the two suffixes are tried on it.
    std::unique_ptr<MaskExpression> postfix() {
        std::size_t start = s_.cursor;
        auto node = primary();
        if (!node) {
            s_.cursor = start;
            return nullptr;
        }
        double d, dx, dy;
        // The suffix written first becomes the inner node: "**1@(2,3)" translates the dilated
        // mask, while "@(2,3)**1" dilates the translated one. The values are read only after their
        // suffix has matched.
        if (dilation_suffix(d)) {
            node = std::make_unique<DilationExpression>(std::move(node), d);
            if (translation_suffix(dx, dy)) node = std::make_unique<TranslationExpression>(std::move(node), dx, dy);
            return node;
        }
        if (translation_suffix(dx, dy)) node = std::make_unique<TranslationExpression>(std::move(node), dx, dy);
        if (dilation_suffix(d)) node = std::make_unique<DilationExpression>(std::move(node), d);
        return node;
    }

    // Tries the alternatives in a fixed order, each from the same start. The layer pair comes
    // before the parenthesised expression, as both open with '('.
    std::unique_ptr<MaskExpression> primary() {
        std::size_t start = s_.cursor;
        if (match('(') && match(')')) return std::make_unique<BoundsExpression>();
        s_.cursor = start;
        Layer layer;
        if (match('(') && number(layer.layer) && match(',') && number(layer.datatype) && match(')'))
            return std::make_unique<LayerExpression>(layer);
        s_.cursor = start;
        bool tried_name = false;
        if (quoted_name(layer, tried_name)) return std::make_unique<LayerExpression>(layer);
        s_.cursor = start;
        // A complete quoted name was read but not resolved, and the error is already recorded, so
        // no other alternative is tried.
        if (tried_name) return nullptr;
        if (match('(')) {
            // The recursion that enter() limits.
            auto inner = expression();
            if (inner && match(')')) return inner;
        }
        s_.cursor = start;
        return nullptr;
    }

    bool number(std::uint32_t& out) {
        skip_blanks();
        std::size_t start = s_.cursor;
        std::uint64_t value = 0;
        while (!at_end() && s_.text[s_.cursor] >= '0' && s_.text[s_.cursor] <= '9') {
            value = value * 10 + static_cast<std::uint64_t>(s_.text[s_.cursor] - '0');
            ++s_.cursor;
        }
        if (s_.cursor == start || (value >> 63) != 0) {
            s_.cursor = start;
            return false;
        }
        out = static_cast<std::uint32_t>(value);
        return true;
    }

    // A floating-point number with the syntax of strtod (leading white space, sign, decimal
    // or hexadecimal digits, exponent, infinity, NaN), read without the process locale.
    // Values that are not finite or lie beyond the database range do not match.
    bool plain_real(double& out) {
        // Works on a local position; the cursor moves only once the number is accepted.
        std::size_t p = s_.cursor;
        while (p < s_.length) {
            char c = s_.text[p];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r') break;
            ++p;
        }
        bool negative = false;
        if (p < s_.length && (s_.text[p] == '+' || s_.text[p] == '-')) {
            negative = s_.text[p] == '-';
            ++p;
        }
        // A second sign is refused here because from_chars would accept a minus itself and read
        // "+-1" as a number.
        if (p >= s_.length || s_.text[p] == '+' || s_.text[p] == '-') return false;
        const char* first = s_.text + p;
        const char* last = s_.text + s_.length;
        double value = 0;
        std::from_chars_result result;
        // from_chars does not take the "0x" prefix in hex format, so it is stepped over: "0x1p4"
        // reads as 16. With a sign after the prefix, the other branch reads just the 0.
        if (last - first > 2 && first[0] == '0' && (first[1] == 'x' || first[1] == 'X') &&
            first[2] != '+' && first[2] != '-') {
            result = std::from_chars(first + 2, last, value, std::chars_format::hex);
            if (result.ec == std::errc::invalid_argument) {
                // "0x" without digits reads as the number 0 followed by "x".
                value = 0;
                result.ptr = first + 1;
                result.ec = std::errc();
            }
        } else {
            result = std::from_chars(first, last, value, std::chars_format::general);
        }
        if (result.ec == std::errc::invalid_argument) return false;
        if (result.ec == std::errc::result_out_of_range) return false;
        if (negative) value = -value;
        // Also rejects the words for infinity and NaN, which from_chars accepts. 1e14 is finite
        // but beyond the limit.
        if (!std::isfinite(value) || std::fabs(value) > max_length) return false;
        out = value;
        s_.cursor = static_cast<std::size_t>(result.ptr - s_.text);
        return true;
    }

    // Accepts one optional pair of parentheses around the number, so "**(-2)" reads as -2. `out`
    // may be written even when the closing parenthesis is missing; use it only after true.
    bool real(double& out) {
        std::size_t start = s_.cursor;
        skip_blanks();
        bool parenthesis = !at_end() && s_.text[s_.cursor] == '(';
        if (parenthesis) ++s_.cursor;
        if (plain_real(out) && (!parenthesis || match(')'))) return true;
        s_.cursor = start;
        return false;
    }

    // The raw text between matching quotes (backslashes kept), looked up in the technology.
    bool quoted_name(Layer& layer, bool& tried) {
        skip_blanks();
        if (at_end()) return false;
        char quote = s_.text[s_.cursor];
        if (quote != '\'' && quote != '"') return false;
        std::size_t begin = s_.cursor + 1, p = begin;
        for (;;) {
            // An unclosed quote returns with `tried` still false, so no message about a name is
            // recorded.
            if (p >= s_.length) return false;
            char c = s_.text[p];
            if (c == '\\') {
                if (p + 1 >= s_.length) return false;
                // Steps over the escaped character too, so an escaped quote does not end the name.
                // The backslash remains part of the text that is looked up.
                p += 2;
                continue;
            }
            if (c == quote) break;
            ++p;
        }
        std::string_view name(s_.text + begin, p - begin);
        tried = true;
        if (!s_.technology) {
            s_.status.error("Technology must be provided to parse layer name '" + std::string(name) + "'.");
            return false;
        }
        if (!technology_find_layer(*s_.technology, name, layer)) {
            s_.status.error("LayerSpec name '" + std::string(name) + "' not found in technology '" +
                            technology_display_name(*s_.technology) + "'.");
            return false;
        }
        // The cursor passes the closing quote only after a successful lookup.
        s_.cursor = p + 1;
        return true;
    }
};

}  // namespace

// The default MaskSpec stands for the bounds.
MaskSpec BoundsExpression::to_mask_spec() const { return MaskSpec(); }

MaskSpec LayerExpression::to_mask_spec() const { return MaskSpec(layer); }

MaskSpec DilationExpression::to_mask_spec() const { return mask_dilate(operand->to_mask_spec(), to_database(dilation)); }

MaskSpec TranslationExpression::to_mask_spec() const {
    MaskSpec result = operand->to_mask_spec();
    // Adds to any translation the operand already carries. The sum is formed in 128 bits so that
    // it cannot wrap before saturate_long brings it back to 64.
    result.translation[0] = saturate_long(Int128(result.translation[0]) + to_database(dx));
    result.translation[1] = saturate_long(Int128(result.translation[1]) + to_database(dy));
    return result;
}

// Long operator chains are left-leaning spines; they are destroyed and built without
// recursing along the spine.
OperationExpression::~OperationExpression() {
    std::unique_ptr<MaskExpression> node = std::move(left);
    while (auto* op = dynamic_cast<OperationExpression*>(node.get())) {
        // The left child is detached before its parent is destroyed. The assignment below then
        // deletes a node whose left is empty, so its destructor does not descend any further along
        // the spine.
        std::unique_ptr<MaskExpression> next = std::move(op->left);
        node = std::move(next);
    }
    node.reset();
    right.reset();
}

MaskSpec OperationExpression::to_mask_spec() const {
    // Collected from the outermost operator inwards and evaluated in reverse. For a+b-c the spine
    // holds '-' then '+', and `node` ends at a, the first operand.
    std::vector<const OperationExpression*> spine;
    const MaskExpression* node = this;
    while (auto* op = dynamic_cast<const OperationExpression*>(node)) {
        spine.push_back(op);
        node = op->left.get();
    }
    MaskSpec result = node->to_mask_spec();
    // An upper bound of the depth of `result`, made exact whenever it passes the limit.
    unsigned bound = mask_depth(result);
    // A run of unions is spliced into one operand list and normalised once, which gives
    // the mask that joining them one by one gives, in linear time.
    std::vector<MaskSpec> run;
    bool in_run = false;
    for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
        const OperationExpression& op = **it;
        MaskSpec b = op.right->to_mask_spec();
        // One operator adds at most one level to the deeper of its operands, so this never
        // underestimates and spares a full measurement at each step.
        bound = std::max(bound, mask_depth(b)) + 1;
        if (op.operation == Union) {
            if (!in_run) {
                run.clear();
                // A run opens with the operands of the mask built so far, followed by those of
                // each right side.
                result.append_flattened(run);
                in_run = true;
            }
            b.append_flattened(run);
            // The run ends when the next operator is not a union. In a+b+c-d, the operands of a, b
            // and c are gathered, one union is built, and then d is subtracted.
            bool last = it + 1 == spine.rend() || (*(it + 1))->operation != Union;
            if (!last) continue;
            result = MaskSpec(std::move(run), {}, Union, 0, 0, 0);
            // The vector was moved from, so it is given a known empty state before another run.
            run = {};
            in_run = false;
        } else if (op.operation == Intersection || op.operation == SymmetricDifference) {
            result = mask_combine(result, b, op.operation);
        } else if (op.operation == Difference) {
            result = mask_subtract(result, b);
        } else {
            result = MaskSpec();
        }
        // A long union raises the bound by one per operator although its operands lie flat in one
        // list. The real depth is therefore measured before the mask is refused.
        if (bound > mask_max_depth) {
            bound = mask_depth(result);
            if (bound > mask_max_depth) throw MaskTooDeep();
        }
    }
    return result;
}

void parse_mask_expression(MaskExpressionParser& parser, std::string_view text, const Technology* technology) {
    // Only the pointer and length are kept, so the text must stay alive during the parse.
    parser.text = text.data();
    parser.length = text.size();
    parser.cursor = 0;
    parser.technology = technology;
    // Clears the results of an earlier parse, so one state object can be used again.
    parser.root.reset();
    parser.status = ErrorHandler();
    parser.depth = 0;
    Parser p(parser);
    p.skip_blanks();
    // Empty or blank text means the bounds, the same as "()".
    if (parser.cursor >= parser.length) {
        parser.root = std::make_unique<BoundsExpression>();
        return;
    }
    parser.root = p.expression();
    // Trailing blanks must not count as unread text in the next test.
    if (parser.root) p.skip_blanks();
    // Text left over is an error even though `root` then holds a tree for the part that parsed, so
    // callers must look at `status` and not at `root` alone. The reported position counts from 1.
    if (!parser.root || parser.cursor < parser.length) {
        parser.status.error("Failed parsing expression <" + std::string(text) + "> at position " +
                            std::to_string(parser.cursor + 1) + ".");
    }
}

// When the evaluation throws, `result` is not assigned. Exceptions other than the two caught here
// pass through to the caller.
bool build_mask_spec(const MaskExpression& expression, MaskSpec& result, ErrorHandler& error) {
    try {
        result = expression.to_mask_spec();
        return true;
    } catch (const MaskTooDeep&) {
        error.error(mask_too_deep_message());
    } catch (const std::bad_alloc&) {
        error.error("Out of memory while building a mask specification.");
    }
    return false;
}

std::string mask_too_deep_message() {
    return "Mask specification nesting exceeds the limit of " + std::to_string(mask_max_depth) + " levels.";
}

// On failure the returned mask is the same as that of "()", so only `error` tells the two cases
// apart.
MaskSpec parse_mask_spec(std::string_view text, const Technology* technology, ErrorHandler& error) {
    MaskExpressionParser parser;
    parse_mask_expression(parser, text, technology);
    if (parser.status.failed() || !parser.root) {
        error.error(parser.status.message);
        return MaskSpec();
    }
    MaskSpec result;
    if (!build_mask_spec(*parser.root, result, error)) return MaskSpec();
    return result;
}

}  // namespace zolt

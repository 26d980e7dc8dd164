#include "core/hierarchy/connectivity_query.h"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/copy_memo.h"
#include "core/hierarchy/content_views.h"
#include "core/hierarchy/placement.h"
#include "core/ports/port.h"
#include "core/ports/port3d.h"
#include "core/ports/terminal.h"

namespace zolt {

namespace {

bool name_matches(const QueryElement& element, const std::string& name) {
    if (!element.pattern) return false;
    if (!element.bounded && name.size() > QueryElement::max_recursive_name) return false;
    try {
        return std::regex_match(name, *element.pattern);
    } catch (const std::exception&) {
        // The matcher gives up on exponential work: no match.
        return false;
    }
}

template <class T>
std::shared_ptr<T> fresh_copy(const T& item) {
    CopyMemo memo;
    auto copy = item.deep_copy(memo);
    copy_memo_destroy(memo);
    return copy;
}

std::shared_ptr<Terminal> fresh_terminal_copy(const Terminal& terminal) {
    CopyMemo memo;
    auto copy = terminal.deep_copy(memo);
    copy_memo_destroy(memo);
    return copy;
}

// One pending call of the component query or of the reference query.
struct Frame {
    bool is_reference = false;
    const Component* component = nullptr;      // component query
    std::shared_ptr<Reference> reference;      // reference query (possibly a one-copy placement)
    std::size_t k = 0;                         // first query element of this call
    int stage = 0;
    std::size_t next = 0;
    QueryResults out;
    std::unordered_map<std::string, std::int64_t> counts;
};

// The component's own matches of the last element: planar ports, 3D ports, terminals by
// name, numbered per name across the three.
void own_matches(const Component& component, const QueryElement& element, Frame& frame) {
    auto take = [&](const std::string& name) {
        if (!name_matches(element, name)) return false;
        std::int64_t& count = frame.counts[name];
        const bool selected = element.index < 0 || count == element.index;
        ++count;
        return selected;
    };
    for (const auto& entry : component.ports)
        if (take(entry.first) && entry.second) frame.out.ports.push_back(fresh_copy(*entry.second));
    for (const auto& entry : component.ports3d)
        if (take(entry.first) && entry.second) frame.out.ports3d.push_back(fresh_copy(*entry.second));
    for (const auto& entry : component.terminals)
        if (take(entry.first) && entry.second) frame.out.terminals.push_back(fresh_terminal_copy(*entry.second));
}

// The local results of a reference's component, placed once per repetition. Nested arrays
// multiply what a query returns, so the copies of one query are counted against the views'
// bound before they are made.
void place(const Reference& reference, const QueryResults& local, QueryResults& out, std::uint64_t& created,
           ErrorHandler& error) {
    if (local.size() == 0 || !reference.repetition.check_expansion(error)) return;
    const std::uint64_t more = static_cast<std::uint64_t>(local.size()) * reference.repetition.count();
    if (created > max_view_objects || more > max_view_objects - created) {
        if (created <= max_view_objects) error.error("Too many objects to create from the reference tree.");
        created = max_view_objects + 1;
        return;
    }
    created += more;
    const double rotation = reduced_rotation(reference.rotation);
    for (const IntVector& offset : reference.repetition.offsets()) {
        const IntVector translation = reference.origin + offset;
        for (const auto& port : local.ports) {
            auto copy = fresh_copy(*port);
            copy->transform(translation, reference.x_reflection, rotation, reference.scaling);
            out.ports.push_back(std::move(copy));
        }
        for (const auto& port : local.ports3d) {
            auto copy = fresh_copy(*port);
            copy->transform(translation, reference.x_reflection, rotation, reference.scaling);
            out.ports3d.push_back(std::move(copy));
        }
        for (const auto& terminal : local.terminals) {
            auto copy = fresh_terminal_copy(*terminal);
            if (copy->structure)
                copy->structure->transform(translation, rotation, reference.scaling, reference.x_reflection,
                                           error);
            out.terminals.push_back(std::move(copy));
        }
    }
}

template <class T>
void append(std::vector<T>& to, std::vector<T>& from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

void run(Frame root, const std::vector<QueryElement>& query, QueryResults& results, ErrorHandler& error) {
    const std::size_t n = query.size();
    std::vector<Frame> stack;
    std::uint64_t created = 0;
    stack.push_back(std::move(root));
    auto push_component = [&](const Component* component, std::size_t k) {
        Frame f;
        f.component = component;
        f.k = k;
        stack.push_back(std::move(f));
    };
    auto push_reference = [&](std::shared_ptr<Reference> reference, std::size_t k) {
        Frame f;
        f.is_reference = true;
        f.reference = std::move(reference);
        f.k = k;
        stack.push_back(std::move(f));
    };

    while (true) {
        Frame& frame = stack.back();
        bool done = false;
        if (frame.is_reference) {
            // Stage 0 asks the component; stage 1 finds its results in `out` and places them.
            if (frame.stage == 0) {
                frame.stage = 1;
                if (frame.reference && frame.reference->component)
                    push_component(frame.reference->component.get(), frame.k);
                else
                    done = true;
            } else {
                QueryResults local = std::move(frame.out);
                frame.out = QueryResults();
                place(*frame.reference, local, frame.out, created, error);
                done = true;
            }
        } else if (frame.k >= n) {
            done = true;
        } else if (query[frame.k].is_any_depth()) {
            // The rest at this level first, then every reference with the marker kept.
            if (frame.stage == 0) {
                frame.stage = 1;
                push_component(frame.component, frame.k + 1);
            } else if (frame.next < frame.component->references.size()) {
                push_reference(frame.component->references[frame.next++], frame.k);
            } else {
                done = true;
            }
        } else if (frame.k + 1 == n) {
            own_matches(*frame.component, query[frame.k], frame);
            done = true;
        } else {
            const QueryElement& element = query[frame.k];
            const auto& references = frame.component->references;
            bool pushed = false;
            while (!pushed && frame.next < references.size()) {
                const std::shared_ptr<Reference>& reference = references[frame.next++];
                if (!reference) continue;
                const std::string name = reference->component_name();
                if (!name_matches(element, name)) continue;
                const std::int64_t k = static_cast<std::int64_t>(
                    std::min<std::uint64_t>(reference->repetition.count(), std::numeric_limits<std::int64_t>::max()));
                std::int64_t& count = frame.counts[name];
                const std::int64_t c = count;
                count = c > std::numeric_limits<std::int64_t>::max() - k ? std::numeric_limits<std::int64_t>::max()
                                                                         : c + k;
                if (element.index < 0) {
                    push_reference(reference, frame.k + 1);
                    pushed = true;
                } else if (element.index >= c && element.index - c < k) {
                    ErrorHandler ignored;
                    push_reference(
                        reference->single_repetition(static_cast<std::uint64_t>(element.index - c), ignored),
                        frame.k + 1);
                    pushed = true;
                }
            }
            if (!pushed) done = true;
        }
        if (!done) continue;
        // Hand the finished call's results to its caller.
        if (stack.size() == 1) {
            QueryResults& out = stack.back().out;
            append(results.ports, out.ports);
            append(results.ports3d, out.ports3d);
            append(results.terminals, out.terminals);
            return;
        }
        QueryResults out = std::move(stack.back().out);
        stack.pop_back();
        QueryResults& parent = stack.back().out;
        append(parent.ports, out.ports);
        append(parent.ports3d, out.ports3d);
        append(parent.terminals, out.terminals);
    }
}

// The pattern compiler recurses once per group level and once per atom of every alternative
// still open, and the matcher follows the group levels again: both on the caller's stack.
// This is an upper estimate of that use, in units of about fifty bytes, so a pattern that
// would exhaust the stack is refused as too large before it is compiled. Over-counting
// (a quantifier or a brace counted as an atom) only refuses earlier.
constexpr std::size_t group_level_cost = 9;
constexpr std::size_t atom_cost = 2;
constexpr std::size_t pattern_stack_budget = 100000;

// Index just past the bracket expression opening at text[i]; ']' ends it even when it comes
// first, as in the ECMAScript grammar.
std::size_t skip_bracket(const std::string& text, std::size_t i) {
    ++i;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\\') {
            i += 2;
        } else if (c == '[' && i + 1 < text.size() &&
                   (text[i + 1] == ':' || text[i + 1] == '.' || text[i + 1] == '=')) {
            // A class, collating or equivalence name runs to its closing pair.
            const char close = text[i + 1];
            std::size_t j = i + 2;
            while (j + 1 < text.size() && !(text[j] == close && text[j + 1] == ']')) ++j;
            i = j + 2;
        } else if (c == ']') {
            return i + 1;
        } else {
            ++i;
        }
    }
    return text.size();
}

bool pattern_fits_stack(const std::string& text) {
    std::vector<std::size_t> enclosing_atoms;  // per open group: atoms of the alternative it interrupts
    std::size_t atoms = 0;                      // of the current alternative
    std::size_t open_atoms = 0;                 // of every open alternative
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '(') {
            enclosing_atoms.push_back(atoms);
            atoms = 0;
            // "(?:", "(?=" and "(?!" open a group as one token.
            i += i + 2 < text.size() && text[i + 1] == '?' ? 3 : 1;
        } else if (c == ')' && !enclosing_atoms.empty()) {
            open_atoms -= atoms;
            atoms = enclosing_atoms.back() + 1;
            enclosing_atoms.pop_back();
            ++open_atoms;
            ++i;
        } else if (c == '|') {
            open_atoms -= atoms;
            atoms = 0;
            ++i;
        } else {
            i = c == '\\' ? i + 2 : c == '[' ? skip_bracket(text, i) : i + 1;
            ++atoms;
            ++open_atoms;
        }
        if (enclosing_atoms.size() * group_level_cost + open_atoms * atom_cost > pattern_stack_budget) return false;
    }
    return true;
}

// The engine reads the numbers of a repetition count ("{n,m}") and of a back-reference into a
// machine integer without an overflow test. No count of ten digits can compile (the engine's
// state limit is far below), so such a pattern is refused before the engine reads it.
constexpr std::size_t max_count_digits = 9;

bool pattern_counts_fit(const std::string& text) {
    bool in_braces = false;
    std::size_t digits = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            if (in_braces && ++digits > max_count_digits) return false;
            ++i;
            continue;
        }
        digits = 0;
        if (c == '\\') {
            // A back-reference: every digit that follows is part of its number.
            std::size_t j = i + 1;
            while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
            if (j - (i + 1) > max_count_digits) return false;
            i = j > i + 1 ? j : i + 2;
        } else if (c == '[' && !in_braces) {
            i = skip_bracket(text, i);
        } else {
            if (c == '{') in_braces = true;
            else if (c == '}') in_braces = false;
            ++i;
        }
    }
    return true;
}

}  // namespace

QueryElement compile_query_pattern(const std::string& text) {
    if (!pattern_fits_stack(text)) throw std::regex_error(std::regex_constants::error_stack);
    if (!pattern_counts_fit(text)) throw std::regex_error(std::regex_constants::error_badbrace);
    QueryElement element;
    try {
        element.pattern =
            std::make_shared<const std::regex>(text, std::regex::ECMAScript | std::regex_constants::__polynomial);
    } catch (const std::regex_error&) {
        // Back-references are refused by the breadth-first matcher; a text that is no
        // expression at all fails here again.
        element.pattern = std::make_shared<const std::regex>(text, std::regex::ECMAScript);
        element.bounded = false;
    }
    return element;
}

void query_component(const Component& component, const std::vector<QueryElement>& query, QueryResults& results,
                     ErrorHandler& error) {
    Frame root;
    root.component = &component;
    run(std::move(root), query, results, error);
}

void query_reference(const std::shared_ptr<Reference>& reference, const std::vector<QueryElement>& query,
                     QueryResults& results, ErrorHandler& error) {
    Frame root;
    root.is_reference = true;
    root.reference = reference;
    run(std::move(root), query, results, error);
}

}  // namespace zolt

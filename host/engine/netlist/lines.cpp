// Lines and tokens of a netlist's text, and the checks of names and numbers
// in them.
#include <sstream>

#include <fmt/format.h>

#include "engine/netlist/reader.h"
#include "engine/numbers.h"

namespace hostsim {
namespace netlist_reading {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Each entry carries the number of its first physical line, so an error in a continuation is
// reported where the statement starts.
std::vector<LogicalLine> logical_lines(const std::string& text, const std::string& file, std::string* title) {
    std::vector<LogicalLine> out;
    std::istringstream in(text);
    std::string raw;
    int number = 0;
    bool first = title != nullptr;
    while (std::getline(in, raw)) {
        ++number;
        if (!raw.empty() && raw.back() == '\r') raw.pop_back();
        // Taken before comments and blanks are looked at, so the first line is the title even when
        // it is empty or starts with '*'.
        if (first) {
            *title = raw;
            first = false;
            continue;
        }
        // The comment ends with its physical line, so a '+' line after it still continues the
        // statement.
        if (const auto semi = raw.find(';'); semi != std::string::npos) raw.erase(semi);
        const auto begin = raw.find_first_not_of(" \t");
        // Blank and comment lines are dropped without closing the statement before them; a '+'
        // line may follow them and still joins it.
        if (begin == std::string::npos) continue;
        if (raw[begin] == '*') continue;
        if (raw[begin] == '+') {
            // The title is not in `out`, so a '+' line directly after it is refused too.
            if (out.empty()) throw SimError({file, number}, "continuation line '+' without a line before it");
            // The blank keeps the tokens apart: "R1 a b" and "+1k" become "R1 a b 1k", not "R1 a
            // b1k".
            out.back().text += ' ';
            out.back().text += raw.substr(begin + 1);
            continue;
        }
        // Leading blanks go, which first_word needs: it would return an empty word for text that
        // starts with one.
        out.push_back({number, raw.substr(begin)});
    }
    return out;
}

// One pass with two states: `depth` counts nested parentheses, while braces do not nest. "R1 a b
// R={2 * R0}" gives R1, a, b, R, = and {2 * R0}.
Tokens tokenize(const std::string& text, const SourceLocation& where) {
    std::vector<std::string> tokens;
    std::string current;
    int depth = 0;
    bool brace = false;
    auto flush = [&] {
        // An empty token is not stored, so a run of blanks separates just as one blank does.
        if (!current.empty()) tokens.push_back(current);
        current.clear();
    };
    for (char c : text) {
        // Up to the closing brace everything is copied as it stands; parentheses in here do not
        // change `depth`.
        if (brace) {
            if (c == '{') throw SimError(where, "'{' inside braces");
            if (c == '}') brace = false;
            current += c;
        } else if (depth == 0 && is_space(c)) {
            // Only an '=' outside parentheses splits, so "a=1" and "a = 1" give the same three
            // tokens.
            flush();
        } else if (depth == 0 && c == '=') {
            flush();
            tokens.emplace_back("=");
        } else {
            if (c == '(') ++depth;
            if (c == ')') {
                if (depth == 0) throw SimError(where, "unbalanced ')'");
                --depth;
            }
            if (c == '{') brace = true;
            if (c == '}') throw SimError(where, "unbalanced '}'");
            current += c;
        }
    }
    if (brace) throw SimError(where, "missing '}'");
    if (depth != 0) throw SimError(where, "missing ')'");
    flush();
    return tokens;
}

double number_at(const std::string& token, const SourceLocation& where, const std::string& what) {
    const auto v = parse_spice_number(token);
    if (!v) throw SimError(where, fmt::format("bad number '{}' for {}", excerpt(token), what));
    return *v;
}

// Empty pieces are skipped, so "1, 2" and "1,,2" both give two numbers, and blank text gives none.
std::vector<double> function_args(const std::string& inner, const SourceLocation& where, const std::string& what) {
    std::vector<double> args;
    std::string current;
    auto flush = [&] {
        if (!current.empty()) args.push_back(number_at(current, where, what));
        current.clear();
    };
    for (char c : inner) {
        if (is_space(c) || c == ',') {
            flush();
        } else {
            current += c;
        }
    }
    flush();
    return args;
}

// An empty name passes, so a caller that needs one must test for it first, as held_node does.
void check_name(const std::string& name, const SourceLocation& where, const char* what) {
    if (name.size() > kMaxNameLength) {
        throw SimError(where, fmt::format("{} name '{}' is longer than {} bytes", what, excerpt(name), kMaxNameLength));
    }
    for (char c : name) {
        // Where char is signed, bytes from 0x80 up are negative and would count as control bytes
        // below 0x20; the cast lets UTF-8 names through.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '(' || c == ')' || c == '=' || c == ',' || byte < 0x20 || byte == 0x7f) {
            throw SimError(where, fmt::format("bad {} name '{}'", what, excerpt(name)));
        }
    }
}

std::string first_word(const std::string& text) {
    std::size_t end = 0;
    while (end < text.size() && !is_space(text[end])) ++end;
    return to_upper(text.substr(0, end));
}

std::string expression_of(const std::string& value) {
    // The size test comes first because front() and back() may not be called on an empty string.
    if (value.size() >= 2 && value.front() == '{' && value.back() == '}') return value.substr(1, value.size() - 2);
    return value;
}

// Names come back in upper case and values as written, in their order and with repeats kept;
// refusing a repeat is up to the caller. For .ic V(a)=1 V(b)=2 with `first` 1, i takes 1 and 4 and
// the loop ends at 7.
std::vector<std::pair<std::string, std::string>> assignments(const Tokens& t, std::size_t first,
                                                             const SourceLocation& where, const std::string& what) {
    std::vector<std::pair<std::string, std::string>> out;
    for (std::size_t i = first; i < t.size(); i += 3) {
        // The bounds test must stand before t[i + 1]. An "=" in the name's place means that the
        // name is missing, or that a second "=" follows a value, as in "A=B=2".
        if (t[i] == "=" || i + 1 >= t.size() || t[i + 1] != "=") {
            throw SimError(where, fmt::format("{}: expected NAME=value, found '{}'", what, excerpt(t[i])));
        }
        if (i + 2 >= t.size() || t[i + 2] == "=") {
            throw SimError(where, fmt::format("{}: {} has no value", what, excerpt(to_upper(t[i]))));
        }
        out.emplace_back(to_upper(t[i]), t[i + 2]);
    }
    return out;
}

}  // namespace netlist_reading

bool is_ground(const std::string& node) { return node == "0" || to_lower(node) == "gnd"; }

}  // namespace hostsim

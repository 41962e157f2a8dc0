/*
 * Evaluates arithmetic expressions directly from their text, without building a tree: each grammar
 * rule is a method that consumes characters and returns a number. Names are upper-cased and
 * resolved through the caller's lookup, and failures surface as `SimError` with the caller's
 * location. A separate scan lists the names an expression refers to without evaluating it. It
 * shares the parser's rules for where numbers and names end, so both split a valid expression
 * alike.
 */
#include "engine/expression.h"

#include <cmath>

#include <fmt/format.h>

#include "engine/numbers.h"

namespace hostsim {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// The underscore counts as a letter so that names may hold it; the suffix of a number excludes it
// again.
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Where the number that starts at `pos` ends: digits, an optional fraction
// and exponent, then letters, a scale and unit as parse_spice_number reads
// them ("1k", "2.2meg", "10uF").
std::size_t end_of_number(std::string_view text, std::size_t pos) {
    while (pos < text.size() && (is_digit(text[pos]) || text[pos] == '.')) ++pos;
    // An 'e' begins an exponent only if a digit follows, after an optional sign. "2e-3" is one
    // number, but in "2e-x" the number ends after the 'e' and the minus is an operator.
    if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
        std::size_t j = pos + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
        if (j < text.size() && is_digit(text[j])) {
            pos = j;
            while (pos < text.size() && is_digit(text[pos])) ++pos;
        }
    }
    while (pos < text.size() && is_letter(text[pos]) && text[pos] != '_') ++pos;
    // The end is only a boundary: "1.2.3" is taken whole and left to `parse_spice_number` to
    // judge.
    return pos;
}

// Where the name that starts at `pos` ends.
std::size_t end_of_name(std::string_view text, std::size_t pos) {
    while (pos < text.size() && (is_letter(text[pos]) || is_digit(text[pos]))) ++pos;
    return pos;
}

// Whether the name that ends at `end` is a function's: a '(' follows it.
bool is_call(std::string_view text, std::size_t end) {
    while (end < text.size() && is_blank(text[end])) ++end;
    // Blanks before the '(' are allowed because `take` skips them too; "min (a, b)" is a call in
    // both places.
    return end < text.size() && text[end] == '(';
}

// Recursive descent over
//   sum     := product (('+' | '-') product)*
//   product := unary (('*' | '/') unary)*
//   unary   := ('-' | '+') unary | power
//   power   := primary ('^' unary)?
//   primary := number | name | name '(' sum [',' sum] ')' | '(' sum ')'
class Parser {
public:
    // Keeps a view and two references, so the text, lookup and location must outlive the parser.
    Parser(std::string_view text, const NameLookup& lookup, const SourceLocation& where)
        : text_(text), lookup_(lookup), where_(where) {}

    double run() {
        skip();
        if (pos_ == text_.size()) fail("empty expression");
        const double v = sum();
        skip();
        // `sum` stops at the first character that cannot continue it, so leftovers as in "1 2" or
        // "(1))" are caught here.
        if (pos_ != text_.size()) fail(fmt::format("unexpected '{}'", excerpt(text_.substr(pos_, 1))));
        return v;
    }

private:
    [[noreturn]] void fail(const std::string& why) const {
        throw SimError(where_, fmt::format("bad expression '{}': {}", excerpt(text_), why));
    }

    void skip() {
        while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
    }

    bool take(char c) {
        // Blanks are consumed even when the character does not match, which is harmless as no
        // token begins with one.
        skip();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    // Counts one level of nesting for the duration of a call.
    struct Level {
        explicit Level(Parser& p) : parser(p) {
            // Bounds the recursion, so a long run of '(' or '-' ends in an error and not in a
            // stack overflow. If this throws, the destructor does not run, but the exception ends
            // the parse and the count is not used again.
            if (++parser.depth_ > kMaxExpressionDepth) {
                parser.fail(fmt::format("nested deeper than {} levels", kMaxExpressionDepth));
            }
        }
        ~Level() { --parser.depth_; }
        Parser& parser;
    };

    // Every value the expression computes, not only its result, is finite:
    // min, max and a division would otherwise hide a NaN or an infinity.
    double finite(double v) const {
        if (!std::isfinite(v)) {
            throw SimError(where_, fmt::format("expression '{}' is not a finite number", excerpt(text_)));
        }
        return v;
    }

    double sum() {
        double v = product();
        for (;;) {
            if (take('+')) {
                // Folding into `v` as it goes makes the operators group to the left: 10 - 4 - 3 is
                // 6 - 3 = 3.
                v = finite(v + product());
            } else if (take('-')) {
                v = finite(v - product());
            } else {
                return v;
            }
        }
    }

    double product() {
        double v = unary();
        for (;;) {
            if (take('*')) {
                v = finite(v * unary());
            } else if (take('/')) {
                const double d = unary();
                // Checked ahead of the division for a clearer message than the one from `finite`;
                // negative zero compares equal as well.
                if (d == 0.0) fail("division by zero");
                v = finite(v / d);
            } else {
                return v;
            }
        }
    }

    double unary() {
        const Level level(*this);
        // The sign applies to a whole power, so -2^2 is -(2^2) = -4. Each sign recurses and costs
        // a level.
        if (take('-')) return -unary();
        if (take('+')) return unary();
        return power();
    }

    double power() {
        const double base = primary();
        if (take('^')) {
            const Level level(*this);
            // Reading the exponent through `unary` allows 2^-1 = 0.5 and groups to the right:
            // 2^3^2 is 2^9 = 512.
            return finite(std::pow(base, unary()));
        }
        return base;
    }

    double primary() {
        skip();
        if (pos_ == text_.size()) fail("a value is missing at the end");
        const char c = text_[pos_];
        if (c == '(') {
            // Parentheses cost two levels, this one and the one `unary` takes inside them.
            const Level level(*this);
            ++pos_;
            const double v = sum();
            if (!take(')')) fail("missing ')'");
            return v;
        }
        if (is_digit(c) || c == '.') return number();
        if (is_letter(c)) {
            const std::size_t begin = pos_;
            pos_ = end_of_name(text_, pos_);
            // Upper case makes names case-insensitive, provided the lookup knows them in upper
            // case.
            const std::string name = to_upper(std::string(text_.substr(begin, pos_ - begin)));
            if (take('(')) return call(name);
            // A looked-up value that is not finite is reported here, before any operation uses it.
            return finite(lookup_(name));
        }
        fail(fmt::format("unexpected '{}'", excerpt(text_.substr(pos_, 1))));
    }

    double number() {
        const std::size_t begin = pos_;
        pos_ = end_of_number(text_, pos_);
        const std::string_view token = text_.substr(begin, pos_ - begin);
        const auto v = parse_spice_number(token);
        if (!v) fail(fmt::format("bad number '{}'", excerpt(token)));
        return *v;
    }

    double call(const std::string& name) {
        const Level level(*this);
        const double a = sum();
        // The comma alone decides between the two function tables. A third argument fails as a
        // missing ')'.
        if (take(',')) {
            const double b = sum();
            if (!take(')')) fail(fmt::format("missing ')' after the arguments of {}", to_lower(name)));
            return finite(function_of_two(name, a, b));
        }
        if (!take(')')) fail(fmt::format("missing ')' after the argument of {}", to_lower(name)));
        // Domain errors need no tests of their own: sqrt(-1) gives NaN and log(0) an infinity, and
        // `finite` rejects both.
        return finite(function_of_one(name, a));
    }

    double function_of_two(const std::string& name, double a, double b) const {
        if (name == "POW") return std::pow(a, b);
        if (name == "MIN") return std::fmin(a, b);
        if (name == "MAX") return std::fmax(a, b);
        // The name is checked only after its arguments are evaluated, so an error inside them is
        // reported first.
        fail(fmt::format("unknown function of two arguments '{}' (pow, min, max)", excerpt(to_lower(name))));
    }

    double function_of_one(const std::string& name, double a) const {
        if (name == "SQRT") return std::sqrt(a);
        if (name == "EXP") return std::exp(a);
        // The natural logarithm; the angles of the trigonometric functions are in radians.
        if (name == "LOG") return std::log(a);
        if (name == "LOG10") return std::log10(a);
        if (name == "ABS") return std::fabs(a);
        if (name == "SIN") return std::sin(a);
        if (name == "COS") return std::cos(a);
        if (name == "TAN") return std::tan(a);
        if (name == "ATAN") return std::atan(a);
        fail(fmt::format("unknown function '{}' (sqrt, exp, log, log10, abs, sin, cos, tan, atan, pow, min, max)",
                         excerpt(to_lower(name))));
    }

    std::string_view text_;
    const NameLookup& lookup_;
    const SourceLocation& where_;
    std::size_t pos_ = 0;
    int depth_ = 0;
};

}  // namespace

bool is_parameter_name(std::string_view name) {
    // Tests for an empty name first, since `name[0]` needs a character. "_r1" passes and "1r" does
    // not, matching what `primary` reads as one name.
    if (name.empty() || !is_letter(name[0])) return false;
    for (char c : name) {
        if (!is_letter(c) && !is_digit(c)) return false;
    }
    return true;
}

double evaluate_expression(std::string_view text, const NameLookup& lookup, const SourceLocation& where) {
    return Parser(text, lookup, where).run();
}

// Names come out in upper case and in order of appearance, with repeats kept. "2*rload + min(a,
// 1k)" gives RLOAD and A: min is a call and 1k a number. Syntax is not checked.
std::vector<std::string> expression_names(std::string_view text) {
    std::vector<std::string> names;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Skipping a number whole keeps its suffix, such as the uF of 10uF, from being listed as a
        // name.
        if (is_digit(text[pos]) || text[pos] == '.') {
            pos = end_of_number(text, pos);
        } else if (is_letter(text[pos])) {
            const std::size_t end = end_of_name(text, pos);
            if (!is_call(text, end)) names.push_back(to_upper(std::string(text.substr(pos, end - pos))));
            pos = end;
        } else {
            // Operators, blanks and unknown characters are stepped over one at a time, so each
            // pass advances and the loop ends.
            ++pos;
        }
    }
    return names;
}

}  // namespace hostsim

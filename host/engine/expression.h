// Arithmetic of the netlist's braced expressions, "{2*R1+1k}": numbers as
// the reader knows them (scale suffixes included), names of parameters,
// + - * / ^ (power, right-associative), unary minus and plus, parentheses
// and the functions sqrt exp log log10 abs sin cos tan atan (one argument)
// and pow min max (two).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.h"

namespace hostsim {

// Deepest nesting of parentheses, unary signs and powers in one expression.
inline constexpr int kMaxExpressionDepth = 200;

// The value of a name (upper case); throws SimError when there is none.
using NameLookup = std::function<double(const std::string& upper_name)>;

// Evaluates `text` (without its braces).  Throws SimError at `where` for a
// malformed expression, a division by zero and any value along the way
// that is not a finite number; `lookup` throws for names it does not know.
double evaluate_expression(std::string_view text, const NameLookup& lookup, const SourceLocation& where);

// The names (upper case) that `text` looks up, in the order they stand,
// the names of functions left out: those whose values it needs.
std::vector<std::string> expression_names(std::string_view text);

// A parameter name: a letter or '_', then letters, digits and '_'.
bool is_parameter_name(std::string_view name);

}  // namespace hostsim

// The CEL parser: text to an expression tree, with the macros expanded. Supports the literal,
// operator, selection, index, call, list and map syntax of CEL; message construction and
// optional selection are refused with a parse error.
#pragma once

#include <string>
#include <string_view>

#include "center/internal/cel/ast.h"

namespace norvik::cel {

// Trees deeper than this are refused, so that evaluating one can never exhaust the stack.
inline constexpr int kMaxNestingDepth = 250;

// The tree, or nullptr with *error set to a one-line description of the first problem.
ExprPtr Parse(std::string_view text, std::string* error);

}  // namespace norvik::cel

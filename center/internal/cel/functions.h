// The center's own expression functions (flatten_list, merge_maps, ...), and the text form they
// give values: "<nil>" for null, numbers as Go prints them, lists as "[a b]", maps as
// "map[k:v]" in key order.
#pragma once

#include <string>
#include <vector>

#include "center/internal/cel/ast.h"
#include "center/internal/cel/value.h"

namespace norvik::cel {

struct CenterFunction {
  const char* name;
  Function function;
  size_t arity;
};

// The ten functions, for the checker.
const std::vector<CenterFunction>& CenterFunctions();

// Calls one of them on evaluated arguments (none of which is an error); the result or an error
// value.
Value CallCenterFunction(Function function, const std::vector<Value>& args);

// The text form of a value.
std::string TextForm(const Value& v);

}  // namespace norvik::cel

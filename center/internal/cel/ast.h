// The parsed form of an expression. The parser expands the macros (has, all, exists,
// exists_one, map, filter) into their own node kinds, so the checker and the interpreter never
// see them as calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "center/internal/cel/value.h"

namespace norvik::cel {

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

// Calls resolved once at compile time, so evaluation never looks a function up by name.
enum class Function {
  kUnknown,
  // operators
  kAdd, kSub, kMul, kDiv, kMod, kNeg, kNot, kEq, kNe, kLt, kLe, kGt, kGe, kIn, kIndex,
  kAnd, kOr, kCond,
  // standard functions
  kSize, kContains, kStartsWith, kEndsWith, kMatches,
  kToInt, kToUint, kToDouble, kToString, kToBool, kToBytes, kDyn,
  // the center's own
  kFlattenList, kFirstNonEmpty, kLastNonEmpty, kConcatStrings, kSelectLongestClips,
  kPartitionAndSelectLongest, kMergeMaps, kTrimText, kDistinctStrings, kMergeEmbeddingRequests,
};

enum class Macro { kAll, kExists, kExistsOne, kMap, kMapFilter, kFilter };

struct Expr {
  enum class Kind { kConst, kIdent, kSelect, kHas, kCall, kList, kMap, kMacro };

  Kind kind = Kind::kConst;
  int depth = 1;            // nesting depth of this subtree
  Value constant;           // kConst
  std::string name;         // kIdent name; kSelect/kHas field; kCall function name; kMacro variable
  Function function = Function::kUnknown;  // kCall, after checking
  Macro macro = Macro::kAll;               // kMacro
  ExprPtr target;           // kSelect/kHas operand; kCall receiver (may be empty); kMacro range
  std::vector<ExprPtr> args;  // kCall arguments; kList elements; kMacro predicate / transform
  std::vector<std::pair<ExprPtr, ExprPtr>> entries;  // kMap
};

}  // namespace norvik::cel

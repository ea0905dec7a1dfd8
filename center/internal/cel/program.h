// Compiling and running one expression: the checker resolves every call to a known function
// with a fitting number of arguments and every name to a declared variable or a macro variable;
// the interpreter walks the tree under a step and value-size budget.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "center/internal/cel/ast.h"
#include "center/internal/cel/value.h"

namespace norvik::cel {

// How much one evaluation may do. The defaults lie far above anything a workflow template needs;
// they only stop a hostile expression or a huge value from holding a caller for long or
// exhausting memory. Tests lower them.
struct Limits {
  // Tree nodes visited plus macro iterations.
  int64_t max_steps = 2'000'000;
  // Bytes of strings and bytes, plus 16 per list element and 48 per map entry, of every value
  // the evaluation builds.
  int64_t max_value_bytes = 64 * 1024 * 1024;
};

// The variables of one evaluation.
class Activation {
 public:
  virtual ~Activation() = default;
  virtual const Value* Find(std::string_view name) const = 0;
};

class Program {
 public:
  // Parses and checks `text`; nullptr with *error set when it is not a valid expression over
  // the `variables`.
  static std::shared_ptr<const Program> Compile(std::string_view text, const std::vector<std::string>& variables,
                                                std::string* error);

  // The result, or an error value.
  Value Evaluate(const Activation& activation, const Limits& limits) const;

  const Expr& root() const { return *root_; }

 private:
  ExprPtr root_;
};

}  // namespace norvik::cel

// Whether a converted workflow template may be registered and run: identifiers, unique node
// ids, the dependency graph, agentic routing, heavy-lane and reuse policies, scheduling labels,
// the executor of cloud and hybrid nodes, and that every expression compiles. A template with
// per-mode overrides is validated in its "local" and "hybrid" resolutions.
#pragma once

#include <memory>

#include "center/internal/cel/evaluator.h"
#include "center/service.pb.h"
#include "go/error.h"

namespace norvik::templates {

class Validator {
 public:
  // Without an evaluator the expression rules are skipped.
  explicit Validator(std::shared_ptr<cel::Evaluator> evaluator) : evaluator_(std::move(evaluator)) {}

  // Nil when the template is valid, else the first broken rule.
  go::Error Validate(const norvik::center::WorkflowTemplate& t) const;
  // The rules for one template as it stands, without resolving any mode.
  go::Error ValidateResolved(const norvik::center::WorkflowTemplate& t) const;

 private:
  std::shared_ptr<cel::Evaluator> evaluator_;
};

}  // namespace norvik::templates
